// The networking classes under faults: a peer process that dies in the
// middle of a file, a receiving disk that fills up, a destination that
// cannot be written, and a socket closed from another thread while a call
// blocks on it. Each ends with its warnings and a failed result, without a
// crash, a hang, a signal or a leaked descriptor or object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::blockHeader;
using test::bytes;
using test::ConnectedPair;
using test::connectToRawPeer;
using test::Fd;
using test::rawConnect;
using test::RawListener;
using test::readUpTo;
using test::seesEnd;
using test::waitUntil;
using test::writeAll;

constexpr unsigned long long kMiB = 1048576;
const char kSendError[] = "WARN: FileSocket::send error, retrying";
const char kReceiveError[] = "WARN: FileSocket::receive error, retrying";
const char kClosedSocket[] = "WARN: Invalid or closed Socket";

// ---------------------------------------------------------------------------
// Files and wire bytes

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
    return data;
}

// A file of `size` bytes: `prefix` patterned bytes, then a hole (zeros) that
// costs no disk.
void makeFile(const std::string& path, unsigned long long size, std::size_t prefix) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string data = pattern(prefix);
    EXPECT_TRUE(test::writeFully(fd, data)) << path;
    EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ::close(fd);
}

unsigned long long fileSize(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

std::string fileBytes(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string data = test::readFully(fd, limit);
    ::close(fd);
    return data;
}

// Whether the file at `path` holds exactly what the same length of the file
// at `source` holds.
bool isPrefixOf(const std::string& path, const std::string& source) {
    const std::size_t size = static_cast<std::size_t>(fileSize(path));
    return fileBytes(path, size) == fileBytes(source, size);
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// ---------------------------------------------------------------------------
// Connections

// Both ends made by the library, over 127.0.0.1.
struct LibraryPair {
    ref_ptr<Socket> client;
    ref_ptr<Socket> accepted;
};

LibraryPair libraryPair() {
    LibraryPair pair;
    ref_ptr<ServerSocket> server = new ServerSocket;
    EXPECT_TRUE(server->create("127.0.0.1", 0));
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
    pair.client = new Socket;
    EXPECT_TRUE(pair.client->create(address.get(), -1));
    EXPECT_TRUE(pair.client->connect());
    pair.accepted = server->accept();
    EXPECT_TRUE(pair.accepted.valid());
    return pair;
}

ref_ptr<Socket> connectTo(unsigned int port) {
    ref_ptr<Socket> socket = new Socket;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", port);
    EXPECT_TRUE(socket->create(address.get(), -1));
    EXPECT_TRUE(socket->connect());
    return socket;
}

// Runs `call` on a thread of its own and waits until it blocks in the
// kernel; then runs `interrupt` on this thread and waits for `call` to
// return. True when it returned within the bound; otherwise `release` frees
// it, so that its thread can be joined.
bool interruptBlockedCall(const std::function<void()>& call, const std::function<void()>& interrupt,
                          const std::function<void()>& release) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread thread([&] {
        tid = test::currentThreadId();
        call();
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return tid.load() != 0 && test::threadSleeps(tid.load()); }));
    EXPECT_FALSE(returned.load()) << "the call did not block";
    interrupt();
    const bool prompt = waitUntil([&] { return returned.load(); });
    if (!prompt) release();
    thread.join();
    return prompt;
}

// ---------------------------------------------------------------------------
// Child processes

