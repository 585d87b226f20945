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
///   | STDOUT         | std::cout           | std::cout           |
///   | STDERR         | std::cerr           | std::cerr           |
///   | BUFFER         | the in-memory buffer| the in-memory buffer|
///   | STDOUT_STDERR  | std::cerr           | std::cout           |
///   | anything else  | null sink           | null sink           |
///
/// A handler set with setNotifyHandler takes the place of every destination:
/// see there.
///
/// Thread safety: all functions may be called from any thread. For the
/// in-memory buffer and the null sink, notify returns a stream private to the
/// calling thread: a line written there reaches the shared buffer whole when
/// it is ended (a newline or a flush, as std::endl does), so lines of several
/// threads never interleave, and reading the buffer never races with writing
/// it. std::cout and std::cerr are returned as themselves, with the standard
/// library's own rules for concurrent use. All destinations stay usable until
/// the process ends, so the leak report at exit can still be written.
#ifndef ZOLVI_BASE_NOTIFY_H
#define ZOLVI_BASE_NOTIFY_H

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
/// std::cerr, never back into the handler; an exception thrown by the handler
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
