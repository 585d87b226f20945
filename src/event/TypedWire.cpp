// TypedWire.cpp: the typed wire format over an EventServer connection.
//
// The bytes are StreamSocket's: numbers big-endian, strings as a 4-byte
// length and the bytes, 16-bit strings as their byte length and the units
// as they lie in memory.
#include "zolvi/base/TypedWire.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/report.h"
#include "net/net_report.h"
#include "net/receive_limit.h"
#include "net/wire_order.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {

// Moves typed values between a connection and C++ variables. TypedReader decodes what already lies
// in the input buffer: its extractions go through take(), which advances an offset without
// removing bytes, and commit() then drops what was read. Too few bytes give INCOMPLETE, which
// commit() clears so that the read can be tried again later; REFUSED closes the connection and
// stays. TypedWriter sends numbers and strings through queue(), which drops further data after a
// failure, while a Serializable writes to the same connection through a QueueArchive.
static_assert(sizeof(long) == 8 && sizeof(long long) == 8, "long travels as 8 bytes");

namespace {

using detail::toHost;
using detail::toNetwork;

// The peer's address without its port, as the blocking stream names it.
void peerAddress(EventConnection& connection, detail::NetLine& line) {
    // Cuts the port off at the last colon: "host:80" gives "host". A bracketed endpoint ends at
    // its bracket instead, since the address has colons of its own: "[h]:80" has start 1 and end 2
    // and gives "h".
    const std::string endpoint = connection.getPeerEndpoint();
    std::string::size_type end = endpoint.rfind(':');
    std::string::size_type start = 0;
    if (!endpoint.empty() && endpoint[0] == '[') {
        start = 1;
        end = endpoint.rfind(']');
    }
    // An endpoint without the separator is taken to its end, and an empty one gives an empty
    // address.
    if (end == std::string::npos) end = endpoint.size();
    line << endpoint.substr(start, end - start);
}

// What serialize() writes goes to the connection's queue.
class QueueArchive : public Archive {
  public:
    explicit QueueArchive(EventConnection& connection) : _connection(connection) {}
    ~QueueArchive() override = default;
    unsigned int write(const void* data, unsigned int size) override {
        // The connection answers yes or no for the whole block, so a partial count is never
        // reported.
        return _connection.write(data, size) ? size : 0;
    }
    // The archive is for writing; a read finds no data.
    unsigned int read(void*, unsigned int) override { return 0; }

  private:
    EventConnection& _connection;
};

}  // namespace

// ---------------------------------------------------------------------------
// Reader

TypedReader::TypedReader(EventConnection& connection, EventBuffer& input)
    : _connection(connection), _input(input) {}

// Hands out the next `size` bytes in place, or nullptr. The pointer leads into the input buffer,
// so the callers copy the bytes out before commit() consumes them.
const unsigned char* TypedReader::take(std::size_t size) {
    if (_state != GOOD) return nullptr;
    // The offset never passes the buffer's size, so the subtraction cannot wrap, as adding a large
    // `size` to the offset could. With 10 bytes buffered and offset 8, asking for 4 finds 2: the
    // state becomes INCOMPLETE and the offset stays at 8.
    if (_input.size() - _offset < size) {
        _state = INCOMPLETE;
        return nullptr;
    }
    const unsigned char* at = _input.data() + _offset;
    _offset += size;
    return at;
}

// Takes as many bytes as the wire type has and converts them to host order; `target` is untouched
// when they have not all arrived.
template <class Wire>
bool TypedReader::readNumber(Wire& target) {
    const unsigned char* bytes = take(sizeof(Wire));
    if (!bytes) return false;
    toHost<sizeof(Wire)>(bytes, &target);
    return true;
}

// Removes the values read so far from the input. With an int and a string of 10 bytes of which 3
// have come, the offset stands at 4 after the failed read: 4 bytes are consumed, and the next read
// starts at the string's prefix. After REFUSED nothing is consumed.
std::size_t TypedReader::commit() {
    const std::size_t taken = _offset;
    if (_state == REFUSED) return 0;
    _input.consume(taken);
    _offset = 0;
    if (_state == INCOMPLETE) _state = GOOD;
    return taken;
}

