// Archive.cpp: the out-of-line members of the two stream interfaces, so that
// their virtual tables and type information live in the library.
#include "zolvi/base/Archive.h"

#include "zolvi/base/Serializable.h"

namespace zolvi {
namespace base {

unsigned int Archive::getAvailable() const { return 1; }

Archive::~Archive() = default;

Serializable::~Serializable() = default;

}  // namespace base
}  // namespace zolvi
