/// \file
/// \brief The text and integer types shared by the whole interface.
///
/// - 64-bit integers are `long long` and `unsigned long long` throughout, so
///   that overloads for `long` and `long long` stay distinct on LP64 systems.
/// - 16-bit text is a string of unsigned 16-bit code units (String16), not the
///   platform's wide character type.
#ifndef ZOLVI_BASE_TYPES_H
#define ZOLVI_BASE_TYPES_H

#include <string>

namespace zolvi {
namespace base {

/// Text made of unsigned 16-bit code units.
using String16 = std::basic_string<unsigned short>;

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_TYPES_H
