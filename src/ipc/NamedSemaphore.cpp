// NamedSemaphore.cpp: the semaphore object over the platform's semaphore
// operations (ipc_platform.h), which keep the count, its maximum and the
// semaphore's lifetime.
#include "zolvi/base/NamedSemaphore.h"

#include <cerrno>
#include <new>

#include "core/report.h"
#include "ipc/ipc_platform.h"
#include "ipc/ipc_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

// Gives NamedSemaphore its behaviour by keeping one open system semaphore in a reference-counted
// holder that copies of the object share. Creating and opening both check the object's state and
// the name, then go through openHolder, which makes the holder. Posting and waiting first try a
// single atomic operation on the shared count and call the platform only when that does not
// succeed. Closing through one copy closes the semaphore for every copy, so each operation checks
// that the holder still has a semaphore, not just that a holder exists.
static_assert(NamedSemaphore::MAX_COUNT == detail::kSemaphoreMaximum,
              "the class and the platform agree on the maximum");

namespace detail {

// The open semaphore shared by the copies of a NamedSemaphore.
class SemaphoreHolder {
  public:
    // Copying the name can throw, and no destructor runs for a holder whose constructor threw. The
    // semaphore therefore stays the caller's until construction has finished.
    SemaphoreHolder(const std::string& name, PlatformSemaphore* semaphore)
        : _name(name), _semaphore(semaphore), _count(PlatformSemaphoreCount(semaphore)) {}
    // Runs when the last copy lets go. An error has nowhere to go from here and is dropped; after
    // an explicit close() this does nothing.
    ~SemaphoreHolder() { close(nullptr); }
    SemaphoreHolder(const SemaphoreHolder&) = delete;
    SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;

    PlatformSemaphore* get() const { return _semaphore; }
    // The shared count while open, else null.
    std::atomic<std::int32_t>* count() const { return _count; }
    const std::string& name() const { return _name; }

    // 0, or the error the system reported; closed afterwards either way.
    // The name moves to `name` when that is given (a move cannot fail, so
    // closing needs no memory).
    int close(std::string* name) noexcept {
        if (!_semaphore) return 0;
        // The count is valid only until the platform closes the semaphore, so the pointer is
        // dropped first.
        _count = nullptr;
        int error = ClosePlatformSemaphore(_semaphore);
        // The platform frees the semaphore even when it reports an error, so the pointer is
        // cleared either way and a second close cannot free it again.
        _semaphore = nullptr;
        if (name) *name = std::move(_name);
        _name.clear();
        return error;
    }

  private:
    std::string _name;
    PlatformSemaphore* _semaphore;
    std::atomic<std::int32_t>* _count;
};

}  // namespace detail

namespace {

// getName() returns a reference, so the empty answer needs a string that outlives the call.
const std::string kNoName;

// The warning that says why a name was refused, before the line of the
// operation itself.
void warnAboutName(const std::string& name, int error) noexcept {
    if (error == ENAMETOOLONG) {
        detail::reportIpcFailure(error, "WARN: The semaphore name '", name,
                                 "' is too long for this system");
    } else if (error == EACCES) {
        detail::reportIpcFailure(error, "WARN: The semaphore '", name,
                                 "' is not private to this user");
    }
}

// Opens the system semaphore `name` (with `create`, makes or joins it) in a
// new holder: 0, or the error, after the warnings about the name.
int openHolder(const std::string& name, bool create, unsigned int initialValue,
               std::shared_ptr<detail::SemaphoreHolder>* holder) noexcept {
    detail::PlatformSemaphore* semaphore = nullptr;
    int error = detail::OpenPlatformSemaphore(name, create, initialValue, &semaphore);
    if (error == 0) {
        try {
            *holder = std::make_shared<detail::SemaphoreHolder>(name, semaphore);
            return 0;
        } catch (const std::bad_alloc&) {
            // No holder was made: the semaphore is still ours to close.
            detail::ClosePlatformSemaphore(semaphore);
            error = ENOMEM;
        }
    }
    warnAboutName(name, error);
    return error;
}

}  // namespace

NamedSemaphore::NamedSemaphore() = default;

// Shares the holder instead of opening the name again, so the system sees one holder however many
// copies exist.
NamedSemaphore::NamedSemaphore(const NamedSemaphore& other)
    : Referenced(other), _handle(other._handle) {}

