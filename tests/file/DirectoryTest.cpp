/*
 * Runs directory listing, creation, removal and tree copy on real temporary trees, then compares
 * return values, names, permission bits and exact log lines with what the system itself reports.
 * The fixture gives its tests a fresh directory and a log capture, and a test that provokes a
 * failure reads the captured lines before it goes on, so that a later check sees just the lines
 * written since. Expected error texts are built from errno values, not spelled out. The access
 * test needs a process without root's privileges, so a child runs the copy and hands its verdict
 * back as an exit code.
 */
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::permissions;
using test::readText;
using test::writeText;

using test::sorted;

// The names in `path` as the system lists them, "." and ".." included.
std::vector<std::string> rawListing(const std::string& path) {
    // A directory that cannot be opened gives an empty list, while an empty directory gives two
    // names, so the callers can tell the two apart by size.
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(listing)) names.push_back(entry->d_name);
        ::closedir(listing);
    }
    return names;
}

void makeDir(const std::string& path, mode_t mode = 0755) {
    // mkdir cuts the mode by the umask (0755 becomes 0700 under a umask of 077), so chmod sets the
    // exact bits that the copy tests compare later.
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class DirectoryTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(DirectoryTest, ReadListsEveryRealEntryAndRewinds) {
    ref_ptr<Directory> listing = new Directory;
    std::vector<std::string> names{"kept"};
    // The refused read must leave the caller's vector alone; "kept" is there to show it.
    EXPECT_FALSE(listing->read(&names));  // closed
    EXPECT_EQ(names, std::vector<std::string>{"kept"});

    ASSERT_TRUE(listing->open(dir.path()));
    names.clear();
    EXPECT_TRUE(listing->read(&names));  // only "." and ".."
    EXPECT_TRUE(names.empty());

    // A dot followed by a blank compares equal to "." and is left out, like
    // "." itself; "..." and ".hidden" are listed.
    for (const char* name : {"a", ". ", "...", ".hidden"}) writeText(dir / name, "x");
    makeDir(dir / "sub");
    // Opening again replaces the listing that is still open; no close is needed between the two.
    ASSERT_TRUE(listing->open(dir.path()));
    EXPECT_TRUE(listing->read(&names));
    EXPECT_TRUE(listing->read(&names));  // listed again from the start
    const std::vector<std::string> once{"...", ".hidden", "a", "sub"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    // Five entries exist and four are listed, so two reads that append give eight names. Both
    // sides are sorted because the system lists entries in no fixed order.
    EXPECT_EQ(sorted(names), sorted(twice));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DirectoryTest, FailuresReport) {
    ref_ptr<Directory> listing = new Directory;
    ASSERT_TRUE(listing->open(dir.path()));
    const std::string missing = dir / "missing";
    EXPECT_FALSE(listing->open(missing));  // and the earlier listing is closed
    EXPECT_FALSE(listing->isOpened());
    // Taking the lines here also empties the capture; the loop below relies on that when it
    // expects exactly one line for each case.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not open '" + missing + "'. " +
                                                    errorText(ENOENT)});

    EXPECT_TRUE(Directory::Make(dir / "made"));
    EXPECT_EQ(
        permissions(dir / "made"), 0777 & ~[] {
            // The umask can only be read by setting it, so it is set to 0 and put back at once.
            // With a umask of 022 the expected mode is 0755.
            mode_t mask = ::umask(0);
            ::umask(mask);
            return static_cast<int>(mask);
        }());
    writeText(dir / "made/entry", "x");
    struct Case {
        const char* name;
        bool (*operation)(const std::string&);
        std::string path;
        std::string line;
    };
    // The cases depend on the steps above: "made" has to exist for EEXIST and hold an entry for
    // ENOTEMPTY. None of them may change the tree, since "made" is used again after the loop.
    const Case cases[] = {
        {"make with a missing parent", &Directory::Make, dir / "no/such",
         "WARN: Could not create the directory.  " + errorText(ENOENT)},
        {"make an existing directory", &Directory::Make, dir / "made",
         "WARN: Could not create the directory.  " + errorText(EEXIST)},
        {"remove a directory with an entry", &Directory::Remove, dir / "made",
         "WARN: Could not delete the directory.  " + errorText(ENOTEMPTY)},
        {"remove a missing directory", &Directory::Remove, dir / "missing",
         "WARN: Could not delete the directory.  " + errorText(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.operation(c.path));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    // With its entry gone the same Remove succeeds, which shows that the entry was the reason for
    // the refusal.
    ASSERT_EQ(::unlink((dir / "made/entry").c_str()), 0);
    EXPECT_TRUE(Directory::Remove(dir / "made"));
    EXPECT_FALSE(exists(dir / "made"));
    EXPECT_FALSE(listing->read(nullptr));  // closed: refused quietly
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DirectoryTest, CopiesShareOneListingClosedOnce) {
    writeText(dir / "only", "x");
    ref_ptr<Directory> original = new Directory;
    ASSERT_TRUE(original->open(dir.path()));
    ref_ptr<Directory> copy = new Directory(*original);
    ref_ptr<Directory> assigned = new Directory;
    *assigned = *copy;
    EXPECT_EQ(log.lines().size(), 2u);  // Referenced's two copy warnings
    // Releasing the object that opened the listing must not close it, for the copies still read
    // from it.
    original = nullptr;
    std::vector<std::string> names;
    EXPECT_TRUE(copy->read(&names));
    EXPECT_EQ(names, std::vector<std::string>{"only"});
    // A close through one copy is seen by the other, and the releases that follow have nothing
    // left to close.
    assigned->close();
    EXPECT_FALSE(copy->isOpened());
    EXPECT_FALSE(copy->read(&names));
    copy = nullptr;
    assigned = nullptr;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DirectoryTest, CopyRecreatesTheTreeWithPermissions) {
    const std::string from = dir / "from";
    makeDir(from, 0750);
    makeDir(from + "/sub", 0711);
    makeDir(from + "/sub/deeper", 0755);
    makeDir(from + "/readonly", 0755);
    writeText(from + "/readonly/inside", "ro");
    // Write permission is taken away after the file inside is written; without root's privileges
    // nothing could be created there afterwards.
    ASSERT_EQ(::chmod((from + "/readonly").c_str(), 0555), 0);
    writeText(from + "/sub/deeper/leaf", "leaf");
    // Directory::read leaves this name out, yet a copy that left it out would lose a file.
    writeText(from + "/. ", "dot blank");
    // Enough entries that some are listed before ".": none may be lost.
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back("file" + std::to_string(i));
        writeText(from + "/" + files.back(), "content " + std::to_string(i));
        // Even numbers get 0755 and odd ones 0640, so a copy that gave every file the same mode
        // would fail.
        ASSERT_EQ(::chmod((from + "/" + files.back()).c_str(), i % 2 ? 0640 : 0755), 0);
    }
    std::vector<std::string> raw = rawListing(from);
    // The order belongs to the file system, so a failure says which of the two orders this run
    // had.
    SCOPED_TRACE(raw.front() == "." ? "\".\" listed first" : "entries listed before \".\"");

    const std::string to = dir / "to";
    EXPECT_TRUE(Directory::Copy(from, to));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(permissions(to), 0750);
    EXPECT_EQ(permissions(to + "/sub"), 0711);
    EXPECT_EQ(permissions(to + "/readonly"), 0555);
    EXPECT_EQ(readText(to + "/readonly/inside"), "ro");
    EXPECT_EQ(readText(to + "/sub/deeper/leaf"), "leaf");
    EXPECT_EQ(readText(to + "/. "), "dot blank");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(readText(to + "/" + files[i]), "content " + std::to_string(i));
        EXPECT_EQ(permissions(to + "/" + files[i]), i % 2 ? 0640 : 0755);
    }
    // The checks above find lost entries; comparing the raw listings also finds extra ones.
    EXPECT_EQ(sorted(rawListing(to)), sorted(raw));
}

