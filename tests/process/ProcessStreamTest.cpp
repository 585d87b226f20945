// A child's standard streams, environment and working directory as options
// at its start; pipes read and written as Archives; Run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process/process_test_support.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::kHelper;

// The byte at offset i of the helper's flood stream s (1: output, 2: error).
char floodByte(size_t i, int stream) { return static_cast<char>('A' + (i % 23) + stream); }

// The offset of the first byte of `text` that is not flood stream `stream`,
// or npos.
size_t floodMismatch(const std::string& text, int stream) {
    // The pattern repeats every 23 bytes, and stream 1 starts at 'B' while stream 2 starts at 'C',
    // so bytes of the wrong stream show at once. A lost 4096-byte block shows too: 4096 is 178 *
    // 23 + 2, so what follows it is off by two letters. A text cut short still matches, which is
    // why callers check the size as well.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != floodByte(i, stream)) return i;
    }
    return std::string::npos;
}

// Takes NUL as the end of a part, not as a separator. "a\0\0b\0" gives "a", "" and "b": an empty
// part in the middle is kept, and the last NUL adds none. An empty text gives no parts.
std::vector<std::string> splitAtNul(const std::string& text) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        // A last part without its NUL is kept whole; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Reads `pipe` to its end (at most 30 s).
std::string readToEnd(const ref_ptr<ProcessPipe>& pipe) {
    std::string all;
    char buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pipe->setTimeout(1000);
    while (!pipe->isEndOfStream() && std::chrono::steady_clock::now() < deadline) {
        const unsigned int n = pipe->read(buffer, sizeof buffer);
        all.append(buffer, n);
    }
    return all;
}

// Resolves symbolic links, since a temporary directory may be reached through one while a process
// reports its working directory without them. A path that cannot be resolved comes back unchanged.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Google Test builds a new fixture for each test, so no test sees files or log lines of another.
class ProcessStreamTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    // lines() hands over what was logged since the last call and starts afresh. Tests that call it
    // repeatedly rely on this: each call must find just the lines of the step before it.
    test::LogCapture log;
};

