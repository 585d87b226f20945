// Costs of the interprocess classes against the system doing the same job:
// a NamedPipe transfer of 1 GiB in 64 KiB writes against a plain
// Unix-domain socket loop, both read by a forked process; a NamedSemaphore
// post and wait pair against sem_post/sem_wait on a named POSIX semaphore;
// MessageQueue round trips and a one-way stream of small messages against
// the same exchanges written by hand on msgsnd/msgrcv.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/compare.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/NamedPipe.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;

const unsigned int kChunk = 64 << 10;
const std::size_t kChunks = (1u << 30) / kChunk;  // 1 GiB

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
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::_exit(total == kChunks * kChunk ? 0 : 1);
}

// Writer and reader each on a processor of their own (the first two this
// process may use), the same two for both variants, so that the comparison
// does not depend on where the scheduler happens to put the reader.
class PinnedPair {
  public:
    PinnedPair() {
        ::sched_getaffinity(0, sizeof _saved, &_saved);
        int found = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
            if (CPU_ISSET(cpu, &_saved)) _cpus[found++] = cpu;
        }
        if (found < 2) _cpus[1] = _cpus[0];
        pin(_cpus[0]);
    }
    ~PinnedPair() { ::sched_setaffinity(0, sizeof _saved, &_saved); }
    // Called in the forked reader.
    void pinReader() const { pin(_cpus[1]); }

  private:
    static void pin(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
    cpu_set_t _saved;
    int _cpus[2] = {0, 0};
};

