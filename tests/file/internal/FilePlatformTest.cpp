// White-box tests of the operating-system layer: the paths the system does
// not take on demand (no in-kernel copy, a failing copy, a full disk).
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_platform.h"
#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

std::vector<std::string> names(const std::string& path) { return test::entryNames(path); }

// Each test starts from a fresh directory holding only `source`. The injected failures and the
// choice of temporaries are set through free functions, not on an object of the test, so they
// would outlive it; TearDown puts them back.
class FilePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Past the size below which holes are not looked for, with a hole.
        content.assign(3 << 20, 'a');
        // The first byte of each 4096-byte block carries the block's number, cut to one byte:
        // offset 8192 holds 2. A block lost or written at the wrong place then shows in the
        // comparison, which a run of equal letters would hide.
        for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
        test::writeText(source, content);
    }
    // A failed ASSERT returns from a test before its own last lines, so the defaults are restored
    // here as well. An injected failure that no call used up must not hit the next test.
    void TearDown() override {
        detail::FailNextCopyRange(0, 0);
        detail::FailNextWrite(0, 0);
        detail::FailNextSync(0, 0);
        detail::UseUnnamedTemporaries(true);
    }

    // Declared before `source` and `target`: members are initialized in the order of declaration,
    // and both paths are built from `dir`.
    test::TempDir dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    std::string content;
};

TEST_F(FilePlatformTest, WithoutTheInKernelCopyTheBytesAreReadAndWritten) {
    // These errors mean that the in-kernel copy cannot serve this pair of files, so the copy goes
    // on by reading and writing and still answers 0. An error such as EIO ends the copy instead,
    // as the next test shows.
    for (int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        detail::FailNextCopyRange(error);
        EXPECT_EQ(detail::CopyFileContents(source, target), 0);
        EXPECT_EQ(test::readText(target), content);
    }
}

TEST_F(FilePlatformTest, FailuresReachTheCopyReport) {
    // `copyRangeError` is injected in every case, `writeError` only when it is not 0. `expected`
    // is the error whose text must end the log line.
    struct Case {
        const char* name;
        int copyRangeError;
        int writeError;
        int expected;
        bool targetExisted;
    };
    // In the second case EXDEV only turns the copy to plain writes, and there ENOSPC stops it. The
    // report must therefore name ENOSPC, the error that ended the copy, and not EXDEV.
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
        // Comparing the whole list also proves that the failure is reported once, with no second
        // line from a lower layer.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: Could not copy '" + source + "' to '" + target +
                                           "'. " + test::errorText(c.expected)});
        // No target where there was none; one that was there keeps its
        // content; no temporary either way.
        EXPECT_EQ(test::exists(target), c.targetExisted);
        if (c.targetExisted) EXPECT_EQ(test::readText(target), "old");
        EXPECT_EQ(names(dir.path()), c.targetExisted
                                         ? (std::vector<std::string>{"source", "target"})
                                         : std::vector<std::string>{"source"});
    }
}

// Every temporary as a named one, as on file systems without unnamed files:
// the copies and saves work the same and leave no name behind, also when
// they fail.
TEST_F(FilePlatformTest, NamedTemporariesAreNeverLeftBehind) {
    detail::UseUnnamedTemporaries(false);
    // Captures over the whole test, so the count at the end also shows that the five successful
    // copies and saves logged nothing.
    test::LogCapture log;
    test::writeText(target, "old");
    EXPECT_TRUE(File::Copy(source, target));
    EXPECT_EQ(test::readText(target), content);
    EXPECT_TRUE(File::Copy(source, dir / "new"));
    EXPECT_TRUE(File::Save(target, "saved", 5));
    EXPECT_EQ(test::readText(target), "saved");
    // A name of the greatest length still leaves room for its temporary.
    const std::string longName = dir / std::string(255, 'l');
    EXPECT_TRUE(File::Copy(source, longName));
    EXPECT_TRUE(File::Save(longName, "long", 4));
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{std::string(255, 'l'), "new", "source", "target"}));

    // Three failures at different stages: the in-kernel copy, a write, and the flush after a
    // complete write. Each is injected right before the call it is meant for, and none may change
    // the target or leave a temporary.
    detail::FailNextCopyRange(EIO);
    EXPECT_FALSE(File::Copy(source, target));
    detail::FailNextWrite(ENOSPC);
    EXPECT_FALSE(File::Save(target, content.data(), content.size()));
    detail::FailNextSync(EIO);
    EXPECT_FALSE(File::Save(target, "x", 1));
    EXPECT_EQ(test::readText(target), "saved");
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{std::string(255, 'l'), "new", "source", "target"}));
    EXPECT_EQ(log.lines().size(), 3u);
    detail::UseUnnamedTemporaries(true);
}

