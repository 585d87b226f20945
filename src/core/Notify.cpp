// The notification log: level, destinations, the in-memory buffer and the
// null sink.
//
// Every destination is reached through streams private to each thread.
// Standard output and error are written as descriptors: a thread's stream
// collects one line and hands it over with one write under the descriptor's
// lock, so a line longer than PIPE_BUF is not cut by another thread's. A
// thread's buffer stream collects text locally and hands complete lines to
// the shared buffer under its lock, so lines never interleave and readers
// never race with writers. The null sink is a stream in the failed state:
// insertions return at once, without formatting, and since each thread has
// its own, manipulators and state changes made by callers never race
// either. Everything here is built on first use and never destroyed, so the
// leak report at exit can still write to any destination.
#include "zolvi/base/Notify.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <streambuf>

#include "core/notify_internal.h"
#include "core/report.h"
#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {

namespace detail {
std::atomic<int> notifyGate{DEBUG};
}  // namespace detail

namespace {

std::atomic<int> g_level{NOTICE};
// Serialises setNotifyLevel with the first read, so the level and the gate
// never disagree once both are stored.
std::mutex g_levelMutex;
std::atomic<int> g_output{STDOUT_STDERR};
std::atomic<bool> g_levelRead{false};
std::once_flag g_levelOnce;

// Searched in this order; the first keyword found anywhere in the value wins.
const struct {
    const char* keyword;
    NotifySeverity level;
} kKeywords[] = {{"ALWAYS", ALWAYS}, {"FATAL", FATAL}, {"WARN", WARN},
                 {"NOTICE", NOTICE}, {"DEBUG", DEBUG}, {"INFO", INFO}};

void readLevelFromEnvironment() {
    int level = NOTICE;
    std::string value = Base::GetEnv("ZOLVI_NOTIFY_LEVEL");
    if (!value.empty()) {
        for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool found = false;
        for (const auto& k : kKeywords) {
            if (value.find(k.keyword) != std::string::npos) {
                level = k.level;
                found = true;
                break;
            }
        }
        if (!found)
            std::cout << "Warning: invalid BASE_NOTIFY_LEVEL set (" << value << ")" << std::endl;
    }
    std::lock_guard<std::mutex> lock(g_levelMutex);
    g_level.store(level);
    detail::notifyGate.store(level);
}

inline void ensureLevelRead() {
    if (g_levelRead.load(std::memory_order_acquire)) return;
    std::call_once(g_levelOnce, [] {
        readLevelFromEnvironment();
        g_levelRead.store(true, std::memory_order_release);
    });
}

struct SharedBuffer {
    std::mutex mutex;
    std::string text;
    size_t readPos = 0;
};

SharedBuffer& sharedBuffer() {
    static SharedBuffer* const buffer = new SharedBuffer;
    return *buffer;
}

// Collects one thread's text and moves complete lines into the shared buffer.
class LineBuffer : public std::streambuf {
  public:
    ~LineBuffer() override { commitAll(); }

    void commitAll() { commit(_pending.size()); }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        _pending.push_back(traits_type::to_char_type(c));
        if (c == '\n') commit(_pending.size());
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        _pending.append(s, static_cast<size_t>(n));
        if (std::memchr(s, '\n', static_cast<size_t>(n))) commit(_pending.rfind('\n') + 1);
        return n;
    }

    int sync() override {
        commitAll();
        return 0;
    }

  private:
    void commit(size_t length) {
        if (length == 0) return;
        SharedBuffer& shared = sharedBuffer();
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.text.append(_pending, 0, length);
        }
        _pending.erase(0, length);
    }

    std::string _pending;
};

// The lock that keeps the writes of one line together on one descriptor. A
// plain pthread mutex, so that the exit path can wait for it with a bound
// and a forked child can start with it free.
struct DescriptorLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

DescriptorLock g_descriptorLocks[2];  // standard output, standard error
// Set at exit, before the leak report: from then on a writer waits for the
// lock only so long, then writes without it, so that a thread stuck in a
// write (a full pipe nobody reads) cannot keep the report from arriving.
std::atomic<bool> g_exiting{false};
std::once_flag g_atforkOnce;

