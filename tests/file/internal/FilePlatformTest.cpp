// White-box tests of the operating-system layer: the paths the system does
// not take on demand (no in-kernel copy, a failing copy, a full disk).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file/file_platform.h"
#include "file/file_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/File.h"

namespace zolvi {
namespace base {
namespace {

class FilePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Past the size below which holes are not looked for, with a hole.
        content.assign(3 << 20, 'a');
        for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
        test::writeText(source, content);
    }
    void TearDown() override {
        detail::FailNextCopyRange(0, 0);
        detail::FailNextWrite(0, 0);
    }

    test::TempDir dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    std::string content;
};

TEST_F(FilePlatformTest, WithoutTheInKernelCopyTheBytesAreReadAndWritten) {
    for (int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        detail::FailNextCopyRange(error);
        EXPECT_EQ(detail::CopyFileContents(source, target), 0);
        EXPECT_EQ(test::readText(target), content);
    }
}

TEST_F(FilePlatformTest, FailuresReachTheCopyReport) {
    struct Case {
        const char* name;
        int copyRangeError;
        int writeError;
        int expected;
    };
    const Case cases[] = {
        {"in-kernel copy fails", EIO, 0, EIO},
        {"fallback write fails", EXDEV, ENOSPC, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::FailNextCopyRange(c.copyRangeError);
        if (c.writeError) detail::FailNextWrite(c.writeError);
        test::LogCapture log;
        EXPECT_FALSE(File::Copy(source, target));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"WARN: Could not copy '" + source + "' to '" + target +
                                           "'. " + test::errorText(c.expected)});
    }
}

TEST_F(FilePlatformTest, ResolvePathAcceptsAMissingLastComponent) {
    std::string base;
    ASSERT_EQ(detail::ResolvePath(dir.path(), &base), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    struct Case {
        std::string path;
        int error;
        std::string resolved;
    };
    const Case cases[] = {
        {dir / "d", 0, base + "/d"},
        {dir / "d/../new", 0, base + "/new"},
        {dir / "d/new/", 0, base + "/d/new"},
        {dir / "no/new", ENOENT, ""},
        {"", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved;
        EXPECT_EQ(detail::ResolvePath(c.path, &resolved), c.error);
        if (!c.error) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }
}

}  // namespace
}  // namespace base
}  // namespace zolvi
