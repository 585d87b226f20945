// InetAddress.cpp: IPv4 addresses and lookups over the runtime's resolver.
//
// Each resolved record lives in a private pool shared by the copies of its
// InetAddress, so addresses made in a loop do not accumulate memory. Reverse
// lookups go to the system resolver (net_platform.h) with a buffer of the
// call's own, so a shared record stays read-only and safe to read from
// several threads, and the resolver's own failures keep their errno.
#include "zolvi/base/InetAddress.h"

#include <apr_network_io.h>
#include <netdb.h>

#include <cerrno>
#include <new>

#include "core/pool.h"
#include "core/report.h"
#include "net/net_platform.h"
#include "net/net_report.h"
#include "net/resolve.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

struct AddressRecord {
    PoolRef pool;
    apr_sockaddr_t* address = nullptr;
};

bool OutOfMemoryStatus(apr_status_t status) noexcept {
    return status == APR_ENOMEM || NetCode(status) == ENOMEM;
}

apr_status_t ResolveAddress(apr_sockaddr_t** list, const char* name, int family,
                            unsigned int port, apr_pool_t* pool) noexcept {
    const apr_port_t port16 = static_cast<apr_port_t>(port);
    if (!name) return apr_sockaddr_info_get(list, nullptr, family == APR_UNSPEC ? APR_INET : family,
                                            port16, 0, pool);
    if (family != APR_UNSPEC) return apr_sockaddr_info_get(list, name, family, port16, 0, pool);
    // IPv4 first; IPv6 only when the name has no IPv4 address. (Not the
    // runtime's own fallback, which would let the IPv6 answer hide that
    // memory ran out in the IPv4 lookup.) When neither resolves, the IPv4
    // answer says why.
    const apr_status_t four = apr_sockaddr_info_get(list, name, APR_INET, port16, 0, pool);
    if (four == APR_SUCCESS || OutOfMemoryStatus(four)) return four;
    apr_sockaddr_t* six = nullptr;
    const apr_status_t sixStatus = apr_sockaddr_info_get(&six, name, APR_INET6, port16, 0, pool);
    if (sixStatus == APR_SUCCESS) {
        *list = six;
        return APR_SUCCESS;
    }
    return OutOfMemoryStatus(sixStatus) ? sixStatus : four;
}


}  // namespace detail

namespace {

using detail::AddressRecord;
using detail::NetLine;

// The addresses of `name` (null for the IPv4 wildcard address) in a record
// of its own: with `family` APR_UNSPEC its IPv4 addresses, or, when it has
// none, its IPv6 addresses (so a name with both keeps resolving as it did
// when only IPv4 was asked for); otherwise those of `family` alone. The
// status of the lookup in `*status` (APR_ENOMEM when memory for the record
// ran out).
std::shared_ptr<const AddressRecord> resolve(const char* name, unsigned int port,
                                             apr_status_t* status,
                                             int family = APR_UNSPEC) noexcept {
    *status = APR_ENOMEM;
    std::shared_ptr<AddressRecord> record;
    try {
        record = std::make_shared<AddressRecord>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    record->pool = detail::NewPool();
    if (!record->pool || !record->pool->get()) return nullptr;
    *status = detail::ResolveAddress(&record->address, name, family, port, record->pool->get());
    if (*status != APR_SUCCESS || !record->address) {
        if (*status == APR_SUCCESS) *status = APR_EGENERAL;
        return nullptr;
    }
    return record;
}

const char* nameOrWildcard(const std::string& host) {
    return host.empty() ? nullptr : host.c_str();
}

// Records that `host` did not resolve (memory that ran out is logged).
void recordUnresolved(const std::string& host, apr_status_t status) noexcept {
    NetLine what;
    what << "Could not resolve " << (host.empty() ? "the wildcard address" : host.c_str());
    detail::RecordNetFailure(what, status);
}

// Records that an operation found no address to work on.
void recordNoAddress(const char* what) noexcept {
    NetLine line;
    line << what;
    detail::RecordNetFailure(line, EINVAL, "The address did not resolve");
}

// The dotted text of `address` into `*text`.
apr_status_t dottedText(const apr_sockaddr_t* address, std::string* text) noexcept {
    char buffer[64];
    apr_status_t status =
        apr_sockaddr_ip_getbuf(buffer, sizeof buffer, const_cast<apr_sockaddr_t*>(address));
    if (status != APR_SUCCESS) return status;
    try {
        *text = buffer;
    } catch (const std::bad_alloc&) {
        return APR_ENOMEM;
    }
    return APR_SUCCESS;
}

// Reverse lookup of `address` into `*name`; the status of the lookup, the
// resolver's answers numbered as the runtime numbers them.
apr_status_t reverseLookup(const apr_sockaddr_t* address, std::string* name) noexcept {
    char found[NI_MAXHOST];
    int systemError = 0;
    const int answer = detail::ReverseLookup(&address->sa, static_cast<unsigned int>(address->salen),
                                             found, sizeof found, &systemError);
    if (answer == EAI_SYSTEM) return systemError ? systemError : APR_EGENERAL;
    if (answer != 0) return APR_OS_START_EAIERR + (answer < 0 ? -answer : answer);
    try {
        *name = found;
    } catch (const std::bad_alloc&) {
        return APR_ENOMEM;
    }
    return APR_SUCCESS;
}

// The name of `address`, "" with the failure recorded (`shown` is the text
// the failure names).
std::string nameOf(const apr_sockaddr_t* address, const char* shown) noexcept {
    std::string name;
    apr_status_t status = reverseLookup(address, &name);
    if (status != APR_SUCCESS) {
        NetLine what;
        what << "Could not look up the name of " << shown;
        detail::RecordNetFailure(what, status);
        return std::string();
    }
    return name;
}

// The local host name into `buffer` (257 bytes); the status of the call.
apr_status_t localHostName(char* buffer) noexcept {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) return APR_ENOMEM;
    return apr_gethostname(buffer, 257, pool->get());
}

}  // namespace

