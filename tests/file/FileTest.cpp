/*
 * Exercises File against a real file system, checking what a call returns, what it leaves on disk
 * and what it logs. Tests built on the FileTest fixture work in its temporary directory and
 * compare captured log lines with exact texts, and descriptor leaks and sharing are read from the
 * process's own open descriptors. Cases that depend on missing privileges run in a child scenario,
 * which reports through its exit code and is started by name from an ordinary test. Reading the
 * captured lines also empties the capture, so the order of those reads decides which call a line
 * is charged to.
 */
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::readText;
using test::writeText;

// The descriptors of this process that are open on `path`, with their
// close-on-exec flag.
std::vector<bool> descriptorsOn(const std::string& path) {
    // One element is added per matching descriptor, so callers use the size as a count and the
    // elements as flags. An empty result means that nothing is open on the path.
    std::vector<bool> cloexec;
    for (const test::OpenDescriptor& open : test::OpenDescriptors()) {
        // Plain string equality: a descriptor whose target is spelled differently from the path is
        // not counted.
        if (open.target == path) cloexec.push_back(open.closeOnExec);
    }
    return cloexec;
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds during
// the walk. These extras are the same on each call, so a result is useful for comparison with
// another result, not as an absolute number.
size_t openDescriptorCount() {
    size_t count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (::readdir(fds)) ++count;
        ::closedir(fds);
    }
    return count;
}

// GoogleTest builds a new fixture for each test, so files and captured lines do not carry over
// from one test to the next. Members are destroyed in reverse order, so the capture ends before
// the directory object goes.
class FileTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(FileTest, OpenModes) {
    struct Case {
        const char* name;
        bool exists;
        unsigned int mode;
        bool opens;
        const char* write;    // written after a successful open ("" for none)
        // A null pointer here means that the file must not exist afterwards, which differs from
        // "", an existing but empty file.
        const char* content;  // content of the file afterwards
    };
    // Without TRUNCATE or APPEND a write starts at offset 0 and leaves the rest alone: "N" over
    // "old" gives "Nld". With APPEND, "+" lands behind it as "old+". In 0x201 the bit 0x200 is
    // dropped and 0x001 still opens the file, while a mode of 0 is refused.
    const Case cases[] = {
        {"read", true, File::READ, true, "", "old"},
        {"bits above the mask ignored", true, 0x201, true, "", "old"},
        {"read on a missing file", false, File::READ, false, "", nullptr},
        {"neither read nor write", true, 0, false, "", "old"},
        {"create", false, File::WRITE | File::CREATE, true, "new", "new"},
        {"exclusive create of an existing file", true, File::WRITE | File::CREATE | File::EXCL,
         false, "", "old"},
        {"truncate", true, File::WRITE | File::TRUNCATE, true, "", ""},
        {"append", true, File::WRITE | File::APPEND, true, "+", "old+"},
        {"buffered write", true, File::WRITE | File::BUFFERED, true, "N", "Nld"},
        {"runtime constants", true, 0x00002 /* APR_FOPEN_WRITE */, true, "x", "xld"},
    };
    // Numbers the files f0, f1 and so on, so a row that expects a missing file cannot meet one
    // left by an earlier row.
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("f" + std::to_string(i++));
        if (c.exists) writeText(path, "old");
        // A failed open is reported at DEBUG level, so the level has to admit such lines before
        // open is called.
        setNotifyLevel(DEBUG);
        ref_ptr<File> file = new File;
        EXPECT_EQ(file->open(path, c.mode), c.opens);
        EXPECT_EQ(file->isOpened(), c.opens);
        // Taking the lines empties the capture. Doing it right after the open keeps this row's
        // lines apart from those of the next row.
        std::vector<std::string> lines = log.lines();
        if (c.opens) {
            EXPECT_TRUE(lines.empty());
            std::string data = c.write;
            // Rows without data skip the write, so for the truncate row the empty content must
            // come from the open alone.
            if (!data.empty()) {
                EXPECT_EQ(file->write(data.data(), static_cast<unsigned int>(data.size())),
                          data.size());
            }
            // The close has to come before the content check below: in the buffered row the byte
            // may still sit in memory until then.
            file->close();
            EXPECT_FALSE(file->isOpened());
        } else {
            // An ASSERT rather than an EXPECT, because the next line indexes the first element.
            ASSERT_EQ(lines.size(), 1u);
            // rfind with position 0 matches only at the start, so this is a prefix test. The
            // system's error text after the prefix is left open, since the rows fail for different
            // reasons.
            EXPECT_EQ(lines[0].rfind("DEBUG: Could not open '" + path + "'. ", 0), 0u) << lines[0];
        }
        if (c.content) {
            EXPECT_EQ(readText(path), c.content);
        } else {
            EXPECT_FALSE(test::exists(path));
        }
    }
}

