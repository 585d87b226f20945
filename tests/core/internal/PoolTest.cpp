// White-box tests of the private-pool helper and the failure report.
#include <apr_errno.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "core/report.h"
#include "support/log_capture.h"
#include "zolvi/base/Base.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MemoryPool.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;
namespace zd = zolvi::base::detail;

namespace {

// Takes the number after "VmRSS:" in the process status; stol skips the blanks before it and stops
// at the unit. Gives -1 where the file or the line does not exist.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// GCC announces the sanitizers by macros, Clang through __has_feature. That test sits in an inner
// #if because a preprocessor without __has_feature could not parse it in the same condition.
bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

void churn(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        zd::PoolRef pool = zd::NewPool();
        // A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_TRUE(pool);
        // Writing to the block makes its pages resident. Memory that is merely reserved would not
        // show in the measured size.
        std::memset(apr_palloc(pool->get(), 4096), 1, 4096);
        apr_pstrdup(pool->get(), "some text");
        zb::ref_ptr<zb::MemoryPool> client = new zb::MemoryPool;
        std::memset(client->alloc(2048), 2, 2048);
        zb::Base::GetEnv("HOME");
    }
}

}  // namespace

TEST(PoolTest, CreatingAndReleasingPoolsInALoopRunsInBoundedMemory) {
    if (underSanitizer()) GTEST_SKIP() << "sanitizer allocators keep freed memory on purpose";
    // A warm-up, so that memory which allocators keep for reuse is already part of the first
    // measurement.
    churn(2000);
    long warm = residentKiB();
    churn(100000);
    long after = residentKiB();
    // An unreadable status gives -1 both times, and the difference of 0 would pass below; this
    // check catches that.
    ASSERT_GT(warm, 0);
    // The limit is 4 MiB over 100000 rounds, so a steady leak of about 42 bytes a round is enough
    // to fail.
    EXPECT_LT(after - warm, 4 * 1024)
        << "resident memory grew from " << warm << " KiB to " << after << " KiB";
}

TEST(PoolTest, ThreadsCreateUseAndReleasePoolsConcurrently) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own slot and the vector never
    // moves.
    std::vector<zd::PoolRef> handedOver(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &handedOver] {
            for (int i = 0; i < 300; ++i) {
                zd::PoolRef pool = zd::NewPool();
                ASSERT_TRUE(pool);
                char* text = apr_psprintf(pool->get(), "thread %d round %d", t, i);
                ASSERT_NE(text, nullptr);
            }
            // One pool made here is released by another thread.
            handedOver[t] = zd::NewPool();
        });
    }
    for (auto& t : threads) t.join();
    // Releases the eight pools on this thread, after the joins have ended the threads that created
    // them.
    handedOver.clear();
}

TEST(PoolTest, HolderNoticesItsPoolDestroyedByItsParent) {
    zd::PoolRef parent = zd::NewPool();
    zd::PoolRef child = zd::PoolHolder::Create(parent->get());
    ASSERT_NE(child->get(), nullptr);
    // Destroying an APR pool destroys its child pools too. The child's holder must learn of it, or
    // it would keep a dangling pointer and destroy the pool a second time.
    parent.reset();
    EXPECT_EQ(child->get(), nullptr);
}

TEST(ReportTest, PlatformFailureLineCarriesPrefixMessageAndRuntimeText) {
    zolvi::test::LogCapture log;
    zb::setNotifyLevel(zb::DEBUG);
    char text[256];
    apr_strerror(APR_ENOMEM, text, sizeof text);
    struct Case {
        zb::NotifySeverity severity;
        const char* prefix;
    } cases[] = {{zb::WARN, "WARN: "}, {zb::DEBUG, "DEBUG: "}, {zb::FATAL, "FATAL: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // The report puts one blank between message and error text. The message with a trailing
        // blank further down therefore ends up with two.
        zd::reportPlatformFailure(c.severity, "Could not create SafeFIFO.", APR_ENOMEM);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(c.prefix) +
                                                        "Could not create SafeFIFO. " + text});
    }
    // errno values pass through unchanged.
    zd::reportPlatformFailure(zb::WARN, "Could not open ", ENOENT);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("WARN: Could not open  ") +
                                                    std::strerror(ENOENT)});
    // Above the level nothing is written.
    zb::setNotifyLevel(zb::WARN);
    zd::reportPlatformFailure(zb::DEBUG, "hidden", APR_ENOMEM);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(zd::platformErrorText(APR_ENOMEM), text);
}

TEST(ReportTest, EveryReportRecordsItsLineAlsoWhenTheLevelDiscardsIt) {
    zolvi::test::LogCapture log;
    // At ALWAYS the WARN lines below are not written, so whatever Error returns was recorded
    // independently of the log.
    zolvi::base::setNotifyLevel(zolvi::base::ALWAYS);
    namespace d = zolvi::base::detail;
    using zolvi::base::Error;

    d::reportPlatformFailure(zolvi::base::WARN, "Could not open x ", ENOENT);
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not open x  " + d::platformErrorText(ENOENT));

    d::reportFailure(zolvi::base::WARN, EINVAL, "WARN: Thing not created. Could not go.");
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(Error::LastMessage(), "WARN: Thing not created. Could not go.");

    // Takes only the start of the sentence: the prefix, the ending and the code ENOMEM are added
    // by the report.
    d::reportOutOfMemory("Could not copy the text");
    EXPECT_EQ(Error::LastCode(), ENOMEM);
    EXPECT_EQ(Error::LastMessage(), "WARN: Could not copy the text. Out of memory");

    // Cut at the record's capacity, still one line.
    d::recordFailure(EPROTO, std::string(5000, 'x') + "\n");
    EXPECT_EQ(Error::LastCode(), EPROTO);
    // From 5000 characters and a line end, 1023 characters remain, and the line end is not among
    // them.
    EXPECT_EQ(Error::LastMessage(), std::string(1023, 'x'));
    EXPECT_TRUE(log.lines().empty());
}

TEST(PoolTest, EveryPoolCarriesAnAbortFunction) {
    auto pool = zolvi::base::detail::NewPool();
    ASSERT_TRUE(pool);
    // APR calls a pool's abort function when an allocation fails. The test asks for one on helper
    // pools, the global pool and client pools alike.
    EXPECT_NE(apr_pool_abort_get(pool->get()), nullptr);
    EXPECT_NE(apr_pool_abort_get(static_cast<apr_pool_t*>(zolvi::base::Base::GetMemoryPool())),
              nullptr);
    zolvi::base::ref_ptr<zolvi::base::MemoryPool> client = new zolvi::base::MemoryPool;
    EXPECT_NE(apr_pool_abort_get(static_cast<apr_pool_t*>(client->getPoolImpl())), nullptr);
}
