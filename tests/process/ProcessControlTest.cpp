// Driving a child: its id, signals, the stop with a grace period, waits with
// a bound, and reaping children that are let go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process/process_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::kHelper;

using Clock = std::chrono::steady_clock;

// Blocks until the child `pid` has ended, without collecting it: its end is
// then there but not yet seen by its Process.
bool awaitEndUnseen(int pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so its Process can still collect the end later. An
    // interrupted call is repeated; another error, such as ECHILD for a process that is no child,
    // gives false. The wait has no bound of its own.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Rounds down to whole milliseconds: 149.9 counts as 149, so a wait that ends too early fails a
// lower bound of 150.
long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The line logged when a child's end is asked for after it was taken. The system's text comes from
// strerror, so the expectation follows the wording of the C library in use.
std::string statusLine() {
    return "WARN: Could not determine status of process. " + std::string(std::strerror(ECHILD));
}

class ProcessControlTest : public ::testing::Test {
  protected:
    // Starts the helper in one of its signal modes and waits until it has
    // set itself up.
    ref_ptr<Process> startReady(const std::vector<std::string>& args,
                                bool reapWhenReleased = false) {
        // Standard output has to be a pipe, because the helper's "ready" line is read from it.
        Process::Options options;
        options.standardOutput = Process::STREAM_PIPE;
        options.reapWhenReleased = reapWhenReleased;
        ref_ptr<Process> child = Process::Create(kHelper, args, options);
        if (!child) return nullptr;
        if (!test::awaitText(child->getStandardOutput(), "ready\n")) {
            // SIGKILL works in the mode that ignores SIGTERM too, and the wait collects the child.
            // Otherwise it would stay behind and upset the tests that expect no child left.
            child->sendSignal(SIGKILL);
            child->wait();
            return nullptr;
        }
        return child;
    }

    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(ProcessControlTest, ProcessIdIsTheChilds) {
    test::BlockChannel channel(dir);
    ASSERT_TRUE(channel.valid());
    ref_ptr<Process> child =
        Process::Create(kHelper, {"block", channel.readyPath, channel.releasePath});
    ASSERT_TRUE(child);
    const int pid = channel.awaitChild();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(child->getProcessId(), pid);
    // A copied Process refers to the same child and reports the same id.
    ref_ptr<Process> copy = new Process(*child);
    EXPECT_EQ(copy->getProcessId(), pid);
    // The child blocks until it is released, so waiting before this line would not return.
    channel.release();
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getProcessId(), pid);  // still known after the end
}

TEST_F(ProcessControlTest, SignalsEndTheChildAsSent) {
    for (int signal : {SIGTERM, SIGKILL, SIGINT, SIGUSR1, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Each signal needs a new child, as the one before it is dead. Starting it ready means
        // that the signal meets the helper after its set-up.
        ref_ptr<Process> child = startReady({"await-signal"});
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->sendSignal(0));  // only asks whether it runs
        EXPECT_TRUE(child->isRunning());
        EXPECT_TRUE(child->sendSignal(signal));
        EXPECT_EQ(child->wait(), Process::EXIT_SIGNAL);
        // For EXIT_SIGNAL the exit code is the signal's number, so SIGKILL gives 9.
        EXPECT_EQ(child->getExitCode(), signal);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessControlTest, SignalToAChildThatEndedFails) {
    const std::string line =
        "WARN: Could not send signal to process. " + std::string(std::strerror(ESRCH));
    // The end taken by wait.
    ref_ptr<Process> waited = Process::Create(kHelper, {"exit", "0"});
    ASSERT_TRUE(waited);
    ASSERT_EQ(waited->wait(), Process::EXIT_NORMAL);
    // Cleared first, so that the code checked below can only come from the refused signal.
    Error::Clear();
    EXPECT_FALSE(waited->sendSignal(SIGTERM));
    EXPECT_EQ(Error::LastCode(), ESRCH);
    // Reading the log also empties it: the same single line is expected again after each later
    // refusal.
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});

    // The end kept by isRunning: refused too, and the end is still there.
    ref_ptr<Process> polled = Process::Create(kHelper, {"exit", "6"});
    ASSERT_TRUE(polled);
    // The poll that first sees the end collects it from the system, and the Process keeps it for
    // the wait below.
    ASSERT_TRUE(test::eventually([&] { return !polled->isRunning(); }));
    EXPECT_FALSE(polled->sendSignal(SIGKILL));
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(polled->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(polled->getExitCode(), 6);

    // Ended and not yet seen by anyone: refused, and the end is left.
    ref_ptr<Process> unseen = Process::Create(kHelper, {"exit", "2"});
    ASSERT_TRUE(unseen);
    // The child is now a zombie, and kill succeeds on a zombie. The refusal therefore needs a look
    // at the child's state before the signal is sent.
    ASSERT_TRUE(awaitEndUnseen(unseen->getProcessId()));
    EXPECT_FALSE(unseen->sendSignal(SIGTERM));
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(unseen->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(unseen->getExitCode(), 2);
}

TEST_F(ProcessControlTest, SignalTheSystemRefusesFails) {
    ref_ptr<Process> child = startReady({"await-signal"});
    ASSERT_TRUE(child);
    // Linux numbers its signals from 1 to 64, so 65 is the first one above the range.
    for (int signal : {-1, 65, 1000}) {
        SCOPED_TRACE(signal);
        Error::Clear();
        EXPECT_FALSE(child->sendSignal(signal));
        EXPECT_EQ(Error::LastCode(), EINVAL);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not send signal to process. " +
                                                        std::string(std::strerror(EINVAL))});
    }
    EXPECT_TRUE(child->isRunning());
    // The refused signals left the child running, so it is stopped and collected here. With a
    // grace period of 0, either SIGTERM or SIGKILL may be what ends it, so the signal is not
    // checked.
    EXPECT_EQ(child->terminate(0), Process::EXIT_SIGNAL);
}

