/// \file
/// \brief The symbol-visibility macro of the zolvi.base shared library.
///
/// The library is built with hidden visibility; every class and function of
/// the public interface carries ZOLVI_BASE_EXPORT so that it, and only it, is
/// visible to programs that link the library.
#ifndef ZOLVI_BASE_EXPORT_H
#define ZOLVI_BASE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZOLVI_BASE_EXPORT __attribute__((visibility("default")))
#else
#define ZOLVI_BASE_EXPORT
#endif

#endif  // ZOLVI_BASE_EXPORT_H
