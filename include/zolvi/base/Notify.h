/// \file
/// \brief The levelled notification log.
///
/// notify(severity) returns the stream a message of that severity goes to;
/// the caller writes one whole line, with its own prefix, and ends it with
/// std::endl:
///
///     notify(WARN) << "WARN: Could not open " << name << std::endl;
///
/// A message reaches a real destination when its severity is at most the
/// notification level; otherwise it goes to a null sink that discards it
/// without formatting it and without any system call. The level starts as
/// NOTICE, is read once from ZOLVI_NOTIFY_LEVEL (the first keyword found in
/// the upper-cased value, searched in the order ALWAYS, FATAL, WARN, NOTICE,
/// DEBUG, INFO) and can be changed with setNotifyLevel, which always wins over
/// the variable.
///
/// Destinations, chosen with setNotifyOutputBuffer:
///
///   | selection      | ALWAYS, FATAL, WARN | NOTICE, INFO, DEBUG |
///   |----------------|---------------------|---------------------|
///   | STDOUT         | standard output     | standard output     |
///   | STDERR         | standard error      | standard error      |
///   | BUFFER         | the in-memory buffer| the in-memory buffer|
///   | STDOUT_STDERR  | standard error      | standard output     |
///   | anything else  | null sink           | null sink           |
///
/// A handler set with setNotifyHandler takes the place of every destination:
/// see there.
///
/// Standard output and standard error are written as descriptors 1 and 2,
/// not through std::cout and std::cerr: each thread collects its line in a
/// stream of its own and hands it to the descriptor with one write(2) when
/// the line ends (a newline or a flush, as std::endl does). The writes of one
/// line are serialised with those of every other line for the same
/// descriptor, so a line longer than a pipe's atomic size (PIPE_BUF) also
/// arrives whole and in order; interrupted and short writes are continued.
/// A program that also writes to std::cerr or std::cout itself shares the
/// descriptor with the log, and the order of the two is kept only per line:
/// a log line is never cut by anything the log writes, but the program's own
/// text may come before or after a log line of another thread, and since
/// std::cerr makes one write per insertion, a line the program writes to it
/// in several insertions may have log lines inside it. Before a line goes to
/// standard output, what is left in stdout's buffer (std::cout, printf) is
/// flushed, so what the writing thread put there earlier comes first.
/// Redirecting std::cout or std::cerr with rdbuf() does not redirect the log.
///
/// Thread safety: all functions may be called from any thread. notify
/// returns a stream private to the calling thread, so manipulators and
/// stream state set by one thread never reach another. For the in-memory
/// buffer a line reaches the shared buffer whole when it is ended, so lines
/// of several threads never interleave, and reading the buffer never races
/// with writing it. All destinations stay usable until the process ends, so
/// the leak report at exit can still be written; it reaches standard error
/// even when another thread is stuck in the middle of a write (after a
/// bounded wait, it is then written anyway) or when a fork left the lock of
/// a thread that no longer exists.
///
/// Skipping the formatting of a discarded line: ZOLVI_NOTIFY(severity)
/// checks the level inline before any of the inserted values is evaluated.
#ifndef ZOLVI_BASE_NOTIFY_H
#define ZOLVI_BASE_NOTIFY_H

#include <atomic>
#include <ostream>
#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

/// Severity of a message; a message passes when its severity <= the level.
enum NotifySeverity : int { ALWAYS = 0, FATAL = 1, WARN = 2, NOTICE = 3, INFO = 4, DEBUG = 5 };

/// Where messages that pass the level go. The underlying type is fixed, so any
/// int converts to it (values outside 0..3 silence the log).
enum NotifyOutputBuffer : int { STDOUT = 0, STDERR = 1, BUFFER = 2, STDOUT_STDERR = 3 };

/// The stream for a message of `severity`. Writes nothing itself. Reads
/// ZOLVI_NOTIFY_LEVEL on the first call of the process.
ZOLVI_BASE_EXPORT std::ostream& notify(NotifySeverity severity);

namespace detail {
/// The level that ZOLVI_NOTIFY tests inline: the notification level once
/// ZOLVI_NOTIFY_LEVEL has been read, DEBUG before, so that a line written
/// before the first read still reaches notify, which reads it.
ZOLVI_BASE_EXPORT extern std::atomic<int> notifyGate;

/// True unless a line of `severity` is sure to be discarded. Inline: one
/// load and one comparison.
inline bool notifyMayPass(NotifySeverity severity) {
    return severity <= notifyGate.load(std::memory_order_relaxed);
}

/// Turns the stream expression of ZOLVI_NOTIFY into void, so that the macro
/// is one expression, safe inside if/else without braces.
struct NotifyVoidify {
    void operator&(std::ostream&) const {}
};
}  // namespace detail

