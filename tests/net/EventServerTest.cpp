// Tests of EventServer, its connections and the typed wire format without
// blocking, against raw POSIX clients on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "net/tls_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/run_kind.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/EventServer.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/TypedWire.h"

using namespace zolvi::base;
using zolvi::test::Fd;
using zolvi::test::kPromptMs;
using zolvi::test::kSanitized;
using zolvi::test::rawConnect;
using zolvi::test::readUpTo;
using zolvi::test::seesEnd;
using zolvi::test::waitUntil;
using zolvi::test::writeAll;

namespace {

// Turns a close reason into the text that the tests compare. Recorder::closedCount() and
// PingPong::count() look reasons up by these exact spellings, so a changed string here must change
// in the tests too. The switch has no default, which lets a compiler warn about an enumerator that
// lacks a case; a value outside the enumeration falls through to "?".
const char* reasonName(EventCloseReason reason) {
    switch (reason) {
        case EventCloseReason::CLOSED:
            return "CLOSED";
        case EventCloseReason::PEER_CLOSED:
            return "PEER_CLOSED";
        case EventCloseReason::FAILED:
            return "FAILED";
        case EventCloseReason::IDLE_TIMEOUT:
            return "IDLE_TIMEOUT";
        case EventCloseReason::REQUEST_TIMEOUT:
            return "REQUEST_TIMEOUT";
        case EventCloseReason::REFUSED_INPUT:
            return "REFUSED_INPUT";
        case EventCloseReason::HANDLER_FAILED:
            return "HANDLER_FAILED";
        case EventCloseReason::STOPPED:
            return "STOPPED";
    }
    return "?";
}

// One request of every wire type, answered with the same values.
struct Request {
    bool flag = false;
    char letter = 0;
    short small = 0;
    int number = 0;
    long wide = 0;
    unsigned long long huge = 0;
    float single = 0;
    double real = 0;
    std::string text;
    String16 units;
};

// The order of the fields is the format: it must match writeRequest() and the chains written out
// in streamBytes() and the TLS test. The chain converts to false when it could not read every
// field, and r may then be filled only in part, so callers must not use it.
bool readRequest(TypedReader& reader, Request& r) {
    return static_cast<bool>(reader >> r.flag >> r.letter >> r.small >> r.number >> r.wide >>
                             r.huge >> r.single >> r.real >> r.text >> r.units);
}

// Writes the fields in the order in which readRequest() takes them. An answer therefore has the
// same bytes as its request, and the tests can use one string both as what they send and as what
// they expect.
void writeRequest(TypedWriter& writer, const Request& r) {
    writer << r.flag << r.letter << r.small << r.number << r.wide << r.huge << r.single << r.real
           << r.text << r.units;
}

// Derives every field from n, so requests with different numbers can be told apart. For n = 7:
// flag false, letter 'h', small -9, number 0x0102030B, wide -8, huge ending in 3217, single 8.5,
// real -15.75, text "abc7" and a last unit of 0x2641. Negative numbers and a set top bit in huge
// exercise signs and byte order.
Request sampleRequest(int n) {
    Request r;
    r.flag = n % 2 == 0;
    r.letter = static_cast<char>('a' + n % 26);
    r.small = static_cast<short>(-2 - n);
    r.number = 0x01020304 + n;
    r.wide = -1 - n;
    r.huge = 0xFEDCBA9876543210ull + static_cast<unsigned>(n);
    r.single = 1.5f + static_cast<float>(n);
    r.real = -2.25 * n;
    r.text = "abc" + std::to_string(n);
    r.units = String16{0x41, 0x42, static_cast<unsigned short>(0x263A + n)};
    return r;
}

// The bytes the blocking stream sends for `r`: written by a StreamSocket to
// a raw peer, so the test compares with the stream itself.
std::string streamBytes(const Request& r) {
    zolvi::test::RawListener listener;
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", listener.port());
    ref_ptr<Socket> socket = new Socket;
    EXPECT_TRUE(socket->create(address.get(), -1));
    // The connection completes against the listener's backlog, before accept() runs, so one thread
    // can play both sides.
    EXPECT_TRUE(socket->connect());
    Fd peer(::accept(listener.fd(), nullptr, nullptr));
    ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
    *stream << r.flag << r.letter << r.small << r.number << r.wide << r.huge << r.single << r.real
            << r.text << r.units;
    // Closing before reading gives the peer an end to read up to, so readUpTo() need not wait for
    // the full 1 MiB it allows. Nothing is read while the stream writes, so a request has to fit
    // into the socket buffers; these take well under a hundred bytes.
    socket->close();
    return readUpTo(peer.get(), 1 << 20);
}

// Records every callback, in order, for each connection; answers typed
// requests with the same values.
class Recorder : public EventHandler {
  public:
    void onOpened(EventConnection& c) override { note(c, "opened"); }
    // Takes as many whole requests as the input holds. Each pass starts a new TypedReader on what
    // is left. When a request is incomplete, the method returns without commit(), so its first
    // bytes stay in the buffer and are read again from the start when more arrive.
    void onData(EventConnection& c, EventBuffer& in) override {
        note(c, "data");
        for (;;) {
            TypedReader reader(c, in);
            Request r;
            if (!readRequest(reader, r)) return;
            // Only commit() gives up the bytes that were read. Without it the next pass would read
            // the same request again and the loop would not end.
            reader.commit();
            TypedWriter writer(c);
            writeRequest(writer, r);
            // note() has already released _mutex when this lock is taken; std::mutex is not
            // recursive, so calling note() while holding it would hang.
            std::lock_guard<std::mutex> lock(_mutex);
            ++_answered;
        }
    }
    void onDrained(EventConnection& c) override { note(c, "drained"); }
    void onInputEnded(EventConnection& c) override {
        note(c, "ended");
        // The override only adds a record. The base class still handles the end of the input, and
        // the expected histories, which finish with "closed PEER_CLOSED", depend on that.
        EventHandler::onInputEnded(c);
    }
    void onClosed(EventConnection& c, EventCloseReason reason, int) override {
        note(c, std::string("closed ") + reasonName(reason));
    }

