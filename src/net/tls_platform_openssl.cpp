// tls_platform_openssl.cpp: the calls of tls_platform.h over OpenSSL 3.
//
// Every connection reads and writes its descriptor through a small BIO of
// its own that never raises SIGPIPE (MSG_NOSIGNAL) and retries EINTR. It
// blocks as the descriptor does: a socket without a time-out blocks in the
// system call, as a hand-written loop would; one with a time-out is
// non-blocking, and the waits happen in poll, outside the lock that
// serialises the calls on the connection's TLS state. A close from another
// thread shuts the connection down, which ends a blocked call either way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "core/monotonic_clock.h"
#include "core/report.h"
#include "net/net_platform.h"
#include "net/net_report.h"
#include "net/tls_platform.h"

namespace zolvi {
namespace base {
namespace detail {

struct TlsContextState {
    SSL_CTX* ctx = nullptr;
    bool server = false;
    // Server: the ALPN names in wire form (length-prefixed), in order of
    // preference.
    std::string alpn;
    // Client: the last session each server handed out, by server name and
    // address, until a connection takes it.
    std::mutex sessionsMutex;
    std::map<std::string, SSL_SESSION*> sessions;

    ~TlsContextState() {
        for (auto& entry : sessions) SSL_SESSION_free(entry.second);
        SSL_CTX_free(ctx);
    }
};

class TlsConnection {
  public:
    // Serialises every call on `ssl`: the thread of a transfer and a close
    // from another thread.
    std::mutex mutex;
    SSL* ssl = nullptr;
    int descriptor = -1;
    std::shared_ptr<TlsContextState> context;
    std::string sessionKey;
    // What the BIO saw: the end of the connection, and the errno of the
    // last system call that failed.
    bool eof = false;
    int lastErrno = 0;
    // A fatal error (no close notification may follow), the handshake done,
    // the close notification sent.
    bool fatal = false;
    bool established = false;
    bool notified = false;
    // Set for the close notification, which must not wait even on a
    // blocking descriptor.
    bool neverWait = false;
    // Whether the last transfer step that had to wait waited to write.
    bool wantedWrite = false;

