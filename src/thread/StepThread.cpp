#include "zolvi/base/StepThread.h"

#include <cerrno>
#include <new>

#include "core/report.h"
#include "thread/thread_report.h"
#include "zolvi/base/Mutex.h"

namespace zolvi {
namespace base {

namespace {

// The condition a step loop pauses on, or null (reported) when memory ran
// out: the StepThread then exists but refuses to start.
Condition* newPauseCondition() noexcept {
    Condition* condition = new (std::nothrow) Condition;
    if (!condition) detail::reportOutOfMemory("Could not create StepThread");
    return condition;
}

}  // namespace

StepThread::StepThread() : _state(STOPPED), _condition(newPauseCondition()) {}

StepThread::StepThread(const StepThread& other)
    : Thread(other), _state(other._state.load()), _condition(other._condition) {}

StepThread& StepThread::operator=(const StepThread& other) {
    Thread::operator=(other);
    _state.store(other._state.load());
    _condition = other._condition;
    return *this;
}

StepThread::~StepThread() = default;

bool StepThread::hasCondition(const char* operation) {
    if (_condition && _condition->valid()) return true;
    detail::reportLine(WARN, ENOMEM, "WARN: StepThread has no condition. Could not %s.", operation);
    return false;
}

bool StepThread::changeState(STATE from, STATE to) {
    ScopedLock lock(_condition->getMutex());
    if (_state.load() != from) return false;
    _state.store(to);
    return true;
}

bool StepThread::start() {
    if (!hasCondition("start")) return false;
    // The loop is RUNNING before the platform thread exists, so that a stop()
    // that comes before the loop's first step still finds something to stop.
    const bool wasStopped = changeState(STOPPED, RUNNING);
    if (Thread::start()) return true;
    if (wasStopped) changeState(RUNNING, STOPPED);
    return false;
}

// Without a condition the thread never started, so it is STOPPED, and
// pause(), resume() and stop() have nothing to change.

void StepThread::pause() {
    if (_condition) changeState(RUNNING, PAUSING);
}

void StepThread::resume() {
    if (!_condition) return;
    ScopedLock lock(_condition->getMutex());
    if (_state.load() != PAUSED) return;
    _state.store(RUNNING);
    _condition->signal();
}

void StepThread::stop() {
    if (!_condition) return;
    ScopedLock lock(_condition->getMutex());
    if (_state.load() == STOPPED) return;
    _state.store(STOPPING);
    _condition->signal();
}

void StepThread::waitState(STATE state) {
    while (_state.load() != state) Thread::Sleep(10);
}

void StepThread::run() {
    if (!hasCondition("run")) return;
    // start() has set RUNNING already, and a pause() or stop() may have come
    // since: only a loop run without start() begins here.
    changeState(STOPPED, RUNNING);
    while (_state.load() != STOPPING) {
        if (done()) break;
        if (_state.load() == RUNNING) {
            step();
        } else {
            ref_ptr<Mutex> mutex = _condition->getMutex();
            ScopedLock lock(mutex);
            if (_state.load() == PAUSING) _state.store(PAUSED);
            // The platform may wake a waiter without a signal: only resume()
            // or stop() end the pause.
            while (_state.load() == PAUSED) _condition->wait();
        }
    }
    ScopedLock lock(_condition->getMutex());
    _state.store(STOPPED);
}

}  // namespace base
}  // namespace zolvi
