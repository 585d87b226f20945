// Costs of the file tools against what programs use for the same job: the
// tree walk against find -printf (and nftw), the tree copy keeping extended
// attributes against cp -a, and std::getline over an Archive stream against
// std::getline over an std::ifstream (the recursive remove against rm -rf
// is in file_remove_bench.cpp). Every file lives under a temporary directory in /tmp that is
// removed at exit; trees and the 1 GiB file are in the page cache when
// measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_tree_support.h"
#include "support/compare.h"
#include "zolvi/base/ArchiveStream.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/File.h"
#include "zolvi/base/ref_ptr.h"

namespace {

namespace zb = zolvi::base;
using zolvi::bench::BenchRoot;
using zolvi::bench::kEntries;
using zolvi::bench::MakeWideTree;
using zolvi::bench::RemoveWithNftw;
using zolvi::bench::RunCommand;
using zolvi::bench::WriteSmallFile;

// The tree copied with its attributes: 10,000 files in 100 folders.
const int kCopyFolders = 100;
const int kCopyFiles = 100;
// A lower bound, not the exact length of the file: lineFile() stops with the first line that
// reaches it. The throughput of both getline benchmarks is worked out from this figure.
const std::size_t kLineFileSize = std::size_t(1) << 30;

// Holds the trees and the file that the benchmarks read. A path that is still empty means its tree
// has not been made yet, so a filtered run builds just what it asks for, and the two sides of a
// comparison read the same files.
class Workspace {
  public:
    // A function-local static, so the temporary directory appears with the first benchmark that
    // needs it, not at program load. The references handed out stay valid for all benchmarks.
    static Workspace& Get() {
        static Workspace workspace;
        return workspace;
    }
    const std::string& root() const { return _root.path(); }

    const std::string& wideTree() {
        if (_wide.empty()) {
            _wide = _root.path() + "/wide";
            MakeWideTree(_wide);
        }
        return _wide;
    }

    // 10,000 files of 1 KiB in 100 folders, each file and folder with a
    // user attribute, one file in ten with an ACL, a link in each folder.
    const std::string& attributedTree() {
        // The path is set before the tree is filled, so it marks that the work was begun. A failed
        // mkdir, comment attribute or symlink aborts the program and does not return, so no
        // benchmark goes on to time a tree cut short there.
        if (_attributed.empty()) {
            _attributed = _root.path() + "/attributed";
            if (::mkdir(_attributed.c_str(), 0755) != 0) std::abort();
            std::string data(1024, 'a');
            // The access ACL of "setfacl -m u:65534:r" on a 0644 file.
            const unsigned char acl[] = {
                2, 0,    0,    0,    1,    0,    6,    0, 0xff, 0xff, 0xff, 0xff, 2,    0,    4,
                0, 0xfe, 0xff, 0,    0,    4,    0,    4, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
                4, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0, 4,    0,    0xff, 0xff, 0xff, 0xff};
            for (int d = 0; d < kCopyFolders; ++d) {
                const std::string folder = _attributed + "/folder" + std::to_string(d);
                if (::mkdir(folder.c_str(), 0755) != 0) std::abort();
                ::setxattr(folder.c_str(), "user.folder", "f", 1, 0);
                for (int f = 0; f < kCopyFiles; ++f) {
                    const std::string path = folder + "/file" + std::to_string(f);
                    WriteSmallFile(path, data.data(), data.size());
                    // 9 is the length of "benchmark" without its terminating null. On a file
                    // system that refuses user attributes the run ends here, since the copies
                    // would otherwise be timed on files that have none.
                    if (::setxattr(path.c_str(), "user.comment", "benchmark", 9, 0) != 0) {
                        std::abort();
                    }
                    // Picks file0, file10 and so on to file90: ten files a folder, 1,000 in the
                    // whole tree.
                    if (f % 10 == 0) {
                        ::setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0);
                    }
                }
                // The target is relative, so it is resolved from the folder that holds the link;
                // in a copied tree the link leads to the copy's own file0.
                if (::symlink("file0", (folder + "/link").c_str()) != 0) std::abort();
            }
        }
        return _attributed;
    }

