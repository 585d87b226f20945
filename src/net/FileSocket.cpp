// FileSocket.cpp: the block protocol over a Socket, in the StreamSocket
// wire format.
//
// One buffer holds the block in transit; it is kept from block to block
// (so a transfer in 1 MiB blocks allocates once) and starts on a page
// boundary, which the system copies to and from sockets and files fastest.
#include "zolvi/base/FileSocket.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/report.h"
#include "net/net_report.h"
#include "net/receive_limit.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/System.h"

namespace zolvi {
namespace base {

namespace detail {

class BlockBuffer {
  public:
    BlockBuffer() = default;
    ~BlockBuffer() { std::free(_data); }
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // At least `size` bytes, or null when they cannot be had.
    unsigned char* reserve(unsigned int size) { return grow(0, size); }

    // At least `size` bytes that begin with the first `keep` bytes held so
    // far; null when they cannot be had (the buffer is then empty).
    unsigned char* grow(unsigned int keep, unsigned int size) {
        if (size <= _size && _data) return _data;
        void* data = nullptr;
        if (::posix_memalign(&data, 4096, size ? size : 1) != 0) data = nullptr;
        if (data && keep) std::memcpy(data, _data, keep);
        std::free(_data);
        _data = static_cast<unsigned char*>(data);
        _size = data ? size : 0;
        return _data;
    }

