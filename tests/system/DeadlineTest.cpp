// Every bounded wait of the library ends on time while the wall clock jumps
// (tests/system/seams/wall_clock_step.cpp sets it forward or back between
// any two readings, in a child process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "zolvi/base/Condition.h"
#include "zolvi/base/InetAddress.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/Process.h"
#include "zolvi/base/SafeFIFO.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ThreadPool.h"
#include "zolvi/base/Time.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

// Each timed wait below gets this bound. It is accepted when it takes between 200 * 3 / 4 = 150 ms
// and 20 s.
constexpr unsigned int kBoundMs = 200;

// Returns 1, so a caller can add the result to a failure count or return it directly as the failed
// outcome of the scenario.
int fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

// The wall clock jumps as the seam says, the monotonic clock does not.
int checkClocks(long long step) {
    int failures = 0;
    const long long wall = Time::GetCurrentTimeSeconds();
    const long long wallAgain = Time::GetCurrentTimeSeconds();
    const long long jumped = wallAgain - wall;
    // Half the step is enough to pass: with 3600 the second reading must be at least 1800 s later,
    // with -3600 at least 1800 s earlier.
    if (step > 0 ? jumped < step / 2 : jumped > step / 2)
        failures += fail("the wall clock did not jump");
    const long long micro = Time::GetMonotonicTimeMicro();
    const long long nano = Time::GetMonotonicTimeNano();
    const long long microAgain = Time::GetMonotonicTimeMicro();
    // The readings were taken in the order micro, nano, micro, so in microseconds they must not
    // decrease. They must also lie within one second, which an hour's step would break in either
    // direction.
    if (nano / 1000 < micro || microAgain < nano / 1000 || microAgain - micro > 1000000) {
        failures += fail("the monotonic clock moved with the wall clock");
    }
    return failures;
}

// One row of the table of waits. The row prepares its own queue, thread or pool inside run, so
// that preparation is part of the time measured.
struct BoundedWait {
    const char* name;
    // Runs the wait that nothing will satisfy; false when it did not end as
    // a time-out.
    std::function<bool()> run;
};

// A started thread that runs until `release` is posted.
ref_ptr<Thread> blockedThread(ref_ptr<NamedSemaphore> release) {
    // The semaphore is captured by value, so the thread's function holds its own reference while
    // it waits.
    ref_ptr<Thread> thread = Thread::Create([release] { release->wait(); });
    // A thread that cannot start is given back as null, which the caller must check before
    // joining.
    if (thread && !thread->start()) thread = nullptr;
    return thread;
}

