// StreamSocket.cpp: the typed wire format over a Socket.
//
// Every numeric value goes through one generic write and read, instantiated
// for the eight wire types; long and unsigned long are 64 bits here and use
// the 64-bit instances.
#include "zolvi/base/StreamSocket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/report.h"
#include "net/net_report.h"
#include "net/receive_limit.h"
#include "net/wire_order.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {

static_assert(sizeof(long) == 8 && sizeof(long long) == 8, "long travels as 8 bytes");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 widths");

namespace {

std::atomic<unsigned int> g_maxReceiveLength{256u * 1024u * 1024u};

// Strings above this size are read in pieces of it, so that a peer that
// announces a large string and sends little makes the buffer grow only as
// the bytes arrive.
constexpr unsigned int kReadPiece = 1u << 20;

// Strings up to this size are written with their length prefix in one call.
constexpr unsigned int kFramedInOneWrite = 1024;

using detail::toHost;
using detail::toNetwork;

using detail::NetLine;

void warn(int code, const char* line) { detail::reportFailure(WARN, code, line); }

// The code of the transfer that just failed: the socket records every
// transfer that ends short, so the calling thread's code is that one.
int transferFailure() {
    const int code = Error::LastCode();
    return code ? code : EIO;
}

// The failure of an operation before any transfer: no socket at all is a
// bad argument, a closed one is not connected.
int unusable(const Socket* socket) { return socket ? ENOTCONN : EINVAL; }

// "<start><peer address>" logged with `code`.
void warnWithPeer(int code, const char* start, const char* type, const char* middle,
                  Socket* socket) {
    NetLine line;
    line << start << type << middle;
    line.peer(socket);
    detail::ReportNetFailure(code, line);
}

}  // namespace

namespace detail {

bool AcceptReceiveLength(Socket* socket, unsigned long long length) {
    const unsigned int limit = StreamSocket::GetMaxReceiveLength();
    if (length <= limit) return true;
    NetLine peer;
    peer.peer(socket);
    ReportRefusedLength(length, limit, peer);
    if (socket) socket->close();
    return false;
}

void ReportRefusedLength(unsigned long long length, unsigned int limit,
                         const NetLine& peerAddress) noexcept {
    NetLine line;
    line << "WARN: Refused to receive " << length << " bytes from the address "
         << peerAddress.c_str() << ": the limit is " << limit << " bytes";
    ReportNetFailure(EMSGSIZE, line);
}

}  // namespace detail

StreamSocket::StreamSocket(Socket* socket) : _socket(socket) {}

StreamSocket::StreamSocket(const StreamSocket& other) : Referenced(other), _socket(other._socket) {}

StreamSocket& StreamSocket::operator=(const StreamSocket& other) {
    Referenced::operator=(other);
    _socket = other._socket;
    return *this;
}

StreamSocket::~StreamSocket() = default;

void StreamSocket::SetMaxReceiveLength(unsigned int bytes) { g_maxReceiveLength.store(bytes); }

unsigned int StreamSocket::GetMaxReceiveLength() { return g_maxReceiveLength.load(); }

// ---------------------------------------------------------------------------
// Numbers

template <class Wire>
void StreamSocket::writeNumber(Wire value, const char* typeName) {
    unsigned char bytes[sizeof(Wire)];
    toNetwork<sizeof(Wire)>(&value, bytes);
    if (!_socket || _socket->isClosed()) {
        warn(unusable(_socket.get()), "WARN: Invalid or closed Socket");
        return;
    }
    if (_socket->write(bytes, sizeof bytes) < sizeof bytes && !_socket->isClosed()) {
        warnWithPeer(transferFailure(), "WARN: Could not send ", typeName, " to the address ",
                     _socket.get());
    }
}

template <class Wire>
bool StreamSocket::readNumber(Wire& target, const char* typeName) {
    if (!_socket || _socket->isClosed()) {
        warn(unusable(_socket.get()), "WARN: Invalid or closed Socket");
        return false;
    }
    unsigned char bytes[sizeof(Wire)] = {};
    const bool whole = _socket->read(bytes, sizeof bytes) == sizeof bytes;
    toHost<sizeof(Wire)>(bytes, &target);
    if (!whole && !_socket->isClosed()) {
        warnWithPeer(transferFailure(), "WARN: Could not read ", typeName, " from the address ",
                     _socket.get());
    }
    return whole;
}