/// The same line as notify(severity) << ..., with the level checked inline
/// first: when the line would be discarded, nothing after the macro is
/// evaluated, so a disabled line costs one load and one comparison, and its
/// arguments (function calls included) never run.
///
///     ZOLVI_NOTIFY(DEBUG) << "DEBUG: " << describe(state) << std::endl;
///
/// `severity` is evaluated once or twice; pass a constant. The expression is
/// void and can stand wherever a statement can, as the body of an if without
/// braces included.
#define ZOLVI_NOTIFY(severity)                                 \
    !::zolvi::base::detail::notifyMayPass(severity) ? (void)0 \
        : ::zolvi::base::detail::NotifyVoidify() & ::zolvi::base::notify(severity)

/// Sets the level, after reading ZOLVI_NOTIFY_LEVEL if that has not happened,
/// so the level set here wins over the variable.
ZOLVI_BASE_EXPORT void setNotifyLevel(NotifySeverity severity);

/// The current level (reads ZOLVI_NOTIFY_LEVEL first if not done yet).
ZOLVI_BASE_EXPORT NotifySeverity getNotifyLevel();

/// True when `severity` is at most the current level. Does not read the
/// environment: before the first notify/setNotifyLevel/getNotifyLevel it
/// compares with the initial NOTICE. Test it to skip formatting a message
/// that would be discarded.
ZOLVI_BASE_EXPORT bool isNotifyEnabled(NotifySeverity severity);

///@{
/// Chooses the destination; takes effect with the next notify. Values outside
/// 0..3 are accepted and silence the log.
ZOLVI_BASE_EXPORT void setNotifyOutputBuffer(NotifyOutputBuffer output);
ZOLVI_BASE_EXPORT NotifyOutputBuffer getNotifyOutputBuffer();
///@}

/// A function that receives the log's lines in place of the destinations
/// above, to route them into an application's own logging.
typedef void (*NotifyHandler)(NotifySeverity severity, const std::string& line, void* context);

/// Sends every line that passes the level to `handler`, with `context`, until
/// another handler (or null) is set. Each line arrives:
///   - whole and once, without its end of line (a line is ended by a newline,
///     as std::endl writes it; text written without one arrives when the
///     writing thread ends);
///   - on the thread that wrote it, with the severity it was written at;
///   - one at a time: calls of the handler never overlap, so lines of
///     different threads never interleave.
/// Lines below the level never reach it and cost what they cost without a
/// handler. A line that the handler itself writes to the log goes to
/// standard error, never back into the handler; an exception thrown by the handler
/// is swallowed. At exit the handler is detached before the leak report, so
/// the report goes to the destination chosen with setNotifyOutputBuffer even
/// when the handler's context is gone. A null handler restores that
/// destination selection. Lines already being delivered when the handler is
/// changed still reach the old one; once setNotifyHandler returns, no new
/// line does.
///
/// Sending the log to syslog:
///
///     void toSyslog(NotifySeverity severity, const std::string& line, void*) {
///         int priority = severity <= FATAL ? LOG_CRIT : severity == WARN ? LOG_WARNING
///                      : severity == NOTICE ? LOG_NOTICE : severity == INFO ? LOG_INFO
///                      : LOG_DEBUG;
///         syslog(priority, "%s", line.c_str());
///     }
///     ...
///     openlog("myprogram", LOG_PID, LOG_USER);
///     setNotifyHandler(&toSyslog);
ZOLVI_BASE_EXPORT void setNotifyHandler(NotifyHandler handler, void* context = nullptr);

/// A copy of everything ever written to the in-memory buffer, lines already
/// read by getLineFromNotifyBuffer included. Flushes the calling thread's
/// unfinished line into the buffer first. The buffer is never emptied.
ZOLVI_BASE_EXPORT std::string getNotificationBuffer();

/// Moves the calling thread's unfinished text into the buffer.
ZOLVI_BASE_EXPORT void flushNotificationBuffer();

/// The next line of the buffer after the read position, without its newline;
/// "" when nothing is left. Text stored after an exhausting read is read back
/// by later calls.
ZOLVI_BASE_EXPORT std::string getLineFromNotifyBuffer();

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_NOTIFY_H
