// file_tree_support.h: the trees and commands of the file-tool benchmarks
// (file_tools_bench.cpp, file_remove_bench.cpp).
#ifndef ZOLVI_BENCH_FILE_TREE_SUPPORT_H
#define ZOLVI_BENCH_FILE_TREE_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/bench_files.h"

extern char** environ;

namespace zolvi {
namespace bench {

// The walked and removed tree: 1,000 folders of 99 files each, plus the
// folders and the root: 100,001 entries.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 99;
constexpr long kEntries = kFolders * (kFilesPerFolder + 1) + 1;

inline void WriteSmallFile(const std::string& path, const char* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

// The 100,001-entry tree at `root`: small files of varied sizes.
inline void MakeWideTree(const std::string& root) {
    if (::mkdir(root.c_str(), 0755) != 0) std::abort();
    char data[256];
    std::memset(data, 'w', sizeof data);
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = root + "/folder" + std::to_string(d);
        if (::mkdir(folder.c_str(), 0755) != 0) std::abort();
        for (int f = 0; f < kFilesPerFolder; ++f) {
            WriteSmallFile(folder + "/file" + std::to_string(f), data,
                           static_cast<std::size_t>((d + f) % sizeof data));
        }
    }
}

// Runs a command to its end, its standard output to `output` when given;
// true when it exits with 0.
inline bool RunCommand(const char* const* argv, const char* output = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY, 0);
    pid_t pid;
    const int rc =
        ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
}  // namespace zolvi

#endif  // ZOLVI_BENCH_FILE_TREE_SUPPORT_H