StreamSocket& StreamSocket::operator<<(short value) {
    writeNumber<std::int16_t>(value, "short");
    return *this;
}
StreamSocket& StreamSocket::operator<<(unsigned short value) {
    writeNumber<std::uint16_t>(value, "unsigned short");
    return *this;
}
StreamSocket& StreamSocket::operator<<(int value) {
    writeNumber<std::int32_t>(value, "int");
    return *this;
}
StreamSocket& StreamSocket::operator<<(unsigned int value) {
    writeNumber<std::uint32_t>(value, "unsigned int");
    return *this;
}
StreamSocket& StreamSocket::operator<<(long value) {
    writeNumber<long long>(value, "__int64");
    return *this;
}
StreamSocket& StreamSocket::operator<<(unsigned long value) {
    writeNumber<unsigned long long>(value, "unsigned __int64");
    return *this;
}
StreamSocket& StreamSocket::operator<<(long long value) {
    writeNumber<long long>(value, "__int64");
    return *this;
}
StreamSocket& StreamSocket::operator<<(unsigned long long value) {
    writeNumber<unsigned long long>(value, "unsigned __int64");
    return *this;
}
StreamSocket& StreamSocket::operator<<(float value) {
    writeNumber<float>(value, "float");
    return *this;
}
StreamSocket& StreamSocket::operator<<(double value) {
    writeNumber<double>(value, "double");
    return *this;
}

StreamSocket& StreamSocket::operator>>(short& target) {
    std::int16_t wire = target;
    readNumber(wire, "short");
    target = wire;
    return *this;
}
StreamSocket& StreamSocket::operator>>(unsigned short& target) {
    std::uint16_t wire = target;
    readNumber(wire, "unsigned short");
    target = wire;
    return *this;
}
StreamSocket& StreamSocket::operator>>(int& target) {
    std::int32_t wire = target;
    readNumber(wire, "int");
    target = wire;
    return *this;
}
StreamSocket& StreamSocket::operator>>(unsigned int& target) {
    std::uint32_t wire = target;
    readNumber(wire, "unsigned int");
    target = wire;
    return *this;
}
StreamSocket& StreamSocket::operator>>(long& target) {
    long long wire = target;
    readNumber(wire, "__int64");
    target = static_cast<long>(wire);
    return *this;
}
StreamSocket& StreamSocket::operator>>(unsigned long& target) {
    unsigned long long wire = target;
    readNumber(wire, "unsigned __int64");
    target = static_cast<unsigned long>(wire);
    return *this;
}
StreamSocket& StreamSocket::operator>>(long long& target) {
    readNumber(target, "__int64");
    return *this;
}
StreamSocket& StreamSocket::operator>>(unsigned long long& target) {
    readNumber(target, "unsigned __int64");
    return *this;
}
StreamSocket& StreamSocket::operator>>(float& target) {
    readNumber(target, "float");
    return *this;
}
StreamSocket& StreamSocket::operator>>(double& target) {
    readNumber(target, "double");
    return *this;
}

// ---------------------------------------------------------------------------
// One-byte values

bool StreamSocket::writeOneByte(unsigned char byte) {
    if (!_socket) {
        warn(EINVAL, "WARN: Could not write to the socket");
        return false;
    }
    if (_socket->write(&byte, 1) == 1) return true;
    if (!_socket->isClosed()) warn(transferFailure(), "WARN: Could not write to the socket");
    return false;
}

StreamSocket& StreamSocket::operator<<(bool value) {
    writeOneByte(value ? 0x01 : 0x00);
    return *this;
}
StreamSocket& StreamSocket::operator<<(char value) {
    writeOneByte(static_cast<unsigned char>(value));
    return *this;
}
StreamSocket& StreamSocket::operator<<(unsigned char value) {
    writeOneByte(value);
    return *this;
}

StreamSocket& StreamSocket::operator>>(bool& target) {
    unsigned char byte = 0;
    if (!_socket || _socket->read(&byte, 1) != 1 || _socket->isClosed()) {
        target = false;
        warn(_socket ? transferFailure() : EINVAL, "WARN: Could not read from the socket");
        return *this;
    }
    target = byte != 0;
    return *this;
}

StreamSocket& StreamSocket::operator>>(char& target) {
    unsigned char byte = static_cast<unsigned char>(target);
    *this >> byte;
    target = static_cast<char>(byte);
    return *this;
}