TEST_F(FileTest, FailedOpenLineAndReadOnlyWrite) {
    const std::string missing = dir / "missing";
    setNotifyLevel(DEBUG);
    ref_ptr<File> file = new File;
    EXPECT_FALSE(file->open(missing, File::READ));
    // Exactly one line is expected. It is also consumed here, so the check after the failed write
    // below sees the WARN line alone.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG: Could not open '" + missing + "'. " +
                                                    errorText(ENOENT)});

    // Opened for reading only (0x201: the high bit is dropped), a write fails.
    const std::string path = dir / "ro";
    writeText(path, "abc");
    ASSERT_TRUE(file->open(path, 0x201));
    // The descriptor has no write access, so the system answers EBADF. The failure shows as a
    // count of 0 plus a log line, not as an exception.
    EXPECT_EQ(file->write("x", 1), 0u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not write file.  " + errorText(EBADF)});
    EXPECT_EQ(readText(path), "abc");
}

TEST_F(FileTest, FailedCallsReportTheirMessages) {
    // A directory opens for reading, but gives no bytes.
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(dir.path(), File::READ));
    char buffer[8];
    // A marker value: if it is still there after the failed getc, the output argument was not
    // touched.
    char c = 'k';
    EXPECT_EQ(file->read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(file->getc(&c));
    EXPECT_EQ(c, 'k');
    EXPECT_FALSE(file->putc('x'));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN: Could not read file.  " + errorText(EISDIR),
                                        "WARN: Could not getc file.  " + errorText(EISDIR),
                                        "WARN: Could not putc file.  " + errorText(EBADF)}));
    // A null output pointer is refused with false and one log line, even though the file is open.
    EXPECT_FALSE(file->getc(nullptr));
    EXPECT_EQ(log.lines().size(), 1u);

    // A path without a last piece has no name.
    ASSERT_TRUE(file->open("/", File::READ));
    // This query logs nothing. The single FATAL line checked below belongs to getName, which
    // returns an empty string when it finds no last piece.
    EXPECT_EQ(file->getPathName(), "/");
    EXPECT_EQ(file->getName(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"FATAL: Could not get the file name."});
}

TEST_F(FileTest, OpenClosesThePreviousFileAlsoWhenItFails) {
    const std::string path = dir / "a";
    writeText(path, "a");
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::READ));
    // Establishes that the descriptor is visible under this path. Without this, the empty list at
    // the end would prove nothing.
    ASSERT_EQ(descriptorsOn(path).size(), 1u);
    EXPECT_FALSE(file->open(dir / "missing", File::READ));
    EXPECT_FALSE(file->isOpened());
    EXPECT_TRUE(descriptorsOn(path).empty());
}

TEST_F(FileTest, DeleteOnClose) {
    const std::string path = dir / "temp";
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::WRITE | File::CREATE | File::DELONCLOSE));
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, and a file created by another thread in between would get the wrong
    // permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, 0666 becomes 0644. The check must precede the close, which
    // deletes the file.
    EXPECT_EQ(test::permissions(path), static_cast<int>(0666 & ~mask));  // the default
    file->close();
    EXPECT_FALSE(test::exists(path));
}

