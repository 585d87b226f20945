/*
 * Tests the block transfer of FileSocket over local TCP connections: whole files through send()
 * and receive(), single blocks through put() and get(). In all but the round trip at the end the
 * peer is a raw connection, so a test can compare the exact bytes sent or feed hand-made headers
 * from blockHeader(). A block shorter than the block size ends a file, so a file whose size is an
 * exact multiple of it ends with an empty block. Failures are checked through the return value,
 * done(), the state of the socket, the last Error code and the captured log lines.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::blockHeader;
using test::bytes;
using test::hex;
using test::readUpTo;
using test::writeAll;

constexpr unsigned int kMiB = 1048576;

// Fills a buffer with bytes that depend on their position. The i >> 12 term adds one for each 4096
// bytes, so neighbouring 4 KiB blocks differ in every byte and a block read from the wrong place
// does not compare equal. A different seed shifts all the values.
std::string pattern(std::size_t size, int seed = 0) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + seed + (i >> 12));
    return data;
}

// Gives each test a connected pair whose library end is wrapped by `files` and whose raw end is
// `pair.peer`. Tests that loop over cases connect a fresh pair per case through `listener`,
// because a case leaves its connection closed.
class FileSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = test::connectToRawPeer(listener);
        files = new FileSocket(pair.socket.get());
    }

    // Writes the content through a plain descriptor first and then opens the path as a File, so
    // what the sender reads does not depend on File's own writing.
    ref_ptr<File> openFile(const std::string& name, const std::string& content,
                           unsigned int mode = File::READ) {
        std::string path = dir / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_TRUE(test::writeFully(fd, content)) << path;
        ::close(fd);
        ref_ptr<File> file = new File;
        EXPECT_TRUE(file->open(path, mode));
        return file;
    }
    // TRUNCATE lets a loop reuse one name: each case starts with an empty file, whatever the case
    // before it stored.
    ref_ptr<File> newFile(const std::string& name) {
        ref_ptr<File> file = new File;
        EXPECT_TRUE(file->open(dir / name, File::WRITE | File::CREATE | File::TRUNCATE));
        return file;
    }
    // Reads what the sender puts on the wire in a thread of its own, since
    // the sender blocks once the connection's buffers are full.
    std::string collect(std::size_t count, const std::function<void()>& send) {
        std::string wire;
        std::thread reader([&] { wire = readUpTo(pair.peer.get(), count); });
        send();
        reader.join();
        return wire;
    }

    // Members are destroyed in reverse order, so `files` goes before the connection it uses, and
    // the log capture goes last.
    test::LogCapture log;
    test::TempDir dir;
    test::RawListener listener;
    test::ConnectedPair pair;
    ref_ptr<FileSocket> files;
};

TEST_F(FileSocketTest, SendWritesOneHeaderAndTheDataPerBlock) {
    // `lengths` holds the data length of each block at the default block size of 1 MiB. For 1 MiB
    // + 1 the one-byte block is already short and ends the file; for exactly 2 MiB both blocks are
    // full, so a third one of length 0 has to mark the end.
    struct Case {
        const char* what;
        std::size_t size;
        std::vector<unsigned int> lengths;
    } cases[] = {
        {"empty file", 0, {0}},
        {"small file", 5, {5}},
        {"1 MiB + 1", kMiB + 1, {kMiB, 1}},
        {"exactly 2 MiB", 2 * kMiB, {kMiB, kMiB, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<FileSocket> sender = new FileSocket(p.socket.get());
        const std::string content = pattern(c.size);
        ref_ptr<File> file = openFile("send", content);
        std::string expected;
        for (std::size_t k = 0; k < c.lengths.size(); ++k) {
            expected += blockHeader(c.size, kMiB, static_cast<long long>(k), c.lengths[k]);
            // For the empty last block of the 2 MiB file, k * kMiB equals the content's size.
            // substr() accepts that position and gives an empty string; one position further it
            // would throw.
            expected += content.substr(k * kMiB, c.lengths[k]);
        }
        std::string wire;
        // Asks for one byte more than expected, so surplus data would show up as a wrong size.
        // Closing the socket below ends the stream and lets the reader return without that byte.
        std::thread reader([&] { wire = readUpTo(p.peer.get(), expected.size() + 1, 5000); });
        EXPECT_TRUE(sender->send(file, 3));
        EXPECT_TRUE(sender->done());
        EXPECT_EQ(c.size, sender->getFileSize());
        p.socket->close();
        // The join has to come before the ASSERT: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the process.
        reader.join();
        ASSERT_EQ(expected.size(), wire.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(expected == wire);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileSocketTest, SendLogsEveryBlockAtDebug) {
    // The notify level outlives the test, so the destructor puts it back even when the test is
    // left early.
    struct Level {
        NotifySeverity before = getNotifyLevel();
        ~Level() { setNotifyLevel(before); }
    } level;
    setNotifyLevel(DEBUG);
    ref_ptr<File> file = openFile("send", pattern(kMiB));
    // A 1 MiB file goes out as one full block and one empty one, hence two headers of 24 bytes and
    // 1 MiB of data. The bytes are read only to keep the sender from blocking. The second log line
    // says 2MB because the figure follows the number of blocks.
    collect(2 * 24 + kMiB, [&] { EXPECT_TRUE(files->send(file, 1)); });
    EXPECT_EQ((std::vector<std::string>{"Sent 1 blocks, 1MB transfered",
                                        "Sent 2 blocks, 2MB transfered"}),
              log.lines());
}

TEST_F(FileSocketTest, PutSendsTheBlockAtItsPlace) {
    const std::string content = pattern(5 * 4096 + 10);
    ref_ptr<File> file = openFile("put", content);
    files->setBlockSize(4096);
    EXPECT_EQ(4096u, files->getBlockSize());
    // A block size of 0 stands for the one set by setBlockSize(), here 4096. Block 3 starts at
    // 12288 and is full, so done() stays false.
    std::string wire = collect(24 + 4096, [&] { EXPECT_TRUE(files->put(file, 3, 0)); });
    EXPECT_EQ(hex(blockHeader(content.size(), 4096, 3, 4096)), hex(wire.substr(0, 24)));
    EXPECT_TRUE(wire.substr(24) == content.substr(3 * 4096, 4096));
    EXPECT_FALSE(files->done());

    // The last, short block sets done; a block starting at the end is empty.
    wire = collect(24 + 10, [&] { EXPECT_TRUE(files->put(file, 5, 4096)); });
    EXPECT_EQ(hex(blockHeader(content.size(), 4096, 5, 10)), hex(wire.substr(0, 24)));
    EXPECT_TRUE(files->done());
}

TEST_F(FileSocketTest, PutRefusesBlocksBeyondTheEnd) {
    ref_ptr<File> file = openFile("put", pattern(8192));
    // Uses a FileSocket of its own because this put() sets done; the check on `files` below must
    // see the flag set by its own call. Block 2 starts at 2 * 4096 = 8192, exactly the file's
    // size, so it is a valid empty block.
    ref_ptr<FileSocket> atEnd = new FileSocket(pair.socket.get());
    std::string wire = collect(24, [&] { EXPECT_TRUE(atEnd->put(file, 2, 4096)); });
    EXPECT_EQ(hex(blockHeader(8192, 4096, 2, 0)), hex(wire));
    EXPECT_TRUE(atEnd->done());

    // Block 3 would start at 12288, past the 8192 bytes of the file. It is refused, but done is
    // set all the same, so a caller looping until done() stops.
    EXPECT_FALSE(files->put(file, 3, 4096));
    EXPECT_TRUE(files->done());
    EXPECT_FALSE(files->put(file, -1, 4096));

    // This File was never opened: put(), send() and receive() each have to fail on it without
    // touching the connection, which the check for the end of the stream confirms.
    ref_ptr<File> closed = new File;
    ref_ptr<FileSocket> fresh = new FileSocket(pair.socket.get());
    EXPECT_FALSE(fresh->put(closed, 0, 0));
    EXPECT_TRUE(fresh->done());
    EXPECT_EQ(0u, fresh->getFileSize());
    EXPECT_FALSE(files->send(closed, 3));
    EXPECT_FALSE(files->receive(closed, 3));
    pair.socket->close();
    EXPECT_TRUE(test::seesEnd(pair.peer.get()));  // nothing else was sent
}

// Offsets and sizes are 64-bit: a block beyond 4 GiB of a sparse file.
TEST_F(FileSocketTest, BlocksBeyondFourGigabytes) {
    const unsigned long long size = 5ULL << 30;
    std::string path = dir / "sparse";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate() extends the file without storing data, so the 5 GiB take up hardly any disk
    // space. Only the last four bytes are written, and they mark the block that must arrive.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ASSERT_EQ(4, ::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)));
    ::close(fd);
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(path, File::READ));
    // 5 GiB hold 5120 blocks of 1 MiB, so the last is number 5119. It starts at 5367660544, above
    // 2^32 = 4294967296; an offset cut to 32 bits would read zeros from elsewhere in the file.
    const long long last = static_cast<long long>(size / kMiB) - 1;
    std::string wire = collect(24 + kMiB, [&] { EXPECT_TRUE(files->put(file, last, kMiB)); });
    EXPECT_EQ(hex(blockHeader(size, kMiB, last, kMiB)), hex(wire.substr(0, 24)));
    EXPECT_EQ("tail", wire.substr(wire.size() - 4));

    // And the receiver places such a block at its offset.
    ref_ptr<File> target = newFile("target");
    // With blocks of 4 bytes the last number is 1342177279. Multiplied by 4 it gives 5368709116,
    // and the 4 bytes of data then end exactly at the announced 5 GiB.
    writeAll(pair.peer.get(),
             blockHeader(size, 4, static_cast<long long>(size / 4) - 1, 4) + "TAIL");
    EXPECT_EQ(static_cast<long long>(size / 4) - 1, files->get(target));
    EXPECT_EQ(size, target->getSize());
}

TEST_F(FileSocketTest, ReceiveAppendsEveryBlock) {
    struct Level {
        NotifySeverity before = getNotifyLevel();
        ~Level() { setNotifyLevel(before); }
    } level;
    setNotifyLevel(DEBUG);
    ref_ptr<File> file = newFile("received");
    std::string wire = blockHeader(7, 4, 0, 4) + "abcd" + blockHeader(7, 4, 1, 3) + "efg";
    // The four extra bytes stand for whatever a peer sends next on the same connection. receive()
    // must stop after the block of 3 bytes, which is shorter than 4, and leave them unread.
    writeAll(pair.peer.get(), wire + "rest");
    EXPECT_TRUE(files->receive(file, 3));
    EXPECT_TRUE(files->done());
    EXPECT_EQ(7u, files->getFileSize());
    EXPECT_EQ(4u, files->getBlockSize());
    // Block numbers count from 0, so after two blocks the last one is 1. The log lines use the
    // same numbers.
    EXPECT_EQ(1, files->getBlockNumber());
    file->close();
    EXPECT_EQ("abcdefg", test::readText(dir / "received"));
    EXPECT_EQ((std::vector<std::string>{"Received 0 blocks", "Received 1 blocks"}), log.lines());
    char rest[4];
    EXPECT_EQ(4u, pair.socket->read(rest, 4));  // nothing beyond the last block was read
}

TEST_F(FileSocketTest, GetPlacesBlocksByTheirNumber) {
    ref_ptr<File> file = newFile("placed");
    // With blocks of 4 bytes, block 2 belongs at offset 8, block 0 at 0 and block 1 at 4. get()
    // returns the number from the header, and done only tells that a short block was seen: later
    // calls still take blocks.
    writeAll(pair.peer.get(), blockHeader(10, 4, 2, 2) + "ij" + blockHeader(10, 4, 0, 4) + "abcd" +
                                  blockHeader(10, 4, 1, 4) + "efgh");
    EXPECT_EQ(2, files->get(file));
    EXPECT_TRUE(files->done());  // the short block came first
    EXPECT_EQ(0, files->get(file));
    EXPECT_EQ(1, files->get(file));
    file->close();
    EXPECT_EQ("abcdefghij", test::readText(dir / "placed"));
}

TEST_F(FileSocketTest, RetriesBelowOneMoveOneBlockAndFail) {
    ref_ptr<File> file = openFile("send", pattern(2 * kMiB));
    // With 0 retries one block still goes out, but the result is false because the file is not
    // complete. The block was full, so done() stays false as well.
    std::string wire = collect(24 + kMiB, [&] { EXPECT_FALSE(files->send(file, 0)); });
    EXPECT_EQ(hex(blockHeader(2 * kMiB, kMiB, 0, kMiB)), hex(wire.substr(0, 24)));
    EXPECT_FALSE(files->done());

    // The four bytes are the whole announced file, yet a full block never ends a transfer: an
    // empty block 1 would have to follow. So receive() fails although the data is stored.
    writeAll(pair.peer.get(), blockHeader(4, 4, 0, 4) + "abcd");
    ref_ptr<FileSocket> receiver = new FileSocket(pair.socket.get());
    ref_ptr<File> target = newFile("target");
    EXPECT_FALSE(receiver->receive(target, 0));
    EXPECT_EQ(4u, target->getSize());
}

// A peer that goes away in the middle of a transfer: the current block fails
// and the transfer ends with one warning.
TEST_F(FileSocketTest, PeerDisappearingMidTransfer) {
    for (const test::PartialTransfer& c : test::partialTransfers()) {
        SCOPED_TRACE(c.what);
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<FileSocket> receiver = new FileSocket(p.socket.get());
        ref_ptr<File> file = newFile("partial");
        writeAll(p.peer.get(), c.sent);
        p.peer.reset();
        // Three retries are allowed, yet the retry warning must be the last line and only appear
        // once, since a closed connection cannot be tried again.
        EXPECT_FALSE(receiver->receive(file, 3));
        EXPECT_TRUE(receiver->done());
        EXPECT_EQ(-1, receiver->getBlockNumber());
        EXPECT_TRUE(p.socket->isClosed());
        // The header fields after the end each add the stream's warning.
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("WARN: FileSocket::receive error, retrying", lines.back());
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ("WARN: Invalid or closed Socket", lines[i]);
        }
    }
}

TEST_F(FileSocketTest, SenderSeesAVanishedReceiver) {
    // The first writes to a peer that has gone can still succeed, because the system only learns
    // of it when the reset comes back. A file of 64 blocks is long enough for a later write to
    // fail.
    ref_ptr<File> file = openFile("send", pattern(64 * kMiB));
    pair.peer.reset();
    EXPECT_FALSE(files->send(file, 3));
    EXPECT_TRUE(files->done());
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("WARN: FileSocket::send error, retrying", lines.back());
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), lines.back()));

    // An empty block on a dead connection is not counted as sent.
    ref_ptr<FileSocket> late = new FileSocket(pair.socket.get());
    ref_ptr<File> empty = openFile("empty", "");
    EXPECT_FALSE(late->put(empty, 0, 0));
}

TEST_F(FileSocketTest, AbsurdDataLengthIsRefused) {
    ref_ptr<File> file = newFile("target");
    // The header also breaks the rule that data fits its block (1 byte), but the expected line
    // names the limit of 268435456 bytes, or 256 MiB. So the length is checked against that limit
    // first.
    writeAll(pair.peer.get(), blockHeader(1, 1, 0, 0xFFFFFFFF) + "x");
    EXPECT_EQ(-1, files->get(file));
    EXPECT_TRUE(files->done());
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ((std::vector<std::string>{"WARN: Refused to receive 4294967295 bytes from the "
                                        "address 127.0.0.1: the limit is 268435456 bytes"}),
              log.lines());
    EXPECT_EQ(0u, file->getSize());
}

// get() places a block where its header says, so the header must place it
// inside the file it announces.
TEST_F(FileSocketTest, GetRefusesBlocksOutsideTheAnnouncedFile) {
    struct Case {
        const char* what;
        unsigned long long size;
        unsigned int block;
        long long number;
        unsigned int length;
    } cases[] = {
        {"negative number", 100, 10, -1, 10},
        {"beyond the file", 100, 10, 11, 0},
        {"far beyond the file", 1, kMiB, 1LL << 22, 1},
        {"an offset that wraps around to 0", 1ULL << 40, kMiB, 1LL << 44, 1},
        {"data past the end", 95, 10, 9, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<FileSocket> receiver = new FileSocket(p.socket.get());
        ref_ptr<File> file = newFile("placed");
        writeAll(p.peer.get(),
                 blockHeader(c.size, c.block, c.number, c.length) + std::string(c.length, 'x'));
        EXPECT_EQ(-1, receiver->get(file));
        EXPECT_TRUE(receiver->done());
        EXPECT_TRUE(p.socket->isClosed());
        EXPECT_EQ(0u, file->getSize());
        // One line per case is expected from a log shared by all of them, so this relies on
        // lines() handing over what was captured and starting anew.
        EXPECT_EQ((std::vector<std::string>{
                      "WARN: Refused block " + std::to_string(c.number) + " of " +
                      std::to_string(c.block) + " bytes with " + std::to_string(c.length) +
                      " bytes of data from the address 127.0.0.1: it lies outside the file of " +
                      std::to_string(c.size) + " bytes"}),
                  log.lines());
    }
    // The last block of a file whose size is a multiple of B is empty and
    // lies at the end: it is accepted.
    ref_ptr<File> file = newFile("end");
    writeAll(pair.peer.get(), blockHeader(8, 4, 2, 0));
    EXPECT_EQ(2, files->get(file));
    EXPECT_TRUE(files->done());
}

// A block larger than the piece the receiver takes room in arrives whole;
// one that announces more than comes fails like any cut-short block.
TEST_F(FileSocketTest, LargeBlocksArriveWholeAndShortOnesFail) {
    const unsigned int size = 3 * kMiB + 5;
    const std::string content = pattern(size, 3);
    ref_ptr<File> file = newFile("large");
    // Writes from a second thread because 3 MiB may not fit into the connection's buffers; in one
    // thread the write could wait for a get() that has not begun.
    std::thread peer(
        [&] { writeAll(pair.peer.get(), blockHeader(size, size, 0, size) + content); });
    EXPECT_EQ(0, files->get(file));
    peer.join();
    EXPECT_FALSE(files->done());  // a full block: more may follow
    EXPECT_TRUE(test::readText(dir / "large") == content);

    ref_ptr<File> other = newFile("short");
    std::thread goes([&] {
        writeAll(pair.peer.get(),
                 blockHeader(400 * kMiB, 200 * kMiB, 0, 200 * kMiB) + content.substr(0, kMiB + 7));
        pair.peer.reset();
    });
    ref_ptr<FileSocket> receiver = new FileSocket(pair.socket.get());
    EXPECT_EQ(-1, receiver->get(other));
    goes.join();
    EXPECT_TRUE(pair.socket->isClosed());
    // None of the bytes that did come are stored: a block reaches the file only once it is
    // complete.
    EXPECT_EQ(0u, other->getSize());
    EXPECT_TRUE(log.lines().empty());
}

// get() refuses a block with more data than B: it would write over the
// place of the block after it.
TEST_F(FileSocketTest, GetRefusesDataLongerThanTheBlock) {
    ref_ptr<File> file = newFile("placed");
    // The second block's 8 bytes end at offset 8, inside the file of 12, so the check against the
    // file's size does not catch them. They would overwrite the "efgh" that block 1 put at offset
    // 4.
    writeAll(pair.peer.get(), blockHeader(12, 4, 1, 4) + "efgh" + blockHeader(12, 4, 0, 8) +
                                  "abcdEFGH");
    EXPECT_EQ(1, files->get(file));
    EXPECT_EQ(-1, files->get(file));
    EXPECT_TRUE(files->done());
    EXPECT_EQ(-1, files->getBlockNumber());
    EXPECT_TRUE(pair.socket->isClosed());
    file->close();
    // Block 0 never arrived, so its place is a gap that reads as four zero bytes.
    EXPECT_EQ(std::string(4, '\0') + "efgh", test::readText(dir / "placed"));
    EXPECT_EQ((std::vector<std::string>{"WARN: Refused block 0 of 4 bytes with 8 bytes of data "
                                        "from the address 127.0.0.1: the data is longer than "
                                        "the block"}),
              log.lines());
}

// receive() appends what comes, so it answers true only for the whole file:
// each block the one due, and the bytes adding up to the announced size.
// Anything else is refused before the block's data is taken.
TEST_F(FileSocketTest, ReceiveRefusesAWrongFile) {
    struct Case {
        const char* what;
        std::string wire;
        std::string kept;  // what the file holds afterwards
        std::string line;
    } cases[] = {
        {"a block out of order", blockHeader(8, 4, 1, 4) + "efgh" + blockHeader(8, 4, 0, 4) + "abcd",
         "", "WARN: Refused block 1 from the address 127.0.0.1: block 0 was due"},
        {"a block twice", blockHeader(8, 4, 0, 4) + "abcd" + blockHeader(8, 4, 0, 4) + "abcd",
         "abcd", "WARN: Refused block 0 from the address 127.0.0.1: block 1 was due"},
        {"1 TiB announced, nothing sent", blockHeader(1ULL << 40, kMiB, 0, 0), "",
         "WARN: The file from the address 127.0.0.1 ended after 0 of the 1099511627776 bytes "
         "announced"},
        {"a last block that leaves the file short",
         blockHeader(10, 4, 0, 4) + "abcd" + blockHeader(10, 4, 1, 2) + "ef", "abcd",
         "WARN: The file from the address 127.0.0.1 ended after 6 of the 10 bytes announced"},
        {"more data than announced",
         blockHeader(6, 4, 0, 4) + "abcd" + blockHeader(6, 4, 1, 4) + "efgh", "abcd",
         "WARN: Refused block 1 of 4 bytes with 4 bytes of data from the address 127.0.0.1: it "
         "lies outside the file of 6 bytes"},
        {"a block size that changes",
         blockHeader(12, 4, 0, 4) + "abcd" + blockHeader(12, 8, 1, 8) + "efghijkl", "abcd",
         "WARN: Refused block 1 of 8 bytes from the address 127.0.0.1: the transfer began with "
         "blocks of 4 bytes"},
        {"data longer than the block", blockHeader(8, 4, 0, 8) + "abcdefgh", "",
         "WARN: Refused block 0 of 4 bytes with 8 bytes of data from the address 127.0.0.1: the "
         "data is longer than the block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<FileSocket> receiver = new FileSocket(p.socket.get());
        ref_ptr<File> file = newFile("received");
        writeAll(p.peer.get(), c.wire);
        // Clears the code left by earlier cases, so EPROTO below can only come from this
        // receive().
        Error::Clear();
        EXPECT_FALSE(receiver->receive(file, 3));
        EXPECT_EQ(EPROTO, Error::LastCode());
        EXPECT_TRUE(receiver->done());
        EXPECT_TRUE(p.socket->isClosed());
        file->close();
        EXPECT_EQ(c.kept, test::readText(dir / "received"));
        EXPECT_EQ((std::vector<std::string>{c.line, "WARN: FileSocket::receive error, retrying"}),
                  log.lines());
    }
}

// A file above the receivers' limit is refused at its first header, by
// receive() and get() alike; one at the limit passes.
TEST_F(FileSocketTest, FilesAboveTheMaximumSizeAreRefused) {
    // The maximum is static and shared by all FileSockets in the process. The destructor sets it
    // back to 0, which means no limit, so that later tests are not refused.
    struct Limit {
        ~Limit() { FileSocket::SetMaxFileSize(0); }
    } limit;
    EXPECT_EQ(0u, FileSocket::GetMaxFileSize());
    FileSocket::SetMaxFileSize(8);
    EXPECT_EQ(8u, FileSocket::GetMaxFileSize());
    const std::string refused =
        "WARN: Refused a file of 9 bytes from the address 127.0.0.1: the limit is 8 bytes";
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "receive" : "get");
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<FileSocket> receiver = new FileSocket(p.socket.get());
        ref_ptr<File> file = newFile("limited");
        writeAll(p.peer.get(), blockHeader(9, 4, 0, 4) + "abcd");
        Error::Clear();
        if (whole) {
            EXPECT_FALSE(receiver->receive(file, 3));
            EXPECT_EQ((std::vector<std::string>{refused, "WARN: FileSocket::receive error, retrying"}),
                      log.lines());
        } else {
            EXPECT_EQ(-1, receiver->get(file));
            EXPECT_EQ((std::vector<std::string>{refused}), log.lines());
        }
        EXPECT_EQ(EFBIG, Error::LastCode());
        EXPECT_TRUE(p.socket->isClosed());
        EXPECT_EQ(0u, file->getSize());
    }
    ref_ptr<File> file = newFile("limited");
    // A file of 8 bytes is not above the limit of 8. Its two full blocks need the empty block 2 to
    // finish the transfer.
    writeAll(pair.peer.get(), blockHeader(8, 4, 0, 4) + "abcd" + blockHeader(8, 4, 1, 4) + "efgh" +
                                  blockHeader(8, 4, 2, 0));
    EXPECT_TRUE(files->receive(file, 3));
    EXPECT_EQ(8u, file->getSize());
    EXPECT_TRUE(log.lines().empty());
}

// A File whose reads give up after `good` bytes: kFails, as a read that
// fails (no byte, and no end of file); kShrinks, as a file cut short under
// the reader, to 100 bytes more.
class FadingFile : public File {
  public:
    enum How { kFails, kShrinks };
    FadingFile(unsigned int good, How how) : _good(good), _left(good), _how(how) {}
    unsigned int read(void* data, unsigned int size) override {
        // While good bytes remain, a read is cut to them, so the total before fading is exactly
        // `good`, even if a request reaches beyond it.
        if (_left > 0) {
            const unsigned int n = File::read(data, std::min(size, _left));
            _left -= n;
            return n;
        }
        if (_how == kFails) return 0;
        // The truncation happens once, at the first read after the good bytes. The sender has
        // taken the old size by then and still expects a full block, but finds at most 100 bytes.
        if (!_cut) {
            EXPECT_EQ(0, ::truncate(getPathName().c_str(), static_cast<off_t>(_good) + 100));
            _cut = true;
        }
        return File::read(data, size);
    }

  protected:
    // The protected destructor rules out local variables of this type: it has to be created with
    // new and held by a ref_ptr.
    ~FadingFile() override = default;

  private:
    unsigned int _good;
    unsigned int _left;
    How _how;
    bool _cut = false;
};

// A file that gives less than its size promised, after its first block:
// the sender fails, sends nothing for the block, and closes the connection,
// so the receiver can never take the first block for the whole file.
TEST_F(FileSocketTest, SenderFailsOnAFileThatFallsShort) {
    // With 2.5 MiB the second block ought to be full. It gets 0 bytes in one case and 100 in the
    // other, and in both no header for it may appear on the wire.
    const std::string content = pattern(2 * kMiB + kMiB / 2, 5);
    const std::string expected = blockHeader(content.size(), kMiB, 0, kMiB) + content.substr(0, kMiB);
    for (FadingFile::How how : {FadingFile::kFails, FadingFile::kShrinks}) {
        SCOPED_TRACE(how == FadingFile::kFails ? "a read that fails" : "a file that shrinks");
        test::ConnectedPair p = test::connectToRawPeer(listener);
        const std::string path = dir / "fading";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_TRUE(test::writeFully(fd, content));
        ::close(fd);
        ref_ptr<FadingFile> file = new FadingFile(kMiB, how);
        ASSERT_TRUE(file->open(path, File::READ));
        ref_ptr<FileSocket> sender = new FileSocket(p.socket.get());
        std::string wire;
        // Asks for more than the whole file would need, so the reader only stops when the sender
        // closes the connection, and anything sent after the first block would be caught.
        std::thread reader([&] { wire = readUpTo(p.peer.get(), 3 * kMiB); });
        Error::Clear();
        EXPECT_FALSE(sender->send(file, 3));
        EXPECT_EQ(EIO, Error::LastCode());
        EXPECT_TRUE(sender->done());
        EXPECT_TRUE(p.socket->isClosed());
        reader.join();
        EXPECT_EQ(expected.size(), wire.size());
        EXPECT_TRUE(wire == expected);
        EXPECT_EQ((std::vector<std::string>{"WARN: FileSocket::send error, retrying"}), log.lines());
    }
}

// The descriptor `path` is open on in this process, or -1.
int descriptorOf(const std::string& path) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink() does not add a terminating zero, so the string is built from the returned
        // length. The entries "." and ".." are not links; readlink() gives -1 for them and they
        // are skipped.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            found = std::atoi(entry->d_name);
        }
    }
    ::closedir(fds);
    return found;
}

// A file whose size cannot be had is not sent as an empty file: nothing goes
// and the connection is closed.
TEST_F(FileSocketTest, SenderFailsOnAFileWhoseSizeCannotBeHad) {
    ref_ptr<File> file = openFile("lost", "some content");
    const int fd = descriptorOf(dir / "lost");
    ASSERT_GE(fd, 0);
    // The descriptor goes behind the File's back, so the system cannot tell
    // its size; the File is closed before anything can take the number.
    ::close(fd);
    Error::Clear();
    EXPECT_FALSE(files->send(file, 3));
    file->close();
    EXPECT_EQ(EBADF, Error::LastCode());
    EXPECT_TRUE(files->done());
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ("", readUpTo(pair.peer.get(), 1));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    // Only the start of the line is compared, so whatever follows the first sentence is left open.
    EXPECT_EQ(0u, lines[0].find("WARN: Could not get the file size."));
    EXPECT_EQ("WARN: FileSocket::send error, retrying", lines[1]);
}

// Through the library on both ends, a file arrives whole.
TEST_F(FileSocketTest, SendToReceiveRoundTrip) {
    ref_ptr<ServerSocket> server = new ServerSocket;
    // Port 0 lets the system choose a free port, which getLocalPort() then reports to the client.
    ASSERT_TRUE(server->create("127.0.0.1", 0));
    ref_ptr<Socket> client = new Socket;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
    ASSERT_TRUE(client->create(address.get(), -1));
    // connect() can finish before accept() is called, since the system completes the handshake for
    // a listening socket by itself. That is why one thread can do both in this order.
    ASSERT_TRUE(client->connect());
    ref_ptr<Socket> accepted = server->accept();
    ASSERT_TRUE(accepted.valid());

    // Makes three full blocks and a last one of 12345 bytes, so the transfer ends with a short
    // block that carries data.
    const std::string content = pattern(3 * kMiB + 12345, 9);
    ref_ptr<File> source = openFile("source", content);
    ref_ptr<File> target = newFile("target");
    bool received = false;
    std::thread receiver([&] {
        ref_ptr<FileSocket> in = new FileSocket(accepted.get());
        // `received` is a plain bool: the thread writes it and the test reads it only after
        // join(), which orders the two.
        received = in->receive(target, 3);
    });
    ref_ptr<FileSocket> out = new FileSocket(client.get());
    EXPECT_TRUE(out->send(source, 3));
    receiver.join();
    EXPECT_TRUE(received);
    target->close();
    EXPECT_TRUE(test::readText(dir / "target") == content);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
