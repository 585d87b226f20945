// White-box tests of the operating-system layer: the paths the system does
// not take on demand (no in-kernel copy, a failing copy, a full disk).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_platform.h"
#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/File.h"

namespace zolvi {
namespace base {
namespace {

class FilePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Past the size below which holes are not looked for, with a hole.
        content.assign(3 << 20, 'a');
        for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
        test::writeText(source, content);
    }
    void TearDown() override {
        detail::FailNextCopyRange(0, 0);
        detail::FailNextWrite(0, 0);
    }

    test::TempDir dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    std::string content;
};

TEST_F(FilePlatformTest, WithoutTheInKernelCopyTheBytesAreReadAndWritten) {
    for (int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        detail::FailNextCopyRange(error);
        EXPECT_EQ(detail::CopyFileContents(source, target), 0);
        EXPECT_EQ(test::readText(target), content);
    }
}

TEST_F(FilePlatformTest, FailuresReachTheCopyReport) {
    struct Case {
        const char* name;
        int copyRangeError;
        int writeError;
        int expected;
        bool targetExisted;
    };
    const Case cases[] = {
        {"in-kernel copy fails", EIO, 0, EIO, false},
        {"fallback write fails", EXDEV, ENOSPC, ENOSPC, false},
        {"in-kernel copy fails on an existing target", EIO, 0, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target.c_str());
        if (c.targetExisted) test::writeText(target, "old");
        detail::FailNextCopyRange(c.copyRangeError);
        if (c.writeError) detail::FailNextWrite(c.writeError);
        test::LogCapture log;
        EXPECT_FALSE(File::Copy(source, target));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: Could not copy '" + source + "' to '" + target +
                                           "'. " + test::errorText(c.expected)});
        // A target the copy made is gone again; one that was there stays.
        EXPECT_EQ(test::exists(target), c.targetExisted);
    }
}

// Run without root's privileges, which would remove entries of a read-only
// directory without making it writable first. Prints each mismatch.
ZOLVI_CHILD_SCENARIO(remove_tree_unprivileged) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return 78;
    }
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string tree = dir / "tree";
    const std::string outside = dir / "outside";
    if (::mkdir(outside.c_str(), 0755) != 0 || ::mkdir(tree.c_str(), 0755) != 0 ||
        ::mkdir((tree + "/locked").c_str(), 0755) != 0) {
        return 80;
    }
    test::writeText(outside + "/kept", "kept");
    for (int i = 0; i < 200; ++i) {  // more names than one read of the listing holds
        test::writeText(tree + "/locked/file-with-a-long-name-" + std::to_string(i), "x");
    }
    if (::symlink(outside.c_str(), (tree + "/link").c_str()) != 0 ||
        ::chmod((tree + "/locked").c_str(), 0500) != 0 || ::chmod(tree.c_str(), 0500) != 0) {
        return 81;
    }
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::printf("failed: %s\n", what);
            ++failures;
        }
    };
    check(detail::RemoveTree(tree) == 0, "the tree is removed without an error");
    check(!test::exists(tree), "the tree is gone");
    check(test::readText(outside + "/kept") == "kept", "the link is not followed");
    check(detail::RemoveTree(dir / "missing") == ENOENT, "a missing path gives ENOENT");
    test::writeText(dir / "plain", "x");
    check(detail::RemoveTree(dir / "plain") == 0 && !test::exists(dir / "plain"),
          "a plain file is removed");
    return failures;
}

TEST(FilePlatformRemoveTreeTest, RemovesWhatIsInsideReadOnlyDirectoriesAndFollowsNoLink) {
    test::ChildResult child = test::runChild("remove_tree_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_EQ(child.out, "");
}

TEST_F(FilePlatformTest, ResolvePathAcceptsAMissingLastComponent) {
    std::string base;
    ASSERT_EQ(detail::ResolvePath(dir.path(), &base), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    struct Case {
        std::string path;
        int error;
        std::string resolved;
    };
    const Case cases[] = {
        {dir / "d", 0, base + "/d"},
        {dir / "d/../new", 0, base + "/new"},
        {dir / "d/new/", 0, base + "/d/new"},
        {dir / "no/new", ENOENT, ""},
        {"", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved;
        EXPECT_EQ(detail::ResolvePath(c.path, &resolved), c.error);
        if (!c.error) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
