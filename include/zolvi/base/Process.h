/// \file
/// \brief Child processes started from an argument vector, polled, signalled and waited for, with their standard streams, environment and working directory chosen at the start; ProcessPipe, the parent's end of a pipe to a child's standard stream.

/// \class zolvi::base::Process
/// \brief Child processes started from an argument vector, polled,
/// signalled and waited for, with their standard streams, environment and
/// working directory chosen at the start; ProcessPipe, the parent's end of a
/// pipe to a child's standard stream.
///
/// Process::Create starts a program as a child process. The program is looked
/// up on the search path (the caller's PATH) unless it names a file with a
/// directory; the child gets the program text as its argument 0 and the
/// given strings as arguments 1 to n, exactly as they are: no shell sees
/// them, so blanks, quotes, wildcards and the like reach the program
/// unchanged. A file that is neither a program nor a script that names its
/// interpreter ("#!") is not run (ENOEXEC). Starting a child does not copy
/// the caller's memory, so it costs the same from a large program as from a
/// small one.
///
/// What a child inherits, by default:
///
///   | of the caller                                  | in the child               |
///   |------------------------------------------------|----------------------------|
///   | environment, working directory, standard       | the same (Options changes  |
///   |   streams                                      |   them for one child)      |
///   | descriptors opened without close-on-exec       | the same                   |
///   | descriptors of the library                     | none (all close-on-exec)   |
///   | blocked signals (of the calling thread),       | none: no signal blocked,   |
///   |   ignored signals, signal handlers             |   every signal at its      |
///   |                                                |   default action           |
///   | user and group ids, umask, resource limits,    | the same                   |
///   |   scheduling priority, processor affinity      |                            |
///   | session, controlling terminal, process group   | the same (see              |
///   |                                                |   Options::ownProcessGroup)|
///
/// The signal state is not passed on because programs are written for the
/// defaults: a daemon that blocks SIGTERM in order to sigwait for it, or
/// ignores SIGPIPE, would otherwise start children that cannot be asked to
/// end, or that report "Broken pipe" where they should just end.
/// Options::inheritSignalState keeps the caller's blocked and ignored
/// signals for the rare program that wants them.
///
/// Process::Options changes any of that for one child. A pipe is handed out
/// as a ref_ptr, and holding it keeps it usable after the Process is gone:
///
///     Process::Options options;
///     options.standardOutput = Process::STREAM_PIPE;
///     options.standardError = Process::STREAM_MERGE;         // into the same pipe
///     options.addedVariables["LC_ALL"] = "C";
///     options.workingDirectory = "/srv/data";
///     ref_ptr<Process> child = Process::Create("sort", {"-u", "list"}, options);
///     ref_ptr<ProcessPipe> out = child->getStandardOutput();
///     char buffer[4096];
///     while (unsigned int n = out->read(buffer, sizeof buffer)) consume(buffer, n);
///     child->wait();
///
/// A child started with Options::ownProcessGroup leads a process group of
/// its own, and sendSignal(), terminate() and Run's time-out reach every
/// process of that group: a shell script's commands, a build tool's jobs,
/// and their children, unless they move to another group or session.
///
/// Process::WaitAny waits for the first of several children to end, so that
/// a supervisor needs no thread per child:
///
///     std::vector<ref_ptr<Process>> workers = ...;
///     while (!workers.empty()) {
///         int i = Process::WaitAny(workers, 1000);
///         if (i < 0) continue;                    // none ended in a second
///         workers[i]->wait();                     // at once: it has ended
///         workers.erase(workers.begin() + i);
///     }
///
/// Process::Run starts a child, feeds it its input, collects its output to
/// the end and waits for it, without ever blocking on a full pipe.
///
/// Failures never throw: the result is null, false, 0 or EXIT_UNDETERMINED
/// and one line in the notification log (Notify.h). The platform-failure
/// lines read "WARN: <message> <system error text>". Every failure also sets
/// the calling thread's Error (Error.h) to its code and its last line;
/// success leaves Error as it was. The codes:
///
///   | failure                                  | Error::LastCode()              |
///   |------------------------------------------|--------------------------------|
///   | empty program name, a NUL character in   | EINVAL                         |
///   |   the program or an argument, an invalid |                                |
///   |   option                                 |                                |
///   | process attributes not created           | the system's status            |
///   | program not run: not found, not          | the error of the system's exec |
///   |   executable, a directory, not a program |   (ENOENT, EACCES, ENOEXEC,    |
///   |   no resources                           |   EAGAIN, ...)                 |
///   | whether the program runs is not known    | the system's status            |
///   | a stream file or the working directory   | the system's error (ENOENT,    |
///   |   cannot be used, a pipe cannot be made  |   EACCES, ENOTDIR, EMFILE ...) |
///   | memory exhausted (nothing is started,    | ENOMEM                         |
///   |   "WARN: Could not create process. Out   |                                |
///   |   of memory")                            |                                |
///   | status report after the end was taken    | ECHILD                         |
///   | status query or wait failed              | the system's status            |
///   | exit reason the system does not name     | ENOTSUP                        |
///   | wait(timeout) or Run: the child did not  | ETIMEDOUT (no line)            |
///   |   end in time; Run: its output did not   |                                |
///   |   end in time; WaitAny: none ended in    |                                |
///   |   time; a pipe's read or write that      |                                |
///   |   timed out                              |                                |
///   | WaitAny given no process, a null one or  | EINVAL                         |
///   |   one that holds no child                |                                |
///   | a write to a child that closed its input | EPIPE                          |
///   | a signal to a child that has ended       | ESRCH                          |
///   | a signal the system refuses              | the system's error (EINVAL...) |
///
/// The end of a child is taken once, by a wait: wait(), wait(timeout),
/// terminate(). An isRunning() that finds the child ended keeps the end (its
/// reason and exit code) for the wait that comes next.
///
///   | call          | running          | ended, not seen | end kept        | end taken       |
///   |---------------|------------------|-----------------|-----------------|-----------------|
///   | isRunning()   | true             | false; end kept | false           | false, status   |
///   |               |                  |                 |                 | report          |
///   | wait()        | blocks, then ->  | reason, code    | the kept reason | EXIT_UNDETER-   |
///   |               |                  |                 | and code        | MINED, status   |
///   | wait(t)       | EXIT_TIMEOUT     | reason, code    | the kept reason | report, exit    |
///   |               | after t ms, or   |                 | and code        | code left as it |
///   |               | as wait()        |                 |                 | was             |
///   | terminate(g)  | SIGTERM; SIGKILL | reason, code    | the kept reason |                 |
///   |               | after g ms; then | (no signal)     | and code (no    |                 |
///   |               | as wait()        |                 | signal)         |                 |
///   | sendSignal(s) | true             | false, "No such process" report                     |
///
/// ("ended, not seen": the child has ended and no call has looked since; "end
/// kept": isRunning() found it ended; "end taken": a wait gave the end.)
/// ("status report": "WARN: Could not determine status of process. " followed
/// by the system's text for "no child processes".)
///
/// Destroying the last reference neither waits for nor stops the child: it
/// runs on. Once it ends it stays a zombie until this process ends, unless
/// Options::reapWhenReleased was set: the library then collects it in the
/// background.
///
/// Copies: copying writes Referenced's warning; the copies then share the one
/// child and its pipes (an end taken through one copy is taken for all) while
/// each keeps its own exit code. The child's record goes with the last copy.
///
/// Thread safety: Create, Run and WaitAny may be called from any thread.
/// getProcessId(), isRunning() and sendSignal() may be called from any thread
/// at any time, also while another thread waits for the same child (WaitAny
/// too, which takes no end): a signal never reaches another process that
/// took over the id of a child (or of its group) that was collected. The
/// waits (wait(), wait(timeout), terminate()) of one Process, with its
/// copies, must not run in two threads at once: the child's end goes to
/// whichever sees it first. A ProcessPipe serves one thread at a time; the
/// three pipes of one child may be used by three threads.
#ifndef ZOLVI_BASE_PROCESS_H
#define ZOLVI_BASE_PROCESS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zolvi/base/Archive.h"
#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {

