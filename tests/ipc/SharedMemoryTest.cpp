#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/SharedMemory.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::ForkedPeer;
using test::HandShake;

bool startsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

// The file behind the mapping that holds `address` ("" for none), from
// /proc/self/maps.
std::string mappedFileOf(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) != 2) continue;
        if (target < from || target >= to) continue;
        size_t slash = line.find('/');
        return slash == std::string::npos ? "" : line.substr(slash);
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry in /dev/shm of the block `filename`, for file names made of
// [A-Za-z0-9/-] only.
std::string systemEntryOf(const std::string& filename) {
    std::string escaped;
    for (char c : filename) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return "zolvi-shm-" + std::to_string(::geteuid()) + "-" + escaped;
}

// What the holders of one block agree on, at its start.
struct Board {
    unsigned int magic;
    int holders;  // raised by every holder that joins
    char text[64];
};
constexpr unsigned int kMagic = 0x5a424c4b;

Board* boardOf(SharedMemory* memory) { return static_cast<Board*>(memory->getBaseAddress()); }

// Every test has its own file names, all beginning with `filename`, and
// leaves no system object behind: checked here, and removed so that one
// failure does not spread.
class SharedMemoryTest : public ::testing::Test {
  protected:
    SharedMemoryTest() : tag(test::uniqueIpcName("shm")), filename("/tmp/" + tag) {}
    void TearDown() override {
        std::set<std::string> left = leftovers();
        EXPECT_EQ(left, std::set<std::string>()) << "left in /dev/shm";
        for (const std::string& entry : left) ::shm_unlink(("/" + entry).c_str());
        EXPECT_FALSE(exists(filename)) << "made at the file name itself";
    }
    // The entries of /dev/shm made for this test's names (a tag that ends
    // in a digit is not mistaken for a longer one's).
    std::set<std::string> leftovers() const {
        std::set<std::string> mine;
        for (const std::string& entry : test::sharedMemoryEntries(tag)) {
            size_t at = entry.find(tag) + tag.size();
            if (at == entry.size() || !std::isdigit(static_cast<unsigned char>(entry[at]))) {
                mine.insert(entry);
            }
        }
        return mine;
    }
    std::set<std::string> entryOf(const std::string& name) const {
        return {systemEntryOf(name)};
    }

    std::string tag;
    std::string filename;
};

TEST_F(SharedMemoryTest, RefusalsLeaveTheObjectEmpty) {
    test::LogCapture log;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->create(0, filename));
    EXPECT_FALSE(memory->create(4096, ""));
    EXPECT_FALSE(memory->attach(""));
    EXPECT_EQ(memory->getSize(), 0u);
    EXPECT_EQ(memory->getBaseAddress(), nullptr);
    EXPECT_FALSE(memory->destroy());
    std::vector<std::string> expected = {
        "WARN: Could not create shared memory with size=0",
        "WARN: Could not create shared memory without a filename",
        "WARN: Could not attach shared memory without a filename",
        "WARN: SharedMemory not created. Could not getSize.",
        "WARN: SharedMemory not created. Could not getBaseAddress.",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(SharedMemoryTest, AHeldBlockRefusesASecondCreateOrAttach) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(1000, filename));
    void* base = memory->getBaseAddress();
    test::LogCapture log;
    EXPECT_FALSE(memory->create(2000, filename + "-2"));
    EXPECT_FALSE(memory->attach(filename));
    std::vector<std::string> expected = {
        "WARN: SharedMemory is already created. Could not create",
        "WARN: SharedMemory is already created. Could not attach",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(memory->getSize(), 1000u);
    EXPECT_EQ(memory->getBaseAddress(), base);
    EXPECT_TRUE(memory->destroy());
    EXPECT_FALSE(memory->destroy());
}

