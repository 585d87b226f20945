// A module that uses the loader from its teardown. Loaded to stay, it is
// torn down while the process exits: its C++ static objects with the exit
// handlers of the program, its destructor function when the system's
// loader finalises the modules, before the library it depends on.
#include <cstdio>
#include <string>

#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;

namespace {

void useLoader(const char* when) {
    zb::DynamicLibrary::AddSearchPath(std::string(ZOLVI_TEST_MODULES_DIR) + "/b");
    zb::ref_ptr<zb::DynamicLibrary> module = zb::DynamicLibrary::Load(
        std::string(ZOLVI_TEST_MODULES_DIR) + "/a/libzolvi_testmod.so", true);
    std::printf("%s load %s\n", when, module ? "found" : "refused");
    std::fflush(stdout);
}

struct ExitUser {
    ~ExitUser() { useLoader("module static destructor"); }
} g_exitUser;

__attribute__((destructor)) void exitModuleTeardown() { useLoader("module destructor"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int zolvi_testmod_exit_ready() { return 1; }
