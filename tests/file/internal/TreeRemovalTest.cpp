// The recursive remove cannot be led out of its tree: a directory swapped
// for a link after it was listed is removed as the link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file/file_platform.h"
#include "file/file_test_support.h"

namespace zolvi {
namespace base {
namespace {

TEST(TreeRemovalTest, ADirectorySwappedForALinkIsRemovedAsTheLink) {
    test::TempDir dir;
    const std::string tree = dir / "tree";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    test::writeText(outside + "/precious", "p");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    for (const char* name : {"/a", "/b", "/c"}) {
        ASSERT_EQ(::mkdir((tree + name).c_str(), 0755), 0);
        test::writeText(tree + name + "/file", "f");
    }
    detail::TreeRemoval removal;
    bool swapped = false;
    // Once the top is listed, every subdirectory but the first one entered
    // becomes a link to the outside directory.
    removal.onDirectoryRead = [&](const std::string& path) {
        if (path == tree || swapped) return;
        swapped = true;
        for (const char* name : {"/a", "/b", "/c"}) {
            const std::string other = tree + name;
            if (other == path) continue;
            ASSERT_EQ(::unlink((other + "/file").c_str()), 0);
            ASSERT_EQ(::rmdir(other.c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), other.c_str()), 0);
        }
    };
    removal.run(tree);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(removal.failed, 0u);
    EXPECT_FALSE(test::exists(tree));
    EXPECT_EQ(test::readText(outside + "/precious"), "p");
}

TEST(TreeRemovalTest, AParentReopenedFromItsChildMustBeTheSameDirectory) {
    // Deeper than the descriptors kept open, with the chain moved under a
    // new parent on the way down: the remove stops (ESTALE) rather than
    // continue in a directory it was not asked to remove.
    test::TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    std::string path = tree;
    const size_t levels = detail::TreeRemoval::kKeptOpen + 4;
    for (size_t level = 0; level < levels; ++level) {
        path += "/d";
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    detail::TreeRemoval removal;
    int stale = 0;
    removal.onFailure = [&stale](const detail::TreeRemoval::Failure& failure) {
        if (failure.error == ESTALE) ++stale;
    };
    bool moved = false;
    removal.onDirectoryRead = [&](const std::string& entered) {
        if (moved || entered != path) return;
        moved = true;
        // The second level (closed by now) is moved away under another
        // parent: its child's ".." is no longer the directory the remove
        // left behind.
        ASSERT_EQ(::rename((tree + "/d/d").c_str(), (elsewhere + "/d").c_str()), 0);
    };
    removal.run(tree);
    EXPECT_TRUE(moved);
    EXPECT_EQ(stale, 1);
    EXPECT_TRUE(test::exists(tree + "/d"));
    EXPECT_TRUE(test::exists(elsewhere));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