    ~TlsConnection() { SSL_free(ssl); }
};

void TlsConnectionDeleter::operator()(TlsConnection* connection) const noexcept {
    delete connection;
}

namespace {

constexpr std::size_t kMaxSessions = 1024;
// How long a write-only TLS 1.3 client waits at its close for the server's
// session tickets.
constexpr int kTicketWaitMs = 1000;

// ---------------------------------------------------------------------------
// The BIO over the descriptor

int bioWrite(BIO* bio, const char* data, int size) {
    auto* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(connection->descriptor, data, static_cast<std::size_t>(size),
                           MSG_NOSIGNAL | (connection->neverWait ? MSG_DONTWAIT : 0));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            connection->lastErrno = errno;
        }
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int size) {
    auto* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n =
            ::recv(connection->descriptor, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            connection->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            connection->lastErrno = errno;
        }
        return -1;
    }
}

long bioControl(BIO* bio, int command, long, void*) {
    auto* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return connection && connection->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* makeSocketMethod() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zolvi socket");
    if (!method) return nullptr;
    BIO_meth_set_write(method, &bioWrite);
    BIO_meth_set_read(method, &bioRead);
    BIO_meth_set_ctrl(method, &bioControl);
    BIO_meth_set_create(method, &bioCreate);
    BIO_meth_set_destroy(method, &bioDestroy);
    return method;
}

// Made once, kept for the life of the process. Retried on a later call if
// memory ran out the first time.
BIO_METHOD* socketMethod() {
    static std::mutex mutex;
    static BIO_METHOD* method = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!method) method = makeSocketMethod();
    return method;
}

// ---------------------------------------------------------------------------
// Failures

void setReason(TlsFailure* failure, int code, const char* format, const char* detail = "") {
    failure->code = code;
    std::snprintf(failure->reason, sizeof failure->reason, format, detail);
}

// Takes the TLS library's error queue of this thread: the reason text of
// the first error, whether memory ran out, and the first reason code.
struct QueuedErrors {
    unsigned long first = 0;
    bool outOfMemory = false;
};

QueuedErrors takeErrors() {
    QueuedErrors errors;
    unsigned long error;
    while ((error = ERR_get_error()) != 0) {
        if (!errors.first) errors.first = error;
        // A set-up the TLS library makes once, on first use (a thread's
        // random generator, say), fails only when memory runs out: it is
        // reported as such.
        const int reason = ERR_GET_REASON(error) & ~ERR_RFLAG_FATAL;
        if (reason == (ERR_R_MALLOC_FAILURE & ~ERR_RFLAG_FATAL) ||
            reason == (ERR_R_INIT_FAIL & ~ERR_RFLAG_FATAL)) {
            errors.outOfMemory = true;
        }
    }
    return errors;
}

const char* reasonText(unsigned long error) {
    const char* text = error ? ERR_reason_error_string(error) : nullptr;
    return text ? text : "unknown error";
}

bool isExpiry(long result) {
    return result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID ||
           result == X509_V_ERR_CRL_HAS_EXPIRED || result == X509_V_ERR_CRL_NOT_YET_VALID;
}

// Fills `failure` for a step that failed with `sslError`; answers the status
// of the step (kTlsTruncated, kTlsClosed or an errno value). `errnoAfter` is
// errno right after the call. Called with the connection's lock held.
int describeFailure(TlsConnection& connection, int sslError, int errnoAfter, bool handshake,
                    TlsFailure* failure) {
    QueuedErrors errors = takeErrors();
    const long verified = SSL_get_verify_result(connection.ssl);
    if (sslError == SSL_ERROR_ZERO_RETURN) {
        if (handshake) {
            connection.fatal = true;
            setReason(failure, ECONNRESET,
                      "The peer closed the connection during the TLS handshake");
            return ECONNRESET;
        }
        setReason(failure, ECONNRESET, "The peer closed the connection");
        return kTlsClosed;
    }
    connection.fatal = true;
    if (errors.outOfMemory || errnoAfter == ENOMEM) {
        setReason(failure, ENOMEM, "Out of memory");
        return ENOMEM;
    }
    if (verified != X509_V_OK) {
        setReason(failure, isExpiry(verified) ? EKEYEXPIRED : EKEYREJECTED,
                  "The peer's certificate did not verify: %s",
                  X509_verify_cert_error_string(verified));
        return failure->code;
    }
    const int reason = errors.first ? ERR_GET_REASON(errors.first) : 0;
    if (ERR_GET_LIB(errors.first) == ERR_LIB_SSL &&
        reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        setReason(failure, ENOKEY, "The peer showed no certificate, and one is required");
        return ENOKEY;
    }
    if ((ERR_GET_LIB(errors.first) == ERR_LIB_SSL &&
         reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (sslError == SSL_ERROR_SYSCALL && !errors.first && connection.eof)) {
        if (handshake) {
            setReason(failure, ECONNRESET,
                      "The peer closed the connection during the TLS handshake");
            return ECONNRESET;
        }
        setReason(failure, ECONNABORTED,
                  "The connection ended without the TLS close notification: what was sent may be "
                  "cut short");
        return kTlsTruncated;
    }
    if (sslError == SSL_ERROR_SYSCALL && !errors.first) {
        const int code =
            connection.lastErrno ? connection.lastErrno : (errnoAfter ? errnoAfter : EIO);
        if (code == ECONNRESET || code == EPIPE) {
            setReason(failure, ECONNRESET,
                      handshake ? "The peer closed the connection during the TLS handshake"
                                : "The peer closed the connection");
            return ECONNRESET;
        }
        failure->code = code;
        NetLine text;
        text.errorText(code);
        std::snprintf(failure->reason, sizeof failure->reason, "%s", text.c_str());
        return code;
    }
    setReason(failure, EPROTO, handshake ? "The TLS handshake failed: %s" : "TLS failed: %s",
              reasonText(errors.first));
    return EPROTO;
}

// One call on the TLS state, under the connection's lock.
template <class Call>
int callTls(TlsConnection& connection, Call call, int* sslError, int* errnoAfter) {
    ERR_clear_error();
    errno = 0;
    connection.lastErrno = 0;
    const int result = call(connection.ssl);
    *errnoAfter = errno;
    *sslError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, result);
    return result;
}

bool isIpAddress(const char* name) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, name, address) == 1 || ::inet_pton(AF_INET6, name, address) == 1;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* connection = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
    if (!connection || !connection->context || connection->sessionKey.empty()) return 0;
    TlsContextState& context = *connection->context;
    // The context keeps a copy of its own: the session handed in stays the
    // connection's, which goes on changing it (a later ticket replaces it),
    // and a session is never shared by two connections.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) {
        ERR_clear_error();
        return 0;
    }
    try {
        std::lock_guard<std::mutex> lock(context.sessionsMutex);
        auto found = context.sessions.find(connection->sessionKey);
        if (found != context.sessions.end()) {
            SSL_SESSION_free(found->second);
            found->second = copy;
            return 0;
        }
        if (context.sessions.size() >= kMaxSessions) {
            SSL_SESSION_free(context.sessions.begin()->second);
            context.sessions.erase(context.sessions.begin());
        }
        context.sessions.emplace(connection->sessionKey, copy);
    } catch (const std::bad_alloc&) {
        // Not remembered: the next connection makes a full handshake.
        SSL_SESSION_free(copy);
    }
    return 0;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* argument) {
    auto* context = static_cast<TlsContextState*>(argument);
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength,
                              reinterpret_cast<const unsigned char*>(context->alpn.data()),
                              static_cast<unsigned int>(context->alpn.size()), in,
                              inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// ---------------------------------------------------------------------------
// Loading the settings

// "WARN: Could not <what> <path>. <why>" logged with `code`.
void reportLoad(int code, const char* what, const std::string& path, const char* why,
                const char* detail = nullptr) {
    if (code == ENOMEM) {
        NetLine sentence;
        sentence << "Could not " << what;
        if (!path.empty()) sentence << " " << path;
        reportOutOfMemory(sentence.c_str());
        return;
    }
    NetLine line;
    line << "WARN: Could not " << what;
    if (!path.empty()) line << " " << path;
    line << ". " << why;
    if (detail) line << " (" << detail << ")";
    ReportNetFailure(code, line);
}

// 0 when `path` can be read (a directory: listed), else its errno.
int readable(const std::string& path, bool directory) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (directory != S_ISDIR(info.st_mode)) return directory ? ENOTDIR : EISDIR;
    if (::access(path.c_str(), directory ? (R_OK | X_OK) : R_OK) != 0) return errno;
    return 0;
}