int envNumber(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Tells the test this process's id and the port it listens on, through a
// connection to the test's control port.
bool announce(unsigned int port) {
    Fd control = rawConnect(static_cast<unsigned int>(envNumber("ZOLVI_FAULT_CONTROL")));
    if (control.get() < 0) return false;
    const std::int32_t message[2] = {static_cast<std::int32_t>(::getpid()),
                                     static_cast<std::int32_t>(port)};
    return test::writeFully(control.get(),
                            std::string(reinterpret_cast<const char*>(message), sizeof message));
}

struct Announced {
    pid_t pid = 0;
    unsigned int port = 0;
};

Announced awaitAnnouncement(RawListener& control) {
    Announced peer;
    Fd connection = control.accept(60000);
    if (connection.get() < 0) return peer;
    std::string message = readUpTo(connection.get(), 8, 60000);
    if (message.size() != 8) return peer;
    std::int32_t fields[2];
    std::copy(message.begin(), message.end(), reinterpret_cast<char*>(fields));
    if (fields[0] > 1 && fields[0] != ::getpid()) peer.pid = fields[0];
    peer.port = static_cast<unsigned int>(fields[1]);
    return peer;
}

// Sends ZOLVI_FAULT_FILE to the first connection; the test kills this
// process in the middle.
ZOLVI_CHILD_SCENARIO(net_fault_sender) {
    ref_ptr<ServerSocket> server = new ServerSocket;
    if (!server->create("127.0.0.1", 0)) return 2;
    if (!announce(server->getLocalPort())) return 3;
    ref_ptr<Socket> connection = server->accept();
    if (!connection) return 4;
    ref_ptr<File> file = new File;
    if (!file->open(envText("ZOLVI_FAULT_FILE"), File::READ)) return 5;
    ref_ptr<FileSocket> sender = new FileSocket(connection.get());
    sender->send(file, 3);
    return 6;  // the transfer ended before the test ended this process
}

// Receives a file from the first connection into ZOLVI_FAULT_FILE; the test
// kills this process in the middle.
ZOLVI_CHILD_SCENARIO(net_fault_receiver) {
    ref_ptr<ServerSocket> server = new ServerSocket;
    if (!server->create("127.0.0.1", 0)) return 2;
    if (!announce(server->getLocalPort())) return 3;
    ref_ptr<Socket> connection = server->accept();
    if (!connection) return 4;
    ref_ptr<File> file = new File;
    if (!file->open(envText("ZOLVI_FAULT_FILE"), File::WRITE | File::CREATE | File::TRUNCATE)) {
        return 5;
    }
    ref_ptr<FileSocket> receiver = new FileSocket(connection.get());
    receiver->receive(file, 3);
    return 6;
}

constexpr rlim_t kFileSizeLimit = 3 * kMiB / 2;

// A file-size limit stands in for a full disk: both ends in this process,
// the receiver's writes fail with EFBIG beyond the limit (SIGXFSZ, which
// would end the process, is ignored here). Prints the results and the log.
ZOLVI_CHILD_SCENARIO(net_fault_full_disk) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    limit.rlim_cur = kFileSizeLimit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    test::LogCapture log;
    ref_ptr<File> source = new File;
    ref_ptr<File> target = new File;
    if (!source->open(envText("ZOLVI_FAULT_FILE"), File::READ) ||
        !target->open(envText("ZOLVI_FAULT_TARGET"), File::WRITE | File::CREATE | File::TRUNCATE)) {
        return 4;
    }
    ref_ptr<ServerSocket> server = new ServerSocket;
    if (!server->create("127.0.0.1", 0)) return 5;
    ref_ptr<Socket> client = new Socket;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
    if (!client->create(address.get(), -1) || !client->connect()) return 6;
    ref_ptr<Socket> accepted = server->accept();
    if (!accepted) return 7;

    bool sent = true;
    std::thread sender([&] {
        ref_ptr<FileSocket> out = new FileSocket(client.get());
        sent = out->send(source, 3);
    });
    ref_ptr<FileSocket> in = new FileSocket(accepted.get());
    const bool received = in->receive(target, 3);
    // The application gives the connection up, which ends the sender.
    accepted->close();
    sender.join();
    std::printf("received %d done %d block %lld sent %d\n", received, in->done(),
                in->getBlockNumber(), sent);
    for (const std::string& line : log.lines()) std::printf("log: %s\n", line.c_str());
    return 0;
}

// ---------------------------------------------------------------------------

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        instances = Referenced::InstanceCount();
        descriptors = test::openDescriptors();
    }
    void TearDown() override {
        EXPECT_TRUE(waitUntil([&] { return Referenced::InstanceCount() == instances; }))
            << Referenced::InstanceCount() << " live objects, " << instances << " before";
        EXPECT_TRUE(waitUntil([&] { return test::openDescriptors() == descriptors; }))
            << test::openDescriptors() << " open descriptors, " << descriptors << " before";
    }

    test::LogCapture log;
    test::TempDir dir;
    RawListener listener;
    unsigned int instances = 0;
    std::size_t descriptors = 0;
};

