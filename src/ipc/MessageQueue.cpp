// MessageQueue.cpp: the message-queue interface, whose operations only say
// that they are not provided.
#include "zolvi/base/MessageQueue.h"

#include <cerrno>

#include "core/report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

// Every queue operation here reports ENOSYS at WARN through detail::reportFailure and then returns
// false or nothing, so no message is sent, received or waited for. The members only hold what the
// constructor or a copy put there; no operation changes them afterwards. A Listener likewise just
// carries the type number it was built with.
MessageQueue::Listener::Listener(int type) : _type(type) {}

MessageQueue::Listener::Listener(const Listener& other) : Referenced(other), _type(other._type) {}

MessageQueue::Listener& MessageQueue::Listener::operator=(const Listener& other) {
    Referenced::operator=(other);
    _type = other._type;
    return *this;
}

MessageQueue::Listener::~Listener() = default;

int MessageQueue::Listener::getType() const { return _type; }

// The id starts at -1 and stays so, since open() assigns none. The listener can only be given here
// or come from a copied queue.
MessageQueue::MessageQueue(Listener* listener) : _queueId(-1), _listener(listener), _flag(false) {}

MessageQueue::MessageQueue(const MessageQueue& other)
    : Referenced(other),
      Runnable(other),
      _name(other._name),
      _queueId(other._queueId),
      _listener(other._listener),
      _flag(other._flag),
      _eventThread(other._eventThread) {}

// The copy takes the id and the listener as they are, so both queues then name the same listener.
MessageQueue& MessageQueue::operator=(const MessageQueue& other) {
    Referenced::operator=(other);
    _name = other._name;
    _queueId = other._queueId;
    _listener = other._listener;
    _flag = other._flag;
    _eventThread = other._eventThread;
    return *this;
}

// Destruction is no failed operation, so Error is left as it was: a caller
// reading it after releasing a queue still finds its own last failure.
MessageQueue::~MessageQueue() {
    notify(WARN) << "WARN: MessageQueue::close() not implemented" << std::endl;
}

// The name passed in is not stored, so a failed open leaves _name as it was.
bool MessageQueue::open(const std::string&) {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::open() not implemented");
    return false;
}

// The argument is not kept: the listener given at construction stays in place.
void MessageQueue::setListener(Listener*) {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::setListener() not implemented");
}

void MessageQueue::close() {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::close() not implemented");
}

bool MessageQueue::write(int, void*, unsigned int) {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::write() not implemented");
    return false;
}

// The size reference is left untouched, so the caller must go by the result and not by the size.
bool MessageQueue::read(int, void*, unsigned int&) {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::read() not implemented");
    return false;
}

bool MessageQueue::readNoWait(int, void*, unsigned int&) {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::readNoWait() not implemented");
    return false;
}

void MessageQueue::run() {
    detail::reportFailure(WARN, ENOSYS, "WARN: MessageQueue::EventThread::run() not implemented");
}

}  // namespace base
}  // namespace zolvi
