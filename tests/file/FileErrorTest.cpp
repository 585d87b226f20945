// What Error says after each failure of File, Path and Directory: the code,
// and the message that is the logged line (or, for the failures that log
// nothing, the sentence that stands for it); and that success leaves it as
// it was.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileInfo.h"
#include "zolvi/base/Path.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::writeText;

// One failing operation and what it must leave behind.
struct Failure {
    // Put in front of each problem, since one run reports on a whole table of failures.
    std::string name;
    std::function<bool()> fails;  // runs the operation; true when it gave its failed result
    // An errno value, also where the library refuses by itself and no system call has failed; such
    // refusals mostly use EINVAL.
    int code;
    std::string line;                // the last line logged; "" when the failure logs nothing
    // This and the line count have defaults so that a row can end after its line.
    std::string silentMessage = "";  // Error's message when nothing is logged
    // Just the last of them is compared with `line`; the others are counted.
    size_t lines = 1;                // how many lines the failure writes
};

// Runs each failure and checks Error against the log; "" when all held,
// else what went wrong (for the child scenario, which has no gtest).
std::string checkFailures(const std::vector<Failure>& failures) {
    // Problems are gathered instead of ending the run, so one pass shows every row that is off.
    std::string problems;
    auto problem = [&problems](const Failure& f, const std::string& what) {
        problems += f.name + ": " + what + "\n";
    };
    test::LogCapture log;
    setNotifyLevel(DEBUG);  // File::open writes at DEBUG
    for (const Failure& f : failures) {
        // Many rows in a table share a code. Without the clear, a failure that forgot to set Error
        // would pass on what the row before it left behind.
        Error::Clear();
        if (!f.fails()) problem(f, "did not fail");
        // Taken once for each row, which also empties the capture for the next one.
        const std::vector<std::string> lines = log.lines();
        if (Error::LastCode() != f.code) {
            problem(f, "code " + std::to_string(Error::LastCode()) + " (" +
                           errorText(Error::LastCode()) + "), expected " + std::to_string(f.code) +
                           " (" + errorText(f.code) + ")");
        }
        // A silent failure is held to two things: nothing was written, and Error still carries a
        // message that explains it.
        if (f.line.empty()) {
            if (!lines.empty()) problem(f, "logged '" + lines[0] + "'");
            if (Error::LastMessage() != f.silentMessage) {
                problem(f, "message '" + Error::LastMessage() + "', expected '" + f.silentMessage +
                               "'");
            }
            // The checks below expect at least one line and do not apply to a silent failure.
            continue;
        }
        if (lines.size() != f.lines) {
            problem(f,
                    std::to_string(lines.size()) + " lines, expected " + std::to_string(f.lines));
        }
        // When a failure is reported on more than one level, the outermost report comes last, and
        // that is the one the caller should find. The test for an empty list comes first because
        // back() needs an element.
        if (lines.empty() || lines.back() != f.line) {
            problem(f, "line '" + (lines.empty() ? std::string() : lines.back()) + "', expected '" +
                           f.line + "'");
        }
        // The message has to be the logged line as a whole, level word included, so that a caller
        // can find it in the log.
        if (Error::LastMessage() != f.line) {
            problem(f, "message '" + Error::LastMessage() + "' is not the line '" + f.line + "'");
        }
    }
    return problems;
}

// Adds one blank before the error text. A message that already ends in a blank, such as "WARN:
// Could not read file. ", therefore gives two, which is how those lines are written; dropping the
// blank at the call would break the match.
std::string report(const std::string& message, int code) { return message + " " + errorText(code); }

// Holds one path of each kind the tables need: a file with content, a path that is never created,
// an empty directory, a directory with an entry, and a FIFO. The rows share these, so a failing
// operation has to leave them as they are.
class FileErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeText(file, "content");
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
        writeText(full + "/inside", "x");
        // An ordinary open of a FIFO for reading waits for a writer. Copying it or saving onto it
        // must be refused, and if the refusal came too late the test would hang rather than fail.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    }

    // Declared before the paths, which are built from it when the fixture is constructed.
    test::TempDir dir;
    const std::string file = dir / "file";
    const std::string missing = dir / "missing";
    const std::string sub = dir / "sub";
    const std::string full = dir / "full";
    const std::string fifo = dir / "fifo";
};

