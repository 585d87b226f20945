// The tree walk: its order, the FileInfo at hand, links followed or not
// with loops caught, depth beyond the descriptor limit, failures that do
// not stop it, and what the visitor's answers do.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::writeText;

// What the visitor was shown, copied out so that it can be checked after the walk has ended.
struct Seen {
    std::string path;
    unsigned int depth;
    FileInfo::Type type;
};

class DirectoryWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // root/{a/{x,y},b,c -> a, d/{e/{z}}}
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
        writeText(root + "/a/x", "xx");
        writeText(root + "/a/y", "yyy");
        writeText(root + "/b", "b");
        // The target is relative to the directory that holds the link, so "c" leads to root/a.
        ASSERT_EQ(::symlink("a", (root + "/c").c_str()), 0);
        ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/d/e").c_str(), 0755), 0);
        writeText(root + "/d/e/z", "");
    }

    // Walks and records every entry; `answer` decides the visitor's reply.
    std::vector<Seen> walk(const WalkOptions& options, WalkReport* report = nullptr,
                           std::function<WalkAction(const WalkEntry&)> answer = nullptr) {
        std::vector<Seen> seen;
        Directory::Walk(
            root,
            [&seen, &answer](const WalkEntry& entry) {
                // The entry is recorded before the answer is asked for, so an entry that skips or
                // stops the walk is still the last one in the list at that moment.
                seen.push_back({entry.path, entry.depth, entry.info.getType()});
                // Without an `answer` the walk simply continues. Walk's own result is not looked
                // at here; a test that cares passes a report.
                return answer ? answer(entry) : CONTINUE_WALK;
            },
            options, report);
        return seen;
    }

    static std::vector<std::string> paths(const std::vector<Seen>& seen) {
        std::vector<std::string> result;
        for (const Seen& s : seen) result.push_back(s.path);
        return result;
    }

    test::TempDir dir;
    test::LogCapture log;
    // Initialized from dir, so it has to stay declared after it.
    const std::string root = dir / "root";
};

TEST_F(DirectoryWalkTest, SortedPreOrderWithTheInfoOfEachEntry) {
    WalkOptions options;
    options.sorted = true;
    WalkReport report;
    std::vector<std::string> targets;
    std::vector<Seen> seen = walk(options, &report, [&targets](const WalkEntry& entry) {
        if (entry.info.isSymbolicLink()) targets.push_back(entry.info.getLinkTarget());
        // Just a root can have its whole path as its name; anything deeper has a parent in front.
        if (entry.path == entry.name) {
            EXPECT_EQ(entry.depth, 0u);
        }
        EXPECT_EQ(entry.path.substr(entry.path.size() - entry.name.size()), entry.name);
        return CONTINUE_WALK;
    });
    // Siblings come in name order, but the contents of a directory come before its next sibling:
    // a, a/x, a/y and then b.
    const std::vector<std::string> expected = {root,          root + "/a",   root + "/a/x",
                                               root + "/a/y", root + "/b",   root + "/c",
                                               root + "/d",   root + "/d/e", root + "/d/e/z"};
    EXPECT_EQ(paths(seen), expected);
    const std::vector<unsigned int> depths = {0, 1, 2, 2, 1, 1, 1, 2, 3};
    for (size_t i = 0; i < seen.size() && i < depths.size(); ++i) {
        EXPECT_EQ(seen[i].depth, depths[i]) << seen[i].path;
    }
    // Index 5 is root/c in the order above.
    EXPECT_EQ(seen[5].type, FileInfo::SYMBOLIC_LINK);  // not followed
    // The target is the text stored in the link, not the path it resolves to.
    EXPECT_EQ(targets, std::vector<std::string>{"a"});
    // The root counts as an entry too: one root, four entries in it, two in a, then e and z.
    EXPECT_EQ(report.visited, 9u);
    EXPECT_TRUE(report.isComplete());
    EXPECT_FALSE(report.stopped);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DirectoryWalkTest, UnsortedEveryDirectoryComesBeforeWhatItHolds) {
    std::vector<Seen> seen = walk(WalkOptions());
    std::vector<std::string> all = paths(seen);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0], root);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& path = all[i];
        // Cutting at the last slash turns root/a/x into root/a. For the root itself the result
        // lies outside the walk, which is why it is skipped next.
        const std::string parent = path.substr(0, path.rfind('/'));
        if (path == root) continue;
        auto at = std::find(all.begin(), all.end(), parent);
        ASSERT_NE(at, all.end()) << path;
        EXPECT_LT(at - all.begin(), static_cast<long>(i)) << path;
        // Pre-order: everything between the parent and this entry lies
        // below the parent.
        for (auto between = at + 1; between != all.begin() + static_cast<long>(i); ++between) {
            // The slash belongs to the comparison: without it a sibling such as root/ab would pass
            // as lying below root/a. An order like a, b, a/x fails here, because b stands between
            // a and its entry.
            EXPECT_EQ(between->compare(0, parent.size() + 1, parent + "/"), 0) << *between;
        }
    }
}