    // 1 GiB of text lines of 10 to 120 characters.
    const std::string& lineFile() {
        if (_lines.empty()) {
            _lines = _root.path() + "/lines";
            // The stream is closed at the end of this block, which flushes its buffer before the
            // path is returned to a reader.
            std::ofstream out(_lines, std::ios::binary);
            std::string line;
            std::size_t written = 0;
            // A fixed start gives the same lines in each run, so figures from different runs are
            // about the same text.
            unsigned int seed = 1;
            // A line takes at most 121 bytes with its newline, so the file ends between 0 and 120
            // bytes past kLineFileSize.
            while (written < kLineFileSize) {
                // A linear congruential step that relies on unsigned wrap-around. Its lowest bits
                // repeat after short cycles, so length and letter are taken from higher ones. The
                // first step gives 1103527590: shifted by 16 that is 16838, and 16838 % 111 = 77,
                // so 87 characters; shifted by 8 it is 4310654, and 4310654 % 26 = 10, so the
                // letter is 'k'.
                seed = seed * 1103515245 + 12345;
                line.assign(10 + (seed >> 16) % 111, static_cast<char>('a' + (seed >> 8) % 26));
                line.push_back('\n');
                out << line;
                written += line.size();
            }
        }
        return _lines;
    }

  private:
    Workspace() = default;
    BenchRoot _root{"zolvi-file-tools-bench"};
    std::string _wide;
    std::string _attributed;
    std::string _lines;
};

// ---------------------------------------------------------------------------
// Walking 100,001 entries with the size of each.