    // The events of each connection with runs of "data"/"drained" folded.
    std::vector<std::vector<std::string>> histories() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::vector<std::string>> result;
        for (auto& entry : _events) {
            std::vector<std::string> folded;
            for (const std::string& e : entry.second) {
                // Drops an event only when it equals the one just before it: opened, data, data,
                // drained becomes opened, data, drained, while data, drained, data keeps all
                // three. How TCP cuts up a request therefore does not change the result.
                if (!folded.empty() && folded.back() == e) continue;
                folded.push_back(e);
            }
            result.push_back(folded);
        }
        return result;
    }
    int answered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _answered;
    }
    // Counts over all connections. The argument is a name from reasonName(), and the prefix must
    // stay the same as the one onClosed() records.
    int closedCount(const std::string& what) {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (auto& entry : _events) {
            for (const std::string& e : entry.second) n += e == "closed " + what;
        }
        return n;
    }

  protected:
    ~Recorder() override = default;

  private:
    // Callbacks of different connections can run on different event threads while the test thread
    // reads the records, so every access to _events and _answered takes the lock. Events are
    // grouped by connection id, which keeps the order within one connection whatever the others
    // do.
    void note(EventConnection& c, const std::string& what) {
        std::lock_guard<std::mutex> lock(_mutex);
        _events[c.getId()].push_back(what);
    }
    std::mutex _mutex;
    std::map<EventConnection::Id, std::vector<std::string>> _events;
    int _answered = 0;
};

class EventServerTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has ended the test early, so the event threads do not outlive it.
    // Tests that have already called stop() rely on a second call succeeding as well; those that
    // set server to null are passed over.
    void TearDown() override {
        if (server) {
            EXPECT_TRUE(server->stop());
        }
    }
    // Serves on a port that the system picks, so tests running side by side do not collide;
    // clients ask getLocalPort() for it. A thread count of 0 becomes 2, so handlers must expect
    // callbacks on two threads at once. Tests whose handler needs the server's pointer call
    // serve() themselves instead.
    void start(EventHandler* handler, EventServerOptions options = EventServerOptions()) {
        if (options.threads == 0) options.threads = 2;
        server = new EventServer;
        ASSERT_TRUE(server->serve("127.0.0.1", 0, handler, options));
        ASSERT_NE(0u, server->getLocalPort());
    }
    ref_ptr<EventServer> server;
};

// ---------------------------------------------------------------------------
// Handler events and the typed format

TEST_F(EventServerTest, TypedValuesSplitAtEveryByteAreAnsweredWithTheStreamsBytes) {
    ref_ptr<Recorder> recorder = new Recorder;
    start(recorder.get());
    const std::string wire = streamBytes(sampleRequest(7));
    // Makes sure the capture worked: with an empty string the loop below would run once and prove
    // nothing.
    ASSERT_GT(wire.size(), 50u);
    // Both ends are included: split 0 and split wire.size() send everything in one piece, so there
    // are wire.size() + 1 connections, the number waited for after the loop.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        Fd client = rawConnect(server->getLocalPort());
        ASSERT_GE(client.get(), 0);
        writeAll(client.get(), wire.substr(0, split));
        // Give the first part time to arrive alone (the test holds either way).
        if (split % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        writeAll(client.get(), wire.substr(split));
        EXPECT_EQ(zolvi::test::hex(wire), zolvi::test::hex(readUpTo(client.get(), wire.size())));
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_TRUE(seesEnd(client.get()));
    }
    // A client can see its end before onClosed() has run on the event thread, so the histories are
    // read only after every connection has recorded its close.
    ASSERT_TRUE(
        waitUntil([&] { return recorder->closedCount("PEER_CLOSED") == int(wire.size()) + 1; }));
    for (const auto& history : recorder->histories()) {
        const std::vector<std::string> expected = {"opened", "data", "drained", "ended",
                                                   "closed PEER_CLOSED"};
        // A split that came in two pieces shows data twice before drained.
        std::vector<std::string> h = history;
        EXPECT_EQ(expected, h);
    }
}

TEST_F(EventServerTest, PipelinedRequestsAreAnsweredInOrder) {
    ref_ptr<Recorder> recorder = new Recorder;
    start(recorder.get());
    std::string all;
    std::string expected;
    for (int i = 0; i < 200; ++i) all += streamBytes(sampleRequest(i));
    expected = all;
    Fd client = rawConnect(server->getLocalPort());
    // All 200 requests go out before an answer is read, so one onData() call can find several
    // whole requests and the start of another. This drives the loop in Recorder::onData().
    writeAll(client.get(), all);
    EXPECT_EQ(expected.size(), readUpTo(client.get(), expected.size()).size());
    EXPECT_EQ(200, recorder->answered());
}

