/*
 * Exercises MessageQueue between objects, threads and processes, and checks what it leaves in the
 * system. Each test works under a unique name; the fixture notes the System V queues that exist
 * beforehand and afterwards reports and removes leftovers. Peers are forked copies or freshly
 * started child scenarios, kept in step by handshakes or by their exit. Besides the class's own
 * results, the tests look at /dev/shm and at /proc/sysvipc/msg, where a queue is found by its last
 * sender and the bytes it holds. Recorder collects what the event thread delivers, so that a test
 * can wait for it and compare.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::ForkedPeer;
using test::HandShake;

// lstat does not follow symbolic links, so a link counts as an entry even when it leads nowhere.
// Any error counts as absence.
bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry in /dev/shm of the queue `name` (names of [A-Za-z0-9-] only).
std::string systemEntryOf(const std::string& name, uid_t user = ::geteuid()) {
    // The user's number is part of the entry, so equal names of two users do not meet: "a" is
    // "zolvi-mq-0-a" for user 0 and "zolvi-mq-1000-a" for user 1000. Nothing is escaped here,
    // hence the limit on the characters.
    return "zolvi-mq-" + std::to_string(user) + "-" + name;
}

// A System V queue as /proc/sysvipc/msg shows it.
struct SystemQueue {
    // Stays -1 when no queue was found. System V identifiers are never negative, so callers test
    // for id >= 0.
    int id = -1;
    unsigned int mode = 0;
    // The total of all messages waiting in the queue, not its capacity.
    unsigned long bytes = 0;
    unsigned long messages = 0;
    long lastSender = 0;
    unsigned int owner = 0;
};

// Lists the queues of this process's IPC namespace. If the table cannot be read, the result is
// simply empty.
std::vector<SystemQueue> systemQueues() {
    std::vector<SystemQueue> queues;
    std::ifstream table("/proc/sysvipc/msg");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        SystemQueue queue;
        // Read only to keep the columns in step; their values are not used.
        long key = 0, lastReceiver = 0;
        unsigned int mode = 0;
        // The table prints the mode in octal, so "600" has to be read as 0600. std::oct stays in
        // force until changed, and without std::dec the numbers after it would be misread.
        fields >> key >> queue.id >> std::oct >> mode >> std::dec >> queue.bytes >>
            queue.messages >> queue.lastSender >> lastReceiver >> queue.owner;
        queue.mode = mode;
        // A line with too few or unreadable columns leaves the stream failed and is passed over.
        if (fields) queues.push_back(queue);
    }
    return queues;
}

// The queue whose last message came from `sender` and holds `bytes` bytes.
SystemQueue queueSentToBy(long sender, unsigned long bytes) {
    // Gives the first match, so a caller sends a message of a telling length first and asks while
    // it is still queued. Once it has been read, the byte count no longer fits.
    for (const SystemQueue& queue : systemQueues()) {
        if (queue.lastSender == sender && queue.bytes == bytes) return queue;
    }
    return SystemQueue();
}

bool queueExists(int id) {
    for (const SystemQueue& queue : systemQueues()) {
        if (queue.id == id) return true;
    }
    return false;
}

// `size` is the length a read gave back and must not exceed the buffer. The content may hold zero
// bytes.
std::string text(const std::vector<char>& buffer, unsigned int size) {
    return std::string(buffer.data(), size);
}

// Records what reaches it, and on which thread.
class Recorder : public MessageQueue::Listener {
  public:
    explicit Recorder(int type) : Listener(type) {}
    void onMessage(int type, void* data, unsigned int size) override {
        // fetch_add gives the count before the addition, so anything but 0 means that another call
        // is still running. The flag is never reset: one overlap during a test is enough to be
        // seen at its end.
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            // The lock covers only the recording. `react` runs after it is released, so a reaction
            // may write, close or take its time without holding up a test that reads the messages.
            std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back(type, std::string(static_cast<char*>(data), size));
            thread = Thread::CurrentThread();
        }
        if (react) react(type, std::string(static_cast<char*>(data), size));
        inside.fetch_sub(1);
        arrived.notify_all();
    }
    // Waits (at most 30 s) until `count` messages have come.
    bool waitFor(size_t count) {
        // Messages are added under this mutex, so one is either seen by the first check or
        // announced by a later notify. True says only that the messages were recorded; the
        // reaction to the last one may still be running.
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30),
                                [&] { return received.size() >= count; });
    }
    std::vector<std::pair<int, std::string>> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Read on the event thread without the lock, so a test sets it before any message can arrive.
    std::function<void(int, const std::string&)> react;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<int, std::string>> received;
    // Kept to be compared with the test's own thread; it is never dereferenced.
    Thread* thread = nullptr;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

  protected:
    // Protected, so that a Recorder cannot live on the stack or be deleted directly and goes only
    // with its last reference.
    ~Recorder() override = default;
};

// Every test has its own names, all beginning with `name`, and leaves no
// system object behind: checked here, and removed so that one failure does
// not spread.
class MessageQueueTest : public ::testing::Test {
  protected:
    MessageQueueTest() : name(test::uniqueIpcName("mq")) {}
    void TearDown() override {
        std::set<std::string> left;
        for (const std::string& entry : test::sharedMemoryEntries(name)) {
            // Index of the character just after the name. A digit there means a longer number and
            // so another test's name: for "x-1", the entry "x-12" is passed over while "x-1" and
            // "x-1-squat" count.
            size_t at = entry.find(name) + name.size();
            // isdigit is undefined for negative values, which a plain char may have.
            if (at == entry.size() || !std::isdigit(static_cast<unsigned char>(entry[at]))) {
                left.insert(entry);
            }
        }
        EXPECT_EQ(left, std::set<std::string>()) << "left in /dev/shm";
        for (const std::string& entry : left) ::shm_unlink(("/" + entry).c_str());
        for (const SystemQueue& queue : systemQueues()) {
            // Only queues this process wrote to last and that were not there before the test are
            // removed, so those of other programs stay untouched.
            if (queue.lastSender == ::getpid() && queuesBefore.count(queue.id) == 0) {
                ADD_FAILURE() << "system queue " << queue.id << " left behind";
                ::msgctl(queue.id, IPC_RMID, nullptr);
            }
        }
    }
    void SetUp() override {
        // Taken before the test body runs. TearDown treats what is listed here as not the test's
        // own.
        for (const SystemQueue& queue : systemQueues()) queuesBefore.insert(queue.id);
    }

    std::string name;
    std::set<int> queuesBefore;
};

// --- Messages between processes ------------------------------------------

ZOLVI_CHILD_SCENARIO(mq_write_four) {
    // The scenario runs in a process started afresh, which shares no variables with the test, so
    // the name comes through the environment.
    const char* name = std::getenv("ZOLVI_MQ_NAME");
    if (!name) return 2;
    ref_ptr<MessageQueue> queue = new MessageQueue;
    if (!queue->open(name)) return 3;
    // The order of the writes matters to the reader, and && stops at the first that fails. The
    // last message is empty: a null pointer is accepted when the size is 0.
    bool ok = queue->write(1, const_cast<char*>("one"), 3) &&
              queue->write(2, const_cast<char*>("two"), 3) &&
              queue->write(1, const_cast<char*>("uno"), 3) &&
              queue->write(3, const_cast<char*>("three"), 5) && queue->write(4, nullptr, 0);
    queue->close();
    return ok ? 0 : 4;
}

TEST_F(MessageQueueTest, ReadsSelectByTypeAndTypeZeroTakesTheOldest) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    EXPECT_TRUE(queue->isOpen());
    EXPECT_EQ(queue->getName(), name);
    // The writer is another process, gone before anything is read: what it
    // wrote stays while this process holds the queue open.
    test::ChildResult child = test::runChild("mq_write_four", {"ZOLVI_MQ_NAME=" + name});
    // The child's exit is the only synchronisation needed: by now all five messages are queued.
    ASSERT_EQ(child.exitCode, 0) << child.err;

    // The rows consume the queue, so their order counts. Taking "two" and then "one" by type
    // leaves "uno", "three" and the empty message; type 0 then gives "uno" and "three", the oldest
    // each time, and type 4 the empty one.
    struct Row {
        int type;
        int expectedType;
        std::string expected;
    } rows[] = {
        {2, 2, "two"}, {1, 1, "one"}, {0, 1, "uno"}, {0, 3, "three"}, {4, 4, ""},
    };
    std::vector<char> buffer(64);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // Set anew for every read, because it goes in as the room available and comes back as the
        // length of the message.
        unsigned int size = static_cast<unsigned int>(buffer.size());
        ASSERT_TRUE(queue->readNoWait(row.type, buffer.data(), size));
        EXPECT_EQ(text(buffer, size), row.expected);
    }
    unsigned int size = 64;
    Error::Clear();
    test::LogCapture log;
    // An empty queue is an ordinary answer for readNoWait: EAGAIN and a message are recorded,
    // nothing is logged, and `size` keeps its 64.
    EXPECT_FALSE(queue->readNoWait(0, buffer.data(), size));
    EXPECT_EQ(Error::LastCode(), EAGAIN);
    EXPECT_EQ(Error::LastMessage(), "WARN: MessageQueue '" + name + "' has no message of type 0");
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    queue->close();
    EXPECT_FALSE(queue->isOpen());
    EXPECT_EQ(queue->getName(), "");
}

// Requests travel as type 1 and replies as type 2 through the same queue, so neither side takes
// back what it has just written.
TEST_F(MessageQueueTest, ARoundTripWithAnotherProcess) {
    ForkedPeer echo([&] {
        ref_ptr<MessageQueue> queue = new MessageQueue;
        if (!queue->open(name)) return 1;
        // Room for the largest message, so no request can be refused for its length.
        char buffer[MessageQueue::MAX_MESSAGE_SIZE];
        for (;;) {
            unsigned int size = sizeof buffer;
            if (!queue->read(1, buffer, size)) return 2;
            // An empty message is the signal to stop and gives the exit code 0.
            if (size == 0) return 0;
            if (!queue->write(2, buffer, size)) return 3;
        }
    });
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    std::vector<char> reply(MessageQueue::MAX_MESSAGE_SIZE);
    for (unsigned int length : {1u, 100u, 4000u, MessageQueue::MAX_MESSAGE_SIZE}) {
        std::vector<char> message(length);
        // The bytes depend on position and length, so a reply left from an earlier round would not
        // pass. The first byte is 100 for length 100 and, as 4000 modulo 256, 160 for length 4000.
        for (unsigned int i = 0; i < length; ++i) message[i] = static_cast<char>(i * 7 + length);
        ASSERT_TRUE(queue->write(1, message.data(), length));
        unsigned int size = static_cast<unsigned int>(reply.size());
        ASSERT_TRUE(queue->read(2, reply.data(), size));
        ASSERT_EQ(size, length);
        EXPECT_TRUE(std::equal(message.begin(), message.end(), reply.begin()));
    }
    ASSERT_TRUE(queue->write(1, nullptr, 0));
    EXPECT_EQ(echo.wait(), 0);
}

// A message that does not fit is neither cut nor lost: it keeps its place, and the caller learns
// the length it needs.
TEST_F(MessageQueueTest, AMessageLongerThanTheBufferStaysQueued) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    std::string longer(300, 'x');
    ASSERT_TRUE(queue->write(5, &longer[0], 300));
    ASSERT_TRUE(queue->write(6, const_cast<char*>("fits"), 4));
    char small[10];
    test::LogCapture log;
    // Both ways of reading are tried on the same message. The waiting read with type 0 must also
    // return at once, since the oldest message is there and merely too long.
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait);
        // Back to 10 in each round, since the refused read has put 300 in it.
        unsigned int size = sizeof small;
        EXPECT_FALSE(wait ? queue->read(0, small, size) : queue->readNoWait(5, small, size));
        EXPECT_EQ(size, 300u);
        EXPECT_EQ(Error::LastCode(), EMSGSIZE);
        const std::string line = "WARN: Could not read from MessageQueue '" + name +
                                 "'. The message of 300 bytes does not fit in 10";
        // One line in each round, although the capture spans both: lines() gives those logged
        // since it was last called.
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    }
    // Another type goes past it; it is still first of its own.
    unsigned int size = sizeof small;
    ASSERT_TRUE(queue->read(6, small, size));
    EXPECT_EQ(std::string(small, size), "fits");
    std::vector<char> buffer(300);
    size = 300;
    ASSERT_TRUE(queue->read(0, buffer.data(), size));
    EXPECT_EQ(text(buffer, size), longer);
}

TEST_F(MessageQueueTest, AFullQueueWaitsForRoomAtMostTheTimeOut) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    EXPECT_EQ(queue->getWriteTimeout(), MessageQueue::WAIT_FOREVER);
    std::vector<char> block(4096, 'f');
    // With a time-out of 0 a write to a full queue fails at once. That lets the loop below fill
    // the queue without knowing how much the system allows it.
    queue->setWriteTimeout(0);
    int written = 0;
    test::LogCapture log;
    while (queue->write(1, block.data(), 4096)) ++written;
    ASSERT_GT(written, 0);
    EXPECT_EQ(Error::LastCode(), EAGAIN);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not write to MessageQueue '" +
                                                    name + "'. The queue is full"});

    // A wait that runs out gives ETIMEDOUT, whereas not waiting at all gave EAGAIN.
    queue->setWriteTimeout(150);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue->write(1, block.data(), 4096));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 10 of the 150 milliseconds for differences between clocks. The upper
    // one is wide so that a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not write to MessageQueue '" +
                                                    name + "'. Still full after 150 milliseconds"});

    // Room made by a reader in another process ends the wait at once.
    HandShake go;
    ForkedPeer reader([&] {
        ref_ptr<MessageQueue> mine = new MessageQueue;
        if (!mine->open(name)) return 1;
        if (go.receive() != '!') return 2;
        std::vector<char> buffer(4096);
        unsigned int size = 4096;
        // Takes exactly one block, which makes room for the one the parent is writing. Afterwards
        // the queue is full again, as the second half needs.
        return mine->read(1, buffer.data(), size) && size == 4096 ? 0 : 3;
    });
    // Far longer than the reader should need, so a write that misses the new room shows up as a
    // failure instead of hanging the test.
    queue->setWriteTimeout(60000);
    go.send();
    EXPECT_TRUE(queue->write(1, block.data(), 4096));
    EXPECT_EQ(reader.wait(), 0);
    // And without a time-out it waits in the system until there is room.
    queue->setWriteTimeout(MessageQueue::WAIT_FOREVER);
    HandShake go2;
    ForkedPeer reader2([&] {
        ref_ptr<MessageQueue> mine = new MessageQueue;
        if (!mine->open(name)) return 1;
        if (go2.receive() != '!') return 2;
        std::vector<char> buffer(4096);
        unsigned int size = 4096;
        return mine->read(0, buffer.data(), size) ? 0 : 3;
    });
    go2.send();
    // It does not matter whether the reader takes its block before or after this write begins;
    // either way room appears and the write must return true.
    EXPECT_TRUE(queue->write(1, block.data(), 4096));
    EXPECT_EQ(reader2.wait(), 0);
}

// --- The listener -------------------------------------------------------------

TEST_F(MessageQueueTest, TheListenerGetsTheMessagesOfItsTypeOnTheEventThread) {
    ref_ptr<Recorder> recorder = new Recorder(5);
    ref_ptr<MessageQueue> queue = new MessageQueue(recorder.get());
    ASSERT_TRUE(queue->open(name));
    ForkedPeer writer([&] {
        ref_ptr<MessageQueue> mine = new MessageQueue;
        if (!mine->open(name)) return 1;
        for (int i = 0; i < 20; ++i) {
            std::string body = "m" + std::to_string(i);
            // Odd numbers go out as type 5, which the listener takes, and even ones as type 4,
            // which it does not: ten of each.
            if (!mine->write(i % 2 ? 5 : 4, &body[0], static_cast<unsigned int>(body.size())))
                return 2;
        }
        return 0;
    });
    ASSERT_TRUE(recorder->waitFor(10));
    EXPECT_EQ(writer.wait(), 0);
    std::vector<std::pair<int, std::string>> expected;
    // "m1", "m3" and so on up to "m19". The comparison covers the order as well as the content.
    for (int i = 1; i < 20; i += 2) expected.emplace_back(5, "m" + std::to_string(i));
    EXPECT_EQ(recorder->messages(), expected);
    EXPECT_NE(recorder->thread, nullptr);
    EXPECT_NE(recorder->thread, Thread::CurrentThread());
    EXPECT_FALSE(recorder->overlapped.load());
    // The other type was left for readers.
    char buffer[16];
    // Every even message is still queued in the order written, so the event thread took only its
    // own type.
    for (int i = 0; i < 20; i += 2) {
        unsigned int size = sizeof buffer;
        ASSERT_TRUE(queue->readNoWait(4, buffer, size));
        EXPECT_EQ(std::string(buffer, size), "m" + std::to_string(i));
    }
    queue->close();
}

TEST_F(MessageQueueTest, CloseEndsTheEventThreadAndNoMessageFollows) {
    // A listener of type 0 is given messages of every type, here one of type 3.
    ref_ptr<Recorder> recorder = new Recorder(0);
    ref_ptr<MessageQueue> queue = new MessageQueue(recorder.get());
    // The second holder keeps the system queue alive while `queue` is closed. Without it the queue
    // and its messages would go with the close.
    ref_ptr<MessageQueue> writer = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    ASSERT_TRUE(writer->open(name));
    ASSERT_TRUE(writer->write(3, const_cast<char*>("a"), 1));
    ASSERT_TRUE(recorder->waitFor(1));
    queue->close();
    // Written after close() has returned, so an event thread still at work would take it, and the
    // read below would wait in vain.
    ASSERT_TRUE(writer->write(3, const_cast<char*>("b"), 1));
    // Nobody takes it now: it is there for a reader.
    char byte;
    unsigned int size = 1;
    EXPECT_TRUE(writer->read(3, &byte, size));
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(recorder->messages().size(), 1u);

    // A new listener, of another type, on a queue opened again.
    ref_ptr<Recorder> second = new Recorder(7);
    queue->setListener(second.get());
    // Only the test's own reference is left: setListener has let go of the old listener
    // completely.
    EXPECT_EQ(recorder->referenceCount(), 1u);
    ASSERT_TRUE(queue->open(name));
    // Type 3 does not match the new listener's type 7, so "c" stays queued until the test reads it
    // at the end.
    ASSERT_TRUE(writer->write(3, const_cast<char*>("c"), 1));
    ASSERT_TRUE(writer->write(7, const_cast<char*>("d"), 1));
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_EQ(second->messages(), (std::vector<std::pair<int, std::string>>{{7, "d"}}));
    // setListener(nullptr) ends the thread; the messages wait for readers.
    queue->setListener(nullptr);
    ASSERT_TRUE(writer->write(7, const_cast<char*>("e"), 1));
    size = 1;
    EXPECT_TRUE(writer->read(7, &byte, size));
    EXPECT_EQ(byte, 'e');
    size = 1;
    EXPECT_TRUE(writer->read(3, &byte, size));
    EXPECT_EQ(byte, 'c');
    EXPECT_EQ(second->messages().size(), 1u);
}

TEST_F(MessageQueueTest, TheListenerMayReplyAndCloseFromOnMessage) {
    ref_ptr<Recorder> recorder = new Recorder(1);
    ref_ptr<MessageQueue> queue = new MessageQueue(recorder.get());
    MessageQueue* raw = queue.get();
    // A plain pointer, because the queue holds the recorder and the recorder holds this lambda. A
    // ref_ptr in it would close the circle, and neither would ever be released.
    recorder->react = [raw](int, const std::string& body) {
        std::string reply = "re:" + body;
        // The reply goes out before the close, so the peer gets an answer to "last" as well.
        raw->write(2, &reply[0], static_cast<unsigned int>(reply.size()));
        if (body == "last") raw->close();
    };
    ASSERT_TRUE(queue->open(name));
    ref_ptr<MessageQueue> peer = new MessageQueue;
    ASSERT_TRUE(peer->open(name));
    char buffer[32];
    for (const char* body : {"first", "last"}) {
        ASSERT_TRUE(
            peer->write(1, const_cast<char*>(body), static_cast<unsigned int>(strlen(body))));
        unsigned int size = sizeof buffer;
        ASSERT_TRUE(peer->read(2, buffer, size));
        EXPECT_EQ(std::string(buffer, size), std::string("re:") + body);
    }
    // Closed from within: the loop ended after "last".
    for (int i = 0; i < 30000 && queue->isOpen(); ++i) Thread::Sleep(1);
    EXPECT_FALSE(queue->isOpen());
    // Type 1 is what the listener used to take. That the peer can read the message back shows that
    // the loop has ended.
    ASSERT_TRUE(peer->write(1, const_cast<char*>("after"), 5));
    unsigned int size = sizeof buffer;
    EXPECT_TRUE(peer->read(1, buffer, size));
    EXPECT_EQ(recorder->messages().size(), 2u);
    // Released from within its own onMessage: the last copy goes there.
    ref_ptr<Recorder> dropper = new Recorder(1);
    ref_ptr<MessageQueue> held = new MessageQueue(dropper.get());
    MessageQueue* heldRaw = held.get();
    dropper->react = [heldRaw](int, const std::string&) { heldRaw->unref(); };
    ASSERT_TRUE(held->open(name));
    // Hands the object over to the callback: this reference is added, the ref_ptr's is dropped on
    // the next line, and the one that remains is released by unref() on the event thread. Dropping
    // first would destroy the queue before the message arrives.
    heldRaw->ref();
    held = nullptr;
    ASSERT_TRUE(peer->write(1, const_cast<char*>("bye"), 3));
    ASSERT_TRUE(dropper->waitFor(1));
    // The message is recorded before the release: wait for onMessage to
    // return. The thread's last steps may still run as the process exits,
    // which waits for them.
    for (int i = 0; i < 30000 && dropper->inside.load() != 0; ++i) Thread::Sleep(1);
    EXPECT_EQ(0, dropper->inside.load());
    peer->close();
}

// A forked child's copy of a queue with a listener has no event thread: it
// closes its copy at once, and the parent's thread goes on serving.
TEST_F(MessageQueueTest, AForkedChildClosesItsCopyWithoutTheEventThread) {
    ref_ptr<Recorder> recorder = new Recorder(1);
    ref_ptr<MessageQueue> queue = new MessageQueue(recorder.get());
    ASSERT_TRUE(queue->open(name));
    ForkedPeer child([&] {
        test::LogCapture quiet;  // the Thread copy's warning
        // fork copies only the calling thread, so in the child nobody serves the listener. The
        // message goes through the shared system queue to the parent's event thread.
        if (!queue->write(1, const_cast<char*>("from the child"), 14)) return 1;
        queue->close();
        return queue->isOpen() ? 2 : 0;
    });
    // Limited to 30, so that a child stuck waiting for a thread it does not have fails the test
    // instead of hanging it.
    EXPECT_EQ(child.wait(30), 0);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->messages().front().second, "from the child");
    // The child's close lets go of its copy only; the parent's queue stays open and usable.
    EXPECT_TRUE(queue->isOpen());
    queue->close();
}

TEST_F(MessageQueueTest, RunIsTheEventLoopAndRunsOnceAtATime) {
    ref_ptr<Recorder> recorder = new Recorder(2);
    ref_ptr<MessageQueue> queue = new MessageQueue(recorder.get());
    test::LogCapture log;
    // Returns at once with a warning when the queue is not open.
    queue->run();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: MessageQueue not opened. Could not run."});
    ASSERT_TRUE(queue->open(name));
    // The open has already started the event thread for the listener. A second loop is refused,
    // and the call returns instead of blocking the test.
    queue->run();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: MessageQueue '" + name +
                                       "' has its event thread running already. Could not run."});
    // Without a listener, a caller's thread may run the loop; close() ends
    // it (or it finds the queue closed and returns).
    queue->setListener(nullptr);
    // The queue itself is what the thread runs, so the thread's body is run().
    ref_ptr<Thread> thread = Thread::Create(queue.get());
    ASSERT_TRUE(thread->start());
    // start() does not tell how far the new thread has got. The test therefore asks only that "x"
    // arrives and that the thread ends within 30 seconds of the close.
    queue->setListener(recorder.get());
    ASSERT_TRUE(queue->write(2, const_cast<char*>("x"), 1));
    ASSERT_TRUE(recorder->waitFor(1));
    queue->close();
    EXPECT_TRUE(thread->timedJoin(30000));
}

// --- Lifetime ---------------------------------------------------------------------

TEST_F(MessageQueueTest, EveryHolderKilledLeavesNothingThatBlocksAFreshOpen) {
    // `never` is not signalled by anyone: waiting on it keeps each holder alive, with the queue
    // open, until it is killed.
    HandShake ready1, ready2, never;
    auto holder = [&](HandShake& ready) {
        return [&] {
            ref_ptr<MessageQueue> queue = new MessageQueue;
            if (!queue->open(name)) return 1;
            if (!queue->write(1, const_cast<char*>("from the dead"), 13)) return 2;
            ready.send();
            never.receive(120000);
            return 3;
        };
    };
    ForkedPeer first(holder(ready1));
    ASSERT_EQ(ready1.receive(), '!');
    ForkedPeer second(holder(ready2));
    ASSERT_EQ(ready2.receive(), '!');
    // The system queue they hold: the one their two messages are in.
    int oldId = -1;
    for (const SystemQueue& queue : systemQueues()) {
        // Each holder wrote 13 bytes, so the queue wanted holds 2 messages and 26 bytes.
        if (queue.bytes == 26 && queue.messages == 2) oldId = queue.id;
    }
    ASSERT_GE(oldId, 0);
    // A killed process runs no destructors, so the entry and the system queue stay behind. The two
    // checks below make sure of that before the fresh open is tried.
    first.kill();
    second.kill();
    EXPECT_TRUE(exists("/dev/shm/" + systemEntryOf(name)));
    EXPECT_TRUE(queueExists(oldId));

    test::LogCapture log;
    // The notice about replacing the remains has the level DEBUG and would not appear at a
    // stricter setting.
    setNotifyLevel(DEBUG);
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "DEBUG: MessageQueue '" + name +
                               "' was left by holders that are all gone. Removed it and created "
                               "it afresh"});
    EXPECT_FALSE(queueExists(oldId));
    char buffer[32];
    unsigned int size = sizeof buffer;
    // The old messages went with the old queue: the new one has none to give.
    EXPECT_FALSE(queue->readNoWait(0, buffer, size));
    EXPECT_EQ(Error::LastCode(), EAGAIN);
    queue->close();
    EXPECT_FALSE(exists("/dev/shm/" + systemEntryOf(name)));
}

TEST_F(MessageQueueTest, TheLastHolderToLetGoRemovesTheQueueWithItsMessages) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    ASSERT_TRUE(queue->write(1, const_cast<char*>("kept"), 4));
    {
        ref_ptr<MessageQueue> other = new MessageQueue;
        ASSERT_TRUE(other->open(name));
        char buffer[8];
        unsigned int size = sizeof buffer;
        ASSERT_TRUE(other->readNoWait(1, buffer, size));
        // Leaves exactly one message of 4 bytes from this process, by which the system queue is
        // found after the block. `other` lets go at the end of the block, and the queue has to
        // outlive that.
        ASSERT_TRUE(other->write(1, const_cast<char*>("lost"), 4));
    }
    const int id = queueSentToBy(::getpid(), 4).id;
    ASSERT_GE(id, 0);
    queue->close();
    EXPECT_FALSE(queueExists(id));
    EXPECT_FALSE(exists("/dev/shm/" + systemEntryOf(name)));
    ASSERT_TRUE(queue->open(name));
    char buffer[8];
    unsigned int size = sizeof buffer;
    // The same name now stands for a new queue, and "lost" is gone with the old one.
    EXPECT_FALSE(queue->readNoWait(0, buffer, size));
}

// --- Privacy and bad input -------------------------------------------------------

TEST_F(MessageQueueTest, TheQueueIsPrivateToItsUserAndItsNameEscaped) {
    // Holds characters that mean something in a path. In the entry each becomes % and its
    // hexadecimal code: "/" is %2F, "." is %2E, the space is %20 and "%" is %25. Escaping the
    // percent sign too keeps two different names from giving the same entry.
    const std::string odd = name + "/../a b.%";
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(odd));
    const std::string entry =
        "/dev/shm/zolvi-mq-" + std::to_string(::geteuid()) + "-" + name + "%2F%2E%2E%2Fa%20b%2E%25";
    struct stat info;
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A message has to be queued before the system queue can be looked up by its sender and its 6
    // bytes.
    ASSERT_TRUE(queue->write(1, const_cast<char*>("secret"), 6));
    const SystemQueue system = queueSentToBy(::getpid(), 6);
    ASSERT_GE(system.id, 0);
    // The entry and the system queue are separate objects with separate permissions, so both are
    // checked for access by the owner alone.
    EXPECT_EQ(system.mode & 0777, 0600u);
    queue->close();
    EXPECT_FALSE(exists(entry));
}

TEST_F(MessageQueueTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to become";
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    ASSERT_TRUE(queue->write(1, const_cast<char*>("for root only"), 13));
    const int id = queueSentToBy(::getpid(), 13).id;
    ASSERT_GE(id, 0);
    const std::string object = "/" + systemEntryOf(name);
    // Begins with the test's name, followed by no digit, so TearDown would also find an object
    // left under it.
    const std::string squatted = name + "-squat";
    ForkedPeer other([&] {
        // The order matters: once the user has been changed, the process may no longer change its
        // groups. Skipping them would leave it root's group rights.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 78;
        // Neither the name's object nor the system queue opens to it.
        if (::shm_open(object.c_str(), O_RDWR, 0) >= 0 || errno != EACCES) return 1;
        // The form the system calls require: a long for the type, then the text. The sizes passed
        // to them count the text only, so 8 stands for "intruder".
        struct {
            long type;
            char text[16];
        } message = {1, "intruder"};
        if (::msgsnd(id, &message, 8, IPC_NOWAIT) == 0 || errno != EACCES) return 2;
        if (::msgrcv(id, &message, 16, 0, IPC_NOWAIT) >= 0 || errno != EACCES) return 3;
        // The same name is its own, different queue.
        ref_ptr<MessageQueue> mine = new MessageQueue;
        if (!mine->open(name)) return 4;
        char buffer[16];
        unsigned int size = sizeof buffer;
        // Finding a message here would mean that the two users share one queue.
        if (mine->readNoWait(0, buffer, size)) return 5;
        mine->close();
        // An object it makes under root's name for another queue...
        int fd =
            ::shm_open(("/" + systemEntryOf(squatted, 0)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        // The entry carries user 0's number but belongs to the user the child has become.
        if (fd < 0) return 6;
        ::close(fd);
        return 0;
    });
    // Waiting here makes sure that the foreign object exists before root tries to open that name.
    ASSERT_EQ(other.wait(), 0);
    // ... is refused by root, and left alone.
    ref_ptr<MessageQueue> refused = new MessageQueue;
    test::LogCapture log;
    EXPECT_FALSE(refused->open(squatted));
    EXPECT_EQ(Error::LastCode(), EACCES);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not open MessageQueue '" +
                                                    squatted + "'. Permission denied"});
    // The refused open must not remove what it does not own. The test unlinks the object itself on
    // the next line, before TearDown would count it as left behind.
    EXPECT_TRUE(exists("/dev/shm/" + systemEntryOf(squatted)));
    ::shm_unlink(("/" + systemEntryOf(squatted)).c_str());
    char buffer[16];
    unsigned int size = sizeof buffer;
    // The original message is still there and unchanged after the other user's attempts.
    ASSERT_TRUE(queue->readNoWait(0, buffer, size));
    EXPECT_EQ(std::string(buffer, size), "for root only");
}

TEST_F(MessageQueueTest, AMessageOfATypeThatCannotBeRightIsDropped) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    // Its 17 bytes serve to find the system queue. It is read out again below, so that the message
    // sent by hand is first in line.
    ASSERT_TRUE(queue->write(9, const_cast<char*>("marker-17-bytes!!"), 17));
    const int id = queueSentToBy(::getpid(), 17).id;
    ASSERT_GE(id, 0);
    char buffer[32];
    unsigned int size = sizeof buffer;
    ASSERT_TRUE(queue->readNoWait(9, buffer, size));
    // Sent by a direct system call because write() cannot express this type: it takes an int, and
    // INT_MAX + 7 is 2147483654, which needs the wider long.
    struct {
        long type;
        char text[8];
    } bad = {static_cast<long>(INT_MAX) + 7, "bad"};
    ASSERT_EQ(::msgsnd(id, &bad, 3, 0), 0);
    ASSERT_TRUE(queue->write(3, const_cast<char*>("good"), 4));
    test::LogCapture log;
    size = sizeof buffer;
    // One call skips the bad message with a warning and goes on to the next, so the caller sees
    // only "good".
    ASSERT_TRUE(queue->read(0, buffer, size));
    EXPECT_EQ(std::string(buffer, size), "good");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: MessageQueue '" + name + "' dropped a message of type " +
                               std::to_string(bad.type) + " and 3 bytes that cannot be right"});
}

// A queue's own namespace of the system, where the limits may be raised so
// that a message longer than any of ours can be queued by hand.
ZOLVI_CHILD_SCENARIO(mq_oversized) {
    // The limits raised below then apply to this process's own namespace and not to the whole
    // machine. The code 78 says that this cannot be done here, and the test turns it into a skip.
    if (::unshare(CLONE_NEWIPC) != 0) return 78;
    // A write cut short sets what it wrote (the rest goes nowhere): written
    // again until the whole number reads back.
    for (const char* limit : {"/proc/sys/kernel/msgmax", "/proc/sys/kernel/msgmnb"}) {
        long value = 0;
        // Up to 100 attempts. 65536 leaves ample room for the 9000-byte message sent later.
        for (int attempt = 0; attempt < 100 && value != 65536; ++attempt) {
            {
                // The inner block closes the stream, which writes the number out before it is read
                // back.
                std::ofstream out(limit);
                out << 65536;
            }
            std::ifstream in(limit);
            in >> value;
        }
        if (value != 65536) return 78;
    }
    const char* name = std::getenv("ZOLVI_MQ_NAME");
    ref_ptr<MessageQueue> queue = new MessageQueue;
    if (!name || !queue->open(name)) return 2;
    // Makes this process the last sender, by which the table shows the queue. The message is then
    // read again, so the queue is empty when the long one is sent.
    if (!queue->write(1, const_cast<char*>("x"), 1)) return 3;
    int id = -1;
    for (const SystemQueue& system : systemQueues()) {
        if (system.lastSender == ::getpid()) id = system.id;
    }
    unsigned int size = 1;
    char byte;
    if (id < 0 || !queue->read(1, &byte, size)) return 4;
    // 9000 bytes are more than the 8192 a MessageQueue writes and fewer than the raised limit
    // allows.
    struct Big {
        long type;
        char text[9000];
    };
    std::unique_ptr<Big> big(new Big);
    big->type = 1;
    std::memset(big->text, 'b', sizeof big->text);
    // The size passed leaves out the leading type, as msgsnd requires.
    if (::msgsnd(id, big.get(), sizeof big->text, IPC_NOWAIT) != 0) return 5;
    if (!queue->write(1, const_cast<char*>("after"), 5)) return 6;
    // A small buffer learns the largest size; that one takes it out.
    char small[4];
    size = sizeof small;
    // The size asked for is the maximum, 8192, and not the real 9000. A caller that follows the
    // answer never needs a larger buffer than the class's own limit.
    if (queue->read(1, small, size) || Error::LastCode() != EMSGSIZE ||
        size != MessageQueue::MAX_MESSAGE_SIZE)
        return 7;
    std::vector<char> buffer(MessageQueue::MAX_MESSAGE_SIZE);
    size = MessageQueue::MAX_MESSAGE_SIZE;
    // With the largest buffer the long message still does not fit. It is dropped, and the same
    // call returns "after", which was queued behind it.
    if (!queue->read(1, buffer.data(), size) || std::string(buffer.data(), size) != "after")
        return 8;
    // The warning is raised in the child, so it is printed for the test to find in the child's
    // output.
    std::printf("%s\n", getNotificationBuffer().c_str());
    return 0;
}

TEST_F(MessageQueueTest, AMessageLongerThanAnyOfOursIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising the system's limits needs root";
    test::ChildResult child =
        test::runChild("mq_oversized", {"ZOLVI_MQ_NAME=" + name, "ZOLVI_NOTIFY_LEVEL=WARN"});
    if (child.exitCode == 78) GTEST_SKIP() << "no IPC namespace of its own here";
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    // The line says 8193 although 9000 bytes were sent: the number is one above the maximum and
    // tells only that the message was longer.
    EXPECT_NE((child.out + child.err)
                  .find("WARN: MessageQueue '" + name +
                        "' dropped a message of type 1 and 8193 bytes that cannot be right"),
              std::string::npos)
        << child.out << child.err;
}

// --- Misuse -----------------------------------------------------------------------

TEST_F(MessageQueueTest, MisuseIsRefusedWithItsLine) {
    ref_ptr<MessageQueue> queue = new MessageQueue;
    char buffer[8];
    unsigned int size = sizeof buffer;
    test::LogCapture log;
    EXPECT_FALSE(queue->write(1, buffer, 1));
    EXPECT_FALSE(queue->read(1, buffer, size));
    EXPECT_FALSE(queue->readNoWait(1, buffer, size));
    EXPECT_FALSE(queue->open(""));
    // Closing a queue that is not open does nothing and logs nothing, so five calls give four
    // lines.
    queue->close();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: MessageQueue not opened. Could not write.",
                               "WARN: MessageQueue not opened. Could not read.",
                               "WARN: MessageQueue not opened. Could not read.",
                               "WARN: Could not open a message queue without a name",
                           }));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    ASSERT_TRUE(queue->open(name));
    const std::string q = "MessageQueue '" + name + "'";
    // Refused without touching the open queue, which still has its old name at the end of the
    // test.
    EXPECT_FALSE(queue->open("other"));
    EXPECT_FALSE(queue->write(0, buffer, 1));
    EXPECT_FALSE(queue->write(-3, buffer, 1));
    EXPECT_FALSE(queue->write(1, nullptr, 1));
    std::vector<char> huge(MessageQueue::MAX_MESSAGE_SIZE + 1);
    EXPECT_FALSE(queue->write(1, huge.data(), MessageQueue::MAX_MESSAGE_SIZE + 1));
    EXPECT_EQ(Error::LastCode(), EMSGSIZE);
    EXPECT_FALSE(queue->read(-1, buffer, size));
    EXPECT_FALSE(queue->read(1, nullptr, size));
    ref_ptr<Recorder> negative = new Recorder(-2);
    queue->setListener(negative.get());
    // A refused listener is not kept: only the test's reference remains.
    EXPECT_EQ(negative->referenceCount(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: " + q + " is already open. Could not open 'other'",
                               "WARN: Could not write to " + q + ". Invalid type 0",
                               "WARN: Could not write to " + q + ". Invalid type -3",
                               "WARN: Could not write to " + q + " from a null buffer",
                               "WARN: Could not write to " + q +
                                   ". 8193 bytes are more than the largest "
                                   "message, 8192",
                               "WARN: Could not read from " + q + ". Invalid type -1",
                               "WARN: Could not read from " + q + " into a null buffer",
                               "WARN: Could not set the listener of MessageQueue. Invalid type -2",
                           }));
    // None of the refused reads changed the size passed in.
    EXPECT_EQ(size, sizeof buffer);
    EXPECT_EQ(queue->getName(), name);
    // The largest message itself goes through.
    EXPECT_TRUE(queue->write(1, huge.data(), MessageQueue::MAX_MESSAGE_SIZE));
}

// --- Copies and the listener's references -------------------------------------------

TEST_F(MessageQueueTest, TheQueueHoldsItsListenerForItsLifetime) {
    ref_ptr<Recorder> listener = new Recorder(3);
    EXPECT_EQ(listener->getType(), 3);
    test::LogCapture log;
    {
        ref_ptr<MessageQueue> queue = new MessageQueue(listener.get());
        // Three references: the test's own and two held through the queue. All but the test's are
        // gone once the queue is destroyed.
        EXPECT_EQ(listener->referenceCount(), 3u);  // the object's and the shared one
    }
    EXPECT_EQ(listener->referenceCount(), 1u);
    { ref_ptr<MessageQueue> empty = new MessageQueue; }
    EXPECT_EQ(log.lines(), std::vector<std::string>());
}

TEST_F(MessageQueueTest, CopiesShareOneQueue) {
    ref_ptr<Recorder> listener = new Recorder(1);
    test::LogCapture log;
    ref_ptr<MessageQueue> queue = new MessageQueue(listener.get());
    ref_ptr<MessageQueue> copy = new MessageQueue(*queue);
    // One reference for each MessageQueue object and one for the state they share, besides the
    // test's: with two objects 1 + 2 + 1 = 4, and after the assignment below 5.
    EXPECT_EQ(listener->referenceCount(), 4u);
    ref_ptr<MessageQueue> assigned = new MessageQueue;
    *assigned = *queue;
    EXPECT_EQ(listener->referenceCount(), 5u);
    std::vector<std::string> lines = log.lines();
    // Only the first line is compared, since the assignment may have added lines of its own.
    EXPECT_EQ(lines.front(), "WARN: Copy constructor not implemented for Referenced objects");
    // Opened through the copy only. The other two are open as well and report the same name,
    // because the state belongs to all of them.
    ASSERT_TRUE(copy->open(name));
    EXPECT_TRUE(queue->isOpen());
    EXPECT_EQ(assigned->getName(), name);
    queue->setWriteTimeout(5);
    EXPECT_EQ(copy->getWriteTimeout(), 5u);
    ASSERT_TRUE(assigned->write(2, const_cast<char*>("shared"), 6));
    char buffer[8];
    unsigned int size = sizeof buffer;
    ASSERT_TRUE(queue->readNoWait(2, buffer, size));
    // Dropping two of the three objects must not close the queue; their two references to the
    // listener go with them, from 5 to 3.
    copy = nullptr;
    assigned = nullptr;
    EXPECT_TRUE(queue->isOpen());
    queue->close();
    // The test's, the object's own and the shared one.
    EXPECT_EQ(listener->referenceCount(), 3u);

    // A listener of its own for copying: Recorder has a mutex and atomics as members and therefore
    // cannot be copied.
    struct Plain : MessageQueue::Listener {
        explicit Plain(int type) : Listener(type) {}
        void onMessage(int, void*, unsigned int) override {}
    };
    ref_ptr<Plain> original = new Plain(4);
    ref_ptr<Plain> copied = new Plain(*original);
    // The copy keeps the type it was copied from.
    EXPECT_EQ(copied->getType(), 4);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
