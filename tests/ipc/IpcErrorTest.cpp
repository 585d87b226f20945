// What the interprocess classes leave in Error: the code of each failure,
// the logged line as its message, and nothing changed by a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

using test::ForkedPeer;
using test::HandShake;

// A text shorter than the prefix gives false: compare clamps the length to what the text has, and
// the shorter string then compares unequal. Position 0 is valid even for an empty text, so nothing
// is thrown.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An aggregate, filled by position in the tables below. The two flags come last so that most rows
// can leave them out; a row that wants `prefix` has to spell out `logs` before it, as in `true,
// true`.
struct FailureCase {
    const char* what;
    // The lambdas capture the test's locals by reference, so a table has to be run while those
    // objects are alive. Each test does this by passing it straight to checkFailures.
    std::function<bool()> fail;  // true when the operation failed as it should
    int code;
    std::string line;     // the last line logged, or the message of a silent failure
    bool logs = true;     // false: nothing is logged, the message says why
    bool prefix = false;  // `line` is the beginning (the system's text follows)
};

// Runs each case from a cleared Error and checks result, code and message.
void checkFailures(const std::vector<FailureCase>& cases) {
    // Cases run in table order on objects they share, so a row may depend on the ones above it. An
    // operation that wrongly succeeded would also upset the rows that follow.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each case, so that the last line found below can only come from this case.
        test::LogCapture log;
        // Many cases expect the same EINVAL. Without clearing, the code left by the case before
        // could pass for the result of this one.
        Error::Clear();
        EXPECT_TRUE(c.fail());
        // Taken once and kept: other tests here compare several calls in a row on one capture and
        // expect each to give only the lines logged since the last.
        std::vector<std::string> lines = log.lines();
        EXPECT_EQ(Error::LastCode(), c.code) << Error::LastMessage();
        if (c.logs) {
            // Guards lines.back(), which is undefined on an empty vector. A failed ASSERT returns
            // from this function only: the remaining cases are skipped while the calling test goes
            // on.
            ASSERT_FALSE(lines.empty());
            // Together with the comparison against `line` below, this ties three things to one
            // text: the expected line, the logged line and the recorded message.
            EXPECT_EQ(Error::LastMessage(), lines.back());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
        if (c.prefix) {
            EXPECT_TRUE(startsWith(Error::LastMessage(), c.line)) << Error::LastMessage();
            // The system's text has to follow the prefix, so a message that stops right after it
            // fails here.
            EXPECT_GT(Error::LastMessage().size(), c.line.size());
        } else {
            EXPECT_EQ(Error::LastMessage(), c.line);
        }
    }
}

// `closed` is used for every operation on an object and must stay unopened throughout. The refused
// open in the first row therefore has to leave it closed, or the write and read rows would fail
// with other messages.
TEST(IpcErrorTest, NamedPipeFailuresWithinOneProcess) {
    ref_ptr<NamedPipe> closed = new NamedPipe;
    // Registered before the table runs, so that the row creating the same name again finds it
    // taken by this very process.
    const std::string created = test::uniqueIpcName("err");
    ASSERT_TRUE(NamedPipe::Create(created));
    const std::string missing = test::uniqueIpcName("missing");
    // Linux allows 255 bytes in one file name, and 400 is well past that. Opening such a pipe logs
    // the same sentence as opening a missing one, so only the code, ENAMETOOLONG instead of
    // ENOENT, tells the two apart.
    const std::string tooLong(400, 'n');
    char byte = 0;
    checkFailures({
        {"open without a name", [&] { return !closed->open("", true); }, EINVAL,
         "WARN: Could not open a named pipe without a filename"},
        {"write while closed", [&] { return closed->write("x", 1) == 0; }, EINVAL,
         "WARN: Could not write. Named pipe not opened"},
        {"read while closed", [&] { return closed->read(&byte, 1) == 0; }, EINVAL,
         "WARN: Could not read. Named pipe not opened"},
        {"open of a pipe nobody created", [&] { return !closed->open(missing, false); }, ENOENT,
         "WARN: The pipe '" + missing + "' doesn't exists. Could not open."},
        {"create of a name created here", [&] { return !NamedPipe::Create(created); }, EADDRINUSE,
         "WARN: The pipe '" + created + "' already exists. Could not create."},
        {"destroy of an unknown name", [&] { return !NamedPipe::Destroy(missing); }, ENOENT,
         "WARN: The pipe '" + missing + "' doesn't exists. Could not destroy."},
        {"create of a name too long", [&] { return !NamedPipe::Create(tooLong); }, ENAMETOOLONG,
         "WARN: Could not create named pipe '" + tooLong + "'"},
        {"open of a name too long", [&] { return !closed->open(tooLong, true); }, ENAMETOOLONG,
         "WARN: The pipe '" + tooLong + "' doesn't exists. Could not open."},
    });
    // Succeeds only if the refused second Create left the first registration in place.
    EXPECT_TRUE(NamedPipe::Destroy(created));
}