TEST_F(FileTest, ReadSeekAndEndOfFile) {
    // Both passes expect the same results except for the end-of-file state after a short read.
    for (unsigned int extra : {0u, static_cast<unsigned int>(File::BUFFERED)}) {
        SCOPED_TRACE(extra ? "buffered" : "unbuffered");
        const std::string path = dir / ("data" + std::to_string(extra));
        writeText(path, std::string(100, 'x'));
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::READ | extra));
        char buffer[200];
        // One read may give fewer bytes than asked for: these loop until
        // the count is there, without reading on to the end.
        EXPECT_EQ(test::readFully(file.get(), buffer, 50), 50u);
        EXPECT_EQ(file->getAvailable(), 100u);  // the whole size, not the rest
        // Up to 200 bytes are allowed but only 50 of the 100 are left, so the count shows that the
        // data ran out and not that the buffer was full.
        EXPECT_EQ(test::readAtLeast(file.get(), buffer, 200, 50), 50u);
        // Unbuffered, a short read alone is not the end; buffered, the
        // read-ahead has already met it.
        if (!extra) {
            EXPECT_FALSE(file->eof());
        }
        // A read at the end gives 0 bytes and sets the end-of-file state, after which getAvailable
        // answers 0 although the file still has 100 bytes.
        EXPECT_EQ(file->read(buffer, 200), 0u);
        EXPECT_TRUE(file->eof());
        EXPECT_EQ(file->getAvailable(), 0u);

        // The offset passed to seek goes both ways: it carries the distance in and the resulting
        // absolute position out. The second argument picks the origin: 0 is the start, 1 the
        // current position and 2 the end. Distance 0 from the end therefore yields the size, 100.
        unsigned long long offset = 0;
        EXPECT_TRUE(file->seek(offset, 2));
        EXPECT_EQ(offset, 100u);
        offset = 7;
        // 3 names no origin, so the call is refused and the offset keeps its value.
        EXPECT_FALSE(file->seek(offset, 3));
        EXPECT_EQ(offset, 7u);
        offset = 10;
        EXPECT_TRUE(file->seek(offset, 0));
        EXPECT_EQ(offset, 10u);
        // The parameter is unsigned, so a backward distance is passed as its wrapped 64-bit value.
        // From position 10, four back gives 6.
        offset = static_cast<unsigned long long>(-4LL);  // four bytes back
        EXPECT_TRUE(file->seek(offset, 1));
        EXPECT_EQ(offset, 6u);
        // A successful seek clears the end-of-file state that the earlier read had set.
        EXPECT_FALSE(file->eof());
        // From position 6 this would lead to -994. The seek fails, and the caller's offset must
        // come back unchanged.
        offset = static_cast<unsigned long long>(-1000LL);  // before the start
        EXPECT_FALSE(file->seek(offset, 1));
        EXPECT_EQ(offset, static_cast<unsigned long long>(-1000LL));
        // The two refused seeks are silent: they are reported by the return value alone.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(FileTest, PutcAndGetc) {
    for (unsigned int extra : {0u, static_cast<unsigned int>(File::BUFFERED)}) {
        SCOPED_TRACE(extra ? "buffered" : "unbuffered");
        const std::string path = dir / ("chars" + std::to_string(extra));
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::READ | File::WRITE | File::CREATE | extra));
        EXPECT_TRUE(file->putc('h'));
        EXPECT_TRUE(file->putc('i'));
        unsigned long long start = 0;
        // Reading and writing share one position, which is 2 after the two characters. Without
        // going back, getc would start at the end. In the buffered pass the characters must also
        // be found again although the file was not closed.
        ASSERT_TRUE(file->seek(start, 0));
        char c = 0;
        EXPECT_TRUE(file->getc(&c));
        EXPECT_EQ(c, 'h');
        EXPECT_TRUE(file->getc(&c));
        EXPECT_EQ(c, 'i');
        // At the end getc returns true but stores nothing, so a caller can tell the end from a
        // real character only by asking eof.
        c = '?';
        EXPECT_TRUE(file->getc(&c));  // end of file is not a failure
        EXPECT_EQ(c, '?');
        EXPECT_TRUE(file->eof());
        EXPECT_EQ(file->getSize(), 2u);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(FileTest, ClosedFileAnswersQuietly) {
    ref_ptr<File> file = new File;
    // Marker values: the calls below must leave both the character and the offset alone.
    char c = 'k';
    unsigned long long offset = 3;
    EXPECT_FALSE(file->isOpened());
    // A file that was never opened counts as being at its end, so a loop that reads until eof
    // stops instead of spinning.
    EXPECT_TRUE(file->eof());
    EXPECT_EQ(file->read(&c, 1), 0u);
    EXPECT_EQ(file->write(&c, 1), 0u);
    EXPECT_FALSE(file->putc('x'));
    EXPECT_FALSE(file->getc(&c));
    EXPECT_EQ(c, 'k');
    EXPECT_FALSE(file->seek(offset, 0));
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(file->getSize(), 0u);
    EXPECT_EQ(file->getPathName(), "");
    EXPECT_EQ(file->getName(), "");
    EXPECT_EQ(file->getAvailable(), 0u);
    // Closing a file that is not open is allowed and logs nothing.
    file->close();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, NamesOfTheOpenedPath) {
    struct Case {
        const char* file;
        const char* name;
    };
    // The name is what follows the last separator, and a backslash counts as one here although the
    // file system treats it as an ordinary character. A trailing backslash is dropped before the
    // name is taken.
    const Case cases[] = {
        {"run.txt", "run.txt"},
        {"C:\\logs\\run.txt", "run.txt"},  // one file whose name holds backslashes
        {"trailing\\", "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        writeText(path, "x");
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::READ));
        EXPECT_EQ(file->getPathName(), path);  // without a report
        EXPECT_EQ(file->getName(), c.name);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, LargeSparseFileHasA64BitSizeAndCopies) {
    // Both numbers lie above the 32-bit range, so that truncation shows. The size is 5368709120,
    // whose low 32 bits are 1073741824. The marker is 4294979641 and would shrink to 12345.
    const unsigned long long size = 5ULL << 30;
    const unsigned long long marker = (4ULL << 30) + 12345;
    const std::string path = dir / "sparse";
    {
        // The writer lives in its own block, so its last reference is gone before the file is
        // opened again for reading.
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::WRITE | File::CREATE));
        // Growing a file with truncate stores no data blocks, so the test does not need 5 GiB of
        // disk space.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        unsigned long long offset = marker;
        ASSERT_TRUE(file->seek(offset, 0));
        EXPECT_EQ(offset, marker);
        ASSERT_EQ(file->write("MARK", 4), 4u);
    }
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::READ));
    EXPECT_EQ(file->getSize(), size);
    // getAvailable has a 32-bit result and gives the low half of the size, here 1 GiB. getSize is
    // the call to use for large files.
    EXPECT_EQ(file->getAvailable(), static_cast<unsigned int>(size & 0xFFFFFFFFu));
    unsigned long long offset = 0;
    ASSERT_TRUE(file->seek(offset, 2));
    EXPECT_EQ(offset, size);

    const std::string copy = dir / "copy";
    ASSERT_TRUE(File::Copy(path, copy));
    struct stat info;
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(static_cast<unsigned long long>(info.st_size), size);
    // st_blocks counts units of 512 bytes. A copy that wrote the holes out as zeros would occupy
    // about 5 GiB, far above the 64 MiB limit.
    EXPECT_LT(static_cast<unsigned long long>(info.st_blocks) * 512, 64ULL << 20);  // holes kept
    ASSERT_TRUE(file->open(copy, File::READ));
    offset = marker;
    ASSERT_TRUE(file->seek(offset, 0));
    char text[4] = {};
    ASSERT_EQ(test::readFully(file.get(), text, 4), 4u);
    EXPECT_EQ(std::string(text, 4), "MARK");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, CopiesShareOneHandleClosedOnce) {
    const std::string path = dir / "shared";
    writeText(path, "abcdef");
    ref_ptr<File> original = new File;
    ASSERT_TRUE(original->open(path, File::READ));
    ref_ptr<File> copy = new File(*original);
    ref_ptr<File> assigned = new File;
    *assigned = *original;
    // Both operations log a warning and still share the handle, as the checks below show.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: Copy constructor not implemented for Referenced objects",
                  "WARN: Assignment operator not implemented for Referenced objects"}));
    // Three File objects, yet one descriptor: the handle is shared, not duplicated.
    ASSERT_EQ(descriptorsOn(path).size(), 1u);

    char c = 0;
    // This read takes 'a', so the copy's read must give 'b'. With a position of its own the copy
    // would see 'a' again.
    ASSERT_TRUE(original->getc(&c));
    ASSERT_TRUE(copy->getc(&c));  // one position, shared
    EXPECT_EQ(c, 'b');
    original = nullptr;  // the copies keep the file open
    ASSERT_TRUE(assigned->getc(&c));
    EXPECT_EQ(c, 'c');
    copy->close();  // closes it for every copy
    EXPECT_FALSE(assigned->isOpened());
    EXPECT_EQ(assigned->read(&c, 1), 0u);
    EXPECT_TRUE(descriptorsOn(path).empty());
    // The handle is already closed at this point. Releasing the last owners must not close it a
    // second time or log anything.
    copy = nullptr;
    assigned = nullptr;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, DescriptorsAreCloseOnExec) {
    const std::string path = dir / "exec";
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::WRITE | File::CREATE));
    // The comparison covers two things: there is exactly one descriptor on the path, and its
    // close-on-exec flag is set.
    EXPECT_EQ(descriptorsOn(path), std::vector<bool>{true});
}

