// stream_socket_fuzz: the read side of StreamSocket against a hostile peer.
//
// Input: byte 0 is the length L of a script (at most the rest of the input);
// the next L bytes are the script, one read per byte, taken in turn and
// repeated; everything after the script is what the peer sends. An empty
// script reads every type in a fixed order. Reads go on until the socket is
// closed (every read either takes at least one byte or closes it), then one
// more read checks the closed-socket path. String lengths are checked
// against the receive limit, which is set to 1 MiB so that memory stays
// bounded whatever length the peer announces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/Types.h"

namespace {

using zolvi::base::Archive;
using zolvi::base::ref_ptr;
using zolvi::base::StreamSocket;
using zolvi::base::String16;

constexpr unsigned int kReceiveLimit = 1u << 20;

// Reads a 1-byte size, then up to that many raw bytes, through the Archive
// side of the socket, as an application's object would.
class Record : public zolvi::base::Serializable {
  public:
    void serialize(Archive* archive) const override {
        if (archive) archive->write(_bytes, _size);
    }
    void deserialize(Archive* archive) override {
        if (!archive) return;
        unsigned char size = 0;
        if (archive->read(&size, 1) != 1) return;
        _size = archive->read(_bytes, size % sizeof _bytes);
    }

  private:
    unsigned char _bytes[64] = {};
    unsigned int _size = 0;
};

// Keeps the values read alive, so that no read is optimised away.
volatile std::uint64_t gSink;

template <class T>
void readNumber(StreamSocket& stream) {
    T value{};
    stream >> value;
    gSink = gSink + static_cast<std::uint64_t>(value != T{});
}

void readOne(StreamSocket& stream, zolvi::base::Socket* socket, unsigned int op) {
    switch (op % 18) {
        case 0:
            readNumber<bool>(stream);
            break;
        case 1:
            readNumber<char>(stream);
            break;
        case 2:
            readNumber<unsigned char>(stream);
            break;
        case 3:
            readNumber<short>(stream);
            break;
        case 4:
            readNumber<unsigned short>(stream);
            break;
        case 5:
            readNumber<int>(stream);
            break;
        case 6:
            readNumber<unsigned int>(stream);
            break;
        case 7:
            readNumber<long>(stream);
            break;
        case 8:
            readNumber<unsigned long>(stream);
            break;
        case 9:
            readNumber<long long>(stream);
            break;
        case 10:
            readNumber<unsigned long long>(stream);
            break;
        case 11:
            readNumber<float>(stream);
            break;
        case 12:
            readNumber<double>(stream);
            break;
        case 13: {
            // A failed read leaves the target as it was.
            std::string text = "unchanged";
            stream >> text;
            if (text.size() > kReceiveLimit) zolvi::fuzz::Fail("string beyond the receive limit");
            gSink = gSink + text.size();
            break;
        }
        case 14: {
            String16 text;
            stream >> text;
            if (text.size() * 2 > kReceiveLimit) {
                zolvi::fuzz::Fail("String16 beyond the receive limit");
            }
            gSink = gSink + text.size();
            break;
        }
        case 15: {
            Record record;
            stream >> &record;
            break;
        }
        case 16: {
            // The raw Archive read the stream is built on.
            unsigned char bytes[7];
            const unsigned int got = socket->read(bytes, 1 + op / 18 % sizeof bytes);
            if (got > sizeof bytes) zolvi::fuzz::Fail("Socket::read beyond the buffer");
            break;
        }
        default: {
            // Operators chained on one stream, as applications write them.
            int number = 0;
            std::string text;
            unsigned char byte = 0;
            stream >> number >> text >> byte;
            gSink = gSink + text.size();
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zolvi::fuzz::QuietLog();
    StreamSocket::SetMaxReceiveLength(kReceiveLimit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t scriptSize = data[0] < size - 1 ? data[0] : size - 1;
    const std::uint8_t* script = data + 1;
    const std::uint8_t* wire = script + scriptSize;
    const std::size_t wireSize = size - 1 - scriptSize;

    zolvi::fuzz::SocketFeed feed(wire, wireSize);
    zolvi::base::Socket* socket = feed.socket();
    {
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        // Each read takes at least one byte or closes the socket; the bound
        // only guards against a read that does neither.
        const std::size_t bound = wireSize + 2;
        std::size_t step = 0;
        while (!socket->isClosed()) {
            if (step > bound) zolvi::fuzz::Fail("a read took no byte and left the socket open");
            const unsigned int op =
                scriptSize ? script[step % scriptSize] : static_cast<unsigned int>(step);
            readOne(*stream, socket, op);
            ++step;
        }
        readOne(*stream, socket, scriptSize ? script[0] : 0);
    }
    return 0;
}
