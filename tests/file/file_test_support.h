// file_test_support.h: the small fixtures of the file tests.
#ifndef ZOLVI_TESTS_FILE_FILE_TEST_SUPPORT_H
#define ZOLVI_TESTS_FILE_FILE_TEST_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace zolvi {
namespace test {

// A fresh directory under /tmp, removed with everything in it (read-only
// directories included) when the object goes.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/zolvi-file-test-XXXXXX";
        if (::mkdtemp(name)) _path = name;
    }
    ~TempDir() {
        if (_path.empty()) return;
        // Directories first made accessible, then everything removed
        // children first; links are removed, never followed.
        ::nftw(_path.c_str(), &makeAccessible, 16, FTW_PHYS);
        ::nftw(_path.c_str(), &removeEntry, 16, FTW_PHYS | FTW_DEPTH);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

  private:
    static int makeAccessible(const char* path, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
        return 0;
    }
    static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
    }

    std::string _path;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The permission bits (07777) of `path`, or -1.
inline int permissions(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// The system's text for an errno value, as the failure report writes it.
inline std::string errorText(int error) { return std::strerror(error); }

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_FILE_FILE_TEST_SUPPORT_H
