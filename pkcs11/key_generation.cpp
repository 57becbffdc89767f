#include "pkcs11/key_generation.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex_encode.h"
#include "base/key_names.h"
#include "base/messages.h"
#include "base/wiped_bytes.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/sessions.h"
#include "pkcs11/store_objects.h"
#include "pkcs11/templates.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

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
  const std::string_view paired = paired_public_key_name(*request.private_name);
  if (paired.empty()) return std::nullopt;
  return std::string(paired);
}

bool has_object(const ModuleState& m, const std::string& uid, KeyFileKind file,
                const std::string& name) {
  for (const auto& [handle, object] : m.objects) {
    if (object.uid == uid && object.file == file && object.key_name == name) return true;
  }
  return false;
}

std::optional<CK_OBJECT_HANDLE> handle_of(const ModuleState& m, const std::string& uid,
                                          KeyKind kind, const std::string& name) {
  for (const auto& [handle, object] : m.objects) {
    if (object.uid == uid && object.kind == kind && object.key_name == name) return handle;
  }
  return std::nullopt;
}

constexpr char kReporter[] = "C_GenerateKeyPair";

// Appends the public record (uid, name, X || Y in hex) under a new handle;
// a record of that uid and name already there is left as it is.
bool append_public_record(const ModuleState& m, const std::string& uid, const std::string& name,
                          const char* xy_hex) {
  const store::Put put =
      store::put_public_record(m.store(), store::KeyFileKind::public_file,
                               {uid.c_str(), name.c_str(), xy_hex, nullptr}, false, kReporter);
  // The store's clients name this cause themselves; the module's line is
  // the one the library's writers print.
  if (put.result == store::PutResult::no_handle) {
    say("[%s] error: could not get new key handle\n", kReporter);
  }
  return put.result == store::PutResult::added;
}

}  // namespace

// The private key is a new record of the private key file named by the
// private template's CKA_LABEL ("ecdsa_prv..." or "ecdh_prv..."), written as
// the library writes persistent keys (with its 5-second wait); a public
// template with a CKA_LABEL of its own adds a record of X || Y to the public
// key file (see public_record_name for one label in both). Without a public
// record the public object is the private record's own.
CK_RV generate_key_pair(Module& module, CK_SESSION_HANDLE handle, const Session& session,
                        CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_tmpl,
                        CK_ULONG public_count, CK_ATTRIBUTE_PTR private_tmpl,
                        CK_ULONG private_count, CK_OBJECT_HANDLE_PTR public_key,
                        CK_OBJECT_HANDLE_PTR private_key) {
  ModuleState& m = module.state;
  if (mechanism == nullptr || public_key == nullptr || private_key == nullptr ||
      (public_tmpl == nullptr && public_count != 0) ||
      (private_tmpl == nullptr && private_count != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (mechanism->mechanism != CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Both keys are always token objects: a read-only session can make none,
  // whatever its templates say.
  if ((session.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  KeyPairRequest request;
  CK_RV rv = read_pair_template(public_tmpl, public_count, true, request);
  if (rv == CKR_OK) rv = read_pair_template(private_tmpl, private_count, false, request);
  if (rv != CKR_OK) return rv;
  if (!request.p256 || !request.private_name) return CKR_TEMPLATE_INCOMPLETE;
  const std::string& name = *request.private_name;
  if (!is_ec_key_name(name)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::optional<std::string> public_name = public_record_name(request);
  const std::string uid = uid_of_session(m, session);
  rescan(m);
  if (has_object(m, uid, KeyFileKind::private_file, name) ||
      (public_name && has_object(m, uid, KeyFileKind::public_file, *public_name))) {
    return CKR_ATTRIBUTE_VALUE_INVALID;  // the store has a key of that name
  }

  uint8_t compressed[ECC_P256_COMPRESSED_BYTES];
  uint8_t xy[ecc::kRawPublicKeyBytes];
  WipedBytes<ECC_P256_BYTES> d;
  WipedBytes<2 * ECC_P256_BYTES + 1> d_hex;  // the last byte stays the terminator
  if (ecc_make_key(compressed, d.b) != 1 || !ecc::decompress_public_key(compressed, xy)) {
    return CKR_FUNCTION_FAILED;
  }
  encode_hex(d.b, sizeof d.b, reinterpret_cast<char*>(d_hex.b));
  // The library's writer waits 5 seconds once the record is saved and the
  // store is free again. The module's mutex is released around the call,
  // so that the host's other sessions go on meanwhile; the store lock
  // keeps the write itself apart from every other writer.
  const std::optional<std::string> directory = m.directory;
  store::AddedRecord added;
  {
    const MutexReleased released(module.mutex);
    added = store::add_private_record({directory ? directory->c_str() : nullptr}, uid.c_str(),
                                      name.c_str(), reinterpret_cast<const char*>(d_hex.b));
  }
  // Another thread may have closed the session, or finalized the module,
  // meanwhile; the record stays in the store, like any key made there.
  if (!m.initialized || session_of(m, handle) == nullptr) return CKR_SESSION_CLOSED;
  if (added.result != store::StoreResult::ok) return CKR_DEVICE_ERROR;
  rescan(m);
  const std::optional<CK_OBJECT_HANDLE> private_object =
      handle_of(m, uid, KeyKind::ec_private, name);
  if (!private_object) return CKR_DEVICE_ERROR;
  std::optional<CK_OBJECT_HANDLE> public_object;
  if (public_name) {
    char xy_hex[2 * sizeof xy + 1] = {};  // the last byte stays the terminator
    encode_hex(xy, sizeof xy, xy_hex);
    if (append_public_record(m, uid, *public_name, xy_hex)) {
      rescan(m);
      public_object = handle_of(m, uid, KeyKind::ec_public, *public_name);
    }
    if (!public_object) {
      // No half pair stays: the new private record goes again.
      const std::string record_handle = m.objects.at(*private_object).handle;
      store::delete_record_by_handle(m.store(), record_handle.c_str());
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
}

}  // namespace velquora::pkcs11
