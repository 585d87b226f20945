/// \file
/// \brief A client-owned APR memory pool.

/// \class zolvi::base::MemoryPool
/// \brief A client-owned APR memory pool.
///
/// A MemoryPool is a region from which blocks are allocated cheaply and which
/// is released as a whole when the object dies. Creation failures are silent:
/// the pool is then null and alloc() returns null.
///
/// Ownership: copies share one pool, which is destroyed once, when the last
/// copy goes. A pool that is destroyed from outside (its parent pool was
/// destroyed first, or the runtime was torn down) is noticed: the object then
/// holds null and alloc() returns null instead of touching freed memory.
///
/// Thread safety: none of the operations takes a lock; one pool must not be
/// used by two threads at once. Different pools may be created, used and
/// destroyed by different threads at the same time.
#ifndef ZOLVI_BASE_MEMORYPOOL_H
#define ZOLVI_BASE_MEMORYPOOL_H

#include <memory>

#include "zolvi/base/Export.h"
#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

namespace detail {
class PoolHolder;
}

class ZOLVI_BASE_EXPORT MemoryPool : public Referenced {
  public:
    /// A new top-level pool.
    MemoryPool();
    /// A sub-pool of `parent`'s pool (top-level when `parent` is null). The
    /// parent object is not referenced: release the child first.
    explicit MemoryPool(MemoryPool* parent);
    /// A sub-pool of a raw APR pool (an apr_pool_t*, e.g. Base::GetMemoryPool()).
    explicit MemoryPool(void* aprPool);
    ///@{
    /// Write Referenced's warning, then share the pool of `other`. Assignment
    /// lets go of this object's previous pool.
    MemoryPool(const MemoryPool& other);
    MemoryPool& operator=(const MemoryPool& other);
    ///@}

    /// A block of `size` bytes living until the pool is destroyed, or null
    /// when the pool is null.
    void* alloc(unsigned int size);
    /// The raw apr_pool_t*, or null.
    void* getPoolImpl() const;

  protected:
    ~MemoryPool() override;
    /// Creates a pool under `parent` and holds it (null on failure). The pool
    /// held before is kept alive until this object dies, so blocks already
    /// handed out from it stay valid.
    void create_mp(void* parent);

  private:
    ///@{
    /// Pools replaced by create_mp, newest first; declared before _pool so
    /// that they are released after it.
    std::shared_ptr<detail::PoolHolder> _retired;
    std::shared_ptr<detail::PoolHolder> _pool;
    ///@}
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_MEMORYPOOL_H
