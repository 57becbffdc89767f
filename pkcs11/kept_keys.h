// The key bytes an operation read for an object, kept for the next one,
// and how the module tells that a key file still holds what it read, both
// without the module's mutex.
//
// Reading a key means parsing its key file; telling whether the file
// changed costs a look at its status, or, while that cannot tell, a read
// of its bytes. A file's times come from a clock that advances in ticks,
// and some filesystems keep them to the second or to two seconds: a change
// within the tick of the file's last change could leave size, times and
// inode as they were. A status taken once the file had stood unchanged
// for kSettledNanoseconds proves, while it stays equal, that the file did
// not change; a status taken earlier proves nothing, and the file's bytes
// are compared instead (their SHA-256 against the one of the bytes read).
#ifndef VELQUORA_PKCS11_KEPT_KEYS_H
#define VELQUORA_PKCS11_KEPT_KEYS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/wiped_bytes.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/store_objects.h"

namespace velquora::pkcs11 {

// How long a key file must have stood unchanged before an equal status
// proves it unchanged.
inline constexpr long long kSettledNanoseconds = 3'000'000'000;

// A key file as a reader read it.
struct FileMark {
  store::KeyFileStamp stamp;       // of the file read, taken before its bytes were
  std::array<uint8_t, 32> sha256;  // of the bytes read
  bool settled = false;            // the file had settled when `stamp` was taken
};

// Whether the key file `file` of `store` still holds what `mark` was taken
// of. On true, `mark` may have been brought up to date (a later status of
// the same bytes).
bool still_current(const store::Store& store, KeyFileKind file, FileMark& mark);

// The mark of a file read just now.
FileMark mark_of(const store::KeyFileDigest& read) noexcept;

struct KeptKey {
  FileMark file;
  WipedBytes<ecc::kRawPublicKeyBytes> bytes;
  std::size_t len = 0;
};

// What an operation needs to get an object's key with the module's mutex
// released, copied out of the tables while it was held.
struct KeyFetch {
  std::optional<std::string> directory;
  StoreObject object;
  // In: a copy of the object's kept key, if any. Out: what to keep for the
  // object now, null for nothing (the key could not be read).
  std::unique_ptr<KeptKey> kept;

  store::Store store() const { return store_in(directory); }
};

// The key bytes of fetch.object into `out`, exactly `len` bytes: the kept
// ones while the key file still holds them, else as the store holds them
// now (read_key). False when the store no longer has the key.
bool fetch_key(KeyFetch& fetch, uint8_t* out, std::size_t len);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_KEPT_KEYS_H
