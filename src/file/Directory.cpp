// Directory.cpp: listings over the runtime's directory functions, and the
// tree copy.
//
// Every listing takes a private pool that goes with it (file_holder.h), so a
// Directory reopened many times, and a deep tree copy, hold only the memory
// of the listings open at the moment.
#include "zolvi/base/Directory.h"

#include <apr_file_info.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <unordered_set>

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

using IdentitySet = std::unordered_set<detail::FileIdentity, detail::FileIdentityHash>;

// One directory of the walk: its names, read whole with the listing closed
// again, and how far the copy has come through them.
struct Frame {
    std::string from;
    std::string to;
    std::vector<detail::DirectoryEntry> entries;
    size_t next = 0;
    detail::FileStatus status;  // the source directory's own
    bool made = false;          // this copy made `to` (else it merges into it)
    // Who new files in `to` belong to (-1 when unknown).
    long long newUid = -1;
    long long newGid = -1;
};

// One tree copy. The walk keeps an explicit stack of directories, so that
// neither descriptors nor the call stack limit its depth. Besides the walk
// itself it remembers the source directories on the current path and every
// destination directory, and never enters one of them again: a link back up
// the source, or into the destination, would otherwise copy without end.
// Memory that runs out throws std::bad_alloc out of run();
// madeDestination() then tells whether the destination is this copy's own
// to remove.
class TreeCopy {
  public:
    TreeCopy(const CopyOptions& options, CopyReport* report) : _options(options), _report(*report) {
        _settings.keepTimes = options.keepTimes;
        _settings.keepOwner = options.keepOwners;
        _settings.keepAttributes = options.keepAttributes;
        _settings.followSource = options.links == CopyOptions::FOLLOW_LINKS;
        _settings.failedAttribute = &_failedAttribute;
    }

    // True when the destination was made (or merged into) and given its
    // source's bits; the report tells about the entries.
    bool run(const std::string& from, const std::string& to);
    bool madeDestination() const { return _madeDestination; }
    int firstFailure() const { return _firstFailure; }

  private:
    void walk();
    void copyEntry(const std::string& source, const std::string& target, detail::FileKind kind,
                   bool parentMade);
    void enterDirectory(const std::string& source, const std::string& target, bool exists);
    void finishDirectory();
    // A file, or a link where links are kept (`kind`); `status` when known.
    void copyFile(const std::string& source, const std::string& target, detail::FileKind kind,
                  const detail::FileStatus* status, detail::CopySettings& settings);
    void failed(const std::string& path, int code);
    // Remembers the destination directory `path` and sets who new files in
    // it belong to.
    void noteMade(const std::string& path, Frame* frame);
    bool follow() const { return _options.links == CopyOptions::FOLLOW_LINKS; }

    const CopyOptions& _options;
    CopyReport& _report;
    detail::CopySettings _settings;
    std::vector<Frame> _stack;
    IdentitySet _active;  // source directories on the stack
    IdentitySet _made;    // destination directories
    // With keepHardLinks: the first copy of every source file that has more
    // than one name, by the source's identity.
    std::unordered_map<detail::FileIdentity, std::string, detail::FileIdentityHash> _linked;
    bool _madeDestination = false;
    bool _topApplied = true;
    int _firstFailure = 0;
    // The attribute the last failed entry could not copy ("" when none).
    std::string _failedAttribute;
};

void TreeCopy::failed(const std::string& path, int code) {
    ++_report.failed;
    if (!_firstFailure) _firstFailure = code ? code : EIO;
    if (_report.failedPaths.size() < CopyReport::MAX_FAILED_PATHS) {
        _report.failedPaths.push_back(path);
    }
}

void TreeCopy::noteMade(const std::string& path, Frame* frame) {
    detail::FileStatus made;
    int error = detail::StatPath(path, true, &made);
    failIfOutOfMemory(error);
    if (error) return;
    _made.insert(made.identity);
    detail::NewFileOwner(made, &frame->newUid, &frame->newGid);
}

