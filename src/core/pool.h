// pool.h: private APR pools, owned and released by the objects that use them.
//
// APR pools are not safe for two threads at once, and memory taken from a
// pool comes back only when the pool is destroyed. So every library object
// that needs APR memory takes a pool of its own from NewPool() (a sub-pool
// of the process-wide pool) and releases it when it dies. Creating and
// destroying sub-pools is safe from any thread: APR serialises it on the
// allocator the sub-pools share.
//
// Where memory must outlive the object that made it (copies that share a
// record, a node kept after its document), the holders share the PoolRef:
// the pool goes when its last holder does.
//
// A PoolHolder notices when APR destroys its pool from outside (a parent pool
// destroyed first, the runtime torn down at exit): get() then returns null
// and the holder never destroys the pool a second time.
#ifndef ZOLVI_SRC_CORE_POOL_H
#define ZOLVI_SRC_CORE_POOL_H

#include <apr_pools.h>

#include <memory>

namespace zolvi {
namespace base {
namespace detail {

class PoolHolder {
  public:
    // Creates a pool under `parent` (APR's root pool when null); null when
    // APR cannot create it.
    static std::shared_ptr<PoolHolder> Create(apr_pool_t* parent);

    ~PoolHolder();
    PoolHolder(const PoolHolder&) = delete;
    PoolHolder& operator=(const PoolHolder&) = delete;

    // The pool, or null once it was destroyed from outside.
    apr_pool_t* get() const noexcept { return _pool; }

    // Keeps `other` alive as long as this holder lives; it is released after
    // this holder's own pool.
    void retain(std::shared_ptr<PoolHolder> other) { _retained = std::move(other); }

    // Lets go of the pool without destroying it: it stays a child of its
    // parent and goes when the parent does. For memory that something
    // outside this holder's control may still use (a thread nobody joined).
    void abandon() noexcept;

  private:
    explicit PoolHolder(apr_pool_t* pool);
    static apr_status_t onPoolDestroyed(void* holder);

    apr_pool_t* _pool;
    std::shared_ptr<PoolHolder> _retained;
};

using PoolRef = std::shared_ptr<PoolHolder>;

// A new private sub-pool of the process-wide pool; null on failure (nothing
// is reported: callers report their own failure).
PoolRef NewPool();

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_CORE_POOL_H
