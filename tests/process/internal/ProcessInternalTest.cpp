// White-box tests: failures injected through the platform seam, and the
// search list itself.
#include <apr_errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/report.h"
#include "process/dynamic_library_internal.h"
#include "process/process_platform.h"
#include "process/process_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using detail::ProcessStep;

// The expected log lines get their error wording from the same platform function at run time, so
// the tests do not spell out system messages that vary with platform and locale.
std::string text(int status) { return detail::platformErrorText(status); }

class ProcessFailureTest : public ::testing::Test {
  protected:
    // The tests count on lines() handing over what was logged since the previous call: comparisons
    // inside a loop list the lines of the current round alone.
    test::LogCapture log;
};

// A start whose every stream is a pipe, so that each step of the seam is
// reached.
Process::Options pipedOptions() {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    options.standardError = Process::STREAM_PIPE;
    return options;
}

// Takes the start through the steps that come before a child exists. Each row must give null, its
// own log lines, no child and no extra descriptor, and must leave the next start unharmed.
TEST_F(ProcessFailureTest, FailuresBeforeTheChildExistsGiveNull) {
    struct Case {
        ProcessStep step;
        int status;
        std::vector<std::string> lines;
    };
    // The attribute step is the one that logs two lines, first the cause and then the refusal to
    // start without an attribute; the other rows put the cause into the single line.
    const Case cases[] = {
        {ProcessStep::kAttributes,
         APR_ENOMEM,
         {"WARN: Could not create process attribute. " + text(APR_ENOMEM),
          "WARN: Could not create process. Process attribute is NULL."}},
        {ProcessStep::kPipe, EMFILE, {"WARN: Could not create process. " + text(EMFILE)}},
        {ProcessStep::kStart, EAGAIN, {"WARN: Could not create process. " + text(EAGAIN)}},
        {ProcessStep::kReaper, EAGAIN, {"WARN: Could not create process. " + text(EAGAIN)}},
    };
    Process::Options options = pipedOptions();
    options.reapWhenReleased = true;
    // The first start with reaping starts the reaper, which keeps a
    // descriptor of its own.
    ref_ptr<Process> first = Process::Create("/bin/true", {}, options);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->wait(), Process::EXIT_NORMAL);
    // `first` stays in scope to the end of the test, so whatever descriptors it still holds are in
    // this count and in the later ones alike. Taken before the first start, the count would lack
    // the reaper's descriptor and the rounds would look like leaks.
    const size_t descriptors = test::OpenDescriptors().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        detail::FailNextForTesting(c.step, c.status);
        EXPECT_EQ(Process::Create("/bin/true", {}, options), nullptr);
        EXPECT_EQ(log.lines(), c.lines);
        // waitid also finds a child that has ended but was not collected, so this holds only
        // because `first`, and the child of the previous round, were waited for.
        EXPECT_TRUE(test::noChildLeft());
        EXPECT_EQ(test::OpenDescriptors().size(), descriptors) << "a descriptor was left open";
        // The failure was used up: the next start works.
        ref_ptr<Process> child = Process::Create("/bin/true", {}, options);
        // This child also has pipes. It is released at the end of the round, before descriptors
        // are counted again.
        ASSERT_TRUE(child);
        EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    }
}

