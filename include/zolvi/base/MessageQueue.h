/// \file
/// \brief A named queue of typed messages between the processes of one user, with a listener told
/// of arriving messages.

/// \class zolvi::base::MessageQueue
/// \brief A named queue of typed messages between the processes of one
/// user, with a listener told of arriving messages.
///
/// Every process that opens a name gets the same queue; the first open
/// makes it. A message is a positive type and up to MAX_MESSAGE_SIZE bytes.
/// read() takes the oldest message of a type (0: of any type), so that one
/// queue carries several independent streams; a listener is handed the
/// messages of its type on the queue's event thread as they arrive.
///
///     ref_ptr<MessageQueue> queue = new MessageQueue;
///     if (!queue->open("jobs")) return;
///     queue->write(1, job, jobSize);              // another process reads it
///     unsigned int size = sizeof reply;
///     if (queue->read(2, reply, size)) ...;       // size bytes of type 2
///
/// Mechanism: System V message queues, because they select by type in the
/// system call itself (msgrcv), keep what a receiver's buffer cannot take
/// in the queue, and bound the queue by bytes; POSIX queues have only
/// priorities, and taking messages out to find one of a type would reorder
/// or lose them. The System V queue has no name of its own: the name is a
/// small shared-memory object, "/zolvi-mq-<uid>-<escaped name>" in /dev/shm
/// (every byte outside [A-Za-z0-9_-] written as %XX), that holds the queue's
/// identifier. Both the object and the queue are readable and writable by
/// their owner only (mode 0600); other users cannot open the name, and an
/// object under it that is another user's or open to others is refused
/// (EACCES) and left alone.
///
/// Lifetime: the queue exists exactly as long as some process holds it open
/// (open() until close(), the release of the last copy of the object, or
/// the end of the process, by SIGKILL too). The holder that lets go last
/// removes it, with the messages still in it: messages written while nobody
/// reads survive the writer's close only while another process holds the
/// queue open. When the last holders die without letting go, the next open
/// of the name removes what they left (a DEBUG line says so) and starts a
/// fresh, empty queue: nothing that is left blocks the name, and no message
/// of a dead queue is ever read.
///
/// Capacity: what the system gives a queue (kernel.msgmnb, 16 KiB of
/// message bytes by default). A write to a full queue waits for room, at
/// most the write time-out (setWriteTimeout). The largest message is
/// MAX_MESSAGE_SIZE, or less where the system's limits (kernel.msgmax, the
/// queue's capacity) are set lower.
///
/// The listener: while the queue is open and has a listener, its event
/// thread takes every message of the listener's type (of any type for type
/// 0) and calls Listener::onMessage with it, one message at a time, in
/// order. onMessage runs on the event thread, never on the caller's; the
/// bytes it gets are valid only during the call. While it runs, no further
/// message reaches the listener, so it must return in good time: it may
/// call any operation of the queue (write a reply, setListener, close), but
/// an onMessage that never returns keeps the queue's messages of that type
/// from its listener for ever, and keeps close() (on any other thread)
/// waiting. An exception that leaves onMessage is caught, written as a WARN
/// line, and the loop goes on. Readers of the same type (read() here or in
/// other processes) compete with the listener for each message.
///
/// Ending the event thread: close() (and the release of the last copy)
/// tells the event thread to stop, wakes it, and waits until it has ended,
/// so no onMessage runs once close() has returned. Called from within
/// onMessage, close() returns at once and the loop ends when onMessage does;
/// the thread is then joined by the next open or close on another thread,
/// or at the process's exit, which waits for it (up to 5 seconds) to finish.
/// setListener(nullptr) ends the thread the same way, and setListener with
/// a listener starts it again.
///
///   | state           | open            | write, read, readNoWait | close           |
///   |-----------------|-----------------|-------------------------|-----------------|
///   | closed          | opened, and the | false, "not opened"     | nothing         |
///   |                 | event thread    | (EINVAL)                |                 |
///   |                 | started for a   |                         |                 |
///   |                 | listener        |                         |                 |
///   | open            | false, "already | the message moves       | the event thread|
///   |                 | open" (EINVAL)  |                         | ends, queue let |
///   |                 |                 |                         | go of; closed   |
///
/// Failures: fixed "WARN: ..." lines for misuse, the platform-failure report
/// (the message, a blank and the system's text) for refused calls; false;
/// nothing throws. Each sets the calling thread's Error (Error.h):
///
///   | failure                                                  | code         |
///   |----------------------------------------------------------|--------------|
///   | not open, open already, an empty name, a type out of     | EINVAL       |
///   | range, a null buffer                                     |              |
///   | a message above the largest, or longer than read's       | EMSGSIZE     |
///   | buffer (which is kept in the queue)                      |              |
///   | readNoWait with no message of the type (no line)         | EAGAIN       |
///   | write to a queue still full after the time-out           | ETIMEDOUT    |
///   | (EAGAIN for a time-out of 0)                             |              |
///   | the system queue removed by hand (ipcrm) under the name  | EIDRM        |
///   | a name too long for the system once escaped              | ENAMETOOLONG |
///   | the object under the name is another user's or open to   | EACCES       |
///   | others                                                   |              |
///   | memory that runs out                                     | ENOMEM       |
///   | any other refusal of the system                          | its errno    |
///
/// Input from other processes: a message that none of this library's
/// writers can have queued (longer than the largest message, or a type
/// beyond int) is taken out and dropped with "WARN: MessageQueue '<name>'
/// dropped a message of type <type> and <size> bytes that cannot be right"
/// (written, not recorded in Error); the read goes on waiting. Nothing a
/// peer sends sizes an allocation.
///
/// Copies: copying writes Referenced's warning; the copies then share one
/// queue, listener and event thread (each copy also holds its own reference
/// to the listener and to the event thread it was copied with). close() on
/// any copy closes it for all; otherwise the last copy to go does.
///
/// Thread safety: write, read and readNoWait may run in several threads at
/// once on one object, as long as no thread runs open or close on it
/// meanwhile; setListener and setWriteTimeout may be called from any thread
/// at any time, onMessage included; isOpen too. close() does not wake a
/// read or write that waits in another thread, and must not run while one
/// does: a reader that close() must be able to stop uses the listener (or
/// readNoWait).
///
/// Fork: a forked child shares its parent's hold along with the object, as
/// SharedMemory describes. Its copy has no event thread: the child may
/// write, read and close it, and close() lets go of the child's copies
/// only; the parent's queue and event thread go on. To hold the queue in
/// its own right, and to have a listener, a child opens a new object.
#ifndef ZOLVI_BASE_MESSAGEQUEUE_H
#define ZOLVI_BASE_MESSAGEQUEUE_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
class QueueCore;
}