void resetDescriptorLocksInChild() {
    // The child has only the forking thread: a lock another thread held at
    // the fork would never be released.
    for (DescriptorLock& lock : g_descriptorLocks) {
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        lock.mutex = fresh;
    }
}

// Calls `attempt` until it succeeds or about two seconds have passed: the
// waits at exit, which must end even when another thread never lets go.
template <class Attempt>
bool attemptForAWhile(Attempt attempt) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (attempt()) return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL +
                              (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs >= 2000) return false;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void writeWhole(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report that the log cannot be written
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Writes one or more whole lines to descriptor 1 or 2, as one piece.
void writeLines(int fd, const char* data, size_t length) {
    if (length == 0) return;
    if (fd == STDOUT_FILENO) std::fflush(stdout);
    std::call_once(g_atforkOnce,
                   [] { pthread_atfork(nullptr, nullptr, &resetDescriptorLocksInChild); });
    pthread_mutex_t* mutex = &g_descriptorLocks[fd == STDOUT_FILENO ? 0 : 1].mutex;
    int saved = errno;
    bool locked;
    if (g_exiting.load(std::memory_order_relaxed)) {
        locked = attemptForAWhile([mutex] { return pthread_mutex_trylock(mutex) == 0; });
    } else {
        locked = pthread_mutex_lock(mutex) == 0;
    }
    writeWhole(fd, data, length);
    if (locked) pthread_mutex_unlock(mutex);
    errno = saved;
}

// Collects one thread's text for one descriptor and writes it a line at a
// time; a flush writes what is there, line or not.
class DescriptorLineBuffer : public std::streambuf {
  public:
    explicit DescriptorLineBuffer(int fd) : _fd(fd) {}
    ~DescriptorLineBuffer() override { commit(_pending.size()); }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        _pending.push_back(traits_type::to_char_type(c));
        if (c == '\n') commit(_pending.size());
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        _pending.append(s, static_cast<size_t>(n));
        if (std::memchr(s, '\n', static_cast<size_t>(n))) commit(_pending.rfind('\n') + 1);
        return n;
    }

    int sync() override {
        commit(_pending.size());
        return 0;
    }

  private:
    void commit(size_t length) {
        if (length == 0) return;
        writeLines(_fd, _pending.data(), length);
        if (length == _pending.size()) {
            _pending.clear();
            // A very long line leaves no lasting allocation behind.
            if (_pending.capacity() > 64 * 1024) std::string().swap(_pending);
        } else {
            _pending.erase(0, length);
        }
    }

    int _fd;
    std::string _pending;
};

// The handler. Set and called under one lock, so calls never overlap and,
// once setNotifyHandler returns, the old handler is not running and is never
// called again. Recursive, so a handler may change the handler.
struct HandlerState {
    std::recursive_mutex mutex;
    NotifyHandler handler = nullptr;
    void* context = nullptr;
};

HandlerState& handlerState() {
    static HandlerState* const state = new HandlerState;
    return *state;
}

// Read on the enabled path only: a line below the level never looks at it.
std::atomic<bool> g_handlerSet{false};
// True while this thread runs the handler: what the handler writes to the
// log goes to standard error.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inHandler = false;

void deliverToHandler(NotifySeverity severity, const std::string& line) {
    HandlerState& state = handlerState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.handler) {
        // Removed while the line was being written.
        std::string whole = line + '\n';
        writeLines(STDERR_FILENO, whole.data(), whole.size());
        return;
    }
    t_inHandler = true;
    try {
        state.handler(severity, line, state.context);
    } catch (...) {
    }
    t_inHandler = false;
}

