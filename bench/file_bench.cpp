// Costs of the files subsystem against the system doing the same job: cp for
// the file copy, a plain read()/write() loop for File::read/write, cp -r for
// the tree copy, cp -a for the tree copy that keeps links, times, owners and
// hard links, and a write() plus fsync() for the atomic save. Every file lives under a temporary
// directory in /tmp that is removed at exit; the 1 GiB files are in the page cache when measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/bench_files.h"
#include "support/compare.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/File.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

// Times the library's file and folder operations and, beside each one, a baseline that does the
// same work through raw system calls or a spawned cp. Every benchmark takes its input from one
// lazily built workspace before its timed loop starts, so building the data is not measured.
// Copies are deleted with the clock paused, which gives every pass an absent target. The
// comparisons at the end find the results by name, so a benchmark's name, its registration and its
// comparison have to change together.
extern char** environ;

namespace {

namespace zb = zolvi::base;
using zolvi::bench::BenchRoot;
using zolvi::bench::RemoveWithNftw;

// 1,048,576 bytes: the size of every read, write and save here.
const std::size_t kBlock = 1 << 20;
// 1024 blocks of 1 MiB are 1,073,741,824 bytes, the total the read benchmarks check for.
const std::size_t kBigBlocks = 1024;  // 1 GiB
const int kFolders = 100;
const int kFilesPerFolder = 100;
const std::size_t kSmallFileSize = 1024;

// The benchmark files, made on first use and removed at exit.
class Workspace {
  public:
    static Workspace& Get() {
        static Workspace workspace;
        return workspace;
    }

    const std::string& root() const { return _root.path(); }

    // A 1 GiB file of varied bytes, read once so that it is in the page cache.
    const std::string& bigFile() {
        if (_big.empty()) {
            _big = _root.path() + "/big";
            zolvi::bench::WriteVariedFile(_big, kBigBlocks);
        }
        return _big;
    }

    // 10,000 files of 1 KiB in 100 folders, with one symbolic link in each
    // folder and one file in each folder that has a second name (a hard link)
    // in the next.
    const std::string& linkedTree() {
        if (_linked.empty()) {
            _linked = _root.path() + "/linked";
            makeTree(_linked, 'y', true);
        }
        return _linked;
    }

    // 10,000 files of 1 KiB in 100 folders.
    const std::string& smallTree() {
        if (_tree.empty()) {
            _tree = _root.path() + "/tree";
            makeTree(_tree, 'x', false);
        }
        return _tree;
    }

  private:
    // The folders and files of a tree at `top`, each file all `fill`; with
    // `linked`, the links of linkedTree too.
    static void makeTree(const std::string& top, char fill, bool linked) {
        ::mkdir(top.c_str(), 0755);
        std::string data(kSmallFileSize, fill);
        for (int d = 0; d < kFolders; ++d) {
            std::string folder = top + "/folder" + std::to_string(d);
            ::mkdir(folder.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::string path = folder + "/file" + std::to_string(f);
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (::write(fd, data.data(), data.size()) < 0) std::abort();
                ::close(fd);
            }
            if (!linked) continue;
            if (::symlink("file0", (folder + "/link").c_str()) != 0) std::abort();
            if (d > 0) {
                std::string previous = top + "/folder" + std::to_string(d - 1) + "/file1";
                if (::link(previous.c_str(), (folder + "/hard").c_str()) != 0) std::abort();
            }
        }
    }

    Workspace() = default;

