/**
 * \file velquora_key_management_utils.h
 *
 * \brief Key store: the key files key_contents_prv.xml and key_contents_pub.xml
 *        in the current working directory, the in-memory volatile key tree,
 *        key records, handles and hex key text.
 *
 * A key record is a "key_content" element whose children carry its uid, key
 * name, decimal handle, hex key text and optional metadata. Handles are unique
 * across both key files and the volatile key tree. The key files are
 * provisioned outside the library: it never creates them.
 *
 * Store operations return 0 for success and 1 for failure; presence queries
 * return a bool. Every store operation parses the file it needs afresh and,
 * if it changed it, saves it back before it returns.
 *
 * Threading: file access is serialised inside the library, among threads by
 * a mutex and among processes sharing the key files by flock() on the
 * private key file's real target (exclusive for writers, shared for readers).
 * Callers serialise their adds and deletes of volatile keys.
 */
#ifndef VELQUORA_KEY_MANAGEMENT_UTILS_H
#define VELQUORA_KEY_MANAGEMENT_UTILS_H

#include <stdbool.h>
#include <stdint.h>

#include "velquora_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element names of a key record. Each is usable as libxml2's
 * `const xmlChar *` (unsigned char). */
static const unsigned char XML_NodeName_Key_Content[] = "key_content";
static const unsigned char XML_NodeName_UID[] = "uid";
static const unsigned char XML_NodeName_key_Name[] = "key_name";
static const unsigned char XML_NodeName_Handle[] = "handle";
static const unsigned char XML_NodeName_KEY[] = "key";
static const unsigned char XML_NodeName_metadata[] = "metadata";

/* ---- Hex key text -------------------------------------------------------- */

/**
 * \brief Decodes hex key text into bytes, two characters a byte, most
 *        significant nibble first; the decoded length is (characters + 1) / 2.
 *
 * A text of 63 or 64 characters is decoded by GetPrivateKeyFromString(), one
 * of 127 or 128 by GetPublicKeyFromString(). Any other length is decoded pair
 * by pair, a character that is not a hex digit entering with its own code
 * (the pair's byte taken modulo 256). With an odd number of characters the
 * last one is the high nibble of the last byte, whose low nibble is 0.
 * \param keyContent      NUL-terminated hex text.
 * \param raw_key         output; exactly the decoded length is written.
 * \param raw_key_buf_len capacity of raw_key in bytes.
 * \return 0 on success; 1 when the decoded length exceeds the capacity (or a
 *         pointer is NULL), with nothing written.
 */
VELQUORA_API uint32_t _convert_hex_char_key_to_bytes(const char *keyContent, uint8_t *raw_key,
                                                     uint32_t raw_key_buf_len);

/**
 * \brief Decodes a 32-byte private key from hex text: always writes 32 bytes,
 *        zeros after a short text; characters after the 64th are not read; a
 *        character that is not a hex digit is nibble 0.
 * \return 0; 1 for a NULL pointer.
 */
VELQUORA_API uint32_t GetPrivateKeyFromString(uint8_t *key, const char *string);

/**
 * \brief As GetPrivateKeyFromString(), for a 64-byte raw public key X || Y.
 * \return 0; 1 for a NULL pointer.
 */
VELQUORA_API uint32_t GetPublicKeyFromString(uint8_t *key, const char *string);

/* ---- Lookup and presence queries --------------------------------------- */

/**
 * \brief Reads the key bytes of the record (uid, key_name), private key file
 *        first, then the public key file; the public one is not searched once
 *        key text was found in the private one.
 * \param key_name      NULL matches the uid's first record.
 * \param key_buf_len_p in: capacity of \p key; out, whenever key text was
 *                      found: its decoded length.
 * \return 0 on success; 1 when no record with key text was found or its key
 *         does not fit the capacity, and for a NULL uid, key or
 *         key_buf_len_p (which prints nothing).
 */
VELQUORA_API uint32_t get_key(const unsigned char *uid, const char *key_name, uint8_t *key,
                              uint32_t *key_buf_len_p);

/**
 * \brief Reads the handle, and optionally the metadata, of the record
 *        (uid, key_name). Both key files are read; what the public key file
 *        yields overwrites what the private one did. A buffer must hold the
 *        text and its terminator; a filled buffer is zeroed over its whole
 *        size first.
 * \param metadata_out_buff may be NULL.
 * \return 0 when a handle or metadata text was copied; 1 otherwise.
 */
VELQUORA_API uint32_t get_key_handle(const char *uid, const char *key_name,
                                     char *metadata_out_buff,
                                     unsigned int metadata_out_buff_size, char *handle_out_buff,
                                     unsigned int handle_out_buff_size);

