/*
 * Checks process-wide parts of the base library: environment lookups, the memory pool that exists
 * once the library is loaded, and two functions with C-style names that identify the library. The
 * tests don't depend on each other, but they run in one process, so the variables set here stay
 * set for whatever runs later.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zolvi/base/Base.h"

namespace zb = zolvi::base;

TEST(BaseTest, GetEnvReadsSetVariablesAndGivesEmptyOtherwise) {
    ::setenv("ZOLVI_TEST_SET", "some value", 1);
    ::setenv("ZOLVI_TEST_EMPTY", "", 1);
    ::unsetenv("ZOLVI_TEST_UNSET");
    EXPECT_EQ(zb::Base::GetEnv("ZOLVI_TEST_SET"), "some value");
    EXPECT_EQ(zb::Base::GetEnv("ZOLVI_TEST_EMPTY"), "");
    EXPECT_EQ(zb::Base::GetEnv("ZOLVI_TEST_UNSET"), "");
    // Changes made after the first lookup are seen: nothing is cached.
    ::setenv("ZOLVI_TEST_SET", "other", 1);
    EXPECT_EQ(zb::Base::GetEnv("ZOLVI_TEST_SET"), "other");
}

TEST(BaseTest, RuntimeIsStartedAtLoadAndThePoolNeverChanges) {
    // The runtime starts while the library loads, before any call of ours.
    EXPECT_TRUE(zb::Base::_initialized);
    void* pool = zb::Base::GetMemoryPool();
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 3; ++i) zb::Base::Init();
    EXPECT_EQ(zb::Base::GetMemoryPool(), pool);
    EXPECT_EQ(zb::Base::_memoryPool, pool);
}

TEST(BaseTest, IdentityFunctionsAreExportedUnmangledAndStable) {
    EXPECT_STREQ(zolvi_base_getLibraryName(), "Zolvi Base Library");
    const char* version = zolvi_base_getVersion();
    EXPECT_STREQ(version, "1.0.0");
    // Both sides are const char pointers, so this compares addresses, not text: a second call must
    // return the very same string.
    EXPECT_EQ(zolvi_base_getVersion(), version);

    using Fn = const char* (*)();
    // The lookup uses the plain name, so a mangled or hidden function would give null and the
    // checks below would stop before calling it.
    auto name = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "zolvi_base_getLibraryName"));
    auto ver = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "zolvi_base_getVersion"));
    ASSERT_NE(name, nullptr);
    ASSERT_NE(ver, nullptr);
    EXPECT_STREQ(name(), "Zolvi Base Library");
    EXPECT_EQ(ver(), version);
}
