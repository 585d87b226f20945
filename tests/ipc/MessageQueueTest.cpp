/*
 * Checks a message queue whose operations only log a "not implemented" warning and report failure,
 * yet which really owns a counted reference to its listener. Each test captures the log, drives a
 * queue held by ref_ptr, and then compares the captured warnings or the listener's reference count
 * with exact values. Those counts include the test's own ref_ptr, so a listener that nobody else
 * holds stands at 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

// Counts the messages delivered to it. The protected destructor rules out stack objects and plain
// delete in the tests, so a listener ends when its last reference is dropped.
class TypeListener : public MessageQueue::Listener {
  public:
    explicit TypeListener(int type) : Listener(type) {}
    void onMessage(int, void*, unsigned int) override { ++calls; }
    int calls = 0;

  protected:
    ~TypeListener() override = default;
};

TEST(MessageQueueTest, EveryOperationReportsThatItIsNotProvided) {
    ref_ptr<TypeListener> listener = new TypeListener(7);
    ref_ptr<TypeListener> other = new TypeListener(8);
    test::LogCapture log;
    ref_ptr<MessageQueue> queue = new MessageQueue(listener.get());
    char data[8] = {};
    // A non-zero start value shows whether a failed read touches the size, which must still be 5
    // afterwards.
    unsigned int size = 5;
    EXPECT_FALSE(queue->open("queue"));
    queue->setListener(other.get());
    EXPECT_FALSE(queue->write(1, data, sizeof data));
    EXPECT_FALSE(queue->read(1, data, size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(queue->readNoWait(1, data, size));
    EXPECT_EQ(size, 5u);
    queue->close();
    queue->run();
    // The comparison is exact and ordered: one line for each call above, with run() reporting
    // under the name EventThread.
    std::vector<std::string> expected = {
        "WARN: MessageQueue::open() not implemented",
        "WARN: MessageQueue::setListener() not implemented",
        "WARN: MessageQueue::write() not implemented",
        "WARN: MessageQueue::read() not implemented",
        "WARN: MessageQueue::readNoWait() not implemented",
        "WARN: MessageQueue::close() not implemented",
        "WARN: MessageQueue::EventThread::run() not implemented",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(listener->calls, 0);
    // setListener kept the first listener.
    EXPECT_EQ(listener->referenceCount(), 2u);
    // Only the local ref_ptr holds this one, so the queue took no reference to the rejected
    // listener.
    EXPECT_EQ(other->referenceCount(), 1u);
}

TEST(MessageQueueTest, TheQueueHoldsItsListenerForItsLifetime) {
    ref_ptr<TypeListener> listener = new TypeListener(3);
    EXPECT_EQ(listener->getType(), 3);
    test::LogCapture log;
    {
        ref_ptr<MessageQueue> queue = new MessageQueue(listener.get());
        EXPECT_EQ(listener->referenceCount(), 2u);
    }
    EXPECT_EQ(listener->referenceCount(), 1u);
    // The test never calls close() itself, yet one close warning is logged over the life of the
    // queue.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: MessageQueue::close() not implemented"});
    { ref_ptr<MessageQueue> empty = new MessageQueue; }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: MessageQueue::close() not implemented"});
}

TEST(MessageQueueTest, CopiesShareTheListener) {
    ref_ptr<TypeListener> listener = new TypeListener(1);
    test::LogCapture log;
    ref_ptr<MessageQueue> queue = new MessageQueue(listener.get());
    ref_ptr<MessageQueue> copy = new MessageQueue(*queue);
    // The local pointer, the queue and its copy hold one reference each; the assignment below adds
    // a fourth, and dropping both copies leaves two.
    EXPECT_EQ(listener->referenceCount(), 3u);
    ref_ptr<MessageQueue> assigned = new MessageQueue;
    *assigned = *queue;
    EXPECT_EQ(listener->referenceCount(), 4u);
    copy = nullptr;
    assigned = nullptr;
    EXPECT_EQ(listener->referenceCount(), 2u);
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.front(), "WARN: Copy constructor not implemented for Referenced objects");

    ref_ptr<TypeListener> copiedListener = new TypeListener(*listener);
    EXPECT_EQ(copiedListener->getType(), 1);
}

TEST(MessageQueueTest, RunningAsAThreadReturnsAtOnce) {
    test::LogCapture log;
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ref_ptr<Thread> thread = Thread::Create(queue.get());
    ASSERT_TRUE(thread.valid());
    ASSERT_TRUE(thread->start());
    // Joining first ensures that run() has finished before the log is read.
    thread->join();
    std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN: MessageQueue::EventThread::run() not implemented"),
              lines.end());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