bool checkReadable(const char* what, const std::string& path, bool directory) {
    const int code = readable(path, directory);
    if (code == 0) return true;
    NetLine why;
    why.errorText(code);
    reportLoad(code, what, path, why.c_str());
    return false;
}

struct PasswordSource {
    const std::string* password;
    bool asked;
};

int givePassword(char* buffer, int size, int, void* data) {
    auto* source = static_cast<PasswordSource*>(data);
    source->asked = true;
    const std::string& password = *source->password;
    if (password.empty() || password.size() > static_cast<std::size_t>(size)) return 0;
    std::memcpy(buffer, password.data(), password.size());
    return static_cast<int>(password.size());
}

bool appendAlpn(std::string& wire, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.empty() || name.size() > 255) return false;
        wire.push_back(static_cast<char>(name.size()));
        wire += name;
    }
    return true;
}

void warmCertificates(SSL_CTX* ctx) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            X509_check_purpose(certificate, -1, 0);
        }
    }
    if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            X509_check_purpose(sk_X509_value(chain, i), -1, 0);
        }
    }
    ERR_clear_error();
}

}  // namespace

std::shared_ptr<TlsContextState> MakeTlsContext(bool server, const TlsOptions& options) {
    std::shared_ptr<TlsContextState> state;
    try {
        state = std::make_shared<TlsContextState>();
    } catch (const std::bad_alloc&) {
        reportOutOfMemory("Could not make the TLS context");
        return nullptr;
    }
    state->server = server;
    if (server && (options.certificateFile.empty() || options.keyFile.empty())) {
        reportLoad(EINVAL, "make the TLS server context", "",
                   "A server needs a certificate file and a key file");
        return nullptr;
    }
    if (options.certificateFile.empty() != options.keyFile.empty()) {
        reportLoad(EINVAL, "make the TLS context", "",
                   "A certificate needs its key, and a key its certificate");
        return nullptr;
    }
    if (options.minVersion != TlsOptions::TLS_1_2 && options.minVersion != TlsOptions::TLS_1_3) {
        reportLoad(EINVAL, "make the TLS context", "",
                   "The lowest version is neither TLS 1.2 nor 1.3");
        return nullptr;
    }
    try {
        if (!appendAlpn(state->alpn, options.alpnProtocols)) {
            reportLoad(EINVAL, "make the TLS context", "",
                       "An ALPN protocol name is empty or longer than 255 bytes");
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        reportOutOfMemory("Could not make the TLS context");
        return nullptr;
    }
    ERR_clear_error();
    state->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!state->ctx) {
        takeErrors();
        reportOutOfMemory("Could not make the TLS context");
        return nullptr;
    }
    SSL_CTX* ctx = state->ctx;
    auto failedToLoad = [&](const char* what, const std::string& path, int code, const char* why) {
        QueuedErrors errors = takeErrors();
        if (errors.outOfMemory) code = ENOMEM;
        reportLoad(code, what, path, why, errors.first ? reasonText(errors.first) : nullptr);
        return std::shared_ptr<TlsContextState>();
    };
    // Loads the PEM file (or directory) at `path` with `load`, which answers
    // 1 when it loaded; false when it is not readable or did not load, with
    // the line said.
    auto loadPem = [&](const char* what, const std::string& path, bool directory, const char* why,
                       auto load) {
        if (!checkReadable(what, path, directory)) return false;
        if (load(path.c_str()) == 1) return true;
        failedToLoad(what, path, EPROTO, why);
        return false;
    };
    SSL_CTX_set_min_proto_version(ctx, options.minVersion);
    // Renegotiation is refused: nothing here needs it, and it has been the
    // way in of more than one attack.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Up to four records per read where they have arrived, rather than one
    // system call for each record's header and another for its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 4 * SSL3_RT_MAX_PLAIN_LENGTH + 4 * 512);

    if (!options.cipherList.empty() &&
        SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str()) != 1) {
        return failedToLoad("set the TLS 1.2 ciphers", options.cipherList, EINVAL,
                            "No cipher of the list is known");
    }
    if (!options.cipherSuites.empty() &&
        SSL_CTX_set_ciphersuites(ctx, options.cipherSuites.c_str()) != 1) {
        return failedToLoad("set the TLS 1.3 cipher suites", options.cipherSuites, EINVAL,
                            "No cipher suite of the list is known");
    }

    // What is trusted. A server that asks for no client certificate and is
    // given no CA trusts nothing: otherwise it would search the system's
    // store, on every handshake, for the issuers of its own chain, which its
    // certificate file gives.
    const bool trusting = !server || options.requirePeerCertificate || !options.caFile.empty() ||
                          !options.caDirectory.empty();
    if (!trusting) {
        SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    } else if (options.caFile.empty() && options.caDirectory.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return failedToLoad("load the system's trusted certificates", "", EPROTO,
                                "The trust store does not load");
        }
    } else {
        if (!options.caFile.empty() &&
            !loadPem("load the trusted certificates", options.caFile, false,
                     "The file holds no PEM certificate",
                     [ctx](const char* file) { return SSL_CTX_load_verify_file(ctx, file); })) {
            return nullptr;
        }
        if (!options.caDirectory.empty() &&
            !loadPem("load the trusted certificates of", options.caDirectory, true,
                     "The directory does not load",
                     [ctx](const char* dir) { return SSL_CTX_load_verify_dir(ctx, dir); })) {
            return nullptr;
        }
    }

    // Who this side is.
    if (!options.certificateFile.empty()) {
        if (!loadPem("load the TLS certificate chain", options.certificateFile, false,
                     "The file holds no PEM certificate", [ctx](const char* file) {
                         return SSL_CTX_use_certificate_chain_file(ctx, file);
                     })) {
            return nullptr;
        }
        if (!checkReadable("load the TLS private key", options.keyFile, false)) return nullptr;
        // The password goes straight from the caller's string to the TLS
        // library, which wipes its own copy; none is kept here.
        PasswordSource source = {&options.keyPassword, false};
        SSL_CTX_set_default_passwd_cb(ctx, &givePassword);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, &source);
        const int loaded =
            SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_default_passwd_cb(ctx, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (loaded != 1) {
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_X509 &&
                ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH) {
                return failedToLoad("load the TLS private key", options.keyFile, EINVAL,
                                    "The key does not belong to the certificate");
            }
            if (source.asked) {
                return failedToLoad("load the TLS private key", options.keyFile, EKEYREJECTED,
                                    options.keyPassword.empty()
                                        ? "The key is encrypted, and no password was given"
                                        : "The password does not open the key");
            }
            return failedToLoad("load the TLS private key", options.keyFile, EPROTO,
                                "The file holds no PEM private key");
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            return failedToLoad("load the TLS private key", options.keyFile, EINVAL,
                                "The key does not belong to the certificate");
        }
    }

    // A certificate caches what its extensions say the first time it takes
    // part in a verification, and the TLS library reads that cache without
    // its lock: filled here, before any connection shares the context, no
    // handshake writes to a certificate that another one reads.
    warmCertificates(ctx);

    // What is asked of the peer.
    if (server) {
        SSL_CTX_set_verify(ctx,
                           options.requirePeerCertificate
                               ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                               : SSL_VERIFY_NONE,
                           nullptr);
        static const unsigned char kSessionContext[] = "zolvi.base";
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
        if (!state->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, state.get());
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (options.resumeSessions) {
            SSL_CTX_set_session_cache_mode(
                ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
            SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
        } else {
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
        if (!state->alpn.empty() &&
            SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(state->alpn.data()),
                                    static_cast<unsigned int>(state->alpn.size())) != 0) {
            return failedToLoad("set the ALPN protocols", "", ENOMEM, "Out of memory");
        }
    }
    ERR_clear_error();
    return state;
}