namespace detail {
class ChildRecord;
class PipeChannel;
}  // namespace detail

/// The parent's end of a pipe to one standard stream of a child: written to
/// for its standard input, read from for its standard output or error.
/// Made by Process::Create for a stream set to STREAM_PIPE and handed out by
/// Process::getStandardInput/Output/Error as a ref_ptr. It lives as long as
/// its Process or any ref_ptr to it: a pipe held after its Process is gone
/// reads and writes as before (the child, which runs on, still has its end).
///
///   | state                 | read                  | write                 | close            |
///   |-----------------------|-----------------------|-----------------------|------------------|
///   | open, for reading     | blocks until data,    | 0, warning            | -> closed        |
///   |                       | the end or time-out   |                       |                  |
///   | open, for writing     | 0, warning            | blocks until all is   | -> closed; the   |
///   |                       |                       | written, the reader   | child reads the  |
///   |                       |                       | is gone or time-out   | end of its input |
///   | end of stream reached | 0 at once, no line    | -                     | -> closed        |
///   | closed                | 0, warning            | 0, warning            | nothing          |
///
/// The time-out (setTimeout, none by default) bounds each read and each write
/// as a whole. A write to a child that no longer reads its input never raises
/// SIGPIPE: the write ends with the count written and a warning.
///
/// Copies: copying writes Referenced's warning; the copies share the one end
/// and its state (a close through either closes it for both).
class ZOLVI_BASE_EXPORT ProcessPipe : public Referenced, public Archive {
  public:
    ///@{
    /// Write Referenced's warning and share `other`'s end and its state.
    ProcessPipe(const ProcessPipe& other);
    ProcessPipe& operator=(const ProcessPipe& other);
    ///@}