TEST_F(ProcessFailureTest, ExecResultThatCannotBeLearnedIsAFailure) {
    // The child may have run or not; it must not pass for started, and
    // nothing of it may stay.
    for (int status : {EIO, EINTR, EBADF}) {
        SCOPED_TRACE(status);
        for (const Process::Options& options : {Process::Options(), pipedOptions()}) {
            // Counted anew for each set of options, since the comparison is between just before
            // and just after one failed start.
            const size_t descriptors = test::OpenDescriptors().size();
            Error::Clear();
            detail::FailNextForTesting(ProcessStep::kExecResult, status);
            // The helper runs on in this mode until it is signalled. If it did start, noChildLeft
            // can hold only when Create itself ended and collected it.
            EXPECT_EQ(Process::Create(test::kHelper, {"await-signal"}, options), nullptr);
            const std::string line = "WARN: Could not create process. " + text(status);
            EXPECT_EQ(log.lines(), std::vector<std::string>{line});
            EXPECT_EQ(Error::LastCode(), status);
            EXPECT_EQ(Error::LastMessage(), line);
            EXPECT_TRUE(test::noChildLeft()) << "the child was left behind";
            EXPECT_EQ(test::OpenDescriptors().size(), descriptors);
        }
        // Run gives no status for it either.
        detail::FailNextForTesting(ProcessStep::kExecResult, status);
        const Process::RunResult result = Process::Run(test::kHelper, {"exit", "0"});
        // A child that ran would have exited with 0, yet the result must stay undetermined: a
        // status that was not learned may not be reported as success.
        EXPECT_EQ(result.status, Process::EXIT_UNDETERMINED);
        EXPECT_EQ(Error::LastCode(), status);
        // Drops what Run logged, or the next status would find these lines in front of its own.
        log.lines();
    }
}

TEST_F(ProcessFailureTest, FailedStatusQueryLeavesTheEndToCollect) {
    // Exit code 4 differs from the usual 0 and 1, so finding it at the end shows that the real
    // status was kept through two failed queries.
    ref_ptr<Process> child = Process::Create("/bin/sh", {"-c", "exit 4"});
    ASSERT_TRUE(child);
    detail::FailNextForTesting(ProcessStep::kStatus, EPERM);
    // False here means that the state could not be learned, not that the child has ended; the wait
    // below still has an end to collect.
    EXPECT_FALSE(child->isRunning());
    detail::FailNextForTesting(ProcessStep::kStatus, EINTR);
    EXPECT_EQ(child->wait(), Process::EXIT_UNDETERMINED);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN: Could not determine status of process. " + text(EPERM),
                               "WARN: Could not determine status of process. " + text(EINTR)}));
    // Both injected failures are used up by now, so this wait asks the system and gets the true
    // end.
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 4);
}

TEST_F(ProcessFailureTest, InjectedFailuresGiveTheirStatusAsTheCode) {
    struct Case {
        ProcessStep step;
        int status;
        std::string line;  // the last line, which Error repeats
    };
    const Case starts[] = {
        {ProcessStep::kAttributes, APR_ENOMEM,
         "WARN: Could not create process. Process attribute is NULL."},
        {ProcessStep::kPipe, EMFILE, "WARN: Could not create process. " + text(EMFILE)},
        {ProcessStep::kStart, EAGAIN, "WARN: Could not create process. " + text(EAGAIN)},
        {ProcessStep::kExecResult, EIO, "WARN: Could not create process. " + text(EIO)},
    };
    for (const Case& c : starts) {
        SCOPED_TRACE(c.line);
        // Without clearing, a code left by the row before could pass for the one this start should
        // set.
        Error::Clear();
        detail::FailNextForTesting(c.step, c.status);
        EXPECT_EQ(Process::Create("/bin/true", {}, pipedOptions()), nullptr);
        EXPECT_EQ(Error::LastCode(), c.status);
        EXPECT_EQ(Error::LastMessage(), c.line);
        // The last line is compared, not the whole list, because the attribute row logs two. The
        // call also empties the capture for the next row.
        EXPECT_EQ(log.lines().back(), c.line);
    }

    ref_ptr<Process> child = Process::Create("/bin/true", {});
    ASSERT_TRUE(child);
    Error::Clear();
    detail::FailNextForTesting(ProcessStep::kStatus, EPERM);
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(Error::LastCode(), EPERM);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not determine status of process. " + text(EPERM));
    detail::FailNextForTesting(ProcessStep::kStatus, EIO);
    EXPECT_EQ(child->wait(), Process::EXIT_UNDETERMINED);
    EXPECT_EQ(Error::LastCode(), EIO);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not determine status of process. " + text(EIO));
    // The failed query did not use up the child's end, so a second wait still finds it.
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(Error::LastCode(), EIO);  // success leaves it
}

