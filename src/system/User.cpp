// User.cpp: user and group lookups through the runtime's user facility.
//
// Each lookup runs on a private pool that is destroyed when the call
// returns, so repeated calls do not accumulate memory and calls from
// different threads never share a pool.
//
// An operation built on another goes on after the other failed (with the
// all-ones id, or the empty name) and reports its own line too; that line
// carries the code of the failure that caused it, so that the caller learns
// the cause (ENOMEM, say) and not only its consequence (no such entry).
#include "zolvi/base/User.h"

#include <apr_errno.h>
#include <apr_user.h>

#include <cerrno>
#include <new>

#include "core/pool.h"
#include "core/report.h"

namespace zolvi {
namespace base {

namespace {

const unsigned long long kUnknownId = static_cast<unsigned long long>(-1);

// The ids of the process; on failure writes the warning, leaves both at the
// all-ones value and answers the status.
apr_status_t currentIds(apr_uid_t* uid, apr_gid_t* gid) {
    *uid = static_cast<apr_uid_t>(kUnknownId);
    *gid = static_cast<apr_gid_t>(kUnknownId);
    detail::PoolRef pool = detail::NewPool();
    apr_status_t status = pool && pool->get() ? apr_uid_current(uid, gid, pool->get()) : ENOMEM;
    if (status != APR_SUCCESS) {
        *uid = static_cast<apr_uid_t>(kUnknownId);
        *gid = static_cast<apr_gid_t>(kUnknownId);
        detail::reportFailure(WARN, status, "WARN: Could not get the UID");
    }
    return status;
}

// Runs one text lookup on a private pool and copies the text to *out; on
// failure writes `warning`, sets *out to "" and answers the code: `cause`
// when an earlier step failed, else the lookup's status (ENOENT when there
// is no such entry). Throws std::bad_alloc only while copying the text.
template <class Lookup>
apr_status_t lookUpText(Lookup lookup, const char* warning, apr_status_t cause, std::string* out) {
    detail::PoolRef pool = detail::NewPool();
    char* text = nullptr;
    apr_status_t status = pool && pool->get() ? lookup(&text, pool->get()) : ENOMEM;
    if (status == APR_SUCCESS && !text) status = APR_ENOENT;
    if (status != APR_SUCCESS) {
        out->clear();
        if (cause != APR_SUCCESS) status = cause;
        detail::reportFailure(WARN, status, warning);
        return status;
    }
    out->assign(text);
    return APR_SUCCESS;
}

const char kUserNameWarning[] = "WARN: Could not get the user name";
const char kGroupNameWarning[] = "WARN: Could not get the group name";
const char kHomeWarning[] = "WARN: Could not get the home directory";

apr_status_t userName(std::string* out) {
    apr_uid_t uid;
    apr_gid_t gid;
    apr_status_t cause = currentIds(&uid, &gid);
    return lookUpText(
        [uid](char** text, apr_pool_t* pool) { return apr_uid_name_get(text, uid, pool); },
        kUserNameWarning, cause, out);
}

}  // namespace

unsigned long long User::GetUID() {
    apr_uid_t uid;
    apr_gid_t gid;
    currentIds(&uid, &gid);
    return static_cast<unsigned long long>(uid);
}

unsigned long long User::GetGID() {
    apr_uid_t uid;
    apr_gid_t gid;
    currentIds(&uid, &gid);
    return static_cast<unsigned long long>(gid);
}

std::string User::GetUserString() {
    try {
        std::string name;
        userName(&name);
        return name;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get the user name");
        return std::string();
    }
}

std::string User::GetGroupString() {
    try {
        apr_uid_t uid;
        apr_gid_t gid;
        apr_status_t cause = currentIds(&uid, &gid);
        std::string name;
        lookUpText(
            [gid](char** text, apr_pool_t* pool) { return apr_gid_name_get(text, gid, pool); },
            kGroupNameWarning, cause, &name);
        return name;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get the group name");
        return std::string();
    }
}

std::string User::GetHomeDirectory() {
    try {
        std::string user;
        apr_status_t cause = userName(&user);
        std::string home;
        lookUpText(
            [&user](char** text, apr_pool_t* pool) {
                return apr_uid_homepath_get(text, user.c_str(), pool);
            },
            kHomeWarning, cause, &home);
        return home;
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get the home directory");
        return std::string();
    }
}

}  // namespace base
}  // namespace zolvi