    /// Writes all `size` bytes of `data` to the child's standard input.
    /// Blocks until they are all taken by the pipe, the child has closed its
    /// end, or the time-out has passed; returns the count written, which is
    /// less than `size` only in the last two cases. A size of 0 moves nothing
    /// and is no failure (for read() too). Failures:
    ///  - not open: "WARN: Could not write. Process pipe not open", 0, EINVAL;
    ///  - a reading end: "WARN: Could not write. Process pipe is for reading",
    ///    0, EINVAL;
    ///  - null `data` with a non-zero size: "WARN: Could not write to process
    ///    pipe. Invalid buffer", 0, EINVAL;
    ///  - the child closed its end: "WARN: Could not write to process pipe.
    ///    Broken pipe", the count written before, EPIPE;
    ///  - the time-out passed: no line, the count written before, ETIMEDOUT
    ///    ("WARN: Could not write to process pipe. Timed out");
    ///  - any other system error: "WARN: Could not write to process pipe. "
    ///    with the system's text.
    unsigned int write(const void* data, unsigned int size) override;
    /// Reads at most `size` bytes of the child's output into `data`. Blocks
    /// until at least one byte is there, the stream has ended or the time-out
    /// has passed; returns the count read. At the end of the stream (every
    /// writer, the child and whoever it passed the stream on to, has closed
    /// it): 0, isEndOfStream() true, no line, Error untouched. Failures, each
    /// with 0: not open, a writing end ("... Process pipe is for writing"),
    /// null `data`, as write(); the time-out: no line, ETIMEDOUT ("WARN: Could
    /// not read from process pipe. Timed out"); a system error: "WARN: Could
    /// not read from process pipe. " with the system's text.
    unsigned int read(void* data, unsigned int size) override;
    /// Does not block: the bytes a read would get now; 0 for a writing end,
    /// a closed one, or when nothing is there.
    unsigned int getAvailable() const override;

    ///@{
    /// The bound of each later read or write in milliseconds: -1 (the
    /// default) none, 0 never wait (a call that would block returns at once).
    void setTimeout(int milliseconds);
    int getTimeout() const;
    ///@}

