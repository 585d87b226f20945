// The child program of the process tests. The first argument picks what it
// does; results go to a file named on the command line, since the child
// shares the test's standard streams.
//
//   args <file> ...          writes every argument (0 included), each ended
//                            by a NUL byte, to <file>; exits 0
//   exit <n>                 exits with code n
//   signal <n>               ends itself by signal n
//   core <dir>               ends itself by SIGQUIT in <dir>, with core dumps
//                            allowed as far as the hard limit permits
//   fds <file>               writes "<fd> <target>" for each open descriptor
//   block <ready> <release>  opens the FIFO <release> for reading, writes its
//                            process id to the FIFO <ready>, then reads
//                            <release> until every writer is gone; exits 0
//   static-load              exits 0 when the loader worked in this
//                            program's static initialisation, 3 otherwise;
//                            loads a module that uses the loader at exit
//
// Modes that talk through the standard streams:
//
//   echo-args ...            writes every argument (0 included), each ended
//                            by a NUL byte, to standard output
//   env                      writes its environment, each entry ended by a
//                            NUL byte, to standard output
//   cwd                      writes its working directory to standard output
//   fds -                    as fds, to standard output
//   flood <out> <err>        writes <out> bytes to standard output and <err>
//                            bytes to standard error in alternating 4 KiB
//                            pieces; byte i of stream s is FloodByte(i, s)
//   cat                      copies standard input to standard output
//   count-input              reads standard input to its end, then writes
//                            the count of bytes (decimal) to standard output
//   sleep <ms>               sleeps, then exits 0
//   on-term <n>              exits with code n on SIGTERM
//   ignore-term              ignores SIGTERM
//   await-signal             keeps the default action of every signal
//   The last three write "ready\n" to standard output once set up, then
//   wait for a signal (at most 60 s, then exit 50).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/io_loops.h"
#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/ref_ptr.h"

extern char** environ;

namespace zb = zolvi::base;

namespace {

// The byte at offset i of flood stream s (1: output, 2: error).
char floodByte(size_t i, int stream) { return static_cast<char>('A' + (i % 23) + stream); }

const std::string kModulesDir = ZOLVI_TEST_MODULES_DIR;

bool loadWorks() {
    zb::DynamicLibrary::AddSearchPath(kModulesDir + "/a");
    zb::ref_ptr<zb::DynamicLibrary> module = zb::DynamicLibrary::Load("zolvi_testmod", true);
    return module && module->getProcAddress("zolvi_testmod_value") != nullptr;
}

// The loader used from a static constructor of a program linked to the
// library: the library's own statics must be up by then.
const bool g_staticLoadWorked = loadWorks();

int g_termCode = 0;

bool writeAll(int fd, const char* data, size_t size) {
    return zolvi::test::writeFully(fd, data, size);
}

int writeArgs(const char* path, int argc, char** argv) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 10;
    for (int i = 0; i < argc; ++i) {
        if (!writeAll(fd, argv[i], std::strlen(argv[i]) + 1)) return 11;
    }
    return ::close(fd) == 0 ? 0 : 12;
}

int listDescriptors(const char* path) {
    std::string listing;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 20;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(dir)) continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        listing += std::string(entry->d_name) + " " + target + "\n";
    }
    ::closedir(dir);
    int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 21;
    bool ok = writeAll(out, listing.data(), listing.size());
    return ::close(out) == 0 && ok ? 0 : 22;
}

int block(const char* ready, const char* release) {
    int in = ::open(release, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 30;
    int out = ::open(ready, O_WRONLY | O_CLOEXEC);
    if (out < 0) return 31;
    int pid = static_cast<int>(::getpid());
    if (!writeAll(out, reinterpret_cast<const char*>(&pid), sizeof pid)) return 32;
    ::close(out);
    char buffer[64];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(in);
    return 0;
}

int staticLoad() {
    // Destroyed at exit before the library's own statics: the loader still
    // works then.
    static struct ExitLoad {
        ~ExitLoad() {
            std::printf("client static destructor load %s\n", loadWorks() ? "found" : "refused");
            std::fflush(stdout);
        }
    } exitLoad;
    // Stays loaded; it uses the loader from its own teardown at exit.
    zb::ref_ptr<zb::DynamicLibrary> exitModule =
        zb::DynamicLibrary::Load(kModulesDir + "/n/libzolvi_testmod_exit.so", false);
    if (!exitModule) return 4;
    return g_staticLoadWorked ? 0 : 3;
}

int writeString(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size()) ? 0 : 60;
}

int flood(size_t outBytes, size_t errBytes) {
    const size_t piece = 4096;
    std::string buffer;
    size_t done[3] = {0, 0, 0};
    const size_t total[3] = {0, outBytes, errBytes};
    while (done[1] < total[1] || done[2] < total[2]) {
        for (int stream = 1; stream <= 2; ++stream) {
            size_t n = total[stream] - done[stream];
            if (n > piece) n = piece;
            if (n == 0) continue;
            buffer.resize(n);
            for (size_t i = 0; i < n; ++i) buffer[i] = floodByte(done[stream] + i, stream);
            if (!writeAll(stream, buffer.data(), n)) return 61;
            done[stream] += n;
        }
    }
    return 0;
}

int copyInput(bool echo) {
    char buffer[65536];
    unsigned long long count = 0;
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 62;
        if (n == 0) break;
        count += static_cast<unsigned long long>(n);
        if (echo && !writeAll(1, buffer, static_cast<size_t>(n))) return 63;
    }
    return echo ? 0 : writeString(1, std::to_string(count));
}

void onTerm(int) { ::_exit(g_termCode); }

// Tells the parent it is set up, then waits for a signal.
int readyThenWait() {
    if (writeString(1, "ready\n") != 0) return 64;
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 50;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "args" && argc >= 3) return writeArgs(argv[2], argc, argv);
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "signal" && argc == 3) {
        int sig = std::atoi(argv[2]);
        ::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
        return 40;
    }
    if (mode == "core" && argc == 3) {
        if (::chdir(argv[2]) != 0) return 41;
        rlimit limit{};
        ::getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
        ::signal(SIGQUIT, SIG_DFL);
        ::kill(::getpid(), SIGQUIT);
        return 42;
    }
    if (mode == "fds" && argc == 3 && std::string(argv[2]) == "-") {
        return listDescriptors("/dev/stdout");
    }
    if (mode == "fds" && argc == 3) return listDescriptors(argv[2]);
    if (mode == "echo-args") {
        std::string all;
        for (int i = 0; i < argc; ++i) all.append(argv[i], std::strlen(argv[i]) + 1);
        return writeString(1, all);
    }
    if (mode == "env") {
        std::string all;
        for (char** entry = environ; *entry; ++entry) all.append(*entry, std::strlen(*entry) + 1);
        return writeString(1, all);
    }
    if (mode == "cwd") {
        char buffer[4096];
        if (!::getcwd(buffer, sizeof buffer)) return 65;
        return writeString(1, buffer);
    }
    if (mode == "flood" && argc == 4) {
        return flood(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    if (mode == "cat") return copyInput(true);
    if (mode == "count-input") return copyInput(false);
    if (mode == "sleep" && argc == 3) {
        ::usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (mode == "on-term" && argc == 3) {
        g_termCode = std::atoi(argv[2]);
        ::signal(SIGTERM, &onTerm);
        return readyThenWait();
    }
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        return readyThenWait();
    }
    if (mode == "await-signal") return readyThenWait();
    if (mode == "block" && argc == 4) return block(argv[2], argv[3]);
    if (mode == "static-load") return staticLoad();
    return 2;
}
