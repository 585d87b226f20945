// What a supervisor relies on: children that start with a clean signal
// state, process groups stopped whole, and a wait for the first of several
// children to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::kHelper;
using Clock = std::chrono::steady_clock;

// The line of /proc/<pid>/status that starts with `field` ("SigBlk:"), as
// the mask it shows; ~0 when it cannot be read.
unsigned long long signalMask(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0) {
            return std::stoull(line.substr(field.size()), nullptr, 16);
        }
    }
    return ~0ULL;
}

unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

// Reads whole lines from `pipe` until `count` have come; fewer after the end
// of the stream or 30 s.
std::vector<std::string> readLines(const ref_ptr<ProcessPipe>& pipe, std::size_t count) {
    std::vector<std::string> lines;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    pipe->setTimeout(1000);
    while (lines.size() < count && !pipe->isEndOfStream() && Clock::now() < deadline) {
        char c = 0;
        if (pipe->read(&c, 1) != 1) continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

std::vector<int> toPids(const std::vector<std::string>& lines) {
    std::vector<int> pids;
    for (const std::string& line : lines) pids.push_back(std::atoi(line.c_str()));
    return pids;
}

// In a scenario that made itself the subreaper of its descendants: collects
// every orphan that ends, until each of `pids` is gone (true) or 30 s have
// passed (false).
bool allGone(const std::vector<int>& pids) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool gone = true;
        for (int pid : pids) gone = gone && ::kill(pid, 0) != 0 && errno == ESRCH;
        if (gone) return true;
        ::usleep(2000);
    }
    return false;
}

// Blocks until the child `pid` has ended, without collecting it.
bool endedUnseen(int pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// None of `pids` has ended.
bool allAlive(const std::vector<int>& pids) {
    for (int pid : pids) {
        siginfo_t info{};
        if (::kill(pid, 0) != 0) return false;
        // An orphan collected by this subreaper would be gone; one that has
        // ended and waits to be collected is not alive.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The signal state a child starts with

// Run in a child of the test, which blocks SIGTERM and ignores SIGPIPE as a
// daemon that sigwaits for SIGTERM would. Prints what went wrong.
ZOLVI_CHILD_SCENARIO(process_signal_state) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &term, nullptr) != 0) return 2;
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return 3;
    int failures = 0;
    auto check = [&failures](bool ok, const std::string& what) {
        if (!ok) {
            std::printf("%s\n", what.c_str());
            ++failures;
        }
    };
    for (bool inherit : {false, true}) {
        const std::string label = inherit ? "inherited: " : "default: ";
        Process::Options options;
        options.inheritSignalState = inherit;
        ref_ptr<Process> child = Process::Create("sleep", {"60"}, options);
        if (!child) return 4;
        const unsigned long long blocked = signalMask(child->getProcessId(), "SigBlk:");
        const unsigned long long ignored = signalMask(child->getProcessId(), "SigIgn:");
        if (inherit) {
            check((blocked & bit(SIGTERM)) != 0, label + "SIGTERM not blocked");
            check((ignored & bit(SIGPIPE)) != 0, label + "SIGPIPE not ignored");
        } else {
            // Nothing blocked, nothing ignored: not even what the system
            // library reserves for itself.
            check(blocked == 0, label + "blocked " + std::to_string(blocked));
            check(ignored == 0, label + "ignored " + std::to_string(ignored));
        }
        // A child that takes SIGTERM as it comes ends by it (the system
        // marks the end with the first fatal signal as it is sent, so the
        // grace needs no margin); one that blocks it is killed after the
        // grace.
        const int grace = inherit ? 200 : 1000;
        const auto start = Clock::now();
        check(child->terminate(grace) == Process::EXIT_SIGNAL, label + "not ended by a signal");
        const int signal = inherit ? SIGKILL : SIGTERM;
        check(child->getExitCode() == signal,
              label + "ended by signal " + std::to_string(child->getExitCode()));
        check(Clock::now() - start < std::chrono::seconds(30), label + "terminate took too long");
    }
    return failures == 0 ? 0 : 1;
}