TEST_F(ProcessStreamTest, PipesCarryInputAndOutputAsArchives) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    ref_ptr<Process> child = Process::Create(kHelper, {"cat"}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> in = child->getStandardInput();
    ref_ptr<ProcessPipe> out = child->getStandardOutput();
    ASSERT_TRUE(in && out);
    EXPECT_EQ(child->getStandardError(), nullptr);
    EXPECT_TRUE(in->isForWriting());
    EXPECT_FALSE(out->isForWriting());
    EXPECT_EQ(out->getAvailable(), 0u);

    // Through the Archive interface, as any stream of the library.
    Archive& input = *in;
    Archive& output = *out;
    EXPECT_EQ(input.write("hello", 5), 5u);
    ASSERT_TRUE(test::eventually([&] { return output.getAvailable() == 5; }));
    // A read gives what one read of the pipe gives, which may be less than
    // is there.
    char buffer[16] = {};
    std::string echoed;
    for (int i = 0; i < 5 && echoed.size() < 5; ++i) {
        const unsigned int n = output.read(buffer, sizeof buffer);
        EXPECT_GT(n, 0u);
        echoed.append(buffer, n);
    }
    EXPECT_EQ(echoed, "hello");

    // Closing the input ends the child's input, and so its output.
    EXPECT_TRUE(in->close());
    EXPECT_FALSE(in->isOpen());
    EXPECT_EQ(output.read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(out->isEndOfStream());
    EXPECT_EQ(output.read(buffer, sizeof buffer), 0u);  // stays at the end
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(child->getExitCode(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, PipesOutliveTheirProcess) {
    // Both ends held past the Process, while the child still runs: the input
    // is written and closed, the output read to its end, all after the
    // Process (and so its record) is gone.
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    options.reapWhenReleased = true;
    ref_ptr<ProcessPipe> in;
    ref_ptr<ProcessPipe> out;
    int pid = -1;
    {
        ref_ptr<Process> child = Process::Create(kHelper, {"cat"}, options);
        ASSERT_TRUE(child);
        in = child->getStandardInput();
        out = child->getStandardOutput();
        pid = child->getProcessId();
    }
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->write("kept", 4), 4u);
    EXPECT_TRUE(in->close());
    EXPECT_EQ(readToEnd(out), "kept");
    EXPECT_TRUE(out->isEndOfStream());
    EXPECT_TRUE(test::eventually([&] { return !test::isChild(pid); })) << "left a zombie";

    // Only the pipe held, the child ended and collected before.
    options.standardInput = Process::STREAM_INHERIT;
    options.reapWhenReleased = false;
    ref_ptr<ProcessPipe> kept;
    {
        ref_ptr<Process> child = Process::Create(kHelper, {"echo-args", "kept"}, options);
        ASSERT_TRUE(child);
        kept = child->getStandardOutput();
        ASSERT_EQ(child->wait(), Process::EXIT_NORMAL);
    }
    EXPECT_EQ(splitAtNul(readToEnd(kept)),
              (std::vector<std::string>{kHelper, "echo-args", "kept"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, MisusedPipesWarn) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    ref_ptr<Process> child = Process::Create(kHelper, {"cat"}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> in = child->getStandardInput();
    ref_ptr<ProcessPipe> out = child->getStandardOutput();
    char buffer[4] = {};
    struct Case {
        std::string what;
        std::function<unsigned int()> call;
        std::string line;
    };
    const Case cases[] = {
        {"read input", [&] { return in->read(buffer, 4); },
         "WARN: Could not read. Process pipe is for writing"},
        {"write output", [&] { return out->write("x", 1); },
         "WARN: Could not write. Process pipe is for reading"},
        {"write null", [&] { return in->write(nullptr, 4); },
         "WARN: Could not write to process pipe. Invalid buffer"},
        {"read null", [&] { return out->read(nullptr, 4); },
         "WARN: Could not read from process pipe. Invalid buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Error::Clear();
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Error::LastCode(), EINVAL);
        EXPECT_EQ(Error::LastMessage(), c.line);
    }
    // Nothing to move is no failure.
    EXPECT_EQ(in->write("x", 0), 0u);
    EXPECT_EQ(out->read(buffer, 0), 0u);
    EXPECT_TRUE(log.lines().empty());
    in->close();
    out->close();
    Error::Clear();
    EXPECT_EQ(in->write("x", 1), 0u);
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(out->read(buffer, 4), 0u);
    EXPECT_EQ(out->getAvailable(), 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN: Could not write. Process pipe not open",
                                        "WARN: Could not read. Process pipe not open"}));
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
}

TEST_F(ProcessStreamTest, PipeTimeOutsOnBothEnds) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    // The child reads nothing and writes only its "ready".
    ref_ptr<Process> child = Process::Create(kHelper, {"await-signal"}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> in = child->getStandardInput();
    ref_ptr<ProcessPipe> out = child->getStandardOutput();
    ASSERT_TRUE(test::awaitText(out, "ready\n"));
    EXPECT_EQ(out->getTimeout(), -1);

    char buffer[64];
    for (int bound : {0, 100}) {
        SCOPED_TRACE(bound);
        out->setTimeout(bound);
        EXPECT_EQ(out->getTimeout(), bound);
        Error::Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(out->read(buffer, sizeof buffer), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(bound));
        EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
        EXPECT_EQ(Error::LastMessage(), "WARN: Could not read from process pipe. Timed out");
        EXPECT_FALSE(out->isEndOfStream());
    }
    // More than the pipe holds: the write stops at the bound with what went.
    const std::string big(4 << 20, 'x');
    in->setTimeout(100);
    Error::Clear();
    const unsigned int written = in->write(big.data(), static_cast<unsigned int>(big.size()));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not write to process pipe. Timed out");
    EXPECT_TRUE(log.lines().empty());  // time-outs write no line

    EXPECT_EQ(child->terminate(0), Process::EXIT_SIGNAL);
    // Its end of the output is gone with it.
    out->setTimeout(-1);
    EXPECT_EQ(out->read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(out->isEndOfStream());
}

TEST_F(ProcessStreamTest, WriteToAChildThatClosedItsInputFailsWithoutSigpipe) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"}, options);
    ASSERT_TRUE(child);
    // The child must be gone before the write. While it still held the read end, the pipe would
    // take some bytes and the write would return more than 0.
    ASSERT_EQ(child->wait(), Process::EXIT_NORMAL);
    // SIGPIPE's default action would end this test process.
    Error::Clear();
    const std::string data(1 << 20, 'y');
    EXPECT_EQ(child->getStandardInput()->write(data.data(), static_cast<unsigned int>(data.size())),
              0u);
    EXPECT_EQ(Error::LastCode(), EPIPE);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not write to process pipe. " +
                                                    std::string(std::strerror(EPIPE))});
    // A SIGPIPE raised while blocked stays pending and would strike when unblocked. Looking at the
    // pending set catches a write that merely put the signal off.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST_F(ProcessStreamTest, StreamsToFilesAndTheNullDevice) {
    const std::string inputFile = dir / "input";
    const std::string outputFile = dir / "output";
    const std::string errorFile = dir / "error";
    test::writeText(inputFile, "from a file\n");
    // Longer than the new content on purpose, 24 bytes against 12: if the file were overwritten
    // without being emptied first, its old tail would show in the comparison.
    test::writeText(outputFile, "old content that must go");
    // The bar marks where the old text stops, so the appended bytes can be checked from offset 5.
    test::writeText(errorFile, "kept|");

    Process::Options options;
    options.standardInput = Process::StreamOption(Process::STREAM_FILE, inputFile);
    options.standardOutput = Process::StreamOption(Process::STREAM_FILE, outputFile);
    ref_ptr<Process> cat = Process::Create(kHelper, {"cat"}, options);
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(test::readText(outputFile), "from a file\n");

    // Appending keeps what was there; a file that is not there is made.
    options.standardInput = Process::STREAM_NULL;
    options.standardOutput = Process::StreamOption(Process::STREAM_FILE, dir / "new");
    // The third argument asks for appending; without it, as for the output file above, the file
    // starts empty.
    options.standardError = Process::StreamOption(Process::STREAM_FILE, errorFile, true);
    ref_ptr<Process> flood = Process::Create(kHelper, {"flood", "10", "20"}, options);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->wait(), Process::EXIT_NORMAL);
    const std::string error = test::readText(errorFile);
    EXPECT_EQ(error.substr(0, 5), "kept|");
    // The appended part is cut off first, because the flood pattern counts from the stream's own
    // byte 0. In all there must be 5 + 20 = 25 bytes.
    EXPECT_EQ(floodMismatch(error.substr(5), 2), std::string::npos);
    EXPECT_EQ(error.size(), 25u);
    EXPECT_EQ(test::readText(dir / "new").size(), 10u);

    // The null device reads as an empty input and swallows output.
    options = Process::Options();
    options.standardInput = Process::STREAM_NULL;
    options.standardOutput = Process::STREAM_NULL;
    options.standardError = Process::STREAM_NULL;
    ref_ptr<Process> quiet = Process::Create(kHelper, {"cat"}, options);
    ASSERT_TRUE(quiet);
    // cat ends by itself because the null device gives end of input at the first read.
    EXPECT_EQ(quiet->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(Process::Run(kHelper, {"count-input"}, Process::Options(), "").output, "0");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, ErrorMergedIntoOutput) {
    Process::Options options;
    options.standardError = Process::STREAM_MERGE;
    // The output is collected although no option asks for it: Run takes care of that stream.
    // Standard error shares the same pipe, so errorOutput has nothing to hold.
    const Process::RunResult result = Process::Run(kHelper, {"flood", "50000", "30000"}, options);
    EXPECT_EQ(result.status, Process::EXIT_NORMAL);
    EXPECT_EQ(result.output.size(), 80000u);
    EXPECT_TRUE(result.errorOutput.empty());
    // The pieces of both streams are all there, each stream in order.
    // The helper writes its streams in alternating 4 KiB pieces, and one
    // pipe keeps their order.
    std::string streams[3];
    size_t offset = 0;
    // The full length of each stream. Slot 0 is unused, so that the index is the stream number
    // floodByte expects.
    size_t done[3] = {0, 50000, 30000};
    size_t taken[3] = {0, 0, 0};
    while (offset < result.output.size()) {
        for (int stream = 1; stream <= 2 && offset < result.output.size(); ++stream) {
            // Takes the merged text apart the way it was written. The first seven rounds give 4096
            // bytes to each stream; in the eighth, stream 2 has 30000 - 28672 = 1328 left. From
            // then on its share is 0 and stream 1 goes on alone, ending with a piece of 848.
            size_t n = std::min<size_t>(4096, done[stream] - taken[stream]);
            streams[stream] += result.output.substr(offset, n);
            offset += n;
            taken[stream] += n;
        }
    }
    EXPECT_EQ(floodMismatch(streams[1], 1), std::string::npos);
    EXPECT_EQ(floodMismatch(streams[2], 2), std::string::npos);
}

TEST_F(ProcessStreamTest, RunCollectsManyMiBOnBothStreamsAtOnce) {
    // The two lengths differ, so one stream is finished while 8 MiB of the other are still to
    // come. Run has to go on with the remaining one.
    const size_t outBytes = 24u << 20;
    const size_t errBytes = 16u << 20;
    Process::Options options;
    options.standardError = Process::STREAM_PIPE;
    const Process::RunResult result = Process::Run(
        kHelper, {"flood", std::to_string(outBytes), std::to_string(errBytes)}, options);
    EXPECT_EQ(result.status, Process::EXIT_NORMAL);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.size(), outBytes);
    EXPECT_EQ(result.errorOutput.size(), errBytes);
    // The sizes alone would not show bytes that went to the wrong stream or arrived out of order.
    EXPECT_EQ(floodMismatch(result.output, 1), std::string::npos);
    EXPECT_EQ(floodMismatch(result.errorOutput, 2), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, OutputOfManyMiBOnBothPipesThroughTheArchives) {
    // The same without Run: reading one stream while the other fills up
    // would stop the child, so both are read by turns, with a bound.
    Process::Options options;
    options.standardOutput = Process::STREAM_PIPE;
    options.standardError = Process::STREAM_PIPE;
    ref_ptr<Process> child = Process::Create(kHelper, {"flood", "8388608", "8388608"}, options);
    ASSERT_TRUE(child);
    ref_ptr<ProcessPipe> pipes[2] = {child->getStandardOutput(), child->getStandardError()};
    std::string texts[2];
    char buffer[65536];
    for (const ref_ptr<ProcessPipe>& pipe : pipes) pipe->setTimeout(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!pipes[0]->isEndOfStream() || !pipes[1]->isEndOfStream()) &&
           std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2; ++i) {
            if (pipes[i]->isEndOfStream()) continue;
            texts[i].append(buffer, pipes[i]->read(buffer, sizeof buffer));
        }
    }
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    EXPECT_EQ(texts[0].size(), 8388608u);
    EXPECT_EQ(texts[1].size(), 8388608u);
    EXPECT_EQ(floodMismatch(texts[0], 1), std::string::npos);
    EXPECT_EQ(floodMismatch(texts[1], 2), std::string::npos);
}