StreamSocket& StreamSocket::operator>>(unsigned char& target) {
    if (!_socket) {
        warn(EINVAL, "WARN: Could not read from the socket");
        return *this;
    }
    if (_socket->read(&target, 1) != 1 && !_socket->isClosed()) {
        warn(transferFailure(), "WARN: Could not read from the socket");
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Strings

bool StreamSocket::writeFramed(const void* body, unsigned int size) {
    if (!_socket || _socket->isClosed() || size > kFramedInOneWrite) {
        // The length as a number (with its own warnings), then the body.
        writeNumber<std::uint32_t>(size, "unsigned int");
        if (!_socket) return true;
        // An empty string is its prefix alone: it went when the socket is
        // still open after it.
        if (size == 0) return !_socket->isClosed();
        return _socket->write(body, size) == size;
    }
    // Prefix and body in one write, so that a short string goes out as one
    // packet. A short count closes the socket, which makes the prefix's
    // failure silent, as it is when the two are written apart.
    unsigned char framed[4 + kFramedInOneWrite];
    System::HostToNetwork32(&size, framed);
    std::memcpy(framed + 4, body, size);
    return _socket->write(framed, 4 + size) == 4 + size;
}

// An empty string goes out as its length 0 alone, so that the reader, which
// takes a length of 0 for an empty string, stays in step with the stream.
void StreamSocket::writeText(const char* text, std::size_t size) {
    if (size > UINT_MAX) {
        // The length prefix has 32 bits: a longer text cannot be framed.
        warnWithPeer(EINVAL, "WARN: Could not send string to the address ", "", "", _socket.get());
        return;
    }
    if (!writeFramed(text, static_cast<unsigned int>(size))) {
        warnWithPeer(transferFailure(), "WARN: Could not send string to the address ", "", "",
                     _socket.get());
    }
}

void StreamSocket::writeText16(const unsigned short* units, std::size_t count) {
    if (count > UINT_MAX / 2) {
        warn(EINVAL, "WARN: Could not send UNICODE string to the socket");
        return;
    }
    if (!writeFramed(units, static_cast<unsigned int>(count * 2))) {
        warn(transferFailure(), "WARN: Could not send UNICODE string to the socket");
    }
}

StreamSocket& StreamSocket::operator<<(const std::string& value) {
    writeText(value.data(), value.size());
    return *this;
}

StreamSocket& StreamSocket::operator<<(const String16& value) {
    writeText16(value.data(), value.size());
    return *this;
}

// The C strings are sent from where they lie, without a copy.
StreamSocket& StreamSocket::operator<<(const char* value) {
    if (!value) {
        warn(EINVAL, "WARN: Invalid string while serializing");
        return *this;
    }
    writeText(value, std::strlen(value));
    return *this;
}

StreamSocket& StreamSocket::operator<<(const unsigned short* value) {
    if (!value) {
        warn(EINVAL, "WARN: Invalid UNICODE string while serializing");
        return *this;
    }
    std::size_t count = 0;
    while (value[count] != 0) ++count;
    writeText16(value, count);
    return *this;
}

bool StreamSocket::readBody(unsigned int length, std::string* body, const char* failure) {
    if (!detail::AcceptReceiveLength(_socket.get(), length)) {
        warn(EMSGSIZE, failure);
        return false;
    }
    try {
        unsigned int got = 0;
        while (got < length) {
            unsigned int piece = length - got;
            if (piece > kReadPiece && got + kReadPiece > got) piece = kReadPiece;
            body->resize(static_cast<std::size_t>(got) + piece);
            if (_socket->read(&(*body)[got], piece) != piece) {
                // The length has arrived: an orderly close now still cuts the
                // value short.
                const int code = transferFailure();
                warn(code == ESHUTDOWN ? ECONNRESET : code, failure);
                return false;
            }
            got += piece;
        }
    } catch (const std::bad_alloc&) {
        // The rest of the string is still on its way: the connection is out
        // of step and of no further use.
        warnOutOfMemory(length);
        _socket->close();
        warn(ENOMEM, failure);
        return false;
    }
    return true;
}

void StreamSocket::warnOutOfMemory(unsigned int length) {
    NetLine line;
    line << "WARN: Could not allocate " << length << " bytes for a string from the address ";
    line.peer(_socket.get());
    detail::ReportNetFailure(ENOMEM, line);
}

StreamSocket& StreamSocket::operator>>(std::string& target) {
    const char* failure = "WARN: Error while reading string from socket";
    std::uint32_t length = 0;
    if (!readNumber(length, "unsigned int")) {
        warn(transferFailure(), failure);
        return *this;
    }
    std::string body;
    if (readBody(length, &body, failure)) target.swap(body);
    return *this;
}

StreamSocket& StreamSocket::operator>>(String16& target) {
    const char* failure = "WARN: Error while reading UNICODE string from socket";
    std::uint32_t length = 0;
    if (!readNumber(length, "unsigned int")) {
        warn(transferFailure(), failure);
        return *this;
    }
    std::string body;
    if (!readBody(length, &body, failure)) return *this;
    try {
        String16 units(body.size() / 2, 0);
        if (!units.empty()) std::memcpy(&units[0], body.data(), units.size() * 2);
        target.swap(units);
    } catch (const std::bad_alloc&) {
        // The string has been read whole, so the connection stays in step.
        warnOutOfMemory(length);
        warn(ENOMEM, failure);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Objects

StreamSocket& StreamSocket::operator<<(const Serializable* object) {
    if (!object) {
        warn(EINVAL, "WARN: Attempt to serialize invalid object");
        return *this;
    }
    object->serialize(_socket ? static_cast<Archive*>(_socket.get()) : nullptr);
    return *this;
}

StreamSocket& StreamSocket::operator>>(Serializable* object) {
    if (!object) {
        warn(EINVAL, "WARN: Could not deserialize to null object");
        return *this;
    }
    object->deserialize(_socket ? static_cast<Archive*>(_socket.get()) : nullptr);
    return *this;
}

}  // namespace base
}  // namespace zolvi
