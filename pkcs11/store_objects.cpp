#include "pkcs11/store_objects.h"

#include <utility>

#include "base/key_names.h"
#include "base/wiped_bytes.h"
#include "pkcs11/object_ids.h"

namespace velquora::pkcs11 {
namespace {

// The module reads a record's fields as the first child of each name holds
// them, the key name wherever it is (store::FieldRule::first_child).
constexpr store::FieldRule kFieldRule = store::FieldRule::first_child;

// Keeps the first appearance: a uid found in several records, or in both files, is listed once.
void add_uid(std::vector<std::string>& uids, const std::string& uid) {
  for (const std::string& known : uids) {
    if (known == uid) return;
  }
  uids.push_back(uid);
}

void scan_private_record(const store::RecordKey& key, StoreObject base, StoreScan& scan) {
  if (!is_ec_key_name(base.key_name)) {
    // Any other record of 64 hex digits is an HMAC key, read when used.
    if (!key.has_length(ECC_P256_BYTES)) return;
    base.kind = KeyKind::secret;
    scan.objects.push_back(std::move(base));
    return;
  }
  WipedBytes<ECC_P256_BYTES> d;
  if (!key.read(d.b, sizeof d.b)) return;
  // A scalar outside [1, n-1] is no P-256 key: neither object is listed.
  if (!ecc::public_key_of(d.b, base.public_xy.data())) return;
  base.ecdsa = is_ecdsa_key_name(base.key_name);
  base.kind = KeyKind::ec_private;
  scan.objects.push_back(base);
  base.kind = KeyKind::ec_public_of_private;
  scan.objects.push_back(std::move(base));
}

void scan_public_record(const store::RecordKey& key, StoreObject base, StoreScan& scan) {
  if (!key.read(base.public_xy.data(), base.public_xy.size())) return;
  base.kind = KeyKind::ec_public;
  base.ecdsa = true;
  scan.objects.push_back(std::move(base));
}

bool scan_file(const store::Store& store, KeyFileKind file, StoreScan& scan,
               store::KeyFileDigest* read = nullptr) {
  return store::visit_records(
      store, file, kFieldRule, [&](const store::RecordView& record, const store::RecordKey& key) {
        if (!record.uid || record.uid->empty()) return;
        add_uid(scan.uids, *record.uid);
        if (!record.key_name) return;
        StoreObject base{*record.uid,
                         *record.key_name,
                         record.handle.value_or(""),
                         record.metadata ? id_of_metadata(*record.metadata) : std::nullopt,
                         KeyKind::secret,
                         file,
                         false,
                         {}};
        if (file == KeyFileKind::private_file) {
          scan_private_record(key, std::move(base), scan);
        } else {
          scan_public_record(key, std::move(base), scan);
        }
      },
      read);
}

}  // namespace

store::RecordView seen_record(const StoreObject& object) {
  store::RecordView seen;
  seen.file = object.file;
  seen.rule = kFieldRule;
  seen.uid = object.uid;
  seen.key_name = object.key_name;
  // A handle's text is never empty: an empty one is a record without.
  if (!object.handle.empty()) seen.handle = object.handle;
  return seen;
}

std::size_t stored_key_bytes(KeyKind kind) noexcept {
  return kind == KeyKind::ec_public ? static_cast<std::size_t>(ecc::kRawPublicKeyBytes)
                                    : static_cast<std::size_t>(ECC_P256_BYTES);
}

StoreScan scan_store(const store::Store& store) {
  StoreScan scan;
  store::KeyFileDigest read{};
  if (scan_file(store, KeyFileKind::private_file, scan, &read)) {
    scan.private_file_read = read;
    scan.private_state = store::FileState::ok;
  } else {
    // Rarely so: a look at why costs a parse only of a file that is there.
    scan.private_state = store::scan_key_file(store, KeyFileKind::private_file).state;
  }
  scan_file(store, KeyFileKind::public_file, scan);
  return scan;
}

bool read_key(const store::Store& store, const StoreObject& object, uint8_t* out, std::size_t len,
              store::KeyFileDigest* read_from) {
  if (len != stored_key_bytes(object.kind)) return false;
  return store::read_record_key(store, seen_record(object), out, len, nullptr, read_from);
}

}  // namespace velquora::pkcs11
