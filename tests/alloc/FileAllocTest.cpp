// Out-of-memory paths of the files subsystem: File, Path and Directory.
//
// Each sweep fails every allocation of one operation in turn. Besides what
// the sweep checks (no crash, a reported ENOMEM, no descriptor, object or
// block left behind), the operations here check that a failed copy leaves
// no target it made and a failed listing leaves the caller's vector as it
// was. Every path the operations use is built before the sweep, and the
// clean-up between runs uses plain system calls, so that the test itself
// allocates nothing while an allocation is armed to fail.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_fail.h"
#include "support/temp_dir.h"
#include "zolvi/base/ArchiveStream.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/TempFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::SweepAllocationFailures;
using test::SweepResult;

// Runs file operations under a sweep that calls one lambda over and over, and fails a test when a
// run leaves something wrong. A lambda answers true when its operation succeeded or could not
// begin, false when the operation reported a failure. What it finds amiss goes into the fixture's
// leftBehind as a string literal, since an assertion inside a run could itself allocate;
// expectSound turns that and the sweep's figures into assertions afterwards. Because the lambda
// runs again, it must put the disk back as it was, either before it returns or as its first step.
// The helpers keep to system calls and stack buffers for the same reason.
bool exists(const std::string& path) {
    struct stat info;
    // lstat looks at a link itself, so a copied link counts as present wherever it points. Any
    // error, not just an absent entry, reads as "does not exist".
    return ::lstat(path.c_str(), &info) == 0;
}

// Whether `path` holds exactly `text`; read with plain system calls into a
// buffer of its own.
bool holds(const std::string& path, const char* text) {
    // The texts compared here have three characters. A longer file still gives a larger count, up
    // to 256, and so compares unequal.
    char buffer[256];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One read may give fewer bytes than asked for: read to the end.
    size_t got = 0;
    // The turn limit ends the loop even if every read is interrupted. An interrupted read uses up
    // a turn and is tried again; zero (end of file) and any other error stop the reading.
    for (int turn = 0; turn < 1000 && got < sizeof buffer; ++turn) {
        ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The length is compared first, so a cut file does not pass: "ne" gives 2 against 3 for "new".
    // It also keeps memcmp within both buffers.
    return got == std::strlen(text) && std::memcmp(buffer, text, got) == 0;
}

// Replaces the content of `path` with `text`, with plain system calls.
bool rewrite(const std::string& path, const char* text) {
    // Without O_CREAT a file that has vanished makes this fail, so the caller learns of it instead
    // of getting a new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    const size_t size = std::strlen(text);
    for (int turn = 0; turn < 1000 && done < size; ++turn) {
        // A write may take fewer bytes than offered, so the next one goes on from `done`. Only a
        // complete text gives true at the end.
        ssize_t n = ::write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == size;
}

// The number of entries in `path` but "." and "..", counted without memory
// of the heap.
int entryCount(const std::string& path) {
    // O_DIRECTORY refuses anything but a directory. The -1 keeps a failed open apart from an empty
    // directory, which gives 0.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    // The kernel's records begin with 64-bit fields, hence the alignment. A buffer on the stack
    // takes the place of opendir, which allocates its stream.
    alignas(8) char buffer[4096];
    for (;;) {
        // Each call fills the buffer with as many whole records as fit and returns their bytes.
        // Zero is the end and a negative value an error; either way the count so far is returned.
        long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const struct dirent64* record = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records differ in length with their names, so the step is the record's own length,
            // not the size of the struct.
            at += record->d_reclen;
            const char* name = record->d_name;
            // Only the exact names "." and ".." are passed over. A name such as ". " is counted,
            // because its second character is a space, and so is "...", whose third character is
            // not the terminator.
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                ++count;
            }
        }
    }
    ::close(fd);
    return count;
}

// The lines of the failure paths are formatted and handed over, as they
// would be to an application's log, and dropped here.
void dropLine(NotifySeverity, const std::string&, void* context) { ++*static_cast<long*>(context); }