TEST_F(ProcessControlTest, TerminateAsksThenKills) {
    // The code is the exit code for EXIT_NORMAL and the signal's number for EXIT_SIGNAL.
    struct Case {
        std::vector<std::string> args;
        int graceMs;
        Process::ExitStatus status;
        int code;
    };
    const Case cases[] = {
        // Ends on SIGTERM well within the grace period: no waiting for it.
        {{"await-signal"}, 60000, Process::EXIT_SIGNAL, SIGTERM},
        {{"on-term", "7"}, 60000, Process::EXIT_NORMAL, 7},
        // Ignores SIGTERM: killed once the grace period is over.
        {{"ignore-term"}, 200, Process::EXIT_SIGNAL, SIGKILL},
        {{"ignore-term"}, 0, Process::EXIT_SIGNAL, SIGKILL},
        {{"ignore-term"}, -5, Process::EXIT_SIGNAL, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " grace " + std::to_string(c.graceMs));
        ref_ptr<Process> child = startReady(c.args);
        ASSERT_TRUE(child);
        // The clock starts after "ready", so the helper's start-up does not count towards the
        // grace period.
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(child->terminate(c.graceMs), c.status);
        const long long elapsed = millisecondsSince(start);
        EXPECT_EQ(child->getExitCode(), c.code);
        // Only a positive grace period has a lower bound; with 0 or -5 the kill may follow at
        // once.
        if (c.code == SIGKILL && c.graceMs > 0) {
            EXPECT_GE(elapsed, c.graceMs);
        }
        // Half the long grace period: a child that obeys SIGTERM must not cost the caller the full
        // 60000 ms.
        EXPECT_LT(elapsed, 30000);
        EXPECT_FALSE(child->isRunning());  // the end was taken
    }
    // The isRunning call after each taken end logs one status line, five for the five cases. The
    // round brackets select the constructor that takes a count and a value.
    EXPECT_EQ(log.lines(), std::vector<std::string>(std::size(cases), statusLine()));
}

