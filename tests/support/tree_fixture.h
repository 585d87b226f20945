// tree_fixture.h: what the tests of files and trees share: listing a
// directory, dropping to an unprivileged id in a child scenario, and the
// checks of a scenario that prints each mismatch.
#ifndef ZOLVI_TESTS_SUPPORT_TREE_FIXTURE_H
#define ZOLVI_TESTS_SUPPORT_TREE_FIXTURE_H

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zolvi {
namespace test {

inline std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The names in `path` but "." and "..", sorted.
inline std::vector<std::string> entryNames(const std::string& path) {
    std::vector<std::string> found;
    if (DIR* listing = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        ::closedir(listing);
    }
    return sorted(found);
}

// Becomes the unprivileged user and group 65534, with no other groups (for
// what only a process without root's privileges sees); false when refused.
inline bool dropToNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// The checks of a child scenario: each one that fails prints "failed:
// <what>" and is counted; the scenario returns the count.
class ScenarioChecks {
  public:
    void operator()(bool ok, const std::string& what) {
        if (!ok) {
            std::printf("failed: %s\n", what.c_str());
            ++_failures;
        }
    }
    // A failure that prints `text` as it is.
    void fail(const std::string& text) {
        std::printf("%s\n", text.c_str());
        ++_failures;
    }
    int failures() const { return _failures; }

  private:
    int _failures = 0;
};

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_TREE_FIXTURE_H
