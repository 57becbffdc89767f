/**
 * \file velquora_key_driver.h
 *
 * \brief Key driver: per-caller contexts, their key slots, HMAC-SHA-256 tags,
 *        ECDSA P-256 signatures over SHA-256, session key derivation and the
 *        KTS slot keys.
 *
 * Every operation reaches its context through \c context_buf, a byte buffer
 * owned by the caller and at least one pointer wide: key_lib_open() writes the
 * address of the new context into its first pointer-sized word, and every
 * later operation reads that word. The buffer may have any alignment.
 *
 * Threading: use one context from one thread at a time (key_lib_clear_keys()
 * and key_lib_close() included). Different contexts may be used from
 * different threads at once. Callers serialise their adds and deletes of
 * volatile keys.
 *
 * Diagnostics, where an operation prints any, are single lines on standard
 * output.
 */
#ifndef VELQUORA_KEY_DRIVER_H
#define VELQUORA_KEY_DRIVER_H

#include <stdbool.h>
#include <stdint.h>

#include "velquora_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Length in bytes of an HMAC-SHA-256 tag. */
#define KEY_LIBRARY_HMAC_TAG_LEN 32u
/** Length in bytes of the HMAC, session and private key slots. */
#define KEY_LIBRARY_SYMMETRIC_KEY_LEN 32u
/** Length in bytes of the public key slots (0x04 || X || Y). */
#define KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN 65u
/** Length in bytes of a raw public key argument (X || Y). */
#define KEY_LIBRARY_RAW_PUBLIC_KEY_LEN 64u
/** Length in bytes of an ECDSA signature (r || s). */
#define KEY_LIBRARY_SIGNATURE_LEN 64u
/** Longest power-on counter value, in bytes. */
#define KEY_LIBRARY_PWR_ON_AMTC0_MAX_LEN 6u

/** Result of every key driver operation. */
typedef enum {
  KeyLibrary_OK = 0,            /**< success */
  KeyLibrary_ERROR = 1,         /**< general failure; no operation returns it */
  KeyLibrary_BAD_PARAMETER = 2, /**< a required pointer is null, a text empty,
                                     a length out of range, or no uid */
  KeyLibrary_MEMORY = 3,        /**< a heap allocation failed */
  KeyLibrary_KEY_NOT_FOUND = 4, /**< no usable key in the store, or the key
                                     slot the operation needs is empty */
  KeyLibrary_INVALID_KEY = 5,   /**< a key has the wrong length */
  KeyLibrary_CRYPTO = 6         /**< a cryptographic primitive failed */
} KeyLibraryErrorCode;

/**
 * The per-caller context. Callers never allocate or change it; it is shown so
 * that its layout is part of the interface. A key slot is either NULL or
 * points to a library-owned buffer of the slot's fixed length holding one
 * whole key.
 */
struct KeyLibraryContext_struct {
  uint8_t *uid;                    /**< copy of the uid, NUL included */
  uint8_t pwr_on_amtc0[6];         /**< counter of the last session derivation */
  uint32_t pwr_on_amtc0_len;       /**< meaningful bytes of pwr_on_amtc0, 0..6 */
  uint8_t *hmac_root_key;          /**< 32 bytes */
  uint8_t *hmac_session_key;       /**< 32 bytes */
  uint8_t *ecdsa_signing_key;      /**< 32 bytes */
  uint8_t *ecdsa_verification_key; /**< 65 bytes, 0x04 || X || Y */
  uint8_t *ecdh_pub_key;           /**< 65 bytes, 0x04 || X || Y */
  uint32_t kts_slot;               /**< KTS slot the KTS keys belong to */
  uint8_t *kts_hmac_signing_key;   /**< 32 bytes */
  uint8_t *kts_ecdsa_signing_key;  /**< 32 bytes */
};
typedef struct KeyLibraryContext_struct *KeyLibraryContext;

/* ---- Context and lifecycle ------------------------------------------- */

/**
 * \brief Opens a context for \p uid and writes its address into the first
 *        pointer-sized word of \p context_buf.
 * \param uid               NUL-terminated, non-empty uid text; copied.
 * \param device_info_json  unused; may be NULL.
 * \param user_defined_data unused; may be NULL.
 * \param context_buf       caller buffer, at least one pointer wide.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER for a NULL or empty uid or
 *         a NULL buffer; KeyLibrary_MEMORY. On failure the buffer is unchanged.
 */
VELQUORA_API KeyLibraryErrorCode key_lib_open(const char *const uid,
                                              const char *const device_info_json,
                                              const uint8_t *const user_defined_data,
                                              uint8_t *context_buf);

/**
 * \brief Wipes and releases every key of the context and resets the counter
 *        and KTS slot state; the context stays open for the same uid.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER for a NULL buffer.
 */