TEST_F(ProcessControlTest, TerminateOfAChildThatEndedGivesItsEnd) {
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "4"});
    ASSERT_TRUE(child);
    // This poll finds the end and keeps it; terminate then hands it out as wait would, and logs
    // nothing.
    ASSERT_TRUE(test::eventually([&] { return !child->isRunning(); }));
    EXPECT_EQ(child->terminate(1000), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 4);
    EXPECT_TRUE(log.lines().empty());

    // Taken already: the status report, as for wait.
    EXPECT_EQ(child->terminate(1000), Process::EXIT_UNDETERMINED);
    // A failed second request does not wipe the code learned from the first.
    EXPECT_EQ(child->getExitCode(), 4);
    EXPECT_EQ(log.lines(), std::vector<std::string>{statusLine()});

    // Ended but not yet seen: no signal, the end as it was.
    ref_ptr<Process> unseen = Process::Create(kHelper, {"exit", "8"});
    ASSERT_TRUE(unseen);
    ASSERT_TRUE(awaitEndUnseen(unseen->getProcessId()));
    EXPECT_EQ(unseen->terminate(1000), Process::EXIT_NORMAL);
    EXPECT_EQ(unseen->getExitCode(), 8);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessControlTest, BoundedWaitOnBothSidesOfTheBound) {
    ref_ptr<Process> child = startReady({"await-signal"});
    ASSERT_TRUE(child);
    for (int bound : {0, 1, 150}) {
        SCOPED_TRACE(bound);
        Error::Clear();
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(child->wait(bound), Process::EXIT_TIMEOUT);
        // Only a lower bound, as a busy machine may wake the caller late. A bound of 0 looks once
        // and returns.
        EXPECT_GE(millisecondsSince(start), bound);
        EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
        EXPECT_EQ(Error::LastMessage(), "WARN: Process did not end within the time-out");
        // While no end is known the exit code reads 0, so the status has to be checked before the
        // code is trusted.
        EXPECT_EQ(child->getExitCode(), 0);
        EXPECT_TRUE(child->isRunning());
    }
    EXPECT_TRUE(log.lines().empty());  // a time-out writes no line

    // Within the bound: the end, with its code, long before the bound.
    EXPECT_TRUE(child->sendSignal(SIGUSR2));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(child->wait(120000), Process::EXIT_SIGNAL);
    // Half the bound shows that the wait returned on the child's end and did not sleep through its
    // time-out.
    EXPECT_LT(millisecondsSince(start), 60000);
    EXPECT_EQ(child->getExitCode(), SIGUSR2);

    // 0 and 255 are the limits of the eight bits that an exit status carries.
    for (int code : {0, 5, 255}) {
        SCOPED_TRACE(code);
        ref_ptr<Process> quick = Process::Create(kHelper, {"exit", std::to_string(code)});
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->wait(60000), Process::EXIT_NORMAL);
        EXPECT_EQ(quick->getExitCode(), code);
        // An end that was already taken gives EXIT_UNDETERMINED even with a bound, not
        // EXIT_TIMEOUT, and logs one line: three for the three codes.
        EXPECT_EQ(quick->wait(60000), Process::EXIT_UNDETERMINED);  // taken
        EXPECT_EQ(quick->getExitCode(), code);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, statusLine()));

    // A negative bound is no bound.
    ref_ptr<Process> unbounded = Process::Create(kHelper, {"sleep", "50"});
    ASSERT_TRUE(unbounded);
    // The helper ends by itself, so this wait returns although nothing limits it.
    EXPECT_EQ(unbounded->wait(-1), Process::EXIT_NORMAL);
}

TEST_F(ProcessControlTest, SignalAndPollFromOtherThreadsWhileOneWaits) {
    ref_ptr<Process> child = startReady({"await-signal"});
    ASSERT_TRUE(child);
    std::atomic<int> status{-1};
    std::thread waiter([&] { status = child->wait(); });
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        // Ends when the child's end is seen, when stop is set, or after a million rounds. If this
        // thread sees the end first, it must still be there for the waiter.
        for (int i = 0; i < 1000000 && !stop && child->isRunning(); ++i) {
            EXPECT_GT(child->getProcessId(), 0);
        }
    });
    // Sent while the other thread may be blocked in wait. If wait shut other callers out for that
    // time, the signal would not get through and the join below would hang.
    EXPECT_TRUE(child->sendSignal(SIGTERM));
    waiter.join();
    stop = true;
    // The poller may have asked after the waiter took the end, which logs a status line. That
    // depends on timing, so the log is emptied below and not compared.
    poller.join();
    EXPECT_EQ(status, Process::EXIT_SIGNAL);
    EXPECT_EQ(child->getExitCode(), SIGTERM);
    // Whichever saw the end first, it was taken once; later signals fail.
    log.lines();
    EXPECT_FALSE(child->sendSignal(SIGTERM));
}

