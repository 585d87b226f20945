// The recursive remove: links removed and never followed, the report, the
// one-file-system option, and a tree swapped for a link while it runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::readText;
using test::writeText;

class RemoveTreeTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(RemoveTreeTest, RemovesEverythingAndFollowsNoLink) {
    const std::string tree = dir / "tree";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    writeText(outside + "/precious", "p");
    const bool root = ::geteuid() == 0;
    // On the calling thread, and shared out between threads.
    for (unsigned int threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0500), 0);  // read-only for its owner
        ASSERT_EQ(::mkdir((tree + "/sub/deeper").c_str(), 0755), 0);
        // Several similar directories give the threads work to share. Each holds a link to the
        // outside directory, so following a link in any of them would endanger the file there.
        for (int i = 0; i < 6; ++i) {
            const std::string other = tree + "/dir" + std::to_string(i);
            ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
            writeText(other + "/file", "f");
            ASSERT_EQ(::symlink(outside.c_str(), (other + "/up").c_str()), 0);
        }
        writeText(tree + "/file", "f");
        ASSERT_EQ(::symlink(outside.c_str(), (tree + "/to-outside").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/precious").c_str(), (tree + "/to-precious").c_str()), 0);
        ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
        RemoveOptions options;
        options.threads = threads;
        RemoveReport report;
        // An entry from an earlier use: the call must reset the report instead of adding to it.
        report.failedPaths = {"stale"};
        const bool removed = Directory::RemoveTree(tree, options, &report);
        if (!root) {
            ::chmod((tree + "/sub").c_str(), 0700);
            Directory::RemoveTree(tree);
            log.lines();
            continue;
        }
        EXPECT_TRUE(removed);
        // The count is the tree itself, "sub" and "deeper", six directories with a file and a link
        // each (18), then one file, two links and the FIFO: 1 + 2 + 18 + 4 = 25. Links count as
        // single entries.
        EXPECT_EQ(report.removed, 25u);
        EXPECT_TRUE(report.isComplete());
        EXPECT_TRUE(report.failedPaths.empty());
        EXPECT_FALSE(exists(tree));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(readText(outside + "/precious"), "p");
    }
    EXPECT_EQ(readText(outside + "/precious"), "p");

    // A link as the top is removed itself.
    RemoveReport report;
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(Directory::RemoveTree(link, RemoveOptions(), &report));
    // A count of 1 shows that only the link went, and nothing behind it.
    EXPECT_EQ(report.removed, 1u);
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(readText(outside + "/precious"), "p");
    // So is a plain file.
    EXPECT_TRUE(Directory::RemoveTree(outside + "/precious"));
    EXPECT_FALSE(exists(outside + "/precious"));
}

TEST_F(RemoveTreeTest, AMissingPathFailsAlone) {
    const std::string missing = dir / "missing";
    RemoveReport report;
    EXPECT_FALSE(Directory::RemoveTree(missing, RemoveOptions(), &report));
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.failedPaths, std::vector<std::string>{missing});
    // When the top itself cannot be removed there is a single line, without the summary that
    // follows failures inside a tree.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not remove '" + missing + "'. " +
                                                    errorText(ENOENT)});
    EXPECT_EQ(Error::LastCode(), ENOENT);
}

