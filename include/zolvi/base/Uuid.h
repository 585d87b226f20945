/// \file
/// \brief A 16-byte universally unique identifier.

/// \class zolvi::base::Uuid
/// \brief A 16-byte universally unique identifier.
///
/// A Uuid is a plain value (copyable, not reference counted). The default
/// constructor generates a new identifier, unique in space and time; the
/// other constructor takes 16 given bytes. The text form is 36 characters:
/// 32 lower-case hexadecimal digits of bytes 0 to 15 in order, in groups of
/// 8-4-4-4-12 separated by "-", e.g. 00112233-4455-6677-8899-aabbccddeeff.
///
/// Thread safety: a Uuid is plain data; distinct objects may be used from
/// different threads freely. Generating identifiers may happen in several
/// threads at once: the generator keeps process-wide state, and the library
/// serialises its use.
#ifndef ZOLVI_BASE_UUID_H
#define ZOLVI_BASE_UUID_H

#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Uuid {
  public:
    /// A newly generated identifier.
    Uuid();
    ///@{
    /// The identifier made of the first min(size, 16) bytes at `data`; bytes
    /// not given are 0. A size other than 16 writes
    ///     "FATAL: Can not create UUID from <size> bytes data (expected 16)"
    /// to notify(FATAL), sets Error (Error.h) to EINVAL with that line, and
    /// the object is still built. A null `data` copies nothing.
    Uuid(const unsigned char* data, unsigned int size);
    Uuid(const Uuid& other);
    Uuid& operator=(const Uuid& other);
    ///@}

    /// The 36-character text form; "" when memory runs out, after "WARN:
    /// Could not format the UUID. Out of memory" (Error: ENOMEM).
    std::string toString() const;

    ///@{
    /// Byte-wise comparison of all 16 bytes.
    bool operator==(const Uuid& other) const;
    bool operator!=(const Uuid& other) const;
    ///@}

    ///@{
    /// The byte at `index`, which must be 0..15.
    unsigned char& operator[](int index) { return _bytes[index]; }
    unsigned char operator[](int index) const { return _bytes[index]; }
    ///@}

    ///@{
    /// The first of the 16 bytes.
    unsigned char* ptr() { return _bytes; }
    const unsigned char* ptr() const { return _bytes; }
    ///@}

  private:
    unsigned char _bytes[16];
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_UUID_H
