// zolvi_tour: a walk through zolvi.base in four steps.
//
//   1. network    a ConcurrentServer on a free port receives typed values
//                 (StreamSocket) and a whole file (FileSocket) from a client
//                 thread, and checks the file's content;
//   2. xml        the result becomes an XML manifest: parsed, queried,
//                 saved to a file, read back and queried again;
//   3. threads    a StepThread is paused, resumed and stopped;
//   4. processes  a child process (this program, run with --child) shares a
//                 SharedMemory segment and a NamedSemaphore with us.
//
// Three rules of the library show throughout:
//  - An object that owns something (a socket, a file, a thread, a segment)
//    derives from Referenced: make it with `new` and hold it in a ref_ptr.
//    The last ref_ptr that lets go deletes the object, which releases what
//    it owns. Nothing here calls delete or close by hand to clean up.
//  - Nothing throws. A failure is a false, null, 0 or "" result, and the
//    library writes one "WARN: ..." line to its log saying why.
//  - The log is levelled. This program keeps it at WARN so that only
//    failures show; run it with ZOLVI_NOTIFY_LEVEL=DEBUG to see everything.
//
// Everything the tour makes (a temporary directory with its files, the
// segment, the semaphore, the child) is gone when it ends, also when a step
// fails. Exit status 0 when every step succeeded, 1 otherwise.
#include <stdlib.h>
#include <unistd.h>
#include <zolvi/base.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace zolvi::base;

namespace {

// A little over 40 MiB: 40 whole blocks of 1 MiB and a short last one.
const unsigned long long kPayloadBytes = 40ull * 1048576 + 12345;
// Generous bounds: nothing here should take more than a fraction of them.
const int kSocketTimeoutMs = 30000;
const unsigned int kChildTimeoutMs = 30000;
const int kWaitLimitMs = 10000;

// --- Small helpers ---------------------------------------------------------

bool fail(const std::string& why) {
    std::cerr << "zolvi_tour: " << why << std::endl;
    return false;
}

std::string mebibytes(unsigned long long bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << bytes / 1048576.0 << " MiB";
    return text.str();
}

std::string hex(unsigned long long value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(16) << std::setfill('0') << value;
    return text.str();
}

// FNV-1a, 64 bits: short and well known; enough to tell two files apart.
class Checksum {
  public:
    void add(const unsigned char* data, unsigned int size) {
        for (unsigned int i = 0; i < size; ++i) _value = (_value ^ data[i]) * 1099511628211ull;
    }
    unsigned long long value() const { return _value; }

  private:
    unsigned long long _value = 14695981039346656037ull;
};

// Writes `size` bytes of varied content to a new file at `path` and gives
// their checksum.
bool writePayload(const std::string& path, unsigned long long size, unsigned long long* sum) {
    ref_ptr<File> file = new File;
    if (!file->open(path, File::WRITE | File::CREATE | File::TRUNCATE)) {
        return fail("could not create " + path);
    }
    std::vector<unsigned char> block(1048576);
    unsigned long long state = 1;
    Checksum checksum;
    for (unsigned long long left = size; left > 0;) {
        const unsigned int n = left < block.size() ? left : block.size();
        for (unsigned int i = 0; i < n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            block[i] = static_cast<unsigned char>(state >> 56);
        }
        // A short count means failure; File has logged why.
        if (file->write(block.data(), n) != n) return fail("could not write " + path);
        checksum.add(block.data(), n);
        left -= n;
    }
    *sum = checksum.value();
    return true;
}

// Reads the whole file at `path`; gives its size and checksum.
bool checksumFile(const std::string& path, unsigned long long* size, unsigned long long* sum) {
    ref_ptr<File> file = new File;
    if (!file->open(path, File::READ)) return false;
    std::vector<unsigned char> block(1048576);
    Checksum checksum;
    *size = 0;
    while (unsigned int got = file->read(block.data(), block.size())) {
        checksum.add(block.data(), got);
        *size += got;
    }
    *sum = checksum.value();
    return true;
}

// A fresh directory of our own (mode 0700) under $TMPDIR or /tmp; it goes,
// with the files in it, when the object goes.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp");
        pattern += "/zolvi-tour-XXXXXX";
        if (::mkdtemp(&pattern[0])) _path = pattern;
    }
    ~TempDir() {
        if (_path.empty()) return;
        std::vector<std::string> names;
        ref_ptr<Directory> listing = new Directory;
        if (listing->open(_path)) listing->read(&names);
        listing->close();
        for (const std::string& name : names) File::Remove(file(name));
        Directory::Remove(_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !_path.empty(); }
    std::string file(const std::string& name) const { return _path + "/" + name; }

  private:
    std::string _path;
};