class ZOLVI_BASE_EXPORT MessageQueue : public Referenced, public Runnable {
  public:
    /// Receives the messages of one type.
    class ZOLVI_BASE_EXPORT Listener : public Referenced {
      public:
        /// A listener for messages of `type` (0: of every type).
        explicit Listener(int type);
        ///@{
        /// Copy the type (and write Referenced's warning).
        Listener(const Listener& other);
        Listener& operator=(const Listener& other);
        ///@}

        /// The type given to the constructor.
        int getType() const;

        /// Called on the queue's event thread with each message of this
        /// listener's type as it arrives: its type, its bytes (valid during
        /// the call only) and their count. See the class comment for what
        /// it may and may not do.
        virtual void onMessage(int type, void* data, unsigned int size) = 0;

      protected:
        ~Listener() override;

      private:
        int _type;
    };

    /// The largest message a queue carries (unless the system's limits are
    /// lower, as the class comment says).
    static constexpr unsigned int MAX_MESSAGE_SIZE = 8192;
    /// The write time-out that waits without limit (the default).
    static constexpr unsigned int WAIT_FOREVER = 0xFFFFFFFFu;

    /// A closed queue; takes a reference on `listener` when it is not null.
    /// Writes nothing. (A listener of a negative type is kept but never
    /// served: open writes setListener's invalid-type line for it and starts
    /// no event thread.)
    explicit MessageQueue(Listener* listener = nullptr);
    ///@{
    /// Write Referenced's warning; the copies share the queue, as the class
    /// comment says (the assignment first lets go of what it replaces).
    MessageQueue(const MessageQueue& other);
    MessageQueue& operator=(const MessageQueue& other);
    ///@}

    /// Opens the queue `name`, making it when no process holds it, and
    /// starts the event thread when a listener is set. Blocks briefly while
    /// another holder of that name opens or lets go. Remains of holders
    /// that are all gone are removed first, with "DEBUG: MessageQueue
    /// '<name>' was left by holders that are all gone. Removed it and
    /// created it afresh". Failures, with false and the object closed:
    ///   empty name:   "WARN: Could not open a message queue without a name"
    ///   open already: "WARN: MessageQueue '<name>' is already open. Could
    ///                 not open '<new name>'" (the open queue is kept)
    ///   refused:      report "Could not open MessageQueue '<name>'." at WARN
    ///   no event thread: Thread's FATAL line; the queue is let go of again
    bool open(const std::string& name);