// ---------------------------------------------------------------------------
// A peer process that dies in the middle of a file

// The sending process is killed after a few blocks: the receiver ends with
// its warning, having written whole blocks only, each intact.
TEST_F(FaultTest, SenderKilledMidFile) {
    const std::string source = dir / "source", targetPath = dir / "target";
    makeFile(source, 1024 * kMiB, 8 * kMiB);
    RawListener control;
    test::ChildResult child;
    std::thread runner([&] {
        child = test::runChild(
            "net_fault_sender",
            {"ZOLVI_FAULT_CONTROL=" + std::to_string(control.port()), "ZOLVI_FAULT_FILE=" + source},
            120);
    });
    const Announced peer = awaitAnnouncement(control);
    if (peer.pid == 0) {
        runner.join();
        FAIL() << "the sender did not start: " << child.exitCode << " " << child.err;
    }
    ref_ptr<Socket> socket = connectTo(peer.port);
    ref_ptr<File> target = new File;
    ASSERT_TRUE(target->open(targetPath, File::WRITE | File::CREATE | File::TRUNCATE));
    bool received = true, done = false;
    long long block = 0;
    std::thread receiver([&] {
        ref_ptr<FileSocket> in = new FileSocket(socket.get());
        received = in->receive(target, 3);
        done = in->done();
        block = in->getBlockNumber();
    });
    EXPECT_TRUE(waitUntil([&] { return fileSize(targetPath) >= 4 * kMiB; }, 60000));
    ::kill(peer.pid, SIGKILL);
    receiver.join();
    runner.join();

    EXPECT_EQ(SIGKILL, child.signal) << "exit " << child.exitCode << ": " << child.err;
    EXPECT_FALSE(received);
    EXPECT_TRUE(done);
    EXPECT_EQ(-1, block);
    EXPECT_TRUE(socket->isClosed());
    target->close();
    const unsigned long long size = fileSize(targetPath);
    EXPECT_GE(size, 4 * kMiB);
    EXPECT_LT(size, 1024 * kMiB);
    EXPECT_EQ(0u, size % kMiB) << "a block was written in part";
    EXPECT_TRUE(isPrefixOf(targetPath, source));
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(kReceiveError, lines.back());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(kClosedSocket, lines[i]);
}

// The receiving process is killed after a few blocks: the sender ends with
// false and its one warning, and no SIGPIPE ends this process (whose SIGPIPE
// disposition is the default here, which would end it).
TEST_F(FaultTest, ReceiverKilledMidFile) {
    struct sigaction defaultAction = {}, saved = {};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &defaultAction, &saved));

    const std::string source = dir / "source", targetPath = dir / "target";
    makeFile(source, 1024 * kMiB, 8 * kMiB);
    RawListener control;
    test::ChildResult child;
    std::thread runner([&] {
        child = test::runChild("net_fault_receiver",
                               {"ZOLVI_FAULT_CONTROL=" + std::to_string(control.port()),
                                "ZOLVI_FAULT_FILE=" + targetPath},
                               120);
    });
    const Announced peer = awaitAnnouncement(control);
    if (peer.pid == 0) {
        runner.join();
        ::sigaction(SIGPIPE, &saved, nullptr);
        FAIL() << "the receiver did not start: " << child.exitCode << " " << child.err;
    }
    ref_ptr<Socket> socket = connectTo(peer.port);
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(source, File::READ));
    bool sent = true, done = false;
    std::thread sender([&] {
        ref_ptr<FileSocket> out = new FileSocket(socket.get());
        sent = out->send(file, 3);
        done = out->done();
    });
    EXPECT_TRUE(waitUntil([&] { return fileSize(targetPath) >= 4 * kMiB; }, 60000));
    ::kill(peer.pid, SIGKILL);
    sender.join();
    runner.join();
    ::sigaction(SIGPIPE, &saved, nullptr);

    EXPECT_EQ(SIGKILL, child.signal) << "exit " << child.exitCode << ": " << child.err;
    EXPECT_FALSE(sent);
    EXPECT_TRUE(done);
    EXPECT_TRUE(socket->isClosed());
    EXPECT_EQ(std::vector<std::string>{kSendError}, log.lines());
    EXPECT_TRUE(isPrefixOf(targetPath, source));
}

