/*
 * Tests how notifications pick a level, a stream and a buffer. The level comes from the
 * environment on the first read in a process, so those cases run as scenarios in child processes,
 * and the parent compares exit code and printed text. The other cases run mostly in this process
 * and share its global level and output selection, which the fixture puts back. The stored text
 * stays from case to case, so tests that read lines drain it first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "zolvi/base/Notify.h"

namespace zb = zolvi::base;
using zolvi::test::runChild;

namespace {

class NotifyTest : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too, so a case that stops half way does not leave its level or
    // output selection to the next one.
    void TearDown() override {
        zb::setNotifyOutputBuffer(zb::STDOUT_STDERR);
        zb::setNotifyLevel(zb::NOTICE);
    }
};

// Compares addresses, not contents: only the two stream objects themselves count as standard.
bool isStandardStream(std::ostream& s) { return &s == &std::cout || &s == &std::cerr; }

}  // namespace

// --- the level read from the environment, in fresh processes ---------------

ZOLVI_CHILD_SCENARIO(print_level) {
    int level = zb::getNotifyLevel();
    std::cout << "level=" << level << std::endl;
    return 0;
}

ZOLVI_CHILD_SCENARIO(set_fatal_first) {
    // Set before the first read, so the read that follows must not replace it with the level from
    // the environment.
    zb::setNotifyLevel(zb::FATAL);
    int level = zb::getNotifyLevel();
    std::cout << "level=" << level << std::endl;
    return 0;
}

ZOLVI_CHILD_SCENARIO(enabled_before_first_read) {
    // isNotifyEnabled does not read the environment: before the first read it
    // compares with the initial NOTICE.
    bool before = zb::isNotifyEnabled(zb::DEBUG);
    // Called for its effect only: this first read takes in the environment, which is why the same
    // question can get another answer below.
    zb::getNotifyLevel();
    bool after = zb::isNotifyEnabled(zb::DEBUG);
    std::cout << "before=" << before << " after=" << after << std::endl;
    return 0;
}

ZOLVI_CHILD_SCENARIO(racing_first_read) {
    std::vector<std::thread> threads;
    // One slot per thread, sized up front, so the threads write to separate elements without a
    // lock. A slot still at -1 would show a thread that stored nothing.
    std::vector<int> seen(8, -1);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = zb::getNotifyLevel(); });
    for (auto& t : threads) t.join();
    for (int level : seen) std::cout << "level=" << level << std::endl;
    return 0;
}

// The place of a keyword in the text does not decide. "debug-fatal" gives FATAL and "info,debug"
// gives DEBUG, so FATAL is looked for before DEBUG, and DEBUG before INFO. Case is ignored, and
// text without a keyword falls back to NOTICE with a warning, while an unset or empty variable
// does so silently.
TEST(NotifyLevelTest, EnvironmentVariableChoosesTheFirstKeywordFound) {
    struct Case {
        std::string env;  // "-" for unset
        int level;
        bool warns;
    } cases[] = {
        {"-", zb::NOTICE, false},         {"", zb::NOTICE, false},
        {"debug", zb::DEBUG, false},      {"Info", zb::INFO, false},
        {"warning", zb::WARN, false},     {"always", zb::ALWAYS, false},
        {"NoTiCe", zb::NOTICE, false},    {"debug-fatal", zb::FATAL, false},
        {"info,debug", zb::DEBUG, false}, {"verbose", zb::NOTICE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ZOLVI_NOTIFY_LEVEL=" + c.env);
        // A leading "-" in an edit stands for removing the variable from the child's environment,
        // which differs from setting it to an empty value.
        std::string edit = c.env == "-" ? "-ZOLVI_NOTIFY_LEVEL" : "ZOLVI_NOTIFY_LEVEL=" + c.env;
        auto child = runChild("print_level", {edit});
        ASSERT_EQ(child.exitCode, 0) << child.err;
        std::string expected = "level=" + std::to_string(c.level) + "\n";
        if (c.warns) {
            std::string upper = c.env;
            // The warning quotes the value in upper case, so "verbose" is expected back as
            // "VERBOSE".
            for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
            expected = "Warning: invalid BASE_NOTIFY_LEVEL set (" + upper + ")\n" + expected;
        }
        EXPECT_EQ(child.out, expected);
    }
}

TEST(NotifyLevelTest, SetNotifyLevelWinsOverTheEnvironment) {
    auto child = runChild("set_fatal_first", {"ZOLVI_NOTIFY_LEVEL=DEBUG"});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "level=1\n");
}

TEST(NotifyLevelTest, IsNotifyEnabledComparesWithNoticeBeforeTheFirstRead) {
    auto child = runChild("enabled_before_first_read", {"ZOLVI_NOTIFY_LEVEL=DEBUG"});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "before=0 after=1\n");
}

TEST(NotifyLevelTest, ThreadsRacingToTheFirstReadAllSeeTheSameLevelAndOneWarning) {
    auto child = runChild("racing_first_read", {"ZOLVI_NOTIFY_LEVEL=bogus"});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::string expected = "Warning: invalid BASE_NOTIFY_LEVEL set (BOGUS)\n";
    // Level 3 is NOTICE, the fallback for a value without a keyword. Eight equal lines after a
    // single warning show that the environment was evaluated once.
    for (int i = 0; i < 8; ++i) expected += "level=3\n";
    EXPECT_EQ(child.out, expected);
}

// --- choosing the stream ------------------------------------------------------

TEST_F(NotifyTest, SelectionRoutesEachSeverity) {
    // At DEBUG the severities used here all pass the level check, so the output selection alone
    // decides the stream.
    zb::setNotifyLevel(zb::DEBUG);
    zb::setNotifyOutputBuffer(zb::STDOUT_STDERR);
    EXPECT_EQ(&zb::notify(zb::ALWAYS), &std::cerr);
    EXPECT_EQ(&zb::notify(zb::FATAL), &std::cerr);
    EXPECT_EQ(&zb::notify(zb::WARN), &std::cerr);
    EXPECT_EQ(&zb::notify(zb::NOTICE), &std::cout);
    EXPECT_EQ(&zb::notify(zb::DEBUG), &std::cout);
    zb::setNotifyOutputBuffer(zb::STDOUT);
    EXPECT_EQ(&zb::notify(zb::FATAL), &std::cout);
    EXPECT_EQ(&zb::notify(zb::NOTICE), &std::cout);
    zb::setNotifyOutputBuffer(zb::STDERR);
    EXPECT_EQ(&zb::notify(zb::NOTICE), &std::cerr);
    EXPECT_EQ(zb::getNotifyOutputBuffer(), zb::STDERR);
}

TEST_F(NotifyTest, MessagesAboveTheLevelAndUnknownSelectionsAreDiscarded) {
    zb::setNotifyLevel(zb::NOTICE);
    zb::setNotifyOutputBuffer(zb::BUFFER);
    std::ostream& sink = zb::notify(zb::DEBUG);
    EXPECT_FALSE(isStandardStream(sink));
    EXPECT_FALSE(zb::isNotifyEnabled(zb::DEBUG));
    EXPECT_TRUE(zb::isNotifyEnabled(zb::WARN));
    sink << "DEBUG: dropped " << 42 << std::endl;
    // Even after a caller clears its state, the sink never formats or stores.
    sink.clear();
    zb::notify(zb::DEBUG) << "DEBUG: dropped again" << std::endl;

    // A number outside the named selections: even FATAL is dropped then, yet the getter still
    // returns the number unchanged.
    zb::setNotifyOutputBuffer(static_cast<zb::NotifyOutputBuffer>(7));
    std::ostream& silenced = zb::notify(zb::FATAL);
    EXPECT_FALSE(isStandardStream(silenced));
    silenced << "FATAL: dropped" << std::endl;
    EXPECT_EQ(zb::getNotifyOutputBuffer(), 7);

    // Looks through the whole stored text, because the first discarded messages were written while
    // BUFFER was selected and would have landed there.
    EXPECT_EQ(zb::getNotificationBuffer().find("dropped"), std::string::npos);
}

TEST_F(NotifyTest, BufferGivesBackLinesInOrderAndKeepsEverything) {
    zb::setNotifyOutputBuffer(zb::BUFFER);
    std::string before = zb::getNotificationBuffer();
    // An empty string means that no line is left. Reading moves on through the text but does not
    // shorten it, so `before` stays the prefix of the full text compared below.
    while (!zb::getLineFromNotifyBuffer().empty()) {
    }
    zb::notify(zb::WARN) << "WARN: first " << 1 << std::endl;
    zb::notify(zb::WARN) << "WARN: second" << std::endl;
    EXPECT_EQ(zb::getLineFromNotifyBuffer(), "WARN: first 1");
    EXPECT_EQ(zb::getLineFromNotifyBuffer(), "WARN: second");
    EXPECT_EQ(zb::getLineFromNotifyBuffer(), "");
    EXPECT_EQ(zb::getNotificationBuffer(), before + "WARN: first 1\nWARN: second\n");

    // An exhausted buffer keeps working: later lines are stored and read.
    zb::notify(zb::FATAL) << "FATAL: third" << std::endl;
    EXPECT_EQ(zb::getLineFromNotifyBuffer(), "FATAL: third");
    EXPECT_EQ(zb::getLineFromNotifyBuffer(), "");
}

TEST_F(NotifyTest, ConcurrentWritersNeverInterleaveWithinALine) {
    zb::setNotifyOutputBuffer(zb::BUFFER);
    zb::setNotifyLevel(zb::DEBUG);
    while (!zb::getLineFromNotifyBuffer().empty()) {
    }
    const int kThreads = 8, kLines = 300;
    std::atomic<bool> writing{true};
    std::vector<std::string> read;
    std::thread reader([&] {
        // Reads while the writers write; bounded by the writers finishing.
        while (writing.load()) {
            std::string line = zb::getLineFromNotifyBuffer();
            if (!line.empty()) read.push_back(line);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Several insertions per line, as real callers write them.
                zb::notify(zb::WARN) << "WARN: thread " << t << " line " << i << " payload "
                                     << std::string(40, static_cast<char>('a' + t)) << std::endl;
            }
        });
    }
    for (auto& w : writers) w.join();
    // The order matters: the flag falls only after the writers have finished, then the reader is
    // joined. The reader may stop with lines still waiting, and the loop below collects those on
    // this thread, when nobody else touches `read`.
    writing = false;
    reader.join();
    for (std::string line = zb::getLineFromNotifyBuffer(); !line.empty();
         line = zb::getLineFromNotifyBuffer())
        read.push_back(line);

    // 8 threads with 300 lines make 2400; a lost line or one split in two would change the count.
    ASSERT_EQ(read.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> unique;
    for (const std::string& line : read) {
        // "WARN: thread T line N payload" and 40 copies of the thread's letter.
        int thread = -1, number = -1, consumed = 0;
        // %n stores how many characters were consumed but does not count as a conversion, so a
        // full match returns 2. The payload starts at that offset; for thread 2 it is 40 times
        // 'c'.
        ASSERT_EQ(std::sscanf(line.c_str(), "WARN: thread %d line %d payload %n", &thread, &number,
                              &consumed),
                  2)
            << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads && number >= 0 && number < kLines) << line;
        EXPECT_EQ(line.substr(consumed), std::string(40, static_cast<char>('a' + thread))) << line;
        unique.insert(line);
    }
    // A line names its thread and number, so 2400 different lines within the checked ranges mean
    // that none is missing and none was read twice.
    EXPECT_EQ(unique.size(), read.size());
}

TEST_F(NotifyTest, NullSinkIsSafeForManyThreadsWithManipulators) {
    // DEBUG lies above FATAL, so the writes below go to the discarding stream. std::hex and
    // std::setw change a stream's format state, which is where threads sharing an ordinary stream
    // would collide.
    zb::setNotifyLevel(zb::FATAL);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                zb::notify(zb::DEBUG) << std::hex << std::setw(8) << i << " " << 1.5 << std::endl;
            }
        });
    }
    for (auto& t : threads) t.join();
    // There is no value to compare; the test passes by getting through the loops without a crash.
    SUCCEED();
}

ZOLVI_CHILD_SCENARIO(thread_exit_commits_unfinished_line) {
    zb::setNotifyOutputBuffer(zb::BUFFER);
    // The text has no line end, so only the end of the thread can commit it. The join makes sure
    // that this has happened before the buffer is read.
    std::thread([] { zb::notify(zb::WARN) << "WARN: no line end"; }).join();
    std::cout << "[" << zb::getNotificationBuffer() << "]" << std::endl;
    return 0;
}

TEST(NotifyBufferTest, TextOfAFinishedThreadIsNotLost) {
    auto child = runChild("thread_exit_commits_unfinished_line");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "[WARN: no line end]\n");
}