// Shows how far a transfer has come: on a terminal one line, rewritten with
// '\r'; otherwise a line at every quarter.
class Progress {
  public:
    explicit Progress(unsigned long long total)
        : _total(total), _terminal(::isatty(STDOUT_FILENO) == 1) {}

    void show(unsigned long long done) {
        const int percent = _total ? static_cast<int>(done * 100 / _total) : 100;
        if (!_terminal && percent < _nextPercent) return;
        std::cout << (_terminal ? "\r" : "") << "   received " << mebibytes(done) << " of "
                  << mebibytes(_total) << " (" << percent << "%)" << (_terminal ? "" : "\n")
                  << std::flush;
        _nextPercent = (percent / 25 + 1) * 25;
    }
    void finish() {
        if (_terminal) std::cout << "\n";
    }

  private:
    const unsigned long long _total;
    const bool _terminal;
    int _nextPercent = 25;
};

// --- 1. Network: a server, a client thread, typed values and a file -------

// What the server took in; main reads it only after ConcurrentServer::stop(),
// which waits for every client thread to end.
struct Arrival {
    std::string problem;  // "" when the file arrived whole and intact
    unsigned long long bytes = 0;
    unsigned long long checksum = 0;
    long long microseconds = 0;
};

// Serves one client: the session id, the file's size and checksum as typed
// values, then the file itself, which it checks and answers for.
class TourServer : public ConcurrentServer {
  public:
    TourServer(const std::string& session, const std::string& target)
        : _session(session), _target(target) {}

    const Arrival& arrival() const { return _arrival; }

    // Runs on a thread of its own for each connection; the library closes
    // the connection when it returns.
    void handleClient(Socket* socket) override {
        // The server listens on every local address: whoever connects is
        // outside input until it has shown it is our own client.
        InetAddress* peer = socket->getInetAddress();
        if (!peer || peer->getIPAddress() != "127.0.0.1") return;
        ref_ptr<StreamSocket> stream = new StreamSocket(socket);
        std::string session;
        unsigned long long size = 0, checksum = 0;
        *stream >> session >> size >> checksum;
        // A failed read has logged a WARN line and closed the socket.
        if (socket->isClosed() || session != _session) return;

        Arrival arrival;
        if (receiveFile(socket, size, &arrival)) {
            if (arrival.bytes != size || arrival.checksum != checksum) {
                arrival.problem = "the file arrived changed";
            }
        }
        *stream << arrival.problem.empty();
        _arrival = arrival;
    }

  protected:
    ~TourServer() override {}

  private:
    bool receiveFile(Socket* socket, unsigned long long size, Arrival* arrival) {
        ref_ptr<File> file = new File;
        if (!file->open(_target, File::WRITE | File::CREATE | File::TRUNCATE)) {
            arrival->problem = "could not create " + _target;
            return false;
        }
        // FileSocket::receive() takes a whole file in one call; taking it
        // block by block with get() lets us show the progress.
        ref_ptr<FileSocket> blocks = new FileSocket(socket);
        Progress progress(size);
        ref_ptr<Time> watch = new Time;
        watch->start();
        while (!blocks->done()) {
            if (blocks->get(file) < 0) {
                progress.finish();
                arrival->problem = "the transfer broke off";
                return false;
            }
            progress.show(file->getSize());
        }
        arrival->microseconds = watch->stop();
        progress.finish();
        file->close();
        if (!checksumFile(_target, &arrival->bytes, &arrival->checksum)) {
            arrival->problem = "could not read " + _target + " back";
            return false;
        }
        return true;
    }

    const std::string _session;
    const std::string _target;
    Arrival _arrival;
};

