#include "pkcs11/token.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/hex_encode.h"
#include "ecc.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/digest_operation.h"
#include "pkcs11/sessions.h"
#include "pkcs11/store_diagnostics.h"

namespace velquora::pkcs11 {
namespace {

constexpr char kManufacturer[] = "velquora";
constexpr char kLibraryDescription[] = "velquora key store";

// The mechanisms of the module, in the order C_GetMechanismList lists them.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_ECDSA,        CKM_ECDSA_SHA1,  CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,   CKM_ECDSA_SHA384,
    CKM_ECDSA_SHA512, CKM_SHA256_HMAC, CKM_SHA_1,        CKM_SHA224,         CKM_SHA256,
    CKM_SHA384,       CKM_SHA512,      CKM_ECDH1_DERIVE, CKM_EC_KEY_PAIR_GEN};

bool is_listed_mechanism(CK_MECHANISM_TYPE type) noexcept {
  return std::find(std::begin(kMechanisms), std::end(kMechanisms), type) != std::end(kMechanisms);
}

// Fills a blank-padded PKCS#11 text field.
template <std::size_t N>
void set_text(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Bytes of SHA-256 of the uid that make a token's serial number.
constexpr std::size_t kSerialBytes = 8;

// Token serial numbers: the first kSerialBytes bytes of SHA-256 of the uid,
// in hex.
std::string serial_of(const std::string& uid) {
  uint8_t digest[32];
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr || mbedtls_md(sha256, reinterpret_cast<const unsigned char*>(uid.data()),
                                      uid.size(), digest) != 0) {
    return std::string(2 * kSerialBytes, '0');
  }
  char serial[2 * kSerialBytes];
  encode_hex(digest, kSerialBytes, serial);
  return std::string(serial, sizeof serial);
}

// The size-query convention of the lists: a null list asks for the count, a
// short one gets CKR_BUFFER_TOO_SMALL and the count.
template <typename T>
CK_RV copy_list(const std::vector<T>& items, T* list, CK_ULONG* count) {
  const CK_ULONG have = *count;
  *count = static_cast<CK_ULONG>(items.size());
  if (list == nullptr) return CKR_OK;
  if (have < items.size()) return CKR_BUFFER_TOO_SMALL;
  std::copy(items.begin(), items.end(), list);
  return CKR_OK;
}

std::string identity_of(const StoreObject& o) {
  std::string id = o.uid;
  for (const std::string* part : {&o.key_name, &o.handle}) {
    id.push_back('\0');
    id += *part;
  }
  id.push_back(static_cast<char>('0' + static_cast<int>(o.kind)));
  id.push_back(static_cast<char>('0' + static_cast<int>(o.file)));
  return id;
}

template <typename Object>
CK_RV fill_attributes(const Object* object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attribute = tmpl[i];
    const AttributeValue value = attribute_of(*object, attribute.type);
    if (value.state != AttributeState::present) {
      attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = value.state == AttributeState::sensitive ? CKR_ATTRIBUTE_SENSITIVE
                                                    : CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (attribute.pValue != nullptr) {
      if (attribute.ulValueLen < value.bytes.size()) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
        continue;
      }
      std::copy(value.bytes.begin(), value.bytes.end(), static_cast<uint8_t*>(attribute.pValue));
    }
    attribute.ulValueLen = static_cast<CK_ULONG>(value.bytes.size());
  }
  return rv;
}

}  // namespace

// ---- Rescans and object handles -----------------------------------------------

ScanTicket start_scan(ModuleState& m) { return {++m.scans_started, m.directory}; }

void take_scan(ModuleState& m, const ScanTicket& ticket, StoreScan scan) {
  if (ticket.number <= m.scan_taken) return;  // a later scan, or a write, came first
  m.scan_taken = ticket.number;
  m.private_file_at_scan.reset();
  if (scan.private_file_read) m.private_file_at_scan = mark_of(*scan.private_file_read);
  m.private_file_state = scan.private_state;
  m.present_uids.clear();
  for (const std::string& uid : scan.uids) {
    m.present_uids.insert(uid);
    if (std::find(m.slot_uids.begin(), m.slot_uids.end(), uid) == m.slot_uids.end()) {
      m.slot_uids.push_back(uid);
    }
  }
  m.objects.clear();
  for (StoreObject& object : scan.objects) {
    auto [it, fresh] = m.handle_of_identity.try_emplace(identity_of(object), m.next_object);
    if (fresh) ++m.next_object;
    m.destroyed_with_record.erase(it->second);  // it is back
    m.objects.insert_or_assign(it->second, std::move(object));
  }
  // The keys kept for objects the store no longer has go now.
  for (auto it = m.kept_keys.begin(); it != m.kept_keys.end();) {
    it = m.objects.count(it->first) == 0 ? m.kept_keys.erase(it) : std::next(it);
  }
}

