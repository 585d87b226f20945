// NamedPipe.cpp: pipe ends over the platform's pipe operations
// (ipc_platform.h) and the process-wide registry of created pipes.
//
// The registry maps each name this process created to its PipeServer: the
// listening end and the bookkeeping of the one server end that may be open
// on it. A server end keeps its PipeServer alive, so Destroy never closes a
// descriptor under a thread that still uses it: it only shuts the
// connection and the listener down (which wakes such a thread) and removes
// the name; the descriptors go with the last reference.
//
// A forked child inherits the registry but did not create its pipes: the
// entries of another process are invisible to it and are dropped without
// touching the system objects, which still belong to their creator.
#include "zolvi/base/NamedPipe.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include "core/descriptor.h"
#include "core/report.h"
#include "ipc/ipc_platform.h"
#include "ipc/ipc_report.h"
#include "zolvi/base/Mutex.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace detail {

class PipeServer {
  public:
    explicit PipeServer(PipeServerFiles&& files) noexcept
        : _files(std::move(files)), _creator(::getpid()) {}
    ~PipeServer() {
        if (createdHere()) RemovePipeServer(&_files);
        ClosePipeListener(&_files);
    }

    // False in a forked child, which holds a copy of its parent's entry.
    bool createdHere() const { return _creator == ::getpid(); }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    int listener() const { return _files.listenFd; }
    const std::atomic<bool>* destroyedFlag() const { return &_destroyed; }
    bool destroyed() const { return _destroyed.load(std::memory_order_acquire); }

    // Claims the one server end; false when one is open already or the
    // pipe is gone.
    bool claimServerEnd() {
        std::lock_guard<std::mutex> guard(_lock);
        if (_serverEndOpen || destroyed()) return false;
        _serverEndOpen = true;
        return true;
    }
    // Records the connection of the claimed server end; false (and the
    // claim given back) when the pipe was destroyed meanwhile.
    bool connected(int fd) {
        std::lock_guard<std::mutex> guard(_lock);
        if (destroyed()) {
            _serverEndOpen = false;
            return false;
        }
        _connectedFd = fd;
        return true;
    }
    void releaseServerEnd() {
        std::lock_guard<std::mutex> guard(_lock);
        _connectedFd = -1;
        _serverEndOpen = false;
    }

    // Under the registry lock: drops the client, wakes a waiting server end
    // and gives the name back to the system.
    void destroy() {
        if (!createdHere()) return;
        _destroyed.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> guard(_lock);
            ShutdownConnection(_connectedFd);
        }
        RemovePipeServer(&_files);
    }

  private:
    PipeServerFiles _files;
    const pid_t _creator;
    std::atomic<bool> _destroyed{false};
    std::mutex _lock;  // guards the two fields below
    int _connectedFd = -1;
    bool _serverEndOpen = false;
};

// One open end, shared by the copies of a NamedPipe.
class PipeEnd {
  public:
    PipeEnd(const std::string& name, bool forWriting, int fd, std::shared_ptr<PipeServer> server)
        : _name(name), _forWriting(forWriting), _fd(fd), _server(std::move(server)) {}
    ~PipeEnd() { close(); }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    bool isOpen() const { return _fd >= 0; }
    bool forWriting() const { return _forWriting; }
    int fd() const { return _fd; }
    const std::string& name() const { return _name; }

    void close() {
        if (_fd < 0) return;
        if (_server) {
            // Like a flush of the server end: the client gets everything
            // written before it is dropped.
            if (!_server->destroyed()) WaitUntilPeerHasRead(_fd, _server->destroyedFlag());
            _server->releaseServerEnd();
            _server.reset();
        }
        CloseDescriptor(_fd);
        _fd = -1;
        _name.clear();
        _forWriting = false;
    }

  private:
    std::string _name;
    bool _forWriting;
    int _fd;
    std::shared_ptr<PipeServer> _server;
};

}  // namespace detail

namespace {

// Made when the library is loaded and released at unload. Unloading takes
// back the names this process still holds, as the end of the process would.
class PipeRegistry {
  public:
    PipeRegistry() : mutex(new Mutex) {}
    ~PipeRegistry();

