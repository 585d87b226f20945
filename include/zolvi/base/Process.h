// Process.h: child processes started from an argument vector, polled and
// waited for.
//
// Process::Create starts a program as a child process. The program is looked
// up on the search path (PATH) unless it names a file with a directory; the
// child gets the program text as its argument 0 and the given strings as
// arguments 1 to n, exactly as they are: no shell sees them, so blanks,
// quotes, wildcards and the like reach the program unchanged. The child
// inherits the caller's environment, working directory and standard
// streams, and no descriptor the library opened (they are all
// close-on-exec).
//
// Failures never throw: the result is null, false or EXIT_UNDETERMINED and
// one line in the notification log (Notify.h). The platform-failure lines
// read "WARN: <message> <system error text>". Every failure also sets the
// calling thread's Error (Error.h) to its code and its last line; success
// leaves Error as it was. The codes:
//
//   | failure                                  | Error::LastCode()              |
//   |------------------------------------------|--------------------------------|
//   | empty program name                       | EINVAL                         |
//   | process attributes not created           | the system's status            |
//   | program not run: not found, not          | the error of the system's exec |
//   |   executable, a directory, no resources  |   (ENOENT, EACCES, ENOEXEC,    |
//   |                                          |   EAGAIN, ...)                 |
//   | memory exhausted (nothing is started,    | ENOMEM                         |
//   |   "WARN: Could not create process. Out   |                                |
//   |   of memory")                            |                                |
//   | status report after the end was seen     | ECHILD                         |
//   | status query or wait failed              | the system's status            |
//   | exit reason the system does not name     | ENOTSUP                        |
//
// The end of a child is seen once: by wait(), or by an isRunning() that finds
// the child ended (the exit code is then not kept).
//
//   | call        | child running  | child ended, not seen | end already seen           |
//   |-------------|----------------|-----------------------|----------------------------|
//   | isRunning() | true           | false; end is seen    | false, status report       |
//   | wait()      | blocks, then → | reason and exit code  | EXIT_UNDETERMINED, status  |
//   |             |                |                       | report, exit code kept     |
//
// ("status report": "WARN: Could not determine status of process. " followed
// by the system's text for "no child processes".)
//
// Destroying the last reference neither waits for nor stops the child: it
// runs on, and once it ends stays a zombie until this process ends or reaps
// it by other means.
//
// Copies: copying writes Referenced's warning; the copies then share the one
// child (an end seen through one copy is seen for all) while each keeps its
// own exit code. The child's record goes with the last copy.
//
// Thread safety: Create may be called from any thread. One Process, with its
// copies, must not be polled or waited for from two threads at once: the
// child's end goes to whichever call sees it first.
#ifndef ZOLVI_BASE_PROCESS_H
#define ZOLVI_BASE_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class ChildRecord;
}

class ZOLVI_BASE_EXPORT Process : public Referenced {
  public:
    // How a child ended, as wait() reports it.
    enum ExitStatus {
        EXIT_UNDETERMINED = 0,  // the end or its reason could not be determined
        EXIT_NORMAL = 1,        // the child ended by itself; getExitCode() is its code
        EXIT_SIGNAL = 2,        // ended by a signal; getExitCode() is the signal number
        EXIT_SIGNAL_CORE = 3,   // ended by a signal and left a core dump
    };

    // Starts `program` with the arguments `args` and returns the new object
    // with a reference count of 0 (take it into a ref_ptr), or null. Blocks
    // until the child runs the program or has failed to.
    // Failures, each with a null result and no child left behind:
    //  - empty program: "WARN: Could not create process. Invalid program
    //    name.";
    //  - no process attributes: "WARN: Could not create process attribute. "
    //    with the system's text, then "WARN: Could not create process.
    //    Process attribute is NULL.";
    //  - the program cannot be started (not found, not executable, no
    //    resources): "WARN: Could not create process. " with the system's
    //    text (for example "No such file or directory").
    static Process* Create(const std::string& program, const std::vector<std::string>& args);

    Process(const Process& other);
    Process& operator=(const Process& other);

    // Does not block. True while the child has not ended. False when it has:
    // its end is then seen and the exit code is not kept (wait() afterwards
    // fails). False with the status report when the end was seen before or
    // the query failed.
    bool isRunning() const;

    // Blocks until the child ends. The reason, with getExitCode() set to the
    // exit code (or signal number). "WARN: Could not determine exit reason
    // of process" and EXIT_UNDETERMINED for a reason the system does not
    // name; the status report and EXIT_UNDETERMINED when the end was seen
    // before or the wait failed (the exit code is then left as it was).
    ExitStatus wait();

    // The exit code stored by the last successful wait(); 0 before.
    int getExitCode() const;

  protected:
    // Does the work of Create: on failure the object holds no child, and its
    // isRunning() and wait() fail without a line, with EINVAL ("WARN:
    // Process not started. Could not determine status of process.").
    // Throws std::bad_alloc when memory runs out before the child is
    // started (Create catches it).
    Process(const std::string& program, const std::vector<std::string>& args);
    ~Process() override;

  private:
    std::shared_ptr<detail::ChildRecord> _child;
    int _exitCode;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_PROCESS_H
