// A module whose own initialisation code, run while DynamicLibrary::Load
// loads it, uses the loader again on the same thread: it adds a search
// directory and loads another module by its short name through it.
#include <string>

#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;

namespace {

int g_nestedValue = -1;

struct NestedLoad {
    NestedLoad() {
        zb::DynamicLibrary::AddSearchPath(std::string(ZOLVI_TEST_MODULES_DIR) + "/a");
        zb::ref_ptr<zb::DynamicLibrary> inner = zb::DynamicLibrary::Load("zolvi_testmod", true);
        if (!inner) return;
        using ValueFn = int (*)();
        auto value = reinterpret_cast<ValueFn>(inner->getProcAddress("zolvi_testmod_value"));
        g_nestedValue = value ? value() : -2;
    }
} g_nestedLoad;

}  // namespace

// 42 when the nested load worked; -1 when it found nothing, -2 without the
// symbol.
extern "C" __attribute__((visibility("default"))) int zolvi_testmod_nested_value() {
    return g_nestedValue;
}