    ref_ptr<Mutex> mutex;
    std::map<std::string, std::shared_ptr<detail::PipeServer>> pipes;
};

std::atomic<bool> g_registryGone{false};

PipeRegistry* registry() {
    static PipeRegistry instance;
    return g_registryGone.load(std::memory_order_acquire) ? nullptr : &instance;
}

PipeRegistry::~PipeRegistry() {
    g_registryGone.store(true, std::memory_order_release);
    ScopedLock lock(mutex);
    for (auto& entry : pipes) entry.second->destroy();
    pipes.clear();
}

// Constructs the registry while the library loads, before client code runs.
[[maybe_unused]] const bool g_registryAtLoad = registry() != nullptr;

std::shared_ptr<detail::PipeServer> findServer(const std::string& name) {
    PipeRegistry* pipes = registry();
    if (!pipes) return nullptr;
    ScopedLock lock(pipes->mutex);
    auto it = pipes->pipes.find(name);
    if (it == pipes->pipes.end()) return nullptr;
    if (!it->second->createdHere()) {
        pipes->pipes.erase(it);
        return nullptr;
    }
    return it->second;
}

// The warning that says why a name was refused, before the line of the
// operation itself.
void warnAboutName(const std::string& name, int error) noexcept {
    if (error == ENAMETOOLONG) {
        detail::reportIpcFailure(error, "WARN: The pipe name '", name,
                                 "' is too long for this system");
    } else if (error == EPERM) {
        detail::reportFailure(WARN, error,
                              "WARN: The directory of named pipes is not private to this user");
    }
}

void reportOpenOutOfMemory(const std::string& name) noexcept {
    detail::reportIpcFailure(ENOMEM, "WARN: Could not open named pipe '", name, "': out of memory");
}

// Enters a pipe just made into the registry; ENOMEM when memory runs out,
// and then the pipe is given back to the system.
int registerServer(PipeRegistry* pipes, const std::string& name,
                   detail::PipeServerFiles* files) noexcept {
    std::shared_ptr<detail::PipeServer> server;
    try {
        server = std::make_shared<detail::PipeServer>(std::move(*files));
    } catch (const std::bad_alloc&) {
        // Nothing was constructed: the files are still ours.
        detail::RemovePipeServer(files);
        detail::ClosePipeListener(files);
        return ENOMEM;
    }
    try {
        ScopedLock lock(pipes->mutex);
        pipes->pipes[name] = std::move(server);
    } catch (const std::bad_alloc&) {
        // `server` still holds the pipe; its destructor gives it back.
        return ENOMEM;
    }
    return 0;
}

// Opens the server end of a pipe this process created: waits for a client.
bool openServerEnd(const std::string& name, bool forWriting,
                   const std::shared_ptr<detail::PipeServer>& server,
                   std::shared_ptr<detail::PipeEnd>* end) noexcept {
    int error = EBUSY;  // another server end is open
    if (server->claimServerEnd()) {
        // The registry lock is not held while waiting for a client, so the
        // process's other pipes go on meanwhile.
        int fd = -1;
        error = detail::AcceptPipeClient(server->listener(), &fd);
        if (error != 0) {
            server->releaseServerEnd();
        } else if (!server->connected(fd)) {
            detail::CloseDescriptor(fd);
            error = ENOENT;
        } else {
            try {
                *end = std::make_shared<detail::PipeEnd>(name, forWriting, fd, server);
                return true;
            } catch (const std::bad_alloc&) {
                server->releaseServerEnd();
                detail::CloseDescriptor(fd);
                reportOpenOutOfMemory(name);
                return false;
            }
        }
    }
    // A pipe destroyed before or while the end waited is gone, whatever the
    // wait answered.
    if (server->destroyed()) error = ENOENT;
    detail::reportIpcFailure(error, "WARN: Could not connect named pipe '", name, "'");
    return false;
}

const std::string kNoName;

}  // namespace

NamedPipe::NamedPipe() = default;

NamedPipe::NamedPipe(const NamedPipe& other)
    : Referenced(other), Archive(other), _end(other._end) {}

