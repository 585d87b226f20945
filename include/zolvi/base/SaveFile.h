/// \file
/// \brief Writing a file so that it is replaced as a whole or not at all.

/// \class zolvi::base::SaveFile
/// \brief Writing a file so that it is replaced as a whole or not at
/// all.
///
/// A SaveFile is an Archive that writes the new content of one file. The
/// bytes go to a temporary file in the target's directory; commit() flushes
/// it to the disk, renames it over the target and flushes the directory.
/// Readers of the target see the old content or the new one, never a mix,
/// also when the process or the machine stops in the middle:
///
///     ref_ptr<SaveFile> save = new SaveFile;
///     if (!save->open("settings.xml")) return false;
///     save->write(text.data(), text.size());
///     return save->commit();           // false: the old file is still there
///
/// File::Save(path, data, size) does the same for one buffer.
///
///   | state   | open             | write            | commit           | cancel       |
///   |---------|------------------|------------------|------------------|--------------|
///   | closed  | starts a save    | 0, silent        | false, silent    | nothing      |
///   | open    | cancels, starts  | appends          | replaces the     | throws the   |
///   |         | a new save       |                  | target; closed   | bytes away;  |
///   |         |                  |                  |                  | closed       |
///   | failed  | as open          | 0                | false, throws    | as open      |
///   | (a      |                  |                  | away; closed     |              |
///   | write   |                  |                  |                  |              |
///   | failed) |                  |                  |                  |              |
///
/// The target:
///  - a missing file is created with 0666 less the umask; its directory must
///    exist;
///  - an existing regular file is replaced: the new file keeps its
///    permission bits, and its owner and group where the process may set
///    them (otherwise it belongs to the process, without set-id bits). Other
///    hard links of the old file keep the old content;
///  - a symbolic link to a regular file saves that file; the link stays;
///  - refused: a symbolic link to a missing file (EEXIST: writing through it
///    would create a file wherever it points), a directory (EISDIR), a FIFO,
///    device or socket (EINVAL).
/// Saving needs the right to create files in the target's directory, not the
/// right to write the target itself.
///
/// What is left behind: a save that fails, is cancelled or is released
/// without commit() leaves the target as it was and no temporary. A process
/// that is killed (SIGKILL, a crash, the machine stopping) may leave one
/// file: its temporary, a regular file named "." + the target's name (cut
/// to 245 bytes) + "." + 8 random letters and digits, in the target's
/// directory (the directory of the file a final link leads to), with the
/// new content written so far. Where the file system offers files without
/// a name (ext4, xfs, btrfs, tmpfs) the temporary has a name only between
/// the two steps of commit() that name it and rename it over the target, so
/// only a kill at that moment leaves it (a few kills in a hundred that fall
/// in the middle of saves); elsewhere any kill while the save is open does. Such a file is
/// removed by the next open() of a save of the same target, or by
/// RemoveLeftovers(): each save holds a lock (an open-file-description lock)
/// on its temporary from before it has a name until it is gone, which the
/// system drops when the process ends, so a temporary found unlocked has no
/// saver any more and a live save's temporary is never touched. On a file
/// system without such locks (some network file systems) no leftover is
/// found unlocked and none is removed. File::Copy and Directory::Copy name
/// and lock their temporaries the same way; RemoveLeftovers() removes theirs
/// as well.
///
/// Failures log one WARN line and set the calling thread's Error (Error.h):
///
///   | failure                                 | line                        | code     |
///   |-----------------------------------------|-----------------------------|----------|
///   | open: the temporary cannot be made, the | "WARN: Could not save       | system's |
///   | target or its directory is unusable     | '\<path\>'. \<error text\>"     |          |
///   | open: a link to a missing file          | "WARN: Could not save       | EEXIST   |
///   |                                         | '\<path\>': the target is a   |          |
///   |                                         | symbolic link to a missing  |          |
///   |                                         | file."                      |          |
///   | open: a FIFO, device or socket          | "WARN: Could not save       | EINVAL   |
///   |                                         | '\<path\>': the target is not |          |
///   |                                         | a regular file."            |          |
///   | write (the disk is full, ...)           | "WARN: Could not write      | system's |
///   |                                         | file. \<error text\>"         |          |
///   | commit: the flush or the rename fails,  | "WARN: Could not save       | system's |
///   | or an earlier write failed              | '\<path\>'. \<error text\>"     |          |
///   | read (a save is written only)           | "WARN: Could not read file. | EBADF    |
///   |                                         | \<error text\>"               |          |
///   | write, read, commit, getPathName on a   | nothing logged: "WARN:      | EINVAL   |
///   | closed save                             | Could not write file. The   |          |
///   |                                         | file is not open" (commit:  |          |
///   |                                         | "Could not save the file.", |          |
///   |                                         | and so on)                  |          |
///   | memory ran out                          | "WARN: \<message\>. Out of    | ENOMEM   |
///   |                                         | memory"                     |          |
///
/// A commit whose rename succeeded but whose flush of the directory failed
/// answers false although the new content is in place (it may be lost if the
/// machine stops before the directory reaches the disk).
///
/// Copies: copying a SaveFile writes Referenced's warning; the copies then
/// share one save. The save is cancelled when the last copy goes without a
/// commit().
///
/// Thread safety: a SaveFile has no lock. One SaveFile, with its copies, is
/// used by one thread at a time; different saves may run on any threads,
/// also of one directory.
#ifndef ZOLVI_BASE_SAVEFILE_H
#define ZOLVI_BASE_SAVEFILE_H