TEST_F(DirectoryTest, CopyFailuresOfTheTreeItself) {
    const std::string from = dir / "from";
    makeDir(from);
    makeDir(dir / "exists");
    writeText(from + "/f", "x");
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::string line;
    };
    const Case cases[] = {
        {"missing source", dir / "missing", dir / "a",
         "WARN: Could not open the source directory.  " + errorText(ENOENT)},
        {"existing destination", from, dir / "exists",
         "WARN: Could not create the destination directory.  " + errorText(EEXIST)},
        {"missing parent", from, dir / "no/such",
         "WARN: Could not create the destination directory.  " + errorText(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Directory::Copy(c.from, c.to));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    // The two names are "." and "..".
    EXPECT_TRUE(rawListing(dir / "exists").size() == 2u);  // nothing copied into it
}

TEST_F(DirectoryTest, CopyRefusesADestinationInsideTheSource) {
    const std::string from = dir / "from";
    makeDir(from);
    makeDir(from + "/sub");
    writeText(from + "/sub/f", "x");
    // The alias leads to the source, so a comparison of the path texts alone would miss that
    // "alias/new" lies below it.
    ASSERT_EQ(::symlink(from.c_str(), (dir / "alias").c_str()), 0);
    const std::string cases[] = {
        from,                  // the source itself
        from + "/sub/new",     // below it
        from + "/sub/../new",  // below it, once ".." is resolved
        dir / "alias/new",     // below it through a link
        from + "/",            // the source, spelled differently
    };
    for (const std::string& to : cases) {
        SCOPED_TRACE(to);
        EXPECT_FALSE(Directory::Copy(from, to));
        // The report repeats the destination as the caller spelled it, with ".." and links
        // unresolved.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: Could not copy '" + from + "' to '" + to +
                                           "': the destination lies inside the source."});
    }
    // A refusal has to come before anything is created: no "new" may be left in either directory.
    EXPECT_EQ(sorted(rawListing(from)), sorted({".", "..", "sub"}));
    EXPECT_EQ(sorted(rawListing(from + "/sub")), sorted({".", "..", "f"}));
    // Beside the source (a name that only starts like it) is fine.
    EXPECT_TRUE(Directory::Copy(from, from + "-copy"));
    EXPECT_EQ(readText(from + "-copy/sub/f"), "x");
}

