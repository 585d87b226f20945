// What the calling thread's Error says after failed starts, waits, loads and
// lookups, and that success leaves it alone.
#include <gtest/gtest.h>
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
        test::LogCapture log;
        Error::Clear();
        EXPECT_TRUE(c.fails());
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(Error::LastCode(), c.code) << std::strerror(Error::LastCode());
        if (c.silentMessage.empty()) {
            ASSERT_FALSE(lines.empty()) << "the failure wrote no line";
            EXPECT_EQ(Error::LastMessage(), lines.back());
        } else {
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
    const std::string plain = dir / "not-executable";
    test::writeText(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    // The end of each child is seen once; what comes after fails.
    auto waitedTwice = [] {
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

TEST_F(ProcessErrorTest, FailedLoadsAndLookupsSayWhyWithoutALine) {
    const std::string text = dir / "libtext.so";
    test::writeText(text, std::string(256, 'x'));  // long enough for a header
    const std::string subdir = kModulesDir + "/a";
    auto lookUp = [](const std::string& symbol) {
        return [symbol] {
            ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
            return module && !module->getProcAddress(symbol);
        };
    };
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
    const Refused refused[] = {{text, "invalid ELF header"}, {subdir, "Is a directory"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        test::LogCapture log;
        Error::Clear();
        EXPECT_EQ(DynamicLibrary::Load(r.name, false), nullptr);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(Error::LastCode(), ENOEXEC);
        const std::string message = Error::LastMessage();
        const std::string start = "WARN: Could not load module " + r.name + ". " + r.name + ": ";
        EXPECT_EQ(message.compare(0, start.size(), start), 0) << message;
        EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    }
}

// Success after failed attempts: the candidates before the one that loads
// leave no trace in Error.
ZOLVI_CHILD_SCENARIO(process_error_search_success) {
    DynamicLibrary::AddSearchPath(test::kModulesDir + "/b");
    DynamicLibrary::AddSearchPath(test::kModulesDir + "/a");
    Error::Clear();
    Process::Create("", {});
    const std::string message = Error::LastMessage();
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load("zolvi_testmod", true);
    if (!module || !module->getProcAddress("zolvi_testmod_id")) return 1;
    return Error::LastCode() == EINVAL && Error::LastMessage() == message ? 0 : 2;
}

TEST_F(ProcessErrorTest, SuccessLeavesErrorAsItWas) {
    test::LogCapture log;
    Error::Clear();
    EXPECT_EQ(Process::Create("", {}), nullptr);
    const int code = Error::LastCode();
    const std::string message = Error::LastMessage();
    ASSERT_EQ(code, EINVAL);

    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    test::BlockChannel channel(dir);
    ASSERT_TRUE(channel.valid());
    ref_ptr<Process> blocked =
        Process::Create(kHelper, {"block", channel.readyPath, channel.releasePath});
    ASSERT_TRUE(blocked);
    ASSERT_GT(channel.awaitChild(), 0);
    EXPECT_TRUE(blocked->isRunning());
    channel.release();
    EXPECT_EQ(blocked->wait(), Process::EXIT_NORMAL);
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    ASSERT_TRUE(module);
    EXPECT_NE(module->getProcAddress("zolvi_testmod_value"), nullptr);
    EXPECT_EQ(Error::LastCode(), code);
    EXPECT_EQ(Error::LastMessage(), message);

    test::ChildResult result = test::runChild("process_error_search_success");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