bool IsServerContext(const TlsContextState& context) { return context.server; }

namespace {

// Makes the connection's SSL object over `descriptor`, reading and writing
// through the socket BIO; false (with the reason) when memory runs out.
bool attachSsl(TlsConnection& connection, int descriptor, TlsFailure* failure) {
    connection.descriptor = descriptor;
    ERR_clear_error();
    BIO_METHOD* method = socketMethod();
    connection.ssl = method ? SSL_new(connection.context->ctx) : nullptr;
    BIO* bio = connection.ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        takeErrors();
        setReason(failure, ENOMEM, "Out of memory");
        return false;
    }
    BIO_set_data(bio, &connection);
    SSL_set_bio(connection.ssl, bio, bio);
    SSL_set_app_data(connection.ssl, &connection);
    return true;
}

}  // namespace

TlsConnectionPtr StartTls(const std::shared_ptr<TlsContextState>& context, int descriptor,
                          const char* serverName, const char* sessionKey, int timeoutMs,
                          TlsFailure* failure) {
    TlsConnectionPtr connection;
    try {
        connection.reset(new TlsConnection);
        connection->context = context;
        if (!context->server && sessionKey) connection->sessionKey = sessionKey;
    } catch (const std::bad_alloc&) {
        setReason(failure, ENOMEM, "Out of memory");
        return nullptr;
    }
    if (!attachSsl(*connection, descriptor, failure)) return nullptr;
    SSL* ssl = connection->ssl;
    if (context->server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        if (std::strlen(serverName) > 255) {
            setReason(failure, EINVAL, "The server name is longer than 255 bytes");
            return nullptr;
        }
        // With a name of valid length these only fail when memory runs out.
        bool named;
        if (isIpAddress(serverName)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set1_host(ssl, serverName) == 1 &&
                    SSL_set_tlsext_host_name(ssl, serverName) == 1;
        }
        if (!named) {
            takeErrors();
            setReason(failure, ENOMEM, "Out of memory");
            return nullptr;
        }
        if (!connection->sessionKey.empty()) {
            std::lock_guard<std::mutex> lock(context->sessionsMutex);
            // Each session is offered once: a TLS 1.3 ticket is meant for one
            // resumption, and a session shared by connections running at the
            // same time would be changed under them. The connection brings
            // a fresh one.
            auto found = context->sessions.find(connection->sessionKey);
            if (found != context->sessions.end()) {
                SSL_set_session(ssl, found->second);
                SSL_SESSION_free(found->second);
                context->sessions.erase(found);
            }
        }
    }
    const long long start = timeoutMs > 0 ? MonotonicMs() : 0;
    for (;;) {
        int sslError, errnoAfter, result;
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            result = callTls(
                *connection, [](SSL* s) { return SSL_do_handshake(s); }, &sslError, &errnoAfter);
            if (result == 1) {
                connection->established = true;
                break;
            }
            if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
                describeFailure(*connection, sslError, errnoAfter, true, failure);
                return nullptr;
            }
        }
        if (timeoutMs == 0) {
            setReason(failure, EAGAIN, "The TLS handshake would have to wait");
            return nullptr;
        }
        const int waited =
            WaitUntilReady(descriptor, sslError == SSL_ERROR_WANT_WRITE, timeoutMs, start);
        if (waited != 0) {
            failure->code = waited;
            NetLine text;
            text.errorText(waited);
            std::snprintf(failure->reason, sizeof failure->reason, "%s during the TLS handshake",
                          text.c_str());
            return nullptr;
        }
    }
    ERR_clear_error();
    return connection;
}