    /// Closes the parent's end (for every copy); always true. Closing the
    /// input tells the child that its input has ended; closing an output
    /// before its end makes the child's further writes fail.
    bool close();

    /// True until close() (by this object or a copy).
    bool isOpen() const;
    /// True for the end that writes to the child's standard input.
    bool isForWriting() const;
    /// True once a read met the end of the stream.
    bool isEndOfStream() const;

  protected:
    /// Closes the end unless another copy still holds it.
    ~ProcessPipe() override;

  private:
    friend class Process;
    friend class detail::ChildRecord;
    explicit ProcessPipe(std::shared_ptr<detail::PipeChannel> channel);

    std::shared_ptr<detail::PipeChannel> _channel;
};

class ZOLVI_BASE_EXPORT Process : public Referenced {
  public:
    /// How a child ended, as wait() reports it.
    enum ExitStatus {
        EXIT_UNDETERMINED = 0,  ///< the end or its reason could not be determined
        EXIT_NORMAL = 1,        ///< the child ended by itself; getExitCode() is its code
        EXIT_SIGNAL = 2,        ///< ended by a signal; getExitCode() is the signal number
        EXIT_SIGNAL_CORE = 3,   ///< ended by a signal and left a core dump
        /// Only from wait(timeout) and Run: the child had not ended when the
        /// time-out passed. After wait(timeout) it runs on and its end is
        /// still to be taken; Run has killed it.
        EXIT_TIMEOUT = 4,
    };

    /// What a standard stream of the child is connected to.
    enum StreamMode {
        STREAM_INHERIT = 0,  ///< the caller's own stream (the default)
        STREAM_NULL = 1,     ///< the null device: reads see the end, writes vanish
        STREAM_FILE = 2,     ///< the file StreamOption::file (see there)
        STREAM_PIPE = 3,     ///< a pipe to the caller, reached through getStandard...()
        STREAM_MERGE = 4,    ///< standard error only: wherever standard output goes
    };

    /// One standard stream's connection. A mode converts to it, so
    /// `options.standardOutput = Process::STREAM_PIPE;` reads as it should.
    struct StreamOption {
        ///@{
        /// A stream in `streamMode`; the file and its append flag serve
        /// STREAM_FILE.
        StreamOption(StreamMode streamMode = STREAM_INHERIT)  // NOLINT: converts on purpose
            : mode(streamMode), append(false) {}
        StreamOption(StreamMode streamMode, const std::string& fileName, bool appendToFile = false)
            : mode(streamMode), file(fileName), append(appendToFile) {}
        ///@}

        /// How the stream is connected.
        StreamMode mode;
        ///@{
        /// STREAM_FILE: the file, relative to the caller's working directory
        /// (not the child's). Standard input reads it; standard output and
        /// error write it, created (mode 0666 less the umask) when missing and
        /// emptied first unless `append` is set.
        std::string file;
        bool append;
        ///@}
    };

    /// How Create starts a child. The defaults start it as the two-argument
    /// Create does.
    struct Options {
        Options()
            : inheritEnvironment(true),
              reapWhenReleased(false),
              inheritSignalState(false),
              ownProcessGroup(false) {}

        ///@{
        /// The child's standard input, output and error; each is inherited
        /// by default.
        StreamOption standardInput;
        StreamOption standardOutput;
        StreamOption standardError;
        ///@}

        ///@{
        /// The child's environment: the caller's (or none, when
        /// inheritEnvironment is false), without the variables named in
        /// removedVariables, with those of addedVariables set (replacing any
        /// of the same name). Names must be non-empty and hold neither '='
        /// nor a NUL character; values no NUL. The values are never logged.
        /// The program is looked up on the caller's search path whatever
        /// PATH the child gets.
        bool inheritEnvironment;
        std::map<std::string, std::string> addedVariables;
        std::vector<std::string> removedVariables;
        ///@}

        /// The child's working directory; "" for the caller's. A program
        /// named with a relative directory ("./tool") is found from there.
        std::string workingDirectory;

