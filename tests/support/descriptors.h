// descriptors.h: what descriptors this process holds, for the tests that
// check that nothing leaks and that everything is close-on-exec.
#ifndef ZOLVI_TESTS_SUPPORT_DESCRIPTORS_H
#define ZOLVI_TESTS_SUPPORT_DESCRIPTORS_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zolvi {
namespace test {

struct OpenDescriptor {
    int fd;
    std::string target;  // what /proc/self/fd/<fd> points at ("socket:[...]", a path, ...)
    bool closeOnExec;
};

// Every descriptor open in this process, but the one the listing itself uses.
inline std::vector<OpenDescriptor> OpenDescriptors() {
    std::vector<OpenDescriptor> open;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return open;
    const int own = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0) n = 0;
        target[n] = '\0';
        const int flags = ::fcntl(fd, F_GETFD);
        open.push_back({fd, target, flags >= 0 && (flags & FD_CLOEXEC)});
    }
    ::closedir(listing);
    return open;
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_DESCRIPTORS_H
