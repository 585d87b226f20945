// thread_test_support.h: bounded waiting, log-line checks and a counting
// runnable for the thread tests.
#ifndef ZOLVI_TESTS_THREAD_THREAD_TEST_SUPPORT_H
#define ZOLVI_TESTS_THREAD_THREAD_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zolvi/base/Thread.h"

namespace zolvi {
namespace test {

// Polls `done` until it answers true or `limit` has passed; the result is
// done()'s last answer.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// True when some line starts with `prefix`.
inline bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (StartsWith(line, prefix)) return true;
    }
    return false;
}

// Counts its runs and remembers the Thread it last ran on.
class CountingRunnable : public base::Runnable {
  public:
    void run() override {
        seenThread = base::Thread::CurrentThread();
        ++runs;
    }
    std::atomic<int> runs{0};
    std::atomic<base::Thread*> seenThread{nullptr};
};

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_THREAD_THREAD_TEST_SUPPORT_H
