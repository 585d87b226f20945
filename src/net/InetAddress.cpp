// InetAddress.cpp: IPv4 addresses and lookups over the runtime's resolver.
//
// Each resolved record lives in a private pool shared by the copies of its
// InetAddress, so addresses made in a loop do not accumulate memory. The
// runtime's text conversions that allocate from the record's pool (reverse
// lookups) run on a copy of the record in a pool of the call's own, which
// keeps a shared record read-only and safe to read from several threads.
#include "zolvi/base/InetAddress.h"

#include <apr_network_io.h>

#include "core/pool.h"
#include "core/report.h"
#include "zolvi/base/Notify.h"

namespace zolvi {
namespace base {

namespace detail {

struct AddressRecord {
    PoolRef pool;
    apr_sockaddr_t* address = nullptr;
};

}  // namespace detail

namespace {

using detail::AddressRecord;

// The first IPv4 address of `name` (null for the wildcard address) in a
// record of its own; the status of the lookup in `*status`.
std::shared_ptr<const AddressRecord> resolve(const char* name, unsigned int port,
                                             apr_status_t* status) {
    *status = APR_ENOMEM;
    auto record = std::make_shared<AddressRecord>();
    record->pool = detail::NewPool();
    if (!record->pool || !record->pool->get()) return nullptr;
    *status = apr_sockaddr_info_get(&record->address, name, APR_INET, static_cast<apr_port_t>(port),
                                    0, record->pool->get());
    if (*status != APR_SUCCESS || !record->address) {
        if (*status == APR_SUCCESS) *status = APR_EGENERAL;
        return nullptr;
    }
    return record;
}

const char* nameOrWildcard(const std::string& host) {
    return host.empty() ? nullptr : host.c_str();
}

// The dotted text of `address` into `*text`.
apr_status_t dottedText(const apr_sockaddr_t* address, std::string* text) {
    char buffer[64];
    apr_status_t status =
        apr_sockaddr_ip_getbuf(buffer, sizeof buffer, const_cast<apr_sockaddr_t*>(address));
    if (status == APR_SUCCESS) *text = buffer;
    return status;
}

// Reverse lookup of `address`, "" when there is no name.
std::string reverseLookup(const apr_sockaddr_t* address) {
    detail::PoolRef pool = detail::NewPool();
    if (!pool || !pool->get()) return "";
    apr_sockaddr_t* copy = nullptr;
    if (apr_sockaddr_info_copy(&copy, address, pool->get()) != APR_SUCCESS || !copy) return "";
    char* name = nullptr;
    if (apr_getnameinfo(&name, copy, 0) != APR_SUCCESS || !name) return "";
    return name;
}

}  // namespace

InetAddress::InetAddress(const std::string& host, unsigned int port) {
    apr_status_t status;
    _record = resolve(nameOrWildcard(host), port, &status);
}

InetAddress::InetAddress(void* aprSocket) {
    apr_sockaddr_t* peer = nullptr;
    if (!aprSocket ||
        apr_socket_addr_get(&peer, APR_REMOTE, static_cast<apr_socket_t*>(aprSocket)) !=
            APR_SUCCESS ||
        !peer) {
        return;
    }
    // The peer record lives in the socket's pool; a copy of it in a pool of
    // this object's own outlives the socket.
    auto record = std::make_shared<AddressRecord>();
    record->pool = detail::NewPool();
    if (!record->pool || !record->pool->get()) return;
    if (apr_sockaddr_info_copy(&record->address, peer, record->pool->get()) != APR_SUCCESS ||
        !record->address) {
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
    return address ? reverseLookup(address) : "";
}

std::string InetAddress::getIPAddress() const {
    const apr_sockaddr_t* address = static_cast<apr_sockaddr_t*>(record());
    if (!address) return "";
    std::string text;
    apr_status_t status = dottedText(address, &text);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not getIPAddress.", status);
        return "";
    }
    return text;
}

unsigned int InetAddress::getPort() const {
    const apr_sockaddr_t* address = static_cast<apr_sockaddr_t*>(record());
    return address ? address->port : 0;
}

std::string InetAddress::GetIPAddress(const std::string& host) {
    apr_status_t status;
    auto record = resolve(nameOrWildcard(host), 0, &status);
    std::string text;
    if (record) dottedText(record->address, &text);
    return text;
}

std::string InetAddress::GetHostName(const std::string& ip) {
    apr_status_t status;
    auto record = resolve(nameOrWildcard(ip), 0, &status);
    return record ? reverseLookup(record->address) : "";
}

std::string InetAddress::GetHostName() {
    detail::PoolRef pool = detail::NewPool();
    char buffer[257] = {};
    apr_status_t status = APR_ENOMEM;
    if (pool && pool->get()) status = apr_gethostname(buffer, sizeof buffer, pool->get());
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not get the local hostname.", status);
        return "";
    }
    return buffer;
}

unsigned int InetAddress::GetNumInterfaces() {
    apr_status_t status;
    auto record = resolve(GetHostName().c_str(), 0, &status);
    if (!record) {
        detail::reportPlatformFailure(WARN, "Could not get number of network interfaces.", status);
        return 0;
    }
    unsigned int count = 0;
    for (const apr_sockaddr_t* entry = record->address; entry; entry = entry->next) ++count;
    return count;
}

std::string InetAddress::GetIPAddress(unsigned int index) {
    apr_status_t status;
    auto record = resolve(GetHostName().c_str(), 0, &status);
    if (!record) {
        detail::reportPlatformFailure(WARN, "Could not get IP address.", status);
        return "";
    }
    const apr_sockaddr_t* entry = record->address;
    for (unsigned int i = 0; entry && i < index; ++i) entry = entry->next;
    if (!entry) {
        notify(WARN) << "WARN: Could not get IP address. No such interface." << std::endl;
        return "";
    }
    std::string text;
    status = dottedText(entry, &text);
    if (status != APR_SUCCESS) {
        detail::reportPlatformFailure(WARN, "Could not get IP address.", status);
        return "";
    }
    return text;
}

}  // namespace base
}  // namespace zolvi