// Googletest makes a new fixture for each test, so leftBehind starts null every time. Sweeps
// within one test share it, however: a finding of the first also fails the expectSound of those
// after it.
class FileAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setNotifyLevel(WARN);
        setNotifyHandler(&dropLine, &lines);
    }
    // The handler was given the address of `lines`, a member of this object. It has to be taken
    // out before the fixture is destroyed, or a later line would count into freed memory.
    void TearDown() override {
        setNotifyHandler(nullptr);
        setNotifyLevel(NOTICE);
    }

    // Checks the sweep and prints its figures.
    void expectSound(const char* operation, const SweepResult& result) {
        EXPECT_EQ(result.problem, "") << operation;
        // Zero here would mean that the sweep had nothing to fail or that no failure was ever
        // reported, and the other checks would then pass without having tested anything.
        EXPECT_GT(result.allocations, 0) << operation;
        EXPECT_GT(result.failures, 0) << operation;
        // This compares pointers, not text. The message is built only when the check fails, so
        // leftBehind is not null when it is printed.
        EXPECT_EQ(leftBehind, nullptr) << operation << ": " << leftBehind;
        std::printf("[ sweep    ] %s: %ld allocations, %ld runs reported a failure\n", operation,
                    result.allocations, result.failures);
        // Googletest keeps one value for each key, so a test with several sweeps records the
        // figure of its last one.
        RecordProperty("allocations", static_cast<int>(result.allocations));
    }

    test::TempDir dir;
    long lines = 0;
    // Null while nothing is amiss. It points at string literals, so setting it allocates nothing
    // and the text outlives the lambda. A later finding replaces an earlier one.
    const char* leftBehind = nullptr;
};

TEST_F(FileAllocTest, OpenWriteReadClose) {
    // The cast gives both list elements one type, which the deduction of the loop's list needs.
    for (unsigned int extra : {0u, static_cast<unsigned int>(File::BUFFERED)}) {
        SCOPED_TRACE(extra ? "buffered" : "unbuffered");
        const std::string path = dir / ("data" + std::to_string(extra));
        SweepResult result = SweepAllocationFailures([&] {
            ref_ptr<File> file = make_ref<File>();
            // The operation has not begun at this point, so the run must not count as a failure
            // that File reported. The other tests treat their own objects likewise.
            if (!file) return true;  // the test's own allocation
            // TRUNCATE empties what the run before wrote, so this lambda needs no clean-up. The
            // early returns do not call close, which leaves the descriptor to the release of the
            // object.
            if (!file->open(path, File::WRITE | File::CREATE | File::TRUNCATE | extra)) {
                return false;
            }
            // sizeof takes in the terminating zero, so 48 bytes are written, read back and
            // compared.
            const char text[] = "a line of text that the file holds for a moment";
            if (file->write(text, sizeof text) != sizeof text) return false;
            file->close();
            // The same object is opened a second time, so the sweep also reaches the allocations
            // of a reused File.
            if (!file->open(path, File::READ | extra)) return false;
            char back[sizeof text];
            unsigned int got = 0;
            while (got < sizeof back) {
                unsigned int n =
                    file->read(back + got, static_cast<unsigned int>(sizeof back - got));
                if (n == 0) break;
                got += n;
            }
            // A read that stops short ends up here too: once the second open has succeeded,
            // incomplete content is a finding and not a reported failure.
            if (got != sizeof text || std::memcmp(back, text, sizeof text) != 0) {
                leftBehind = "the content did not read back";
            }
            if (file->getSize() != sizeof text) return false;
            if (file->getPathName() != path) return false;
            if (file->getName().empty()) return false;
            file->close();
            return true;
        });
        expectSound(extra ? "File open/write/read/close, buffered" : "File open/write/read/close",
                    result);
    }
}

