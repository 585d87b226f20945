// NamedSemaphore.cpp: the semaphore object over the platform's semaphore
// operations (ipc_platform.h), which keep the count, its maximum and the
// semaphore's lifetime.
#include "zolvi/base/NamedSemaphore.h"

#include <cerrno>
#include <new>

#include "ipc/ipc_platform.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

static_assert(NamedSemaphore::MAX_COUNT == detail::kSemaphoreMaximum,
              "the class and the platform agree on the maximum");

namespace detail {

// The open semaphore shared by the copies of a NamedSemaphore.
class SemaphoreHolder {
  public:
    SemaphoreHolder(const std::string& name, PlatformSemaphore* semaphore)
        : _name(name), _semaphore(semaphore), _count(PlatformSemaphoreCount(semaphore)) {}
    ~SemaphoreHolder() { close(); }
    SemaphoreHolder(const SemaphoreHolder&) = delete;
    SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;

    PlatformSemaphore* get() const { return _semaphore; }
    // The shared count while open, else null.
    std::atomic<std::int32_t>* count() const { return _count; }
    const std::string& name() const { return _name; }

    // 0, or the error the system reported; closed afterwards either way.
    int close() {
        if (!_semaphore) return 0;
        _count = nullptr;
        int error = ClosePlatformSemaphore(_semaphore);
        _semaphore = nullptr;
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

const std::string kNoName;

void warnAboutName(const std::string& name, int error) {
    if (error == ENAMETOOLONG) {
        notify(WARN) << "WARN: The semaphore name '" << name << "' is too long for this system"
                     << std::endl;
    } else if (error == EACCES) {
        notify(WARN) << "WARN: The semaphore '" << name << "' is not private to this user"
                     << std::endl;
    }
}

}  // namespace

NamedSemaphore::NamedSemaphore() = default;

NamedSemaphore::NamedSemaphore(const NamedSemaphore& other)
    : Referenced(other), _handle(other._handle) {}

NamedSemaphore& NamedSemaphore::operator=(const NamedSemaphore& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

NamedSemaphore::~NamedSemaphore() = default;

bool NamedSemaphore::create(const std::string& name, unsigned int initialValue, bool) {
    if (_handle && _handle->get()) {
        notify(WARN) << "WARN: Could not create named semaphore '" << name
                     << "'. Already created as '" << _handle->name() << "'" << std::endl;
        return false;
    }
    if (name.empty()) {
        notify(WARN) << "WARN: Could not create named semaphore wihtout a name" << std::endl;
        return false;
    }
    if (initialValue > MAX_COUNT) {
        notify(WARN) << "WARN: Could not create named semaphore with initial value " << initialValue
                     << " (max=" << MAX_COUNT << ")" << std::endl;
        return false;
    }
    detail::PlatformSemaphore* semaphore = nullptr;
    int error = detail::OpenPlatformSemaphore(name, true, initialValue, &semaphore);
    if (error == 0) {
        try {
            _handle = std::make_shared<detail::SemaphoreHolder>(name, semaphore);
            return true;
        } catch (const std::bad_alloc&) {
            detail::ClosePlatformSemaphore(semaphore);
        }
    }
    warnAboutName(name, error);
    notify(WARN) << "WARN: Could not create named semaphore '" << name << "'" << std::endl;
    return false;
}

bool NamedSemaphore::open(const std::string& name) {
    if (_handle && _handle->get()) {
        notify(WARN) << "WARN: Could not open named semaphore '" << name
                     << "'. Already created/opened as '" << _handle->name() << "'" << std::endl;
        return false;
    }
    if (name.empty()) {
        notify(WARN) << "WARN: Could not open named semaphore wihtout a name" << std::endl;
        return false;
    }
    detail::PlatformSemaphore* semaphore = nullptr;
    int error = detail::OpenPlatformSemaphore(name, false, 0, &semaphore);
    if (error == 0) {
        try {
            _handle = std::make_shared<detail::SemaphoreHolder>(name, semaphore);
            return true;
        } catch (const std::bad_alloc&) {
            detail::ClosePlatformSemaphore(semaphore);
        }
    }
    warnAboutName(name, error);
    notify(WARN) << "WARN: Could not open named semaphore '" << name << "'" << std::endl;
    return false;
}

bool NamedSemaphore::post() {
    if (detail::SemaphoreHolder* holder = _handle.get()) {
        if (std::atomic<std::int32_t>* count = holder->count()) {
            if (detail::PostWithoutWaiters(count)) return true;
        }
    }
    detail::PlatformSemaphore* semaphore = _handle ? _handle->get() : nullptr;
    if (!semaphore) {
        notify(WARN) << "WARN: Could not post named semaphore. Not created" << std::endl;
        return false;
    }
    if (detail::PostPlatformSemaphore(semaphore) != 0) {
        notify(WARN) << "WARN: Could not post named semaphore '" << _handle->name() << "'"
                     << std::endl;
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
    return timeWait(detail::kWaitForever, timedOut);
}

bool NamedSemaphore::timeWait(unsigned int milliseconds, bool& timedOut) {
    if (detail::SemaphoreHolder* holder = _handle.get()) {
        if (std::atomic<std::int32_t>* count = holder->count()) {
            if (detail::TakeWithoutWaiting(count)) {
                timedOut = false;
                return true;
            }
        }
    }
    detail::PlatformSemaphore* semaphore = _handle ? _handle->get() : nullptr;
    if (!semaphore) {
        notify(WARN) << "WARN: Could not wait named semaphore. Not created" << std::endl;
        return false;
    }
    if (detail::WaitPlatformSemaphore(semaphore, milliseconds, &timedOut) != 0) {
        notify(WARN) << "WARN: Could not wait named semaphore '" << _handle->name() << "'"
                     << std::endl;
        return false;
    }
    return true;
}

bool NamedSemaphore::close(bool) {
    if (!_handle || !_handle->get()) return true;
    const std::string name = _handle->name();
    if (_handle->close() != 0) {
        notify(WARN) << "WARN: Could not close named semaphore '" << name << "'" << std::endl;
        return false;
    }
    return true;
}

const std::string& NamedSemaphore::getName() const {
    return _handle && _handle->get() ? _handle->name() : kNoName;
}

}  // namespace base
}  // namespace zolvi
