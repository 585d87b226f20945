// File metadata: Path::GetInfo, Path::GetLinkInfo and File::getInfo for
// every type of file, the figures they give, and how a failed query differs
// from a missing file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileInfo.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::writeText;

// Gives the types as text so that a failed comparison prints names instead of numbers. A new type
// needs a case here: two unlisted values would both become "?" and compare as equal.
const char* typeName(FileInfo::Type type) {
    switch (type) {
        case FileInfo::UNKNOWN:
            return "UNKNOWN";
        case FileInfo::NOT_FOUND:
            return "NOT_FOUND";
        case FileInfo::REGULAR_FILE:
            return "REGULAR_FILE";
        case FileInfo::DIRECTORY:
            return "DIRECTORY";
        case FileInfo::SYMBOLIC_LINK:
            return "SYMBOLIC_LINK";
        case FileInfo::OTHER:
            return "OTHER";
    }
    return "?";
}

// Builds one directory holding a file of each kind, which the tests then query by path or through
// an open File. The links have relative texts, resolved against the directory they lie in, so they
// work wherever the temporary directory is.
class FileInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ten bytes; the size checks in the later tests count on this length.
        writeText(file, "0123456789");
        ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
        // mkdir() applies the umask to its mode, so chmod() sets exactly 0750, which the mode test
        // compares.
        ASSERT_EQ(::chmod(sub.c_str(), 0750), 0);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
        ASSERT_EQ(::symlink("file", link.c_str()), 0);
        ASSERT_EQ(::symlink("sub", dirLink.c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
        // The link names itself, so following it can never end and the system reports ELOOP.
        ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
        // A socket in the file system.
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path is a short fixed array. Strictly less leaves room for the closing NUL, so
        // snprintf() cannot cut the path.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        // bind() is what creates the socket's name in the file system; nothing needs to listen or
        // connect.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { ::close(listener); }

    // Must stay ahead of the paths below: members are initialised in the order of declaration, and
    // each path is built from dir.
    test::TempDir dir;
    test::LogCapture log;
    const std::string file = dir / "file";
    const std::string sub = dir / "sub";
    const std::string fifo = dir / "fifo";
    const std::string link = dir / "link";
    const std::string dirLink = dir / "dir-link";
    const std::string dangling = dir / "dangling";
    const std::string loop = dir / "loop";
    const std::string socketPath = dir / "socket";
    // TearDown() also runs when SetUp() stops early; close(-1) then merely fails instead of
    // closing some other descriptor.
    int listener = -1;
};

TEST_F(FileInfoTest, EveryTypeWithAndWithoutFollowingTheLastLink) {
    struct Case {
        std::string path;
        FileInfo::Type followed;  // GetInfo
        FileInfo::Type itself;    // GetLinkInfo
    };
    // Each row gives the type with the last link followed, then without. They differ only where
    // the path ends in a link: dangling is NOT_FOUND when followed, yet a SYMBOLIC_LINK itself.
    const Case cases[] = {
        {file, FileInfo::REGULAR_FILE, FileInfo::REGULAR_FILE},
        {sub, FileInfo::DIRECTORY, FileInfo::DIRECTORY},
        {sub + "/", FileInfo::DIRECTORY, FileInfo::DIRECTORY},
        {fifo, FileInfo::OTHER, FileInfo::OTHER},
        {socketPath, FileInfo::OTHER, FileInfo::OTHER},
        {"/dev/null", FileInfo::OTHER, FileInfo::OTHER},
        {link, FileInfo::REGULAR_FILE, FileInfo::SYMBOLIC_LINK},
        {dirLink, FileInfo::DIRECTORY, FileInfo::SYMBOLIC_LINK},
        {dirLink + "/", FileInfo::DIRECTORY, FileInfo::DIRECTORY},  // "/" follows
        {dangling, FileInfo::NOT_FOUND, FileInfo::SYMBOLIC_LINK},
        {dir / "missing", FileInfo::NOT_FOUND, FileInfo::NOT_FOUND},
        {dir / "missing/below", FileInfo::NOT_FOUND, FileInfo::NOT_FOUND},
        {file + "/below", FileInfo::NOT_FOUND, FileInfo::NOT_FOUND},  // ENOTDIR
        {"", FileInfo::NOT_FOUND, FileInfo::NOT_FOUND},
    };
    // Starts from a known state, so the code of 0 at the end shows that no query in the loop set
    // an error.
    Error::Clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FileInfo followed = Path::GetInfo(c.path);
        const FileInfo itself = Path::GetLinkInfo(c.path);
        EXPECT_STREQ(typeName(followed.getType()), typeName(c.followed));
        EXPECT_STREQ(typeName(itself.getType()), typeName(c.itself));
        EXPECT_EQ(followed.exists(), c.followed != FileInfo::NOT_FOUND);
        EXPECT_EQ(followed.isRegularFile(), c.followed == FileInfo::REGULAR_FILE);
        EXPECT_EQ(followed.isDirectory(), c.followed == FileInfo::DIRECTORY);
        EXPECT_EQ(itself.isSymbolicLink(), c.itself == FileInfo::SYMBOLIC_LINK);
        // The figures of a missing file must be zero, not left over or undefined.
        if (!followed.exists()) {
            EXPECT_EQ(followed.getSize(), 0u);
            EXPECT_EQ(followed.getMode(), 0u);
            EXPECT_EQ(followed.getModificationTimeMicro(), 0);
        }
    }
    // Missing paths are answers: nothing logged, Error left alone.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(Error::LastCode(), 0);
}