bool rescan(Held& held) {
  const ScanTicket ticket = start_scan(held.state());
  StoreScan scan;
  if (!held.unlocked([&] { scan = scan_store(ticket.store()); })) return false;
  take_scan(held.state(), ticket, std::move(scan));
  return true;
}

CK_OBJECT_HANDLE add_object(ModuleState& m, StoreObject object) {
  m.scan_taken = m.scans_started;
  if (std::find(m.slot_uids.begin(), m.slot_uids.end(), object.uid) == m.slot_uids.end()) {
    m.slot_uids.push_back(object.uid);
  }
  m.present_uids.insert(object.uid);
  auto [it, fresh] = m.handle_of_identity.try_emplace(identity_of(object), m.next_object);
  if (fresh) ++m.next_object;
  m.destroyed_with_record.erase(it->second);
  m.objects.insert_or_assign(it->second, std::move(object));
  return it->second;
}

void remove_record_objects(ModuleState& m, const StoreObject& record,
                           CK_OBJECT_HANDLE destroyed) {
  m.scan_taken = m.scans_started;
  for (auto it = m.objects.begin(); it != m.objects.end();) {
    const StoreObject& o = it->second;
    if (o.uid == record.uid && o.key_name == record.key_name && o.handle == record.handle &&
        o.file == record.file) {
      m.kept_keys.erase(it->first);
      if (destroyed != CK_INVALID_HANDLE && it->first != destroyed) {
        m.destroyed_with_record.insert(it->first);
      }
      it = m.objects.erase(it);
    } else {
      ++it;
    }
  }
}

const std::string* uid_of_slot(const ModuleState& m, CK_SLOT_ID slot) {
  if (slot < kFirstSlot || slot - kFirstSlot >= m.slot_uids.size()) return nullptr;
  return &m.slot_uids[slot - kFirstSlot];
}

const std::string& uid_of_session(const ModuleState& m, const Session& session) {
  return m.slot_uids[session.slot - kFirstSlot];
}

const StoreObject* object_of(const ModuleState& m, const Session& session,
                             CK_OBJECT_HANDLE handle) {
  const auto it = m.objects.find(handle);
  if (it == m.objects.end() || it->second.uid != uid_of_session(m, session)) return nullptr;
  return &it->second;
}

SessionSecret* secret_of(ModuleState& m, const Session& session, CK_OBJECT_HANDLE handle) {
  const auto it = m.secrets.find(handle);
  if (it == m.secrets.end() || it->second->slot != session.slot) return nullptr;
  return it->second.get();
}

// ---- Kept keys -------------------------------------------------------------------

KeyFetch key_fetch(const ModuleState& m, CK_OBJECT_HANDLE handle, const StoreObject& object) {
  KeyFetch fetch{m.directory, object, nullptr};
  const auto kept = m.kept_keys.find(handle);
  if (kept != m.kept_keys.end()) {
    fetch.kept = std::make_unique<KeptKey>();
    fetch.kept->file = kept->second->file;
    std::memcpy(fetch.kept->bytes.b, kept->second->bytes.b, sizeof fetch.kept->bytes.b);
    fetch.kept->len = kept->second->len;
  }
  return fetch;
}

// Keys are kept while sessions are open, for objects the tables still have.
void keep_fetched(ModuleState& m, CK_OBJECT_HANDLE handle, KeyFetch& fetch) {
  if (!fetch.kept) {
    m.kept_keys.erase(handle);
    return;
  }
  if (m.sessions.empty() || m.objects.count(handle) == 0) return;
  m.kept_keys.insert_or_assign(handle, std::move(fetch.kept));
}

// ---- The library, slots and tokens -------------------------------------------

CK_RV library_info(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
  set_text(info->manufacturerID, kManufacturer);
  set_text(info->libraryDescription, kLibraryDescription);
  info->libraryVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
  return CKR_OK;
}

