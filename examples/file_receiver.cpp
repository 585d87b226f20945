// zolvi_file_receiver: receives one file from a zolvi_file_sender over TCP,
// in the clear or over TLS.
//
//   zolvi_file_receiver [--bind <address>] [--tls-cert <cert.pem> --tls-key <key.pem>]
//                       <port> <output-file>
//
// With --tls-cert and --tls-key the receiver speaks TLS only, proving who it
// is with the certificate (its chain, PEM) and its key. A key protected by a
// password takes it from the environment variable ZOLVI_TLS_KEY_PASSWORD.
// A sender that does not complete the handshake within 30 s is refused.
//
// Listens on <port> (every local address, or only <address>; port 0 lets the
// system pick one), prints "listening on port <n>", accepts one connection
// and receives the file with FileSocket::receive into <output-file>, which
// is created or emptied first. Prints the size and the throughput. Exit
// status 0 when the whole file arrived, 1 on failure (with a message on
// standard error; an incomplete output file is removed), 2 for a wrong
// command line.
#include <zolvi/base.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

using namespace zolvi::base;

namespace {

void usage(std::ostream& out) {
    out << "usage: zolvi_file_receiver [--bind <address>] [--tls-cert <cert.pem> --tls-key "
           "<key.pem>] <port> <output-file>\n"
           "Receives one file from zolvi_file_sender on <port> (0: any free port)\n"
           "and writes it to <output-file>.\n"
           "  --tls-cert <cert.pem>  use TLS with this certificate chain\n"
           "  --tls-key <key.pem>    and this private key (its password, if any, in\n"
           "                         ZOLVI_TLS_KEY_PASSWORD)\n";
}

int failure(const std::string& why) {
    std::cerr << "zolvi_file_receiver: " << why << std::endl;
    return 1;
}

// A port from 0 to 65535 written in decimal digits only.
bool parsePort(const char* text, unsigned int* port) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 5) {
        return false;
    }
    *port = static_cast<unsigned int>(std::atoi(text));
    return *port <= 65535;
}

// Bounds the TLS handshake of the connection accepted.
const int kHandshakeTimeoutMs = 30000;

// Receives into `output` over one connection accepted on `listener`, through
// TLS with `context` when there is one.
int receive(ServerSocket* listener, const std::string& output, const ref_ptr<TlsContext>& context) {
    // Opened before anything arrives, so that an output that cannot be
    // written is reported at once. What a failed transfer wrote is removed.
    ref_ptr<File> file = new File;
    if (!file->open(output, File::WRITE | File::CREATE | File::TRUNCATE)) {
        return failure("cannot write to '" + output + "'");
    }
    std::cout << "listening on port " << listener->getLocalPort() << std::endl;

    // accept() hands out a new Socket with a count of 0: a ref_ptr takes it.
    ref_ptr<Socket> connection = listener->accept();
    if (!connection) {
        file->close();
        File::Remove(output);
        return failure("could not accept a connection");
    }
    const std::string peer = connection->getInetAddress()->getIPAddress();
    listener->close();  // one file, one connection
    if (context) {
        connection->setTimeout(kHandshakeTimeoutMs);
        if (!connection->startTls(context, "")) {
            file->close();
            File::Remove(output);
            return failure("no TLS with " + peer + ": " + Error::LastMessage());
        }
        connection->setTimeout(-1);
    }

    ref_ptr<Time> watch = new Time;
    watch->start();
    ref_ptr<FileSocket> transfer = new FileSocket(connection.get());
    const bool received = transfer->receive(file, 1);
    const double seconds = watch->stop() / 1e6;
    const unsigned long long size = file->getSize();
    if (!received || size != transfer->getFileSize()) {
        file->close();
        File::Remove(output);
        return failure("the transfer from " + peer + " broke off after " + std::to_string(size) +
                       " bytes; removed '" + output + "'");
    }

    std::cout << "received " << size << " bytes from " << peer << " into '" << output << "' in "
              << std::fixed << std::setprecision(3) << seconds << " s";
    if (seconds > 0) {
        std::cout << " (" << std::setprecision(1) << size / 1048576.0 / seconds << " MiB/s)";
    }
    std::cout << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ZOLVI_NOTIFY_LEVEL")) setNotifyLevel(WARN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    std::string bind;  // "": every local address
    std::string cert, key;
    int first = 1;
    while (first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0) {
        const std::string option = argv[first];
        if (option == "--bind") {
            bind = argv[first + 1];
        } else if (option == "--tls-cert") {
            cert = argv[first + 1];
        } else if (option == "--tls-key") {
            key = argv[first + 1];
        } else {
            usage(std::cerr);
            return 2;
        }
        first += 2;
    }
    if (cert.empty() != key.empty()) {
        std::cerr << "zolvi_file_receiver: --tls-cert and --tls-key go together\n";
        usage(std::cerr);
        return 2;
    }
    if (argc - first != 2) {
        usage(std::cerr);
        return 2;
    }
    unsigned int port = 0;
    if (!parsePort(argv[first], &port)) {
        std::cerr << "zolvi_file_receiver: '" << argv[first] << "' is not a port (0 to 65535)\n";
        usage(std::cerr);
        return 2;
    }
    if (!bind.empty() && InetAddress::GetIPAddress(bind).empty()) {
        return failure("cannot resolve the address '" + bind + "'");
    }

    // FileSocket::send moves 1 MiB blocks: a peer that announces a larger
    // one is refused before anything is allocated for it.
    StreamSocket::SetMaxReceiveLength(1048576);

    ref_ptr<TlsContext> context;
    if (!cert.empty()) {
        TlsOptions options;
        options.certificateFile = cert;
        options.keyFile = key;
        if (const char* password = std::getenv("ZOLVI_TLS_KEY_PASSWORD"))
            options.keyPassword = password;
        context = new TlsContext;
        if (!context->create(TlsContext::SERVER, options)) {
            return failure("cannot use the certificate and key: " + Error::LastMessage());
        }
    }

    ref_ptr<ServerSocket> listener = new ServerSocket;
    if (!listener->create(bind, port)) {
        return failure("cannot listen on port " + std::to_string(port) +
                       " (in use, or not permitted)");
    }
    return receive(listener.get(), argv[first + 1], context);
}
