// Out-of-memory paths of the interprocess classes: every allocation of a
// pipe transfer, a semaphore's round trip and a shared block's life fails in
// turn. Each run must fail cleanly with ENOMEM or succeed, and leave no
// descriptor, object, block of memory or system object behind.
//
// The system objects are looked for with lstat only, which allocates
// nothing, so the look itself is not among the allocations that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/alloc_fail.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/NamedPipe.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/SharedMemory.h"
#include "zolvi/base/Thread.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::SweepAllocationFailures;
using test::SweepResult;

bool exists(const char* path) {
    struct stat info;
    return ::lstat(path, &info) == 0;
}

void countLines(NotifySeverity, const std::string& line, void* context) {
    if (!line.empty()) ++*static_cast<long*>(context);
}

// The run in which a system object was first found left behind, and the
// objects looked for. Runs are counted from the first (unhindered) one.
struct Leftovers {
    explicit Leftovers(std::vector<std::string> paths) : paths(std::move(paths)) {}
    // After a run: notes and removes what is left.
    void check() {
        ++run;
        for (const std::string& path : paths) {
            if (!exists(path.c_str())) continue;
            if (firstRun == 0) firstRun = run;
            ::unlink(path.c_str());
        }
    }
    std::vector<std::string> paths;
    long run = 0;
    long firstRun = 0;
};

// Sweeps `operation` with the log routed to a handler that only counts, and
// reports the figures.
SweepResult sweep(const char* what, const std::function<bool()>& operation) {
    long lines = 0;
    setNotifyHandler(&countLines, &lines);
    SweepResult result = SweepAllocationFailures(operation);
    setNotifyHandler(nullptr);
    std::printf("[ sweep    ] %s: %ld allocations, %ld runs reported a failure, %ld lines\n", what,
                result.allocations, result.failures, lines);
    return result;
}

// Pipes live in the user's runtime directory: here a scratch one, so that
// the files of a pipe have known paths.
class IpcAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zolvi-ipc-alloc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old, hadSaved = true;
        ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    void TearDown() override {
        if (hadSaved) {
            ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        ::rmdir((root + "/zolvi-base").c_str());
        EXPECT_EQ(::rmdir(root.c_str()), 0) << "something was left in " << root;
    }
    std::string root;
    std::string saved;
    bool hadSaved = false;
};

// Create, a client in another process that connects and writes, the server
// end that takes it and reads, both ends closed, Destroy. The client is a
// child forked before the sweep (its allocations are not the ones that
// fail); each run tells it to connect once and waits until it is done.
TEST_F(IpcAllocTest, NamedPipeCreateConnectTransferDestroy) {
    const std::string name = test::uniqueIpcName("alloc");
    const std::string socketPath = root + "/zolvi-base/pipe-" + name;
    Leftovers leftovers({socketPath, socketPath + ".lock"});
    test::HandShake go, done;
    test::ForkedPeer client([&] {
        while (go.receive(60000) == 'g') {
            ref_ptr<NamedPipe> pipe = new NamedPipe;
            bool ok = pipe->open(name, true) && pipe->write("hello", 5) == 5;
            pipe->close();
            done.send(ok ? '1' : '0');
        }
        return 0;
    });
    ASSERT_TRUE(client.started());
    SweepResult result = sweep("NamedPipe create, open both ends, write/read, close, destroy", [&] {
        bool ok = [&] {
            ref_ptr<NamedPipe> server = make_ref<NamedPipe>();
            if (!server) return true;  // the test's own allocation
            if (!NamedPipe::Create(name)) return false;
            go.send('g');
            bool opened = server->open(name, false);
            char buffer[8] = {};
            unsigned int got = 0;
            while (opened && got < 5) {
                unsigned int n = server->read(buffer + got, 5 - got);
                if (n == 0) break;
                got += n;
            }
            server->close();
            bool destroyed = NamedPipe::Destroy(name);
            bool clientOk = done.receive() == '1';
            if (!opened) return false;
            return got == 5 && std::memcmp(buffer, "hello", 5) == 0 && destroyed && clientOk;
        }();
        leftovers.check();
        return ok;
    });
    go.send('q');
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.failures, 0);
    EXPECT_EQ(leftovers.firstRun, 0) << "run " << leftovers.firstRun << " left pipe files behind";
}

