/*
 * Exercises named pipes, semaphores, shared memory segments and message queues at the point where
 * they meet the operating system: how names are mapped, which directories and objects are refused,
 * and how failed calls are reported. Most tests arm a failure with FailNextIpcCall, run a public
 * operation, then check its result, the captured WARN lines or the code in Error, and that nothing
 * stays behind on disk or in /dev/shm. An armed failure waits for the next matching call, so it is
 * set right before the operation under test. Pipe tests depend on environment variables, which the
 * fixture saves and restores.
 */
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ipc/ipc_platform.h"
#include "ipc/ipc_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/MessageQueue.h"
#include "zolvi/base/NamedPipe.h"
#include "zolvi/base/NamedSemaphore.h"
#include "zolvi/base/SharedMemory.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using detail::FailNextIpcCall;
using detail::IpcCall;

// Matches a whole line, prefix included. It suits tests where other lines may be logged too; tests
// that compare the full vector also fix the number and order of lines.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// Callback for nftw. It returns 0 even if the removal failed, because any other value would end
// the walk and leave the rest of the tree.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// A directory that cannot be opened gives the same empty list as an empty one. The order is
// whatever readdir yields, so callers compare a single name or just the count.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A scratch directory and an environment that points the library at it;
// both restored afterwards.
class IpcPlatformTest : public ::testing::Test {
  protected:
    IpcPlatformTest() {
        // mkdtemp replaces the X characters in place, so this must be a writable array; after
        // success it holds the real path.
        char pattern[] = "/tmp/zolvi-ipc-test-XXXXXX";
        root = ::mkdtemp(pattern) ? pattern : "";
        save("XDG_RUNTIME_DIR");
        save("TMPDIR");
    }
    ~IpcPlatformTest() override {
        // Puts back an unset variable by unsetting it, since a variable set to an empty string is
        // a different state.
        for (const auto& [name, value] : saved) {
            if (value.first) {
                ::setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // FTW_DEPTH hands over a directory after its contents, so it is empty when removed.
        // FTW_PHYS keeps the walk from following symbolic links, which some tests create here.
        if (!root.empty()) ::nftw(root.c_str(), &removeEntry, 16, FTW_PHYS | FTW_DEPTH);
    }
    // Must run before a test changes the variable. The value is copied because a later setenv may
    // invalidate the pointer from getenv.
    void save(const char* name) {
        const char* value = std::getenv(name);
        saved.push_back({name, {value != nullptr, value ? value : ""}});
    }
    // $XDG_RUNTIME_DIR as a fresh private directory under the scratch root.
    std::string useRuntimeDirectory() {
        std::string runtime = root + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        return runtime;
    }

    // Empty when mkdtemp failed; the destructor then removes nothing.
    std::string root;
    // Variable name, then whether it was set, then its value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
};

// Letters, digits, '-' and '_' stay as they are in these cases; other bytes turn into '%' and two
// uppercase hex digits. Escaping works on bytes, so the two-byte UTF-8 letter in the last case
// gives two escapes, %C3%A9.
TEST(IpcNameTest, EscapingLeavesOnlySafeBytesAndKeepsNamesApart) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    // The case with a NUL byte passes its length, 8, because a string built from the bare literal
    // would stop after "nul".
    const Case cases[] = {
        {"plain-Name_09", "plain-Name_09"},
        {"", ""},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"../etc/passwd", "%2E%2E%2Fetc%2Fpasswd"},
        {"a\\b", "a%5Cb"},
        {"%2E", "%252E"},  // an escape in the input does not meet a real dot
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"\xC3\xA9 \n", "%C3%A9%20%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::EscapeIpcName(c.name), c.escaped);
    }
}