        /// When the last reference to the Process goes before its end was
        /// taken, collect the child in the background once it ends, so that
        /// it leaves no zombie. The first such Create starts the library's
        /// one reaper thread, which then runs until the process ends.
        bool reapWhenReleased;

        /// Start the child with the calling thread's blocked signals and
        /// the caller's ignored signals, as the system would pass them on.
        /// By default the child starts with no signal blocked and every
        /// signal at its default action. Signals the caller catches are at
        /// their default action in the child either way.
        bool inheritSignalState;

        /// Start the child as the leader of a new process group, whose id
        /// is the child's process id, so that sendSignal(), terminate() and
        /// Run's time-out reach every process of the group (see there). The
        /// group is not the terminal's foreground group: a key that signals
        /// the foreground (Ctrl-C) does not reach it, and a child of the
        /// group that reads from the controlling terminal is stopped
        /// (SIGTTIN), so give it another standard input. The child is then
        /// collected by a wait only (isRunning() looks without collecting),
        /// so that the group's id is not given to another process before.
        bool ownProcessGroup;
    };

    /// What Run gives back.
    struct RunResult {
        RunResult() : status(EXIT_UNDETERMINED), exitCode(0), outputComplete(false) {}

        /// How the child ended, as wait() reports it, whenever it ended by
        /// itself: also when the run was given up because its output did
        /// not end (see outputComplete). EXIT_TIMEOUT when Run's time-out
        /// passed while the child ran (it was killed); EXIT_UNDETERMINED when
        /// it could not be started, or the run failed before its end.
        ExitStatus status;
        /// Its exit code or signal number, as getExitCode() after wait(); 0
        /// when the status is EXIT_UNDETERMINED or EXIT_TIMEOUT.
        int exitCode;
        /// True when standard output, and standard error when it was a
        /// pipe, reached their end: every process that held them (the child,
        /// and whoever it passed them on to) had closed them, so output and
        /// errorOutput are whole. False when the run was given up before.
        bool outputComplete;
        /// Everything it wrote to standard output (and standard error, when
        /// that was merged), up to the end of the stream.
        std::string output;
        /// Everything it wrote to standard error, when that was a pipe.
        std::string errorOutput;
    };

    /// Starts `program` with the arguments `args` and returns the new object
    /// with a reference count of 0 (take it into a ref_ptr), or null. Blocks
    /// until the child runs the program or has failed to.
    /// Failures, each with a null result and no child left behind:
    ///  - empty program: "WARN: Could not create process. Invalid program
    ///    name.";
    ///  - a NUL character in the program or an argument (it could not reach
    ///    the child as given): "WARN: Could not create process. Invalid
    ///    argument.";
    ///  - no process attributes: "WARN: Could not create process attribute. "
    ///    with the system's text, then "WARN: Could not create process.
    ///    Process attribute is NULL.";
    ///  - the program cannot be started (not found, not executable, no
    ///    resources), or whether it runs cannot be learned: "WARN: Could not
    ///    create process. " with the system's text (for example "No such file
    ///    or directory").
    static Process* Create(const std::string& program, const std::vector<std::string>& args);

    /// Create with `options`. Blocks as Create does. Further failures, each
    /// with null, EINVAL unless said otherwise, and no child left behind:
    ///  - a stream mode out of range, STREAM_MERGE for standard input or
    ///    output, STREAM_FILE without a file or with a NUL in its name:
    ///    "WARN: Could not create process. Invalid stream option.";
    ///  - an invalid variable name or value: "WARN: Could not create process.
    ///    Invalid environment variable.";
    ///  - a NUL in the working directory: "WARN: Could not create process.
    ///    Invalid working directory.";
    ///  - a file that cannot be opened: "WARN: Could not create process.
    ///    Could not open file '<file>'. " with the system's text, its code;
    ///  - a working directory that is missing, not a directory or not
    ///    enterable: "WARN: Could not create process. Could not change to
    ///    directory '<directory>'. " with the system's text, its code;
    ///  - a pipe, or the reaper thread, that cannot be made: "WARN: Could not
    ///    create process. " with the system's text, its code.
    static Process* Create(const std::string& program, const std::vector<std::string>& args,
                           const Options& options);

