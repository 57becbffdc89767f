// The module's entry points: C_GetFunctionList and the function list behind
// it. Every entry point is a thin shell that takes the module's one mutex,
// checks its arguments, then the session, slot or object it needs, and
// calls a helper; no exception leaves it (an allocation failure is
// CKR_HOST_MEMORY).
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "key_driver/store/add_key.h"
#include "key_driver/store/delete_key.h"
#include "ecc.h"
#include "module_config.h"
#include "object_attributes.h"
#include "ecc/p256_point.h"
#include "pkcs11_api.h"
#include "key_driver/store/record_edit.h"
#include "sign_operation.h"
#include "store_objects.h"
#include "key_driver/store/store_text.h"
#include "key_driver/driver/stored_keys.h"
#include "velquora_messages.h"
#include "base/wiped_bytes.h"

#define VELQUORA_PKCS11_EXPORT __attribute__((visibility("default")))

namespace velquora::pkcs11 {
namespace {

constexpr char kStoreDirectoryVariable[] = "VELQUORA_STORE_DIR";
constexpr char kConfigFileVariable[] = "VELQUORA_PKCS11_CONF";
constexpr char kDefaultConfigFile[] = VELQUORA_PKCS11_DEFAULT_CONF;
constexpr char kManufacturer[] = "velquora";
constexpr char kLibraryDescription[] = "velquora key store";
constexpr char kModel[] = "key store";
constexpr CK_SLOT_ID kFirstSlot = 1;

// The mechanisms of the module, in the order C_GetMechanismList lists them.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_SHA256_HMAC,
                                             CKM_ECDH1_DERIVE, CKM_EC_KEY_PAIR_GEN};

bool is_listed_mechanism(CK_MECHANISM_TYPE type) noexcept {
  return std::find(std::begin(kMechanisms), std::end(kMechanisms), type) != std::end(kMechanisms);
}

struct FindState {
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

struct Session {
  CK_SLOT_ID slot;
  CK_FLAGS flags;
  std::optional<FindState> find;
  std::unique_ptr<SignOperation> sign;
  std::unique_ptr<SignOperation> verify;
};

enum class Login { none, user, so };

// Without a configured log the library's diagnostic lines go nowhere: the
// module's host owns standard output and standard error.
void discard_line(const char*, void*) {}

// The key bytes an operation read for an object, with the status of the key
// file they were read from (read_object_key).
struct KeptKey {
  struct stat file {};
  WipedBytes<ecc::kRawPublicKeyBytes> bytes;
  std::size_t len = 0;
};

struct Module {
  std::mutex mutex;
  bool initialized = false;
  pid_t initialized_by = 0;              // the process that initialized the module
  std::optional<std::string> directory;  // none: the working directory
  MessageLog log;                        // where the library's lines go
  std::vector<std::string> slot_uids;    // slot kFirstSlot + i is slot_uids[i]
  std::set<std::string> present_uids;    // the uids of the latest scan
  std::map<std::string, CK_OBJECT_HANDLE> handle_of_identity;
  std::map<CK_OBJECT_HANDLE, StoreObject> objects;                     // the latest scan's objects
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<SessionSecret>> secrets;  // session objects
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_SLOT_ID, Login> logins;
  // Kept while sessions are open: wiped when the last one closes, and at reset.
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<KeptKey>> kept_keys;
  CK_SESSION_HANDLE next_session = 1;
  CK_OBJECT_HANDLE next_object = 1;

  store::Store store() const { return {directory ? directory->c_str() : nullptr}; }