TEST_F(IpcPlatformTest, TheRuntimeDirectoryIsMadePrivateUnderXdgRuntimeDir) {
    std::string runtime = useRuntimeDirectory();
    std::string directory;
    ASSERT_EQ(detail::PrivateRuntimeDirectory(&directory), 0);
    EXPECT_EQ(directory, runtime + "/zolvi-base");
    struct stat info;
    // lstat does not follow a link, so the check below proves that the path itself is a directory.
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(IpcPlatformTest, WithoutXdgRuntimeDirTheTemporaryDirectoryIsUsed) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", root.c_str(), 1);
    std::string directory;
    ASSERT_EQ(detail::PrivateRuntimeDirectory(&directory), 0);
    // The effective user id is part of the name here, which keeps users apart in a temporary
    // directory they share.
    EXPECT_EQ(directory, root + "/zolvi-base-" + std::to_string(::geteuid()));
    struct stat info;
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Three refusals in turn: a directory with permissions for others, a link in place of the
// directory, and a link as XDG_RUNTIME_DIR itself. Each of the first two is removed again so that
// the next starts with the path free.
TEST_F(IpcPlatformTest, DirectoriesOpenToOthersOrLinkedAreRefused) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", root.c_str(), 1);
    const std::string directory = root + "/zolvi-base-" + std::to_string(::geteuid());
    std::string got;

    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so chmod is what makes the permissions exactly
    // 0755.
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    EXPECT_EQ(detail::PrivateRuntimeDirectory(&got), EPERM);
    ASSERT_EQ(::rmdir(directory.c_str()), 0);

    const std::string elsewhere = root + "/elsewhere";
    // The target is private and belongs to this user, so the link alone is the reason for the
    // refusal.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), directory.c_str()), 0);
    EXPECT_EQ(detail::PrivateRuntimeDirectory(&got), EPERM);
    ASSERT_EQ(::unlink(directory.c_str()), 0);

    ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/linked-run").c_str()), 0);
    ::setenv("XDG_RUNTIME_DIR", (root + "/linked-run").c_str(), 1);
    EXPECT_EQ(detail::PrivateRuntimeDirectory(&got), EPERM);

    // Capturing starts after the direct calls, so the lines compared below come from Create: first
    // the reason, then the operation that failed.
    test::LogCapture log;
    EXPECT_FALSE(NamedPipe::Create("refused"));
    std::vector<std::string> expected = {
        "WARN: The directory of named pipes is not private to this user",
        "WARN: Could not create named pipe 'refused'",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(IpcPlatformTest, PipeNamesNeverReachOutsideTheDirectory) {
    std::string runtime = useRuntimeDirectory();
    const std::vector<std::string> names = {"../../escape", "..", "/abs", "sub/dir"};
    for (const std::string& name : names) ASSERT_TRUE(NamedPipe::Create(name)) << name;
    // A name such as "../../escape", used unescaped below run/zolvi-base, would climb back to the
    // scratch root; this check and the next would then see a stray entry.
    EXPECT_EQ(entriesOf(runtime), std::vector<std::string>{"zolvi-base"});
    EXPECT_EQ(entriesOf(root).size(), 1u);  // run only
    // A pipe takes two entries in the directory, so the four names give eight.
    EXPECT_EQ(entriesOf(runtime + "/zolvi-base").size(), 2 * names.size());
    for (const std::string& name : names) EXPECT_TRUE(NamedPipe::Destroy(name));
    EXPECT_EQ(entriesOf(runtime + "/zolvi-base"), std::vector<std::string>{});
}

TEST_F(IpcPlatformTest, FailedSystemCallsOfPipesAreReportedAndLeaveNothing) {
    std::string runtime = useRuntimeDirectory();
    test::LogCapture log;
    FailNextIpcCall(IpcCall::kBind, EACCES);
    EXPECT_FALSE(NamedPipe::Create("bind"));
    EXPECT_TRUE(contains(log.lines(), "WARN: Could not create named pipe 'bind'"));
    EXPECT_EQ(entriesOf(runtime + "/zolvi-base"), std::vector<std::string>{});
    ASSERT_TRUE(NamedPipe::Create("bind"));  // the name was given back

    ref_ptr<NamedPipe> pipe = new NamedPipe;
    // The pipe exists by now, so opening the server end gets as far as the accept that is to fail.
    FailNextIpcCall(IpcCall::kAccept, EMFILE);
    EXPECT_FALSE(pipe->open("bind", true));
    EXPECT_TRUE(contains(log.lines(), "WARN: Could not connect named pipe 'bind'"));
    EXPECT_TRUE(NamedPipe::Destroy("bind"));

    FailNextIpcCall(IpcCall::kConnect, ECONNREFUSED);
    EXPECT_FALSE(pipe->open("elsewhere", true));
    EXPECT_TRUE(
        contains(log.lines(), "WARN: The pipe 'elsewhere' doesn't exists. Could not open."));

    ::rmdir((runtime + "/zolvi-base").c_str());
    // The directory has just been removed, which works because destroying the pipe left it empty.
    // If it still existed, there would be no need to create it and the armed failure would not be
    // met.
    FailNextIpcCall(IpcCall::kCreateDirectory, ENOSPC);
    EXPECT_FALSE(NamedPipe::Create("nodir"));
    EXPECT_TRUE(contains(log.lines(), "WARN: Could not create named pipe 'nodir'"));
}

TEST_F(IpcPlatformTest, FailedTransfersAreReportedWithTheCountSoFar) {
    useRuntimeDirectory();
    ASSERT_TRUE(NamedPipe::Create("transfer"));
    // Made before the fork so that both processes hold the same pipe.
    test::HandShake done;
    // The child is a separate process, so it reports through its exit code: a number from 1 to 5
    // names the step that went wrong, 0 means all went well.
    test::ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open("transfer", false)) return 1;
        char c[2];
        if (pipe->read(c, 1) != 1) return 2;
        test::LogCapture log;
        // Armed after the fork, in the child's own memory, so the server's calls are not affected.
        FailNextIpcCall(IpcCall::kReceive, EIO);
        if (pipe->read(c, 1) != 0) return 3;
        if (!contains(log.lines(), "WARN: Error while reading from pipe 'transfer'")) return 4;
        // Keeps the child's end of the pipe open until the parent has finished its own failing
        // write.
        return done.receive() == '!' ? 0 : 5;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open("transfer", true));
    EXPECT_EQ(server->write("a", 1), 1u);
    {
        test::LogCapture log;
        FailNextIpcCall(IpcCall::kSend, ENOBUFS);
        EXPECT_EQ(server->write("b", 1), 0u);
        EXPECT_TRUE(contains(log.lines(), "WARN: Error while writing to pipe 'transfer'"));
    }
    done.send();
    EXPECT_EQ(client.wait(), 0);
    server->close();
    EXPECT_TRUE(NamedPipe::Destroy("transfer"));
}