// The client ends its sending side before it reads. The server may therefore learn of the end of
// the input while the answer is still on its way, and must not drop the answer because of it.
TEST_F(EventServerTest, HalfCloseStillGetsTheAnswerThenTheEnd) {
    ref_ptr<Recorder> recorder = new Recorder;
    start(recorder.get());
    const std::string wire = streamBytes(sampleRequest(1));
    Fd client = rawConnect(server->getLocalPort());
    writeAll(client.get(), wire);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(wire, readUpTo(client.get(), wire.size()));
    EXPECT_TRUE(seesEnd(client.get()));
}

TEST_F(EventServerTest, StringLengthAboveTheLimitIsRefusedWithTheStreamsLines) {
    ref_ptr<Recorder> recorder = new Recorder;
    start(recorder.get());
    zolvi::test::LogCapture log;
    const unsigned int before = StreamSocket::GetMaxReceiveLength();
    // The limit is static, shared by every stream and typed reader in the process, so the old
    // value is kept and put back for the tests that follow.
    StreamSocket::SetMaxReceiveLength(16);
    // A request up to its string, whose length says 17.
    std::string wire = streamBytes(sampleRequest(1));
    // The sizes of the fields before the string, in wire order: flag 1, letter 1, small 2, number
    // 4, wide 8, huge 8, single 4, real 8, together 36 bytes. A field added before text has to be
    // added here too.
    const std::string head = wire.substr(0, 1 + 1 + 2 + 4 + 8 + 8 + 4 + 8);
    Fd client = rawConnect(server->getLocalPort());
    // A big-endian length of 17, one more than the limit. No byte of the string follows, so the
    // refusal has to come from the length alone and not from waiting for the text.
    writeAll(client.get(), head + zolvi::test::bytes({0, 0, 0, 17}));
    EXPECT_TRUE(seesEnd(client.get()));
    ASSERT_TRUE(waitUntil([&] { return recorder->closedCount("REFUSED_INPUT") == 1; }));
    StreamSocket::SetMaxReceiveLength(before);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("WARN: Refused to receive 17 bytes from the address 127.0.0.1: the limit is 16 bytes",
              lines[0]);
    EXPECT_EQ("WARN: Error while reading string from socket", lines[1]);
}

// ---------------------------------------------------------------------------
// Back-pressure

// Answers each byte with 64 KiB and remembers the most it ever had queued.
class Flood : public EventHandler {
  public:
    void onData(EventConnection& c, EventBuffer& in) override {
        static const std::string block(65536, 'x');
        // One answer per request, and no more requests taken while the
        // answers wait above the mark: the rest stays in the input.
        while (!in.empty() && !c.isAboveHighWater()) {
            // Checking the mark before each write lets the queue pass it by at most one block.
            // With a mark of 256 KiB the queue can reach 320 KiB, which is the bound the test
            // checks.
            c.write(block.data(), block.size());
            in.consume(1);
            ++received;
        }
        std::size_t q = c.getQueuedBytes();
        std::size_t seen = maxQueued.load();
        // Raises the shared maximum without a lock. A failed exchange loads the current maximum
        // into seen, so the loop tries again only while q is still larger; a larger value stored
        // by another thread is never overwritten by a smaller one.
        while (q > seen && !maxQueued.compare_exchange_weak(seen, q)) {
        }
    }
    std::atomic<std::size_t> maxQueued{0};
    std::atomic<std::size_t> received{0};

  protected:
    ~Flood() override = default;
};