  private:
    unsigned char* _data = nullptr;
    unsigned int _size = 0;
};

}  // namespace detail

namespace {

using detail::NetLine;

std::atomic<unsigned long long> g_maxFileSize{0};

constexpr unsigned int kTransferBlock = 1048576;
// The step in which the room for a received block grows.
constexpr unsigned int kReceivePiece = 1048576;

// Whether a transfer goes on after a block: stops when the transfer is done
// or the failures have reached `retries`; `*result` then holds the outcome.
bool goesOn(bool done, int failures, int retries, bool* result) {
    if (done) {
        *result = failures == 0 && failures < retries;
        return false;
    }
    if (failures >= retries) {
        *result = false;
        return false;
    }
    return true;
}

// The code of the failure just recorded by a lower layer (socket, stream,
// file); EIO should there be none.
int lowerFailure() {
    const int code = Error::LastCode();
    return code ? code : EIO;
}

// Records a refused block ("WARN: Could not send block <k>. <reason>").
void recordRefusedBlock(const char* verb, long long block, const char* reason,
                        int code = EINVAL) {
    NetLine what;
    what << "Could not " << verb << " block " << block;
    detail::RecordNetFailure(what, code, reason);
}

// The size of `file` into `*size`; false when it cannot be had (File has
// logged why and recorded it). A failed size reads 0, as an empty file does:
// the calling thread's record tells them apart, so it is cleared for the
// call and put back as it was when the call succeeds.
bool sizeOf(File* file, unsigned long long* size) {
    const int code = Error::LastCode();
    const std::string message = code ? Error::LastMessage() : std::string();
    Error::Clear();
    *size = file->getSize();
    if (Error::LastCode() != 0) return false;
    if (code != 0) detail::recordFailure(code, message);
    return true;
}

}  // namespace

namespace detail {

// Where a receive() stands: the block due next, and the bytes taken so far.
struct ReceiveOrder {
    long long next = 0;
    unsigned long long received = 0;
    unsigned int blockSize = 0;
};

}  // namespace detail

void FileSocket::SetMaxFileSize(unsigned long long bytes) { g_maxFileSize.store(bytes); }

unsigned long long FileSocket::GetMaxFileSize() { return g_maxFileSize.load(); }

FileSocket::FileSocket(Socket* socket)
    : _socket(socket),
      _blockSize(kTransferBlock),
      _done(false),
      _fileSize(0),
      _blockNumber(0) {}

FileSocket::FileSocket(const FileSocket& other)
    : Referenced(other),
      _socket(other._socket),
      _blockSize(other._blockSize),
      _done(other._done),
      _fileSize(other._fileSize),
      _blockNumber(other._blockNumber) {}

FileSocket& FileSocket::operator=(const FileSocket& other) {
    Referenced::operator=(other);
    _socket = other._socket;
    _blockSize = other._blockSize;
    _done = other._done;
    _fileSize = other._fileSize;
    _blockNumber = other._blockNumber;
    return *this;
}

FileSocket::~FileSocket() = default;

detail::BlockBuffer* FileSocket::buffer() {
    if (!_buffer) _buffer.reset(new (std::nothrow) detail::BlockBuffer);
    return _buffer.get();
}

void FileSocket::setBlockSize(unsigned short size) { _blockSize = size; }
unsigned int FileSocket::getBlockSize() { return _blockSize; }
unsigned long long FileSocket::getFileSize() { return _fileSize; }
long long FileSocket::getBlockNumber() { return _blockNumber; }
bool FileSocket::done() { return _done; }

bool FileSocket::put(ref_ptr<File> file, long long block, unsigned int blockSize) {
    int cause;
    return putBlock(file.get(), block, blockSize, true, &cause);
}

bool FileSocket::put_no_seek(ref_ptr<File> file, long long block, unsigned int blockSize) {
    int cause;
    return putBlock(file.get(), block, blockSize, false, &cause);
}

long long FileSocket::get(ref_ptr<File> file) {
    int cause;
    return getBlock(file.get(), true, &cause, nullptr);
}

long long FileSocket::get_no_seek(ref_ptr<File> file) {
    int cause;
    return getBlock(file.get(), false, &cause, nullptr);
}

void FileSocket::writeHeader(unsigned long long fileSize, long long block, unsigned int length) {
    if (!_socket || _socket->isClosed()) {
        // The stream's own warning for each of the four fields.
        for (int field = 0; field < 4; ++field) {
            detail::reportFailure(WARN, _socket ? ENOTCONN : EINVAL,
                                  "WARN: Invalid or closed Socket");
        }
        return;
    }
    // The four fields exactly as StreamSocket writes them, in one write:
    // four small writes would each go out as a packet of their own.
    unsigned char header[24];
    System::HostToNetwork64(&fileSize, header);
    System::HostToNetwork32(&_blockSize, header + 8);
    System::HostToNetwork64(&block, header + 12);
    System::HostToNetwork32(&length, header + 20);
    _socket->write(header, sizeof header);
}

bool FileSocket::putBlock(File* file, long long block, unsigned int blockSize, bool seek,
                          int* cause) {
    if (blockSize != 0) _blockSize = blockSize;
    const unsigned long long offset =
        static_cast<unsigned long long>(_blockSize) * static_cast<unsigned long long>(block);
    _fileSize = 0;
    *cause = EINVAL;
    if (!file || !file->isOpened()) {
        recordRefusedBlock("send", block, "The file is not open");
        _done = true;
        return false;
    }
    if (!sizeOf(file, &_fileSize)) {
        // Without its size the file cannot be framed: nothing is sent, and
        // the connection goes, so that no receiver takes the blocks sent
        // before for the whole file.
        *cause = lowerFailure();
        _fileSize = 0;
        if (_socket) _socket->close();
        _done = true;
        return false;
    }
    // A negative block number lies before the start: beyond any file.
    if (block < 0 || offset > _fileSize) {
        recordRefusedBlock("send", block, "It starts beyond the end of the file");
        _done = true;
        return false;
    }
    if (seek) {
        unsigned long long position = offset;
        if (!file->seek(position, 0)) {
            *cause = lowerFailure();
            _done = true;
            return false;
        }
    }
    const unsigned long long left = _fileSize - offset;
    const unsigned int wanted = left < _blockSize ? static_cast<unsigned int>(left) : _blockSize;
    detail::BlockBuffer* room = buffer();
    unsigned char* data = room ? room->reserve(wanted) : nullptr;
    if (!data) {
        NetLine line;
        line << "WARN: Could not allocate a block of " << wanted << " bytes";
        detail::ReportNetFailure(ENOMEM, line);
        *cause = ENOMEM;
        _done = true;
        return false;
    }
    unsigned int n = 0;
    while (n < wanted) {
        unsigned int got = file->read(data + n, wanted - n);
        if (got == 0) break;
        n += got;
    }
    if (n < wanted) {
        // A read that failed, or a file that shrank: a short block would
        // tell the receiver that the file ends here. Nothing is sent, and
        // the connection goes, so that no receiver takes what came before
        // for the whole file.
        if (file->eof()) {
            NetLine what;
            what << "Could not send block " << block;
            NetLine why;
            why << "The file ended after " << n << " of the " << wanted
                << " bytes its size promised";
            detail::RecordNetFailure(what, EIO, why.c_str());
            *cause = EIO;
        } else {
            *cause = lowerFailure();
        }
        if (_socket) _socket->close();
        _done = true;
        return false;
    }

    writeHeader(_fileSize, block, n);
    if (n < _blockSize) _done = true;
    // A header that did not go whole leaves the socket closed: the block is
    // lost, also when it carries no data.
    if (!_socket || _socket->isClosed() || _socket->write(data, n) < n) {
        *cause = lowerFailure();
        _done = true;
        return false;
    }
    return true;
}

bool FileSocket::acceptPlace(unsigned int length) {
    // A block that get() places comes from the peer's header: it must lie
    // inside the file that the same header announces (as every block of a
    // real transfer does), so that no header can make the receiver write
    // far beyond the file, or at an offset that wraps around to its start.
    const unsigned long long block = static_cast<unsigned long long>(_blockNumber);
    const bool inside = _blockNumber >= 0 && (_blockSize == 0 || block <= _fileSize / _blockSize) &&
                        block * _blockSize <= _fileSize && length <= _fileSize - block * _blockSize;
    if (!inside) {
        NetLine line;
        line << "WARN: Refused block " << _blockNumber << " of " << _blockSize << " bytes with "
             << length << " bytes of data from the address ";
        line.peer(_socket.get());
        line << ": it lies outside the file of " << _fileSize << " bytes";
        detail::ReportNetFailure(EPROTO, line);
        _socket->close();
    }
    return inside;
}

bool FileSocket::acceptLength(unsigned int length) {
    // A block holds at most B bytes: more would reach into the place of the
    // block after it.
    if (length <= _blockSize) return true;
    NetLine line;
    line << "WARN: Refused block " << _blockNumber << " of " << _blockSize << " bytes with "
         << length << " bytes of data from the address ";
    line.peer(_socket.get());
    line << ": the data is longer than the block";
    detail::ReportNetFailure(EPROTO, line);
    _socket->close();
    return false;
}

bool FileSocket::acceptNext(unsigned int length, detail::ReceiveOrder& order) {
    // receive() appends blocks as they come, so each must be the one due,
    // in blocks of the size the transfer began with, and together they must
    // make up the file the headers announce.
    NetLine line;
    if (_blockNumber != order.next) {
        line << "WARN: Refused block " << _blockNumber << " from the address ";
        line.peer(_socket.get());
        line << ": block " << order.next << " was due";
    } else if (order.next > 0 && _blockSize != order.blockSize) {
        line << "WARN: Refused block " << _blockNumber << " of " << _blockSize
             << " bytes from the address ";
        line.peer(_socket.get());
        line << ": the transfer began with blocks of " << order.blockSize << " bytes";
    } else if (order.received > _fileSize || length > _fileSize - order.received) {
        line << "WARN: Refused block " << _blockNumber << " of " << _blockSize << " bytes with "
             << length << " bytes of data from the address ";
        line.peer(_socket.get());
        line << ": it lies outside the file of " << _fileSize << " bytes";
    } else if (length < _blockSize && order.received + length != _fileSize) {
        // The last block (shorter than B): the file must be complete with it.
        line << "WARN: The file from the address ";
        line.peer(_socket.get());
        line << " ended after " << order.received + length << " of the " << _fileSize
             << " bytes announced";
    } else {
        if (order.next == 0) order.blockSize = _blockSize;
        return true;
    }
    detail::ReportNetFailure(EPROTO, line);
    _socket->close();
    return false;
}

long long FileSocket::getBlock(File* file, bool seek, int* cause, detail::ReceiveOrder* order) {
    _blockNumber = -1;
    *cause = EINVAL;
    if (!file || !file->isOpened()) {
        NetLine what;
        what << "Could not receive a block";
        detail::RecordNetFailure(what, EINVAL, "The file is not open");
        _done = true;
        return -1;
    }
    unsigned int n = 0;
    {
        ref_ptr<StreamSocket> stream = new (std::nothrow) StreamSocket(_socket.get());
        if (!stream) {
            detail::reportOutOfMemory("Could not receive a block");
            *cause = ENOMEM;
            _done = true;
            return -1;
        }
        // The fields after the end of the connection add the stream's
        // warnings; the cause of the failure is the first field's.
        int first = 0;
        auto note = [&] {
            if (!first && (!_socket || _socket->isClosed())) first = lowerFailure();
        };
        *stream >> _fileSize;
        note();
        *stream >> _blockSize;
        note();
        *stream >> _blockNumber;
        note();
        *stream >> n;
        note();
        if (first) *cause = first;
    }
    if (!_socket || _socket->isClosed()) {
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    const unsigned long long limit = g_maxFileSize.load();
    if (limit != 0 && _fileSize > limit) {
        NetLine line;
        line << "WARN: Refused a file of " << _fileSize << " bytes from the address ";
        line.peer(_socket.get());
        line << ": the limit is " << limit << " bytes";
        detail::ReportNetFailure(EFBIG, line);
        _socket->close();
        *cause = EFBIG;
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    if (!detail::AcceptReceiveLength(_socket.get(), n)) {
        *cause = EMSGSIZE;
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    if (!acceptLength(n) || (seek && !acceptPlace(n)) || (order && !acceptNext(n, *order))) {
        *cause = EPROTO;
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    // The room for the data grows with what arrives, so that a header alone
    // never makes the receiver hold more than one piece beyond the data that
    // really came.
    unsigned int room = n < kReceivePiece ? n : kReceivePiece;
    detail::BlockBuffer* blocks = buffer();
    unsigned char* data = blocks ? blocks->reserve(room) : nullptr;
    unsigned int got = 0;
    while (data && got < n) {
        if (got == room) {
            room = n - room < room ? n : 2 * room;
            data = blocks->grow(got, room);
            if (!data) break;
        }
        unsigned int piece = _socket->read(data + got, room - got);
        if (piece == 0) break;
        got += piece;
    }
    if (!data) {
        NetLine line;
        line << "WARN: Could not allocate a block of " << n << " bytes";
        detail::ReportNetFailure(ENOMEM, line);
        _socket->close();
        *cause = ENOMEM;
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    if (got < n) {
        *cause = lowerFailure();
        _done = true;
        _blockNumber = -1;
        return -1;
    }
    if (n < _blockSize) _done = true;
    if (seek) {
        unsigned long long position = static_cast<unsigned long long>(_blockSize) *
                                      static_cast<unsigned long long>(_blockNumber);
        if (!file->seek(position, 0)) {
            *cause = lowerFailure();
            _blockNumber = -1;
            _done = true;
            return -1;
        }
    }
    if (file->write(data, n) < n) {
        *cause = lowerFailure();
        _blockNumber = -1;
        _done = true;
        return -1;
    }
    if (order) {
        ++order->next;
        order->received += n;
    }
    return _blockNumber;
}

bool FileSocket::send(ref_ptr<File> file, int retries) {
    if (!file || !file->isOpened()) {
        NetLine what;
        what << "Could not send the file";
        detail::RecordNetFailure(what, EINVAL, "It is not open");
        return false;
    }
    long long sent = 0;
    int failures = 0;
    bool result = false;
    do {
        int cause = 0;
        if (putBlock(file.get(), sent, kTransferBlock, false, &cause)) {
            ++sent;
            ZOLVI_NOTIFY(DEBUG)
                << "Sent " << sent << " blocks, "
                << static_cast<float>(static_cast<double>(_blockSize) * sent / 1048576.0)
                << "MB transfered" << std::endl;
        } else {
            detail::reportFailure(WARN, cause, "WARN: FileSocket::send error, retrying");
            ++failures;
        }
    } while (goesOn(_done, failures, retries, &result));
    if (!result && failures == 0) {
        NetLine what;
        what << "Could not send the whole file";
        detail::RecordNetFailure(what, EINVAL, "Retries below 1 allow one block only");
    }
    return result;
}

bool FileSocket::receive(ref_ptr<File> file, int retries) {
    if (!file || !file->isOpened()) {
        NetLine what;
        what << "Could not receive the file";
        detail::RecordNetFailure(what, EINVAL, "It is not open");
        return false;
    }
    int failures = 0;
    bool result = false;
    detail::ReceiveOrder order;
    do {
        int cause = 0;
        if (getBlock(file.get(), false, &cause, &order) != -1) {
            ZOLVI_NOTIFY(DEBUG) << "Received " << _blockNumber << " blocks" << std::endl;
        } else {
            detail::reportFailure(WARN, cause, "WARN: FileSocket::receive error, retrying");
            ++failures;
        }
    } while (goesOn(_done, failures, retries, &result));
    if (!result && failures == 0) {
        NetLine what;
        what << "Could not receive the whole file";
        detail::RecordNetFailure(what, EINVAL, "Retries below 1 allow one block only");
    }
    return result;
}

}  // namespace base
}  // namespace zolvi