TEST_F(DirectoryTest, CopyNeverEntersADirectoryTwice) {
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    makeDir(from);
    makeDir(from + "/sub");
    writeText(from + "/sub/f", "x");
    // The copy follows links, so entering this one would copy the source into itself without end.
    ASSERT_EQ(::symlink("..", (from + "/sub/up").c_str()), 0);      // back up the source
    // The link leads nowhere until the copy creates its destination, so a check made once before
    // the copy starts could not catch it.
    ASSERT_EQ(::symlink(to.c_str(), (from + "/into").c_str()), 0);  // into the destination
    ASSERT_EQ(::symlink("self", (from + "/self").c_str()), 0);      // a link loop

    // Skipped entries are logged but do not make this form of Copy return false.
    EXPECT_TRUE(Directory::Copy(from, to));
    EXPECT_EQ(readText(to + "/sub/f"), "x");
    EXPECT_FALSE(exists(to + "/sub/up"));
    EXPECT_FALSE(exists(to + "/into"));
    EXPECT_FALSE(exists(to + "/self"));
    // Sorted because the order of the reports follows the order in which the system lists the
    // entries. The self link accounts for two of the four lines: one for the failed lookup, one
    // for the entry.
    std::vector<std::string> lines = sorted(log.lines());
    const std::string loop = errorText(ELOOP);
    EXPECT_EQ(lines, sorted({
                         "WARN: Could not copy '" + from +
                             "/sub/up': the directory is already part of this copy.",
                         "WARN: Could not copy '" + from +
                             "/into': the directory is already part of this copy.",
                         "WARN: Could not read the path information.  " + loop,
                         "WARN: Could not copy '" + from + "/self' to '" + to + "/self'. " + loop,
                     }));
}

// Access rights are only seen without root's privileges: the child drops to
// an unprivileged id and prints what went wrong on standard output.
ZOLVI_CHILD_SCENARIO(file_copy_unprivileged) {
    // Root may read a file whatever its mode, and then the copy of "secret" would succeed. Setup
    // steps that fail return 78 to 81, one code for each step.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    if (::mkdir(from.c_str(), 0755) != 0 || ::mkdir((from + "/readonly").c_str(), 0755) != 0) {
        return 80;
    }
    writeText(from + "/good", "good");
    writeText(from + "/secret", "secret");
    writeText(from + "/readonly/inside", "inside");
    if (::chmod((from + "/secret").c_str(), 0) != 0 ||
        ::chmod((from + "/readonly").c_str(), 0555) != 0) {
        return 81;
    }
    std::vector<std::string> lines;
    bool copied = false;
    {
        // The capture lives just for this block, so the checks and the printing below run after it
        // has ended; the lines are taken out first.
        test::LogCapture log;
        copied = Directory::Copy(from, to);
        lines = log.lines();
    }
    test::ScenarioChecks check;
    check(copied, "the copy succeeds");
    check(readText(to + "/good") == "good", "the readable file is copied");
    check(!exists(to + "/secret"), "the unreadable file is missing");
    // A read-only source directory is still filled, then made read-only.
    check(readText(to + "/readonly/inside") == "inside", "the read-only directory is filled");
    check(permissions(to + "/readonly") == 0555, "the read-only directory keeps its bits");
    const std::vector<std::string> expected{"WARN: Could not copy '" + from + "/secret' to '" + to +
                                            "/secret'. " + errorText(EACCES)};
    // The whole list is compared, so a second report for the same file would fail as well.
    check(lines == expected, "one copy report for the unreadable file");
    // The parent shows the child's output when the exit code is not 0, which makes these lines
    // visible in the failure.
    for (const std::string& line : lines) std::printf("log: %s\n", line.c_str());
    return check.failures();
}

TEST(DirectoryAccessTest, CopyGoesOnPastAnUnreadableFileAndFillsReadOnlyDirectories) {
    test::ChildResult child = test::runChild("file_copy_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST_F(DirectoryTest, ListingIsCloseOnExec) {
    ref_ptr<Directory> listing = new Directory;
    ASSERT_TRUE(listing->open(dir.path()));
    int found = 0;
    // The listing's descriptor is recognized by the path it leads to. The count checked after the
    // loop keeps the test from passing when no descriptor matched and the flag was never looked
    // at.
    for (const test::OpenDescriptor& open : test::OpenDescriptors()) {
        if (open.target == dir.path()) {
            ++found;
            EXPECT_TRUE(open.closeOnExec);
        }
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
