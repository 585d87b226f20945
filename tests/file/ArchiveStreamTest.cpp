// Standard streams over an Archive: std::getline, >> and << on files, pipes
// and saves; failures on the stream's state and in Error.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/ArchiveStream.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::readText;
using test::writeText;

class ArchiveStreamTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
    const std::string path = dir / "text";
};

TEST_F(ArchiveStreamTest, LinesAndValuesReadAsFromAFileStream) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    text += "12 34 -5\nno end of line";
    writeText(path, text);
    // Block sizes that cut lines everywhere, and the default.
    for (size_t block :
         {size_t(1), size_t(7), size_t(4096), ArchiveStreamBuffer::DEFAULT_BUFFER_SIZE}) {
        SCOPED_TRACE(block);
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::READ));
        ArchiveInputStream in(file.get(), block);
        std::istringstream expected(text);
        std::string got;
        std::string want;
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(std::getline(in, got));
            std::getline(expected, want);
            ASSERT_EQ(got, want);
        }
        int a = 0, b = 0, c = 0;
        in >> a >> b >> c;
        EXPECT_EQ(a, 12);
        EXPECT_EQ(b, 34);
        EXPECT_EQ(c, -5);
        in.ignore(1);
        EXPECT_TRUE(std::getline(in, got));
        EXPECT_EQ(got, "no end of line");
        EXPECT_TRUE(in.eof());
        EXPECT_FALSE(in.bad());
        EXPECT_FALSE(std::getline(in, got));
        EXPECT_EQ(in.getError(), 0);
    }
    // read() of more than a block goes straight through.
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::READ));
    ArchiveInputStream in(file.get(), 16);
    std::string all(text.size(), '\0');
    in.read(&all[0], static_cast<std::streamsize>(all.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(text.size()));
    EXPECT_EQ(all, text);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ArchiveStreamTest, WritesReachFilesAndSaves) {
    {
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(path, File::WRITE | File::CREATE | File::TRUNCATE));
        ArchiveOutputStream out(file.get(), 8);
        out << "value " << 42 << ' ' << 2.5 << '\n';
        out << std::string(100, 'x') << std::endl;
        EXPECT_EQ(readText(path), "value 42 2.5\n" + std::string(100, 'x') + "\n");
        out << "waits";
        EXPECT_EQ(readText(path).size(), 114u);  // still in the block
    }                                            // written when the stream goes
    EXPECT_EQ(readText(path), "value 42 2.5\n" + std::string(100, 'x') + "\nwaits");

    ref_ptr<SaveFile> save = new SaveFile;
    ASSERT_TRUE(save->open(path));
    {
        ArchiveOutputStream out(save.get());
        out << "saved " << 7 << '\n';
        EXPECT_TRUE(out.flush());
    }
    EXPECT_TRUE(save->commit());
    EXPECT_EQ(readText(path), "saved 7\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ArchiveStreamTest, LinesOfAChildProcess) {
    Process::Options options;
    options.standardOutput = Process::STREAM_PIPE;
    ref_ptr<Process> child =
        Process::Create("sh", {"-c", "for i in 1 2 3; do echo \"out $i\"; done"}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> out = child->getStandardOutput();
    ArchiveInputStream in(out.get());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"out 1", "out 2", "out 3"}));
    EXPECT_FALSE(in.bad());
    child->wait();
}

TEST_F(ArchiveStreamTest, LinesThroughAChildAndBack) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    ref_ptr<Process> child = Process::Create("cat", {}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> input = child->getStandardInput();
    ref_ptr<ProcessPipe> output = child->getStandardOutput();
    {
        ArchiveOutputStream out(input.get());
        for (int i = 0; i < 100; ++i) out << "value " << i << '\n';
        EXPECT_TRUE(out.flush());
    }
    EXPECT_TRUE(input->close());
    ArchiveInputStream in(output.get());
    std::string word;
    int value = -1;
    int count = 0;
    while (in >> word >> value) {
        EXPECT_EQ(word, "value");
        EXPECT_EQ(value, count);
        ++count;
    }
    EXPECT_EQ(count, 100);
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
    child->wait();
}

TEST_F(ArchiveStreamTest, FailuresSetBadbitAndError) {
    writeText(path, "some text\n");
    // Reading a file open only for writing.
    ref_ptr<File> writeOnly = new File;
    ASSERT_TRUE(writeOnly->open(path, File::WRITE));
    ArchiveInputStream in(writeOnly.get());
    std::string line;
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_TRUE(in.bad());
    EXPECT_EQ(in.getError(), EBADF);
    EXPECT_EQ(Error::LastCode(), EBADF);
    EXPECT_EQ(log.lines().size(), 1u);  // the file's own line
    // And nothing more is asked of the archive.
    in.clear();
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_TRUE(log.lines().empty());

    // Writing a file open only for reading.
    ref_ptr<File> readOnly = new File;
    ASSERT_TRUE(readOnly->open(path, File::READ));
    ArchiveOutputStream out(readOnly.get());
    out << "lost" << std::flush;
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.getError(), EBADF);
    EXPECT_EQ(Error::LastCode(), EBADF);
    log.lines();

    // A save is written only.
    ref_ptr<SaveFile> save = new SaveFile;
    ASSERT_TRUE(save->open(dir / "saved"));
    ArchiveInputStream fromSave(save.get());
    EXPECT_FALSE(std::getline(fromSave, line));
    EXPECT_TRUE(fromSave.bad());
    EXPECT_EQ(fromSave.getError(), EBADF);
    save->cancel();
    log.lines();

    // No archive at all.
    ArchiveInputStream none(nullptr);
    EXPECT_FALSE(std::getline(none, line));
    EXPECT_TRUE(none.bad());
    EXPECT_EQ(none.getError(), EINVAL);

    // Exceptions when the stream asks for them.
    ref_ptr<File> again = new File;
    ASSERT_TRUE(again->open(path, File::WRITE));
    ArchiveInputStream throwing(again.get());
    throwing.exceptions(std::ios::badbit);
    EXPECT_THROW(std::getline(throwing, line), std::ios_base::failure);
    log.lines();
}

TEST_F(ArchiveStreamTest, EndOfInputLeavesErrorAsItWas) {
    writeText(path, "a\nb\n");
    ref_ptr<File> missing = new File;
    ASSERT_FALSE(missing->open(dir / "missing", File::READ));
    const std::string message = Error::LastMessage();
    ASSERT_EQ(Error::LastCode(), ENOENT);
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::READ));
    ArchiveInputStream in(file.get());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) ++count;
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(in.bad());
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(Error::LastMessage(), message);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
