/// \file
/// \brief Lock annotations for clang's thread-safety analysis.
///
/// With clang and -Wthread-safety the compiler checks that guarded data is
/// touched only with its lock held and that locks are released on every
/// path. With other compilers the macros expand to nothing.
#ifndef ZOLVI_BASE_THREADANNOTATIONS_H
#define ZOLVI_BASE_THREADANNOTATIONS_H

/// The attribute `x` under clang; nothing elsewhere.
#if defined(__clang__)
#define ZOLVI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOLVI_THREAD_ANNOTATION(x)
#endif

/// On a class: its objects are locks.
#define ZOLVI_CAPABILITY(name) ZOLVI_THREAD_ANNOTATION(capability(name))
/// On a class: an RAII guard that holds a lock for its lifetime.
#define ZOLVI_SCOPED_CAPABILITY ZOLVI_THREAD_ANNOTATION(scoped_lockable)
/// On a data member: read or written only with the given lock held.
#define ZOLVI_GUARDED_BY(lock) ZOLVI_THREAD_ANNOTATION(guarded_by(lock))
/// On a function: acquires the lock (this object when no argument).
#define ZOLVI_ACQUIRE(...) ZOLVI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// On a function: releases the lock (this object when no argument).
#define ZOLVI_RELEASE(...) ZOLVI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// On a function: acquires the lock shared (a reader's hold).
#define ZOLVI_ACQUIRE_SHARED(...) ZOLVI_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
/// On a function: releases the lock, whichever kind of hold it was.
#define ZOLVI_RELEASE_GENERIC(...) ZOLVI_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
/// On a function: acquires the lock when it returns `result`.
#define ZOLVI_TRY_ACQUIRE(...) ZOLVI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// On a function: acquires the lock shared when it returns `result`.
#define ZOLVI_TRY_ACQUIRE_SHARED(...) \
    ZOLVI_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
/// On a function: must be called with the lock held.
#define ZOLVI_REQUIRES(...) ZOLVI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// On a function: must be called without the lock held.
#define ZOLVI_EXCLUDES(...) ZOLVI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// On a function: not analysed (for code whose locking the analysis cannot
/// follow, such as re-entry of a recursive lock).
#define ZOLVI_NO_THREAD_SAFETY_ANALYSIS ZOLVI_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ZOLVI_BASE_THREADANNOTATIONS_H
