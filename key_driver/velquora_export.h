/**
 * \file velquora_export.h
 *
 * \brief The export macro of the library's public functions.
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

#endif /* VELQUORA_EXPORT_H */