/**
 * \brief true when the private key file holds the record (uid, key_name),
 *        with or without key text. A NULL argument stops the process with a
 *        failed assertion.
 */
VELQUORA_API bool _prv_keyfile_contains_key(const char *uid, const char *key_name);
/** \brief true when the private key file holds the uid's "crk" record. */
VELQUORA_API bool contains_crk(const char *uid);
/** \brief true when the private key file holds the uid's client session key. */
VELQUORA_API bool contains_csk(const char *uid);
/** \brief true when the private key file holds the record (uid, keyname). */
VELQUORA_API bool contains_key(const char *uid, const char *keyname);

/* ---- Volatile keys ------------------------------------------------------ */

/*
 * Handles: a new record's handle is one more than the highest handle among
 * the records directly under the root element of key_contents_pub.xml and
 * key_contents_prv.xml and in the volatile key tree, written in decimal ("%i").
 * Handle texts are read as atoi() does, saturating at the signed 32-bit
 * limits. A handle buffer receives the text, its terminator and zeros up to
 * its capacity; when the text and terminator do not fit, the line "error:
 * size of output buffer for handle is not large enough" is printed and the
 * buffer is left untouched.
 *
 * The volatile key tree lives in memory until the process ends. Its records
 * count in handle allocation and can be deleted, but no operation reads a key
 * back out of it. Callers serialise their adds and deletes of volatile keys.
 */

/**
 * \brief Adds a record of a new handle and \p key_hex, stored as given, to
 *        the volatile key tree.
 * \param key_hex              key text; not examined.
 * \param handle_out_buff      receives the new handle.
 * \param handle_out_buff_size capacity of handle_out_buff in bytes.
 * \return 0 on success; 1 when the tree cannot be created or the handle
 *         does not fit (each with its line). A NULL argument stops the
 *         process with a failed assertion.
 */
VELQUORA_API uint32_t add_volatile_key(const char *key_hex, char *handle_out_buff,
                                       unsigned int handle_out_buff_size);

/**
 * \brief Adds a full record (uid, key name, new handle, key, and metadata
 *        when given and not empty) to the volatile key tree, first removing
 *        an earlier volatile record with the same uid and key name. The key
 *        files are neither searched nor changed.
 * \param uid      exactly 32 characters.
 * \param key      exactly 64 characters of hex key text.
 * \param metadata may be NULL.
 * \return 0 on success with the handle in handle_out_buff; 1 for a NULL
 *         argument (other than metadata), a uid or key of another length, or a
 *         handle that does not fit.
 */
VELQUORA_API uint32_t add_volatile_based_key(const char *uid, const char *key_name,
                                             const char *key, const char *metadata,
                                             char *handle_out_buff,
                                             unsigned int handle_out_buff_size);

/* ---- Persistent keys ---------------------------------------------------- */

/*
 * Writers save the whole key file crash-safely: a temporary file beside the
 * file's real target, with the old file's owner, group, mode, ACL and
 * extended attributes, synced and renamed over it, and the directory synced.
 * A save that cannot keep the file's access exactly (a writer that may not
 * give the new file the old owner, say), or that cannot create its temporary
 * file, fails, unless the environment variable VELQUORA_IN_PLACE_SAVES=1
 * opts in to rewriting the file in place (not crash-safe). A writer whose
 * save fails, or that cannot take the store's lock, prints
 * "[<function>] error: could not save file <name>" and returns 1; the old
 * file is left as it was unless only the final directory sync failed.
 *
 * Key files are at most 4 MiB: a larger one is reported as a file that does
 * not parse, and a save that would make one fails. A record that is the
 * root element itself holds no new record (adding or copying into it fails
 * with the root element line), and deleting it leaves the root element
 * empty, so that the file stays a document. Writers refuse, before reading
 * any file, a text that a key file cannot hold (not UTF-8, or a character
 * XML does not allow, such as a control character): "[<function>] error:
 * input text is not valid in a key file".
 */

/**
 * \brief Adds a record with uid, key name, a new handle, key and metadata
 *        (when given and not empty) as the last child of the root element of
 *        key_contents_prv.xml (\p is_private_key) or key_contents_pub.xml;
 *        or, with \p allow_replace, gives the existing record of that uid and
 *        key name the new key and, when \p metadata is not NULL, the new
 *        metadata.
 *
 * Every call that gets as far as searching the key file writes it back (a
 * refusal included) and then waits 5 seconds, after releasing the store's
 * locks; only the calling thread waits.
 * \param uid exactly 32 characters. \param key exactly 64 characters.
 * \return 0 added or replaced; 1 for a NULL uid, key_name or key (silently),
 *         a uid or key of another length, a key file that is missing or does
 *         not parse, an existing record without \p allow_replace, or a failed
 *         save (each with its line). No key file is ever created.
 */
