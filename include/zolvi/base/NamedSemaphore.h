/// \file
/// \brief A counting semaphore that the processes of one user on the machine reach by name.

/// \class zolvi::base::NamedSemaphore
/// \brief A counting semaphore that the processes of one user on
/// the machine reach by name.
///
/// One process creates it with an initial count; others create (joining the
/// existing one, whose count is kept) or open it by the same name; all of
/// them post (count up) and wait (count down, blocking while the count is 0),
/// with or without a time limit. The count runs from 0 to 8192, also while
/// several threads and processes post at once: a post at 8192 fails and
/// changes nothing.
///
/// Lifetime: the semaphore exists while some object on the machine holds it
/// open. When the last holder closes (or its process ends), it is removed,
/// and a later create starts afresh from its initial value. Its system
/// objects are readable and writable by their owner only; names are any byte
/// strings (escaped for the system, never paths). A holder killed while it
/// sleeps in wait may cost the semaphore one later post.
///
///   | state  | create / open         | post / wait / timeWait | close               |
///   |--------|-----------------------|------------------------|---------------------|
///   | closed | opens (create joins)  | false, "Not created"   | true                |
///   | open   | false, "Already ..."  | count +1 / -1          | closed; the last    |
///   |        | (no implicit close)   |                        | holder removes it   |
///
/// Failures are warnings on notify(WARN) (no platform error text) and false,
/// and set the calling thread's Error (Error.h) to the line and a code;
/// nothing throws. Refusals before the system is asked leave the object as
/// it was. The codes:
///
///   | failure                                                 | code         |
///   |---------------------------------------------------------|--------------|
///   | open already, an empty name, an initial value above     | EINVAL       |
///   | 8192; post, wait or timeWait while closed               |              |
///   | open of a name nobody holds                             | ENOENT       |
///   | post at 8192                                            | EOVERFLOW    |
///   | a name too long for the system                          | ENAMETOOLONG |
///   | the system objects of the name are another user's       | EACCES       |
///   | memory that runs out                                    | ENOMEM       |
///   | any other refusal of the system                         | its errno    |
///
/// A time-out of timeWait is a success and leaves Error as it was. Memory
/// that runs out in create or open writes the operation's own line ("WARN:
/// Could not create named semaphore '<name>'") and leaves nothing behind:
/// no descriptor, and no system object this call made.
///
/// Copies: copying writes Referenced's warning; the copies then share one
/// open semaphore, closed once: close() on any copy closes it for all.
///
/// Thread safety: the count is safe across threads and processes. post,
/// wait and timeWait may run in several threads at once on one object, as
/// long as no thread runs create, open or close on it meanwhile.
#ifndef ZOLVI_BASE_NAMEDSEMAPHORE_H
#define ZOLVI_BASE_NAMEDSEMAPHORE_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class SemaphoreHolder;
}

class ZOLVI_BASE_EXPORT NamedSemaphore : public Referenced {
  public:
    /// The largest count, and the largest initial count accepted.
    static constexpr unsigned int MAX_COUNT = 8192;

    ///@{
    /// A closed object: name "".
    NamedSemaphore();
    NamedSemaphore(const NamedSemaphore& other);
    NamedSemaphore& operator=(const NamedSemaphore& other);
    ///@}

    /// Creates the semaphore `name` with `initialValue`, or joins the existing
    /// one of that name (its count unchanged, which still counts as success).
    /// The third argument has no effect. Does not block beyond the system
    /// calls. Failures, with false:
    ///   open already:  "WARN: Could not create named semaphore '<name>'.
    ///                   Already created as '<current>'"
    ///   empty name:    "WARN: Could not create named semaphore wihtout a name"
    ///   above 8192:    "WARN: Could not create named semaphore with initial
    ///                   value <n> (max=8192)"
    ///   system:        "WARN: Could not create named semaphore '<name>'" (a
    ///                   name too long for the system adds a warning first)
    bool create(const std::string& name, unsigned int initialValue, bool = true);
    /// Opens an existing semaphore. Failures, with false:
    ///   open already:  "WARN: Could not open named semaphore '<name>'.
    ///                   Already created/opened as '<current>'"
    ///   empty name:    "WARN: Could not open named semaphore wihtout a name"
    ///   no such one:   "WARN: Could not open named semaphore '<name>'"
    bool open(const std::string& name);

    /// Adds 1 to the count. At 8192: "WARN: Could not post named semaphore
    /// '<name>'", false. Closed: "WARN: Could not post named semaphore. Not
    /// created", false.
    bool post();
    /// Takes 1 from the count, blocking while it is 0. Closed: "WARN: Could
    /// not wait named semaphore. Not created", false; a system failure:
    /// "WARN: Could not wait named semaphore '<name>'", false.
    bool wait();
    /// As wait, giving up after `milliseconds`: 0 only tries, 0xFFFFFFFF
    /// waits without limit. A time-out is a success: true with `timedOut`
    /// true; a unit taken: true with `timedOut` false. Failures as wait
    /// (`timedOut` untouched when closed).
    bool timeWait(unsigned int milliseconds, bool& timedOut);

    /// Lets go of the semaphore (the argument has no effect); closed
    /// afterwards in every case. True, unless the system reported a failure:
    /// "WARN: Could not close named semaphore '<name>'", false.
    bool close(bool = true);

    /// The name given to create or open; "" while closed.
    const std::string& getName() const;

  protected:
    /// Closes unless another copy still holds the semaphore.
    ~NamedSemaphore() override;

  private:
    std::shared_ptr<detail::SemaphoreHolder> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_NAMEDSEMAPHORE_H
