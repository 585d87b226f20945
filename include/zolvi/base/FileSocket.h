/// \file
/// \brief The contents of a File moved over a connected Socket in blocks, one way, without acknowledgements.

/// \class zolvi::base::FileSocket
/// \brief The contents of a File moved over a connected Socket in
/// blocks, one way, without acknowledgements.
///
/// Each block travels as a header in the StreamSocket wire format followed
/// by the raw bytes (numbers big-endian):
///
///   | order | field        | wire type          | bytes | value                      |
///   |-------|--------------|--------------------|-------|----------------------------|
///   | 1     | file size    | unsigned long long | 8     | the sender's file size     |
///   | 2     | block size B | unsigned int       | 4     | B                          |
///   | 3     | block number | long long          | 8     | k, counted from 0          |
///   | 4     | data length  | unsigned int       | 4     | n = min(B, size - k * B)   |
///   | 5     | data         | bytes              | n     | the file's bytes at k * B  |
///
/// A block with n < B is the last one; a file whose size is a multiple of B
/// (an empty one included) ends with a block of n = 0. send() and receive()
/// move a whole file with B = 1 MiB; put() and get() move single blocks that
/// the receiver places at B * k in its file.
///
/// A FileSocket serves one transfer: done() starts false and is set by the
/// last block or by any failure, and is never cleared. Results: put() false,
/// get() -1, send()/receive() false. Logged: "WARN: FileSocket::send error,
/// retrying" / "WARN: FileSocket::receive error, retrying" for every failed
/// block; at DEBUG, "Sent <k> blocks, <megabytes>MB transfered" after each
/// block sent and "Received <block number> blocks" after each block received;
/// the socket and stream layers add their own warnings. A data length above
/// StreamSocket::GetMaxReceiveLength() is refused before anything is
/// allocated (the line of StreamSocket.h), and the connection is closed.
///
/// Every failure records its code in the calling thread's Error (Error.h):
///
///   | failure                                        | code      | logged        |
///   |------------------------------------------------|-----------|---------------|
///   | a file that is not open; put() of a block that | EINVAL    | nothing: the  |
///   | starts beyond the end; send()/receive() with   |           | sentence says |
///   | `retries` below 1                              |           | why           |
///   | the connection failed or ended                 | Socket.h  | the stream's  |
///   |                                                |           | lines, if any |
///   | a data length above the receive limit          | EMSGSIZE  | "Refused to   |
///   |                                                |           | receive ..."  |
///   | a block outside the file it announces, longer  | EPROTO    | "Refused      |
///   | than B, out of order, or a file that ends short|           | block ..." /  |
///   | of its announced size (receive)                |           | "The file ... |
///   |                                                |           | ended after"  |
///   | a file above SetMaxFileSize                    | EFBIG     | "Refused a    |
///   |                                                |           | file ..."     |
///   | the sender's file: its size cannot be had, or  | File.h /  | File's line,  |
///   | it gives fewer bytes than its size promised    | EIO       | if any        |
///   | no memory for the block: "WARN: Could not      | ENOMEM    | that line     |
///   | allocate a block of \<n\> bytes"                 |           |               |
///   | the file could not be positioned or written    | File.h    | File's line   |
///
/// The "FileSocket::send error, retrying" and "FileSocket::receive error,
/// retrying" lines carry the code of their block's failure: a receiver whose
/// peer went away mid-header ends with that line and ECONNRESET.
///
/// Every operation blocks until its blocks have been written to or read from
/// the connection.
///
/// Copies: copying writes Referenced's warning; the copy gets the fields and
/// shares the socket.
///
/// Thread safety: a FileSocket, with its socket, serves one thread at a
/// time; nothing else may use the socket during a transfer.
#ifndef ZOLVI_BASE_FILESOCKET_H
#define ZOLVI_BASE_FILESOCKET_H

#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/Socket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
class BlockBuffer;
struct ReceiveOrder;
}

class ZOLVI_BASE_EXPORT FileSocket : public Referenced {
  public:
    ///@{
    /// Takes a reference on `socket` (which may be null: every block then
    /// fails). Block size 1 MiB, not done, file size 0, block number 0.
    explicit FileSocket(Socket* socket);
    FileSocket(const FileSocket& other);
    FileSocket& operator=(const FileSocket& other);
    ///@}

    ///@{
    /// Sets the block size B (at most 65535 through this call).
    void setBlockSize(unsigned short size);
    unsigned int getBlockSize();
    ///@}
    /// Sender: the size of the file being sent (0 when it is not open);
    /// receiver: the size announced by the last header.
    unsigned long long getFileSize();
    ///@{
    /// Receiver: the number of the last block received, -1 after a failure.
    long long getBlockNumber();
    bool done();
    ///@}