bool TreeCopy::run(const std::string& from, const std::string& to) {
    std::vector<detail::DirectoryEntry> entries;
    detail::FileStatus status;
    detail::ListingStage stage;
    int error = detail::ReadDirectory(from, true, &entries, &status, &stage);
    failIfOutOfMemory(error);
    if (error) {
        if (stage == detail::ListingStage::kOpen) {
            detail::reportFileFailure(WARN, error, {"Could not open the source directory. "});
        } else if (stage == detail::ListingStage::kDescribe) {
            detail::reportFileFailure(WARN, error,
                                      {"Could not read the source directory permissions. "});
        } else {
            detail::reportFileFailure(
                WARN, error, {"Could not read the source directory '", from.c_str(), "'."});
        }
        failed(from, error);
        return false;
    }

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
        failed(from, EINVAL);
        return false;
    }

    // Made accessible to its owner first, so that the content of a read-only
    // source directory can still be written into it; the source's own bits
    // are applied once the content is in place.
    bool made = true;
    error = detail::MakeDirectory(to);
    failIfOutOfMemory(error);
    if (error == EEXIST && _options.existing != CopyOptions::REFUSE_EXISTING) {
        // Merged into when it is a directory (`to` itself may be a link to
        // one: the caller named it).
        detail::FileStatus existing;
        if (detail::StatPath(to, true, &existing) == 0 &&
            existing.kind == detail::FileKind::kDirectory) {
            made = false;
            error = 0;
        }
    }
    if (error) {
        detail::reportFileFailure(WARN, error, {"Could not create the destination directory. "});
        failed(from, error);
        return false;
    }
    if (made) _madeDestination = true;
    _stack.push_back(Frame());
    Frame& top = _stack.back();
    noteMade(to, &top);
    top.from = from;
    top.to = to;
    top.entries.swap(entries);
    top.status = status;
    top.made = made;
    _active.insert(status.identity);
    walk();
    return _topApplied;
}

void TreeCopy::walk() {
    while (!_stack.empty()) {
        Frame& frame = _stack.back();
        if (frame.next == frame.entries.size()) {
            finishDirectory();
            continue;
        }
        detail::DirectoryEntry& entry = frame.entries[frame.next++];
        const std::string source = frame.from + "/" + entry.name;
        const std::string target = frame.to + "/" + entry.name;
        // The name is no longer needed: a wide directory gives its memory
        // back as the walk goes through it.
        std::string().swap(entry.name);
        // May push a frame: `frame` is not used after this.
        copyEntry(source, target, entry.kind, frame.made);
    }
}

void TreeCopy::copyEntry(const std::string& source, const std::string& target,
                         detail::FileKind kind, bool parentMade) {
    using detail::FileKind;
    // A plain file or directory, as the listing says, needs no further
    // look, unless hard links are looked for; links (when followed) and
    // entries of unknown type are looked at, as Path::IsDirectory does.
    detail::FileStatus status;
    bool haveStatus = false;
    if (kind == FileKind::kUnknown || (kind == FileKind::kLink && follow()) ||
        (_options.keepHardLinks && kind == FileKind::kLink)) {
        int error = detail::StatPath(source, follow(), &status);
        failIfOutOfMemory(error);
        if (error) {
            detail::reportFileFailure(WARN, error, {"Could not read the path information. "});
            if (follow()) {
                // What is not known to be a directory is copied as a file,
                // which reports its own failure.
                int copyError = detail::CopyFileReported(source, target, _settings);
                failIfOutOfMemory(copyError);
                if (copyError == 0) {
                    ++_report.copied;
                    return;
                }
                error = copyError;
            }
            failed(source, error);
            return;
        }
        kind = status.kind;
        haveStatus = true;
    }

    detail::TargetRule rule = detail::TargetRule::kCreate;
    if (!parentMade) {
        // Merging: what is at the target's name, never followed.
        detail::FileStatus existing;
        int error = detail::StatPath(target, false, &existing);
        failIfOutOfMemory(error);
        if (error == 0) {
            if (kind == FileKind::kDirectory && existing.kind == FileKind::kDirectory) {
                enterDirectory(source, target, true);
                return;
            }
            if (_options.existing == CopyOptions::KEEP_EXISTING) {
                ++_report.skipped;
                return;
            }
            if (kind == FileKind::kDirectory) {
                detail::reportFileLine(
                    WARN, ENOTDIR,
                    {"WARN: Could not copy '", source.c_str(), "' to '", target.c_str(),
                     "': something other than a directory is in the way."});
                failed(source, ENOTDIR);
                return;
            }
            rule = detail::TargetRule::kReplace;
        } else if (error != ENOENT) {
            detail::reportFileFailure(
                WARN, error, {"Could not copy '", source.c_str(), "' to '", target.c_str(), "'."});
            failed(source, error);
            return;
        }
    }

    if (kind == FileKind::kDirectory) {
        enterDirectory(source, target, false);
    } else {
        const Frame& parent = _stack.back();
        detail::CopySettings settings = _settings;
        settings.rule = rule;
        settings.newUid = parent.newUid;
        settings.newGid = parent.newGid;
        copyFile(source, target, kind, haveStatus ? &status : nullptr, settings);
    }
}

