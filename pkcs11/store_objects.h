// The PKCS#11 view of the key store: the uids of its records (one token
// each) and the key objects its records stand for. A scan keeps no key
// material: the EC public points it needs are computed during the scan and
// the private keys wiped; an operation reads its key again (read_key), which
// the module keeps while the key file stays unchanged (token.cpp,
// read_object_key). Everything here goes through the store's face
// (key_driver/store/store_records.h).
#ifndef VELQUORA_PKCS11_STORE_OBJECTS_H
#define VELQUORA_PKCS11_STORE_OBJECTS_H

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"

namespace velquora::pkcs11 {

enum class KeyKind {
  ec_private,            // a 64-hex "ecdsa_prv..." or "ecdh_prv..." record of the private file
  ec_public_of_private,  // the public key d·G of such a record
  ec_public,             // a 128-hex record of the public file, X || Y
  secret,                // any other 64-hex record of the private file, an HMAC-SHA-256 key
};

using store::KeyFileKind;

struct StoreObject {
  std::string uid;
  std::string key_name;
  std::string handle;  // the record's handle text, empty when it has none
  // The CKA_ID the record's metadata keeps (object_ids.h), when it keeps one.
  std::optional<std::vector<uint8_t>> id;
  KeyKind kind;
  KeyFileKind file;
  bool ecdsa;  // EC keys of an "ecdsa_prv" name sign; "ecdh_prv" ones derive
  std::array<uint8_t, ecc::kRawPublicKeyBytes> public_xy{};  // EC objects only
};

struct StoreScan {
  std::vector<std::string> uids;  // every uid of a record, once, in order of appearance
  std::vector<StoreObject> objects;
};

// Reads both key files of `store`. A file that is missing or cannot be read
// contributes nothing.
StoreScan scan_store(const store::Store& store);

// The bytes of the key of `object` as the store holds them now: 32 bytes for
// private and secret keys, 64 (X || Y) for stored public keys. False when
// the record (same file, uid, key name and handle) is gone or its key text
// no longer has the length of its kind; `out` may then hold part of a key,
// which the caller wipes with the rest of its scratch. With `read_from`, a
// key read comes with the stamp of the key file it was read from, taken
// before its bytes were read (store::read_record_key): its device, inode,
// size and modification and change times, the rest of it zero.
bool read_key(const store::Store& store, const StoreObject& object, uint8_t* out, std::size_t len,
              struct stat* read_from = nullptr);

// The stamp of the key file `file` of `store` now (store::stamp_key_file),
// its name resolved as the store resolves it, in the fields of `st` that a
// stamp has, the rest of it zero; false when it cannot be had (no such file,
// say).
bool key_file_status(const store::Store& store, KeyFileKind file, struct stat& st);

// How many records of both key files have the handle text `handle`; a file
// that is missing or cannot be read counts none.
std::size_t records_with_handle(const store::Store& store, const std::string& handle);

// Bytes of the key read_key reads for each kind (the private key's for
// ec_public_of_private).
std::size_t stored_key_bytes(KeyKind kind) noexcept;

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_STORE_OBJECTS_H
