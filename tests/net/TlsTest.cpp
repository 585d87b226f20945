// TLS on Socket, StreamSocket, FileSocket and ConcurrentServer, checked
// against independent peers: `openssl s_server` / `s_client` and Python's
// ssl module, with certificates made for the run (tls_test_support.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "support/log_capture.h"
#include "support/run_kind.h"
#include "tls_test_support.h"
#include "zolvi/base/ConcurrentServer.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/TlsContext.h"

using namespace zolvi::base;
using zolvi::test::kSanitized;
using zolvi::test::Peer;
using zolvi::test::TestPki;

namespace {

// Polls `condition` every millisecond for up to `timeoutMs`.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000) {
    // The steady clock does not jump when the system time is changed, so the limit holds in any
    // case.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the time, so one that already holds succeeds even with a
    // time-out of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Closes a socket from another thread if the test has not finished with it
// in time: a handshake or a read that hangs fails instead of hanging.
class Watchdog {
  public:
    // The thread starts inside the initializer list and uses the mutex, the condition and the flag
    // at once. Members are initialized in the order of their declaration, so those three are ready
    // by then.
    explicit Watchdog(const ref_ptr<Socket>& socket, int ms = 30000)
        : _socket(socket), _thread([this, ms] {
              std::unique_lock<std::mutex> lock(_mutex);
              // wait_for gives false only if the time has run out and the flag is still unset. An
              // early wake-up without the flag just goes on waiting.
              if (!_done.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return _finished; })) {
                  // Closing the socket from this thread makes the blocked call in the test return
                  // with a failure.
                  _socket->close();
              }
          }) {}
    ~Watchdog() {
        {
            // The flag is set under the mutex, so the thread cannot miss it between testing the
            // flag and going to sleep.
            std::lock_guard<std::mutex> lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        // Without the join the thread could touch the members after they are gone, and destroying
        // a joinable std::thread ends the program.
        _thread.join();
    }

  private:
    // A reference of its own, so the socket still exists if the thread closes it late.
    ref_ptr<Socket> _socket;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    // Has to stay the last member: it must start after the others are initialized.
    std::thread _thread;
};

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so missing certificates give one clear
        // message instead of many failed handshakes.
        ASSERT_TRUE(pki().ok()) << pki().log();
        // The shell's command -v finds a program without running it. The && makes the result 0
        // only if both are there.
        ASSERT_EQ(0, std::system("command -v openssl >/dev/null && command -v python3 >/dev/null"))
            << "the tests need the openssl command and python3";
    }

    static TestPki& pki() { return TestPki::Get(); }
    static std::string file(const std::string& name) { return pki() / name; }

    // A client context that trusts the given CA file. A certificate and its key are set only as a
    // pair, for a client that has to show who it is.
    static ref_ptr<TlsContext> client(const std::string& ca = "ca.pem",
                                      const std::string& cert = "", const std::string& key = "") {
        TlsOptions options;
        options.caFile = file(ca);
        if (!cert.empty()) {
            options.certificateFile = file(cert);
            options.keyFile = file(key);
        }
        ref_ptr<TlsContext> context = new TlsContext;
        // ASSERT macros need a function that returns void, so this is an expectation. The context
        // is returned even if create failed, and the handshake of the caller then fails too.
        EXPECT_TRUE(context->create(TlsContext::CLIENT, options)) << Error::LastMessage();
        return context;
    }

    // The CA file is set in either case; the flag `mutual` alone decides whether a client must
    // show a certificate.
    static ref_ptr<TlsContext> server(const std::string& cert = "server.pem",
                                      const std::string& key = "server.key", bool mutual = false) {
        TlsOptions options;
        options.certificateFile = file(cert);
        options.keyFile = file(key);
        options.caFile = file("ca.pem");
        options.requirePeerCertificate = mutual;
        ref_ptr<TlsContext> context = new TlsContext;
        EXPECT_TRUE(context->create(TlsContext::SERVER, options)) << Error::LastMessage();
        return context;
    }

    // A library socket connected to 127.0.0.1:port.
    static ref_ptr<Socket> connectTo(unsigned int port, int timeout = 20000) {
        // Connects in plaintext only. The test calls startTls itself, so it can check a refused
        // handshake and a good one in the same way.
        ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", port);
        ref_ptr<Socket> socket = new Socket;
        EXPECT_TRUE(socket->create(address.get(), timeout));
        EXPECT_TRUE(socket->connect()) << Error::LastMessage();
        return socket;
    }

    // Starts the Python peer with `args`; for a server, answers its port.
    unsigned int startPython(Peer& peer, const std::vector<std::string>& args) {
        // The script is written into the test's own directory on each call, so tests do not depend
        // on each other's files.
        const std::string script = dir / "peer.py";
        zolvi::test::writeText(script, zolvi::test::PythonPeerScript());
        std::vector<std::string> argv = {"python3", script};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(peer.start(argv));
        // The first argument is the role and must be present. A client has no port to report, so
        // there is nothing to wait for.
        if (args[0] != "server") return 0;
        const std::string port = peer.waitFor("PORT ");
        EXPECT_NE("<none>", port) << peer.output();
        return port == "<none>" ? 0 : static_cast<unsigned int>(std::stoul(port));
    }

    // Starts `openssl s_server` with `args`; answers its port.
    static unsigned int startServer(Peer& peer, const std::vector<std::string>& args) {
        // Port 0 lets the system choose a free port, and -naccept 1 makes s_server exit after one
        // connection. A test with several handshakes therefore starts a new peer for each.
        std::vector<std::string> argv = {"openssl",     "s_server", "-accept",
                                         "127.0.0.1:0", "-naccept", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(peer.start(argv, true));
        const std::string accept = peer.waitFor("ACCEPT ");
        const std::size_t colon = accept.rfind(':');
        EXPECT_NE(std::string::npos, colon) << peer.output();
        return colon == std::string::npos
                   ? 0
                   : static_cast<unsigned int>(std::stoul(accept.substr(colon + 1)));
    }

    zolvi::test::TempDir dir;
};