TEST_F(FileTest, IsValidOpensForReal) {
    const std::string missing = dir / "missing";
    setNotifyLevel(DEBUG);
    EXPECT_FALSE(File::IsValid(missing, File::READ));
    EXPECT_EQ(log.lines().size(), 1u);
    const std::string path = dir / "here";
    writeText(path, "keep");
    EXPECT_TRUE(File::IsValid(path, File::READ));
    EXPECT_EQ(readText(path), "keep");
    // The check performs the open it is asked about, side effects included: with CREATE, the
    // missing file exists afterwards. The descriptor is closed again before the call returns.
    EXPECT_TRUE(File::IsValid(missing, File::WRITE | File::CREATE));
    EXPECT_TRUE(test::exists(missing));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(descriptorsOn(path).empty());
}

TEST_F(FileTest, CopyPlacesContentAndPermissions) {
    ASSERT_EQ(::mkdir((dir / "backup").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    struct Case {
        const char* from;
        const char* to;
        const char* target;  // where the copy lands
        int mode;
    };
    // When the destination is a directory, the copy goes inside it under the last piece of the
    // source path. Otherwise the destination is the file name itself.
    const Case cases[] = {
        {"a/report.txt", "backup", "backup/report.txt", 0640},
        {"a/report.txt", "single", "single", 0640},
        {"a\\report.txt", "backup", "backup/a\\report.txt", 0755},  // "\" is no separator
        {"readonly", "backup", "backup/readonly", 0444},
        {"wide", "wide-copy", "wide-copy", 0666},  // not narrowed by the umask
        {"setid", "setid-copy", "setid-copy", 06755},
        {"empty", "empty-copy", "empty-copy", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string from = dir / c.from;
        const std::string content =
            std::string(c.from) == "empty" ? "" : std::string("data of ") + c.from;
        writeText(from, content);
        // The mode is set after the content is written, since an ordinary user could not write to
        // a 0444 file. An explicit chmod also keeps the umask out of the expected value.
        ASSERT_EQ(::chmod(from.c_str(), static_cast<mode_t>(c.mode)), 0);
        EXPECT_TRUE(File::Copy(from, dir / c.to));
        EXPECT_EQ(readText(dir / c.target), content);
        // For the row with 06755 the mask leaves 0755, while the plain modes pass through
        // unchanged.
        EXPECT_EQ(test::permissions(dir / c.target), c.mode & 0777);  // set-id bits dropped
    }
    // An existing target is truncated and takes the source's permissions.
    writeText(dir / "existing", "a much longer old content");
    // The old mode differs from the source's 0666, so the change is visible. The old text is
    // longer than the new one, so a leftover tail would show too.
    ASSERT_EQ(::chmod((dir / "existing").c_str(), 0600), 0);
    EXPECT_TRUE(File::Copy(dir / "wide", dir / "existing"));
    EXPECT_EQ(readText(dir / "existing"), "data of wide");
    EXPECT_EQ(test::permissions(dir / "existing"), 0666);
    // A copy from /proc (size 0, content on reading) is not empty.
    EXPECT_TRUE(File::Copy("/proc/self/status", dir / "status"));
    // The content of a /proc file is produced while it is read, so a copy that trusted the
    // reported size would stop at 0 bytes.
    EXPECT_NE(readText(dir / "status").find("Name:"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, CopyRefusals) {
    const std::string file = dir / "file";
    writeText(file, "precious");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // copy has to refuse it without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        // The path the log line must name. It differs from the destination when that is a
        // directory: the file's name is then added.
        std::string target;
        int error;
    };
    // Taken before the first refusal, so one descriptor leaked by any row makes the count at the
    // end differ.
    const size_t descriptors = openDescriptorCount();
    const Case cases[] = {
        {"missing source", dir / "missing", dir / "x", dir / "x", ENOENT},
        {"onto itself", file, file, file, EINVAL},
        {"onto itself through its directory", file, dir.path(), file, EINVAL},
        {"onto itself through a link", file, dir / "link", dir / "link", EINVAL},
        {"a directory", dir / "sub", dir / "y", dir / "y", EISDIR},
        {"a FIFO (no hang)", dir / "fifo", dir / "z", dir / "z", EINVAL},
        {"into a missing directory", file, dir / "no/such", dir / "no/such", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(File::Copy(c.from, c.to));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: Could not copy '" + c.from + "' to '" + c.target +
                                           "'. " + errorText(c.error)});
    }
    // A copy onto itself that opened the target with truncation would have emptied the source
    // before reading it.
    EXPECT_EQ(readText(file), "precious");
    EXPECT_EQ(openDescriptorCount(), descriptors);  // none left behind on the error paths
}

TEST_F(FileTest, CopyNeverWritesThroughALinkToAMissingFile) {
    const std::string file = dir / "file";
    writeText(file, "data");
    // This directory exists, so the files the links name are the only missing part. A copy that
    // followed a link could create them, and the checks at the end would find them.
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "into").c_str(), 0755), 0);
    // Links someone else may have planted: relative, absolute, and one
    // inside a directory the copy goes into.
    ASSERT_EQ(::symlink("planted", (dir / "relative").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere/planted").c_str(), (dir / "absolute").c_str()), 0);
    ASSERT_EQ(::symlink("../elsewhere/inner", (dir / "into/file").c_str()), 0);
    struct Case {
        std::string to;
        std::string target;  // named in the line
    };
    const Case cases[] = {
        {dir / "relative", dir / "relative"},
        {dir / "absolute", dir / "absolute"},
        {dir / "into", dir / "into/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        // Cleared for each row, so that the code and message checked below come from this copy and
        // not from the previous one.
        Error::Clear();
        EXPECT_FALSE(File::Copy(file, c.to));
        const std::string line = "WARN: Could not copy '" + file + "' to '" + c.target +
                                 "': the target is a symbolic link to a missing file.";
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
        EXPECT_EQ(Error::LastCode(), EEXIST);
        EXPECT_EQ(Error::LastMessage(), line);
        struct stat info;
        // lstat looks at the link itself. stat would follow it and fail, because the file it names
        // is missing.
        ASSERT_EQ(::lstat(c.target.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));  // the link stays as it was
    }
    EXPECT_FALSE(test::exists(dir / "planted"));
    EXPECT_FALSE(test::exists(dir / "elsewhere/planted"));
    EXPECT_FALSE(test::exists(dir / "elsewhere/inner"));
}

TEST_F(FileTest, CopyReplacesAnExistingTargetAsAWhole) {
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    writeText(from, "the new content");
    writeText(to, "old");
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    // A reader of the old file keeps the old file: the copy is a new file
    // renamed over the name, never the old one truncated and refilled.
    ref_ptr<File> reader = new File;
    ASSERT_TRUE(reader->open(to, File::READ));
    struct stat before;
    ASSERT_EQ(::stat(to.c_str(), &before), 0);
    EXPECT_TRUE(File::Copy(from, to));
    struct stat after;
    ASSERT_EQ(::stat(to.c_str(), &after), 0);
    // The reader still holds the old file open, so its inode number cannot be reused. A different
    // number therefore proves that a new file took over the name.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readText(to), "the new content");
    EXPECT_EQ(test::permissions(to), 0640);
    // Zeroed and larger than the three bytes read, so the text is terminated for the comparison
    // below.
    char old[8] = {};
    EXPECT_EQ(test::readFully(reader.get(), old, 3), 3u);
    EXPECT_EQ(std::string(old), "old");

    // Through a link to a file: the file is replaced, the link stays.
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    writeText(dir / "real/file", "old");
    ASSERT_EQ(::symlink("real/file", (dir / "link").c_str()), 0);
    EXPECT_TRUE(File::Copy(from, dir / "link"));
    EXPECT_EQ(readText(dir / "real/file"), "the new content");
    struct stat link;
    // lstat again, so that a link replaced by a regular file would be noticed.
    ASSERT_EQ(::lstat((dir / "link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));

    // No temporary is left anywhere.
    std::vector<std::string> names;
    for (const char* listed : {".", "real"}) {
        DIR* listing = ::opendir((dir / listed).c_str());
        ASSERT_NE(listing, nullptr);
        while (dirent* entry = ::readdir(listing)) {
            // Keeps ordinary names and dot names that begin with ".x". The "." and ".." entries
            // and other dot names are passed over.
            if (entry->d_name[0] != '.' || entry->d_name[1] == 'x') names.push_back(entry->d_name);
        }
        ::closedir(listing);
    }
    // readdir gives no fixed order, so the names are sorted before the comparison. "file" comes
    // from the subdirectory, the other four from the top.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "from", "link", "real", "to"}));

    // Giving a file to another owner needs root, so this part runs only then. The user and group
    // ids differ from each other, so mixing them up would show.
    if (::geteuid() == 0) {
        // The replaced file keeps its owner and group.
        ASSERT_EQ(::chown(to.c_str(), 65534, 65533), 0);
        EXPECT_TRUE(File::Copy(from, to));
        ASSERT_EQ(::stat(to.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65533u);
    }
    EXPECT_TRUE(log.lines().empty());
}

// Rights seen only without root's privileges. The child sets its files up
// as root, drops to an unprivileged id and prints every mismatch.
ZOLVI_CHILD_SCENARIO(file_copy_in_place_unprivileged) {
    if (::geteuid() != 0) return 0;  // the cases need root to set up
    test::TempDir dir;
    // Each setup step has its own exit code, which the parent test prints, so a broken setup can
    // be told from failed checks.
    if (dir.path().empty()) return 79;
    const std::string source = dir / "source";
    const std::string locked = dir / "locked";
    const std::string foreign = dir / "foreign";
    writeText(source, "new content");
    if (::mkdir(locked.c_str(), 0755) != 0) return 80;
    writeText(locked + "/writable", "old");
    writeText(foreign, "old");
    // The temporary directory is given to 65534, while "locked" and "foreign" stay with root.
    // After the drop, "locked" admits no new entry, whereas the directory around "foreign" does,
    // so there the owner of the file is the reason for writing in place. The explicit modes
    // override the umask.
    if (::chmod(source.c_str(), 0644) != 0 || ::chmod((locked + "/writable").c_str(), 0666) != 0 ||
        ::chmod(foreign.c_str(), 0666) != 0 || ::chown(dir.path().c_str(), 65534, 65534) != 0) {
        return 81;
    }
    struct stat before;
    if (::stat((locked + "/writable").c_str(), &before) != 0) return 82;
    // Everything that needs root has to be done before this call.
    if (!test::dropToNobody()) return 78;
    test::ScenarioChecks check;
    test::LogCapture log;
    struct stat after;
    // A writable file in a directory the process may not add to: written in
    // place, as before.
    check(File::Copy(source, locked + "/writable"), "a writable file in a locked directory");
    check(readText(locked + "/writable") == "new content", "gets the content");
    // An equal inode number shows that the old file was refilled. A rename over the name would
    // have brought in a new inode.
    check(::stat((locked + "/writable").c_str(), &after) == 0 && after.st_ino == before.st_ino,
          "in place");
    // Another user's writable file: replacing it would change its owner, so
    // it is written in place and stays theirs.
    check(File::Copy(source, foreign), "another user's writable file");
    check(readText(foreign) == "new content", "gets the content");
    check(::stat(foreign.c_str(), &after) == 0 && after.st_uid == 0, "and keeps its owner");
    check(test::permissions(foreign) == 0666, "and the bits only its owner may change");
    for (const std::string& line : log.lines()) check.fail("log: " + line);
    // The number of failed checks becomes the exit code, so 0 means that all of them passed.
    return check.failures();
}

TEST(FileCopyAccessTest, TargetsThatCannotBeReplacedAreWrittenInPlace) {
    // The string must match the name given to the scenario above. The child is a separate process,
    // so giving up its rights does not affect the tests that follow.
    test::ChildResult child = test::runChild("file_copy_in_place_unprivileged");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST_F(FileTest, StaticOperationsRunFromSeveralThreads) {
    writeText(dir / "source", std::string(10000, 's'));
    std::vector<std::thread> threads;
    // The workers only count failures, and the expectations are checked on the main thread after
    // the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run. With the inner index it gives names from "t0-0" to "t3-24", so no two
        // copies share a target.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 25; ++i) {
                const std::string target =
                    dir / ("t" + std::to_string(t) + "-" + std::to_string(i));
                ref_ptr<File> file = new File;
                // The conditions run from left to right and stop at the first failure, so each
                // step relies on the previous one. The target is removed while still open, which
                // POSIX allows.
                if (!File::Copy(dir / "source", target) || !File::IsValid(target, File::READ) ||
                    !file->open(target, File::READ) || file->getSize() != 10000 ||
                    !File::Remove(target)) {
                    ++failures;
                }
            }
        });
    }
    // Joining comes first: the workers use the counter and the fixture, which must outlive them.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileTest, RenameRemoveAppend) {
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    writeText(a, "one");
    EXPECT_TRUE(File::Rename(a, b));
    EXPECT_EQ(readText(b), "one");
    // The first rename moved the file away, so the same call now finds no source.
    EXPECT_FALSE(File::Rename(a, b));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not rename '" + a + "' to '" + b +
                                                    "'. " + errorText(ENOENT)});

    const std::string c = dir / "c";
    EXPECT_TRUE(File::Append(b, c));  // created when missing
    EXPECT_TRUE(File::Append(b, c));
    EXPECT_EQ(readText(c), "oneone");
    EXPECT_FALSE(File::Append(c, c));  // would never end
    // "a" was renamed to "b" above, so the source is missing. The target must stay as it was,
    // which is checked after the log lines.
    EXPECT_FALSE(File::Append(a, c));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN: Could not append '" + c + "' to '" + c + "'. " + errorText(EINVAL),
                  "WARN: Could not append '" + a + "' to '" + c + "'. " + errorText(ENOENT)}));
    EXPECT_EQ(readText(c), "oneone");

    EXPECT_TRUE(File::Remove(c));
    EXPECT_FALSE(test::exists(c));
    EXPECT_FALSE(File::Remove(c));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not remove '" + c + "'. " + errorText(ENOENT)});
}

}  // namespace
}  // namespace base
}  // namespace zolvi
