// What the calling thread's Error says after the failures of the system
// information and utilities, and that success leaves it alone.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Random.h"
#include "zolvi/base/StringUtils.h"
#include "zolvi/base/System.h"
#include "zolvi/base/Time.h"
#include "zolvi/base/User.h"
#include "zolvi/base/Uuid.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using Utils16 = StringUtilsTempl<String16>;

// The two UTF cases and the two Uuid cases each share a code, so every case starts with a cleared
// Error and a fresh capture; otherwise what the previous case left could pass for this one's
// result.
TEST(SystemErrorTest, FailuresGiveTheirCodeAndRepeatTheirLine) {
    // Twenty bytes cover both wrong lengths, so each Uuid case reads within the array. The length
    // Uuid accepts, 16, is used in SuccessLeavesErrorAsItWas.
    const unsigned char bytes[20] = {0};
    struct Case {
        const char* what;
        std::function<void()> run;
        int code;
    };
    const Case cases[] = {
        {"invalid UTF-8",
         [] {
             String16 out;
             // C0 80 is the overlong form of U+0000, which strict UTF-8 forbids.
             StringUtils::Utf8ToUtf16(out, "\xC0\x80");
         },
         EILSEQ},
        {"a lone surrogate",
         [] {
             std::string out;
             // D800 is the first half of a surrogate pair; with no second half it stands for no
             // character.
             StringUtils::Utf16ToUtf8(out, String16{0xD800});
         },
         EILSEQ},
        {"Uuid from 20 bytes", [&] { Uuid id(bytes, 20); }, EINVAL},
        {"Uuid from 4 bytes", [&] { Uuid id(bytes, 4); }, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        Error::Clear();
        c.run();
        const std::vector<std::string> lines = log.lines();
        // ASSERT, not EXPECT: front() below needs at least one line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Error::LastCode(), c.code);
        EXPECT_EQ(Error::LastMessage(), lines.front());
    }
}

// Run under ids that no account or group has: every lookup fails with
// ENOENT, and a lookup built on a failed one reports the cause's code.
const uid_t kUnknownId = 54321;

// The returned number tells the parent where it stopped: 77 and 78 are setup problems, 1 to 3 a
// broken expectation, 0 success.
ZOLVI_CHILD_SCENARIO(system_error_without_account) {
    if (getpwuid(kUnknownId) || getgrgid(kUnknownId)) return 77;
    // setuid() comes last, because once the process is no longer root it may not change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(kUnknownId) != 0 || setuid(kUnknownId) != 0) {
        return 78;
    }
    test::LogCapture log;
    struct Case {
        const char* what;
        std::function<std::string()> run;
        const char* line;
    };
    const Case cases[] = {
        {"user", [] { return User::GetUserString(); }, "WARN: Could not get the user name"},
        {"group", [] { return User::GetGroupString(); }, "WARN: Could not get the group name"},
        {"home", [] { return User::GetHomeDirectory(); }, "WARN: Could not get the home directory"},
    };
    for (const Case& c : cases) {
        // All three cases expect ENOENT, so a code left by the case before would hide a lookup
        // that recorded nothing.
        Error::Clear();
        if (!c.run().empty()) return 1;
        const std::vector<std::string> lines = log.lines();
        // Only the last line is compared, so a lookup may log its cause first. The empty() test
        // guards back().
        if (lines.empty() || lines.back() != c.line) return 2;
        if (Error::LastCode() != ENOENT || Error::LastMessage() != c.line) {
            // This goes to the child's standard output, which the parent adds to its failure
            // message.
            std::printf("%s: %d %s\n", c.what, Error::LastCode(), Error::LastMessage().c_str());
            return 3;
        }
    }
    return 0;
}

// The ids are given up in a child process, so the test process keeps its own for the tests that
// follow.
TEST(SystemErrorTest, UnknownAccountGivesENOENT) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an id without an account";
    if (getpwuid(kUnknownId) || getgrgid(kUnknownId)) GTEST_SKIP() << "test id is in use";
    test::ChildResult child = test::runChild("system_error_without_account");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST(SystemErrorTest, SuccessLeavesErrorAsItWas) {
    test::LogCapture log;
    Error::Clear();
    String16 wide;
    // The byte FF occurs nowhere in UTF-8, so this fails and gives Error a content that the
    // successes below must not touch.
    StringUtils::Utf8ToUtf16(wide, "\xFF");
    const int code = Error::LastCode();
    const std::string message = Error::LastMessage();
    ASSERT_EQ(code, EILSEQ);

    std::vector<std::string> fields;
    // Either character separates, and the empty piece between the two semicolons is not counted:
    // a, b, c.
    EXPECT_EQ(StringUtils::Split("a,b;;c", ",;", fields), 3u);
    EXPECT_EQ(StringUtils::Split("", ",", fields), 0u);  // nothing to split is no failure
    // Digits compare by value, 2 before 10; by character, "file10" would come first.
    EXPECT_LT(StringUtils::Compare("file2", "file10"), 0);
    EXPECT_TRUE(StringUtils::EqualsIgnoreCase("ABC", "abc"));
    EXPECT_TRUE(StringUtils::Ends("library.so", ".so"));
    std::string narrow;
    StringUtils::WString2String(narrow, String16{0x41, 0x263A});
    EXPECT_EQ(StringUtils::Replace("a.b", ".", "/"), "a/b");
    // The byte refused above now counts as success, because the flag has it replaced.
    EXPECT_TRUE(StringUtils::Utf8ToUtf16(wide, "\xFF", StringUtils::REPLACE_INVALID));
    // The pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one valid character.
    EXPECT_TRUE(StringUtils::Utf16ToUtf8(narrow, String16{0xD83D, 0xDE00}));
    std::vector<String16> fields16;
    EXPECT_EQ(Utils16::Split(String16{'a', ',', 'b'}, String16{','}, fields16), 2u);
    EXPECT_EQ(Utils16::Replace(String16{'a'}, String16{'a'}, String16{'b'}), String16{'b'});
    EXPECT_EQ(Utils16::Compare(String16{'a', '2'}, String16{'a', '1', '0'}), -1);
    // Small and capital sigma: case is ignored beyond ASCII too.
    EXPECT_EQ(Utils16::CompareIgnoreCase(String16{0x3C3}, String16{0x3A3}), 0);
    EXPECT_EQ(Uuid().toString().size(), 36u);
    unsigned char bytes[16] = {0};
    EXPECT_EQ(Uuid(bytes, 16).toString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_NE(User::GetUserString(), "");
    EXPECT_NE(User::GetGroupString(), "");
    EXPECT_NE(User::GetHomeDirectory(), "");
    EXPECT_EQ(User::GetUID(), static_cast<unsigned long long>(getuid()));
    EXPECT_EQ(Time::GetGMT().size(), 8u);
    EXPECT_EQ(Time::GetLocal().size(), 8u);
    ref_ptr<Time> watch = new Time;
    watch->start();
    watch->stop();
    // The results of these calls are dropped; what counts is that Error and the log stay
    // unchanged.
    Random::NextInt(0, 10);
    System::CPUInfo();
    CPU::GetName();
    CPU::GetNumberOfInstalledCores();
    EXPECT_EQ(System::OperatingSystem(), "Linux");
    EXPECT_EQ(Error::LastCode(), code);
    EXPECT_EQ(Error::LastMessage(), message);
    EXPECT_EQ(log.lines().size(), 1u);  // only the refused conversion's line
}

}  // namespace
}  // namespace base
}  // namespace zolvi