    BenchRoot _root{"zolvi-file-bench"};
    // This path and the two below stay empty until their data is first asked for.
    std::string _big;
    std::string _tree;
    std::string _linked;
};

// Runs a command to its end, as a shell user would; false when it fails.
bool run(const char* const* argv) {
    // argv has to end with a null pointer, and argv[0] is looked up in PATH. The cast is needed
    // because the POSIX signature takes pointers to non-const char. Passing environ gives the
    // command this process's own environment.
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A command killed by a signal has no exit code, so WIFEXITED is tested first, and both that
    // case and a nonzero code count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// Whole-file copy of 1 GiB.

void BM_FileCopy1GiB(benchmark::State& state) {
    // Fetched before the loop, so the first call's work of writing 1 GiB stays out of the timing.
    const std::string& from = Workspace::Get().bigFile();
    const std::string to = Workspace::Get().root() + "/big-copy";
    for (auto _ : state) {
        if (!zb::File::Copy(from, to)) state.SkipWithError("File::Copy failed");
        // Deleting 1 GiB takes time of its own, so it is done off the clock. It also makes the
        // next pass create a new file instead of overwriting an old one.
        state.PauseTiming();
        ::unlink(to.c_str());
        state.ResumeTiming();
    }
    // iterations() is read after the loop, when the count is final. Each pass counts for 2^20 *
    // 1024 bytes, which the library turns into a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

void BM_CpCopy1GiB(benchmark::State& state) {
    const std::string& from = Workspace::Get().bigFile();
    const std::string to = Workspace::Get().root() + "/big-copy";
    // The array points into `from` and `to`, which both outlive the loop, so it can be reused for
    // every pass.
    const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
    for (auto _ : state) {
        // The timed part includes starting cp and waiting for its exit.
        if (!run(argv)) state.SkipWithError("cp failed");
        state.PauseTiming();
        ::unlink(to.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

// Wall-clock time is needed because cp works in a child process, whose processor time is not
// charged to this one. UseRealTime also appends "/real_time" to the reported name, which the
// comparisons below spell out.
BENCHMARK(BM_FileCopy1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpCopy1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Reading and writing 1 GiB in 1 MiB blocks, with a page-aligned buffer and
// with one from malloc (which hands out large blocks 16 bytes past a page
// start, so the kernel's copy runs misaligned).

struct Buffer {
    explicit Buffer(bool aligned) {
        // aligned_alloc wants a size that is a multiple of the alignment: 1,048,576 / 4096 = 256
        // pages. Memory from either call may be released with free(), so the destructor needs no
        // record of which one was used.
        raw = aligned ? std::aligned_alloc(4096, kBlock) : std::malloc(kBlock);
        // Filling the block touches every page, so the page faults happen here and not in the
        // first timed pass.
        std::memset(raw, 'b', kBlock);
    }
    ~Buffer() { std::free(raw); }
    void* raw;
};

template <bool kAligned>
void BM_FileRead(benchmark::State& state) {
    const std::string& path = Workspace::Get().bigFile();
    Buffer buffer(kAligned);
    for (auto _ : state) {
        // A new File for each pass puts opening inside the timing, as the raw variant does with
        // open().
        zb::ref_ptr<zb::File> file = new zb::File;
        if (!file->open(path, zb::File::READ)) state.SkipWithError("open failed");
        std::size_t total = 0;
        while (unsigned int n = file->read(buffer.raw, kBlock)) total += n;
        // Counting the bytes shows that the whole file was read; a read that ended early would
        // otherwise look like a fast one.
        if (total != kBlock * kBigBlocks) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

template <bool kAligned>
void BM_RawRead(benchmark::State& state) {
    const std::string& path = Workspace::Get().bigFile();
    Buffer buffer(kAligned);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        // read() returns -1 on error, so the type has to be signed. An error ends the loop just as
        // the end of the file does, and the total below then reports it.
        ssize_t n;
        while ((n = ::read(fd, buffer.raw, kBlock)) > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
        if (total != kBlock * kBigBlocks) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

// Writes over the cached pages of an existing 1 GiB file (no truncation), so
// that each pass measures the copy into the page cache, not allocation.
const std::string& writeTarget() {
    static std::string path;
    // The write benchmarks share this one file. It is made by copying the big file, so it has its
    // full 1 GiB before the first pass.
    if (path.empty()) {
        path = Workspace::Get().root() + "/written";
        const char* argv[] = {"cp", Workspace::Get().bigFile().c_str(), path.c_str(), nullptr};
        if (!run(argv)) std::abort();
    }
    return path;
}

template <bool kAligned>
void BM_FileWrite(benchmark::State& state) {
    const std::string& path = writeTarget();
    Buffer buffer(kAligned);
    for (auto _ : state) {
        // The object is created anew in each pass, so that a pass covers opening the file as well
        // as its 1024 writes.
        zb::ref_ptr<zb::File> file = new zb::File;
        if (!file->open(path, zb::File::WRITE)) state.SkipWithError("open failed");
        for (std::size_t b = 0; b < kBigBlocks; ++b) {
            if (file->write(buffer.raw, kBlock) != kBlock) state.SkipWithError("short write");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

template <bool kAligned>
void BM_RawWrite(benchmark::State& state) {
    const std::string& path = writeTarget();
    Buffer buffer(kAligned);
    for (auto _ : state) {
        // Without O_TRUNC the file keeps its length and its cached pages, and a new descriptor
        // starts at offset 0, so each pass covers the same 1 GiB again.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::size_t b = 0; b < kBigBlocks; ++b) {
            // The result is compared as a signed value, so an error (-1) and a partial write both
            // count as failure.
            if (::write(fd, buffer.raw, kBlock) != static_cast<ssize_t>(kBlock)) {
                state.SkipWithError("short write");
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock * kBigBlocks));
}

// Name() replaces the generated template name by one the comparisons can quote. Each library
// variant is paired with a raw one using the same kind of buffer, so alignment does not affect the
// comparison.
BENCHMARK_TEMPLATE(BM_FileRead, true)
    ->Name("BM_FileRead1GiB_Aligned")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RawRead, true)
    ->Name("BM_RawRead1GiB_Aligned")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_FileRead, false)
    ->Name("BM_FileRead1GiB_Malloc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RawRead, false)
    ->Name("BM_RawRead1GiB_Malloc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_FileWrite, true)
    ->Name("BM_FileWrite1GiB_Aligned")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RawWrite, true)
    ->Name("BM_RawWrite1GiB_Aligned")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_FileWrite, false)
    ->Name("BM_FileWrite1GiB_Malloc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RawWrite, false)
    ->Name("BM_RawWrite1GiB_Malloc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Tree copies of 10,000 files of 1 KiB in 100 folders.

// Times `copy` (true when it worked) of a whole tree into `to`, once a pass;
// the copy is removed between passes, untimed.
template <class Copy>
void timeTreeCopies(benchmark::State& state, const std::string& to, const char* failure,
                    Copy copy) {
    for (auto _ : state) {
        if (!copy()) state.SkipWithError(failure);
        state.PauseTiming();
        RemoveWithNftw(to);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders *
                            kFilesPerFolder);
}

void BM_DirectoryCopy10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().smallTree();
    const std::string to = Workspace::Get().root() + "/tree-copy";
    timeTreeCopies(state, to, "Directory::Copy failed",
                   [&] { return zb::Directory::Copy(from, to); });
}

void BM_CpRecursive10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().smallTree();
    const std::string to = Workspace::Get().root() + "/tree-copy";
    const char* argv[] = {"cp", "-r", from.c_str(), to.c_str(), nullptr};
    timeTreeCopies(state, to, "cp -r failed", [&] { return run(argv); });
}

BENCHMARK(BM_DirectoryCopy10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpRecursive10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Tree copy keeping links, times, owners and hard links, against cp -a.

void BM_DirectoryCopyKeeping10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().linkedTree();
    const std::string to = Workspace::Get().root() + "/linked-copy";
    zb::CopyOptions options;
    options.links = zb::CopyOptions::KEEP_LINKS;
    options.keepTimes = true;
    options.keepOwners = true;
    options.keepHardLinks = true;
    timeTreeCopies(state, to, "Directory::Copy failed", [&] {
        zb::CopyReport report;
        return zb::Directory::Copy(from, to, options, &report);
    });
}

void BM_CpArchive10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().linkedTree();
    const std::string to = Workspace::Get().root() + "/linked-copy";
    const char* argv[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
    timeTreeCopies(state, to, "cp -a failed", [&] { return run(argv); });
}

BENCHMARK(BM_DirectoryCopyKeeping10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpArchive10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Saving 1 MiB as a whole (temporary, flush, rename, flush of the directory)
// against writing it in place and flushing it.

const std::string& savedFile() {
    static std::string path;
    // Both save benchmarks use this file, so each starts with an existing target.
    if (path.empty()) {
        path = Workspace::Get().root() + "/saved";
        zolvi::bench::WriteVariedFile(path, 1);
    }
    return path;
}

void BM_FileSave1MiB(benchmark::State& state) {
    const std::string& path = savedFile();
    Buffer buffer(false);
    for (auto _ : state) {
        if (!zb::File::Save(path, buffer.raw, kBlock)) state.SkipWithError("File::Save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_WriteFsync1MiB(benchmark::State& state) {
    const std::string& path = savedFile();
    Buffer buffer(false);
    for (auto _ : state) {
        // O_TRUNC empties the file first, so every pass writes its 1 MiB from the start of an
        // empty file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The tests run left to right and stop at the first failure, so fsync() is reached only
        // after the full block was written.
        if (fd < 0 || ::write(fd, buffer.raw, kBlock) != static_cast<ssize_t>(kBlock) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("write and fsync failed");
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_FileSave1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFsync1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The library's benchmark is named first and its baseline second, both with the suffix that
// UseRealTime adds.
ZOLVI_BENCH_COMPARE("File::Copy of 1 GiB (page cache) vs cp, throughput",
                    "BM_FileCopy1GiB/real_time", "BM_CpCopy1GiB/real_time", Goal::kSpeedupAtLeast,
                    0.8);
ZOLVI_BENCH_COMPARE("File::read 1 GiB, 1 MiB page-aligned buffer vs read()",
                    "BM_FileRead1GiB_Aligned/real_time", "BM_RawRead1GiB_Aligned/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("File::read 1 GiB, 1 MiB malloc'd buffer vs read()",
                    "BM_FileRead1GiB_Malloc/real_time", "BM_RawRead1GiB_Malloc/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("File::write 1 GiB, 1 MiB page-aligned buffer vs write()",
                    "BM_FileWrite1GiB_Aligned/real_time", "BM_RawWrite1GiB_Aligned/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("File::write 1 GiB, 1 MiB malloc'd buffer vs write()",
                    "BM_FileWrite1GiB_Malloc/real_time", "BM_RawWrite1GiB_Malloc/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("Directory::Copy of 10,000 files in 100 folders vs cp -r",
                    "BM_DirectoryCopy10k/real_time", "BM_CpRecursive10k/real_time",
                    Goal::kSpeedupAtLeast, 0.7);
ZOLVI_BENCH_COMPARE(
    "Directory::Copy keeping links, times, owners, hard links of 10,000 files vs cp -a",
    "BM_DirectoryCopyKeeping10k/real_time", "BM_CpArchive10k/real_time", Goal::kSpeedupAtLeast,
    0.9);
// Registered as a reference and not with a speed goal: the save also renames and flushes the
// directory, so the two sides do different amounts of work.
ZOLVI_BENCH_COMPARE(
    "File::Save of 1 MiB (temporary, fsync, rename, fsync of the directory) vs write() + fsync()",
    "BM_FileSave1MiB/real_time", "BM_WriteFsync1MiB/real_time", Goal::kReference, 0);
