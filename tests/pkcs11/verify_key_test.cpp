// Which key C_VerifyInit takes for the public key object of a private
// record. The module may use the point it computed when it last read the
// store, but only while the key file is still the file it read: a record
// changed since (in place, by a new file renamed over it, or gone) must be
// seen at once, with no search in between. Each store is left to settle
// first, so that the module trusts its reading of it. The verdicts are on
// OpenSSL's signatures.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ecc/test_support.h"
#include "pkcs11/load_module.h"
#include "support/p256_peer.h"

namespace {

using ecc_test::Bytes;
using ecc_test::hex;

constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
constexpr char kKeyName[] = "ecdsa_prv_device";
// The group order n of P-256: 64 hex digits, but no private key.
constexpr char kGroupOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

enum class Change { none, other_record, in_place, renamed_over, record_gone, key_out_of_range };

struct ChangeCase {
  const char* name;
  Change change;      // made to the private key file after the module read it
  CK_RV init;         // C_VerifyInit on the record's public key object, then
  CK_RV original;     // C_Verify of a signature by the key the module read
  CK_RV replacement;  // C_Verify of a signature by the key written since
};

const ChangeCase kChanges[] = {
    {"unchanged", Change::none, CKR_OK, CKR_OK, CKR_SIGNATURE_INVALID},
    {"another record rewritten", Change::other_record, CKR_OK, CKR_OK, CKR_SIGNATURE_INVALID},
    {"key rewritten in place", Change::in_place, CKR_OK, CKR_SIGNATURE_INVALID, CKR_OK},
    {"new file renamed over", Change::renamed_over, CKR_OK, CKR_SIGNATURE_INVALID, CKR_OK},
    {"record gone", Change::record_gone, CKR_KEY_HANDLE_INVALID, CKR_OK, CKR_OK},
    {"key no longer a private key", Change::key_out_of_range, CKR_KEY_HANDLE_INVALID, CKR_OK,
     CKR_OK},
};

std::string record(const std::string& name, const std::string& handle, const std::string& key) {
  return "  <key_content><uid>" + std::string(kUid) + "</uid><key_name>" + name +
         "</key_name><handle>" + handle + "</handle><key>" + key + "</key></key_content>\n";
}

// The private key file: the signing key's record, under an HMAC key's. An
// empty `device_key` leaves the signing key's record out.
std::string private_file(const std::string& device_key, const Bytes& mac_key) {
  std::string records = record("mac_key", "13", hex(mac_key));
  if (!device_key.empty()) records = record(kKeyName, "11", device_key) + records;
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

struct Keys {
  p256peer::KeyPair original = p256peer::generate();
  p256peer::KeyPair replacement = p256peer::generate();
  Bytes mac = ecc_test::random_bytes(32);
  Bytes other_mac = ecc_test::random_bytes(32);
};

void make_change(Change change, const std::filesystem::path& dir, const Keys& keys) {
  const std::filesystem::path file = dir / "key_contents_prv.xml";
  switch (change) {
    case Change::none:
      break;
    case Change::other_record:
      write_file(file, private_file(hex(keys.original.priv), keys.other_mac));
      break;
    case Change::in_place:
      write_file(file, private_file(hex(keys.replacement.priv), keys.mac));
      break;
    case Change::renamed_over: {
      const std::filesystem::path next = dir / "key_contents_prv.xml.next";
      write_file(next, private_file(hex(keys.replacement.priv), keys.mac));
      std::filesystem::rename(next, file);
      break;
    }
    case Change::record_gone:
      write_file(file, private_file("", keys.mac));
      break;
    case Change::key_out_of_range:
      write_file(file, private_file(kGroupOrder, keys.mac));
      break;
  }
}

// The public key object of the signing key's record.
CK_OBJECT_HANDLE own_public_key(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  std::string label = kKeyName;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label.data(), label.size()}};
  EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(s, tmpl, 2));
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_OK, p11->C_FindObjects(s, found, 2, &n));
  EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
  EXPECT_EQ(1u, n);
  return found[0];
}

TEST(Pkcs11VerifyKey, PublicKeyOfAPrivateRecordFollowsItsKeyFile) {
  CK_FUNCTION_LIST* p11 = module_functions();
  ASSERT_NE(nullptr, p11) << dlerror();
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("velquora-p11-verify-key-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const Keys keys;
  constexpr std::size_t kCases = std::size(kChanges);
  for (std::size_t i = 0; i < kCases; ++i) {
    std::filesystem::create_directories(root / std::to_string(i));
    write_file(root / std::to_string(i) / "key_contents_prv.xml",
               private_file(hex(keys.original.priv), keys.mac));
  }
  // Longer than the module waits before it trusts what a file held.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));

  const std::string text = "verified while the store changes";
  Bytes message(text.begin(), text.end());
  const Bytes digest = ecc_test::sha256(text);
  for (std::size_t i = 0; i < kCases; ++i) {
    const ChangeCase& c = kChanges[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = root / std::to_string(i);
    ASSERT_EQ(0, ::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, &slot, &slots));
    ASSERT_EQ(1u, slots);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    const CK_OBJECT_HANDLE own_pub = own_public_key(p11, s);

    make_change(c.change, dir, keys);
    CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
    EXPECT_EQ(c.init, p11->C_VerifyInit(s, &mechanism, own_pub));
    if (c.init == CKR_OK) {
      Bytes by_original = p256peer::sign(keys.original, digest);
      EXPECT_EQ(c.original, p11->C_Verify(s, message.data(), message.size(), by_original.data(),
                                          by_original.size()));
      ASSERT_EQ(CKR_OK, p11->C_VerifyInit(s, &mechanism, own_pub));
      Bytes by_replacement = p256peer::sign(keys.replacement, digest);
      EXPECT_EQ(c.replacement, p11->C_Verify(s, message.data(), message.size(),
                                             by_replacement.data(), by_replacement.size()));
    }
    EXPECT_EQ(CKR_OK, p11->C_Finalize(nullptr));
  }
  ::unsetenv("VELQUORA_STORE_DIR");
  std::filesystem::remove_all(root);
}

}  // namespace
