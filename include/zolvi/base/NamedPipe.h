/// \file
/// \brief A one-directional byte stream between processes of one user, addressed by a name, usable
/// as an Archive.

/// \class zolvi::base::NamedPipe
/// \brief A one-directional byte stream between processes of one user,
/// addressed by a name, usable as an Archive.
///
/// One process creates a pipe with NamedPipe::Create(name). In that process,
/// open(name, ...) makes the object the server end: it waits for a client and
/// then serves that one client until close(). In every other process of the
/// same user, open(name, ...) connects as a client end. Each end is opened
/// for writing or for reading; the library enforces the direction. After the
/// server end is closed, the same or another object of the creating process
/// can open it again for the next client. NamedPipe::Destroy(name) removes a
/// pipe that this process created; a pipe also goes when the process that
/// created it ends (or the library is unloaded).
///
/// Names are any byte strings; they are not paths: separators, dots and
/// other special bytes are escaped, so a name never reaches outside the
/// library's own directory, which is private to the user ($XDG_RUNTIME_DIR,
/// else a directory of mode 0700 under the temporary directory). A name too
/// long for the system is refused with a warning naming it.
///
///   | state  | open, creator      | open, others       | read / write       | close            |
///   |--------|--------------------|--------------------|--------------------|------------------|
///   | closed | waits for a client | connects at once   | 0, "not opened"    | true             |
///   | open   | reattach warning,  | reattach warning,  | blocks; the wrong  | server end: waits|
///   |        | close, then as     | close, then as     | direction: 0, its  | until the client |
///   |        | when closed        | when closed        | warning, stays open| has read; true   |
///   |        |                    |                    |                    | client end: true |
///
/// Failures are warnings on notify(WARN) (no platform error text) and a
/// false or 0 result, and set the calling thread's Error (Error.h) to the
/// line and a code; nothing throws. The reattach warning is no failure and
/// leaves Error as it was. The codes:
///
///   | failure                                                 | code         |
///   |---------------------------------------------------------|--------------|
///   | an empty name; read or write while not open, or in the  | EINVAL       |
///   | wrong direction                                         |              |
///   | Create of a name that this or another process created   | EADDRINUSE   |
///   | a name too long for the system                          | ENAMETOOLONG |
///   | the directory of pipes is not private to the user       | EPERM        |
///   | Destroy of a name this process did not create           | ENOENT       |
///   | open of a client end when nobody created the name       | ENOENT (or   |
///   |                                                         | ECONNREFUSED)|
///   | open of a server end while another one is open          | EBUSY        |
///   | open of a server end whose pipe was destroyed           | ENOENT       |
///   | write when the reading end is gone                      | EPIPE        |
///   | read when the writing end has closed                    | ECONNRESET   |
///   | memory that runs out                                    | ENOMEM       |
///   | any other refusal of the system                         | its errno    |
///
/// When memory runs out, Create writes "WARN: Could not create named pipe
/// '<name>'" and open "WARN: Could not open named pipe '<name>': out of
/// memory"; nothing of the pipe or the end is left behind.
///
/// Copies: copying writes Referenced's warning; the copies then share one
/// open end, closed once: close() or open() on any copy closes it for all.
///
/// Thread safety: Create, Destroy and opening or closing different objects
/// may run in any threads at once; the process-wide registry of created
/// pipes has its own lock, which is never held while an operation waits for
/// a peer. One NamedPipe (with its copies) is used by one thread at a time.
#ifndef ZOLVI_BASE_NAMEDPIPE_H
#define ZOLVI_BASE_NAMEDPIPE_H

#include <memory>
#include <string>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class PipeEnd;
}

class ZOLVI_BASE_EXPORT NamedPipe : public Referenced, public Archive {
  public:
    ///@{
    /// A closed end: name "", not for writing.
    NamedPipe();
    NamedPipe(const NamedPipe& other);
    NamedPipe& operator=(const NamedPipe& other);
    ///@}

    /// Creates the pipe `name` in this process; does not block.
    /// Fails with false and a warning when this process created the name
    /// already ("WARN: The pipe '<name>' already exists. Could not create."),
    /// and when the system refuses it, another process holds it or the name
    /// is empty ("WARN: Could not create named pipe '<name>'"; a name too
    /// long for the system writes "WARN: The pipe name '<name>' is too long
    /// for this system" first).
    static bool Create(const std::string& name);
    /// Removes a pipe that this process created: a server end still open
    /// loses its client (its transfers fail from then on), a server open()
    /// waiting for a client gives up, and the name can be created again.
    /// Unknown name: "WARN: The pipe '<name>' doesn't exists. Could not
    /// destroy.", false.
    static bool Destroy(const std::string& name);

    /// Opens this object as an end of pipe `name`, closing the end held
    /// before with "WARN: Named pipe attached to file '\<old\>'. Closing it and
    /// reattaching to file '\<name\>'".
    ///  - Created by this process: the server end; blocks until a client
    ///    connects (a client that connected earlier is taken at once). Only
    ///    one server end of a pipe is open at a time. Failure (a server end
    ///    already open, the pipe destroyed meanwhile): "WARN: Could not
    ///    connect named pipe '\<name\>'".
    ///  - Otherwise: a client end; does not wait for the server to take it
    ///    (its transfers wait instead). No such pipe: "WARN: The pipe
    ///    '\<name\>' doesn't exists. Could not open." (a name too long for the
    ///    system adds the too-long warning first).
    /// An empty name: "WARN: Could not open a named pipe without a filename",
    /// false, and the object is left as it was. Any other failure leaves the
    /// object closed.
    bool open(const std::string& name, bool forWriting);

    /// Blocks until all `size` bytes are taken by the pipe; returns the count
    /// written. Not open: "WARN: Could not write. Named pipe not opened", 0.
    /// A reading end: "WARN: Could not write. Named pipe is for READ ONLY.",
    /// 0. Refused (the peer is gone): "WARN: Error while writing to pipe
    /// '<name>'" and the count written before.
    unsigned int write(const void* data, unsigned int size) override;
    /// Blocks until at least one byte is there; returns the count read, which
    /// may be less than `size`. Not open: "WARN: Could not read. Named pipe
    /// not opened", 0. A writing end: "WARN: Could not read. Named pipe is for
    /// WRITE ONLY.", 0. The writer closed its end, or the system refused:
    /// "WARN: Error while reading from pipe '<name>'", 0.
    unsigned int read(void* data, unsigned int size) override;

    /// Lets go of the end; always true. A server end first waits until the
    /// client has read everything written to it (or is gone), then drops the
    /// client and stays created for the next one. A client end is closed.
    bool close();

    /// True for an end opened for writing.
    bool isForWriting() const;
    /// The name given to open(); "" while not open.
    const std::string& getName() const;

  protected:
    /// Closes the end unless another copy still holds it.
    ~NamedPipe() override;

  private:
    std::shared_ptr<detail::PipeEnd> _end;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_NAMEDPIPE_H
