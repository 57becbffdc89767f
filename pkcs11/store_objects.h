// The PKCS#11 view of the key store: the uids of its records (one token
// each) and the key objects its records stand for. A scan keeps no key
// material: the EC public points it needs are computed during the scan and
// the private keys wiped; an operation reads its key again (read_key), which
// the module keeps while the key file stays unchanged (token.cpp,
// read_object_key). Everything here goes through the store's face
// (key_driver/store/store_records.h).
#ifndef VELQUORA_PKCS11_STORE_OBJECTS_H
#define VELQUORA_PKCS11_STORE_OBJECTS_H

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
  // The private key file as the scan read it, when it did, and what the
  // scan found it to be.
  std::optional<store::KeyFileDigest> private_file_read;
  store::FileState private_state = store::FileState::missing;
};

// The store in `directory` (none: the library's own default), from a copy
// of the module's setting that outlives the module's mutex.
inline store::Store store_in(const std::optional<std::string>& directory) {
  return {directory ? directory->c_str() : nullptr};
}

// Reads both key files of `store`. A file that is missing or cannot be read
// contributes nothing.
StoreScan scan_store(const store::Store& store);

// The bytes of the key of `object` as the store holds them now: 32 bytes for
// private and secret keys, 64 (X || Y) for stored public keys. False when
// the record (same file, uid, key name and handle) is gone or its key text
// no longer has the length of its kind; `out` may then hold part of a key,
// which the caller wipes with the rest of its scratch. With `read_from`, a
// key read comes with the stamp and digest of the key file bytes it was read
// from (store::read_record_key).
bool read_key(const store::Store& store, const StoreObject& object, uint8_t* out, std::size_t len,
              store::KeyFileDigest* read_from = nullptr);

// The record `object` stands for, as the scan saw it: what the store's
// reads and its delete-if-unchanged look for.
store::RecordView seen_record(const StoreObject& object);

// Bytes of the key read_key reads for each kind (the private key's for
// ec_public_of_private).
std::size_t stored_key_bytes(KeyKind kind) noexcept;

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_STORE_OBJECTS_H