    /// Sets the listener (null: none), which the queue references until it
    /// is replaced. On an open queue the event thread starts, or goes on
    /// with the new listener's type from its next message, or ends for
    /// null (waiting until it has, unless called on it). A listener of a
    /// negative type is refused: "WARN: Could not set the listener of
    /// MessageQueue. Invalid type <type>" (EINVAL), the old one kept.
    void setListener(Listener* listener);

    /// Ends the event thread (see the class comment) and lets go of the
    /// queue, for this object and its copies; the last holder on the
    /// machine removes the queue. Nothing happens on a closed queue. A
    /// release that the system refuses is reported as "Could not close
    /// MessageQueue '<name>'." at WARN; the object is closed all the same.
    void close();

    /// Queues one message of `type` (> 0): `size` bytes from `data` (null
    /// only for size 0). A full queue is waited on at most the write
    /// time-out. True when the message is queued. Failures, with false:
    ///   not open:      "WARN: MessageQueue not opened. Could not write."
    ///   type <= 0:     "WARN: Could not write to MessageQueue '<name>'.
    ///                  Invalid type <type>"
    ///   null data:     "WARN: Could not write to MessageQueue '<name>'
    ///                  from a null buffer"
    ///   too large:     "WARN: Could not write to MessageQueue '<name>'.
    ///                  <size> bytes are more than the largest message,
    ///                  <largest>" (EMSGSIZE)
    ///   still full:    "WARN: Could not write to MessageQueue '<name>'.
    ///                  Still full after <n> milliseconds" (ETIMEDOUT), or
    ///                  "... The queue is full" for a time-out of 0 (EAGAIN)
    ///   removed:       "WARN: Could not write to MessageQueue '<name>'.
    ///                  The queue was removed" (EIDRM)
    ///   refused:       report "Could not write to MessageQueue '<name>'."
    bool write(int type, void* data, unsigned int size);

    /// Takes the oldest message of `type` (0: of any type), waiting without
    /// limit until there is one. `size` goes in as the capacity of `data`
    /// and comes out as the message's length. A message longer than the
    /// capacity stays in the queue, and the read fails with EMSGSIZE and
    /// `size` set to the capacity it needs (the largest message size on a
    /// kernel that cannot look into a queue). Failures, with false and,
    /// but for EMSGSIZE, `size` unchanged:
    ///   not open:   "WARN: MessageQueue not opened. Could not read."
    ///   type < 0:   "WARN: Could not read from MessageQueue '<name>'.
    ///               Invalid type <type>"
    ///   null data:  "WARN: Could not read from MessageQueue '<name>' into a
    ///               null buffer" (a non-zero capacity without a buffer)
    ///   too long:   "WARN: Could not read from MessageQueue '<name>'. The
    ///               message of <n> bytes does not fit in <capacity>"
    ///               (EMSGSIZE)
    ///   removed:    "WARN: Could not read from MessageQueue '<name>'. The
    ///               queue was removed" (EIDRM)
    ///   refused:    report "Could not read from MessageQueue '<name>'."
    bool read(int type, void* data, unsigned int& size);
    /// As read, but never waits: with no message of the type, false with no
    /// line and Error EAGAIN ("WARN: MessageQueue '<name>' has no message of
    /// type <type>").
    bool readNoWait(int type, void* data, unsigned int& size);

    /// The event thread's loop: hands each arriving message of the
    /// listener's type to the listener until close() (or
    /// setListener(nullptr)). The queue runs it on its own thread; a caller
    /// may instead run it on a thread of its own for an open queue that has
    /// no event thread running (opened without a listener, or after
    /// setListener(nullptr)): it then is that queue's event thread, waits
    /// for the first listener set, and close() waits for it. Otherwise it
    /// returns at once:
    ///   not open:        "WARN: MessageQueue not opened. Could not run."
    ///   a loop running:  "WARN: MessageQueue '<name>' has its event thread
    ///                    running already. Could not run." (both EINVAL)
    void run() override;

    ///@{
    /// How long write waits for room in a full queue, in milliseconds: 0
    /// not at all, WAIT_FOREVER (the default) without limit. Shared by the
    /// copies; takes effect from the next write.
    void setWriteTimeout(unsigned int milliseconds);
    unsigned int getWriteTimeout() const;
    ///@}

    /// The name given to open; "" while closed. Not while another thread
    /// runs open or close.
    const std::string& getName() const;
    /// Whether the queue is open; from any thread at any time.
    bool isOpen() const;

  protected:
    /// Closes the queue unless another copy still holds it.
    ~MessageQueue() override;

  private:
    std::shared_ptr<detail::QueueCore> _core;
    ref_ptr<Listener> _listener;
    ref_ptr<Referenced> _eventThread;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_MESSAGEQUEUE_H
