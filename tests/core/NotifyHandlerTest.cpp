// Routing the log through a handler.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Referenced.h"

namespace zb = zolvi::base;
using zolvi::test::runChild;

namespace {

// One call of the handler. The thread is the one the handler ran on, which the tests compare with
// the thread that wrote the line.
struct Received {
    zb::NotifySeverity severity;
    std::string line;
    std::thread::id thread;
};

// Collects what reaches the handler. The handler's calls never overlap, so
// `inside` stays at most 1; the lock is only for reading from the test.
struct Collector {
    std::mutex mutex;
    std::vector<Received> lines;
    int inside = 0;
    int maxInside = 0;
};

void collect(zb::NotifySeverity severity, const std::string& line, void* context) {
    Collector* c = static_cast<Collector*>(context);
    // The result is the count after adding, so a call that is alone sees 1 and an overlapping one
    // sees 2.
    int now = __atomic_add_fetch(&c->inside, 1, __ATOMIC_SEQ_CST);
    if (now > c->maxInside) c->maxInside = now;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.push_back({severity, line, std::this_thread::get_id()});
    }
    // Yields while still counted as inside, which gives other threads a chance to enter. Without
    // it an overlap could easily go unnoticed.
    std::this_thread::yield();
    __atomic_sub_fetch(&c->inside, 1, __ATOMIC_SEQ_CST);
}

class NotifyHandlerTest : public ::testing::Test {
  protected:
    // INFO and more severe lines pass, DEBUG is dropped.
    void SetUp() override { zb::setNotifyLevel(zb::INFO); }
    void TearDown() override {
        // The handler holds a pointer to this fixture's collector, so it must be removed before
        // the fixture is destroyed, even when a test stopped early at a failed ASSERT.
        zb::setNotifyHandler(nullptr);
        zb::setNotifyOutputBuffer(zb::STDOUT_STDERR);
        zb::setNotifyLevel(zb::NOTICE);
    }
    Collector collector;
};

}  // namespace

TEST_F(NotifyHandlerTest, LinesArriveWholeOnceWithTheirSeverityAndBelowTheLevelNever) {
    zb::setNotifyHandler(&collect, &collector);
    zb::notify(zb::WARN) << "WARN: one " << 1 << " piece" << std::endl;
    zb::notify(zb::DEBUG) << "DEBUG: below the level" << std::endl;
    // Two streams are held at once. Each severity keeps its own unfinished line, so the FATAL line
    // is delivered first and the INFO text waits until "apart" ends it.
    std::ostream& info = zb::notify(zb::INFO);
    std::ostream& fatal = zb::notify(zb::FATAL);
    info << "INFO: held ";
    fatal << "FATAL: interleaved holder" << std::endl;
    info << "apart" << std::endl;
    zb::notify(zb::NOTICE) << "NOTICE: two\nNOTICE: lines" << std::endl;
    zb::setNotifyHandler(nullptr);

    // Five lines: WARN, FATAL, INFO, and two from the NOTICE text, which is split at its inner
    // newline. The DEBUG line adds none. The count is asserted first because the loop indexes up
    // to 4.
    ASSERT_EQ(collector.lines.size(), 5u);
    const std::pair<zb::NotifySeverity, std::string> expected[] = {
        {zb::WARN, "WARN: one 1 piece"},   {zb::FATAL, "FATAL: interleaved holder"},
        {zb::INFO, "INFO: held apart"},    {zb::NOTICE, "NOTICE: two"},
        {zb::NOTICE, "NOTICE: lines"}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(collector.lines[i].severity, expected[i].first);
        EXPECT_EQ(collector.lines[i].line, expected[i].second);
        EXPECT_EQ(collector.lines[i].thread, std::this_thread::get_id());
    }
}

TEST_F(NotifyHandlerTest, EightThreadsGetEveryLineWholeOnTheirOwnThreadOneAtATime) {
    zb::setNotifyHandler(&collect, &collector);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    std::map<std::thread::id, int> indexOf;
    std::mutex indexMutex;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &indexOf, &indexMutex] {
            {
                std::lock_guard<std::mutex> lock(indexMutex);
                indexOf[std::this_thread::get_id()] = t;
            }
            for (int i = 0; i < kLines; ++i)
                zb::notify(i % 2 ? zb::WARN : zb::NOTICE)
                    << "LINE " << t << " " << i << " " << std::string(40, 'a' + t) << std::endl;
        });
    }
    for (auto& th : threads) th.join();
    // All writers are joined and the handler is gone, so the collector can be read below without
    // its lock.
    zb::setNotifyHandler(nullptr);

    EXPECT_EQ(collector.maxInside, 1) << "handler calls overlapped";
    ASSERT_EQ(collector.lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    // The number of the next line expected from each thread. Lines of different threads may mix
    // freely, but those of one thread must count up from 0 without gaps, even though their
    // severity alternates.
    std::vector<int> next(kThreads, 0);
    for (const Received& r : collector.lines) {
        std::istringstream in(r.line);
        std::string word, tail;
        int t = -1, i = -1;
        in >> word >> t >> i >> tail;
        ASSERT_EQ(word, "LINE") << r.line;
        // Must stop the test here, since t is used below as an index and to build the expected
        // letters.
        ASSERT_TRUE(t >= 0 && t < kThreads) << r.line;
        EXPECT_EQ(tail, std::string(40, 'a' + t)) << "torn line: " << r.line;
        EXPECT_EQ(indexOf[r.thread], t) << "delivered on another thread: " << r.line;
        EXPECT_EQ(r.severity, i % 2 ? zb::WARN : zb::NOTICE) << r.line;
        EXPECT_EQ(i, next[t]++) << "out of order or twice: " << r.line;
        EXPECT_TRUE(seen.insert(r.line).second);
    }
}

