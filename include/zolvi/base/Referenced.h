/// \file
/// \brief Intrusive reference counting and 32-bit atomic operations.

/// \class zolvi::base::Referenced
/// \brief Intrusive reference counting and 32-bit atomic operations.
///
/// Referenced is the base of every library class that owns a platform object.
/// Objects are created with `new`, normally held by ref_ptr (ref_ptr.h), and
/// deleted by the unref() that brings their count to zero; the destructor is
/// protected, in this class and in every subclass, so nothing else can delete
/// them. A process-wide count of live objects backs the leak report written
/// when the library unloads: one line,
///     "FATAL: Memory leaks detected. <n> objects not deleted."
/// to notify(FATAL), written only when objects are still alive.
///
/// Copying: the copy constructor and assignment exist so that subclasses can
/// be copied member-wise, but they never copy the count, and each writes a
/// WARN line. Subclasses that own a platform handle share it between the
/// copies; the handle is released once, when the last copy is destroyed.
///
/// Thread safety: ref, unref, unref_nodelete and referenceCount are atomic and
/// may be called from any thread; exactly one unref() sees the count reach
/// zero and deletes. Atomic's operations are sequentially consistent. While
/// the process runs a single thread they take the plain, uncontended path,
/// exactly as the standard library's shared_ptr does.
#ifndef ZOLVI_BASE_REFERENCED_H
#define ZOLVI_BASE_REFERENCED_H

#include "zolvi/base/Export.h"

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define ZOLVI_BASE_SINGLE_THREADED_HINT 1
#endif
#endif

namespace zolvi {
namespace base {

/// 32-bit atomic operations (static only; never instantiated).
class ZOLVI_BASE_EXPORT Atomic {
  public:
    /// Adds 1; returns the value before the addition.
    static unsigned int Inc32(unsigned int volatile* mem) noexcept;
    /// Subtracts 1; returns the value after the subtraction (as int, so a
    /// count decremented below zero reads -1).
    static int Dec32(unsigned int volatile* mem) noexcept;
    /// The current value.
    static unsigned int Read32(unsigned int volatile* mem) noexcept;

    /// Does nothing: the class holds no data.

    Atomic& operator=(const Atomic&) { return *this; }

  private:
    Atomic();
    ~Atomic();
};

inline unsigned int Atomic::Inc32(unsigned int volatile* mem) noexcept {
#ifdef ZOLVI_BASE_SINGLE_THREADED_HINT
    if (__libc_single_threaded) {
        unsigned int before = *mem;
        *mem = before + 1;
        return before;
    }
#endif
    return __atomic_fetch_add(mem, 1u, __ATOMIC_SEQ_CST);
}

inline int Atomic::Dec32(unsigned int volatile* mem) noexcept {
#ifdef ZOLVI_BASE_SINGLE_THREADED_HINT
    if (__libc_single_threaded) {
        unsigned int after = *mem - 1;
        *mem = after;
        return static_cast<int>(after);
    }
#endif
    return static_cast<int>(__atomic_sub_fetch(mem, 1u, __ATOMIC_SEQ_CST));
}

inline unsigned int Atomic::Read32(unsigned int volatile* mem) noexcept {
    return __atomic_load_n(mem, __ATOMIC_SEQ_CST);
}

class ZOLVI_BASE_EXPORT Referenced {
  public:
    /// Count 0; live-instance count + 1. Starts the runtime if needed.
    Referenced();
    /// Count 0 (the count is never copied); live-instance count + 1; writes
    /// "WARN: Copy constructor not implemented for Referenced objects".
    Referenced(const Referenced&);
    /// Changes nothing; writes
    /// "WARN: Assignment operator not implemented for Referenced objects".
    Referenced& operator=(const Referenced&);

    /// Takes one reference.
    void ref() const noexcept { Atomic::Inc32(&_refCount); }
    /// Drops one reference; deletes the object when the count reaches 0. On an
    /// object whose count is already 0 the count goes below zero and nothing
    /// is deleted.
    void unref() const {
        if (Atomic::Dec32(&_refCount) == 0) delete this;
    }
    /// Drops one reference and never deletes: hands a freshly built object to
    /// a caller with count 0 (see ref_ptr::release).
    void unref_nodelete() const noexcept { Atomic::Dec32(&_refCount); }
    /// The current count.
    unsigned int referenceCount() const noexcept { return Atomic::Read32(&_refCount); }

    /// Number of Referenced objects constructed and not yet destroyed.
    static unsigned int InstanceCount();

  protected:
    /// Destroying an object whose count is not 0 writes two FATAL lines
    /// ("Fatal: deleting still referenced object ...") and goes on.
    virtual ~Referenced();

  private:
    mutable unsigned int volatile _refCount;
};

}  // namespace base
}  // namespace zolvi

#endif  // ZOLVI_BASE_REFERENCED_H