VELQUORA_API KeyLibraryErrorCode key_lib_clear_keys(const uint8_t *context_buf);

/**
 * \brief Wipes and releases every key, the uid copy and the context. The
 *        buffer's word is left as it was and must not be used again before
 *        the next key_lib_open().
 * \return KeyLibrary_OK, also for a NULL buffer (which does nothing).
 */
VELQUORA_API KeyLibraryErrorCode key_lib_close(uint8_t *context_buf);

/**
 * \brief Installs a raw HMAC root key: the first 32 bytes of \p key.
 * \param key     raw key bytes (not text).
 * \param key_len at least 32.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER for NULL pointers;
 *         KeyLibrary_INVALID_KEY when key_len < 32 (an earlier key stays);
 *         KeyLibrary_MEMORY.
 */
VELQUORA_API KeyLibraryErrorCode set_hmac_root_signing_key(const uint8_t *context_buf,
                                                           const char *key,
                                                           uint32_t key_len);

/**
 * \brief Installs a raw HMAC session key: the first 32 bytes of \p key. The
 *        recorded power-on counter value is left as it is.
 * \return as set_hmac_root_signing_key().
 */
VELQUORA_API KeyLibraryErrorCode set_hmac_session_key(const uint8_t *context_buf,
                                                      const char *key,
                                                      uint32_t key_len);

/* ---- HMAC-SHA-256 ------------------------------------------------------ */

/**
 * \brief Computes HMAC-SHA-256 of \p msg_size bytes under \p key_len key bytes.
 *
 * Every pointer must be non-NULL: a NULL one stops the process with a failed
 * assertion. A msg_size of 0 or below is the empty message.
 * \param digest receives the 32-byte tag.
 * \return KeyLibrary_OK; KeyLibrary_CRYPTO when the HMAC engine fails (one
 *         line on standard output names the failing step).
 */
VELQUORA_API KeyLibraryErrorCode _sha256_hmac(const uint8_t *key, int key_len,
                                              const uint8_t *msg_buf, const int msg_size,
                                              uint8_t *digest);

/**
 * \brief Tag of \p msg_len bytes under the context's root key.
 * \param digest receives 32 bytes.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER for NULL pointers;
 *         KeyLibrary_KEY_NOT_FOUND when the slot is empty; KeyLibrary_CRYPTO.
 */
VELQUORA_API KeyLibraryErrorCode gen_root_sha256_hmac(const uint8_t *context_buf,
                                                      const uint8_t *msg_buf, uint32_t msg_len,
                                                      uint8_t *digest);

/** \brief As gen_root_sha256_hmac(), under the session key. */
VELQUORA_API KeyLibraryErrorCode gen_session_sha256_hmac(const uint8_t *context_buf,
                                                         const uint8_t *msg_buf, uint32_t msg_len,
                                                         uint8_t *digest);

/** \brief As gen_root_sha256_hmac(), under the KTS HMAC key. */
VELQUORA_API KeyLibraryErrorCode gen_kts_sha256_hmac(const uint8_t *context_buf,
                                                     const uint8_t *msg_buf, uint32_t msg_len,
                                                     uint8_t *digest);

/**
 * \brief Checks the 32-byte tag \p sig over \p msg under the root key, in
 *        constant time.
 * \param verified set to true when the tag matches, false otherwise; written
 *        only on KeyLibrary_OK.
 * \return KeyLibrary_OK (also for a mismatch); KeyLibrary_BAD_PARAMETER;
 *         KeyLibrary_KEY_NOT_FOUND; KeyLibrary_CRYPTO.
 */
VELQUORA_API VELQUORA_WARN_UNUSED_RESULT
KeyLibraryErrorCode verify_root_sha256_hmac(const uint8_t *context_buf,
                                            const uint8_t *msg, uint32_t msg_len,
                                            const uint8_t *sig, bool *verified);

/** \brief As verify_root_sha256_hmac(), under the session key. */
VELQUORA_API VELQUORA_WARN_UNUSED_RESULT
KeyLibraryErrorCode verify_session_sha256_hmac(const uint8_t *context_buf,
                                               const uint8_t *msg, uint32_t msg_len,
                                               const uint8_t *sig, bool *verified);

/* ---- Loading keys from the key store --------------------------------- */
/* Each loader fills one slot from the record of the context's uid under a
 * fixed key name. With force false a filled slot is kept; with force true the
 * key is read again. Results: KeyLibrary_OK, KeyLibrary_BAD_PARAMETER,
 * KeyLibrary_MEMORY, KeyLibrary_KEY_NOT_FOUND (no usable record; the slot is
 * wiped and emptied), KeyLibrary_INVALID_KEY (stored key too short; likewise). */