bool TypedReader::readBody(std::string& body, const char* failure) {
    if (_state != GOOD) return false;
    // Kept so that a string whose body is still on its way can be read again from its prefix.
    const std::size_t start = _offset;
    std::uint32_t length = 0;
    if (!readNumber(length)) return false;
    const unsigned int limit = StreamSocket::GetMaxReceiveLength();
    // Checked before waiting for the body: a length beyond the limit is turned down from the
    // prefix alone, without buffering what it announces. A length equal to the limit is accepted.
    if (length > limit) {
        detail::NetLine peer;
        peerAddress(_connection, peer);
        detail::ReportRefusedLength(length, limit, peer);
        detail::reportFailure(WARN, EMSGSIZE, failure);
        _state = REFUSED;
        _connection.closeFor(EventCloseReason::REFUSED_INPUT);
        return false;
    }
    const unsigned char* bytes = take(length);
    if (!bytes) {
        // The prefix is read again with the rest of the string.
        _offset = start;
        return false;
    }
    try {
        body.assign(reinterpret_cast<const char*>(bytes), length);
    } catch (const std::bad_alloc&) {
        detail::NetLine line;
        line << "WARN: Could not allocate " << length << " bytes for a string from the address ";
        peerAddress(_connection, line);
        detail::ReportNetFailure(ENOMEM, line);
        detail::reportFailure(WARN, ENOMEM, failure);
        _state = REFUSED;
        _connection.closeFor(EventCloseReason::FAILED);
        return false;
    }
    return true;
}

// A byte other than 0 reads as true, so 0x02 does too, although the writer sends just 0 and 1.
TypedReader& TypedReader::operator>>(bool& target) {
    if (const unsigned char* byte = take(1)) target = *byte != 0;
    return *this;
}
TypedReader& TypedReader::operator>>(char& target) {
    if (const unsigned char* byte = take(1)) target = static_cast<char>(*byte);
    return *this;
}
TypedReader& TypedReader::operator>>(unsigned char& target) {
    if (const unsigned char* byte = take(1)) target = *byte;
    return *this;
}

// Each number type the stream carries, with the type it travels as (long
// travels as 8 bytes): the one list the reader and the writer both use.
#define ZOLVI_WIRE_NUMBERS(X)                 \
    X(short, std::int16_t)                    \
    X(unsigned short, std::uint16_t)          \
    X(int, std::int32_t)                      \
    X(unsigned int, std::uint32_t)            \
    X(long, long long)                        \
    X(unsigned long, unsigned long long)      \
    X(long long, long long)                   \
    X(unsigned long long, unsigned long long) \
    X(float, float)                           \
    X(double, double)

// Reads into the wire type first, so that `target` keeps its value when the bytes are not there
// yet. The cast back matters for long, which is a different type from long long even at the same
// size.
#define ZOLVI_READ_NUMBER(Type, Wire)                           \
    TypedReader& TypedReader::operator>>(Type& target) {        \
        Wire wire;                                              \
        if (readNumber(wire)) target = static_cast<Type>(wire); \
        return *this;                                           \
    }
ZOLVI_WIRE_NUMBERS(ZOLVI_READ_NUMBER)
#undef ZOLVI_READ_NUMBER

TypedReader& TypedReader::operator>>(std::string& target) {
    // Read into a local string and swapped in on success, so a failed or incomplete read leaves
    // `target` as it was.
    std::string body;
    if (readBody(body, "WARN: Error while reading string from socket")) target.swap(body);
    return *this;
}