// The errno of a failed system call is the code in Error, whichever line
// the failure writes.
TEST_F(IpcPlatformTest, AFailedSystemCallIsTheErrorCode) {
    // The "created" pipe must exist before the cases run, because the accept case opens its server
    // end.
    useRuntimeDirectory();
    ASSERT_TRUE(NamedPipe::Create("created"));
    ref_ptr<NamedPipe> pipe = new NamedPipe;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    const std::string semaphoreName = test::uniqueIpcName("code");
    struct Case {
        const char* what;
        IpcCall call;
        int error;
        // Returns true when the operation failed as intended. It may also do the setup that the
        // failing step needs.
        std::function<bool()> fails;
    };
    // The order matters, as the cases share one semaphore. The opening case fails and leaves the
    // name free, the post case then creates the semaphore for real, and the wait and close cases
    // work on that one.
    const std::vector<Case> cases = {
        {"bind of a new pipe", IpcCall::kBind, EACCES, [] { return !NamedPipe::Create("b"); }},
        {"socket of a new pipe", IpcCall::kSocket, EMFILE, [] { return !NamedPipe::Create("s"); }},
        {"accept of a server end", IpcCall::kAccept, ENFILE,
         [&] { return !pipe->open("created", true); }},
        {"connect of a client end", IpcCall::kConnect, ECONNREFUSED,
         [&] { return !pipe->open("elsewhere", true); }},
        {"opening a semaphore", IpcCall::kSemaphoreOpen, ENOSPC,
         [&] { return !semaphore->create(semaphoreName, 1, true); }},
        {"waking a waiter", IpcCall::kSemaphorePost, EIO,
         [&] { return semaphore->create(semaphoreName, 1, true) && !semaphore->post(); }},
        {"a waiter's sleep", IpcCall::kSemaphoreWait, EFAULT, [&] { return !semaphore->wait(); }},
        {"closing a semaphore", IpcCall::kSemaphoreClose, EBADF,
         [&] { return !semaphore->close(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        // Without this, a code left by the previous case could pass for the one expected here.
        Error::Clear();
        FailNextIpcCall(c.call, c.error);
        EXPECT_TRUE(c.fails());
        // Disarms the call, so that a failure the case did not reach cannot strike a later one.
        FailNextIpcCall(c.call, 0, 0);
        EXPECT_EQ(Error::LastCode(), c.error);
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // The message kept in Error is the last line logged, with its "WARN: " prefix.
        EXPECT_EQ(Error::LastMessage(), lines.back());
    }
    EXPECT_TRUE(NamedPipe::Destroy("created"));
    // The last case made the close fail, yet the semaphore's object must be gone.
    EXPECT_EQ(test::sharedMemoryEntries(semaphoreName), std::set<std::string>());
}

TEST(IpcSemaphoreSeamTest, FailedSystemCallsOfSemaphoresAreReported) {
    const std::string name = test::uniqueIpcName("seam");
    test::LogCapture log;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    FailNextIpcCall(IpcCall::kSemaphoreOpen, ENOSPC);
    EXPECT_FALSE(semaphore->create(name, 1, true));
    // A failed create leaves the object without a name, and the next line shows that the same
    // object and name can be used again.
    EXPECT_EQ(semaphore->getName(), "");
    ASSERT_TRUE(semaphore->create(name, 1, true));

    FailNextIpcCall(IpcCall::kSemaphorePost, EINVAL);
    EXPECT_FALSE(semaphore->post());
    FailNextIpcCall(IpcCall::kSemaphoreWait, EINVAL);
    EXPECT_FALSE(semaphore->wait());
    // Starts as true so that the check after the first timeWait proves the call wrote false.
    bool timedOut = true;
    // The count began at 1. Had the failed wait taken it, this call would time out; had the failed
    // post raised it to 2, the second call would not. Both calls return true, so timedOut tells
    // the outcomes apart.
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));  // the failed calls changed no count
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));
    EXPECT_TRUE(timedOut);

    FailNextIpcCall(IpcCall::kSemaphoreClose, EIO);
    EXPECT_FALSE(semaphore->close(true));
    EXPECT_EQ(semaphore->getName(), "");  // closed all the same
    std::vector<std::string> expected = {
        "WARN: Could not create named semaphore '" + name + "'",
        "WARN: Could not post named semaphore '" + name + "'",
        "WARN: Could not wait named semaphore '" + name + "'",
        "WARN: Could not close named semaphore '" + name + "'",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(test::sharedMemoryEntries(name), std::set<std::string>());
}