TEST_F(FilePlatformTest, AFailedSaveLeavesTheOldFile) {
    // An error of 0 means that this step is not made to fail. `code` is what commit() must leave
    // as the last error.
    struct Case {
        const char* name;
        int writeError;
        int syncError;
        int syncCount;
        int code;
    };
    const Case cases[] = {
        {"a write fails", ENOSPC, 0, 0, ENOSPC},
        {"the flush of the file fails", 0, EIO, 1, EIO},
    };
    for (bool unnamed : {true, false}) {
        detail::UseUnnamedTemporaries(unnamed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            test::writeText(target, "old");
            test::LogCapture log;
            // Still alive when the directory is listed at the end of the turn, so the temporary
            // must be gone through the failed commit() and not through the destructor.
            ref_ptr<SaveFile> save = new SaveFile;
            ASSERT_TRUE(save->open(target));
            // Injected only after open() has succeeded, so that the failure meets the write or the
            // flush of this save.
            if (c.writeError) detail::FailNextWrite(c.writeError);
            if (c.syncError) detail::FailNextSync(c.syncError, c.syncCount);
            // Larger than what waits in memory: written at once.
            const unsigned int size = static_cast<unsigned int>(content.size());
            EXPECT_EQ(save->write(content.data(), size), c.writeError ? 0u : size);
            EXPECT_EQ(save->write("more", 4), c.writeError ? 0u : 4u);  // refused after a failure
            // Forgets what the failed write recorded. The code checked below must then come from
            // commit(), which has to remember the earlier failure and report it again.
            Error::Clear();
            EXPECT_FALSE(save->commit());
            EXPECT_EQ(Error::LastCode(), c.code);
            const std::string line =
                "WARN: Could not save '" + target + "'. " + test::errorText(c.code);
            std::vector<std::string> lines = log.lines();
            // Stops here on an empty list, since back() on an empty vector is undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), line);
            // With ENOSPC the first write logs a line and commit() another, which makes two; the
            // refused second write adds none. With EIO both writes succeed and only commit() logs.
            EXPECT_EQ(lines.size(), c.writeError ? 2u : 1u);  // the write's own line first
            EXPECT_EQ(test::readText(target), "old");
            EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"source", "target"}));
        }
    }
    detail::UseUnnamedTemporaries(true);
}

// A file copy that fails inside a tree leaves nothing at its name: the
// entries are published only when complete.
TEST_F(FilePlatformTest, AFailedFileInATreeLeavesNoPartialTarget) {
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    // Moves the source into the tree, where it is the only entry, so the one failure counted below
    // can only be this file.
    ASSERT_EQ(::rename(source.c_str(), (tree + "/big").c_str()), 0);
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        detail::UseUnnamedTemporaries(unnamed);
        // A separate target for each turn, so the second one does not meet the directory left by
        // the first.
        const std::string copy = dir / (unnamed ? "unnamed" : "named");
        test::LogCapture log;
        detail::FailNextWrite(ENOSPC);
        detail::FailNextCopyRange(EXDEV);  // to the writes that fail
        CopyReport report;
        EXPECT_FALSE(Directory::Copy(tree, copy, CopyOptions(), &report));
        EXPECT_EQ(report.failed, 1u);
        // Neither a partial `big` nor a named temporary may stay in the copied directory.
        EXPECT_EQ(names(copy), std::vector<std::string>{});
        EXPECT_EQ(log.lines().size(), 2u);  // the file's line and the summary
    }
    detail::UseUnnamedTemporaries(true);
}

// Run without root's privileges, which would remove entries of a read-only
// directory without making it writable first. Prints each mismatch.
ZOLVI_CHILD_SCENARIO(remove_tree_unprivileged) {
    // Privileges are dropped before the temporary directory is made, so that it belongs to the
    // user who must work in it. The codes 78 to 81 tell which step of the preparation failed.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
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
    // The link and the files must exist before the modes change: 0500 allows listing and entering
    // a directory but no new entries in it.
    if (::symlink(outside.c_str(), (tree + "/link").c_str()) != 0 ||
        ::chmod((tree + "/locked").c_str(), 0500) != 0 || ::chmod(tree.c_str(), 0500) != 0) {
        return 81;
    }
    test::ScenarioChecks check;
    check(detail::RemoveTree(tree) == 0, "the tree is removed without an error");
    check(!test::exists(tree), "the tree is gone");
    // `outside` stayed writable, so a remove that followed the link could have deleted this file.
    check(test::readText(outside + "/kept") == "kept", "the link is not followed");
    check(detail::RemoveTree(dir / "missing") == ENOENT, "a missing path gives ENOENT");
    test::writeText(dir / "plain", "x");
    check(detail::RemoveTree(dir / "plain") == 0 && !test::exists(dir / "plain"),
          "a plain file is removed");
    return check.failures();
}

// Runs in a child because the scenario may give up root's privileges, which must not happen to the
// process running the other tests. The child prints its mismatches, so its output must be empty.
TEST(FilePlatformRemoveTreeTest, RemovesWhatIsInsideReadOnlyDirectoriesAndFollowsNoLink) {
    test::ChildResult child = test::runChild("remove_tree_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_EQ(child.out, "");
}

TEST_F(FilePlatformTest, ResolvePathAcceptsAMissingLastComponent) {
    std::string base;
    // The temporary directory's own path may lead through links. Resolving it first gives the
    // prefix that the expected results need.
    ASSERT_EQ(detail::ResolvePath(dir.path(), &base), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    struct Case {
        std::string path;
        int error;
        std::string resolved;
    };
    // Only the last component may be missing: `d/../new` loses its `..` and `d/new/` its final
    // slash, while `no/new` fails because its parent does not exist. An empty path is ENOENT too.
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
        // After an error nothing is asked of the output string.
        if (!c.error) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
