// report.h: the one report of a failure, and the calling thread's record of
// it (Error.h).
//
// Every subsystem reports a failed APR call or system call through
// reportPlatformFailure. The line is the severity's prefix ("WARN: ",
// "DEBUG: ", "FATAL: "), the message, one blank and the runtime's text for
// the status (at most 255 characters), ended with std::endl, written to
// notify(severity). APR statuses embed errno values unchanged, so an errno
// from a direct system call is passed as it is.
//
// Fixed lines (misuse, invalid input, a refused request) go through
// reportFailure, and failures that by rule write nothing through
// recordFailure; memory that runs out through reportOutOfMemory. Each of
// them records the code and the line for Error::LastCode/LastMessage, also
// when the level discards the line. None of them throws, and the record
// itself never allocates, so they are safe on every failure path.
#ifndef ZOLVI_SRC_CORE_REPORT_H
#define ZOLVI_SRC_CORE_REPORT_H

#include <cstdarg>
#include <cstddef>
#include <string>

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace detail {

void reportPlatformFailure(NotifySeverity severity, const std::string& message,
                           int status) noexcept;
// The same for a message that is already composed (in a fixed buffer, say):
// nothing on this path allocates.
void reportPlatformFailure(NotifySeverity severity, const char* message, int status) noexcept;

// Writes `line` (which carries its own prefix, "WARN: ...", and no end of
// line) to notify(severity), ends it with std::endl, and records it with
// `code`.
void reportFailure(NotifySeverity severity, int code, const std::string& line) noexcept;
void reportFailure(NotifySeverity severity, int code, const char* line) noexcept;

// Records a failure that writes no line: `message` is the sentence
// Error::LastMessage returns.
void recordFailure(int code, const std::string& message) noexcept;
void recordFailure(int code, const char* message) noexcept;

// Memory ran out while doing `what` (a sentence such as "Could not open the
// file"): writes "WARN: <what>. Out of memory" and records ENOMEM, without
// allocating.
void reportOutOfMemory(const char* what) noexcept;

// The runtime's text for `status`, cut to 255 characters.
std::string platformErrorText(int status);

// The prefix of a line of `severity`: "FATAL: ", "DEBUG: " or "WARN: ".
const char* severityPrefix(NotifySeverity severity) noexcept;

// A failure line composed in place, in a buffer it does not own. Failure
// paths run when memory may have run out, so nothing here allocates or
// throws: what does not fit is cut, and the text always stays ended by a
// '\0'. Build one as a FailureLine (the capacity Error keeps) or as a
// FixedLine<N> where a line has other bounds.
class LineBuilder {
  public:
    LineBuilder(const LineBuilder&) = delete;
    LineBuilder& operator=(const LineBuilder&) = delete;

    // Appends the text (nothing for a null pointer) or the decimal number.
    LineBuilder& operator<<(const char* text) noexcept;
    LineBuilder& operator<<(const std::string& text) noexcept { return *this << text.c_str(); }
    LineBuilder& operator<<(long long value) noexcept;
    LineBuilder& operator<<(unsigned long long value) noexcept;
    LineBuilder& operator<<(long value) noexcept { return *this << static_cast<long long>(value); }
    LineBuilder& operator<<(unsigned long value) noexcept {
        return *this << static_cast<unsigned long long>(value);
    }
    LineBuilder& operator<<(int value) noexcept { return *this << static_cast<long long>(value); }
    LineBuilder& operator<<(unsigned int value) noexcept {
        return *this << static_cast<unsigned long long>(value);
    }

    // Appends the runtime's text for `status` (the text of the
    // platform-failure report, at most 255 characters).
    LineBuilder& errorText(int status) noexcept;
    // Appends what printf makes of `format`; nothing when it fails.
    LineBuilder& format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
    LineBuilder& formatList(const char* format, va_list arguments) noexcept;
    // Drops the blanks at the end, and with `finalStop` then a final '.'.
    LineBuilder& trimEnd(bool finalStop = false) noexcept;

    const char* c_str() const noexcept { return _text; }
    std::size_t size() const noexcept { return _used; }

    // The line (with its own prefix, no end of line) to notify(severity)
    // and to the record, as reportFailure does.
    void report(NotifySeverity severity, int code) const noexcept;
    // The line to the record only, as recordFailure does.
    void record(int code) const noexcept;

  protected:
    LineBuilder(char* buffer, std::size_t capacity) noexcept : _text(buffer), _capacity(capacity) {
        _text[0] = '\0';
    }
    ~LineBuilder() = default;

  private:
    char* _text;
    std::size_t _capacity;
    std::size_t _used = 0;
};

template <std::size_t Capacity>
struct LineStorage {
    char storage[Capacity];
};

// A line of at most Capacity - 1 characters, on the stack.
template <std::size_t Capacity>
class FixedLine : private LineStorage<Capacity>, public LineBuilder {
    static_assert(Capacity > 0, "a line needs room for its end");

  public:
    FixedLine() noexcept : LineBuilder(this->storage, Capacity) {}
};

// What Error keeps of a message: 1,023 characters.
constexpr std::size_t kFailureLineCapacity = 1024;
using FailureLine = FixedLine<kFailureLineCapacity>;
// A line that names what the caller gave (paths, names): room for two
// paths of PATH_MAX and the words around them, so that such a line is
// logged whole. Only the record cuts it, at what Error keeps.
constexpr std::size_t kNamingLineCapacity = 2 * 4096 + 1024;
using NamingLine = FixedLine<kNamingLineCapacity>;

// The abort function every pool of the library carries: the runtime calls
// it when a pool cannot get memory (and some of its parts call the pool's
// function unconditionally then). It records ENOMEM and returns, so the
// failed call gives its null result to the caller.
int poolAbort(int status);

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_REPORT_H
