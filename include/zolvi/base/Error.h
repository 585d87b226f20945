/// \file
/// \brief The calling thread's last failure.

/// \class zolvi::base::Error
/// \brief The calling thread's last failure.
///
/// Every failed operation of the library records why it failed, for the
/// thread that called it, whether or not it writes a line to the log: a code
/// and a one-line message. Success leaves both as they were, as with errno,
/// so a caller checks the result first and asks Error only after a failure:
///
///     ref_ptr<File> file = new File;
///     if (!file->open(name, false)) {
///         if (Error::LastCode() == ENOENT) ...;           // no such file
///         showToUser(Error::LastMessage());
///     }
///
/// The code is the errno value of the failed system call, or the runtime's
/// status where the failure came from it (the runtime keeps errno values as
/// they are, so ENOENT, EACCES, ETIMEDOUT and the like compare directly).
/// Where no call failed, a \<cerrno\> value says why:
///
///   | failure                                         | code                              |
///   |-------------------------------------------------|-----------------------------------|
///   | a bad argument (null, empty, out of range)      | EINVAL                            |
///   | an object not created, or created twice         | EINVAL                            |
///   | memory exhausted                                | ENOMEM                            |
///   | a time-out                                      | ETIMEDOUT                         |
///   | the peer closed in order before a value began   | ESHUTDOWN                         |
///   | the peer closed or reset it within a value      | ECONNRESET                        |
///   | a TLS connection ended without its close notice | ECONNABORTED                      |
///   | a TLS peer's certificate that does not verify   | EKEYREJECTED, EKEYEXPIRED, ENOKEY |
///   | data from a peer, file or pipe that is invalid  | EPROTO                            |
///   | an operation this build does not provide        | ENOSYS                            |
///
/// Each header names the codes of its failures where they are not obvious.
///
/// The message is the text of the line the failure wrote to the log, without
/// its end of line, also when the notification level discarded that line. A
/// failure that by rule writes nothing gets a sentence in the same style
/// ("WARN: Could not connect to 127.0.0.1:80. Connection refused").
///
/// Thread safety: each thread has its own record; one thread never sees
/// another's failures. Nothing here allocates on the failure path, so a
/// failure of memory itself is recorded too; messages longer than 1,023
/// bytes are cut.
#ifndef ZOLVI_BASE_ERROR_H
#define ZOLVI_BASE_ERROR_H

#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Error {
  public:
    /// The code of the calling thread's last failed operation; 0 when none
    /// failed since the thread started or since Clear().
    static int LastCode();

    /// The one-line message of that failure, without the end of line; ""
    /// when none failed (and when memory for the copy cannot be had).
    static std::string LastMessage();

    /// Sets the calling thread's code to 0 and its message to "".
    static void Clear();

  private:
    Error() = delete;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_ERROR_H
