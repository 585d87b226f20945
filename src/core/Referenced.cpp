#include "zolvi/base/Referenced.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/notify_internal.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {
namespace {

// Constant-initialised, so it is valid before any static constructor runs.
std::atomic<unsigned int> g_liveObjects{0};
std::once_flag g_runtimeOnce;

void leakReport() {
    // Whatever handler the program set, its context may be gone by now.
    detail::detachNotifyHandler();
    unsigned int live = g_liveObjects.load();
    if (live == 0) return;
    notify(FATAL) << "FATAL: Memory leaks detected. " << live << " objects not deleted."
                  << std::endl;
}

// Starts the runtime and registers the leak report, once. Runs while the
// library loads (see below) and again, as a no-op, from every constructor,
// so it also holds when another static object of the library is built
// first. Registering at load, before any client static object exists, puts
// the report after every client and library static destructor in the exit
// list, and before the teardown that Base::Init registered first.
void startRuntime() {
    std::call_once(g_runtimeOnce, [] {
        Base::Init();
        std::atexit(&leakReport);
    });
}

struct StartAtLoad {
    StartAtLoad() { startRuntime(); }
} g_startAtLoad;

}  // namespace

Referenced::Referenced() : _refCount(0) {
    startRuntime();
    g_liveObjects.fetch_add(1);
}

Referenced::Referenced(const Referenced&) : _refCount(0) {
    startRuntime();
    g_liveObjects.fetch_add(1);
    notify(WARN) << "WARN: Copy constructor not implemented for Referenced objects" << std::endl;
}

Referenced& Referenced::operator=(const Referenced&) {
    notify(WARN) << "WARN: Assignment operator not implemented for Referenced objects" << std::endl;
    return *this;
}

Referenced::~Referenced() {
    unsigned int count = referenceCount();
    if (count != 0) {
        notify(FATAL) << "Fatal: deleting still referenced object " << static_cast<void*>(this)
                      << " of type '" << typeid(Referenced*).name() << "'" << std::endl;
        notify(FATAL) << "         the final reference count was " << count
                      << ", memory corruption possible." << std::endl;
    }
    g_liveObjects.fetch_sub(1);
}

unsigned int Referenced::InstanceCount() { return g_liveObjects.load(); }

}  // namespace base
}  // namespace zolvi