VELQUORA_API uint32_t add_nonvolatile_based_key(const char *uid, const char *key_name,
                                                const char *key, const char *metadata,
                                                const bool is_private_key,
                                                const bool allow_replace);

/**
 * \brief add_nonvolatile_based_key(uid, "crk", key_hex, metadata, true,
 *        false): adds the uid's root key record, never replacing one.
 * \return as add_nonvolatile_based_key(); 1 for a NULL uid, silently.
 */
VELQUORA_API uint32_t add_crk(const char *uid, const char *key_hex, const char *metadata);

/**
 * \brief add_nonvolatile_based_key(uid, "tmp_client_session_key", key_hex,
 *        metadata, true, false): adds the uid's client session key record.
 * \return as add_nonvolatile_based_key(); 1 for a NULL uid, silently.
 */
VELQUORA_API uint32_t add_csk(const char *uid, const char *key_hex, const char *metadata);

/* ---- Deleting ----------------------------------------------------------- */

/**
 * \brief Removes the first record with handle text \p handle, looking in the
 *        volatile key tree, then key_contents_pub.xml, then
 *        key_contents_prv.xml; at most one record per call. A key file that
 *        is missing or does not parse is reported and passed over.
 * \return 0 removed (and the file saved); 1 when no place has it ("error:
 *         can't find key with handle <handle>") or the save failed. A NULL
 *         handle stops the process with a failed assertion.
 */
VELQUORA_API uint32_t delete_key_by_handle(const char *handle);

/**
 * \brief Removes the first record (uid, key_name), looking in the volatile
 *        key tree, then key_contents_prv.xml, then key_contents_pub.xml; at
 *        most one record per call.
 * \return 0 removed (and the file saved); 1 when no place has it (silently)
 *         or the save failed. A NULL argument stops the process with a failed
 *         assertion.
 */
VELQUORA_API uint32_t delete_key_by_key_type(const char *uid, const char *key_name);

/**
 * \brief delete_key_by_key_type(uid, "crk").
 * \return as delete_key_by_key_type(); 1 for a NULL uid.
 */
VELQUORA_API uint32_t delete_crk(const char *uid);

/* ---- Copying, reading out and re-pointing ------------------------------- */

/**
 * \brief Appends to key_contents_prv.xml a record (uid, copy_name, a new
 *        handle, the key text of the record (uid, key_name)), without
 *        metadata. The source record is not changed. No wait.
 * \return 0 copied; 1 for a NULL argument (silently), an empty uid, a key
 *         file that is missing or does not parse, an existing record (uid,
 *         copy_name), a missing source or one without key text, or a failed
 *         save (each with its line).
 */
VELQUORA_API uint32_t copy_private_key(const char *uid, const char *key_name,
                                       const char *copy_name);

/**
 * \brief Copies the hex key text of the record (uid, key_name) of
 *        key_contents_prv.xml, as stored, with its terminator into \p hex_key.
 *        Key material leaves the store in clear.
 * \param key_len in: capacity of hex_key in bytes, which must exceed the
 *                text's length; out, on success: the text's length.
 * \return 0 on success; 1 otherwise (each with its line), hex_key and
 *         *key_len then unchanged.
 */
VELQUORA_API uint32_t export_prv_key_in_clear_as_hex(const char *uid, const char *key_name,
                                                     char *hex_key, uint32_t *key_len);

/** \brief As export_prv_key_in_clear_as_hex(), from key_contents_pub.xml. */
VELQUORA_API uint32_t read_public_key_as_hex(const char *uid, const char *key_name,
                                             char *hex_key, uint32_t *key_len);

/**
 * \brief Gives the uid's "srk" record in key_contents_prv.xml the key text
 *        of the record with handle \p handle (in the same file, of any uid);
 *        everything else of the "srk" record stays.
 * \return 0 re-pointed; 1 when the file is missing or does not parse, there
 *         is no "srk" record for the uid or no record with the handle, the
 *         "srk" record has no key child, the source has no key text, or the
 *         save failed (each with its line; a NULL uid or handle shows as
 *         "(null)").
 */
VELQUORA_API uint32_t set_new_srk_key_data_for_uid(const char *uid, const char *handle);

#ifdef __cplusplus
}
#endif

#endif /* VELQUORA_KEY_MANAGEMENT_UTILS_H */
