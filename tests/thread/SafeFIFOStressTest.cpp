// Many short runs of producers and consumers on tiny queues, with every kind
// of push and pop mixed, random yields and, in some runs, a destroy() at a
// random moment: the wake-up paths of the queue under as many interleavings
// as a few seconds give. Each run is bounded in items and in time; the seed
// of a failing run is printed, and ZOLVI_STRESS_SEED repeats it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread/thread_test_support.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/ref_ptr.h"

using zolvi::base::Error;
using zolvi::base::ref_ptr;
using zolvi::base::SafeFIFO;

namespace {

constexpr int kRuntimeEndOfFile = 70014;

// Keeps the failure lines of the try calls (thousands of them) out of the
// log for the test's duration; Error records them all the same.
class QuietLog {
  public:
    QuietLog() : _level(zolvi::base::getNotifyLevel()) {
        zolvi::base::setNotifyLevel(zolvi::base::FATAL);
    }
    ~QuietLog() { zolvi::base::setNotifyLevel(_level); }

  private:
    zolvi::base::NotifySeverity _level;
};

// An item names its producer and its place in that producer's sequence.
void* encode(unsigned int producer, unsigned int sequence) {
    return reinterpret_cast<void*>((std::uintptr_t{producer} << 32) | (sequence + 1u));
}
unsigned int producerOf(void* item) {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(item) >> 32);
}
unsigned int sequenceOf(void* item) {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(item) & 0xffffffffu) - 1;
}

enum class Kind { kBlocking, kTry, kTimed };

struct RunShape {
    unsigned int capacity;
    unsigned int producers;
    unsigned int consumers;
    unsigned int itemsPerProducer;
    bool destroyMidway;
    unsigned int destroyAfterMicros;
};

// What one thread saw go wrong; empty when nothing did.
struct Verdict {
    std::string problem;
};

// One push or pop of the kind chosen at random; false when the queue
// refused for good (ended, or not created any more). Refusals that ask to
// try again are retried; in a run without destroy() they are the only ones
// allowed.
class Side {
  public:
    Side(SafeFIFO* fifo, std::uint64_t seed, bool mayEnd) : _fifo(fifo), _random(seed), _mayEnd(mayEnd) {}

    bool put(void* item, std::string* problem) {
        for (;;) {
            maybeYield();
            bool ok = false;
            int expected = 0;
            switch (kind()) {
                case Kind::kBlocking: ok = _fifo->push(item); break;
                case Kind::kTry: ok = _fifo->tryPush(item); expected = EAGAIN; break;
                case Kind::kTimed: ok = _fifo->timedPush(item, _random() % 3); expected = ETIMEDOUT; break;
            }
            if (ok) return true;
            if (!refusal(expected, problem)) return false;
        }
    }

    bool take(void** item, std::string* problem) {
        for (;;) {
            maybeYield();
            bool ok = false;
            int expected = 0;
            void* out = reinterpret_cast<void*>(std::uintptr_t{1});
            switch (kind()) {
                case Kind::kBlocking: ok = _fifo->pop(&out); break;
                case Kind::kTry: ok = _fifo->tryPop(&out); expected = EAGAIN; break;
                case Kind::kTimed: ok = _fifo->timedPop(&out, _random() % 3); expected = ETIMEDOUT; break;
            }
            if (ok) {
                *item = out;
                return true;
            }
            if (out != reinterpret_cast<void*>(std::uintptr_t{1})) {
                *problem = "a failed pop changed its item";
                return false;
            }
            if (!refusal(expected, problem)) return false;
        }
    }

  private:
    Kind kind() { return static_cast<Kind>(_random() % 3); }
    void maybeYield() {
        if (_random() % 16 == 0) std::this_thread::yield();
    }
    // True to try again; false when the queue refused for good (a problem
    // unless this run destroys the queue).
    bool refusal(int expected, std::string* problem) {
        const int code = Error::LastCode();
        if (expected != 0 && code == expected) return true;
        if (_mayEnd && (code == kRuntimeEndOfFile || code == EINVAL)) return false;
        *problem = "unexpected failure " + std::to_string(code) + ": " + Error::LastMessage();
        return false;
    }

    SafeFIFO* _fifo;
    std::mt19937_64 _random;
    bool _mayEnd;
};