void TreeCopy::copyFile(const std::string& source, const std::string& target, detail::FileKind kind,
                        const detail::FileStatus* status, detail::CopySettings& settings) {
    _failedAttribute.clear();
    auto reportCopy = [this, &source, &target](int error) {
        detail::reportCopyFailure(source, target, _failedAttribute, error);
    };
    if (kind == detail::FileKind::kOther) {
        // FIFOs, sockets and devices are made anew, never opened.
        int error = detail::CopySpecial(source, target, settings);
        failIfOutOfMemory(error);
        if (error) {
            reportCopy(error);
            failed(source, error);
            return;
        }
        ++_report.copied;
        return;
    }
    if (kind == detail::FileKind::kLink) {
        // A link (kept as a link) that has other names: linked to the first
        // copy of it, where there is one.
        const bool linked = _options.keepHardLinks && status && status->links > 1;
        auto first = linked ? _linked.find(status->identity) : _linked.end();
        int error = first != _linked.end() ? detail::LinkFile(first->second, target, settings.rule)
                                           : detail::CopyLink(source, target, settings);
        failIfOutOfMemory(error);
        if (error) {
            reportCopy(error);
            failed(source, error);
            return;
        }
        ++_report.copied;
        if (linked && first == _linked.end()) _linked.emplace(status->identity, target);
        return;
    }
    // Another name of a file copied before becomes another name of its
    // copy. The copy looks once it has the source open, so that a file
    // with one name costs no extra look.
    detail::FileStatus opened;
    bool reused = false;
    if (_options.keepHardLinks) {
        settings.sourceStatus = &opened;
        settings.reuse = [this, &reused](const detail::FileStatus& file) -> const std::string* {
            if (file.links < 2) return nullptr;
            auto first = _linked.find(file.identity);
            if (first == _linked.end()) return nullptr;
            reused = true;
            return &first->second;
        };
    }
    // The target lies in a directory of this copy, so it names the copy
    // itself, never a directory to copy into.
    int error = detail::CopyFileReported(source, target, settings);
    failIfOutOfMemory(error);
    if (error) {
        failed(source, error);
        return;
    }
    ++_report.copied;
    if (_options.keepHardLinks && !reused && opened.links > 1) {
        _linked.emplace(opened.identity, target);
    }
}