TEST(ProcessSignalStateTest, ChildStartsWithNoSignalBlockedOrIgnoredUnlessAsked) {
    const test::ChildResult result = test::runChild("process_signal_state");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// ---------------------------------------------------------------------------
// Process groups

// A child (a shell) whose own child (a shell) runs a third generation
// (sleep); the child writes the ids of the second and third generation.
const char kThreeGenerations[] = "sh -c 'sleep 300 & echo $!; wait' & echo $!; wait";

enum class Stop { kTerminate, kKill };

struct GroupCase {
    const char* name;
    const char* script;
    std::size_t descendants;  // the ids the script writes
    bool ownGroup;
    Stop stop;
    Process::ExitStatus status;
    int code;
    bool descendantsSurvive;
};

const GroupCase kGroupCases[] = {
    {"three generations, terminate", kThreeGenerations, 2, true, Stop::kTerminate,
     Process::EXIT_SIGNAL, SIGTERM, false},
    {"three generations, SIGKILL", kThreeGenerations, 2, true, Stop::kKill, Process::EXIT_SIGNAL,
     SIGKILL, false},
    // The leader has ended, one of its group runs on: still reached.
    {"leader ended before", "sleep 300 & echo $!", 1, true, Stop::kTerminate, Process::EXIT_NORMAL,
     0, false},
    // Without a group of its own only the child is reached.
    {"three generations, no group", kThreeGenerations, 2, false, Stop::kTerminate,
     Process::EXIT_SIGNAL, SIGTERM, true},
};

// Run in a child of the test that collects the orphans of its descendants,
// so that it can tell an ended process from one that runs on.
ZOLVI_CHILD_SCENARIO(process_group_stop) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    int failures = 0;
    for (const GroupCase& c : kGroupCases) {
        auto fail = [&](const std::string& what) {
            std::printf("%s: %s\n", c.name, what.c_str());
            ++failures;
        };
        Process::Options options;
        options.standardOutput = Process::STREAM_PIPE;
        options.ownProcessGroup = c.ownGroup;
        ref_ptr<Process> child = Process::Create("/bin/sh", {"-c", c.script}, options);
        if (!child) return 3;
        const std::vector<int> pids = toPids(readLines(child->getStandardOutput(), c.descendants));
        if (pids.size() != c.descendants) {
            fail("ids not written");
            child->terminate(0);
            continue;
        }
        if (c.status == Process::EXIT_NORMAL && !endedUnseen(child->getProcessId())) {
            fail("leader did not end");
        }
        Process::ExitStatus status;
        if (c.stop == Stop::kTerminate) {
            status = child->terminate(60000);
        } else {
            if (!child->sendSignal(SIGKILL)) fail("signal not sent");
            status = child->wait();
        }
        if (status != c.status || child->getExitCode() != c.code) {
            fail("ended " + std::to_string(status) + "/" + std::to_string(child->getExitCode()));
        }
        if (c.descendantsSurvive) {
            if (!allAlive(pids)) fail("a descendant ended");
            for (int pid : pids) ::kill(pid, SIGKILL);
        }
        if (!allGone(pids)) fail("a descendant survived");
    }
    return failures == 0 ? 0 : 1;
}

TEST(ProcessGroupTest, GroupOfThreeGenerationsIsStoppedWhole) {
    const test::ChildResult result = test::runChild("process_group_stop", {}, 120);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// Run's time-out with a child that has ended while the process it started
// in the background holds the output open.
ZOLVI_CHILD_SCENARIO(process_group_run_timeout) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    int failures = 0;
    for (bool ownGroup : {true, false}) {
        auto fail = [&](const std::string& what) {
            std::printf("%s: %s\n", ownGroup ? "group" : "no group", what.c_str());
            ++failures;
        };
        Process::Options options;
        options.ownProcessGroup = ownGroup;
        Error::Clear();
        const Process::RunResult result =
            Process::Run("/bin/sh", {"-c", "sleep 300 & echo $!; exit 3"}, options, "", 300);
        if (result.status != Process::EXIT_NORMAL || result.exitCode != 3) fail("end lost");
        if (result.outputComplete) fail("output complete");
        if (Error::LastCode() != ETIMEDOUT) fail("no time-out in Error");
        const std::vector<int> pids = {std::atoi(result.output.c_str())};
        if (pids[0] <= 0) {
            fail("no id");
            continue;
        }
        if (!ownGroup) {
            if (!allAlive(pids)) fail("the background process ended");
            ::kill(pids[0], SIGKILL);
        }
        if (!allGone(pids)) fail("the background process survived");
    }
    return failures == 0 ? 0 : 1;
}