NamedSemaphore& NamedSemaphore::operator=(const NamedSemaphore& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

NamedSemaphore::~NamedSemaphore() = default;

bool NamedSemaphore::create(const std::string& name, unsigned int initialValue, bool) {
    // A holder that was closed does not block a new create. The new holder then replaces it in
    // this object only; other copies keep the closed one.
    if (_handle && _handle->get()) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not create named semaphore '", name,
                                 "'. Already created as '", _handle->name(), "'");
        return false;
    }
    if (name.empty()) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not create named semaphore wihtout a name");
        return false;
    }
    // MAX_COUNT itself is allowed: 8192 passes, 8193 is refused before the system is asked.
    if (initialValue > MAX_COUNT) {
        detail::reportIpcFailure(EINVAL,
                                 "WARN: Could not create named semaphore with initial value ",
                                 initialValue, " (max=", MAX_COUNT, ")");
        return false;
    }
    // openHolder assigns the handle only on success, so a failure leaves it as it was.
    if (int error = openHolder(name, true, initialValue, &_handle)) {
        detail::reportIpcFailure(error, "WARN: Could not create named semaphore '", name, "'");
        return false;
    }
    return true;
}

bool NamedSemaphore::open(const std::string& name) {
    if (_handle && _handle->get()) {
        detail::reportIpcFailure(EINVAL, "WARN: Could not open named semaphore '", name,
                                 "'. Already created/opened as '", _handle->name(), "'");
        return false;
    }
    if (name.empty()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not open named semaphore wihtout a name");
        return false;
    }
    // The 0 is only a placeholder, since an initial value matters only when a semaphore is made.
    if (int error = openHolder(name, false, 0, &_handle)) {
        detail::reportIpcFailure(error, "WARN: Could not open named semaphore '", name, "'");
        return false;
    }
    return true;
}

bool NamedSemaphore::post() {
    if (detail::SemaphoreHolder* holder = _handle.get()) {
        if (std::atomic<std::int32_t>* count = holder->count()) {
            // False also covers a full count or a lost race with another thread. At 8192 nothing
            // changes here, and the platform call below answers EOVERFLOW, which is reported.
            if (detail::PostWithoutWaiters(count)) return true;
        }
    }
    detail::PlatformSemaphore* semaphore = _handle ? _handle->get() : nullptr;
    if (!semaphore) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not post named semaphore. Not created");
        return false;
    }
    if (int error = detail::PostPlatformSemaphore(semaphore)) {
        detail::reportIpcFailure(error, "WARN: Could not post named semaphore '", _handle->name(),
                                 "'");
        return false;
    }
    return true;
}

bool NamedSemaphore::wait() {
    if (detail::SemaphoreHolder* holder = _handle.get()) {
        if (std::atomic<std::int32_t>* count = holder->count()) {
            if (detail::TakeWithoutWaiting(count)) return true;
        }
    }
    bool timedOut = false;
    // With no time limit the time-out flag carries no news, so it is discarded.
    return timeWait(detail::kWaitForever, timedOut);
}

// A time-out is not a failure: the result is true with timedOut set, so a caller must check both
// before assuming it took a unit. With 0 milliseconds it only tries. When no semaphore is open,
// timedOut is left untouched.
bool NamedSemaphore::timeWait(unsigned int milliseconds, bool& timedOut) {
    if (detail::SemaphoreHolder* holder = _handle.get()) {
        if (std::atomic<std::int32_t>* count = holder->count()) {
            if (detail::TakeWithoutWaiting(count)) {
                // The caller's flag may still be true from an earlier wait.
                timedOut = false;
                return true;
            }
        }
    }
    detail::PlatformSemaphore* semaphore = _handle ? _handle->get() : nullptr;
    if (!semaphore) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not wait named semaphore. Not created");
        return false;
    }
    if (int error = detail::WaitPlatformSemaphore(semaphore, milliseconds, &timedOut)) {
        detail::reportIpcFailure(error, "WARN: Could not wait named semaphore '", _handle->name(),
                                 "'");
        return false;
    }
    return true;
}

bool NamedSemaphore::close(bool) {
    // Closing what is not open counts as success, so repeated calls are harmless.
    if (!_handle || !_handle->get()) return true;
    std::string name;
    // Closing empties the holder's name, so it is moved out here for the warning.
    if (int error = _handle->close(&name)) {
        detail::reportIpcFailure(error, "WARN: Could not close named semaphore '", name, "'");
        return false;
    }
    return true;
}

// The reference points into the shared holder, whose name is emptied by close() through any copy;
// a caller that needs it longer must copy it.
const std::string& NamedSemaphore::getName() const {
    return _handle && _handle->get() ? _handle->name() : kNoName;
}

}  // namespace base
}  // namespace zolvi