// What the process may not remove is counted, named and reported, and the
// rest goes. As root everything may be removed: the child drops its rights.
ZOLVI_CHILD_SCENARIO(remove_tree_unprivileged) {
    // The rights are dropped before the temporary directory is made, so that it belongs to the
    // unprivileged user. A run that starts without root needs no drop.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string tree = dir / "tree";
    test::ScenarioChecks check;
    for (unsigned int threads : {1u, 4u}) {
        const std::vector<std::string> locked = {tree + "/locked1", tree + "/locked2"};
        if (::mkdir(tree.c_str(), 0755) != 0) return 80;
        for (const std::string& path : locked) {
            if (::mkdir(path.c_str(), 0755) != 0) return 80;
            writeText(path + "/a", "a");
            writeText(path + "/b", "b");
            // Deleting an entry needs write permission on its directory, so with 0555 both files
            // inside become impossible to remove. They have to be written first for the same
            // reason.
            if (::chmod(path.c_str(), 0555) != 0) return 81;
        }
        writeText(tree + "/free", "f");
        // A new capture for each round keeps the five expected lines of one round apart from the
        // other's.
        test::LogCapture log;
        RemoveOptions options;
        options.threads = threads;
        RemoveReport report;
        const bool removed = Directory::RemoveTree(tree, options, &report);
        // Write permission is given back so that the final RemoveTree of the round can clear
        // everything. The next round creates the same paths again and needs them gone.
        for (const std::string& path : locked) ::chmod(path.c_str(), 0755);
        const std::string with = " with " + std::to_string(threads) + " threads";
        check(!removed, "not whole" + with);
        // The four failures are "a" and "b" in both locked directories. Those directories and the
        // tree stay because they are not empty, and they are not counted as failures of their own.
        // The one removal is "free".
        check(report.failed == 4 && report.removed == 1, "four failed, one removed" + with);
        check(report.failedPaths.size() == 4, "the failed paths" + with);
        check(!exists(tree + "/free") && exists(locked[0] + "/a"), "what could go went" + with);
        const std::vector<std::string> lines = log.lines();
        check(lines.size() == 5, "four lines and the summary" + with);
        check(!lines.empty() &&
                  lines.back() == "WARN: Could not remove all of '" + tree + "': 4 entries failed.",
              "the summary" + with);
        // The summary line comes last in the log, yet the stored code is still that of the failed
        // removal.
        check(Error::LastCode() == EACCES, "the first failure's code" + with);
        // The lines go to the child's output, which the parent test prints if the exit code is not
        // 0.
        for (const std::string& l : lines) std::printf("log: %s\n", l.c_str());
        if (!Directory::RemoveTree(tree)) return 82;
    }
    return check.failures();
}

TEST(RemoveTreeAccessTest, WhatCannotBeRemovedIsCountedAndTheRestGoes) {
    test::ChildResult child = test::runChild("remove_tree_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// A file system mounted below the tree (a tmpfs in the child's own mount
// namespace) is left with what it holds when asked to stay on one.
ZOLVI_CHILD_SCENARIO(remove_tree_one_file_system) {
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string tree = dir / "tree";
    const std::string mount = tree + "/mounted";
    if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir(mount.c_str(), 0755) != 0) return 80;
    // The order matters. The process first gets its own mount namespace, then marks every mount in
    // it private, so the tmpfs mounted last does not spread to the rest of the system. Where this
    // is not permitted, exit code 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mount.c_str(), "tmpfs", 0, nullptr) != 0) {
        return 77;
    }
    // Written after the mount, so the file lands in the tmpfs and not in the directory beneath it.
    writeText(mount + "/kept", "k");
    writeText(tree + "/gone", "g");
    test::LogCapture log;
    RemoveOptions options;
    options.oneFileSystem = true;
    RemoveReport report;
    const bool removed = Directory::RemoveTree(tree, options, &report);
    test::ScenarioChecks check;
    check(!removed && !report.isComplete(), "not whole");
    // The skipped entry is the mount point and the removed one is "gone". The tree directory has
    // to stay because it still holds the mount, but that does not count as a failure.
    check(report.skipped == 1 && report.removed == 1 && report.failed == 0, "one skipped");
    check(readText(mount + "/kept") == "k" && !exists(tree + "/gone"), "the mount is left");
    const std::vector<std::string> lines = log.lines();
    check(!lines.empty() && lines[0] == "WARN: Could not remove '" + mount +
                                            "': the directory is on another file system.",
          "the skipped line");
    // EXDEV lets a caller tell a directory left out on purpose from one that could not be removed.
    check(Error::LastCode() == EXDEV, "EXDEV");
    ::umount(mount.c_str());
    for (const std::string& l : lines) std::printf("log: %s\n", l.c_str());
    return check.failures();
}

TEST(RemoveTreeFileSystemTest, StaysOnOneFileSystemWhenAsked) {
    test::ChildResult child = test::runChild("remove_tree_one_file_system");
    // Tested before the general expectation, which would otherwise report a system without mount
    // rights as a failure.
    if (child.exitCode == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