NamedPipe& NamedPipe::operator=(const NamedPipe& other) {
    Referenced::operator=(other);
    _end = other._end;
    return *this;
}

NamedPipe::~NamedPipe() = default;

bool NamedPipe::Create(const std::string& name) {
    PipeRegistry* pipes = registry();
    if (findServer(name)) {
        detail::reportIpcFailure(EADDRINUSE, "WARN: The pipe '", name,
                                 "' already exists. Could not create.");
        return false;
    }
    detail::PipeServerFiles files;
    int error = pipes ? detail::CreatePipeServer(name, &files) : EINVAL;
    if (error == 0) error = registerServer(pipes, name, &files);
    if (error != 0) {
        warnAboutName(name, error);
        detail::reportIpcFailure(error, "WARN: Could not create named pipe '", name, "'");
        return false;
    }
    return true;
}

bool NamedPipe::Destroy(const std::string& name) {
    PipeRegistry* pipes = registry();
    if (pipes) {
        ScopedLock lock(pipes->mutex);
        auto it = pipes->pipes.find(name);
        if (it != pipes->pipes.end() && it->second->createdHere()) {
            it->second->destroy();
            pipes->pipes.erase(it);
            return true;
        }
    }
    detail::reportIpcFailure(ENOENT, "WARN: The pipe '", name,
                             "' doesn't exists. Could not destroy.");
    return false;
}

bool NamedPipe::open(const std::string& name, bool forWriting) {
    if (name.empty()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not open a named pipe without a filename");
        return false;
    }
    if (_end && _end->isOpen()) {
        // Not a failure: open goes on, and Error is left as it was.
        notify(WARN) << "WARN: Named pipe attached to file '" << _end->name() << "'. "
                     << "Closing it and reattaching to file '" << name << "'" << std::endl;
        _end->close();
    }
    _end.reset();
    if (std::shared_ptr<detail::PipeServer> server = findServer(name)) {
        return openServerEnd(name, forWriting, server, &_end);
    }
    int fd = -1;
    int error = detail::ConnectPipeClient(name, &fd);
    if (error == ENOMEM) {
        reportOpenOutOfMemory(name);
        return false;
    }
    if (error != 0) {
        warnAboutName(name, error);
        detail::reportIpcFailure(error, "WARN: The pipe '", name,
                                 "' doesn't exists. Could not open.");
        return false;
    }
    try {
        _end = std::make_shared<detail::PipeEnd>(name, forWriting, fd, nullptr);
    } catch (const std::bad_alloc&) {
        detail::CloseDescriptor(fd);
        reportOpenOutOfMemory(name);
        return false;
    }
    return true;
}

unsigned int NamedPipe::write(const void* data, unsigned int size) {
    if (!_end || !_end->isOpen()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Named pipe not opened");
        return 0;
    }
    if (!_end->forWriting()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Named pipe is for READ ONLY.");
        return 0;
    }
    unsigned int sent = 0;
    if (int error = detail::SendAll(_end->fd(), data, size, &sent)) {
        detail::reportIpcFailure(error, "WARN: Error while writing to pipe '", _end->name(), "'");
    }
    return sent;
}

unsigned int NamedPipe::read(void* data, unsigned int size) {
    if (!_end || !_end->isOpen()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Named pipe not opened");
        return 0;
    }
    if (_end->forWriting()) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Named pipe is for WRITE ONLY.");
        return 0;
    }
    unsigned int received = 0;
    int error = detail::ReceiveSome(_end->fd(), data, size, &received);
    // The end of the stream is the writer gone: a failed read, as on a pipe
    // whose other end was closed.
    if (error == 0 && received == 0 && size > 0) error = ECONNRESET;
    if (error != 0) {
        detail::reportIpcFailure(error, "WARN: Error while reading from pipe '", _end->name(), "'");
    }
    return received;
}

bool NamedPipe::close() {
    if (_end) _end->close();
    return true;
}

bool NamedPipe::isForWriting() const { return _end && _end->isOpen() && _end->forWriting(); }

const std::string& NamedPipe::getName() const { return _end ? _end->name() : kNoName; }

}  // namespace base
}  // namespace zolvi
