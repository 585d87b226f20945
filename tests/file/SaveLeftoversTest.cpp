// What killed saves leave behind, and how the next save (or
// SaveFile::RemoveLeftovers) removes it without touching a live save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "file/save_kill_loop.h"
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
using test::readText;
using test::writeText;

// Holds an open-file-description lock on `path`, as a live saver does.
class LiveSaver {
  public:
    explicit LiveSaver(const std::string& path) {
        _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        _locked = _fd >= 0 && ::fcntl(_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~LiveSaver() { end(); }
    bool locked() const { return _locked; }
    // The process of the saver ends: its lock goes with its descriptor.
    void end() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
    bool _locked = false;
};

class SaveLeftoversTest : public ::testing::Test {
  protected:
    void SetUp() override { writeText(target, "old"); }

    test::TempDir dir;
    const std::string target = dir / "settings.conf";
};

// The kill loop: children save the file again and again and are killed at
// random moments, a few hundred times. The target is always whole; what the
// kills left is gone once the next save has run.
TEST_F(SaveLeftoversTest, KilledSavesLeaveNothingOnceTheNextSaveHasRun) {
    const test::KillLoopResult result = test::RunSaveKillLoop(target, "old", 500, 4000, 20.0);
    EXPECT_GE(result.kills, 100);
    EXPECT_EQ(result.tornTargets, 0);
    const std::vector<std::string> before = test::entryNames(dir.path());
    RecordProperty("kills", result.kills);
    RecordProperty("leftovers", static_cast<int>(before.size()) - 1);
    ASSERT_TRUE(File::Save(target, "new", 3));
    EXPECT_EQ(test::entryNames(dir.path()), std::vector<std::string>{"settings.conf"});
    EXPECT_EQ(readText(target), "new");
}

TEST_F(SaveLeftoversTest, OnlyUnlockedTemporariesOfTheTargetGo) {
    const std::string dead = dir / ".settings.conf.Ab3dEf9h";
    const std::string live = dir / ".settings.conf.Zz9Yy8Xx";
    writeText(dead, "left by a killed save");
    LiveSaver saver(live);
    ASSERT_TRUE(saver.locked());
    // Names that are not temporaries of the target, or not regular files.
    const std::vector<std::string> others = {".settings.conf.short",    ".settings.conf.Ab3dEf9h1",
                                             ".settings.conf.Ab3d-f9h", ".other.conf.Ab3dEf9h",
                                             "settings.conf.Ab3dEf9h",  ".settings.conf.Dir12345",
                                             ".settings.conf.Link1234"};
    for (const std::string& name : others) {
        if (name == ".settings.conf.Dir12345") {
            ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
        } else if (name == ".settings.conf.Link1234") {
            ASSERT_EQ(::symlink("settings.conf", (dir / name).c_str()), 0);
        } else {
            writeText(dir / name, "keep");
        }
    }

    unsigned int removed = 99;
    EXPECT_TRUE(SaveFile::RemoveLeftovers(target, &removed));
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(exists(dead));
    EXPECT_TRUE(exists(live));
    for (const std::string& name : others) EXPECT_TRUE(exists(dir / name)) << name;

    // A save leaves a live saver's temporary alone, and removes it once
    // its saver is gone.
    ASSERT_TRUE(File::Save(target, "new", 3));
    EXPECT_TRUE(exists(live));
    saver.end();
    ref_ptr<SaveFile> save = new SaveFile;
    ASSERT_TRUE(save->open(target));
    EXPECT_FALSE(exists(live));
    save->cancel();
    for (const std::string& name : others) EXPECT_TRUE(exists(dir / name)) << name;
    EXPECT_EQ(readText(target), "new");
}

TEST_F(SaveLeftoversTest, TheLeftoversOfALinkedTargetAreBesideTheFile) {
    const std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    writeText(real + "/data", "old");
    const std::string link = dir / "data";
    ASSERT_EQ(::symlink("real/data", link.c_str()), 0);
    writeText(real + "/.data.AAAAAAAA", "left");
    writeText(dir / ".data.BBBBBBBB", "not beside the file");
    ASSERT_TRUE(File::Save(link, "new", 3));
    EXPECT_FALSE(exists(real + "/.data.AAAAAAAA"));
    EXPECT_TRUE(exists(dir / ".data.BBBBBBBB"));
    EXPECT_EQ(readText(real + "/data"), "new");
}

TEST_F(SaveLeftoversTest, LongNamesAreMatchedAsTheyWereCut) {
    const std::string name(250, 'n');
    const std::string path = dir / name;
    writeText(path, "old");
    // The temporary keeps 245 bytes of the name.
    const std::string leftover = dir / ("." + name.substr(0, 245) + ".AbCdEfGh");
    writeText(leftover, "left");
    ASSERT_TRUE(exists(leftover));
    ASSERT_TRUE(File::Save(path, "new", 3));
    EXPECT_FALSE(exists(leftover));
}

TEST_F(SaveLeftoversTest, RemoveLeftoversOfAMissingDirectoryFails) {
    test::LogCapture log;
    const std::string missing = dir / "missing/settings.conf";
    unsigned int removed = 7;
    EXPECT_FALSE(SaveFile::RemoveLeftovers(missing, &removed));
    EXPECT_EQ(removed, 0u);
    const std::string line =
        "WARN: Could not remove the leftovers of '" + missing + "'. " + errorText(ENOENT);
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(Error::LastCode(), ENOENT);
    // Nothing to remove is no failure.
    EXPECT_TRUE(SaveFile::RemoveLeftovers(target, nullptr));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