TEST(ProcessGroupTest, RunTimeOutStopsTheGroupAndKeepsTheChildsEnd) {
    const test::ChildResult result = test::runChild("process_group_run_timeout", {}, 120);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// ---------------------------------------------------------------------------
// Waiting for the first of several

class WaitAnyTest : public ::testing::Test {
  protected:
    // The helper, waiting for a signal.
    ref_ptr<Process> startWaiting() {
        Process::Options options;
        options.standardOutput = Process::STREAM_PIPE;
        ref_ptr<Process> child = Process::Create(kHelper, {"await-signal"}, options);
        if (child && !test::awaitText(child->getStandardOutput(), "ready\n")) {
            child->terminate(0);
            return nullptr;
        }
        return child;
    }

    test::LogCapture log;
};

TEST_F(WaitAnyTest, GivesTheFirstToEndWithinTheBound) {
    std::vector<ref_ptr<Process>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(startWaiting());
        ASSERT_TRUE(children.back());
    }
    // None ends: the bound, however short, and no line.
    for (int bound : {0, 1, 150}) {
        SCOPED_TRACE(bound);
        Error::Clear();
        const auto start = Clock::now();
        EXPECT_EQ(Process::WaitAny(children, bound), -1);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(bound));
        EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
        EXPECT_EQ(Error::LastMessage(), "WARN: No process ended within the time-out");
    }
    EXPECT_TRUE(log.lines().empty());

    // The middle one ends: found, long before the bound, its end left for
    // the wait.
    ASSERT_TRUE(children[1]->sendSignal(SIGUSR1));
    const auto start = Clock::now();
    EXPECT_EQ(Process::WaitAny(children, 120000), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(children[1]->wait(0), Process::EXIT_SIGNAL);
    EXPECT_EQ(children[1]->getExitCode(), SIGUSR1);
    // Its end taken, it still counts as ended.
    EXPECT_EQ(Process::WaitAny(children, -1), 1);
    children.erase(children.begin() + 1);

    // Without a bound; the end kept by isRunning counts too.
    ASSERT_TRUE(children[1]->sendSignal(SIGKILL));
    EXPECT_EQ(Process::WaitAny(children, -1), 1);
    EXPECT_FALSE(children[1]->isRunning());
    EXPECT_EQ(Process::WaitAny(children, 0), 1);
    EXPECT_EQ(children[1]->wait(), Process::EXIT_SIGNAL);

    // Several ended: the lowest index.
    std::vector<ref_ptr<Process>> quick;
    for (int code : {4, 5}) {
        quick.push_back(Process::Create(kHelper, {"exit", std::to_string(code)}));
        ASSERT_TRUE(quick.back());
        ASSERT_EQ(quick.back()->wait(60000), Process::EXIT_NORMAL);
    }
    quick.insert(quick.begin(), children[0]);
    EXPECT_EQ(Process::WaitAny(quick, 1000), 1);
    EXPECT_EQ(children[0]->terminate(0), Process::EXIT_SIGNAL);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WaitAnyTest, WaitsInOneThreadWhileAnotherWaitsForTheSameChild) {
    ref_ptr<Process> child = startWaiting();
    ASSERT_TRUE(child);
    std::thread waiter([&] { EXPECT_EQ(child->wait(), Process::EXIT_SIGNAL); });
    ASSERT_TRUE(child->sendSignal(SIGTERM));
    EXPECT_EQ(Process::WaitAny({child}, 60000), 0);
    waiter.join();
    EXPECT_EQ(child->getExitCode(), SIGTERM);
}

TEST_F(WaitAnyTest, InvalidListsAreRefused) {
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"});
    ASSERT_TRUE(child);
    const std::string line = "WARN: Could not wait for processes. Invalid process list";
    const std::vector<std::vector<ref_ptr<Process>>> lists = {{}, {nullptr}, {child, nullptr}};
    for (const auto& list : lists) {
        SCOPED_TRACE(list.size());
        Error::Clear();
        EXPECT_EQ(Process::WaitAny(list, 1000), -1);
        EXPECT_EQ(Error::LastCode(), EINVAL);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    }
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