TEST_F(ProcessStreamTest, RunFeedsInputWhileReadingOutput) {
    // Far more than a pipe holds each way: the child blocks on its output
    // unless it is read while its input is still being written.
    std::string input(20u << 20, '\0');
    // 131 is odd, so 256 neighbouring bytes take all 256 values, NUL among them. The shifted part
    // adds 1 for every 4096 bytes: offset 0 holds 0 and offset 4096 holds 1. Two neighbouring
    // blocks in the wrong order therefore differ from the input.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 + (i >> 12));
    const Process::RunResult echoed = Process::Run(kHelper, {"cat"}, Process::Options(), input);
    EXPECT_EQ(echoed.status, Process::EXIT_NORMAL);
    // Compared as a truth value, because EXPECT_EQ would print both texts of 20 MiB on a mismatch.
    EXPECT_TRUE(echoed.output == input) << "output of " << echoed.output.size() << " bytes differs";

    const Process::RunResult counted =
        Process::Run(kHelper, {"count-input"}, Process::Options(), input);
    EXPECT_EQ(counted.status, Process::EXIT_NORMAL);
    // The child's answer is the count as text, here "20971520", so it also shows that no input
    // byte was lost or sent twice.
    EXPECT_EQ(counted.output, std::to_string(input.size()));

    // Empty input: the child sees the end at once.
    const Process::RunResult empty = Process::Run(kHelper, {"cat"});
    EXPECT_EQ(empty.status, Process::EXIT_NORMAL);
    EXPECT_EQ(empty.output, "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, RunWithAChildThatIgnoresItsInput) {
    // More than a pipe holds, so Run is bound to meet a reader that has gone before all is
    // written.
    const std::string input(8u << 20, 'z');
    const Process::RunResult result =
        Process::Run(kHelper, {"exit", "3"}, Process::Options(), input);
    EXPECT_EQ(result.status, Process::EXIT_NORMAL);
    EXPECT_EQ(result.exitCode, 3);
    // Input that the child did not want is no failure of Run: no line is logged and the exit code
    // 3 comes through. A direct write to such a pipe, in contrast, warns with EPIPE.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, RunGivesTheEndAsWaitDoes) {
    struct Case {
        std::vector<std::string> args;
        Process::ExitStatus status;
        int code;
    };
    const Case cases[] = {
        {{"exit", "0"}, Process::EXIT_NORMAL, 0},
        {{"exit", "42"}, Process::EXIT_NORMAL, 42},
        {{"signal", std::to_string(SIGTERM)}, Process::EXIT_SIGNAL, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Process::RunResult result = Process::Run(kHelper, c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.exitCode, c.code);
        EXPECT_TRUE(result.outputComplete);
    }
    // A program that does not start: Create's report, nothing collected.
    Error::Clear();
    const Process::RunResult missing = Process::Run("zolvi-no-such-program", {});
    EXPECT_EQ(missing.status, Process::EXIT_UNDETERMINED);
    EXPECT_FALSE(missing.outputComplete);
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN: Could not create process. " +
                                                    std::string(std::strerror(ENOENT))});
    EXPECT_TRUE(test::noChildLeft());
}

