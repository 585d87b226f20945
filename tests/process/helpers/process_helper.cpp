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
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolvi/base/DynamicLibrary.h"
#include "zolvi/base/ref_ptr.h"

namespace zb = zolvi::base;

namespace {

const std::string kModulesDir = ZOLVI_TEST_MODULES_DIR;

bool loadWorks() {
    zb::DynamicLibrary::AddSearchPath(kModulesDir + "/a");
    zb::ref_ptr<zb::DynamicLibrary> module = zb::DynamicLibrary::Load("zolvi_testmod", true);
    return module && module->getProcAddress("zolvi_testmod_value") != nullptr;
}

// The loader used from a static constructor of a program linked to the
// library: the library's own statics must be up by then.
const bool g_staticLoadWorked = loadWorks();

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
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
    if (mode == "fds" && argc == 3) return listDescriptors(argv[2]);
    if (mode == "block" && argc == 4) return block(argv[2], argv[3]);
    if (mode == "static-load") return staticLoad();
    return 2;
}
