/// \file
/// \brief An open file on disk, usable as an Archive, and whole-file operations (copy, rename, remove, append, save, validity test).

/// \class zolvi::base::File
/// \brief An open file on disk, usable as an Archive, and whole-file
/// operations (copy, rename, remove, append, save, validity test).
///
/// A new File is closed; open() attaches it to a file on disk. Sizes and
/// offsets are 64-bit throughout. Every descriptor the class opens is
/// close-on-exec. Failures never throw: the result is false, 0 or "" and, for
/// most operations, one line in the notification log (Notify.h). The
/// platform-failure lines read "<PREFIX>: <message> <system error text>";
/// messages that end in a blank of their own therefore show two blanks.
///
///   | operation            | closed file      | failure logs (severity: message)         |
///   |----------------------|------------------|------------------------------------------|
///   | open                 | opens            | DEBUG: "Could not open '<path>'."        |
///   | read / write         | 0, silent        | WARN: "Could not read file. " / "Could   |
///   |                      |                  | not write file. " (count still returned) |
///   | putc / getc          | false, silent    | WARN: "Could not putc file. " / "Could   |
///   |                      |                  | not getc file. "                         |
///   | seek                 | false, silent    | silent                                   |
///   | eof, close           | true/none        | never fail                               |
///   | getSize              | 0, silent        | WARN: "Could not get the file size. "    |
///   | getPathName          | "", silent       | WARN: "Could not get the file pathname. "|
///   | getName              | "", silent       | WARN: "Could not get the file            |
///   |                      |                  | information. "; a path without a name:   |
///   |                      |                  | "FATAL: Could not get the file name."    |
///   | getAvailable         | 0, silent        | as getSize                               |
///   | getInfo              | UNKNOWN, silent  | WARN: "Could not get the file            |
///   |                      |                  | information. "                           |
///
/// Errors: every failure sets the calling thread's Error (Error.h), the
/// silent ones included; success leaves it as it was. The message is the
/// line written (open's DEBUG line also when the level discards it). The code
/// is the errno of the call that failed: ENOENT for a missing file or
/// directory on the path, EACCES, EEXIST (an exclusive create), EISDIR,
/// ENOTDIR, EBADF (reading a file open only for writing, or the reverse) and
/// so on. Where the code is not the system's own:
///
///   | failure                                        | code   | message                    |
///   |------------------------------------------------|--------|----------------------------|
///   | read, write, putc, getc, seek, getSize,        | EINVAL | not logged: "WARN: Could   |
///   | getPathName or getName on a closed file        |        | not read file. The file is |
///   |                                                |        | not open" (each its own)   |
///   | seek from an origin other than 0, 1, 2         | EINVAL | not logged: "WARN: Could   |
///   |                                                |        | not seek file. The origin  |
///   |                                                |        | is not 0, 1 or 2"          |
///   | seek refused by the system (before the start)  | EINVAL | not logged: "WARN: Could   |
///   |                                                |        | not seek file. <error      |
///   |                                                |        | text>"                     |
///   | open with neither READ nor WRITE               | EACCES | logged at DEBUG            |
///   | getc without a character; getName of a path    | EINVAL | logged                     |
///   | without a name                                 |        |                            |
///   | Copy of a directory                            | EISDIR | logged                     |
///   | Copy of a FIFO, device or socket; Copy or      | EINVAL | logged                     |
///   | Append of a file onto itself                   |        |                            |
///   | Copy onto a symbolic link to a missing file    | EEXIST | logged                     |
///   | memory ran out (any operation)                 | ENOMEM | logged: "WARN: \<message\>.  |
///   |                                                |        | Out of memory", at WARN    |
///   |                                                |        | also for open              |
///
/// End of file is no failure: a read that gives 0 there, and getc at the
/// end, leave Error alone; so do eof(), isOpened(), close() and
/// getAvailable() (0 on a closed file).
///
/// Copies: copying a File writes Referenced's warning; the copies then share
/// one open file, which is closed once. close() (or open()) on any copy
/// closes it for all of them; the file is closed when the last copy goes.
///
/// Thread safety: a File has no lock. One File, together with all its copies,
/// is used by one thread at a time. The static operations may be called from
/// any thread; each call uses memory of its own.
#ifndef ZOLVI_BASE_FILE_H
#define ZOLVI_BASE_FILE_H

