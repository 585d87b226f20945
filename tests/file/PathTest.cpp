/*
 * Runs the static Path functions against string tables and a temporary directory, and checks the
 * warnings they log along with their results. ExtractPath and GetFileName are tested on text
 * alone, while IsDirectory and Copy work on real files, a link and a small tree. A LogCapture
 * stands in each test, and reading its lines also takes them, so an expectation covers what was
 * logged since the previous read. The order of calls and log checks therefore matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Path.h"

namespace zolvi {
namespace base {
namespace {

TEST(PathTest, ExtractPath) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"dir/sub/file.txt", "dir/sub/"},
        {"C:\\dir\\file.txt", "C:\\dir\\"},
        {"file.txt", ""},
        {"dir/", "dir/"},
        {"a\\b/c\\d", "a\\b/"},  // any "/" wins over every "\"
        {"", ""},
        {"/", "/"},
    };
    // Stays empty through the whole table: even an empty path, or one without a separator, gives
    // its answer without a warning.
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path::ExtractPath(c.path), c.expected);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(PathTest, GetFileName) {
    struct Case {
        const char* path;
        const char* expected;
        bool warns;
    };
    // Here a backslash is no separator, unlike in ExtractPath, so the Windows path comes back
    // whole. One trailing slash is passed over ("dir/sub/" gives "sub"); with no name left the
    // result is empty and a warning follows.
    const Case cases[] = {
        {"dir/sub/file.txt", "file.txt", false},
        {"dir/sub/", "sub", false},
        {"file.txt", "file.txt", false},
        {"C:\\dir\\file.txt", "C:\\dir\\file.txt", false},
        {"", "", true},
        {"/", "", true},
        {"//", "", true},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path::GetFileName(c.path), c.expected);
        std::vector<std::string> expected;
        // Exactly one line per failing case, so lines must not carry over from the case before.
        if (c.warns) expected.push_back("WARN: Could not get the file name. ");
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(PathTest, IsDirectory) {
    test::TempDir dir;
    test::writeText(dir / "file", "x");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
    test::LogCapture log;
    EXPECT_TRUE(Path::IsDirectory(dir.path()));
    EXPECT_TRUE(Path::IsDirectory(dir / "link"));  // links are followed
    EXPECT_FALSE(Path::IsDirectory(dir / "file"));
    EXPECT_TRUE(log.lines().empty());
    // A missing path also answers false, and the warning is what tells it from a plain file.
    EXPECT_FALSE(Path::IsDirectory(dir / "missing"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not read the path information.  " +
                                                    test::errorText(ENOENT)});
}

TEST(PathTest, CopyRunsTheFileOrTheTreeCopy) {
    test::TempDir dir;
    test::writeText(dir / "file", "content");
    ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
    test::writeText(dir / "tree/inner", "inner");
    test::LogCapture log;
    EXPECT_TRUE(Path::Copy(dir / "file", dir / "file-copy"));
    EXPECT_EQ(test::readText(dir / "file-copy"), "content");
    EXPECT_TRUE(Path::Copy(dir / "tree", dir / "tree-copy"));
    EXPECT_EQ(test::readText(dir / "tree-copy/inner"), "inner");
    EXPECT_TRUE(log.lines().empty());

    // A directory into an existing path is refused by the tree copy.
    EXPECT_FALSE(Path::Copy(dir / "tree", dir / "file"));
    // Taking the lines here leaves the capture empty for the missing source below.
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARN: Could not create the destination directory.  " + test::errorText(EEXIST));

    // A missing source: the directory test warns, then the file copy fails.
    EXPECT_FALSE(Path::Copy(dir / "missing", dir / "x"));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: Could not read the path information.  " + test::errorText(ENOENT),
                  "WARN: Could not copy '" + (dir / "missing") + "' to '" + (dir / "x") + "'. " +
                      test::errorText(ENOENT)}));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
