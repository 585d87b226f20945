/// \file
/// \brief Who runs the process.

/// \class zolvi::base::User
/// \brief Who runs the process.
///
/// The user and primary group identifiers of the process, their names and the
/// user's home directory. Every call asks the system anew; nothing is cached.
/// A failure writes one WARN line to notify(WARN) and gives an empty result;
/// an operation built on another reports at each level the failure passes
/// (GetHomeDirectory can write the UID, the user-name and the home-directory
/// lines, in that order).
///
/// Each failure also sets the calling thread's Error (Error.h) to its code
/// and its line; success leaves Error as it was. The code is ENOENT when the
/// system has no entry for the id or name, and the system's error when the
/// lookup itself failed. A line written because an earlier level failed
/// carries the code of that earlier failure, so Error names the cause (an
/// unknown user ENOENT, exhausted memory ENOMEM), not its consequence. When
/// memory runs out while the text is copied, the line is "WARN: Could not get
/// the user name. Out of memory" (group name, home directory likewise) and
/// the code ENOMEM.
///
/// Thread safety: every operation may be called from any thread; each call
/// uses memory of its own, released before it returns.
#ifndef ZOLVI_BASE_USER_H
#define ZOLVI_BASE_USER_H

#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT User {
  public:
    /// The real user id of the process. On failure writes
    /// "WARN: Could not get the UID" and returns the all-ones value
    /// (unsigned long long)-1, never a valid id and never 0 (root).
    static unsigned long long GetUID();
    /// The real group id of the process. On failure writes the same line,
    /// "WARN: Could not get the UID", and returns (unsigned long long)-1.
    static unsigned long long GetGID();
    /// The name of the user GetUID() gives; "" after
    /// "WARN: Could not get the user name".
    static std::string GetUserString();
    /// The name of the group GetGID() gives; "" after
    /// "WARN: Could not get the group name".
    static std::string GetGroupString();
    /// The home directory of the user GetUserString() names, as the user
    /// database records it; "" after "WARN: Could not get the home directory".
    static std::string GetHomeDirectory();

    /// Does nothing: the class holds no data.

    User& operator=(const User&) { return *this; }
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_USER_H