// A creator and an opener of one semaphore, a post, waits and closes.
TEST_F(IpcAllocTest, NamedSemaphoreCreateOpenPostWaitClose) {
    const std::string name = test::uniqueIpcName("alloc");
    const std::string object = "zolvi-sem-" + std::to_string(::geteuid()) + "-" + name;
    Leftovers leftovers({"/dev/shm/" + object, "/dev/shm/sem." + object});
    SweepResult result = sweep("NamedSemaphore create, open, post, wait, close", [&] {
        bool ok = [&] {
            ref_ptr<NamedSemaphore> creator = make_ref<NamedSemaphore>();
            ref_ptr<NamedSemaphore> opener = make_ref<NamedSemaphore>();
            if (!creator || !opener) return true;  // the test's own allocation
            if (!creator->create(name, 1, true)) return false;
            if (!opener->open(name)) {
                creator->close(true);
                return false;
            }
            bool timedOut = true;
            bool counted = creator->wait() && opener->post() && creator->timeWait(0, timedOut) &&
                           !timedOut && creator->timeWait(0, timedOut) && timedOut;
            bool closed = opener->close(true);
            closed = creator->close(true) && closed;
            return counted && closed;
        }();
        leftovers.check();
        return ok;
    });
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.failures, 0);
    EXPECT_EQ(leftovers.firstRun, 0)
        << "run " << leftovers.firstRun << " left semaphore objects behind";
}

// The file behind the mapping that holds `address`, from /proc/self/maps.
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

// A block created, attached by a second object, written through one and
// read through the other, detached and destroyed.
TEST_F(IpcAllocTest, SharedMemoryCreateAttachDestroy) {
    const std::string filename = "/tmp/" + test::uniqueIpcName("alloc-shm");
    std::string segment;
    {
        ref_ptr<SharedMemory> probe = new SharedMemory;
        ASSERT_TRUE(probe->create(4096, filename));
        segment = mappedFileOf(probe->getBaseAddress());
        EXPECT_TRUE(probe->destroy());
    }
    ASSERT_FALSE(segment.empty());
    Leftovers leftovers({segment, filename});
    SweepResult result = sweep("SharedMemory create, attach, destroy", [&] {
        bool ok = [&] {
            ref_ptr<SharedMemory> creator = make_ref<SharedMemory>();
            ref_ptr<SharedMemory> attached = make_ref<SharedMemory>();
            if (!creator || !attached) return true;  // the test's own allocation
            if (!creator->create(4096, filename)) return false;
            if (!attached->attach(filename)) {
                creator->destroy();
                return false;
            }
            std::memcpy(creator->getBaseAddress(), "shared", 7);
            bool seen = std::memcmp(attached->getBaseAddress(), "shared", 7) == 0 &&
                        attached->getSize() == 4096;
            attached->destroy();  // false by rule: it detaches
            return creator->destroy() && seen;
        }();
        leftovers.check();
        return ok;
    });
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.failures, 0);
    EXPECT_EQ(leftovers.firstRun, 0) << "run " << leftovers.firstRun << " left the block behind";
}