TEST_F(FileAllocTest, CopyOfASmallFile) {
    const std::string source = dir / "source.txt";
    test::writeText(source, "the content of a small file\n");
    ASSERT_EQ(::mkdir((dir / "into").c_str(), 0755), 0);
    // `to` and `target` differ only for the copy into a directory: given "into", the file lands at
    // "into/source.txt", and that is the path to check and to remove.
    struct Case {
        const char* name;
        std::string to;      // what Copy is given
        std::string target;  // where the copy lands
    };
    const Case cases[] = {
        {"File::Copy to a new file", dir / "copy.txt", dir / "copy.txt"},
        {"File::Copy into a directory", dir / "into", dir / "into/source.txt"},
        {"Path::Copy of a file", dir / "path-copy.txt", dir / "path-copy.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first four letters of the case's name choose the function, so a new case must begin
        // with "Path" to go through Path::Copy.
        const bool viaPath = std::strncmp(c.name, "Path", 4) == 0;
        SweepResult result = SweepAllocationFailures([&] {
            bool ok = viaPath ? Path::Copy(source, c.to) : File::Copy(source, c.to);
            // The check has to come before the unlink, which would remove the evidence. The unlink
            // then lets the next run start without a target.
            if (!ok && exists(c.target)) leftBehind = "a failed copy left its target";
            ::unlink(c.target.c_str());
            return ok;
        });
        expectSound(c.name, result);
    }
}

TEST_F(FileAllocTest, WholeFileOperations) {
    const std::string source = dir / "source.txt";
    const std::string appended = dir / "appended.txt";
    const std::string renamed = dir / "renamed.txt";
    test::writeText(source, "some text\n");
    SweepResult result = SweepAllocationFailures([&] {
        // The chain stops at the first failure, so either name may be left: if Rename fails,
        // "appended.txt" is still there. Were it to stay, the next run would append to an existing
        // file and not create one.
        bool ok = File::Append(source, appended) && File::Rename(appended, renamed) &&
                  File::IsValid(renamed, File::READ) && File::Remove(renamed);
        ::unlink(appended.c_str());
        ::unlink(renamed.c_str());
        return ok;
    });
    expectSound("File Append/Rename/IsValid/Remove", result);
}

TEST_F(FileAllocTest, DirectoryListing) {
    const std::string listed = dir / "listed";
    ASSERT_EQ(::mkdir(listed.c_str(), 0755), 0);
    // The third name has 44 characters, more than common string implementations store in place, so
    // its entry in the vector needs an allocation of its own.
    const char* names[] = {"alpha", "beta", "a name long enough to need memory of its own", "gamma",
                           "delta"};
    for (const char* name : names) test::writeText(listed + "/" + name, "x");
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<Directory> directory = make_ref<Directory>();
        if (!directory) return true;  // the test's own allocation
        if (!directory->open(listed)) return false;
        std::vector<std::string> entries;
        if (!directory->read(&entries)) {
            // The vector was empty before the call, so being empty again is enough to show that it
            // was left as it was.
            if (!entries.empty()) leftBehind = "a failed listing left names in the vector";
            return false;
        }
        // Five files were made, so "." and ".." must not be listed. A name dropped for lack of
        // memory while read still answers true shows here as well.
        if (entries.size() != 5) leftBehind = "a listing that succeeded lacks names";
        return true;
    });
    expectSound("Directory open/read", result);
}

TEST_F(FileAllocTest, MakeAndRemoveADirectory) {
    const std::string made = dir / "made";
    SweepResult result = SweepAllocationFailures([&] {
        // If Make succeeds and Remove fails, the directory remains; the rmdir that follows clears
        // it for the next run. After a full success it finds nothing and its error is ignored.
        bool ok = Directory::Make(made) && Directory::Remove(made);
        ::rmdir(made.c_str());
        return ok;
    });
    expectSound("Directory Make/Remove", result);
}

