// Temporary files and directories: where they are made, their modes, and
// when they go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/TempFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::permissions;
using test::readText;
using test::writeText;

// Checks how long temporary files and directories live: they go with their last reference unless
// they were kept. Where a lifetime matters, the test saves the path, lets an inner block drop the
// references, and then looks at the disk by that path. The default directory depends on the
// environment, so a child process checks it and reports through its exit code. Failed creations
// are judged by the logged line and the error code together.
class TempFileTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    // Taking the lines also empties the capture, so a later check sees only what was logged since
    // the previous call.
    test::LogCapture log;
};

TEST_F(TempFileTest, AFileIsMadeOpenAndGoesWithItsLastHolder) {
    // The mask belongs to the whole process, so it is put back as soon as the file has been
    // created.
    const mode_t mask = ::umask(0);  // 0600 whatever the umask
    std::string path;
    {
        ref_ptr<TempFile> file = new TempFile;
        ASSERT_TRUE(file->create(dir.path(), "scratch-"));
        ::umask(mask);
        path = file->getPathName();
        // The 9 is the length of "/scratch-". The total of 15 checked next leaves six characters
        // after the prefix, which make the name unique.
        EXPECT_EQ(path.compare(0, dir.path().size() + 9, dir.path() + "/scratch-"), 0) << path;
        EXPECT_EQ(path.size(), dir.path().size() + 15);
        EXPECT_EQ(permissions(path), 0600);
        EXPECT_EQ(file->write("hello", 5), 5u);
        unsigned long long offset = 0;
        // The write left the position at byte 5; without going back to 0 the read would find the
        // end of the file.
        ASSERT_TRUE(file->seek(offset, 0));
        char text[5];
        EXPECT_EQ(test::readFully(file.get(), text, 5), 5u);
        // The buffer has no terminating zero, so the length must be given.
        EXPECT_EQ(std::string(text, 5), "hello");
        // A copy holds it too.
        ref_ptr<TempFile> copy = new TempFile(*file);
        // Drops the original while the copy still refers to the file, so the name must survive
        // this release.
        file = nullptr;
        EXPECT_TRUE(exists(path));
        log.lines();  // the copy's warning
        copy->close();
        EXPECT_TRUE(exists(path));  // closed, not gone
    }
    EXPECT_FALSE(exists(path));
    // Two of them never share a name.
    ref_ptr<TempFile> a = new TempFile;
    ref_ptr<TempFile> b = new TempFile;
    ASSERT_TRUE(a->create(dir.path()));
    ASSERT_TRUE(b->create(dir.path()));
    EXPECT_NE(a->getPathName(), b->getPathName());
    // A new create lets the old one go.
    const std::string first = a->getPathName();
    // The path was saved first because getPathName gives the new file's name after this call.
    ASSERT_TRUE(a->create(dir.path()));
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TempFileTest, KeptFilesAndDirectoriesStay) {
    std::string file;
    std::string directory;
    {
        ref_ptr<TempFile> temporary = new TempFile;
        ASSERT_TRUE(temporary->create(dir.path()));
        EXPECT_FALSE(temporary->isKept());
        temporary->keep();
        EXPECT_TRUE(temporary->isKept());
        temporary->write("kept", 4);
        file = temporary->getPathName();
        ref_ptr<TempDirectory> folder = new TempDirectory;
        ASSERT_TRUE(folder->create(dir.path()));
        folder->keep();
        directory = folder->getPath();
    }
    EXPECT_EQ(readText(file), "kept");
    EXPECT_TRUE(exists(directory));
}

TEST_F(TempFileTest, ADirectoryGoesWithAllItHoldsAndNothingOutside) {
    // The mask is restored right after the create, so the entries made inside the directory get
    // their usual modes.
    const mode_t mask = ::umask(077);
    const std::string outside = dir / "outside";
    writeText(outside, "precious");
    std::string path;
    {
        ref_ptr<TempDirectory> folder = new TempDirectory;
        EXPECT_FALSE(folder->isCreated());
        EXPECT_EQ(folder->getPath(), "");
        ASSERT_TRUE(folder->create(dir.path(), "work."));
        ::umask(mask);
        EXPECT_TRUE(folder->isCreated());
        path = folder->getPath();
        EXPECT_EQ(permissions(path), 0700);
        ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0755), 0);
        writeText(path + "/sub/file", "f");
        // Removal has to delete the link itself. Following it would destroy the file outside,
        // whose content is checked after the block.
        ASSERT_EQ(::symlink(outside.c_str(), (path + "/link").c_str()), 0);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(readText(outside), "precious");
    EXPECT_TRUE(log.lines().empty());
}

// TMPDIR names where they go by default (read in a fresh process).
ZOLVI_CHILD_SCENARIO(temp_file_tmpdir) {
    // Each return value marks one failed check, so the exit code alone tells the parent where the
    // child stopped.
    const char* where = ::getenv("ZOLVI_TEST_WHERE");
    if (!where) return 79;
    if (TempFile::GetDirectory() != where) return 1;
    ref_ptr<TempFile> file = new TempFile;
    if (!file->create()) return 2;
    // The 4 covers "/tmp", the separator and the start of the default prefix. With /tmp as the
    // directory, the path must begin with "/tmp/tmp".
    if (file->getPathName().compare(0, std::string(where).size() + 4,
                                    std::string(where) + "/tmp") != 0) {
        return 3;
    }
    ref_ptr<TempDirectory> folder = new TempDirectory;
    if (!folder->create() || folder->getPath().compare(0, std::string(where).size(), where) != 0) {
        return 4;
    }
    return 0;
}

TEST_F(TempFileTest, TmpdirNamesTheDefaultDirectory) {
    test::ChildResult child = test::runChild(
        "temp_file_tmpdir", {"TMPDIR=" + dir.path(), "ZOLVI_TEST_WHERE=" + dir.path()});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The second run expects /tmp, the default when TMPDIR is not set.
    child = test::runChild("temp_file_tmpdir", {"-TMPDIR", "ZOLVI_TEST_WHERE=/tmp"});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST_F(TempFileTest, FailuresSayWhere) {
    const std::string missing = dir / "missing";
    struct Case {
        std::string name;
        // Returns true when the creation fails. The object is a temporary, gone before the log is
        // read, so releasing one that created nothing must not add a line.
        std::function<bool()> fails;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"file in a missing directory", [&] { return !make_ref<TempFile>()->create(missing); },
         ENOENT,
         "WARN: Could not create a temporary file in '" + missing + "'. " + errorText(ENOENT)},
        {"directory in a missing directory",
         [&] { return !make_ref<TempDirectory>()->create(missing); }, ENOENT,
         "WARN: Could not create a temporary directory in '" + missing + "'. " + errorText(ENOENT)},
        {"a prefix with a slash", [&] { return !make_ref<TempFile>()->create(dir.path(), "a/b"); },
         EINVAL, "WARN: Could not create a temporary file: the prefix 'a/b' holds a '/'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must run before the log and the error are read, since it produces both.
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Error::LastCode(), c.code);
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