TEST_F(SharedMemoryTest, AttachOfAMissingBlockIsReported) {
    test::LogCapture log;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->attach(filename));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(startsWith(lines[0], "WARN: Could not attach SharedMemory. ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::strlen("WARN: Could not attach SharedMemory. "));
    EXPECT_EQ(Error::LastCode(), ENOENT);
}

TEST_F(SharedMemoryTest, ABlockCreatedInOneProcessIsSharedWithAnother) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(4096, filename));
    EXPECT_EQ(memory->getSize(), 4096u);
    char* mine = static_cast<char*>(memory->getBaseAddress());
    ASSERT_NE(mine, nullptr);
    // The system object behind the block, to see it gone afterwards.
    const std::string segment = mappedFileOf(mine);
    EXPECT_EQ(segment, "/dev/shm/" + systemEntryOf(filename));
    EXPECT_TRUE(exists(segment)) << segment;
    std::strcpy(mine, "from the creator");
    HandShake written;
    ForkedPeer peer([&] {
        // The peer sees the block through its own attach.
        ref_ptr<SharedMemory> attached = new SharedMemory;
        if (!attached->attach(filename)) return 1;
        if (attached->getSize() != 4096) return 2;
        char* theirs = static_cast<char*>(attached->getBaseAddress());
        if (std::strcmp(theirs, "from the creator") != 0) return 3;
        std::strcpy(theirs + 100, "from the peer");
        written.send();
        // Letting go answers false and leaves the block to its creator.
        return attached->destroy() ? 4 : 0;
    });
    ASSERT_EQ(written.receive(), '!');
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_STREQ(mine + 100, "from the peer");
    EXPECT_EQ(memory->getSize(), 4096u);
    EXPECT_TRUE(memory->destroy());
    EXPECT_FALSE(exists(segment)) << segment;
    // Nothing is left: a new attach fails.
    test::LogCapture log;
    ref_ptr<SharedMemory> late = new SharedMemory;
    EXPECT_FALSE(late->attach(filename));
}

TEST_F(SharedMemoryTest, ReleasingTheLastHolderRemovesTheBlock) {
    std::string segment;
    {
        ref_ptr<SharedMemory> memory = new SharedMemory;
        ASSERT_TRUE(memory->create(64, filename));
        segment = mappedFileOf(memory->getBaseAddress());
    }
    EXPECT_FALSE(segment.empty());
    EXPECT_FALSE(exists(segment)) << segment;
    test::LogCapture log;
    ref_ptr<SharedMemory> late = new SharedMemory;
    EXPECT_FALSE(late->attach(filename));
}

TEST_F(SharedMemoryTest, CopiesShareOneBlock) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(128, filename));
    test::LogCapture log;
    ref_ptr<SharedMemory> copy = new SharedMemory(*memory);
    EXPECT_EQ(copy->getBaseAddress(), memory->getBaseAddress());
    copy = nullptr;  // the original still holds the block
    EXPECT_EQ(memory->getSize(), 128u);
    ref_ptr<SharedMemory> second = new SharedMemory(*memory);
    EXPECT_TRUE(second->destroy());
    EXPECT_EQ(memory->getSize(), 0u);  // gone for every copy
    EXPECT_EQ(leftovers(), std::set<std::string>());
}

// --- Lifetime across processes ---------------------------------------------

TEST_F(SharedMemoryTest, ACreatorKilledLeavesRemainsThatTheNextCreateReplaces) {
    HandShake ready, never;
    ForkedPeer creator([&] {
        ref_ptr<SharedMemory> memory = new SharedMemory;
        if (!memory->create(4096, filename)) return 1;
        std::strcpy(boardOf(memory.get())->text, "from the dead");
        ready.send();
        never.receive(120000);
        return 2;
    });
    ASSERT_EQ(ready.receive(), '!');
    creator.kill();
    // Nobody is left to remove it.
    EXPECT_EQ(leftovers(), entryOf(filename));

    test::LogCapture log;
    setNotifyLevel(DEBUG);
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(100, filename));
    std::vector<std::string> expected = {
        "DEBUG: SharedMemory '" + filename +
        "' was left by holders that are all gone. Removed it and created it afresh",
    };
    EXPECT_EQ(log.lines(), expected);
    // A new block: its own size, zero-filled.
    EXPECT_EQ(memory->getSize(), 100u);
    const char* bytes = static_cast<const char*>(memory->getBaseAddress());
    EXPECT_EQ(std::count(bytes, bytes + 100, '\0'), 100);
    EXPECT_TRUE(memory->destroy());
    EXPECT_EQ(log.lines(), std::vector<std::string>());
}

