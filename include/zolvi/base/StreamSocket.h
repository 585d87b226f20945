/// \file
/// \brief Typed values over a connected Socket, in the library's big-endian wire format.

/// \class zolvi::base::StreamSocket
/// \brief Typed values over a connected Socket, in the library's
/// big-endian wire format.
///
/// `stream << value` writes the value's wire form, `stream >> target` reads
/// one. Each operator stands alone: it reports its own failure to the log at
/// WARN and returns the stream, so operators chain. There is no error flag;
/// whether the connection is still usable is the socket's isClosed(), which a
/// failed transfer sets.
///
/// Wire format (multi-byte numbers big-endian, most significant byte first):
///
///   | value type                         | bytes  | encoding                             |
///   |------------------------------------|--------|--------------------------------------|
///   | bool                               | 1      | 01 true, 00 false (read: non-zero is |
///   |                                    |        | true)                                |
///   | char, unsigned char                | 1      | the byte                             |
///   | short, unsigned short              | 2      | big-endian                           |
///   | int, unsigned int                  | 4      | big-endian                           |
///   | long, long long                    | 8      | big-endian, two's complement         |
///   | unsigned long, unsigned long long  | 8      | big-endian                           |
///   | float, double                      | 4, 8   | IEEE 754 bit pattern, big-endian     |
///   | std::string                        | 4 + n  | n as unsigned int, then the n bytes  |
///   | String16                           | 4 + 2n | 2n as unsigned int, then the n units |
///   |                                    |        | as they lie in memory (little-endian |
///   |                                    |        | on x86), no conversion               |
///   | const char*, const unsigned short* | as the string types, up to the zero           |
///   | Serializable                       | whatever the object writes, unframed          |
///
/// long and unsigned long are 64 bits on this platform and travel whole; the
/// warnings name their wire type "__int64" / "unsigned __int64". An empty
/// string of either kind goes out as its length alone, the four bytes
/// 00 00 00 00, without a warning; a received length of 0 gives an empty
/// string, so the stream stays in step.
///
/// Received lengths come from the peer: a length above GetMaxReceiveLength()
/// (256 MiB unless changed) is refused before anything is allocated, with the
/// line "WARN: Refused to receive <n> bytes from the address <ip>: the limit
/// is <max> bytes", the connection is closed and the read fails as any other.
///
/// Warnings (each one line at WARN; \<type\> is the wire type, \<ip\> the
/// socket's dotted address):
/// ```
///   numbers:  "WARN: Invalid or closed Socket" (no socket, or closed before
///             the call), "WARN: Could not send <type> to the address <ip>",
///             "WARN: Could not read <type> from the address <ip>" (a short
///             transfer on a socket still open; a transfer that closed the
///             socket is silent)
///   one byte: "WARN: Could not write to the socket", "WARN: Could not read
///             from the socket"
///   strings:  "WARN: Could not send string to the address <ip>", "WARN: Could
///             not send UNICODE string to the socket" (an empty string too,
///             when its length could not go), "WARN: Error while reading string
///             from socket", "WARN: Error while reading UNICODE string from
///             socket", "WARN: Invalid string while serializing", "WARN:
///             Invalid UNICODE string while serializing"
///   objects:  "WARN: Attempt to serialize invalid object", "WARN: Could not
///             deserialize to null object"
/// ```
/// After a failed numeric read the target holds an unspecified value; a failed
/// string or char read leaves it unchanged, a failed bool read makes it false.
///
/// Every failure records its code in the calling thread's Error (Error.h),
/// with the line it logged as the message:
///
///   | failure                                           | code                 |
///   |---------------------------------------------------|----------------------|
///   | "Invalid or closed Socket": no socket / closed    | EINVAL / ENOTCONN    |
///   | the other lines of a stream without a socket      | EINVAL               |
///   | a transfer that fell short ("Could not send ...", | the transfer's code  |
///   | "Could not read ...", "Error while reading ...")  | (Socket.h)           |
///   | a transfer that closed the socket, logging        | the socket's record  |
///   | nothing                                           | (ECONNRESET, ...)    |
///   | null texts, null objects, strings                 | EINVAL               |
///   | too long for a 32-bit length                      |                      |
///   | a received length above the limit (the "Refused"  | EMSGSIZE             |
///   | line and the "Error while reading" line after it) |                      |
///   | memory for a received string ran out: "WARN:      | ENOMEM               |
///   | Could not allocate \<n\> bytes for a string from    |                      |
///   | the address \<ip\>", then the "Error while reading" |                      |
///   | line; the connection is closed when the rest of   |                      |
///   | the string was still to come                      |                      |
///
/// Every operator blocks as the socket's read and write do.
///
/// Copies: copying writes Referenced's warning; the copies share the socket.
///
/// Thread safety: a StreamSocket and its socket serve one thread at a time
/// (two streams on one socket interleave their bytes). The receive limit may
/// be changed from any thread; it applies to reads that start afterwards.
#ifndef ZOLVI_BASE_STREAMSOCKET_H
#define ZOLVI_BASE_STREAMSOCKET_H