TEST_F(ProcessStreamTest, RunTimeOutKillsTheChildAndKeepsTheOutput) {
    Error::Clear();
    const auto start = std::chrono::steady_clock::now();
    const Process::RunResult result =
        Process::Run(kHelper, {"ignore-term"}, Process::Options(), "", 300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(result.status, Process::EXIT_TIMEOUT);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.outputComplete);  // the child held it open
    EXPECT_EQ(result.output, "ready\n");
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(Error::LastMessage(), "WARN: Process did not end within the time-out");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(test::noChildLeft()) << "the killed child was not collected";

    // In time: the bound changes nothing.
    const Process::RunResult quick =
        Process::Run(kHelper, {"exit", "1"}, Process::Options(), "", 60000);
    EXPECT_EQ(quick.status, Process::EXIT_NORMAL);
    EXPECT_EQ(quick.exitCode, 1);
    EXPECT_TRUE(quick.outputComplete);

    // The output ended, the child did not: killed, the output whole.
    Process::Options closing;
    closing.standardError = Process::STREAM_NULL;
    const Process::RunResult silent =
        Process::Run("/bin/sh", {"-c", "exec >&- ; exec sleep 300"}, closing, "", 300);
    EXPECT_EQ(silent.status, Process::EXIT_TIMEOUT);
    EXPECT_TRUE(silent.outputComplete);
    EXPECT_EQ(Error::LastMessage(), "WARN: Process did not end within the time-out");
    EXPECT_TRUE(test::noChildLeft());
}

