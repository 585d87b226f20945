// Saving a file as a whole: SaveFile and File::Save. Readers see the old
// content or the new one; an abandoned, failed or killed save leaves the old
// file and no temporary.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::permissions;
using test::readText;
using test::writeText;

std::vector<std::string> names(const std::string& path) { return test::entryNames(path); }

ino_t inodeOf(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

int currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

class SaveFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeText(target, "old content");
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }

    test::TempDir dir;
    test::LogCapture log;
    const std::string target = dir / "settings.conf";
};

TEST_F(SaveFileTest, SaveReplacesTheFileAsAWholeAndKeepsItsMode) {
    // A reader that has the old file open keeps reading the old content: the
    // new content is a new file renamed over the name, not written into it.
    ref_ptr<File> reader = new File;
    ASSERT_TRUE(reader->open(target, File::READ));
    const ino_t before = inodeOf(target);

    const std::string content = "new content, longer than the old one";
    EXPECT_TRUE(File::Save(target, content.data(), content.size()));
    EXPECT_EQ(readText(target), content);
    EXPECT_EQ(permissions(target), 0640);
    EXPECT_NE(inodeOf(target), before);
    char old[32] = {};
    EXPECT_EQ(test::readFully(reader.get(), old, 11), 11u);
    EXPECT_EQ(std::string(old), "old content");

    // A new file, and an empty one.
    const std::string fresh = dir / "fresh";
    EXPECT_TRUE(File::Save(fresh, "abc", 3));
    EXPECT_EQ(readText(fresh), "abc");
    EXPECT_EQ(permissions(fresh), 0666 & ~currentUmask());
    EXPECT_TRUE(File::Save(target, nullptr, 0));
    EXPECT_EQ(readText(target), "");
    EXPECT_EQ(permissions(target), 0640);

    // Nothing but the two files is left in the directory.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"fresh", "settings.conf"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SaveFileTest, ArchiveWritesReachTheFileOnlyAtCommit) {
    ref_ptr<SaveFile> save = new SaveFile;
    EXPECT_FALSE(save->isOpened());
    ASSERT_TRUE(save->open(target));
    EXPECT_TRUE(save->isOpened());
    EXPECT_EQ(save->getPathName(), target);
    EXPECT_EQ(save->getAvailable(), 0u);

    // Small writes (gathered in memory) and large ones (written through).
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string piece = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(save->write(piece.data(), static_cast<unsigned int>(piece.size())), piece.size());
        expected += piece;
    }
    const std::string large(300000, 'L');
    ASSERT_EQ(save->write(large.data(), static_cast<unsigned int>(large.size())), large.size());
    expected += large;
    ASSERT_EQ(save->write("end", 3), 3u);
    expected += "end";

    // Until the commit the old file is all there is to see.
    EXPECT_EQ(readText(target), "old content");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.conf"});

    EXPECT_TRUE(save->commit());
    EXPECT_FALSE(save->isOpened());
    EXPECT_EQ(readText(target), expected);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.conf"});
    EXPECT_TRUE(log.lines().empty());

    // Closed after the commit: quiet refusals.
    Error::Clear();
    EXPECT_EQ(save->write("x", 1), 0u);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not write file. The file is not open");
    EXPECT_FALSE(save->commit());
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not save the file. The file is not open");
    EXPECT_EQ(save->getPathName(), "");
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(readText(target), expected);
}