// Connects to the server, announces the file in typed values, sends it and
// reads the server's verdict.
class TourClient : public Thread {
  public:
    TourClient(unsigned int port, const std::string& session, const std::string& path,
               unsigned long long size, unsigned long long checksum)
        : _port(port), _session(session), _path(path), _size(size), _checksum(checksum) {}

    // Read after join().
    const std::string& problem() const { return _problem; }

  protected:
    ~TourClient() override {}

  private:
    void run() override {
        ref_ptr<InetAddress> server = new InetAddress("127.0.0.1", _port);
        ref_ptr<Socket> socket = new Socket;
        // The time-out bounds the connect and every later transfer, so a
        // stuck server cannot hold this thread for ever.
        if (!socket->create(server.get(), kSocketTimeoutMs) || !socket->connect()) {
            _problem = "the client could not connect";
            return;
        }
        ref_ptr<File> file = new File;
        if (!file->open(_path, File::READ)) {
            _problem = "the client could not open " + _path;
            return;
        }
        ref_ptr<StreamSocket> stream = new StreamSocket(socket.get());
        *stream << _session << _size << _checksum;
        ref_ptr<FileSocket> blocks = new FileSocket(socket.get());
        if (socket->isClosed() || !blocks->send(file, 1)) {
            _problem = "the client could not send the file";
            return;
        }
        bool accepted = false;  // a failed read leaves it false
        *stream >> accepted;
        if (!accepted) _problem = "the server did not accept the file";
    }

    const unsigned int _port;
    const std::string _session, _path;
    const unsigned long long _size, _checksum;
    std::string _problem;
};

bool networkStep(const TempDir& dir, Arrival* arrival) {
    const std::string payload = dir.file("payload.bin");
    unsigned long long checksum = 0;
    if (!writePayload(payload, kPayloadBytes, &checksum)) return false;

    // Only this process knows the session id: the server serves no one else.
    const std::string session = Uuid().toString();
    ref_ptr<TourServer> server = new TourServer(session, dir.file("received.bin"));
    // Nothing a peer sends may make us allocate more than one block.
    StreamSocket::SetMaxReceiveLength(1048576);
    if (!server->serve(0)) return fail("the server could not listen");
    std::cout << "1. network    server on port " << server->getLocalPort()
              << "; a client thread sends 3 typed values and a file of " << mebibytes(kPayloadBytes)
              << std::endl;

    ref_ptr<TourClient> client =
        new TourClient(server->getLocalPort(), session, payload, kPayloadBytes, checksum);
    const bool started = client->start();
    if (started) client->join();
    // stop() closes every connection and waits for every client thread.
    server->stop();
    if (!started) return fail("could not start the client thread");

    *arrival = server->arrival();
    if (!arrival->problem.empty()) return fail(arrival->problem);
    if (!client->problem().empty()) return fail(client->problem());
    if (arrival->bytes != kPayloadBytes) return fail("the server received nothing");
    std::cout << "   checked: " << arrival->bytes << " bytes, checksum " << hex(arrival->checksum)
              << ", as announced" << std::endl;
    return true;
}

// --- 2. XML: a manifest written, read back and queried ---------------------

const char kNote[] = "checked against the checksum the client announced";