TEST_F(ProcessStreamTest, RunKeepsTheChildsEndWhenAnotherHoldsItsOutput) {
    // The child ends at once; what it started in the background keeps the
    // output open past the time-out, and is not reached (no group of its
    // own).
    Error::Clear();
    const Process::RunResult result = Process::Run(
        "/bin/sh", {"-c", "sleep 300 & echo $!; echo done; exit 3"}, Process::Options(), "", 300);
    EXPECT_EQ(result.status, Process::EXIT_NORMAL);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.outputComplete);
    EXPECT_EQ(Error::LastCode(), ETIMEDOUT);
    EXPECT_EQ(Error::LastMessage(), "WARN: Process output did not end within the time-out");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(test::noChildLeft());
    const int background = std::atoi(result.output.c_str());
    ASSERT_GT(background, 0);
    EXPECT_NE(result.output.find("\ndone\n"), std::string::npos);
    EXPECT_EQ(::kill(background, SIGKILL), 0) << "the background process was stopped";
}

TEST_F(ProcessStreamTest, HostileArgumentVectorsArriveUnchangedWithEveryOption) {
    // Each of these would change or have an effect if a shell or a joined command line came
    // between: "" would vanish, "*" and "~" would be expanded, blanks would split. Two of them
    // would create files, looked for below. The last one is long, yet under the limit of 128 KiB
    // that Linux sets for one argument.
    const std::vector<std::string> tricky = {"",
                                             " two  blanks ",
                                             "'quoted'",
                                             "\"double\"",
                                             "$HOME",
                                             "$(touch " + (dir / "ran") + ")",
                                             "`id`",
                                             "; exit 9",
                                             "&& false",
                                             "a|b",
                                             "> " + (dir / "redirected"),
                                             "*",
                                             "~",
                                             "back\\slash",
                                             "line\nbreak",
                                             "--flag=1",
                                             "-",
                                             "\t",
                                             "\xff\xfe not UTF-8",
                                             std::string(100000, 'L')};
    std::vector<std::string> args = {"echo-args"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    Process::Options options;
    options.workingDirectory = dir.path();
    options.addedVariables["ZOLVI_ODD"] = "$(id)";
    // Collected so that a failed run can show the child's own message in the assertion below.
    options.standardError = Process::STREAM_PIPE;
    const Process::RunResult result = Process::Run(kHelper, args, options);
    ASSERT_EQ(result.status, Process::EXIT_NORMAL) << result.errorOutput;
    // The first argument a program sees is its own name, here the path just as given to Run. The
    // list then goes on with "echo-args" and the tricky ones, the empty one included.
    std::vector<std::string> expected = {kHelper};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(splitAtNul(result.output), expected);
    EXPECT_NE(::access((dir / "ran").c_str(), F_OK), 0) << "an argument was run by a shell";
    EXPECT_NE(::access((dir / "redirected").c_str(), F_OK), 0) << "an argument was run by a shell";

    // A NUL cannot reach a program: refused, not cut short.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\0", 1)}) {
        Error::Clear();
        EXPECT_EQ(Process::Create(kHelper, {"echo-args", bad}), nullptr);
        // The program name is held to the same rule as the arguments. Two bad values with two
        // calls each make the four lines expected below.
        EXPECT_EQ(Process::Create(std::string(kHelper) + std::string("\0x", 2), {}), nullptr);
        EXPECT_EQ(Error::LastCode(), EINVAL);
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(4, "WARN: Could not create process. Invalid argument."));
}

// Gives the child's variables as "NAME=value" in the order it lists them. The helper ends each
// with a NUL, so a value may hold blanks or line breaks without being split.
std::vector<std::string> environmentOf(const Process::Options& options) {
    return splitAtNul(Process::Run(kHelper, {"env"}, options).output);
}

