// ipc_platform.h: the operating-system side of named pipes, named
// semaphores and the system objects behind shared memory.
//
// NamedPipe and NamedSemaphore are written against this header only, and
// SharedMemory for everything but the mapping itself (which is the portable
// runtime's); nothing else in src/ipc touches the operating system. A port
// provides:
//
//  - A directory private to the calling user where pipe names live: not
//    reachable by other users, never a symbolic link. PrivateRuntimeDirectory
//    creates it on first use and checks it on every call.
//  - Names as outside input: any byte string maps to exactly one system
//    object inside the library's own namespace (EscapeIpcName), and never to
//    a path outside it. A name whose system form is too long is refused with
//    ENAMETOOLONG, never cut.
//  - Pipes: one creating process per name (a second creator, in this or
//    another process, gets EADDRINUSE); a server end that waits for one
//    client at a time; a client connect that fails at once (ENOENT or
//    ECONNREFUSED) when nobody created the name; blocking byte-stream
//    transfers; a wait until the peer has consumed what was written; a way
//    to wake a thread blocked in AcceptPipeClient. Only peers of the same
//    user are accepted.
//  - Semaphores: counting, machine-wide by name, counts 0 to
//    kSemaphoreMaximum that hold under concurrent posters in any number of
//    processes; create joins an existing semaphore; the semaphore vanishes
//    when its last holder closes (or dies); readable and writable by the
//    owner only.
//  - Shared segments: a named object of a fixed size that every process of
//    the user maps by name; one creator per name (a second gets EEXIST while
//    any holder lives); the object exists exactly as long as some holder
//    (its creator or an attacher) holds it, whether the holders let go or
//    die: the last to let go removes it, and what holders that all died
//    leave is recognised by the next create (removed, made afresh) or
//    attach (removed, refused); readable and writable by the owner only.
//  - Message queues: a named queue of typed messages that every process of
//    the user opens by name (the first open makes it); receiving by type
//    (0: any) in the order of arrival; a message longer than the receiver's
//    buffer stays queued; waits for room or for a message that a time-out,
//    or another thread of the process, can end. The queue lives exactly as
//    long as some holder holds it open, as a shared segment does, and what
//    holders that all died leave is removed by the next open of the name.
//    Readable and writable by the owner only.
//
// Every function returns 0 or an errno value (which the failure report
// accepts as a status), retries EINTR, never throws (memory that runs out is
// ENOMEM), opens every descriptor close-on-exec and releases it on every
// error path. No descriptor or system object survives a failed call. The one
// exception is EscapeIpcName, a plain string function, which throws
// std::bad_alloc like any other.
//
// Test seam: FailNextIpcCall makes the next calls of one kind fail with a
// chosen errno, as though the system had answered it.
#ifndef ZOLVI_SRC_IPC_IPC_PLATFORM_H
#define ZOLVI_SRC_IPC_IPC_PLATFORM_H

#include <atomic>
#include <cstdint>
#include <string>