    /// Runs `program` to its end and collects what it writes. Its standard
    /// input is a pipe that gets `input` and is then closed (so a child that
    /// reads its input sees the end, never the caller's terminal); its
    /// standard output is a pipe read to its end into RunResult::output.
    /// Standard error is as `options` says: STREAM_PIPE collects it into
    /// errorOutput, STREAM_MERGE into output, the others connect it as in
    /// Create (by default the caller's standard error). The options'
    /// standardInput and standardOutput are not used; everything else is as
    /// in Create. Input and output are moved as they come, so no amount of
    /// either blocks the run on a full pipe. Blocks until the output has
    /// ended and the child has ended, or `timeoutMilliseconds` (-1: no bound)
    /// has passed. A child that passes its output on to a process that
    /// outlives it (a command started in the background) keeps the output
    /// open, and Run waits for that one too. When the time-out passes:
    ///
    ///   | at the time-out          | status, exitCode  | outputComplete | Error, no line        |
    ///   |--------------------------|-------------------|----------------|-----------------------|
    ///   | the child runs           | EXIT_TIMEOUT, 0;  | whether the    | ETIMEDOUT ("WARN:     |
    ///   |                          | it is killed      | output had     | Process did not end   |
    ///   |                          | (SIGKILL)         | ended          | within the time-out") |
    ///   | the child has ended, its | its own end, as   | false          | ETIMEDOUT ("WARN:     |
    ///   | output is still open     | wait() gives it   |                | Process output did    |
    ///   |                          |                   |                | not end within the    |
    ///   |                          |                   |                | time-out")            |
    ///
    /// With Options::ownProcessGroup every process left in the child's group
    /// is killed (SIGKILL) too, which closes the output that they held;
    /// without it they run on. Either way the child is collected and the
    /// output so far is kept.
    /// Failures: those of Create (status EXIT_UNDETERMINED, nothing
    /// collected); memory for the output runs out: "WARN: Could not run
    /// process. Out of memory", the child is killed and collected (with its
    /// group, as at the time-out), and the status is its own end when it had
    /// ended before, else EXIT_UNDETERMINED; a read from the child fails: the
    /// read's report, likewise. A child that stops reading its input early
    /// is no failure: the rest of the input is dropped.
    static RunResult Run(const std::string& program, const std::vector<std::string>& args,
                         const Options& options = Options(),
                         const std::string& input = std::string(), int timeoutMilliseconds = -1);

    ///@{
    /// Write Referenced's warning and share `other`'s child.
    Process(const Process& other);
    Process& operator=(const Process& other);
    ///@}

    /// The child's process id; -1 for an object that holds no child. After
    /// the end was taken the id may belong to another process.
    int getProcessId() const;

    ///@{
    /// The parent's end of the pipe to the child's standard input, output or
    /// error; null unless that stream was STREAM_PIPE. The Process holds it
    /// too; the ref_ptr returned keeps it usable after the Process is gone.
    ref_ptr<ProcessPipe> getStandardInput() const;
    ref_ptr<ProcessPipe> getStandardOutput() const;
    ref_ptr<ProcessPipe> getStandardError() const;
    ///@}

    /// Does not block. True while the child has not ended. False when it has:
    /// its end (reason and exit code) is then kept for the next wait, and
    /// isRunning() goes on answering false without a line. False with the
    /// status report when the end was taken by a wait before, or when the
    /// query failed. A child with Options::ownProcessGroup is looked at, not
    /// collected: its end stays with the system until a wait takes it.
    bool isRunning() const;

    /// Blocks until the child ends. The reason, with getExitCode() set to the
    /// exit code (or signal number); an end kept by isRunning() is given at
    /// once. "WARN: Could not determine exit reason of process" and
    /// EXIT_UNDETERMINED for a reason the system does not name; the status
    /// report and EXIT_UNDETERMINED when the end was taken before or the
    /// wait failed (the exit code is then left as it was).
    ExitStatus wait();

