// resolve.h: how the networking classes turn a host into addresses.
//
// One rule for InetAddress and ServerSocket alike: a name (or an address's
// text) resolves to its IPv4 addresses, and only when it has none to its
// IPv6 addresses, so "::1" and names with IPv6 addresses alone resolve,
// while a name with both families gives the IPv4 addresses it always gave.
// No name (null) is the IPv4 wildcard address 0.0.0.0.
#ifndef ZOLVI_SRC_NET_RESOLVE_H
#define ZOLVI_SRC_NET_RESOLVE_H

#include <apr_network_io.h>

namespace zolvi {
namespace base {
namespace detail {

// The addresses of `name` into `*list` (allocated from `pool`), by the rule
// above when `family` is APR_UNSPEC, else of that family alone. The
// runtime's status.
apr_status_t ResolveAddress(apr_sockaddr_t** list, const char* name, int family,
                            unsigned int port, apr_pool_t* pool) noexcept;

// Whether `status` says that memory ran out (the runtime's or the
// resolver's).
bool OutOfMemoryStatus(apr_status_t status) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_RESOLVE_H