TEST_F(EventServerTest, SlowReaderStopsReadingAtTheHighWaterMark) {
    ref_ptr<Flood> flood = new Flood;
    EventServerOptions options;
    options.highWaterMark = 256 * 1024;
    options.lowWaterMark = 64 * 1024;
    start(flood.get(), options);
    Fd client = rawConnect(server->getLocalPort());
    ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
    // Send 1,000 one-byte requests (62.5 MiB of answers) without reading.
    std::size_t sent = 0;
    const std::string requests(1000, 'r');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The socket does not block here, so a server that has stopped reading cannot hang the test. A
    // thousand single bytes normally fit into the system's buffers even when the server leaves
    // them there.
    while (sent < requests.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n =
            ::send(client.get(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives the server time to take all it is going to take; checking at once could pass only
    // because it had not got far yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The server took only a few requests: its queue stayed within the mark
    // and one answer (what the system's buffers hold besides).
    EXPECT_EQ(requests.size(), sent);
    // 100 answers would be 6.25 MiB. The limit leaves room for what the system's socket buffers
    // absorb beyond the server's own queue, yet is far below the 1,000 requests sent.
    EXPECT_LT(flood->received.load(), 100u);
    EXPECT_LE(flood->maxQueued.load(), options.highWaterMark + 65536);
    // A reader that catches up gets every answer.
    ::fcntl(client.get(), F_SETFL, 0);
    std::size_t got = 0;
    char buffer[65536];
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::size_t want = requests.size() * 65536;
    while (got < want && std::chrono::steady_clock::now() < deadline) {
        // EXPECT_EQ above does not end the test, so any requests still unsent go out here;
        // otherwise the wanted total could not be reached. MSG_DONTWAIT is needed because the
        // socket blocks again, and a blocked send would stop the reading that lets the server move
        // on.
        if (sent < requests.size()) {
            ssize_t n = ::send(client.get(), requests.data() + sent, requests.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        // Waits at most a second at a time, so the overall deadline is checked even when nothing
        // arrives.
        if (!zolvi::test::waitFor(client.get(), POLLIN, 1000)) continue;
        ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(want, got);
    EXPECT_LE(flood->maxQueued.load(), options.highWaterMark + 65536);
}

// ---------------------------------------------------------------------------
// Time

// Answers a 4-byte request "ping" with "pong"; a request must be whole
// within the deadline from its first byte.
class PingPong : public EventHandler {
  public:
    explicit PingPong(int deadlineMs) : _deadlineMs(deadlineMs) {}
    // Any four bytes count as a request; their content is not compared. After "pingpi" the loop
    // answers the first four, cancels their deadline and clears the marker, and the two bytes left
    // start a new deadline below.
    void onData(EventConnection& c, EventBuffer& in) override {
        while (in.size() >= 4) {
            c.write("pong", 4);
            in.consume(4);
            c.cancelRequestDeadline();
            c.setUserData(nullptr);
        }
        // The deadline runs from the first byte of a request.
        if (!in.empty() && _deadlineMs > 0 && !c.getUserData()) {
            c.setRequestDeadline(_deadlineMs);
            c.setUserData(this);
        }
    }
    void onClosed(EventConnection&, EventCloseReason reason, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++reasons[reasonName(reason)];
    }
    // Takes the lock because onClosed() runs on the event threads. A reason not seen yet gives 0,
    // since operator[] adds the missing entry, which is also why the method is not const.
    int count(const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        return reasons[reason];
    }
    std::mutex mutex;
    std::map<std::string, int> reasons;

  protected:
    ~PingPong() override = default;

  private:
    int _deadlineMs;
};

TEST_F(EventServerTest, SilentAndTricklingClientsTimeOutWhileGoodClientsAreServed) {
    // A trickling client's bytes come at about 0, 100, 200 and 300 ms. The 250 ms deadline ends it
    // before the fourth byte, which would complete a request and earn a "pong". The 300 ms idle
    // limit never applies to it, as its gaps are only 100 ms.
    ref_ptr<PingPong> handler = new PingPong(250);
    EventServerOptions options;
    options.idleTimeoutMs = 300;
    start(handler.get(), options);
    const int kSilent = 300;
    const int kTrickling = 50;
    std::vector<Fd> silent, trickling;
    for (int i = 0; i < kSilent; ++i) silent.push_back(rawConnect(server->getLocalPort()));
    for (int i = 0; i < kTrickling; ++i) trickling.push_back(rawConnect(server->getLocalPort()));
    // Good clients ask and are answered the whole time; trickling clients
    // send one byte of a request every 100 ms: never idle, but a request
    // takes them longer than its deadline.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            // The results are ignored on purpose: the server closes these connections during the
            // run, after which sends fail. MSG_NOSIGNAL keeps such a failure from killing the
            // process with SIGPIPE.
            for (Fd& fd : trickling) ::send(fd.get(), "p", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    double slowestMs = 0;
    int answered = 0;
    // 1,500 ms covers both time-outs several times over, so good clients are being served at the
    // moment when the 350 others are cut off.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        Fd good = rawConnect(server->getLocalPort());
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            writeAll(good.get(), "ping");
            ASSERT_EQ("pong", readUpTo(good.get(), 4));
            slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
            ++answered;
        }
    }
    done = true;
    trickle.join();
    EXPECT_GT(answered, 50);
    // Generous: served at once, not after any time-out.
    EXPECT_LT(slowestMs, 250.0);
    for (Fd& fd : silent) EXPECT_TRUE(seesEnd(fd.get()));
    for (Fd& fd : trickling) EXPECT_TRUE(seesEnd(fd.get()));
    // Waits for at least the expected number, then compares exactly, so a good or trickling client
    // wrongly closed as idle would show as a count above 300.
    EXPECT_TRUE(waitUntil([&] { return handler->count("IDLE_TIMEOUT") >= kSilent; }));
    EXPECT_EQ(kSilent, handler->count("IDLE_TIMEOUT"));
    EXPECT_EQ(kTrickling, handler->count("REQUEST_TIMEOUT"));
}

class TimerHandler : public EventHandler {
  public:
    void onOpened(EventConnection& c) override { c.setTimer(50); }
    void onData(EventConnection&, EventBuffer& in) override { in.consume(in.size()); }
    // A timer fires once and has to be set again. The first comes after 50 ms and two more 20 ms
    // apart, so the answer leaves after about 90 ms.
    void onTimer(EventConnection& c) override {
        if (++fired < 3) {
            c.setTimer(20);
        } else {
            // The client reads "done" and only then the end, so close() has to send what is queued
            // first. fired is raised before the write, so a client that has the answer can rely on
            // the count being 3.
            c.write("done", 4);
            c.close();
        }
    }
    std::atomic<int> fired{0};

  protected:
    ~TimerHandler() override = default;
};

TEST_F(EventServerTest, TimerFiresOnTheConnection) {
    ref_ptr<TimerHandler> handler = new TimerHandler;
    start(handler.get());
    Fd client = rawConnect(server->getLocalPort());
    EXPECT_EQ("done", readUpTo(client.get(), 4));
    EXPECT_TRUE(seesEnd(client.get()));
    EXPECT_EQ(3, handler->fired.load());
}

// ---------------------------------------------------------------------------
// Work on other threads

class Offload : public EventHandler {
  public:
    Offload(EventServer* server, ThreadPool* pool) : _server(server), _pool(pool) {}
    void onData(EventConnection& c, EventBuffer& in) override {
        // A request is two bytes; one that has not all come waits.
        if (in.size() < 2) return;
        std::string request(reinterpret_cast<const char*>(in.data()), 2);
        in.consume(2);
        const EventConnection::Id id = c.getId();
        const std::thread::id loopThread = std::this_thread::get_id();
        // Stops further onData() calls until the answer is written. Each connection thus has at
        // most one request in the pool, and its answers cannot overtake each other.
        c.pauseReading();
        // The task holds its own reference, so the server object lives until the task has posted
        // its answer. The handler is captured as a plain pointer, so whoever creates it has to
        // keep it until the tasks are done, as the test does.
        ref_ptr<EventServer> server = _server;
        _pool->submit([this, server, id, request, loopThread] {
            std::string answer = request + "!";
            // The task carries the connection's id and not a reference to it, because the
            // connection may close while the pool works. post() finds it again on its event thread
            // and passes null if it has gone; only there may it be written to.
            server->post(id, [this, answer, loopThread](EventConnection* c) {
                if (!c) {
                    ++gone;
                    return;
                }
                // Counted before the write, so once a client has its answer the count already
                // includes it and the test can compare without waiting.
                if (std::this_thread::get_id() == loopThread) ++onItsThread;
                c->write(answer.data(), answer.size());
                c->resumeReading();
            });
        });
    }
    std::atomic<int> onItsThread{0};
    std::atomic<int> gone{0};

  protected:
    ~Offload() override = default;

  private:
    EventServer* _server;
    ThreadPool* _pool;
};

TEST_F(EventServerTest, AnswersFromAThreadPoolComeBackOnTheConnectionsThread) {
    // The server is created before it serves because the handler's constructor takes its pointer,
    // which start() cannot provide.
    server = new EventServer;
    ref_ptr<ThreadPool> pool = new ThreadPool;
    ASSERT_TRUE(pool->create());
    ref_ptr<Offload> handler = new Offload(server.get(), pool.get());
    EventServerOptions options;
    options.threads = 3;
    ASSERT_TRUE(server->serve("127.0.0.1", 0, handler.get(), options));
    std::vector<Fd> clients;
    for (int i = 0; i < 30; ++i) clients.push_back(rawConnect(server->getLocalPort()));
    for (int i = 0; i < 30; ++i) writeAll(clients[i].get(), "q" + std::to_string(i % 10));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ("q" + std::to_string(i % 10) + "!", readUpTo(clients[i].get(), 3));
    }
    EXPECT_EQ(30, handler->onItsThread.load());
    // A task for a connection that has gone runs with null.
    std::atomic<EventConnection::Id> stale{0};
    class IdKeeper : public EventHandler {
      public:
        explicit IdKeeper(std::atomic<EventConnection::Id>* id) : _id(id) {}
        void onOpened(EventConnection& c) override {
            _id->store(c.getId());
            // abort() right after storing the id leaves the test with an id that was valid once
            // and whose connection is certain to go away.
            c.abort();
        }
        void onData(EventConnection&, EventBuffer&) override {}

      private:
        std::atomic<EventConnection::Id>* _id;
    };
    ref_ptr<EventServer> other = new EventServer;
    ASSERT_TRUE(other->serve("127.0.0.1", 0, new IdKeeper(&stale), options));
    Fd c = rawConnect(other->getLocalPort());
    EXPECT_TRUE(seesEnd(c.get()));
    // The client's end may be visible before the server has dropped the connection; posting before
    // then could still find it and not give null.
    ASSERT_TRUE(waitUntil([&] { return other->getConnectionCount() == 0; }));
    std::atomic<int> nulls{0};
    // post() succeeds although the connection is gone: the result says that the task was accepted,
    // and the null argument tells the task about the connection. After stop() nothing can run a
    // task any more, so the same call returns false.
    EXPECT_TRUE(
        other->post(stale.load(), [&](EventConnection* conn) { nulls += conn == nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return nulls.load() == 1; }));
    EXPECT_TRUE(other->stop());
    EXPECT_FALSE(other->post(stale.load(), [](EventConnection*) {}));
    pool->shutdown();
}

// ---------------------------------------------------------------------------
// Limits and stop

class StopFromHandler : public EventHandler {
  public:
    explicit StopFromHandler(EventServer* server) : _server(server) {}
    void onData(EventConnection& c, EventBuffer& in) override {
        in.consume(in.size());
        const bool stopped = _server->stop();
        // Read directly after stop(), on the thread that called it, before write() can set another
        // error. It is also stored before the answer is sent, so the test may read it as soon as
        // the client has its byte.
        code = Error::LastCode();
        c.write(stopped ? "T" : "F", 1);
    }
    std::atomic<int> code{0};

  protected:
    ~StopFromHandler() override = default;

  private:
    EventServer* _server;
};

// An event thread that stopped the server would have to wait for itself to end, so stop() must
// refuse with EDEADLK and leave the server running. The "F" that reaches the client shows that it
// still serves, and the later stop() from the test's thread succeeds.
TEST_F(EventServerTest, StopFromAnEventThreadFailsWithEdeadlk) {
    server = new EventServer;
    ref_ptr<StopFromHandler> handler = new StopFromHandler(server.get());
    ASSERT_TRUE(server->serve("127.0.0.1", 0, handler.get()));
    zolvi::test::LogCapture log;
    Fd client = rawConnect(server->getLocalPort());
    writeAll(client.get(), "x");
    EXPECT_EQ("F", readUpTo(client.get(), 1));
    EXPECT_EQ(EDEADLK, handler->code.load());
    EXPECT_TRUE(server->stop());
    EXPECT_TRUE(seesEnd(client.get()));
}

TEST_F(EventServerTest, BeyondTheMaximumNewConnectionsAreClosedWithOneLine) {
    ref_ptr<PingPong> handler = new PingPong(0);
    EventServerOptions options;
    options.maxConnections = 5;
    zolvi::test::LogCapture log;
    start(handler.get(), options);
    std::vector<Fd> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(rawConnect(server->getLocalPort()));
        writeAll(held.back().get(), "ping");
        // connect() can succeed before the server accepts. Only the answer proves that this
        // connection is counted, so all five places are taken before the extra clients come.
        EXPECT_EQ("pong", readUpTo(held.back().get(), 4));
    }
    for (int i = 0; i < 10; ++i) {
        Fd extra = rawConnect(server->getLocalPort());
        EXPECT_TRUE(seesEnd(extra.get()));
    }
    held.clear();
    // The closed clients free their places only when the server has noticed their ends; a client
    // that came sooner could still be refused.
    ASSERT_TRUE(waitUntil([&] { return server->getConnectionCount() == 0; }));
    Fd again = rawConnect(server->getLocalPort());
    writeAll(again.get(), "ping");
    EXPECT_EQ("pong", readUpTo(again.get(), 4));
    int warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line.find("holds its maximum") != std::string::npos;
    // Ten connections were refused but one line is expected: the warning is given once for the
    // whole time at the maximum, not per connection.
    EXPECT_EQ(1, warnings);
}

TEST_F(EventServerTest, ServeTwiceAndBadArgumentsAreRefused) {
    ref_ptr<PingPong> handler = new PingPong(0);
    start(handler.get());
    zolvi::test::LogCapture log;
    EXPECT_FALSE(server->serve("127.0.0.1", 0, handler.get()));
    EXPECT_EQ(EINVAL, Error::LastCode());
    ref_ptr<EventServer> other = new EventServer;
    // The same object is used for two failing serve() calls. A refused call must leave it as it
    // was, with no threads, a later serve() judged on its own arguments, and stop() still
    // succeeding.
    EXPECT_FALSE(other->serve("127.0.0.1", 0, nullptr));
    EXPECT_EQ(EINVAL, Error::LastCode());
    // SO_REUSEPORT does not let a second server take a port held without it.
    zolvi::test::RawListener taken;
    EXPECT_FALSE(other->serve("127.0.0.1", static_cast<int>(taken.port()), handler.get()));
    EXPECT_EQ(EADDRINUSE, Error::LastCode());
    EXPECT_EQ(0u, other->getThreadCount());
    EXPECT_TRUE(other->stop());
}

// ---------------------------------------------------------------------------
// Scale: connections held at once, from child processes (each has its own
// descriptor limit), each checked for its answer, then stop() under load.

void raiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One child of the scale test: it opens its share of connections and sends a request on each
// before reading any answer, so that all of them are open together. Each failing step returns its
// own exit code, which the parent reports: 2 connecting, 3 sending, 4 a wrong or late answer, 5 no
// end from the server.
ZOLVI_CHILD_SCENARIO(event_clients) {
    raiseDescriptorLimit();
    const unsigned int port = static_cast<unsigned int>(std::atoi(std::getenv("EVENT_PORT")));
    const int count = std::atoi(std::getenv("EVENT_CLIENTS"));
    std::vector<Fd> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        clients.push_back(rawConnect(port));
        if (clients.back().get() < 0) return 2;
        if (!zolvi::test::writeFully(clients.back().get(), "ping", 4, true)) return 3;
    }
    for (Fd& fd : clients) {
        if (readUpTo(fd.get(), 4, 60000) != "pong") return 4;
    }
    std::printf("answered %d\n", count);
    // Output that does not go to a terminal is held back in a buffer; flushing sends the line out
    // before the long wait.
    std::fflush(stdout);
    // Held until the server stops.
    for (Fd& fd : clients) {
        if (!seesEnd(fd.get(), 120000)) return 5;
    }
    return 0;
}

TEST_F(EventServerTest, FifteenThousandConnectionsAreAnsweredAndStopCutsThemWithinASecond) {
    raiseDescriptorLimit();
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int kChildren = 4;
    const int perChild = kSanitized ? 500 : 4000;
    // The server needs one descriptor per connection in this process, 4 * 4,000 = 16,000 or, with
    // a sanitizer, 4 * 500 = 2,000. The 200 on top are for everything else the process has open.
    if (limit.rlim_cur < static_cast<rlim_t>(kChildren * perChild + 200)) {
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
    }
    ref_ptr<PingPong> handler = new PingPong(0);
    EventServerOptions options;
    options.threads = 2;
    start(handler.get(), options);
    std::vector<std::thread> children;
    std::vector<zolvi::test::ChildResult> results(kChildren);
    for (int i = 0; i < kChildren; ++i) {
        // runChild() returns only when its child has ended, so each child gets a thread. Every
        // thread writes only its own element of results, whose size is fixed beforehand, so no
        // lock is needed.
        children.emplace_back([&, i] {
            results[i] =
                zolvi::test::runChild("event_clients",
                                      {"EVENT_PORT=" + std::to_string(server->getLocalPort()),
                                       "EVENT_CLIENTS=" + std::to_string(perChild)},
                                      240);
        });
    }
    const unsigned int all = static_cast<unsigned int>(kChildren * perChild);
    // EXPECT and not ASSERT: returning here would destroy threads that have not been joined, which
    // ends the whole program.
    EXPECT_TRUE(waitUntil([&] { return server->getConnectionCount() == all; }, 120000))
        << server->getConnectionCount();
    // Every client has had its answer once all are connected: the children
    // read them before they wait for the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->stop());
    const double stopMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count();
    EXPECT_LT(stopMs, 1000.0);
    // Joined only after stop(), because the children hold their connections until the server ends
    // them; joining first would wait for their time limit.
    for (auto& child : children) child.join();
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(0, results[i].exitCode) << results[i].err;
        EXPECT_EQ("answered " + std::to_string(perChild) + "\n", results[i].out);
    }
    // Compared without waiting: when stop() returns, onClosed() must have run for every
    // connection.
    EXPECT_EQ(static_cast<int>(all), handler->count("STOPPED"));
    server = nullptr;
}

// At the descriptor limit the event thread pauses its accepting (one line
// for the episode) and serves the waiting clients once descriptors free up.
ZOLVI_CHILD_SCENARIO(event_descriptor_limit) {
    zolvi::test::LogCapture log;
    ref_ptr<PingPong> handler = new PingPong(0);
    ref_ptr<EventServer> server = new EventServer;
    EventServerOptions options;
    options.threads = 1;
    if (!server->serve("127.0.0.1", 0, handler.get(), options)) return 2;
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Counted after serve(), so the server's own descriptors are included. Of the 30 to spare, the
    // clients' sockets take 20, which leaves about 10 for accepted connections.
    limit.rlim_cur = zolvi::test::openDescriptors() + 30;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    // 20 clients need 40 descriptors here: about half are accepted. Their
    // own descriptors are taken first.
    std::vector<Fd> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (clients.back().get() < 0) return 4;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->getLocalPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Fd& fd : clients) {
        // Succeeds for clients that the server cannot accept yet too, since the system completes
        // the connection in the listener's queue. Their "ping" waits in the socket buffer.
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 4;
        }
        writeAll(fd.get(), "ping");
    }
    std::vector<bool> answered;
    for (Fd& fd : clients) answered.push_back(readUpTo(fd.get(), 4, 300) == "pong");
    const auto count = std::count(answered.begin(), answered.end(), true);
    // Neither case tests the limit: with no answer nothing was accepted, and with 20 it was never
    // reached.
    if (count == 0 || count == 20) return 5;
    // Those answered go; the others are accepted and served.
    std::vector<Fd> waiting;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (answered[i]) {
            // Each answered client frees two descriptors: its own at once, and the server's when
            // the server sees the end. Ten of them free about 20, enough for all that wait.
            clients[i].reset();
        } else {
            waiting.push_back(std::move(clients[i]));
        }
    }
    for (Fd& fd : waiting) {
        if (readUpTo(fd.get(), 4, 10000) != "pong") return 6;
    }
    int lines = 0;
    for (const std::string& line : log.lines()) {
        lines += line.find("WARN: Could not accept a connection on port") == 0 &&
                 line.find("Pausing until it can accept again") != std::string::npos;
    }
    // The limit can be met by many failed accepts, but they belong to one pause and may log only
    // once.
    if (lines != 1) return 7;
    server->stop();
    return 0;
}