// Collects one thread's text of one severity and hands each complete line,
// without its newline, to the handler.
class HandlerLineBuffer : public std::streambuf {
  public:
    explicit HandlerLineBuffer(NotifySeverity severity) : _severity(severity) {}
    ~HandlerLineBuffer() override {
        if (!_pending.empty()) {
            try {
                std::string rest;
                rest.swap(_pending);
                if (g_handlerSet.load()) deliverToHandler(_severity, rest);
            } catch (...) {
            }
        }
    }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (c == '\n') {
            deliverPending();
        } else {
            _pending.push_back(traits_type::to_char_type(c));
        }
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const char* end = s + n;
        while (s < end) {
            const char* newline = static_cast<const char*>(std::memchr(s, '\n', end - s));
            if (!newline) {
                _pending.append(s, end);
                break;
            }
            _pending.append(s, newline);
            deliverPending();
            s = newline + 1;
        }
        return n;
    }

  private:
    void deliverPending() {
        std::string line;
        line.swap(_pending);
        deliverToHandler(_severity, line);
    }

    NotifySeverity _severity;
    std::string _pending;
};

// One stream per severity, so each line keeps the severity it was written at
// even when a caller holds streams of several severities at once.
struct HandlerStreams {
    HandlerLineBuffer lines[DEBUG + 1] = {
        HandlerLineBuffer(ALWAYS), HandlerLineBuffer(FATAL),  HandlerLineBuffer(WARN),
        HandlerLineBuffer(NOTICE), HandlerLineBuffer(INFO), HandlerLineBuffer(DEBUG)};
    std::ostream streams[DEBUG + 1] = {std::ostream(&lines[0]), std::ostream(&lines[1]),
                                       std::ostream(&lines[2]), std::ostream(&lines[3]),
                                       std::ostream(&lines[4]), std::ostream(&lines[5])};
};

struct ThreadStreams {
    // No buffer at all: the stream is bad from the start and stays so
    // (clear() on a stream without a buffer sets badbit again), so nothing
    // written to it is formatted, and std::endl's flush has nothing to call.
    std::ostream nullSink{nullptr};
    LineBuffer lines;
    std::ostream bufferStream{&lines};
    DescriptorLineBuffer outLines{STDOUT_FILENO};
    std::ostream outStream{&outLines};
    DescriptorLineBuffer errLines{STDERR_FILENO};
    std::ostream errStream{&errLines};
    // Made when the thread first writes to a handler.
    std::unique_ptr<HandlerStreams> handlerStreams;
};

// Trivially destructible, so the runtime never destroys it at exit; the
// thread's streams are released by the key destructor when a thread ends.
// initial-exec: one pointer of static TLS, read without a call into the
// dynamic linker on every notify.
__attribute__((tls_model("initial-exec"))) thread_local ThreadStreams* t_streams = nullptr;
pthread_key_t g_streamsKey;
std::once_flag g_keyOnce;

void releaseThreadStreams(void* streams) {
    t_streams = nullptr;
    delete static_cast<ThreadStreams*>(streams);
}

ThreadStreams* createThreadStreams() {
    std::call_once(g_keyOnce, [] { pthread_key_create(&g_streamsKey, &releaseThreadStreams); });
    ThreadStreams* streams = new (std::nothrow) ThreadStreams;
    if (!streams) {
        // Out of memory: one shared sink that stays failed and is never
        // handed a manipulator by the library itself.
        // Built in static storage, since no memory is to be had, and never
        // destroyed.
        alignas(ThreadStreams) static unsigned char storage[sizeof(ThreadStreams)];
        static ThreadStreams* const fallback = ::new (storage) ThreadStreams;
        return fallback;
    }
    pthread_setspecific(g_streamsKey, streams);
    t_streams = streams;
    return streams;
}

inline ThreadStreams& threadStreams() {
    ThreadStreams* streams = t_streams;
    return streams ? *streams : *createThreadStreams();
}

std::ostream& nullSink() { return threadStreams().nullSink; }

inline std::ostream& usable(std::ostream& stream) {
    if (!stream.good()) stream.clear();
    return stream;
}

std::ostream& bufferStream() { return usable(threadStreams().bufferStream); }

std::ostream& outStream() { return usable(threadStreams().outStream); }

std::ostream& errStream() { return usable(threadStreams().errStream); }

