/**
 * \file velquora_messages.h
 *
 * \brief Where the library's diagnostic lines go.
 *
 * The library reports failures as single lines of text ("[get_key] error:
 * can't find key", ...). By default it writes them to standard output, each
 * as it always has. A client whose standard output carries data (a filter, a
 * protocol, a TLS tool) routes them to a function of its own instead.
 */
#ifndef VELQUORA_MESSAGES_H
#define VELQUORA_MESSAGES_H

#include "velquora_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief Receives one diagnostic line.
 *
 * \param line  The line's text, zero-terminated, without its final newline
 *              (a line that has none arrives as it is). Valid during the call
 *              only.
 * \param user  The pointer given to velquora_set_message_handler().
 */
typedef void (*velquora_message_handler)(const char *line, void *user);

/**
 * \brief Routes the library's diagnostic lines to \p handler.
 *
 * From this call on, every line the library would print goes to
 * handler(line, user) instead, whole, one call a line, from the thread that
 * made it (so the handler may be called from several threads at once, and
 * must not call back into the library). A null \p handler restores the
 * default: the lines are written to standard output, byte for byte as
 * without a handler. May be called from any thread; a line being reported
 * meanwhile goes to the old destination or the new one.
 *
 * \param handler  The function, or NULL for standard output.
 * \param user     Passed to every call of \p handler.
 */
VELQUORA_API void velquora_set_message_handler(velquora_message_handler handler, void *user);

#ifdef __cplusplus
}
#endif

#endif /* VELQUORA_MESSAGES_H */
