#include "store_objects.h"

#include <cstring>
#include <string_view>

#include "key_driver/store/hex_text.h"
#include "key_driver/store/key_record.h"
#include "base/wiped_bytes.h"

namespace velquora::pkcs11 {
namespace {

constexpr std::size_t kScalarHex = 2 * ECC_P256_BYTES;
constexpr std::size_t kPointHex = 2 * ecc::kRawPublicKeyBytes;
constexpr std::string_view kEcdsaPrefix = "ecdsa_prv";
constexpr std::string_view kEcdhPrefix = "ecdh_prv";

const char* file_name(KeyFileKind file) noexcept {
  return file == KeyFileKind::private_file ? store::kPrivateKeyFile : store::kPublicKeyFile;
}

const char* as_chars(const xmlChar* text) noexcept { return reinterpret_cast<const char*>(text); }

// The text of the first `name` child of `record`; null when there is none.
const char* field_text(xmlNode& record, const xmlChar* name) noexcept {
  const xmlNode* field = store::first_child_named(&record, name);
  return field == nullptr ? nullptr : as_chars(store::element_text(field));
}

// The record's hex key text when it is strict hex of `len` digits, else null.
const char* key_text_of_length(xmlNode& record, std::size_t len) noexcept {
  const char* text = as_chars(store::getRawKeyFromNode(&record));
  if (text == nullptr || std::strlen(text) != len || !store::is_strict_hex(text, len)) {
    return nullptr;
  }
  return text;
}

void add_uid(std::vector<std::string>& uids, const std::string& uid) {
  for (const std::string& known : uids) {
    if (known == uid) return;
  }
  uids.push_back(uid);
}

void scan_private_record(xmlNode& record, StoreObject base, StoreScan& scan) {
  const char* key_text = key_text_of_length(record, kScalarHex);
  if (key_text == nullptr) return;
  const std::string_view name = base.key_name;
  const bool ecdsa = name.starts_with(kEcdsaPrefix);
  if (!ecdsa && !name.starts_with(kEcdhPrefix)) {
    base.kind = KeyKind::secret;
    scan.objects.push_back(std::move(base));
    return;
  }
  WipedBytes<ECC_P256_BYTES> d;
  store::parse_fixed_length(d.b, key_text, sizeof d.b);
  // A scalar outside [1, n-1] is no P-256 key: neither object is listed.
  if (!ecc::public_key_of(d.b, base.public_xy.data())) return;
  base.ecdsa = ecdsa;
  base.kind = KeyKind::ec_private;
  scan.objects.push_back(base);
  base.kind = KeyKind::ec_public_of_private;
  scan.objects.push_back(std::move(base));
}

void scan_public_record(xmlNode& record, StoreObject base, StoreScan& scan) {
  const char* key_text = key_text_of_length(record, kPointHex);
  if (key_text == nullptr) return;
  store::parse_fixed_length(base.public_xy.data(), key_text, base.public_xy.size());
  base.kind = KeyKind::ec_public;
  base.ecdsa = true;
  scan.objects.push_back(std::move(base));
}

void scan_file(const store::Store& store, KeyFileKind file, StoreScan& scan) {
  store::with_key_file(store, file_name(file), [&](xmlNode& root) {
    store::walk_records(&root, [&](xmlNode& record) {
      const char* uid = field_text(record, XML_NodeName_UID);
      if (uid == nullptr || *uid == '\0') return false;
      add_uid(scan.uids, uid);
      const char* key_name = field_text(record, XML_NodeName_key_Name);
      if (key_name == nullptr) return false;
      const char* handle = field_text(record, XML_NodeName_Handle);
      StoreObject base{uid,   key_name, handle == nullptr ? "" : handle, KeyKind::secret, file,
                       false, {}};
      if (file == KeyFileKind::private_file) {
        scan_private_record(record, std::move(base), scan);
      } else {
        scan_public_record(record, std::move(base), scan);
      }
      return false;  // visit every record
    });
    return true;
  });
}

bool same_text(const char* text, const std::string& expected) noexcept {
  return (text == nullptr ? std::string_view() : std::string_view(text)) == expected;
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
  for (const char* name : {store::kPrivateKeyFile, store::kPublicKeyFile}) {
    store::with_key_file(store, name, [&](xmlNode& root) {
      store::walk_records(&root, [&](xmlNode& record) {
        const char* text = field_text(record, XML_NodeName_Handle);
        if (text != nullptr && handle == text) ++n;
        return false;  // visit every record
      });
      return true;
    });
  }
  return n;
}

bool read_key(const store::Store& store, const StoreObject& object, uint8_t* out, std::size_t len,
              struct stat* read_from) {
  if (len != stored_key_bytes(object.kind)) return false;
  const auto search = [&](xmlNode& root) {
    xmlNode* record = store::walk_records(&root, [&](xmlNode& candidate) {
      return field_text(candidate, XML_NodeName_UID) != nullptr &&
             same_text(field_text(candidate, XML_NodeName_UID), object.uid) &&
             field_text(candidate, XML_NodeName_key_Name) != nullptr &&
             same_text(field_text(candidate, XML_NodeName_key_Name), object.key_name) &&
             same_text(field_text(candidate, XML_NodeName_Handle), object.handle);
    });
    if (record == nullptr) return false;
    const char* key_text = key_text_of_length(*record, 2 * len);
    if (key_text == nullptr) return false;
    store::parse_fixed_length(out, key_text, len);
    return true;
  };
  const store::Read<bool> read =
      store::with_key_file(store, file_name(object.file), search, read_from);
  return read.state == store::FileRead::searched && read.value;
}

bool key_file_status(const store::Store& store, KeyFileKind file, struct stat& st) {
  // The name as the store resolves it: in the store's directory, or in the
  // working directory when it has none; stat() follows its links.
  std::string path;
  if (store.directory != nullptr) {
    path = store.directory;
    if (!path.empty() && path.back() != '/') path += '/';
  }
  path += file_name(file);
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace velquora::pkcs11