// A slot whose uid has no record left keeps its number, without a token;
// `token_present` false lists those slots too.
CK_RV slot_list(Held& held, CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (!rescan(held)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const ModuleState& m = held.state();
  std::vector<CK_SLOT_ID> slots;
  for (std::size_t i = 0; i < m.slot_uids.size(); ++i) {
    if (token_present == CK_FALSE || m.present_uids.count(m.slot_uids[i]) != 0) {
      slots.push_back(kFirstSlot + i);
    }
  }
  return copy_list(slots, list, count);
}

CK_RV slot_info(const ModuleState& m, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const std::string* uid = uid_of_slot(m, slot);
  if (uid == nullptr) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  set_text(info->slotDescription, std::string(kLibraryDescription) + " " + *uid);
  set_text(info->manufacturerID, kManufacturer);
  info->flags = m.present_uids.count(*uid) != 0 ? CKF_TOKEN_PRESENT : 0;
  info->hardwareVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
  info->firmwareVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
  return CKR_OK;
}

CK_RV token_info(const ModuleState& m, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const std::string* uid = uid_of_slot(m, slot);
  if (uid == nullptr) return CKR_SLOT_ID_INVALID;
  if (m.present_uids.count(*uid) == 0) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  set_text(info->label, *uid);
  set_text(info->manufacturerID, kManufacturer);
  set_text(info->model, std::string(token_model(m.private_file_state)));
  set_text(info->serialNumber, serial_of(*uid));
  set_text(info->utcTime, "");
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessions_of_slot(m, slot, false);
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = sessions_of_slot(m, slot, true);
  info->ulMaxPinLen = 255;
  info->ulMinPinLen = 0;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
  info->firmwareVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
  return CKR_OK;
}

CK_RV mechanism_list(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                     CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
  const std::vector<CK_MECHANISM_TYPE> mechanisms(std::begin(kMechanisms), std::end(kMechanisms));
  return copy_list(mechanisms, list, count);
}

CK_RV mechanism_info(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                     CK_MECHANISM_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
  if (!is_listed_mechanism(type)) return CKR_MECHANISM_INVALID;
  if (type == CKM_SHA256_HMAC) {
    *info = {32, 32, CKF_SIGN | CKF_VERIFY};  // key sizes in bytes
  } else if (is_digest_mechanism(type)) {
    *info = {0, 0, CKF_DIGEST};  // no key
  } else if (type == CKM_ECDH1_DERIVE) {
    *info = {256, 256, CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
  } else if (type == CKM_EC_KEY_PAIR_GEN) {
    *info = {256, 256, CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
  } else {
    *info = {256, 256, CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
  }
  return CKR_OK;
}

// ---- Objects -------------------------------------------------------------------

CK_RV attribute_values(ModuleState& m, const Session& session, CK_OBJECT_HANDLE object_handle,
                       CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  if (const SessionSecret* secret = secret_of(m, session, object_handle)) {
    return fill_attributes(secret, tmpl, count);
  }
  const StoreObject* object = object_of(m, session, object_handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return fill_attributes(object, tmpl, count);
}

// A session object just goes. A token object's record is deleted only as
// the scan saw it: the same uid, key name and handle in the same file,
// looked for and deleted under one exclusive lock of the store, so that a
// record another writer put under a handle freed meanwhile stays. An EC
// private key and its public key object are one record, so both go.
CK_RV destroy_object(Held& held, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle) {
  ModuleState& m = held.state();
  const Session& session = m.sessions.at(handle);
  if (secret_of(m, session, object_handle) != nullptr) {
    m.secrets.erase(object_handle);
    return CKR_OK;
  }
  const StoreObject* found = object_of(m, session, object_handle);
  if (found == nullptr) {
    if ((session.flags & CKF_RW_SESSION) != 0 && m.destroyed_with_record.erase(object_handle) != 0) {
      return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if ((session.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  if (found->handle.empty()) return CKR_ACTION_PROHIBITED;
  const StoreObject object = *found;
  const std::optional<std::string> directory = m.directory;
  store::DeleteResult deleted = store::DeleteResult::not_saved;
  if (!held.unlocked([&] {
        deleted = store::delete_record_if_same(store_in(directory), seen_record(object),
                                               "C_DestroyObject");
      })) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  switch (deleted) {
    case store::DeleteResult::deleted:
      remove_record_objects(held.state(), object, object_handle);
      return CKR_OK;
    case store::DeleteResult::gone_or_changed:
      // Another writer took the record first: the object is no more.
      remove_record_objects(held.state(), object, CK_INVALID_HANDLE);
      return CKR_OBJECT_HANDLE_INVALID;
    default:
      return CKR_DEVICE_ERROR;
  }
}

}  // namespace velquora::pkcs11
