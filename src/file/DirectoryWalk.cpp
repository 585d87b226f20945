// DirectoryWalk.cpp: the tree walk (Directory::Walk).
//
// The walk keeps an explicit stack of directories, each with its entries
// read and described while its listing was open and closed again, so that
// neither descriptors nor the call stack limit the depth. The directories
// on the way from the root are remembered by identity: a link that leads
// back up is reported, not followed round again.
#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/report.h"
#include "file/file_info.h"
#include "file/file_platform.h"
#include "file/file_report.h"
#include "file/path_internal.h"
#include "zolvi/base/Directory.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace {

using IdentitySet = std::unordered_set<detail::FileIdentity, detail::FileIdentityHash>;

struct WalkFrame {
    std::string path;
    std::vector<detail::StatedEntry> entries;
    size_t next = 0;
    detail::FileIdentity identity;
    unsigned int depth = 0;
};

class TreeWalk {
  public:
    TreeWalk(const WalkVisitor& visitor, const WalkOptions& options, WalkReport& report)
        : _visitor(visitor), _options(options), _report(report) {}

    void run(const std::string& root);

  private:
    // Hands `_entry` to the visitor; false when the walk is to stop.
    WalkAction visit();
    // Reads the directory `_entry` names and puts it on the stack.
    void enter(const detail::FileStatus& status);
    void failed(const std::string& path, int error);
    void fillEntry(const detail::FileStatus& status);

    const WalkVisitor& _visitor;
    const WalkOptions& _options;
    WalkReport& _report;
    std::vector<WalkFrame> _stack;
    IdentitySet _active;
    WalkEntry _entry;
    unsigned long long _rootDevice = 0;
};

void TreeWalk::failed(const std::string& path, int error) {
    if (error == ENOMEM) throw std::bad_alloc();
    ++_report.failed;
    if (_report.failedPaths.size() < WalkReport::MAX_FAILED_PATHS) {
        _report.failedPaths.push_back(path);
    }
}

void TreeWalk::fillEntry(const detail::FileStatus& status) {
    _entry.info = detail::FileInfoAccess::FromStatus(status);
    if (status.kind == detail::FileKind::kLink) {
        std::string target;
        // A link removed since it was listed is described without its text.
        int error = detail::ReadLinkText(_entry.path, &target);
        if (error == ENOMEM) throw std::bad_alloc();
        if (error == 0) detail::FileInfoAccess::SetLinkTarget(&_entry.info, std::move(target));
    }
}

WalkAction TreeWalk::visit() {
    ++_report.visited;
    WalkAction action = _visitor(_entry);
    if (action == STOP_WALK) _report.stopped = true;
    return action;
}

void TreeWalk::enter(const detail::FileStatus& status) {
    if (_options.oneFileSystem && status.identity.device != _rootDevice) return;
    WalkFrame frame;
    detail::FileStatus listed;
    detail::ListingStage stage;
    // The root is followed by rule; below it a directory is opened without
    // following a link unless links are followed, so one put in its place
    // since it was described is not entered.
    const bool follow = _options.followLinks || _stack.empty();
    int error = detail::ListDirectoryStated(_entry.path, follow, _options.followLinks,
                                            &frame.entries, &listed, &stage);
    if (error) {
        detail::reportFileFailure(WARN, error, {"Could not walk '", _entry.path.c_str(), "'."});
        failed(_entry.path, error);
        return;
    }
    if (_options.sorted) {
        std::sort(frame.entries.begin(), frame.entries.end(),
                  [](const detail::StatedEntry& a, const detail::StatedEntry& b) {
                      return a.name < b.name;
                  });
    }
    frame.path = _entry.path;
    frame.identity = listed.identity;
    frame.depth = _entry.depth;
    _active.insert(listed.identity);
    _stack.push_back(std::move(frame));
}

void TreeWalk::run(const std::string& root) {
    detail::FileStatus status;
    int error = detail::StatPath(root, true, &status);
    if (error) {
        detail::reportFileFailure(WARN, error, {"Could not walk '", root.c_str(), "'."});
        failed(root, error);
        return;
    }
    _rootDevice = status.identity.device;
    _entry.path = root;
    _entry.name = root;
    _entry.depth = 0;
    fillEntry(status);
    WalkAction action = visit();
    if (action != CONTINUE_WALK || status.kind != detail::FileKind::kDirectory) return;
    enter(status);
    while (!_stack.empty()) {
        WalkFrame& frame = _stack.back();
        if (frame.next == frame.entries.size()) {
            _active.erase(frame.identity);
            _stack.pop_back();
            continue;
        }
        detail::StatedEntry& stated = frame.entries[frame.next++];
        _entry.path.assign(frame.path);
        _entry.path.push_back('/');
        _entry.path.append(stated.name);
        _entry.name.swap(stated.name);
        _entry.depth = frame.depth + 1;
        // `frame` may move when a directory is entered below: nothing of it
        // is used after this point.
        if (stated.error) {
            detail::reportFileFailure(WARN, stated.error,
                                      {"Could not walk '", _entry.path.c_str(), "'."});
            failed(_entry.path, stated.error);
            continue;
        }
        const bool directory = stated.status.kind == detail::FileKind::kDirectory;
        if (directory && _active.count(stated.status.identity)) {
            detail::reportFileLine(WARN, ELOOP,
                                   {"WARN: Could not walk '", _entry.path.c_str(),
                                    "': the directory is already on the walk."});
            failed(_entry.path, ELOOP);
            continue;
        }
        fillEntry(stated.status);
        action = visit();
        if (action == STOP_WALK) return;
        if (directory && action == CONTINUE_WALK) {
            const detail::FileStatus status = stated.status;
            enter(status);
        }
    }
}

}  // namespace

bool Directory::Walk(const std::string& root, const WalkVisitor& visitor,
                     const WalkOptions& options, WalkReport* report) {
    WalkReport local;
    WalkReport& counts = report ? *report : local;
    counts = WalkReport();
    if (!visitor) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not walk the tree: no visitor given.");
        ++counts.failed;
        return false;
    }
    try {
        TreeWalk walk(visitor, options, counts);
        walk.run(root);
    } catch (const std::bad_alloc&) {
        ++counts.failed;
        detail::reportFileOutOfMemory({"Could not walk '", root.c_str(), "'."});
        return false;
    }
    return counts.failed == 0;
}

}  // namespace base
}  // namespace zolvi