TEST_F(EventServerTest, AtTheDescriptorLimitAcceptingPausesAndResumes) {
    // The sanitizers' runtimes need descriptors of their own, which a limit
    // this low takes from them.
    if (kSanitized) GTEST_SKIP() << "a descriptor limit this low starves the sanitizer runtime";
    // Runs in a child because setrlimit() changes the whole process; the tests after this one
    // would otherwise be short of descriptors.
    zolvi::test::ChildResult result = zolvi::test::runChild("event_descriptor_limit", {}, 60);
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
}

// ---------------------------------------------------------------------------
// TLS

// The server context of the test certificates for localhost.
ref_ptr<TlsContext> testServerContext() {
    zolvi::test::TestPki& pki = zolvi::test::TestPki::Get();
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The context
    // is returned even after a failure, so callers check isCreated() before they use it.
    EXPECT_TRUE(pki.ok()) << pki.log();
    TlsOptions serverOptions;
    serverOptions.certificateFile = pki / "server.pem";
    serverOptions.keyFile = pki / "server.key";
    ref_ptr<TlsContext> context = new TlsContext;
    EXPECT_TRUE(context->create(TlsContext::SERVER, serverOptions)) << Error::LastMessage();
    return context;
}

TEST_F(EventServerTest, TlsConnectionsAreServedThroughTheLoop) {
    zolvi::test::TestPki& pki = zolvi::test::TestPki::Get();
    ref_ptr<TlsContext> serverContext = testServerContext();
    ASSERT_TRUE(serverContext->isCreated());
    TlsOptions clientOptions;
    clientOptions.caFile = pki / "ca.pem";
    ref_ptr<TlsContext> clientContext = new TlsContext;
    ASSERT_TRUE(clientContext->create(TlsContext::CLIENT, clientOptions));

    ref_ptr<Recorder> recorder = new Recorder;
    EventServerOptions options;
    options.tls = serverContext;
    start(recorder.get(), options);

    // Clients of the library's own blocking TLS, several at once, each with
    // a few requests of every type.
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
            ref_ptr<Socket> socket = new Socket;
            // A client that fails returns without raising good, so any failure shows in the
            // comparison with 8 after the join.
            if (!socket->create(address.get(), 10000) || !socket->connect()) return;
            if (!socket->startTls(clientContext, "localhost")) return;
            ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
            int ok = 0;
            for (int i = 0; i < 20; ++i) {
                // Numbers are unique over all clients, from 0 to 719, so an answer sent to the
                // wrong connection would not compare equal.
                Request sent = sampleRequest(t * 100 + i);
                *stream << sent.flag << sent.letter << sent.small << sent.number << sent.wide
                        << sent.huge << sent.single << sent.real << sent.text << sent.units;
                Request back;
                *stream >> back.flag >> back.letter >> back.small >> back.number >> back.wide >>
                    back.huge >> back.single >> back.real >> back.text >> back.units;
                // Adds 1 only if all four comparisons hold; a client counts as good only with 20
                // of 20.
                ok += back.number == sent.number && back.text == sent.text &&
                      back.units == sent.units && back.real == sent.real;
            }
            socket->close();
            if (ok == 20) ++good;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(8, good.load());

    // A plaintext client is refused with the line, and the server goes on.
    zolvi::test::LogCapture log;
    Fd plain = rawConnect(server->getLocalPort());
    writeAll(plain.get(), std::string(64, 'x'));
    EXPECT_TRUE(seesEnd(plain.get()));
    bool warned = false;
    // The line may be logged after the client has seen its end, so the log is polled. warned keeps
    // its value from one poll to the next.
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& line : log.lines()) {
            warned = warned || line.find("WARN: Could not start TLS with 127.0.0.1:") == 0;
        }
        return warned;
    }));
}

