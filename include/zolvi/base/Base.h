/// \file
/// \brief The library's run-time frame and its identity.

/// \class zolvi::base::Base
/// \brief The library's run-time frame and its identity.
///
/// Base starts the portable runtime once per process, owns the one
/// process-wide memory pool and looks up environment variables. The runtime is
/// started while the library loads, so it is up before client code runs; every
/// entry point below also starts it on demand. Teardown (destroying the pool,
/// stopping the runtime) runs when the library unloads, after the leak report.
///
/// Thread safety: every operation may be called from any thread; the one-time
/// start-up runs exactly once even when several threads reach it together.
#ifndef ZOLVI_BASE_BASE_H
#define ZOLVI_BASE_BASE_H

#include <string>

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Base {
  public:
    /// Runs the one-time start-up unless it has run; later calls do nothing.
    static void Init();

    /// The process-wide pool (an apr_pool_t*), starting the runtime if needed.
    /// The same pointer for the library's whole life. The pool itself is not
    /// safe for use by two threads at once: code that allocates from it
    /// directly must serialise its own use. The library's own objects take
    /// their memory from private pools of their own instead.
    static void* GetMemoryPool();

    /// The value of the environment variable `name`, or "" when it is unset,
    /// empty or cannot be read. Nothing is logged.
    static std::string GetEnv(const std::string& name);

    /// Does nothing: the class holds no data.

    Base& operator=(const Base&) { return *this; }

    /// True from the start of the one-time start-up until teardown.
    static bool _initialized;
    /// The process-wide pool; null before start-up and after teardown.
    static void* _memoryPool;

  private:
    Base();
    /// Teardown, registered with the exit list by the start-up.
    static void Finish();
};

}  // namespace base
}  // namespace zolvi

extern "C" {
/// "Zolvi Base Library".
ZOLVI_BASE_EXPORT const char* zolvi_base_getLibraryName();
/// "1.0.0"; the same pointer on every call, valid until the library unloads.
ZOLVI_BASE_EXPORT const char* zolvi_base_getVersion();
}

#endif  // ZOLVI_BASE_BASE_H
