// What the calling thread's Error says after failed starts, waits, loads and
// lookups, and that success leaves it alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "process/process_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::kHelper;
using test::kModuleA;
using test::kModulesDir;

// One row of a failure table. The operation makes its own child or module where it needs one and
// returns true only when that setup worked and the last call failed as expected, so a broken setup
// cannot pass for the failure under test.
struct Failure {
    std::string what;
    std::function<bool()> fails;  // runs the operation; true when its result says it failed
    int code;
    // The sentence Error must carry when the operation logs nothing; empty
    // when it logs its line, which Error must then repeat.
    std::string silentMessage;
};

// Runs each failing operation with a cleared Error and checks the code and
// the message against the log.
void checkFailures(const std::vector<Failure>& cases) {
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, so the lines read below belong to this operation alone.
        test::LogCapture log;
        // Neighbouring rows often expect the same code; without the clear, a value left by the row
        // before could satisfy this one.
        Error::Clear();
        EXPECT_TRUE(c.fails());
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(Error::LastCode(), c.code) << std::strerror(Error::LastCode());
        if (c.silentMessage.empty()) {
            // Asserts because back() on an empty vector is undefined. A failure here returns from
            // the function, so the remaining rows do not run.
            ASSERT_FALSE(lines.empty()) << "the failure wrote no line";
            EXPECT_EQ(Error::LastMessage(), lines.back());
        } else {
            // The streamed front() is evaluated only when the expectation fails, that is, when
            // there is a line to show.
            EXPECT_TRUE(lines.empty()) << lines.front();
            EXPECT_EQ(Error::LastMessage(), c.silentMessage);
        }
    }
}

class ProcessErrorTest : public ::testing::Test {
  protected:
    test::TempDir dir;
};

