// Out-of-memory paths of child processes and loadable modules: every
// allocation of a start, a load and a lookup made to fail in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "process/process_test_support.h"
#include "support/alloc_fail.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

using namespace zolvi::base;
using zolvi::test::SweepAllocationFailures;
using zolvi::test::SweepResult;

namespace {

// True when this process has no child at all, ended or running.
bool noChildLeft() {
    // With WNOHANG, waitpid gives 0 for a running child, the pid for an ended one, and -1 with
    // ECHILD when there is none. Finding an ended child also collects it, so a second call could
    // answer true where the first answered false; callers must keep the first answer.
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

void printCounts(const char* operation, const SweepResult& result) {
    std::printf("[  SWEEP   ] %s: %ld allocations, %ld reported failures\n", operation,
                result.allocations, result.failures);
}

}  // namespace

TEST(ProcessAllocTest, CreateAndWait) {
    // The test's own allocations are made before the sweep.
    const std::vector<std::string> args = {"an argument long enough to need memory of its own"};
    // Set once and kept over all runs, because the check that finds an ended child also removes
    // it, and the final check after the sweep would miss it.
    bool childLeft = false;
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<Process> child = Process::Create("/bin/true", args);
        // Without a Process object there is nothing to wait on, so a child still present here
        // could only have come from the failed start.
        if (!child) {
            childLeft = childLeft || !noChildLeft();
            return false;
        }
        // Waiting collects the child, so the next run's check for children starts from none.
        return child->wait() == Process::EXIT_NORMAL && child->getExitCode() == 0;
    });
    printCounts("Process::Create(/bin/true) and wait", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_FALSE(childLeft) << "a failed start left a child behind";
    // Covers the runs that did get a Process: their children must have been collected by the end
    // of the sweep.
    EXPECT_TRUE(noChildLeft());
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(ProcessAllocTest, CreateWithStreamsEnvironmentAndDirectoryThenReadAndWait) {
    // Every option that allocates: pipes for all three streams, an edited
    // environment, a working directory, a file stream, reaping.
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    // Standard error goes to a file, so the run has just two pipes to serve.
    options.standardError = Process::StreamOption(Process::STREAM_FILE, "/dev/null", true);
    options.addedVariables["ZOLVI_SWEEP_VARIABLE"] =
        "a value long enough to need memory of its own";
    options.removedVariables = {"HOME"};
    options.workingDirectory = "/";
    options.reapWhenReleased = true;
    const std::string helper = zolvi::test::kHelper;
    const std::vector<std::string> args = {"cat"};
    bool childLeft = false;
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<Process> child = Process::Create(helper, args, options);
        if (!child) {
            childLeft = childLeft || !noChildLeft();
            return false;
        }
        ref_ptr<ProcessPipe> in = child->getStandardInput();
        ref_ptr<ProcessPipe> out = child->getStandardOutput();
        // The four bytes fit in an empty pipe, so writing before reading cannot block. The close
        // comes before the read because a reader of the pipe sees the end of its input only once
        // the write end is closed.
        bool echoed = in->write("ping", 4) == 4 && in->close();
        char buffer[8];
        unsigned int got = 0;
        // A pipe may hand over fewer bytes than asked for, say 1 and then 3, so the loop asks for
        // the remaining 4 - got each time and never writes past the fourth byte. A read of 0 ends
        // it, and the check of got then fails the run.
        while (got < 4) {
            const unsigned int n = out->read(buffer + got, 4 - got);
            if (n == 0) break;
            got += n;
        }
        echoed = echoed && got == 4 && std::string(buffer, 4) == "ping";
        // The wait stands before echoed in the condition, so that the child is waited for even
        // when the echo went wrong.
        return child->wait() == Process::EXIT_NORMAL && echoed;
    });
    printCounts("Process::Create(options) with pipes, a read and wait", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_FALSE(childLeft) << "a failed start left a child behind";
    EXPECT_TRUE(noChildLeft());
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(ProcessAllocTest, RunCollectingBothStreams) {
    Process::Options options;
    options.standardError = Process::STREAM_PIPE;
    const std::string helper = zolvi::test::kHelper;
    // Both amounts are well above the 64 KiB a Linux pipe holds by default, so the child can
    // finish only if the two streams are read while it runs.
    const std::vector<std::string> args = {"flood", "300000", "200000"};
    bool childLeft = false;
    SweepResult result = SweepAllocationFailures([&] {
        Process::RunResult run = Process::Run(helper, args, options, "unread input");
        // A failed run leaves no child: it was never started, or it was
        // killed and collected.
        childLeft = childLeft || !noChildLeft();
        // The exact sizes keep a run that lost part of either stream from counting as a success.
        return run.status == Process::EXIT_NORMAL && run.output.size() == 300000 &&
               run.errorOutput.size() == 200000;
    });
    printCounts("Process::Run collecting 300 kB and 200 kB", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_FALSE(childLeft) << "a failed run left a child behind";
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(ProcessAllocTest, LoadByFileNameAndLookUp) {
    const std::string path = zolvi::test::kModuleA;
    // Made before the sweep: at 19 characters it is longer than the 15 that libstdc++ keeps inside
    // a string, so building it in the lambda would add an allocation of the test's own.
    const std::string symbol = "zolvi_testmod_value";
    SweepResult result = SweepAllocationFailures([&] {
        // The local reference is released at the end of each run, and true, unlike the false in
        // LoadToStay, does not ask for the module to stay.
        ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(path, true);
        if (!module) return false;
        return module->getProcAddress(symbol) != nullptr;
    });
    printCounts("DynamicLibrary::Load(file name) and getProcAddress", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(ProcessAllocTest, LoadThroughTheSearchList) {
    // Found only by the fourth candidate, after three that are nowhere: a
    // shortage during those must not pass for a missing module.
    DynamicLibrary::AddSearchPath(zolvi::test::kModulesDir + "/a");
    // A bare name, without directory or suffix, is what sends the load through the list of
    // candidates; the other load tests give a file name.
    const std::string name = "zolvi_testmod";
    const std::string symbol = "zolvi_testmod_id";
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(name, true);
        if (!module) return false;
        return module->getProcAddress(symbol) != nullptr;
    });
    printCounts("DynamicLibrary::Load(short name, search list) and getProcAddress", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}

TEST(ProcessAllocTest, LoadToStay) {
    // The module stays loaded after the first run; later runs find it
    // resident.
    const std::string path = zolvi::test::kModulesDir + "/b/libzolvi_testmod.so";
    const std::string symbol = "zolvi_testmod_id";
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(path, false);
        if (!module) return false;
        // The lookup is repeated in every run, so its allocations are swept even when the module
        // is already resident.
        return module->getProcAddress(symbol) != nullptr;
    });
    printCounts("DynamicLibrary::Load(file name, to stay) and getProcAddress", result);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.allocations, 0);
    EXPECT_GT(result.failures, 0);
}
