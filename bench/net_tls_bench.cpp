// Costs of TLS in the networking subsystem against hand-written OpenSSL code
// doing the same work on 127.0.0.1, with the same cipher (TLS 1.3,
// TLS_AES_128_GCM_SHA256) and the same certificate (an EC P-256 key made by
// the openssl command at start):
//  - FileSocket::send to FileSocket::receive of a file in the page cache
//    (2 GiB; ZOLVI_NET_BENCH_FILE_MIB sets another size in MiB) through TLS,
//    against a loop of SSL_write / SSL_read on blocking sockets in whole
//    1 MiB blocks (read into the buffer, write it, receive the block, write
//    it out), in throughput;
//  - handshakes per second, full and resumed: connect, handshake, one byte
//    from the server (which brings the session tickets along), close;
//  - a request of an int and a 16-byte string answered by an int, with
//    StreamSocket operators on both ends, against the same exchange with one
//    SSL_write per value.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/bench_files.h"
#include "support/compare.h"
#include "support/raw_socket.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/TlsContext.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;
using zolvi::bench::rawConnect;
using zolvi::bench::rawListen;

const std::size_t kMiB = 1 << 20;
// Given to the library's contexts and to the hand-written ones, so that both sides pay for the
// same encryption.
const char kSuite[] = "TLS_AES_128_GCM_SHA256";

// The files of the run (certificate, key, the file to send), in a temporary
// directory removed at exit.
class Workspace {
  public:
    // The workspace is built at the first call, so the openssl command runs once per process, and
    // its destructor removes the directory at a normal exit. An abort skips the destructor and
    // leaves the directory in /tmp.
    static Workspace& Get() {
        static Workspace workspace;
        return workspace;
    }
    ~Workspace() {
        const std::string command = "rm -rf '" + _root + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string path(const char* name) const { return _root + "/" + name; }
    // The source file is written at the first call, so a run of only the handshake or round-trip
    // rows doesn't pay for it. _size stays 0 until then and serves as the mark for "not written
    // yet".
    std::size_t fileSize() {
        if (_size == 0) {
            std::size_t mib = 2048;
            if (const char* env = std::getenv("ZOLVI_NET_BENCH_FILE_MIB")) {
                // strtoul gives 0 for text that is not a number, and 0 is raised to 1 MiB, since a
                // size of 0 would make the file be written again at every call.
                mib = std::strtoul(env, nullptr, 10);
                if (mib == 0) mib = 1;
            }
            zolvi::bench::WriteVariedFile(path("source"), mib);
            _size = mib * kMiB;
        }
        return _size;
    }

  private:
    Workspace() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zolvi-tls-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        _root = pattern;
        // The certificate is self-signed, which lets the clients load the same cert.pem as their
        // authority. Its names include the "localhost" that the clients ask for, and -nodes leaves
        // the key unencrypted so that loading it needs no passphrase.
        const std::string command =
            "cd '" + _root +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::abort();
    }

    std::string _root;
    std::size_t _size = 0;
};

// ---------------------------------------------------------------------------
// The library's side

zb::ref_ptr<zb::TlsContext> libraryContext(bool server, bool resume = true) {
    // Server contexts get the certificate and key, client contexts only the certificate to check
    // the server against. A failure aborts, because a run without working TLS has nothing to
    // measure.
    Workspace& ws = Workspace::Get();
    zb::TlsOptions options;
    options.cipherSuites = kSuite;
    options.resumeSessions = resume;
    if (server) {
        options.certificateFile = ws.path("cert.pem");
        options.keyFile = ws.path("key.pem");
    } else {
        options.caFile = ws.path("cert.pem");
    }
    zb::ref_ptr<zb::TlsContext> context = new zb::TlsContext;
    if (!context->create(server ? zb::TlsContext::SERVER : zb::TlsContext::CLIENT, options)) {
        std::abort();
    }
    return context;
}

struct LibraryPair {
    zb::ref_ptr<zb::Socket> client;
    zb::ref_ptr<zb::Socket> server;
};

