/**
 * \file velquora_export.h
 *
 * \brief The export macro of the library's public functions, and the mark
 * of results a caller must not drop.
 *
 * The library is built with every symbol hidden; a function declared with
 * VELQUORA_API is one of its public functions and is exported. A program
 * may define VELQUORA_API itself before including the public headers.
 */
#ifndef VELQUORA_EXPORT_H
#define VELQUORA_EXPORT_H

#ifndef VELQUORA_API
#define VELQUORA_API __attribute__((visibility("default")))
#endif

/* A result the caller must look at: for a verify function, ignoring it means
 * nothing was checked. GCC and Clang warn about a call that drops it. */
#ifndef VELQUORA_WARN_UNUSED_RESULT
#if defined(__GNUC__) || defined(__clang__)
#define VELQUORA_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#else
#define VELQUORA_WARN_UNUSED_RESULT
#endif
#endif

#endif /* VELQUORA_EXPORT_H */