// Remains of a block whose holders are all gone, made by hand: an object
// under the block's name that nobody holds. Made and looked for without
// allocating, so that the sweep's failing allocation is always the
// library's.
class Remains {
  public:
    explicit Remains(const std::string& filename)
        : _object("/zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2F" +
                  filename.substr(std::strlen("/tmp/"))),
          _path("/dev/shm" + _object) {}
    bool make() {
        int fd = ::shm_open(_object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        struct stat info;
        bool ok = ::ftruncate(fd, 4096) == 0 && ::fstat(fd, &info) == 0;
        _inode = ok ? info.st_ino : 0;
        ::close(fd);
        return ok;
    }
    // Removes them when they are still there (the library did not get as
    // far), and only them: whatever else is under the name is the
    // library's to have removed.
    void clear() {
        struct stat info;
        if (::lstat(_path.c_str(), &info) == 0 && info.st_ino == _inode) {
            ::shm_unlink(_object.c_str());
        }
    }
    const std::string& path() const { return _path; }

  private:
    std::string _object;
    std::string _path;
    ino_t _inode = 0;
};

// A create over remains (removed with a DEBUG line, made afresh), an
// attacher, the creator letting go first and the attacher last; then an
// attach to remains, refused.
TEST_F(IpcAllocTest, SharedMemoryOverRemainsCreatorFirstAndADeadAttach) {
    const std::string filename = "/tmp/" + test::uniqueIpcName("alloc-left");
    Remains remains(filename);
    Leftovers leftovers({remains.path(), filename});
    const NotifySeverity level = getNotifyLevel();
    setNotifyLevel(DEBUG);  // the DEBUG line is built, and may run out of memory
    SweepResult result = sweep("SharedMemory over remains, creator first, a dead attach", [&] {
        bool ok = [&] {
            ref_ptr<SharedMemory> creator = make_ref<SharedMemory>();
            ref_ptr<SharedMemory> attached = make_ref<SharedMemory>();
            ref_ptr<SharedMemory> late = make_ref<SharedMemory>();
            if (!creator || !attached || !late) return true;  // the test's own allocation
            if (!remains.make()) return true;
            if (!creator->create(4096, filename)) return false;
            if (!attached->attach(filename)) {
                creator->destroy();
                return false;
            }
            std::memcpy(creator->getBaseAddress(), "shared", 7);
            bool letGo = creator->destroy();
            bool seen = std::memcmp(attached->getBaseAddress(), "shared", 7) == 0;
            attached->destroy();
            if (!letGo || !seen) return false;
            if (!remains.make()) return true;
            if (late->attach(filename)) return false;
            return Error::LastCode() == EOWNERDEAD;
        }();
        remains.clear();
        leftovers.check();
        return ok;
    });
    setNotifyLevel(level);
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.failures, 0);
    EXPECT_EQ(leftovers.firstRun, 0) << "run " << leftovers.firstRun << " left the block behind";
}

class Counter : public MessageQueue::Listener {
  public:
    Counter() : MessageQueue::Listener(2) {}
    void onMessage(int, void*, unsigned int size) override { received.fetch_add(size); }
    std::atomic<unsigned int> received{0};

  protected:
    ~Counter() override = default;
};

// Open (with the event thread of a listener), write, read, a message to the
// listener, close: every allocation fails in turn, and no object of the
// name is left behind.
TEST_F(IpcAllocTest, MessageQueueOpenTransferListenClose) {
    const std::string name = test::uniqueIpcName("alloc-mq");
    Leftovers leftovers({"/dev/shm/zolvi-mq-" + std::to_string(::geteuid()) + "-" + name});
    SweepResult result = sweep("MessageQueue open, write, read, listener, close", [&] {
        bool ok = [&] {
            ref_ptr<Counter> listener = make_ref<Counter>();
            if (!listener) return true;
            ref_ptr<MessageQueue> queue = make_ref<MessageQueue>(listener.get());
            if (!queue) return true;
            if (!queue->open(name)) return false;
            char data[8] = "message";
            unsigned int size = sizeof data;
            bool done = queue->write(1, data, 7) && queue->read(0, data, size) && size == 7 &&
                        queue->write(2, data, 5);
            for (int i = 0; done && listener->received.load() != 5 && i < 10000; ++i) {
                Thread::Sleep(1);
            }
            done = done && listener->received.load() == 5;
            queue->close();
            return done;
        }();
        leftovers.check();
        return ok;
    });
    EXPECT_EQ(result.problem, "");
    EXPECT_GT(result.failures, 0);
    EXPECT_EQ(leftovers.firstRun, 0) << "run " << leftovers.firstRun << " left the queue behind";
}

}  // namespace
}  // namespace base
}  // namespace zolvi
