// ArchiveStream.cpp: standard streams over an Archive.
#include "zolvi/base/ArchiveStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/report.h"
#include "zolvi/base/Error.h"

namespace zolvi {
namespace base {

namespace {

// Archive calls take 32-bit counts.
const std::size_t kLargestCall = 1u << 30;

// Runs one archive call and tells whether it set the calling thread's
// Error, leaving a record that was there before as it was when it did not.
template <class Call>
int callWatched(Call call, std::size_t* count) {
    // The old record is set aside and cleared, so that a code found after the call can only be the
    // call's own. If its message cannot be copied for lack of memory, the code is still put back,
    // with an empty text.
    const int before = Error::LastCode();
    std::string saved;
    if (before != 0) {
        try {
            saved = Error::LastMessage();
        } catch (...) {
        }
        Error::Clear();
    }
    *count = call();
    const int code = Error::LastCode();
    if (code == 0 && before != 0) detail::recordFailure(before, saved.c_str());
    return code;
}

}  // namespace

// Keeps the block between 1 byte and 2^30: a size of 0 becomes 1, so overflow() has room for its
// character, and the casts to int in gbump() and pbump() fit.
ArchiveStreamBuffer::ArchiveStreamBuffer(Archive* archive, std::size_t bufferSize)
    : _archive(archive), _size(std::max<std::size_t>(1, std::min(bufferSize, kLargestCall))) {}

ArchiveStreamBuffer::~ArchiveStreamBuffer() { flushPut(); }

void ArchiveStreamBuffer::fail(int code) {
    // The first failure is kept. Code 0, from an archive that took nothing and gave no reason,
    // becomes EIO.
    if (!_error) _error = code ? code : EIO;
    // With both areas empty, the next character goes to underflow() or overflow(), which see
    // _error and answer end of file. This is done before setstate(), which may throw.
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    // May throw std::ios_base::failure when the stream asks for it; the
    // stream's own operations pass that on.
    if (_stream) _stream->setstate(std::ios::badbit);
}

// Makes a block on first use, so a stream used in one direction holds one block.
bool ArchiveStreamBuffer::allocate(std::unique_ptr<char[]>* block) {
    if (*block) return true;
    block->reset(new (std::nothrow) char[_size]);
    if (*block) return true;
    detail::reportOutOfMemory("Could not buffer the stream");
    fail(ENOMEM);
    return false;
}

std::size_t ArchiveStreamBuffer::readSome(char* data, std::size_t size) {
    if (_error) return 0;
    if (!_archive) {
        detail::recordFailure(EINVAL, "WARN: Could not read the stream. There is no archive");
        fail(EINVAL);
        return 0;
    }
    // The failure held back by the previous read is raised now that its bytes have been delivered.
    if (_pending) {
        fail(_pending);
        return 0;
    }
    std::size_t count = 0;
    const unsigned int ask = static_cast<unsigned int>(std::min(size, kLargestCall));
    const int code =
        callWatched([this, data, ask] { return std::size_t(_archive->read(data, ask)); }, &count);
    // A call may bring bytes and fail as well: 100 bytes with an error are returned as 100, and
    // the error waits for the next call. No bytes and no error is a plain end of data and sets no
    // failure.
    if (code != 0) {
        if (count == 0) {
            fail(code);
            return 0;
        }
        _pending = code;
    }
    return count;
}

ArchiveStreamBuffer::int_type ArchiveStreamBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (_error || !allocate(&_get)) return traits_type::eof();
    const std::size_t count = readSome(_get.get(), _size);
    if (count == 0) return traits_type::eof();
    setg(_get.get(), _get.get(), _get.get() + count);
    return traits_type::to_int_type(*gptr());
}

std::streamsize ArchiveStreamBuffer::xsgetn(char* data, std::streamsize count) {
    std::streamsize done = 0;
    while (done < count) {
        // Buffered bytes go first, which keeps the order. With a block of 4096, 10 bytes buffered
        // and 5000 wanted, the 10 are copied and the other 4990 are asked for directly; if 4000
        // come, the last 990 pass through the block.
        const std::streamsize buffered = egptr() - gptr();
        if (buffered > 0) {
            const std::streamsize piece = std::min(buffered, count - done);
            std::memcpy(data + done, gptr(), static_cast<std::size_t>(piece));
            gbump(static_cast<int>(piece));
            done += piece;
            continue;
        }
        const std::size_t wanted = static_cast<std::size_t>(count - done);
        if (wanted >= _size) {
            // As large as a block: straight into the caller's memory.
            const std::size_t got = readSome(data + done, wanted);
            if (got == 0) break;
            done += static_cast<std::streamsize>(got);
            continue;
        }
        // Fills the block without consuming from it; the next turn copies.
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    }
    return done;
}

bool ArchiveStreamBuffer::writeAll(const char* data, std::size_t size) {
    if (_error) return false;
    if (!_archive) {
        detail::recordFailure(EINVAL, "WARN: Could not write the stream. There is no archive");
        fail(EINVAL);
        return false;
    }
    // The archive may take less than it is offered, so the rest is offered again.
    while (size > 0) {
        std::size_t count = 0;
        const unsigned int ask = static_cast<unsigned int>(std::min(size, kLargestCall));
        const int code = callWatched(
            [this, data, ask] { return std::size_t(_archive->write(data, ask)); }, &count);
        // Taking nothing must end the loop, or it would run forever. An error ends it even when
        // some bytes were taken.
        if (count == 0 || code != 0) {
            fail(code);
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

bool ArchiveStreamBuffer::flushPut() {
    if (!pbase() || pptr() == pbase()) return !_error;
    const std::size_t waiting = static_cast<std::size_t>(pptr() - pbase());
    // Emptied before the write: on failure fail() removes the put area, and resetting it
    // afterwards would bring it back. The waiting bytes stay in the block while they are written,
    // and are given up if that fails.
    setp(_put.get(), _put.get() + _size);
    return writeAll(_put.get(), waiting);
}

ArchiveStreamBuffer::int_type ArchiveStreamBuffer::overflow(int_type c) {
    if (_error) return traits_type::eof();
    // No put area yet: the first character makes the block. Otherwise the block is flushed to make
    // room.
    if (!pbase()) {
        if (!allocate(&_put)) return traits_type::eof();
        setp(_put.get(), _put.get() + _size);
    } else if (!flushPut()) {
        return traits_type::eof();
    }
    // Called without a character, this was a request to flush; not_eof() turns the marker into a
    // value that means success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize ArchiveStreamBuffer::xsputn(const char* data, std::streamsize count) {
    if (_error || count <= 0) return 0;
    const std::size_t size = static_cast<std::size_t>(count);
    if (size >= _size) {
        // As large as a block: what waits first, then the data itself.
        if (!flushPut() || !writeAll(data, size)) return 0;
        return count;
    }
    std::streamsize done = 0;
    while (done < count) {
        // Both pointers are null before first use, so room is 0 and overflow() makes the block.
        // With a block of 4 and 3 bytes waiting, writing 3 more copies one, lets overflow() flush
        // 4 and store the second, then copies the third.
        const std::streamsize room = epptr() - pptr();
        if (room <= 0) {
            if (traits_type::eq_int_type(overflow(traits_type::to_int_type(data[done])),
                                         traits_type::eof())) {
                break;
            }
            ++done;
            continue;
        }
        const std::streamsize piece = std::min(room, count - done);
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(piece));
        pbump(static_cast<int>(piece));
        done += piece;
    }
    return done;
}

// Hands the waiting bytes to the archive; the archive itself is not asked to flush.
int ArchiveStreamBuffer::sync() { return flushPut() ? 0 : -1; }

ArchiveInputStream::ArchiveInputStream(Archive* archive, std::size_t bufferSize)
    : std::istream(nullptr), _buffer(archive, bufferSize) {
    _buffer.setStream(this);
    // The base class is built before _buffer, so it starts with no buffer and badbit set; rdbuf()
    // attaches the buffer and clears that state.
    rdbuf(&_buffer);
}

// The buffer is destroyed after this body and must not set the state of a stream that is going
// away.
ArchiveInputStream::~ArchiveInputStream() { _buffer.setStream(nullptr); }

ArchiveOutputStream::ArchiveOutputStream(Archive* archive, std::size_t bufferSize)
    : std::ostream(nullptr), _buffer(archive, bufferSize) {
    _buffer.setStream(this);
    rdbuf(&_buffer);
}

ArchiveOutputStream::~ArchiveOutputStream() {
    // A failure here cannot reach the caller through the stream any more;
    // the archive has logged it.
    _buffer.setStream(nullptr);
    // With the stream detached, a failure cannot throw through setstate() out of the destructor.
    // The buffer's own destructor then finds nothing left to write.
    _buffer.pubsync();
}

}  // namespace base
}  // namespace zolvi