    /// Sends block number `block` of `file` (read at B * block); a non-zero
    /// `blockSize` becomes B first. False, with done set, when the file is
    /// not open, the block starts beyond the end of the file, the file cannot
    /// be positioned, or the connection fails (a header that cannot be
    /// written counts as a failure). A file whose size cannot be had, or that
    /// gives fewer bytes than its size promised (a failed read, a file that
    /// shrank), sends nothing for the block and closes the connection, so
    /// that no receiver can take what it has for the whole file.
    bool put(ref_ptr<File> file, long long block, unsigned int blockSize);
    /// Receives one block and writes it at B * its number in `file`; returns
    /// the block number, or -1 with done set (file not open, connection ended
    /// within the block, a refused length, a file that cannot be positioned
    /// or written). A block that does not lie inside the file its own header
    /// announces (a negative number, an offset beyond the file size or past
    /// 2^64, data beyond the end) is refused before any data is read: "WARN:
    /// Refused block <k> of <B> bytes with <n> bytes of data from the address
    /// <ip>: it lies outside the file of <size> bytes", and the connection is
    /// closed. So is a block with more data than B (it would reach into the
    /// next block's place): "WARN: Refused block <k> of <B> bytes with <n>
    /// bytes of data from the address <ip>: the data is longer than the
    /// block".
    long long get(ref_ptr<File> file);
    /// Sends the whole file from its current position in 1 MiB blocks. True
    /// when every block went and `retries` is at least 1; the first failed
    /// block ends the transfer with false.
    bool send(ref_ptr<File> file, int retries);
    /// Receives a whole file and appends it at the file's current position;
    /// results as send(). True only for the whole file: every block the one
    /// due (0, 1, 2, ... in blocks of one size), and the bytes adding up to
    /// the size the headers announce. Otherwise false, with the refusal
    /// logged before the block's data is read and the connection closed:
    ///   "WARN: Refused block <k> from the address <ip>: block <j> was due"
    ///   "WARN: Refused block <k> of <B> bytes from the address <ip>: the
    ///    transfer began with blocks of <B0> bytes"
    ///   "WARN: Refused block <k> of <B> bytes with <n> bytes of data from the
    ///    address <ip>: it lies outside the file of <size> bytes" (more data
    ///    than the file announced)
    ///   "WARN: The file from the address <ip> ended after <m> of the <size>
    ///    bytes announced" (a last block that leaves the file short)
    bool receive(ref_ptr<File> file, int retries);

    ///@{
    /// The largest file a receiver accepts (get() and receive()); 0, the
    /// default, means no limit. A header announcing more is refused before
    /// its data is read: "WARN: Refused a file of <size> bytes from the
    /// address <ip>: the limit is <max> bytes" (EFBIG), and the connection is
    /// closed; the file holds only the blocks taken before. May be changed
    /// from any thread; it applies to headers read afterwards.
    static void SetMaxFileSize(unsigned long long bytes);
    static unsigned long long GetMaxFileSize();
    ///@}

  protected:
    ~FileSocket() override;

  private:
    ///@{
    /// As put() and get(), at the file's current position.
    bool put_no_seek(ref_ptr<File> file, long long block, unsigned int blockSize);
    long long get_no_seek(ref_ptr<File> file);
    ///@}
    /// One block each way; a failure leaves its code in `*cause`, for the
    /// line of send() and receive().
    bool putBlock(File* file, long long block, unsigned int blockSize, bool seek, int* cause);
    /// `order`: receive()'s place in the transfer, checked and advanced (null
    /// for get()).
    long long getBlock(File* file, bool seek, int* cause, detail::ReceiveOrder* order);
    /// The block buffer, made on first use; null when memory ran out.
    detail::BlockBuffer* buffer();
    ///@{
    /// The checks of a received header before its data is read; each logs
    /// its refusal and closes the connection.
    bool acceptPlace(unsigned int length);
    bool acceptLength(unsigned int length);
    bool acceptNext(unsigned int length, detail::ReceiveOrder& order);
    void writeHeader(unsigned long long fileSize, long long block, unsigned int length);
    ///@}

    ref_ptr<Socket> _socket;
    unsigned int _blockSize;
    bool _done;
    unsigned long long _fileSize;
    long long _blockNumber;
    /// The block in transit, kept between blocks (one per object, made with
    /// the first block).
    std::unique_ptr<detail::BlockBuffer> _buffer;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_FILESOCKET_H