TEST_F(FileInfoTest, FailedQueriesAreUnknownWithTheirLine) {
    Error::Clear();
    const FileInfo looped = Path::GetInfo(loop);
    EXPECT_EQ(looped.getType(), FileInfo::UNKNOWN);
    EXPECT_FALSE(looped.exists());
    const std::string line = "WARN: Could not read the path information.  " + errorText(ELOOP);
    // This also empties the capture, so the count of one further down belongs to the overlong name
    // alone.
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(Error::LastCode(), ELOOP);
    EXPECT_EQ(Error::LastMessage(), line);
    // The link itself is there to describe.
    EXPECT_TRUE(Path::GetLinkInfo(loop).isSymbolicLink());

    // A name of 300 characters exceeds the usual limit of 255 for one path component. That is a
    // failed query, not a missing file, hence UNKNOWN.
    const std::string tooLong = dir / std::string(300, 'n');
    EXPECT_EQ(Path::GetInfo(tooLong).getType(), FileInfo::UNKNOWN);
    EXPECT_EQ(Error::LastCode(), ENAMETOOLONG);
    EXPECT_EQ(log.lines().size(), 1u);

    EXPECT_EQ(FileInfo().getType(), FileInfo::UNKNOWN);
}

TEST_F(FileInfoTest, SizeTimeModeAndOwner) {
    // A sparse file of 3 GiB and one byte: its size, not its blocks.
    const std::string sparse = dir / "sparse";
    // 3221225473 bytes do not fit a signed 32-bit number, so a narrowed size would show. The ULL
    // suffix keeps the shift itself from overflowing an int.
    const unsigned long long size = (3ULL << 30) + 1;
    writeText(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(Path::GetInfo(sparse).getSize(), size);

    // Times to the microsecond, one before 1970 as well.
    struct Time {
        long long seconds;
        long nanoseconds;
        long long micro;
        long long millis;
    };
    // Nanoseconds always count forward from the second, so {-2, 500000000} is -1.5 s. Rounding
    // goes down, not towards zero: {-1, 999000} is -999001 microseconds, or -999.001 ms, which
    // gives -1000 and not -999.
    const Time times[] = {
        {1700000000, 123456789, 1700000000123456LL, 1700000000123LL},
        {0, 0, 0, 0},
        {-2, 500000000, -1500000LL, -1500LL},
        {-1, 999999000, -1LL, -1LL},
        {-1, 999000, -999001LL, -1000LL},
    };
    for (const Time& t : times) {
        SCOPED_TRACE(t.micro);
        // UTIME_OMIT leaves the access time as it is; only the modification time is set.
        const struct timespec stamps[2] = {{0, UTIME_OMIT}, {t.seconds, t.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), stamps, 0), 0);
        const FileInfo info = Path::GetInfo(file);
        EXPECT_EQ(info.getModificationTimeMicro(), t.micro);
        EXPECT_EQ(info.getModificationTimeMillis(), t.millis);
    }

    // Every permission bit, set-id and sticky included.
    for (mode_t mode : {0u, 0644u, 0755u, 04755u, 02750u, 01777u, 07777u}) {
        SCOPED_TRACE(mode);
        // Without privileges, chmod() drops the set-group-id bit if the file's group is not one of
        // the caller's, so 02750 and 07777 count on the file having a group of the caller.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        // Equality also shows that getMode() leaves out the file type bits that st_mode carries.
        EXPECT_EQ(Path::GetInfo(file).getMode(), mode);
    }
    EXPECT_EQ(Path::GetInfo(sub).getMode(), 0750u);

    // A link describes itself: its own size is the length of its text.
    EXPECT_EQ(Path::GetLinkInfo(link).getSize(), 4u);  // "file"
    // The text "nowhere" has seven characters; the missing target plays no part.
    EXPECT_EQ(Path::GetLinkInfo(dangling).getSize(), 7u);
    EXPECT_EQ(Path::GetInfo(link).getSize(), 10u);  // the file

    struct stat own;
    // The expected owner is read before the chown() below changes it.
    ASSERT_EQ(::stat(file.c_str(), &own), 0);
    EXPECT_EQ(Path::GetInfo(file).getUID(), own.st_uid);
    EXPECT_EQ(Path::GetInfo(file).getGID(), own.st_gid);
    // Giving files to arbitrary ids needs root, so other users skip this part. All four ids
    // differ, so mixing up user and group, or link and file, would show.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65533), 0);
        ASSERT_EQ(::lchown(link.c_str(), 12345, 23456), 0);
        EXPECT_EQ(Path::GetInfo(file).getUID(), 65534u);
        EXPECT_EQ(Path::GetInfo(file).getGID(), 65533u);
        EXPECT_EQ(Path::GetInfo(link).getUID(), 65534u);  // the file's
        EXPECT_EQ(Path::GetLinkInfo(link).getUID(), 12345u);
        EXPECT_EQ(Path::GetLinkInfo(link).getGID(), 23456u);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileInfoTest, OpenFileIsDescribedEvenAfterItsNameIsGone) {
    ref_ptr<File> open = new File;
    Error::Clear();
    // A closed file logs nothing, yet Error still receives the code and the full message, which is
    // how a caller learns the reason.
    EXPECT_EQ(open->getInfo().getType(), FileInfo::UNKNOWN);  // closed: silent
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(Error::LastMessage(),
              "WARN: Could not get the file information. The file is not open");

    ASSERT_TRUE(open->open(file, File::READ | File::WRITE));
    // Changing the mode after opening shows that getInfo() asks the system at each call and does
    // not keep what it saw at open time.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    FileInfo info = open->getInfo();
    EXPECT_TRUE(info.isRegularFile());
    EXPECT_EQ(info.getSize(), 10u);
    EXPECT_EQ(info.getMode(), 0604u);
    EXPECT_EQ(info.getModificationTimeMicro(), Path::GetInfo(file).getModificationTimeMicro());

    // The open file, not the name: renamed, grown, removed.
    ASSERT_EQ(::rename(file.c_str(), (dir / "renamed").c_str()), 0);
    // The position is still 0, so "abc" replaces three of the ten bytes and the size stays 10.
    ASSERT_EQ(open->write("abc", 3), 3u);
    ASSERT_EQ(::unlink((dir / "renamed").c_str()), 0);
    EXPECT_EQ(open->getInfo().getSize(), 10u);  // written at the start
    unsigned long long end = 0;
    // Moves to the end first, so the next four bytes extend the file: 10 + 4 = 14.
    ASSERT_TRUE(open->seek(end, 2));
    ASSERT_EQ(open->write("tail", 4), 4u);
    EXPECT_EQ(open->getInfo().getSize(), 14u);
    EXPECT_FALSE(Path::GetInfo(file).exists());

    ref_ptr<File> directory = new File;
    // Opened for reading only, since the system refuses to open a directory for writing.
    ASSERT_TRUE(directory->open(sub, File::READ));
    EXPECT_TRUE(directory->getInfo().isDirectory());
    EXPECT_TRUE(log.lines().empty());
}