TEST_F(ProcessStreamTest, EnvironmentInheritedReplacedOrEdited) {
    ASSERT_EQ(::setenv("ZOLVI_REMOVE_ME", "1", 1), 0);
    ASSERT_EQ(::setenv("ZOLVI_REPLACE_ME", "old", 1), 0);
    // Taken after both setenv calls, so that the variables to be removed and replaced are part of
    // it. Sets are used because the order of the variables does not matter.
    std::set<std::string> own;
    for (char** entry = environ; *entry; ++entry) own.insert(*entry);

    // Inherited as it is.
    const std::vector<std::string> inherited = environmentOf(Process::Options());
    EXPECT_EQ(std::set<std::string>(inherited.begin(), inherited.end()), own);

    // Edited: removed, replaced and added, odd values kept exactly.
    Process::Options edited;
    // The second name is not set anywhere; removing it must pass without a warning.
    edited.removedVariables = {"ZOLVI_REMOVE_ME", "ZOLVI_NOT_SET"};
    edited.addedVariables["ZOLVI_REPLACE_ME"] = "new";
    // A name stops at the first '=', so further ones belong to the value. An empty value, as
    // below, is still a variable that is set and differs from a removed one.
    edited.addedVariables["ZOLVI_ADDED"] = "a=b c";
    edited.addedVariables["ZOLVI_EMPTY"] = "";
    std::set<std::string> expected = own;
    expected.erase("ZOLVI_REMOVE_ME=1");
    expected.erase("ZOLVI_REPLACE_ME=old");
    expected.insert({"ZOLVI_REPLACE_ME=new", "ZOLVI_ADDED=a=b c", "ZOLVI_EMPTY="});
    const std::vector<std::string> got = environmentOf(edited);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    // The sets above would hide an entry that is listed twice, so the plain list is counted too.
    EXPECT_EQ(got.size(), expected.size()) << "a variable is listed twice";

    // Replaced: only what is given.
    Process::Options replaced;
    replaced.inheritEnvironment = false;
    EXPECT_TRUE(environmentOf(replaced).empty());
    replaced.addedVariables["ONLY"] = "this";
    replaced.removedVariables = {"ONLY"};  // added ones win
    EXPECT_EQ(environmentOf(replaced), std::vector<std::string>{"ONLY=this"});
    EXPECT_TRUE(log.lines().empty());
}

// Runs in a process of its own, because the search path it needs is set for that process alone.
// The name has no slash and so has to be searched for, while the child it starts gets no PATH at
// all. Returns 0 if the helper was found and saw an empty environment, else 1.
ZOLVI_CHILD_SCENARIO(process_search_path_with_an_empty_environment) {
    Process::Options options;
    options.inheritEnvironment = false;
    const Process::RunResult result = Process::Run("zolvi_process_helper", {"env"}, options);
    return result.status == Process::EXIT_NORMAL && result.output.empty() ? 0 : 1;
}