// The peer holds one name and is the reading client of another, while this process is the writing
// end. Handshakes fix the order: the first table runs while the client is connected, the second
// after it has closed its end.
TEST(IpcErrorTest, NamedPipeFailuresWithAPeer) {
    const std::string name = test::uniqueIpcName("peer");
    // Created in the peer, never here, so that Create fails against another process. Its message
    // differs from the one for a name this process created itself, though both give EADDRINUSE.
    const std::string held = test::uniqueIpcName("held");
    // Made before the fork, so the name exists by the time the peer opens it.
    ASSERT_TRUE(NamedPipe::Create(name));
    HandShake connected, leave, closedEnd, heldByPeer, releaseHeld;
    ForkedPeer peer([&] {
        // Each step of the peer returns its own number, and the comparison with 0 at the end of
        // the test prints the step that failed.
        if (!NamedPipe::Create(held)) return 1;
        // Sent before the peer opens the pipe, because the parent waits for this signal before it
        // opens its own end. Sent after open, it could leave the two waiting for each other.
        heldByPeer.send();
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, false)) return 2;
        connected.send();
        if (leave.receive() != '!') return 3;
        pipe->close();  // the server's transfers fail from here on
        closedEnd.send();
        // The peer keeps `held` until told otherwise, since the parent's attempt to create that
        // name must meet a living holder.
        if (releaseHeld.receive() != '!') return 4;
        return NamedPipe::Destroy(held) ? 0 : 5;
    });
    ASSERT_EQ(heldByPeer.receive(), '!');
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, true));
    ASSERT_EQ(connected.receive(), '!');
    ref_ptr<NamedPipe> second = new NamedPipe;
    char byte = 0;
    // These rows need the client still connected, which is why `leave` is sent only afterwards.
    // The read is refused for its direction, and the extra server end is refused because the pipe
    // already has one.
    checkFailures({
        {"read on a writing end", [&] { return server->read(&byte, 1) == 0; }, EINVAL,
         "WARN: Could not read. Named pipe is for WRITE ONLY."},
        {"a second server end", [&] { return !second->open(name, false); }, EBUSY,
         "WARN: Could not connect named pipe '" + name + "'"},
        {"create of a name another process holds", [&] { return !NamedPipe::Create(held); },
         EADDRINUSE, "WARN: Could not create named pipe '" + held + "'"},
    });
    leave.send();
    // Written only once the client's end is closed: data that reached it
    // before it closed would make the close a reset (ECONNRESET).
    ASSERT_EQ(closedEnd.receive(), '!');
    // 1 << 16 is 65536 bytes for each write.
    std::vector<char> block(1 << 16, 'w');
    checkFailures({
        {"write to a client that is gone",
         [&] {
             // It is not fixed which write notices that the client is gone, so up to 1000 are
             // tried. The loop stops at the first short count, and Error then still describes that
             // write. If all 1000 went through, the case returns false and is reported.
             for (int i = 0; i < 1000; ++i) {
                 if (server->write(block.data(), static_cast<unsigned int>(block.size())) <
                     block.size())
                     return true;
             }
             return false;
         },
         EPIPE, "WARN: Error while writing to pipe '" + name + "'"},
    });
    server->close();
    // Has to come before wait(): until it arrives, the peer sits in releaseHeld.receive() and does
    // not exit.
    releaseHeld.send();
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_TRUE(NamedPipe::Destroy(name));
}

