/*
 * Exercises named pipes end to end: a name is created, one end is opened for writing and the other
 * for reading, bytes cross, and the ends are closed and the name destroyed. Where two processes
 * are needed, the parent usually creates the name and holds the server end, while a forked child
 * opens the same name as the client. The child cannot report through gtest, so its lambda returns
 * 0 or the number of the step that failed, and the parent checks that with wait(). The server's
 * open waits for a client, so the child is forked before it. Warnings are part of the tested
 * behaviour and are read back from a log capture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/child.h"
#include "support/io_loops.h"
#include "support/log_capture.h"
#include "zolvi/base/NamedPipe.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::ForkedPeer;
using test::HandShake;

// Matches a whole line exactly, not a substring. Used where other lines may be logged as well;
// tests that compare the full list also prove that nothing else was logged.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// Bytes that differ from position to position, so that a lost or repeated
// block shows.
std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    // The multiplier is odd, so different seeds start from different states.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly: the lowest eight have a period of only
        // 256. Bits 16 to 23 repeat after 16 MiB, longer than any block used here.
        bytes[i] = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

// Reads exactly `size` bytes (fewer only when the pipe fails).
size_t readFully(NamedPipe* pipe, void* data, size_t size) {
    return test::readStreamFully(pipe, data, size);
}

class NamedPipeTest : public ::testing::Test {
  protected:
    // Destroying a name the test has already destroyed logs a warning and returns false. The
    // capture takes the warning, and the result is ignored on purpose.
    void TearDown() override {
        // Each test destroys what it created; this only keeps a failed test
        // from leaving a pipe to the next.
        for (const std::string& name : created) {
            test::LogCapture quiet;
            NamedPipe::Destroy(name);
        }
    }
    // Returns a value, so it can only use EXPECT, not ASSERT. If Create fails, the test carries on
    // with the name and fails again at its first use.
    std::string createPipe(const std::string& tag) {
        std::string name = test::uniqueIpcName(tag);
        EXPECT_TRUE(NamedPipe::Create(name));
        created.push_back(name);
        return name;
    }
    // Filled by createPipe alone. A test that takes its name straight from uniqueIpcName has to
    // destroy it itself.
    std::vector<std::string> created;
};

// The expected list has three lines for seven calls: closing an end that was never opened succeeds
// silently, and the getters do not warn either.
TEST_F(NamedPipeTest, MisuseOfAClosedEndWarnsAndFails) {
    test::LogCapture log;
    ref_ptr<NamedPipe> pipe = new NamedPipe;
    char buffer[4] = {};
    EXPECT_EQ(pipe->write("abc", 3), 0u);
    EXPECT_EQ(pipe->read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(pipe->close());
    EXPECT_FALSE(pipe->open("", true));
    // A closed end answers 1, not 0, so a nonzero result does not prove that data is waiting.
    EXPECT_EQ(pipe->getAvailable(), 1u);
    EXPECT_EQ(pipe->getName(), "");
    EXPECT_FALSE(pipe->isForWriting());
    std::vector<std::string> expected = {
        "WARN: Could not write. Named pipe not opened",
        "WARN: Could not read. Named pipe not opened",
        "WARN: Could not open a named pipe without a filename",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(NamedPipeTest, CreateAndDestroyKeepOneEntryPerName) {
    std::string name = createPipe("entry");
    test::LogCapture log;
    EXPECT_FALSE(NamedPipe::Create(name));
    EXPECT_TRUE(NamedPipe::Destroy(name));
    EXPECT_FALSE(NamedPipe::Destroy(name));
    // Destroyed, the name can be created again.
    EXPECT_TRUE(NamedPipe::Create(name));
    EXPECT_TRUE(NamedPipe::Destroy(name));
    // One line for each refused call, in call order. The successful Create and Destroy in between
    // must log nothing, or the lists differ.
    std::vector<std::string> expected = {
        "WARN: The pipe '" + name + "' already exists. Could not create.",
        "WARN: The pipe '" + name + "' doesn't exists. Could not destroy.",
    };
    EXPECT_EQ(log.lines(), expected);
}

// A failed open must not keep its arguments: after open(name, true) the name is still empty and
// the direction still reads as not for writing.
TEST_F(NamedPipeTest, OpenOfAMissingPipeFailsAtOnceAndLeavesTheEndClosed) {
    test::LogCapture log;
    ref_ptr<NamedPipe> pipe = new NamedPipe;
    std::string name = test::uniqueIpcName("missing");
    EXPECT_FALSE(pipe->open(name, true));
    EXPECT_EQ(pipe->getName(), "");
    EXPECT_FALSE(pipe->isForWriting());
    EXPECT_TRUE(
        contains(log.lines(), "WARN: The pipe '" + name + "' doesn't exists. Could not open."));
}

// Both calls warn twice, first about the length and then about their own failure. For open, a name
// that cannot be used counts as one that does not exist.
TEST_F(NamedPipeTest, NamesTooLongForTheSystemAreRefusedWithAWarning) {
    test::LogCapture log;
    std::string name(400, 'n');
    EXPECT_FALSE(NamedPipe::Create(name));
    ref_ptr<NamedPipe> pipe = new NamedPipe;
    EXPECT_FALSE(pipe->open(name, false));
    std::vector<std::string> expected = {
        "WARN: The pipe name '" + name + "' is too long for this system",
        "WARN: Could not create named pipe '" + name + "'",
        "WARN: The pipe name '" + name + "' is too long for this system",
        "WARN: The pipe '" + name + "' doesn't exists. Could not open.",
    };
    EXPECT_EQ(log.lines(), expected);
}

// These would be special or split if used directly as a file path. They are not recorded in the
// fixture, so the loop destroys them itself.
TEST_F(NamedPipeTest, NamesWithSeparatorsAndDotsAreOrdinaryNames) {
    for (const std::string& name :
         {std::string("../") + test::uniqueIpcName("up"), std::string("."), std::string(".."),
          std::string("a/b\\c"), std::string("sp ace\n")}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(NamedPipe::Create(name));
        test::LogCapture log;
        EXPECT_FALSE(NamedPipe::Create(name));  // one entry, found again by the same bytes
        EXPECT_TRUE(NamedPipe::Destroy(name));
    }
}

// A client in a forked child process; the parent serves it.
TEST_F(NamedPipeTest, ServerWritesAndClientReadsAcrossProcesses) {
    std::string name = createPipe("down");
    // Made before the fork, so the child has its own copy to compare with. 3 MiB is far more than
    // a pipe or local socket buffers by default, so write has to keep going while the client
    // drains it.
    const std::vector<unsigned char> data = pattern(3 << 20, 1);
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        if (pipe->isForWriting() || pipe->getName() != name) return 2;
        std::vector<unsigned char> got(data.size());
        if (readFully(pipe.get(), got.data(), got.size()) != got.size()) return 3;
        if (got != data) return 4;
        // The server has closed after the last byte: the next read fails.
        test::LogCapture log;
        char extra;
        if (pipe->read(&extra, 1) != 0) return 5;
        if (!contains(log.lines(), "WARN: Error while reading from pipe '" + name + "'")) return 6;
        return 0;
    });
    // Without a child no client would ever come, and the open below would wait for ever.
    ASSERT_TRUE(client.started());
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    EXPECT_TRUE(server->isForWriting());
    // One write call must deliver the whole block, whereas the reading side loops until it has
    // everything.
    EXPECT_EQ(server->write(data.data(), static_cast<unsigned int>(data.size())), data.size());
    // Must come before client.wait(): the child's last read returns only once this end is closed,
    // so waiting first would leave both processes stuck.
    EXPECT_TRUE(server->close());
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(NamedPipe::Destroy(name));
}

TEST_F(NamedPipeTest, ClientWritesServerReadsAndTheServerEndServesTheNextClient) {
    std::string name = createPipe("up");
    const int kClients = 3;
    std::vector<std::vector<unsigned char>> sent;
    // The blocks have 100000, 100001 and 100002 bytes and seeds 10, 11 and 12, so data left over
    // from an earlier client cannot pass for the next one's.
    for (int i = 0; i < kClients; ++i) sent.push_back(pattern(100000 + i, 10 + i));
    ref_ptr<NamedPipe> server = new NamedPipe;
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ForkedPeer client([&] {
            ref_ptr<NamedPipe> pipe = new NamedPipe;
            if (!pipe->open(name, true)) return 1;
            const auto& bytes = sent[i];
            if (pipe->write(bytes.data(), static_cast<unsigned int>(bytes.size())) != bytes.size())
                return 2;
            pipe->close();
            return 0;
        });
        // The same object is opened again after each close; the name stays created throughout the
        // loop.
        ASSERT_TRUE(server->open(name, false));
        std::vector<unsigned char> got(sent[i].size());
        EXPECT_EQ(readFully(server.get(), got.data(), got.size()), got.size());
        EXPECT_EQ(got, sent[i]);
        EXPECT_TRUE(server->close());
        EXPECT_EQ(client.wait(), 0);
    }
}

TEST_F(NamedPipeTest, DirectionIsEnforcedAndLeavesTheEndOpen) {
    std::string name = createPipe("dir");
    HandShake done;
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        test::LogCapture log;
        if (pipe->write("x", 1) != 0) return 2;
        if (!contains(log.lines(), "WARN: Could not write. Named pipe is for READ ONLY.")) return 3;
        char c = 0;
        if (pipe->read(&c, 1) != 1 || c != 'y') return 4;  // still open
        return 0;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    {
        test::LogCapture log;
        char c;
        // The wrong direction is refused on this side too, and the write after the block shows
        // that the refusal did not close the end.
        EXPECT_EQ(server->read(&c, 1), 0u);
        EXPECT_TRUE(contains(log.lines(), "WARN: Could not read. Named pipe is for WRITE ONLY."));
    }
    EXPECT_EQ(server->write("y", 1), 1u);
    server->close();
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(NamedPipeTest, ServerCloseWaitsUntilTheClientHasReadEverything) {
    std::string name = createPipe("flush");
    HandShake go;
    // Small enough to be buffered whole. The write below must return before the client is told to
    // read, so a block too big for the buffers would hang the test there.
    const std::vector<unsigned char> data = pattern(50000, 3);
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        if (go.receive() != '!') return 2;
        std::vector<unsigned char> got(data.size());
        if (readFully(pipe.get(), got.data(), got.size()) != got.size() || got != data) return 3;
        return 0;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    ASSERT_EQ(server->write(data.data(), static_cast<unsigned int>(data.size())), data.size());
    std::atomic<bool> closed{false};
    // close is expected to block, so it runs on its own thread, and the flag is atomic because
    // this thread reads it meanwhile.
    std::thread closer([&] {
        server->close();
        closed = true;
    });
    // The client reads nothing before it is told to, so close cannot have
    // returned yet, however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    // Has to precede the join: the closer finishes only after the client has read, and the client
    // waits for this signal.
    go.send();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(NamedPipeTest, ServerCloseReturnsWhenTheClientIsGone) {
    std::string name = createPipe("gone");
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        return pipe->open(name, false) ? 0 : 1;  // leaves without reading
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    std::vector<unsigned char> data = pattern(10000, 4);
    // The result is not checked, since the client may already have left by now.
    server->write(data.data(), static_cast<unsigned int>(data.size()));
    // Waiting first makes sure the client has really gone, with data possibly unread, when close
    // is called.
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(server->close());
    // Writing to a client that is gone fails with a warning, without a signal.
    ForkedPeer second([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        return pipe->open(name, false) ? 0 : 1;
    });
    ASSERT_TRUE(server->open(name, true));
    EXPECT_EQ(second.wait(), 0);
    test::LogCapture log;
    unsigned int total = 0;
    // The first writes may still be accepted, so it tries until one comes up short. At 10000 bytes
    // a round, 100 rounds make 1000000 bytes, so the round count is reached long before the 64 MiB
    // limit.
    for (int i = 0; i < 100 && total < (64u << 20); ++i) {
        unsigned int n = server->write(data.data(), static_cast<unsigned int>(data.size()));
        total += n;
        if (n < data.size()) break;
    }
    EXPECT_TRUE(contains(log.lines(), "WARN: Error while writing to pipe '" + name + "'"));
    server->close();
}

TEST_F(NamedPipeTest, SecondOpenReattachesWithAWarning) {
    std::string first = createPipe("re1");
    std::string second = createPipe("re2");
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(first, false)) return 1;
        test::LogCapture log;
        if (!pipe->open(second, false)) return 2;
        std::vector<std::string> expected = {"WARN: Named pipe attached to file '" + first +
                                             "'. Closing it and reattaching to file '" + second +
                                             "'"};
        if (log.lines() != expected) return 3;
        if (pipe->getName() != second) return 4;
        char c = 0;
        if (pipe->read(&c, 1) != 1 || c != '2') return 5;
        return 0;
    });
    ref_ptr<NamedPipe> server1 = new NamedPipe;
    ref_ptr<NamedPipe> server2 = new NamedPipe;
    // The servers open in the same order as the client does. Each open waits for its client, and
    // the client reaches the second name only after the first.
    ASSERT_TRUE(server1->open(first, true));
    ASSERT_TRUE(server2->open(second, true));
    // Only the second server writes, so reading '2' proves that the client's end has moved to the
    // second pipe.
    EXPECT_EQ(server2->write("2", 1), 1u);
    server2->close();
    server1->close();
    EXPECT_EQ(client.wait(), 0);
}

// The client stays blocked in read until 'z' arrives, so the first server end is still connected
// when the other one tries. The refused attempt must return at once and leave the first connection
// working.
TEST_F(NamedPipeTest, OnlyOneServerEndAtATime) {
    std::string name = createPipe("one");
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        char c;
        return pipe->read(&c, 1) == 1 ? 0 : 2;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    {
        test::LogCapture log;
        ref_ptr<NamedPipe> other = new NamedPipe;
        EXPECT_FALSE(other->open(name, true));
        EXPECT_TRUE(contains(log.lines(), "WARN: Could not connect named pipe '" + name + "'"));
    }
    EXPECT_EQ(server->write("z", 1), 1u);
    server->close();
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(NamedPipeTest, DestroyWakesAServerEndWaitingForAClient) {
    std::string name = createPipe("wake");
    test::LogCapture log;
    ref_ptr<NamedPipe> server = new NamedPipe;
    // Starts at -1, so 0 can only mean that open returned false.
    std::atomic<int> opened{-1};
    std::thread waiter([&] { opened = server->open(name, true) ? 1 : 0; });
    // Gives the thread time to start waiting. If it is slower than this, open finds the name
    // already destroyed and fails as well, so the result does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(NamedPipe::Destroy(name));
    waiter.join();
    EXPECT_EQ(opened.load(), 0);
    EXPECT_EQ(server->getName(), "");
}

TEST_F(NamedPipeTest, DestroyDropsTheClientOfAnOpenServerEnd) {
    std::string name = createPipe("drop");
    HandShake ready;
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, true)) return 1;
        ready.send();
        return 0;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, false));
    // Confirms that the client's own open has returned. Destroying the name earlier could make
    // that open fail and the child exit with 1.
    ASSERT_EQ(ready.receive(), '!');
    EXPECT_TRUE(NamedPipe::Destroy(name));
    test::LogCapture log;
    char c;
    EXPECT_EQ(server->read(&c, 1), 0u);
    EXPECT_TRUE(server->close());
    EXPECT_EQ(client.wait(), 0);
}

// The local handshake named created hides the fixture's list of the same name. The two handshakes
// go one each way, so the holder keeps the name until the parent has tried it.
TEST_F(NamedPipeTest, ANameHeldByAnotherProcessCannotBeCreated) {
    std::string name = test::uniqueIpcName("held");
    HandShake created, release;
    ForkedPeer holder([&] {
        if (!NamedPipe::Create(name)) return 1;
        created.send();
        if (release.receive() != '!') return 2;
        return NamedPipe::Destroy(name) ? 0 : 3;
    });
    ASSERT_EQ(created.receive(), '!');
    {
        test::LogCapture log;
        EXPECT_FALSE(NamedPipe::Create(name));
        // Not the "already exists" warning, which a second Create in the same process gives.
        EXPECT_TRUE(contains(log.lines(), "WARN: Could not create named pipe '" + name + "'"));
    }
    release.send();
    // The holder destroys the name before it exits, so the name is free only after this wait.
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(NamedPipe::Create(name));
    EXPECT_TRUE(NamedPipe::Destroy(name));
}

TEST_F(NamedPipeTest, APipeLeftByACreatorThatDiedIsGoneAndCanBeCreatedAgain) {
    std::string name = test::uniqueIpcName("dead");
    HandShake created;
    ForkedPeer creator([&] {
        if (!NamedPipe::Create(name)) return 1;
        created.send();
        return 0;  // leaves without Destroy: _exit runs no clean-up
    });
    ASSERT_EQ(created.receive(), '!');
    // The creator must be gone before the checks below; while it lives, it still holds the name.
    EXPECT_EQ(creator.wait(), 0);
    {
        test::LogCapture log;
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        EXPECT_FALSE(pipe->open(name, false));
    }
    EXPECT_TRUE(NamedPipe::Create(name));
    EXPECT_TRUE(NamedPipe::Destroy(name));
}

TEST_F(NamedPipeTest, CopiesShareOneEnd) {
    std::string name = createPipe("copy");
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        char c = 0;
        if (pipe->read(&c, 1) != 1 || c != 'c') return 2;
        return 0;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    test::LogCapture log;
    // The copy shares the connection instead of opening its own. Closing through the copy
    // therefore closes the original too: its name becomes empty and its write returns 0.
    ref_ptr<NamedPipe> copy = new NamedPipe(*server);
    EXPECT_EQ(copy->getName(), name);
    EXPECT_EQ(copy->write("c", 1), 1u);
    copy->close();
    EXPECT_EQ(server->getName(), "");
    EXPECT_EQ(server->write("d", 1), 0u);
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(NamedPipeTest, EveryDescriptorIsCloseOnExec) {
    // Taken before the pipe is created, so that its descriptors count as new and are checked.
    std::set<int> before = test::openDescriptors();
    std::string name = createPipe("exec");
    ForkedPeer client([&] {
        // The child inherits the parent's descriptors, so it takes its own snapshot and checks
        // only what its open adds.
        std::set<int> mine = test::openDescriptors();
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 1;
        for (int fd : test::openDescriptors()) {
            if (mine.count(fd)) continue;
            int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || !(flags & FD_CLOEXEC)) return 2;
        }
        char c;
        return pipe->read(&c, 1) == 1 ? 0 : 3;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    // The created pipe's descriptors and the server end's connection.
    int fresh = 0;
    for (int fd : test::openDescriptors()) {
        if (before.count(fd)) continue;
        ++fresh;
        int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }
    // A lower bound that keeps the loop from passing without having checked anything.
    EXPECT_GE(fresh, 3);
    // The client blocks in read until this byte, which keeps the connection alive while the
    // descriptors are inspected.
    EXPECT_EQ(server->write("e", 1), 1u);
    server->close();
    EXPECT_EQ(client.wait(), 0);
}

// A process that ends with pipes still created gives their names back while
// the library unloads, and the registry's lock goes without a leak report.
ZOLVI_CHILD_SCENARIO(ipc_pipes_at_exit) {
    // Fixed names will do here, because the test that runs this scenario gives the child a fresh
    // runtime directory.
    if (!NamedPipe::Create("left-at-exit") || !NamedPipe::Create("second-left")) return 1;
    std::printf("created\n");
    return 0;
}

TEST_F(NamedPipeTest, PipesStillCreatedAtExitAreGivenBack) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zolvi-pipe-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string runtime = pattern;
    test::ChildResult result = test::runChild("ipc_pipes_at_exit", {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "created\n");
    EXPECT_EQ(result.err.find("FATAL"), std::string::npos) << result.err;
    const std::string directory = runtime + "/zolvi-base";
    std::vector<std::string> left;
    // If the directory does not exist, the list stays empty and the check passes: nothing was left
    // behind.
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            // Skips "." and "..", which readdir reports even for an empty directory, along with
            // any other name that starts with a dot.
            if (entry->d_name[0] != '.') left.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    ::rmdir(directory.c_str());
    ::rmdir(runtime.c_str());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