TEST_F(FileAllocTest, CopyOfASmallTree) {
    const std::string from = dir / "tree";
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((from + "/sub").c_str(), 0700), 0);
    test::writeText(from + "/a.txt", "a");
    test::writeText(from + "/b.txt", "b");
    test::writeText(from + "/sub/c.txt", "c");
    ASSERT_EQ(::symlink("a.txt", (from + "/link").c_str()), 0);  // followed: a plain copy
    const std::string to = dir / "copy";
    // What a complete copy holds, children before their directory.
    const std::vector<std::string> made = {to + "/sub/c.txt", to + "/a.txt", to + "/b.txt",
                                           to + "/link",      to + "/sub",   to};
    // Joined before the sweep because building it allocates. Only Directory::Copy is held to this
    // exact line.
    const std::string outOfMemory =
        "WARN: Could not copy '" + from + "' to '" + to + "': out of memory.";
    for (bool viaPath : {false, true}) {
        SCOPED_TRACE(viaPath ? "Path::Copy" : "Directory::Copy");
        SweepResult result = SweepAllocationFailures([&] {
            bool ok = viaPath ? Path::Copy(from, to) : Directory::Copy(from, to);
            if (ok) {
                for (const std::string& path : made) {
                    if (!exists(path)) leftBehind = "a tree copy that succeeded lacks entries";
                }
            } else if (exists(to)) {
                leftBehind = "a failed tree copy left its destination";
            } else if (!viaPath && Error::LastMessage() != outOfMemory) {
                // Whatever ran out, the copy as a whole answers it.
                leftBehind = "a failed tree copy did not give its out-of-memory line";
            }
            for (const std::string& path : made) {
                // unlink fails on a directory, and rmdir then takes it, by now empty because its
                // children come earlier in the list. For entries that were never made both calls
                // fail without effect.
                if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
            }
            return ok;
        });
        expectSound(viaPath ? "Path::Copy of a small tree" : "Directory::Copy of a small tree",
                    result);
    }
}

TEST_F(FileAllocTest, SavingAFile) {
    const std::string saved = dir / "saved";
    ASSERT_EQ(::mkdir(saved.c_str(), 0755), 0);
    const std::string path = saved + "/settings";
    test::writeText(path, "old");
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "File::Save" : "SaveFile");
        SweepResult result = SweepAllocationFailures([&] {
            bool ok = false;
            if (whole) {
                ok = File::Save(path, "new", 3);
            } else {
                // The object lives only in this block, so it is released before the checks below
                // look at the directory. A temporary of a save that was not committed has to be
                // gone by then.
                ref_ptr<SaveFile> save = make_ref<SaveFile>();
                if (!save) return true;  // the test's own allocation
                // The content comes in two writes, "ne" and "w", and commit is reached only when
                // both were taken in full.
                ok = save->open(path) && save->write("ne", 2) == 2 && save->write("w", 1) == 1 &&
                     save->commit();
            }
            // The old file or the new one, and never a temporary beside it.
            if (!holds(path, ok ? "new" : "old")) leftBehind = "the file holds neither content";
            // The one entry expected is "settings" itself.
            if (entryCount(saved) != 1) leftBehind = "a save left a temporary";
            // Putting "old" back keeps the "new" of one run from passing for the result of the
            // next.
            if (!rewrite(path, "old")) leftBehind = "the test could not reset";
            return ok;
        });
        expectSound(whole ? "File::Save" : "SaveFile open/write/commit", result);
    }
}