// Here the peer is the writing end and this process reads. The peer writes nothing, so the read
// can only meet the end of the connection.
TEST(IpcErrorTest, ReadingFromAPipeWhoseWriterIsGone) {
    const std::string name = test::uniqueIpcName("eof");
    ASSERT_TRUE(NamedPipe::Create(name));
    ForkedPeer peer([&] {
        // Keeps the warning of the refused read below out of the test's output.
        test::LogCapture quiet;
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(name, true)) return 1;
        if (pipe->read(nullptr, 0) != 0) return 2;
        // A reading end is the wrong direction, and the failure says so.
        return Error::LastCode() == EINVAL ? 0 : 3;
    });
    ref_ptr<NamedPipe> server = new NamedPipe;
    ASSERT_TRUE(server->open(name, false));
    // The peer's exit is awaited before reading, so its end is certainly closed and the read does
    // not wait for data.
    EXPECT_EQ(peer.wait(), 0);
    char byte = 0;
    // The writer's leaving is a failure with ECONNRESET, not a quiet read of zero bytes. The
    // object is still open afterwards, which lets the second row reach the check of the direction.
    checkFailures({
        {"read after the writer closed", [&] { return server->read(&byte, 1) == 0; }, ECONNRESET,
         "WARN: Error while reading from pipe '" + name + "'"},
        {"write on a reading end", [&] { return server->write("x", 1) == 0; }, EINVAL,
         "WARN: Could not write. Named pipe is for READ ONLY."},
    });
    server->close();
    EXPECT_TRUE(NamedPipe::Destroy(name));
}

// `closed` meets the refusals of an unopened semaphore and `full` those of an open one. Each
// refused create or open has to leave `closed` as it was, or the post and wait rows would not
// report "Not created".
TEST(IpcErrorTest, NamedSemaphoreFailures) {
    ref_ptr<NamedSemaphore> closed = new NamedSemaphore;
    ref_ptr<NamedSemaphore> full = new NamedSemaphore;
    const std::string fullName = test::uniqueIpcName("full");
    // Starts at the maximum itself: 8192 is accepted where 8193 is refused in the table. A single
    // post then overflows, with no need to count up first.
    ASSERT_TRUE(full->create(fullName, 8192, true));
    const std::string missing = test::uniqueIpcName("missing");
    // No semaphore of this name is ever made. Opening it through `full` still gives EINVAL and not
    // ENOENT, so the check for an object already open comes before any look at the name.
    const std::string other = test::uniqueIpcName("other");
    const std::string tooLong(300, 's');
    // Only there to be passed along. A false result from timeWait means failure, while a time-out
    // returns true and sets this flag.
    bool timedOut = false;
    checkFailures({
        {"create without a name", [&] { return !closed->create("", 0, true); }, EINVAL,
         "WARN: Could not create named semaphore wihtout a name"},
        {"open without a name", [&] { return !closed->open(""); }, EINVAL,
         "WARN: Could not open named semaphore wihtout a name"},
        {"create above the maximum", [&] { return !closed->create(other, 8193, true); }, EINVAL,
         "WARN: Could not create named semaphore with initial value 8193 (max=8192)"},
        {"post while closed", [&] { return !closed->post(); }, EINVAL,
         "WARN: Could not post named semaphore. Not created"},
        {"wait while closed", [&] { return !closed->wait(); }, EINVAL,
         "WARN: Could not wait named semaphore. Not created"},
        {"timeWait while closed", [&] { return !closed->timeWait(0, timedOut); }, EINVAL,
         "WARN: Could not wait named semaphore. Not created"},
        {"open of a name nobody created", [&] { return !closed->open(missing); }, ENOENT,
         "WARN: Could not open named semaphore '" + missing + "'"},
        {"create of a name too long", [&] { return !closed->create(tooLong, 0, true); },
         ENAMETOOLONG, "WARN: Could not create named semaphore '" + tooLong + "'"},
        {"post at the maximum", [&] { return !full->post(); }, EOVERFLOW,
         "WARN: Could not post named semaphore '" + fullName + "'"},
        {"create while open", [&] { return !full->create(other, 0, true); }, EINVAL,
         "WARN: Could not create named semaphore '" + other + "'. Already created as '" + fullName +
             "'"},
        {"open while open", [&] { return !full->open(other); }, EINVAL,
         "WARN: Could not open named semaphore '" + other + "'. Already created/opened as '" +
             fullName + "'"},
    });
    EXPECT_TRUE(full->close(true));
}