// Whether a directory may be searched is seen only without root's
// privileges: the child drops to an unprivileged id and prints mismatches.
ZOLVI_CHILD_SCENARIO(file_info_unprivileged) {
    // Codes 78 to 81 tell which step of the preparation failed. Dropping root comes before the
    // directory is made, so that it belongs to the unprivileged id.
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string locked = dir / "locked";
    if (::mkdir(locked.c_str(), 0755) != 0) return 80;
    writeText(locked + "/inside", "x");
    // Taking away all permissions must come after writing the file inside, which would no longer
    // be reachable.
    if (::chmod(locked.c_str(), 0) != 0) return 81;
    test::ScenarioChecks check;
    {
        test::LogCapture log;
        Error::Clear();
        const FileInfo inside = Path::GetInfo(locked + "/inside");
        check(inside.getType() == FileInfo::UNKNOWN, "a file in a locked directory is UNKNOWN");
        check(Error::LastCode() == EACCES, "with EACCES");
        const std::string line = "WARN: Could not read the path information.  " + errorText(EACCES);
        check(log.lines() == std::vector<std::string>{line}, "and its line");
        // Describing the directory itself needs search permission only on its parents, so mode 0
        // does not stand in the way.
        check(Path::GetLinkInfo(locked).isDirectory(), "the locked directory itself is described");
        check(Path::GetInfo(locked).getMode() == 0, "with its mode");
    }
    ::chmod(locked.c_str(), 0700);
    // The number of failed checks becomes the exit code, so 0 means that all of them held.
    return check.failures();
}

TEST(FileInfoAccessTest, AnUnsearchableDirectoryGivesUnknownNotMissing) {
    test::ChildResult child = test::runChild("file_info_unprivileged");
    // On failure the child's own output is added to the message, since its mismatches are printed
    // there and not reported by this process.
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace base
}  // namespace zolvi