void TreeCopy::enterDirectory(const std::string& source, const std::string& target, bool exists) {
    std::vector<detail::DirectoryEntry> entries;
    detail::FileStatus status;
    detail::ListingStage stage;
    // Where links are kept, the entry was a directory itself when listed; a
    // link put in its place since is not followed.
    int error = detail::ReadDirectory(source, follow(), &entries, &status, &stage);
    failIfOutOfMemory(error);
    if (error) {
        if (stage == detail::ListingStage::kOpen) {
            detail::reportFileFailure(
                WARN, error, {"Could not open the source directory '", source.c_str(), "'."});
        } else if (stage == detail::ListingStage::kDescribe) {
            detail::reportFileFailure(
                WARN, error,
                {"Could not read the permissions of the source directory '", source.c_str(), "'."});
        } else {
            detail::reportFileFailure(
                WARN, error, {"Could not read the source directory '", source.c_str(), "'."});
        }
        failed(source, error);
        return;
    }
    if (_active.count(status.identity) || _made.count(status.identity)) {
        detail::reportFileLine(WARN, ELOOP,
                               {"WARN: Could not copy '", source.c_str(),
                                "': the directory is already part of this copy."});
        failed(source, ELOOP);
        return;
    }
    if (!exists) {
        error = detail::MakeDirectory(target);
        failIfOutOfMemory(error);
        if (error) {
            detail::reportFileFailure(
                WARN, error,
                {"Could not create the destination directory '", target.c_str(), "'."});
            failed(source, error);
            return;
        }
    }
    ++_report.copied;
    _stack.push_back(Frame());
    Frame& frame = _stack.back();
    noteMade(target, &frame);
    frame.from = source;
    frame.to = target;
    frame.entries.swap(entries);
    frame.status = status;
    frame.made = !exists;
    _active.insert(status.identity);
}

void TreeCopy::finishDirectory() {
    Frame& frame = _stack.back();
    const bool top = _stack.size() == 1;
    _active.erase(frame.status.identity);
    if (frame.made || _options.existing == CopyOptions::OVERWRITE_EXISTING) {
        int error = 0;
        _failedAttribute.clear();
        if (_options.keepAttributes) {
            // The top may be a link the caller named; below it a directory
            // of the walk was one when it was listed.
            error =
                detail::CopyAttributes(frame.from, frame.to, top || follow(), &_failedAttribute);
            failIfOutOfMemory(error);
            if (error) {
                detail::reportCopyFailure(frame.from, frame.to, _failedAttribute, error);
                if (!top) --_report.copied;
                failed(frame.from, error);
                _failedAttribute.clear();
            }
        }
        // The bits, owner and times are applied even after an attribute
        // failed: the directory stays and should be as close as it can.
        const int attributeError = error;
        error = detail::ApplyDirectoryStatus(frame.to, frame.status, _options.keepTimes,
                                             _options.keepOwners);
        failIfOutOfMemory(error);
        if (error && attributeError) {
            detail::reportFileFailure(
                WARN, error,
                {"Could not create the destination directory '", frame.to.c_str(), "'."});
            if (top) _topApplied = false;
        } else if (error) {
            if (top) {
                detail::reportFileFailure(WARN, error,
                                          {"Could not create the destination directory. "});
                _topApplied = false;
            } else {
                detail::reportFileFailure(
                    WARN, error,
                    {"Could not create the destination directory '", frame.to.c_str(), "'."});
                --_report.copied;
            }
            failed(frame.from, error);
        }
    }
    _stack.pop_back();
}

