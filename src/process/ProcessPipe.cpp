// ProcessPipe.cpp: the parent's end of a pipe to a child's standard stream.
//
// The descriptor lives in a PipeChannel that the copies of one ProcessPipe
// share; the ProcessPipe itself is reference-counted apart from its
// Process, so that a caller who holds it may read or write after the
// Process is gone.
#include <cerrno>
#include <cstddef>

#include "core/report.h"
#include "process/process_internal.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/Process.h"

namespace zolvi {
namespace base {

using detail::PipeChannel;

// Moves bytes between the caller and the parent's end of a child's stream, turning a failure into
// a report and a short or zero count. A read or write checks in turn that the pipe is open, faces
// the right way, has something to move and has a buffer, and only then makes the platform call,
// bounded by the channel's time-out. Descriptor, direction, time-out and end mark all sit in the
// shared channel, so closing one copy closes them all.
ProcessPipe::ProcessPipe(std::shared_ptr<detail::PipeChannel> channel)
    : _channel(std::move(channel)) {}

ProcessPipe::ProcessPipe(const ProcessPipe& other)
    : Referenced(other), Archive(other), _channel(other._channel) {}

ProcessPipe& ProcessPipe::operator=(const ProcessPipe& other) {
    Referenced::operator=(other);
    _channel = other._channel;
    return *this;
}

ProcessPipe::~ProcessPipe() = default;

unsigned int ProcessPipe::write(const void* data, unsigned int size) {
    PipeChannel& channel = *_channel;
    if (channel.fd < 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Process pipe not open");
        return 0;
    }
    if (!channel.forWriting) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write. Process pipe is for reading");
        return 0;
    }
    // Tested before the buffer, so an empty write with null data is no failure.
    if (size == 0) return 0;
    if (!data) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not write to process pipe. Invalid buffer");
        return 0;
    }
    // Bytes moved before a failure still count: if 4096 of 10000 go out before the time-out, 4096
    // is returned and the caller can resume from there.
    std::size_t written = 0;
    const int status = detail::WritePipe(channel.fd, data, size, channel.timeout, &written);
    if (status == ETIMEDOUT) {
        detail::recordFailure(ETIMEDOUT, "WARN: Could not write to process pipe. Timed out");
    } else if (status != 0) {
        detail::reportProcessFailure("Could not write to process pipe.", status,
                                     "Could not write to process pipe");
    }
    return static_cast<unsigned int>(written);
}

unsigned int ProcessPipe::read(void* data, unsigned int size) {
    PipeChannel& channel = *_channel;
    if (channel.fd < 0) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Process pipe not open");
        return 0;
    }
    if (channel.forWriting) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read. Process pipe is for writing");
        return 0;
    }
    // Once the end was met, reads give 0 with no report and leave the descriptor alone.
    if (channel.end || size == 0) return 0;
    if (!data) {
        detail::reportFailure(WARN, EINVAL,
                              "WARN: Could not read from process pipe. Invalid buffer");
        return 0;
    }
    std::size_t got = 0;
    bool end = false;
    const int status = detail::ReadPipe(channel.fd, data, size, channel.timeout, &got, &end);
    if (status == ETIMEDOUT) {
        detail::recordFailure(ETIMEDOUT, "WARN: Could not read from process pipe. Timed out");
    } else if (status != 0) {
        detail::reportProcessFailure("Could not read from process pipe.", status,
                                     "Could not read from process pipe");
    }
    // Kept in the channel, so that later reads through any copy stop early too.
    if (end) channel.end = true;
    return static_cast<unsigned int>(got);
}

// A 0 does not mean the end: a pipe that is closed, for writing or merely empty gives it as well.
unsigned int ProcessPipe::getAvailable() const {
    const PipeChannel& channel = *_channel;
    if (channel.fd < 0 || channel.forWriting || channel.end) return 0;
    unsigned int count = 0;
    detail::AvailableInPipe(channel.fd, &count);
    return count;
}

void ProcessPipe::setTimeout(int milliseconds) {
    // Negative values collapse to one: after setTimeout(-500), getTimeout gives -1.
    _channel->timeout = milliseconds < 0 ? -1 : milliseconds;
}

int ProcessPipe::getTimeout() const { return _channel->timeout; }

bool ProcessPipe::close() {
    _channel->close();
    return true;
}

bool ProcessPipe::isOpen() const { return _channel->fd >= 0; }

bool ProcessPipe::isForWriting() const { return _channel->forWriting; }

// Turns true when a read meets the end; a pipe just drained of its last byte may still say false.
bool ProcessPipe::isEndOfStream() const { return _channel->end; }

}  // namespace base
}  // namespace zolvi
