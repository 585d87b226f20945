// TempFile.cpp: temporary files and directories, removed with their last
// holder.
#include "zolvi/base/TempFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "core/descriptor.h"
#include "core/report.h"
#include "file/file_report.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// The name of one temporary, shared by the copies of its holder; the last
// one removes it unless it is kept.
class TemporaryName {
  public:
    TemporaryName(std::string path, const struct stat& made, bool directory)
        : _path(std::move(path)), _device(made.st_dev), _inode(made.st_ino), _directory(directory) {}
    ~TemporaryName() {
        if (_kept) return;
        // Only while the name still names what was made: another file put
        // there since is not this object's to remove.
        struct stat now;
        if (::lstat(_path.c_str(), &now) != 0 || now.st_dev != _device || now.st_ino != _inode) {
            return;
        }
        if (_directory) {
            Directory::RemoveTree(_path);
        } else if (::unlink(_path.c_str()) != 0 && errno != ENOENT) {
            reportFileFailure(WARN, errno, {"Could not remove '", _path.c_str(), "'."});
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& path() const { return _path; }
    void keep() { _kept = true; }
    bool kept() const { return _kept; }

  private:
    std::string _path;
    dev_t _device;
    ino_t _inode;
    bool _directory;
    bool _kept = false;
};

}  // namespace detail

namespace {

// The template "<directory>/<prefix>XXXXXX"; false (reported) for a prefix
// that would reach into another directory.
bool makeTemplate(const std::string& directory, const std::string& prefix, const char* kind,
                  std::string* path) {
    if (prefix.find('/') != std::string::npos) {
        detail::reportFileLine(WARN, EINVAL,
                               {"WARN: Could not create a temporary ", kind, ": the prefix '",
                                prefix.c_str(), "' holds a '/'."});
        return false;
    }
    *path = directory.empty() ? TempFile::GetDirectory() : directory;
    if (path->empty() || path->back() != '/') path->push_back('/');
    path->append(prefix);
    path->append("XXXXXX");
    return true;
}

std::string parentOf(const std::string& directory) {
    return directory.empty() ? TempFile::GetDirectory() : directory;
}

}  // namespace

TempFile::TempFile() = default;

TempFile::TempFile(const TempFile& other) : File(other), _name(other._name) {}

TempFile& TempFile::operator=(const TempFile& other) {
    File::operator=(other);
    _name = other._name;
    return *this;
}

TempFile::~TempFile() {
    // Closed before the name goes, as the last holder lets go of both.
    if (_name && _name.use_count() == 1) close();
}

std::string TempFile::GetDirectory() {
    // Not taken from the environment of a set-id program, whose caller
    // could otherwise point its temporaries anywhere.
    const char* value = ::secure_getenv("TMPDIR");
    return value && *value ? std::string(value) : std::string("/tmp");
}

bool TempFile::create(const std::string& directory, const std::string& prefix) {
    close();
    _name.reset();
    try {
        std::string path;
        if (!makeTemplate(directory, prefix, "file", &path)) return false;
        detail::UniqueDescriptor made(::mkostemp(&path[0], O_CLOEXEC));
        struct stat info;
        int error = made.get() < 0 ? errno : 0;
        // 0600 whatever the umask.
        if (!error && ::fchmod(made.get(), S_IRUSR | S_IWUSR) != 0) error = errno;
        if (!error && ::fstat(made.get(), &info) != 0) error = errno;
        if (error) {
            if (made.get() >= 0) ::unlink(path.c_str());
            const std::string parent = parentOf(directory);
            detail::reportFileFailure(
                WARN, error, {"Could not create a temporary file in '", parent.c_str(), "'."});
            return false;
        }
        auto name = std::make_shared<detail::TemporaryName>(path, info, false);
        if (!open(path, READ | WRITE)) {
            return false;  // open has said why; the name goes with `name`
        }
        FileInfo opened = getInfo();
        if (opened.getInode() != static_cast<unsigned long long>(info.st_ino) ||
            opened.getDevice() != static_cast<unsigned long long>(info.st_dev)) {
            // Replaced between the making and the opening: not ours.
            close();
            name->keep();
            const std::string parent = parentOf(directory);
            detail::reportFileFailure(
                WARN, EEXIST, {"Could not create a temporary file in '", parent.c_str(), "'."});
            return false;
        }
        _name = std::move(name);
        return true;
    } catch (const std::bad_alloc&) {
        close();
        detail::reportFileOutOfMemory({"Could not create a temporary file."});
        return false;
    }
}

void TempFile::keep() {
    if (_name) _name->keep();
}

bool TempFile::isKept() const { return _name && _name->kept(); }

TempDirectory::TempDirectory() = default;

TempDirectory::TempDirectory(const TempDirectory& other) : Referenced(other), _name(other._name) {}

TempDirectory& TempDirectory::operator=(const TempDirectory& other) {
    Referenced::operator=(other);
    _name = other._name;
    return *this;
}

TempDirectory::~TempDirectory() = default;

bool TempDirectory::create(const std::string& directory, const std::string& prefix) {
    _name.reset();
    try {
        std::string path;
        if (!makeTemplate(directory, prefix, "directory", &path)) return false;
        struct stat info;
        int error = ::mkdtemp(&path[0]) ? 0 : errno;
        const bool made = error == 0;
        if (!error && ::chmod(path.c_str(), S_IRWXU) != 0) error = errno;
        if (!error && ::lstat(path.c_str(), &info) != 0) error = errno;
        if (error) {
            if (made) ::rmdir(path.c_str());
            const std::string parent = parentOf(directory);
            detail::reportFileFailure(
                WARN, error,
                {"Could not create a temporary directory in '", parent.c_str(), "'."});
            return false;
        }
        _name = std::make_shared<detail::TemporaryName>(path, info, true);
        return true;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not create a temporary directory."});
        return false;
    }
}

bool TempDirectory::isCreated() const { return _name != nullptr; }

std::string TempDirectory::getPath() const {
    try {
        return _name ? _name->path() : std::string();
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not get the path of a temporary directory."});
        return "";
    }
}

void TempDirectory::keep() {
    if (_name) _name->keep();
}

bool TempDirectory::isKept() const { return _name && _name->kept(); }

}  // namespace base
}  // namespace zolvi
