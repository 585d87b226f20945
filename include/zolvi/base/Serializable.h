/// \file
/// \brief Application objects that write themselves to an Archive.

/// \class zolvi::base::Serializable
/// \brief Application objects that write themselves to an Archive.
///
/// Application classes implement Serializable so that their objects can
/// travel through a byte stream: serialize writes the state with
/// Archive::write, deserialize rebuilds it with Archive::read. The library
/// itself holds no implementation. A stream without an open channel passes a
/// null archive, so implementations that may meet one check the pointer.
///
/// The virtual slots come in a fixed order: serialize, deserialize,
/// destructor.
///
/// Thread safety: the interface holds no state; implementations state their
/// own rules.
#ifndef ZOLVI_BASE_SERIALIZABLE_H
#define ZOLVI_BASE_SERIALIZABLE_H

#include "zolvi/base/Export.h"

namespace zolvi {
namespace base {

class Archive;

class ZOLVI_BASE_EXPORT Serializable {
  public:
    ///@{
    /// There is no state: copying copies nothing.
    Serializable(const Serializable&) {}
    Serializable& operator=(const Serializable&) { return *this; }
    ///@}

    /// Writes the object's state to `archive` (which may be null).
    virtual void serialize(Archive* archive) const = 0;
    /// Rebuilds the object's state from `archive` (which may be null).
    virtual void deserialize(Archive* archive) = 0;

  protected:
    Serializable() {}
    virtual ~Serializable();
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_SERIALIZABLE_H
