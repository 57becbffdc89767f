// Handle allocation over the whole key store: both key files and the
// volatile key tree.
#ifndef VELQUORA_KEY_HANDLE_H
#define VELQUORA_KEY_HANDLE_H

#include <cstdint>

#include "key_driver/store/key_file.h"

namespace velquora::store {

// Size of the buffer that the persistent writers allocate handles into.
inline constexpr uint32_t kHandleBufferSize = 128;

// A handle's text as the allocation writes it, terminated.
struct HandleText {
  char text[kHandleBufferSize] = {};
};

// A key file that the allocation's caller parsed under the store lock it
// still holds, and has not changed since: `doc` is the tree of the file
// `name`. Under the lock the file cannot change either, so the allocation
// counts this tree instead of parsing the file again, with the same result.
struct ParsedKeyFile {
  const char* name = nullptr;
  const xmlDoc* doc = nullptr;
};

// Writes the next handle of the store into `handle_out_buff`: one more than
// the highest handle of the records that are direct children of the root
// element of the store's key_contents_pub.xml, of key_contents_prv.xml and of the
// volatile key tree (created here if need be), modulo 2^32, as "%i" text.
// Handle texts are read as atoi does, saturating at the signed 32-bit limits;
// key files that are missing, no regular file or not well-formed are passed
// over; one that exists but cannot be read (an I/O or permission error, a file
// over the size limit) fails the allocation, since it may hold any handle. The allocation reserves
// nothing. Runs while the caller holds the store lock (the reference is the
// proof), so that no key file is saved meanwhile. A key file the caller has
// already parsed is given as `parsed` (both files, by a caller that parsed
// both: `parsed` and `other`) and not parsed again.
//
// Returns ok with the text, its terminator and zeros up to
// `handle_out_buff_size`; failed after printing "error: size of output buffer for
// handle is not large enough" when the text and its terminator do not fit,
// the buffer then untouched. A null `handle_out_buff` stops the process with
// a failed assertion.
StoreResult get_new_key_handle(const Store& store, char* handle_out_buff,
                               const uint32_t handle_out_buff_size, const StoreLock& held,
                               ParsedKeyFile parsed = {}, ParsedKeyFile other = {});

// The value of a handle text as the allocation counts it: leading white
// space and one sign accepted, reading up to the first non-digit, 0 without
// digits, saturated at the signed 32-bit limits.
int32_t handle_value(const char* text) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_KEY_HANDLE_H
