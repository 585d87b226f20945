/// \file
/// \brief Standard streams over any Archive: std::getline, >> and << on
/// files, pipes, sockets and saves.

/// \class zolvi::base::ArchiveStreamBuffer
/// \brief A std::streambuf that reads from and writes to an Archive.
///
/// The buffer gathers what it reads in blocks of its size (64 KiB unless
/// told otherwise) with Archive::read, and what is written until the block
/// is full, flush() is called or the buffer goes, then hands it to
/// Archive::write (continued until all of it is taken). Reads and writes as
/// large as a block go past it. The archive is not owned: it must outlive
/// the buffer (and the stream that holds it). Seeking is not offered.
///
/// End and failure. A read that gives 0 bytes is the end of the stream,
/// unless it set the calling thread's Error (as every Archive of the library
/// does when a read fails: File, ProcessPipe, Socket, NamedPipe, SaveFile):
/// then it is a failure, getError() holds its code, and the stream's badbit
/// is set, besides the eofbit and failbit the end of input sets. A read that
/// delivered bytes and failed in the same call delivers them first and fails
/// on the next one. A write that takes nothing is a failure in the same way
/// (badbit; getError() holds Error's code, or EIO when the archive set
/// none). Error itself keeps the archive's own line and code. The buffer
/// leaves Error as it was when no call failed. After a failure the buffer
/// reads and writes nothing more.
///
/// Memory for the blocks is taken on first use; when it cannot be had the
/// stream fails as above (ENOMEM, "WARN: Could not buffer the stream. Out of
/// memory"). Nothing throws, but a stream whose exceptions() asks for
/// badbit throws std::ios_base::failure, as the standard streams do.
///
/// Thread safety: one buffer, like the stream that holds it and like the
/// archive, is used by one thread at a time.
#ifndef ZOLVI_BASE_ARCHIVESTREAM_H
#define ZOLVI_BASE_ARCHIVESTREAM_H

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT ArchiveStreamBuffer : public std::streambuf {
  public:
    /// The block size unless another is given.
    static constexpr std::size_t DEFAULT_BUFFER_SIZE = 64 * 1024;

    /// A buffer over `archive` (not owned; null gives a stream that fails
    /// at once with EINVAL) with blocks of `bufferSize` bytes (at least 1).
    explicit ArchiveStreamBuffer(Archive* archive, std::size_t bufferSize = DEFAULT_BUFFER_SIZE);
    /// Writes what waits (a failure is logged by the archive).
    ~ArchiveStreamBuffer() override;
    ArchiveStreamBuffer(const ArchiveStreamBuffer&) = delete;
    ArchiveStreamBuffer& operator=(const ArchiveStreamBuffer&) = delete;

    /// The archive read and written (not owned).
    Archive* getArchive() const { return _archive; }
    /// The code of the read or write that failed; 0 while none has.
    int getError() const { return _error; }
    /// The stream whose badbit a failure sets (the streams below set it to
    /// themselves); may be null.
    void setStream(std::ios* stream) { _stream = stream; }

  protected:
    ///@{
    /// The std::streambuf operations: a block read when the get area is
    /// used up, reads of a block or more straight into the caller's memory;
    /// the put area written when full, writes of a block or more straight
    /// from the caller's; sync() writes what waits (0, or -1 after a
    /// failure).
    int_type underflow() override;
    std::streamsize xsgetn(char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
    ///@}

  private:
    // One read from the archive into `data`; 0 at the end or on a failure.
    std::size_t readSome(char* data, std::size_t size);
    // Writes all `size` bytes; false on a failure.
    bool writeAll(const char* data, std::size_t size);
    bool flushPut();
    void fail(int code);
    bool allocate(std::unique_ptr<char[]>* block);

    Archive* _archive;
    std::size_t _size;
    std::unique_ptr<char[]> _get;
    std::unique_ptr<char[]> _put;
    std::ios* _stream = nullptr;
    int _error = 0;
    int _pending = 0;  // a failure to report once the bytes before it are read
};

/// \class zolvi::base::ArchiveInputStream
/// \brief A std::istream over an Archive (ArchiveStreamBuffer): std::getline,
/// >> and read() on files, pipes and sockets.
///
///     ref_ptr<ProcessPipe> out = child->getStandardOutput();
///     ArchiveInputStream in(out.get());
///     std::string line;
///     while (std::getline(in, line)) handle(line);
///     if (in.bad()) report(Error::LastMessage());
///
/// The archive is not owned and must outlive the stream.
class ZOLVI_BASE_EXPORT ArchiveInputStream : public std::istream {
  public:
    /// A stream reading `archive` (not owned) in blocks of `bufferSize`
    /// bytes; nothing is read before the first extraction.
    explicit ArchiveInputStream(Archive* archive,
                                std::size_t bufferSize = ArchiveStreamBuffer::DEFAULT_BUFFER_SIZE);
    ~ArchiveInputStream() override;
    /// The archive read (not owned).
    Archive* getArchive() const { return _buffer.getArchive(); }
    /// The code of the read that failed; 0 while none has.
    int getError() const { return _buffer.getError(); }

  private:
    ArchiveStreamBuffer _buffer;
};

/// \class zolvi::base::ArchiveOutputStream
/// \brief A std::ostream over an Archive (ArchiveStreamBuffer): << on files,
/// pipes, sockets and saves.
///
///     ref_ptr<SaveFile> save = new SaveFile;
///     if (!save->open("report.txt")) return false;
///     ArchiveOutputStream out(save.get());
///     out << "total " << total << '\n';
///     return out.flush() && save->commit();
///
/// What waits in the block is written by flush(), std::endl, and when the
/// stream goes. The archive is not owned and must outlive the stream.
class ZOLVI_BASE_EXPORT ArchiveOutputStream : public std::ostream {
  public:
    /// A stream writing to `archive` (not owned) in blocks of `bufferSize`
    /// bytes.
    explicit ArchiveOutputStream(Archive* archive,
                                 std::size_t bufferSize = ArchiveStreamBuffer::DEFAULT_BUFFER_SIZE);
    /// Writes what waits.
    ~ArchiveOutputStream() override;
    /// The archive written (not owned).
    Archive* getArchive() const { return _buffer.getArchive(); }
    /// The code of the write that failed; 0 while none has.
    int getError() const { return _buffer.getError(); }

  private:
    ArchiveStreamBuffer _buffer;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_ARCHIVESTREAM_H
