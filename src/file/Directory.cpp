// Directory.cpp: listings over the runtime's directory functions, and the
// tree copy.
//
// Every listing takes a private pool that goes with it (file_holder.h), so a
// Directory reopened many times, and a deep tree copy, hold only the memory
// of the listings open at the moment.
#include "zolvi/base/Directory.h"

#include <apr_file_info.h>
#include <apr_portable.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "file/file_copy.h"
#include "file/file_holder.h"
#include "file/file_platform.h"
#include "file/file_report.h"
#include "file/path_internal.h"
#include "zolvi/base/Notify.h"
#include "zolvi/base/StringUtils.h"

namespace zolvi {
namespace base {

namespace {

using ListingRef = detail::SharedHandle<detail::DirectoryHolder>;

// The tree copy skips only the entries that name the directory itself and
// its parent; every other name, however much it looks like them (". ",
// "..."), is real content and is copied.
bool isSelfOrParent(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A listing leaves out every name that compares equal to "." or ".." in
// natural order, which skips white space: ". " is left out too.
bool listedAsSelfOrParent(const char* name) {
    return StringUtils::Compare(name, ".") == 0 || StringUtils::Compare(name, "..") == 0;
}

apr_status_t openListing(const std::string& path, ListingRef* listing) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) return APR_ENOMEM;
    apr_dir_t* handle = nullptr;
    apr_status_t status = apr_dir_open(&handle, path.c_str(), pool->get());
    if (status != APR_SUCCESS) return status;
    if (!handle) return APR_ENOMEM;
    try {
        *listing = std::make_shared<detail::DirectoryHolder>(std::move(pool), handle);
    } catch (const std::bad_alloc&) {
        apr_dir_close(handle);
        return APR_ENOMEM;
    }
    return APR_SUCCESS;
}

// The next entry's name, and its type when the listing tells it without an
// extra call (APR_UNKFILE otherwise); false at the end of the listing or on a
// failure. The runtime answers APR_INCOMPLETE when it filled only part of
// what was asked; the name is all that is needed.
bool nextName(apr_dir_t* handle, const char** name, apr_filetype_e* type = nullptr) {
    apr_finfo_t info = {};
    apr_status_t status = apr_dir_read(&info, APR_FINFO_NAME, handle);
    if ((status != APR_SUCCESS && status != APR_INCOMPLETE) || !info.name) return false;
    *name = info.name;
    if (type) *type = (info.valid & APR_FINFO_TYPE) ? info.filetype : APR_UNKFILE;
    return true;
}

bool inside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

// Memory that ran out anywhere in a tree copy ends the whole copy: going on
// would only fail entry after entry, and a copy that answers true must not
// silently lack what memory could not hold.
void failIfOutOfMemory(int status) {
    if (status == APR_ENOMEM) throw std::bad_alloc();
}

// One tree copy. Besides the walk itself it remembers the source directories
// on the current path and every directory it made, and never enters one of
// them again: a link back up the source, or into the destination, would
// otherwise copy without end. Memory that runs out throws std::bad_alloc out
// of copy(); madeDestination() then tells whether the destination is this
// copy's own to remove.
class TreeCopy {
  public:
    bool copy(const std::string& from, const std::string& to, bool top);
    bool madeDestination() const { return _madeDestination; }

  private:
    bool known(const detail::FileIdentity& id) const {
        return std::find(_walk.begin(), _walk.end(), id) != _walk.end() ||
               std::find(_made.begin(), _made.end(), id) != _made.end();
    }

    std::vector<detail::FileIdentity> _walk;
    std::vector<detail::FileIdentity> _made;
    bool _madeDestination = false;
};

bool TreeCopy::copy(const std::string& from, const std::string& to, bool top) {
    ListingRef listing;
    apr_status_t status = openListing(from, &listing);
    failIfOutOfMemory(status);
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not open the source directory. "});
        return false;
    }
    // The directory's own permissions come from the directory itself, not
    // from its "." entry, which may be listed after any other entry.
    apr_os_dir_t* osListing = nullptr;
    apr_os_dir_get(&osListing, listing->get());
    detail::FileIdentity source;
    unsigned int mode = 0;
    if (int error = detail::DescribeOpenDirectory(osListing, &source, &mode)) {
        failIfOutOfMemory(error);
        detail::reportFileFailure(WARN, error,
                                  {"Could not read the source directory permissions. "});
        return false;
    }

    if (top) {
        std::string resolvedFrom;
        std::string resolvedTo;
        int fromError = detail::ResolvePath(from, &resolvedFrom);
        int toError = fromError ? 0 : detail::ResolvePath(to, &resolvedTo);
        // Without memory to resolve the paths the guard cannot be checked.
        failIfOutOfMemory(fromError);
        failIfOutOfMemory(toError);
        if (fromError == 0 && toError == 0 && inside(resolvedTo, resolvedFrom)) {
            detail::reportFileLine(WARN, EINVAL,
                                   {"WARN: Could not copy '", from.c_str(), "' to '", to.c_str(),
                                    "': the destination lies inside the source."});
            return false;
        }
    } else if (known(source)) {
        detail::reportFileLine(WARN, ELOOP,
                               {"WARN: Could not copy '", from.c_str(),
                                "': the directory is already part of this copy."});
        return false;
    }