// ---------------------------------------------------------------------------
// A full disk and destinations that cannot be written

TEST_F(FaultTest, FullDiskOnTheReceivingSide) {
    const std::string source = dir / "source", target = dir / "target";
    makeFile(source, 64 * kMiB, 4 * kMiB);
    test::ChildResult child = test::runChild(
        "net_fault_full_disk", {"ZOLVI_FAULT_FILE=" + source, "ZOLVI_FAULT_TARGET=" + target}, 120);
    ASSERT_EQ(0, child.signal) << child.err;
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;

    std::istringstream out(child.out);
    std::string line;
    std::vector<std::string> lines;
    std::getline(out, line);
    EXPECT_EQ("received 0 done 1 block -1 sent 0", line);
    while (std::getline(out, line)) {
        ASSERT_EQ(0u, line.rfind("log: ", 0)) << line;
        lines.push_back(line.substr(5));
    }
    // The receiver's two lines in their order; the sender's one line anywhere
    // among them.
    const std::string fileError = "WARN: Could not write file.  File too large";
    EXPECT_EQ(sorted({fileError, kReceiveError, kSendError}), sorted(lines));
    auto written = std::find(lines.begin(), lines.end(), fileError);
    EXPECT_LT(written, std::find(lines.begin(), lines.end(), kReceiveError));

    // Everything up to the limit was written, and written right.
    EXPECT_EQ(kFileSizeLimit, fileSize(target));
    EXPECT_TRUE(isPrefixOf(target, source));
}

// Runs a transfer of a large file from a library sender to `receive`, on
// one connection; after `receive` returns, the receiving application gives
// the connection up. Returns the sender's result.
bool transferTo(const std::string& source, const std::function<bool(Socket*)>& receive,
                bool* received) {
    LibraryPair pair = libraryPair();
    ref_ptr<File> file = new File;
    EXPECT_TRUE(file->open(source, File::READ));
    bool sent = true;
    std::thread sender([&] {
        ref_ptr<FileSocket> out = new FileSocket(pair.client.get());
        sent = out->send(file, 3);
    });
    *received = receive(pair.accepted.get());
    pair.accepted->close();
    sender.join();
    return sent;
}

// A destination opened for reading only: writing it fails for any user,
// root included.
TEST_F(FaultTest, DestinationOpenedForReadingOnly) {
    const std::string source = dir / "source", target = dir / "target";
    makeFile(source, 64 * kMiB, kMiB);
    makeFile(target, 3, 3);
    const std::string before = fileBytes(target, 3);
    bool received = true;
    bool sent = transferTo(
        source,
        [&](Socket* socket) {
            ref_ptr<File> file = new File;
            EXPECT_TRUE(file->open(target, File::READ));
            ref_ptr<FileSocket> in = new FileSocket(socket);
            bool result = in->receive(file, 3);
            EXPECT_TRUE(in->done());
            EXPECT_EQ(-1, in->getBlockNumber());
            return result;
        },
        &received);
    EXPECT_FALSE(received);
    EXPECT_FALSE(sent);
    EXPECT_EQ(before, fileBytes(target, 100));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(3u, lines.size());
    auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("WARN: Could not write file.  ", 0) == 0;
    });
    ASSERT_NE(lines.end(), failed) << lines[0];
    EXPECT_LT(failed, std::find(lines.begin(), lines.end(), kReceiveError));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), kSendError));
}

