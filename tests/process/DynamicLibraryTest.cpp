/*
 * Exercises DynamicLibrary: which file a name resolves to, how symbols are looked up, how long a
 * module stays resident, and loading during another module's initialisation or teardown. Plain
 * loads and lookups run in the test process itself. Tests that change the search list, or judge by
 * what is resident, run a scenario through test::runChild, because that state belongs to a whole
 * process and would reach other tests. A scenario stands before the test that starts it and
 * reports through its exit code, printed text, or both.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process/process_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/ref_ptr.h"

// POSIX leaves this declaration to the program. The spawn below passes it on, so the helper gets
// this process's environment.
extern char** environ;

namespace zolvi {
namespace base {
namespace {

using test::kModuleA;
using test::kModulesDir;

using IdFn = const char* (*)();
using ValueFn = int (*)();

// The module must not be null. A missing symbol gives an empty string, which matches no id
// expected here, so a wrong module fails the comparison instead of calling through null.
std::string moduleId(DynamicLibrary* module) {
    auto id = reinterpret_cast<IdFn>(module->getProcAddress("zolvi_testmod_id"));
    return id ? id() : "";
}

// Whether the system's loader has the file loaded (asks without loading).
bool isLoaded(const std::string& path) {
    // A hit counts as one more reference to the module, so it has to be closed again. Otherwise
    // asking would itself keep the module resident, and the unload scenario would end with 6.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

class DynamicLibraryTest : public ::testing::Test {
  protected:
    test::LogCapture log;
};

TEST_F(DynamicLibraryTest, LoadsAFileNameAsGiven) {
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->getName(), kModuleA);
    EXPECT_NE(module->getHandle(), nullptr);
    // The local pointer holds the only reference; Load leaves none behind.
    EXPECT_EQ(module->referenceCount(), 1);
    EXPECT_EQ(moduleId(module.get()), "a-decorated");
    auto value = reinterpret_cast<ValueFn>(module->getProcAddress("zolvi_testmod_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DynamicLibraryTest, MissingModulesAndSymbolsAreSilentNulls) {
    EXPECT_EQ(DynamicLibrary::Load("zolvi_no_such_module", true), nullptr);
    EXPECT_EQ(DynamicLibrary::Load("", false), nullptr);
    EXPECT_EQ(DynamicLibrary::Load(kModulesDir + "/a", true), nullptr);  // a directory
    // The null results for symbols mean something only on a module that did load, hence the
    // assertion before them.
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->getProcAddress("zolvi_testmod_missing"), nullptr);
    EXPECT_EQ(module->getProcAddress(""), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DynamicLibraryTest, LookupsFromManyThreadsAtOnce) {
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    ASSERT_TRUE(module);
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, and the counts are read
    // after the joins, so no lock is needed.
    std::vector<int> found(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The loop changes t while the threads run, so it is copied; what is captured by reference
        // lives until after the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // A round adds 1 only when the known symbol is found and the missing one is not. A
                // single false hit in 500 rounds leaves 499.
                if (module->getProcAddress("zolvi_testmod_id")) ++found[t];
                if (module->getProcAddress("zolvi_testmod_missing")) --found[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : found) EXPECT_EQ(count, 500);
}

ZOLVI_CHILD_SCENARIO(dso_decorated_name) {
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load("zolvi_testmod", true);
    if (!module) return 1;
    // The name stays as it was passed in, without the decoration used to find the file.
    if (module->getName() != "zolvi_testmod") return 2;
    return moduleId(module.get()) == "a-decorated" ? 0 : 3;
}

// The loader reads LD_LIBRARY_PATH when a program starts, so the variable has to be set for a new
// process.
TEST_F(DynamicLibraryTest, ShortNameIsDecoratedForTheSystemLoader) {
    // The loader finds only lib<name>.so, in its own library path.
    test::ChildResult result =
        test::runChild("dso_decorated_name", {"LD_LIBRARY_PATH=" + kModulesDir + "/a"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// Adds the directories of ZOLVI_TEST_SEARCH (separated by ':') and prints
// the id of the module "zolvi_testmod" that Load finds, or "none".
ZOLVI_CHILD_SCENARIO(dso_search_order) {
    std::string list = std::getenv("ZOLVI_TEST_SEARCH") ? std::getenv("ZOLVI_TEST_SEARCH") : "";
    // With "x:y", end is 1 and "x" is added; start becomes 2, no further ':' is found, end becomes
    // 3 and "y" is added; start is then 4 and the loop ends. An empty list adds nothing.
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        DynamicLibrary::AddSearchPath(list.substr(start, end - start));
        start = end + 1;
    }
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load("zolvi_testmod", true);
    std::printf("%s", module ? moduleId(module.get()).c_str() : "none");
    // "none" also ends with 0: the text carries the answer, and another exit code means the child
    // broke down.
    return 0;
}

TEST_F(DynamicLibraryTest, SearchListIsTriedInOrderPlainNameBeforeDecorated) {
    test::TempDir empty;
    const std::string a = kModulesDir + "/a";  // lib<name>.so only
    const std::string b = kModulesDir + "/b";  // <name> and lib<name>.so
    struct Case {
        std::string list;
        const char* id;
    };
    // By the numbers on the rows, two candidates come before the directories and each directory
    // gives two. An empty first directory takes the third and fourth, so the second one's plain
    // file is the fifth and its decorated file the sixth. The row with a before b shows that
    // directory order counts first: a's decorated file wins over b's plain one.
    const Case cases[] = {
        {"", "none"},
        {a + ":" + b, "a-decorated"},                  // D1 + P + name + S
        {b + ":" + a, "b-plain"},                      // D1 + name
        {empty.path() + ":" + a, "a-decorated"},       // the sixth candidate
        {empty.path() + ":" + b + "/", "b-plain"},     // the fifth; separator given
        {empty.path() + "/:" + empty.path(), "none"},  // listed once, found nowhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // A new child per case keeps the directories of one case out of the next.
        test::ChildResult result =
            test::runChild("dso_search_order", {"ZOLVI_TEST_SEARCH=" + c.list});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.id);
    }
}

ZOLVI_CHILD_SCENARIO(dso_unload_false_keeps_module) {
    ValueFn value = nullptr;
    {
        ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, false);
        if (!module) return 1;
        value = reinterpret_cast<ValueFn>(module->getProcAddress("zolvi_testmod_value"));
        if (!value) return 2;
        // A second load of the same module shares its residence.
        ref_ptr<DynamicLibrary> again = DynamicLibrary::Load(kModuleA, false);
        if (!again || again->getHandle() != module->getHandle()) return 3;
    }
    // Asked before the call, because calling into an unmapped module would crash instead of
    // returning a code.
    if (!isLoaded(kModuleA)) return 4;
    return value() == 42 ? 0 : 5;
}

TEST_F(DynamicLibraryTest, ModuleLoadedToStayOutlivesItsObject) {
    test::ChildResult result = test::runChild("dso_unload_false_keeps_module");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

ZOLVI_CHILD_SCENARIO(dso_unload_with_last_copy) {
    test::LogCapture log;
    ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
    if (!module || !isLoaded(kModuleA)) return 1;
    ref_ptr<DynamicLibrary> copy = new DynamicLibrary(*module);
    if (log.lines().size() != 1) return 2;  // Referenced's copy warning
    if (copy->getHandle() != module->getHandle() || copy->getName() != kModuleA) return 3;
    // The copy shares the handle, so the module has to survive the first object and still answer
    // lookups.
    module = nullptr;
    if (!isLoaded(kModuleA)) return 4;
    auto value = reinterpret_cast<ValueFn>(copy->getProcAddress("zolvi_testmod_value"));
    if (!value || value() != 42) return 5;
    copy = nullptr;
    return isLoaded(kModuleA) ? 6 : 0;
}

TEST_F(DynamicLibraryTest, ModuleIsUnloadedWithItsLastCopy) {
    test::ChildResult result = test::runChild("dso_unload_with_last_copy");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// The nested module loads another module from its own initialisation; a
// second thread loads at the same time.
ZOLVI_CHILD_SCENARIO(dso_nested_load) {
    std::thread other([] {
        for (int i = 0; i < 50; ++i) {
            // Adding the directory each round changes the search list while the other thread may
            // be searching it.
            DynamicLibrary::AddSearchPath(kModulesDir + "/b");
            ref_ptr<DynamicLibrary> module = DynamicLibrary::Load(kModuleA, true);
            // Ends the process at once, without running teardown while the main thread may still
            // be inside a load.
            if (!module) std::_Exit(10);
        }
    });
    ref_ptr<DynamicLibrary> nested =
        DynamicLibrary::Load(kModulesDir + "/n/libzolvi_testmod_nested.so", true);
    // Joined before the first return, since destroying a thread that is still joinable calls
    // std::terminate.
    other.join();
    if (!nested) return 1;
    auto value = reinterpret_cast<ValueFn>(nested->getProcAddress("zolvi_testmod_nested_value"));
    if (!value) return 2;
    std::printf("%d", value());
    return 0;
}

TEST_F(DynamicLibraryTest, ModuleInitialisationMayLoadModules) {
    test::ChildResult result = test::runChild("dso_nested_load", {}, 60);
    EXPECT_FALSE(result.timedOut) << "the nested load deadlocked";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "42");
}

TEST_F(DynamicLibraryTest, LoaderWorksInStaticInitialisationAndAtExit) {
    // The helper loads from its static constructors and destructors, and
    // keeps a module that loads from its own teardown at exit (which the
    // system runs before the library's, as the module depends on it).
    test::TempDir dir;
    const std::string out = dir / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order they were added: descriptor 1 is the file by now, so errors go
    // there too. The other way round they would go to this process's standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {test::kHelper.c_str(), "static-load", nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and takes argv[0] as a path without searching
    // PATH.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string output = test::readText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    // The exit code alone would not tell whether the late loads ran, so each stage has to have
    // left its line.
    EXPECT_NE(output.find("client static destructor load found"), std::string::npos) << output;
    EXPECT_NE(output.find("module static destructor load found"), std::string::npos) << output;
    EXPECT_NE(output.find("module destructor load found"), std::string::npos) << output;
    EXPECT_EQ(output.find("FATAL"), std::string::npos) << output;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
