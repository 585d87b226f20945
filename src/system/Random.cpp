// Random.cpp: scaling of the C library's generator.
#include "zolvi/base/Random.h"

#include <cstdlib>

namespace zolvi {
namespace base {

namespace {

// Number of bits of the generator's range 0..RAND_MAX.
constexpr int bitsOf(unsigned long long max) { return max == 0 ? 0 : 1 + bitsOf(max >> 1); }

constexpr int kDrawBits = 15;
constexpr int kRandBits = bitsOf(RAND_MAX);
static_assert(kRandBits >= kDrawBits, "rand() gives fewer than 15 bits");
static_assert(RAND_MAX == (1ull << kRandBits) - 1, "rand() range is not a power of two");

// The 15-bit draw the formulas are made for. Where rand() gives more bits
// (31 in glibc), the top 15 are taken: the low bits of a linear
// congruential generator are the weakest.
int draw() { return std::rand() >> (kRandBits - kDrawBits); }

double scaledDraw() { return draw() / 32768.0; }

}  // namespace

bool Random::NextBool() { return (draw() & 1) != 0; }

unsigned char Random::NextByte() { return static_cast<unsigned char>(draw() % 256); }

int Random::NextInt(int a, int b) {
    // The width wraps (unsigned arithmetic) instead of overflowing when the
    // caller breaks the rule that it must fit in an int.
    int width = static_cast<int>(static_cast<unsigned int>(b) - static_cast<unsigned int>(a));
    return static_cast<int>(scaledDraw() * width + a);
}

long long Random::NextLong(long long a, long long b) {
    long long width = static_cast<long long>(static_cast<unsigned long long>(b) -
                                             static_cast<unsigned long long>(a));
    return static_cast<long long>(scaledDraw() * static_cast<double>(width) +
                                  static_cast<double>(a));
}

float Random::NextFloat(float a, float b) {
    return static_cast<float>(a + scaledDraw() * (static_cast<double>(b) - a));
}

double Random::NextDouble(double a, double b) { return a + scaledDraw() * (b - a); }

}  // namespace base
}  // namespace zolvi