void BM_DirectoryWalk100k(benchmark::State& state) {
    // Asked for before the loop, so that making the tree on first use is not timed.
    const std::string& tree = Workspace::Get().wideTree();
    for (auto _ : state) {
        unsigned long long bytes = 0;
        long entries = 0;
        zb::Directory::Walk(tree, [&bytes, &entries](const zb::WalkEntry& entry) {
            bytes += entry.info.getSize();
            ++entries;
            return zb::CONTINUE_WALK;
        });
        if (entries != kEntries) state.SkipWithError("the walk missed entries");
        // Nothing else reads the sum; without this the compiler would be free to drop the
        // additions.
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

void BM_FindPrintf100k(benchmark::State& state) {
    const std::string& tree = Workspace::Get().wideTree();
    // The doubled backslash passes a backslash and an n to find, which turns them into a newline
    // itself. Printing %s makes find obtain the size of the entries, as the walk does.
    const char* argv[] = {"find", tree.c_str(), "-printf", "%s %p\\n", nullptr};
    for (auto _ : state) {
        if (!RunCommand(argv, "/dev/null")) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

// The callback of nftw has no argument for the caller's data, so the totals have to be globals.
unsigned long long g_nftwBytes;
long g_nftwEntries;
// Returning 0 lets nftw go on; any other value would end the walk at that entry.
int countEntry(const char*, const struct stat* info, int, struct FTW*) {
    g_nftwBytes += static_cast<unsigned long long>(info->st_size);
    ++g_nftwEntries;
    return 0;
}

// FTW_PHYS reports a symbolic link as itself and does not follow it, and 64 limits the directories
// nftw holds open at once. The starting directory is reported too, so it is part of the count.
void BM_Nftw100k(benchmark::State& state) {
    const std::string& tree = Workspace::Get().wideTree();
    for (auto _ : state) {
        // Without the reset a second pass would end at 200,002 entries and fail the check against
        // kEntries.
        g_nftwBytes = 0;
        g_nftwEntries = 0;
        ::nftw(tree.c_str(), &countEntry, 64, FTW_PHYS);
        if (g_nftwEntries != kEntries) state.SkipWithError("nftw missed entries");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

// Wall-clock time is needed because find works in a process of its own, whose CPU time is not this
// one's. UseRealTime also adds the "/real_time" ending that the comparisons below use in their
// names.
BENCHMARK(BM_DirectoryWalk100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nftw100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// The tree copy keeping everything, attributes and ACLs included.

void BM_DirectoryCopyAttributes10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().attributedTree();
    const std::string to = Workspace::Get().root() + "/attributed-copy";
    for (auto _ : state) {
        zb::CopyReport report;
        if (!zb::Directory::Copy(from, to, zb::CopyOptions::KeepAll(), &report)) {
            state.SkipWithError("Directory::Copy failed");
        }
        // Both copy benchmarks write to the same path, so each pass has to leave it gone for the
        // next. The removal is kept out of the time.
        state.PauseTiming();
        RemoveWithNftw(to);
        state.ResumeTiming();
    }
    // Items are the 10,000 regular files; folders and links are copied but not counted. The cast
    // comes first so that the product is formed in 64 bits.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCopyFolders *
                            kCopyFiles);
}

void BM_CpArchiveAttributes10k(benchmark::State& state) {
    const std::string& from = Workspace::Get().attributedTree();
    const std::string to = Workspace::Get().root() + "/attributed-copy";
    const char* argv[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
    for (auto _ : state) {
        if (!RunCommand(argv)) state.SkipWithError("cp -a failed");
        state.PauseTiming();
        // If the target were still there, cp -a would put the next copy inside it, as
        // attributed-copy/attributed, and so do a different job.
        RemoveWithNftw(to);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCopyFolders *
                            kCopyFiles);
}

BENCHMARK(BM_DirectoryCopyAttributes10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpArchiveAttributes10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// std::getline over 1 GiB of lines.

void BM_ArchiveStreamGetline1GiB(benchmark::State& state) {
    const std::string& path = Workspace::Get().lineFile();
    for (auto _ : state) {
        // Opened anew in each pass, so opening and closing are part of the time, as they are for
        // the ifstream. The file is declared before the stream that uses it and therefore outlives
        // it.
        zb::ref_ptr<zb::File> file = new zb::File;
        if (!file->open(path, zb::File::READ)) state.SkipWithError("open failed");
        zb::ArchiveInputStream in(file.get());
        std::string line;
        std::size_t total = 0;
        while (std::getline(in, line)) total += line.size() + 1;
        // getline drops the newline, so 1 is added back for each line: 87 characters count as 88
        // bytes. The sum can equal the file size exactly because lineFile() ends its last line
        // with a newline too.
        if (total != std::size_t(file->getSize())) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLineFileSize));
}

void BM_IfstreamGetline1GiB(benchmark::State& state) {
    const std::string& path = Workspace::Get().lineFile();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::size_t total = 0;
        while (std::getline(in, line)) total += line.size() + 1;
        // Compared with the minimum that lineFile() guarantees, as the file may run slightly past
        // it.
        if (total < kLineFileSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLineFileSize));
}

BENCHMARK(BM_ArchiveStreamGetline1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfstreamGetline1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The names must match the registered benchmarks letter for letter, ending included, so renaming a
// function above means changing its name here as well.
ZOLVI_BENCH_COMPARE(
    "Directory::Walk of 100,001 entries with their FileInfo vs find -printf '%s %p'",
    "BM_DirectoryWalk100k/real_time", "BM_FindPrintf100k/real_time", Goal::kSpeedupAtLeast, 1.0);
ZOLVI_BENCH_COMPARE("Directory::Walk of 100,001 entries vs nftw (in process, stat of each)",
                    "BM_DirectoryWalk100k/real_time", "BM_Nftw100k/real_time", Goal::kReference, 0);
ZOLVI_BENCH_COMPARE(
    "Directory::Copy keeping everything (attributes and ACLs too) of 10,000 files vs cp -a",
    "BM_DirectoryCopyAttributes10k/real_time", "BM_CpArchiveAttributes10k/real_time",
    Goal::kSpeedupAtLeast, 0.9);
ZOLVI_BENCH_COMPARE("std::getline over ArchiveInputStream of 1 GiB vs over std::ifstream",
                    "BM_ArchiveStreamGetline1GiB/real_time", "BM_IfstreamGetline1GiB/real_time",
                    Goal::kSpeedupAtLeast, 0.9);
