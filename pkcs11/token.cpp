#include "pkcs11/token.h"

#include <mbedtls/md.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "base/hex_encode.h"
#include "ecc.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/sessions.h"
#include "pkcs11/store_diagnostics.h"

namespace velquora::pkcs11 {
namespace {

constexpr char kManufacturer[] = "velquora";
constexpr char kLibraryDescription[] = "velquora key store";

// The mechanisms of the module, in the order C_GetMechanismList lists them.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_SHA256_HMAC,
                                             CKM_ECDH1_DERIVE, CKM_EC_KEY_PAIR_GEN};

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

// How long a key file must have stood unchanged before a key read from it
// is kept, or a scan's reading of it trusted later. A file's times come from
// a clock that advances in ticks, and some filesystems keep them to the
// second or to two seconds: a change within the tick of the file's last
// change, or in the same two seconds, could leave size, times and inode as
// they were. Once the file is older than that, any later change gives it a
// later time.
constexpr long long kSettledNanoseconds = 3'000'000'000;

bool same_status(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

long long nanoseconds(const struct timespec& t) noexcept {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether the file of status `st` last changed kSettledNanoseconds or more
// ago (a time in the future, after the clock was set back, is not).
bool settled(const struct stat& st) noexcept {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const long long latest = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
  return nanoseconds(now) - latest >= kSettledNanoseconds;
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

// The private key file's status is taken before the scan reads the file,
// and kept only when the file had settled by then: any change after that
// point gives the file another status, so a status still equal later means
// the scan read the file as it is then.
void rescan(ModuleState& m) {
  struct stat before {};
  const bool trusted =
      key_file_status(m.store(), KeyFileKind::private_file, before) && settled(before);
  StoreScan scan = scan_store(m.store());
  m.private_file_at_scan.reset();
  if (trusted) m.private_file_at_scan = before;
  m.private_file_state = private_file_state(m.store());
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
    m.objects.insert_or_assign(it->second, std::move(object));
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

// Reading a key means parsing the key file, so the bytes read are kept for
// the object with the status of the file they came from, and serve again
// while the file's name still leads to a file of that status: the same
// device, inode, size, modification and change times. Any change of the
// file, a save renaming a new one over it or a write in place, ends that,
// and the key is read afresh. Bytes from a file changed less than
// kSettledNanoseconds before are not kept.
bool read_object_key(ModuleState& m, CK_OBJECT_HANDLE handle, const StoreObject& object,
                     uint8_t* out, std::size_t len) {
  const auto kept = m.kept_keys.find(handle);
  if (kept != m.kept_keys.end()) {
    struct stat now {};
    if (kept->second->len == len && key_file_status(m.store(), object.file, now) &&
        same_status(now, kept->second->file)) {
      std::memcpy(out, kept->second->bytes.b, len);
      return true;
    }
    m.kept_keys.erase(kept);
  }
  struct stat read_from {};
  if (!read_key(m.store(), object, out, len, &read_from)) return false;
  if (len <= sizeof(KeptKey::bytes) && settled(read_from)) {
    try {
      auto keep = std::make_unique<KeptKey>();
      keep->file = read_from;
      std::memcpy(keep->bytes.b, out, len);
      keep->len = len;
      m.kept_keys.insert_or_assign(handle, std::move(keep));
    } catch (const std::bad_alloc&) {
      // Not kept: the next operation reads the key again.
    }
  }
  return true;
}

// By the same status comparison as the kept keys.
bool unchanged_since_scan(const ModuleState& m, const StoreObject& object) {
  if (object.file != KeyFileKind::private_file || !m.private_file_at_scan) return false;
  struct stat now {};
  return key_file_status(m.store(), object.file, now) && same_status(now, *m.private_file_at_scan);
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
CK_RV slot_list(ModuleState& m, CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  rescan(m);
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
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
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

// A session object just goes. A token object's record is deleted by its
// handle, the object's CKA_ID: an EC private key and its public key object
// are one record, so both go. A handle that is not the store's only record
// of that handle is refused, since the deletion might take another record.
CK_RV destroy_object(ModuleState& m, const Session& session, CK_OBJECT_HANDLE object_handle) {
  if (secret_of(m, session, object_handle) != nullptr) {
    m.secrets.erase(object_handle);
    return CKR_OK;
  }
  rescan(m);
  const StoreObject* object = object_of(m, session, object_handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if ((session.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  const std::string record_handle = object->handle;
  if (record_handle.empty() || records_with_handle(m.store(), record_handle) != 1) {
    return CKR_ACTION_PROHIBITED;
  }
  const store::StoreResult deleted = store::delete_record_by_handle(m.store(), record_handle.c_str());
  rescan(m);
  return deleted == store::StoreResult::ok ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---- Random numbers --------------------------------------------------------------

// CKF_RNG is not set: clients get the code that says so, and treat it as
// "not available".
CK_RV no_rng(CK_BYTE_PTR bytes, CK_ULONG len) {
  if (bytes == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  return CKR_RANDOM_NO_RNG;
}

}  // namespace velquora::pkcs11