#include <memory>
#include <string>

#include "zolvi/base/Archive.h"
#include "zolvi/base/CopyOptions.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/FileInfo.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class FileHolder;
}

class ZOLVI_BASE_EXPORT File : public Referenced, public Archive {
  public:
    /// Open-mode bits for open() and IsValid(). The values are those of the
    /// portable runtime's APR_FOPEN_* flags, so either set may be passed.
    /// Only the bits of MODE_MASK are used; higher bits (thread-shared files
    /// and beyond) are ignored.
    enum OpenMode : unsigned int {
        READ = 0x001,        ///< open for reading
        WRITE = 0x002,       ///< open for writing
        CREATE = 0x004,      ///< create the file if it does not exist
        APPEND = 0x008,      ///< every write goes to the end of the file
        TRUNCATE = 0x010,    ///< empty the file on open
        BINARY = 0x020,      ///< binary mode (no effect on POSIX systems)
        EXCL = 0x040,        ///< with CREATE: fail if the file exists
        BUFFERED = 0x080,    ///< buffered I/O
        DELONCLOSE = 0x100,  ///< delete the file when it is closed
        MODE_MASK = 0x1FF
    };

    /// A closed file.
    File();
    ///@{
    /// Write Referenced's warning, then share `other`'s open file (if any).
    /// Assignment lets go of this object's previous file first (it is closed
    /// when no other copy holds it).
    File(const File& other);
    File& operator=(const File& other);
    ///@}

    ///@{
    /// Closes the file held before (for every copy), then opens `path` with
    /// `mode & MODE_MASK`. New files get the platform's default permissions
    /// (0666 less the umask). Does not block beyond the system call.
    /// Failure: the file stays closed, "DEBUG: Could not open '<path>'. ..."
    /// is logged, false; Error holds the system's code (ENOENT, EACCES, ...)
    /// and that line. A mode with neither READ nor WRITE always fails
    /// (EACCES).
    bool open(const std::string& path, unsigned int mode);
    bool isOpened() const;
    ///@}
    /// True when closed, or when a read has met the end of the file.
    bool eof() const;
    /// Moves to `offset` from the start (whence 0), from the current position
    /// (1) or from the end (2); the offset is taken as a signed 64-bit value,
    /// so a relative move backwards passes a negative number cast to
    /// unsigned long long. Success (the end of file included): `offset` holds
    /// the new absolute position, true. A closed file, another whence or a
    /// refused move: false, `offset` unchanged. Nothing is logged.
    bool seek(unsigned long long& offset, unsigned int whence);
    /// Closes the file (for every copy); silent; a closed file stays closed.
    void close();

    /// Reads up to `size` bytes; returns the count (0 at end of file, which
    /// is not an error and is not logged). Other failures are logged at WARN.
    unsigned int read(void* data, unsigned int size) override;
    ///@{
    /// Writes `size` bytes (a short write is continued until all bytes are
    /// written or the system refuses); returns the count written. Failures
    /// are logged at WARN.
    unsigned int write(const void* data, unsigned int size) override;
    bool putc(char c);
    ///@}
    /// Reads one character into `*c`. At end of file: true, `*c` unchanged,
    /// and eof() becomes true. A null `c` is refused with a WARN line.
    bool getc(char* c);

    /// The size in bytes, all 64 bits of it (0 when closed or on failure).
    unsigned long long getSize() const;
    /// The path given to open(); "" when closed.
    std::string getPathName() const;
    /// The last piece of the path given to open(), split at "/" and "\"
    /// ("data/logs/run.txt" and "C:\\logs\\run.txt" give "run.txt").
    std::string getName() const;
    /// 0 when closed or at end of file; otherwise the whole size of the file
    /// (its low 32 bits), whatever the position.
    unsigned int getAvailable() const override;
    /// What the file system says of the open file (FileInfo.h): its type,
    /// size, modification time, mode bits, owner and group, now (also after
    /// the file was renamed or removed). A closed file gives an UNKNOWN
    /// FileInfo silently (EINVAL); a failure "WARN: Could not get the file
    /// information.  <error text>" and UNKNOWN.
    FileInfo getInfo() const;

