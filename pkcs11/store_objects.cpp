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

void scan_file(const store::Store& store, KeyFileKind file, StoreScan& scan) {
  store::visit_records(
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
      });
}

// The record an object stands for, as the scan saw it.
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

// A stamp in the fields of a status that it stands for, the rest zero.
struct stat status_of(const store::KeyFileStamp& stamp) noexcept {
  struct stat st {};
  st.st_dev = stamp.device;
  st.st_ino = stamp.inode;
  st.st_size = stamp.size;
  st.st_mtim = stamp.modified;
  st.st_ctim = stamp.changed;
  return st;
}

}  // namespace

std::size_t stored_key_bytes(KeyKind kind) noexcept {
  return kind == KeyKind::ec_public ? static_cast<std::size_t>(ecc::kRawPublicKeyBytes)
                                    : static_cast<std::size_t>(ECC_P256_BYTES);
}

StoreScan scan_store(const store::Store& store) {
  StoreScan scan;
  scan_file(store, KeyFileKind::private_file, scan);
  scan_file(store, KeyFileKind::public_file, scan);
  return scan;
}

std::size_t records_with_handle(const store::Store& store, const std::string& handle) {
  std::size_t n = 0;
  for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
    store::visit_records(store, file, kFieldRule,
                         [&](const store::RecordView& record, const store::RecordKey&) {
                           if (record.handle == handle) ++n;
                         });
  }
  return n;
}

bool read_key(const store::Store& store, const StoreObject& object, uint8_t* out, std::size_t len,
              struct stat* read_from) {
  if (len != stored_key_bytes(object.kind)) return false;
  store::KeyFileStamp stamp;
  if (!store::read_record_key(store, seen_record(object), out, len,
                              read_from != nullptr ? &stamp : nullptr)) {
    return false;
  }
  if (read_from != nullptr) *read_from = status_of(stamp);
  return true;
}

bool key_file_status(const store::Store& store, KeyFileKind file, struct stat& st) {
  const std::optional<store::KeyFileStamp> stamp = store::stamp_key_file(store, file);
  if (!stamp) return false;
  st = status_of(*stamp);
  return true;
}

}  // namespace velquora::pkcs11
