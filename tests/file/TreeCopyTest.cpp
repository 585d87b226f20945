// The tree copy beyond its plain form: depth without descriptors, the
// options (links, times, owners, hard links, existing destinations), the
// report, and trees with awkward names, holes and special files.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::permissions;
using test::readText;
using test::writeText;

// Exercises Directory::Copy on trees built for one purpose each, then looks at the copy with
// lstat, at the report's counts and at the captured log lines. Most tests pair the form under test
// with the plain one, which answers true even when single entries failed, while the form with
// options answers false and adds a summary line. Scenarios that lower a limit or drop root's
// privileges run in a child process, whose exit code the matching test checks. Captured lines are
// handed out once, so the order of the log checks matters.
struct stat statOf(const std::string& path) {
    // Zeroed first, so that a path that does not exist gives a result that is neither a link, a
    // file nor a directory, instead of stray values.
    struct stat info = {};
    ::lstat(path.c_str(), &info);
    return info;
}

std::string linkText(const std::string& path) {
    char text[4096];
    // The text comes without a closing NUL, so its length is passed on. A path that is not a link
    // gives "".
    ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

using test::sorted;

// The names of `path` as Directory lists them (read or readAll), sorted.
std::vector<std::string> listed(const std::string& path, bool all) {
    ref_ptr<Directory> listing = new Directory;
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as an empty one.
    if (listing->open(path)) {
        if (all) {
            listing->readAll(&names);
        } else {
            listing->read(&names);
        }
    }
    return sorted(names);
}

// The mode is set twice because mkdir applies the umask: 02775 or 0775 would lose group write
// under 022. ASSERT leaves only this function when it fails; the calling test runs on.
void makeDir(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Access time a day before the modification time (so that reading the
// source during the copy updates it: the copy must keep what it was).
void setTimes(const std::string& path, long long seconds, long nanoseconds, bool link = false) {
    // For 1500000000 s and 123456789 ns the access time becomes 1499913600 s and 61728394 ns. The
    // two times differ in both parts, so a copy that mixed them up would be noticed.
    const struct timespec times[2] = {{seconds - 86400, nanoseconds / 2}, {seconds, nanoseconds}};
    // Without the flag, setting the times of a link would change those of the file it leads to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0)
        << path;
}

// Repeats the arithmetic of setTimes, so the two have to be changed together.
bool hasTimes(const struct stat& info, long long seconds, long nanoseconds) {
    return info.st_mtim.tv_sec == seconds && info.st_mtim.tv_nsec == nanoseconds &&
           info.st_atim.tv_sec == seconds - 86400 && info.st_atim.tv_nsec == nanoseconds / 2;
}

// The last line a copy with options logs when entries failed. The singular is used for exactly
// one: "1 entry failed." but "2 entries failed."
std::string summary(const std::string& from, const std::string& to, int failed) {
    return "WARN: Could not copy all of '" + from + "' to '" + to + "': " + std::to_string(failed) +
           (failed == 1 ? " entry failed." : " entries failed.");
}

// The paths are built from dir, so dir has to be declared first. A test creates `from` itself and
// leaves `to` to the copy.
class TreeCopyTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
};

// A tree deeper than the descriptors the process may hold: 1,100 levels
// under a limit of 64. Each level's names are read and its listing closed
// before its entries are copied, so the copy never needs more than a few.
ZOLVI_CHILD_SCENARIO(tree_copy_deep_low_limit) {
    // Each level adds the two characters "/d", so the deepest path has some 2200 characters plus
    // the temporary directory's own, which stays below the 4096 Linux allows.
    const int kLevels = 1100;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    std::string path = dir / "from";
    if (::mkdir(path.c_str(), 0755) != 0) return 80;
    // Each level holds a file with its own number, so a level that was lost or copied twice is
    // recognised by its content.
    for (int level = 0; level < kLevels; ++level) {
        writeText(path + "/file", std::to_string(level));
        path += "/d";
        if (::mkdir(path.c_str(), 0755) != 0) return 81;
    }
    writeText(path + "/leaf", "bottom");
    // Lowered only after the tree is built. The hard limit goes down too, and an ordinary process
    // cannot raise it again, hence the child.
    const struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 82;

    test::ScenarioChecks check;
    // Both forms, the second keeping links and times.
    CopyOptions keeping;
    keeping.links = CopyOptions::KEEP_LINKS;
    keeping.keepTimes = true;
    // Form 0 is the plain call, form 1 the one with options and a report; each gets a new
    // destination and a log capture of its own.
    for (int form = 0; form < 2; ++form) {
        const std::string to = dir / ("to" + std::to_string(form));
        test::LogCapture log;
        CopyReport report;
        const bool copied = form == 0 ? Directory::Copy(dir / "from", to)
                                      : Directory::Copy(dir / "from", to, keeping, &report);
        check(copied, "the copy succeeds, form " + std::to_string(form));
        std::string copy = to;
        int level = 0;
        // Walks down until a level does not match; the level reached then goes into the message,
        // so a failure tells how deep the copy got.
        for (; level < kLevels; ++level) {
            if (readText(copy + "/file") != std::to_string(level)) break;
            copy += "/d";
        }
        check(level == kLevels, "every level is there, form " + std::to_string(form) +
                                    " (stopped at " + std::to_string(level) + ")");
        check(readText(copy + "/leaf") == "bottom", "the leaf is there");
        if (form == 1) {
            // 1100 files, 1100 directories and the leaf make 2201. The top directory is not
            // counted.
            check(report.copied == 2ULL * kLevels + 1 && report.failed == 0 && report.skipped == 0,
                  "the report counts every entry");
        }
        // Each unexpected line becomes a failed check of its own, so its text appears in the
        // child's output.
        for (const std::string& line : log.lines()) check(false, "no line: " + line);
    }
    return check.failures();
}

TEST(TreeCopyDepthTest, ATreeDeeperThanTheDescriptorLimitIsCopiedWhole) {
    test::ChildResult child = test::runChild("tree_copy_deep_low_limit", {}, 240);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// A directory inside the tree that cannot be opened: named in its line and
// counted in the report. Needs an unprivileged id.
ZOLVI_CHILD_SCENARIO(tree_copy_unreadable_directory) {
    // Root may open a directory whatever its mode, so the test would prove nothing. The id is
    // dropped before the temporary directory is made, so that directory belongs to the new id.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string from = dir / "from";
    const std::string locked = from + "/a/locked";
    if (::mkdir(from.c_str(), 0755) != 0 || ::mkdir((from + "/a").c_str(), 0755) != 0 ||
        ::mkdir(locked.c_str(), 0755) != 0) {
        return 80;
    }
    writeText(locked + "/hidden", "x");
    writeText(from + "/a/visible", "y");
    // Closed only after the file inside has been written, which would fail afterwards.
    if (::chmod(locked.c_str(), 0) != 0) return 81;
    test::ScenarioChecks check;
    const std::string line =
        "WARN: Could not open the source directory '" + locked + "'. " + errorText(EACCES);
    {
        test::LogCapture log;
        // The plain form reports the loss in the log alone: its answer stays true although a
        // directory is missing its content.
        check(Directory::Copy(from, dir / "plain"), "the plain form answers true");
        check(log.lines() == std::vector<std::string>{line}, "the line names the directory");
        check(readText(dir / "plain/a/visible") == "y", "the rest is copied");
    }
    {
        test::LogCapture log;
        CopyReport report;
        // Empties the record left by the plain copy, so the code and message checked below come
        // from this one.
        Error::Clear();
        check(!Directory::Copy(from, dir / "reported", CopyOptions(), &report),
              "the reported form answers false");
        // The two copied entries are "a" and "a/visible". The locked directory counts as failed,
        // and the file inside it is not counted at all.
        check(report.failed == 1 && report.copied == 2 && !report.isComplete(),
              "one failure, two entries copied");
        check(report.failedPaths == std::vector<std::string>{locked}, "the failed path");
        const std::string last = summary(from, dir / "reported", 1);
        check(log.lines() == (std::vector<std::string>{line, last}), "its line and the summary");
        // The code and the message come from different moments: the code from the first failure,
        // the message from the line logged last.
        check(Error::LastCode() == EACCES && Error::LastMessage() == last,
              "Error holds the summary with the first failure's code");
    }
    ::chmod(locked.c_str(), 0700);
    return check.failures();
}

TEST(TreeCopyAccessTest, AnUnreadableDirectoryIsNamedAndCounted) {
    test::ChildResult child = test::runChild("tree_copy_unreadable_directory");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // Nothing on the child's standard output is expected either, not even from a passing run.
    EXPECT_EQ(child.out, "");
}

TEST_F(TreeCopyTest, KeptLinksAreCopiedAsLinksAndNeverFollowed) {
    makeDir(from);
    makeDir(from + "/sub");
    makeDir(dir / "outside");
    writeText(from + "/file", "content");
    writeText(from + "/sub/inner", "inner");
    writeText(dir / "outside/secret", "outside");
    // The text is a string because one of the links needs a path known only at run time.
    struct Link {
        const char* name;
        std::string text;
    };
    // Covers texts that a copy could be tempted to resolve or rewrite: paths through "..", an
    // absolute one, one that leads nowhere and one that leads to itself.
    const Link links[] = {
        {"relative", "file"},
        {"up-and-down", "../from/sub/inner"},
        {"absolute-outside", dir / "outside"},
        {"dangling", "nowhere"},
        {"to-dir", "sub"},
        {"loop", "loop"},
        {"sub/back-up", ".."},
    };
    for (const Link& link : links) {
        ASSERT_EQ(::symlink(link.text.c_str(), (from + "/" + link.name).c_str()), 0);
    }
    CopyOptions options;
    options.links = CopyOptions::KEEP_LINKS;
    CopyReport report;
    EXPECT_TRUE(Directory::Copy(from, to, options, &report));
    EXPECT_TRUE(log.lines().empty());
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        EXPECT_TRUE(S_ISLNK(statOf(to + "/" + link.name).st_mode));
        // The text has to arrive unchanged, even where it points back into the source or out of
        // the tree.
        EXPECT_EQ(linkText(to + "/" + link.name), link.text);
    }
    EXPECT_EQ(readText(to + "/relative"), "content");
    // Three ordinary entries and seven links make 10; a kept link counts as one entry like any
    // other.
    EXPECT_EQ(report.copied, 3u + sizeof links / sizeof links[0]);  // file, sub, sub/inner
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(report.isComplete());
    // Nothing was added to the directory outside, so no copy was written through the link to it.
    EXPECT_EQ(sorted(listed(dir / "outside", true)), std::vector<std::string>{"secret"});

    // The default follows them: the link to the directory is walked, the
    // link to a file copied as the file, the dangling one and the loop fail.
    const std::string followed = dir / "followed";
    EXPECT_TRUE(Directory::Copy(from, followed));
    EXPECT_TRUE(S_ISREG(statOf(followed + "/relative").st_mode));
    EXPECT_TRUE(S_ISDIR(statOf(followed + "/to-dir").st_mode));
    // Following the link brings in content from outside the source tree, here as a real directory.
    EXPECT_EQ(readText(followed + "/absolute-outside/secret"), "outside");
    EXPECT_FALSE(exists(followed + "/dangling"));
    // "sub/back-up" leads up to a directory that is being walked already. It is met twice, once
    // through "sub" and once through the followed "to-dir", with one line each time: 2 + 2 + 2 =
    // 6.
    EXPECT_EQ(log.lines().size(), 6u);  // dangling, loop (two each), back-up twice
}

TEST_F(TreeCopyTest, KeptTimesToTheNanosecond) {
    makeDir(from);
    makeDir(from + "/sub");
    writeText(from + "/sub/file", "x");
    writeText(from + "/top", "y");
    ASSERT_EQ(::symlink("top", (from + "/link").c_str()), 0);
    // The empty name stands for the top directory. The position in this list decides the times, so
    // that no two entries share them.
    const std::vector<std::string> entries = {"sub/file", "top", "link", "sub", ""};
    // For "sub", at position 3, this gives 1500300000 s, and the next function gives 123456792 ns.
    auto secondsOf = [](size_t i) { return 1500000000LL + 100000LL * static_cast<long long>(i); };
    auto nanosecondsOf = [](size_t i) { return static_cast<long>(123456789 + i); };
    for (size_t i = 0; i < entries.size(); ++i) {
        // Only "link" is set as a link; otherwise its times would land on "top", which had been
        // given its own just before.
        setTimes(entries[i].empty() ? from : from + "/" + entries[i], secondsOf(i),
                 nanosecondsOf(i), entries[i] == "link");
    }
    CopyOptions options;
    options.links = CopyOptions::KEEP_LINKS;
    options.keepTimes = true;
    EXPECT_TRUE(Directory::Copy(from, to, options));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i]);
        const std::string suffix = entries[i].empty() ? "" : "/" + entries[i];
        // For "sub" and the top directory this holds only if their times are set after their
        // contents are made, as each new name changes the directory's modification time.
        EXPECT_TRUE(hasTimes(statOf(to + suffix), secondsOf(i), nanosecondsOf(i)));
    }
    // Without the option the copies are new.
    EXPECT_TRUE(Directory::Copy(from, dir / "plain"));
    // Whole seconds are enough here, as the source's time was set far in the past.
    EXPECT_NE(statOf(dir / "plain/top").st_mtim.tv_sec, statOf(from + "/top").st_mtim.tv_sec);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TreeCopyTest, KeptOwnersWithTheirSetIdBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    makeDir(from);
    // The set-group-id bit on a directory and the set-user-id bit on a file below cover both kinds
    // of set-id entry.
    makeDir(from + "/shared", 02775);
    writeText(from + "/shared/tool", "#!");
    writeText(from + "/plain", "p");
    ASSERT_EQ(::symlink("plain", (from + "/link").c_str()), 0);
    ASSERT_EQ(::chmod((from + "/shared/tool").c_str(), 04755), 0);
    ASSERT_EQ(::chown((from + "/shared").c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chown((from + "/shared/tool").c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chown((from + "/plain").c_str(), 65534, 65534), 0);
    // lchown changes the link itself; chown would give "plain" away a second time.
    ASSERT_EQ(::lchown((from + "/link").c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod((from + "/shared").c_str(), 02775), 0);  // chown cleared it
    // Changing the owner of an executable file clears its set-id bits on Linux, so the mode set
    // earlier has to be set again. A copy that keeps owners needs the same order: owner first,
    // mode after.
    ASSERT_EQ(::chmod((from + "/shared/tool").c_str(), 04755), 0);

    CopyOptions options;
    options.links = CopyOptions::KEEP_LINKS;
    options.keepOwners = true;
    EXPECT_TRUE(Directory::Copy(from, to, options));
    for (const char* entry : {"shared", "shared/tool", "plain", "link"}) {
        SCOPED_TRACE(entry);
        const struct stat source = statOf(from + "/" + entry);
        const struct stat copy = statOf(to + "/" + entry);
        EXPECT_EQ(copy.st_uid, source.st_uid);
        EXPECT_EQ(copy.st_gid, source.st_gid);
        // A symbolic link's own permission bits mean nothing on Linux, so they are not compared.
        if (!S_ISLNK(source.st_mode)) EXPECT_EQ(copy.st_mode & 07777, source.st_mode & 07777);
    }
    // Without the option the copies are root's, and set-id bits are dropped.
    EXPECT_TRUE(Directory::Copy(from, dir / "plain"));
    EXPECT_EQ(statOf(dir / "plain/shared/tool").st_uid, 0u);
    // 04755 becomes 0755 and, for the directory below, 02775 becomes 0775: the set-id bits go and
    // the others stay. A program would otherwise run with the rights of whoever made the copy.
    EXPECT_EQ(permissions(dir / "plain/shared/tool"), 0755);
    EXPECT_EQ(permissions(dir / "plain/shared"), 0775);
    EXPECT_TRUE(log.lines().empty());
}

// Without root's privileges the owners cannot be given away: the copy is
// whole all the same, and its entries belong to the process.
ZOLVI_CHILD_SCENARIO(tree_copy_owners_unprivileged) {
    // A process that is not root already meets the condition and goes on as it is.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string from = dir / "from";
    if (::mkdir(from.c_str(), 0755) != 0) return 80;
    writeText(from + "/file", "x");
    if (::chmod((from + "/file").c_str(), 02755) != 0) return 81;
    CopyOptions options;
    options.keepOwners = true;
    CopyReport report;
    test::LogCapture log;
    const bool copied = Directory::Copy(from, dir / "to", options, &report);
    const struct stat copy = statOf(dir / "to/file");
    // The exit code tells the cases apart: 1 when the copy was not whole or logged something, 2
    // when the file has the wrong owner. A missing file also gives 2, since statOf then answers
    // with the user id 0 and this process is not root.
    if (!copied || !report.isComplete() || !log.lines().empty()) return 1;
    if (copy.st_uid != ::geteuid()) return 2;
    return 0;
}

TEST(TreeCopyAccessTest, OwnersThatCannotBeKeptDoNotFailTheCopy) {
    test::ChildResult child = test::runChild("tree_copy_owners_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST_F(TreeCopyTest, HardLinksStayTogether) {
    makeDir(from);
    makeDir(from + "/sub");
    writeText(from + "/a", "shared");
    // "a", "sub/b" and "c" become three names of one inode, one of them in another directory, so
    // the copy has to remember the inode across directories.
    ASSERT_EQ(::link((from + "/a").c_str(), (from + "/sub/b").c_str()), 0);
    ASSERT_EQ(::link((from + "/a").c_str(), (from + "/c").c_str()), 0);
    // A second name outside the tree: the copy has only the one inside.
    writeText(from + "/d", "alone");
    ASSERT_EQ(::link((from + "/d").c_str(), (dir / "outside-name").c_str()), 0);
    writeText(from + "/e", "plain");
    ASSERT_EQ(::symlink("e", (from + "/link-1").c_str()), 0);
    // On Linux link() does not follow a symbolic link, so this makes a second name of the link
    // itself and not of "e".
    ASSERT_EQ(::link((from + "/link-1").c_str(), (from + "/link-2").c_str()), 0);

    CopyOptions options;
    options.keepHardLinks = true;
    options.links = CopyOptions::KEEP_LINKS;
    CopyReport report;
    EXPECT_TRUE(Directory::Copy(from, to, options, &report));
    // "sub", "a", "sub/b", "c", "d", "e" and the two links make 8: a name that was linked instead
    // of copied counts too.
    EXPECT_EQ(report.copied, 8u);
    const struct stat a = statOf(to + "/a");
    EXPECT_EQ(a.st_nlink, 3u);
    EXPECT_EQ(statOf(to + "/sub/b").st_ino, a.st_ino);
    EXPECT_EQ(statOf(to + "/c").st_ino, a.st_ino);
    EXPECT_EQ(readText(to + "/c"), "shared");
    // In the source "d" has two names, but only one lies in the tree, so a link count above 1 must
    // not make the copy wait for a second.
    EXPECT_EQ(statOf(to + "/d").st_nlink, 1u);
    EXPECT_EQ(statOf(to + "/e").st_nlink, 1u);
    EXPECT_EQ(statOf(to + "/link-1").st_ino, statOf(to + "/link-2").st_ino);
    EXPECT_TRUE(S_ISLNK(statOf(to + "/link-2").st_mode));

    // Without the option every name is a copy of its own.
    EXPECT_TRUE(Directory::Copy(from, dir / "split"));
    EXPECT_EQ(statOf(dir / "split/a").st_nlink, 1u);
    // Names that shared an inode in the source are now separate files, so changing one leaves the
    // other as it is.
    EXPECT_NE(statOf(dir / "split/a").st_ino, statOf(dir / "split/c").st_ino);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TreeCopyTest, MergeKeepsOrOverwritesWhatIsThere) {
    makeDir(from);
    makeDir(from + "/sub");
    makeDir(from + "/dir-over-file");
    // Stays empty; a file "victim" turning up in it would show that the copy had written through
    // the planted link.
    makeDir(dir / "outside");
    writeText(from + "/same", "from the source");
    writeText(from + "/new", "new");
    writeText(from + "/sub/deep", "deep source");
    writeText(from + "/sub/deep-new", "deep new");
    writeText(from + "/planted", "source file");
    writeText(from + "/file-over-dir", "x");
    // Differs from the 0755 the destination's "sub" gets, so the mode afterwards tells which side
    // won.
    ASSERT_EQ(::chmod((from + "/sub").c_str(), 0700), 0);

    struct Case {
        CopyOptions::Existing existing;
        const char* same;  // content of "same" after the copy
        const char* deep;
        // The source has 8 entries below its top, and the three counts of a case add up to that.
        unsigned long long copied;
        unsigned long long skipped;
        unsigned long long failed;
        int subMode;
    };
    // When keeping, "sub", "new" and "sub/deep-new" are copied and the five names already taken
    // are skipped. When overwriting, six are copied and the two whose types clash, a directory
    // over a file and a file over a directory, fail.
    const Case cases[] = {
        {CopyOptions::KEEP_EXISTING, "at the destination", "deep destination", 3, 5, 0, 0755},
        {CopyOptions::OVERWRITE_EXISTING, "from the source", "deep source", 6, 0, 2, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing == CopyOptions::KEEP_EXISTING ? "keep" : "overwrite");
        const std::string target = dir / (c.existing == CopyOptions::KEEP_EXISTING ? "k" : "o");
        // Each case gets a destination of its own with the same content, so the second does not
        // see what the first left.
        makeDir(target);
        makeDir(target + "/sub");
        makeDir(target + "/file-over-dir");
        writeText(target + "/same", "at the destination");
        writeText(target + "/mine", "only at the destination");
        writeText(target + "/sub/deep", "deep destination");
        writeText(target + "/dir-over-file", "a file");
        // A link planted at the destination is replaced itself, never
        // written through.
        ASSERT_EQ(::symlink((dir / "outside/victim").c_str(), (target + "/planted").c_str()), 0);

        CopyOptions options;
        options.existing = c.existing;
        CopyReport report;
        const bool whole = Directory::Copy(from, target, options, &report);
        // Skipped entries do not make a copy incomplete; only failed ones do.
        EXPECT_EQ(whole, c.failed == 0);
        EXPECT_EQ(readText(target + "/same"), c.same);
        EXPECT_EQ(readText(target + "/new"), "new");
        EXPECT_EQ(readText(target + "/mine"), "only at the destination");
        EXPECT_EQ(readText(target + "/sub/deep"), c.deep);
        EXPECT_EQ(readText(target + "/sub/deep-new"), "deep new");
        EXPECT_EQ(permissions(target + "/sub"), c.subMode);
        EXPECT_FALSE(exists(dir / "outside/victim"));
        // When keeping, the link is still there; when overwriting, a regular file has taken its
        // name.
        EXPECT_EQ(S_ISLNK(statOf(target + "/planted").st_mode),
                  c.existing == CopyOptions::KEEP_EXISTING);
        EXPECT_EQ(report.copied, c.copied);
        EXPECT_EQ(report.skipped, c.skipped);
        EXPECT_EQ(report.failed, c.failed);
        // Taken once into a variable, because a second call would not return these lines again,
        // and because the summary is removed below.
        std::vector<std::string> lines = log.lines();
        if (c.failed) {
            // Both sides are sorted, since the order in which a directory lists its names is not
            // fixed.
            EXPECT_EQ(sorted(report.failedPaths),
                      sorted({from + "/dir-over-file", from + "/file-over-dir"}));
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines.back(), summary(from, target, 2));
            lines.pop_back();
            EXPECT_EQ(sorted(lines),
                      sorted({"WARN: Could not copy '" + from + "/dir-over-file' to '" + target +
                                  "/dir-over-file': something other than a directory is in the "
                                  "way.",
                              "WARN: Could not copy '" + from + "/file-over-dir' to '" + target +
                                  "/file-over-dir'. " + errorText(EISDIR)}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // The default refuses an existing destination, as the plain form does.
    EXPECT_FALSE(Directory::Copy(from, dir / "k", CopyOptions()));
    // A copy refused at the start logs its own line and no summary. The "k" directory is the one
    // left by the first case.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not create the destination directory.  " +
                                       errorText(EEXIST)});
}

TEST_F(TreeCopyTest, TheReportTellsAPartialCopyFromAWholeOne) {
    makeDir(from);
    makeDir(from + "/sub");
    writeText(from + "/a", "a");
    writeText(from + "/sub/b", "b");
    // Links that lead nowhere fail where links are followed (the default),
    // each with two lines: the look at what it leads to, and the copy.
    std::vector<std::string> broken;
    // More failures than the report keeps paths for, so that its limit is reached.
    for (int i = 0; i < 20; ++i) {
        broken.push_back(from + "/sub/broken" + std::to_string(i));
        ASSERT_EQ(::symlink("missing", broken.back().c_str()), 0);
    }
    CopyReport report;
    report.failedPaths = {"stale"};  // reset by the copy
    Error::Clear();
    EXPECT_FALSE(Directory::Copy(from, to, CopyOptions(), &report));
    EXPECT_EQ(report.copied, 3u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.failed, 20u);
    EXPECT_FALSE(report.isComplete());
    // The count goes on to 20 while the list of paths stops at its maximum, so `failed` is the
    // number to rely on and the list is a sample.
    ASSERT_EQ(report.failedPaths.size(), static_cast<size_t>(CopyReport::MAX_FAILED_PATHS));
    for (const std::string& path : report.failedPaths) {
        // Which of the paths are kept depends on the order of the directory, so each must merely
        // be one of the broken links.
        EXPECT_NE(std::find(broken.begin(), broken.end(), path), broken.end()) << path;
    }
    std::vector<std::string> lines = log.lines();
    // Two lines for each of the 20 links and the summary make 41.
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines.back(), summary(from, to, 20));
    EXPECT_EQ(Error::LastCode(), ENOENT);  // the first failure's
    EXPECT_EQ(Error::LastMessage(), summary(from, to, 20));
    EXPECT_EQ(readText(to + "/sub/b"), "b");

    // The plain form answers true for the same tree; null reports are fine.
    EXPECT_TRUE(Directory::Copy(from, dir / "plain"));
    // The same 40 lines without the summary, which the plain form does not log.
    EXPECT_EQ(log.lines().size(), 40u);
    for (const std::string& link : broken) ASSERT_EQ(::unlink(link.c_str()), 0);
    // Needed for the check of the code further down: after two copies without a failure it must
    // still be 0.
    Error::Clear();
    // Leaves the directory "whole" behind, which the second of the cases below needs as an
    // existing destination.
    EXPECT_TRUE(Directory::Copy(from, dir / "whole", CopyOptions(), nullptr));
    EXPECT_TRUE(Directory::Copy(from, dir / "whole2", CopyOptions(), &report));
    EXPECT_TRUE(report.isComplete());
    EXPECT_EQ(report.copied, 3u);
    EXPECT_TRUE(report.failedPaths.empty());
    EXPECT_EQ(Error::LastCode(), 0);
    EXPECT_TRUE(log.lines().empty());

    // A copy that fails as a whole counts its source once.
    struct Case {
        std::string from;
        std::string to;
        int code;
    };
    // A source that does not exist, a destination that does, and a destination inside the source,
    // which would otherwise be copied into itself without end.
    const Case cases[] = {
        {dir / "missing", dir / "x", ENOENT},
        {from, dir / "whole", EEXIST},
        {from, from + "/inside", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        // The report still holds the numbers of the last copy, so the zero for `copied` shows that
        // a failing call resets it too.
        EXPECT_FALSE(Directory::Copy(c.from, c.to, CopyOptions(), &report));
        EXPECT_EQ(report.failed, 1u);
        EXPECT_EQ(report.copied, 0u);
        EXPECT_EQ(report.failedPaths, std::vector<std::string>{c.from});
        EXPECT_EQ(Error::LastCode(), c.code);
        EXPECT_EQ(log.lines().size(), 1u);  // its own line, no summary
    }
}

TEST_F(TreeCopyTest, AwkwardNamesHolesAndEmptyFilesArrive) {
    makeDir(from);
    // The name of 255 characters is the longest Linux file systems commonly take, so a copy that
    // works under a temporary name cannot form it by adding to the original one.
    const std::vector<std::string> awkward = {
        "with space", " leading",  "trailing ",           "-dash",       "back\\slash",
        "new\nline",  "tab\tname", "\xff\xfe not utf-8",  "*?[glob]",    "quote'\"",
        "...",        ".hidden",   std::string(255, 'n'), "caf\xc3\xa9",
    };
    // Names a listing leaves out, which the tree copy must not lose.
    const std::vector<std::string> dotLike = {". ", " ..", ".\t", "\n.", ". ."};
    // The content repeats the name, so two files whose names were confused would be noticed.
    for (const std::string& name : awkward) writeText(from + "/" + name, "[" + name + "]");
    for (const std::string& name : dotLike) writeText(from + "/" + name, "[" + name + "]");
    makeDir(from + "/. dir");
    writeText(from + "/. dir/inside", "in");
    writeText(from + "/empty", "");
    const std::string sparse = from + "/sparse";
    writeText(sparse, "");
    // Lengthens the file to 3 GiB without writing data, which leaves one large hole.
    ASSERT_EQ(::truncate(sparse.c_str(), 3LL << 30), 0);
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Three bytes at 1 GiB put data between two holes. The second hole reaches the end of the
        // file, so a copy has to set the size and not rely on its last write.
        ASSERT_EQ(::pwrite(fd, "MID", 3, 1LL << 30), 3);
        ::close(fd);
    }

    // The first round uses the plain call with links followed, the second the call with options,
    // keeping times and links.
    for (bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "with a report" : "plain");
        const std::string target = reported ? to + "-reported" : to;
        CopyOptions options;
        options.keepTimes = reported;
        options.links = reported ? CopyOptions::KEEP_LINKS : CopyOptions::FOLLOW_LINKS;
        EXPECT_TRUE(reported ? Directory::Copy(from, target, options)
                             : Directory::Copy(from, target));
        EXPECT_TRUE(log.lines().empty());
        for (const std::vector<std::string>* names : {&awkward, &dotLike}) {
            for (const std::string& name : *names) {
                SCOPED_TRACE(name);
                EXPECT_EQ(readText(target + "/" + name), "[" + name + "]");
            }
        }
        EXPECT_EQ(readText(target + "/. dir/inside"), "in");
        EXPECT_EQ(readText(target + "/empty"), "");
        const struct stat copy = statOf(target + "/sparse");
        EXPECT_EQ(copy.st_size, 3LL << 30);
        // st_blocks counts units of 512 bytes. The limit is 64 MiB, far above what three bytes
        // need and far below the 3 GiB a filled file would take.
        EXPECT_LT(copy.st_blocks * 512LL, 64LL << 20);  // the holes stayed holes
        // readAll lists what the copy copied; read leaves the dot-like out.
        EXPECT_EQ(listed(target, true), listed(from, true));
    }
    std::vector<std::string> all = listed(from, true);
    std::vector<std::string> some = listed(from, false);
    std::vector<std::string> missing;
    // set_difference needs both ranges sorted, which listed() sees to.
    std::set_difference(all.begin(), all.end(), some.begin(), some.end(),
                        std::back_inserter(missing));
    // The difference is exactly the dot-like names, so the ordinary listing does show ". dir",
    // "..." and ".hidden".
    EXPECT_EQ(missing, sorted(dotLike));
    // 14 awkward names, 5 dot-like ones and the three entries ". dir", "empty" and "sparse" make
    // 22.
    EXPECT_EQ(all.size(), awkward.size() + dotLike.size() + 3);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
