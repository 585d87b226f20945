// receive_limit.h: the check of lengths received from a peer.
//
// Length fields that arrive over a connection (string prefixes, the data
// length of a file block) size an allocation, so they are checked against
// StreamSocket's receive limit before anything is allocated.
#ifndef ZOLVI_SRC_NET_RECEIVE_LIMIT_H
#define ZOLVI_SRC_NET_RECEIVE_LIMIT_H

#include "net/net_report.h"
#include "zolvi/base/Socket.h"

namespace zolvi {
namespace base {
namespace detail {

// True when `length` is within the limit. Otherwise writes "WARN: Refused to
// receive <length> bytes from the address <ip>: the limit is <max> bytes"
// (code EMSGSIZE), closes `socket` and answers false. Allocates nothing.
bool AcceptReceiveLength(Socket* socket, unsigned long long length);

// Writes that refusal's line, with `limit` as the limit, for a peer whose
// address is `peerAddress` (code EMSGSIZE), for a reader that closes its
// connection itself.
void ReportRefusedLength(unsigned long long length, unsigned int limit,
                         const NetLine& peerAddress) noexcept;

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_RECEIVE_LIMIT_H
