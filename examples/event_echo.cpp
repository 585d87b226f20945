// zolvi_event_echo: a server of the typed wire format on EventServer. Every
// value a client sends as a length-prefixed string (what StreamSocket's
// `stream << text` writes) comes back to it, decoded and encoded again;
// a client may pipeline as many as it likes.
//
//   zolvi_event_echo [--threads <n>] [--idle <ms>] <port>
//
// Prints "listening on port <n>" and serves until standard input ends (or a
// line "quit" is read), then stops and prints how many values it echoed.
// Exit status 0, 1 when it cannot listen, 2 for a wrong command line.
#include <zolvi/base.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

using namespace zolvi::base;

namespace {

class TypedEcho : public EventHandler {
  public:
    void onData(EventConnection& connection, EventBuffer& input) override {
        // Every whole value is answered; a value still arriving stays in
        // the input for the next call.
        for (;;) {
            TypedReader reader(connection, input);
            std::string value;
            if (!(reader >> value)) return;
            reader.commit();
            TypedWriter(connection) << value;
            echoed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::atomic<unsigned long long> echoed{0};

  protected:
    ~TypedEcho() override = default;
};

}  // namespace

int main(int argc, char** argv) {
    EventServerOptions options;
    int first = 1;
    while (first + 1 < argc && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "--threads") == 0) {
            options.threads = static_cast<unsigned int>(std::atoi(argv[first + 1]));
        } else if (std::strcmp(argv[first], "--idle") == 0) {
            options.idleTimeoutMs = std::atoi(argv[first + 1]);
        } else {
            break;
        }
        first += 2;
    }
    if (first + 1 != argc) {
        std::cerr << "usage: zolvi_event_echo [--threads <n>] [--idle <ms>] <port>\n";
        return 2;
    }
    ref_ptr<TypedEcho> handler = new TypedEcho;
    ref_ptr<EventServer> server = new EventServer;
    if (!server->serve(std::atoi(argv[first]), handler.get(), options)) {
        std::cerr << "zolvi_event_echo: cannot listen: " << Error::LastMessage() << std::endl;
        return 1;
    }
    std::cout << "listening on port " << server->getLocalPort() << " with "
              << server->getThreadCount() << " event threads" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    server->stop();
    std::cout << "echoed " << handler->echoed.load() << " values" << std::endl;
    return 0;
}