TypedReader& TypedReader::operator>>(String16& target) {
    std::string body;
    if (!readBody(body, "WARN: Error while reading UNICODE string from socket")) return *this;
    try {
        // The length counts bytes, two to a unit: 6 bytes make 3 units, and an odd last byte is
        // left out. Copying with memcpy avoids reading units through a pointer that may not be
        // aligned for them.
        String16 units(body.size() / 2, 0);
        if (!units.empty()) std::memcpy(&units[0], body.data(), units.size() * 2);
        target.swap(units);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not read a UNICODE string from a connection");
        _state = REFUSED;
        _connection.closeFor(EventCloseReason::FAILED);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Writer

void TypedWriter::queue(const void* data, std::size_t size) {
    // Once a write has failed, later values are dropped too; otherwise the peer would read them in
    // place of the missing one.
    if (!_good) return;
    if (!_connection.write(data, size)) _good = false;
}

// The wire type fixes the number of bytes queued, whatever type the caller's value had.
template <class Wire>
void TypedWriter::writeNumber(Wire value) {
    unsigned char bytes[sizeof(Wire)];
    toNetwork<sizeof(Wire)>(&value, bytes);
    queue(bytes, sizeof bytes);
}

TypedWriter& TypedWriter::operator<<(bool value) {
    const unsigned char byte = value ? 0x01 : 0x00;
    queue(&byte, 1);
    return *this;
}
TypedWriter& TypedWriter::operator<<(char value) {
    queue(&value, 1);
    return *this;
}
TypedWriter& TypedWriter::operator<<(unsigned char value) {
    queue(&value, 1);
    return *this;
}

// Names the wire type explicitly, so that the writer sends the same width the reader's expansion
// of the list takes.
#define ZOLVI_WRITE_NUMBER(Type, Wire)                 \
    TypedWriter& TypedWriter::operator<<(Type value) { \
        writeNumber<Wire>(static_cast<Wire>(value));   \
        return *this;                                  \
    }
ZOLVI_WIRE_NUMBERS(ZOLVI_WRITE_NUMBER)
#undef ZOLVI_WRITE_NUMBER
#undef ZOLVI_WIRE_NUMBERS

void TypedWriter::writeFramed(const void* body, std::size_t size, bool wide) {
    // The prefix has 32 bits, so a longer body cannot be described and is refused before it is
    // touched. `wide` chooses nothing but the report.
    if (size > UINT_MAX) {
        if (wide) {
            detail::reportFailure(WARN, EINVAL,
                                  "WARN: Could not send UNICODE string to the socket");
        } else {
            detail::NetLine line;
            line << "WARN: Could not send string to the address ";
            peerAddress(_connection, line);
            detail::ReportNetFailure(EINVAL, line);
        }
        _good = false;
        return;
    }
    // Prefix and body in one piece of the queue, so that nothing is half
    // queued when memory runs out for the body.
    unsigned char prefix[4];
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    System::HostToNetwork32(&length, prefix);
    // Small strings are joined on the stack and queued in one call: 5 bytes go out as 9, and 1024
    // fill the 1028-byte array exactly.
    if (size <= 1024) {
        unsigned char framed[4 + 1024];
        std::memcpy(framed, prefix, 4);
        // An empty body may come with a null pointer, which memcpy must not get even for zero
        // bytes.
        if (size) std::memcpy(framed + 4, body, size);
        queue(framed, 4 + size);
        return;
    }
    queue(prefix, 4);
    queue(body, size);
}

TypedWriter& TypedWriter::operator<<(const std::string& value) {
    writeFramed(value.data(), value.size(), false);
    return *this;
}

TypedWriter& TypedWriter::operator<<(const String16& value) {
    // Compared in units, before doubling. The largest count let through, 2147483647, gives
    // 4294967294 bytes and fits the prefix. Above it, a size one past the limit makes
    // writeFramed() refuse and report without looking at the null body.
    if (value.size() > UINT_MAX / 2) {
        writeFramed(nullptr, static_cast<std::size_t>(UINT_MAX) + 1, true);
        return *this;
    }
    writeFramed(value.data(), value.size() * 2, true);
    return *this;
}

// Sends up to the first zero byte, without it; the std::string overload also carries zero bytes
// inside the text.
TypedWriter& TypedWriter::operator<<(const char* value) {
    if (!value) {
        detail::reportFailure(WARN, EINVAL, "WARN: Invalid string while serializing");
        _good = false;
        return *this;
    }
    writeFramed(value, std::strlen(value), false);
    return *this;
}

TypedWriter& TypedWriter::operator<<(const unsigned short* value) {
    if (!value) {
        detail::reportFailure(WARN, EINVAL, "WARN: Invalid UNICODE string while serializing");
        _good = false;
        return *this;
    }
    // Counts units up to the terminator, which is not sent: two units travel as a length of 4 and
    // 4 bytes.
    std::size_t count = 0;
    while (value[count] != 0) ++count;
    writeFramed(value, count * 2, true);
    return *this;
}

// The object's bytes get no length in front from here, so the receiver has to know their layout.
// The archive lives on this call's stack: serialize() must not keep the pointer.
TypedWriter& TypedWriter::operator<<(const Serializable* object) {
    if (!object) {
        detail::reportFailure(WARN, EINVAL, "WARN: Attempt to serialize invalid object");
        _good = false;
        return *this;
    }
    QueueArchive archive(_connection);
    object->serialize(&archive);
    return *this;
}

}  // namespace base
}  // namespace zolvi
