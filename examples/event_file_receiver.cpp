// zolvi_event_file_receiver: receives files from any number of
// zolvi_file_sender programs at once, on a few event threads (EventServer),
// without a thread per sender.
//
//   zolvi_event_file_receiver [--count <n>] <port> <output-directory>
//
// Each connection brings one file in FileSocket's blocks: a header of the
// file size (8 bytes), the block size (4), the block number (8) and the data
// length (4), all big-endian, then the data. The file of connection k is
// written to <output-directory>/received-<k>. Prints "listening on port
// <n>", then one line per file; with --count, stops after n files, else at
// the end of standard input. Exit status 0 when every file arrived whole, 1
// otherwise, 2 for a wrong command line.
#include <zolvi/base.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

using namespace zolvi::base;

namespace {

// One file on its way in.
struct Incoming {
    std::FILE* out = nullptr;
    std::string path;
    unsigned long long size = 0;
    unsigned long long written = 0;
    long long nextBlock = 0;
};

class FileReceiver : public EventHandler {
  public:
    explicit FileReceiver(std::string directory) : _directory(std::move(directory)) {}

    void onOpened(EventConnection& connection) override {
        auto* file = new Incoming;
        file->path = _directory + "/received-" + std::to_string(_next.fetch_add(1));
        file->out = std::fopen(file->path.c_str(), "wb");
        connection.setUserData(file);
        if (!file->out) connection.abort();
    }

    void onData(EventConnection& connection, EventBuffer& input) override {
        auto* file = static_cast<Incoming*>(connection.getUserData());
        for (;;) {
            TypedReader reader(connection, input);
            unsigned long long fileSize;
            unsigned int blockSize, length;
            long long block;
            if (!(reader >> fileSize >> blockSize >> block >> length)) return;
            // The data follows the header; a block is taken whole.
            if (length > blockSize || length > (64u << 20) || block != file->nextBlock) {
                std::cerr << "refused block " << block << " of " << connection.getPeerEndpoint()
                          << std::endl;
                connection.closeFor(EventCloseReason::REFUSED_INPUT);
                return;
            }
            if (input.size() < 24 + static_cast<std::size_t>(length)) return;
            reader.commit();
            if (std::fwrite(input.data(), 1, length, file->out) != length) {
                connection.abort();
                return;
            }
            input.consume(length);
            file->size = fileSize;
            file->written += length;
            ++file->nextBlock;
            if (length < blockSize) {
                // The last block: the file is whole when its size is.
                finish(connection, file, file->written == fileSize);
                connection.close();
                return;
            }
        }
    }

    void onClosed(EventConnection& connection, EventCloseReason, int) override {
        auto* file = static_cast<Incoming*>(connection.getUserData());
        if (file && file->out) finish(connection, file, false);
        delete file;
    }

    std::atomic<int> good{0};
    std::atomic<int> bad{0};

  protected:
    ~FileReceiver() override = default;

  private:
    void finish(EventConnection& connection, Incoming* file, bool whole) {
        std::fclose(file->out);
        file->out = nullptr;
        std::lock_guard<std::mutex> lock(_printing);
        if (whole) {
            ++good;
            std::cout << "received " << file->written << " bytes from "
                      << connection.getPeerEndpoint() << " into '" << file->path << "'"
                      << std::endl;
        } else {
            ++bad;
            std::remove(file->path.c_str());
            std::cerr << "incomplete file from " << connection.getPeerEndpoint() << std::endl;
        }
    }

    std::string _directory;
    std::atomic<int> _next{0};
    std::mutex _printing;
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int count = -1;
    if (argc > 2 && std::strcmp(argv[1], "--count") == 0) {
        count = std::atoi(argv[2]);
        first = 3;
    }
    if (first + 2 != argc) {
        std::cerr << "usage: zolvi_event_file_receiver [--count <n>] <port> <output-directory>\n";
        return 2;
    }
    ref_ptr<FileReceiver> receiver = new FileReceiver(argv[first + 1]);
    ref_ptr<EventServer> server = new EventServer;
    if (!server->serve(std::atoi(argv[first]), receiver.get())) {
        std::cerr << "zolvi_event_file_receiver: cannot listen: " << Error::LastMessage()
                  << std::endl;
        return 1;
    }
    std::cout << "listening on port " << server->getLocalPort() << std::endl;
    if (count >= 0) {
        while (receiver->good.load() + receiver->bad.load() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    server->stop();
    return receiver->bad.load() == 0 ? 0 : 1;
}
