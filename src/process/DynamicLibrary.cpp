// DynamicLibrary.cpp: shared modules over the runtime's dynamic loading.
//
// Memory: every load attempt takes a pool of its own, which goes at once
// when the attempt fails, so searching any number of times does not
// accumulate memory. A module loaded with unload set keeps its pool in the
// object's holder; unloading it (or destroying the pool) unloads the module.
// A module loaded with unload clear must stay loaded after its object is
// gone, so its pool is kept in the registry of resident modules below,
// once per module however often it is loaded; those pools go with the
// process-wide pool when the library shuts down.
//
// The registry is the first static object of the library (init_priority
// 101 runs before every other static constructor of the library), so its
// lock, a reference-counted Mutex, is the first reference-counted object:
// it starts the runtime and registers the leak report before its own
// teardown is registered, and is torn down after every later static object.
#include "zolvi/base/DynamicLibrary.h"

#include <apr_dso.h>
#include <apr_portable.h>

#include <atomic>
#include <map>
#include <new>
#include <vector>

#include "core/pool.h"
#include "core/report.h"
#include "process/dynamic_library_internal.h"
#include "process/process_platform.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StringUtils.h"
#include "zolvi/base/System.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

// One loaded module, shared by the copies of a DynamicLibrary. With a pool,
// the holder owns the load and unloads the module when it goes; without
// one, the module is resident and the holder only points at it.
class ModuleHolder {
  public:
    ModuleHolder(PoolRef pool, apr_dso_handle_t* handle, void* osHandle)
        : _pool(std::move(pool)), _handle(handle), _osHandle(osHandle) {}
    ~ModuleHolder() {
        // A pool destroyed from outside (the runtime torn down at exit) has
        // taken the module with it already.
        if (_pool && _pool->get() && _handle) apr_dso_unload(_handle);
    }
    ModuleHolder(const ModuleHolder&) = delete;
    ModuleHolder& operator=(const ModuleHolder&) = delete;

    void* osHandle() const { return _osHandle; }

  private:
    PoolRef _pool;
    apr_dso_handle_t* _handle;
    void* _osHandle;
};

}  // namespace detail

namespace {

struct ResidentModule {
    detail::PoolRef pool;
    apr_dso_handle_t* handle;
};

// The process-wide search state. Members are used under `lock` only.
class SearchRegistry {
  public:
    // Re-entrant: a module's initialisation code runs inside Load, on the
    // thread that holds the lock, and may call Load or AddSearchPath.
    SearchRegistry() : lock(new RecursiveMutex) {}
    ~SearchRegistry() {
        {
            ScopedLock guard(lock);
            closed.store(true, std::memory_order_release);
            paths.clear();
            // Resident modules stay loaded until the process-wide pool goes.
            for (auto& entry : resident) entry.second.pool->abandon();
            resident.clear();
        }
        lock = nullptr;
    }
    SearchRegistry(const SearchRegistry&) = delete;
    SearchRegistry& operator=(const SearchRegistry&) = delete;

    // Constant-initialised and trivially destroyed, so it can be read before
    // construction and after teardown of the rest.
    static std::atomic<bool> closed;

    ref_ptr<Mutex> lock;
    std::vector<std::string> paths;
    std::map<void*, ResidentModule> resident;
};

std::atomic<bool> SearchRegistry::closed{false};

__attribute__((init_priority(101))) SearchRegistry g_registry;

bool registryOpen() { return !SearchRegistry::closed.load(std::memory_order_acquire); }

// Loads `candidate` into a pool of its own; null when the loader refuses.
apr_dso_handle_t* tryLoad(const std::string& candidate, detail::PoolRef* pool) {
    // The system's loader takes the empty text for the program itself,
    // which is no module of that name.
    if (candidate.empty()) return nullptr;
    detail::PoolRef attempt = detail::NewPool();
    if (!attempt || !attempt->get()) return nullptr;
    apr_dso_handle_t* handle = nullptr;
    if (apr_dso_load(&handle, candidate.c_str(), attempt->get()) != APR_SUCCESS || !handle) {
        return nullptr;
    }
    *pool = std::move(attempt);
    return handle;
}

}  // namespace