// Checks the clocks first, then sets up what several waits share, then times the waits one by one.
// A failed setup returns at once; otherwise the number of failures is returned, and the parent
// test expects exit code 0.
ZOLVI_CHILD_SCENARIO(bounded_waits_while_the_wall_clock_jumps) {
    // The variable must be set, because atoll cannot take a null pointer; the test below passes it
    // with both runs.
    const long long step = std::atoll(std::getenv("ZOLVI_TEST_WALL_CLOCK_STEP"));
    int failures = checkClocks(step);

    // The process id keeps the names of concurrent runs apart.
    const std::string name = "zolvi-deadline-" + std::to_string(::getpid());
    ref_ptr<NamedSemaphore> release = new NamedSemaphore;
    if (!release->create(name, 0, true)) return fail("no semaphore");

    ref_ptr<ServerSocket> server = new ServerSocket;
    if (!server->create("127.0.0.1", 0)) return fail("no server socket");
    // The server was created with port 0, which lets the system choose a free port, so the client
    // has to ask for the number.
    ref_ptr<InetAddress> address = new InetAddress("127.0.0.1", server->getLocalPort());
    ref_ptr<Socket> client = new Socket;
    if (!client->create(address.get(), kBoundMs) || !client->connect())
        return fail("no connection");
    // Kept open and never written to, so the client's read finds neither data nor the end of the
    // connection.
    ref_ptr<Socket> accepted = server->accept();

    Process::Options piped;
    // sleep prints nothing and runs for 60 s, so its piped output stays open and empty during the
    // read below.
    piped.standardOutput = Process::STREAM_PIPE;
    ref_ptr<Process> sleeper = Process::Create("sleep", {"60"}, piped);
    if (!sleeper) return fail("no child process");

    const std::vector<BoundedWait> waits = {
        {"Condition::timedWait",
         [] {
             ref_ptr<Condition> condition = new Condition;
             // The mutex must be held when the wait on the condition begins.
             ScopedLock lock(condition->getMutex());
             return !condition->timedWait(kBoundMs);
         }},
        {"SafeFIFO::timedPop",
         [] {
             ref_ptr<SafeFIFO> queue = new SafeFIFO;
             void* item = nullptr;
             return queue->create(4) && !queue->timedPop(&item, kBoundMs);
         }},
        {"SafeFIFO::timedPush",
         [] {
             ref_ptr<SafeFIFO> queue = new SafeFIFO;
             int item = 0;
             // The first push fills the queue of capacity 1, so the second has no room and must
             // wait.
             return queue->create(1) && queue->push(&item) && !queue->timedPush(&item, kBoundMs);
         }},
        {"Thread::timedJoin",
         [&] {
             ref_ptr<Thread> thread = blockedThread(release);
             const bool timedOut = thread && !thread->timedJoin(kBoundMs);
             // The post has to come before the join, which would otherwise wait for a thread that
             // is still blocked.
             release->post();
             if (thread) thread->join();
             return timedOut;
         }},
        {"ThreadPool::timedWaitIdle",
         [&] {
             ref_ptr<ThreadPool> pool = new ThreadPool;
             ThreadPool::Options options;
             // The single worker is held by the blocked task, so the pool cannot become idle
             // within the bound.
             options.threads = 1;
             if (!pool->create(options) || !pool->submit([release] { release->wait(); })) {
                 return false;
             }
             const bool timedOut = !pool->timedWaitIdle(kBoundMs);
             release->post();
             pool->shutdown();
             return timedOut;
         }},
        {"NamedSemaphore::timeWait",
         [&] {
             bool timedOut = false;
             // The posts of the two rows above were meant for their own blocked threads, so none
             // should be left here. The call must succeed and also report the time-out through its
             // flag.
             return release->timeWait(kBoundMs, timedOut) && timedOut;
         }},
        {"Socket::read",
         [&] {
             char byte = 0;
             return accepted && client->read(&byte, 1) == 0;
         }},
        {"ProcessPipe::read",
         [&] {
             ref_ptr<ProcessPipe> out = sleeper->getStandardOutput();
             out->setTimeout(kBoundMs);
             char byte = 0;
             // A result of 0 could also mean the end of the output, so that is ruled out
             // separately.
             return out->read(&byte, 1) == 0 && !out->isEndOfStream();
         }},
        {"Process::wait", [&] { return sleeper->wait(kBoundMs) == Process::EXIT_TIMEOUT; }},
        {"Process::Run",
         [] {
             // If the bound were ignored, sleep would end by itself after 60 s, beyond the 20 s
             // accepted below.
             return Process::Run("sleep", {"60"}, Process::Options(), "", kBoundMs).status ==
                    Process::EXIT_TIMEOUT;
         }},
        {"Thread::Sleep",
         [] {
             // There is no result to judge, so this row depends on the measured time alone.
             Thread::Sleep(kBoundMs);
             return true;
         }},
    };
    for (const BoundedWait& wait : waits) {
        // Named first, so that a wait that never ends shows in the output
        // of the killed child.
        std::fprintf(stderr, "%s: ", wait.name);
        // Measured on the steady clock, since the wall clock is the one being moved.
        const auto begin = std::chrono::steady_clock::now();
        const bool timedOut = wait.run();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
        // Generous on both sides: a deadline taken from the jumping clock
        // ends at once or not for an hour.
        const bool onTime = ms >= kBoundMs * 3 / 4 && ms < 20000;
        std::fprintf(stderr, "%lld ms%s\n", static_cast<long long>(ms),
                     timedOut ? "" : ", not as a time-out");
        // A wait that is both late and wrongly reported still counts as one failure.
        if (!timedOut || !onTime) ++failures;
    }
    sleeper->terminate(0);
    release->close();
    return failures;
}

TEST(DeadlineTest, BoundedWaitsEndOnTimeWhileTheWallClockJumps) {
    // Both directions are needed: a deadline on the wall clock would pass at once when the clock
    // jumps forward, and recede when it jumps back.
    for (const char* step : {"3600", "-3600"}) {
        SCOPED_TRACE(std::string("the wall clock moves by ") + step + " s at every reading");
        test::ChildResult child =
            test::runChild("bounded_waits_while_the_wall_clock_jumps",
                           {std::string("ZOLVI_TEST_WALL_CLOCK_STEP=") + step});
        // The child's error output names the waits in the order they ran, so its last line shows
        // where a hanging child stopped.
        EXPECT_FALSE(child.timedOut) << child.err;
        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
