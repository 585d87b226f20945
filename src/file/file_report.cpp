// file_report.cpp: the failure reports of the files subsystem
// (file_report.h).
#include "file/file_report.h"

#include <apr_errno.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {

const char* const kNotOpen = "The file is not open";

namespace {

// Room for one recorded sentence; Error keeps no more than this either.
constexpr size_t kLineCapacity = 1024;

// Appends `text` to the `used` characters of `line`, cutting at capacity.
void append(char* line, size_t* used, const char* text) {
    if (!text) return;
    size_t length = std::strlen(text);
    if (length > kLineCapacity - 1 - *used) length = kLineCapacity - 1 - *used;
    std::memcpy(line + *used, text, length);
    *used += length;
    line[*used] = '\0';
}

// "WARN: " and the pieces, without the blanks at their end; with
// `dropFinalStop`, without a final '.' either.
size_t joinLine(char* line, MessagePieces pieces, bool dropFinalStop) {
    size_t used = 0;
    line[0] = '\0';
    append(line, &used, "WARN: ");
    for (const char* piece : pieces) append(line, &used, piece);
    while (used > 0 && line[used - 1] == ' ') --used;
    if (dropFinalStop && used > 0 && line[used - 1] == '.') --used;
    line[used] = '\0';
    return used;
}

}  // namespace

void reportFileFailure(NotifySeverity severity, int status, MessagePieces message) noexcept {
    if (status == APR_ENOMEM) {
        reportFileOutOfMemory(message);
        return;
    }
    try {
        std::string text;
        for (const char* piece : message) text += piece;
        reportPlatformFailure(severity, text, status);
    } catch (...) {
        reportFileOutOfMemory(message);
    }
}

void reportFileLine(NotifySeverity severity, int code, MessagePieces line) noexcept {
    try {
        std::string text;
        for (const char* piece : line) text += piece;
        reportFailure(severity, code, text);
    } catch (...) {
        // The same line, joined where it needs no memory (and cut at the
        // capacity of the record).
        char text[kLineCapacity];
        size_t used = 0;
        text[0] = '\0';
        for (const char* piece : line) append(text, &used, piece);
        reportFailure(severity, code, text);
    }
}

void reportFileOutOfMemory(MessagePieces message) noexcept {
    char line[kLineCapacity];
    joinLine(line, message, true);
    // reportOutOfMemory writes the prefix itself.
    reportOutOfMemory(line + 6);
}

void recordFileFailure(int code, MessagePieces message, const char* reason) noexcept {
    char line[kLineCapacity];
    size_t used = joinLine(line, message, false);
    char text[256];
    if (!reason) {
        apr_strerror(code, text, sizeof text);
        text[sizeof text - 1] = '\0';
        reason = text;
    }
    append(line, &used, " ");
    append(line, &used, reason);
    recordFailure(code, line);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
