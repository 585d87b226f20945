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
#include <cerrno>
#include <cstdio>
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

// What one load attempt came to.
enum class Attempt { kLoaded, kNotFound, kRefused, kNoMemory };

// Why a search loaded nothing: the weightiest reason among its attempts.
// A file that is there but does not load tells more than names that are
// nowhere; memory running out ends the search (a later candidate could be
// another module than the one the caller would have got).
struct SearchFailure {
    int code = ENOENT;    // ENOENT, ENOEXEC or ENOMEM
    char text[512] = "";  // the loader's text of the first refused file

    void refused(const char* loaderText) {
        if (code == ENOEXEC) return;
        code = ENOEXEC;
        std::snprintf(text, sizeof text, "%s", loaderText);
    }
};

// Loads `candidate` into a pool of its own; *pool and *handle are set only
// when it loaded.
Attempt tryLoad(const std::string& candidate, detail::PoolRef* pool, apr_dso_handle_t** handle,
                SearchFailure* failure) {
    // The system's loader takes the empty text for the program itself,
    // which is no module of that name.
    if (candidate.empty()) return Attempt::kNotFound;
    detail::PoolRef attempt = detail::NewPool();
    if (!attempt || !attempt->get()) return Attempt::kNoMemory;
    apr_dso_handle_t* loaded = nullptr;
    errno = 0;
    if (apr_dso_load(&loaded, candidate.c_str(), attempt->get()) == APR_SUCCESS && loaded) {
        *pool = std::move(attempt);
        *handle = loaded;
        return Attempt::kLoaded;
    }
    // The loader's text lives in the attempt's pool: classify it before the
    // pool goes.
    char text[512] = "";
    const int error = errno;
    if (loaded) apr_dso_error(loaded, text, sizeof text);
    switch (detail::ClassifyLoadFailure(candidate, text, error)) {
        case detail::LoadRefusal::kNotFound:
            return Attempt::kNotFound;
        case detail::LoadRefusal::kNoMemory:
            return Attempt::kNoMemory;
        case detail::LoadRefusal::kRefused:
            break;
    }
    failure->refused(text);
    return Attempt::kRefused;
}

// Records why the search for `name` loaded nothing. By rule a search that
// finds nothing logs nothing; memory running out is logged as always.
void reportSearchFailure(const std::string& name, const SearchFailure& failure) noexcept {
    if (failure.code == ENOMEM) {
        detail::reportOutOfMemory("Could not load module");
        return;
    }
    char reason[512];
    if (failure.code == ENOEXEC) {
        std::snprintf(reason, sizeof reason, "%s", failure.text);
    } else {
        apr_strerror(failure.code, reason, sizeof reason);
    }
    char message[1024];
    std::snprintf(message, sizeof message, "WARN: Could not load module %s. %s", name.c_str(),
                  reason);
    detail::recordFailure(failure.code, message);
}

void reportShutDown(const char* what) noexcept {
    char message[256];
    std::snprintf(message, sizeof message, "WARN: %s. The library has shut down", what);
    detail::recordFailure(ESHUTDOWN, message);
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
        // Whatever was loaded went with the pool of its attempt.
        detail::reportOutOfMemory("Could not load module");
    }
    return nullptr;
}

void DynamicLibrary::AddSearchPath(const std::string& path) {
    if (!registryOpen()) {
        reportShutDown("Could not add search path");
        return;
    }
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
        detail::reportOutOfMemory("Could not add search path");
    }
}

DynamicLibrary::DynamicLibrary(const std::string& name, bool unload)
    : _handle(nullptr), _name(name), _unload(unload) {
    if (!registryOpen()) {
        reportShutDown("Could not load module");
        return;
    }
    ScopedLock guard(g_registry.lock);
    const std::string prefix = System::DSOPrefix();
    const std::string suffix = System::DSOSuffix();

    detail::PoolRef pool;
    apr_dso_handle_t* handle = nullptr;
    SearchFailure failure;
    Attempt attempt = tryLoad(name, &pool, &handle, &failure);
    auto goOn = [&attempt] {
        return attempt == Attempt::kNotFound || attempt == Attempt::kRefused;
    };
    if (goOn()) attempt = tryLoad(prefix + name + suffix, &pool, &handle, &failure);
    // By index, re-reading the size: a module's initialisation code may
    // append entries while this loop runs on the same thread.
    for (std::size_t i = 0; goOn() && i < g_registry.paths.size(); ++i) {
        const std::string directory = g_registry.paths[i];
        attempt = tryLoad(directory + name, &pool, &handle, &failure);
        if (goOn()) attempt = tryLoad(directory + prefix + name + suffix, &pool, &handle, &failure);
    }
    if (attempt != Attempt::kLoaded) {
        if (attempt == Attempt::kNoMemory) failure.code = ENOMEM;
        reportSearchFailure(name, failure);
        return;
    }

    apr_os_dso_handle_t osHandle = nullptr;
    apr_os_dso_handle_get(&osHandle, handle);
    // Should memory run out below, the local pool unloads the module again
    // as the exception leaves: nothing stays loaded for an object never made.
    std::shared_ptr<detail::ModuleHolder> module;
    if (unload) {
        module = std::make_shared<detail::ModuleHolder>(std::move(pool), handle, osHandle);
    } else {
        auto known = g_registry.resident.find(osHandle);
        if (known != g_registry.resident.end()) handle = known->second.handle;
        module = std::make_shared<detail::ModuleHolder>(nullptr, handle, osHandle);
        if (known != g_registry.resident.end()) {
            // Resident already: this load's own reference is dropped with
            // its pool, the resident one keeps the module.
            pool.reset();
        } else {
            g_registry.resident.emplace(osHandle, ResidentModule{std::move(pool), handle});
        }
    }
    _module = std::move(module);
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
    if (!_module) {
        detail::recordFailure(EINVAL, "WARN: DynamicLibrary not loaded. Could not find symbol");
        return nullptr;
    }
    // Straight to the loader: its lookups are safe from many threads, and a
    // failed one leaves nothing behind in the shared handle.
    void* address = symbol.empty() ? nullptr : detail::FindSymbol(_module->osHandle(), symbol);
    if (!address) {
        char message[1024];
        std::snprintf(message, sizeof message, "WARN: Could not find symbol %s in module %s",
                      symbol.c_str(), _name.c_str());
        detail::recordFailure(symbol.empty() ? EINVAL : ENOENT, message);
    }
    return address;
}

void* const& DynamicLibrary::getHandle() const { return _handle; }

const std::string& DynamicLibrary::getName() const { return _name; }

}  // namespace base
}  // namespace zolvi