// `empty` never gets a block and `held` keeps one during the whole table. Had any earlier row
// given `empty` a block, the later creates and attaches would fail with "already created" instead
// of their own errors.
TEST(IpcErrorTest, SharedMemoryFailures) {
    const std::string filename = "/tmp/" + test::uniqueIpcName("shm");
    ref_ptr<SharedMemory> empty = new SharedMemory;
    ref_ptr<SharedMemory> held = new SharedMemory;
    ASSERT_TRUE(held->create(64, filename));
    // The remains of a block whose holders are all gone: its object, which
    // nobody holds.
    const std::string dead = filename + "-dead";
    // Builds by hand the object name that belongs to the file name, in which each slash becomes
    // %2F. For user 1000, "/tmp/a-dead" gives "/zolvi-shm-1000-%2Ftmp%2Fa-dead".
    const std::string deadObject = "/zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2F" +
                                   dead.substr(std::strlen("/tmp/"));
    // O_EXCL makes this fail if the object exists already, so what the table finds is the one made
    // here.
    const int deadFd = ::shm_open(deadObject.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(deadFd, 0);
    // The object gets the same 64 bytes as the block above, and its descriptor is then closed so
    // that this process does not hold it either.
    ASSERT_EQ(::ftruncate(deadFd, 64), 0);
    ::close(deadFd);
    // Only the last part of the path is too long; the directory exists.
    const std::string tooLong = "/tmp/" + std::string(300, 'n');
    // Three rows depart from the common form. Destroying an empty object records its message
    // without logging it, attaching to an unknown block is compared by its beginning only, and
    // attaching to abandoned remains gives EOWNERDEAD so that a caller can tell them from a block
    // that never was.
    checkFailures({
        {"create of size 0", [&] { return !empty->create(0, filename + "-0"); }, EINVAL,
         "WARN: Could not create shared memory with size=0"},
        {"create without a name", [&] { return !empty->create(64, ""); }, EINVAL,
         "WARN: Could not create shared memory without a filename"},
        {"attach without a name", [&] { return !empty->attach(""); }, EINVAL,
         "WARN: Could not attach shared memory without a filename"},
        {"getSize while empty", [&] { return empty->getSize() == 0; }, EINVAL,
         "WARN: SharedMemory not created. Could not getSize."},
        {"getBaseAddress while empty", [&] { return empty->getBaseAddress() == nullptr; }, EINVAL,
         "WARN: SharedMemory not created. Could not getBaseAddress."},
        {"destroy while empty", [&] { return !empty->destroy(); }, EINVAL,
         "WARN: SharedMemory not created. Could not destroy.", false},
        {"attach of a block nobody created", [&] { return !empty->attach(filename + "-none"); },
         ENOENT, "WARN: Could not attach SharedMemory. ", true, true},
        {"create while holding a block", [&] { return !held->create(64, filename + "-2"); }, EINVAL,
         "WARN: SharedMemory is already created. Could not create"},
        {"attach while holding a block", [&] { return !held->attach(filename); }, EINVAL,
         "WARN: SharedMemory is already created. Could not attach"},
        {"create of a block a live holder holds", [&] { return !empty->create(64, filename); },
         EEXIST, "WARN: Could not create SharedMemory. File exists"},
        {"attach of a block whose holders are all gone", [&] { return !empty->attach(dead); },
         EOWNERDEAD,
         "WARN: Could not attach SharedMemory. The block '" + dead +
             "' was left by holders that are all gone"},
        {"create with a file name too long", [&] { return !empty->create(64, tooLong); },
         ENAMETOOLONG, "WARN: Could not create SharedMemory. File name too long"},
        {"attach with a file name too long", [&] { return !empty->attach(tooLong); },
         ENAMETOOLONG, "WARN: Could not attach SharedMemory. File name too long"},
    });
    EXPECT_TRUE(held->destroy());
    // The search leaves off "/tmp/" because slashes are escaped in the object names. It also
    // matches the "-dead" object, which the test never unlinks: the attach refused with EOWNERDEAD
    // has to have removed it.
    EXPECT_EQ(test::sharedMemoryEntries(filename.substr(std::strlen("/tmp/"))),
              std::set<std::string>());
}

// `closed` stays unopened for the rows about that state, while `queue` is open and gets the bad
// arguments.
TEST(IpcErrorTest, MessageQueueFailures) {
    const std::string name = test::uniqueIpcName("mq");
    ref_ptr<MessageQueue> closed = new MessageQueue;
    ref_ptr<MessageQueue> queue = new MessageQueue;
    ASSERT_TRUE(queue->open(name));
    char data[4] = {};
    unsigned int size = sizeof data;
    // One byte above the maximum, so the buffer really holds the 8193 bytes that the refused write
    // is told about.
    std::vector<char> large(MessageQueue::MAX_MESSAGE_SIZE + 1);
    const std::string tooLong(300, 'n');
    const std::string q = "MessageQueue '" + name + "'";
    checkFailures({
        {"write while closed", [&] { return !closed->write(1, data, 1); }, EINVAL,
         "WARN: MessageQueue not opened. Could not write."},
        {"read while closed", [&] { return !closed->read(1, data, size); }, EINVAL,
         "WARN: MessageQueue not opened. Could not read."},
        {"readNoWait while closed", [&] { return !closed->readNoWait(1, data, size); }, EINVAL,
         "WARN: MessageQueue not opened. Could not read."},
        {"run while closed",
         [&] {
             // run() returns nothing, so the lambda reports true by itself and the case is judged
             // by the code and message alone.
             closed->run();
             return true;
         },
         EINVAL, "WARN: MessageQueue not opened. Could not run."},
        {"open without a name", [&] { return !closed->open(""); }, EINVAL,
         "WARN: Could not open a message queue without a name"},
        {"open with a name too long", [&] { return !closed->open(tooLong); }, ENAMETOOLONG,
         "WARN: Could not open MessageQueue '" + tooLong + "'. File name too long"},
        {"open while open", [&] { return !queue->open("other"); }, EINVAL,
         "WARN: " + q + " is already open. Could not open 'other'"},
        {"write of type 0", [&] { return !queue->write(0, data, 1); }, EINVAL,
         "WARN: Could not write to " + q + ". Invalid type 0"},
        {"write from null", [&] { return !queue->write(1, nullptr, 1); }, EINVAL,
         "WARN: Could not write to " + q + " from a null buffer"},
        {"write above the largest message",
         [&] { return !queue->write(1, large.data(), MessageQueue::MAX_MESSAGE_SIZE + 1); },
         EMSGSIZE,
         "WARN: Could not write to " + q + ". 8193 bytes are more than the largest message, 8192"},
        {"read of a negative type", [&] { return !queue->read(-1, data, size); }, EINVAL,
         "WARN: Could not read from " + q + ". Invalid type -1"},
        {"readNoWait of an empty queue", [&] { return !queue->readNoWait(2, data, size); }, EAGAIN,
         "WARN: " + q + " has no message of type 2", false},
        {"readNoWait into a buffer too small",
         [&] {
             // Uses a size of its own because the call overwrites it: 2 goes in, and 4, the length
             // needed, comes out. The write comes first in the && chain, so a failure to queue the
             // message fails the case too.
             unsigned int small = 2;
             return queue->write(3, data, 4) && !queue->readNoWait(3, data, small) && small == 4;
         },
         EMSGSIZE, "WARN: Could not read from " + q + ". The message of 4 bytes does not fit in 2"},
        {"a listener of a negative type",
         [&] {
             // The type is fixed when a listener is built, so a negative one can only be refused
             // when it is handed to the queue. setListener returns nothing, hence the plain true
             // below.
             struct Negative : MessageQueue::Listener {
                 Negative() : Listener(-1) {}
                 void onMessage(int, void*, unsigned int) override {}
             };
             ref_ptr<Negative> listener = new Negative;
             queue->setListener(listener.get());
             return true;
         },
         EINVAL, "WARN: Could not set the listener of MessageQueue. Invalid type -1"},
    });
    // The 4-byte message of type 3 is still queued here. Closing the only holder removes the queue
    // all the same, as the next check shows.
    queue->close();
    EXPECT_EQ(test::sharedMemoryEntries(name), std::set<std::string>());
}

// A failure recorded before, then only operations that succeed (some of
// them with a false result or a warning of their own, by rule).
TEST(IpcErrorTest, SuccessLeavesErrorAsItWas) {
    test::LogCapture log;
    const std::string pipeName = test::uniqueIpcName("ok");
    const std::string other = test::uniqueIpcName("ok2");
    const std::string semaphoreName = test::uniqueIpcName("ok");
    const std::string filename = "/tmp/" + test::uniqueIpcName("ok-shm");
    ASSERT_TRUE(NamedPipe::Create(pipeName));
    ASSERT_TRUE(NamedPipe::Create(other));
    ForkedPeer client([&] {
        ref_ptr<NamedPipe> pipe = new NamedPipe;
        if (!pipe->open(pipeName, false)) return 1;
        // Drops whatever was recorded before the fork or by the open, so that the EINVAL checked
        // at the end can only come from the failure provoked next.
        Error::Clear();
        ref_ptr<NamedPipe> missing = new NamedPipe;
        // The result is ignored: this open without a name is made to fail just to leave EINVAL
        // behind.
        missing->open("", false);
        // Reattaching warns, and is no failure.
        if (!pipe->open(other, false)) return 2;
        char byte = 0;
        // Only the second pipe is ever written to, so receiving 'o' shows that the object really
        // moved over to it.
        if (pipe->read(&byte, 1) != 1 || byte != 'o') return 3;
        pipe->close();
        return Error::LastCode() == EINVAL ? 0 : 4;
    });
    ref_ptr<NamedPipe> first = new NamedPipe;
    ref_ptr<NamedPipe> second = new NamedPipe;
    // Opened in the same order as in the client, first `pipeName` and then `other`, so that the
    // two sides meet on one pipe at a time.
    ASSERT_TRUE(first->open(pipeName, true));
    ASSERT_TRUE(second->open(other, true));

    ref_ptr<NamedPipe> unopened = new NamedPipe;
    // From here on Error is never cleared again. One failure is recorded and its message kept, and
    // both have to be found unchanged after everything below.
    Error::Clear();
    EXPECT_FALSE(unopened->open("", true));
    const std::string before = Error::LastMessage();
    ASSERT_EQ(Error::LastCode(), EINVAL);

    EXPECT_EQ(second->write("o", 1), 1u);
    EXPECT_TRUE(second->close());
    EXPECT_TRUE(first->close());
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(NamedPipe::Destroy(pipeName));
    EXPECT_TRUE(NamedPipe::Destroy(other));

    ref_ptr<NamedSemaphore> semaphore = new NamedSemaphore;
    ref_ptr<NamedSemaphore> opener = new NamedSemaphore;
    bool timedOut = false;
    // Starts at 0, so the wait of zero length has nothing to take and reports a time-out.
    EXPECT_TRUE(semaphore->create(semaphoreName, 0, true));
    EXPECT_TRUE(opener->open(semaphoreName));
    EXPECT_TRUE(semaphore->timeWait(0, timedOut));  // a time-out is a success
    EXPECT_TRUE(timedOut);
    // Raises the count from 0 to 1 through one object, and the other takes it back to 0: both work
    // on the same semaphore.
    EXPECT_TRUE(opener->post());
    EXPECT_TRUE(semaphore->wait());
    EXPECT_TRUE(opener->close(true));
    EXPECT_TRUE(semaphore->close(true));
    EXPECT_TRUE(semaphore->close(true));  // closed already: true

    ref_ptr<SharedMemory> creator = new SharedMemory;
    ref_ptr<SharedMemory> attached = new SharedMemory;
    EXPECT_TRUE(creator->create(128, filename));
    EXPECT_TRUE(attached->attach(filename));
    EXPECT_EQ(attached->getSize(), 128u);
    EXPECT_NE(attached->getBaseAddress(), nullptr);
    EXPECT_FALSE(attached->destroy());  // detached: false by rule, no failure
    EXPECT_TRUE(creator->destroy());
    // The creator lets go first: the block stays for the attached one.
    EXPECT_TRUE(creator->create(128, filename));
    // The same name works again, so the block of the first round was really gone.
    EXPECT_TRUE(attached->attach(filename));
    EXPECT_TRUE(creator->destroy());
    EXPECT_EQ(attached->getSize(), 128u);
    EXPECT_FALSE(attached->destroy());
    // Remains that nobody holds are replaced by a create, which succeeds.
    const std::string left = filename + "-left";
    // Remains made by hand, under the escaped name that belongs to `left`. A create takes their
    // place, whereas an attach to such remains is a failure.
    const std::string leftObject = "/zolvi-shm-" + std::to_string(::geteuid()) + "-%2Ftmp%2F" +
                                   left.substr(std::strlen("/tmp/"));
    const int leftFd = ::shm_open(leftObject.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(leftFd, 0);
    ASSERT_EQ(::ftruncate(leftFd, 64), 0);
    ::close(leftFd);
    EXPECT_TRUE(creator->create(64, left));
    EXPECT_TRUE(creator->destroy());
    // Covers both names used above, since the second is the first with a suffix. The block that
    // outlived its creator is gone too, although the attached object's destroy() returned false.
    EXPECT_EQ(test::sharedMemoryEntries(filename.substr(std::strlen("/tmp/"))),
              std::set<std::string>());

    ref_ptr<MessageQueue> queue = new MessageQueue;
    ref_ptr<MessageQueue> peer = new MessageQueue;
    const std::string queueName = test::uniqueIpcName("ok-mq");
    EXPECT_TRUE(queue->open(queueName));
    EXPECT_TRUE(peer->open(queueName));
    char message[8] = "hello";
    unsigned int size = sizeof message;
    EXPECT_TRUE(peer->write(1, message, 5));
    // Type 0 takes a message of any type. `size` goes in as 8, the room in the buffer, and comes
    // back as the length of the message.
    EXPECT_TRUE(queue->read(0, message, size));
    peer->close();
    queue->close();
    queue->close();  // closed already: nothing happens

    // Code and message are both compared: a later EINVAL with another text would pass the first
    // check and fail the second.
    EXPECT_EQ(Error::LastCode(), EINVAL);
    EXPECT_EQ(Error::LastMessage(), before);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