// Runs one configuration; an empty result when every rule held.
std::string runOnce(const RunShape& run, std::uint64_t seed) {
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    if (!fifo->create(run.capacity)) return "create failed";
    const unsigned int total = run.producers * run.itemsPerProducer;
    std::atomic<int> toTake{static_cast<int>(total)};
    std::atomic<unsigned int> pushed{0};
    std::atomic<unsigned int> finished{0};
    std::vector<std::vector<void*>> taken(run.consumers);
    std::vector<std::string> problems(run.producers + run.consumers);
    std::vector<std::thread> threads;
    for (unsigned int p = 0; p < run.producers; ++p) {
        threads.emplace_back([&, p] {
            Side side(fifo.get(), seed * 31 + p, run.destroyMidway);
            for (unsigned int i = 0; i < run.itemsPerProducer; ++i) {
                if (!side.put(encode(p, i), &problems[p])) break;
                ++pushed;
            }
            ++finished;
        });
    }
    for (unsigned int c = 0; c < run.consumers; ++c) {
        threads.emplace_back([&, c] {
            Side side(fifo.get(), seed * 31 + 1000 + c, run.destroyMidway);
            // Each pop is claimed first, so that together the consumers wait
            // for exactly the items pushed: a lost wake-up shows as a hang.
            while (toTake.fetch_sub(1) > 0) {
                void* item = nullptr;
                if (!side.take(&item, &problems[run.producers + c])) break;
                taken[c].push_back(item);
            }
            ++finished;
        });
    }
    if (run.destroyMidway) {
        std::this_thread::sleep_for(std::chrono::microseconds(run.destroyAfterMicros));
        fifo->destroy();
    }
    const unsigned int all = run.producers + run.consumers;
    // Generous: a run moves a few thousand items.
    const bool ended = zolvi::test::WaitFor([&] { return finished.load() == all; },
                                            std::chrono::seconds(60));
    if (!ended) {
        // Waiters that never woke: end the queue so that they can, and say so.
        fifo->destroy();
    }
    for (std::thread& thread : threads) thread.join();
    if (!ended) return "threads still waiting after 60 s (a lost wake-up)";
    for (const std::string& problem : problems) {
        if (!problem.empty()) return problem;
    }
    // No item twice, none made up, each producer's items in its order for
    // every consumer; without destroy(), every item.
    std::vector<std::vector<bool>> seen(run.producers, std::vector<bool>(run.itemsPerProducer));
    unsigned int count = 0;
    for (const std::vector<void*>& items : taken) {
        std::vector<long> last(run.producers, -1);
        for (void* item : items) {
            const unsigned int p = producerOf(item);
            const unsigned int i = sequenceOf(item);
            if (p >= run.producers || i >= run.itemsPerProducer) return "an item nobody pushed";
            if (seen[p][i]) return "an item taken twice";
            seen[p][i] = true;
            if (static_cast<long>(i) <= last[p]) return "a producer's items out of order";
            last[p] = i;
            ++count;
        }
    }
    if (count > pushed.load()) return "more items taken than pushed";
    if (!run.destroyMidway && count != total) return "items lost";
    return "";
}

std::uint64_t firstSeed() {
    const char* given = std::getenv("ZOLVI_STRESS_SEED");
    if (given && *given) return std::strtoull(given, nullptr, 10);
    return static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

TEST(SafeFIFOStressTest, TinyQueuesUnderEveryMixOfCallsAndDestroys) {
    QuietLog quiet;
    const std::uint64_t first = firstSeed();
    const bool repeat = std::getenv("ZOLVI_STRESS_SEED") != nullptr;
    const auto budget = std::chrono::seconds(8);
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    for (std::uint64_t seed = first;; ++seed) {
        std::mt19937_64 random(seed);
        RunShape run;
        run.capacity = 1 + random() % 3;
        run.producers = 1 + random() % 4;
        run.consumers = 1 + random() % 4;
        run.itemsPerProducer = 1 + random() % 400;
        run.destroyMidway = random() % 3 == 0;
        run.destroyAfterMicros = random() % 2000;
        const std::string problem = runOnce(run, seed);
        ASSERT_EQ(problem, "") << "seed " << seed << " (ZOLVI_STRESS_SEED=" << seed
                               << "): capacity " << run.capacity << ", " << run.producers
                               << " producers, " << run.consumers << " consumers, "
                               << run.itemsPerProducer << " items each"
                               << (run.destroyMidway ? ", destroyed" : "");
        ++runs;
        if (repeat) break;
        // At least 40 runs, then as many as the budget allows, at most 2000.
        if (runs >= 2000 || (runs >= 40 && std::chrono::steady_clock::now() - start > budget)) break;
    }
    RecordProperty("runs", runs);
    std::printf("%d runs from seed %llu\n", runs, static_cast<unsigned long long>(first));
}

// Capacity 0 holds nothing: every push waits or fails until the end, which
// releases them all.
TEST(SafeFIFOStressTest, CapacityZeroReleasesEveryWaiterAtTheEnd) {
    QuietLog quiet;
    ref_ptr<SafeFIFO> fifo = new SafeFIFO;
    ASSERT_TRUE(fifo->create(0));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            void* out = nullptr;
            bool ok = false;
            switch (i % 3) {
                case 0: ok = fifo->push(encode(0, i)); break;
                case 1: ok = fifo->pop(&out); break;
                case 2: ok = fifo->timedPush(encode(0, i), 600000); break;
            }
            if (!ok) ++failed;
        });
    }
    EXPECT_FALSE(fifo->tryPush(encode(0, 0)));
    EXPECT_EQ(Error::LastCode(), EAGAIN);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fifo->destroy());
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 6);
}