InetAddress::InetAddress(const std::string& host, unsigned int port) {
    apr_status_t status;
    _record = resolve(nameOrWildcard(host), port, &status);
    if (!_record) recordUnresolved(host, status);
}

InetAddress::InetAddress(void* aprSocket) {
    apr_sockaddr_t* peer = nullptr;
    apr_status_t status = APR_EINVAL;
    if (aprSocket) {
        status = apr_socket_addr_get(&peer, APR_REMOTE, static_cast<apr_socket_t*>(aprSocket));
    }
    if (status != APR_SUCCESS || !peer) {
        NetLine what;
        what << "Could not get the peer address of a socket";
        detail::RecordNetFailure(what, status != APR_SUCCESS ? status : APR_EGENERAL);
        return;
    }
    // The peer record lives in the socket's pool; a copy of it in a pool of
    // this object's own outlives the socket.
    std::shared_ptr<AddressRecord> record;
    try {
        record = std::make_shared<AddressRecord>();
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get the peer address of a socket");
        return;
    }
    record->pool = detail::NewPool();
    if (!record->pool || !record->pool->get()) {
        detail::reportOutOfMemory("Could not get the peer address of a socket");
        return;
    }
    status = apr_sockaddr_info_copy(&record->address, peer, record->pool->get());
    if (status != APR_SUCCESS || !record->address) {
        NetLine what;
        what << "Could not get the peer address of a socket";
        detail::RecordNetFailure(what, status != APR_SUCCESS ? status : APR_ENOMEM);
        return;
    }
    _record = std::move(record);
}

InetAddress::InetAddress(const InetAddress& other) : Referenced(other), _record(other._record) {}

InetAddress& InetAddress::operator=(const InetAddress& other) {
    Referenced::operator=(other);
    _record = other._record;
    return *this;
}

InetAddress::~InetAddress() = default;

void* InetAddress::record() const noexcept {
    return _record && _record->pool->get() ? _record->address : nullptr;
}

std::string InetAddress::getHostName() const {
    const apr_sockaddr_t* address = static_cast<apr_sockaddr_t*>(record());
    if (!address) {
        recordNoAddress("Could not get the host name");
        return std::string();
    }
    NetLine shown;
    shown.address(this);
    return nameOf(address, shown.c_str());
}

std::string InetAddress::getIPAddress() const {
    const apr_sockaddr_t* address = static_cast<apr_sockaddr_t*>(record());
    if (!address) {
        recordNoAddress("Could not getIPAddress");
        return std::string();
    }
    std::string text;
    apr_status_t status = dottedText(address, &text);
    if (status != APR_SUCCESS) {
        detail::ReportNetPlatformFailure(WARN, "Could not getIPAddress.", status);
        return std::string();
    }
    return text;
}

unsigned int InetAddress::getPort() const {
    const apr_sockaddr_t* address = static_cast<apr_sockaddr_t*>(record());
    if (!address) {
        recordNoAddress("Could not get the port");
        return 0;
    }
    return address->port;
}

