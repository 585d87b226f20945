/// \file
/// \brief Pseudo-random values for simulation and jitter.

/// \class zolvi::base::Random
/// \brief Pseudo-random values for simulation and jitter.
///
/// Every call draws one value r (0..32767, 15 bits) from the C library's
/// rand() and scales it with s = r / 32768, so 0 <= s < 1 and at most 32768
/// distinct results are possible per call, whatever the width of the range.
/// Not for cryptography or anything that must be unpredictable.
///
/// The library never seeds the generator: a program that wants a different
/// sequence on every run calls srand() itself, and the same seed gives the
/// same sequence of results.
///
/// Thread safety: the calls may be made from any thread; they share the C
/// library's generator state with every other user of rand() in the process.
#ifndef ZOLVI_BASE_RANDOM_H
#define ZOLVI_BASE_RANDOM_H

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Random {
  public:
    /// True when r is odd.
    static bool NextBool();
    /// The low 8 bits of r.
    static unsigned char NextByte();
    /// s * (b - a) + a, truncated toward zero. For 0 <= a < b the result lies
    /// in [a, b); for a > b it lies between b and a; for a == b it is a. A
    /// negative value is truncated upward, so NextInt(-10, 0) gives -9..0
    /// (and -10 only when r is 0). b - a must fit in an int.
    static int NextInt(int a, int b);
    /// As NextInt, in 64 bits (the product is formed in double precision, so
    /// results beyond 2^53 are rounded). b - a must fit in a long long.
    static long long NextLong(long long a, long long b);
    /// a + s * (b - a): in [a, b) for a < b, as far as single precision can
    /// tell b from the largest value below it.
    static float NextFloat(float a, float b);
    /// a + s * (b - a): in [a, b) for a < b.
    static double NextDouble(double a, double b);

    /// Does nothing: the class holds no data.

    Random& operator=(const Random&) { return *this; }

  private:
    Random();
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_RANDOM_H
