// process_test_support.h: fixtures shared by the process and loader tests.
#ifndef ZOLVI_TESTS_PROCESS_PROCESS_TEST_SUPPORT_H
#define ZOLVI_TESTS_PROCESS_PROCESS_TEST_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/io_loops.h"
#include "support/temp_dir.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace test {

const std::string kHelper = ZOLVI_PROCESS_HELPER;
const std::string kModulesDir = ZOLVI_TEST_MODULES_DIR;
const std::string kModuleA = kModulesDir + "/a/libzolvi_testmod.so";

// The two FIFOs of the helper's "block" mode, held open read-write by the
// test so that the child never waits to open them. The child is released
// by release(), which closes the test's end of the release FIFO.
class BlockChannel {
  public:
    explicit BlockChannel(const TempDir& dir)
        : readyPath(dir / "ready"), releasePath(dir / "release") {
        ::mkfifo(readyPath.c_str(), 0600);
        ::mkfifo(releasePath.c_str(), 0600);
        _ready = ::open(readyPath.c_str(), O_RDWR | O_CLOEXEC);
        _release = ::open(releasePath.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~BlockChannel() {
        release();
        if (_ready >= 0) ::close(_ready);
    }
    BlockChannel(const BlockChannel&) = delete;
    BlockChannel& operator=(const BlockChannel&) = delete;

    bool valid() const { return _ready >= 0 && _release >= 0; }

    // The child's process id once it is blocked, or -1 after 30 s. The id
    // may arrive in pieces, and a signal may interrupt the waits.
    int awaitChild() {
        int pid = -1;
        return readExactly(_ready, &pid, sizeof pid, 30000) ? pid : -1;
    }

    void release() {
        if (_release >= 0) ::close(_release);
        _release = -1;
    }

    const std::string readyPath;
    const std::string releasePath;

  private:
    int _ready = -1;
    int _release = -1;
};

// Polls `ended` until it answers true, for at most 30 s.
template <class Predicate>
bool eventually(Predicate ended) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Reads `pipe` until `text` has come whole; false at the end of the stream,
// a failed read or after 30 s.
inline bool awaitText(const base::ref_ptr<base::ProcessPipe>& pipe, const std::string& text) {
    if (!pipe) return false;
    const int before = pipe->getTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
        pipe->setTimeout(1000);
        char c = 0;
        if (pipe->read(&c, 1) == 1) {
            got += c;
        } else if (pipe->isEndOfStream()) {
            break;
        }
    }
    pipe->setTimeout(before);
    return got == text;
}

// True when this process has no child at all, running or ended; a child
// that has ended is looked at, not collected.
inline bool noChildLeft() {
    siginfo_t info{};
    errno = 0;
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// True while `pid` is a child of this process (running, or ended and not
// collected); does not collect it.
inline bool isChild(int pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_PROCESS_PROCESS_TEST_SUPPORT_H
