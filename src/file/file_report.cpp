// file_report.cpp: the failure reports of the files subsystem
// (file_report.h).
#include "file/file_report.h"

#include <apr_errno.h>

#include "core/report.h"

namespace zolvi {
namespace base {
namespace detail {

const char* const kNotOpen = "The file is not open";

namespace {

// "WARN: " and the pieces, without the blanks at their end; with
// `dropFinalStop`, without a final '.' either.
void joinLine(LineBuilder* line, MessagePieces pieces, bool dropFinalStop) noexcept {
    *line << "WARN: ";
    for (const char* piece : pieces) *line << piece;
    line->trimEnd(dropFinalStop);
}

}  // namespace

void reportFileFailure(NotifySeverity severity, int status, MessagePieces message) noexcept {
    if (status == APR_ENOMEM) {
        reportFileOutOfMemory(message);
        return;
    }
    NamingLine text;
    for (const char* piece : message) text << piece;
    reportPlatformFailure(severity, text.c_str(), status);
}

void reportFileLine(NotifySeverity severity, int code, MessagePieces line) noexcept {
    NamingLine text;
    for (const char* piece : line) text << piece;
    text.report(severity, code);
}

void reportFileOutOfMemory(MessagePieces message) noexcept {
    FailureLine line;
    joinLine(&line, message, true);
    // reportOutOfMemory writes the prefix itself.
    reportOutOfMemory(line.c_str() + 6);
}

void recordFileFailure(int code, MessagePieces message, const char* reason) noexcept {
    FailureLine line;
    joinLine(&line, message, false);
    line << " ";
    if (reason) {
        line << reason;
    } else {
        line.errorText(code);
    }
    line.record(code);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
