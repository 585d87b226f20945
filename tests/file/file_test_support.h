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

#include "support/io_loops.h"
#include "support/temp_dir.h"
#include "support/tree_fixture.h"
#include "zolvi/base/Archive.h"

namespace zolvi {
namespace test {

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

// Reads into `data` (room for `size` bytes) until at least `wanted` bytes
// have come or a read gives none, and answers the count. One read may give
// fewer bytes than asked for, so a test that needs a count loops.
inline unsigned int readAtLeast(base::Archive* archive, void* data, unsigned int size,
                                unsigned int wanted) {
    unsigned int got = 0;
    // Bounded: every turn but the last brings at least one byte.
    while (got < wanted && got < size) {
        unsigned int n = archive->read(static_cast<char*>(data) + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Reads exactly `size` bytes unless the stream ends first; the count.
inline unsigned int readFully(base::Archive* archive, void* data, unsigned int size) {
    return static_cast<unsigned int>(readStreamFully(archive, data, size));
}

// The system's text for an errno value, as the failure report writes it.
inline std::string errorText(int error) { return std::strerror(error); }

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_FILE_FILE_TEST_SUPPORT_H