TEST_F(DirectoryWalkTest, FollowedLinksAreEnteredAndLoopsReported) {
    // The link lies in root/d/e, so ".." is root/d, a directory the walk is inside of when it
    // meets the link.
    ASSERT_EQ(::symlink("..", (root + "/d/e/up").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (root + "/broken").c_str()), 0);
    WalkOptions options;
    options.followLinks = true;
    options.sorted = true;
    WalkReport report;
    std::vector<Seen> seen = walk(options, &report);
    std::vector<std::string> all = paths(seen);
    // The link to a is walked as a directory, the broken link described
    // itself, and the link back up is a loop.
    EXPECT_NE(std::find(all.begin(), all.end(), root + "/c/x"), all.end());
    auto broken = std::find(all.begin(), all.end(), root + "/broken");
    ASSERT_NE(broken, all.end());
    EXPECT_EQ(seen[static_cast<size_t>(broken - all.begin())].type, FileInfo::SYMBOLIC_LINK);
    // The looping link is reported and never shown to the visitor.
    EXPECT_EQ(std::find(all.begin(), all.end(), root + "/d/e/up"), all.end());
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.failedPaths, std::vector<std::string>{root + "/d/e/up"});
    const std::string line =
        "WARN: Could not walk '" + root + "/d/e/up': the directory is already on the walk.";
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    // The walk finds the loop by comparing directories, yet gives the code the system uses for a
    // loop of links.
    EXPECT_EQ(Error::LastCode(), ELOOP);
}

TEST_F(DirectoryWalkTest, TheVisitorSkipsAndStops) {
    WalkOptions options;
    options.sorted = true;
    std::vector<Seen> skipped = walk(options, nullptr, [this](const WalkEntry& entry) {
        return entry.path == root + "/a" ? SKIP_DIRECTORY : CONTINUE_WALK;
    });
    EXPECT_EQ(std::count_if(skipped.begin(), skipped.end(),
                            [this](const Seen& s) { return s.path == root + "/a/x"; }),
              0);
    // Nine entries less a/x and a/y; the skipped directory itself was visited.
    EXPECT_EQ(skipped.size(), 7u);
    WalkReport report;
    std::vector<Seen> stopped = walk(options, &report, [this](const WalkEntry& entry) {
        return entry.path == root + "/b" ? STOP_WALK : CONTINUE_WALK;
    });
    EXPECT_EQ(stopped.back().path, root + "/b");
    // Sorted, the walk gets through root, a, a/x, a/y and b, and nothing follows the entry that
    // stopped it.
    EXPECT_EQ(stopped.size(), 5u);
    EXPECT_TRUE(report.stopped);
    // Stopping is the visitor's choice and not a failure, so the report still counts as complete.
    EXPECT_TRUE(report.isComplete());
}

TEST_F(DirectoryWalkTest, MissingRootAndNoVisitorFail) {
    const std::string missing = dir / "missing";
    WalkReport report;
    EXPECT_FALSE(Directory::Walk(
        missing, [](const WalkEntry&) { return CONTINUE_WALK; }, WalkOptions(), &report));
    EXPECT_EQ(report.failedPaths, std::vector<std::string>{missing});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not walk '" + missing + "'. " +
                                                    errorText(ENOENT)});
    EXPECT_EQ(Error::LastCode(), ENOENT);
    // The root exists, so the empty visitor is the one reason left for the refusal.
    EXPECT_FALSE(Directory::Walk(root, WalkVisitor()));
    EXPECT_EQ(Error::LastCode(), EINVAL);
    // A root that is a file is visited alone.
    std::vector<std::string> seen;
    EXPECT_TRUE(Directory::Walk(root + "/b", [&seen](const WalkEntry& entry) {
        seen.push_back(entry.path);
        return CONTINUE_WALK;
    }));
    EXPECT_EQ(seen, std::vector<std::string>{root + "/b"});
}

