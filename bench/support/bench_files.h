// bench_files.h: large input files for the benchmarks that move files, and
// the temporary folders they are made in.
#ifndef ZOLVI_BENCH_SUPPORT_BENCH_FILES_H
#define ZOLVI_BENCH_SUPPORT_BENCH_FILES_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zolvi {
namespace bench {

constexpr std::size_t kFileMiB = 1 << 20;

inline int RemoveNftwEntry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// Removes a tree the benchmark made (between timed runs, and at the end).
inline void RemoveWithNftw(const std::string& path) {
    ::nftw(path.c_str(), &RemoveNftwEntry, 64, FTW_PHYS | FTW_DEPTH);
}

// A folder /tmp/<prefix>-XXXXXX for a benchmark's files, removed with
// everything in it when it goes.
class BenchRoot {
  public:
    explicit BenchRoot(const char* prefix) : _path(std::string("/tmp/") + prefix + "-XXXXXX") {
        if (!::mkdtemp(&_path[0])) std::abort();
    }
    ~BenchRoot() { RemoveWithNftw(_path); }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

// Reads `path` once from start to end, so that it is in the page cache.
inline void WarmFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::unique_ptr<char[]> block(new char[kFileMiB]);
    while (::read(fd, block.get(), kFileMiB) > 0) {
    }
    ::close(fd);
}

// Writes `path` with `mib` MiB of varied bytes (no two MiB alike), flushes it
// to the disk and reads it back once (WarmFile). Aborts on any failure: a
// benchmark without its input measures nothing.
inline void WriteVariedFile(const std::string& path, std::size_t mib) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::unique_ptr<char[]> block(new char[kFileMiB]);
    for (std::size_t i = 0; i < kFileMiB; ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t b = 0; b < mib; ++b) {
        block[0] = static_cast<char>(b);
        if (::write(fd, block.get(), kFileMiB) != static_cast<ssize_t>(kFileMiB)) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    WarmFile(path);
}

}  // namespace bench
}  // namespace zolvi

#endif  // ZOLVI_BENCH_SUPPORT_BENCH_FILES_H
