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
#include "file/file_platform.h"
#include "file/file_report.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Error.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// The name of one temporary, shared by the copies of its holder; the last
// one removes it unless it is kept. Made before the file is, so that making
// it cannot fail once the file exists; it removes nothing until armed with
// what was made.
class TemporaryName {
  public:
    TemporaryName(std::string path, bool directory)
        : _path(std::move(path)), _directory(directory) {}
    ~TemporaryName() {
        if (!_armed || _kept) return;
        // Only while the name still names what was made: another file put
        // there since is not this object's to remove.
        struct stat now;
        if (::lstat(_path.c_str(), &now) != 0 || now.st_dev != _device || now.st_ino != _inode) {
            return;
        }
        if (_directory) {
            // Without memory for the walk, the remove that needs none (the
            // directory is this object's own: its modes may be changed).
            if (!Directory::RemoveTree(_path) && Error::LastCode() == ENOMEM) RemoveTree(_path);
        } else if (::unlink(_path.c_str()) != 0 && errno != ENOENT) {
            reportFileFailure(WARN, errno, {"Could not remove '", _path.c_str(), "'."});
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // The template, filled in place by mkostemp or mkdtemp.
    char* buffer() { return &_path[0]; }
    const std::string& path() const { return _path; }
    // From now on the name is removed with the last holder.
    void arm(const struct stat& made) {
        _device = made.st_dev;
        _inode = made.st_ino;
        _armed = true;
    }
    void keep() { _kept = true; }
    bool kept() const { return _kept; }

  private:
    std::string _path;
    dev_t _device = 0;
    ino_t _inode = 0;
    bool _directory;
    bool _armed = false;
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
        auto name = std::make_shared<detail::TemporaryName>(std::move(path), false);
        detail::UniqueDescriptor made(::mkostemp(name->buffer(), O_CLOEXEC));
        struct stat info;
        int error = made.get() < 0 ? errno : 0;
        if (!error && ::fstat(made.get(), &info) != 0) error = errno;
        if (!error) name->arm(info);  // removed with `name` from here on
        // 0600 whatever the umask.
        if (!error && ::fchmod(made.get(), S_IRUSR | S_IWUSR) != 0) error = errno;
        if (error) {
            const std::string parent = parentOf(directory);
            detail::reportFileFailure(
                WARN, error, {"Could not create a temporary file in '", parent.c_str(), "'."});
            return false;
        }
        if (!open(name->path(), READ | WRITE)) return false;  // open has said why
        const FileInfo opened = getInfo();
        if (!opened.exists()) {
            close();  // getInfo has said why
            return false;
        }
        if (opened.getInode() != static_cast<unsigned long long>(info.st_ino) ||
            opened.getDevice() != static_cast<unsigned long long>(info.st_dev)) {
            // Replaced between the making and the opening: not ours to use,
            // nor to remove.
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
        auto name = std::make_shared<detail::TemporaryName>(std::move(path), true);
        struct stat info;
        int error = ::mkdtemp(name->buffer()) ? 0 : errno;
        if (!error && ::lstat(name->path().c_str(), &info) != 0) error = errno;
        if (!error) name->arm(info);
        if (!error && ::chmod(name->path().c_str(), S_IRWXU) != 0) error = errno;
        if (error) {
            const std::string parent = parentOf(directory);
            detail::reportFileFailure(
                WARN, error, {"Could not create a temporary directory in '", parent.c_str(), "'."});
            return false;
        }
        _name = std::move(name);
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
