/*
 * Runs the User lookups twice: in this process against the system's own user and group database,
 * and in a child process whose ids have no entry there. The child is needed because giving up root
 * ids cannot be undone, and it reports through standard output, which the parent compares as one
 * block of text.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/child.h"
#include "zolvi/base/User.h"

namespace zolvi {
namespace base {
namespace {

TEST(UserTest, DescribesTheAccountRunningTheProcess) {
    test::LogCapture log;
    EXPECT_EQ(User::GetUID(), static_cast<unsigned long long>(getuid()));
    EXPECT_EQ(User::GetUID(), User::GetUID());
    EXPECT_EQ(User::GetGID(), static_cast<unsigned long long>(getgid()));

    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    // The result of getpwuid may be overwritten by a later lookup, so both texts are copied before
    // User is asked.
    const std::string name = account->pw_name;
    const std::string home = account->pw_dir;
    EXPECT_EQ(User::GetUserString(), name);
    EXPECT_EQ(User::GetHomeDirectory(), home);

    const group* primary = getgrgid(getgid());
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(User::GetGroupString(), std::string(primary->gr_name));
    EXPECT_TRUE(log.lines().empty());
}

// An id that no account or group has, and that is not the all-ones value.
const uid_t kUnknownId = 54321;

// The child drops to ids without a user or group entry, then prints every
// result and log line on standard output, one per line.
ZOLVI_CHILD_SCENARIO(user_without_account) {
    // The different exit codes tell the parent which step stopped the child.
    if (getpwuid(kUnknownId) || getgrgid(kUnknownId)) return 77;
    // Groups and group id go first: once setuid has given up root, the other two calls would be
    // refused.
    if (setgroups(0, nullptr) != 0 || setgid(kUnknownId) != 0 || setuid(kUnknownId) != 0) {
        return 78;
    }
    test::LogCapture log;
    std::printf("uid %llu\n", User::GetUID());
    std::printf("gid %llu\n", User::GetGID());
    std::printf("user [%s]\n", User::GetUserString().c_str());
    std::printf("group [%s]\n", User::GetGroupString().c_str());
    std::printf("home [%s]\n", User::GetHomeDirectory().c_str());
    for (const std::string& line : log.lines()) std::printf("log %s\n", line.c_str());
    return 0;
}

TEST(UserTest, MissingAccountGivesEmptyTextsAndWarnings) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an id without an account";
    if (getpwuid(kUnknownId) || getgrgid(kUnknownId)) GTEST_SKIP() << "test id is in use";
    test::ChildResult child = test::runChild("user_without_account");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // GetHomeDirectory accounts for two of the four warnings: the user name is looked up again
    // before the directory fails.
    EXPECT_EQ(child.out,
              "uid 54321\n"
              "gid 54321\n"
              "user []\n"
              "group []\n"
              "home []\n"
              "log WARN: Could not get the user name\n"
              "log WARN: Could not get the group name\n"
              "log WARN: Could not get the user name\n"
              "log WARN: Could not get the home directory\n");
}

}  // namespace
}  // namespace base
}  // namespace zolvi
