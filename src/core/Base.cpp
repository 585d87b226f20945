// The run-time frame: one start of the runtime per process, the process-wide
// pool, environment lookup and the library's identity.
#include "zolvi/base/Base.h"

#include <apr_atomic.h>
#include <apr_env.h>
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/pool.h"
#include "core/report.h"

namespace zolvi {
namespace base {

bool Base::_initialized = false;
void* Base::_memoryPool = nullptr;

namespace {
std::once_flag g_initOnce;
}

void Base::Init() {
    // call_once rather than a plain flag: the start may be reached by two
    // threads at once (a client thread constructing the first object while
    // another reads the environment), and each must see the finished pool.
    std::call_once(g_initOnce, [] {
        _initialized = true;
        apr_status_t status = apr_initialize();
        // Registered right after the runtime starts, before anything else
        // registers: the exit list runs last-registered first, so teardown
        // comes after every object and report of the library.
        std::atexit(&Base::Finish);
        apr_pool_t* pool = nullptr;
        if (status == APR_SUCCESS) status = apr_pool_create_ex(&pool, nullptr, &detail::poolAbort, nullptr);
        if (status == APR_SUCCESS) status = apr_atomic_init(pool);
        if (status != APR_SUCCESS) {
            // The log cannot be used here: it starts the runtime itself.
            std::cerr << "FATAL: Could not start the portable runtime "
                      << detail::platformErrorText(status) << std::endl;
        }
        _memoryPool = pool;
    });
}

void* Base::GetMemoryPool() {
    Init();
    return _memoryPool;
}

std::string Base::GetEnv(const std::string& name) {
    Init();
    // A short-lived pool of its own: the value APR copies out would
    // otherwise stay in the process-wide pool until unload.
    detail::PoolRef pool = detail::NewPool();
    if (!pool) return std::string();
    char* value = nullptr;
    if (apr_env_get(&value, name.c_str(), pool->get()) != APR_SUCCESS || !value) {
        return std::string();
    }
    try {
        return std::string(value);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not copy an environment variable");
        return std::string();
    }
}

void Base::Finish() {
    if (!_initialized) return;
    if (_memoryPool) apr_pool_destroy(static_cast<apr_pool_t*>(_memoryPool));
    apr_terminate();
    _memoryPool = nullptr;
    _initialized = false;
}

}  // namespace base
}  // namespace zolvi

extern "C" {

const char* zolvi_base_getLibraryName() { return "Zolvi Base Library"; }

const char* zolvi_base_getVersion() {
    // Built once; a function-local static is constructed thread-safely and
    // destroyed at unload, after every caller could have used it.
    // Out of memory on the first call, the same text from static storage.
    static const std::string version = []() -> std::string {
        try {
            std::ostringstream text;
            text << 1 << "." << 0 << "." << 0;
            return text.str();
        } catch (const std::bad_alloc&) {
            return std::string();
        }
    }();
    return version.empty() ? "1.0.0" : version.c_str();
}
}
