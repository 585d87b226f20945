/// \file
/// \brief TlsContext, the settings shared by the TLS connections of one side.

/// \class zolvi::base::TlsContext
/// \brief The settings shared by the TLS connections of one side (client or
/// server): the certificates trusted, this side's own certificate and key,
/// whether the peer must show a certificate, the lowest TLS version and the
/// ALPN protocols offered.
///
/// A context is made once and shared by every connection of its side
/// (Socket::startTls, ConcurrentServer::setTls); it is never changed after
/// create(), so any number of threads may use it at once.
///
///     ref_ptr<TlsContext> client = new TlsContext;
///     TlsOptions options;
///     options.caFile = "/etc/myapp/ca.pem";          // "" : the system's store
///     if (!client->create(TlsContext::CLIENT, options)) ...;
///     socket->connect();
///     if (!socket->startTls(client, "files.example.org")) ...;   // verified
///
/// Verification is not optional. A client always checks the server's
/// certificate chain against the trusted certificates, its dates, and the
/// name given to startTls (a host name, or an IP address against the
/// certificate's IP entries). A server asks for a client certificate only
/// with requirePeerCertificate (mutual TLS), and then refuses a client that
/// shows none or one that does not verify. There is no setting that turns
/// verification off.
///
/// A client context remembers the sessions its servers hand out (per server
/// name and address, up to 1,024 of them; see TlsOptions::resumeSessions), so the next connection
/// to the same server resumes its session with a shorter handshake (each session serves one
/// resumption, and each connection brings a fresh one); a server context resumes the sessions it
/// handed out.
///
/// create() logs each failure as a WARN line that names the file or setting
/// concerned, and records it in the calling thread's Error:
///
///   | failure                                               | code         |
///   |-------------------------------------------------------|--------------|
///   | create() on a context made already                    | EINVAL       |
///   | a server without a certificate file and a key file,   | EINVAL       |
///   | a certificate without a key (or a key without one),   |              |
///   | an ALPN name empty or longer than 255 bytes, no       |              |
///   | cipher of a list known                                |              |
///   | a file or directory that cannot be read               | its errno    |
///   |                                                       | (ENOENT,...) |
///   | a file whose contents do not load (not PEM, no        | EPROTO       |
///   | certificate in it)                                    |              |
///   | a wrong password, or none, for an encrypted key       | EKEYREJECTED |
///   | a key that does not belong to the certificate         | EINVAL       |
///   | memory ran out                                        | ENOMEM       |
///
/// Such a line reads, for instance, "WARN: Could not load the TLS private key
/// /etc/myapp/key.pem. The password does not open the key". No password, key
/// or session secret ever appears in a line or an Error message.
///
/// Thread safety: create() must finish before the context is used; after
/// that every member may be called from any thread.
///
/// Copies: copying writes Referenced's warning; the copy shares the settings.
#ifndef ZOLVI_BASE_TLSCONTEXT_H
#define ZOLVI_BASE_TLSCONTEXT_H

#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
struct TlsContextState;
}

/// The settings of a TlsContext. Paths name PEM files.
struct ZOLVI_BASE_EXPORT TlsOptions {
    ///@{
    /// The certificates trusted to sign the peer's: a PEM file of one or more
    /// CA certificates, and/or a directory of them in the form `openssl
    /// rehash` gives. Both empty (the default): the system's trust store.
    /// A server that requires no client certificate trusts nothing unless
    /// given these.
    std::string caFile;
    std::string caDirectory;
    ///@}
    ///@{
    /// This side's certificate, followed by the intermediate certificates of
    /// its chain, and its private key. A server needs both; a client only
    /// for a server that asks for a client certificate.
    std::string certificateFile;
    std::string keyFile;
    ///@}
    /// The password of an encrypted key file; empty for a key in the clear.
    /// It is used while create() loads the key and is not kept afterwards.
    std::string keyPassword;
    /// Server only: ask every client for a certificate and refuse one that
    /// shows none (mutual TLS). A client always requires the server's.
    bool requirePeerCertificate = false;
    /// The TLS versions a context can require at least.
    enum Version { TLS_1_2 = 0x0303, TLS_1_3 = 0x0304 };
    /// The lowest version accepted: TLS 1.2 (the default) or TLS 1.3. The
    /// highest one both sides speak is chosen (TLS 1.3 where the peer has
    /// it); older versions are always refused.
    Version minVersion = TLS_1_2;
    /// ALPN protocol names ("h2", "http/1.1", ...) in order of preference;
    /// empty: no ALPN. A client offers them; a server picks the first of its
    /// own list that the client offers and goes on without ALPN when there is
    /// none in common.
    std::vector<std::string> alpnProtocols;
    /// The ciphers allowed, in OpenSSL's notation: `cipherList` for TLS 1.2
    /// ("ECDHE-ECDSA-AES128-GCM-SHA256:..."), `cipherSuites` for TLS 1.3
    /// ("TLS_AES_128_GCM_SHA256:..."). Empty (the default): the TLS library's
    /// own default choice, which has no weak cipher in it.
    ///@{
    std::string cipherList;
    std::string cipherSuites;
    ///@}
    /// Client only: remember the sessions servers hand out and offer them
    /// again, for a shorter handshake with the same server (true, the
    /// default); false makes every handshake a full one.
    bool resumeSessions = true;
};

class ZOLVI_BASE_EXPORT TlsContext : public Referenced {
  public:
    /// The side of the connections a context serves.
    enum Side { CLIENT, SERVER };

    ///@{
    /// Not yet made: startTls refuses it until create() succeeds.
    TlsContext();
    TlsContext(const TlsContext& other);
    TlsContext& operator=(const TlsContext& other);
    ///@}

    /// Makes the context for `side` with `options`: loads the trusted
    /// certificates, this side's chain and key, and checks that they belong
    /// together. Does not block beyond reading the files. True when made;
    /// false with the line and the code of the table above, the context
    /// left not made (a second create() is refused and changes nothing).
    bool create(Side side, const TlsOptions& options);

    /// Whether create() succeeded.
    bool isCreated() const;
    /// The side given to create(); CLIENT before.
    Side getSide() const;

  protected:
    ~TlsContext() override;

  private:
    friend class Socket;
    friend class EventServer;

    std::shared_ptr<detail::TlsContextState> _state;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_TLSCONTEXT_H