#include <cstddef>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/Types.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT StreamSocket : public Referenced {
  public:
    ///@{
    /// Takes a reference on `socket`, which may be null (every operator then
    /// warns and moves nothing).
    explicit StreamSocket(Socket* socket);
    StreamSocket(const StreamSocket& other);
    StreamSocket& operator=(const StreamSocket& other);
    ///@}

    ///@{
    /// Send `value` in the wire format above; a failure writes its warning
    /// (above) and the stream is returned all the same.
    StreamSocket& operator<<(bool value);
    StreamSocket& operator<<(char value);
    StreamSocket& operator<<(unsigned char value);
    StreamSocket& operator<<(short value);
    StreamSocket& operator<<(unsigned short value);
    StreamSocket& operator<<(int value);
    StreamSocket& operator<<(unsigned int value);
    StreamSocket& operator<<(long value);
    StreamSocket& operator<<(unsigned long value);
    StreamSocket& operator<<(long long value);
    StreamSocket& operator<<(unsigned long long value);
    StreamSocket& operator<<(float value);
    StreamSocket& operator<<(double value);
    StreamSocket& operator<<(const std::string& value);
    StreamSocket& operator<<(const String16& value);
    StreamSocket& operator<<(const char* value);
    StreamSocket& operator<<(const unsigned short* value);
    ///@}
    /// Calls object->serialize with the socket's Archive side (null without a
    /// socket).
    StreamSocket& operator<<(const Serializable* object);

    ///@{
    /// Receive one value in the wire format above into `target`; a failure
    /// writes its warning (above) and the stream is returned all the same.
    StreamSocket& operator>>(bool& target);
    StreamSocket& operator>>(char& target);
    StreamSocket& operator>>(unsigned char& target);
    StreamSocket& operator>>(short& target);
    StreamSocket& operator>>(unsigned short& target);
    StreamSocket& operator>>(int& target);
    StreamSocket& operator>>(unsigned int& target);
    StreamSocket& operator>>(long& target);
    StreamSocket& operator>>(unsigned long& target);
    StreamSocket& operator>>(long long& target);
    StreamSocket& operator>>(unsigned long long& target);
    StreamSocket& operator>>(float& target);
    StreamSocket& operator>>(double& target);
    StreamSocket& operator>>(std::string& target);
    StreamSocket& operator>>(String16& target);
    ///@}
    /// Calls object->deserialize with the socket's Archive side (null without
    /// a socket).
    StreamSocket& operator>>(Serializable* object);

    ///@{
    /// The largest length prefix (in bytes) a string read accepts, and the
    /// largest data length of a received file block (FileSocket.h). Default
    /// 268435456 (256 MiB).
    static void SetMaxReceiveLength(unsigned int bytes);
    static unsigned int GetMaxReceiveLength();
    ///@}

  protected:
    ~StreamSocket() override;

  private:
    template <class Wire>
    void writeNumber(Wire value, const char* typeName);
    template <class Wire>
    bool readNumber(Wire& target, const char* typeName);
    bool writeOneByte(unsigned char byte);
    ///@{
    /// Writes the length prefix and `size` bytes of `body`; false when the
    /// body did not go whole (a missing socket is not a failure here).
    bool writeFramed(const void* body, unsigned int size);
    bool readBody(unsigned int length, std::string* body, const char* failure);
    ///@}
    /// The string and 16-bit string writes, from where the text lies.
    void writeText(const char* text, std::size_t size);
    void writeText16(const unsigned short* units, std::size_t count);
    /// "WARN: Could not allocate <length> bytes for a string from the address
    /// <ip>", with ENOMEM.
    void warnOutOfMemory(unsigned int length);

    ref_ptr<Socket> _socket;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_STREAMSOCKET_H
