// Byte-order conversion over a buffer, against the compiler's byte-swap
// builtins on the same buffer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "support/compare.h"
#include "zolvi/base/System.h"

namespace {

using zolvi::base::System;

constexpr std::size_t kWords = 64 * 1024;

template <class Word>
std::vector<Word> makeBuffer() {
    std::vector<Word> buffer(kWords);
    std::iota(buffer.begin(), buffer.end(), Word(0x0102030405060708ull));
    return buffer;
}

// Each benchmark converts the whole buffer in place once per iteration; the
// buffer escapes before and is clobbered after, so no pass can be dropped.
template <class Word, class Convert>
void convertBuffer(benchmark::State& state, Convert convert) {
    std::vector<Word> buffer = makeBuffer<Word>();
    Word* words = buffer.data();
    benchmark::DoNotOptimize(words);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kWords; ++i) convert(words + i);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWords * sizeof(Word));
}

void BM_HostToNetwork32(benchmark::State& state) {
    convertBuffer<std::uint32_t>(state, [](std::uint32_t* w) { System::HostToNetwork32(w, w); });
}
void BM_Bswap32(benchmark::State& state) {
    convertBuffer<std::uint32_t>(state, [](std::uint32_t* w) { *w = __builtin_bswap32(*w); });
}
void BM_HostToNetwork64(benchmark::State& state) {
    convertBuffer<std::uint64_t>(state, [](std::uint64_t* w) { System::HostToNetwork64(w, w); });
}
void BM_Bswap64(benchmark::State& state) {
    convertBuffer<std::uint64_t>(state, [](std::uint64_t* w) { *w = __builtin_bswap64(*w); });
}

BENCHMARK(BM_HostToNetwork32);
BENCHMARK(BM_Bswap32);
BENCHMARK(BM_HostToNetwork64);
BENCHMARK(BM_Bswap64);

ZOLVI_BENCH_COMPARE("HostToNetwork32 over 64 Ki words vs __builtin_bswap32", "BM_HostToNetwork32",
                    "BM_Bswap32", Goal::kSlowdownAtMost, 1.1);
ZOLVI_BENCH_COMPARE("HostToNetwork64 over 64 Ki words vs __builtin_bswap64", "BM_HostToNetwork64",
                    "BM_Bswap64", Goal::kSlowdownAtMost, 1.1);

}  // namespace
