// temp_dir.h: a fresh temporary directory per test, and whole-file helpers.
#ifndef ZOLVI_TESTS_SUPPORT_TEMP_DIR_H
#define ZOLVI_TESTS_SUPPORT_TEMP_DIR_H

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace zolvi {
namespace test {

// A fresh directory under /tmp, removed with everything in it (read-only
// directories included) when the object goes. path() is "" when it could
// not be made.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/zolvi-test-XXXXXX";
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
        std::remove(path);
        return 0;
    }

    std::string _path;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The whole content of `path`; "" when it cannot be read.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_TEMP_DIR_H
