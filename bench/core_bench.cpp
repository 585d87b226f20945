// Costs of the core runtime against the standard library doing the same job.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <thread>

#include "support/compare.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;

namespace {

// A log line at a disabled severity, against the same line into a stream on
// the null device.
void BM_NotifyDisabled(benchmark::State& state) {
    zb::setNotifyLevel(zb::NOTICE);
    for (auto _ : state) zb::notify(zb::DEBUG) << "text " << 42 << std::endl;
}
BENCHMARK(BM_NotifyDisabled);

void BM_OfstreamDevNull(benchmark::State& state) {
    std::ofstream out("/dev/null");
    for (auto _ : state) out << "text " << 42 << std::endl;
}
BENCHMARK(BM_OfstreamDevNull);

class Payload : public zb::Referenced {
  public:
    int value = 1;

  protected:
    ~Payload() override = default;
};

struct PlainPayload {
    int value = 1;
};

// Copy and release of a smart pointer to an object that stays alive.
void BM_RefPtrCopyRelease(benchmark::State& state) {
    zb::ref_ptr<Payload> held = new Payload;
    for (auto _ : state) {
        zb::ref_ptr<Payload> copy = held;
        benchmark::DoNotOptimize(copy.get());
    }
}

void BM_SharedPtrCopyRelease(benchmark::State& state) {
    auto held = std::make_shared<PlainPayload>();
    for (auto _ : state) {
        std::shared_ptr<PlainPayload> copy = held;
        benchmark::DoNotOptimize(copy.get());
    }
}

// The same once the process has started a thread: both sides then take the
// locked, atomic path for good.
void startAThread() {
    std::thread([] {}).join();
}

void BM_RefPtrCopyRelease_MultiThreaded(benchmark::State& state) {
    startAThread();
    BM_RefPtrCopyRelease(state);
}

void BM_SharedPtrCopyRelease_MultiThreaded(benchmark::State& state) {
    startAThread();
    BM_SharedPtrCopyRelease(state);
}

// Registered in this order on purpose: the single-threaded pair runs before
// any thread exists.
BENCHMARK(BM_RefPtrCopyRelease);
BENCHMARK(BM_SharedPtrCopyRelease);
BENCHMARK(BM_RefPtrCopyRelease_MultiThreaded);
BENCHMARK(BM_SharedPtrCopyRelease_MultiThreaded);

}  // namespace

ZOLVI_BENCH_COMPARE("disabled log line vs ofstream(/dev/null)", "BM_NotifyDisabled",
                    "BM_OfstreamDevNull", Goal::kSpeedupAtLeast, 20.0);
ZOLVI_BENCH_COMPARE("ref_ptr vs shared_ptr copy+release (one thread)", "BM_RefPtrCopyRelease",
                    "BM_SharedPtrCopyRelease", Goal::kSlowdownAtMost, 1.0);
ZOLVI_BENCH_COMPARE("ref_ptr vs shared_ptr copy+release (threads started)",
                    "BM_RefPtrCopyRelease_MultiThreaded", "BM_SharedPtrCopyRelease_MultiThreaded",
                    Goal::kSlowdownAtMost, 1.0);