TEST(IpcSemaphoreSeamTest, AnObjectUnderOurNameThatOthersCanReachIsRefused) {
    const std::string name = test::uniqueIpcName("squat");
    // Spells out the system name by hand. This works because the unique name has no byte that
    // needs escaping.
    const std::string shared = "/zolvi-sem-" + std::to_string(::geteuid()) + "-" + name;
    int fd = ::shm_open(shared.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The umask could strip bits from the mode given to shm_open, so the wide permissions are set
    // explicitly.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    test::LogCapture log;
    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    EXPECT_FALSE(semaphore->create(name, 0, true));
    std::vector<std::string> expected = {
        "WARN: The semaphore '" + name + "' is not private to this user",
        "WARN: Could not create named semaphore '" + name + "'",
    };
    EXPECT_EQ(log.lines(), expected);
    ::shm_unlink(shared.c_str());
    EXPECT_EQ(test::sharedMemoryEntries(name), std::set<std::string>());
}

// --- Shared segments ----------------------------------------------------------

std::string segmentObjectOf(const std::string& tag) {
    // Expects a tag that needs no escaping. For user id 1000 and tag "x" the result is
    // "/zolvi-shm-1000-%2Ftmp%2Fx", the object behind the file name "/tmp/x".
    return "/zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2F" + tag;
}

TEST(IpcSegmentTest, FailedSystemCallsOfSegmentsAreReportedAndLeaveNothing) {
    const std::string tag = test::uniqueIpcName("seg");
    const std::string filename = "/tmp/" + tag;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    struct Case {
        const char* what;
        IpcCall call;
        int error;
        // The whole expected line, ending in the system's text for the error code.
        std::string line;
    };
    const Case cases[] = {
        {"opening the object", IpcCall::kSegmentOpen, EMFILE,
         "WARN: Could not create SharedMemory. Too many open files"},
        {"giving it its size", IpcCall::kSegmentResize, ENOSPC,
         "WARN: Could not create SharedMemory. No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        FailNextIpcCall(c.call, c.error);
        EXPECT_FALSE(memory->create(64, filename));
        FailNextIpcCall(c.call, 0, 0);
        EXPECT_EQ(Error::LastCode(), c.error);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        // When the resize fails, the object has already been opened, so an empty set here means
        // that create removed it again.
        EXPECT_EQ(test::sharedMemoryEntries(tag), std::set<std::string>());
    }
    // The name was given back.
    ASSERT_TRUE(memory->create(64, filename));
    test::LogCapture log;
    ref_ptr<SharedMemory> attached = new SharedMemory;
    FailNextIpcCall(IpcCall::kSegmentOpen, EMFILE);
    EXPECT_FALSE(attached->attach(filename));
    EXPECT_EQ(Error::LastCode(), EMFILE);
    // A failed release is reported, and lets go all the same.
    FailNextIpcCall(IpcCall::kSegmentClose, EIO);
    EXPECT_FALSE(memory->destroy());
    EXPECT_EQ(Error::LastCode(), EIO);
    // Asking a released segment for its size gives 0 and logs a line of its own, the third one
    // expected below.
    EXPECT_EQ(memory->getSize(), 0u);
    std::vector<std::string> expected = {
        "WARN: Could not attach SharedMemory. Too many open files",
        "WARN: Could not destroy SharedMemory. Input/output error",
        "WARN: SharedMemory not created. Could not getSize.",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(test::sharedMemoryEntries(tag), std::set<std::string>());
}

// An object under the name that nobody holds and that has no size yet is a
// creator's that has not locked it: no remains for an attach, which leaves
// it alone. A create takes the name over without a word (nothing was lost).
TEST(IpcSegmentTest, AnObjectNotYetGivenItsSizeIsNoRemains) {
    const std::string tag = test::uniqueIpcName("making");
    const std::string filename = "/tmp/" + tag;
    const std::string object = segmentObjectOf(tag);
    // A new shared memory object has size zero, and closing the descriptor leaves it without a
    // holder: the state this test needs.
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    test::LogCapture log;
    // Lets the most detailed messages through, so the later check for silence covers them too.
    setNotifyLevel(DEBUG);
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->attach(filename));
    // To the caller, the unfinished object looks as if there were none, although the next check
    // finds it still in place.
    EXPECT_EQ(Error::LastCode(), ENOENT);
    EXPECT_EQ(test::sharedMemoryEntries(tag).size(), 1u);
    // Discards what the attach logged, so the comparison below sees the lines of create alone.
    log.lines();
    ASSERT_TRUE(memory->create(64, filename));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
    EXPECT_TRUE(memory->destroy());
    EXPECT_EQ(test::sharedMemoryEntries(tag), std::set<std::string>());
}

TEST(IpcSegmentTest, SystemNamesAreTheUsersAndFitTheSystem) {
    std::string name;
    ASSERT_EQ(detail::SegmentSystemName("/tmp/a b", &name), 0);
    EXPECT_EQ(name, "/zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2Fa%20b");
    const std::string prefix = "/zolvi-shm-" + std::to_string(::geteuid()) + "-";
    // The longest name that fits one directory entry, and one byte more.
    const std::string longest(NAME_MAX - (prefix.size() - 1), 'x');
    EXPECT_EQ(detail::SegmentSystemName(longest, &name), 0);
    EXPECT_EQ(name.size() - 1, static_cast<size_t>(NAME_MAX));
    EXPECT_EQ(detail::SegmentSystemName(longest + "x", &name), ENAMETOOLONG);
    // The limit applies after escaping: 100 slashes become 300 bytes, which is too long even
    // without the prefix.
    EXPECT_EQ(detail::SegmentSystemName(std::string(100, '/'), &name), ENAMETOOLONG);
}

TEST(IpcQueueSeamTest, FailedSystemCallsOfQueuesAreReportedAndLeaveNothing) {
    const std::string name = test::uniqueIpcName("queue");
    ref_ptr<MessageQueue> queue = new MessageQueue;
    test::LogCapture log;
    FailNextIpcCall(IpcCall::kQueueCreate, ENOSPC);
    EXPECT_FALSE(queue->open(name));
    EXPECT_EQ(Error::LastCode(), ENOSPC);
    EXPECT_EQ(test::sharedMemoryEntries(name), std::set<std::string>());
    // Opening a queue goes through the segment call as well, so a failure armed there must also
    // leave the queue closed.
    FailNextIpcCall(IpcCall::kSegmentOpen, EMFILE);
    EXPECT_FALSE(queue->open(name));
    EXPECT_FALSE(queue->isOpen());
    ASSERT_TRUE(queue->open(name));
    char data[4] = {'d', 'a', 't', 'a'};
    unsigned int size = sizeof data;
    FailNextIpcCall(IpcCall::kQueueSend, EIO);
    EXPECT_FALSE(queue->write(1, data, 4));
    EXPECT_EQ(Error::LastCode(), EIO);
    // Puts one message in the queue, so the failing read below has something it could wrongly
    // take.
    ASSERT_TRUE(queue->write(1, data, 4));
    FailNextIpcCall(IpcCall::kQueueReceive, EFAULT);
    EXPECT_FALSE(queue->read(1, data, size));
    // The failed read must leave the caller's size as it was, because the next read passes it on.
    EXPECT_EQ(size, 4u);
    // Nothing was taken by the failed read.
    EXPECT_TRUE(queue->readNoWait(1, data, size));
    const std::vector<std::string> expected = {
        "WARN: Could not open MessageQueue '" + name + "'. No space left on device",
        "WARN: Could not open MessageQueue '" + name + "'. Too many open files",
        "WARN: Could not write to MessageQueue '" + name + "'. Input/output error",
        "WARN: Could not read from MessageQueue '" + name + "'. Bad address",
    };
    EXPECT_EQ(log.lines(), expected);
    queue->close();
    EXPECT_EQ(test::sharedMemoryEntries(name), std::set<std::string>());
}

TEST(IpcQueueSeamTest, SystemNamesAreTheUsersAndFitTheSystem) {
    std::string name;
    ASSERT_EQ(detail::QueueSystemName("a b/c", &name), 0);
    EXPECT_EQ(name, "/zolvi-mq-" + std::to_string(::geteuid()) + "-a%20b%2Fc");
    const std::string prefix = "/zolvi-mq-" + std::to_string(::geteuid()) + "-";
    // The same sum as for segments with a shorter prefix: for user id 1000 it takes 14 bytes after
    // the slash, which leaves 241 of 255.
    const std::string longest(NAME_MAX - (prefix.size() - 1), 'x');
    EXPECT_EQ(detail::QueueSystemName(longest, &name), 0);
    EXPECT_EQ(detail::QueueSystemName(longest + "x", &name), ENAMETOOLONG);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