namespace {
// Writes to the log from inside the handler. If that line came back here, the count would go above
// 1.
void writeAgain(zb::NotifySeverity, const std::string& line, void* context) {
    ++*static_cast<int*>(context);
    // Goes to standard error, never back here.
    zb::notify(zb::WARN) << "WARN: from the handler about " << line << std::endl;
}
void toStdout(zb::NotifySeverity severity, const std::string& line, void*) {
    std::cout << "handled " << severity << " [" << line << "]" << std::endl;
}
}  // namespace

ZOLVI_CHILD_SCENARIO(handler_writes_to_the_log) {
    int calls = 0;
    zb::setNotifyHandler(&writeAgain, &calls);
    zb::notify(zb::WARN) << "WARN: first" << std::endl;
    zb::setNotifyHandler(nullptr);
    std::cout << "calls=" << calls << std::endl;
    // Without a handler, the selection of setNotifyOutputBuffer is back.
    zb::setNotifyOutputBuffer(zb::STDOUT);
    // The selected output is now standard output, so this line must show up there and leave the
    // count of calls alone.
    zb::notify(zb::WARN) << "WARN: after" << std::endl;
    return 0;
}

// Compares both streams of the child in full, so a line that is repeated or sent to the wrong
// stream fails the test. The first warning appears only as quoted by the handler.
TEST(NotifyHandlerChildTest, LinesTheHandlerWritesGoToStandardErrorAndNullRestoresTheSelection) {
    auto child = runChild("handler_writes_to_the_log");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "calls=1\nWARN: after\n");
    EXPECT_EQ(child.err, "WARN: from the handler about WARN: first\n");
}

namespace {
struct Leaked : zb::Referenced {};
// The destructor changes the name, so a late call that still managed to read it would not print
// "sink".
struct Sink {
    std::string name = "sink";
    ~Sink() { name.assign("gone"); }
};
Sink* g_sink = nullptr;
Leaked* volatile g_leaked = nullptr;  // reachable, so leak checkers see no leak of their own
void toDeadSink(zb::NotifySeverity, const std::string& line, void* context) {
    // Would touch freed memory if called after the sink's destruction.
    Sink* sink = static_cast<Sink*>(context);
    std::cout << sink->name << ": " << line << std::endl;
}
}  // namespace

ZOLVI_CHILD_SCENARIO(leak_with_handler_whose_context_dies) {
    static Sink sink;  // destroyed at exit, before the leak report
    g_sink = &sink;
    // The handler is still installed when the scenario returns, so at exit its context dies before
    // the leak report is written.
    zb::setNotifyHandler(&toDeadSink, g_sink);
    zb::notify(zb::WARN) << "WARN: while alive" << std::endl;
    g_leaked = new Leaked;
    return 0;
}

// Standard output may hold just the line written while the sink was alive. The report on the one
// leaked object has to go to standard error, and the exit code stays 0.
TEST(NotifyHandlerChildTest, LeakReportAtExitBypassesTheHandler) {
    auto child = runChild("leak_with_handler_whose_context_dies");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "sink: WARN: while alive\n");
    EXPECT_EQ(child.err, "FATAL: Memory leaks detected. 1 objects not deleted.\n");
}

ZOLVI_CHILD_SCENARIO(unfinished_line_at_thread_end) {
    zb::setNotifyHandler(&toStdout);
    // The line is delivered while the thread is ending, and join returns only after that, so the
    // handler is still in place. Removing it before the join could lose the line.
    std::thread([] { zb::notify(zb::WARN) << "WARN: no end of line"; }).join();
    zb::setNotifyHandler(nullptr);
    return 0;
}

TEST(NotifyHandlerChildTest, TextWithoutAnEndOfLineArrivesWhenTheThreadEnds) {
    auto child = runChild("unfinished_line_at_thread_end");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // The severity is streamed as a number, and WARN prints as 2.
    EXPECT_EQ(child.out, "handled 2 [WARN: no end of line]\n");
}
