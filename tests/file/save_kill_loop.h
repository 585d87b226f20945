// save_kill_loop.h: children that save one file over and over, killed at
// random moments.
#ifndef ZOLVI_TESTS_FILE_SAVE_KILL_LOOP_H
#define ZOLVI_TESTS_FILE_SAVE_KILL_LOOP_H

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "zolvi/base/File.h"

namespace zolvi {
namespace test {

struct KillLoopResult {
    int kills = 0;
    int tornTargets = 0;  // times the target held neither the old nor a whole new content
};

// What a saver writes in its save number `n`: `size` bytes of one letter.
inline std::string savedContent(int n, size_t size) {
    return std::string(size, static_cast<char>('a' + n % 26));
}

// True when `text` is one whole content of savedContent (or `old`).
inline bool isWhole(const std::string& text, const std::string& old, size_t size) {
    if (text == old) return true;
    return text.size() == size && text.find_first_not_of(text[0]) == std::string::npos;
}

// Forks up to `kills` children, each saving `path` in a loop, and kills each
// with SIGKILL after a random wait of up to `maxWaitMicros`; stops early
// once `seconds` have passed. Checks after each kill that the target is
// whole.
inline KillLoopResult RunSaveKillLoop(const std::string& path, const std::string& old, int kills,
                                      int maxWaitMicros, double seconds, size_t size = 64 * 1024) {
    KillLoopResult result;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> wait(0, maxWaitMicros);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kills; ++i) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            seconds) {
            break;
        }
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            // Bounded: the parent kills it; a lost parent ends it by alarm.
            ::alarm(10);
            for (int n = 0;; ++n) {
                const std::string content = savedContent(n, size);
                base::File::Save(path, content.data(), content.size());
            }
        }
        const int micros = wait(random);
        const struct timespec pause = {0, static_cast<long>(micros) * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ++result.kills;
        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (!isWhole(text, old, size)) ++result.tornTargets;
    }
    return result;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_FILE_SAVE_KILL_LOOP_H
