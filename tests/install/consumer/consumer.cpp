/*
 * Allocates 16 bytes from a pool, returning 1 on failure, then prints the library's name and
 * version.
 */
#include <zolvi/base.h>

#include <iostream>

int main() {
    zolvi::base::ref_ptr<zolvi::base::MemoryPool> pool = new zolvi::base::MemoryPool;
    if (!pool->alloc(16)) return 1;
    std::cout << zolvi_base_getLibraryName() << " " << zolvi_base_getVersion() << std::endl;
    return 0;
}
