// process_platform_linux.cpp: the Linux implementation of process_platform.h.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "process/process_platform.h"

namespace zolvi {
namespace base {
namespace detail {

namespace {

constexpr int kStepCount = 4;
std::atomic<int> g_injected[kStepCount] = {};

}  // namespace

int OpenExecReport(int* readEnd, int* writeEnd) {
    *readEnd = -1;
    *writeEnd = -1;
    if (int injected = TakeInjectedFailure(ProcessStep::kReportChannel)) return injected;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *readEnd = fds[0];
    *writeEnd = fds[1];
    return 0;
}

void SendExecFailure(int writeEnd, int status) {
    if (writeEnd < 0) return;
    const char* data = reinterpret_cast<const char*>(&status);
    size_t left = sizeof status;
    while (left > 0) {
        ssize_t n = ::write(writeEnd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

int ReceiveExecResult(int readEnd, int* childStatus) {
    *childStatus = 0;
    int status = 0;
    char* data = reinterpret_cast<char*>(&status);
    size_t got = 0;
    while (got < sizeof status) {
        ssize_t n = ::read(readEnd, data + got, sizeof status - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;  // every write end closed: the exec succeeded
        got += static_cast<size_t>(n);
    }
    // A partial report cannot come from a child that reached exec; a child
    // that died half-way through writing still did not run the program.
    if (got > 0) *childStatus = got == sizeof status && status != 0 ? status : ENOEXEC;
    return 0;
}

void* FindSymbol(void* osHandle, const std::string& symbol) {
    if (!osHandle) return nullptr;
    return ::dlsym(osHandle, symbol.c_str());
}

LoadRefusal ClassifyLoadFailure(const std::string& candidate, const char* loaderText, int error) {
    // The loader's texts are "<file>: <what>[: <system error text>]"; when
    // memory for the text itself ran out, the system error is left out (and
    // errno says ENOMEM) or the text is "out of memory".
    if (error == ENOMEM || std::strstr(loaderText, std::strerror(ENOMEM)) ||
        std::strcmp(loaderText, "out of memory") == 0) {
        return LoadRefusal::kNoMemory;
    }
    // Not found: the text names the candidate itself (a dependency that is
    // missing names the dependency) and ends in the text of ENOENT.
    const char* notFound = std::strerror(ENOENT);
    const std::size_t length = std::strlen(loaderText);
    const std::size_t tail = std::strlen(notFound);
    const bool namesCandidate =
        length > candidate.size() + 1 &&
        std::strncmp(loaderText, candidate.c_str(), candidate.size()) == 0 &&
        loaderText[candidate.size()] == ':';
    if (!namesCandidate || length < tail ||
        std::strcmp(loaderText + length - tail, notFound) != 0) {
        return LoadRefusal::kRefused;
    }
    // The loader keeps an errno of its own, and reports a failed allocation
    // on its way to the file (the copy of the name) with whatever that held
    // last, often the ENOENT of an earlier candidate. A file given with its
    // directory that is there after all was therefore lost for memory.
    struct stat status;
    if (candidate.find('/') != std::string::npos && ::stat(candidate.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode)) {
        return LoadRefusal::kNoMemory;
    }
    return LoadRefusal::kNotFound;
}

void FailNextForTesting(ProcessStep step, int status) {
    g_injected[static_cast<int>(step)].store(status, std::memory_order_relaxed);
}

int TakeInjectedFailure(ProcessStep step) {
    std::atomic<int>& slot = g_injected[static_cast<int>(step)];
    if (slot.load(std::memory_order_relaxed) == 0) return 0;
    return slot.exchange(0, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
