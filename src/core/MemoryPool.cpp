#include "zolvi/base/MemoryPool.h"

#include <apr_pools.h>

#include "core/pool.h"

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
    return pool ? apr_palloc(pool, size) : nullptr;
}

void* MemoryPool::getPoolImpl() const { return _pool ? _pool->get() : nullptr; }

}  // namespace base
}  // namespace zolvi
