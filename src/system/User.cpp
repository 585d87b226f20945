// User.cpp: user and group lookups through the runtime's user facility.
//
// Each lookup runs on a private pool that is destroyed when the call
// returns, so repeated calls do not accumulate memory and calls from
// different threads never share a pool.
#include "zolvi/base/User.h"

#include <apr_user.h>

#include "core/pool.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace {

const unsigned long long kUnknownId = static_cast<unsigned long long>(-1);

// The ids of the process, or false (after the warning) when unavailable.
bool currentIds(apr_uid_t* uid, apr_gid_t* gid) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get() || apr_uid_current(uid, gid, pool->get()) != APR_SUCCESS) {
        notify(WARN) << "WARN: Could not get the UID" << std::endl;
        return false;
    }
    return true;
}

// Runs one text lookup on a private pool and copies the text out; on
// failure writes `warning` and gives "".
template <class Lookup>
std::string lookUpText(Lookup lookup, const char* warning) {
    detail::PoolRef pool = detail::NewPool();
    char* text = nullptr;
    if (!pool || lookup(&text, pool->get()) != APR_SUCCESS || !text) {
        notify(WARN) << warning << std::endl;
        return "";
    }
    return text;
}

}  // namespace

unsigned long long User::GetUID() {
    apr_uid_t uid;
    apr_gid_t gid;
    if (!currentIds(&uid, &gid)) return kUnknownId;
    return static_cast<unsigned long long>(uid);
}

unsigned long long User::GetGID() {
    apr_uid_t uid;
    apr_gid_t gid;
    if (!currentIds(&uid, &gid)) return kUnknownId;
    return static_cast<unsigned long long>(gid);
}

std::string User::GetUserString() {
    // After a failed GetUID the all-ones id goes on to the lookup, which
    // finds no such user: the failure is then reported at this level too.
    apr_uid_t uid = static_cast<apr_uid_t>(GetUID());
    return lookUpText(
        [uid](char** out, apr_pool_t* pool) { return apr_uid_name_get(out, uid, pool); },
        "WARN: Could not get the user name");
}

std::string User::GetGroupString() {
    apr_gid_t gid = static_cast<apr_gid_t>(GetGID());
    return lookUpText(
        [gid](char** out, apr_pool_t* pool) { return apr_gid_name_get(out, gid, pool); },
        "WARN: Could not get the group name");
}

std::string User::GetHomeDirectory() {
    std::string user = GetUserString();
    return lookUpText(
        [&user](char** out, apr_pool_t* pool) {
            return apr_uid_homepath_get(out, user.c_str(), pool);
        },
        "WARN: Could not get the home directory");
}

}  // namespace base
}  // namespace zolvi