// ---------------------------------------------------------------------------
// Contexts

TEST_F(TlsTest, ContextsThatDoNotLoadNameTheFileAndNeverThePassword) {
    // A file that exists and can be read but holds no PEM block, to tell a bad content from a
    // missing file.
    zolvi::test::writeText(dir / "not-pem", "this is not a certificate\n");
    struct Case {
        const char* what;
        TlsContext::Side side;
        std::string ca, cert, key, password;
        int code;
        std::string named;  // what the line must name
    };
    // Each row holds a single defect, so the code and the file named in the message can come only
    // from that. A missing file gives ENOENT, unreadable contents EPROTO, and a key that does not
    // open EKEYREJECTED.
    const std::vector<Case> cases = {
        {"a CA file that does not exist", TlsContext::CLIENT, dir / "missing.pem", "", "", "",
         ENOENT, dir / "missing.pem"},
        {"a CA file that is not PEM", TlsContext::CLIENT, dir / "not-pem", "", "", "", EPROTO,
         dir / "not-pem"},
        {"a server without a certificate", TlsContext::SERVER, "", "", "", "", EINVAL,
         "certificate"},
        {"a certificate that is not PEM", TlsContext::SERVER, "", dir / "not-pem",
         file("server.key"), "", EPROTO, dir / "not-pem"},
        {"a key that does not exist", TlsContext::SERVER, "", file("server.pem"), dir / "nokey", "",
         ENOENT, dir / "nokey"},
        {"a key of another certificate", TlsContext::SERVER, "", file("server.pem"),
         file("other.key"), "", EINVAL, file("other.key")},
        {"an encrypted key without its password", TlsContext::SERVER, "", file("server.pem"),
         file("server-locked.key"), "", EKEYREJECTED, file("server-locked.key")},
        {"an encrypted key with a wrong password", TlsContext::SERVER, "", file("server.pem"),
         file("server-locked.key"), "wrong secret", EKEYREJECTED, file("server-locked.key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, so the count of exactly one line below is not disturbed by
        // earlier rows.
        zolvi::test::LogCapture log;
        TlsOptions options;
        options.caFile = c.ca;
        options.certificateFile = c.cert;
        options.keyFile = c.key;
        options.keyPassword = c.password;
        ref_ptr<TlsContext> context = new TlsContext;
        Error::Clear();
        EXPECT_FALSE(context->create(c.side, options));
        // A failed create must not leave a half-loaded context that looks usable.
        EXPECT_FALSE(context->isCreated());
        EXPECT_EQ(c.code, Error::LastCode()) << Error::LastMessage();
        const std::string message = Error::LastMessage();
        EXPECT_NE(std::string::npos, message.find(c.named)) << message;
        std::vector<std::string> lines = log.lines();
        // The failure is logged once, and that line and the message in Error are the same text.
        // The assertion also guards the access to lines[0].
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(message, lines[0]);
        // An empty string is found in any text, so the search makes sense only for the row that
        // has a password.
        if (!c.password.empty()) {
            EXPECT_EQ(std::string::npos, message.find(c.password)) << message;
        }
    }
}

// The counterpart to the locked-key rows above: with the right password the same file opens, so
// those rows fail because of the password and not because of the file.
TEST_F(TlsTest, AnEncryptedKeyOpensWithItsPasswordAndASecondCreateIsRefused) {
    TlsOptions options;
    options.certificateFile = file("server.pem");
    options.keyFile = file("server-locked.key");
    options.keyPassword = "correct horse";
    ref_ptr<TlsContext> context = new TlsContext;
    ASSERT_TRUE(context->create(TlsContext::SERVER, options)) << Error::LastMessage();
    EXPECT_EQ(TlsContext::SERVER, context->getSide());
    zolvi::test::LogCapture log;
    // A context is created once. The refused second call asks for the other side, so the check
    // below can see whether it changed anything.
    EXPECT_FALSE(context->create(TlsContext::CLIENT, TlsOptions()));
    EXPECT_EQ(EINVAL, Error::LastCode());
    // Still SERVER: a refused create leaves the loaded context as it was.
    EXPECT_EQ(TlsContext::SERVER, context->getSide());
}

// ---------------------------------------------------------------------------
// Verification, the library as the client of openssl s_server

TEST_F(TlsTest, TheClientRefusesEveryServerCertificateThatDoesNotVerify) {
    // `name` is the name the client asks for and `words` the reason expected in the message. The
    // certificate and the name vary separately, because a valid certificate must also fail under
    // the wrong name.
    struct Case {
        const char* what;
        std::string cert, key, name;
        int code;
        std::string words;
    };
    // The same other.pem is asked for by host name and by address, since the two are matched by
    // different rules and give different words. The last row has a good certificate and only a
    // wrong name.
    const std::vector<Case> cases = {
        {"self-signed", "self.pem", "self.key", "localhost", EKEYREJECTED,
         "self-signed certificate"},
        {"expired", "expired.pem", "expired.key", "localhost", EKEYEXPIRED,
         "certificate has expired"},
        {"not yet valid", "future.pem", "future.key", "localhost", EKEYEXPIRED,
         "certificate is not yet valid"},
        {"for another host", "other.pem", "other.key", "localhost", EKEYREJECTED,
         "hostname mismatch"},
        {"for another address", "other.pem", "other.key", "127.0.0.1", EKEYREJECTED,
         "IP address mismatch"},
        {"valid, but the wrong name asked for", "server.pem", "server.key", "other.example",
         EKEYREJECTED, "hostname mismatch"},
    };
    // One context serves all rows, which also shows that a refused handshake leaves it usable for
    // the next connection.
    ref_ptr<TlsContext> context = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        // A server for each row, because s_server was told to accept a single connection.
        const unsigned int port = startServer(peer, {"-cert", file(c.cert), "-key", file(c.key)});
        ASSERT_NE(0u, port);
        ref_ptr<Socket> socket = connectTo(port);
        // The capture starts after the connect, so the one line counted below is that of the
        // handshake.
        zolvi::test::LogCapture log;
        Error::Clear();
        EXPECT_FALSE(socket->startTls(context, c.name));
        EXPECT_EQ(c.code, Error::LastCode()) << Error::LastMessage();
        EXPECT_NE(std::string::npos, Error::LastMessage().find(c.words)) << Error::LastMessage();
        // The whole sentence is compared here. That is possible because the peer's port is the
        // server's, which the test knows.
        EXPECT_EQ("WARN: Could not start TLS with 127.0.0.1:" + std::to_string(port) +
                      ". The peer's certificate did not verify: " + c.words,
                  Error::LastMessage());
        // A failed handshake closes the socket, so the program cannot go on in plaintext by
        // mistake.
        EXPECT_TRUE(socket->isClosed());
        EXPECT_EQ(1u, log.lines().size());
        char byte = 0;
        EXPECT_EQ(0u, socket->write(&byte, 1)) << "nothing goes out after a refused handshake";
    }
}

TEST_F(TlsTest, TheClientVerifiesAHostNameAndAnAddressAndTellsWhatWasSettled) {
    ref_ptr<TlsContext> context = client();
    for (const std::string name : {"localhost", "127.0.0.1", ""}) {
        SCOPED_TRACE(name);
        Peer peer;
        // The server is limited to one cipher suite, so the version and the cipher checked below
        // have one possible answer whatever the defaults of the two sides are.
        const unsigned int port =
            startServer(peer, {"-cert", file("server.pem"), "-key", file("server.key"),
                               "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
        ref_ptr<Socket> socket = connectTo(port);
        ASSERT_TRUE(socket->startTls(context, name)) << Error::LastMessage();
        EXPECT_TRUE(socket->isTls());
        EXPECT_EQ("TLSv1.3", socket->getTlsVersion());
        EXPECT_EQ("TLS_AES_128_GCM_SHA256", socket->getTlsCipher());
        // The context offered no protocols, so nothing was agreed.
        EXPECT_EQ("", socket->getAlpnProtocol());
        EXPECT_EQ("O=zolvi tests,CN=localhost", socket->getPeerSubject());
        // s_server prints what it receives.
        ASSERT_EQ(6u, socket->write("hello\n", 6));
        EXPECT_EQ("", peer.waitFor("hello")) << peer.output();
        socket->close();
    }
}

// ---------------------------------------------------------------------------
// Verification, the library as the server of openssl s_client

// The server side of one handshake with an `openssl s_client` run with
// `args`: true when the library's handshake succeeded; `subject` gets the
// client certificate's subject.
bool serveOneClient(const ref_ptr<TlsContext>& context, const std::vector<std::string>& args,
                    std::string* subject, Peer& peer) {
    // The listener is up before the client starts, so the port can go on its command line and the
    // client's connect cannot come too early.
    ref_ptr<ServerSocket> listener = new ServerSocket;
    if (!listener->create("127.0.0.1", 0)) return false;
    std::vector<std::string> argv = {
        "openssl",     "s_client",
        "-connect",    "127.0.0.1:" + std::to_string(listener->getLocalPort()),
        "-servername", "localhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!peer.start(argv, true)) return false;
    // Blocks until s_client has connected. The handshake itself runs in startTls, so the peer
    // waits there until this side takes part.
    ref_ptr<Socket> accepted = listener->accept();
    if (!accepted) return false;
    // Bounds the handshake with a client that hangs. Declared after the socket, it is stopped and
    // joined before the socket's reference is given up.
    Watchdog watchdog(accepted);
    const bool started = accepted->startTls(context, "");
    // Read only after success; in the other case the caller's string keeps its value.
    if (started) *subject = accepted->getPeerSubject();
    // s_client ends when its input ends, so a later wait() for its exit status does not block.
    peer.closeInput();
    return started;
}

TEST_F(TlsTest, MutualTlsServerAcceptsAVerifiedClientAndRefusesTheOthers) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // For the refusals this is the code the library's server sets when it turns the client
        // down.
        int code;  // 0: accepted
        std::string words;
    };
    // The rows differ only in what the client shows. A missing certificate has a code of its own,
    // ENOKEY, apart from those for certificates that were shown and failed.
    const std::vector<Case> cases = {
        {"a client certificate signed by the CA",
         {"-cert", file("client.pem"), "-key", file("client.key")},
         0,
         ""},
        {"no client certificate",
         {},
         ENOKEY,
         "The peer showed no certificate, and one is required"},
        {"a self-signed client certificate",
         {"-cert", file("self.pem"), "-key", file("self.key")},
         EKEYREJECTED,
         "self-signed certificate"},
        {"an expired client certificate",
         {"-cert", file("client-expired.pem"), "-key", file("client-expired.key")},
         EKEYEXPIRED,
         "certificate has expired"},
        {"a client certificate not yet valid",
         {"-cert", file("client-future.pem"), "-key", file("client-future.key")},
         EKEYEXPIRED,
         "certificate is not yet valid"},
    };
    // The third argument makes a client certificate a requirement. Without it the row that shows
    // none would be accepted.
    ref_ptr<TlsContext> context = server("server.pem", "server.key", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zolvi::test::LogCapture log;
        Peer peer;
        std::string subject;
        Error::Clear();
        const bool accepted = serveOneClient(context, c.args, &subject, peer);
        if (c.code == 0) {
            EXPECT_TRUE(accepted) << Error::LastMessage() << "\n" << peer.output();
            EXPECT_EQ("CN=zolvi test client", subject);
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(c.code, Error::LastCode()) << Error::LastMessage();
            // The reason and the beginning are searched for separately, since the port between
            // them is the one the system gave to s_client and is not known here.
            EXPECT_NE(std::string::npos, Error::LastMessage().find(c.words))
                << Error::LastMessage();
            EXPECT_NE(std::string::npos,
                      Error::LastMessage().find("WARN: Could not start TLS with 127.0.0.1:"))
                << Error::LastMessage();
        }
    }
}

TEST_F(TlsTest, ThePeerRefusingOurCertificateFailsTheHandshakeOnOurSide) {
    // An openssl s_client that requires a verified server refuses an expired
    // server certificate with an alert; the library's server sees it.
    zolvi::test::LogCapture log;
    Peer peer;
    std::string subject;
    // The client needs -verify_return_error, because s_client otherwise goes on after a failed
    // verification and would accept the expired certificate.
    EXPECT_FALSE(serveOneClient(server("expired.pem", "expired.key"),
                                {"-CAfile", file("ca.pem"), "-verify_return_error"}, &subject,
                                peer));
    // EPROTO and not EKEYEXPIRED: this side did not verify anything itself, it only received the
    // alert of the peer.
    EXPECT_EQ(EPROTO, Error::LastCode()) << Error::LastMessage();
    EXPECT_NE(std::string::npos, Error::LastMessage().find("certificate expired"))
        << Error::LastMessage();
    // A nonzero exit status confirms that the refusal came from the client.
    EXPECT_NE(0, peer.wait());
}

TEST_F(TlsTest, APeerThatSpeaksOnlyTls11IsRefused) {
    {
        SCOPED_TRACE("an openssl s_server with TLS 1.1 only");
        Peer peer;
        // OpenSSL's usual security level rules out TLS 1.1. Level 0 lets the peer really offer it,
        // so the refusal tested here is the library's and not the peer's own.
        const unsigned int port =
            startServer(peer, {"-cert", file("server.pem"), "-key", file("server.key"), "-tls1_1",
                               "-cipher", "DEFAULT@SECLEVEL=0"});
        ref_ptr<Socket> socket = connectTo(port);
        zolvi::test::LogCapture log;
        EXPECT_FALSE(socket->startTls(client(), "localhost"));
        EXPECT_EQ(EPROTO, Error::LastCode()) << Error::LastMessage();
        EXPECT_TRUE(socket->isClosed());
    }
    {
        SCOPED_TRACE("an openssl s_client with TLS 1.1 only");
        zolvi::test::LogCapture log;
        Peer peer;
        std::string subject;
        // The same with the roles exchanged: the server side must turn down an old client just as
        // the client side turns down an old server.
        EXPECT_FALSE(
            serveOneClient(server(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &subject, peer));
        EXPECT_EQ(EPROTO, Error::LastCode()) << Error::LastMessage();
        EXPECT_NE(0, peer.wait());
    }
}

// ---------------------------------------------------------------------------
// Plaintext against TLS, silence, and the end of a connection

TEST_F(TlsTest, PlaintextAgainstTlsFailsClearlyBothWays) {
    {
        SCOPED_TRACE("a plaintext client of a TLS server");
        ref_ptr<ServerSocket> listener = new ServerSocket;
        ASSERT_TRUE(listener->create("127.0.0.1", 0));
        // One thread is enough here: the connection and the bytes wait in the system's queues
        // until the server side accepts and reads them.
        zolvi::test::Fd raw = zolvi::test::rawConnect(listener->getLocalPort());
        zolvi::test::writeAll(raw.get(), "GET / HTTP/1.0\r\n\r\n");
        ref_ptr<Socket> accepted = listener->accept();
        Watchdog watchdog(accepted);
        zolvi::test::LogCapture log;
        // The letters of the HTTP request stand where a TLS record should begin, so the handshake
        // fails on the first bytes and not on a time-out.
        EXPECT_FALSE(accepted->startTls(server(), ""));
        EXPECT_EQ(EPROTO, Error::LastCode()) << Error::LastMessage();
        // The plaintext client sees an end and is not left waiting for an answer.
        EXPECT_TRUE(zolvi::test::seesEnd(raw.get())) << "the connection is closed";
    }
    {
        SCOPED_TRACE("a TLS client of a plaintext server");
        zolvi::test::RawListener listener;
        ref_ptr<Socket> socket = connectTo(listener.port());
        zolvi::test::Fd peer = listener.accept();
        // startTls blocks until the server answers, so the answer has to come from another thread.
        // It first reads one byte, which makes sure that the client's hello is on its way before
        // the plaintext goes out.
        std::thread answer([&] {
            zolvi::test::readUpTo(peer.get(), 1);
            zolvi::test::writeAll(peer.get(), "HTTP/1.0 400 Bad Request\r\n\r\n");
        });
        zolvi::test::LogCapture log;
        EXPECT_FALSE(socket->startTls(client(), "localhost"));
        // The thread uses `peer` by reference, so it must end before the block does. The check
        // before it is an expectation, which does not leave the function, so the join is reached.
        answer.join();
        EXPECT_EQ(EPROTO, Error::LastCode()) << Error::LastMessage();
    }
}

TEST_F(TlsTest, ASilentPeerIsBoundedByTheTimeOut) {
    {
        SCOPED_TRACE("a server that never answers the client's hello");
        zolvi::test::RawListener listener;
        ref_ptr<Socket> socket = connectTo(listener.port(), 300);
        // The connection is accepted and kept open without a word. If it were closed, the
        // handshake would fail because of the end and not because of the time.
        zolvi::test::Fd peer = listener.accept();
        zolvi::test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(socket->startTls(client(), "localhost"));
        EXPECT_EQ(ETIMEDOUT, Error::LastCode()) << Error::LastMessage();
        // The socket's time-out is 300 ms. The wide margin up to 10 s keeps a loaded machine from
        // failing the test and still catches a handshake that ignores the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// Sends back each four-byte value and counts how its clients fared. The counters are atomic
// because handlers run on the server's threads while the test reads them.
class TlsEcho : public ConcurrentServer {
  public:
    std::atomic<int> served{0};
    // Counts each sign of a broken exchange: a socket without TLS, a short write, or a connection
    // that did not end with a close notification.
    std::atomic<int> lost{0};
    std::atomic<int> finished{0};
    void handleClient(Socket* socket) override {
        // Its destructor counts the handler as finished on each way out, the early return
        // included, so a test can wait for the handlers before it stops the server.
        struct Finish {
            std::atomic<int>& count;
            ~Finish() { ++count; }
        } finish{finished};
        if (!socket->isTls()) {
            ++lost;
            return;
        }
        ++served;
        unsigned char value[4];
        // Values are whole groups of four bytes. A read that gets fewer ends the loop, and its
        // reason is still in Error.
        while (socket->read(value, 4) == 4) {
            if (socket->write(value, 4) != 4) ++lost;
        }
        // ESHUTDOWN means the client closed properly between two values. Had it ended after two
        // bytes of a value, the code would be another and the client would count as lost.
        if (Error::LastCode() != ESHUTDOWN) ++lost;
    }

  protected:
    ~TlsEcho() override = default;
};

TEST_F(TlsTest, TheServerLogsAFailedHandshakeAndGoesOnServing) {
    zolvi::test::LogCapture log;
    ref_ptr<TlsEcho> echo = new TlsEcho;
    echo->setTls(server());
    // One second is what lets the silent client go. It is well under the 10000 that the test
    // allows for seeing the end.
    echo->setClientTimeout(1000);
    ASSERT_TRUE(echo->serve("127.0.0.1", 0));
    const unsigned int port = echo->getLocalPort();
    // A client that connects and says nothing, then a plaintext one.
    zolvi::test::Fd silent = zolvi::test::rawConnect(port);
    EXPECT_TRUE(zolvi::test::seesEnd(silent.get(), 10000)) << "the silent client is let go";
    zolvi::test::Fd plain = zolvi::test::rawConnect(port);
    // Again a client that is not speaking TLS, but one that does send something. Its handshake
    // fails on the content and not on the time.
    zolvi::test::writeAll(plain.get(), "hello\r\n\r\n");
    EXPECT_TRUE(zolvi::test::seesEnd(plain.get(), 10000));
    // Then one that speaks TLS is served.
    ref_ptr<Socket> socket = connectTo(port);
    ASSERT_TRUE(socket->startTls(client(), "localhost")) << Error::LastMessage();
    // The full exchange shows that the two failures before it did no harm to the server or its
    // context.
    ASSERT_EQ(4u, socket->write("ping", 4));
    char back[4];
    ASSERT_EQ(4u, socket->read(back, 4));
    EXPECT_EQ("ping", std::string(back, 4));
    socket->close();
    // The handler ends at the close notification, before the server stops.
    EXPECT_TRUE(eventually([&] { return echo->finished.load() == 1; }));
    echo->stop();
    // Only the TLS client reached the handler. The two others failed in the handshake, so they
    // count neither as served nor as lost.
    EXPECT_EQ(1, echo->served.load());
    EXPECT_EQ(0, echo->lost.load());
    std::vector<std::string> lines = log.lines();
    std::vector<std::string> warnings;
    for (const std::string& line : lines) {
        // Only lines that begin with this text count, so other lines in the log do not disturb the
        // number.
        if (line.find("WARN: Could not start TLS with 127.0.0.1:") == 0) warnings.push_back(line);
    }
    ASSERT_EQ(2u, warnings.size()) << ::testing::PrintToString(lines);
    // Each client's line names its own address. The silent one's may come
    // second: its handler logs after the close that let the next client in.
    sockaddr_in silentAddress = {};
    socklen_t length = sizeof silentAddress;
    // The local address of the client's own end is the peer address the server sees and logs. The
    // system chose its port, so it has to be asked for.
    ASSERT_EQ(0, ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&silentAddress), &length));
    const std::string silentPeer = "127.0.0.1:" + std::to_string(ntohs(silentAddress.sin_port));
    // The full stop after the port matters: without it, port 4123 would also be found in a line
    // about port 41234.
    const bool silentFirst = warnings[0].find(silentPeer + ".") != std::string::npos;
    const std::string& timedOut = warnings[silentFirst ? 0 : 1];
    const std::string& refused = warnings[silentFirst ? 1 : 0];
    EXPECT_NE(std::string::npos, timedOut.find(silentPeer + ". Connection timed out")) << timedOut;
    EXPECT_NE(std::string::npos, refused.find("The TLS handshake failed")) << refused;
}

TEST_F(TlsTest, StopWakesAHandlerBlockedInATlsRead) {
    ref_ptr<TlsEcho> echo = new TlsEcho;
    echo->setTls(server());
    ASSERT_TRUE(echo->serve("127.0.0.1", 0));
    ref_ptr<Socket> socket = connectTo(echo->getLocalPort());
    ASSERT_TRUE(socket->startTls(client(), "localhost")) << Error::LastMessage();
    ASSERT_EQ(4u, socket->write("ping", 4));
    char back[4];
    // The answer proves that the handler is past the handshake and inside its loop. Without this
    // exchange stop might come while the connection is still being set up.
    ASSERT_EQ(4u, socket->read(back, 4));
    // The handler now blocks in its read, without a time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(echo->stop());
    // The handler has no time-out here, so a stop that did not wake it would hang or run past this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0u, socket->read(back, 4)) << "the server's end is closed";
}

TEST_F(TlsTest, TruncationIsNeverTakenForTheCloseNotification) {
    struct Case {
        const char* what;
        // Commands for the Python peer, run in order: send these bytes, then end with a close
        // notification or cut the TCP connection without one.
        std::vector<std::string> steps;
        unsigned int firstRead;  // bytes the first read of 4 gets
        // A cut gives ECONNABORTED in both places. Only after a real notification does the place
        // matter: ESHUTDOWN between values, ECONNRESET inside one.
        int code;                // of the read that fails
    };
    const std::vector<Case> cases = {
        {"close notification after a whole value", {"send:00000001", "notify"}, 4, ESHUTDOWN},
        {"close notification in the middle of a value", {"send:0000", "notify"}, 2, ECONNRESET},
        {"TCP end without it after a whole value", {"send:00000001", "cut"}, 4, ECONNABORTED},
        {"TCP end without it in the middle of a value", {"send:0000", "cut"}, 2, ECONNABORTED},
    };
    ref_ptr<TlsContext> context = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        std::vector<std::string> args = {"server", file("server.pem"), file("server.key")};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        const unsigned int port = startPython(peer, args);
        ASSERT_NE(0u, port);
        ref_ptr<Socket> socket = connectTo(port);
        ASSERT_TRUE(socket->startTls(context, "localhost")) << Error::LastMessage();
        char value[4];
        Error::Clear();
        // For "send:00000001" this gets all 4 bytes, and the end shows only in the second read.
        // For "send:0000" it gets 2, and this read is already the one that fails.
        unsigned int got = socket->read(value, 4);
        EXPECT_EQ(c.firstRead, got);
        // Only a full first read is followed by another. After a short one a second call would ask
        // a closed socket and replace the code under test.
        if (got == 4) got = socket->read(value, 4);
        // `got` may still be 2 here, from the short first read. The check is only that the last
        // read did not return a whole value.
        EXPECT_EQ(0u, got == 4 ? 4u : 0u);
        EXPECT_EQ(c.code, Error::LastCode()) << Error::LastMessage();
        EXPECT_TRUE(socket->isClosed());
        // Exit status 0 shows that the peer carried out its steps, so the end seen here was the
        // intended one.
        EXPECT_EQ(0, peer.wait()) << peer.output();
    }
}

TEST_F(TlsTest, CloseSendsTheCloseNotification) {
    Peer peer;
    // The peer checks for the four bytes of the number 7 and then reports how the stream ended,
    // which the library's side cannot see by itself.
    const unsigned int port = startPython(
        peer, {"server", file("server.pem"), file("server.key"), "expect:00000007", "eof"});
    ref_ptr<Socket> socket = connectTo(port);
    ASSERT_TRUE(socket->startTls(client(), "localhost")) << Error::LastMessage();
    ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
    *stream << 7;
    // No shutdown is asked for: close alone has to send the notification, or the peer would not
    // report a clean end.
    socket->close();
    EXPECT_EQ("clean", peer.waitFor("EOF ")) << peer.output();
    EXPECT_EQ(0, peer.wait());
}

// ---------------------------------------------------------------------------
// The same bytes inside: every wire type and whole files, against Python

// One value of every wire type as the library writes it, and its bytes.
struct WireValues {
    // The order of the fields is the order on the wire. It must agree with Hex() and with the two
    // functions below that stream them.
    bool b = true;
    char c = 'z';
    unsigned char uc = 0xFE;
    // Negative values show the sign at each width: -2 as a short is fffe.
    short s = -2;
    unsigned short us = 0xBEEF;
    int i = 1;
    unsigned int ui = 0xDEADBEEF;
    // Travels as eight bytes, like long long.
    long l = -1;
    unsigned long ul = 0x0102030405060708UL;
    long long ll = -5;
    unsigned long long ull = 0xFFFFFFFFFFFFFFFFULL;
    float f = 1.5f;
    // Exact in binary, so it can be compared with ==. It is -1.125 times 2, so sign and exponent
    // give c00 and the fraction .125 gives the 2 after it: c002000000000000.
    double d = -2.25;
    std::string text = "abc";
    String16 unicode;
    WireValues() {
        unicode.push_back(0x0041);
        unicode.push_back(0x0042);
    }
    static std::string Hex() {
        // Numbers are written with the high byte first. The string is its length 3 and then its
        // bytes. The 16-bit string gives its length in bytes, 4 for two characters, and its units
        // have the low byte first: 0x0041 is 4100.
        return "01"
               "7a"
               "fe"
               "fffe"
               "beef"
               "00000001"
               "deadbeef"
               "ffffffffffffffff"
               "0102030405060708"
               "fffffffffffffffb"
               "ffffffffffffffff"
               "3fc00000"
               "c002000000000000"
               "00000003616263"
               "0000000441004200";
    }
};

// Streams the fields in the order of Hex(). Moving one here without moving it there makes the
// Python peer's comparison fail.
void writeAll(StreamSocket& out, const WireValues& v) {
    out << v.b << v.c << v.uc << v.s << v.us << v.i << v.ui << v.l << v.ul << v.ll << v.ull << v.f
        << v.d << v.text << v.unicode;
}

// Reads one value of each type and compares it with the defaults of WireValues.
void expectAll(StreamSocket& in) {
    WireValues want, got;
    got = WireValues();
    // The defaults are the very values expected, so they are wiped first. A value that did not
    // arrive would otherwise look right.
    got.b = false;
    got.c = 0;
    got.uc = 0;
    got.s = 0;
    got.us = 0;
    got.i = 0;
    got.ui = 0;
    got.l = 0;
    got.ul = 0;
    got.ll = 0;
    got.ull = 0;
    got.f = 0;
    got.d = 0;
    got.text.clear();
    got.unicode.clear();
    in >> got.b >> got.c >> got.uc >> got.s >> got.us >> got.i >> got.ui >> got.l >> got.ul >>
        got.ll >> got.ull >> got.f >> got.d >> got.text >> got.unicode;
    EXPECT_EQ(want.b, got.b);
    EXPECT_EQ(want.c, got.c);
    EXPECT_EQ(want.uc, got.uc);
    EXPECT_EQ(want.s, got.s);
    EXPECT_EQ(want.us, got.us);
    EXPECT_EQ(want.i, got.i);
    EXPECT_EQ(want.ui, got.ui);
    EXPECT_EQ(want.l, got.l);
    EXPECT_EQ(want.ul, got.ul);
    EXPECT_EQ(want.ll, got.ll);
    EXPECT_EQ(want.ull, got.ull);
    EXPECT_EQ(want.f, got.f);
    EXPECT_EQ(want.d, got.d);
    EXPECT_EQ(want.text, got.text);
    // Compared with == inside EXPECT_TRUE, so the test does not depend on how this string type
    // would be printed.
    EXPECT_TRUE(want.unicode == got.unicode);
}

TEST_F(TlsTest, EveryWireTypeCrossesTlsUnchangedBothWays) {
    const std::string hex = WireValues::Hex();
    {
        SCOPED_TRACE("the library as the client");
        Peer peer;
        // The peer first expects the bytes and then sends the same ones, so the library must write
        // before it reads.
        const unsigned int port =
            startPython(peer, {"server", file("server.pem"), file("server.key"), "expect:" + hex,
                               "send:" + hex, "eof"});
        ref_ptr<Socket> socket = connectTo(port);
        ASSERT_TRUE(socket->startTls(client(), "localhost")) << Error::LastMessage();
        ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
        writeAll(*stream, WireValues());
        expectAll(*stream);
        socket->close();
        EXPECT_EQ(0, peer.wait()) << peer.output();
    }
    {
        SCOPED_TRACE("the library as the server");
        ref_ptr<ServerSocket> listener = new ServerSocket;
        ASSERT_TRUE(listener->create("127.0.0.1", 0));
        Peer peer;
        // Here the peer sends first, so the order on the library's side is reversed as well: it
        // reads and then writes. With both sides waiting to read, neither would go on.
        startPython(peer, {"client", std::to_string(listener->getLocalPort()), "localhost", "--ca",
                           file("ca.pem"), "send:" + hex, "expect:" + hex, "notify"});
        ref_ptr<Socket> accepted = listener->accept();
        Watchdog watchdog(accepted);
        ASSERT_TRUE(accepted->startTls(server(), "")) << Error::LastMessage();
        ref_ptr<StreamSocket> stream = new StreamSocket(accepted.get());
        expectAll(*stream);
        writeAll(*stream, WireValues());
        char byte;
        // After the last value only the notification is left, so even a read of one byte gets
        // nothing and reports the clean end.
        EXPECT_EQ(0u, accepted->read(&byte, 1));
        EXPECT_EQ(ESHUTDOWN, Error::LastCode()) << Error::LastMessage();
        EXPECT_EQ(0, peer.wait()) << peer.output();
    }
}

// The SHA-256 of a file, as sha256sum prints it.
std::string sha256Of(const std::string& path) {
    // The quotes protect spaces in the path. The path itself must not hold a single quote.
    const std::string command = "sha256sum '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char line[256] = {0};
    // If the command printed nothing, the line is made empty and so is the result, which then does
    // not match a real digest.
    if (!std::fgets(line, sizeof line, pipe)) line[0] = 0;
    ::pclose(pipe);
    // SHA-256 has 256 bits, which are 64 hexadecimal digits. The file name that follows them is
    // cut off.
    return std::string(line).substr(0, 64);
}

// Writes `mib` MiB of varied bytes.
bool writeVariedFile(const std::string& path, unsigned long mib) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    // 131072 words of eight bytes are 1 MiB, so memory use stays the same however large the file
    // is.
    std::vector<unsigned long long> block((1u << 20) / 8);
    // The start is fixed, so the file is the same in each run. It must not be 0, because the steps
    // below would then give nothing but zeros.
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    bool ok = true;
    for (unsigned long k = 0; k < mib && ok; ++k) {
        for (auto& word : block) {
            // A xorshift step. The state goes on from block to block, so the blocks differ and a
            // block that is lost, repeated or moved changes the digest.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        ok = std::fwrite(block.data(), 1, 1u << 20, out) == (1u << 20);
    }
    // fclose comes first in the expression, so the file is closed even after a failed write. Its
    // result counts because the last buffered bytes are written there.
    return std::fclose(out) == 0 && ok;
}

// 2 GiB in the plain run; under sanitizers and injected I/O, which slow the
// copies down many times, a smaller file proves the same protocol.
unsigned long transferMiB() { return kSanitized || zolvi::test::InjectingIo() ? 64 : 2048; }

TEST_F(TlsTest, AFileOfTwoGibibytesTravelsByteForByteBothWays) {
    const unsigned long mib = transferMiB();
    // Widened before the shift: 2048 shifted by 20 is 2147483648, which is too large for a signed
    // 32-bit number.
    const std::string size = std::to_string(static_cast<unsigned long long>(mib) << 20);
    {
        SCOPED_TRACE("sent by the library");
        ASSERT_TRUE(writeVariedFile(dir / "source", mib));
        // Taken from the file on disk before it is sent, so it does not depend on what the library
        // reads.
        const std::string digest = sha256Of(dir / "source");
        Peer peer;
        const unsigned int port = startPython(
            peer, {"server", file("server.pem"), file("server.key"), "filerecv", "eof"});
        ref_ptr<Socket> socket = connectTo(port, -1);
        ASSERT_TRUE(socket->startTls(client(), "localhost")) << Error::LastMessage();
        ref_ptr<File> source = new File;
        ASSERT_TRUE(source->open(dir / "source", File::READ));
        ref_ptr<FileSocket> out = new FileSocket(socket.get());
        EXPECT_TRUE(out->send(source, 3)) << Error::LastMessage();
        // The peer reports the size and digest of what it received. Waiting for that line before
        // the close makes sure the whole file was processed.
        EXPECT_EQ(size + " " + digest, peer.waitFor("FILE ", 600000)) << peer.output();
        socket->close();
        EXPECT_EQ(0, peer.wait()) << peer.output();
        // Removed before the second half, so the disk need not hold both large files at once.
        std::remove((dir / "source").c_str());
    }
    {
        SCOPED_TRACE("received by the library");
        ref_ptr<ServerSocket> listener = new ServerSocket;
        ASSERT_TRUE(listener->create("127.0.0.1", 0));
        Peer peer;
        // The peer makes the data itself and gets only the size in MiB. The expected digest
        // therefore comes from its side and is read from its output below.
        startPython(peer, {"client", std::to_string(listener->getLocalPort()), "localhost", "--ca",
                           file("ca.pem"), "filesend:" + std::to_string(mib), "notify"});
        ref_ptr<Socket> accepted = listener->accept();
        ASSERT_TRUE(accepted.valid());
        // Far longer than the default of 30 seconds, which a transfer of this size might exceed
        // without hanging.
        Watchdog watchdog(accepted, 600000);
        ASSERT_TRUE(accepted->startTls(server(), "")) << Error::LastMessage();
        ref_ptr<File> target = new File;
        ASSERT_TRUE(target->open(dir / "target", File::WRITE | File::CREATE | File::TRUNCATE));
        ref_ptr<FileSocket> in = new FileSocket(accepted.get());
        EXPECT_TRUE(in->receive(target, 3)) << Error::LastMessage();
        // The file is closed before sha256sum reads it through its path, so that all that was
        // received is in it.
        target->close();
        accepted->close();
        const std::string announced = peer.waitFor("FILE ", 600000);
        EXPECT_EQ(announced, size + " " + sha256Of(dir / "target")) << peer.output();
        EXPECT_EQ(0, peer.wait()) << peer.output();
    }
}

TEST_F(TlsTest, AlpnIsAgreedWithThePeer) {
    TlsOptions options;
    options.caFile = file("ca.pem");
    // The client prefers h2, but the server offers only http/1.1 and spdy. The one protocol on
    // both lists must win, not the client's first choice.
    options.alpnProtocols = {"h2", "http/1.1"};
    ref_ptr<TlsContext> context = new TlsContext;
    ASSERT_TRUE(context->create(TlsContext::CLIENT, options));
    Peer peer;
    const unsigned int port = startPython(
        peer, {"server", file("server.pem"), file("server.key"), "--alpn", "http/1.1,spdy", "eof"});
    ref_ptr<Socket> socket = connectTo(port);
    ASSERT_TRUE(socket->startTls(context, "localhost")) << Error::LastMessage();
    EXPECT_EQ("http/1.1", socket->getAlpnProtocol());
    socket->close();
    EXPECT_NE("<none>", peer.waitFor("ACCEPTED ")) << peer.output();
}

// ---------------------------------------------------------------------------
// A TLS ConcurrentServer under load, and resumed sessions

TEST_F(TlsTest, AThousandClientsOfAHundredExchangesEachLoseNothing) {
    // With 100 exchanges each this makes 100000 round trips, spread over 16 threads, so up to 16
    // clients are connected at a time.
    const int clients = 1000;
    const int exchanges = 100;
    const int threads = 16;
    ref_ptr<TlsEcho> echo = new TlsEcho;
    echo->setTls(server());
    echo->setClientTimeout(60000);
    ASSERT_TRUE(echo->serve("127.0.0.1", 0));
    const unsigned int port = echo->getLocalPort();
    // Shared by all workers: a session can be resumed only if the context that made the earlier
    // connection is used again.
    ref_ptr<TlsContext> context = client();
    std::atomic<int> next{0};
    std::atomic<int> good{0};
    std::atomic<int> resumed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // The atomic increment gives each client number to one worker. A worker stops when it
            // draws a number of 1000 or more.
            for (int n = next++; n < clients; n = next++) {
                ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", port);
                ref_ptr<Socket> socket = new Socket;
                if (!socket->create(address.get(), 60000) || !socket->connect() ||
                    !socket->startTls(context, "localhost")) {
                    // A client that cannot connect is not counted as good, so it shows in the
                    // total at the end without stopping the others.
                    continue;
                }
                // The bool adds 0 or 1.
                resumed += socket->isTlsResumed();
                ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
                int i = 0;
                for (; i < exchanges; ++i) {
                    // Each value is sent once in the whole test: client 3 sends 307 in its
                    // exchange 7. An answer meant for another client or an earlier exchange
                    // therefore cannot match.
                    const int value = n * exchanges + i;
                    // Not a value that any client sends, so an extraction that delivers nothing is
                    // noticed.
                    int back = -1;
                    *stream << value;
                    *stream >> back;
                    if (back != value) break;
                }
                // Adds 1 only if the loop ran to its end; a break leaves i below 100.
                good += i == exchanges;
                socket->close();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    // The clients are done, but their handlers may still be reading the close notifications.
    // Stopping the server earlier could cut such a handler off and count its client as lost.
    EXPECT_TRUE(eventually([&] { return echo->finished.load() == clients; }, 60000));
    echo->stop();
    EXPECT_EQ(clients, good.load());
    // Equal to the number of clients, so no connection was dropped before its handler and none was
    // handled twice.
    EXPECT_EQ(clients, echo->served.load());
    EXPECT_EQ(0, echo->lost.load());
    // Only more than zero is asked for: the first connections have no session to resume, and how
    // many later ones do depends on timing.
    EXPECT_GT(resumed.load(), 0) << "later connections resume their sessions";
}

}  // namespace
