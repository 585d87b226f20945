// Costs of the interprocess classes against the system doing the same job:
// a NamedPipe transfer of 1 GiB in 64 KiB writes against a plain
// Unix-domain socket loop, both read by a forked process; a NamedSemaphore
// post and wait pair against sem_post/sem_wait on a named POSIX semaphore.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/compare.h"
#include "support/ipc_peers.h"
#include "zolvi/base/NamedPipe.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;
using zolvi::bench::PinnedPair;
using zolvi::bench::reaped;

const unsigned int kChunk = 64 << 10;
// 1 GiB in 64 KiB pieces is 1073741824 / 65536 = 16384 writes with no remainder, so kChunks *
// kChunk is exactly the total the readers check against.
const std::size_t kChunks = (1u << 30) / kChunk;  // 1 GiB

// The pid keeps processes running at the same time apart, the counter keeps the calls of one
// process apart: the first two calls with "pipe" in process 4242 give zb-pipe-4242-1 and
// zb-pipe-4242-2.
std::string uniqueName(const char* tag) {
    static int counter = 0;
    return std::string("zb-") + tag + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

// Reads from `fd` until the end of the stream; the byte count as exit code
// is not needed, only that all arrived.
[[noreturn]] void drainAndExit(int fd) {
    std::vector<char> buffer(kChunk);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // The end of the stream and a read error leave the loop alike; the byte count then decides
        // between exit code 0 and 1.
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::_exit(total == kChunks * kChunk ? 0 : 1);
}

// Each iteration creates a pipe, forks its reader, writes 1 GiB and waits for the child, so the
// time runs until the reader is done and includes the set-up.
void BM_NamedPipe1GiB(benchmark::State& state) {
    PinnedPair cpus;
    std::vector<char> chunk(kChunk, 'p');
    for (auto _ : state) {
        std::string name = uniqueName("pipe");
        if (!zb::NamedPipe::Create(name)) {
            state.SkipWithError("Create failed");
            return;
        }
        // The pipe has to exist under its name before the fork, because the child opens it by name
        // with an object of its own.
        pid_t child = ::fork();
        if (child == 0) {
            cpus.pinReader();
            zb::ref_ptr<zb::NamedPipe> client = new zb::NamedPipe;
            if (!client->open(name, false)) ::_exit(2);
            std::vector<char> buffer(kChunk);
            std::size_t total = 0;
            for (;;) {
                unsigned int n = client->read(buffer.data(), kChunk);
                if (n == 0) break;
                total += n;
            }
            ::_exit(total == kChunks * kChunk ? 0 : 1);
        }
        zb::ref_ptr<zb::NamedPipe> server = new zb::NamedPipe;
        if (!server->open(name, true)) {
            state.SkipWithError("open failed");
            return;
        }
        for (std::size_t i = 0; i < kChunks; ++i) {
            // A short write ends only the writing: the steps below still close the pipe, remove
            // its name and reap the child.
            if (server->write(chunk.data(), kChunk) != kChunk) {
                state.SkipWithError("short write");
                break;
            }
        }
        // The reader leaves its loop only when read returns 0, so the writing end is closed before
        // the wait for the child; the other way round each process would wait for the other.
        server->close();
        zb::NamedPipe::Destroy(name);
        if (!reaped(child)) state.SkipWithError("reader failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunk));
}

void BM_UnixSocket1GiB(benchmark::State& state) {
    PinnedPair cpus;
    std::vector<char> chunk(kChunk, 'p');
    for (auto _ : state) {
        std::string path = "/tmp/" + uniqueName("sock");
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the zeroed array, which keeps sun_path terminated
        // whatever the length of the path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            state.SkipWithError("bind failed");
            return;
        }
        // The socket is already listening at the fork, so the child can connect even before the
        // parent reaches accept4.
        pid_t child = ::fork();
        if (child == 0) {
            cpus.pinReader();
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(2);
            drainAndExit(fd);
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (std::size_t i = 0; i < kChunks; ++i) {
            std::size_t sent = 0;
            while (sent < kChunk) {
                // send may take part of the chunk: after 40000 of 65536 bytes the next call offers
                // the remaining 25536. MSG_NOSIGNAL turns a reader that has gone into an error
                // return instead of a SIGPIPE that would kill the benchmark.
                ssize_t n = ::send(fd, chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        ::close(listener);
        ::unlink(path.c_str());
        // The close of fd above gave the child its end of stream; without it the child would go on
        // reading and this wait would not end.
        if (!reaped(child)) state.SkipWithError("reader failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunk));
}

// Real time is used because half of the work happens in the child, which this process's CPU time
// leaves out. It also adds "/real_time" to the row names, which the comparison below has to
// repeat.
BENCHMARK(BM_NamedPipe1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnixSocket1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NamedSemaphorePostWait(benchmark::State& state) {
    zb::ref_ptr<zb::NamedSemaphore> semaphore = new zb::NamedSemaphore;
    if (!semaphore->create(uniqueName("sem"), 0, true)) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) {
        // The post comes first on the same thread, so the wait finds a count to take and the pair
        // measures the calls, not a sleep.
        semaphore->post();
        semaphore->wait();
    }
    semaphore->close(true);
}

void BM_PosixSemPostWait(benchmark::State& state) {
    std::string name = "/" + uniqueName("posix");
    // O_EXCL makes an existing semaphore of that name an error instead of reusing its count; the
    // count starts at 0 and is back at 0 after each pair.
    sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED) {
        state.SkipWithError("sem_open failed");
        return;
    }
    for (auto _ : state) {
        ::sem_post(semaphore);
        ::sem_wait(semaphore);
    }
    ::sem_close(semaphore);
    ::sem_unlink(name.c_str());
}

BENCHMARK(BM_NamedSemaphorePostWait);
BENCHMARK(BM_PosixSemPostWait);

}  // namespace

ZOLVI_BENCH_COMPARE("NamedPipe 1 GiB in 64 KiB writes vs a Unix-domain socket loop, throughput",
                    "BM_NamedPipe1GiB/real_time", "BM_UnixSocket1GiB/real_time",
                    Goal::kSpeedupAtLeast, 0.8);
ZOLVI_BENCH_COMPARE("NamedSemaphore post + wait vs sem_post + sem_wait",
                    "BM_NamedSemaphorePostWait", "BM_PosixSemPostWait", Goal::kSlowdownAtMost, 1.2);