  void reset() {
    kept_keys.clear();
    sessions.clear();
    secrets.clear();
    logins.clear();
    objects.clear();
    handle_of_identity.clear();
    present_uids.clear();
    slot_uids.clear();
    directory.reset();
    // The library's lines go nowhere again before the log closes.
    velquora_set_message_handler(discard_line, nullptr);
    log.close();
    initialized = false;
  }
};

Module& module() {
  static Module m;
  return m;
}

// Fills a blank-padded PKCS#11 text field.
template <std::size_t N>
void set_text(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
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

// Reads the store again: new uids get the next slots, objects keep the
// handle they had for as long as the module stays initialized.
void rescan(Module& m) {
  StoreScan scan = scan_store(m.store());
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

const std::string* uid_of_slot(const Module& m, CK_SLOT_ID slot) {
  if (slot < kFirstSlot || slot - kFirstSlot >= m.slot_uids.size()) return nullptr;
  return &m.slot_uids[slot - kFirstSlot];
}

Session* session_of(Module& m, CK_SESSION_HANDLE handle) {
  const auto it = m.sessions.find(handle);
  return it == m.sessions.end() ? nullptr : &it->second;
}

// The object `handle` of the session's token, from the latest scan.
const StoreObject* object_of(Module& m, const Session& session, CK_OBJECT_HANDLE handle) {
  const auto it = m.objects.find(handle);
  if (it == m.objects.end() || it->second.uid != m.slot_uids[session.slot - kFirstSlot]) {
    return nullptr;
  }
  return &it->second;
}

// The session object `handle` of the session's token.
SessionSecret* secret_of(Module& m, const Session& session, CK_OBJECT_HANDLE handle) {
  const auto it = m.secrets.find(handle);
  if (it == m.secrets.end() || it->second->slot != session.slot) return nullptr;
  return it->second.get();
}

// A session's objects go with it.
void drop_secrets_of(Module& m, CK_SESSION_HANDLE session) {
  for (auto it = m.secrets.begin(); it != m.secrets.end();) {
    it = it->second->session == session ? m.secrets.erase(it) : std::next(it);
  }
}

CK_STATE state_of(const Module& m, const Session& session) {
  const auto it = m.logins.find(session.slot);
  const Login login = it == m.logins.end() ? Login::none : it->second;
  const bool rw = (session.flags & CKF_RW_SESSION) != 0;
  if (login == Login::so) return CKS_RW_SO_FUNCTIONS;
  if (login == Login::user) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_ULONG sessions_of_slot(const Module& m, CK_SLOT_ID slot, bool rw_only) {
  CK_ULONG n = 0;
  for (const auto& [handle, session] : m.sessions) {
    if (session.slot == slot && (!rw_only || (session.flags & CKF_RW_SESSION) != 0)) ++n;
  }
  return n;
}

// Token serial numbers: the first 8 bytes of SHA-256 of the uid, in hex.
std::string serial_of(const std::string& uid) {
  uint8_t digest[32];
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr || mbedtls_md(sha256, reinterpret_cast<const unsigned char*>(uid.data()),
                                      uid.size(), digest) != 0) {
    return "0000000000000000";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string serial;
  for (int i = 0; i < 8; ++i) {
    serial.push_back(kDigits[digest[i] >> 4]);
    serial.push_back(kDigits[digest[i] & 15]);
  }
  return serial;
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

// Runs `body` under the module mutex once the module is initialized.
template <typename Body>
CK_RV guarded(Body&& body) noexcept {
  try {
    Module& m = module();
    const std::lock_guard<std::mutex> held(m.mutex);
    if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(m);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Releases a held mutex for the scope, and takes it again at its end.
class MutexReleased {
 public:
  explicit MutexReleased(std::mutex& mutex) noexcept : mutex_(mutex) { mutex_.unlock(); }
  ~MutexReleased() { mutex_.lock(); }
  MutexReleased(const MutexReleased&) = delete;
  MutexReleased& operator=(const MutexReleased&) = delete;

 private:
  std::mutex& mutex_;
};

// As guarded, for a valid session.
template <typename Body>
CK_RV with_session(CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = session_of(m, handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return body(m, *session);
  });
}

// ---- General purpose ---------------------------------------------------------

CK_RV check_initialize_args(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  // The module locks with the operating system's primitives only.
  if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR init_args) {
  try {
    const CK_RV checked = check_initialize_args(static_cast<CK_C_INITIALIZE_ARGS*>(init_args));
    if (checked != CKR_OK) return checked;
    Module& m = module();
    const std::lock_guard<std::mutex> held(m.mutex);
    // A child process inherits its parent's module, sessions and kept keys
    // included, and must initialize it again: that starts it afresh.
    if (m.initialized && m.initialized_by == ::getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    m.reset();
    const ConfigResult settings = load_config(std::getenv(kStoreDirectoryVariable),
                                              std::getenv(kConfigFileVariable), kDefaultConfigFile);
    std::string error = settings.error;
    if (!settings.ok || !m.log.open(settings.config, error)) {
      report_config_error(error);
      return CKR_GENERAL_ERROR;
    }
    velquora_set_message_handler(MessageLog::handler, &m.log);
    m.directory = settings.config.store_directory;
    m.initialized = true;
    m.initialized_by = ::getpid();
    rescan(m);
    return CKR_OK;
  } catch (const std::bad_alloc&) {
    module().reset();
    return CKR_HOST_MEMORY;
  }
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  return guarded([](Module& m) {
    m.reset();
    return CKR_OK;
  });
}

CK_RV GetInfo(CK_INFO_PTR info) {
  return guarded([&](Module&) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    set_text(info->manufacturerID, kManufacturer);
    set_text(info->libraryDescription, kLibraryDescription);
    info->libraryVersion = {VELQUORA_VERSION_MAJOR, VELQUORA_VERSION_MINOR};
    return CKR_OK;
  });
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// ---- Slots and tokens ----------------------------------------------------------

// A slot whose uid has no record left keeps its number, without a token;
// `token_present` false lists those slots too.
CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Module& m) -> CK_RV {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    rescan(m);
    std::vector<CK_SLOT_ID> slots;
    for (std::size_t i = 0; i < m.slot_uids.size(); ++i) {
      if (token_present == CK_FALSE || m.present_uids.count(m.slot_uids[i]) != 0) {
        slots.push_back(kFirstSlot + i);
      }
    }
    return copy_list(slots, list, count);
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return guarded([&](Module& m) -> CK_RV {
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
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return guarded([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const std::string* uid = uid_of_slot(m, slot);
    if (uid == nullptr) return CKR_SLOT_ID_INVALID;
    if (m.present_uids.count(*uid) == 0) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    set_text(info->label, *uid);
    set_text(info->manufacturerID, kManufacturer);
    set_text(info->model, kModel);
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
  });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Module& m) -> CK_RV {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
    const std::vector<CK_MECHANISM_TYPE> mechanisms(std::begin(kMechanisms), std::end(kMechanisms));
    return copy_list(mechanisms, list, count);
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return guarded([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
    if (!is_listed_mechanism(type)) return CKR_MECHANISM_INVALID;
    if (type == CKM_SHA256_HMAC) {
      *info = {32, 32, CKF_SIGN | CKF_VERIFY};  // key sizes in bytes
    } else if (type == CKM_ECDH1_DERIVE) {
      *info = {256, 256, CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
    } else if (type == CKM_EC_KEY_PAIR_GEN) {
      *info = {256, 256,
               CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
    } else {
      *info = {256, 256,
               CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
    }
    return CKR_OK;
  });
}

// ---- Sessions ----------------------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
  return guarded([&](Module& m) -> CK_RV {
    if (session == nullptr) return CKR_ARGUMENTS_BAD;
    const std::string* uid = uid_of_slot(m, slot);
    if (uid == nullptr) return CKR_SLOT_ID_INVALID;
    if (m.present_uids.count(*uid) == 0) return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const auto login = m.logins.find(slot);
    if ((flags & CKF_RW_SESSION) == 0 && login != m.logins.end() && login->second == Login::so) {
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    const CK_SESSION_HANDLE handle = m.next_session++;
    m.sessions.emplace(handle, Session{slot, flags, std::nullopt, nullptr, nullptr});
    *session = handle;
    return CKR_OK;
  });
}

// The last session of a token logs the token out; the last session of all
// takes the kept keys with it.
void close_session(Module& m, CK_SESSION_HANDLE handle) {
  const auto it = m.sessions.find(handle);
  const CK_SLOT_ID slot = it->second.slot;
  m.sessions.erase(it);
  drop_secrets_of(m, handle);
  if (sessions_of_slot(m, slot, false) == 0) m.logins.erase(slot);
  if (m.sessions.empty()) m.kept_keys.clear();
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](Module& m, Session&) {
    close_session(m, handle);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return guarded([&](Module& m) -> CK_RV {
    if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
    for (auto it = m.secrets.begin(); it != m.secrets.end();) {
      it = it->second->slot == slot ? m.secrets.erase(it) : std::next(it);
    }
    for (auto it = m.sessions.begin(); it != m.sessions.end();) {
      it = it->second.slot == slot ? m.sessions.erase(it) : std::next(it);
    }
    m.logins.erase(slot);
    if (m.sessions.empty()) m.kept_keys.clear();
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->slotID = session.slot;
    info->state = state_of(m, session);
    info->flags = session.flags;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

// No PIN protects the store's keys: any PIN logs in.
CK_RV LoginShell(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                 CK_ULONG pin_len) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (pin == nullptr && pin_len != 0) return CKR_ARGUMENTS_BAD;
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
    const Login wanted = user == CKU_SO ? Login::so : Login::user;
    Login& current = m.logins[session.slot];
    if (current == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (current != Login::none) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (wanted == Login::so &&
        sessions_of_slot(m, session.slot, false) != sessions_of_slot(m, session.slot, true)) {
      m.logins.erase(session.slot);
      return CKR_SESSION_READ_ONLY_EXISTS;
    }
    current = wanted;
    return CKR_OK;
  });
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    const auto it = m.logins.find(session.slot);
    if (it == m.logins.end() || it->second == Login::none) return CKR_USER_NOT_LOGGED_IN;
    m.logins.erase(it);
    return CKR_OK;
  });
}

// ---- Objects -------------------------------------------------------------------

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    if (session.find) return CKR_OPERATION_ACTIVE;
    rescan(m);
    FindState find;
    const std::string& uid = m.slot_uids[session.slot - kFirstSlot];
    for (const auto& [object_handle, object] : m.objects) {
      if (object.uid == uid && matches(object, tmpl, count)) find.found.push_back(object_handle);
    }
    for (const auto& [object_handle, secret] : m.secrets) {
      if (secret->slot == session.slot && matches(*secret, tmpl, count)) {
        find.found.push_back(object_handle);
      }
    }
    session.find = std::move(find);
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (objects == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
    FindState& find = *session.find;
    const std::size_t n = std::min<std::size_t>(max, find.found.size() - find.next);
    std::copy_n(find.found.begin() + static_cast<std::ptrdiff_t>(find.next), n, objects);
    find.next += n;
    *count = static_cast<CK_ULONG>(n);
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
    session.find.reset();
    return CKR_OK;
  });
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

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    if (const SessionSecret* secret = secret_of(m, session, object_handle)) {
      return fill_attributes(secret, tmpl, count);
    }
    const StoreObject* object = object_of(m, session, object_handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return fill_attributes(object, tmpl, count);
  });
}

// A session object just goes. A token object's record is deleted by its
// handle, the object's CKA_ID: an EC private key and its public key object
// are one record, so both go. A handle that is not the store's only record
// of that handle is refused, since the deletion might take another record.
CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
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
    const store::StoreResult deleted = store::delete_by_handle(m.store(), record_handle.c_str());
    rescan(m);
    return deleted == store::StoreResult::ok ? CKR_OK : CKR_DEVICE_ERROR;
  });
}

// ---- Signing and verifying ---------------------------------------------------

// Which key objects a mechanism takes, and whether this one may do `role`.
CK_RV check_key(CK_MECHANISM_TYPE mechanism, const StoreObject& key, SignOperation::Role role) {
  const bool hmac = mechanism == CKM_SHA256_HMAC;
  if (hmac != (key.kind == KeyKind::secret)) return CKR_KEY_TYPE_INCONSISTENT;
  const bool permitted = role == SignOperation::Role::sign ? may_sign(key) : may_verify(key);
  return permitted ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// How long a key file must have stood unchanged before a key read from it
// is kept. A file's times come from a clock that advances in ticks, and some
// filesystems keep them to the second or to two seconds: a change within
// the tick of the file's last change, or in the same two seconds, could
// leave size, times and inode as they were. Once the file is older than
// that, any later change gives it a later time.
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

// The key bytes of the object `handle`, as read_key reads them from the
// store now. Reading means parsing the key file, so the bytes read are kept
// for the object with the status of the file they came from, and serve again
// while the file's name still leads to a file of that status: the same
// device, inode, size, modification and change times. Any change of the
// file, a save renaming a new one over it or a write in place, ends that,
// and the key is read afresh. Bytes from a file changed less than
// kSettledNanoseconds before are not kept.
bool read_object_key(Module& m, CK_OBJECT_HANDLE handle, const StoreObject& object, uint8_t* out,
                     std::size_t len) {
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

// The key bytes an operation needs, as the store holds them now: the private
// or secret key, or for verifying the uncompressed public point.
CK_RV operation_key(Module& m, CK_OBJECT_HANDLE handle, const StoreObject& key, WipedBytes<65>& out,
                    std::size_t& len) {
  if (key.kind == KeyKind::ec_private || key.kind == KeyKind::secret) {
    len = ECC_P256_BYTES;
    return read_object_key(m, handle, key, out.b, len) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  }
  out.b[0] = 0x04;
  len = ECC_P256_UNCOMPRESSED_BYTES;
  if (key.kind == KeyKind::ec_public) {
    return read_object_key(m, handle, key, out.b + 1, ecc::kRawPublicKeyBytes)
               ? CKR_OK
               : CKR_KEY_HANDLE_INVALID;
  }
  WipedBytes<ECC_P256_BYTES> d;
  if (!read_object_key(m, handle, key, d.b, sizeof d.b) || !ecc::public_key_of(d.b, out.b + 1)) {
    return CKR_KEY_HANDLE_INVALID;
  }
  return CKR_OK;
}

using OperationSlot = std::unique_ptr<SignOperation> Session::*;

CK_RV operation_init(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                     SignOperation::Role role, OperationSlot slot) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.*slot) return CKR_OPERATION_ACTIVE;
    if (!is_sign_mechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    const StoreObject* object = object_of(m, session, key);
    if (object == nullptr) return CKR_KEY_HANDLE_INVALID;
    CK_RV rv = check_key(mechanism->mechanism, *object, role);
    if (rv != CKR_OK) return rv;
    WipedBytes<65> key_bytes;
    std::size_t key_len = 0;
    rv = operation_key(m, key, *object, key_bytes, key_len);
    if (rv != CKR_OK) return rv;
    auto operation =
        std::make_unique<SignOperation>(mechanism->mechanism, role, key_bytes.b, key_len);
    rv = operation->start();
    if (rv != CKR_OK) return rv;
    session.*slot = std::move(operation);
    return CKR_OK;
  });
}

// The output convention of C_Sign and C_SignFinal: a null buffer asks for the
// length, a short one gets CKR_BUFFER_TOO_SMALL; both keep the operation.
// Every other outcome ends it.
CK_RV sign_out(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len,
               const uint8_t* data, CK_ULONG data_len, bool single_part) {
  SignOperation& op = *session.sign;
  const CK_ULONG needed = signature_bytes(op.mechanism());
  CK_RV rv = CKR_OK;
  if (signature_len == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (single_part && op.multi_part_started()) {
    rv = CKR_OPERATION_ACTIVE;
  } else if (!single_part && !op.allows_parts()) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else if (signature == nullptr) {
    *signature_len = needed;
    return CKR_OK;
  } else if (*signature_len < needed) {
    *signature_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  } else {
    if (single_part) rv = op.update(data, data_len);
    if (rv == CKR_OK) rv = op.sign_final(signature);
    if (rv == CKR_OK) *signature_len = needed;
  }
  session.sign.reset();
  return rv;
}

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return operation_init(handle, mechanism, key, SignOperation::Role::sign, &Session::sign);
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (data == nullptr && data_len != 0) {
      session.sign.reset();
      return CKR_ARGUMENTS_BAD;
    }
    return sign_out(session, signature, signature_len, data, data_len, true);
  });
}

CK_RV update_part(std::unique_ptr<SignOperation>& op, CK_BYTE_PTR part, CK_ULONG part_len) {
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (part == nullptr && part_len != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!op->allows_parts()) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else {
    rv = op->update(part, part_len);
  }
  if (rv != CKR_OK) op.reset();
  return rv;
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Module&, Session& session) { return update_part(session.sign, part, part_len); });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
    return sign_out(session, signature, signature_len, nullptr, 0, false);
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return operation_init(handle, mechanism, key, SignOperation::Role::verify, &Session::verify);
}

