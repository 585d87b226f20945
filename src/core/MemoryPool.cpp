#include "zolvi/base/MemoryPool.h"

#include <apr_pools.h>

#include <cerrno>

#include "core/pool.h"
#include "core/report.h"

namespace zolvi {
namespace base {

MemoryPool::MemoryPool() { create_mp(nullptr); }

MemoryPool::MemoryPool(MemoryPool* parent) { create_mp(parent ? parent->getPoolImpl() : nullptr); }

MemoryPool::MemoryPool(void* aprPool) { create_mp(aprPool); }

MemoryPool::MemoryPool(const MemoryPool& other)
    : Referenced(other), _retired(other._retired), _pool(other._pool) {}

MemoryPool& MemoryPool::operator=(const MemoryPool& other) {
    Referenced::operator=(other);
    _retired = other._retired;
    _pool = other._pool;
    return *this;
}

MemoryPool::~MemoryPool() = default;

void MemoryPool::create_mp(void* parent) {
    if (_pool) {
        _pool->retain(std::move(_retired));
        _retired = std::move(_pool);
    }
    _pool = detail::PoolHolder::Create(static_cast<apr_pool_t*>(parent));
}

void* MemoryPool::alloc(unsigned int size) {
    apr_pool_t* pool = static_cast<apr_pool_t*>(getPoolImpl());
    if (!pool) {
        // Silent by rule, like the failed creation that leaves the pool null.
        detail::recordFailure(EINVAL, "WARN: MemoryPool not created. Could not allocate");
        return nullptr;
    }
    // A failure here goes through the pool's abort function, which records
    // ENOMEM.
    return apr_palloc(pool, size);
}

void* MemoryPool::getPoolImpl() const { return _pool ? _pool->get() : nullptr; }

}  // namespace base
}  // namespace zolvi
