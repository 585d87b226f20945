/*
 * Tests the Process class by starting a helper program in real child processes and checking the
 * end, exit code and log lines that come back. The first argument passed to the helper picks its
 * behaviour, and tests that need more than an exit code read a file or a FIFO the helper writes in
 * the temporary directory. A child's end can be taken once: isRunning may notice it, wait hands it
 * out, and later calls fail with a logged warning. Many tests therefore depend on the exact order
 * of isRunning, wait, getExitCode and the log reads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::kHelper;

const char kStatusLine[] = "WARN: Could not determine status of process. ";

// The warning expected once the child's end has been taken. The tail comes from strerror, so the
// comparison follows the C library's wording instead of a fixed text.
std::string statusLine() { return kStatusLine + std::string(std::strerror(ECHILD)); }

// The descriptors of this process without close-on-exec (those a child
// may inherit).
std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    for (const test::OpenDescriptor& open : test::OpenDescriptors()) {
        if (!open.closeOnExec) fds.insert(open.fd);
    }
    return fds;
}

size_t openDescriptorCount() { return test::OpenDescriptors().size(); }

// The test framework builds a new fixture for each test, so files and captured log lines are not
// carried from one test to the next.
class ProcessTest : public ::testing::Test {
  protected:
    // Starts the helper and waits for its normal end; its exit code.
    int runHelper(const std::vector<std::string>& args) {
        // The two failures get negative values, -1 for no start and -2 for an end other than a
        // normal exit, because an exit code lies in 0 to 255 and cannot collide with them.
        ref_ptr<Process> child = Process::Create(kHelper, args);
        if (!child) return -1;
        return child->wait() == Process::EXIT_NORMAL ? child->getExitCode() : -2;
    }

    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(ProcessTest, EmptyProgramStartsNothing) {
    EXPECT_EQ(Process::Create("", {"exit", "0"}), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not create process. Invalid program name."});
}

TEST_F(ProcessTest, ArgumentVectorArrivesUnchanged) {
    const std::string out = dir / "args";
    // Texts a shell would expand, split or run: none of that may happen.
    const std::vector<std::string> tricky = {"",
                                             " two  blanks ",
                                             "'quoted'",
                                             "\"double\"",
                                             "$HOME",
                                             "$(touch " + (dir / "ran") + ")",
                                             "`id`",
                                             "; exit 9",
                                             "a|b",
                                             "*",
                                             "~",
                                             "back\\slash",
                                             "line\nbreak",
                                             "--flag=1",
                                             "\t"};
    std::vector<std::string> args = {"args", out};
    args.insert(args.end(), tricky.begin(), tricky.end());
    ASSERT_EQ(runHelper(args), 0);

    std::vector<std::string> seen;
    std::string text = test::readText(out);
    // Every argument ends in a NUL, so two NULs in a row stand for an empty argument. With
    // "args\0\0" the first pass takes 0 to 4 and moves to 5, the second finds the NUL at 5 and
    // adds an empty string, and start 6 equals the size and ends the loop.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        seen.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The helper also writes argument 0, which must be the program name as given to Create.
    std::vector<std::string> expected = {kHelper};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(seen, expected);
    // The file "ran" can only appear if the $(touch ...) argument was executed, so its absence is
    // the proof.
    EXPECT_NE(::access((dir / "ran").c_str(), F_OK), 0) << "an argument was run by a shell";
    EXPECT_TRUE(log.lines().empty());
}

// Each return value names the step that failed: 1 for the start, 2 for the kind of end, 3 for the
// code.
ZOLVI_CHILD_SCENARIO(process_program_on_search_path) {
    ref_ptr<Process> child = Process::Create("zolvi_process_helper", {"exit", "7"});
    if (!child) return 1;
    if (child->wait() != Process::EXIT_NORMAL) return 2;
    return child->getExitCode() == 7 ? 0 : 3;
}

TEST_F(ProcessTest, ProgramIsFoundThroughTheSearchPath) {
    const std::string helperDir = kHelper.substr(0, kHelper.rfind('/'));
    // The first PATH entry does not exist, so the search must go on past a failed directory to
    // reach the helper.
    test::ChildResult result =
        test::runChild("process_program_on_search_path", {"PATH=/nonexistent:" + helperDir});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(ProcessTest, EndsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        Process::ExitStatus status;
        int code;
    };
    const Case cases[] = {
        {{"exit", "0"}, Process::EXIT_NORMAL, 0},
        {{"exit", "3"}, Process::EXIT_NORMAL, 3},
        {{"exit", "255"}, Process::EXIT_NORMAL, 255},
        {{"signal", std::to_string(SIGKILL)}, Process::EXIT_SIGNAL, SIGKILL},
        {{"signal", std::to_string(SIGTERM)}, Process::EXIT_SIGNAL, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ref_ptr<Process> child = Process::Create(kHelper, c.args);
        ASSERT_TRUE(child);
        // The code stays 0 until wait has taken the end, even for a child that will exit with 3.
        EXPECT_EQ(child->getExitCode(), 0);
        EXPECT_EQ(child->wait(), c.status);
        EXPECT_EQ(child->getExitCode(), c.code);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessTest, SignalWithCoreDumpIsReportedAsSuch) {
    // The helper changes into this directory before it raises SIGQUIT, so a core file with a
    // relative name lands where the listing below looks.
    ref_ptr<Process> child = Process::Create(kHelper, {"core", dir.path()});
    ASSERT_TRUE(child);
    const Process::ExitStatus status = child->wait();
    EXPECT_EQ(child->getExitCode(), SIGQUIT);
    EXPECT_TRUE(log.lines().empty());
    // Whether a core is written depends on the machine's limits and
    // settings; the reason must follow what happened.
    bool dumped = false;
    if (DIR* listing = ::opendir(dir.path().c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            // Matches names that begin with "core", so both "core" and a form such as "core.123"
            // count.
            dumped = dumped || std::string(entry->d_name).rfind("core", 0) == 0;
        }
        ::closedir(listing);
    }
    // A core handed to a program (a core pattern that starts with '|')
    // leaves no file behind, so only a written file proves the dump.
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    // The strict check applies when a file was found or no program receives the core. With a '|'
    // pattern and no file, either signal status is accepted.
    if (dumped || pattern.empty() || pattern[0] != '|') {
        EXPECT_EQ(status, dumped ? Process::EXIT_SIGNAL_CORE : Process::EXIT_SIGNAL);
    } else {
        EXPECT_TRUE(status == Process::EXIT_SIGNAL || status == Process::EXIT_SIGNAL_CORE);
    }
}

TEST_F(ProcessTest, ChildrenStartedFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot per thread, so the increments need no lock; the slots are read only after every
    // join.
    std::vector<int> ended(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                ref_ptr<Process> child = Process::Create(kHelper, {"exit", std::to_string(t)});
                // The exit code is the thread's own index, so an end collected from another
                // thread's child shows up as a wrong code.
                if (child && child->wait() == Process::EXIT_NORMAL && child->getExitCode() == t) {
                    ++ended[t];
                }
                // A failed start in one thread is not taken for another's.
                if (Process::Create("zolvi-no-such-program", {})) --ended[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Ten good rounds add 10, and a missing program that seemed to start would subtract 1.
    for (int count : ended) EXPECT_EQ(count, 10);
}

TEST_F(ProcessTest, ProgramThatCannotRunGivesNullAndLeavesNoChild) {
    const std::string plain = dir / "not-executable";
    { std::ofstream(plain) << "#!/bin/sh\nexit 0\n"; }
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"zolvi-no-such-program", ENOENT},
        {dir / "missing", ENOENT},
        {plain, EACCES},
        {dir.path(), EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(Process::Create(c.program, {}), nullptr);
        // One line is expected in every round, which relies on lines() returning only what was
        // logged since the last read.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not create process. " +
                                                        std::string(std::strerror(c.error))});
        int status = 0;
        errno = 0;
        // With WNOHANG, 0 would mean a child still running and a positive value one that ended
        // uncollected. Only -1 with ECHILD shows that the process has no children at all, so a
        // child left over from elsewhere in this process would fail this too.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left behind";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ProcessTest, IsRunningWhileBlockedThenKeepsTheEndForWait) {
    test::BlockChannel channel(dir);
    ASSERT_TRUE(channel.valid());
    ref_ptr<Process> child =
        Process::Create(kHelper, {"block", channel.readyPath, channel.releasePath});
    ASSERT_TRUE(child);
    // The helper sends its process id only after opening the release FIFO, so a positive id means
    // it is up and will stay blocked until release.
    ASSERT_GT(channel.awaitChild(), 0);
    EXPECT_TRUE(child->isRunning());
    // Asked twice because a first "running" answer must not use anything up.
    EXPECT_TRUE(child->isRunning());
    channel.release();
    // Polled, since the child needs some time to exit after the release.
    EXPECT_TRUE(test::eventually([&] { return !child->isRunning(); }));
    EXPECT_FALSE(child->isRunning());
    EXPECT_TRUE(log.lines().empty());

    // isRunning kept the end: wait gives it.
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 0);
    EXPECT_TRUE(log.lines().empty());

    // Taken by wait: what comes after fails.
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->wait(), Process::EXIT_UNDETERMINED);
    EXPECT_EQ(child->getExitCode(), 0);
    // Two lines, one from the failed isRunning and one from the failed wait; getExitCode logs
    // nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{statusLine(), statusLine()}));
}

TEST_F(ProcessTest, EndSeenByIsRunningKeepsReasonAndExitCode) {
    struct Case {
        std::vector<std::string> args;
        Process::ExitStatus status;
        int code;
    };
    const Case cases[] = {
        {{"exit", "3"}, Process::EXIT_NORMAL, 3},
        {{"exit", "200"}, Process::EXIT_NORMAL, 200},
        {{"signal", std::to_string(SIGTERM)}, Process::EXIT_SIGNAL, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ref_ptr<Process> child = Process::Create(kHelper, c.args);
        ASSERT_TRUE(child);
        ASSERT_TRUE(test::eventually([&] { return !child->isRunning(); }));
        // Noticing the end through isRunning does not publish the code; it reads 0 until wait is
        // called.
        EXPECT_EQ(child->getExitCode(), 0);
        EXPECT_EQ(child->wait(), c.status);
        EXPECT_EQ(child->getExitCode(), c.code);
    }
    // The same through a bounded wait.
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "9"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::eventually([&] { return !child->isRunning(); }));
    // A limit of 0 is enough here because the end is already kept and nothing has to be waited
    // for.
    EXPECT_EQ(child->wait(0), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 9);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessTest, SecondWaitFailsAndKeepsTheExitCode) {
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 3);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(child->wait(), Process::EXIT_UNDETERMINED);
    // A failed wait leaves the code of the earlier successful one in place.
    EXPECT_EQ(child->getExitCode(), 3);
    EXPECT_EQ(log.lines(), std::vector<std::string>{statusLine()});
}

TEST_F(ProcessTest, ReleasingTheLastReferenceLeavesTheChildRunning) {
    test::BlockChannel channel(dir);
    ASSERT_TRUE(channel.valid());
    ref_ptr<Process> child =
        Process::Create(kHelper, {"block", channel.readyPath, channel.releasePath});
    ASSERT_TRUE(child);
    const int pid = channel.awaitChild();
    ASSERT_GT(pid, 0);
    child = nullptr;

    int status = 0;
    // 0 means the child exists and has not ended; -1 would mean it was collected, and its id that
    // it was stopped for good.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child was stopped or collected";
    channel.release();
    // No Process object is left to collect the child, so the test does it; otherwise a zombie
    // would remain and upset checks that expect no children.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessTest, CopiesShareOneChild) {
    ref_ptr<Process> original = Process::Create(kHelper, {"exit", "5"});
    ASSERT_TRUE(original);
    ref_ptr<Process> copy = new Process(*original);
    EXPECT_EQ(log.lines().size(), 1u);  // Referenced's copy warning
    EXPECT_EQ(copy->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(copy->getExitCode(), 5);
    // The end was seen through the copy.
    EXPECT_EQ(original->wait(), Process::EXIT_UNDETERMINED);
    // The child is shared but the exit code is held per object: the copy has 5 while the original,
    // whose wait failed, still has 0.
    EXPECT_EQ(original->getExitCode(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{statusLine()});
    original = nullptr;
    EXPECT_EQ(copy->getExitCode(), 5);
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorOfTheLibrary) {
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(dir / "held", File::WRITE | File::CREATE));
    ref_ptr<Directory> listing = new Directory;
    ASSERT_TRUE(listing->open(dir.path()));
    // Taken while the file and the directory are open and before the helper starts, so it
    // describes what that child may inherit.
    const std::set<int> inheritable = inheritableDescriptors();

    const std::string out = dir / "fds";
    ASSERT_EQ(runHelper({"fds", out}), 0);
    std::istringstream lines(test::readText(out));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const int fd = std::atoi(line.c_str());
        // Splits at the first blank only, so "7 /tmp/a b" gives the target "/tmp/a b" whole.
        const std::string target = line.substr(line.find(' ') + 1);
        SCOPED_TRACE(line);
        EXPECT_TRUE(fd <= 2 || inheritable.count(fd)) << "inherited a close-on-exec descriptor";
        // Needed besides the set check: had the library opened the file without close-on-exec, its
        // descriptor would be in the set and pass there.
        EXPECT_NE(target, dir / "held");
        EXPECT_NE(target, dir.path());
    }
    // An empty listing would skip the loop and pass without checking anything.
    EXPECT_GT(count, 0);
}

TEST_F(ProcessTest, StartingManyChildrenKeepsNoDescriptors) {
    const size_t before = openDescriptorCount();
    // Each round takes both the successful and the failing path, so one descriptor kept by either
    // would leave the count 50 too high.
    for (int i = 0; i < 50; ++i) {
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"});
        ASSERT_TRUE(child);
        ASSERT_EQ(child->wait(), Process::EXIT_NORMAL);
        EXPECT_EQ(Process::Create("zolvi-no-such-program", {}), nullptr);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