namespace {

int transferStep(TlsConnection& connection, bool sending, void* data, std::size_t size,
                 int timeoutMs, std::size_t* moved, TlsFailure* failure) {
    *moved = 0;
    const long long start = timeoutMs > 0 ? MonotonicMs() : 0;
    for (;;) {
        int sslError, errnoAfter;
        {
            std::lock_guard<std::mutex> lock(connection.mutex);
            if (connection.fatal || connection.notified) {
                setReason(failure, ENOTCONN, "The socket is not open");
                return ENOTCONN;
            }
            const int result = callTls(
                connection,
                [&](SSL* s) {
                    return sending ? SSL_write_ex(s, data, size, moved)
                                   : SSL_read_ex(s, data, size, moved);
                },
                &sslError, &errnoAfter);
            if (result == 1) return 0;
            if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
                *moved = 0;
                return describeFailure(connection, sslError, errnoAfter, false, failure);
            }
        }
        *moved = 0;
        if (timeoutMs == 0) {
            connection.wantedWrite = sslError == SSL_ERROR_WANT_WRITE;
            setReason(failure, EAGAIN, "%s", "Resource temporarily unavailable");
            return EAGAIN;
        }
        const int waited = WaitUntilReady(connection.descriptor, sslError == SSL_ERROR_WANT_WRITE,
                                          timeoutMs, start);
        if (waited != 0) {
            failure->code = waited;
            NetLine text;
            text.errorText(waited);
            std::snprintf(failure->reason, sizeof failure->reason, "%s", text.c_str());
            return waited;
        }
    }
}

}  // namespace