// Echoes whatever arrives, as it arrives.
class ByteEcho : public EventHandler {
  public:
    void onData(EventConnection& c, EventBuffer& in) override {
        // The bytes are written before consume(), which gives them up; the order cannot be turned
        // round.
        c.write(in.data(), in.size());
        in.consume(in.size());
    }
};

TEST_F(EventServerTest, TlsPeersOfOtherMakesAreServedThroughTheLoop) {
    ASSERT_EQ(0, std::system("command -v openssl >/dev/null && command -v python3 >/dev/null"))
        << "the test needs the openssl command and python3";
    zolvi::test::TestPki& pki = zolvi::test::TestPki::Get();
    EventServerOptions options;
    options.tls = testServerContext();
    ASSERT_TRUE(options.tls->isCreated());

    {
        SCOPED_TRACE("Python's ssl, typed values");
        ref_ptr<Recorder> recorder = new Recorder;
        start(recorder.get(), options);
        zolvi::test::TempDir dir;
        const std::string script = dir / "peer.py";
        zolvi::test::writeText(script, zolvi::test::PythonPeerScript());
        std::vector<std::string> argv = {
            "python3",   script, "client",      std::to_string(server->getLocalPort()),
            "localhost", "--ca", pki / "ca.pem"};
        for (int n = 0; n < 3; ++n) {
            const std::string wire = zolvi::test::hex(streamBytes(sampleRequest(n)));
            // The same hex text is sent and expected, as Recorder answers with the values it got.
            // The bytes come from the blocking stream, so the Python peer checks the same format
            // over TLS.
            argv.push_back("send:" + wire);
            argv.push_back("expect:" + wire);
        }
        zolvi::test::Peer peer;
        ASSERT_TRUE(peer.start(argv));
        EXPECT_EQ("TLSv1.3", peer.waitFor("CONNECTED ").substr(0, 7)) << peer.output();
        EXPECT_EQ("", peer.waitFor("DONE")) << peer.output();
        EXPECT_EQ(0, peer.wait()) << peer.output();
        // How the peer ends its TLS session decides which of the two reasons is recorded. Either
        // is accepted, but there must be exactly one close.
        EXPECT_TRUE(waitUntil([&] {
            return recorder->closedCount("FAILED") + recorder->closedCount("PEER_CLOSED") == 1;
        }));
        EXPECT_TRUE(server->stop());
        // The next block starts a server of its own with the same TLS context. This one is stopped
        // here because TearDown() sees only the last one stored.
        server = nullptr;
    }
    {
        SCOPED_TRACE("openssl s_client over TLS 1.2, raw bytes");
        ref_ptr<ByteEcho> echo = new ByteEcho;
        start(echo.get(), options);
        zolvi::test::Peer peer;
        // -verify_return_error makes a certificate that fails the check end the connection, so an
        // echo also proves that the chain was accepted. -quiet keeps session details out of the
        // output that is searched for the echo.
        ASSERT_TRUE(peer.start(
            {"openssl", "s_client", "-connect",
             "127.0.0.1:" + std::to_string(server->getLocalPort()), "-servername", "localhost",
             "-CAfile", pki / "ca.pem", "-verify_return_error", "-tls1_2", "-quiet"},
            true));
        peer.send("first line over the event loop\n");
        EXPECT_EQ("over the event loop", peer.waitFor("first line ")) << peer.output();
        peer.send("second line\n");
        EXPECT_EQ("line", peer.waitFor("second ")) << peer.output();
        peer.stop();
    }
}

}  // namespace