#include <memory>
#include <string>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class SaveHolder;
}

class ZOLVI_BASE_EXPORT SaveFile : public Referenced, public Archive {
  public:
    /// A closed save.
    SaveFile();
    ///@{
    /// Write Referenced's warning, then share `other`'s save (if any).
    /// Assignment lets go of this object's previous save first (it is
    /// cancelled when no other copy holds it).
    SaveFile(const SaveFile& other);
    SaveFile& operator=(const SaveFile& other);
    ///@}

    /// Cancels a save in progress (for every copy), then starts saving
    /// `path`: removes what killed saves of the same target left (above;
    /// a failure there is silent and does not stop the save), then makes
    /// the temporary that write() fills. The target is not touched before
    /// commit(). Failure: closed, the line of the table
    /// above, false.
    bool open(const std::string& path);
    /// True from a successful open() until commit() or cancel().
    bool isOpened() const;
    /// Appends `size` bytes to the new content and returns `size`; the bytes
    /// may wait in memory until a later write or commit(). A failure logs its
    /// line and answers 0; from then on every write answers 0 and commit()
    /// fails. A closed save answers 0 silently.
    unsigned int write(const void* data, unsigned int size) override;
    /// A save is written only: 0, with "WARN: Could not read file. <error
    /// text\>" (EBADF) when open, silently when closed.
    unsigned int read(void* data, unsigned int size) override;
    /// 0: nothing can be read.
    unsigned int getAvailable() const override;
    /// Writes what waits in memory, flushes the temporary to the disk,
    /// renames it over the target and flushes the directory. Blocks until the
    /// disk has the data. True when the target now holds the new content;
    /// false, with the old target untouched and the temporary gone, when a
    /// write failed before or any step fails (but see the directory flush
    /// above). The save is closed afterwards either way.
    bool commit();
    /// Throws the new content away: the target stays as it was, the
    /// temporary goes, the save is closed. Nothing when closed; never fails.
    void cancel();
    /// The path given to open(); "" when closed.
    std::string getPathName() const;

    /// Removes what saves and copies of `path` left behind when their
    /// process was killed (see above), without saving. Blocks while the
    /// directory is listed. True when the directory could be searched to the
    /// end (also when nothing was found); `*removed` (may be null) counts
    /// the files removed. Failure: "WARN: Could not remove the leftovers of
    /// '<path>'. <error text>" with the system's code (ENOENT for a
    /// missing directory, EACCES), false.
    static bool RemoveLeftovers(const std::string& path, unsigned int* removed = nullptr);

  protected:
    /// Cancels the save unless another copy still holds it.
    ~SaveFile() override;

  private:
    std::shared_ptr<detail::SaveHolder> _save;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SAVEFILE_H
