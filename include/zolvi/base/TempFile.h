/// \file
/// \brief Temporary files and directories, removed with their last holder.

/// \class zolvi::base::TempFile
/// \brief A temporary file: a File with a unique name that is removed when
/// the last copy of it goes, unless it is kept.
///
///     ref_ptr<TempFile> scratch = new TempFile;
///     if (!scratch->create()) return false;     // in $TMPDIR, or /tmp
///     scratch->write(data, size);
///     ...                                        // removed with `scratch`
///
/// create() makes a new file, mode 0600 whatever the umask, named prefix
/// followed by six random letters and digits, in the directory given, or in
/// the one the environment variable TMPDIR names (ignored in a set-id
/// program), or in /tmp; and opens it for reading and writing, as open()
/// with File::READ | File::WRITE would. Everything File offers works on it:
/// read(), write(), seek(), getPathName() (the full path), getInfo(). The
/// name is made with O_EXCL, so no other file is ever taken for it, and the
/// file opened is checked to be the one made.
///
/// The file is removed when the last copy of the TempFile goes (or on the
/// next create()), unless keep() was called: then it stays under its name.
/// close() closes it and leaves the name until then; so does open(), which
/// is File's and opens another file in this object. The removal
/// removes the name only while it still names the file that was made. A
/// process that is killed leaves its temporaries: that is what the
/// temporary directory's own clean-up is for.
///
/// Failures: "WARN: Could not create a temporary file in '<directory>'.
/// <error text>" with the system's code (ENOENT, EACCES, ...); a prefix
/// holding a "/": "WARN: Could not create a temporary file: the prefix
/// '<prefix>' holds a '/'." (EINVAL); a name that no longer names the file at
/// removal is left alone silently; a removal that fails logs File::Remove's
/// line. Other failures are File's.
///
/// Thread safety: as File. Different TempFile objects may be made on any
/// threads at once.
#ifndef ZOLVI_BASE_TEMPFILE_H
#define ZOLVI_BASE_TEMPFILE_H

#include <memory>
#include <string>

#include "zolvi/base/Export.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class TemporaryName;
}

class ZOLVI_BASE_EXPORT TempFile : public File {
  public:
    /// No file yet: create() makes one.
    TempFile();
    ///@{
    /// Write Referenced's warning, then share `other`'s file and its name:
    /// the file is removed when the last of them goes.
    TempFile(const TempFile& other);
    TempFile& operator=(const TempFile& other);
    ///@}

    /// Lets go of the temporary held before (removed unless kept, when no
    /// other copy holds it), then makes and opens a new one in `directory`
    /// ("" for $TMPDIR or /tmp) named `prefix` + 6 random characters. True
    /// on success; false, closed, with the line above on failure. Does not
    /// block beyond the system calls.
    bool create(const std::string& directory = std::string(),
                const std::string& prefix = std::string("tmp"));
    /// Keeps the file under its name when the TempFile goes (for every
    /// copy). Nothing when there is no temporary.
    void keep();
    /// True after keep(), until the next create().
    bool isKept() const;

    /// The directory temporaries go to by default: the value of TMPDIR when
    /// it is set, not empty and the program is not set-id; else "/tmp".
    static std::string GetDirectory();

  protected:
    /// Removes the file unless it is kept or another copy still holds it.
    ~TempFile() override;

  private:
    std::shared_ptr<detail::TemporaryName> _name;
};

/// \class zolvi::base::TempDirectory
/// \brief A temporary directory that is removed with everything in it when
/// the last copy goes, unless it is kept.
///
/// create() makes a new directory, mode 0700 whatever the umask, named
/// prefix followed by six random characters, in the directory given or in
/// TempFile::GetDirectory(). When the last copy goes (or on the next
/// create()) it is removed with everything in it, as Directory::RemoveTree
/// removes (links inside are removed, never followed; what cannot be
/// removed is logged with RemoveTree's lines and left), unless keep() was
/// called. Failures of create(): "WARN: Could not create a temporary
/// directory in '<directory>'. <error text>", or the prefix line of
/// TempFile with "directory" for "file".
///
/// Thread safety: one TempDirectory, with its copies, is used by one thread
/// at a time; different ones on any threads.
class ZOLVI_BASE_EXPORT TempDirectory : public Referenced {
  public:
    /// No directory yet: create() makes one.
    TempDirectory();
    ///@{
    /// Write Referenced's warning, then share `other`'s directory.
    TempDirectory(const TempDirectory& other);
    TempDirectory& operator=(const TempDirectory& other);
    ///@}

    /// As TempFile::create, for a directory.
    bool create(const std::string& directory = std::string(),
                const std::string& prefix = std::string("tmp"));
    /// True from a successful create() on.
    bool isCreated() const;
    /// The full path of the directory; "" before create().
    std::string getPath() const;
    ///@{
    /// Keeps the directory and its content when the last copy goes; true
    /// after keep(), until the next create().
    void keep();
    bool isKept() const;
    ///@}

  protected:
    /// Removes the directory unless it is kept or another copy holds it.
    ~TempDirectory() override;

  private:
    std::shared_ptr<detail::TemporaryName> _name;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_TEMPFILE_H