TEST_F(ProcessStreamTest, ProgramIsFoundOnTheCallersPathWhateverTheChildGets) {
    // Cuts the path before its last slash: "/a/b/helper" gives "/a/b".
    const std::string helperDir = kHelper.substr(0, kHelper.rfind('/'));
    // The directory that does not exist comes first, so the search also has to get past a failed
    // try.
    test::ChildResult result = test::runChild("process_search_path_with_an_empty_environment",
                                              {"PATH=/nonexistent:" + helperDir});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(ProcessStreamTest, WorkingDirectory) {
    Process::Options options;
    options.workingDirectory = dir.path();
    EXPECT_EQ(Process::Run(kHelper, {"cwd"}, options).output, realPath(dir.path()));

    // A relative program path is taken from the child's directory.
    const std::string helperDir = kHelper.substr(0, kHelper.rfind('/'));
    options.workingDirectory = helperDir;
    // The slash keeps the search path out of it: the name is resolved as a path, and that happens
    // from the directory given to the child.
    const Process::RunResult relative = Process::Run("./zolvi_process_helper", {"cwd"}, options);
    EXPECT_EQ(relative.status, Process::EXIT_NORMAL);
    EXPECT_EQ(relative.output, realPath(helperDir));

    // File streams are named from the caller's directory, not the child's.
    options.workingDirectory = dir.path();
    options.standardOutput = Process::StreamOption(Process::STREAM_FILE, "zolvi-stream-test-out");
    ::unlink("zolvi-stream-test-out");
    ref_ptr<Process> child = Process::Create(kHelper, {"cwd"}, options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), Process::EXIT_NORMAL);
    // Read by its bare name, that is from this process's directory, although the child that filled
    // it ran in another one. Its content proves that the child really was there.
    EXPECT_EQ(test::readText("zolvi-stream-test-out"), realPath(dir.path()));
    ::unlink("zolvi-stream-test-out");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProcessStreamTest, OptionsThatCannotServeGiveNullAndTheirReason) {
    const std::string plain = dir / "plain";
    test::writeText(plain, "x");
    const std::string locked = dir / "locked";
    ::mkdir(locked.c_str(), 0700);
    // Root may enter a directory whatever its mode, so the case with the locked one holds just for
    // other users.
    const bool root = ::geteuid() == 0;
    ::chmod(locked.c_str(), 0);
    // The system's own wording is asked for at run time, as it can differ between platforms and
    // locales.
    auto text = [](int error) { return std::string(std::strerror(error)); };
    struct Case {
        std::string what;
        Process::Options options;
        int code;
        std::string line;
    };
    std::vector<Case> cases;
    // Each case starts from default options and `edit` spoils one thing, so the reason reported
    // can come from that alone. `edit` runs at once, so what it captures need not outlive the
    // call.
    auto add = [&](const std::string& what, int code, const std::string& line, auto edit) {
        Case c{what, Process::Options(), code, line};
        edit(c.options);
        cases.push_back(c);
    };
    const std::string invalidStream = "WARN: Could not create process. Invalid stream option.";
    const std::string invalidVariable =
        "WARN: Could not create process. Invalid environment variable.";
    add("merge on input", EINVAL, invalidStream,
        [](Process::Options& o) { o.standardInput = Process::STREAM_MERGE; });
    add("merge on output", EINVAL, invalidStream,
        [](Process::Options& o) { o.standardOutput = Process::STREAM_MERGE; });
    add("mode out of range", EINVAL, invalidStream,
        [](Process::Options& o) { o.standardError = static_cast<Process::StreamMode>(5); });
    add("file without a name", EINVAL, invalidStream,
        [](Process::Options& o) { o.standardOutput = Process::STREAM_FILE; });
    add("file name with NUL", EINVAL, invalidStream, [](Process::Options& o) {
        o.standardOutput = Process::StreamOption(Process::STREAM_FILE, std::string("a\0b", 3));
    });
    add("empty variable name", EINVAL, invalidVariable,
        [](Process::Options& o) { o.addedVariables[""] = "x"; });
    add("variable name with =", EINVAL, invalidVariable,
        [](Process::Options& o) { o.addedVariables["A=B"] = "x"; });
    add("variable value with NUL", EINVAL, invalidVariable,
        [](Process::Options& o) { o.addedVariables["A"] = std::string("x\0y", 3); });
    add("removed name with =", EINVAL, invalidVariable,
        [](Process::Options& o) { o.removedVariables = {"PATH=/bin"}; });
    // Six bytes: "/tmp", the NUL and "x". Cut at the NUL it would name a real directory, so the
    // refusal shows that the whole string is looked at.
    add("directory with NUL", EINVAL, "WARN: Could not create process. Invalid working directory.",
        [](Process::Options& o) { o.workingDirectory = std::string("/tmp\0x", 6); });
    // For a failure of the system the line names the step and the path and then gives the system's
    // reason, where the invalid options above have a fixed text.
    add("missing directory", ENOENT,
        "WARN: Could not create process. Could not change to directory '" + (dir / "missing") +
            "'. " + text(ENOENT),
        [&](Process::Options& o) { o.workingDirectory = dir / "missing"; });
    add("directory that is a file", ENOTDIR,
        "WARN: Could not create process. Could not change to directory '" + plain + "'. " +
            text(ENOTDIR),
        [&](Process::Options& o) { o.workingDirectory = plain; });
    if (!root) {
        add("directory that cannot be entered", EACCES,
            "WARN: Could not create process. Could not change to directory '" + locked + "'. " +
                text(EACCES),
            [&](Process::Options& o) { o.workingDirectory = locked; });
    }
    add("missing input file", ENOENT,
        "WARN: Could not create process. Could not open file '" + (dir / "missing") + "'. " +
            text(ENOENT),
        [&](Process::Options& o) {
            o.standardInput = Process::StreamOption(Process::STREAM_FILE, dir / "missing");
        });
    add("output file in a missing directory", ENOENT,
        "WARN: Could not create process. Could not open file '" + (dir / "no/out") + "'. " +
            text(ENOENT),
        [&](Process::Options& o) {
            o.standardError = Process::StreamOption(Process::STREAM_FILE, dir / "no/out");
        });
    add("output file that is a directory", EISDIR,
        "WARN: Could not create process. Could not open file '" + dir.path() + "'. " + text(EISDIR),
        [&](Process::Options& o) {
            o.standardOutput = Process::StreamOption(Process::STREAM_FILE, dir.path());
        });

    // Counted once before the cases; each failed start has to come back to this number.
    const size_t descriptors = test::OpenDescriptors().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process::Options options = c.options;
        // Asks for an input pipe wherever the case leaves the input alone. Create then has
        // descriptors of its own to give back when it fails, and the count below can notice one
        // that stays open. Cases about the input keep their setting.
        options.standardInput = options.standardInput.mode == Process::STREAM_INHERIT
                                    ? Process::STREAM_PIPE
                                    : options.standardInput;
        Error::Clear();
        EXPECT_EQ(Process::Create(kHelper, {"exit", "0"}, options), nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Error::LastCode(), c.code);
        EXPECT_EQ(Error::LastMessage(), c.line);
        EXPECT_EQ(test::OpenDescriptors().size(), descriptors);
        // Some of these errors come up late in the start, so a child made for the attempt must
        // have been collected as well.
        EXPECT_TRUE(test::noChildLeft());
    }
    ::chmod(locked.c_str(), 0700);
}

