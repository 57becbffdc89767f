#include "pkcs11/key_generation.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex_encode.h"
#include "base/key_names.h"
#include "base/messages.h"
#include "base/wiped_bytes.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/object_ids.h"
#include "pkcs11/sessions.h"
#include "pkcs11/store_objects.h"
#include "pkcs11/templates.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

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

constexpr char kReporter[] = "C_GenerateKeyPair";

// A new key pair's key texts, wiped when they go.
struct PairTexts {
  WipedBytes<2 * ECC_P256_BYTES + 1> d_hex;  // the last byte stays the terminator
  std::array<uint8_t, ecc::kRawPublicKeyBytes> xy{};
  char xy_hex[2 * ecc::kRawPublicKeyBytes + 1] = {};  // the last byte stays the terminator
};

bool make_pair(PairTexts& texts) {
  uint8_t compressed[ECC_P256_COMPRESSED_BYTES];
  WipedBytes<ECC_P256_BYTES> d;
  if (ecc_make_key(compressed, d.b) != 1 ||
      !ecc::decompress_public_key(compressed, texts.xy.data())) {
    return false;
  }
  encode_hex(d.b, sizeof d.b, reinterpret_cast<char*>(texts.d_hex.b));
  encode_hex(texts.xy.data(), texts.xy.size(), texts.xy_hex);
  return true;
}

// The records of an added pair, as a scan would see them.
StoreObject private_object_of(const std::string& uid, const std::string& name,
                              const store::AddedPair& added,
                              const std::optional<std::vector<uint8_t>>& id,
                              const std::array<uint8_t, ecc::kRawPublicKeyBytes>& xy) {
  return {uid,
          name,
          *added.private_handle,
          id,
          KeyKind::ec_private,
          KeyFileKind::private_file,
          is_ecdsa_key_name(name),
          xy};
}

StoreObject public_object_of(const std::string& uid, const std::string& name,
                             const store::AddedPair& added,
                             const std::optional<std::vector<uint8_t>>& id,
                             const std::array<uint8_t, ecc::kRawPublicKeyBytes>& xy) {
  return {uid, name, *added.public_handle, id, KeyKind::ec_public, KeyFileKind::public_file,
          true, xy};
}

// Takes the records of a pair the call cannot return out of the store
// again, each only as it was added.
void take_back(const store::Store& store, const std::string& uid, const std::string& name,
               const std::optional<std::string>& public_name, const store::AddedPair& added) {
  const std::array<uint8_t, ecc::kRawPublicKeyBytes> none{};
  if (public_name) {
    store::delete_record_if_same(
        store, seen_record(public_object_of(uid, *public_name, added, std::nullopt, none)),
        kReporter);
  }
  store::delete_record_if_same(
      store, seen_record(private_object_of(uid, name, added, std::nullopt, none)), kReporter);
}

}  // namespace

// The private key is a new record of the private key file named by the
// private template's CKA_LABEL ("ecdsa_prv..." or "ecdh_prv..."); a public
// template with a CKA_LABEL of its own adds a record of X || Y to the public
// key file (see public_record_name for one label in both). Without a public
// record the public object is the private record's own. Both records are
// written as one transaction of the store (store::add_key_pair_records),
// with the module's mutex released, as is the curve arithmetic: CKR_OK only
// with both durable, and on an error return no record of the call stays.
// Their objects go into the tables at once, so the handles returned are
// usable whatever a scan finds meanwhile.
CK_RV generate_key_pair(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  ModuleState& m = held.state();
  const Session& session = m.sessions.at(handle);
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
  const std::string name = *request.private_name;
  if (!is_ec_key_name(name)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::optional<std::string> public_name = public_record_name(request);
  const std::string uid = uid_of_session(m, session);
  const std::optional<std::string> directory = m.directory;
  // An ID the client gave is kept with both records, in their metadata, and
  // is their objects' CKA_ID from then on; an empty one is no ID.
  std::optional<std::vector<uint8_t>> id = request.id;
  if (id && id->empty()) id.reset();
  const std::string metadata = id ? metadata_of_id(*id) : std::string();
  const char* record_metadata = metadata.empty() ? nullptr : metadata.c_str();

  PairTexts texts;
  store::AddedPair added{store::PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  const bool same = held.unlocked([&] {
    if (!make_pair(texts)) {
      rv = CKR_FUNCTION_FAILED;
      return;
    }
    const store::NewKeyPair pair{uid.c_str(),
                                 name.c_str(),
                                 reinterpret_cast<const char*>(texts.d_hex.b),
                                 record_metadata,
                                 public_name ? public_name->c_str() : nullptr,
                                 texts.xy_hex,
                                 record_metadata};
    added = store::add_key_pair_records(store_in(directory), pair, kReporter);
  });
  if (rv != CKR_OK) return rv;
  switch (added.result) {
    case store::PairResult::added:
      break;
    case store::PairResult::name_taken:
      say("[%s] error: uid %s has a key named %s in %s already\n", kReporter, uid.c_str(),
          added.taken_in == KeyFileKind::public_file && public_name ? public_name->c_str()
                                                                   : name.c_str(),
          store::key_file_name(added.taken_in.value_or(KeyFileKind::private_file)));
      return CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return CKR_DEVICE_ERROR;
  }
  // The module was finalized, or the session closed, meanwhile: the pair
  // cannot be handed out, so it goes again.
  if (!same || session_of(m, handle) == nullptr) {
    const bool initialized = same;
    held.unlocked([&] { take_back(store_in(directory), uid, name, public_name, added); });
    return initialized ? CKR_SESSION_CLOSED : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  StoreObject private_record = private_object_of(uid, name, added, id, texts.xy);
  std::optional<StoreObject> public_record;
  if (public_name) {
    public_record = public_object_of(uid, *public_name, added, id, texts.xy);
  } else {
    public_record = private_record;
    public_record->kind = KeyKind::ec_public_of_private;
  }
  *private_key = add_object(m, std::move(private_record));
  *public_key = add_object(m, std::move(*public_record));
  return CKR_OK;
}

}  // namespace velquora::pkcs11
