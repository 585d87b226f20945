// Costs of MessageQueue against the same exchanges written by hand on
// msgsnd/msgrcv: a round trip of 16 bytes between two processes, and a
// million 16-byte messages one way to a forked reader.
#include <benchmark/benchmark.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/compare.h"
#include "support/ipc_peers.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;
using zolvi::bench::PinnedPair;
using zolvi::bench::reaped;

std::string uniqueName(const char* tag) {
    static int counter = 0;
    return std::string("zb-") + tag + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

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
// time moves with the machine's load: many short repetitions, interleaved
// with the baseline's, for a steady median.
BENCHMARK(BM_MessageQueueRoundTrip)->MinTime(0.05)->Repetitions(25)->UseRealTime();
BENCHMARK(BM_SysVRoundTrip)->MinTime(0.05)->Repetitions(25)->UseRealTime();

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
    ->Repetitions(15)
    ->UseRealTime();
BENCHMARK(BM_SysVOneWay1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseRealTime();

}  // namespace

// A round trip's time is nearly all the wake-ups on the other processor,
// which drift with the machine's load during a run: the repetitions of all
// rows are interleaved, so that the drift reaches ours and the baselines
// alike.
ZOLVI_BENCH_INTERLEAVE();

ZOLVI_BENCH_COMPARE("MessageQueue round trip of 16 bytes between two processes vs msgsnd/msgrcv",
                    "BM_MessageQueueRoundTrip/min_time:0.050/repeats:25/real_time",
                    "BM_SysVRoundTrip/min_time:0.050/repeats:25/real_time", Goal::kSpeedupAtLeast,
                    0.9);
ZOLVI_BENCH_COMPARE("MessageQueue 1 M messages of 16 bytes one way vs msgsnd/msgrcv",
                    "BM_MessageQueueOneWay1M/iterations:1/repeats:15/real_time",
                    "BM_SysVOneWay1M/iterations:1/repeats:15/real_time", Goal::kSpeedupAtLeast,
                    0.9);