// A destination that cannot be opened for writing: the receiver has no open
// file and fails at once without a warning (the failed open logs at DEBUG);
// the sender ends when the receiving side gives the connection up.
TEST_F(FaultTest, DestinationThatCannotBeOpened) {
    const std::string source = dir / "source";
    makeFile(source, 64 * kMiB, kMiB);
    const std::string locked = dir / "locked";
    ASSERT_EQ(0, ::mkdir(locked.c_str(), 0500));
    struct Case {
        const char* what;
        std::string path;
        bool bindsRoot;
    } cases[] = {
        {"in a directory without write permission", locked + "/target", false},
        {"a directory itself", locked, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bindsRoot && ::geteuid() == 0) {
            // Root writes into any directory; the other case and
            // DestinationOpenedForReadingOnly still run.
            std::printf("skipped '%s': running as root, where permissions do not bind\n", c.what);
            continue;
        }
        bool received = true;
        bool sent = transferTo(
            source,
            [&](Socket* socket) {
                ref_ptr<File> file = new File;
                EXPECT_FALSE(file->open(c.path, File::WRITE | File::CREATE | File::TRUNCATE));
                ref_ptr<FileSocket> in = new FileSocket(socket);
                return in->receive(file, 3);
            },
            &received);
        EXPECT_FALSE(received);
        EXPECT_FALSE(sent);
        EXPECT_EQ(std::vector<std::string>{kSendError}, log.lines());
    }
    ::chmod(locked.c_str(), 0700);
}

// ---------------------------------------------------------------------------
// close() from another thread during every blocking call (a blocked read
// and accept are in SocketTest)

TEST_F(FaultTest, CloseWakesAWriteBlockedOnAFullConnection) {
    ConnectedPair pair = connectToRawPeer(listener);
    const std::string data(64 * kMiB, 'x');
    unsigned int count = 0;
    EXPECT_TRUE(interruptBlockedCall(
        [&] { count = pair.socket->write(data.data(), static_cast<unsigned int>(data.size())); },
        [&] { pair.socket->close(); }, [&] { pair.peer.reset(); }));
    EXPECT_LT(count, data.size());
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_TRUE(seesEnd(pair.peer.get()));
    EXPECT_TRUE(log.lines().empty());
}