TEST_F(FileAllocTest, CopyOfATreeWithOptions) {
    const std::string from = dir / "tree";
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((from + "/sub").c_str(), 0700), 0);
    test::writeText(from + "/a.txt", "a");
    test::writeText(from + "/sub/c.txt", "c");
    ASSERT_EQ(::link((from + "/a.txt").c_str(), (from + "/sub/hard").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (from + "/link").c_str()), 0);  // kept as a link
    const std::string to = dir / "copy";
    // What a complete copy holds, children before their directory.
    const std::vector<std::string> made = {to + "/sub/c.txt", to + "/sub/hard", to + "/a.txt",
                                           to + "/link",      to + "/sub",      to};
    CopyOptions options;
    options.links = CopyOptions::KEEP_LINKS;
    options.keepTimes = true;
    options.keepOwners = true;
    options.keepHardLinks = true;
    SweepResult result = SweepAllocationFailures([&] {
        CopyReport report;
        bool ok = Directory::Copy(from, to, options, &report);
        if (ok) {
            for (const std::string& path : made) {
                if (!exists(path)) leftBehind = "a tree copy that succeeded lacks entries";
            }
            // The five are "a.txt", "sub", "sub/c.txt", "sub/hard" and "link". The top directory
            // is not among them, though `made` lists it as a sixth path.
            if (report.copied != 5) leftBehind = "a whole copy that does not count its entries";
        } else if (exists(to)) {
            leftBehind = "a failed tree copy left its destination";
        }
        for (const std::string& path : made) {
            if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
        return ok;
    });
    expectSound("Directory::Copy with options", result);

    // Merging into an existing destination: what was there before stays.
    ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
    const std::string mine = to + "/mine";
    test::writeText(mine, "mine");
    // The other options stay as set for the first sweep, so the merge also keeps links, times,
    // owners and hard links.
    options.existing = CopyOptions::OVERWRITE_EXISTING;
    result = SweepAllocationFailures([&] {
        bool ok = Directory::Copy(from, to, options);
        // Checked after every run, failed or not. Unlike the copy to a new place, a failed merge
        // may leave some of its entries, which the loop below removes while the destination and
        // "mine" stay for the next run.
        if (!exists(mine)) leftBehind = "a merge lost what was at the destination";
        for (const std::string& path : made) {
            if (path != to && ::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
        return ok;
    });
    expectSound("Directory::Copy merging", result);
}

TEST_F(FileAllocTest, FullDirectoryListing) {
    const std::string listed = dir / "listed";
    ASSERT_EQ(::mkdir(listed.c_str(), 0755), 0);
    // The name ". " starts like the directory's own entry but is an ordinary file, so a listing
    // that judged by the first character would give two names and not three.
    for (const char* name : {". ", "alpha", "a name long enough to need memory of its own"}) {
        test::writeText(listed + "/" + name, "x");
    }
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<Directory> directory = make_ref<Directory>();
        if (!directory) return true;  // the test's own allocation
        if (!directory->open(listed)) return false;
        std::vector<std::string> entries;
        if (!directory->readAll(&entries)) {
            if (!entries.empty()) leftBehind = "a failed listing left names in the vector";
            return false;
        }
        if (entries.size() != 3) leftBehind = "a listing that succeeded lacks names";
        return true;
    });
    expectSound("Directory open/readAll", result);
}

TEST_F(FileAllocTest, PathHelpers) {
    // Nothing is created at this path: the first two helpers are only given its text, and
    // IsDirectory gets the real temporary directory.
    const std::string path = dir / "a directory name of some length/and a file name of some length";
    SweepResult result = SweepAllocationFailures([&] {
        // A path of one character or none, or an empty file name, is taken as the sign that the
        // helper failed.
        return Path::ExtractPath(path).size() > 1 && !Path::GetFileName(path).empty() &&
               Path::IsDirectory(dir.path());
    });
    expectSound("Path ExtractPath/GetFileName/IsDirectory", result);
}

TEST_F(FileAllocTest, WalkOfASmallTree) {
    const std::string root = dir / "tree";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    test::writeText(root + "/a", "a");
    test::writeText(root + "/sub/b", "b");
    ASSERT_EQ(::symlink("a", (root + "/link").c_str()), 0);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "links followed" : "links kept");
        WalkOptions options;
        options.followLinks = follow;
        options.sorted = true;
        SweepResult result = SweepAllocationFailures([&] {
            long seen = 0;
            bool ok = Directory::Walk(
                root,
                [&seen](const WalkEntry&) {
                    ++seen;
                    return CONTINUE_WALK;
                },
                options);
            // The root counts as an entry: "tree", "a", "link", "sub" and "sub/b" make five.
            // Following the link changes nothing, since it leads to a file and adds no level. A
            // failed walk may have seen fewer.
            if (ok && seen != 5) leftBehind = "a whole walk missed entries";
            return ok;
        });
        expectSound("Directory::Walk of a small tree", result);
    }
}