std::ostream& handlerStream(NotifySeverity severity) {
    ThreadStreams& streams = threadStreams();
    if (!streams.handlerStreams) {
        streams.handlerStreams.reset(new (std::nothrow) HandlerStreams);
        // Out of memory: the line goes where it would go without a handler.
        if (!streams.handlerStreams) return severity <= WARN ? errStream() : outStream();
    }
    std::ostream& stream = streams.handlerStreams->streams[severity];
    if (!stream.good()) stream.clear();
    return stream;
}

void commitCallingThread() {
    if (ThreadStreams* streams = t_streams) streams->lines.commitAll();
}

}  // namespace

std::ostream& notify(NotifySeverity severity) {
    ensureLevelRead();
    if (severity > g_level.load(std::memory_order_relaxed)) return nullSink();
    if (g_handlerSet.load(std::memory_order_relaxed)) {
        if (t_inHandler) return errStream();
        if (severity >= ALWAYS && severity <= DEBUG) return handlerStream(severity);
    }
    switch (g_output.load(std::memory_order_relaxed)) {
        case STDOUT:
            return outStream();
        case STDERR:
            return errStream();
        case BUFFER:
            return bufferStream();
        case STDOUT_STDERR:
            return severity <= WARN ? errStream() : outStream();
        default:
            return nullSink();
    }
}

void setNotifyHandler(NotifyHandler handler, void* context) {
    HandlerState& state = handlerState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.handler = handler;
    state.context = context;
    g_handlerSet.store(handler != nullptr);
}

namespace detail {
void detachNotifyHandler() {
    g_exiting.store(true);
    // The exiting thread's streams are never destroyed: what it left without
    // a line end goes out now, as it would when a thread ends.
    if (ThreadStreams* streams = t_streams) {
        streams->outStream.flush();
        streams->errStream.flush();
    }
    // Lines written from here on skip the handler even when a call of it
    // never returns; the wait for that call is bounded for the same reason.
    g_handlerSet.store(false);
    HandlerState& state = handlerState();
    attemptForAWhile([&state] {
        if (!state.mutex.try_lock()) return false;
        state.handler = nullptr;
        state.context = nullptr;
        state.mutex.unlock();
        return true;
    });
}
}  // namespace detail

void setNotifyLevel(NotifySeverity severity) {
    ensureLevelRead();
    std::lock_guard<std::mutex> lock(g_levelMutex);
    g_level.store(severity);
    detail::notifyGate.store(severity);
}

NotifySeverity getNotifyLevel() {
    ensureLevelRead();
    return static_cast<NotifySeverity>(g_level.load());
}

bool isNotifyEnabled(NotifySeverity severity) { return severity <= g_level.load(); }

void setNotifyOutputBuffer(NotifyOutputBuffer output) { g_output.store(output); }

NotifyOutputBuffer getNotifyOutputBuffer() {
    return static_cast<NotifyOutputBuffer>(g_output.load());
}

std::string getNotificationBuffer() {
    commitCallingThread();
    SharedBuffer& shared = sharedBuffer();
    std::lock_guard<std::mutex> lock(shared.mutex);
    try {
        return shared.text;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not copy the notification buffer");
        return std::string();
    }
}

void flushNotificationBuffer() { commitCallingThread(); }

std::string getLineFromNotifyBuffer() {
    commitCallingThread();
    SharedBuffer& shared = sharedBuffer();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.readPos >= shared.text.size()) return std::string();
    size_t end = shared.text.find('\n', shared.readPos);
    std::string line;
    try {
        if (end == std::string::npos) {
            line = shared.text.substr(shared.readPos);
            shared.readPos = shared.text.size();
        } else {
            line = shared.text.substr(shared.readPos, end - shared.readPos);
            shared.readPos = end + 1;
        }
    } catch (const std::bad_alloc&) {
        // The read position stays, so the line can be read again.
        detail::reportOutOfMemory("Could not copy a line of the notification buffer");
        return std::string();
    }
    return line;
}

}  // namespace base
}  // namespace zolvi
