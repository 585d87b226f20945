// zolvi_file_sender: sends one file to a zolvi_file_receiver over TCP, in
// the clear or over TLS.
//
//   zolvi_file_sender [--tls] [--tls-ca <ca.pem>] [--tls-name <name>] <host> <port> <file>
//
// Connects to <host>:<port> and sends the file with FileSocket::send, in
// blocks of 1 MiB. With --tls (or --tls-ca) the connection is TLS: the
// receiver's certificate must be signed by a CA of <ca.pem> (without
// --tls-ca: by one the system trusts) and name <host> (or <name>, with
// --tls-name), else nothing is sent. Exit status 0 when every block went
// out, 1 on failure (with a message on standard error), 2 for a wrong
// command line.
#include <zolvi/base.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

using namespace zolvi::base;

namespace {

// Bounds the connect and every later transfer.
const int kTimeoutMs = 30000;

void usage(std::ostream& out) {
    out << "usage: zolvi_file_sender [--tls] [--tls-ca <ca.pem>] [--tls-name <name>] <host> <port> "
           "<file>\n"
           "Sends <file> to a zolvi_file_receiver listening on <host>:<port>.\n"
           "  --tls              use TLS; the receiver's certificate must verify\n"
           "  --tls-ca <ca.pem>  use TLS, trusting the CA certificates of <ca.pem>\n"
           "  --tls-name <name>  the name the receiver's certificate must carry\n"
           "                     (default: <host>)\n";
}

int failure(const std::string& why) {
    std::cerr << "zolvi_file_sender: " << why << std::endl;
    return 1;
}

// A port from 1 to 65535 written in decimal digits only.
bool parsePort(const char* text, unsigned int* port) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 5) {
        return false;
    }
    *port = static_cast<unsigned int>(std::atoi(text));
    return *port >= 1 && *port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ZOLVI_NOTIFY_LEVEL")) setNotifyLevel(WARN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    bool tls = false;
    std::string ca, name;
    int first = 1;
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
        const std::string option = argv[first];
        if (option == "--tls") {
            tls = true;
            first += 1;
        } else if ((option == "--tls-ca" || option == "--tls-name") && first + 1 < argc) {
            tls = true;
            (option == "--tls-ca" ? ca : name) = argv[first + 1];
            first += 2;
        } else {
            usage(std::cerr);
            return 2;
        }
    }
    unsigned int port = 0;
    if (argc - first != 3) {
        usage(std::cerr);
        return 2;
    }
    if (!parsePort(argv[first + 1], &port)) {
        std::cerr << "zolvi_file_sender: '" << argv[first + 1] << "' is not a port (1 to 65535)\n";
        usage(std::cerr);
        return 2;
    }
    const std::string host = argv[first], path = argv[first + 2];
    if (name.empty()) name = host;

    // The TLS settings, made before anything is opened: a CA file that does
    // not load stops the program here.
    ref_ptr<TlsContext> context;
    if (tls) {
        TlsOptions options;
        options.caFile = ca;
        context = new TlsContext;
        if (!context->create(TlsContext::CLIENT, options)) {
            return failure("cannot use the CA file '" + ca + "': " + Error::LastMessage());
        }
    }

    // Library objects are held by ref_ptr: each one is released, with what
    // it owns, when its last ref_ptr goes, on every return below.
    ref_ptr<File> file = new File;
    if (!file->open(path, File::READ)) return failure("cannot open '" + path + "' for reading");
    if (Path::IsDirectory(path)) return failure("'" + path + "' is a directory");

    // An address that does not resolve is an object without an address.
    ref_ptr<InetAddress> address = new InetAddress(host, port);
    if (address->getIPAddress().empty()) return failure("cannot resolve the host '" + host + "'");
    const std::string peer = address->getIPAddress() + ":" + std::to_string(port);
    ref_ptr<Socket> socket = new Socket;
    if (!socket->create(address.get(), kTimeoutMs)) return failure("cannot make a socket");
    if (!socket->connect()) {
        return failure("cannot connect to " + peer +
                       " (refused, unreachable or timed out: is the receiver running?)");
    }
    // The handshake checks the receiver's certificate against the CA and
    // the name; a receiver that does not prove who it is gets nothing.
    if (context && !socket->startTls(context, name)) {
        return failure("no TLS with " + peer + ": " + Error::LastMessage());
    }

    const unsigned long long size = file->getSize();
    ref_ptr<Time> watch = new Time;
    watch->start();
    ref_ptr<FileSocket> transfer = new FileSocket(socket.get());
    if (!transfer->send(file, 1)) {
        // The library says why: the receiver went away, the file fell short...
        return failure("the transfer to " + peer + " broke off: " + Error::LastMessage());
    }
    const double seconds = watch->stop() / 1e6;

    // The close notification tells the receiver that the end is the end.
    socket->close();
    std::cout << "sent " << size << " bytes of '" << path << "' to " << peer;
    if (context) std::cout << " over " << socket->getTlsVersion();
    std::cout << " in " << std::fixed << std::setprecision(3) << seconds << " s";
    if (seconds > 0) {
        std::cout << " (" << std::setprecision(1) << size / 1048576.0 / seconds << " MiB/s)";
    }
    std::cout << std::endl;
    return 0;
}
