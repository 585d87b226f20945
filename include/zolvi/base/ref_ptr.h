/// \file
/// \brief The smart pointer for Referenced objects.

/// \class zolvi::base::ref_ptr
/// \brief The smart pointer for Referenced objects.
///
/// A non-null ref_ptr owns one reference to its object. Copying takes a
/// reference, destruction and reassignment drop one; the last one deletes the
/// object. Moving transfers the reference without touching the count.
///
/// Thread safety: the count changes are atomic, so different ref_ptr objects
/// holding the same object may be used from different threads; one ref_ptr
/// object must not be assigned by one thread while another reads it.
#ifndef ZOLVI_BASE_REF_PTR_H
#define ZOLVI_BASE_REF_PTR_H

#include <cstddef>
#include <functional>
#include <new>
#include <utility>

#include "zolvi/base/Referenced.h"

namespace zolvi {
namespace base {

template <class T>
class ref_ptr {
  public:
    /// The type of the object held.
    using element_type = T;

    ///@{
    /// Null, or holding `ptr` (or `other`'s object) with one more reference;
    /// moving takes `other`'s reference and leaves it null.
    ref_ptr() noexcept : _ptr(nullptr) {}
    ref_ptr(std::nullptr_t) noexcept : _ptr(nullptr) {}
    ref_ptr(T* ptr) : _ptr(ptr) {
        if (_ptr) _ptr->ref();
    }
    ref_ptr(const ref_ptr& other) : _ptr(other._ptr) {
        if (_ptr) _ptr->ref();
    }
    template <class U>
    ref_ptr(const ref_ptr<U>& other) : _ptr(other.get()) {
        if (_ptr) _ptr->ref();
    }
    ref_ptr(ref_ptr&& other) noexcept : _ptr(other._ptr) { other._ptr = nullptr; }
    ///@}

    ~ref_ptr() {
        if (_ptr) _ptr->unref();
        _ptr = nullptr;
    }

    ///@{
    /// Assigning the held pointer changes nothing. Otherwise the new object is
    /// referenced before the old one is released, so assigning an object that
    /// is only kept alive by the old one is safe.
    ref_ptr& operator=(const ref_ptr& other) {
        assign(other._ptr);
        return *this;
    }
    template <class U>
    ref_ptr& operator=(const ref_ptr<U>& other) {
        assign(other.get());
        return *this;
    }
    ref_ptr& operator=(T* ptr) {
        assign(ptr);
        return *this;
    }
    ref_ptr& operator=(ref_ptr&& other) noexcept {
        if (this != &other) {
            T* old = _ptr;
            _ptr = other._ptr;
            other._ptr = nullptr;
            if (old) old->unref();
        }
        return *this;
    }
    ///@}

    ///@{
    /// The object held, or null; valid() and the conversion to bool say
    /// whether there is one.
    T* get() const noexcept { return _ptr; }
    T& operator*() const noexcept { return *_ptr; }
    T* operator->() const noexcept { return _ptr; }
    bool valid() const noexcept { return _ptr != nullptr; }
    explicit operator bool() const noexcept { return _ptr != nullptr; }
    ///@}

    /// Gives up the object without deleting it: drops this ref_ptr's reference
    /// with unref_nodelete(), holds null and returns the raw pointer. A factory
    /// that built an object inside a ref_ptr uses it to hand the object out
    /// with count 0.
    T* release() noexcept {
        T* ptr = _ptr;
        if (ptr) ptr->unref_nodelete();
        _ptr = nullptr;
        return ptr;
    }

    /// Exchanges the objects of the two, without touching a count.
    void swap(ref_ptr& other) noexcept {
        T* tmp = _ptr;
        _ptr = other._ptr;
        other._ptr = tmp;
    }

  private:
    void assign(T* ptr) {
        if (_ptr == ptr) return;
        T* old = _ptr;
        _ptr = ptr;
        if (_ptr) _ptr->ref();
        if (old) old->unref();
    }

    T* _ptr;
};

///@{
/// Compare the pointers held (with another ref_ptr, a raw pointer or
/// null); operator< orders them, so ref_ptr can key an ordered container.
template <class T, class U>
bool operator==(const ref_ptr<T>& a, const ref_ptr<U>& b) noexcept {
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const ref_ptr<T>& a, const ref_ptr<U>& b) noexcept {
    return a.get() != b.get();
}
template <class T, class U>
bool operator==(const ref_ptr<T>& a, const U* b) noexcept {
    return a.get() == b;
}
template <class T, class U>
bool operator!=(const ref_ptr<T>& a, const U* b) noexcept {
    return a.get() != b;
}
template <class T>
bool operator==(const ref_ptr<T>& a, std::nullptr_t) noexcept {
    return !a;
}
template <class T>
bool operator!=(const ref_ptr<T>& a, std::nullptr_t) noexcept {
    return static_cast<bool>(a);
}
template <class T, class U>
bool operator<(const ref_ptr<T>& a, const ref_ptr<U>& b) noexcept {
    return std::less<const void*>()(a.get(), b.get());
}
///@}

/// A new T built from `args`, held from the start:
///
///     ref_ptr<File> file = make_ref<File>();
///
/// Null when memory runs out (std::bad_alloc from new or from T's
/// constructor is caught; nothing else is).
template <class T, class... Args>
ref_ptr<T> make_ref(Args&&... args) {
    try {
        return ref_ptr<T>(new T(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return ref_ptr<T>();
    }
}

///@{
/// Casts between ref_ptr types, sharing the object as std's pointer casts do:
/// static_pointer_cast when the type is known, dynamic_pointer_cast to ask
/// (null when the object is no T).
template <class T, class U>
ref_ptr<T> static_pointer_cast(const ref_ptr<U>& other) noexcept {
    return ref_ptr<T>(static_cast<T*>(other.get()));
}
template <class T, class U>
ref_ptr<T> dynamic_pointer_cast(const ref_ptr<U>& other) noexcept {
    return ref_ptr<T>(dynamic_cast<T*>(other.get()));
}
template <class T, class U>
ref_ptr<T> const_pointer_cast(const ref_ptr<U>& other) noexcept {
    return ref_ptr<T>(const_cast<T*>(other.get()));
}
///@}

}  // namespace base
}  // namespace zolvi

// ref_ptr hashes as the pointer it holds, so it can key unordered containers.
namespace std {
/// ref_ptr hashes as the pointer it holds.
template <class T>
struct hash<zolvi::base::ref_ptr<T>> {
    /// The hash of ptr.get().
    size_t operator()(const zolvi::base::ref_ptr<T>& ptr) const noexcept {
        return hash<T*>()(ptr.get());
    }
};
}  // namespace std

#endif  // ZOLVI_BASE_REF_PTR_H