TEST_F(ProcessFailureTest, WaitForAnyWithAndWithoutChildHandles) {
    // The first child gets no handle and is looked at in turns; the second
    // is waited for through its handle.
    Process::Options options;
    options.standardOutput = Process::STREAM_PIPE;
    std::vector<ref_ptr<Process>> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(Process::Create(test::kHelper, {"await-signal"}, options));
        ASSERT_TRUE(children.back());
        // Both children must have reached their waiting state before the timed wait below, so that
        // neither is still starting up when it is looked at.
        ASSERT_TRUE(test::awaitText(children.back()->getStandardOutput(), "ready\n"));
    }
    // One failure is injected for two children: the first one asked for a handle uses it up, which
    // gives the mixed case in a single call.
    detail::FailNextForTesting(ProcessStep::kChildHandle, ENOSYS);
    // Neither child ends by itself, so the 20 ms run out: -1, with ETIMEDOUT as the code.
    EXPECT_EQ(Process::WaitAny(children, 20), -1);
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    // Index 0 tests the child without a handle and index 1 the one with it; the long limit means
    // that a missed end shows as -1, not as a wrong index.
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        ASSERT_TRUE(children[which]->sendSignal(SIGKILL));
        EXPECT_EQ(Process::WaitAny(children, 60000), which);
        EXPECT_EQ(children[which]->wait(), Process::EXIT_SIGNAL);
        // An ended child left in the list would be reported again. The sleeping replacement at
        // index 0 makes 1 the one right answer in the second round.
        children[which] = Process::Create(test::kHelper, {"sleep", "60000"});
        ASSERT_TRUE(children[which]);
    }
    for (const ref_ptr<Process>& child : children) child->terminate(0);

    // A failed wait: the status report, its status as the code.
    ref_ptr<Process> child = Process::Create(test::kHelper, {"exit", "0"});
    ASSERT_TRUE(child);
    Error::Clear();
    detail::FailNextForTesting(ProcessStep::kStatus, EIO);
    EXPECT_EQ(Process::WaitAny({child}, 60000), -1);
    EXPECT_EQ(Error::LastCode(), EIO);
    // This is the first look at the log in this test, so it also shows that the missing handle,
    // the timeout and the kills above logged nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Could not determine status of process. " + text(EIO)});
    // After the failed query the child is still there to be found: index 0 of a list of one.
    EXPECT_EQ(Process::WaitAny({child}, 60000), 0);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_TRUE(log.lines().empty());
}

// Runs in a fresh child process, where the search list has to start empty. Exit code 1 means it
// did not, 2 that the entries came out wrong, 0 that they match.
ZOLVI_CHILD_SCENARIO(dso_search_list_entries) {
    const std::vector<std::string> before = detail::SearchPathsForTesting();
    if (!before.empty()) return 1;
    DynamicLibrary::AddSearchPath("/opt/mods");
    DynamicLibrary::AddSearchPath("/opt/mods/");
    DynamicLibrary::AddSearchPath("/opt/mods");
    DynamicLibrary::AddSearchPath("relative");
    DynamicLibrary::AddSearchPath("");
    DynamicLibrary::AddSearchPath("/");
    DynamicLibrary::AddSearchPath("/OPT/mods");
    // Seven calls leave four entries. "/opt/mods" gains its separator, so the next two calls
    // repeat it and are dropped; "relative" becomes "relative/"; the empty string is ignored; "/"
    // already ends in the separator; "/OPT/mods" differs in case and is an entry of its own.
    const std::vector<std::string> expected = {"/opt/mods/", "relative/", "/", "/OPT/mods/"};
    return detail::SearchPathsForTesting() == expected ? 0 : 2;
}

TEST(SearchListTest, EntriesEndInTheSeparatorAndAreListedOnce) {
    test::ChildResult result = test::runChild("dso_search_list_entries");
    // An exit code of -1 means the child did not end normally; its output is added to the message
    // to tell why.
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