TEST_F(SharedMemoryTest, AnAttachToABlockWhoseHoldersAreAllGoneFails) {
    HandShake ready, never;
    ForkedPeer creator([&] {
        ref_ptr<SharedMemory> memory = new SharedMemory;
        if (!memory->create(4096, filename)) return 1;
        ready.send();
        never.receive(120000);
        return 2;
    });
    ASSERT_EQ(ready.receive(), '!');
    creator.kill();

    test::LogCapture log;
    setNotifyLevel(DEBUG);
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->attach(filename));
    const std::string line = "WARN: Could not attach SharedMemory. The block '" + filename +
                             "' was left by holders that are all gone";
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(Error::LastCode(), EOWNERDEAD);
    EXPECT_EQ(Error::LastMessage(), line);
    EXPECT_EQ(memory->getBaseAddress(), nullptr);
    // The remains went with the refusal: the name is plainly missing now,
    // and a create finds nothing to remove.
    EXPECT_EQ(leftovers(), std::set<std::string>());
    EXPECT_FALSE(memory->attach(filename));
    EXPECT_EQ(Error::LastCode(), ENOENT);
    log.lines();
    ASSERT_TRUE(memory->create(64, filename));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    EXPECT_TRUE(memory->destroy());
}

TEST_F(SharedMemoryTest, AnAttacherKilledWhileTheCreatorLivesLeavesTheBlock) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(4096, filename));
    Board* board = boardOf(memory.get());
    board->magic = kMagic;
    HandShake attached, never;
    ForkedPeer attacher([&] {
        ref_ptr<SharedMemory> mine = new SharedMemory;
        if (!mine->attach(filename) || boardOf(mine.get())->magic != kMagic) return 1;
        std::strcpy(boardOf(mine.get())->text, "from the attacher");
        attached.send();
        never.receive(120000);
        return 2;
    });
    ASSERT_EQ(attached.receive(), '!');
    attacher.kill();

    EXPECT_EQ(leftovers(), entryOf(filename));
    EXPECT_STREQ(board->text, "from the attacher");
    EXPECT_EQ(memory->getSize(), 4096u);
    // For another process the block is as it was: it attaches and sees what
    // the dead one wrote, and its create is refused as for any live block.
    ForkedPeer other([&] {
        test::LogCapture log;
        ref_ptr<SharedMemory> second = new SharedMemory;
        if (second->create(4096, filename)) return 1;
        if (Error::LastCode() != EEXIST) return 2;
        if (log.lines() != std::vector<std::string>{"WARN: Could not create SharedMemory. File exists"})
            return 3;
        if (!second->attach(filename)) return 4;
        if (std::strcmp(boardOf(second.get())->text, "from the attacher") != 0) return 5;
        return second->destroy() ? 6 : 0;
    });
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(leftovers(), entryOf(filename));
    EXPECT_TRUE(memory->destroy());
    EXPECT_EQ(leftovers(), std::set<std::string>());
}

