#include "core/pool.h"

#include <cerrno>
#include <new>

#include "core/report.h"
#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {
namespace detail {

PoolHolder::PoolHolder(apr_pool_t* pool) : _pool(pool) {
    // Runs when APR destroys the pool, whoever triggers it; from then on the
    // holder reads null instead of a dangling pointer.
    apr_pool_cleanup_register(_pool, this, &PoolHolder::onPoolDestroyed, apr_pool_cleanup_null);
}

PoolHolder::~PoolHolder() {
    if (_pool) apr_pool_destroy(_pool);
}

void PoolHolder::abandon() noexcept {
    if (!_pool) return;
    apr_pool_cleanup_kill(_pool, this, &PoolHolder::onPoolDestroyed);
    _pool = nullptr;
}

apr_status_t PoolHolder::onPoolDestroyed(void* holder) {
    static_cast<PoolHolder*>(holder)->_pool = nullptr;
    return APR_SUCCESS;
}

std::shared_ptr<PoolHolder> PoolHolder::Create(apr_pool_t* parent) {
    apr_pool_t* pool = nullptr;
    apr_status_t status = apr_pool_create_ex(&pool, parent, &poolAbort, nullptr);
    if (status != APR_SUCCESS || !pool) {
        recordFailure(status == APR_SUCCESS ? ENOMEM : status,
                      "WARN: Could not create a memory pool. Out of memory");
        return nullptr;
    }
    PoolHolder* holder = new (std::nothrow) PoolHolder(pool);
    if (!holder) {
        apr_pool_destroy(pool);
        recordFailure(ENOMEM, "WARN: Could not create a memory pool. Out of memory");
        return nullptr;
    }
    try {
        return std::shared_ptr<PoolHolder>(holder);
    } catch (const std::bad_alloc&) {
        // The shared pointer deletes the holder, and with it the pool.
        recordFailure(ENOMEM, "WARN: Could not create a memory pool. Out of memory");
        return nullptr;
    }
}

PoolRef NewPool() {
    apr_pool_t* parent = static_cast<apr_pool_t*>(Base::GetMemoryPool());
    if (!parent) return nullptr;
    return PoolHolder::Create(parent);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
