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
 * Threading: file access is serialised inside the library. Callers serialise
 * their adds and deletes of volatile keys.
 */
#ifndef VELQUORA_KEY_MANAGEMENT_UTILS_H
#define VELQUORA_KEY_MANAGEMENT_UTILS_H

#include <stdbool.h>
#include <stdint.h>

#ifndef VELQUORA_API
#define VELQUORA_API __attribute__((visibility("default")))
#endif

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

/**
 * \brief Adds a record of a handle and \p key_hex to the volatile key tree.
 * \param handle_out_buff receives the new handle.
 * \return 0 on success; 1 on failure.
 */
VELQUORA_API uint32_t add_volatile_key(const char *key_hex, char *handle_out_buff,
                                       unsigned int handle_out_buff_size);

/**
 * \brief Adds a full record (uid, key name, 64-character key, optional
 *        metadata) to the volatile key tree.
 * \return 0 on success; 1 on failure.
 */
VELQUORA_API uint32_t add_volatile_based_key(const char *uid, const char *key_name,
                                             const char *key, const char *metadata,
                                             char *handle_out_buff,
                                             unsigned int handle_out_buff_size);

/* ---- Persistent keys ---------------------------------------------------- */

/**
 * \brief Adds a record to the private (\p is_private_key) or public key file,
 *        or with \p allow_replace replaces the key and metadata of an existing
 *        record of the same uid and key name.
 * \return 0 added or replaced; 1 failure or refusal.
 */
VELQUORA_API uint32_t add_nonvolatile_based_key(const char *uid, const char *key_name,
                                                const char *key, const char *metadata,
                                                const bool is_private_key,
                                                const bool allow_replace);
/** \brief Adds the uid's "crk" record to the private key file. */
VELQUORA_API uint32_t add_crk(const char *uid, const char *key_hex, const char *metadata);
/** \brief Adds the uid's client session key record to the private key file. */
VELQUORA_API uint32_t add_csk(const char *uid, const char *key_hex, const char *metadata);

/* ---- Deleting ----------------------------------------------------------- */

/** \brief Removes the record with \p handle. \return 0 removed; 1 none found. */
VELQUORA_API uint32_t delete_key_by_handle(const char *handle);
/** \brief Removes the record (uid, key_name). \return 0 removed; 1 none found. */
VELQUORA_API uint32_t delete_key_by_key_type(const char *uid, const char *key_name);
/** \brief Removes the uid's "crk" record. \return 0 removed; 1 otherwise. */
VELQUORA_API uint32_t delete_crk(const char *uid);

/* ---- Copying, reading out and re-pointing ------------------------------- */

/** \brief Copies a private key record under \p copy_name with a new handle. */
VELQUORA_API uint32_t copy_private_key(const char *uid, const char *key_name,
                                       const char *copy_name);

/**
 * \brief Copies the hex key text of a private key record into \p hex_key.
 * \param key_len in: capacity of hex_key; out: as described by the operation.
 */
VELQUORA_API uint32_t export_prv_key_in_clear_as_hex(const char *uid, const char *key_name,
                                                     char *hex_key, uint32_t *key_len);

/** \brief As export_prv_key_in_clear_as_hex(), from the public key file. */
VELQUORA_API uint32_t read_public_key_as_hex(const char *uid, const char *key_name,
                                             char *hex_key, uint32_t *key_len);

/** \brief Gives the uid's "srk" record the key text of the record \p handle. */
VELQUORA_API uint32_t set_new_srk_key_data_for_uid(const char *uid, const char *handle);

#ifdef __cplusplus
}
#endif

#endif /* VELQUORA_KEY_MANAGEMENT_UTILS_H */
