/// \file
/// \brief TypedReader and TypedWriter, the typed wire format of StreamSocket
/// over an EventServer connection, without blocking.

/// \class zolvi::base::TypedReader
/// \brief Decodes typed values from the input of an EventConnection, the
/// bytes and length rules of StreamSocket (StreamSocket.h) exactly, and
/// answers "not yet complete" until a value is whole.
///
/// A reader reads from a cursor over the input and consumes nothing until
/// commit(), so a request of several values is taken whole or not at all:
///
///     void onData(EventConnection& c, EventBuffer& in) override {
///         for (;;) {
///             TypedReader reader(c, in);
///             int id; std::string name;
///             if (!(reader >> id >> name)) return;   // incomplete, or refused
///             reader.commit();                         // the two values are consumed
///             TypedWriter(c) << id << name;           // answer
///         }
///     }
///
/// ```
///   state       operator>>                     commit()
///   good        decodes the next value into    consumes every value read
///               its target                     since the last commit
///   incomplete  nothing (target unchanged):    consumes what was read before
///               the value has not all arrived  the incomplete one
///   refused     nothing                        nothing
/// ```
///
/// A string's length prefix is checked as soon as it has arrived: a length
/// above StreamSocket::GetMaxReceiveLength() is refused before anything is
/// kept for it, with the two lines of the blocking stream, "WARN: Refused to
/// receive <n> bytes from the address <ip>: the limit is <max> bytes" and
/// "WARN: Error while reading string from socket" (or "... UNICODE string
/// ..."), EMSGSIZE in Error, and the connection is closed (REFUSED_INPUT).
/// Every other byte sequence is a valid value (a bool is true for any byte
/// but 0, an odd 16-bit string length drops the last byte), so nothing else
/// is malformed. Serializable objects are read with the blocking stream only.
///
/// Thread safety: as its connection, on the connection's event thread for
/// the extent of one callback.

/// \class zolvi::base::TypedWriter
/// \brief Encodes typed values into the output queue of an EventConnection,
/// byte for byte as StreamSocket writes them. Never blocks.
///
/// An empty string goes out as its length alone (00 00 00 00). Failures: a
/// null text writes "WARN: Invalid string while serializing" (or "WARN:
/// Invalid UNICODE string while serializing"), a text too long for its
/// 32-bit length "WARN: Could not send string to the address <ip>", a null
/// object "WARN: Attempt to serialize invalid object", each with EINVAL and
/// nothing queued; a connection that is closing takes nothing (ENOTCONN, no
/// line). isGood() is false after any of them.
#ifndef ZOLVI_BASE_TYPEDWIRE_H
#define ZOLVI_BASE_TYPEDWIRE_H

#include <cstddef>
#include <string>

#include "zolvi/base/EventServer.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/Types.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT TypedReader {
  public:
    /// A reader at the start of `input`, the input of `connection` in the
    /// current callback (a refused value closes that connection).
    TypedReader(EventConnection& connection, EventBuffer& input);
    TypedReader(const TypedReader&) = delete;
    TypedReader& operator=(const TypedReader&) = delete;

    ///@{
    /// Decodes the next value into `target` (see the state table).
    TypedReader& operator>>(bool& target);
    TypedReader& operator>>(char& target);
    TypedReader& operator>>(unsigned char& target);
    TypedReader& operator>>(short& target);
    TypedReader& operator>>(unsigned short& target);
    TypedReader& operator>>(int& target);
    TypedReader& operator>>(unsigned int& target);
    TypedReader& operator>>(long& target);
    TypedReader& operator>>(unsigned long& target);
    TypedReader& operator>>(long long& target);
    TypedReader& operator>>(unsigned long long& target);
    TypedReader& operator>>(float& target);
    TypedReader& operator>>(double& target);
    TypedReader& operator>>(std::string& target);
    TypedReader& operator>>(String16& target);
    ///@}

    /// True while every value read so far was whole.
    explicit operator bool() const { return _state == GOOD; }
    /// True when a value has not all arrived yet.
    bool isIncomplete() const { return _state == INCOMPLETE; }
    /// True when a value was refused (the connection is closing).
    bool isRefused() const { return _state == REFUSED; }
    /// Consumes the bytes of the values read whole since the last commit
    /// and returns their count; the reader goes on after them.
    std::size_t commit();

  private:
    enum State { GOOD, INCOMPLETE, REFUSED };
    const unsigned char* take(std::size_t size);
    template <class Wire>
    bool readNumber(Wire& target);
    bool readBody(std::string& body, const char* failure);

    EventConnection& _connection;
    EventBuffer& _input;
    std::size_t _offset = 0;
    State _state = GOOD;
};

class ZOLVI_BASE_EXPORT TypedWriter {
  public:
    /// A writer that queues on `connection`, in the current callback.
    explicit TypedWriter(EventConnection& connection) : _connection(connection) {}
    TypedWriter(const TypedWriter&) = delete;
    TypedWriter& operator=(const TypedWriter&) = delete;

    ///@{
    /// Queues `value` in the wire format of StreamSocket.
    TypedWriter& operator<<(bool value);
    TypedWriter& operator<<(char value);
    TypedWriter& operator<<(unsigned char value);
    TypedWriter& operator<<(short value);
    TypedWriter& operator<<(unsigned short value);
    TypedWriter& operator<<(int value);
    TypedWriter& operator<<(unsigned int value);
    TypedWriter& operator<<(long value);
    TypedWriter& operator<<(unsigned long value);
    TypedWriter& operator<<(long long value);
    TypedWriter& operator<<(unsigned long long value);
    TypedWriter& operator<<(float value);
    TypedWriter& operator<<(double value);
    TypedWriter& operator<<(const std::string& value);
    TypedWriter& operator<<(const String16& value);
    TypedWriter& operator<<(const char* value);
    TypedWriter& operator<<(const unsigned short* value);
    ///@}
    /// Calls object->serialize with an Archive whose write() queues on the
    /// connection.
    TypedWriter& operator<<(const Serializable* object);

    /// True while every value was queued.
    bool isGood() const { return _good; }

  private:
    template <class Wire>
    void writeNumber(Wire value);
    void writeFramed(const void* body, std::size_t size, bool wide);
    void queue(const void* data, std::size_t size);

    EventConnection& _connection;
    bool _good = true;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_TYPEDWIRE_H