// A TLS connection made by the library on both ends.
LibraryPair libraryTlsPair(const zb::ref_ptr<zb::TlsContext>& clientContext,
                           const zb::ref_ptr<zb::TlsContext>& serverContext) {
    // The TCP connection is made first, on one thread, and the TLS handshake then runs on two.
    LibraryPair pair;
    zb::ref_ptr<zb::ServerSocket> listener = new zb::ServerSocket;
    // Port 0 lets the system pick a free port, which getLocalPort then gives to the client.
    if (!listener->create("127.0.0.1", 0)) std::abort();
    zb::ref_ptr<zb::InetAddress> address =
        new zb::InetAddress("127.0.0.1", listener->getLocalPort());
    pair.client = new zb::Socket;
    // One thread can connect and then accept, because the kernel completes the connection for a
    // listening socket before accept is called.
    if (!pair.client->create(address.get(), -1) || !pair.client->connect()) std::abort();
    pair.server = listener->accept();
    if (!pair.server) std::abort();
    // Each end of a handshake waits for messages of the other, so the server's half needs its own
    // thread; run one after the other on one thread, the first startTls would wait for an answer
    // nobody sends.
    std::thread serverSide([&] {
        if (!pair.server->startTls(serverContext, "")) std::abort();
    });
    if (!pair.client->startTls(clientContext, "localhost")) std::abort();
    // The thread works on the local pair by reference, so it must have ended before pair is
    // returned.
    serverSide.join();
    return pair;
}

// ---------------------------------------------------------------------------
// The hand-written side

SSL_CTX* handContext(bool server, bool resume = true) {
    // The counterpart of libraryContext, with the same files and suite. The resume flag has an
    // effect on client contexts only; the caller frees the result with SSL_CTX_free.
    Workspace& ws = Workspace::Get();
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) std::abort();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // This call sets the TLS 1.3 suites only; TLS 1.3 is what gets negotiated, as both ends come
    // from this function and allow it.
    SSL_CTX_set_ciphersuites(ctx, kSuite);
    if (server) {
        if (SSL_CTX_use_certificate_chain_file(ctx, ws.path("cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, ws.path("key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
            std::abort();
        }
    } else {
        if (SSL_CTX_load_verify_file(ctx, ws.path("cert.pem").c_str()) != 1) std::abort();
        // With SSL_VERIFY_PEER a certificate that doesn't check out fails the client's handshake,
        // so the hand-written side also pays for verification.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, resume ? SSL_SESS_CACHE_CLIENT : SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

SSL* handSsl(SSL_CTX* ctx, int fd, bool server) {
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and the callers close
    // it themselves.
    SSL_set_fd(ssl, fd);
    if (server) {
        if (SSL_accept(ssl) != 1) std::abort();
    } else {
        // Both names have to be set before SSL_connect: the first is compared with the certificate
        // during the handshake, the second is sent to the server in the client's first message.
        SSL_set1_host(ssl, "localhost");
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) != 1) std::abort();
    }
    return ssl;
}

bool sslWriteAll(SSL* ssl, const void* data, std::size_t size) {
    std::size_t written = 0;
    // On a blocking socket, without partial writes enabled, one call writes the whole buffer or
    // fails, so no loop is needed here as it is for reading.
    return SSL_write_ex(ssl, data, size, &written) == 1 && written == size;
}

bool sslReadAll(SSL* ssl, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        std::size_t n = 0;
        // One call returns data of at most one TLS record, which holds up to 16 KiB, so a 1 MiB
        // block takes at least 64 rounds. The peer's orderly close also ends in false, which the
        // server loops below use as their signal to stop.
        if (SSL_read_ex(ssl, p, size, &n) != 1) return false;
        p += n;
        size -= n;
    }
    return true;
}

// ---------------------------------------------------------------------------
// File transfer