// The creator lets go, or dies, while an attacher holds the block: the block
// stays for the attacher (and for whoever attaches meanwhile) and goes with
// the last of them.
TEST_F(SharedMemoryTest, TheCreatorGoneTheBlockStaysForItsAttachersAndGoesWithThem) {
    struct Case {
        const char* how;
        bool killed;
    };
    const Case cases[] = {{"the creator destroys", false}, {"the creator is killed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = filename + (c.killed ? "-k" : "-d");
        HandShake created, command;
        ForkedPeer creator([&] {
            ref_ptr<SharedMemory> memory = new SharedMemory;
            if (!memory->create(4096, name)) return 1;
            boardOf(memory.get())->magic = kMagic;
            std::strcpy(boardOf(memory.get())->text, "from the creator");
            created.send();
            if (command.receive(120000) != 'd') return 2;
            return memory->destroy() ? 0 : 3;
        });
        ASSERT_EQ(created.receive(), '!');
        ref_ptr<SharedMemory> attacher = new SharedMemory;
        ASSERT_TRUE(attacher->attach(name));
        if (c.killed) {
            creator.kill();
        } else {
            command.send('d');
            EXPECT_EQ(creator.wait(), 0);
        }
        EXPECT_EQ(leftovers(), entryOf(name));
        EXPECT_EQ(attacher->getSize(), 4096u);
        EXPECT_STREQ(boardOf(attacher.get())->text, "from the creator");
        ref_ptr<SharedMemory> late = new SharedMemory;
        ASSERT_TRUE(late->attach(name));
        EXPECT_EQ(boardOf(late.get())->magic, kMagic);
        EXPECT_FALSE(attacher->destroy());  // attached: false by rule
        EXPECT_EQ(leftovers(), entryOf(name));
        EXPECT_FALSE(late->destroy());  // the last holder: the block goes
        EXPECT_EQ(leftovers(), std::set<std::string>());
        test::LogCapture log;
        EXPECT_FALSE(late->attach(name));
        EXPECT_EQ(Error::LastCode(), ENOENT);
    }
}

// One process of a group of holders, told what to do through its own pipe.
class Holder {
  public:
    Holder(const std::string& filename, bool creates)
        : _creates(creates), _peer([this, filename] { return run(filename); }) {}

    // Whether it holds the block now, after a check of the block it sees.
    bool joined() { return _report.receive() == 'a'; }
    // Lets go of the block by destroy (true) or ends without letting go,
    // and ends; true when it went as it should.
    bool leave(bool destroys) {
        _command.send(destroys ? 'd' : 'x');
        return _peer.wait() == 0;
    }
    void kill() { _peer.kill(); }

  private:
    int run(const std::string& filename) {
        ref_ptr<SharedMemory> memory = new SharedMemory;
        bool ok = _creates ? memory->create(sizeof(Board), filename) : memory->attach(filename);
        if (!ok) return 1;
        Board* board = boardOf(memory.get());
        if (_creates) board->magic = kMagic;
        // A block made anew would not carry the creator's mark.
        if (board->magic != kMagic) return 2;
        __atomic_add_fetch(&board->holders, 1, __ATOMIC_SEQ_CST);
        _report.send('a');
        char what = _command.receive(120000);
        if (what == 'x') ::_exit(0);  // the hold ends with the process
        if (what != 'd') return 3;
        return memory->destroy() == _creates ? 0 : 4;
    }

    bool _creates;
    HandShake _command, _report;
    ForkedPeer _peer;  // last: it forks once the pipes exist
};

// Holders join and go at random, by destroy, by ending without letting go
// and by SIGKILL, the creator among them, always one at least alive. The
// block stays one and the same throughout, and is gone at the end: with
// the last holder's destroy, or (when that one is killed too) with the
// attach that finds the remains.
TEST_F(SharedMemoryTest, HoldersAttachingAndDyingAtRandomLeaveNothingBehind) {
    const unsigned int seed = static_cast<unsigned int>(::getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (bool lastIsKilled : {false, true}) {
        SCOPED_TRACE(lastIsKilled ? "the last holder is killed" : "the last holder destroys");
        const std::string name = filename + (lastIsKilled ? "-k" : "-d");
        std::vector<std::unique_ptr<Holder>> live;
        live.push_back(std::make_unique<Holder>(name, true));
        ASSERT_TRUE(live.back()->joined());
        int joined = 1;
        const auto leaveOne = [&](size_t which, int how) {
            std::unique_ptr<Holder> holder = std::move(live[which]);
            live.erase(live.begin() + static_cast<long>(which));
            if (how == 0) {
                holder->kill();
            } else {
                EXPECT_TRUE(holder->leave(how == 1));
            }
        };
        for (int step = 0; step < 40; ++step) {
            if (live.size() < 2 || (live.size() < 8 && random() % 2 == 0)) {
                live.push_back(std::make_unique<Holder>(name, false));
                ASSERT_TRUE(live.back()->joined()) << "step " << step;
                ++joined;
            } else {
                leaveOne(random() % live.size(), static_cast<int>(random() % 3));
            }
            ASSERT_EQ(leftovers(), entryOf(name)) << "step " << step;
        }
        while (live.size() > 1) leaveOne(random() % live.size(), static_cast<int>(random() % 3));

        // The last one shows that every holder joined the one block.
        ref_ptr<SharedMemory> look = new SharedMemory;
        ASSERT_TRUE(look->attach(name));
        EXPECT_EQ(boardOf(look.get())->holders, joined);
        EXPECT_FALSE(look->destroy());
        if (lastIsKilled) {
            leaveOne(0, 0);
            EXPECT_EQ(leftovers(), entryOf(name));
            test::LogCapture log;
            EXPECT_FALSE(look->attach(name));
            EXPECT_EQ(Error::LastCode(), EOWNERDEAD);
        } else {
            leaveOne(0, 1);
        }
        EXPECT_EQ(leftovers(), std::set<std::string>());
    }
}

// Creators and attachers of one name, all at once: one create wins, the
// others find it live; an attach finds the block or nothing, never remains.
TEST_F(SharedMemoryTest, RacingCreatorsAndAttachersAgreeOnOneBlock) {
    constexpr int kCreators = 4;
    constexpr int kAttachers = 4;
    struct Racer {
        HandShake go, result, done;
        std::unique_ptr<ForkedPeer> peer;
    };
    std::vector<std::unique_ptr<Racer>> racers;
    for (int i = 0; i < kCreators + kAttachers; ++i) {
        racers.push_back(std::make_unique<Racer>());
        Racer* racer = racers.back().get();
        const bool creates = i < kCreators;
        racer->peer = std::make_unique<ForkedPeer>([&, racer, creates] {
            setNotifyLevel(FATAL);  // the failed attempts need no lines
            ref_ptr<SharedMemory> memory = new SharedMemory;
            if (racer->go.receive() != '!') return 1;
            int outcome = 0;
            if (creates) {
                outcome = memory->create(64, filename) ? 0 : Error::LastCode();
            } else {
                outcome = ENOENT;
                for (int attempt = 0; attempt < 200000 && outcome == ENOENT; ++attempt) {
                    outcome = memory->attach(filename) ? 0 : Error::LastCode();
                }
            }
            racer->result.sendInt(outcome);
            if (racer->done.receive(120000) != '!') return 2;
            memory->destroy();
            return 0;
        });
    }
    for (auto& racer : racers) racer->go.send();
    int created = 0;
    for (int i = 0; i < kCreators + kAttachers; ++i) {
        SCOPED_TRACE(i < kCreators ? "creator" : "attacher");
        const int outcome = racers[i]->result.receiveInt();
        if (i < kCreators) {
            EXPECT_TRUE(outcome == 0 || outcome == EEXIST) << outcome;
            created += outcome == 0;
        } else {
            EXPECT_EQ(outcome, 0);
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(leftovers(), entryOf(filename));
    for (auto& racer : racers) racer->done.send();
    for (auto& racer : racers) EXPECT_EQ(racer->peer->wait(), 0);
}

// A child forked while its parent holds the block may release the copy it
// inherited; the parent's hold stays.
TEST_F(SharedMemoryTest, AForkedChildReleasingItsInheritedCopyLeavesTheParentsHold) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(64, filename));
    ForkedPeer child([&] {
        memory->destroy();
        memory = nullptr;
        ref_ptr<SharedMemory> own = new SharedMemory;
        if (!own->attach(filename)) return 1;
        return own->destroy() ? 2 : 0;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(leftovers(), entryOf(filename));
    EXPECT_EQ(memory->getSize(), 64u);
    EXPECT_TRUE(memory->destroy());
}

// Threads of one process create, attach and let go of one name, each with
// objects of its own: every object holds the block in its own right, and
// with nobody dead nobody ever meets remains.
TEST_F(SharedMemoryTest, ThreadsCreatingAttachingAndLettingGoNeverMeetRemains) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> created{0}, attached{0};
    std::vector<std::vector<int>> unexpected(kThreads);
    const NotifySeverity level = getNotifyLevel();
    setNotifyLevel(FATAL);  // the refusals need no lines
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                ref_ptr<SharedMemory> mine = new SharedMemory;
                if (mine->create(64, filename)) {
                    ++created;
                    if (mine->getSize() != 64 || !mine->destroy()) unexpected[t].push_back(-1);
                    continue;
                }
                if (Error::LastCode() != EEXIST) {
                    unexpected[t].push_back(Error::LastCode());
                } else if (mine->attach(filename)) {
                    ++attached;
                    if (mine->getSize() != 64 || mine->destroy()) unexpected[t].push_back(-2);
                } else if (Error::LastCode() != ENOENT) {
                    unexpected[t].push_back(Error::LastCode());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    setNotifyLevel(level);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(unexpected[t], std::vector<int>()) << t;
    EXPECT_GT(created.load(), 0);
    EXPECT_GT(attached.load(), 0);
}

// --- The system object ------------------------------------------------------

TEST_F(SharedMemoryTest, TheSystemObjectIsPrivateAndItsNameEscaped) {
    // Nothing is made at the file name, nor needed there: a directory that
    // does not exist, dots, a blank and a percent sign are all fine.
    const std::string odd = filename + "/../a b.%\n";
    const std::string entry = "zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2F" + tag +
                              "%2F%2E%2E%2Fa%20b%2E%25%0A";
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(64, odd));
    struct stat info;
    ASSERT_EQ(::lstat(("/dev/shm/" + entry).c_str(), &info), 0) << entry;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_FALSE(exists("/tmp/a b.%\n"));
    EXPECT_TRUE(memory->destroy());
    EXPECT_FALSE(exists("/dev/shm/" + entry));

    // Whatever the creator's umask, the block is 0600, so the user's other
    // processes can attach.
    HandShake created, done;
    ForkedPeer creator([&] {
        ::umask(0777);
        ref_ptr<SharedMemory> mine = new SharedMemory;
        if (!mine->create(64, filename)) return 1;
        created.send();
        return done.receive() == '!' && mine->destroy() ? 0 : 2;
    });
    ASSERT_EQ(created.receive(), '!');
    ASSERT_EQ(::lstat(("/dev/shm/" + systemEntryOf(filename)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ref_ptr<SharedMemory> attached = new SharedMemory;
    EXPECT_TRUE(attached->attach(filename));
    EXPECT_FALSE(attached->destroy());
    done.send();
    EXPECT_EQ(creator.wait(), 0);
}

TEST_F(SharedMemoryTest, AnObjectUnderTheNameThatOthersCanReachIsLeftAlone) {
    const std::string object = "/" + systemEntryOf(filename);
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ::close(fd);
    test::LogCapture log;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->create(64, filename));
    EXPECT_EQ(Error::LastCode(), EACCES);
    EXPECT_FALSE(memory->attach(filename));
    EXPECT_EQ(Error::LastCode(), EACCES);
    std::vector<std::string> expected = {
        "WARN: Could not create SharedMemory. Permission denied",
        "WARN: Could not attach SharedMemory. Permission denied",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(leftovers(), entryOf(filename));
    ::shm_unlink(object.c_str());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