TEST_F(ProcessControlTest, ChildrenLetGoAreReapedWhenAsked) {
    // Ended before release, running at release, and many at once.
    std::vector<int> pids;
    {
        Process::Options options;
        options.reapWhenReleased = true;
        ref_ptr<Process> ended = Process::Create(kHelper, {"exit", "0"}, options);
        ASSERT_TRUE(ended);
        pids.push_back(ended->getProcessId());
        // The child is a zombie before the closing brace drops the last reference, which makes
        // this the case of an end that came before the release.
        ASSERT_TRUE(awaitEndUnseen(pids.back()));
    }
    ref_ptr<Process> running = startReady({"await-signal"}, true);
    ASSERT_TRUE(running);
    // The id is noted first, since the object that knows it goes with the next line.
    const int runningPid = running->getProcessId();
    running = nullptr;
    ASSERT_TRUE(test::isChild(runningPid)) << "released, not stopped";
    // Each child is let go at the end of its round, ended or not, so up to 30 may await collection
    // together.
    for (int i = 0; i < 30; ++i) {
        Process::Options options;
        options.reapWhenReleased = true;
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", std::to_string(i)}, options);
        ASSERT_TRUE(child);
        pids.push_back(child->getProcessId());
    }
    // No Process is left for this child, so it is killed by id. The id cannot have passed to
    // another process while the child is uncollected.
    ASSERT_EQ(::kill(runningPid, SIGKILL), 0);
    pids.push_back(runningPid);
    for (int pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(test::eventually([&] { return !test::isChild(pid); })) << "left a zombie";
    }
    EXPECT_TRUE(test::noChildLeft());
    EXPECT_TRUE(log.lines().empty());
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a predefined macro.
#define ZOLVI_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang is asked through __has_feature, in an #if of its own: a preprocessor without it could not
// parse the call in the same condition as the defined() test.
#define ZOLVI_TEST_UNDER_TSAN 1
#endif
#endif

TEST_F(ProcessControlTest, AForkOfTheProcessReapsItsOwnChildren) {
#ifdef ZOLVI_TEST_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the fork of a threaded process";
#endif
    Process::Options options;
    options.reapWhenReleased = true;
    // The reaper runs in this process, with a child of its own to collect.
    ref_ptr<Process> first = startReady({"await-signal"}, true);
    ASSERT_TRUE(first);
    const int firstPid = first->getProcessId();
    first = nullptr;
    // Only the calling thread exists in the fork, while memory is copied as it was, including any
    // record that a reaper had been started.
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        // The fork has no reaper thread and none of its parent's children;
        // a child it lets go is collected all the same.
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"}, options);
        // The fork leaves by _exit on each path, so it runs none of the exit handlers copied from
        // the test program and flushes no copied output twice.
        if (!child) ::_exit(1);
        const int pid = child->getProcessId();
        child = nullptr;
        // 3000 rounds of 10000 microseconds give the reaper about 30 seconds before the fork
        // reports 2.
        for (int i = 0; i < 3000; ++i) {
            if (!test::isChild(pid)) ::_exit(test::noChildLeft() ? 0 : 3);
            ::usleep(10000);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(forked, &status, 0), forked);
    // In hexadecimal the exit code is easy to read from the raw status: 2 shows as 200.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
    // The parent's own child is still alive, and its end shows that the parent's reaper goes on
    // working after the fork.
    ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !test::isChild(firstPid); }));
}

TEST_F(ProcessControlTest, ChildrenLetGoWithoutTheOptionStayToBeCollected) {
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "3"});
    ASSERT_TRUE(child);
    const int pid = child->getProcessId();
    child = nullptr;
    int status = 0;
    // Getting the id back proves that nobody collected the child before; otherwise waitpid would
    // fail with ECHILD.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST_F(ProcessControlTest, ChildDoneWithBeforeReleaseNeedsNoReaping) {
    Process::Options options;
    options.reapWhenReleased = true;
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"}, options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    child = nullptr;
    // Checked at once, without a retry, because the wait above has already collected the child.
    EXPECT_TRUE(test::noChildLeft());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