TEST_F(FileErrorTest, FailuresOfFileGiveTheirCodes) {
    // The parent exists but is no directory, so the system answers ENOTDIR here and not ENOENT.
    const std::string underFile = file + "/x";
    const std::string dangling = dir / "dangling";
    // The link itself exists and its target does not. A copy or a save onto it is refused with
    // EEXIST and may not create the target.
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
    auto openFails = [](const std::string& path, unsigned int mode) {
        // The closure keeps its own copies of the path and the mode, because checkFailures runs it
        // long after the arguments of this call are gone.
        return [path, mode] { return !make_ref<File>()->open(path, mode); };
    };
    // An open file the operation fails on.
    auto on = [](const std::string& path, unsigned int mode, std::function<bool(File&)> op) {
        // If the open fails, the result is false and the row is reported as "did not fail"; a
        // broken setup cannot pass for the failure that is wanted.
        return [path, mode, op] {
            ref_ptr<File> f = new File;
            return f->open(path, mode) && op(*f);
        };
    };
    auto closed = [](std::function<bool(File&)> op) {
        return [op] {
            // Never opened at all, so the one thing the operation can object to is the missing
            // file.
            ref_ptr<File> f = new File;
            return op(*f);
        };
    };
    const std::string notOpen = "The file is not open";
    // The rows hold these by reference, so they have to outlive the call of checkFailures at the
    // end of the test.
    char c = 0;
    char buffer[8];
    unsigned long long offset = 0;
    // Building the table runs nothing; the operations run in order in checkFailures. Several rows
    // use dir / "x" as a destination, which works because each of them fails and creates nothing
    // there. "Copy a file onto itself" passes the directory as the destination: the file's name is
    // added to it, which gives the source again, as the expected line shows. A directory can be
    // opened for reading, so the rows for read and getc on one get past the open and fail in the
    // operation.
    const std::vector<Failure> failures = {
        {"open a missing file", openFails(missing, File::READ), ENOENT,
         report("DEBUG: Could not open '" + missing + "'.", ENOENT)},
        {"open an existing file exclusively",
         openFails(file, File::WRITE | File::CREATE | File::EXCL), EEXIST,
         report("DEBUG: Could not open '" + file + "'.", EEXIST)},
        {"open for neither reading nor writing", openFails(file, 0), EACCES,
         report("DEBUG: Could not open '" + file + "'.", EACCES)},
        {"open a directory for writing", openFails(sub, File::WRITE), EISDIR,
         report("DEBUG: Could not open '" + sub + "'.", EISDIR)},
        {"open below a regular file", openFails(underFile, File::READ), ENOTDIR,
         report("DEBUG: Could not open '" + underFile + "'.", ENOTDIR)},
        {"IsValid of a missing file", [&] { return !File::IsValid(missing, File::READ); }, ENOENT,
         report("DEBUG: Could not open '" + missing + "'.", ENOENT)},
        {"read a file open for writing only",
         on(file, File::WRITE, [&](File& f) { return f.read(buffer, sizeof buffer) == 0; }), EBADF,
         report("WARN: Could not read file. ", EBADF)},
        {"read a directory", on(sub, File::READ, [&](File& f) { return f.read(buffer, 1) == 0; }),
         EISDIR, report("WARN: Could not read file. ", EISDIR)},
        {"write a file open for reading only",
         on(file, File::READ, [](File& f) { return f.write("x", 1) == 0; }), EBADF,
         report("WARN: Could not write file. ", EBADF)},
        {"putc on a file open for reading only",
         on(file, File::READ, [](File& f) { return !f.putc('x'); }), EBADF,
         report("WARN: Could not putc file. ", EBADF)},
        {"getc of a directory", on(sub, File::READ, [&](File& f) { return !f.getc(&c); }), EISDIR,
         report("WARN: Could not getc file. ", EISDIR)},
        {"getc without a character", on(file, File::READ, [](File& f) { return !f.getc(nullptr); }),
         EINVAL, "WARN: Could not getc file: no character given."},
        {"getName of a path without a name",
         on("/", File::READ, [](File& f) { return f.getName().empty(); }), EINVAL,
         "FATAL: Could not get the file name."},
        {"seek before the start",
         on(file, File::READ,
            [&](File& f) {
                // As an unsigned value this is 2^64 - 10, which has to be taken as minus ten.
                // Counted from the current position, 0 in a file just opened, it would land before
                // the start. It is set inside the row because the rows share the variable.
                offset = static_cast<unsigned long long>(-10LL);
                return !f.seek(offset, 1);
            }),
         EINVAL, "", "WARN: Could not seek file. " + errorText(EINVAL)},
        {"seek from an unknown origin",
         on(file, File::READ,
            [&](File& f) {
                // An offset of 0 is valid from any known origin, so the refusal can only come from
                // the 3.
                offset = 0;
                return !f.seek(offset, 3);
            }),
         EINVAL, "", "WARN: Could not seek file. The origin is not 0, 1 or 2"},
        {"read a closed file", closed([&](File& f) { return f.read(buffer, 1) == 0; }), EINVAL, "",
         "WARN: Could not read file. " + notOpen},
        {"write a closed file", closed([](File& f) { return f.write("x", 1) == 0; }), EINVAL, "",
         "WARN: Could not write file. " + notOpen},
        {"putc on a closed file", closed([](File& f) { return !f.putc('x'); }), EINVAL, "",
         "WARN: Could not putc file. " + notOpen},
        {"getc of a closed file", closed([&](File& f) { return !f.getc(&c); }), EINVAL, "",
         "WARN: Could not getc file. " + notOpen},
        {"seek a closed file", closed([&](File& f) { return !f.seek(offset, 0); }), EINVAL, "",
         "WARN: Could not seek file. " + notOpen},
        {"getSize of a closed file", closed([](File& f) { return f.getSize() == 0; }), EINVAL, "",
         "WARN: Could not get the file size. " + notOpen},
        {"getPathName of a closed file", closed([](File& f) { return f.getPathName().empty(); }),
         EINVAL, "", "WARN: Could not get the file pathname. " + notOpen},
        {"getName of a closed file", closed([](File& f) { return f.getName().empty(); }), EINVAL,
         "", "WARN: Could not get the file name. " + notOpen},
        {"Copy a missing file", [&] { return !File::Copy(missing, dir / "x"); }, ENOENT,
         report("WARN: Could not copy '" + missing + "' to '" + (dir / "x") + "'.", ENOENT)},
        {"Copy a directory", [&] { return !File::Copy(sub, dir / "x"); }, EISDIR,
         report("WARN: Could not copy '" + sub + "' to '" + (dir / "x") + "'.", EISDIR)},
        {"Copy a file onto itself", [&] { return !File::Copy(file, dir.path()); }, EINVAL,
         report("WARN: Could not copy '" + file + "' to '" + file + "'.", EINVAL)},
        {"Copy a FIFO", [&] { return !File::Copy(fifo, dir / "x"); }, EINVAL,
         report("WARN: Could not copy '" + fifo + "' to '" + (dir / "x") + "'.", EINVAL)},
        {"Copy into a missing directory", [&] { return !File::Copy(file, dir / "no/such"); },
         ENOENT,
         report("WARN: Could not copy '" + file + "' to '" + (dir / "no/such") + "'.", ENOENT)},
        {"Rename a missing file", [&] { return !File::Rename(missing, dir / "x"); }, ENOENT,
         report("WARN: Could not rename '" + missing + "' to '" + (dir / "x") + "'.", ENOENT)},
        {"Rename a directory onto a file", [&] { return !File::Rename(sub, file); }, ENOTDIR,
         report("WARN: Could not rename '" + sub + "' to '" + file + "'.", ENOTDIR)},
        {"Remove a missing file", [&] { return !File::Remove(missing); }, ENOENT,
         report("WARN: Could not remove '" + missing + "'.", ENOENT)},
        {"Remove a directory", [&] { return !File::Remove(sub); }, EISDIR,
         report("WARN: Could not remove '" + sub + "'.", EISDIR)},
        {"Append a file to itself", [&] { return !File::Append(file, file); }, EINVAL,
         report("WARN: Could not append '" + file + "' to '" + file + "'.", EINVAL)},
        {"Append a missing file", [&] { return !File::Append(missing, dir / "x"); }, ENOENT,
         report("WARN: Could not append '" + missing + "' to '" + (dir / "x") + "'.", ENOENT)},
        {"Copy onto a link to a missing file", [&] { return !File::Copy(file, dangling); }, EEXIST,
         "WARN: Could not copy '" + file + "' to '" + dangling +
             "': the target is a symbolic link to a missing file."},
        {"getInfo of a closed file",
         closed([](File& f) { return f.getInfo().getType() == FileInfo::UNKNOWN; }), EINVAL, "",
         "WARN: Could not get the file information. " + notOpen},
        {"Save below a missing directory", [&] { return !File::Save(missing + "/x", "x", 1); },
         ENOENT, report("WARN: Could not save '" + missing + "/x'.", ENOENT)},
        {"Save onto a directory", [&] { return !File::Save(sub, "x", 1); }, EISDIR,
         report("WARN: Could not save '" + sub + "'.", EISDIR)},
        {"Save onto a link to a missing file", [&] { return !File::Save(dangling, "x", 1); },
         EEXIST,
         "WARN: Could not save '" + dangling +
             "': the target is a symbolic link to a missing file."},
        {"Save onto a FIFO", [&] { return !File::Save(fifo, "x", 1); }, EINVAL,
         "WARN: Could not save '" + fifo + "': the target is not a regular file."},
        {"write a closed save", [] { return make_ref<SaveFile>()->write("x", 1) == 0; }, EINVAL, "",
         "WARN: Could not write file. " + notOpen},
        {"commit a closed save", [] { return !make_ref<SaveFile>()->commit(); }, EINVAL, "",
         "WARN: Could not save the file. " + notOpen},
    };
    // Compared with an empty string so that a failure prints all the problems at once.
    EXPECT_EQ(checkFailures(failures), "");
}

