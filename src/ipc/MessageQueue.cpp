// MessageQueue.cpp: the message-queue interface, whose operations only say
// that they are not provided.
#include "zolvi/base/MessageQueue.h"

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

MessageQueue::Listener::Listener(int type) : _type(type) {}

MessageQueue::Listener::Listener(const Listener& other) : Referenced(other), _type(other._type) {}

MessageQueue::Listener& MessageQueue::Listener::operator=(const Listener& other) {
    Referenced::operator=(other);
    _type = other._type;
    return *this;
}

MessageQueue::Listener::~Listener() = default;

int MessageQueue::Listener::getType() const { return _type; }

MessageQueue::MessageQueue(Listener* listener) : _queueId(-1), _listener(listener), _flag(false) {}

MessageQueue::MessageQueue(const MessageQueue& other)
    : Referenced(other),
      Runnable(other),
      _name(other._name),
      _queueId(other._queueId),
      _listener(other._listener),
      _flag(other._flag),
      _eventThread(other._eventThread) {}

MessageQueue& MessageQueue::operator=(const MessageQueue& other) {
    Referenced::operator=(other);
    _name = other._name;
    _queueId = other._queueId;
    _listener = other._listener;
    _flag = other._flag;
    _eventThread = other._eventThread;
    return *this;
}

MessageQueue::~MessageQueue() {
    notify(WARN) << "WARN: MessageQueue::close() not implemented" << std::endl;
}

bool MessageQueue::open(const std::string&) {
    notify(WARN) << "WARN: MessageQueue::open() not implemented" << std::endl;
    return false;
}

void MessageQueue::setListener(Listener*) {
    notify(WARN) << "WARN: MessageQueue::setListener() not implemented" << std::endl;
}

void MessageQueue::close() {
    notify(WARN) << "WARN: MessageQueue::close() not implemented" << std::endl;
}

bool MessageQueue::write(int, void*, unsigned int) {
    notify(WARN) << "WARN: MessageQueue::write() not implemented" << std::endl;
    return false;
}

bool MessageQueue::read(int, void*, unsigned int&) {
    notify(WARN) << "WARN: MessageQueue::read() not implemented" << std::endl;
    return false;
}

bool MessageQueue::readNoWait(int, void*, unsigned int&) {
    notify(WARN) << "WARN: MessageQueue::readNoWait() not implemented" << std::endl;
    return false;
}

void MessageQueue::run() {
    notify(WARN) << "WARN: MessageQueue::EventThread::run() not implemented" << std::endl;
}

}  // namespace base
}  // namespace zolvi
