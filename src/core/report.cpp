/*
 * Keeps, for each thread, the code and one-line text of its last failure, and writes failure lines
 * to the log. The reporting functions fill the thread's record first, then test the notify level,
 * and only then build a log line, so a discarded line still reaches Error::LastCode and
 * Error::LastMessage. LineBuilder composes such lines in a caller's buffer and hands them to the
 * same functions. Text that does not fit is cut rather than refused, and exceptions from the log
 * are swallowed, because these functions run on failure paths.
 */
#include "core/report.h"

#include <apr_errno.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zolvi/base/Error.h"

namespace zolvi {
namespace base {
namespace {

// The calling thread's record. Plain characters, so that recording a failure
// never allocates (a failure of memory is recorded like any other) and the
// record needs no destructor at thread exit.
constexpr size_t kMessageCapacity = detail::kFailureLineCapacity;
// Nothing here resets the code after a success; Error::Clear does.
thread_local int t_code = 0;
thread_local char t_message[kMessageCapacity] = {0};

// Joins up to three pieces into the record and skips null ones. Each piece is cut to the room left
// before the final '\0': with 1,020 characters used, a piece of 10 adds 3.
void record(int code, const char* first, const char* second = nullptr,
            const char* third = nullptr) noexcept {
    t_code = code;
    size_t used = 0;
    for (const char* piece : {first, second, third}) {
        if (!piece) continue;
        size_t length = std::strlen(piece);
        if (length > kMessageCapacity - 1 - used) length = kMessageCapacity - 1 - used;
        std::memcpy(t_message + used, piece, length);
        used += length;
    }
    // One line: an end of line inside a message would split what a caller
    // shows.
    while (used > 0 && (t_message[used - 1] == '\n' || t_message[used - 1] == '\r')) --used;
    t_message[used] = '\0';
}

}  // namespace

int Error::LastCode() { return t_code; }

std::string Error::LastMessage() {
    // Building the string may need memory, which may be what just ran out; the caller then gets an
    // empty message.
    try {
        return std::string(t_message);
    } catch (...) {
        return std::string();
    }
}

void Error::Clear() {
    t_code = 0;
    t_message[0] = '\0';
}

namespace detail {

std::string platformErrorText(int status) {
    char buffer[256];
    apr_strerror(status, buffer, sizeof buffer);
    buffer[255] = '\0';
    return std::string(buffer);
}

const char* severityPrefix(NotifySeverity severity) noexcept {
    // Any severity other than FATAL and DEBUG gets the WARN prefix.
    return severity == FATAL ? "FATAL: " : severity == DEBUG ? "DEBUG: " : "WARN: ";
}

LineBuilder& LineBuilder::operator<<(const char* text) noexcept {
    if (!text) return *this;
    std::size_t length = std::strlen(text);
    if (length > _capacity - 1 - _used) length = _capacity - 1 - _used;
    std::memcpy(_text + _used, text, length);
    _used += length;
    _text[_used] = '\0';
    return *this;
}

LineBuilder& LineBuilder::operator<<(long long value) noexcept {
    // The longest value, -9223372036854775808, takes 20 characters and its end, so 32 always hold
    // it.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", value);
    return *this << digits;
}

LineBuilder& LineBuilder::operator<<(unsigned long long value) noexcept {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llu", value);
    return *this << digits;
}

LineBuilder& LineBuilder::errorText(int status) noexcept {
    char text[256];
    apr_strerror(status, text, sizeof text);
    text[255] = '\0';
    return *this << text;
}

LineBuilder& LineBuilder::format(const char* format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    formatList(format, arguments);
    va_end(arguments);
    return *this;
}

LineBuilder& LineBuilder::formatList(const char* format, va_list arguments) noexcept {
    const std::size_t room = _capacity - _used;
    const int made = std::vsnprintf(_text + _used, room, format, arguments);
    if (made < 0) {
        _text[_used] = '\0';
        return *this;
    }
    // vsnprintf returns the length it wanted, not what it wrote. With room for 10 and 25 wanted, 9
    // characters and the '\0' were stored, so _used grows by 9.
    _used += static_cast<std::size_t>(made) < room ? static_cast<std::size_t>(made) : room - 1;
    return *this;
}

// Blanks go before the stop: with finalStop, "done. " becomes "done". Blanks that stood before the
// stop remain.
LineBuilder& LineBuilder::trimEnd(bool finalStop) noexcept {
    while (_used > 0 && _text[_used - 1] == ' ') --_used;
    if (finalStop && _used > 0 && _text[_used - 1] == '.') --_used;
    _text[_used] = '\0';
    return *this;
}

void LineBuilder::report(NotifySeverity severity, int code) const noexcept {
    reportFailure(severity, code, static_cast<const char*>(_text));
}

void LineBuilder::record(int code) const noexcept {
    recordFailure(code, static_cast<const char*>(_text));
}

void reportPlatformFailure(NotifySeverity severity, const std::string& message,
                           int status) noexcept {
    reportPlatformFailure(severity, message.c_str(), status);
}

void reportPlatformFailure(NotifySeverity severity, const char* message, int status) noexcept {
    char text[256];
    apr_strerror(status, text, sizeof text);
    text[255] = '\0';
    const char* prefix = severityPrefix(severity);
    // Recorded before the level is tested, so the caller finds the failure even when no line is
    // written.
    record(status, prefix, message, nullptr);
    // The blank and the text after the message, within the same capacity.
    size_t used = std::strlen(t_message);
    std::snprintf(t_message + used, kMessageCapacity - used, " %s", text);
    // Skip the line itself when it would be discarded anyway.
    if (severity > getNotifyLevel()) return;
    // The function is noexcept, so an exception leaving the stream would end the process.
    try {
        notify(severity) << prefix << message << " " << text << std::endl;
    } catch (...) {
    }
}

void reportFailure(NotifySeverity severity, int code, const char* line) noexcept {
    record(code, line);
    // A higher severity value means a less important line: those above the level are dropped.
    if (severity > getNotifyLevel()) return;
    try {
        notify(severity) << line << std::endl;
    } catch (...) {
    }
}

void reportFailure(NotifySeverity severity, int code, const std::string& line) noexcept {
    reportFailure(severity, code, line.c_str());
}

void recordFailure(int code, const char* message) noexcept { record(code, message); }

void recordFailure(int code, const std::string& message) noexcept {
    record(code, message.c_str());
}

void reportOutOfMemory(const char* what) noexcept {
    record(ENOMEM, "WARN: ", what, ". Out of memory");
    if (WARN > getNotifyLevel()) return;
    try {
        notify(WARN) << "WARN: " << what << ". Out of memory" << std::endl;
    } catch (...) {
    }
}

int poolAbort(int status) {
    record(ENOMEM, "WARN: The runtime could not get memory. Out of memory");
    return status;
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