    // Made accessible to its owner first, so that the content of a read-only
    // source directory can still be written into it; the source's own bits
    // are applied once the content is in place.
    status = apr_dir_make(to.c_str(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE,
                          listing->pool());
    failIfOutOfMemory(status);
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not create the destination directory. "});
        return false;
    }
    if (top) _madeDestination = true;
    apr_finfo_t made = {};
    if (apr_stat(&made, to.c_str(), APR_FINFO_IDENT, listing->pool()) == APR_SUCCESS) {
        _made.push_back({static_cast<unsigned long long>(made.device),
                         static_cast<unsigned long long>(made.inode)});
    }

    _walk.push_back(source);
    const char* name = nullptr;
    apr_filetype_e type = APR_UNKFILE;
    while (nextName(listing->get(), &name, &type)) {
        if (isSelfOrParent(name)) continue;
        const std::string entry = name;
        const std::string sourceEntry = from + "/" + entry;
        const std::string targetEntry = to + "/" + entry;
        // A plain file or directory, as the listing says, needs no further
        // look; links and entries of unknown type are followed, as
        // Path::IsDirectory does.
        bool directory = type == APR_DIR;
        if (type != APR_DIR && type != APR_REG) {
            status = detail::PathType(sourceEntry, &type);
            failIfOutOfMemory(status);
            if (status != APR_SUCCESS) {
                detail::reportFileFailure(WARN, status, {"Could not read the path information. "});
            }
            directory = status == APR_SUCCESS && type == APR_DIR;
        }
        // Each entry reports its own failure; the walk goes on regardless.
        if (directory) {
            copy(sourceEntry, targetEntry, false);
        } else {
            // The target lies in a directory this walk has just made, so it
            // names the copy itself, never a directory to copy into.
            failIfOutOfMemory(detail::CopyFileReported(sourceEntry, targetEntry));
        }
    }
    _walk.pop_back();
    apr_dir_rewind(listing->get());
    listing->close();

    if (int error = detail::SetPermissions(to, mode & 01777)) {
        failIfOutOfMemory(error);
        detail::reportFileFailure(WARN, error, {"Could not create the destination directory. "});
        return false;
    }
    return true;
}

}  // namespace

Directory::Directory() = default;

Directory::Directory(const Directory& other) : Referenced(other), _handle(other._handle) {}

Directory& Directory::operator=(const Directory& other) {
    Referenced::operator=(other);
    _handle = other._handle;
    return *this;
}

Directory::~Directory() = default;

bool Directory::open(const std::string& path) {
    close();
    _handle.reset();
    apr_status_t status = openListing(path, &_handle);
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not open '", path.c_str(), "'."});
        return false;
    }
    return true;
}

bool Directory::isOpened() const { return _handle && _handle->get(); }

void Directory::close() {
    if (_handle) _handle->close();
}

bool Directory::read(std::vector<std::string>* entries) {
    apr_dir_t* handle = _handle ? _handle->get() : nullptr;
    if (!handle) {
        detail::recordFileFailure(EINVAL, {"Could not read the directory."},
                                  "The directory is not open");
        return false;
    }
    if (!entries) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not read the directory: no vector given.");
        return false;
    }
    const size_t before = entries->size();
    bool complete = true;
    try {
        const char* name = nullptr;
        while (nextName(handle, &name)) {
            if (!listedAsSelfOrParent(name)) entries->push_back(name);
        }
    } catch (const std::bad_alloc&) {
        // The caller's vector as it was: a part of the listing would pass
        // for all of it.
        entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(before), entries->end());
        complete = false;
    }
    apr_dir_rewind(handle);
    if (!complete) detail::reportFileOutOfMemory({"Could not read the directory."});
    return complete;
}

bool Directory::Make(const std::string& path) {
    detail::PoolRef pool = detail::NewPool();
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_dir_make(path.c_str(), APR_FPROT_OS_DEFAULT, pool->get());
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not create the directory. "});
        return false;
    }
    return true;
}

bool Directory::Remove(const std::string& path) {
    detail::PoolRef pool = detail::NewPool();
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_dir_remove(path.c_str(), pool->get());
    if (status != APR_SUCCESS) {
        detail::reportFileFailure(WARN, status, {"Could not delete the directory. "});
        return false;
    }
    return true;
}

bool Directory::Copy(const std::string& from, const std::string& to) {
    TreeCopy walk;
    try {
        return walk.copy(from, to, true);
    } catch (const std::bad_alloc&) {
        // Everything below the destination is this copy's work: the
        // destination did not exist before (making it would have failed).
        if (walk.madeDestination()) detail::RemoveTree(to);
        detail::reportFileLine(
            WARN, ENOMEM,
            {"WARN: Could not copy '", from.c_str(), "' to '", to.c_str(), "': out of memory."});
        return false;
    }
}

}  // namespace base
}  // namespace zolvi
