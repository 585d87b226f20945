// file_holder.h: the shared holders of open files and listings.
//
// File and Directory keep their runtime handle in one of these holders and
// share it between copies (core/shared_handle.h): close() closes inside the
// holder, so no copy uses or closes the handle again, and the last copy
// releases the holder. Each holder owns the private pool its handle was
// allocated from; the handle is closed before the pool goes. When the pool
// was destroyed from outside (the runtime torn down at exit), the handle is
// gone with it and get() answers null.
#ifndef ZOLVI_SRC_FILE_FILE_HOLDER_H
#define ZOLVI_SRC_FILE_FILE_HOLDER_H

#include <apr_file_info.h>
#include <apr_file_io.h>

#include "core/pool.h"
#include "core/shared_handle.h"

namespace zolvi {
namespace base {
namespace detail {

template <class Handle, apr_status_t (*CloseFn)(Handle*)>
class RuntimeHandleHolder {
  public:
    RuntimeHandleHolder(PoolRef pool, Handle* handle) : _pool(std::move(pool)), _handle(handle) {}
    ~RuntimeHandleHolder() { close(); }
    RuntimeHandleHolder(const RuntimeHandleHolder&) = delete;
    RuntimeHandleHolder& operator=(const RuntimeHandleHolder&) = delete;

    // The open handle, or null once closed.
    Handle* get() const { return _handle && _pool && _pool->get() ? _handle : nullptr; }
    // The pool the handle lives in (null once destroyed from outside).
    apr_pool_t* pool() const { return _pool ? _pool->get() : nullptr; }

    void close() {
        if (Handle* handle = get()) CloseFn(handle);
        _handle = nullptr;
    }

  private:
    PoolRef _pool;
    Handle* _handle;
};

class FileHolder : public RuntimeHandleHolder<apr_file_t, &apr_file_close> {
    using RuntimeHandleHolder::RuntimeHandleHolder;
};

class DirectoryHolder : public RuntimeHandleHolder<apr_dir_t, &apr_dir_close> {
    using RuntimeHandleHolder::RuntimeHandleHolder;
};

}  // namespace detail
}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_SRC_FILE_FILE_HOLDER_H
