#include "core/pool.h"

#include <new>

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
    if (apr_pool_create_ex(&pool, parent, nullptr, nullptr) != APR_SUCCESS || !pool) {
        return nullptr;
    }
    PoolHolder* holder = new (std::nothrow) PoolHolder(pool);
    if (!holder) {
        apr_pool_destroy(pool);
        return nullptr;
    }
    return std::shared_ptr<PoolHolder>(holder);
}

PoolRef NewPool() {
    apr_pool_t* parent = static_cast<apr_pool_t*>(Base::GetMemoryPool());
    if (!parent) return nullptr;
    return PoolHolder::Create(parent);
}

}  // namespace detail
}  // namespace base
}  // namespace zolvi