namespace detail {

std::vector<std::string> SearchPathsForTesting() {
    if (!registryOpen()) return {};
    ScopedLock guard(g_registry.lock);
    return g_registry.paths;
}

}  // namespace detail

DynamicLibrary* DynamicLibrary::Load(const std::string& name, bool unload) {
    try {
        DynamicLibrary* library = new DynamicLibrary(name, unload);
        if (library->_handle) return library;
        delete library;
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not load module.", APR_ENOMEM);
    }
    return nullptr;
}

void DynamicLibrary::AddSearchPath(const std::string& path) {
    if (!registryOpen()) return;
    try {
        const std::string& separator = System::FileSeparator();
        std::string entry = path;
        if (!StringUtils::Ends(entry, separator)) entry += separator;
        ScopedLock guard(g_registry.lock);
        for (const std::string& known : g_registry.paths) {
            if (known == entry) return;
        }
        g_registry.paths.push_back(entry);
    } catch (const std::bad_alloc&) {
        detail::reportPlatformFailure(WARN, "Could not add search path.", APR_ENOMEM);
    }
}

DynamicLibrary::DynamicLibrary(const std::string& name, bool unload)
    : _handle(nullptr), _name(name), _unload(unload) {
    if (!registryOpen()) return;
    ScopedLock guard(g_registry.lock);
    const std::string prefix = System::DSOPrefix();
    const std::string suffix = System::DSOSuffix();

    detail::PoolRef pool;
    apr_dso_handle_t* handle = tryLoad(name, &pool);
    if (!handle) handle = tryLoad(prefix + name + suffix, &pool);
    // By index, re-reading the size: a module's initialisation code may
    // append entries while this loop runs on the same thread.
    for (std::size_t i = 0; !handle && i < g_registry.paths.size(); ++i) {
        const std::string directory = g_registry.paths[i];
        handle = tryLoad(directory + name, &pool);
        if (!handle) handle = tryLoad(directory + prefix + name + suffix, &pool);
    }
    if (!handle) return;

    apr_os_dso_handle_t osHandle = nullptr;
    apr_os_dso_handle_get(&osHandle, handle);
    if (!unload) {
        auto known = g_registry.resident.find(osHandle);
        if (known != g_registry.resident.end()) {
            // Resident already: this load's own reference is dropped with
            // its pool, the resident one keeps the module.
            pool.reset();
            handle = known->second.handle;
        } else {
            g_registry.resident.emplace(osHandle, ResidentModule{std::move(pool), handle});
        }
    }
    _module = std::make_shared<detail::ModuleHolder>(std::move(pool), handle, osHandle);
    _handle = handle;
}

DynamicLibrary::DynamicLibrary(const DynamicLibrary& other)
    : Referenced(other),
      _module(other._module),
      _handle(other._handle),
      _name(other._name),
      _unload(other._unload) {}

DynamicLibrary& DynamicLibrary::operator=(const DynamicLibrary& other) {
    Referenced::operator=(other);
    _module = other._module;
    _handle = other._handle;
    _name = other._name;
    _unload = other._unload;
    return *this;
}

DynamicLibrary::~DynamicLibrary() = default;

void* DynamicLibrary::getProcAddress(const std::string& symbol) {
    // Straight to the loader: its lookups are safe from many threads, and a
    // failed one leaves nothing behind in the shared handle.
    return _module ? detail::FindSymbol(_module->osHandle(), symbol) : nullptr;
}

void* const& DynamicLibrary::getHandle() const { return _handle; }

const std::string& DynamicLibrary::getName() const { return _name; }

}  // namespace base
}  // namespace zolvi