CK_RV Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
    const std::unique_ptr<SignOperation> op = std::move(session.verify);
    if ((data == nullptr && data_len != 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (op->multi_part_started()) return CKR_OPERATION_ACTIVE;
    const CK_RV rv = op->update(data, data_len);
    if (rv != CKR_OK) return rv;
    return op->verify_final(signature, signature_len);
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return update_part(session.verify, part, part_len);
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  return with_session(handle, [&](Module&, Session& session) -> CK_RV {
    if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
    const std::unique_ptr<SignOperation> op = std::move(session.verify);
    if (signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (!op->allows_parts()) return CKR_FUNCTION_NOT_SUPPORTED;
    return op->verify_final(signature, signature_len);
  });
}

// ---- Deriving ------------------------------------------------------------------

// The peer's public point of CK_ECDH1_DERIVE_PARAMS: 04 || X || Y, bare or
// in a DER OCTET STRING.
CK_RV peer_point(const CK_ECDH1_DERIVE_PARAMS& params,
                 uint8_t (&point)[ECC_P256_UNCOMPRESSED_BYTES]) {
  if (params.pPublicData == nullptr) return CKR_ARGUMENTS_BAD;
  const uint8_t* data = params.pPublicData;
  CK_ULONG len = params.ulPublicDataLen;
  if (len == ECC_P256_UNCOMPRESSED_BYTES + 2 && data[0] == 0x04 &&
      data[1] == ECC_P256_UNCOMPRESSED_BYTES) {
    data += 2;
    len -= 2;
  }
  if (len != ECC_P256_UNCOMPRESSED_BYTES || data[0] != 0x04) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(point, data, len);
  return CKR_OK;
}

CK_RV bool_of(const CK_ATTRIBUTE& attribute, bool& out) {
  if (attribute.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_BBOOL value = *static_cast<const CK_BBOOL*>(attribute.pValue);
  if (value != CK_TRUE && value != CK_FALSE) return CKR_ATTRIBUTE_VALUE_INVALID;
  out = value == CK_TRUE;
  return CKR_OK;
}

CK_RV ulong_is(const CK_ATTRIBUTE& attribute, CK_ULONG expected) {
  if (attribute.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG value = 0;
  std::memcpy(&value, attribute.pValue, sizeof value);
  return value == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// Reads the derive template into `secret`: a session object of class
// CKO_SECRET_KEY, type CKK_GENERIC_SECRET, 32 bytes.
CK_RV read_derive_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, SessionSecret& secret) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr)
      return a.ulValueLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    bool flag = false;
    switch (a.type) {
      case CKA_CLASS:
        rv = ulong_is(a, CKO_SECRET_KEY);
        break;
      case CKA_KEY_TYPE:
        rv = ulong_is(a, CKK_GENERIC_SECRET);
        break;
      case CKA_VALUE_LEN:
        rv = ulong_is(a, sizeof secret.value.b);
        break;
      case CKA_TOKEN:
        rv = bool_of(a, flag);
        if (rv == CKR_OK && flag) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_SENSITIVE:
        rv = bool_of(a, secret.sensitive);
        break;
      case CKA_EXTRACTABLE:
        rv = bool_of(a, secret.extractable);
        break;
      case CKA_LABEL:
        secret.label.assign(static_cast<const char*>(a.pValue), a.ulValueLen);
        break;
      default:
        if (!is_secret_usage_attribute(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        rv = bool_of(a, flag);
        if (rv == CKR_OK) secret.usage[a.type] = flag;
        break;
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (mechanism == nullptr || key == nullptr || (tmpl == nullptr && count != 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != CKM_ECDH1_DERIVE) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    const auto& params = *static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
    if (params.kdf != CKD_NULL || params.pSharedData != nullptr || params.ulSharedDataLen != 0) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    uint8_t point[ECC_P256_UNCOMPRESSED_BYTES];
    CK_RV rv = peer_point(params, point);
    if (rv != CKR_OK) return rv;
    const StoreObject* base = object_of(m, session, base_key);
    if (base == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (base->kind != KeyKind::ec_private) return CKR_KEY_TYPE_INCONSISTENT;
    if (base->ecdsa) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    auto secret = std::make_unique<SessionSecret>();
    secret->session = handle;
    secret->slot = session.slot;
    rv = read_derive_template(tmpl, count, *secret);
    if (rv != CKR_OK) return rv;
    WipedBytes<ECC_P256_BYTES> d;
    if (!read_object_key(m, base_key, *base, d.b, sizeof d.b)) return CKR_KEY_HANDLE_INVALID;
    if (ecdh_shared_secret(point, d.b, secret->value.b) != 1) return CKR_MECHANISM_PARAM_INVALID;
    const CK_OBJECT_HANDLE object = m.next_object++;
    m.secrets.emplace(object, std::move(secret));
    *key = object;
    return CKR_OK;
  });
}

// ---- Generating key pairs --------------------------------------------------------

struct KeyPairRequest {
  bool p256 = false;
  std::optional<std::string> public_name;  // CKA_LABEL of the public template
  std::optional<std::string> private_name;
};

// Reads one template of CKM_EC_KEY_PAIR_GEN. Both keys are token objects of
// the store; the usage flags follow from the key name, so the ones given are
// only checked for their form.
CK_RV read_pair_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool is_public,
                         KeyPairRequest& request) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr) {
      return a.ulValueLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = CKR_OK;
    bool flag = false;
    switch (a.type) {
      case CKA_CLASS:
        rv = ulong_is(a, is_public ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        break;
      case CKA_KEY_TYPE:
        rv = ulong_is(a, CKK_EC);
        break;
      case CKA_TOKEN:
        rv = bool_of(a, flag);
        if (rv == CKR_OK && !flag) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_LABEL: {
        std::string name(static_cast<const char*>(a.pValue), a.ulValueLen);
        if (name.empty() || name.find('\0') != std::string::npos) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        (is_public ? request.public_name : request.private_name) = std::move(name);
        break;
      }
      case CKA_EC_PARAMS:
        if (!is_public) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (a.ulValueLen != sizeof kP256Params ||
            std::memcmp(a.pValue, kP256Params, sizeof kP256Params) != 0) {
          return CKR_CURVE_NOT_SUPPORTED;
        }
        request.p256 = true;
        break;
      case CKA_ID:
        return CKR_ATTRIBUTE_READ_ONLY;  // the store gives the handle
      case CKA_PRIVATE:
      case CKA_MODIFIABLE:
      case CKA_SIGN:
      case CKA_VERIFY:
      case CKA_DERIVE:
      case CKA_SENSITIVE:
      case CKA_EXTRACTABLE:
      case CKA_ENCRYPT:
      case CKA_DECRYPT:
      case CKA_WRAP:
      case CKA_UNWRAP:
        rv = bool_of(a, flag);
        break;
      default:
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

void to_hex(const uint8_t* bytes, std::size_t len, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * len] = '\0';
}

// The name of the public record a key pair request adds, if any. Clients
// such as pkcs11-tool give both templates one CKA_LABEL; the public key then
// goes where the library looks for it, under the name paired with the
// private key's ("ECDSA_DS_PuK" for "ecdsa_prv"), or, for a name without a
// pair, into no record: the private record's own public object already
// carries that label.
std::optional<std::string> public_record_name(const KeyPairRequest& request) {
  if (!request.public_name || *request.public_name != *request.private_name) {
    return request.public_name;
  }
  if (*request.private_name == driver::kEcdsaSigningRole.key_name) {
    return std::string(driver::kEcdsaVerificationRole.key_name);
  }
  return std::nullopt;
}

bool has_object(const Module& m, const std::string& uid, KeyFileKind file,
                const std::string& name) {
  for (const auto& [handle, object] : m.objects) {
    if (object.uid == uid && object.file == file && object.key_name == name) return true;
  }
  return false;
}

std::optional<CK_OBJECT_HANDLE> handle_of(const Module& m, const std::string& uid, KeyKind kind,
                                          const std::string& name) {
  for (const auto& [handle, object] : m.objects) {
    if (object.uid == uid && object.kind == kind && object.key_name == name) return handle;
  }
  return std::nullopt;
}

constexpr store::Reporter kPublicRecordReporter{"C_GenerateKeyPair", nullptr, nullptr};

// Appends the public record (uid, name, X || Y in hex) under a new handle.
bool append_public_record(const Module& m, const std::string& uid, const std::string& name,
                          const char* xy_hex) {
  const store::Outcome outcome = store::change_key_file(
      m.store(), store::kPublicKeyFile, kPublicRecordReporter,
      [&](xmlNode& root, const store::StoreLock& held) -> store::Change {
        if (store::find_by_uid(&root, uid.c_str(), name.c_str()) != nullptr) {
          return store::kUnchangedFailure;
        }
        return store::answer_append(store::append_record_with_new_handle(
                                        m.store(), root, store::kPublicKeyFile,
                                        {uid.c_str(), name.c_str(), xy_hex, nullptr}, held),
                                    kPublicRecordReporter, store::kPublicKeyFile,
                                    store::WriteBack::no);
      });
  return outcome.reached == store::Reached::edited && outcome.result == store::StoreResult::ok;
}

// CKM_EC_KEY_PAIR_GEN on P-256: the private key is a new record of the
// private key file named by the private template's CKA_LABEL ("ecdsa_prv..."
// or "ecdh_prv..."), written as the library writes persistent keys (with its
// 5-second wait); a public template with a CKA_LABEL of its own adds a record
// of X || Y to the public key file (see public_record_name for one label in
// both). Without a public record the public object is the private record's
// own.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                      CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                      CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  return with_session(handle, [&](Module& m, Session& session) -> CK_RV {
    if (mechanism == nullptr || public_key == nullptr || private_key == nullptr ||
        (public_tmpl == nullptr && public_count != 0) ||
        (private_tmpl == nullptr && private_count != 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    KeyPairRequest request;
    CK_RV rv = read_pair_template(public_tmpl, public_count, true, request);
    if (rv == CKR_OK) rv = read_pair_template(private_tmpl, private_count, false, request);
    if (rv != CKR_OK) return rv;
    if (!request.p256 || !request.private_name) return CKR_TEMPLATE_INCOMPLETE;
    const std::string& name = *request.private_name;
    const std::string_view view = name;
    if (!view.starts_with("ecdsa_prv") && !view.starts_with("ecdh_prv")) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if ((session.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
    const std::optional<std::string> public_name = public_record_name(request);
    const std::string uid = m.slot_uids[session.slot - kFirstSlot];
    rescan(m);
    if (has_object(m, uid, KeyFileKind::private_file, name) ||
        (public_name && has_object(m, uid, KeyFileKind::public_file, *public_name))) {
      return CKR_ATTRIBUTE_VALUE_INVALID;  // the store has a key of that name
    }

    uint8_t compressed[ECC_P256_COMPRESSED_BYTES];
    uint8_t xy[ecc::kRawPublicKeyBytes];
    WipedBytes<ECC_P256_BYTES> d;
    WipedBytes<2 * ECC_P256_BYTES + 1> d_hex;
    if (ecc_make_key(compressed, d.b) != 1 || !ecc::decompress_public_key(compressed, xy)) {
      return CKR_FUNCTION_FAILED;
    }
    to_hex(d.b, sizeof d.b, reinterpret_cast<char*>(d_hex.b));
    // The library's writer waits 5 seconds once the record is saved and the
    // store is free again. The module's mutex is released around the call,
    // so that the host's other sessions go on meanwhile; the store lock
    // keeps the write itself apart from every other writer.
    const std::optional<std::string> directory = m.directory;
    store::StoreResult added;
    {
      const MutexReleased released(m.mutex);
      added = store::add_persistent_key({directory ? directory->c_str() : nullptr}, uid.c_str(),
                                        name.c_str(), reinterpret_cast<const char*>(d_hex.b),
                                        nullptr, true, false);
    }
    // Another thread may have closed the session, or finalized the module,
    // meanwhile; the record stays in the store, like any key made there.
    if (!m.initialized || session_of(m, handle) == nullptr) return CKR_SESSION_CLOSED;
    if (added != store::StoreResult::ok) return CKR_DEVICE_ERROR;
    rescan(m);
    const std::optional<CK_OBJECT_HANDLE> private_object =
        handle_of(m, uid, KeyKind::ec_private, name);
    if (!private_object) return CKR_DEVICE_ERROR;
    std::optional<CK_OBJECT_HANDLE> public_object;
    if (public_name) {
      char xy_hex[2 * sizeof xy + 1];
      to_hex(xy, sizeof xy, xy_hex);
      if (append_public_record(m, uid, *public_name, xy_hex)) {
        rescan(m);
        public_object = handle_of(m, uid, KeyKind::ec_public, *public_name);
      }
      if (!public_object) {
        // No half pair stays: the new private record goes again.
        const std::string record_handle = m.objects.at(*private_object).handle;
        store::delete_by_handle(m.store(), record_handle.c_str());
        rescan(m);
        return CKR_DEVICE_ERROR;
      }
    } else {
      public_object = handle_of(m, uid, KeyKind::ec_public_of_private, name);
      if (!public_object) return CKR_DEVICE_ERROR;
    }
    *public_key = *public_object;
    *private_key = *private_object;
    return CKR_OK;
  });
}

// ---- Random numbers --------------------------------------------------------------

// The tokens offer no random number generator (CKF_RNG is not set):
// clients get the code that says so, and treat it as "not available".
CK_RV no_rng(CK_SESSION_HANDLE handle, CK_BYTE_PTR bytes, CK_ULONG len) {
  return with_session(handle, [&](Module&, Session&) -> CK_RV {
    if (bytes == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_NO_RNG;
  });
}

// ---- Everything else -------------------------------------------------------------

// The functions of the list this module does not offer, one per signature.
template <typename... Args>
CK_RV not_supported(Args...) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Legacy parallel-function calls.
CK_RV not_parallel(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_FUNCTION_LIST kFunctionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    Initialize,
    Finalize,
    GetInfo,
    GetFunctionList,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    GetMechanismList,
    GetMechanismInfo,
    not_supported<CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR>,  // InitToken
    not_supported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG>,            // InitPIN
    not_supported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                  CK_ULONG>,  // SetPIN
    OpenSession,
    CloseSession,
    CloseAllSessions,
    GetSessionInfo,
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // GetOperationState
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                  CK_OBJECT_HANDLE>,  // SetOperationState
    LoginShell,
    Logout,
    not_supported<CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // CreateObject
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // CopyObject
    DestroyObject,
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR>,  // GetObjectSize
    GetAttributeValue,
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                  CK_ULONG>,  // SetAttributeValue
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // EncryptInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // Encrypt
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,                                           // EncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,           // EncryptFinal
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // DecryptInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // Decrypt
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,                                  // DecryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // DecryptFinal
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR>,           // DigestInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,                                  // Digest
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG>,      // DigestUpdate
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>,           // DigestKey
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // DigestFinal
    SignInit,
    Sign,
    SignUpdate,
    SignFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // SignRecoverInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // SignRecover
    VerifyInit,
    Verify,
    VerifyUpdate,
    VerifyFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // VerifyRecoverInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // VerifyRecover
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DigestEncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DecryptDigestUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // SignEncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DecryptVerifyUpdate
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // GenerateKey
    GenerateKeyPair,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                  CK_BYTE_PTR, CK_ULONG_PTR>,  // WrapKey
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,  // UnwrapKey
    DeriveKey,
    no_rng,                                                // SeedRandom
    no_rng,                                                // GenerateRandom
    not_parallel,                                          // GetFunctionStatus
    not_parallel,                                          // CancelFunction
    not_supported<CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR>,  // WaitForSlotEvent
};

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &kFunctionList;
  return CKR_OK;
}

}  // namespace
}  // namespace velquora::pkcs11

extern "C" VELQUORA_PKCS11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return velquora::pkcs11::GetFunctionList(list);
}