// Gives the size of the manifest written.
bool xmlStep(const TempDir& dir, const Arrival& arrival, unsigned long long* manifestBytes) {
    // Built as text; every value in it is a number or our own plain word,
    // so nothing needs escaping.
    std::ostringstream text;
    text << "<manifest program=\"zolvi_tour\" library=\"" << zolvi_base_getVersion() << "\">\n"
         << "  <file name=\"received.bin\" bytes=\"" << arrival.bytes << "\" checksum=\""
         << hex(arrival.checksum) << "\"/>\n"
         << "  <transfer microseconds=\"" << arrival.microseconds << "\" peer=\"127.0.0.1\"/>\n"
         << "  <note>" << kNote << "</note>\n"
         << "</manifest>\n";
    // Parse hands out a new document (or null after a WARN line); the
    // ref_ptr takes it over.
    ref_ptr<XmlDocument> manifest = XmlDocument::Parse(text.str());
    if (!manifest) return fail("the manifest did not parse");
    // An XmlNode is a small value that shares its document's tree.
    if (manifest->getRoot().getChild("file").getAttribute("bytes") !=
        std::to_string(arrival.bytes)) {
        return fail("the manifest does not hold the file's size");
    }

    const std::string path = dir.file("manifest.xml");
    const std::string saved = manifest->dump();
    ref_ptr<File> out = new File;
    if (!out->open(path, File::WRITE | File::CREATE | File::TRUNCATE) ||
        out->write(saved.data(), saved.size()) != saved.size()) {
        return fail("could not write " + path);
    }
    out->close();

    // A File is an Archive, so the document can be parsed straight from it.
    ref_ptr<File> in = new File;
    if (!in->open(path, File::READ)) return fail("could not open " + path);
    ref_ptr<XmlDocument> reread = XmlDocument::Parse(in.get());
    if (!reread) return fail("the saved manifest did not parse");
    XmlNode root = reread->getRoot();
    XmlNode file = root.getChild("file");
    if (file.getAttribute("checksum") != hex(arrival.checksum) ||
        root.getChildValue("note") != kNote) {
        return fail("the saved manifest lost its content");
    }
    std::cout << "2. xml        manifest.xml (" << saved.size()
              << " bytes) written and read back: <" << root.getName() << "> names "
              << file.getAttribute("name") << ", " << file.getAttribute("bytes") << " bytes"
              << std::endl;
    *manifestBytes = saved.size();
    return true;
}

// --- 3. Threads: a step thread paused and resumed --------------------------

// Estimates pi by throwing random points at a square, a thousand in each
// step, until it is stopped.
class PiEstimate : public StepThread {
  public:
    long long steps() const { return _steps.load(); }
    // Read while the thread is paused or stopped.
    double value() const { return _thrown ? 4.0 * _inside / _thrown : 0.0; }

  protected:
    ~PiEstimate() override {}

    void step() override {
        for (int i = 0; i < 1000; ++i) {
            const double x = Random::NextDouble(-1, 1), y = Random::NextDouble(-1, 1);
            if (x * x + y * y < 1) ++_inside;
            ++_thrown;
        }
        ++_steps;
    }
    // Asked before every step; this work never ends by itself.
    bool done() override { return false; }

  private:
    std::atomic<long long> _steps{0};
    long long _inside = 0, _thrown = 0;  // the step thread's own, see value()
};

// Waits until `estimate` has made `count` steps; false after kWaitLimitMs.
bool waitForSteps(const ref_ptr<PiEstimate>& estimate, long long count) {
    for (int waited = 0; estimate->steps() < count; ++waited) {
        if (waited >= kWaitLimitMs) return false;
        Thread::Sleep(1);
    }
    return true;
}

bool threadStep() {
    ref_ptr<PiEstimate> estimate = new PiEstimate;
    if (!estimate->start()) return fail("could not start the step thread");
    const bool started = waitForSteps(estimate, 10);
    // pause() asks; the loop pauses between two steps.
    estimate->pause();
    estimate->waitState(StepThread::PAUSED);
    const long long pausedAt = estimate->steps();
    const double pausedValue = estimate->value();
    Thread::Sleep(50);
    const bool stoodStill = estimate->steps() == pausedAt;
    estimate->resume();
    const bool resumed = waitForSteps(estimate, pausedAt + 10);
    // A thread is stopped and joined before its last ref_ptr goes.
    estimate->stop();
    estimate->waitState(StepThread::STOPPED);
    estimate->join();

    if (!started || !resumed) return fail("the step thread made no progress");
    if (!stoodStill) return fail("the paused step thread went on");
    std::cout << "3. threads    pi in steps: paused at step " << pausedAt << " ("
              << std::setprecision(4) << pausedValue << "), resumed, stopped at step "
              << estimate->steps() << " (" << std::setprecision(6) << estimate->value() << ")"
              << std::endl;
    return true;
}

// --- 4. Processes: a child sharing memory and a semaphore ------------------

// The shared segment's layout: plain bytes, the same in both processes. The
// segment itself is not synchronised; the semaphore orders the accesses.
struct Mailbox {
    char question[64];
    char answer[64];
};

