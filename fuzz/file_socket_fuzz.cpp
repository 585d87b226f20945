// file_socket_fuzz: the receiving side of FileSocket against a hostile
// peer.
//
// Input: byte 0 chooses the receiver: even, receive() of a whole file with
// 1 to 4 retries (from bits 1-2); odd, get() of single blocks, each placed
// at the offset its header names, until the transfer is done or the socket
// closed. Bit 3 sets the largest file a receiver accepts to 64 KiB for the
// input (else there is no limit). The rest of the input is what the peer
// sends. Blocks go into one temporary file, emptied for every input and
// removed when the process ends. The receive limit is 1 MiB, so a block
// cannot make the receiver allocate more whatever length the peer announces.
//
// Checked beyond the sanitizers: a receive() that answers true has written
// exactly the file its headers announced (block by block in order, the
// bytes adding up to the size), within the largest file size; get() never
// writes a file beyond that size either.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "zolvi/base/File.h"
#include "zolvi/base/FileSocket.h"
#include "zolvi/base/StreamSocket.h"

namespace {

using zolvi::base::File;
using zolvi::base::FileSocket;
using zolvi::base::ref_ptr;

constexpr unsigned int kReceiveLimit = 1u << 20;
constexpr unsigned long long kMaxFileSize = 64u << 10;

std::string gPath;
volatile unsigned long long gSink;

void removeFile() {
    if (!gPath.empty()) ::unlink(gPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zolvi::fuzz::QuietLog();
    zolvi::base::StreamSocket::SetMaxReceiveLength(kReceiveLimit);
    const char* dir = std::getenv("TMPDIR");
    gPath = std::string(dir && *dir ? dir : "/tmp") + "/zolvi-file-socket-fuzz-" +
            std::to_string(::getpid()) + ".bin";
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const unsigned long long limit = (mode & 8) ? kMaxFileSize : 0;
    FileSocket::SetMaxFileSize(limit);
    zolvi::fuzz::SocketFeed feed(data + 1, size - 1);
    {
        ref_ptr<File> file = new File;
        if (!file->open(gPath, File::READ | File::WRITE | File::CREATE | File::TRUNCATE)) {
            zolvi::fuzz::Fail("the temporary file cannot be opened");
        }
        ref_ptr<FileSocket> receiver = new FileSocket(feed.socket());
        if (mode % 2 == 0) {
            if (receiver->receive(file, 1 + (mode >> 1) % 4)) {
                if (file->getSize() != receiver->getFileSize()) {
                    zolvi::fuzz::Fail("receive() answered true for a file of another size");
                }
                if (limit != 0 && file->getSize() > limit) {
                    zolvi::fuzz::Fail("receive() took a file above the largest size");
                }
            }
        } else {
            // Every block takes at least its 24-byte header or ends the
            // transfer; the bound only guards against one that does neither.
            const std::size_t bound = size / 24 + 2;
            for (std::size_t step = 0; !receiver->done() && !feed.socket()->isClosed(); ++step) {
                if (step > bound) zolvi::fuzz::Fail("a block took no byte and ended nothing");
                const long long block = receiver->get(file);
                if (block != receiver->getBlockNumber()) {
                    zolvi::fuzz::Fail("get() and getBlockNumber() disagree");
                }
            }
        }
        if (limit != 0 && file->getSize() > limit) {
            zolvi::fuzz::Fail("a file grew beyond the largest size");
        }
        gSink = gSink + receiver->getFileSize();
        file->close();
    }
    return 0;
}