TEST_F(ProcessErrorTest, FailedStartsAndWaitsSayWhy) {
    // The content is a valid script, so the missing execute bits alone must cause the EACCES
    // expected below.
    const std::string plain = dir / "not-executable";
    test::writeText(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    // The end of each child is seen once; what comes after fails.
    auto waitedTwice = [] {
        // && runs the waits in order: the first must collect the end, and the second must then
        // find nothing. The Error checked afterwards is the one the second wait left.
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"});
        return child && child->wait() == Process::EXIT_NORMAL &&
               child->wait() == Process::EXIT_UNDETERMINED;
    };
    auto polledAfterTheEnd = [] {
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"});
        return child && child->wait() == Process::EXIT_NORMAL && !child->isRunning();
    };
    checkFailures({
        {"empty program", [] { return !Process::Create("", {}); }, EINVAL, ""},
        {"program nowhere on the search path",
         [] { return !Process::Create("zolvi-no-such-program", {}); }, ENOENT, ""},
        {"missing file", [&] { return !Process::Create(dir / "missing", {}); }, ENOENT, ""},
        {"file without execute permission", [&] { return !Process::Create(plain, {}); }, EACCES,
         ""},
        {"directory", [&] { return !Process::Create(dir.path(), {}); }, EACCES, ""},
        {"second wait", waitedTwice, ECHILD, ""},
        {"isRunning after the end was seen", polledAfterTheEnd, ECHILD, ""},
    });
}

// An object of a subclass whose start failed: it holds no child.
class UnstartedProcess : public Process {
  public:
    // Goes through the constructor because Create returns null for a failed start, which would
    // leave no object to call the controls on.
    UnstartedProcess() : Process(test::kHelper, {"exit", "0"}, badOptions()) {}

  private:
    // Static because it runs while the arguments of the base constructor are evaluated, before
    // there is a Process to call a member on.
    static Options badOptions() {
        Options options;
        options.standardInput = STREAM_MERGE;
        return options;
    }
};

TEST_F(ProcessErrorTest, FailedControlsSayWhy) {
    // Time-outs are results the caller asked for: no line, but Error says it.
    auto waitTimesOut = [] {
        Process::Options options;
        options.standardOutput = Process::STREAM_PIPE;
        ref_ptr<Process> child = Process::Create(kHelper, {"await-signal"}, options);
        if (!child || !test::awaitText(child->getStandardOutput(), "ready\n")) return false;
        // The result is stored first, so that terminate(0) ends the child whatever the wait
        // returned. The ETIMEDOUT of the wait must also survive that successful terminate, since
        // Error is read after the lambda returns.
        const bool timedOut = child->wait(1) == Process::EXIT_TIMEOUT;
        return child->terminate(0) == Process::EXIT_SIGNAL && timedOut;
    };
    auto readTimesOut = [] {
        Process::Options options;
        options.standardOutput = Process::STREAM_PIPE;
        ref_ptr<Process> child = Process::Create(kHelper, {"await-signal"}, options);
        if (!child || !test::awaitText(child->getStandardOutput(), "ready\n")) return false;
        // Set only after "ready" has arrived; set earlier, the short limit would apply to that
        // wait as well.
        child->getStandardOutput()->setTimeout(1);
        char c;
        const bool timedOut = child->getStandardOutput()->read(&c, 1) == 0;
        return child->terminate(0) == Process::EXIT_SIGNAL && timedOut;
    };
    auto runTimesOut = [] {
        return Process::Run(kHelper, {"await-signal"}, Process::Options(), "", 1).status ==
               Process::EXIT_TIMEOUT;
    };
    auto waitAnyTimesOut = [] {
        ref_ptr<Process> child = Process::Create(kHelper, {"sleep", "60000"});
        // WaitAny also returns -1 when given an object without a child, so it is the ETIMEDOUT in
        // the table that tells the two cases apart.
        const bool timedOut = child && Process::WaitAny({child}, 1) == -1;
        return child && child->terminate(0) == Process::EXIT_SIGNAL && timedOut;
    };
    auto signalAfterTheEnd = [] {
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"});
        return child && child->wait() == Process::EXIT_NORMAL && !child->sendSignal(SIGTERM);
    };
    auto invalidSignal = [] {
        ref_ptr<Process> child = Process::Create(kHelper, {"sleep", "10"});
        // The normal end that follows shows that the refused signal did not reach the child. That
        // successful wait must leave the EINVAL in place.
        const bool refused = child && !child->sendSignal(-3);
        return child && child->wait() == Process::EXIT_NORMAL && refused;
    };
    auto invalidOption = [] {
        Process::Options options;
        options.standardOutput = Process::STREAM_MERGE;
        return !Process::Create(kHelper, {}, options);
    };
    auto missingDirectory = [&] {
        Process::Options options;
        // The helper itself exists, as the other cases start it, so ENOENT here can only be about
        // the directory.
        options.workingDirectory = dir / "missing";
        return !Process::Create(kHelper, {}, options);
    };
    // The explicit length keeps the NUL inside the string; without it the argument would be a
    // plain "a" and the start would be valid.
    auto nulInArgument = [] { return !Process::Create(kHelper, {std::string("a\0", 2)}); };
    ref_ptr<Process> unstarted;
    {
        // Takes the output of the failed construction and ends with this block, before
        // checkFailures sets up its own captures. The object is made out here so that its failed
        // start is not counted in any row.
        test::LogCapture quiet;
        unstarted = new UnstartedProcess;
    }
    const std::string noChild = "WARN: Process not started. Could not determine status of process.";
    // The time-outs and the direct calls on the childless object must log nothing, hence their
    // full sentences. WaitAny given that same object must log a line, hence its empty one.
    checkFailures({
        {"wait that times out", waitTimesOut, ETIMEDOUT,
         "WARN: Process did not end within the time-out"},
        {"read that times out", readTimesOut, ETIMEDOUT,
         "WARN: Could not read from process pipe. Timed out"},
        {"Run that times out", runTimesOut, ETIMEDOUT,
         "WARN: Process did not end within the time-out"},
        {"signal after the end", signalAfterTheEnd, ESRCH, ""},
        {"invalid signal", invalidSignal, EINVAL, ""},
        {"invalid stream option", invalidOption, EINVAL, ""},
        {"missing working directory", missingDirectory, ENOENT, ""},
        {"NUL in an argument", nulInArgument, EINVAL, ""},
        {"signal without a child", [&] { return !unstarted->sendSignal(SIGTERM); }, EINVAL,
         noChild},
        {"bounded wait without a child",
         [&] { return unstarted->wait(10) == Process::EXIT_UNDETERMINED; }, EINVAL, noChild},
        {"terminate without a child",
         [&] { return unstarted->terminate(10) == Process::EXIT_UNDETERMINED; }, EINVAL, noChild},
        {"wait for any without a child", [&] { return Process::WaitAny({unstarted}, 10) == -1; },
         EINVAL, ""},
        {"wait for any that times out", waitAnyTimesOut, ETIMEDOUT,
         "WARN: No process ended within the time-out"},
    });
    // The refused calls above must not have given the object a process id or a stream.
    EXPECT_EQ(unstarted->getProcessId(), -1);
    EXPECT_EQ(unstarted->getStandardOutput(), nullptr);
}

TEST_F(ProcessErrorTest, FailedLoadsAndLookupsSayWhyWithoutALine) {
    const std::string text = dir / "libtext.so";
    // For a file shorter than an ELF header glibc reports "file too short", and the reason
    // expected further down would not match.
    test::writeText(text, std::string(256, 'x'));  // long enough for a header
    const std::string subdir = kModulesDir + "/a";
    // Builds the operation for one symbol. The inner lambda keeps its own copy of the name, so it
    // does not depend on how long the argument lives. A module that fails to load gives false and
    // is not mistaken for a missing symbol.
    auto lookUp = [](const std::string& symbol) {
        return [symbol] {
            ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
            return module && !module->getProcAddress(symbol);
        };
    };
    // In the last row the name is empty, so the message has two spaces in a row: one before the
    // name and one after it.
    checkFailures({
        {"module nowhere", [] { return !DynamicLibrary::Load("zolvi_no_such_module", true); },
         ENOENT, "WARN: Could not load module zolvi_no_such_module. No such file or directory"},
        {"missing file", [&] { return !DynamicLibrary::Load(dir / "missing.so", true); }, ENOENT,
         "WARN: Could not load module " + (dir / "missing.so") + ". No such file or directory"},
        {"symbol not exported", lookUp("zolvi_testmod_missing"), ENOENT,
         "WARN: Could not find symbol zolvi_testmod_missing in module " + kModuleA},
        {"empty symbol", lookUp(""), EINVAL, "WARN: Could not find symbol  in module " + kModuleA},
    });

    // A file that is there but no module: the loader's own text says why.
    struct Refused {
        std::string name;
        std::string reason;
    };
    // Checked outside checkFailures because the loader's wording is matched only in part: a fixed
    // start, then the reason anywhere in the message.
    const Refused refused[] = {{text, "invalid ELF header"}, {subdir, "Is a directory"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        test::LogCapture log;
        Error::Clear();
        EXPECT_EQ(DynamicLibrary::Load(r.name, false), nullptr);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(Error::LastCode(), ENOEXEC);
        const std::string message = Error::LastMessage();
        // The name appears twice, once from the library's sentence and once because the loader's
        // text begins with the path: "... module X. X: " and then the reason.
        const std::string start = "WARN: Could not load module " + r.name + ". " + r.name + ": ";
        EXPECT_EQ(message.compare(0, start.size(), start), 0) << message;
        EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    }
}

// Success after failed attempts: the candidates before the one that loads
// leave no trace in Error.
ZOLVI_CHILD_SCENARIO(process_error_search_success) {
    // Runs in a child process, so the added search paths do not stay in the process that runs the
    // other tests. Returns 1 when the load or lookup fails and 2 when Error changed.
    DynamicLibrary::AddSearchPath(test::kModulesDir + "/b");
    DynamicLibrary::AddSearchPath(test::kModulesDir + "/a");
    Error::Clear();
    // Plants a known EINVAL. A candidate that is not found would typically leave ENOENT, so a
    // trace of the search would show.
    Process::Create("", {});
    const std::string message = Error::LastMessage();
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load("zolvi_testmod", true);
    if (!module || !module->getProcAddress("zolvi_testmod_id")) return 1;
    return Error::LastCode() == EINVAL && Error::LastMessage() == message ? 0 : 2;
}

TEST_F(ProcessErrorTest, SuccessLeavesErrorAsItWas) {
    test::LogCapture log;
    Error::Clear();
    // Starts from a planted failure and not from a cleared Error, because a success that wrongly
    // clears Error would go unnoticed otherwise.
    EXPECT_EQ(Process::Create("", {}), nullptr);
    const int code = Error::LastCode();
    const std::string message = Error::LastMessage();
    ASSERT_EQ(code, EINVAL);

    // Exit code 3 still counts as EXIT_NORMAL: the status says how the child ended, not what it
    // returned.
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    test::BlockChannel channel(dir);
    ASSERT_TRUE(channel.valid());
    ref_ptr<Process> blocked =
        Process::Create(kHelper, {"block", channel.readyPath, channel.releasePath});
    ASSERT_TRUE(blocked);
    // The child is held at the channel from here until release(), so isRunning() cannot race with
    // its end. The release must come before the wait, which has no time limit.
    ASSERT_GT(channel.awaitChild(), 0);
    EXPECT_TRUE(blocked->isRunning());
    channel.release();
    EXPECT_EQ(blocked->wait(), Process::EXIT_NORMAL);
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    ASSERT_TRUE(module);
    EXPECT_NE(module->getProcAddress("zolvi_testmod_value"), nullptr);

    // The controls and streams, including a terminate whose grace period
    // runs out on the way.
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    options.standardError = Process::STREAM_PIPE;
    options.addedVariables["ZOLVI_X"] = "1";
    options.workingDirectory = dir.path();
    options.reapWhenReleased = true;
    ref_ptr<Process> stubborn = Process::Create(kHelper, {"ignore-term"}, options);
    ASSERT_TRUE(stubborn);
    // Terminating before the child is ready could end it at once, and the grace period of
    // terminate(20) would not run out.
    ASSERT_TRUE(test::awaitText(stubborn->getStandardOutput(), "ready\n"));
    // Signal 0 is the POSIX existence check: nothing is delivered, so the child is still there for
    // terminate.
    EXPECT_TRUE(stubborn->sendSignal(0));
    EXPECT_GE(stubborn->getProcessId(), 0);
    EXPECT_EQ(stubborn->terminate(20), Process::EXIT_SIGNAL);
    ref_ptr<Process> echo = Process::Create(kHelper, {"cat"}, options);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->getStandardInput()->write("abc", 3), 3u);
    // Gives cat its end of input; with the pipe left open it would keep reading and the wait below
    // would time out.
    EXPECT_TRUE(echo->getStandardInput()->close());
    EXPECT_TRUE(test::awaitText(echo->getStandardOutput(), "abc"));
    EXPECT_EQ(echo->wait(60000), Process::EXIT_NORMAL);
    EXPECT_EQ(Process::Run(kHelper, {"cat"}, Process::Options(), "xyz", 60000).output, "xyz");
    // One comparison covers all the successful calls since the planted failure, so a new one
    // belongs above this line. A mismatch does not tell which call caused it.
    EXPECT_EQ(Error::LastCode(), code);
    EXPECT_EQ(Error::LastMessage(), message);

    // Comes after the comparison, so whatever runChild does to this thread's Error does not count.
    test::ChildResult result = test::runChild("process_error_search_success");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