TEST_F(ProcessStreamTest, ChildGetsItsStreamsAndNoOtherEndOfThem) {
    Process::Options options;
    options.standardInput = Process::STREAM_PIPE;
    options.standardOutput = Process::STREAM_PIPE;
    options.standardError = Process::STREAM_PIPE;
    // This process may itself have been given descriptors that pass on to its children. They are
    // noted before Create, so that the child is not blamed for them and the new pipes are not
    // among them.
    std::set<int> inheritable;
    for (const test::OpenDescriptor& open : test::OpenDescriptors()) {
        if (!open.closeOnExec) inheritable.insert(open.fd);
    }
    ref_ptr<Process> child = Process::Create(kHelper, {"fds", "-"}, options);
    ASSERT_TRUE(child);
    child->getStandardInput()->close();
    // Read to the end before waiting, so the child cannot be held up by a full pipe.
    const std::string listing = readToEnd(child->getStandardOutput());
    ASSERT_EQ(child->wait(), Process::EXIT_NORMAL);

    std::istringstream lines(listing);
    std::string line;
    std::string streams[3];
    std::vector<std::pair<int, std::string>> others;
    while (std::getline(lines, line)) {
        // A line is a number, a blank and what the descriptor leads to: "4 pipe:[77]" gives 4 and
        // "pipe:[77]". atoi stops at the blank.
        const int fd = std::atoi(line.c_str());
        const std::string target = line.substr(line.find(' ') + 1);
        if (fd <= 2) {
            streams[fd] = target;
        } else {
            others.emplace_back(fd, target);
        }
    }
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        // rfind with position 0 looks at the start of the text alone, so this asks for the prefix
        // "pipe:".
        EXPECT_EQ(streams[fd].rfind("pipe:", 0), 0u) << streams[fd];
    }
    // Each pipe has a name of its own, so equal names would mean two streams joined to one pipe.
    EXPECT_NE(streams[0], streams[1]);
    EXPECT_NE(streams[1], streams[2]);
    for (const auto& other : others) {
        SCOPED_TRACE(std::to_string(other.first) + " " + other.second);
        EXPECT_TRUE(inheritable.count(other.first)) << "inherited a close-on-exec descriptor";
        for (const std::string& stream : streams) {
            // Both ends of a pipe carry the same name, so the parent's end is recognized by
            // comparing names. If the child held the write end of its own input, it would never
            // see that input end.
            EXPECT_NE(other.second, stream) << "the parent's end of a pipe reached the child";
        }
    }
}

TEST_F(ProcessStreamTest, StartingManyChildrenWithStreamsKeepsNoDescriptors) {
    // The rounds below mix successful runs, failed starts and file streams. A single descriptor
    // lost per round would raise this number by 30.
    const size_t before = test::OpenDescriptors().size();
    Process::Options options;
    options.standardError = Process::STREAM_PIPE;
    for (int i = 0; i < 30; ++i) {
        const Process::RunResult result = Process::Run(kHelper, {"cat"}, options, "abc");
        ASSERT_EQ(result.output, "abc");
        EXPECT_EQ(Process::Run("zolvi-no-such-program", {}, options).status,
                  Process::EXIT_UNDETERMINED);
        Process::Options files;
        files.standardInput = Process::STREAM_NULL;
        files.standardOutput = Process::StreamOption(Process::STREAM_FILE, dir / "out");
        // Joins the error stream to the output file, so this path is covered for files as well as
        // for pipes.
        files.standardError = Process::STREAM_MERGE;
        ref_ptr<Process> child = Process::Create(kHelper, {"exit", "0"}, files);
        ASSERT_TRUE(child);
        ASSERT_EQ(child->wait(), Process::EXIT_NORMAL);
    }
    // The result is not needed; the call empties the capture of the warnings from the failed
    // starts.
    log.lines();
    EXPECT_EQ(test::OpenDescriptors().size(), before);
    EXPECT_TRUE(test::noChildLeft());
}

// A parent that has closed its own standard streams gets pipes numbered 0,
// 1 and 2 from the system; connecting them to the child must not mix them.
ZOLVI_CHILD_SCENARIO(process_streams_with_closed_standard_streams) {
    ::close(0);
    ::close(1);
    ::close(2);
    // The system hands out the lowest free numbers, so the first pipe gets 0 and 1. Moving a
    // descriptor onto 1 for the child could then overwrite a pipe end still needed. One that
    // already has its final number is a further trap: dup2 onto itself leaves its close-on-exec
    // flag set.
    Process::Options options;
    options.standardError = Process::STREAM_PIPE;
    const Process::RunResult result =
        Process::Run(test::kHelper, {"flood", "5000", "3000"}, options);
    // With no streams left to report on, the return value says which check failed: 1 for the
    // status, 2 for the output, 3 for the error stream, 4 for the echo.
    if (result.status != Process::EXIT_NORMAL) return 1;
    if (result.output.size() != 5000 || floodMismatch(result.output, 1) != std::string::npos)
        return 2;
    if (result.errorOutput.size() != 3000 ||
        floodMismatch(result.errorOutput, 2) != std::string::npos) {
        return 3;
    }
    // A second run that also feeds input, so the direction towards the child is tested with the
    // low numbers too.
    const Process::RunResult echoed =
        Process::Run(test::kHelper, {"cat"}, Process::Options(), "in");
    return echoed.output == "in" ? 0 : 4;
}

TEST_F(ProcessStreamTest, StreamsOfAParentWithoutStandardStreams) {
    // Run in a separate process because the scenario closes descriptors 0 to 2, which the test
    // program itself needs for its report.
    test::ChildResult result = test::runChild("process_streams_with_closed_standard_streams");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
