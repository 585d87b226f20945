/// \file
/// \brief The unformatted byte stream that files, sockets and pipes share.

/// \class zolvi::base::Archive
/// \brief The unformatted byte stream that files, sockets and pipes share.
///
/// An Archive is something bytes can be written to and read from, plus a hint
/// of how many bytes a reader may ask for now. The library's stream classes
/// (File among them) derive from Referenced first and Archive second, so an
/// Archive* that points into one of them is never the address of the object
/// itself; such an object is released through its own class or through
/// Referenced, never through an Archive*.
///
/// The virtual slots come in a fixed order that implementing classes keep:
/// write, read, getAvailable, destructor.
///
/// The library's implementations set the calling thread's Error (Error.h)
/// when a read or write fails; the end of a stream (a read that gives 0) is
/// no failure and leaves Error as it was.
///
/// Thread safety: the interface holds no state; each implementation states
/// its own rules.
#ifndef ZOLVI_BASE_ARCHIVE_H
#define ZOLVI_BASE_ARCHIVE_H

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class ZOLVI_BASE_EXPORT Archive {
  public:
    ///@{
    /// There is no state: copying copies nothing.
    Archive(const Archive&) {}
    Archive& operator=(const Archive&) { return *this; }
    ///@}

    /// Writes at most `size` bytes from `data`; returns the number written.
    /// 0 means nothing was written (also when the stream is not open). Never
    /// throws.
    virtual unsigned int write(const void* data, unsigned int size) = 0;
    /// Reads at most `size` bytes into `data`; returns the number read, 0 when
    /// nothing was read. One call may return fewer bytes than asked for:
    /// callers that need an exact count loop.
    virtual unsigned int read(void* data, unsigned int size) = 0;
    /// How many bytes a reader may ask for now. The default answers 1.
    virtual unsigned int getAvailable() const;

  protected:
    Archive() {}
    virtual ~Archive();
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_ARCHIVE_H