// A listener whose queue is full drops new connection requests, so a
// connect to it waits. close() from another thread should end that wait at
// once.
TEST_F(FaultTest, CloseWakesABlockedConnect) {
    Fd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(full.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(full.get(), 0));
    socklen_t length = sizeof address;
    ::getsockname(full.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Fill the queue: connections complete until one is left waiting.
    std::vector<Fd> queued;
    bool waits = false;
    for (int i = 0; i < 16 && !waits; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno != EINPROGRESS) break;
        waits = rc != 0 && !test::waitFor(fd.get(), POLLOUT, 500);
        queued.push_back(std::move(fd));
    }
    if (!waits) GTEST_SKIP() << "connections to a full listener do not wait here";

    ref_ptr<Socket> socket = new Socket;
    ref_ptr<InetAddress> target = new InetAddress("127.0.0.1", ntohs(address.sin_port));
    // The time-out only bounds the test should close() not end the connect.
    ASSERT_TRUE(socket->create(target.get(), 3 * test::kPromptMs));
    bool connected = true;
    EXPECT_TRUE(interruptBlockedCall([&] { connected = socket->connect(); },
                                     [&] { socket->close(); },
                                     // Refused at the next retry once the listener is gone.
                                     [&] { full.reset(); }));
    EXPECT_FALSE(connected);
    EXPECT_TRUE(socket->isClosed());
    EXPECT_FALSE(socket->connect());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FaultTest, CloseWakesABlockedStreamRead) {
    struct Case {
        const char* what;
        std::string sent;
        bool text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a number, nothing sent", "", false, {}},
        {"a number, half sent", bytes({0, 0}), false, {}},
        {"a string, in the length",
         bytes({0, 0}),
         true,
         {"WARN: Error while reading string from socket"}},
        {"a string, in the body",
         bytes({0, 0, 0, 10, 'a', 'b', 'c'}),
         true,
         {"WARN: Error while reading string from socket"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedPair pair = connectToRawPeer(listener);
        ref_ptr<StreamSocket> stream = new StreamSocket(pair.socket.get());
        writeAll(pair.peer.get(), c.sent);
        std::string text = "keep";
        int number = 0;
        EXPECT_TRUE(interruptBlockedCall(
            [&] {
                if (c.text) {
                    *stream >> text;
                } else {
                    *stream >> number;
                }
            },
            [&] { pair.socket->close(); }, [&] { pair.peer.reset(); }));
        EXPECT_TRUE(pair.socket->isClosed());
        EXPECT_EQ("keep", text);
        EXPECT_EQ(c.lines, log.lines());
        EXPECT_TRUE(seesEnd(pair.peer.get()));
    }
}

TEST_F(FaultTest, CloseWakesABlockedFileReceive) {
    for (const test::PartialTransfer& c : test::partialTransfers()) {
        SCOPED_TRACE(c.what);
        ConnectedPair pair = connectToRawPeer(listener);
        ref_ptr<FileSocket> receiver = new FileSocket(pair.socket.get());
        ref_ptr<File> file = new File;
        ASSERT_TRUE(file->open(dir / "target", File::WRITE | File::CREATE | File::TRUNCATE));
        writeAll(pair.peer.get(), c.sent);
        bool received = true;
        EXPECT_TRUE(interruptBlockedCall([&] { received = receiver->receive(file, 3); },
                                         [&] { pair.socket->close(); },
                                         [&] { pair.peer.reset(); }));
        EXPECT_FALSE(received);
        EXPECT_TRUE(receiver->done());
        EXPECT_EQ(-1, receiver->getBlockNumber());
        EXPECT_TRUE(pair.socket->isClosed());
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(kReceiveError, lines.back());
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(kClosedSocket, lines[i]);
    }
}

TEST_F(FaultTest, CloseWakesAFileSendBlockedByAPeerNotReading) {
    ConnectedPair pair = connectToRawPeer(listener);
    const std::string source = dir / "source";
    makeFile(source, 256 * kMiB, kMiB);
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(source, File::READ));
    ref_ptr<FileSocket> sender = new FileSocket(pair.socket.get());
    bool sent = true;
    EXPECT_TRUE(interruptBlockedCall([&] { sent = sender->send(file, 3); },
                                     [&] { pair.socket->close(); }, [&] { pair.peer.reset(); }));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(sender->done());
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ(std::vector<std::string>{kSendError}, log.lines());
}

// Handlers blocked reading and handlers blocked writing to clients that do
// not read: stop() wakes them all and joins every thread.
class BlockingServer : public ConcurrentServer {
  public:
    // A client's first byte chooses: 'r' blocks reading, 'w' writes until
    // the connection fails.
    void handleClient(Socket* socket) override {
        ++started;
        char mode = 0;
        if (socket->read(&mode, 1) == 1) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                handlers.push_back(test::currentThreadId());
            }
            if (mode == 'r') {
                char byte;
                socket->read(&byte, 1);
            } else {
                const std::string block(kMiB, 'w');
                for (int i = 0; i < 1024; ++i) {
                    if (socket->write(block.data(), static_cast<unsigned int>(kMiB)) < kMiB) break;
                }
            }
        }
        ++returned;
    }
    bool allBlocked(std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        if (handlers.size() != count) return false;
        for (pid_t tid : handlers) {
            if (!test::threadSleeps(tid)) return false;
        }
        return true;
    }
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::mutex mutex;
    std::vector<pid_t> handlers;

  protected:
    ~BlockingServer() override = default;
};

TEST_F(FaultTest, StopWakesHandlersBlockedInReadsAndWrites) {
    ref_ptr<BlockingServer> server = new BlockingServer;
    ASSERT_TRUE(server->serve(0));
    const int kEach = 4;
    std::vector<Fd> clients;
    for (int i = 0; i < 2 * kEach; ++i) {
        clients.push_back(rawConnect(server->getLocalPort()));
        ASSERT_GE(clients.back().get(), 0);
        writeAll(clients.back().get(), i % 2 ? "w" : "r");
    }
    EXPECT_TRUE(waitUntil([&] { return server->allBlocked(2 * kEach); }));
    EXPECT_EQ(2 * kEach, server->getNumberOfClients());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server->stop();
        stopped = true;
    });
    const bool prompt = waitUntil([&] { return stopped.load(); });
    EXPECT_TRUE(prompt) << "stop() did not return";
    if (!prompt) clients.clear();  // frees the handlers, so stop() can end
    stopper.join();
    EXPECT_EQ(2 * kEach, server->returned.load());
    EXPECT_EQ(0, server->getNumberOfClients());
    for (Fd& client : clients) EXPECT_TRUE(seesEnd(client.get()));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