std::string InetAddress::GetIPAddress(const std::string& host) {
    apr_status_t status;
    auto record = resolve(nameOrWildcard(host), 0, &status);
    if (!record) {
        recordUnresolved(host, status);
        return std::string();
    }
    std::string text;
    status = dottedText(record->address, &text);
    if (status != APR_SUCCESS) {
        NetLine what;
        what << "Could not getIPAddress of " << host;
        detail::RecordNetFailure(what, status);
        return std::string();
    }
    return text;
}

std::string InetAddress::GetHostName(const std::string& ip) {
    apr_status_t status;
    auto record = resolve(nameOrWildcard(ip), 0, &status);
    if (!record) {
        recordUnresolved(ip, status);
        return std::string();
    }
    return nameOf(record->address, ip.empty() ? "the wildcard address" : ip.c_str());
}

std::string InetAddress::GetHostName() {
    char buffer[257] = {};
    apr_status_t status = localHostName(buffer);
    if (status != APR_SUCCESS) {
        detail::ReportNetPlatformFailure(WARN, "Could not get the local hostname.", status);
        return std::string();
    }
    try {
        return std::string(buffer);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not get the local hostname");
        return std::string();
    }
}

namespace {

// The addresses of the local host name: its IPv4 addresses, then its IPv6
// addresses, each family in the resolver's order. Null records for a family
// without addresses; `*status` is the failure of the IPv4 lookup when
// neither family resolved.
struct LocalAddresses {
    std::shared_ptr<const AddressRecord> families[2];

    bool resolved() const { return families[0] || families[1]; }
    // The entry at `index`, or null.
    const apr_sockaddr_t* at(unsigned int index) const {
        for (const auto& family : families) {
            for (const apr_sockaddr_t* entry = family ? family->address : nullptr; entry;
                 entry = entry->next) {
                if (index-- == 0) return entry;
            }
        }
        return nullptr;
    }
    unsigned int count() const {
        unsigned int count = 0;
        while (at(count)) ++count;
        return count;
    }
};

LocalAddresses localAddresses(apr_status_t* status) noexcept {
    char name[257] = {};
    apr_status_t nameStatus = localHostName(name);
    if (nameStatus != APR_SUCCESS) {
        // The lookup of the local host name fails as GetHostName() does.
        detail::ReportNetPlatformFailure(WARN, "Could not get the local hostname.", nameStatus);
        name[0] = '\0';
        // Without memory, the wildcard's addresses would stand in for the
        // host's: nothing is looked up.
        if (detail::OutOfMemoryStatus(nameStatus)) {
            *status = APR_ENOMEM;
            return LocalAddresses();
        }
    }
    LocalAddresses local;
    const char* host = name[0] ? name : nullptr;
    local.families[0] = resolve(host, 0, status, APR_INET);
    apr_status_t sixStatus;
    local.families[1] = resolve(host, 0, &sixStatus, APR_INET6);
    // Memory that ran out for either family fails the whole lookup, rather
    // than give a list that lacks what it should hold.
    if ((!local.families[0] && detail::OutOfMemoryStatus(*status)) ||
        (!local.families[1] && detail::OutOfMemoryStatus(sixStatus))) {
        *status = APR_ENOMEM;
        return LocalAddresses();
    }
    return local;
}

}  // namespace

unsigned int InetAddress::GetNumInterfaces() {
    apr_status_t status;
    LocalAddresses local = localAddresses(&status);
    if (!local.resolved()) {
        detail::ReportNetPlatformFailure(WARN, "Could not get number of network interfaces.",
                                         status);
        return 0;
    }
    return local.count();
}

std::string InetAddress::GetIPAddress(unsigned int index) {
    apr_status_t status;
    LocalAddresses local = localAddresses(&status);
    if (!local.resolved()) {
        detail::ReportNetPlatformFailure(WARN, "Could not get IP address.", status);
        return std::string();
    }
    const apr_sockaddr_t* entry = local.at(index);
    if (!entry) {
        detail::reportFailure(WARN, EINVAL, "WARN: Could not get IP address. No such interface.");
        return std::string();
    }
    std::string text;
    status = dottedText(entry, &text);
    if (status != APR_SUCCESS) {
        detail::ReportNetPlatformFailure(WARN, "Could not get IP address.", status);
        return std::string();
    }
    return text;
}

}  // namespace base
}  // namespace zolvi
