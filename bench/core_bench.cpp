// Costs of the core runtime against the standard library doing the same job.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#ifdef ZOLVI_BENCH_HAVE_SPDLOG
// Runtime level checks only, as in a program that can switch debugging on.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#include <spdlog/spdlog.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#endif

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

// The same disabled line in the inline-checked form, and spdlog's disabled
// debug line.
void BM_NotifyInlineDisabled(benchmark::State& state) {
    zb::setNotifyLevel(zb::NOTICE);
    for (auto _ : state) ZOLVI_NOTIFY(zb::DEBUG) << "text " << 42 << std::endl;
}
BENCHMARK(BM_NotifyInlineDisabled);

#ifdef ZOLVI_BENCH_HAVE_SPDLOG
void BM_SpdlogDisabled(benchmark::State& state) {
    auto logger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
    logger->set_level(spdlog::level::info);
    for (auto _ : state) SPDLOG_LOGGER_DEBUG(logger, "text {}", 42);
}
BENCHMARK(BM_SpdlogDisabled);
#endif

// Standard error on /dev/null for one benchmark, whatever the shell made of
// it; put back afterwards so the benchmark's own report is seen.
class StderrOnDevNull {
  public:
    StderrOnDevNull() : _saved(dup(STDERR_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~StderrOnDevNull() {
        dup2(_saved, STDERR_FILENO);
        close(_saved);
    }
    StderrOnDevNull(const StderrOnDevNull&) = delete;
    StderrOnDevNull& operator=(const StderrOnDevNull&) = delete;

  private:
    int _saved;
};

// An enabled warning of a few insertions on standard error, against spdlog
// writing the same line through its standard-error sink (one write a line
// too) and through its buffered file sink.
void BM_NotifyEnabledStderr(benchmark::State& state) {
    zb::setNotifyLevel(zb::NOTICE);
    zb::setNotifyOutputBuffer(zb::STDERR);
    {
        StderrOnDevNull quiet;
        for (auto _ : state) zb::notify(zb::WARN) << "WARN: value " << 42 << " text" << std::endl;
    }
    zb::setNotifyOutputBuffer(zb::STDOUT_STDERR);
}
BENCHMARK(BM_NotifyEnabledStderr);

#ifdef ZOLVI_BENCH_HAVE_SPDLOG
void BM_SpdlogStderrSink(benchmark::State& state) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    StderrOnDevNull quiet;
    for (auto _ : state) logger->warn("value {} text", 42);
}
BENCHMARK(BM_SpdlogStderrSink);

void BM_SpdlogBufferedFileSink(benchmark::State& state) {
    auto logger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
    for (auto _ : state) logger->warn("value {} text", 42);
}
BENCHMARK(BM_SpdlogBufferedFileSink);
#endif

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
#ifdef ZOLVI_BENCH_HAVE_SPDLOG
ZOLVI_BENCH_COMPARE("disabled log line, inline check, vs spdlog SPDLOG_LOGGER_DEBUG",
                    "BM_NotifyInlineDisabled", "BM_SpdlogDisabled", Goal::kSpeedupAtLeast, 2.0);
ZOLVI_BENCH_COMPARE("disabled log line, notify(level), vs spdlog SPDLOG_LOGGER_DEBUG",
                    "BM_NotifyDisabled", "BM_SpdlogDisabled", Goal::kReference, 0.0);
ZOLVI_BENCH_COMPARE("log line to stderr (/dev/null) vs spdlog stderr_sink_mt",
                    "BM_NotifyEnabledStderr", "BM_SpdlogStderrSink", Goal::kSpeedupAtLeast, 1.0);
ZOLVI_BENCH_COMPARE("log line to stderr (/dev/null) vs spdlog buffered basic_file_sink_mt",
                    "BM_NotifyEnabledStderr", "BM_SpdlogBufferedFileSink", Goal::kReference, 0.0);
#endif
ZOLVI_BENCH_COMPARE("ref_ptr vs shared_ptr copy+release (one thread)", "BM_RefPtrCopyRelease",
                    "BM_SharedPtrCopyRelease", Goal::kSlowdownAtMost, 1.0);
ZOLVI_BENCH_COMPARE("ref_ptr vs shared_ptr copy+release (threads started)",
                    "BM_RefPtrCopyRelease_MultiThreaded", "BM_SharedPtrCopyRelease_MultiThreaded",
                    Goal::kSlowdownAtMost, 1.0);