bool reaped(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_NamedPipe1GiB(benchmark::State& state) {
    PinnedPair cpus;
    std::vector<char> chunk(kChunk, 'p');
    for (auto _ : state) {
        std::string name = uniqueName("pipe");
        if (!zb::NamedPipe::Create(name)) {
            state.SkipWithError("Create failed");
            return;
        }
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
            if (server->write(chunk.data(), kChunk) != kChunk) {
                state.SkipWithError("short write");
                break;
            }
        }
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
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            state.SkipWithError("bind failed");
            return;
        }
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
                ssize_t n = ::send(fd, chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        ::close(listener);
        ::unlink(path.c_str());
        if (!reaped(child)) state.SkipWithError("reader failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunk));
}

BENCHMARK(BM_NamedPipe1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnixSocket1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NamedSemaphorePostWait(benchmark::State& state) {
    zb::ref_ptr<zb::NamedSemaphore> semaphore = new zb::NamedSemaphore;
    if (!semaphore->create(uniqueName("sem"), 0, true)) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) {
        semaphore->post();
        semaphore->wait();
    }
    semaphore->close(true);
}

void BM_PosixSemPostWait(benchmark::State& state) {
    std::string name = "/" + uniqueName("posix");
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

// --- MessageQueue -------------------------------------------------------------

const unsigned int kSmall = 16;
const long kOneWayMessages = 1000000;

struct RawMessage {
    long type;
    char text[kSmall];
};

// The peer of a round trip: answers every message of type 1 with its bytes
// as type 2, until an empty one.
void BM_MessageQueueRoundTrip(benchmark::State& state) {
    PinnedPair cpus;
    const std::string name = uniqueName("mq");
    zb::ref_ptr<zb::MessageQueue> queue = new zb::MessageQueue;
    if (!queue->open(name)) {
        state.SkipWithError("open failed");
        return;
    }
    pid_t child = ::fork();
    if (child == 0) {
        cpus.pinReader();
        zb::ref_ptr<zb::MessageQueue> peer = new zb::MessageQueue;
        if (!peer->open(name)) ::_exit(2);
        char buffer[kSmall];
        for (;;) {
            unsigned int size = kSmall;
            if (!peer->read(1, buffer, size)) ::_exit(3);
            if (size == 0) ::_exit(0);
            if (!peer->write(2, buffer, size)) ::_exit(4);
        }
    }
    char message[kSmall] = "ping";
    char reply[kSmall];
    for (auto _ : state) {
        unsigned int size = kSmall;
        if (!queue->write(1, message, kSmall) || !queue->read(2, reply, size)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    queue->write(1, message, 0);
    if (!reaped(child)) state.SkipWithError("peer failed");
}

void BM_SysVRoundTrip(benchmark::State& state) {
    PinnedPair cpus;
    int id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id < 0) {
        state.SkipWithError("msgget failed");
        return;
    }
    pid_t child = ::fork();
    if (child == 0) {
        cpus.pinReader();
        RawMessage buffer;
        for (;;) {
            ssize_t n = ::msgrcv(id, &buffer, kSmall, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ::_exit(3);
            if (n == 0) ::_exit(0);
            buffer.type = 2;
            while (::msgsnd(id, &buffer, static_cast<size_t>(n), 0) != 0) {
                if (errno != EINTR) ::_exit(4);
            }
        }
    }
    RawMessage message = {1, "ping"};
    RawMessage reply;
    for (auto _ : state) {
        while (::msgsnd(id, &message, kSmall, 0) != 0 && errno == EINTR) {
        }
        while (::msgrcv(id, &reply, kSmall, 2, 0) < 0 && errno == EINTR) {
        }
    }
    ::msgsnd(id, &message, 0, 0);
    if (!reaped(child)) state.SkipWithError("peer failed");
    ::msgctl(id, IPC_RMID, nullptr);
}

// The cost is almost all the two wake-ups on the other processor, whose
// time moves with the machine's load: nine repetitions for a steady median.
BENCHMARK(BM_MessageQueueRoundTrip)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_SysVRoundTrip)->Repetitions(9)->UseRealTime();

// A million messages of 16 bytes from this process to a forked reader; the
// time is the writer's until the reader has taken the last.
void BM_MessageQueueOneWay1M(benchmark::State& state) {
    PinnedPair cpus;
    char message[kSmall] = "one way";
    for (auto _ : state) {
        const std::string name = uniqueName("mq");
        zb::ref_ptr<zb::MessageQueue> queue = new zb::MessageQueue;
        if (!queue->open(name)) {
            state.SkipWithError("open failed");
            return;
        }
        pid_t child = ::fork();
        if (child == 0) {
            cpus.pinReader();
            zb::ref_ptr<zb::MessageQueue> reader = new zb::MessageQueue;
            if (!reader->open(name)) ::_exit(2);
            char buffer[kSmall];
            for (long i = 0; i < kOneWayMessages; ++i) {
                unsigned int size = kSmall;
                if (!reader->read(0, buffer, size)) ::_exit(3);
            }
            ::_exit(0);
        }
        for (long i = 0; i < kOneWayMessages; ++i) {
            if (!queue->write(1, message, kSmall)) {
                state.SkipWithError("write failed");
                break;
            }
        }
        if (!reaped(child)) state.SkipWithError("reader failed");
        queue->close();
    }
}

void BM_SysVOneWay1M(benchmark::State& state) {
    PinnedPair cpus;
    RawMessage message = {1, "one way"};
    for (auto _ : state) {
        int id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (id < 0) {
            state.SkipWithError("msgget failed");
            return;
        }
        pid_t child = ::fork();
        if (child == 0) {
            cpus.pinReader();
            RawMessage buffer;
            for (long i = 0; i < kOneWayMessages; ++i) {
                while (::msgrcv(id, &buffer, kSmall, 0, 0) < 0) {
                    if (errno != EINTR) ::_exit(3);
                }
            }
            ::_exit(0);
        }
        for (long i = 0; i < kOneWayMessages; ++i) {
            while (::msgsnd(id, &message, kSmall, 0) != 0 && errno == EINTR) {
            }
        }
        if (!reaped(child)) state.SkipWithError("reader failed");
        ::msgctl(id, IPC_RMID, nullptr);
    }
}

BENCHMARK(BM_MessageQueueOneWay1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseRealTime();
BENCHMARK(BM_SysVOneWay1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseRealTime();

}  // namespace

ZOLVI_BENCH_COMPARE("NamedPipe 1 GiB in 64 KiB writes vs a Unix-domain socket loop, throughput",
                    "BM_NamedPipe1GiB/real_time", "BM_UnixSocket1GiB/real_time",
                    Goal::kSpeedupAtLeast, 0.8);
ZOLVI_BENCH_COMPARE("NamedSemaphore post + wait vs sem_post + sem_wait",
                    "BM_NamedSemaphorePostWait", "BM_PosixSemPostWait", Goal::kSlowdownAtMost, 1.2);
// A round trip's time is nearly all the wake-ups on the other processor,
// which drift with the machine's load during a run: the repetitions of all
// rows are interleaved, so that the drift reaches ours and the baselines
// alike.
ZOLVI_BENCH_INTERLEAVE();

ZOLVI_BENCH_COMPARE("MessageQueue round trip of 16 bytes between two processes vs msgsnd/msgrcv",
                    "BM_MessageQueueRoundTrip/repeats:9/real_time",
                    "BM_SysVRoundTrip/repeats:9/real_time", Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("MessageQueue 1 M messages of 16 bytes one way vs msgsnd/msgrcv",
                    "BM_MessageQueueOneWay1M/iterations:1/repeats:9/real_time",
                    "BM_SysVOneWay1M/iterations:1/repeats:9/real_time", Goal::kSpeedupAtLeast, 0.9);
