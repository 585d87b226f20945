// SaveFile.cpp: files replaced as a whole (the platform's PendingSave), with
// the small writes of an Archive gathered in memory first.
#include "zolvi/base/SaveFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/report.h"
#include "file/file_platform.h"
#include "file/file_report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

// Replaces a file as a whole: small writes gather in this holder's buffer, move on to the
// PendingSave when they no longer fit, and are published by commit(). The order is open(), then
// writes, then commit() or cancel(), and another save needs a new open(). Copies of a SaveFile
// share one holder, so a commit or cancel through one ends the save for the others. The first
// write error stays in the holder, makes later writes fail and keeps commit() from publishing.
class SaveHolder {
  public:
    // Writes smaller than this wait in memory, so that an Archive user
    // writing a value at a time does not pay a system call for each.
    static constexpr size_t kCapacity = 64 * 1024;

    std::string path;
    PendingSave pending;
    std::unique_ptr<char[]> buffer{new char[kCapacity]};
    size_t used = 0;
    int failure = 0;  // the error of the first failed write

    // Writes what waits in memory; 0 or errno.
    int flush() {
        if (used == 0) return 0;
        int error = pending.write(buffer.get(), used);
        // Cleared on failure too, so the lost bytes are not tried again; the callers must
        // therefore keep the error and not publish.
        used = 0;
        return error;
    }

    void reset() {
        // The path is left alone, because commit() still names it in its report after the reset.
        pending.abandon();
        used = 0;
        failure = 0;
    }
};

}  // namespace detail

namespace {

// The report of a save that could not start or not finish.
void reportSaveFailure(const std::string& path, int error) {
    // These two codes come from the platform layer and get wording of their own, recorded as
    // EEXIST and EINVAL; other errors take the general form.
    if (error == detail::kDanglingLink) {
        detail::reportFileLine(WARN, EEXIST,
                               {"WARN: Could not save '", path.c_str(),
                                "': the target is a symbolic link to a missing file."});
    } else if (error == detail::kNotRegular) {
        detail::reportFileLine(
            WARN, EINVAL,
            {"WARN: Could not save '", path.c_str(), "': the target is not a regular file."});
    } else {
        detail::reportFileFailure(WARN, error, {"Could not save '", path.c_str(), "'."});
    }
}

}  // namespace

SaveFile::SaveFile() = default;

SaveFile::SaveFile(const SaveFile& other) : Referenced(other), Archive(other), _save(other._save) {}

SaveFile& SaveFile::operator=(const SaveFile& other) {
    Referenced::operator=(other);
    _save = other._save;
    return *this;
}

SaveFile::~SaveFile() = default;

bool SaveFile::open(const std::string& path) {
    // Ends the save that copies of this object may share. Dropping the pointer next gives this
    // object a holder of its own, while the copies keep the old one.
    cancel();
    _save.reset();
    try {
        auto save = std::make_shared<detail::SaveHolder>();
        save->path = path;
        if (int error = save->pending.begin(path)) {
            reportSaveFailure(path, error);
            return false;
        }
        // Set only once begin() has succeeded, so after a failed open() isOpened() answers false.
        _save = std::move(save);
        return true;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not save '", path.c_str(), "'."});
        return false;
    }
}

bool SaveFile::isOpened() const { return _save && _save->pending.active(); }

unsigned int SaveFile::write(const void* data, unsigned int size) {
    if (!isOpened()) {
        detail::recordFileFailure(EINVAL, {"Could not write file."}, detail::kNotOpen);
        return 0;
    }
    detail::SaveHolder& save = *_save;
    if (save.failure) {
        // Logged once, when it happened.
        detail::recordFileFailure(save.failure, {"Could not write file."});
        return 0;
    }
    // Comes after the failure check, so an empty write still shows a save that has gone wrong, and
    // before the data check, so null with size 0 is accepted.
    if (size == 0) return 0;
    if (!data) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not write file: no data given.");
        return 0;
    }
    // Filling the buffer exactly is allowed: with 65000 bytes waiting, 536 more make 65536 and
    // stay in memory, while 537 force a flush.
    if (save.used + size <= detail::SaveHolder::kCapacity) {
        std::memcpy(save.buffer.get() + save.used, data, size);
        save.used += size;
        return size;
    }
    // The waiting bytes must go out before the new ones, or the file would have them in the wrong
    // order.
    int error = save.flush();
    if (!error) {
        // The buffer is empty now. A block of 65536 bytes or more skips it; a smaller one starts
        // it afresh: with 65000 waiting, a write of 1000 sends the 65000 and leaves 1000.
        if (size >= detail::SaveHolder::kCapacity) {
            error = save.pending.write(data, size);
        } else {
            std::memcpy(save.buffer.get(), data, size);
            save.used = size;
        }
    }
    if (error) {
        // The error may belong to bytes that earlier calls already counted as written, so a full
        // count does not prove them stored; the result of commit() decides.
        save.failure = error;
        detail::reportFileFailure(WARN, error, {"Could not write file. "});
        return 0;
    }
    return size;
}

unsigned int SaveFile::read(void*, unsigned int) {
    if (!isOpened()) {
        detail::recordFileFailure(EINVAL, {"Could not read file."}, detail::kNotOpen);
        return 0;
    }
    // A save can only be written, so reading from an open one fails with EBADF.
    detail::reportFileFailure(WARN, EBADF, {"Could not read file. "});
    return 0;
}

unsigned int SaveFile::getAvailable() const { return 0; }

bool SaveFile::commit() {
    if (!isOpened()) {
        detail::recordFileFailure(EINVAL, {"Could not save the file."}, detail::kNotOpen);
        return false;
    }
    detail::SaveHolder& save = *_save;
    int error = save.failure;
    // Each step runs only if the one before it succeeded, so a save with a failed write or flush
    // is not published.
    if (!error) error = save.flush();
    if (!error) error = save.pending.commit();
    // Done on success and failure alike: a failed commit cannot be repeated, and the caller has to
    // open and write again.
    save.reset();
    if (error) {
        reportSaveFailure(save.path, error);
        return false;
    }
    return true;
}

void SaveFile::cancel() {
    if (_save) _save->reset();
}

std::string SaveFile::getPathName() const {
    if (!isOpened()) {
        detail::recordFileFailure(EINVAL, {"Could not get the file pathname."}, detail::kNotOpen);
        return "";
    }
    try {
        return _save->path;
    } catch (const std::bad_alloc&) {
        detail::reportFileOutOfMemory({"Could not get the file pathname."});
        return "";
    }
}

bool SaveFile::RemoveLeftovers(const std::string& path, unsigned int* removed) {
    unsigned int count = 0;
    int error = detail::RemoveLeftoverTemporaries(path, &count);
    // Handed back even when the call fails, so the caller can see how many were removed before the
    // error; `removed` may be null.
    if (removed) *removed = count;
    if (error) {
        detail::reportFileFailure(WARN, error,
                                  {"Could not remove the leftovers of '", path.c_str(), "'."});
        return false;
    }
    return true;
}

}  // namespace base
}  // namespace zolvi