/** \brief Root key from the record "srk". */
VELQUORA_API KeyLibraryErrorCode set_srk_as_hmac_root_signing_key(const uint8_t *context_buf,
                                                                  bool force);
/** \brief Root key from the record "crk". */
VELQUORA_API KeyLibraryErrorCode set_crk_as_hmac_root_signing_key(const uint8_t *context_buf,
                                                                  bool force);
/** \brief Session key from the record "tmp_client_session_key". */
VELQUORA_API KeyLibraryErrorCode set_csk_as_hmac_session_signing_key(const uint8_t *context_buf,
                                                                     bool force);
/** \brief ECDSA private key from the record "ecdsa_prv". */
VELQUORA_API KeyLibraryErrorCode set_ecdsa_signing_key(const uint8_t *context_buf, bool force);
/** \brief ECDSA public key (X || Y) from the record "ECDSA_DS_PuK". */
VELQUORA_API KeyLibraryErrorCode set_ecdsa_verification_key(const uint8_t *context_buf,
                                                            bool force);

/* ---- ECDSA signatures --------------------------------------------------- */

/**
 * \brief Signs SHA-256 of \p msg_len bytes with the ECDSA signing key.
 * \param signature receives 64 bytes r || s.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER; KeyLibrary_KEY_NOT_FOUND;
 *         KeyLibrary_CRYPTO.
 */
VELQUORA_API KeyLibraryErrorCode generate_ecdsa_signature(const uint8_t *context_buf,
                                                          const uint8_t *msg_buf, uint32_t msg_len,
                                                          uint8_t *signature);

/** \brief As generate_ecdsa_signature(), with the KTS ECDSA signing key. */
VELQUORA_API KeyLibraryErrorCode generate_kts_ecdsa_signature(const uint8_t *context_buf,
                                                              const uint8_t *msg_buf,
                                                              uint32_t msg_len,
                                                              uint8_t *signature);

/**
 * \brief Verifies the 64-byte signature \p sig over SHA-256 of \p msg with the
 *        ECDSA verification key.
 * \param verified true for a valid signature; written only on KeyLibrary_OK.
 * \return KeyLibrary_OK; KeyLibrary_BAD_PARAMETER; KeyLibrary_KEY_NOT_FOUND;
 *         KeyLibrary_CRYPTO when the message's digest cannot be computed.
 */
VELQUORA_API VELQUORA_WARN_UNUSED_RESULT
KeyLibraryErrorCode verify_ecdsa_signature(const uint8_t *context_buf,
                                           const uint8_t *msg, uint32_t msg_len,
                                           const uint8_t *sig, bool *verified);

/* ---- Session key derivation -------------------------------------------- */

/**
 * \brief Session key = HMAC-SHA-256 of the counter value under the root key.
 * \param powerOnAmtc0     counter bytes.
 * \param powerOnAmtc0_len 1 to 6.
 * \param force            false keeps a session key derived from the same
 *                         counter value.
 */
VELQUORA_API KeyLibraryErrorCode derive_hmac_session_key(const uint8_t *context_buf,
                                                         const uint8_t *powerOnAmtc0,
                                                         uint32_t powerOnAmtc0_len, bool force);

/**
 * \brief Session key = HMAC-SHA-256 of the counter value under the ECDH
 *        secret of the uid's "ecdh_prv" key and the peer key.
 * \param ecdh_pub_key peer raw public key, 64 bytes X || Y.
 */
VELQUORA_API KeyLibraryErrorCode derive_ecdh_session_key(const uint8_t *context_buf,
                                                         const uint8_t *ecdh_pub_key,
                                                         const uint8_t *powerOnAmtc0,
                                                         uint32_t powerOnAmtc0_len, bool force);

/* ---- KTS slot keys ----------------------------------------------------- */

/**
 * \brief KTS ECDSA signing key from the record "ecdsa_prv_slot_<slot_id>".
 *
 * With \p force false a loaded key is kept, without reading the store, only
 * when kts_slot equals \p slot_id and the key was loaded for \p slot_id.
 */
VELQUORA_API KeyLibraryErrorCode set_kts_ecdsa_signing_key(const uint8_t *context_buf,
                                                           uint32_t slot_id, bool force);

/**
 * \brief KTS HMAC key = ECDH secret of "ecdh_prv_slot_<slot_id>" and the peer
 *        raw public key \p ecdh_pub_key (64 bytes X || Y).
 */
VELQUORA_API KeyLibraryErrorCode set_kts_hmac_signing_key(const uint8_t *context_buf,
                                                          uint32_t slot_id,
                                                          const uint8_t *ecdh_pub_key, bool force);

#ifdef __cplusplus
}
#endif

#endif /* VELQUORA_KEY_DRIVER_H */
