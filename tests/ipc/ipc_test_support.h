// ipc_test_support.h: what the interprocess tests share: unique names, a
// forked peer process, a hand-shake pipe between the two, and a look at the
// system objects a test may leave behind.
#ifndef ZOLVI_TESTS_IPC_IPC_TEST_SUPPORT_H
#define ZOLVI_TESTS_IPC_IPC_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "support/descriptors.h"
#include "support/io_loops.h"

namespace zolvi {
namespace test {

// A name no other test (or test process) uses; only [A-Za-z0-9-] so that
// it is its own system form.
inline std::string uniqueIpcName(const std::string& tag) {
    static int counter = 0;
    return "zt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// One byte at a time from one process to the other. Both ends are
// close-on-exec; a forked child inherits them. Every transfer retries EINTR
// and goes on after a short count, as a signal or a busy pipe may cause.
class HandShake {
  public:
    HandShake() {
        if (::pipe2(_fds, O_CLOEXEC) != 0) _fds[0] = _fds[1] = -1;
    }
    ~HandShake() {
        if (_fds[0] >= 0) ::close(_fds[0]);
        if (_fds[1] >= 0) ::close(_fds[1]);
    }
    HandShake(const HandShake&) = delete;
    HandShake& operator=(const HandShake&) = delete;

    bool send(char c = '!') { return sendBytes(&c, 1); }
    // The next byte, or 0 when none came within `timeoutMs` or the pipe
    // ended.
    char receive(int timeoutMs = 30000) {
        char c = 0;
        return receiveBytes(&c, 1, timeoutMs) ? c : 0;
    }
    bool ready() {
        pollfd p = {_fds[0], POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        return n > 0;
    }
    // Sends or reads a whole int.
    bool sendInt(int value) { return sendBytes(&value, sizeof value); }
    int receiveInt() {
        int value = -1;
        if (receiveBytes(&value, sizeof value, 30000)) return value;
        return -1;
    }

  private:
    bool sendBytes(const void* data, size_t size) { return writeFully(_fds[1], data, size); }
    // All `size` bytes within `timeoutMs`.
    bool receiveBytes(void* data, size_t size, int timeoutMs) {
        return readExactly(_fds[0], data, size, timeoutMs);
    }
    int _fds[2];
};

// A forked copy of this process running `body`; its result is the exit
// code. The child leaves with _exit: no exit handlers, no leak report.
class ForkedPeer {
  public:
    explicit ForkedPeer(const std::function<int()>& body) {
        _pid = ::fork();
        if (_pid == 0) {
            int code = 100;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
    }
    ~ForkedPeer() {
        if (_pid > 0 && !_waited) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;

    bool started() const { return _pid > 0; }
    // The exit code, -1 for a signal, -2 when it did not end in time (it is
    // killed then).
    int wait(int timeoutSeconds = 60) {
        if (_pid <= 0 || _waited) return -3;
        timespec start;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                _waited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > timeoutSeconds) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
                _waited = true;
                return -2;
            }
            timespec pause = {0, 2000000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // Kills the child and reaps it.
    void kill() {
        if (_pid > 0 && !_waited) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
            _waited = true;
        }
    }

  private:
    pid_t _pid = -1;
    bool _waited = false;
};

// The entries of /dev/shm whose name contains `part`.
inline std::set<std::string> sharedMemoryEntries(const std::string& part) {
    std::set<std::string> found;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.find(part) != std::string::npos) found.insert(name);
        }
        ::closedir(dir);
    }
    return found;
}

// Descriptors of this process that are open now.
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const OpenDescriptor& open : OpenDescriptors()) fds.insert(open.fd);
    return fds;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_IPC_IPC_TEST_SUPPORT_H
