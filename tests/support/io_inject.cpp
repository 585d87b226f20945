// io_inject.cpp: a preloaded library that makes read, write, send and recv
// return EINTR or short counts now and then, as signals and full buffers do,
// to prove that every caller retries and loops.
//
//   LD_PRELOAD=.../libzolvi_io_inject.so ZOLVI_INJECT_IO=<seed> <test binary>
//
// It acts only in programs whose name begins with "zolvi_" (the test
// binaries and the examples), so the test driver, the shell and the
// compilers it starts run untouched, and only on sockets, pipes and regular
// files: other descriptors (eventfd, timerfd, terminals) have fixed-size
// transfers that a short count would break. About one call in 40 fails with
// EINTR and one in 8 moves fewer bytes than asked.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);

ReadFn g_read = nullptr;
WriteFn g_write = nullptr;
RecvFn g_recv = nullptr;
SendFn g_send = nullptr;
bool g_active = false;
std::atomic<uint64_t> g_state{0};

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve() {
    if (g_read) return;
    g_write = next<WriteFn>("write");
    g_recv = next<RecvFn>("recv");
    g_send = next<SendFn>("send");
    g_read = next<ReadFn>("read");
}

__attribute__((constructor)) void start() {
    resolve();
    const char* seed = getenv("ZOLVI_INJECT_IO");
    if (!seed || !*seed) return;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* name = strrchr(exe, '/');
    name = name ? name + 1 : exe;
    if (strncmp(name, "zolvi_", 6) != 0) return;
    g_state.store(strtoull(seed, nullptr, 10) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(getpid()));
    g_active = true;
}

uint64_t nextRandom() {
    // splitmix64 on a shared counter: cheap, and fine across threads.
    uint64_t z = g_state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool injectable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode);
}

// Decides for one call: false with errno EINTR to fail it, or true with
// `count` possibly lowered.
bool shape(int fd, size_t* count) {
    if (!g_active || !injectable(fd)) return true;
    uint64_t r = nextRandom();
    if (r % 40 == 0) {
        errno = EINTR;
        return false;
    }
    if (*count > 1 && (r >> 8) % 8 == 0) *count = 1 + (r >> 16) % (*count - 1);
    return true;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
    resolve();
    if (!shape(fd, &count)) return -1;
    return g_read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    resolve();
    if (!shape(fd, &count)) return -1;
    return g_write(fd, buffer, count);
}

ssize_t recv(int fd, void* buffer, size_t count, int flags) {
    resolve();
    if (!shape(fd, &count)) return -1;
    return g_recv(fd, buffer, count, flags);
}

ssize_t send(int fd, const void* buffer, size_t count, int flags) {
    resolve();
    if (!shape(fd, &count)) return -1;
    return g_send(fd, buffer, count, flags);
}

}  // extern "C"
