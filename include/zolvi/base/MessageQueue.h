/// \file
/// \brief The interface of a named queue of typed messages with a listener told of arriving
/// messages.

/// \class zolvi::base::MessageQueue
/// \brief The interface of a named queue of typed messages with a
/// listener told of arriving messages.
///
/// Only the interface is provided: every operation writes a warning that it
/// is not implemented and answers with failure; no argument is read or
/// changed. Code written against the class compiles, runs and logs the same
/// way wherever it is used. MessageQueue::Listener is the base class that
/// applications derive from to receive messages of one type; the library
/// never calls onMessage.
///
///   | operation    | writes to notify(WARN)                                | result  |
///   |--------------|-------------------------------------------------------|---------|
///   | open         | "WARN: MessageQueue::open() not implemented"          | false   |
///   | setListener  | "WARN: MessageQueue::setListener() not implemented"   | —       |
///   | close        | "WARN: MessageQueue::close() not implemented"         | —       |
///   | write        | "WARN: MessageQueue::write() not implemented"         | false   |
///   | read         | "WARN: MessageQueue::read() not implemented"          | false   |
///   | readNoWait   | "WARN: MessageQueue::readNoWait() not implemented"    | false   |
///   | run          | "WARN: MessageQueue::EventThread::run() not           | —       |
///   |              | implemented"                                          |         |
///   | destructor   | the close() warning                                   | —       |
///
/// Each operation sets the calling thread's Error (Error.h) to ENOSYS and
/// the line it wrote. The destructor writes its line but leaves Error as it
/// was: releasing a queue is no failed operation, and a caller may still be
/// about to read its own last failure.
///
/// Thread safety: the operations change nothing and may be called from any
/// thread, as may the log they write to (Notify.h).
#ifndef ZOLVI_BASE_MESSAGEQUEUE_H
#define ZOLVI_BASE_MESSAGEQUEUE_H

#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT MessageQueue : public Referenced, public Runnable {
  public:
    /// Receives the messages of one type.
    class ZOLVI_BASE_EXPORT Listener : public Referenced {
      public:
        /// A listener for messages of `type`.
        explicit Listener(int type);
        ///@{
        /// Copy the type (and write Referenced's warning).
        Listener(const Listener& other);
        Listener& operator=(const Listener& other);
        ///@}

        /// The type given to the constructor.
        int getType() const;

        /// Would be called with each arrived message of this listener's type:
        /// its type, its bytes and their count.
        virtual void onMessage(int type, void* data, unsigned int size) = 0;

      protected:
        ~Listener() override;

      private:
        int _type;
    };

    /// Takes a reference on `listener` when it is not null; writes nothing.
    explicit MessageQueue(Listener* listener = nullptr);
    ///@{
    /// Write Referenced's warning; the copies share the listener and the
    /// event-thread reference (the assignment releases the ones it replaces).
    MessageQueue(const MessageQueue& other);
    MessageQueue& operator=(const MessageQueue& other);
    ///@}

    ///@{
    /// Each reports "not implemented" and fails (ENOSYS); the stored
    /// listener is not replaced, and `size` is left as passed.
    bool open(const std::string& name);
    void setListener(Listener* listener);
    void close();
    bool write(int type, void* data, unsigned int size);
    bool read(int type, void* data, unsigned int& size);
    bool readNoWait(int type, void* data, unsigned int& size);
    ///@}

    /// The Runnable operation: returns at once after its warning.
    void run() override;

  protected:
    /// Writes the close() warning and releases the listener.
    ~MessageQueue() override;

  private:
    std::string _name;
    int _queueId;
    ref_ptr<Listener> _listener;
    bool _flag;
    ref_ptr<Referenced> _eventThread;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_MESSAGEQUEUE_H