    /// Whether `path` can be opened with `mode`. This is a real open: CREATE
    /// creates the file, TRUNCATE empties it. A failure logs the DEBUG line
    /// of open().
    static bool IsValid(const std::string& path, unsigned int mode);
    /// Copies the regular file `from` to `to`, or into `to` (under the name
    /// Path::GetFileName(from)) when `to` is an existing directory. The target
    /// receives the content (holes stay holes) and the read/write/execute
    /// permission bits of `from`; set-id and sticky bits are not carried over.
    ///
    /// The copy is made under a temporary in the target's directory and takes
    /// the target's name only when complete, so a reader of the target sees
    /// the old file or the whole new one, never part of it; a failed copy
    /// leaves the old target (or no target) and no temporary. What is at the
    /// target's name:
    ///
    ///   | target                     | what Copy does                        |
    ///   |----------------------------|---------------------------------------|
    ///   | missing                    | creates it                            |
    ///   | a regular file             | replaces it as a whole; it keeps its  |
    ///   |                            | owner and group where the process may |
    ///   |                            | set them; other hard links of the old |
    ///   |                            | file keep the old content             |
    ///   | a symbolic link to a file  | replaces that file; the link stays    |
    ///   | a symbolic link to nothing | refused (EEXIST): writing through it  |
    ///   |                            | would create a file wherever it points|
    ///   | a FIFO or device           | written in place (as open would)      |
    ///   | the source itself          | refused (EINVAL)                      |
    ///
    /// Where the target's directory lets the process write the target but
    /// not create a file beside it (EACCES, EPERM), or where the replaced
    /// file's owner could not be kept, the target is written in place
    /// instead, as an ordinary open would: it keeps its permission bits where
    /// only its owner may change them, and a failure in the middle leaves it
    /// truncated.
    ///
    /// Refused: a source that is not a regular file (after following links).
    /// Failure: "WARN: Could not copy '<from>' to '<target>'. <error text>",
    /// false; a dangling link at the target gives "WARN: Could not copy
    /// '<from>' to '<target>': the target is a symbolic link to a missing
    /// file."
    static bool Copy(const std::string& from, const std::string& to);
    /// Copy() as `options` ask (CopyOptions.h): with keepTimes the source's
    /// access and modification times, with keepOwners its owner and group
    /// where the process may set them (and then its set-id bits), with
    /// keepAttributes its extended attributes and ACLs. A copy whose
    /// attribute cannot be set fails before it takes the target's name,
    /// leaving the target as it was, with "WARN: Could not copy the
    /// attribute '<name>' of '<from>' to '<target>'. <error text>". The
    /// options on links, hard links and existing destinations are the tree
    /// copy's and are not used here: links are followed and the target
    /// replaced as Copy() does.
    static bool Copy(const std::string& from, const std::string& to, const CopyOptions& options);
    /// Failure: "WARN: Could not rename '<from>' to '<to>'. ...", false.
    static bool Rename(const std::string& from, const std::string& to);
    /// Failure: "WARN: Could not remove '<path>'. ...", false.
    static bool Remove(const std::string& path);
    /// Appends the whole content of `from` to `to` (created when missing, with
    /// the default permissions). Appending a file to itself is refused.
    /// Failure: "WARN: Could not append '<from>' to '<to>'. ...", false.
    static bool Append(const std::string& from, const std::string& to);
    /// Replaces the content of the file `path` with the `size` bytes at
    /// `data`, so that readers see the old content or the new one, never a
    /// mix, also after a crash: the bytes go to a temporary in the same
    /// directory, which is flushed to the disk, renamed over `path`, and the
    /// directory flushed in turn. Blocks until the disk has the data. Which
    /// targets are accepted, what they keep and each failure's line: see
    /// SaveFile (SaveFile.h), which this call uses. True when `path` holds
    /// the new content; false with `path` as it was and no temporary left.
    /// A null `data` with a size other than 0: "WARN: Could not save
    /// '<path>': no data given." (EINVAL).
    static bool Save(const std::string& path, const void* data, unsigned long long size);

  protected:
    /// Closes the file unless another copy still holds it.
    ~File() override;

  private:
    std::shared_ptr<detail::FileHolder> _handle;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_FILE_H
