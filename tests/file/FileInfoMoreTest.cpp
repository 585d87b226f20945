// What FileInfo tells beyond type, size, mode and owner: link text, hard
// link count, identity and the access and change times; and Path::ReadLink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::writeText;

// Each test gets its own directory and log capture, because the framework builds a new fixture
// object for each one.
class FileInfoMoreTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(FileInfoMoreTest, LinksIdentityAndTimes) {
    const std::string file = dir / "file";
    writeText(file, "abc");
    // A hard link adds a second name to the same inode, which is why the link count below is 2 and
    // both names share one identity.
    ASSERT_EQ(::link(file.c_str(), (dir / "second").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir / "relative").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", (dir / "dangling").c_str()), 0);
    // The first entry is the access time and the second the modification time. 1000000000 s plus
    // 250000000 ns is 1000000000250000 microseconds, or 1000000000250 milliseconds.
    const struct timespec times[2] = {{1000000000, 250000000}, {1100000000, 750000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat info;
    // Both link() and utimensat() move the change time, so this reference stat must come after
    // them, or the change time compared below would be stale.
    ASSERT_EQ(::stat(file.c_str(), &info), 0);

    const FileInfo described = Path::GetInfo(file);
    EXPECT_EQ(described.getLinkCount(), 2u);
    EXPECT_EQ(described.getInode(), static_cast<unsigned long long>(info.st_ino));
    // An inode number is unique only within one device, so identity needs both values.
    EXPECT_EQ(described.getDevice(), static_cast<unsigned long long>(info.st_dev));
    EXPECT_EQ(described.getAccessTimeMicro(), 1000000000250000LL);
    EXPECT_EQ(described.getAccessTimeMillis(), 1000000000250LL);
    EXPECT_EQ(described.getModificationTimeMicro(), 1100000000750000LL);
    EXPECT_EQ(described.getChangeTimeMicro(),
              info.st_ctim.tv_sec * 1000000LL + info.st_ctim.tv_nsec / 1000);
    // Plain division is enough because this time lies after 1970; a negative time would be rounded
    // towards zero.
    EXPECT_EQ(described.getChangeTimeMillis(), described.getChangeTimeMicro() / 1000);
    EXPECT_EQ(described.getLinkTarget(), "");
    // Two names, one file.
    const FileInfo twin = Path::GetInfo(dir / "second");
    EXPECT_EQ(twin.getInode(), described.getInode());
    EXPECT_EQ(twin.getDevice(), described.getDevice());
    // Followed, a link is its file; described itself, it carries its text.
    EXPECT_EQ(Path::GetInfo(dir / "relative").getInode(), described.getInode());
    EXPECT_EQ(Path::GetInfo(dir / "relative").getLinkTarget(), "");
    EXPECT_EQ(Path::GetLinkInfo(dir / "relative").getLinkTarget(), "file");
    EXPECT_EQ(Path::GetLinkInfo(dir / "dangling").getLinkTarget(), "/nowhere/at/all");
    // The symbolic link is a file of its own with its own inode, unlike the hard link above.
    EXPECT_NE(Path::GetLinkInfo(dir / "relative").getInode(), described.getInode());
    // An open file is described as well.
    ref_ptr<File> open = new File;
    ASSERT_TRUE(open->open(file, File::READ));
    EXPECT_EQ(open->getInfo().getInode(), described.getInode());
    EXPECT_EQ(open->getInfo().getLinkCount(), 2u);
    // Nothing of it for what does not exist.
    const FileInfo missing = Path::GetInfo(dir / "missing");
    EXPECT_EQ(missing.getInode(), 0u);
    EXPECT_EQ(missing.getLinkCount(), 0u);
    EXPECT_EQ(missing.getAccessTimeMicro(), 0);
    // Reading the log last covers every query above, the missing path included.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileInfoMoreTest, ReadLinkGivesTheTextOrFails) {
    const std::string file = dir / "file";
    writeText(file, "x");
    // Creating a link does not resolve its text, so one 3000-character name is accepted here
    // although no such file could be opened.
    const std::string longText(3000, 'l');  // longer than a first guess
    ASSERT_EQ(::symlink(longText.c_str(), (dir / "long").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    EXPECT_EQ(Path::ReadLink(dir / "link"), "file");
    EXPECT_EQ(Path::ReadLink(dir / "long"), longText);
    EXPECT_TRUE(log.lines().empty());

    struct Case {
        std::string path;
        int code;
        std::string line;
    };
    // The two failures are worded differently: EINVAL gets a sentence of its own, while ENOENT is
    // followed by the system's error text.
    const std::vector<Case> cases = {
        {file, EINVAL, "WARN: Could not read the link '" + file + "': it is not a symbolic link."},
        {dir / "missing", ENOENT,
         "WARN: Could not read the link '" + (dir / "missing") + "'. " + errorText(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Path::ReadLink(c.path), "");
        // Exactly one line is expected in each round, so the loop relies on lines() handing over
        // only what was logged since the last call.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Error::LastCode(), c.code);
        EXPECT_EQ(Error::LastMessage(), c.line);
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