int TlsSendSome(TlsConnection& connection, const void* data, std::size_t size, int timeoutMs,
                std::size_t* sent, TlsFailure* failure) {
    return transferStep(connection, true, const_cast<void*>(data), size, timeoutMs, sent, failure);
}

int TlsReceiveSome(TlsConnection& connection, void* data, std::size_t size, int timeoutMs,
                   std::size_t* received, TlsFailure* failure) {
    return transferStep(connection, false, data, size, timeoutMs, received, failure);
}

void TlsCloseNotify(TlsConnection& connection) noexcept {
    const int savedErrno = errno;
    struct RestoreErrno {
        int value;
        ~RestoreErrno() { errno = value; }
    } restore{savedErrno};
    // A call blocked on the connection in another thread holds the lock: the
    // close that follows ends it, without a notification (the connection is
    // being cut, not ended in order).
    std::unique_lock<std::mutex> lock(connection.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (!connection.established || connection.fatal || connection.notified) return;
    connection.notified = true;
    // One attempt that never waits: the notification goes out unless the
    // connection's send buffer is full, and the peer's answer is not awaited.
    ERR_clear_error();
    connection.neverWait = true;
    SSL_shutdown(connection.ssl);
    ERR_clear_error();
    // Bytes that arrived unread (the session tickets a TLS 1.3 server sends
    // after the handshake, to a client that only writes) would make the
    // system answer the close with a reset, and the peer could lose the end
    // of what it was sent. What has arrived is read and dropped first.
    char sink[16384];
    auto dropWhatArrived = [&connection, &sink]() {
        bool any = false;
        for (int pieces = 0; pieces < 256; ++pieces) {
            const ssize_t n = ::recv(connection.descriptor, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) connection.eof = true;
            break;
        }
        return any;
    };
    if (dropWhatArrived() || connection.eof) return;
    // A TLS 1.3 client that has only written may close before the server's
    // tickets have even been sent: they would then reach a closed socket,
    // and the reset that answers them can take from the server what this
    // client sent it. So such a client waits a little for them (or for the
    // server's end) before it closes.
    if (SSL_is_server(connection.ssl) || SSL_version(connection.ssl) != TLS1_3_VERSION) return;
    SSL_SESSION* session = SSL_get0_session(connection.ssl);
    if (session && SSL_SESSION_is_resumable(session)) return;  // tickets already read
    const std::int64_t deadline = detail::MonotonicNanos() + kTicketWaitMs * 1000000LL;
    for (;;) {
        const std::int64_t left = (deadline - detail::MonotonicNanos()) / 1000000;
        if (left <= 0) return;
        pollfd ready = {connection.descriptor, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        dropWhatArrived();
        return;
    }
}

TlsConnectionPtr PrepareTls(const std::shared_ptr<TlsContextState>& context, int descriptor,
                            TlsFailure* failure) {
    TlsConnectionPtr connection(new (std::nothrow) TlsConnection);
    if (!connection) {
        setReason(failure, ENOMEM, "Out of memory");
        return nullptr;
    }
    connection->context = context;
    if (!attachSsl(*connection, descriptor, failure)) return nullptr;
    SSL_set_mode(connection->ssl, SSL_MODE_RELEASE_BUFFERS);
    // The records of one read fill the event loop's buffer without a read
    // ahead; an idle connection then holds no buffer at all.
    SSL_set_read_ahead(connection->ssl, 0);
    if (context->server) {
        SSL_set_accept_state(connection->ssl);
    } else {
        SSL_set_connect_state(connection->ssl);
    }
    return connection;
}

int TlsHandshakeStep(TlsConnection& connection, bool* wantsWrite, TlsFailure* failure) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    int sslError, errnoAfter;
    const int result = callTls(
        connection, [](SSL* s) { return SSL_do_handshake(s); }, &sslError, &errnoAfter);
    if (result == 1) {
        connection.established = true;
        ERR_clear_error();
        return 0;
    }
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        *wantsWrite = sslError == SSL_ERROR_WANT_WRITE;
        return EAGAIN;
    }
    return describeFailure(connection, sslError, errnoAfter, true, failure);
}

bool TlsLastWantedWrite(TlsConnection& connection) { return connection.wantedWrite; }

bool TlsHasPending(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    return SSL_has_pending(connection.ssl) == 1;
}

std::string TlsVersionOf(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    return SSL_get_version(connection.ssl);
}

std::string TlsCipherOf(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(connection.ssl);
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

std::string TlsAlpnOf(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection.ssl, &name, &length);
    return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

std::string TlsPeerSubjectOf(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    X509* certificate = SSL_get0_peer_certificate(connection.ssl);
    if (!certificate) return std::string();
    BIO* text = BIO_new(BIO_s_mem());
    if (!text) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    std::string subject;
    if (X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(text, &data);
        if (data && length > 0) subject.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(text);
    ERR_clear_error();
    return subject;
}

bool TlsResumed(TlsConnection& connection) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    return SSL_session_reused(connection.ssl) == 1;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
