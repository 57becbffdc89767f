// The key store's own words, shared by its internals and by the face its
// clients use (store_records.h): where a store's key files are, what an
// operation comes to, what reading a key file came to, and the fields of a
// new record. Nothing here depends on how the files are parsed.
#ifndef VELQUORA_STORE_H
#define VELQUORA_STORE_H

#include <cstddef>
#include <cstdint>

namespace velquora::store {

// The two key files, resolved against the store's directory at each
// operation.
inline constexpr char kPrivateKeyFile[] = "key_contents_prv.xml";
inline constexpr char kPublicKeyFile[] = "key_contents_pub.xml";

// The sizes the adders require: a uid of 32 characters and key text of 64.
inline constexpr std::size_t kUidLength = 32;
inline constexpr std::size_t kKeyTextLength = 64;

// Where a store's key files are: the directory `directory`, or the
// process's current working directory when that is null, which is what every
// exported function uses. Key file names are resolved against it at each
// operation.
struct Store {
  const char* directory = nullptr;
};

// The outcome of a store operation inside the library; the exported
// functions turn it into their 0 (ok) or 1 (failed).
enum class StoreResult { ok, failed };

constexpr uint32_t to_code(StoreResult result) noexcept {
  return result == StoreResult::ok ? 0u : 1u;
}
constexpr StoreResult ok_if(bool ok) noexcept { return ok ? StoreResult::ok : StoreResult::failed; }

// What reading a key file came to. A file that is missing, that is no
// regular file, or that is not well-formed XML holds no records; one that
// exists but cannot be read (an I/O or permission error, a file over the
// size limit) is unknown: it may hold any record and any handle, so an
// operation that must count its records cannot go on.
enum class FileState { ok, missing, not_readable, not_regular, unparsable };

// The fields of a new record; null metadata, and empty metadata, leave the
// metadata child out.
struct NewRecord {
  const char* uid;
  const char* key_name;
  const char* key;
  const char* metadata;
};

}  // namespace velquora::store

#endif  // VELQUORA_STORE_H