void BM_TlsFileSocketTransfer(benchmark::State& state) {
    Workspace& ws = Workspace::Get();
    // Asked for before the timed loop, because the first call writes the source file.
    const std::size_t size = ws.fileSize();
    zb::ref_ptr<zb::TlsContext> clientContext = libraryContext(false);
    zb::ref_ptr<zb::TlsContext> serverContext = libraryContext(true);
    for (auto _ : state) {
        LibraryPair pair = libraryTlsPair(clientContext, serverContext);
        zb::ref_ptr<zb::File> target = new zb::File;
        if (!target->open(ws.path("target"),
                          zb::File::WRITE | zb::File::CREATE | zb::File::TRUNCATE))
            std::abort();
        // Sending and receiving must run at the same time: the socket buffers hold only a small
        // part of a large file, so a send with no receiver would block.
        std::thread sender([&] {
            zb::ref_ptr<zb::File> source = new zb::File;
            if (!source->open(ws.path("source"), zb::File::READ)) std::abort();
            zb::ref_ptr<zb::FileSocket> out = new zb::FileSocket(pair.client.get());
            if (!out->send(source, 3)) std::abort();
        });
        zb::ref_ptr<zb::FileSocket> in = new zb::FileSocket(pair.server.get());
        if (!in->receive(target, 3)) std::abort();
        // The sender refers to this iteration's pair, so it is joined before the pair goes out of
        // scope.
        sender.join();
        target->close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// The fixed single iteration becomes part of the row name, as "/iterations:1", and the comparison
// below must spell it the same way.
BENCHMARK(BM_TlsFileSocketTransfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same job as the library's row, connection and handshake inside the timed loop included, with
// a sender thread and the receiver on the benchmark's thread.
void BM_HandWrittenTlsBlockTransfer(benchmark::State& state) {
    Workspace& ws = Workspace::Get();
    const std::size_t size = ws.fileSize();
    SSL_CTX* clientCtx = handContext(false);
    SSL_CTX* serverCtx = handContext(true);
    for (auto _ : state) {
        unsigned int port;
        int listener = rawListen(&port);
        int client = rawConnect(port);
        int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        SSL* serverSsl = nullptr;
        // The accepting half runs on its own thread for the same reason as in libraryTlsPair;
        // serverSsl may be used only after the join, which also makes the thread's assignment
        // visible here.
        std::thread accepting([&] { serverSsl = handSsl(serverCtx, server, true); });
        SSL* clientSsl = handSsl(clientCtx, client, false);
        accepting.join();
        int out = ::open(ws.path("target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::thread sender([&] {
            char* buffer = static_cast<char*>(std::malloc(kMiB));
            int in = ::open(ws.path("source").c_str(), O_RDONLY | O_CLOEXEC);
            for (;;) {
                std::size_t filled = 0;
                ssize_t n;
                // read may return less than asked, so the block is filled up before it is sent;
                // only the end of the file, or an error, leaves it shorter.
                while (filled < kMiB && (n = ::read(in, buffer + filled, kMiB - filled)) > 0) {
                    filled += static_cast<std::size_t>(n);
                }
                if (filled == 0) break;
                if (!sslWriteAll(clientSsl, buffer, filled)) std::abort();
            }
            ::close(in);
            SSL_shutdown(clientSsl);
            std::free(buffer);
        });
        char* buffer = static_cast<char*>(std::malloc(kMiB));
        std::size_t total = 0;
        // The receiver stops by byte count and not at the end of the stream, so it needs to know
        // the size beforehand. With 2 GiB it takes 2048 blocks of 1 MiB; the minimum below would
        // shorten a last block that is not whole.
        while (total < size) {
            const std::size_t block = size - total < kMiB ? size - total : kMiB;
            if (!sslReadAll(serverSsl, buffer, block)) std::abort();
            if (::write(out, buffer, block) != static_cast<ssize_t>(block)) std::abort();
            total += block;
        }
        std::free(buffer);
        // The sender still uses clientSsl for its shutdown after the last block has arrived, so
        // the join has to come before the SSL objects are freed and the descriptors closed.
        sender.join();
        ::close(out);
        SSL_free(clientSsl);
        SSL_free(serverSsl);
        ::close(client);
        ::close(server);
    }
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HandWrittenTlsBlockTransfer)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

ZOLVI_BENCH_COMPARE("FileSocket over TLS vs hand-written OpenSSL 1 MiB blocks (throughput)",
                    "BM_TlsFileSocketTransfer/iterations:1/real_time",
                    "BM_HandWrittenTlsBlockTransfer/iterations:1/real_time", Goal::kSpeedupAtLeast,
                    0.9);

// ---------------------------------------------------------------------------
// Handshakes

// The library: a server thread accepting and handshaking, the client
// connecting, handshaking, reading the server's byte and closing.
void libraryHandshakes(benchmark::State& state, bool resume) {
    // Only the client's context is told whether to resume; the server's is the same for both kinds
    // of handshake. One client context serves all iterations, since a new one each time would have
    // no earlier session to resume.
    zb::ref_ptr<zb::TlsContext> clientContext = libraryContext(false, resume);
    zb::ref_ptr<zb::TlsContext> serverContext = libraryContext(true);
    zb::ref_ptr<zb::ServerSocket> listener = new zb::ServerSocket;
    if (!listener->create("127.0.0.1", 0)) std::abort();
    const unsigned int port = listener->getLocalPort();
    std::thread server([&] {
        for (;;) {
            zb::ref_ptr<zb::Socket> connection = listener->accept();
            // A null connection is the signal to end: it comes once the main thread has closed the
            // listener.
            if (!connection) return;
            if (!connection->startTls(serverContext, "")) continue;
            char byte = 1;
            connection->write(&byte, 1);
            // Waiting here keeps the server's end open until the client has read its byte and
            // closed.
            connection->read(&byte, 1);  // the client's close
        }
    });
    zb::ref_ptr<zb::InetAddress> address = new zb::InetAddress("127.0.0.1", port);
    long resumed = 0;
    for (auto _ : state) {
        zb::ref_ptr<zb::Socket> socket = new zb::Socket;
        if (!socket->create(address.get(), -1) || !socket->connect()) std::abort();
        if (!socket->startTls(clientContext, "localhost")) std::abort();
        char byte;
        // In TLS 1.3 the tickets follow the handshake, so without this read the client could close
        // before it has taken in what the next resumption needs.
        if (socket->read(&byte, 1) != 1) std::abort();
        resumed += socket->isTlsResumed();
        socket->close();
    }
    // Closing the listener is what gets the server thread out of accept, so it must come before
    // the join.
    listener->close();
    server.join();
    // The first connection has no session to resume, each later one must: 1000 iterations need at
    // least 999 resumed. This check and the next keep a row from reporting the wrong kind of
    // handshake.
    if (resume && resumed < static_cast<long>(state.iterations()) - 1) std::abort();
    if (!resume && resumed != 0) std::abort();
    state.SetItemsProcessed(state.iterations());
}

void handHandshakes(benchmark::State& state, bool resume) {
    SSL_CTX* clientCtx = handContext(false, resume);
    SSL_CTX* serverCtx = handContext(true);
    unsigned int port;
    int listener = rawListen(&port);
    std::thread server([&] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Without TCP_NODELAY the small writes of the server could be held back until earlier
            // data is acknowledged, and the row would measure that delay.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            SSL* ssl = SSL_new(serverCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char byte = 1;
                sslWriteAll(ssl, &byte, 1);
                std::size_t n;
                // The read is expected to fail when the client's close arrives, and the server
                // then answers with its own close.
                if (SSL_read_ex(ssl, &byte, 1, &n) != 1) SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    });
    SSL_SESSION* session = nullptr;
    long resumed = 0;
    for (auto _ : state) {
        int fd = rawConnect(port);
        SSL* ssl = SSL_new(clientCtx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        SSL_set_tlsext_host_name(ssl, "localhost");
        // A session is offered only if it is set before SSL_connect; in the first iteration, and
        // in full handshakes throughout, there is none.
        if (session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) std::abort();
        char byte;
        if (!sslReadAll(ssl, &byte, 1)) std::abort();
        resumed += SSL_session_reused(ssl);
        if (resume) {
            // The session is taken after the byte has been read, when the tickets have come in,
            // and replaced each time so that the newest ticket is offered. SSL_get1_session adds a
            // reference that outlives the SSL object, so the old one is released here and the last
            // one after the loop.
            SSL_SESSION* next = SSL_get1_session(ssl);
            if (session) SSL_SESSION_free(session);
            session = next;
        }
        // OpenSSL counts a session as bad when its connection is freed without a shutdown, and
        // would not resume it; the call therefore matters to the next iteration too.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above wakes the thread blocked in accept4, and the descriptor is closed only
    // after the join, so that its number can't be reused while the thread may still pass it to
    // accept4.
    server.join();
    ::close(listener);
    if (session) SSL_SESSION_free(session);
    if (resume && resumed < static_cast<long>(state.iterations()) - 1) std::abort();
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    state.SetItemsProcessed(state.iterations());
}

void BM_TlsHandshakeFull(benchmark::State& state) { libraryHandshakes(state, false); }
BENCHMARK(BM_TlsHandshakeFull)->UseRealTime();
void BM_HandWrittenHandshakeFull(benchmark::State& state) { handHandshakes(state, false); }
BENCHMARK(BM_HandWrittenHandshakeFull)->UseRealTime();
void BM_TlsHandshakeResumed(benchmark::State& state) { libraryHandshakes(state, true); }
BENCHMARK(BM_TlsHandshakeResumed)->UseRealTime();
void BM_HandWrittenHandshakeResumed(benchmark::State& state) { handHandshakes(state, true); }
BENCHMARK(BM_HandWrittenHandshakeResumed)->UseRealTime();

ZOLVI_BENCH_COMPARE("TLS handshakes per second, full, vs hand-written OpenSSL (rate)",
                    "BM_TlsHandshakeFull/real_time", "BM_HandWrittenHandshakeFull/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("TLS handshakes per second, resumed, vs hand-written OpenSSL (rate)",
                    "BM_TlsHandshakeResumed/real_time", "BM_HandWrittenHandshakeResumed/real_time",
                    Goal::kSpeedupAtLeast, 0.9);

// ---------------------------------------------------------------------------
// Request and answer

const std::string kText = "0123456789abcdef";

// One connection serves the whole run, so the handshake lies outside the timed loop and an
// iteration is one request and its answer.
void BM_TlsStreamSocketRoundTrip(benchmark::State& state) {
    LibraryPair pair = libraryTlsPair(libraryContext(false), libraryContext(true));
    std::thread server([&] {
        zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(pair.server.get());
        int value = 0;
        std::string text;
        for (;;) {
            *stream >> value;
            // The stream operators return no status here, so a closed connection is noticed by
            // asking the socket after the read; value is not used in that case.
            if (pair.server->isClosed()) break;
            *stream >> text;
            *stream << value + 1;
        }
    });
    zb::ref_ptr<zb::StreamSocket> stream = new zb::StreamSocket(pair.client.get());
    int value = 0, answer = 0;
    for (auto _ : state) {
        *stream << value << kText;
        *stream >> answer;
        // The value grows with each exchange, so an answer left over from an earlier one would not
        // match.
        if (answer != value + 1) std::abort();
        ++value;
    }
    // The close ends the server's wait for the next value; joining first would leave both ends
    // waiting.
    pair.client->close();
    server.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsStreamSocketRoundTrip)->UseRealTime();

void BM_HandWrittenTlsRoundTrip(benchmark::State& state) {
    SSL_CTX* clientCtx = handContext(false);
    SSL_CTX* serverCtx = handContext(true);
    unsigned int port;
    int listener = rawListen(&port);
    int client = rawConnect(port);
    int serverFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    int on = 1;
    ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* serverSsl = nullptr;
    std::thread accepting([&] { serverSsl = handSsl(serverCtx, serverFd, true); });
    SSL* clientSsl = handSsl(clientCtx, client, false);
    accepting.join();
    std::thread server([&] {
        for (;;) {
            uint32_t value, length;
            char text[64];
            if (!sslReadAll(serverSsl, &value, 4) || !sslReadAll(serverSsl, &length, 4)) break;
            length = ntohl(length);
            // The length comes from the wire, so it is checked against the 64-byte buffer before
            // anything is read into it; kText needs 16.
            if (length > sizeof text || !sslReadAll(serverSsl, text, length)) break;
            // Numbers travel in network byte order, so the value is converted before adding and
            // the sum converted back: a request of 5 is answered by 6.
            uint32_t answer = htonl(ntohl(value) + 1);
            if (!sslWriteAll(serverSsl, &answer, 4)) break;
        }
    });
    uint32_t value = 0;
    // The string's frame is built once, outside the timed loop: 4 bytes of length, holding 16 in
    // network order, then the 16 characters, 20 bytes in all.
    std::string framed(4 + kText.size(), '\0');
    uint32_t length = htonl(static_cast<uint32_t>(kText.size()));
    std::memcpy(&framed[0], &length, 4);
    std::memcpy(&framed[4], kText.data(), kText.size());
    for (auto _ : state) {
        uint32_t wire = htonl(value);
        // Two writes for a request, 4 bytes for the number and 20 for the string with its length,
        // which is one SSL_write per value.
        if (!sslWriteAll(clientSsl, &wire, 4) ||
            !sslWriteAll(clientSsl, framed.data(), framed.size()))
            std::abort();
        uint32_t answer;
        if (!sslReadAll(clientSsl, &answer, 4) || ntohl(answer) != value + 1) std::abort();
        ++value;
    }
    // The close message makes the server's next sslReadAll return false and ends its loop. Only
    // after the join may serverSsl be freed, as the thread reads from it until then.
    SSL_shutdown(clientSsl);
    server.join();
    SSL_free(clientSsl);
    SSL_free(serverSsl);
    ::close(client);
    ::close(serverFd);
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenTlsRoundTrip)->UseRealTime();

ZOLVI_BENCH_COMPARE(
    "StreamSocket over TLS int+string request, int answer, vs hand-written "
    "OpenSSL (rate)",
    "BM_TlsStreamSocketRoundTrip/real_time", "BM_HandWrittenTlsRoundTrip/real_time",
    Goal::kSpeedupAtLeast, 0.9);

}  // namespace