TEST_F(SaveFileTest, AbandonedSavesLeaveTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        void (*abandon)(ref_ptr<SaveFile>& save, const std::string& path);
    };
    const Case cases[] = {
        {"released without commit",
         [](ref_ptr<SaveFile>& save, const std::string&) { save = nullptr; }},
        {"cancelled",
         [](ref_ptr<SaveFile>& save, const std::string&) {
             save->cancel();
             EXPECT_FALSE(save->isOpened());
             EXPECT_FALSE(save->commit());
         }},
        {"opened again",
         [](ref_ptr<SaveFile>& save, const std::string& path) {
             ASSERT_TRUE(save->open(path));  // the first save is gone
             save->cancel();
         }},
        {"the last of two copies released",
         [](ref_ptr<SaveFile>& save, const std::string&) {
             ref_ptr<SaveFile> copy = new SaveFile(*save);
             save = nullptr;
             EXPECT_TRUE(copy->isOpened());
             copy = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ref_ptr<SaveFile> save = new SaveFile;
        ASSERT_TRUE(save->open(target));
        ASSERT_EQ(save->write("half of it", 10), 10u);
        std::string big(200000, 'b');  // some of it on the disk already
        ASSERT_EQ(save->write(big.data(), static_cast<unsigned int>(big.size())), big.size());
        c.abandon(save, target);
        EXPECT_EQ(readText(target), "old content");
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.conf"});
    }
    // The copy warnings of the last case only.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN: Copy constructor not implemented for Referenced objects"});
}

TEST_F(SaveFileTest, TargetsItAcceptsAndRefuses) {
    const std::string real = dir / "real";
    writeText(real, "real");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("planted", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    // Through a link to a file: the file is saved, the link stays.
    EXPECT_TRUE(File::Save(dir / "link", "via link", 8));
    EXPECT_EQ(readText(real), "via link");
    EXPECT_EQ(permissions(real), 0600);
    struct stat info;
    ASSERT_EQ(::lstat((dir / "link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(log.lines().empty());

    struct Case {
        std::string path;
        int code;
        std::string line;
    };
    const std::string saving = "WARN: Could not save '";
    const Case cases[] = {
        {dir / "dangling", EEXIST,
         saving + (dir / "dangling") + "': the target is a symbolic link to a missing file."},
        {dir / "sub", EISDIR, saving + (dir / "sub") + "'. " + errorText(EISDIR)},
        {dir / "fifo", EINVAL, saving + (dir / "fifo") + "': the target is not a regular file."},
        {"/dev/null", EINVAL, saving + "/dev/null': the target is not a regular file."},
        {dir / "no/such", ENOENT, saving + (dir / "no/such") + "'. " + errorText(ENOENT)},
        {dir / "new/", EISDIR, saving + (dir / "new/") + "'. " + errorText(EISDIR)},
        {"", ENOENT, saving + "'. " + errorText(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Error::Clear();
        EXPECT_FALSE(File::Save(c.path, "x", 1));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Error::LastCode(), c.code);
        EXPECT_EQ(Error::LastMessage(), c.line);
    }
    EXPECT_FALSE(exists(dir / "planted"));  // nothing made through the link
    EXPECT_FALSE(File::Save(target, nullptr, 5));
    EXPECT_EQ(log.lines(), std::vector<std::string>{saving + target + "': no data given."});
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"dangling", "fifo", "link", "real",
                                                           "settings.conf", "sub"}));

    // Reading is refused: a save is written only.
    ref_ptr<SaveFile> save = new SaveFile;
    ASSERT_TRUE(save->open(target));
    char c = 0;
    EXPECT_EQ(save->read(&c, 1), 0u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not read file.  " + errorText(EBADF)});
    EXPECT_EQ(Error::LastCode(), EBADF);
}

TEST_F(SaveFileTest, DescriptorsAreCloseOnExecAndGoneAfterTheSave) {
    const size_t before = test::OpenDescriptors().size();
    ref_ptr<SaveFile> save = new SaveFile;
    ASSERT_TRUE(save->open(target));
    const std::vector<test::OpenDescriptor> open = test::OpenDescriptors();
    EXPECT_EQ(open.size(), before + 2);  // the temporary and its directory
    for (const test::OpenDescriptor& descriptor : open) {
        if (descriptor.target.find(dir.path()) == 0) {
            EXPECT_TRUE(descriptor.closeOnExec) << descriptor.target;
        }
    }
    EXPECT_TRUE(save->commit());
    EXPECT_EQ(test::OpenDescriptors().size(), before);
}

TEST_F(SaveFileTest, OwnerAndSetIdBitsOfTheReplacedFileStay) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    ASSERT_EQ(::chown(target.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06750), 0);
    EXPECT_TRUE(File::Save(target, "new", 3));
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65533u);
    EXPECT_EQ(info.st_mode & 07777, 06750u);
    EXPECT_EQ(readText(target), "new");
}

// A save killed in the middle of its writes: the old file is intact and the
// temporary (which has no name on this file system) is gone with the
// process.
TEST_F(SaveFileTest, AProcessKilledInTheMiddleLeavesTheOldFile) {
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const std::string path = target;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ref_ptr<SaveFile> save = new SaveFile;
        if (!save->open(path)) ::_exit(2);
        std::string block(1 << 20, 'n');
        for (int i = 0; i < 8; ++i) {
            if (save->write(block.data(), static_cast<unsigned int>(block.size())) !=
                block.size()) {
                ::_exit(3);
            }
        }
        char c = 'r';
        if (!test::writeFully(ready[1], &c, 1)) ::_exit(4);
        // Waits to be killed (the parent never writes; bounded by its kill).
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(5);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    ASSERT_TRUE(test::readExactly(ready[0], &c, 1, 30000));
    EXPECT_EQ(readText(target), "old content");  // while the save is in the middle
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    ::close(hold[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(readText(target), "old content");
    EXPECT_EQ(permissions(target), 0640);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.conf"});
}

// Rights seen only without root's privileges. The child makes its files as
// root, then drops to an unprivileged id and prints every mismatch.
ZOLVI_CHILD_SCENARIO(save_unprivileged) {
    if (::geteuid() != 0) return 0;  // nothing to drop from: the cases need root to set up
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string locked = dir / "locked";
    const std::string foreign = dir / "foreign";
    const std::string readOnly = dir / "read-only";
    if (::mkdir(locked.c_str(), 0755) != 0) return 80;
    writeText(locked + "/writable", "old");
    writeText(foreign, "old");
    writeText(readOnly, "old");
    if (::chmod((locked + "/writable").c_str(), 0666) != 0 ||
        ::chmod(foreign.c_str(), 06777) != 0 || ::chmod(readOnly.c_str(), 0444) != 0 ||
        ::chown(dir.path().c_str(), 65534, 65534) != 0 ||
        ::chown(readOnly.c_str(), 65534, 65534) != 0) {
        return 81;
    }
    if (!test::dropToNobody()) return 78;
    test::ScenarioChecks check;
    test::LogCapture log;
    // A directory the process may not add to: no save, the file untouched.
    check(!File::Save(locked + "/writable", "new", 3), "no save in a locked directory");
    check(Error::LastCode() == EACCES, "EACCES");
    check(readText(locked + "/writable") == "old", "the file in it untouched");
    // A read-only file in a directory of its own: replaced, still read-only.
    check(File::Save(readOnly, "new", 3), "a read-only file is saved");
    check(readText(readOnly) == "new" && permissions(readOnly) == 0444, "and stays read-only");
    // Another user's file: the copy is the process's own, without set-id bits.
    check(File::Save(foreign, "new", 3), "another user's file is saved");
    struct stat info;
    check(::stat(foreign.c_str(), &info) == 0 && info.st_uid == 65534, "owned by the process");
    check(permissions(foreign) == 0777, "without its set-id bits");
    for (const std::string& line : log.lines()) std::printf("log: %s\n", line.c_str());
    return check.failures();
}

TEST(SaveFileAccessTest, RightsOfTheDirectoryAndTheFile) {
    test::ChildResult child = test::runChild("save_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
