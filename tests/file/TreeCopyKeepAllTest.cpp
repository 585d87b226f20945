// The tree copy of what `cp -a` keeps beyond content and modes: FIFOs,
// sockets and device nodes made anew (never opened), extended attributes
// and ACLs, compared entry by entry with what `cp -a` makes of the same
// tree; and the attributes that cannot be set, counted against their entry.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file/file_test_support.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/File.h"

// Copies small trees that hold special files and extended attributes, then checks the result
// against a reference copy or against the report and the captured log lines. Two tests run in the
// test process on a temporary directory. The two scenarios run as child processes, since they
// change things a process cannot easily take back: its mount namespace and its user id. A scenario
// exits with 0 when its checks held and with 77 when the machine lacks a needed right, which the
// parent test turns into a skip. The tree walk passes its state through globals, so one walk must
// end before the next begins.
extern char** environ;

namespace zolvi {
namespace base {
namespace {

using test::errorText;
using test::exists;
using test::readText;
using test::writeText;

// Runs a command to its end; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which outlive the spawn; the null entry ends the
    // list as exec expects.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, so anything
    // but 0 means that no child was started.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0 and would read
    // as a clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `command -v` is built into the shell, hence the sh. The name is pasted into the command text
// unquoted, so it must be a plain word.
bool haveCommand(const std::string& name) {
    return run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"});
}

// The attributes a copy that keeps them carries, by name (links not
// followed).
std::map<std::string, std::string> attributes(const std::string& path) {
    std::map<std::string, std::string> found;
    // Linux limits both a list of names and a single value to 65536 bytes, so neither buffer here
    // can be too short.
    char names[65536];
    ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
    // The list is a run of names, each ended by a NUL. For "user.a" and "user.bc" the length is 15
    // and `at` goes 0, 7, 15. An error (-1) or an empty list skips the loop and gives an empty
    // map.
    for (ssize_t at = 0; length > 0 && at < length;) {
        const std::string name = names + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        // The numbers are the lengths of the prefixes. The last prefix covers both the access and
        // the default ACL; other "system." names are left out of the comparison.
        if (name.compare(0, 5, "user.") != 0 && name.compare(0, 9, "security.") != 0 &&
            name.compare(0, 8, "trusted.") != 0 && name.compare(0, 17, "system.posix_acl_") != 0) {
            continue;
        }
        char value[65536];
        // A value may hold NUL bytes or be empty, so the string is built from the returned size. A
        // failed read keeps the name in the map with a marker as its value.
        ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        found[name] = size < 0 ? "<unreadable>" : std::string(value, static_cast<size_t>(size));
    }
    return found;
}

// Whether the file system under `dir` takes user attributes.
bool takesAttributes(const std::string& dir) {
    const std::string probe = dir + "/.attribute-probe";
    writeText(probe, "");
    // The answer comes from really setting an attribute on a probe file. The file is removed
    // whatever the answer, so that it does not turn up in a tree built there.
    const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return ok;
}

// A UNIX socket bound at `path`; the descriptor (closed by the caller).
int bindSocket(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL: with the 108 bytes Linux gives sun_path, 107
    // characters fit and 108 are refused instead of being cut short.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // It is bind that creates the socket's name in the file system. Closing the descriptor later
    // does not remove that name, which is how the tests get a socket file without a listener.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What treeOf records of one name and compareTrees looks at. The stat data are those of the name
// itself, so a symbolic link is seen as a link.
struct Entry {
    struct stat info;
    // Stays empty for anything that is not a symbolic link.
    std::string link;
    std::map<std::string, std::string> attributes;
};

// nftw gives its callback no argument for the caller's own data, so treeOf hands over its map
// here. It points at a local of treeOf and is good only while that walk runs.
std::map<std::string, Entry>* g_entries;
// Cuts the root off each path so that two trees have the same keys: with the root "/t/from" (7
// characters), "/t/from/sub/a" becomes "/sub/a" and the root itself "".
size_t g_rootLength;

// The callback of nftw; any result other than 0 would end the walk early.
int collect(const char* path, const struct stat* info, int, struct FTW*) {
    Entry entry;
    entry.info = *info;
    if (S_ISLNK(info->st_mode)) {
        // readlink does not end the text with a NUL, so the returned length decides how much is
        // taken.
        char text[4096];
        ssize_t n = ::readlink(path, text, sizeof text);
        if (n > 0) entry.link.assign(text, static_cast<size_t>(n));
    }
    entry.attributes = attributes(path);
    (*g_entries)[std::string(path).substr(g_rootLength)] = entry;
    return 0;
}

// Every entry of the tree at `root`, by its path below the root.
std::map<std::string, Entry> treeOf(const std::string& root) {
    std::map<std::string, Entry> entries;
    // Both globals have to be set before nftw starts, since collect uses them from the first
    // entry, the root. FTW_PHYS keeps the walk from following links.
    g_entries = &entries;
    g_rootLength = root.size();
    ::nftw(root.c_str(), &collect, 16, FTW_PHYS);
    return entries;
}

// What differs between two trees, one line per difference; "" when alike.
// Hard links are compared by which names share an inode.
std::string compareTrees(const std::string& expectedRoot, const std::string& actualRoot) {
    const std::map<std::string, Entry> expected = treeOf(expectedRoot);
    const std::map<std::string, Entry> actual = treeOf(actualRoot);
    std::string differences;
    auto differ = [&differences](const std::string& path, const std::string& what) {
        differences += "'" + path + "': " + what + "\n";
    };
    // The first pass goes through the expected names and compares whatever exists in both trees; a
    // missing entry gets one line and no further comparisons.
    for (const auto& pair : expected) {
        const std::string& path = pair.first;
        const Entry& want = pair.second;
        auto found = actual.find(path);
        if (found == actual.end()) {
            differ(path, "missing");
            continue;
        }
        const Entry& got = found->second;
        // st_mode holds the type as well as the permission bits, so a FIFO that was copied as a
        // regular file shows up here.
        if (want.info.st_mode != got.info.st_mode) {
            char text[64];
            std::snprintf(text, sizeof text, "mode %o, not %o", got.info.st_mode,
                          want.info.st_mode);
            differ(path, text);
        }
        if (want.info.st_uid != got.info.st_uid || want.info.st_gid != got.info.st_gid) {
            differ(path, "owner");
        }
        if (want.info.st_rdev != got.info.st_rdev) differ(path, "device number");
        // The size is compared for regular files alone: that of a directory depends on how the
        // file system stores its names.
        if (S_ISREG(want.info.st_mode) && want.info.st_size != got.info.st_size) {
            differ(path, "size");
        }
        // Access times are left out, because reading the source for the first copy can already
        // move them before the second copy looks.
        if (want.info.st_mtim.tv_sec != got.info.st_mtim.tv_sec ||
            want.info.st_mtim.tv_nsec != got.info.st_mtim.tv_nsec) {
            differ(path, "modification time");
        }
        if (want.link != got.link) differ(path, "link text '" + got.link + "'");
        // Values count as well as names, though the message lists just the names found in the
        // actual tree.
        if (want.attributes != got.attributes) {
            std::string names;
            for (const auto& attribute : got.attributes) names += " " + attribute.first;
            differ(path, "attributes:" + names);
        }
        if (S_ISREG(want.info.st_mode)) {
            // Inode numbers of two trees cannot be equal, so the grouping is compared: if "/file"
            // and "/shared/hard" share an inode in the expected tree, the same two names must
            // share one in the actual tree.
            for (const auto& other : expected) {
                if (other.first == path || other.second.info.st_ino != want.info.st_ino) continue;
                auto twin = actual.find(other.first);
                if (twin == actual.end() || twin->second.info.st_ino != got.info.st_ino) {
                    differ(path, "not a hard link of '" + other.first + "'");
                }
            }
        }
    }
    // The second pass finds what the first cannot see: names that exist in the actual tree alone.
    for (const auto& pair : actual) {
        if (!expected.count(pair.first)) differ(pair.first, "not in the expected tree");
    }
    return differences;
}

// Members are initialised in the order they are declared, so dir must stay above the paths built
// from it. Neither path is created here: a test makes `from`, and the default options refuse a
// `to` that already exists.
class TreeCopyKeepAllTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::LogCapture log;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
};

// The watches are placed before the first copy and read after the last, so one empty event queue
// speaks for both forms of the copy.
TEST_F(TreeCopyKeepAllTest, FifosSocketsAndDevicesAreMadeAnewAndNeverOpened) {
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    writeText(from + "/regular", "r");
    const std::string fifo = from + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
    // mkfifo applies the umask; under 077 the FIFO would end up as 0600. The chmod gives it the
    // exact mode that the copies are compared with.
    ASSERT_EQ(::chmod(fifo.c_str(), 0640), 0);
    const int listener = bindSocket(from + "/socket");
    ASSERT_GE(listener, 0);
    ::close(listener);  // the name stays
    std::vector<std::string> watched = {fifo};
    const bool root = ::geteuid() == 0;
    // Making a device node needs root's privilege, so without it the test covers the FIFO and the
    // socket alone.
    if (root) {
        ASSERT_EQ(::mknod((from + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
        ASSERT_EQ(::chmod((from + "/null").c_str(), 0620), 0);
        watched.push_back(from + "/null");
    }
    // An open of any of them (even one that would not block) is seen here.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    for (const std::string& path : watched) {
        // Besides opens, the watch reports reads and writes.
        ASSERT_GE(::inotify_add_watch(events, path.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
    }

    CopyReport report;
    EXPECT_TRUE(Directory::Copy(from, to, CopyOptions(), &report));
    EXPECT_EQ(report.failed, 0u);
    // The regular file, the FIFO and the socket make 3, and the device makes 4 when run as root.
    // The top directory itself is not counted.
    EXPECT_EQ(report.copied, 3u + (root ? 1u : 0u));
    EXPECT_TRUE(log.lines().empty());
    // The plain form and links followed to them make them as well.
    ASSERT_EQ(::symlink("fifo", (from + "/to-fifo").c_str()), 0);
    EXPECT_TRUE(Directory::Copy(from, dir / "plain"));
    EXPECT_TRUE(log.lines().empty());

    char buffer[4096];
    // On a non-blocking descriptor an empty queue answers with -1 and EAGAIN; a positive result
    // would mean that an event had been recorded.
    EXPECT_LT(::read(events, buffer, sizeof buffer), 0) << "a special file was opened";
    EXPECT_EQ(errno, EAGAIN);
    ::close(events);

    struct Made {
        std::string name;
        mode_t type;
    };
    std::vector<Made> made = {{"fifo", S_IFIFO}, {"socket", S_IFSOCK}};
    if (root) made.push_back({"null", S_IFCHR});
    // Both copies get the same checks. lstat looks at the names without opening them or following
    // a link.
    for (const std::string& copy : {to, dir / "plain"}) {
        for (const Made& m : made) {
            SCOPED_TRACE(copy + "/" + m.name);
            struct stat source;
            struct stat target;
            ASSERT_EQ(::lstat((from + "/" + m.name).c_str(), &source), 0);
            ASSERT_EQ(::lstat((copy + "/" + m.name).c_str(), &target), 0);
            EXPECT_EQ(target.st_mode & S_IFMT, m.type);
            EXPECT_EQ(target.st_mode & 07777, source.st_mode & 07777);
            EXPECT_EQ(target.st_rdev, source.st_rdev);
        }
    }
    struct stat followed;
    // lstat would report a link if the copy had kept one; a FIFO here shows that the link was
    // followed and a new FIFO made in its place.
    ASSERT_EQ(::lstat((dir / "plain/to-fifo").c_str(), &followed), 0);
    EXPECT_TRUE(S_ISFIFO(followed.st_mode));
    EXPECT_EQ(readText(to + "/regular"), "r");
}

TEST_F(TreeCopyKeepAllTest, ATreeKeptWholeIsWhatCpArchiveMakesOfIt) {
    if (!takesAttributes(dir.path())) {
        GTEST_SKIP() << "the file system of " << dir.path() << " has no extended attributes";
    }
    if (!haveCommand("setfacl") || !haveCommand("cp")) {
        GTEST_SKIP() << "needs setfacl (Debian's acl package) and cp";
    }
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((from + "/shared").c_str(), 0770), 0);
    writeText(from + "/file", "content");
    // Written before the directory gets its default ACL, so the note has no ACL. A copy that gave
    // the new directory its default ACL first and then made the note would let the note inherit
    // one, and the comparison would show it.
    writeText(from + "/shared/note", "note");
    writeText(from + "/plain", "no attributes");
    ASSERT_EQ(::setxattr((from + "/file").c_str(), "user.comment", "kept", 4, 0), 0);
    // An attribute with an empty value still exists and has to arrive, which is different from
    // having no attribute.
    ASSERT_EQ(::setxattr((from + "/file").c_str(), "user.empty", "", 0, 0), 0);
    const std::string large(3000, 'v');  // beyond a small first buffer
    ASSERT_EQ(::setxattr((from + "/shared").c_str(), "user.large", large.data(), large.size(), 0),
              0);
    // An access ACL on a file, an access and a default ACL on a directory.
    ASSERT_TRUE(run({"setfacl", "-m", "u:65534:r,g:65534:rw", from + "/file"}));
    ASSERT_TRUE(run({"setfacl", "-m", "u:65534:rwx", from + "/shared"}));
    ASSERT_TRUE(run({"setfacl", "-d", "-m", "u:65534:rx", from + "/shared"}));
    ASSERT_EQ(::mkfifo((from + "/fifo").c_str(), 0600), 0);
    const int listener = bindSocket(from + "/socket");
    ASSERT_GE(listener, 0);
    ::close(listener);
    ASSERT_EQ(::symlink("file", (from + "/link").c_str()), 0);
    // Attributes belong to the inode, so this second name shows those of "/file" too.
    ASSERT_EQ(::link((from + "/file").c_str(), (from + "/shared/hard").c_str()), 0);
    if (root) {
        ASSERT_EQ(::mknod((from + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // Attributes under "trusted." are open to privileged processes only, hence the test for
        // root.
        ASSERT_EQ(::setxattr((from + "/plain").c_str(), "trusted.origin", "t", 1, 0), 0);
        ASSERT_EQ(::chown((from + "/plain").c_str(), 65534, 65534), 0);
    }
    // Times to the nanosecond, set last (attributes change only the status
    // time).
    const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
    for (const char* name : {"/file", "/plain", "/fifo", "/shared/note", "/shared", ""}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (from + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
            << name;
    }

    const std::string cpArchive = dir / "cp-a";
    // The target must not exist yet: cp would otherwise put the copy inside it, as "cp-a/from",
    // and no path would match.
    ASSERT_TRUE(run({"cp", "-a", from, cpArchive}));
    CopyReport report;
    EXPECT_TRUE(Directory::Copy(from, to, CopyOptions::KeepAll(), &report));
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(compareTrees(cpArchive, to), "");
    // The attributes are really there, not missing from both.
    EXPECT_EQ(attributes(to + "/file").count("system.posix_acl_access"), 1u);
    EXPECT_EQ(attributes(to + "/shared").count("system.posix_acl_default"), 1u);
    EXPECT_EQ(attributes(to + "/shared")["user.large"], large);
    if (root) {
        EXPECT_EQ(attributes(to + "/plain")["trusted.origin"], "t");
    }

    // Without the setting nothing of them is copied.
    EXPECT_TRUE(Directory::Copy(from, dir / "bare", CopyOptions(), &report));
    // The bare copy must have none of the attributes set on the source file, the ACL included.
    EXPECT_TRUE(attributes(dir / "bare/file").empty());

    // The single-file copy keeps them by the same setting.
    CopyOptions options;
    // This setting alone is enough for attributes; the maps are then compared whole, names and
    // values.
    options.keepAttributes = true;
    EXPECT_TRUE(File::Copy(from + "/file", dir / "single", options));
    EXPECT_EQ(attributes(dir / "single"), attributes(from + "/file"));
    EXPECT_TRUE(File::Copy(from + "/file", dir / "single-bare"));
    EXPECT_TRUE(attributes(dir / "single-bare").empty());
    EXPECT_TRUE(log.lines().empty());
}

// A destination on a file system without attributes (a ramfs mounted in a
// mount namespace of the child's own): every entry that has one counts as
// failed, with the attribute's name and the reason.
ZOLVI_CHILD_SCENARIO(tree_copy_attributes_refused) {
    test::TempDir dir;
    // Each exit code from 78 up marks one step of the preparation, so a failing child tells where
    // it stopped.
    if (dir.path().empty()) return 79;
    const std::string mount = dir / "ramfs";
    if (::mkdir(mount.c_str(), 0755) != 0) return 80;
    // The order matters: first a namespace of its own, then private propagation for every mount in
    // it, and only then the ramfs. Otherwise the new mount could spread to the namespace the child
    // came from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mount.c_str(), "ramfs", 0, nullptr) != 0) {
        return 77;  // no right to mount here
    }
    // The source side must take attributes, or there would be nothing for the ramfs to refuse.
    if (!takesAttributes(dir.path())) return 77;
    const std::string from = dir / "from";
    const std::string to = mount + "/to";
    if (::mkdir(from.c_str(), 0755) != 0 || ::mkdir((from + "/sub").c_str(), 0755) != 0) {
        return 81;
    }
    writeText(from + "/tagged", "t");
    writeText(from + "/plain", "p");
    if (::setxattr((from + "/tagged").c_str(), "user.tag", "1", 1, 0) != 0 ||
        ::setxattr((from + "/sub").c_str(), "user.tag", "2", 1, 0) != 0) {
        return 82;
    }
    test::ScenarioChecks check;
    const std::string reason = errorText(ENOTSUP);
    auto line = [&reason](const std::string& a, const std::string& b) {
        return "WARN: Could not copy the attribute 'user.tag' of '" + a + "' to '" + b + "'. " +
               reason;
    };
    test::LogCapture log;
    CopyOptions options;
    options.keepAttributes = true;
    CopyReport report;
    check(!Directory::Copy(from, to, options, &report), "the copy is not whole");
    // Both tagged entries count as failed, the directory too although it stays in place; "plain"
    // is the one copied.
    check(report.failed == 2 && report.copied == 1, "two entries failed, one copied");
    check(!exists(to + "/tagged"), "the file with the attribute is not at its name");
    check(readText(to + "/plain") == "p", "the other file is copied");
    check(exists(to + "/sub"), "the directory stays");
    // lines() hands out what was logged since the last call, so the result is kept for the several
    // checks below.
    std::vector<std::string> lines = log.lines();
    check(lines.size() == 3, "two lines and the summary");
    const std::vector<std::string> expected = {line(from + "/tagged", to + "/tagged"),
                                               line(from + "/sub", to + "/sub")};
    // A directory gives its names in no fixed order, so each expected line is searched for instead
    // of being compared by position.
    for (const std::string& want : expected) {
        bool found = false;
        for (const std::string& got : lines) found = found || got == want;
        check(found, "the line: " + want);
    }
    check(!lines.empty() && lines.back() == "WARN: Could not copy all of '" + from + "' to '" + to +
                                                "': 2 entries failed.",
          "the summary");
    check(Error::LastCode() == ENOTSUP, "the first failure's code");

    check(!File::Copy(from + "/tagged", mount + "/single", options), "the single copy fails");
    // The single-file copy logs its one line and no summary.
    check(log.lines() == std::vector<std::string>{line(from + "/tagged", mount + "/single")},
          "with the attribute's line");
    check(!exists(mount + "/single"), "and leaves nothing");
    check(File::Copy(from + "/tagged", mount + "/single"), "without the setting it copies");
    // Printed so that the parent test can show these lines if the child fails.
    for (const std::string& l : log.lines()) std::printf("log: %s\n", l.c_str());
    return check.failures();
}

TEST(TreeCopyAttributesRefusedTest, AnAttributeThatCannotBeSetCountsAgainstItsEntry) {
    test::ChildResult child = test::runChild("tree_copy_attributes_refused");
    if (child.exitCode == 77) GTEST_SKIP() << "cannot mount a ramfs in a mount namespace here";
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

// Without the right to make devices: the device fails with EPERM, the
// FIFO beside it is made.
ZOLVI_CHILD_SCENARIO(tree_copy_device_unprivileged) {
    if (::geteuid() != 0) return 77;  // the source device needs root to make
    test::TempDir dir;
    if (dir.path().empty()) return 79;
    const std::string from = dir / "from";
    // Everything that needs root happens before the privileges are dropped. The temporary
    // directory is given away so that the child can still create the destination in it; the source
    // stays readable through its modes.
    if (::mkdir(from.c_str(), 0755) != 0 ||
        ::mknod((from + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mkfifo((from + "/fifo").c_str(), 0644) != 0 ||
        ::chown(dir.path().c_str(), 65534, 65534) != 0) {
        return 80;
    }
    // There is no way back from this, which is why the scenario has a process of its own.
    if (!test::dropToNobody()) return 78;
    const std::string to = dir / "to";
    test::LogCapture log;
    CopyReport report;
    test::ScenarioChecks check;
    check(!Directory::Copy(from, to, CopyOptions(), &report), "not whole");
    check(report.failed == 1 && report.copied == 1, "the device failed, the FIFO copied");
    // The report names failures by their source path, not by the destination.
    check(report.failedPaths == std::vector<std::string>{from + "/null"}, "the device's path");
    const std::vector<std::string> lines = log.lines();
    check(!lines.empty() && lines[0] == "WARN: Could not copy '" + from + "/null' to '" + to +
                                            "/null'. " + errorText(EPERM),
          "the device's line");
    check(Error::LastCode() == EPERM, "EPERM");
    check(!exists(to + "/null"), "no device, and no temporary of one");
    struct stat info;
    // The type is looked at only after lstat has succeeded, since info is not filled in otherwise.
    check(::lstat((to + "/fifo").c_str(), &info) == 0 && S_ISFIFO(info.st_mode), "the FIFO");
    for (const std::string& l : lines) std::printf("log: %s\n", l.c_str());
    return check.failures();
}

// The child's output goes into the failure message, so its failed checks can be read from the
// parent.
TEST(TreeCopyDeviceTest, WithoutTheRightToMakeDevicesADeviceFailsWithEperm) {
    test::ChildResult child = test::runChild("tree_copy_device_unprivileged");
    if (child.exitCode == 77) GTEST_SKIP() << "making the source device needs root";
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

}  // namespace
}  // namespace base
}  // namespace zolvi