TEST_F(FileErrorTest, FailuresOfPathAndDirectoryGiveTheirCodes) {
    const std::string underFile = file + "/x";
    const std::string loop = dir / "loop";
    // The link names itself, so following it never ends and the system gives up with ELOOP.
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    // A link that leads nowhere fails where links are followed.
    const std::string withBroken = dir / "with-broken";
    ASSERT_EQ(::mkdir(withBroken.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("missing", (withBroken + "/broken").c_str()), 0);
    // Same shape as the helper for files, with the path copied into the closure for the later run.
    auto openFails = [](const std::string& path) {
        return [path] { return !make_ref<Directory>()->open(path); };
    };
    // Shared by the rows that read listings. It has to stay empty, since a refused read may not
    // add names.
    std::vector<std::string> names;
    // Two rows expect more than one line and so also spell out an empty silent message to reach
    // the count. Path::Copy of a missing path writes 2, with its own report last. The tree with a
    // broken link writes 3, ending in a summary, and returns false: the Copy that takes options
    // fails when an entry fails, unlike the one with two arguments, which returns true in the test
    // of the tree copy below.
    const std::vector<Failure> failures = {
        {"GetFileName of nothing", [] { return Path::GetFileName("").empty(); }, EINVAL,
         "WARN: Could not get the file name. "},
        {"GetFileName of a lone separator", [] { return Path::GetFileName("/").empty(); }, EINVAL,
         "WARN: Could not get the file name. "},
        {"IsDirectory of a missing path", [&] { return !Path::IsDirectory(missing); }, ENOENT,
         report("WARN: Could not read the path information. ", ENOENT)},
        {"IsDirectory below a regular file", [&] { return !Path::IsDirectory(underFile); }, ENOTDIR,
         report("WARN: Could not read the path information. ", ENOTDIR)},
        {"Path::Copy of a missing path", [&] { return !Path::Copy(missing, dir / "x"); }, ENOENT,
         report("WARN: Could not copy '" + missing + "' to '" + (dir / "x") + "'.", ENOENT), "", 2},
        {"open a missing directory", openFails(missing), ENOENT,
         report("WARN: Could not open '" + missing + "'.", ENOENT)},
        {"open a regular file as a directory", openFails(file), ENOTDIR,
         report("WARN: Could not open '" + file + "'.", ENOTDIR)},
        {"read a closed listing", [&] { return !make_ref<Directory>()->read(&names); }, EINVAL, "",
         "WARN: Could not read the directory. The directory is not open"},
        {"read without a vector",
         [&] {
             ref_ptr<Directory> listing = new Directory;
             // The listing is opened first because a closed one is refused silently with another
             // message, and then the missing vector would never be noticed.
             return listing->open(sub) && !listing->read(nullptr);
         },
         EINVAL, "WARN: Could not read the directory: no vector given."},
        {"Make an existing directory", [&] { return !Directory::Make(sub); }, EEXIST,
         report("WARN: Could not create the directory. ", EEXIST)},
        {"Make below a missing directory", [&] { return !Directory::Make(missing + "/x"); }, ENOENT,
         report("WARN: Could not create the directory. ", ENOENT)},
        {"Remove a directory that holds an entry", [&] { return !Directory::Remove(full); },
         ENOTEMPTY, report("WARN: Could not delete the directory. ", ENOTEMPTY)},
        {"Remove a missing directory", [&] { return !Directory::Remove(missing); }, ENOENT,
         report("WARN: Could not delete the directory. ", ENOENT)},
        {"Remove a regular file as a directory", [&] { return !Directory::Remove(file); }, ENOTDIR,
         report("WARN: Could not delete the directory. ", ENOTDIR)},
        {"Copy a missing tree", [&] { return !Directory::Copy(missing, dir / "x"); }, ENOENT,
         report("WARN: Could not open the source directory. ", ENOENT)},
        {"Copy a tree onto an existing directory", [&] { return !Directory::Copy(full, sub); },
         EEXIST, report("WARN: Could not create the destination directory. ", EEXIST)},
        {"Copy a tree below a missing directory",
         [&] { return !Directory::Copy(full, missing + "/x"); }, ENOENT,
         report("WARN: Could not create the destination directory. ", ENOENT)},
        {"Copy a tree into itself", [&] { return !Directory::Copy(full, full + "/copy"); }, EINVAL,
         "WARN: Could not copy '" + full + "' to '" + full +
             "/copy': the destination lies inside the source."},
        {"GetInfo of a loop of links", [&] { return !Path::GetInfo(loop).exists(); }, ELOOP,
         report("WARN: Could not read the path information. ", ELOOP)},
        {"readAll of a closed listing", [&] { return !make_ref<Directory>()->readAll(&names); },
         EINVAL, "", "WARN: Could not read the directory. The directory is not open"},
        {"Copy a tree with a broken link, with a report",
         [&] { return !Directory::Copy(withBroken, dir / "y", CopyOptions()); }, ENOENT,
         "WARN: Could not copy all of '" + withBroken + "' to '" + (dir / "y") +
             "': 1 entry failed.",
         "", 3},
    };
    EXPECT_EQ(checkFailures(failures), "");
    // Checked after the run, when the reads of closed listings have had their chance to add
    // something.
    EXPECT_TRUE(names.empty());
}

TEST_F(FileErrorTest, FailedOpenBelowTheLevelStillSetsError) {
    test::LogCapture log;  // at NOTICE: the DEBUG line is not written
    ref_ptr<File> f = new File;
    EXPECT_FALSE(f->open(missing, File::READ));
    EXPECT_TRUE(log.lines().empty());
    // A caller that relies on Error must not depend on the log level: the code and the message are
    // kept even when the line is filtered out.
    EXPECT_EQ(Error::LastCode(), ENOENT);
    // The message keeps its "DEBUG:" although nothing at that level was written.
    EXPECT_EQ(Error::LastMessage(), report("DEBUG: Could not open '" + missing + "'.", ENOENT));
}

TEST_F(FileErrorTest, TreeCopyWithAFailedEntryKeepsThatFailure) {
    // The copy succeeds, but the broken link inside is not copied (links
    // are followed): a caller that cleared Error before can tell.
    const std::string from = dir / "tree";
    const std::string to = dir / "copy";
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    // The link is the one entry in the tree, so both expected lines come from it.
    ASSERT_EQ(::symlink("missing", (from + "/broken").c_str()), 0);
    test::LogCapture log;
    // Needed because success leaves Error alone: without the clear, an older failure could not be
    // told from one inside this copy.
    Error::Clear();
    EXPECT_TRUE(Directory::Copy(from, to));
    const std::string line =
        report("WARN: Could not copy '" + from + "/broken' to '" + to + "/broken'.", ENOENT);
    // The failed lookup is logged first and the entry that could not be copied second. Error keeps
    // the later one, which names the entry.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  report("WARN: Could not read the path information. ", ENOENT), line}));
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(Error::LastMessage(), line);
}

TEST_F(FileErrorTest, SuccessLeavesErrorAsItWas) {
    test::LogCapture log;
    ref_ptr<File> f = new File;
    // Plants a known failure. Everything from here to the end succeeds, and the planted code and
    // message must come through unchanged.
    ASSERT_FALSE(f->open(missing, File::READ));
    const int code = Error::LastCode();
    // Copied now, so that the comparison at the end is with the text as it was.
    const std::string message = Error::LastMessage();
    ASSERT_EQ(code, ENOENT);

    const std::string data = dir / "data";
    // The object whose open just failed is used again; the failure has not left it unusable.
    ASSERT_TRUE(f->open(data, File::READ | File::WRITE | File::CREATE | File::BUFFERED));
    EXPECT_EQ(f->write("abc", 3), 3u);
    // The file now holds four bytes, "abcd", which the sizes below count on.
    EXPECT_TRUE(f->putc('d'));
    unsigned long long offset = 0;
    // Back to the start, since reading goes on from where the writing stopped.
    EXPECT_TRUE(f->seek(offset, 0));
    char buffer[8];
    EXPECT_EQ(test::readFully(f.get(), buffer, 4), 4u);
    // A read of 0 is the result of a failed read as well, so at the end of a file Error is what
    // tells the two apart.
    EXPECT_EQ(f->read(buffer, sizeof buffer), 0u);  // the end is no failure
    char c = '?';
    EXPECT_TRUE(f->getc(&c));  // nor at the end
    EXPECT_TRUE(f->eof());
    EXPECT_EQ(f->getAvailable(), 0u);
    EXPECT_EQ(f->getSize(), 4u);
    EXPECT_EQ(f->getPathName(), data);
    EXPECT_EQ(f->getName(), "data");
    f->close();
    // A second close has nothing to do and must not count as an error.
    f->close();
    EXPECT_FALSE(f->isOpened());
    EXPECT_TRUE(f->eof());
    EXPECT_EQ(f->getAvailable(), 0u);  // a closed file has nothing to read

    EXPECT_TRUE(File::IsValid(data, File::READ));
    // The destination is a directory, so the copy goes into it under the file's own name.
    EXPECT_TRUE(File::Copy(data, sub));
    EXPECT_TRUE(File::Copy(data, dir / "copy"));
    // These steps build on each other: the copy has to exist before it is appended to, renamed and
    // removed.
    EXPECT_TRUE(File::Append(data, dir / "copy"));
    EXPECT_TRUE(File::Rename(dir / "copy", dir / "renamed"));
    EXPECT_TRUE(File::Remove(dir / "renamed"));

    // A name without a directory part has an empty path, which is an answer, whereas an empty file
    // name is a failure.
    EXPECT_EQ(Path::ExtractPath("file.txt"), "");
    EXPECT_EQ(Path::GetFileName("dir/file.txt"), "file.txt");
    EXPECT_FALSE(Path::IsDirectory(data));  // a file: an answer, not a failure
    EXPECT_TRUE(Path::IsDirectory(sub));
    EXPECT_TRUE(Path::Copy(data, dir / "path-copy"));

    ref_ptr<Directory> listing = new Directory;
    std::vector<std::string> names;
    EXPECT_TRUE(listing->open(full));
    EXPECT_TRUE(listing->read(&names));
    listing->close();
    EXPECT_EQ(names, std::vector<std::string>{"inside"});
    EXPECT_TRUE(Directory::Make(dir / "made"));
    EXPECT_TRUE(Directory::Remove(dir / "made"));
    // The destination must not exist yet for this form of Copy. The copy with options further down
    // needs the tree that is made here.
    EXPECT_TRUE(Directory::Copy(full, dir / "tree-copy"));
    EXPECT_TRUE(Path::Copy(full, dir / "path-tree-copy"));

    // Metadata (a missing path is an answer), saves, a whole tree copy with
    // its report, and the full listing.
    EXPECT_TRUE(Path::GetInfo(data).isRegularFile());
    // Asking for information accepts a missing path, while Path::IsDirectory reports the same path
    // as ENOENT.
    EXPECT_EQ(Path::GetInfo(missing).getType(), FileInfo::NOT_FOUND);
    // The parent is missing too, and that gives the same answer.
    EXPECT_EQ(Path::GetLinkInfo(missing + "/below").getType(), FileInfo::NOT_FOUND);
    ASSERT_TRUE(f->open(data, File::READ));
    // Still the four bytes written above; none of the copies has touched the source.
    EXPECT_EQ(f->getInfo().getSize(), 4u);
    f->close();
    EXPECT_TRUE(File::Save(data, "saved", 5));
    ref_ptr<SaveFile> save = new SaveFile;
    EXPECT_TRUE(save->open(data));
    // Between open and commit the save is in progress, and getPathName gives the file that is to
    // be replaced.
    EXPECT_EQ(save->write("again", 5), 5u);
    EXPECT_EQ(save->getPathName(), data);
    EXPECT_TRUE(save->commit());
    EXPECT_TRUE(save->open(data));
    // Giving up a save is a normal way to end it, so it may not set Error.
    save->cancel();
    CopyOptions options;
    // The tree from the earlier copy is in the way. Without this option an existing destination
    // fails with EEXIST in the plain Copy.
    options.existing = CopyOptions::OVERWRITE_EXISTING;
    options.links = CopyOptions::KEEP_LINKS;
    // The entries were created by this process, so keeping their owner asks for no change that
    // would need root's privileges.
    options.keepTimes = options.keepOwners = options.keepHardLinks = true;
    CopyReport copyReport;
    EXPECT_TRUE(Directory::Copy(full, dir / "tree-copy", options, &copyReport));
    EXPECT_TRUE(copyReport.isComplete());
    EXPECT_TRUE(listing->open(full));
    // Cleared because "inside" is still there from the first listing and names are added at the
    // end.
    names.clear();
    EXPECT_TRUE(listing->readAll(&names));
    EXPECT_EQ(names, std::vector<std::string>{"inside"});

    EXPECT_TRUE(log.lines().empty());
    // One check for the whole sequence: if it fails, the message now held by Error names the call
    // that changed it, provided that call set one.
    EXPECT_EQ(Error::LastCode(), code);
    EXPECT_EQ(Error::LastMessage(), message);
}

// Access rights are seen only without root's privileges: the child drops to
// an unprivileged id and prints every mismatch.
ZOLVI_CHILD_SCENARIO(file_error_access) {
    if (::geteuid() == 0 && !test::dropToNobody()) return 78;
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string secret = dir / "secret";
    const std::string locked = dir / "locked";
    writeText(secret, "secret");
    // The secret file is written first and closed off afterwards. The directory gets no
    // permissions from the start, as nothing has to be put in it.
    if (::chmod(secret.c_str(), 0) != 0 || ::mkdir(locked.c_str(), 0) != 0) return 80;
    // Listing "locked" is refused for want of read permission. For a path inside it the lookup
    // itself is refused, so the answer is EACCES even though "x" does not exist: the system does
    // not say whether it does.
    const std::vector<Failure> failures = {
        {"open an unreadable file", [&] { return !make_ref<File>()->open(secret, File::READ); },
         EACCES, report("DEBUG: Could not open '" + secret + "'.", EACCES)},
        {"Copy an unreadable file", [&] { return !File::Copy(secret, dir / "x"); }, EACCES,
         report("WARN: Could not copy '" + secret + "' to '" + (dir / "x") + "'.", EACCES)},
        {"open an unreadable listing", [&] { return !make_ref<Directory>()->open(locked); }, EACCES,
         report("WARN: Could not open '" + locked + "'.", EACCES)},
        {"Make inside a locked directory", [&] { return !Directory::Make(locked + "/x"); }, EACCES,
         report("WARN: Could not create the directory. ", EACCES)},
        {"IsDirectory inside a locked directory", [&] { return !Path::IsDirectory(locked + "/x"); },
         EACCES, report("WARN: Could not read the path information. ", EACCES)},
    };
    const std::string problems = checkFailures(failures);
    // Printed through "%s" because the text holds paths and messages, and a percent sign in them
    // would be taken as a format.
    std::printf("%s", problems.c_str());
    ::chmod(locked.c_str(), 0700);
    return problems.empty() ? 0 : 1;
}

TEST(FileErrorAccessTest, RefusedAccessGivesEACCES) {
    test::ChildResult child = test::runChild("file_error_access");
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The child prints nothing but mismatches, so its output has to be empty; comparing it puts
    // the problems into the failure message.
    EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace base
}  // namespace zolvi