TEST_F(FileAllocTest, RemoveOfASmallTree) {
    const std::string root = dir / "removed";
    const std::string sub = root + "/sub";
    const std::string other = root + "/other";
    const std::string a = root + "/a";
    const std::string b = root + "/sub/b";
    const std::string c = root + "/other/c";
    const std::string link = root + "/link";
    // Children stand before their directories, so that one pass of unlink and rmdir can clear
    // whatever part of the tree is left.
    const std::vector<std::string> entries = {b, c, a, link, sub, other, root};
    auto create = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    };
    for (unsigned int threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        RemoveOptions options;
        options.threads = threads;
        // Made again with plain system calls before every run.
        SweepResult result = SweepAllocationFailures([&] {
            // The clearing comes first here, since a removal that failed may have left any part of
            // the tree. The directories are then made from the top down, before the files in them.
            for (const std::string& path : entries) {
                if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
            }
            ::mkdir(root.c_str(), 0755);
            ::mkdir(sub.c_str(), 0755);
            ::mkdir(other.c_str(), 0755);
            create(a);
            create(b);
            create(c);
            ::symlink("a", link.c_str());
            bool ok = Directory::RemoveTree(root, options);
            // Only a removal that reports success must leave nothing; a failed one may stop
            // halfway.
            if (ok && exists(root)) leftBehind = "a whole remove left the tree";
            return ok;
        });
        expectSound(threads > 1 ? "Directory::RemoveTree of a small tree, threads"
                                : "Directory::RemoveTree of a small tree",
                    result);
    }
}

TEST_F(FileAllocTest, CopyOfATreeKeepingEverything) {
    const std::string from = dir / "tree";
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    test::writeText(from + "/a", "a");
    // Opening a FIFO to read waits for a writer, and there is none here, so a copy that treated it
    // as a plain file would hang.
    ASSERT_EQ(::mkfifo((from + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a", (from + "/link").c_str()), 0);
    // Not every file system takes user attributes. Where this call fails, the check on the copy is
    // skipped and the rest of the test still runs.
    const bool attributes = ::setxattr((from + "/a").c_str(), "user.tag", "t", 1, 0) == 0;
    const std::string to = dir / "copy";
    const std::string copied = to + "/a";
    const std::vector<std::string> made = {copied, to + "/fifo", to + "/link", to};
    SweepResult result = SweepAllocationFailures([&] {
        CopyReport report;
        bool ok = Directory::Copy(from, to, CopyOptions::KeepAll(), &report);
        if (ok) {
            for (const std::string& path : made) {
                if (!exists(path)) leftBehind = "a whole copy lacks entries";
            }
            char value[4];
            // getxattr returns the length of the value, 1 for "t", or -1 when there is no such
            // attribute. The length alone is compared, not the byte.
            if (attributes && ::getxattr(copied.c_str(), "user.tag", value, 4) != 1) {
                leftBehind = "a whole copy lacks an attribute";
            }
        } else if (exists(to)) {
            leftBehind = "a failed tree copy left its destination";
        }
        for (const std::string& path : made) {
            if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
        return ok;
    });
    expectSound("Directory::Copy keeping everything", result);
}

TEST_F(FileAllocTest, TemporaryFilesAndDirectories) {
    SweepResult result = SweepAllocationFailures([&] {
        bool ok = false;
        {
            // Both holders are released at the end of this block, before the entries are counted.
            // The test puts nothing else into the directory, so the count must be 0.
            ref_ptr<TempFile> file = make_ref<TempFile>();
            ref_ptr<TempDirectory> folder = make_ref<TempDirectory>();
            if (!file || !folder) return true;  // the test's own allocations
            ok = file->create(dir.path()) && folder->create(dir.path());
        }
        if (entryCount(dir.path()) != 0) leftBehind = "a temporary outlived its holder";
        return ok;
    });
    expectSound("TempFile and TempDirectory create", result);
}

TEST_F(FileAllocTest, StreamOverAFile) {
    const std::string path = dir / "lines";
    test::writeText(path, "first line\nsecond line\n");
    SweepResult result = SweepAllocationFailures([&] {
        ref_ptr<File> file = make_ref<File>();
        if (!file) return true;
        if (!file->open(path, File::READ)) return false;
        // The stream gets a plain pointer to the file. It is declared after `file` and therefore
        // destroyed before it.
        ArchiveInputStream in(file.get());
        char text[64];
        in.read(text, sizeof text);
        // Asking for 64 bytes runs into the end of the file, which sets the fail state even on
        // success, so bad() and the count decide: 11 bytes for the first line and 12 for the
        // second make 23.
        const bool ok = !in.bad() && in.gcount() == 23;
        if (!ok && in.getError() != ENOMEM) leftBehind = "the stream failed for another reason";
        return ok;
    });
    expectSound("ArchiveInputStream over a File", result);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
