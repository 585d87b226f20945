// wire_order.h: the byte order of the typed stream's numbers, chosen by
// their width, for the blocking stream and the non-blocking reader and
// writer alike.
#ifndef ZOLVI_SRC_NET_WIRE_ORDER_H
#define ZOLVI_SRC_NET_WIRE_ORDER_H

#include <cstddef>

#include "zolvi/base/System.h"

namespace zolvi {
namespace base {
namespace detail {

// Converts the `Width` bytes at `in` from host to network order into `out`.
template <std::size_t Width>
void toNetwork(const void* in, void* out);
template <>
inline void toNetwork<2>(const void* in, void* out) {
    System::HostToNetwork16(in, out);
}
template <>
inline void toNetwork<4>(const void* in, void* out) {
    System::HostToNetwork32(in, out);
}
template <>
inline void toNetwork<8>(const void* in, void* out) {
    System::HostToNetwork64(in, out);
}

// The reverse: network to host order.
template <std::size_t Width>
void toHost(const void* in, void* out);
template <>
inline void toHost<2>(const void* in, void* out) {
    System::NetworkToHost16(in, out);
}
template <>
inline void toHost<4>(const void* in, void* out) {
    System::NetworkToHost32(in, out);
}
template <>
inline void toHost<8>(const void* in, void* out) {
    System::NetworkToHost64(in, out);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_NET_WIRE_ORDER_H