// The child's side, run as `zolvi_tour --child <semaphore> <segment>`.
int runChild(const std::string& semaphoreName, const std::string& segmentFile) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    if (!memory->attach(segmentFile) || memory->getSize() < sizeof(Mailbox)) return 1;
    Mailbox* mailbox = static_cast<Mailbox*>(memory->getBaseAddress());
    const size_t length = strnlen(mailbox->question, sizeof mailbox->question - 1);
    for (size_t i = 0; i < length; ++i) {
        mailbox->answer[i] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(mailbox->question[i])));
    }
    mailbox->answer[length] = '\0';
    ref_ptr<NamedSemaphore> answered = new NamedSemaphore;
    if (!answered->open(semaphoreName) || !answered->post()) return 1;
    return 0;
}

bool processStep(const TempDir& dir) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    if (!memory->create(sizeof(Mailbox), dir.file("mailbox"))) {
        return fail("could not create the shared segment");
    }
    Mailbox* mailbox = static_cast<Mailbox*>(memory->getBaseAddress());
    std::snprintf(mailbox->question, sizeof mailbox->question, "hello from process %d",
                  static_cast<int>(::getpid()));
    mailbox->answer[0] = '\0';
    // Semaphore names are machine-wide: a fresh id keeps ours apart.
    ref_ptr<NamedSemaphore> answered = new NamedSemaphore;
    if (!answered->create("zolvi-tour-" + Uuid().toString(), 0)) {
        return fail("could not create the semaphore");
    }

    // The child is this very program: /proc/self/exe names it. It inherits
    // our standard output, so what we wrote must be out first.
    std::cout.flush();
    ref_ptr<Process> child =
        Process::Create("/proc/self/exe", {"--child", answered->getName(), dir.file("mailbox")});
    if (!child) return fail("could not start the child process");
    bool timedOut = true;
    const bool waited = answered->timeWait(kChildTimeoutMs, timedOut);
    // The child never blocks, so waiting for its end cannot hang.
    const Process::ExitStatus status = child->wait();

    if (!waited || timedOut) return fail("the child did not answer");
    if (status != Process::EXIT_NORMAL || child->getExitCode() != 0) {
        return fail("the child failed (exit code " + std::to_string(child->getExitCode()) + ")");
    }
    std::cout << "4. processes  a child (the tour again) read \"" << mailbox->question
              << "\" from shared memory,\n"
              << "              wrote \"" << mailbox->answer
              << "\" and posted the semaphore; exit code 0" << std::endl;
    return true;
}

bool runTour() {
    ref_ptr<Time> watch = new Time;
    watch->start();
    std::cout << zolvi_base_getLibraryName() << " " << zolvi_base_getVersion() << " on "
              << System::OperatingSystem() << ", " << CPU::GetNumberOfInstalledCores() << " cores"
              << std::endl;

    TempDir dir;
    if (!dir.made()) return fail("could not make a temporary directory");
    Arrival arrival;
    unsigned long long manifestBytes = 0;
    if (!networkStep(dir, &arrival) || !xmlStep(dir, arrival, &manifestBytes) || !threadStep() ||
        !processStep(dir)) {
        return false;
    }

    const double seconds = arrival.microseconds / 1e6;
    std::cout << "summary: a file of " << mebibytes(arrival.bytes) << " and a manifest of "
              << manifestBytes << " bytes; transfer " << std::fixed << std::setprecision(3)
              << seconds << " s (" << std::setprecision(0)
              << (seconds > 0 ? arrival.bytes / 1048576.0 / seconds : 0) << " MiB/s); whole tour "
              << std::setprecision(2) << watch->stop() / 1e6 << " s" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The log starts at NOTICE; keep it to warnings unless the user chose a
    // level through the environment.
    if (!std::getenv("ZOLVI_NOTIFY_LEVEL")) setNotifyLevel(WARN);
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return runChild(argv[2], argv[3]);
    if (argc != 1) {
        std::cerr
            << "usage: zolvi_tour\n(zolvi_tour --child <semaphore> <segment> is its own child)"
            << std::endl;
        return 2;
    }
    return runTour() ? 0 : 1;
}
