// run_kind.h: what kind of test run this is, for tests that scale their
// work or skip what a sanitizer's runtime or the I/O injection cannot take.
#ifndef ZOLVI_TESTS_SUPPORT_RUN_KIND_H
#define ZOLVI_TESTS_SUPPORT_RUN_KIND_H

#include <cstdlib>

namespace zolvi {
namespace test {

// Built with AddressSanitizer or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Run with EINTR and short counts injected into the I/O (io_inject.cpp).
inline bool InjectingIo() { return std::getenv("ZOLVI_INJECT_IO") != nullptr; }

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_RUN_KIND_H