    /// As wait(), but blocks at most `timeoutMilliseconds` (0: just look; a
    /// negative bound: wait()). When the child has not ended by then:
    /// EXIT_TIMEOUT, no line, Error ETIMEDOUT ("WARN: Process did not end
    /// within the time-out"); the child runs on, its end still to be taken,
    /// and the exit code is left as it was.
    ExitStatus wait(int timeoutMilliseconds);

    /// Asks the child to end and makes sure it does: sends SIGTERM, waits up
    /// to `graceMilliseconds` (a negative grace counts as 0) for its end,
    /// then sends SIGKILL and waits for that end. Blocks that long. Returns
    /// the end as wait() does (EXIT_SIGNAL with SIGTERM or SIGKILL for a
    /// child that did not catch the signal, EXIT_NORMAL for one that caught
    /// SIGTERM and exited). A child that has ended already is not signalled:
    /// its end is given as wait() gives it. Failures as wait(), and those of
    /// sendSignal() except ESRCH.
    /// With Options::ownProcessGroup the signals go to the child's whole
    /// group: SIGTERM, also when the child has ended already (others of the
    /// group may run on); then, once the child has ended or the grace has
    /// passed, SIGKILL to every process still in the group (one that
    /// outlives the child gets no more grace than the child took); then the
    /// child's end is taken. So the group is stopped whole.
    ExitStatus terminate(int graceMilliseconds);

    /// Sends the signal `signalNumber` to the child (0: sends nothing, checks
    /// that the child still runs). Does not block. True when the signal was
    /// sent. Failures, each with false: the child has ended (its end taken,
    /// kept, or not yet seen): "WARN: Could not send signal to process. No
    /// such process", ESRCH; the system refuses (an invalid signal number,
    /// EINVAL): "WARN: Could not send signal to process. " with its text.
    /// With Options::ownProcessGroup the signal goes to every process of the
    /// child's group, for as long as the child's end has not been taken: a
    /// child that has ended still holds its group (and a signal 0 then
    /// answers true). ESRCH once a wait has taken the end.
    bool sendSignal(int signalNumber);

    /// The exit code stored by the last wait that took the child's end; 0
    /// before.
    int getExitCode() const;

    /// Waits for the first of `processes` to end: blocks until one of them
    /// has ended or `timeoutMilliseconds` have passed (0: just look; a
    /// negative bound: none). Returns the index of a child that has ended,
    /// the lowest of those found ended at once; -1 on failure. Takes no
    /// end: the wait() that follows on that child gives it at once. A child
    /// whose end was kept by isRunning() or taken by a wait counts as ended
    /// (so take a child out of the list once its end is taken). Children may
    /// be listed more than once, and other threads may look at them,
    /// signal them or wait for them meanwhile. Failures, each with -1:
    ///  - no process, a null one, or one that holds no child: "WARN: Could
    ///    not wait for processes. Invalid process list", EINVAL;
    ///  - none ended in time: no line, ETIMEDOUT ("WARN: No process ended
    ///    within the time-out");
    ///  - the wait failed: the status report, the system's status;
    ///  - memory ran out: "WARN: Could not wait for processes. Out of
    ///    memory", ENOMEM.
    static int WaitAny(const std::vector<ref_ptr<Process>>& processes, int timeoutMilliseconds);

  protected:
    ///@{
    /// Do the work of Create: on failure the object holds no child, and its
    /// isRunning(), waits and sendSignal() fail without a line, with EINVAL
    /// ("WARN: Process not started. Could not determine status of
    /// process."). Throw std::bad_alloc when memory runs out before the child
    /// is started (Create catches it).
    Process(const std::string& program, const std::vector<std::string>& args);
    Process(const std::string& program, const std::vector<std::string>& args,
            const Options& options);
    ~Process() override;
    ///@}

  private:
    std::shared_ptr<detail::ChildRecord> _child;
    int _exitCode;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_PROCESS_H
