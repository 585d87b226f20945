// The kill loop where the file system has no unnamed files: every kill in
// the middle of a save leaves its named temporary, and the next save
// removes them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file/file_platform.h"
#include "file/file_test_support.h"
#include "file/save_kill_loop.h"
#include "zolvi/base/File.h"
#include "zolvi/base/SaveFile.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

TEST(SaveLeftoverTest, NamedTemporariesOfKilledSavesGoWithTheNextSave) {
    test::TempDir dir;
    const std::string target = dir / "settings.conf";
    test::writeText(target, "old");
    detail::UseUnnamedTemporaries(false);
    const test::KillLoopResult result = test::RunSaveKillLoop(target, "old", 200, 4000, 15.0);
    EXPECT_EQ(result.tornTargets, 0);
    // Each saver removes what the ones before it left; one more, killed
    // surely in the middle of its save, leaves its temporary.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        ref_ptr<SaveFile> save = new SaveFile;
        if (!save->open(target) || save->write("partial", 7) != 7) ::_exit(2);
        char c = 'r';
        ssize_t sent;
        do {
            sent = ::write(ready[1], &c, 1);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) ::_exit(3);
        ::pause();
        ::_exit(4);
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    ASSERT_EQ(n, 1);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    EXPECT_GE(test::entryNames(dir.path()).size(), 2u);
    EXPECT_TRUE(File::Save(target, "new", 3));
    detail::UseUnnamedTemporaries(true);
    EXPECT_EQ(test::entryNames(dir.path()).size(), 1u);
    EXPECT_EQ(test::readText(target), "new");
}

}  // namespace
}  // namespace base
}  // namespace zolvi
