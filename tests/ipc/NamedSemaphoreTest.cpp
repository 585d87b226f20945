/*
 * Exercises NamedSemaphore through its public calls: what it refuses and logs, how it counts, how
 * waits end, and how threads, copies and forked processes share one name. Tests mostly judge the
 * count by draining it, which uses it up, so a drain comes after the steps it measures. Where a
 * peer process takes part, HandShake messages fix the order of steps and the peer's exit code
 * tells which step failed. After each test the fixture looks for system objects carrying this
 * process's pid, so a semaphore must also be gone for its test to pass.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::ForkedPeer;
using test::HandShake;

// The system objects of the semaphores made by this test process.
std::set<std::string> leftovers() {
    // The dashes on both sides keep pid 12 from matching entries of pid 112 or 123. Forked peers
    // use names made by the parent, so their objects are found here too.
    return test::sharedMemoryEntries("-" + std::to_string(::getpid()) + "-");
}

// How many units can be taken without waiting (they are taken).
int drain(NamedSemaphore* semaphore, int limit = 10000) {
    int taken = 0;
    // Starting with 3 units, three tries succeed and the fourth sets timedOut, giving 3. A failed
    // call ends the loop as well. The default limit lies above the maximum count of 8192, so a
    // full semaphore is counted to its end.
    bool timedOut = false;
    while (taken < limit && semaphore->timeWait(0, timedOut) && !timedOut) ++taken;
    return taken;
}

class NamedSemaphoreTest : public ::testing::Test {
  protected:
    // The test body's ref_ptr locals are destroyed before this runs, so tests without an explicit
    // close rely on that release to remove their objects.
    void TearDown() override { EXPECT_EQ(leftovers(), std::set<std::string>()); }
};

TEST_F(NamedSemaphoreTest, RefusalsLeaveTheObjectAsItWas) {
    test::LogCapture log;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    // Starts as true so that a refused timeWait that wrote false would be noticed.
    bool timedOut = true;
    EXPECT_FALSE(semaphore->post());
    EXPECT_FALSE(semaphore->wait());
    EXPECT_FALSE(semaphore->timeWait(0, timedOut));
    EXPECT_TRUE(timedOut);  // untouched
    EXPECT_FALSE(semaphore->create("", 0, true));
    EXPECT_FALSE(semaphore->open(""));
    EXPECT_FALSE(semaphore->create(test::uniqueIpcName("big"), 8193, true));
    // Closing an object that holds nothing succeeds and logs nothing: the six expected lines
    // belong to the six refused calls above.
    EXPECT_TRUE(semaphore->close(true));
    EXPECT_EQ(semaphore->getName(), "");
    std::vector<std::string> expected = {
        "WARN: Could not post named semaphore. Not created",
        "WARN: Could not wait named semaphore. Not created",
        "WARN: Could not wait named semaphore. Not created",
        "WARN: Could not create named semaphore wihtout a name",
        "WARN: Could not open named semaphore wihtout a name",
        "WARN: Could not create named semaphore with initial value 8193 (max=8192)",
    };
    // Reading the lines also empties the log, which is why the second comparison below lists just
    // the two newer warnings.
    EXPECT_EQ(log.lines(), expected);

    std::string name = test::uniqueIpcName("open");
    ASSERT_TRUE(semaphore->create(name, 1, true));
    std::string other = test::uniqueIpcName("other");
    EXPECT_FALSE(semaphore->create(other, 0, true));
    EXPECT_FALSE(semaphore->open(other));
    expected = {
        "WARN: Could not create named semaphore '" + other + "'. Already created as '" + name + "'",
        "WARN: Could not open named semaphore '" + other + "'. Already created/opened as '" + name +
            "'",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(semaphore->getName(), name);
    // The refused create asked for 0 units, so finding 1 shows that the object did not switch to
    // the other name.
    EXPECT_EQ(drain(semaphore.get()), 1);  // still the first one
    EXPECT_TRUE(semaphore->close(true));
    EXPECT_EQ(semaphore->getName(), "");
}

TEST_F(NamedSemaphoreTest, OpenOfAMissingNameFails) {
    test::LogCapture log;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    std::string name = test::uniqueIpcName("none");
    EXPECT_FALSE(semaphore->open(name));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not open named semaphore '" + name + "'"});
    EXPECT_EQ(semaphore->getName(), "");
}

TEST_F(NamedSemaphoreTest, CountStopsAtTheMaximum) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    std::string name = test::uniqueIpcName("max");
    // The maximum itself is a valid initial value; 8193 is the first one refused.
    ASSERT_TRUE(semaphore->create(name, 8192, true));
    test::LogCapture log;
    EXPECT_FALSE(semaphore->post());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN: Could not post named semaphore '" + name + "'"});
    // Taking one unit brings the count to 8191, which leaves room for exactly one post. The final
    // drain of 8192 shows that the refused posts added nothing.
    bool timedOut = true;
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(semaphore->post());
    EXPECT_FALSE(semaphore->post());
    EXPECT_EQ(drain(semaphore.get()), 8192);
}

TEST_F(NamedSemaphoreTest, TimeWaitZeroOnlyTries) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(test::uniqueIpcName("try"), 0, true));
    bool timedOut = false;
    // Running out of time is not a failure: the call returns true and reports the missing unit
    // through timedOut. A false return means that the wait could not be made, as on an object not
    // yet created.
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_TRUE(timedOut);
    ASSERT_TRUE(semaphore->post());
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_TRUE(timedOut);  // the one unit was taken
}

TEST_F(NamedSemaphoreTest, TimedWaitsRunOutOrAreWokenByAPost) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(test::uniqueIpcName("timed"), 0, true));
    bool timedOut = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(semaphore->timeWait(30, timedOut));
    EXPECT_TRUE(timedOut);
    // Accepts 5 ms less than the limit, so a slightly early wake passes. There is no upper bound,
    // so a busy machine passes too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    // A waiter that timed out left no trace: one post is one unit.
    ASSERT_TRUE(semaphore->post());
    EXPECT_EQ(drain(semaphore.get()), 1);

    // The second limit is the largest 32-bit value, which would be -1 if read as signed. With
    // either limit the wait has to last until the post some 20 ms later.
    for (unsigned int limit : {60000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(limit);
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            semaphore->post();
        });
        // Set to true so that the check below proves the successful wait wrote false.
        timedOut = true;
        EXPECT_TRUE(semaphore->timeWait(limit, timedOut));
        EXPECT_FALSE(timedOut);
        poster.join();
    }
    EXPECT_EQ(drain(semaphore.get()), 0);
}

TEST_F(NamedSemaphoreTest, CreateJoinsASemaphoreOfAnotherProcess) {
    std::string name = test::uniqueIpcName("join");
    HandShake created, joined;
    // The peer is another process, so its checks are returned as exit codes for the parent to
    // compare with 0. The HandShake objects exist before the fork so that both sides share them.
    ForkedPeer creator([&] {
        ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
        if (!semaphore->create(name, 3, true)) return 1;
        created.send();
        if (joined.receive() != '!') return 2;
        // The parent took two units: one left here.
        return drain(semaphore.get()) == 1 ? 0 : 3;
    });
    // The parent must not create before this message, or it could be the one to make the
    // semaphore, with 100 units.
    ASSERT_EQ(created.receive(), '!');
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(name, 100, true));  // joins: the 100 has no effect
    bool timedOut = true;
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_FALSE(timedOut);
    joined.send();
    EXPECT_EQ(creator.wait(), 0);
    EXPECT_TRUE(semaphore->close(true));
}

TEST_F(NamedSemaphoreTest, APostInOneProcessWakesAWaiterInAnother) {
    std::string name = test::uniqueIpcName("wake");
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(name, 0, true));
    HandShake posted;
    ForkedPeer poster([&] {
        ref_ptr<NamedSemaphore> peer = new NamedSemaphore;
        if (!peer->open(name)) return 1;
        for (int i = 0; i < 100; ++i) {
            if (!peer->post()) return 2;
        }
        return 0;
    });
    // Nothing orders the posts against these waits: a wait may find a unit ready or sleep until
    // the peer posts. 100 posts against 100 waits leave the 0 checked below.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(semaphore->wait());
    EXPECT_EQ(poster.wait(), 0);
    EXPECT_EQ(drain(semaphore.get()), 0);
}

TEST_F(NamedSemaphoreTest, TheMaximumHoldsWithPostersInSeveralProcessesAndThreads) {
    std::string name = test::uniqueIpcName("race");
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(name, 100, true));
    // Three peers and two local threads make 5 * 4000 = 20000 attempts, while only 8192 - 100 =
    // 8092 units fit, so the posters are certain to hit the maximum.
    const int kPeers = 3, kPostsEach = 4000;
    HandShake counts;
    std::vector<std::unique_ptr<ForkedPeer>> peers;
    for (int p = 0; p < kPeers; ++p) {
        // The peers are forked before the local threads start, since fork carries over just the
        // calling thread and a lock held by another would stay locked in the child.
        peers.emplace_back(new ForkedPeer([&] {
            // Refused posts log a warning each; the capture keeps thousands of them out of the
            // test output.
            test::LogCapture quiet;
            ref_ptr<NamedSemaphore> peer = new NamedSemaphore;
            if (!peer->open(name)) return 1;
            int ok = 0;
            for (int i = 0; i < kPostsEach; ++i) ok += peer->post() ? 1 : 0;
            counts.sendInt(ok);
            return 0;
        }));
    }
    std::atomic<int> local{0};
    {
        test::LogCapture quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPostsEach; ++i) local += semaphore->post() ? 1 : 0;
            });
        }
        for (auto& t : threads) t.join();
    }
    int total = local.load();
    for (auto& peer : peers) {
        EXPECT_EQ(peer->wait(), 0);
        // The peers share one channel, so a count may come from a different peer than the one just
        // waited for. Only the sum matters.
        total += counts.receiveInt();
    }
    // If testing the maximum and adding the unit were separate steps, two posters could both see
    // 8191 and both succeed, making this total too large.
    EXPECT_EQ(total, 8192 - 100);
    EXPECT_EQ(drain(semaphore.get()), 8192);
}

TEST_F(NamedSemaphoreTest, WaitersAndPostersInManyThreadsLoseNoUnit) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(test::uniqueIpcName("many"), 0, true));
    const int kUnits = 4000;
    std::atomic<int> taken{0}, posted{0};
    std::vector<std::thread> threads;
    // Turns a lost unit into a failed check instead of waiters that loop forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop goes on changing it. Odd waiters wait up to 1
        // ms, even ones only try.
        threads.emplace_back([&, w] {
            bool timedOut = false;
            while (taken.load() < kUnits && std::chrono::steady_clock::now() < deadline) {
                // Short limits make many waiters give up while posts race in.
                if (semaphore->timeWait(w % 2 ? 1 : 0, timedOut) && !timedOut) ++taken;
            }
        });
    }
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&] {
            // fetch_add hands out tickets, and those from 0 to 3999 each stand for one post, so
            // exactly 4000 units are posted however the threads interleave. A refused post is
            // retried, so no ticket is lost.
            while (posted.fetch_add(1) < kUnits) {
                while (!semaphore->post()) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kUnits);
    EXPECT_EQ(drain(semaphore.get()), 0);
}

TEST_F(NamedSemaphoreTest, TheLastHolderToCloseRemovesTheSemaphore) {
    std::string name = test::uniqueIpcName("life");
    ref_ptr<NamedSemaphore> first = new NamedSemaphore;
    ASSERT_TRUE(first->create(name, 5, true));
    // Also shows that leftovers() does find a live semaphore, without which the empty results
    // later would prove nothing.
    EXPECT_FALSE(leftovers().empty());
    HandShake opened, release;
    ForkedPeer peer([&] {
        ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
        if (!semaphore->open(name)) return 1;
        opened.send();
        // The peer keeps its hold until told, so the parent can close first and look while the
        // peer is the only holder.
        if (release.receive() != '!') return 2;
        return semaphore->close(true) ? 0 : 3;
    });
    ASSERT_EQ(opened.receive(), '!');
    EXPECT_TRUE(first->close(true));
    EXPECT_FALSE(leftovers().empty());  // the peer still holds it
    release.send();
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(leftovers(), std::set<std::string>());
    // Gone: open fails and create starts afresh.
    test::LogCapture log;
    EXPECT_FALSE(first->open(name));
    // The closed object can be used again. Draining 2 units rather than the earlier 5 shows a new
    // semaphore.
    ASSERT_TRUE(first->create(name, 2, true));
    EXPECT_EQ(drain(first.get()), 2);
    EXPECT_TRUE(first->close(true));
}

TEST_F(NamedSemaphoreTest, WhatADeadHolderLeavesIsStartedAfresh) {
    std::string name = test::uniqueIpcName("dead");
    HandShake created;
    ForkedPeer holder([&] {
        ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
        if (!semaphore->create(name, 7, true)) return 1;
        created.send();
        return 0;  // _exit: never closed
    });
    ASSERT_EQ(created.receive(), '!');
    // The hold ends with the process, so the peer must have exited before the open below is tried.
    EXPECT_EQ(holder.wait(), 0);
    {
        test::LogCapture log;
        ref_ptr<NamedSemaphore> opener = new NamedSemaphore;
        EXPECT_FALSE(opener->open(name));  // nobody holds it any more
    }
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    // Joining the remains would give 7 units; the 1 drained next comes from this create.
    ASSERT_TRUE(semaphore->create(name, 1, true));
    EXPECT_EQ(drain(semaphore.get()), 1);
    EXPECT_TRUE(semaphore->close(true));
}

TEST_F(NamedSemaphoreTest, CopiesShareOneSemaphore) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    std::string name = test::uniqueIpcName("copy");
    ASSERT_TRUE(semaphore->create(name, 0, true));
    test::LogCapture log;
    ref_ptr<NamedSemaphore> copy = new NamedSemaphore(*semaphore);
    EXPECT_EQ(copy->getName(), name);
    EXPECT_TRUE(copy->post());
    EXPECT_EQ(drain(semaphore.get()), 1);
    // Closing through the copy closes the original too: its name is empty and its post is refused,
    // just as before any create.
    EXPECT_TRUE(copy->close(true));
    EXPECT_EQ(semaphore->getName(), "");
    EXPECT_FALSE(semaphore->post());
}

TEST_F(NamedSemaphoreTest, NamesAreEscapedAndTooLongOnesRefused) {
    test::LogCapture log;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    // Longer than the 255 bytes Linux allows for a file name. The refusal logs two lines, first
    // the reason and then the failed create.
    std::string longName(300, 's');
    EXPECT_FALSE(semaphore->create(longName, 0, true));
    std::vector<std::string> expected = {
        "WARN: The semaphore name '" + longName + "' is too long for this system",
        "WARN: Could not create named semaphore '" + longName + "'",
    };
    EXPECT_EQ(log.lines(), expected);
    std::string odd = "../" + test::uniqueIpcName("odd") + "/x y";
    ASSERT_TRUE(semaphore->create(odd, 1, true));
    // Escaping affects the system object alone; getName returns the name as it was given.
    EXPECT_EQ(semaphore->getName(), odd);
    for (const std::string& entry : leftovers()) EXPECT_EQ(entry.find('/'), std::string::npos);
    EXPECT_TRUE(semaphore->close(true));
}

TEST_F(NamedSemaphoreTest, SystemObjectsAreTheOwnersOnly) {
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ASSERT_TRUE(semaphore->create(test::uniqueIpcName("mode"), 0, true));
    std::set<std::string> entries = leftovers();
    // One semaphore is backed by two system objects, and both must pass the checks below.
    EXPECT_EQ(entries.size(), 2u);
    for (const std::string& entry : entries) {
        struct stat info;
        ASSERT_EQ(::stat(("/dev/shm/" + entry).c_str(), &info), 0);
        // The mask keeps the permission bits of group and others: mode 0600 gives 0, while 0640
        // would give 040 and fail.
        EXPECT_EQ(info.st_mode & 077, 0u) << entry;
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
    EXPECT_TRUE(semaphore->close(true));
}

}  // namespace
}  // namespace base
}  // namespace zolvi