// Formats `value` in decimal into `text` (room for 21 characters).
const char* decimal(unsigned long long value, char (&text)[24]) {
    std::snprintf(text, sizeof text, "%llu", value);
    return text;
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

namespace {

// Appends the names of `listing` that `leftOut` does not leave out, then
// rewinds; Directory::read's contract.
bool readNames(const ListingRef& listing, std::vector<std::string>* entries,
               bool (*leftOut)(const char*)) {
    apr_dir_t* handle = listing ? listing->get() : nullptr;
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
            if (!leftOut(name)) entries->push_back(name);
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

}  // namespace

bool Directory::read(std::vector<std::string>* entries) {
    return readNames(_handle, entries, &listedAsSelfOrParent);
}

bool Directory::readAll(std::vector<std::string>* entries) {
    return readNames(_handle, entries, &isSelfOrParent);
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

namespace {

// Runs one tree copy; the result of TreeCopy::run, or false when memory ran
// out (the copy is then undone where it made its destination).
bool runTreeCopy(const std::string& from, const std::string& to, const CopyOptions& options,
                 CopyReport* report, int* firstFailure) {
    TreeCopy walk(options, report);
    try {
        bool done = walk.run(from, to);
        *firstFailure = walk.firstFailure();
        return done;
    } catch (const std::bad_alloc&) {
        // Everything below the destination is this copy's work: the
        // destination did not exist before (making it would have failed).
        if (walk.madeDestination()) {
            detail::RemoveTree(to);
            report->copied = 0;
            report->skipped = 0;
        }
        ++report->failed;
        *firstFailure = ENOMEM;
        detail::reportFileLine(
            WARN, ENOMEM,
            {"WARN: Could not copy '", from.c_str(), "' to '", to.c_str(), "': out of memory."});
        return false;
    }
}

}  // namespace

bool Directory::Copy(const std::string& from, const std::string& to) {
    CopyReport report;
    int firstFailure = 0;
    return runTreeCopy(from, to, CopyOptions(), &report, &firstFailure);
}

bool Directory::Copy(const std::string& from, const std::string& to, const CopyOptions& options,
                     CopyReport* report) {
    CopyReport local;
    CopyReport& counts = report ? *report : local;
    counts.copied = 0;
    counts.skipped = 0;
    counts.failed = 0;
    counts.failedPaths.clear();
    int firstFailure = 0;
    const bool done = runTreeCopy(from, to, options, &counts, &firstFailure);
    if (done && counts.failed > 0) {
        char number[24];
        detail::reportFileLine(WARN, firstFailure,
                               {"WARN: Could not copy all of '", from.c_str(), "' to '", to.c_str(),
                                "': ", decimal(counts.failed, number),
                                counts.failed == 1 ? " entry failed." : " entries failed."});
    }
    return done && counts.failed == 0;
}

bool Directory::RemoveTree(const std::string& path, const RemoveOptions& options,
                           RemoveReport* report) {
    RemoveReport local;
    RemoveReport& counts = report ? *report : local;
    counts = RemoveReport();
    int firstFailure = 0;
    detail::TreeRemoval removal;
    removal.oneFileSystem = options.oneFileSystem;
    removal.threads = options.threads;
    try {
        removal.onFailure = [&counts, &firstFailure](const detail::TreeRemoval::Failure& failure) {
            if (failure.error == ENOMEM) throw std::bad_alloc();
            if (failure.otherFileSystem) {
                detail::reportFileLine(WARN, EXDEV,
                                       {"WARN: Could not remove '", failure.path.c_str(),
                                        "': the directory is on another file system."});
            } else {
                detail::reportFileFailure(WARN, failure.error,
                                          {"Could not remove '", failure.path.c_str(), "'."});
            }
            if (!firstFailure) firstFailure = failure.error ? failure.error : EIO;
            if (counts.failedPaths.size() < RemoveReport::MAX_FAILED_PATHS) {
                counts.failedPaths.push_back(failure.path);
            }
        };
        removal.run(path);
    } catch (const std::bad_alloc&) {
        counts.removed = removal.removed;
        counts.skipped = removal.skipped;
        counts.failed = removal.failed + 1;
        detail::reportFileOutOfMemory({"Could not remove '", path.c_str(), "'."});
        return false;
    }
    counts.removed = removal.removed;
    counts.skipped = removal.skipped;
    counts.failed = removal.failed;
    const unsigned long long trouble = counts.failed + counts.skipped;
    // A top that failed alone has said all in its own line.
    if (trouble > 0 &&
        !(trouble == 1 && counts.failedPaths.size() == 1 && counts.failedPaths[0] == path)) {
        char number[24];
        detail::reportFileLine(
            WARN, firstFailure,
            {"WARN: Could not remove all of '", path.c_str(), "': ", decimal(trouble, number),
             trouble == 1 ? " entry failed." : " entries failed."});
    }
    return trouble == 0;
}

}  // namespace base
}  // namespace zolvi