namespace zolvi {
namespace base {
namespace detail {

// --- Names and the private directory ----------------------------------------

// `name` with every byte outside [A-Za-z0-9_-] written as %XX (upper-case
// hex): no separator, dot or control character survives, and two different
// names never map to one text.
std::string EscapeIpcName(const std::string& name);

// The directory of this user's pipes, created (mode 0700) when missing:
// "zolvi-base" under $XDG_RUNTIME_DIR when that is set to an absolute path,
// else "zolvi-base-<uid>" under the temporary directory ($TMPDIR, else /tmp).
// Refused with EPERM when the directory (or $XDG_RUNTIME_DIR itself) is a
// symbolic link, not a directory, not owned by the calling user, or open to
// group or others.
int PrivateRuntimeDirectory(std::string* path);

// --- Pipes -----------------------------------------------------------------

// What a created pipe holds on the system: the listening socket, the lock
// that makes this process the only creator of the name, and their paths.
struct PipeServerFiles {
    int listenFd = -1;
    int lockFd = -1;
    std::string socketPath;
    std::string lockPath;
};

// Creates the listening end of pipe `name`. EADDRINUSE when another creator
// (this process included) holds the name; a socket left behind by a creator
// that died is replaced. EINVAL for an empty name, ENAMETOOLONG when the
// socket path does not fit the system's limit.
int CreatePipeServer(const std::string& name, PipeServerFiles* files);

// Removes the pipe's files and releases its lock, so that the name can be
// created again; wakes any thread blocked in AcceptPipeClient on it (which
// then fails with EINVAL). The listening descriptor itself stays open (a
// thread may still be about to use it) until ClosePipeListener.
void RemovePipeServer(PipeServerFiles* files);
void ClosePipeListener(PipeServerFiles* files);

// Blocks until a client of the same user connects; its descriptor in `*fd`.
// Connections of other users are dropped and the wait goes on.
int AcceptPipeClient(int listenFd, int* fd);

// Connects to the pipe `name` without waiting for the server end to accept.
// ENOENT / ECONNREFUSED when nobody holds the name, ENAMETOOLONG when the
// name cannot exist, EPERM when the server is another user's.
int ConnectPipeClient(const std::string& name, int* fd);

// Writes all `size` bytes unless the system refuses (EPIPE when the peer is
// gone; no signal is raised). `*sent` is the count written either way.
int SendAll(int fd, const void* data, unsigned int size, unsigned int* sent);

// One read of at most `size` bytes, blocking until at least one byte is
// there; `*received` is 0 at the end of the stream (the peer closed).
int ReceiveSome(int fd, void* data, unsigned int size, unsigned int* received);

// Returns once the peer has consumed every byte written on `fd`, or the
// peer is gone, or `*abandon` becomes true (checked at least every 10 ms).
void WaitUntilPeerHasRead(int fd, const std::atomic<bool>* abandon);

// Ends both directions of `fd` (a thread blocked in it wakes up) without
// releasing the descriptor.
void ShutdownConnection(int fd);

// --- Semaphores -------------------------------------------------------------

constexpr unsigned int kSemaphoreMaximum = 8192;
constexpr unsigned int kWaitForever = 0xFFFFFFFFu;

class PlatformSemaphore;

// Opens the semaphore `name`. With `create`, a missing one is made with the
// count `initialValue` (at most kSemaphoreMaximum) and an existing one is
// joined with its count unchanged; without, ENOENT when nobody holds it.
// EACCES when the system object belongs to another user, ENAMETOOLONG when
// the name is too long for the system.
int OpenPlatformSemaphore(const std::string& name, bool create, unsigned int initialValue,
                          PlatformSemaphore** semaphore);

// Adds 1 to the count: EOVERFLOW (count unchanged) at kSemaphoreMaximum.
int PostPlatformSemaphore(PlatformSemaphore* semaphore);

// Takes 1 from the count, waiting at most `milliseconds` (0 only tries,
// kWaitForever waits without limit). A time-out is 0 with `*timedOut` true.
int WaitPlatformSemaphore(PlatformSemaphore* semaphore, unsigned int milliseconds, bool* timedOut);

// The shared count of an open semaphore, for the quick paths below; valid
// until ClosePlatformSemaphore.
std::atomic<std::int32_t>* PlatformSemaphoreCount(PlatformSemaphore* semaphore);

// Whether the test seam has armed a failure (the quick paths then step
// aside, so that every call reaches the seam).
inline std::atomic<bool> g_ipcSeamArmed{false};

// The uncontended paths of post and wait, one atomic operation each: true
// when done without the system (a post with nobody asleep and the count
// below the maximum, a wait with a unit free); otherwise nothing changed and
// the caller goes on with PostPlatformSemaphore or WaitPlatformSemaphore.
inline bool PostWithoutWaiters(std::atomic<std::int32_t>* count) noexcept {
    if (g_ipcSeamArmed.load(std::memory_order_relaxed)) return false;
    std::int32_t before = count->load(std::memory_order_relaxed);
    return before >= 0 && before < static_cast<std::int32_t>(kSemaphoreMaximum) &&
           count->compare_exchange_strong(before, before + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
}
inline bool TakeWithoutWaiting(std::atomic<std::int32_t>* count) noexcept {
    if (g_ipcSeamArmed.load(std::memory_order_relaxed)) return false;
    std::int32_t before = count->load(std::memory_order_relaxed);
    return before > 0 &&
           count->compare_exchange_strong(before, before - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
}

// Lets go of the semaphore and frees `semaphore` in every case; the last
// holder on the machine removes the system objects. An error says what
// could not be released.
int ClosePlatformSemaphore(PlatformSemaphore* semaphore);

// --- Shared segments ----------------------------------------------------------

class PlatformSegment;

// The name of the system object behind the block `filename` (for the
// system's tools and for tests: "/zolvi-shm-<uid>-<escaped filename>").
// ENAMETOOLONG when it does not fit the system's limit, which is checked
// before anything else.
int SegmentSystemName(const std::string& filename, std::string* name);

// Makes the block `filename` of `size` (> 0) bytes, zero-filled, held by
// the new `*segment`. EEXIST when a live holder holds a block of that name;
// a block left by holders that are all gone is removed first and made
// afresh, and `*removedLeftover` says so (also when the new one then fails).
// EACCES when the object under the name is another user's or open to
// others (it is left alone).
int CreatePlatformSegment(const std::string& filename, unsigned int size, PlatformSegment** segment,
                          bool* removedLeftover);

// Holds the existing block `filename`. ENOENT when there is none (or its
// creator has not finished making it); EOWNERDEAD when its holders are all
// gone, in which case the remains are removed; EACCES as for create.
int AttachPlatformSegment(const std::string& filename, PlatformSegment** segment);

// The open object (for mapping it) and the size it was made with; valid
// until ClosePlatformSegment.
int PlatformSegmentDescriptor(const PlatformSegment* segment);
unsigned int PlatformSegmentSize(const PlatformSegment* segment);

// Lets go of the block and frees `segment` in every case; the last holder
// on the machine removes the system object. A forked child that closes the
// segment it inherited only lets go of its own copies. An error says what
// could not be released.
int ClosePlatformSegment(PlatformSegment* segment);

// --- Message queues -----------------------------------------------------------

// The largest message a queue carries, unless the system's limits are lower.
constexpr unsigned int kQueueMessageMaximum = 8192;

class PlatformQueue;

// The name of the object behind the queue `name` ("/zolvi-mq-<uid>-<escaped
// name>", in /dev/shm). ENAMETOOLONG when it does not fit the system's
// limit, which is checked before anything else.
int QueueSystemName(const std::string& name, std::string* systemName);

// Opens the queue `name`, making it when nobody holds it; the new holder in
// `*queue`. A queue left by holders that are all gone is removed first and
// made afresh, and `*removedLeftover` says so. EACCES when the object under
// the name is another user's or open to others (it is left alone); EIDRM
// when the system queue behind a held name was removed by hand.
int OpenPlatformQueue(const std::string& name, PlatformQueue** queue, bool* removedLeftover);

// The largest message this queue carries: kQueueMessageMaximum, or less
// where the system's limits (kernel.msgmax, the queue's byte capacity) are
// lower.
unsigned int PlatformQueueLargestMessage(const PlatformQueue* queue);

// The system's identifier of the queue, for tests.
int PlatformQueueIdentifier(const PlatformQueue* queue);

// How long a send or receive waits.
enum class QueueWait {
    kNone,         // not at all: EAGAIN
    kForever,      // in the system call itself, until room or a message comes
    kInterrupted,  // until `*changes` differs from `seen` (ECANCELED), and
                   // for a send at most the given time (ETIMEDOUT)
};

// Queues one message of `type` (> 0). EMSGSIZE above the largest message;
// waits for room as `wait` says (`milliseconds` bounds kInterrupted, or
// kWaitForever; the others ignore it; `changes` may be null). EIDRM when
// the queue was removed.
int SendQueueMessage(PlatformQueue* queue, long type, const void* data, unsigned int size,
                     QueueWait wait, unsigned int milliseconds,
                     const std::atomic<std::uint32_t>* changes, std::uint32_t seen);

// Takes the next message of `type` (0: any) into `data`, whose capacity
// `*size` gives; `*size` becomes its length and `*gotType` its type.
// A message longer than the capacity stays queued: EMSGSIZE, with `*size`
// the buffer it needs (the largest message where the system cannot look
// into the queue). EBADMSG when a message that cannot be right (longer than
// the largest message, a type beyond int) was taken out and dropped;
// `*gotType` and `*size` then describe it (its size cut to the largest
// message + 1) and the caller may go on. EAGAIN, ECANCELED as `wait` says;
// EIDRM when the queue was removed.
int ReceiveQueueMessage(PlatformQueue* queue, long type, void* data, unsigned int* size,
                        long* gotType, QueueWait wait, const std::atomic<std::uint32_t>* changes,
                        std::uint32_t seen);

// Wakes every thread of the machine that waits with kInterrupted on this
// queue, so that those whose `changes` moved on return.
void WakeQueueWaiters(PlatformQueue* queue);

// Lets go of the queue and frees `queue` in every case; the last holder on
// the machine removes the queue and its object, with the messages still in
// it. A forked child that closes the queue it inherited only lets go of its
// own copies. An error says what could not be released.
int ClosePlatformQueue(PlatformQueue* queue);

// --- Test seam --------------------------------------------------------------

enum class IpcCall {
    kCreateDirectory,  // mkdir of the private directory
    kSocket,           // socket() for a server or a client
    kBind,
    kAccept,
    kConnect,
    kSend,
    kReceive,
    kSemaphoreOpen,  // the system calls that open or make a semaphore
    kSemaphorePost,  // the wake-up of a sleeping waiter
    kSemaphoreWait,  // a waiter's sleep
    kSemaphoreClose,
    kSegmentOpen,    // the open of a shared segment's object
    kSegmentResize,  // giving a new segment its size
    kSegmentClose,
    kQueueCreate,  // the system queue made for a new name
    kQueueSend,
    kQueueReceive,
    kCount
};

// The next `count` calls of kind `call` fail with `error` without reaching
// the system. For tests only.
void FailNextIpcCall(IpcCall call, int error, int count = 1);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_IPC_IPC_PLATFORM_H
