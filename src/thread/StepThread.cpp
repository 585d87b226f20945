#include "zolvi/base/StepThread.h"

#include "zolvi/base/Mutex.h"

namespace zolvi {
namespace base {

StepThread::StepThread() : _state(STOPPED), _condition(new Condition) {}

StepThread::StepThread(const StepThread& other)
    : Thread(other), _state(other._state.load()), _condition(other._condition) {}

StepThread& StepThread::operator=(const StepThread& other) {
    Thread::operator=(other);
    _state.store(other._state.load());
    _condition = other._condition;
    return *this;
}

StepThread::~StepThread() = default;

bool StepThread::changeState(STATE from, STATE to) {
    ScopedLock lock(_condition->getMutex());
    if (_state.load() != from) return false;
    _state.store(to);
    return true;
}

bool StepThread::start() {
    // The loop is RUNNING before the platform thread exists, so that a stop()
    // that comes before the loop's first step still finds something to stop.
    const bool wasStopped = changeState(STOPPED, RUNNING);
    if (Thread::start()) return true;
    if (wasStopped) changeState(RUNNING, STOPPED);
    return false;
}

void StepThread::pause() { changeState(RUNNING, PAUSING); }

void StepThread::resume() {
    ScopedLock lock(_condition->getMutex());
    if (_state.load() != PAUSED) return;
    _state.store(RUNNING);
    _condition->signal();
}

void StepThread::stop() {
    ScopedLock lock(_condition->getMutex());
    if (_state.load() == STOPPED) return;
    _state.store(STOPPING);
    _condition->signal();
}

void StepThread::waitState(STATE state) {
    while (_state.load() != state) Thread::Sleep(10);
}

void StepThread::run() {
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