// An unreadable directory is reported and the walk goes on (as root every
// directory is readable: the child drops to an unprivileged id).
ZOLVI_CHILD_SCENARIO(walk_unreadable_directory) {
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string root = dir / "root";
    if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir((root + "/locked").c_str(), 0755) != 0) {
        return 80;
    }
    writeText(root + "/locked/hidden", "h");
    writeText(root + "/visible", "v");
    // Listing a directory needs read permission on it, so "hidden" cannot be found, while "locked"
    // itself can still be described through its parent.
    if (::chmod((root + "/locked").c_str(), 0) != 0) return 81;
    test::LogCapture log;
    WalkReport report;
    unsigned long long count = 0;
    const bool whole = Directory::Walk(
        root,
        [&count](const WalkEntry&) {
            ++count;
            return CONTINUE_WALK;
        },
        WalkOptions(), &report);
    ::chmod((root + "/locked").c_str(), 0700);
    const std::string line = "WARN: Could not walk '" + root + "/locked'. " + errorText(EACCES);
    // Three entries are counted: root, locked and visible. The locked directory is shown to the
    // visitor before the attempt to list it fails, so it counts as visited and as failed.
    if (whole || count != 3 || report.failed != 1 ||
        log.lines() != std::vector<std::string>{line}) {
        std::printf("whole %d count %llu failed %llu\n", whole, count, report.failed);
        return 1;
    }
    return 0;
}

TEST(DirectoryWalkAccessTest, AnUnreadableDirectoryIsReportedAndTheWalkGoesOn) {
    test::ChildResult child = test::runChild("walk_unreadable_directory");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// 1,100 levels under a limit of 64 descriptors, walked and then removed.
ZOLVI_CHILD_SCENARIO(walk_and_remove_deep_low_limit) {
    const int kLevels = 1100;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    std::string path = dir / "deep";
    if (::mkdir(path.c_str(), 0755) != 0) return 80;
    for (int level = 0; level < kLevels; ++level) {
        // Each level adds two characters, so the deepest path is some 2,200 long and stays below
        // the 4,096 that Linux accepts in one call.
        path += "/d";
        if (::mkdir(path.c_str(), 0755) != 0) return 81;
    }
    writeText(path + "/leaf", "bottom");
    // Set after the tree is built. The lowered hard limit holds for the rest of the process, and
    // an unprivileged one cannot raise it again, so this needs a child of its own. A walk that
    // kept one descriptor open for each level would fail after about 60.
    const struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 82;
    unsigned int deepest = 0;
    WalkReport report;
    if (!Directory::Walk(
            dir / "deep",
            [&deepest](const WalkEntry& entry) {
                deepest = std::max(deepest, entry.depth);
                return CONTINUE_WALK;
            },
            WalkOptions(), &report)) {
        return 1;
    }
    // "deep" has depth 0 and the directories below it 1 to 1,100, so the leaf is at 1,101. The
    // visited entries are those 1,101 directories and the leaf, 1,102 in all.
    if (deepest != kLevels + 1 || report.visited != kLevels + 2) return 2;
    RemoveReport removal;
    if (!Directory::RemoveTree(dir / "deep", RemoveOptions(), &removal)) return 3;
    // Everything the walk visited has to be removed, the top directory included. The return values
    // 1 to 4 tell which step went wrong.
    if (removal.removed != kLevels + 2 || test::exists(dir / "deep")) return 4;
    return 0;
}

TEST(DirectoryWalkDepthTest, DeeperThanTheDescriptorLimitForWalkAndRemove) {
    test::ChildResult child = test::runChild("walk_and_remove_deep_low_limit", {}, 240);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
