// The PKCS#11 module from a client's view: loaded with dlopen, called only
// through the list C_GetFunctionList returns, on a fixture store in a fresh
// directory named by VELQUORA_STORE_DIR. Expected values come from OpenSSL.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ecc/test_support.h"
#include "pkcs11/load_module.h"
#include "support/other_account.h"
#include "support/p256_peer.h"

namespace {

using ecc_test::Bytes;
using ecc_test::hex;

// Each uid is exactly 32 characters, the size of the label field in CK_TOKEN_INFO. slot_of()
// compares all 32 label bytes with the uid, so a shorter uid here would meet the field's padding
// and match no token.
constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherUid[] = "fedcba9876543210fedcba9876543210";
// A DER object identifier: tag 06, length 08, then eight content bytes. CKA_EC_PARAMS names a
// curve in this form, both in the attributes read back and in the templates for key generation.
const Bytes kP256Params = ecc_test::unhex("06082a8648ce3d030107");

// Builds one record by plain concatenation, without XML escaping, so the arguments must hold no
// '<' or '&'. The handle is text: where a record has no ID in its metadata, the tests expect its
// characters as CKA_ID, "11" being the two bytes 31 31.
std::string rec(const std::string& uid, const std::string& name, const std::string& handle,
                const std::string& key) {
  return "  <key_content><uid>" + uid + "</uid><key_name>" + name + "</key_name><handle>" + handle +
         "</handle><key>" + key + "</key></key_content>\n";
}

// With an empty argument this still gives a root element, so a file without records stays a
// parseable document, and record_handles() reads it as an empty list.
std::string key_file(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

// Copies the characters without a terminating zero. Labels, IDs and dates are compared by length
// as well as content, so an extra byte would make them unequal.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// DER OCTET STRING of 04 || X || Y.
Bytes ec_point_of(const Bytes& xy) { return ecc_test::concat(Bytes{0x04, 0x41, 0x04}, xy); }

// Computes the expected tag in one call, apart from the module's own code. SHA-256 gives 32 bytes
// whatever the message length, which the check on len confirms.
Bytes openssl_hmac(const Bytes& key, const Bytes& msg) {
  Bytes tag(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), tag.data(),
       &len);
  EXPECT_EQ(32u, len);
  return tag;
}

// Base fixture of all the tests here. Each test gets its own directory and random keys, while the
// loaded module is shared by the whole process; it is therefore initialized in SetUp() and
// finalized in TearDown(), so that sessions and object handles of one test do not reach the next.
class Pkcs11Test : public ::testing::Test {
 protected:
  // The order matters. The keys are made first because write_fixture() reads the members, and the
  // store and its environment variable are in place before C_Initialize, so the module has this
  // test's store from its first call on.
  void SetUp() override {
    p11 = module_functions();
    ASSERT_NE(nullptr, p11) << dlerror();
    // The process id and the test name together keep test binaries that run side by side, and
    // tests within one binary, out of each other's store.
    dir = std::filesystem::temp_directory_path() /
          ("velquora-p11-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an aborted run whose process id came round again would bring stale
    // records into this test, so it is emptied before it is created.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Fresh random keys mean no expected value can be written down as a constant. The tests keep
    // the pairs and compute what they expect from them with OpenSSL.
    ecdsa = p256peer::generate();
    ecdh = p256peer::generate();
    stored_pub = p256peer::generate();
    secret = ecc_test::random_bytes(32);
    other_secret = ecc_test::random_bytes(32);
    write_fixture(ecdsa.priv, secret);
    ASSERT_EQ(0, ::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
  }

  // GoogleTest runs this also when an assertion in SetUp() failed. If the module did not load, p11
  // is still null and there is nothing to finalize.
  void TearDown() override {
    if (p11 != nullptr) p11->C_Finalize(nullptr);
    ::unsetenv("VELQUORA_STORE_DIR");
    std::filesystem::remove_all(dir);
  }

  // The private key file is 0600, as a store keeps it: the library saves no
  // private key into a file others can read.
  void write_store(const std::string& prv_records, const std::string& pub_records) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next step. Opening it truncates an existing file in place and keeps its inode,
    // which KeysKeptFromASettledStoreFollowItsChanges depends on.
    std::ofstream(dir / "key_contents_prv.xml") << key_file(prv_records);
    std::filesystem::permissions(dir / "key_contents_prv.xml",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    // The public key file keeps the mode the process umask gives it; its mode is not narrowed as
    // that of the private one is.
    std::ofstream(dir / "key_contents_pub.xml") << key_file(pub_records);
  }

  // The fixture store, with the given ECDSA key and HMAC key for kUid.
  void write_fixture(const Bytes& ecdsa_priv, const Bytes& mac_secret) {
    // Five private records with the handles 11, 12, 13, 14 and 21, and one public record with 15.
    // Many tests repeat these lists and the count of six objects for kUid, so a record added here
    // changes the expected values throughout.
    write_store(rec(kUid, "ecdsa_prv_device", "11", hex(ecdsa_priv)) +
                    rec(kUid, "ecdh_prv_agree", "12", hex(ecdh.priv)) +
                    rec(kUid, "mac_key", "13", hex(mac_secret)) +
                    rec(kUid, "odd_length", "14", "abcdef") +
                    rec(kOtherUid, "srk", "21", hex(other_secret)),
                rec(kUid, "ecdsa_pub_peer", "15", hex(stored_pub.pub)));
  }

  // The usual two calls: a null list asks for the count, the second call fills the list. CK_TRUE
  // leaves out slots without a token. The final resize follows the count of the second call, which
  // may be lower than that of the first.
  std::vector<CK_SLOT_ID> slots() {
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, nullptr, &n));
    std::vector<CK_SLOT_ID> list(n);
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, list.data(), &n));
    list.resize(n);
    return list;
  }

  // The slot whose token label is `uid`.
  CK_SLOT_ID slot_of(const std::string& uid) {
    for (const CK_SLOT_ID slot : slots()) {
      CK_TOKEN_INFO info;
      EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &info));
      // The label is a fixed field without a terminating zero, so its length must be given;
      // reading it as a C string would run into the fields behind it.
      if (std::string(reinterpret_cast<char*>(info.label), 32) == uid) return slot;
    }
    // ADD_FAILURE rather than a fatal assertion, since those return without a value and cannot
    // stand in a function that returns one. The test goes on with slot 0 and is already marked
    // failed.
    ADD_FAILURE() << "no token " << uid;
    return 0;
  }

  // Opens a read-only session, as CKF_RW_SESSION is not set; open_rw() is the counterpart for
  // tests that change the store. CKF_SERIAL_SESSION is required: without it the module answers
  // CKR_SESSION_PARALLEL_NOT_SUPPORTED.
  CK_SESSION_HANDLE open(const std::string& uid = kUid) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_OK,
              p11->C_OpenSession(slot_of(uid), CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    return session;
  }

  // Runs a whole search. An empty template matches every object the session sees. The batch of two
  // is small on purpose of coverage: the fixture's six objects come as 2, 2, 2 and then 0, and
  // only the zero ends the loop. The final call frees the session for its next search.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, tmpl.data(), tmpl.size()));
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[2];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, batch, 2, &n));
      found.insert(found.end(), batch, batch + n);
    } while (n > 0);
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    return found;
  }

  // The one object of class `cls` labelled `label`.
  CK_OBJECT_HANDLE object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                          const std::string& label) {
    // The attributes point at the parameter cls and at the characters of label, both of which
    // outlive the search. The const_cast is needed because CK_ATTRIBUTE has one pointer type for
    // values read and written; a search template is only read.
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    const std::vector<CK_OBJECT_HANDLE> found = find(session, tmpl);
    // None or several matches are reported as a failure without stopping the test. The caller then
    // goes on with the first match or with CK_INVALID_HANDLE, so its later checks fail too instead
    // of reading an empty vector.
    EXPECT_EQ(1u, found.size()) << label;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }

  // The value means something only when rv is CKR_OK. Callers that look at the value alone see a
  // refused attribute as an empty one.
  struct Attr {
    CK_RV rv;
    Bytes value;
  };
  Attr attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    // A null pValue asks for the length. A refusal, such as CKR_ATTRIBUTE_SENSITIVE, already comes
    // from this first call and is returned with no value.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    const CK_RV rv = p11->C_GetAttributeValue(session, obj, &a, 1);
    if (rv != CKR_OK) return {rv, {}};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    // The elements of a braced list are evaluated from left to right, so the call fills the buffer
    // before value is copied into the result. With the two swapped, the copy would hold zeros.
    return {p11->C_GetAttributeValue(session, obj, &a, 1), value};
  }

  // Signs in one go. C_Sign with a null buffer gives the length and leaves the operation active,
  // so the second call signs without a new C_SignInit. The final resize trims the result to the
  // length really written.
  Bytes sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
             const Bytes& data) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_SignInit(session, &m, key));
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_OK,
              p11->C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &len));
    Bytes sig(len);
    EXPECT_EQ(CKR_OK, p11->C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(),
                                  sig.data(), &len));
    sig.resize(len);
    return sig;
  }

  // The same signature in parts of `part` bytes, the last one shorter.
  Bytes sign_in_parts(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
                      const Bytes& data, std::size_t part) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_SignInit(session, &m, key));
    // Parts of 7 bytes over a message of 53 make seven full parts and a last one of 4. Empty data
    // passes no part at all, and a part size of zero would never move on.
    for (std::size_t at = 0; at < data.size(); at += part) {
      const std::size_t n = std::min(part, data.size() - at);
      EXPECT_EQ(CKR_OK, p11->C_SignUpdate(session, const_cast<uint8_t*>(data.data() + at), n));
    }
    CK_ULONG len = 0;
    // As with C_Sign, asking for the length does not end the operation; the second C_SignFinal is
    // the one that produces the signature.
    EXPECT_EQ(CKR_OK, p11->C_SignFinal(session, nullptr, &len));
    Bytes sig(len);
    EXPECT_EQ(CKR_OK, p11->C_SignFinal(session, sig.data(), &len));
    sig.resize(len);
    return sig;
  }

  // Returns the code of C_Verify instead of checking it, so that callers can expect
  // CKR_SIGNATURE_INVALID as well as CKR_OK. The init before it must succeed in either case.
  CK_RV verify(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
               const Bytes& data, const Bytes& sig) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_VerifyInit(session, &m, key));
    return p11->C_Verify(session, const_cast<uint8_t*>(data.data()), data.size(),
                         const_cast<uint8_t*>(sig.data()), sig.size());
  }

  // Stays null until SetUp() has loaded the module, which TearDown() checks. All calls into the
  // module go through this list.
  CK_FUNCTION_LIST* p11 = nullptr;
  std::filesystem::path dir;
  // The store holds the private keys of ecdsa and ecdh but only the public half of stored_pub. Its
  // private half stays in the test, which signs with it as a foreign signer would.
  p256peer::KeyPair ecdsa, ecdh, stored_pub;
  // The HMAC keys of the two uids: secret is the "mac_key" of kUid, other_secret the "srk" of
  // kOtherUid. As they differ, a tag made with the wrong token's key shows.
  Bytes secret, other_secret;
};

TEST_F(Pkcs11Test, InfoAndTokensFollowTheStore) {
  CK_INFO info;
  ASSERT_EQ(CKR_OK, p11->C_GetInfo(&info));
  EXPECT_EQ(2, info.cryptokiVersion.major);
  EXPECT_EQ(40, info.cryptokiVersion.minor);

  ASSERT_EQ(2u, slots().size());
  // The slots are looked up by label, not by position, so the test does not depend on the order in
  // which the module numbers the uids.
  for (const char* uid : {kUid, kOtherUid}) {
    SCOPED_TRACE(uid);
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(slot_of(uid), &token));
    // The serial is the first 8 bytes of SHA-256 of the uid, in hex.
    const Bytes digest = ecc_test::sha256(uid);
    // Eight bytes make 16 hex digits, which fill the serial number field exactly. The field has no
    // terminating zero, so its length is given.
    EXPECT_EQ(hex(Bytes(digest.begin(), digest.begin() + 8)),
              std::string(reinterpret_cast<char*>(token.serialNumber), 16));
    // No login required: this is why the other tests can search for and use private keys in
    // sessions where C_Login was not called.
    EXPECT_EQ(0u, token.flags & CKF_LOGIN_REQUIRED);
    EXPECT_NE(0u, token.flags & CKF_RNG);
    EXPECT_NE(0u, token.flags & CKF_TOKEN_INITIALIZED);
  }
  CK_SLOT_INFO slot_info;
  ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(slot_of(kUid), &slot_info));
  EXPECT_NE(0u, slot_info.flags & CKF_TOKEN_PRESENT);
}

// A uid whose last record goes leaves its slot without a token; the slot
// gets its token back when a record of that uid comes again.
TEST_F(Pkcs11Test, SlotsOfUidsThatGoLoseTheirToken) {
  // Both slot ids are taken while both tokens exist. Afterwards the token of the second uid cannot
  // be found by its label, so its id has to be known by then.
  const CK_SLOT_ID other = slot_of(kOtherUid);
  const CK_SLOT_ID mine = slot_of(kUid);
  const std::string prv = rec(kUid, "mac_key", "13", hex(secret));
  // The store changes under the running module, without a new C_Initialize; the next slot list
  // must already follow it.
  write_store(prv, "");
  EXPECT_EQ(std::vector<CK_SLOT_ID>{mine}, slots());
  CK_ULONG n = 0;
  // CK_FALSE lists slots without a token too. The emptied slot must still be there, so that a
  // client holding its id sees a slot whose token was taken out.
  ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, nullptr, &n));
  std::vector<CK_SLOT_ID> all(n);
  ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, all.data(), &n));
  std::sort(all.begin(), all.end());
  // The list is sorted first, and the expected one is built in ascending order, because which of
  // the two uids has the lower slot id is not fixed here.
  EXPECT_EQ((std::vector<CK_SLOT_ID>{std::min(mine, other), std::max(mine, other)}), all);
  CK_SLOT_INFO slot_info;
  ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(other, &slot_info));
  EXPECT_EQ(0u, slot_info.flags & CKF_TOKEN_PRESENT);
  CK_TOKEN_INFO token;
  // The id remains valid, so the answer is CKR_TOKEN_NOT_PRESENT and not CKR_SLOT_ID_INVALID,
  // which is kept for ids that name no slot, such as 999 in the argument table.
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(other, &token));
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT,
            p11->C_OpenSession(other, CKF_SERIAL_SESSION, nullptr, nullptr, &s));

  write_store(prv + rec(kOtherUid, "srk", "21", hex(other_secret)), "");
  EXPECT_EQ(2u, slots().size());
  // The returning uid gets the slot id it had before. A client that remembered the id reaches the
  // same token again.
  EXPECT_EQ(other, slot_of(kOtherUid));
  EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(other, &token));
}

TEST_F(Pkcs11Test, ArgumentsAndStatesGetTheirCodes) {
  const CK_SESSION_HANDLE s = open();
  const CK_SLOT_ID slot = slot_of(kUid);
  // All handles are looked up before the table runs, while no operation is active in the session.
  // The cases then combine these objects with mechanisms that fit them and others that do not.
  const CK_OBJECT_HANDLE ec_key = object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE dh_key = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  const CK_OBJECT_HANDLE pub = object(s, CKO_PUBLIC_KEY, "ecdsa_pub_peer");
  CK_MECHANISM ecdsa_mech = {CKM_ECDSA_SHA256, nullptr, 0};
  CK_MECHANISM hmac_mech = {CKM_SHA256_HMAC, nullptr, 0};
  CK_MECHANISM rsa_mech = {CKM_RSA_PKCS, nullptr, 0};
  uint8_t param = 0;
  CK_MECHANISM with_param = {CKM_SHA256_HMAC, &param, 1};
  CK_ULONG n = 0;
  CK_SESSION_HANDLE out = 0;
  // Serves as data, as signature buffer and as a non-null reserved pointer. Its 64 bytes hold the
  // longest result asked of it, a P-256 signature, and more than the 32 bytes of an HMAC tag.
  uint8_t buf[64] = {};
  // PKCS#11 takes either all four mutex functions or none. This structure sets just one, which
  // must be refused.
  CK_C_INITIALIZE_ARGS half_mutexes = {};
  half_mutexes.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
  CK_C_INITIALIZE_ARGS reserved = {};
  reserved.pReserved = buf;

  // The call is kept as a function and runs later in the loop, so it can take several steps and
  // work on the session, buffer and counter all cases share.
  struct Case {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  // The cases run in order on one session, so each must leave it without an active operation. That
  // is itself part of the test: after a signing case that ends in CKR_ARGUMENTS_BAD, the next
  // case's C_SignInit must give CKR_OK, which it would not if the failed call had kept its
  // operation.
  const Case cases[] = {
      {"initialize twice", [&] { return p11->C_Initialize(nullptr); },
       CKR_CRYPTOKI_ALREADY_INITIALIZED},
      {"initialize, some mutex functions", [&] { return p11->C_Initialize(&half_mutexes); },
       CKR_ARGUMENTS_BAD},
      {"initialize, reserved set", [&] { return p11->C_Initialize(&reserved); }, CKR_ARGUMENTS_BAD},
      {"finalize, reserved set", [&] { return p11->C_Finalize(buf); }, CKR_ARGUMENTS_BAD},
      {"get info null", [&] { return p11->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
      {"slot list, null count", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"slot list too short",
       [&] {
         // The fixture has two tokens, so room for one slot is one too few.
         CK_SLOT_ID one[1];
         n = 1;
         return p11->C_GetSlotList(CK_TRUE, one, &n);
       },
       CKR_BUFFER_TOO_SMALL},
      {"slot info, unknown slot",
       [&] {
         CK_SLOT_INFO i;
         return p11->C_GetSlotInfo(999, &i);
       },
       CKR_SLOT_ID_INVALID},
      {"token info null", [&] { return p11->C_GetTokenInfo(slot, nullptr); }, CKR_ARGUMENTS_BAD},
      {"open, unknown slot",
       [&] { return p11->C_OpenSession(999, CKF_SERIAL_SESSION, nullptr, nullptr, &out); },
       CKR_SLOT_ID_INVALID},
      {"open, not serial", [&] { return p11->C_OpenSession(slot, 0, nullptr, nullptr, &out); },
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"open, null handle",
       [&] { return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"close unknown session", [&] { return p11->C_CloseSession(12345); },
       CKR_SESSION_HANDLE_INVALID},
      {"session info null", [&] { return p11->C_GetSessionInfo(s, nullptr); }, CKR_ARGUMENTS_BAD},
      {"logout, not logged in", [&] { return p11->C_Logout(s); }, CKR_USER_NOT_LOGGED_IN},
      {"login, bad user type", [&] { return p11->C_Login(s, 77, nullptr, 0); },
       CKR_USER_TYPE_INVALID},
      {"login, null pin with length", [&] { return p11->C_Login(s, CKU_USER, nullptr, 4); },
       CKR_ARGUMENTS_BAD},
      {"mechanism list, null count",
       [&] { return p11->C_GetMechanismList(slot, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"mechanism info, RSA",
       [&] {
         CK_MECHANISM_INFO i;
         return p11->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &i);
       },
       CKR_MECHANISM_INVALID},
      {"find init, null template with count", [&] { return p11->C_FindObjectsInit(s, nullptr, 1); },
       CKR_ARGUMENTS_BAD},
      {"find without init",
       [&] {
         CK_OBJECT_HANDLE h;
         return p11->C_FindObjects(s, &h, 1, &n);
       },
       CKR_OPERATION_NOT_INITIALIZED},
      {"find final without init", [&] { return p11->C_FindObjectsFinal(s); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"attributes, unknown object",
       [&] {
         CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
         return p11->C_GetAttributeValue(s, 99999, &a, 1);
       },
       CKR_OBJECT_HANDLE_INVALID},
      {"attributes, null template with count",
       [&] { return p11->C_GetAttributeValue(s, mac, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"attributes, too small",
       [&] {
         // The label "mac_key" takes 7 bytes and the buffer is declared as 2, so the value cannot
         // be stored.
         CK_ATTRIBUTE a = {CKA_LABEL, buf, 2};
         return p11->C_GetAttributeValue(s, mac, &a, 1);
       },
       CKR_BUFFER_TOO_SMALL},
      {"attributes, unknown type",
       [&] {
         // The modulus belongs to RSA keys. For an EC key the type itself is refused, although
         // only the length was asked for.
         CK_ATTRIBUTE a = {CKA_MODULUS, nullptr, 0};
         return p11->C_GetAttributeValue(s, ec_key, &a, 1);
       },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"sign init, null mechanism", [&] { return p11->C_SignInit(s, nullptr, ec_key); },
       CKR_ARGUMENTS_BAD},
      {"sign init, RSA", [&] { return p11->C_SignInit(s, &rsa_mech, ec_key); },
       CKR_MECHANISM_INVALID},
      {"sign init, parameter", [&] { return p11->C_SignInit(s, &with_param, mac); },
       CKR_MECHANISM_PARAM_INVALID},
      {"sign init, unknown key", [&] { return p11->C_SignInit(s, &ecdsa_mech, 99999); },
       CKR_KEY_HANDLE_INVALID},
      {"sign init, HMAC with an EC key", [&] { return p11->C_SignInit(s, &hmac_mech, ec_key); },
       CKR_KEY_TYPE_INCONSISTENT},
      {"sign init, ECDSA with a secret", [&] { return p11->C_SignInit(s, &ecdsa_mech, mac); },
       CKR_KEY_TYPE_INCONSISTENT},
      {"sign init, ECDSA with an ECDH key", [&] { return p11->C_SignInit(s, &ecdsa_mech, dh_key); },
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"sign init, ECDSA with a public key", [&] { return p11->C_SignInit(s, &ecdsa_mech, pub); },
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"verify init, ECDSA with a private key",
       [&] { return p11->C_VerifyInit(s, &ecdsa_mech, ec_key); }, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"sign without init", [&] { return p11->C_Sign(s, buf, 1, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"sign update without init", [&] { return p11->C_SignUpdate(s, buf, 1); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"sign final without init", [&] { return p11->C_SignFinal(s, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"sign, null length",
       [&] {
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &hmac_mech, mac));
         return p11->C_Sign(s, buf, 1, buf, nullptr);
       },
       CKR_ARGUMENTS_BAD},
      {"sign, null data with length",
       [&] {
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &hmac_mech, mac));
         return p11->C_Sign(s, nullptr, 4, buf, &n);
       },
       CKR_ARGUMENTS_BAD},
      {"sign twice init",
       [&] {
         // The second init is refused but must not disturb the first: C_Sign still finishes the
         // first operation. That also clears the session for the next case. The code of the second
         // init is kept meanwhile and returned last.
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &hmac_mech, mac));
         const CK_RV rv = p11->C_SignInit(s, &hmac_mech, mac);
         n = sizeof buf;
         EXPECT_EQ(CKR_OK, p11->C_Sign(s, buf, 1, buf, &n));
         return rv;
       },
       CKR_OPERATION_ACTIVE},
      {"sign, buffer too small keeps the operation",
       [&] {
         // With a length of 31 for a 32-byte tag the call fails, sets n to the 32 bytes needed and
         // keeps the operation. The second C_Sign thus succeeds without another init, and it ends
         // the operation.
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &hmac_mech, mac));
         n = 31;
         const CK_RV rv = p11->C_Sign(s, buf, 1, buf, &n);
         EXPECT_EQ(32u, n);
         EXPECT_EQ(CKR_OK, p11->C_Sign(s, buf, 1, buf, &n));
         return rv;
       },
       CKR_BUFFER_TOO_SMALL},
      {"CKM_ECDSA in parts",
       [&] {
         // CKM_ECDSA signs a hash handed over in one piece, so there is no form in parts. The
         // refusal ends the operation as well, since the next case starts a new one on the same
         // session.
         CK_MECHANISM raw = {CKM_ECDSA, nullptr, 0};
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &raw, ec_key));
         return p11->C_SignUpdate(s, buf, 32);
       },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"CKM_ECDSA of no data",
       [&] {
         // Zero bytes are refused as a data length out of range. The output buffer is large enough
         // here, so its size cannot be the cause of the error.
         CK_MECHANISM raw = {CKM_ECDSA, nullptr, 0};
         EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &raw, ec_key));
         n = sizeof buf;
         return p11->C_Sign(s, buf, 0, buf, &n);
       },
       CKR_DATA_LEN_RANGE},
      {"verify, null signature",
       [&] {
         EXPECT_EQ(CKR_OK, p11->C_VerifyInit(s, &hmac_mech, mac));
         return p11->C_Verify(s, buf, 1, nullptr, 32);
       },
       CKR_ARGUMENTS_BAD},
      {"verify, wrong length",
       [&] {
         // A 31-byte signature is refused for its length. A signature of 32 bytes with wrong
         // content would give CKR_SIGNATURE_INVALID instead, as HmacEqualsOpenSsl checks.
         EXPECT_EQ(CKR_OK, p11->C_VerifyInit(s, &hmac_mech, mac));
         return p11->C_Verify(s, buf, 1, buf, 31);
       },
       CKR_SIGNATURE_LEN_RANGE},
      {"verify final without init", [&] { return p11->C_VerifyFinal(s, buf, 32); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"encrypt init", [&] { return p11->C_EncryptInit(s, &ecdsa_mech, ec_key); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"destroy object, read-only session", [&] { return p11->C_DestroyObject(s, ec_key); },
       CKR_SESSION_READ_ONLY},
      {"destroy object, no object", [&] { return p11->C_DestroyObject(s, 9999); },
       CKR_OBJECT_HANDLE_INVALID},
      {"generate key pair",
       [&] {
         CK_OBJECT_HANDLE a, b;
         return p11->C_GenerateKeyPair(s, &ecdsa_mech, nullptr, 0, nullptr, 0, &a, &b);
       },
       CKR_MECHANISM_INVALID},
      {"derive, not a derive mechanism",
       [&] { return p11->C_DeriveKey(s, &ecdsa_mech, dh_key, nullptr, 0, &out); },
       CKR_MECHANISM_INVALID},
      // The tokens' generator is the kernel's, whose pool takes no seed.
      {"seed random", [&] { return p11->C_SeedRandom(s, buf, sizeof buf); },
       CKR_RANDOM_SEED_NOT_SUPPORTED},
      {"generate random", [&] { return p11->C_GenerateRandom(s, buf, 10); }, CKR_OK},
      {"generate random, null buffer with length",
       [&] { return p11->C_GenerateRandom(s, nullptr, 10); }, CKR_ARGUMENTS_BAD},
      {"generate random, unknown session", [&] { return p11->C_GenerateRandom(12345, buf, 10); },
       CKR_SESSION_HANDLE_INVALID},
  };
  // The trace carries the name of the case into any failure message, including those of the checks
  // made inside its function.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.call());
  }
  // After C_Finalize every function reports the module uninitialized.
  ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_GetSlotList(CK_TRUE, nullptr, &n));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_CloseSession(s));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_Finalize(nullptr));
  // With this flag and no mutex functions the client lets the module use the locks of the
  // operating system, a combination that must be accepted, unlike the half-filled one above.
  CK_C_INITIALIZE_ARGS os_locking = {};
  os_locking.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(CKR_OK, p11->C_Initialize(&os_locking));
  // The module runs again, but the session from before C_Finalize is gone, so its old handle must
  // not be taken for a new session.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_CloseSession(s));
}

TEST_F(Pkcs11Test, LoginTakesAnyPinAndSetsTheSessionState) {
  const CK_SESSION_HANDLE s = open();
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, info.state);
  uint8_t pin[] = "anything";
  // The array has nine bytes with its terminating zero; the length of 8 passes just the characters
  // of the PIN.
  EXPECT_EQ(CKR_OK, p11->C_Login(s, CKU_USER, pin, 8));
  ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, info.state);
  EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, p11->C_Login(s, CKU_USER, pin, 8));
  // Two different refusals while the user is logged in: the same user again is already logged in,
  // the security officer meets another user who is.
  EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, p11->C_Login(s, CKU_SO, pin, 8));
  EXPECT_EQ(CKR_OK, p11->C_Logout(s));
  // After the logout nobody is logged in, yet the security officer is still refused: that role
  // needs read-write sessions, and the read-only session s is open.
  EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, p11->C_Login(s, CKU_SO, pin, 8));
  EXPECT_EQ(CKR_OK, p11->C_CloseAllSessions(slot_of(kUid)));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_GetSessionInfo(s, &info));
}

TEST_F(Pkcs11Test, RecordsMapToObjects) {
  const CK_SESSION_HANDLE s = open();
  // Six objects: the ECDSA pair, the ECDH pair, the secret and the stored
  // public key; the record whose key text has 6 digits stands for none.
  EXPECT_EQ(6u, find(s, {}).size());
  // The other token shows just its own "srk". The session opened for this search is not kept;
  // C_Finalize in TearDown() ends it.
  EXPECT_EQ(1u, find(open(kOtherUid), {}).size());

  const CK_BBOOL yes = CK_TRUE;
  const CK_BBOOL no = CK_FALSE;
  const Bytes t = {yes};
  const Bytes f = {no};
  // Numeric attributes are compared as the raw bytes of a CK_ULONG, in the machine's own size and
  // byte order, because the module writes them into the client's memory that way.
  auto ulong_bytes = [](CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // The attributes in values must be readable with exactly these bytes, those in sensitive must be
  // refused. The class is part of the case because one EC private record gives two objects with
  // the same label.
  struct Case {
    const char* label;
    CK_OBJECT_CLASS cls;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> values;
    std::vector<CK_ATTRIBUTE_TYPE> sensitive;
  };
  // The key name decides the use of an EC key: "ecdsa_prv_device" signs and does not derive,
  // "ecdh_prv_agree" the other way round, and its public object does not verify. The public object
  // made from a private record shares the label and, as the first pair shows, the ID "11" of that
  // record.
  const Case cases[] = {
      {"ecdsa_prv_device",
       CKO_PRIVATE_KEY,
       {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
        {CKA_EC_PARAMS, kP256Params},
        {CKA_SIGN, t},
        {CKA_DERIVE, f},
        {CKA_SENSITIVE, t},
        {CKA_EXTRACTABLE, f},
        {CKA_TOKEN, t},
        {CKA_ID, text_bytes("11")},
        {CKA_LABEL, text_bytes("ecdsa_prv_device")}},
       {CKA_VALUE}},
      {"ecdsa_prv_device",
       CKO_PUBLIC_KEY,
       {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
        {CKA_EC_PARAMS, kP256Params},
        {CKA_EC_POINT, ec_point_of(ecdsa.pub)},
        {CKA_VERIFY, t},
        {CKA_ID, text_bytes("11")}},
       {}},
      {"ecdh_prv_agree",
       CKO_PRIVATE_KEY,
       {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
        {CKA_SIGN, f},
        {CKA_DERIVE, t},
        {CKA_SENSITIVE, t},
        {CKA_EXTRACTABLE, f},
        {CKA_ID, text_bytes("12")}},
       {CKA_VALUE}},
      {"ecdh_prv_agree",
       CKO_PUBLIC_KEY,
       {{CKA_EC_POINT, ec_point_of(ecdh.pub)}, {CKA_VERIFY, f}},
       {}},
      {"mac_key",
       CKO_SECRET_KEY,
       {{CKA_KEY_TYPE, ulong_bytes(CKK_GENERIC_SECRET)},
        {CKA_SIGN, t},
        {CKA_VERIFY, t},
        {CKA_SENSITIVE, t},
        {CKA_EXTRACTABLE, f},
        {CKA_VALUE_LEN, ulong_bytes(32)},
        {CKA_ID, text_bytes("13")}},
       {CKA_VALUE}},
      {"ecdsa_pub_peer",
       CKO_PUBLIC_KEY,
       {{CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
        {CKA_EC_PARAMS, kP256Params},
        {CKA_EC_POINT, ec_point_of(stored_pub.pub)},
        {CKA_VERIFY, t},
        {CKA_ID, text_bytes("15")}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " class " + std::to_string(c.cls));
    const CK_OBJECT_HANDLE h = object(s, c.cls, c.label);
    for (const auto& [type, expected] : c.values) {
      SCOPED_TRACE("attribute " + std::to_string(type));
      const Attr a = attribute(s, h, type);
      EXPECT_EQ(CKR_OK, a.rv);
      EXPECT_EQ(hex(expected), hex(a.value));
    }
    for (const CK_ATTRIBUTE_TYPE type : c.sensitive) {
      uint8_t buf[64];
      // A real buffer with room for a 32-byte key is given, so the refusal cannot be put down to
      // its size or to a mere length query.
      CK_ATTRIBUTE a = {type, buf, sizeof buf};
      EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p11->C_GetAttributeValue(s, h, &a, 1));
      // The length field must be set as well: a client that reads many attributes in one call
      // learns from it which of them were withheld.
      EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
    }
  }
  // Objects of another token are not this session's.
  const CK_SESSION_HANDLE other = open(kOtherUid);
  // The handle is valid in the other session at this moment. It must still mean nothing in s,
  // which belongs to another token.
  const CK_OBJECT_HANDLE srk = object(other, CKO_SECRET_KEY, "srk");
  CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(s, srk, &a, 1));
}

TEST_F(Pkcs11Test, EcdsaSignaturesVerifyWithOpenSsl) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE key = object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE own_pub = object(s, CKO_PUBLIC_KEY, "ecdsa_prv_device");
  const Bytes message = text_bytes("a message of some length, signed in parts and at once");
  const Bytes digest = ecc_test::sha256(std::string(message.begin(), message.end()));
  // CKM_ECDSA_SHA256 gets the message and hashes it in the module, while the OpenSSL check gets
  // the digest computed here. Both agree only if the module hashed the same bytes.
  const Bytes sig = sign(s, CKM_ECDSA_SHA256, key, message);
  // The signature is r || s with 32 bytes each, not the DER form OpenSSL uses by default. The size
  // is asserted first because the check below reads from a bare pointer.
  ASSERT_EQ(64u, sig.size());
  EXPECT_TRUE(p256peer::verify(ecdsa.pub, digest, sig.data()));
  const Bytes in_parts = sign_in_parts(s, CKM_ECDSA_SHA256, key, message, 7);
  ASSERT_EQ(64u, in_parts.size());
  EXPECT_TRUE(p256peer::verify(ecdsa.pub, digest, in_parts.data()));
  // The module's own public key object verifies them too, whole and in parts.
  EXPECT_EQ(CKR_OK, verify(s, CKM_ECDSA_SHA256, own_pub, message, sig));
  Bytes wrong = sig;
  // Byte 10 lies in r, the first 32 bytes. The length stays 64, so the answer must come from the
  // verification and not from a length check.
  wrong[10] ^= 1;
  EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(s, CKM_ECDSA_SHA256, own_pub, message, wrong));

  // CKM_ECDSA reads its data as ECDSA reads a hash: OpenSSL agrees for
  // hashes shorter and longer than 32 bytes.
  for (const std::size_t len : {std::size_t{32}, std::size_t{20}, std::size_t{48}}) {
    SCOPED_TRACE("hash of " + std::to_string(len) + " bytes");
    const Bytes hash = ecc_test::random_bytes(len);
    const Bytes raw_sig = sign(s, CKM_ECDSA, key, hash);
    ASSERT_EQ(64u, raw_sig.size());
    EXPECT_TRUE(ecc_test::peer_verify(ecdsa.pkey.get(), hash, raw_sig));
    EXPECT_EQ(CKR_OK, verify(s, CKM_ECDSA, own_pub, hash, raw_sig));
  }
}

TEST_F(Pkcs11Test, StoredPublicKeysVerifyOpenSslSignatures) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE pub = object(s, CKO_PUBLIC_KEY, "ecdsa_pub_peer");
  const Bytes message = text_bytes("signed by OpenSSL");
  const Bytes digest = ecc_test::sha256("signed by OpenSSL");
  // One signature serves both mechanisms: CKM_ECDSA_SHA256 is given the message, CKM_ECDSA the
  // digest of that same message, and both must accept it.
  const Bytes sig = p256peer::sign(stored_pub, digest);
  EXPECT_EQ(CKR_OK, verify(s, CKM_ECDSA_SHA256, pub, message, sig));
  EXPECT_EQ(CKR_OK, verify(s, CKM_ECDSA, pub, digest, sig));
  EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(s, CKM_ECDSA_SHA256, pub, text_bytes("other"), sig));
  // In parts.
  CK_MECHANISM m = {CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(CKR_OK, p11->C_VerifyInit(s, &m, pub));
  // The 17 bytes of the message go in as 5 and 12, so the hash has to carry its state from one
  // call to the next.
  ASSERT_EQ(CKR_OK, p11->C_VerifyUpdate(s, const_cast<uint8_t*>(message.data()), 5));
  ASSERT_EQ(CKR_OK,
            p11->C_VerifyUpdate(s, const_cast<uint8_t*>(message.data() + 5), message.size() - 5));
  EXPECT_EQ(CKR_OK, p11->C_VerifyFinal(s, const_cast<uint8_t*>(sig.data()), sig.size()));
}

TEST_F(Pkcs11Test, HmacEqualsOpenSsl) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  struct Case {
    const char* name;
    Bytes message;
  };
  // The SHA-256 block is 64 bytes. The cases lie at no input, well under one block and over
  // several; the 200 bytes in parts of 13 make fifteen full parts and one of 5, so parts cross
  // block borders.
  const Case cases[] = {
      {"empty", {}},
      {"short", text_bytes("Hi There")},
      {"longer than a block", Bytes(200, 0x5a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = openssl_hmac(secret, c.message);
    EXPECT_EQ(hex(expected), hex(sign(s, CKM_SHA256_HMAC, mac, c.message)));
    // For empty data sign_in_parts() would make no C_SignUpdate call at all, so the empty message
    // is signed in one call only.
    if (!c.message.empty()) {
      EXPECT_EQ(hex(expected), hex(sign_in_parts(s, CKM_SHA256_HMAC, mac, c.message, 13)));
    }
    EXPECT_EQ(CKR_OK, verify(s, CKM_SHA256_HMAC, mac, c.message, expected));
    Bytes wrong = expected;
    // The change is in the last of the 32 bytes, so a comparison that stopped early would wrongly
    // accept the tag.
    wrong[31] ^= 0x80;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(s, CKM_SHA256_HMAC, mac, c.message, wrong));
  }
  // The other token's key is a key of its own.
  const CK_SESSION_HANDLE other = open(kOtherUid);
  const Bytes msg = text_bytes("m");
  // The same message is signed in the other token. Agreement with other_secret shows that the
  // session's token, not the record seen first, decides which key is used.
  EXPECT_EQ(hex(openssl_hmac(other_secret, msg)),
            hex(sign(other, CKM_SHA256_HMAC, object(other, CKO_SECRET_KEY, "srk"), msg)));
}

TEST_F(Pkcs11Test, RecordsAddedLaterAppearAtTheNextSearch) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  ASSERT_EQ(6u, find(s, {}).size());
  const Bytes added = ecc_test::random_bytes(32);
  const std::string third_uid = "00000000000000000000000000000003";
  // The whole file is rewritten with the old records and two new ones, one for kUid and one for a
  // uid the store did not have. The session s stays open across the change.
  write_store(
      rec(kUid, "ecdsa_prv_device", "11", hex(ecdsa.priv)) +
          rec(kUid, "ecdh_prv_agree", "12", hex(ecdh.priv)) +
          rec(kUid, "mac_key", "13", hex(secret)) + rec(kUid, "added_later", "16", hex(added)) +
          rec(kOtherUid, "srk", "21", hex(other_secret)) + rec(third_uid, "srk", "31", hex(added)),
      rec(kUid, "ecdsa_pub_peer", "15", hex(stored_pub.pub)));
  EXPECT_EQ(7u, find(s, {}).size());
  const CK_OBJECT_HANDLE later = object(s, CKO_SECRET_KEY, "added_later");
  // Handles stay the same across searches.
  EXPECT_EQ(mac, object(s, CKO_SECRET_KEY, "mac_key"));
  const Bytes msg = text_bytes("new");
  // Finding the object is not enough: the tag proves that the new record's key bytes, too, were
  // read from the changed file.
  EXPECT_EQ(hex(openssl_hmac(added, msg)), hex(sign(s, CKM_SHA256_HMAC, later, msg)));
  // The new uid is a new token.
  EXPECT_EQ(3u, slots().size());
  EXPECT_EQ(1u, find(open(third_uid), {}).size());
}

// The module keeps a key it read from a key file that had not changed for 3
// seconds, and must read it again as soon as the file changes. The hardest
// change to see: the file rewritten in place with keys of the same length,
// so that its inode and size stay the same.
TEST_F(Pkcs11Test, KeysKeptFromASettledStoreFollowItsChanges) {
  // 3.2 seconds lies just over the 3 seconds a file must have been unchanged. Without the wait no
  // key would be kept, and the rest of the test would pass without trying the case it is for.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE key = object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  const std::string text = "signed while the store changes";
  const Bytes message = text_bytes(text);
  // Tells which key the module really used: the signature is made through the unchanged handle and
  // then checked with the public key of the given pair. Each call goes through C_SignInit anew.
  const auto signs_with = [&](const p256peer::KeyPair& pair) {
    const Bytes sig = sign(s, CKM_ECDSA_SHA256, key, message);
    return sig.size() == 64 && p256peer::verify(pair.pub, ecc_test::sha256(text), sig.data());
  };
  EXPECT_TRUE(signs_with(ecdsa));
  // Signing twice with the same key lets the second call meet a key the first may have left in the
  // module, so both ways to the key are tried before the file changes.
  EXPECT_TRUE(signs_with(ecdsa));
  EXPECT_EQ(hex(openssl_hmac(secret, message)), hex(sign(s, CKM_SHA256_HMAC, mac, message)));

  struct stat before {};
  ASSERT_EQ(0, ::stat((dir / "key_contents_prv.xml").c_str(), &before));
  const p256peer::KeyPair replaced = p256peer::generate();
  const Bytes replaced_secret = ecc_test::random_bytes(32);
  // The new keys are again 32 bytes, so 64 hex digits each, and the other records do not change.
  // The file therefore keeps its length to the byte.
  write_fixture(replaced.priv, replaced_secret);
  struct stat after {};
  ASSERT_EQ(0, ::stat((dir / "key_contents_prv.xml").c_str(), &after));
  // These two checks guard the premise. If the rewrite ever gave a new inode or another size, the
  // change would be easy to notice and the test would lose its point.
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_size, after.st_size);
  // The handle is the one from before the change: it stands for the record, not for its key bytes,
  // so it must now sign with the replacement.
  EXPECT_TRUE(signs_with(replaced));
  EXPECT_EQ(hex(openssl_hmac(replaced_secret, message)),
            hex(sign(s, CKM_SHA256_HMAC, mac, message)));

  // A record that went takes its key with it.
  write_store(rec(kUid, "ecdh_prv_agree", "12", hex(ecdh.priv)),
              rec(kUid, "ecdsa_pub_peer", "15", hex(stored_pub.pub)));
  CK_MECHANISM m = {CKM_ECDSA_SHA256, nullptr, 0};
  // The handle was good a moment ago and its key had been used. With the record gone, a kept key
  // must not sign any more, and the handle is refused as unknown.
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, p11->C_SignInit(s, &m, key));
}

TEST_F(Pkcs11Test, SessionsWorkFromSeveralThreads) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  const Bytes msg = text_bytes("threads");
  const std::string expected = hex(openssl_hmac(secret, msg));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread opens a session of its own, since an operation belongs to its session and
    // threads sharing one would mix their signatures. The object handle found in s is shared by
    // all of them, as objects belong to the token.
    threads.emplace_back([&] {
      CK_SESSION_HANDLE own = 0;
      if (p11->C_OpenSession(slot_of(kUid), CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
        // A thread that gets no session just returns. Its twenty signatures are then missing from
        // the count, which fails the check at the end.
        return;
      }
      for (int i = 0; i < 20; ++i) {
        CK_MECHANISM m = {CKM_SHA256_HMAC, nullptr, 0};
        uint8_t tag[32];
        CK_ULONG len = sizeof tag;
        if (p11->C_SignInit(own, &m, mac) == CKR_OK &&
            p11->C_Sign(own, const_cast<uint8_t*>(msg.data()), msg.size(), tag, &len) == CKR_OK &&
            ecc_test::hex(tag, len) == expected) {
          ++good;
        }
      }
      p11->C_CloseSession(own);
    });
  }
  // All threads are joined before the count is read and before the locals they hold by reference
  // go out of scope.
  for (std::thread& t : threads) t.join();
  // Four threads with 20 tags each make 80. A single failed call or wrong tag lowers the count.
  EXPECT_EQ(80, good.load());
}

}  // namespace

namespace {

// These are not const because CK_ATTRIBUTE takes a pointer to writable memory even for values that
// are only read. Their size is one byte, the 1 given as length in the templates.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

class Pkcs11DeriveTest : public Pkcs11Test {
 protected:
  // Runs CKM_ECDH1_DERIVE and returns its code unchecked, so that callers can also expect errors.
  // params lives in this frame, which suffices as the mechanism is only needed during the one
  // call. CKD_NULL means no key derivation function: the new key is the raw shared X coordinate,
  // 32 bytes on P-256.
  CK_RV derive(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE base, const Bytes& peer_public,
               std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* out) {
    CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr,
                                     static_cast<CK_ULONG>(peer_public.size()),
                                     const_cast<uint8_t*>(peer_public.data())};
    CK_MECHANISM m = {CKM_ECDH1_DERIVE, &params, sizeof params};
    return p11->C_DeriveKey(s, &m, base, tmpl.data(), tmpl.size(), out);
  }
};

TEST_F(Pkcs11DeriveTest, EcdhEqualsOpenSslFromThePeersSide) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE base = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const p256peer::KeyPair peer = p256peer::generate();
  // What the peer computes with OpenSSL, from our stored key's public point.
  const std::string expected = hex(p256peer::ecdh(peer, ecdh.pub));
  const Bytes bare = ecc_test::concat(Bytes{0x04}, peer.pub);
  // The peer's point is tried in both forms clients send: 65 bytes, 04 followed by X and Y, and 67
  // bytes with the OCTET STRING header 04 41 before them. Both must give the same secret.
  for (const Bytes& form : {bare, ec_point_of(peer.pub)}) {
    SCOPED_TRACE(form.size());
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Both attributes are needed to read the value back: extractable and not sensitive. With just
    // one of them the value is withheld, as the next test shows.
    ASSERT_EQ(CKR_OK, derive(s, base, form,
                             {{CKA_EXTRACTABLE, &kTrue, 1}, {CKA_SENSITIVE, &kFalse, 1}}, &key));
    EXPECT_EQ(expected, hex(attribute(s, key, CKA_VALUE).value));
    CK_ULONG len = 0;
    CK_ATTRIBUTE a = {CKA_VALUE_LEN, &len, sizeof len};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, key, &a, 1));
    EXPECT_EQ(32u, len);
  }
}

TEST_F(Pkcs11DeriveTest, DerivedKeysAreSensitiveSessionObjects) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE base = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const p256peer::KeyPair peer = p256peer::generate();
  const Bytes point = ecc_test::concat(Bytes{0x04}, peer.pub);
  std::string label = "derived";
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // The template asks for nothing about secrecy, so the checks below see the defaults: sensitive,
  // not extractable, and a session object that is not in the store.
  ASSERT_EQ(CKR_OK, derive(s, base, point,
                           {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &kFalse, 1},
                            {CKA_LABEL, label.data(), label.size()}},
                           &key));
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, attribute(s, key, CKA_VALUE).rv);
  EXPECT_EQ(Bytes{CK_TRUE}, attribute(s, key, CKA_SENSITIVE).value);
  EXPECT_EQ(Bytes{CK_FALSE}, attribute(s, key, CKA_EXTRACTABLE).value);
  EXPECT_EQ(Bytes{CK_FALSE}, attribute(s, key, CKA_TOKEN).value);
  EXPECT_EQ(key, object(s, CKO_SECRET_KEY, "derived"));
  // Extractable but sensitive, or not sensitive but not extractable: no value.
  CK_OBJECT_HANDLE half = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, derive(s, base, point, {{CKA_SENSITIVE, &kFalse, 1}}, &half));
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, attribute(s, half, CKA_VALUE).rv);
  // The handle of the previous key is overwritten here. That key still goes with its session, so
  // it needs no destroy call.
  ASSERT_EQ(CKR_OK, derive(s, base, point, {{CKA_EXTRACTABLE, &kTrue, 1}}, &half));
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, attribute(s, half, CKA_VALUE).rv);

  // Another session of the token sees it; closing its own session ends it.
  const CK_SESSION_HANDLE other = open();
  EXPECT_EQ(key, object(other, CKO_SECRET_KEY, "derived"));
  // The two keys belong to the session that derived them. Although the other session could see the
  // first one, closing s must end both.
  ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
  CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(other, key, &a, 1));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(other, half, &a, 1));
  std::vector<CK_ATTRIBUTE> by_label = {{CKA_LABEL, label.data(), label.size()}};
  EXPECT_TRUE(find(other, by_label).empty());
}

TEST_F(Pkcs11DeriveTest, MechanismIsListed) {
  const CK_SLOT_ID slot = slot_of(kUid);
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(slot, nullptr, &n));
  std::vector<CK_MECHANISM_TYPE> list(n);
  ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(slot, list.data(), &n));
  // The mechanism is looked for anywhere in the list, so the test holds whatever the order and
  // whatever else the module offers.
  EXPECT_NE(list.end(), std::find(list.begin(), list.end(), CKM_ECDH1_DERIVE));
  CK_MECHANISM_INFO info;
  ASSERT_EQ(CKR_OK, p11->C_GetMechanismInfo(slot, CKM_ECDH1_DERIVE, &info));
  EXPECT_EQ(256u, info.ulMinKeySize);
  EXPECT_NE(0u, info.flags & CKF_DERIVE);
  EXPECT_EQ(0u, info.flags & CKF_SIGN);
  // It signs nothing.
  const CK_SESSION_HANDLE s = open();
  CK_MECHANISM m = {CKM_ECDH1_DERIVE, nullptr, 0};
  // The key used is a proper signing key, so the refusal can only be due to the mechanism.
  EXPECT_EQ(CKR_MECHANISM_INVALID,
            p11->C_SignInit(s, &m, object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device")));
}

TEST_F(Pkcs11DeriveTest, BadDerivationsGetTheirCodes) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE base = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const CK_OBJECT_HANDLE ecdsa_key = object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE mac = object(s, CKO_SECRET_KEY, "mac_key");
  const p256peer::KeyPair peer = p256peer::generate();
  const Bytes point = ecc_test::concat(Bytes{0x04}, peer.pub);
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // One valid request is built here, and each check below changes a single thing in it, so the
  // code it gets can be put down to that change.
  CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()),
                                   const_cast<uint8_t*>(point.data())};
  CK_MECHANISM m = {CKM_ECDH1_DERIVE, &params, sizeof params};
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_DeriveKey(s, nullptr, base, nullptr, 0, &key));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_DeriveKey(s, &m, base, nullptr, 0, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_DeriveKey(s, &m, base, nullptr, 1, &key));
  CK_MECHANISM no_params = {CKM_ECDH1_DERIVE, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11->C_DeriveKey(s, &no_params, base, nullptr, 0, &key));
  // One byte less than the structure. The length must fit exactly before the module reads fields
  // from the parameter.
  CK_MECHANISM short_params = {CKM_ECDH1_DERIVE, &params, sizeof params - 1};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            p11->C_DeriveKey(s, &short_params, base, nullptr, 0, &key));
  CK_MECHANISM wrong = {CKM_SHA256_HMAC, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_INVALID, p11->C_DeriveKey(s, &wrong, base, nullptr, 0, &key));
  // A length of 65 with no data behind it. This is a bad argument, while a point with content of
  // the wrong form is a bad mechanism parameter.
  CK_ECDH1_DERIVE_PARAMS null_point = {CKD_NULL, 0, nullptr, 65, nullptr};
  m.pParameter = &null_point;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_DeriveKey(s, &m, base, nullptr, 0, &key));
  // A copy is changed, so params keeps its valid values for the later checks. The same is done for
  // the shared data below.
  CK_ECDH1_DERIVE_PARAMS kdf = params;
  kdf.kdf = CKD_SHA256_KDF;
  m.pParameter = &kdf;
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11->C_DeriveKey(s, &m, base, nullptr, 0, &key));
  uint8_t shared[4] = {1, 2, 3, 4};
  CK_ECDH1_DERIVE_PARAMS with_shared = params;
  with_shared.pSharedData = shared;
  with_shared.ulSharedDataLen = sizeof shared;
  m.pParameter = &with_shared;
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11->C_DeriveKey(s, &m, base, nullptr, 0, &key));
  // Points of the wrong form, or off the curve.
  Bytes compressed = {0x02};
  // 02 and the 32 bytes of X: the compressed form of the point, 33 bytes, which is not accepted.
  compressed.insert(compressed.end(), peer.pub.begin(), peer.pub.begin() + 32);
  Bytes off_curve = point;
  // Byte 64 is the last of Y. Flipping its lowest bit moves Y by one, so the form is still right
  // and only a check of the curve equation can tell.
  off_curve[64] ^= 1;
  // The lengths are 33, 65, 64 and 1. The second has the right length and prefix but fails the
  // curve, the third lacks the last byte of Y, and the last is a prefix without coordinates.
  for (const Bytes& bad :
       {compressed, off_curve, Bytes(point.begin(), point.end() - 1), Bytes{0x04}}) {
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, derive(s, base, bad, {}, &key));
  }
  // The mechanism still points at the parameters with shared data. It is set back to the valid
  // ones, so that the key is the only thing wrong in the checks that follow.
  m.pParameter = &params;
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, p11->C_DeriveKey(s, &m, 9999, nullptr, 0, &key));
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, p11->C_DeriveKey(s, &m, ecdsa_key, nullptr, 0, &key));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, p11->C_DeriveKey(s, &m, mac, nullptr, 0, &key));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT,
            p11->C_DeriveKey(s, &m, object(s, CKO_PUBLIC_KEY, "ecdh_prv_agree"), nullptr, 0, &key));
  // Templates.
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  // The shared secret is 32 bytes long. A request for 16 is refused rather than cut short.
  CK_ULONG len16 = 16;
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, derive(s, base, point, {{CKA_TOKEN, &kTrue, 1}}, &key));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            derive(s, base, point, {{CKA_CLASS, &priv, sizeof priv}}, &key));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            derive(s, base, point, {{CKA_VALUE_LEN, &len16, sizeof len16}}, &key));
  // The type is allowed in the template but the value has the size of a CK_ULONG, where a boolean
  // must be one byte.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            derive(s, base, point, {{CKA_SENSITIVE, &len16, sizeof len16}}, &key));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, derive(s, base, point, {{CKA_SENSITIVE, nullptr, 1}}, &key));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
            derive(s, base, point, {{CKA_EC_PARAMS, &len16, sizeof len16}}, &key));
  // None of the refused derivations may leave an object behind. The template looks for secret keys
  // that are not token objects, so the stored "mac_key" does not count; priv is reused to hold the
  // class.
  EXPECT_TRUE(find(s, {{CKA_CLASS, &(priv = CKO_SECRET_KEY), sizeof priv}, {CKA_TOKEN, &kFalse, 1}})
                  .empty());
}

}  // namespace

namespace {

// The handle texts of the records of a key file, read with libxml2.
std::vector<std::string> record_handles(const std::filesystem::path& file) {
  std::vector<std::string> handles;
  // Parsing with libxml2 shows that the file is well-formed XML to an independent reader, not only
  // to the module. The option keeps the parser from using the network.
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) {
    ADD_FAILURE() << "cannot parse " << file;
    return handles;
  }
  for (xmlNode* record = xmlDocGetRootElement(doc)->children; record != nullptr;
       record = record->next) {
    // The line breaks and indentation between records are text nodes of the tree, not elements,
    // and are passed over.
    if (record->type != XML_ELEMENT_NODE) continue;
    for (xmlNode* field = record->children; field != nullptr; field = field->next) {
      if (field->type == XML_ELEMENT_NODE &&
          std::strcmp(reinterpret_cast<const char*>(field->name), "handle") == 0) {
        // The call returns a copy the caller owns. The text goes into the vector as a string of
        // its own, so the copy can be freed at once.
        xmlChar* text = xmlNodeGetContent(field);
        handles.emplace_back(reinterpret_cast<const char*>(text));
        xmlFree(text);
      }
    }
  }
  xmlFreeDoc(doc);
  // The handles come in document order. The tests compare whole lists, so a store that reordered
  // its records or dropped one would fail them.
  return handles;
}

using Handles = std::vector<std::string>;

class Pkcs11DestroyTest : public Pkcs11DeriveTest {
 protected:
  // A read-write session. Deleting a record and making a key pair both need one; a read-only
  // session is answered with CKR_SESSION_READ_ONLY.
  CK_SESSION_HANDLE open_rw(const std::string& uid = kUid) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot_of(uid), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session));
    return session;
  }
  // Tells whether a handle still stands for an object: CKR_OK if so, CKR_OBJECT_HANDLE_INVALID if
  // not. The class suits this because every object has it and it is never secret.
  CK_RV class_of(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    return p11->C_GetAttributeValue(s, o, &a, 1);
  }
};

TEST_F(Pkcs11DestroyTest, TokenObjectsDeleteTheirRecord) {
  const CK_SESSION_HANDLE s = open_rw();
  EXPECT_EQ((Handles{"11", "12", "13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  // The public object of an EC private key record takes the record and the
  // private object with it.
  const CK_OBJECT_HANDLE dh_priv = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const CK_OBJECT_HANDLE dh_pub = object(s, CKO_PUBLIC_KEY, "ecdh_prv_agree");
  EXPECT_EQ(Bytes{CK_TRUE}, attribute(s, dh_pub, CKA_DESTROYABLE).value);
  // One record stands behind both objects. Deleting it through the public one removes handle "12"
  // from the file and leaves the other records in their order.
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, dh_pub));
  EXPECT_EQ((Handles{"11", "13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, class_of(s, dh_priv));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, class_of(s, dh_pub));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_DestroyObject(s, dh_pub));

  // The private object of one does the same.
  const CK_OBJECT_HANDLE sig_priv = object(s, CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE sig_pub = object(s, CKO_PUBLIC_KEY, "ecdsa_prv_device");
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, sig_priv));
  EXPECT_EQ((Handles{"13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, class_of(s, sig_pub));

  // A secret key, and a stored public key of the public key file.
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, object(s, CKO_SECRET_KEY, "mac_key")));
  EXPECT_EQ((Handles{"14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ((Handles{"15"}), record_handles(dir / "key_contents_pub.xml"));
  // This record is in the public key file. Its handle "15" was untouched by the deletions before,
  // and now that file is left with no record.
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, object(s, CKO_PUBLIC_KEY, "ecdsa_pub_peer")));
  EXPECT_EQ(Handles{}, record_handles(dir / "key_contents_pub.xml"));
  // The record "14" is still in the private file, but its key text of 6 digits stands for no
  // object, so the search finds nothing.
  EXPECT_TRUE(find(s, {}).empty());
  // The other token's key stays.
  EXPECT_EQ(1u, find(open(kOtherUid), {}).size());
}

TEST_F(Pkcs11DestroyTest, RefusesWhatItCannotDeleteExactly) {
  // Two records of one handle: only the record the object stands for goes
  // (its uid, key name and handle), never the other one.
  write_store(rec(kUid, "mac_key", "13", hex(secret)) + rec(kUid, "twin", "13", hex(secret)), "");
  const CK_SESSION_HANDLE s = open_rw();
  const CK_OBJECT_HANDLE twin = object(s, CKO_SECRET_KEY, "twin");
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, twin));
  EXPECT_EQ((Handles{"13"}), record_handles(dir / "key_contents_prv.xml"));
  // object() returns CK_INVALID_HANDLE, which is 0, when nothing is found. The remaining "13" in
  // the file could be either record; this check settles that it is "mac_key".
  EXPECT_NE(0u, object(s, CKO_SECRET_KEY, "mac_key"));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_DestroyObject(s, twin));
  // A record without a handle has no CKA_ID to delete it by.
  write_store("  <key_content><uid>" + std::string(kUid) +
                  "</uid><key_name>unnamed</key_name><key>" + hex(secret) +
                  "</key></key_content>\n",
              "");
  const CK_OBJECT_HANDLE unnamed = object(s, CKO_SECRET_KEY, "unnamed");
  // The attribute tells a client beforehand what C_DestroyObject will answer, so both are checked
  // together.
  EXPECT_EQ(Bytes{CK_FALSE}, attribute(s, unnamed, CKA_DESTROYABLE).value);
  EXPECT_EQ(CKR_ACTION_PROHIBITED, p11->C_DestroyObject(s, unnamed));
  // A read-only session deletes no record.
  write_store(rec(kUid, "mac_key", "13", hex(secret)), "");
  const CK_SESSION_HANDLE ro = open();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, p11->C_DestroyObject(ro, object(ro, CKO_SECRET_KEY, "mac_key")));
  EXPECT_EQ((Handles{"13"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_DestroyObject(9999, twin));
}

TEST_F(Pkcs11DestroyTest, SessionObjectsJustGo) {
  // Deriving and destroying both work in a read-only session, since neither changes the store.
  const CK_SESSION_HANDLE s = open();  // read-only does for session objects
  const CK_OBJECT_HANDLE base = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const p256peer::KeyPair peer = p256peer::generate();
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, derive(s, base, ecc_test::concat(Bytes{0x04}, peer.pub), {}, &key));
  EXPECT_EQ(Bytes{CK_TRUE}, attribute(s, key, CKA_DESTROYABLE).value);
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, key));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, class_of(s, key));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_DestroyObject(s, key));
  // Destroying the derived key must not touch a record, so the full list of handles is still
  // there, and the search gives the six objects of the fixture again.
  EXPECT_EQ((Handles{"11", "12", "13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(6u, find(s, {}).size());
}

}  // namespace

namespace {

// The key text of the record (uid, key_name) of a key file, read with libxml2.
std::string record_key(const std::filesystem::path& file, const std::string& name) {
  // An empty result can mean that the file did not parse, that no record has this name, or that
  // its key is empty. Callers that expect a key therefore check its length. Only records of kUid
  // count, and of several with the name the last one wins.
  std::string key;
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return key;
  for (xmlNode* record = xmlDocGetRootElement(doc)->children; record != nullptr;
       record = record->next) {
    // A text node between records has no children, so its map stays empty; looking up "uid" then
    // gives an empty string, which matches nothing. Such nodes need no test of their own.
    std::map<std::string, std::string> fields;
    for (xmlNode* field = record->children; field != nullptr; field = field->next) {
      if (field->type != XML_ELEMENT_NODE) continue;
      xmlChar* text = xmlNodeGetContent(field);
      fields[reinterpret_cast<const char*>(field->name)] = reinterpret_cast<const char*>(text);
      xmlFree(text);
    }
    if (fields["uid"] == kUid && fields["key_name"] == name) key = fields["key"];
  }
  xmlFreeDoc(doc);
  return key;
}

// The key texts of every record of a key file, read with libxml2.
std::vector<std::string> record_keys(const std::filesystem::path& file) {
  // Unlike record_key() this looks at the records of all uids and names, so a key is noticed even
  // under a label the test did not expect.
  std::vector<std::string> keys;
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return keys;
  for (xmlNode* record = xmlDocGetRootElement(doc)->children; record != nullptr;
       record = record->next) {
    for (xmlNode* field = record->children; field != nullptr; field = field->next) {
      if (field->type != XML_ELEMENT_NODE ||
          std::strcmp(reinterpret_cast<const char*>(field->name), "key") != 0) {
        continue;
      }
      xmlChar* text = xmlNodeGetContent(field);
      keys.emplace_back(reinterpret_cast<const char*>(text));
      xmlFree(text);
    }
  }
  xmlFreeDoc(doc);
  return keys;
}

class Pkcs11GenerateTest : public Pkcs11DestroyTest {
 protected:
  // Runs CKM_EC_KEY_PAIR_GEN, which takes no parameter, and returns the code for the caller to
  // judge. The templates come by value because the C interface wants pointers to attributes it
  // could write to.
  CK_RV generate(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> prv,
                 CK_OBJECT_HANDLE* pub_key, CK_OBJECT_HANDLE* prv_key) {
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return p11->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), prv.data(), prv.size(), pub_key,
                                  prv_key);
  }
  // A copy that can be written to, as CK_ATTRIBUTE needs a pointer to non-const memory and
  // kP256Params is const.
  Bytes params = kP256Params;
};

TEST_F(Pkcs11GenerateTest, NewKeysSignForOpenSsl) {
  const CK_SESSION_HANDLE s = open_rw();
  std::string prv_name = "ecdsa_prv_generated";
  std::string pub_name = "ecdsa_pub_generated";
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
  // Both templates have a label of their own, so two records are written: the private one and a
  // public one under pub_name.
  ASSERT_EQ(CKR_OK, generate(s,
                             {{CKA_EC_PARAMS, params.data(), params.size()},
                              {CKA_LABEL, pub_name.data(), pub_name.size()},
                              {CKA_VERIFY, &kTrue, 1},
                              {CKA_TOKEN, &kTrue, 1}},
                             {{CKA_LABEL, prv_name.data(), prv_name.size()},
                              {CKA_SIGN, &kTrue, 1},
                              {CKA_TOKEN, &kTrue, 1}},
                             &pub, &prv));
  EXPECT_EQ(pub, object(s, CKO_PUBLIC_KEY, pub_name));
  EXPECT_EQ(prv, object(s, CKO_PRIVATE_KEY, prv_name));
  const Bytes point = attribute(s, pub, CKA_EC_POINT).value;
  // 67 bytes: the three header bytes 04 41 04 and then X and Y of 32 bytes each. The size is
  // asserted before the bytes are taken apart.
  ASSERT_EQ(67u, point.size());
  ASSERT_EQ((Bytes{0x04, 0x41, 0x04}), Bytes(point.begin(), point.begin() + 3));
  const Bytes xy(point.begin() + 3, point.end());
  // The public key file holds X || Y in hex; the private one a 64-hex key.
  EXPECT_EQ(hex(xy), record_key(dir / "key_contents_pub.xml", pub_name));
  EXPECT_EQ(64u, record_key(dir / "key_contents_prv.xml", prv_name).size());
  // Besides the stored public record, the private record has a public object of its own under the
  // private label. The pair thus shows as three objects.
  EXPECT_EQ(CKR_OK, class_of(s, object(s, CKO_PUBLIC_KEY, prv_name)));

  const Bytes message = text_bytes("signed by a key the module made");
  const Bytes digest = ecc_test::sha256(std::string(message.begin(), message.end()));
  const Bytes sig = sign(s, CKM_ECDSA_SHA256, prv, message);
  ASSERT_EQ(64u, sig.size());
  // The check uses the point the module reported. It holds only if the private key in the store
  // and the public key given to the client belong together.
  EXPECT_TRUE(p256peer::verify(xy, digest, sig.data()));
}

// The private key file's name made a link to the world-readable public key
// file, by the store's owner and, when the test runs as root, by another
// account sharing the store directory: a new key pair is refused, and no
// private key reaches the readable file.
TEST_F(Pkcs11GenerateTest, NoPrivateKeyIntoAPrivateKeyFileLinkedToThePublicOne) {
  const std::filesystem::path prv_file = dir / "key_contents_prv.xml";
  const std::filesystem::path pub_file = dir / "key_contents_pub.xml";
  // The case of the other account needs root to change identity; without root the test runs the
  // first case alone instead of failing.
  std::vector<bool> by_other_account = {false};
  if (geteuid() == 0) by_other_account.push_back(true);
  for (const bool other : by_other_account) {
    SCOPED_TRACE(other ? "a link of another account" : "a link of the store's owner");
    // If the private name is still the link of the round before, the private records pass through
    // it into the public file. write_store() writes the public file last and so replaces them,
    // which gives each round the same start.
    write_fixture(ecdsa.priv, secret);
    // Setting the mode in write_store() also follows a link, so the public file may have become
    // 0600. It is made readable for others again, because that is the condition under test.
    ASSERT_EQ(0, ::chmod(pub_file.c_str(), 0644));
    std::filesystem::remove(prv_file);
    if (other) {
      // The other account can create an entry in the directory only if the directory lets it write
      // there.
      ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
      ASSERT_TRUE(velquora_test::as_other_account(
          [&] { return symlink(pub_file.c_str(), prv_file.c_str()) == 0; }));
    } else {
      // The target is relative and is resolved from the directory of the link, so it names the
      // public file next to it.
      std::filesystem::create_symlink("key_contents_pub.xml", prv_file);
    }
    const CK_SESSION_HANDLE s = open_rw();
    std::string prv_name = "ecdsa_prv_into_link";
    std::string pub_name = "ecdsa_pub_into_link";
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    // Any error will do: which code the refusal has is not fixed here. What counts is checked
    // below, by looking into the file.
    EXPECT_NE(CKR_OK, generate(s,
                               {{CKA_EC_PARAMS, params.data(), params.size()},
                                {CKA_LABEL, pub_name.data(), pub_name.size()},
                                {CKA_TOKEN, &kTrue, 1}},
                               {{CKA_LABEL, prv_name.data(), prv_name.size()},
                                {CKA_SIGN, &kTrue, 1},
                                {CKA_TOKEN, &kTrue, 1}},
                               &pub, &prv));
    EXPECT_EQ("", record_key(pub_file, prv_name)) << "a private key in the readable file";
    for (const std::string& key : record_keys(pub_file)) {
      // A public key is X || Y, 128 hex digits, a private one 64. Going by length finds a private
      // key in any record, whatever its label.
      EXPECT_NE(64u, key.size()) << "a 32-byte key in the public key file: " << key;
    }
    p11->C_CloseSession(s);
    // The directory may have been opened to everyone. It gets its mode back so that it does not
    // stay so for what follows.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  }
}

TEST_F(Pkcs11GenerateTest, EcdhKeysWithoutAPublicRecord) {
  const CK_SESSION_HANDLE s = open_rw();
  std::string prv_name = "ecdh_prv_generated";
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
  // The public template gives only the curve. Without a label there is no name for a public
  // record, so just the private record is written and the returned public handle is that record's
  // own public object.
  ASSERT_EQ(CKR_OK, generate(s, {{CKA_EC_PARAMS, params.data(), params.size()}},
                             {{CKA_LABEL, prv_name.data(), prv_name.size()}}, &pub, &prv));
  EXPECT_EQ(pub, object(s, CKO_PUBLIC_KEY, prv_name));
  // Handle "15" is the fixture's record. No other one in the public file means that the new pair
  // added nothing there.
  EXPECT_EQ(Handles{"15"}, record_handles(dir / "key_contents_pub.xml"));
  const Bytes point = attribute(s, pub, CKA_EC_POINT).value;
  ASSERT_EQ(67u, point.size());
  const Bytes xy(point.begin() + 3, point.end());
  // OpenSSL's ECDH from the peer's side agrees with the new key's.
  const p256peer::KeyPair peer = p256peer::generate();
  CK_OBJECT_HANDLE secret_key = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK,
            derive(s, prv, ecc_test::concat(Bytes{0x04}, peer.pub),
                   {{CKA_EXTRACTABLE, &kTrue, 1}, {CKA_SENSITIVE, &kFalse, 1}}, &secret_key));
  // Both sides must reach the same secret: the peer with the public point the module reported, the
  // module with the private key it stored.
  EXPECT_EQ(hex(p256peer::ecdh(peer, xy)), hex(attribute(s, secret_key, CKA_VALUE).value));
}

// pkcs11-tool --keypairgen --label L gives both templates CKA_LABEL L.
TEST_F(Pkcs11GenerateTest, OneLabelForBothKeys) {
  const CK_SESSION_HANDLE s = open_rw();
  struct Case {
    std::string name;
    std::string public_record;  // the public key file's new record, "" for none
  };
  const Case cases[] = {
      // The library's verification key of "ecdsa_prv" is "ECDSA_DS_PuK".
      {"ecdsa_prv", "ECDSA_DS_PuK"},
      // Other names have no pair: the private record's own public object
      // carries the label, and no second record repeats it.
      {"ecdh_prv_one_label", ""},
  };
  // Grows with each case that writes a public record, so the comparison at the end of a round
  // covers the whole file and not just the newest entry.
  Handles public_handles = {"15"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string label = c.name;
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, generate(s,
                               {{CKA_CLASS, &public_class, sizeof public_class},
                                {CKA_EC_PARAMS, params.data(), params.size()},
                                {CKA_LABEL, label.data(), label.size()}},
                               {{CKA_LABEL, label.data(), label.size()}}, &pub, &prv));
    EXPECT_EQ(prv, object(s, CKO_PRIVATE_KEY, c.name));
    const Bytes point = attribute(s, pub, CKA_EC_POINT).value;
    ASSERT_EQ(67u, point.size());
    const Bytes xy(point.begin() + 3, point.end());
    EXPECT_EQ("", record_key(dir / "key_contents_pub.xml", c.name));
    if (c.public_record.empty()) {
      EXPECT_EQ(pub, object(s, CKO_PUBLIC_KEY, c.name));
      // Both objects come from one record and so share its ID. In the other branch the public
      // object has its own record, whose ID is collected as a new handle.
      EXPECT_EQ(attribute(s, prv, CKA_ID).value, attribute(s, pub, CKA_ID).value);
    } else {
      EXPECT_EQ(pub, object(s, CKO_PUBLIC_KEY, c.public_record));
      EXPECT_EQ(hex(xy), record_key(dir / "key_contents_pub.xml", c.public_record));
      const Bytes id = attribute(s, pub, CKA_ID).value;
      // No CKA_ID was given, so the ID is the text of the handle. This yields the new handle
      // without a guess at how the module numbers its records.
      public_handles.push_back(std::string(id.begin(), id.end()));
    }
    EXPECT_EQ(public_handles, record_handles(dir / "key_contents_pub.xml"));
  }
  // With "ecdsa_prv" gone and its "ECDSA_DS_PuK" still there, a new pair
  // would leave the old public key behind: refused, nothing written.
  ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, object(s, CKO_PRIVATE_KEY, "ecdsa_prv")));
  // The state is taken after the deletion and before the refused request, so equality below means
  // that the request itself wrote nothing.
  const Handles private_handles = record_handles(dir / "key_contents_prv.xml");
  std::string label = "ecdsa_prv";
  CK_OBJECT_HANDLE pub, prv;
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            generate(s,
                     {{CKA_EC_PARAMS, params.data(), params.size()},
                      {CKA_LABEL, label.data(), label.size()}},
                     {{CKA_LABEL, label.data(), label.size()}}, &pub, &prv));
  EXPECT_EQ(private_handles, record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(public_handles, record_handles(dir / "key_contents_pub.xml"));
}

// A generation that waits for the store lock, which another process holds,
// holds up none of the host's other sessions.
TEST_F(Pkcs11GenerateTest, OtherSessionsGoOnWhileAWriterWaitsForTheStore) {
  // Two pipes tie the processes together: over locked the child reports that it holds the lock,
  // over release the parent tells it to let go. No step depends on the speed of the child.
  int locked[2], release[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(release));
  const pid_t holder = ::fork();
  ASSERT_NE(-1, holder);
  if (holder == 0) {
    // The store's lock across processes: flock() on its private key file.
    const int fd = ::open((dir / "key_contents_prv.xml").c_str(), O_RDONLY);
    // 'y' is sent only if the file was opened and locked. Since the file is opened after the fork,
    // the lock belongs to the child alone and ends when it exits.
    char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(locked[1], &byte, 1) != 1) ::_exit(1);
    ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(locked[0], &byte, 1));
  ASSERT_EQ('y', byte);

  // The sessions and the key are set up before the generation starts, so the signature below needs
  // nothing from the waiting session.
  const CK_SESSION_HANDLE writer = open_rw();
  const CK_SESSION_HANDLE other = open();
  const CK_OBJECT_HANDLE mac = object(other, CKO_SECRET_KEY, "mac_key");
  // This flag is read while the thread runs and must be atomic. The result code is a plain
  // variable, which is fine because it is read after the join.
  std::atomic<bool> generated{false};
  CK_RV generate_rv = CKR_GENERAL_ERROR;
  std::thread generating([&] {
    std::string name = "ecdh_prv_slow";
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    generate_rv = generate(writer, {{CKA_EC_PARAMS, params.data(), params.size()}},
                           {{CKA_LABEL, name.data(), name.size()}}, &pub, &prv);
    generated = true;
  });
  // The lock stays held until released below, so the generation cannot
  // have ended before the signature.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Bytes msg = text_bytes("while another session waits for the store");
  // If the waiting writer held a lock that all sessions need, this call would block: the byte that
  // frees the store is sent only afterwards.
  EXPECT_EQ(hex(openssl_hmac(secret, msg)), hex(sign(other, CKM_SHA256_HMAC, mac, msg)));
  EXPECT_FALSE(generated.load()) << "the generation ended while the store was locked";
  // One byte ends the child's read, the child exits, and its lock goes with it. The generation can
  // then finish, so the join returns.
  ASSERT_EQ(1, ::write(release[1], "x", 1));
  generating.join();
  int status = 0;
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  EXPECT_EQ(CKR_OK, generate_rv);
  EXPECT_EQ(64u, record_key(dir / "key_contents_prv.xml", "ecdh_prv_slow").size());
  for (const int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

// Processes that generate key pairs in one store at once: every record
// lands, and no two records share a handle.
TEST_F(Pkcs11GenerateTest, ProcessesGenerateAtOnceWithDistinctHandles) {
  constexpr int kChildren = 3;
  const auto name_of = [](int i) { return "ecdsa_prv_process" + std::to_string(i); };
  const auto public_of = [](int i) { return "ecdsa_pub_process" + std::to_string(i); };
  // Runs in the parent and in the children alike, so it returns a code instead of asserting: a
  // failed check in a child would not reach the parent's test result.
  const auto generate_pair = [&](int i) {
    CK_SESSION_HANDLE s = 0;
    if (p11->C_OpenSession(slot_of(kUid), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &s) != CKR_OK) {
      return CKR_GENERAL_ERROR;
    }
    std::string prv_name = name_of(i), pub_name = public_of(i);
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    return generate(s,
                    {{CKA_EC_PARAMS, params.data(), params.size()},
                     {CKA_LABEL, pub_name.data(), pub_name.size()}},
                    {{CKA_LABEL, prv_name.data(), prv_name.size()}}, &pub, &prv);
  };
  std::vector<pid_t> children;
  // The children count from 1 because the parent makes pair 0 itself. The number is part of both
  // labels, so no two processes ask for the same name.
  for (int i = 1; i <= kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_NE(-1, pid);
    // The child leaves with _exit and so skips TearDown(), which would remove the store directory
    // while the other processes still write to it. Its exit status is all the parent learns.
    if (pid == 0) {
      // A child initializes the module it inherited again, which starts it
      // afresh; a second call in the same process is refused.
      const bool ok = p11->C_Initialize(nullptr) == CKR_OK &&
                      p11->C_Initialize(nullptr) == CKR_CRYPTOKI_ALREADY_INITIALIZED &&
                      generate_pair(i) == CKR_OK;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  EXPECT_EQ(CKR_OK, generate_pair(0));
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  for (int i = 0; i <= kChildren; ++i) {
    // 64 digits are a whole private key and 128 a whole public one. A record lost or overwritten
    // by another process would give an empty text here.
    EXPECT_EQ(64u, record_key(dir / "key_contents_prv.xml", name_of(i)).size()) << i;
    EXPECT_EQ(128u, record_key(dir / "key_contents_pub.xml", public_of(i)).size()) << i;
  }
  Handles all = record_handles(dir / "key_contents_prv.xml");
  const Handles pub = record_handles(dir / "key_contents_pub.xml");
  all.insert(all.end(), pub.begin(), pub.end());
  // The fixture brings five private records and one public one, and the four processes add two
  // each: 6 + 2 * 4 = 14.
  EXPECT_EQ(6u + 2 * (kChildren + 1), all.size());
  // Handles must be unique across both files, so the two lists are joined and sorted; equal ones
  // then stand next to each other, where adjacent_find sees them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())) << "a handle repeats";
}

// A generating process killed at any instant leaves the store parseable and
// never a public record without its private one: the private record is
// saved first, and alone it is a whole key pair (its public object is d·G).
// Generating it again is refused with the one code for a name in use.
TEST_F(Pkcs11GenerateTest, AKilledGenerationLeavesWholePairsAndARetryIsRefused) {
  const auto private_name = [](int i) { return "ecdsa_prv_killed" + std::to_string(i); };
  const auto public_name = [](int i) { return "ecdsa_pub_killed" + std::to_string(i); };
  // The first number whose private record is not in the store yet. Each child starts at it, and as
  // the child is a fork it has the value of its round.
  int started = 0;
  // The spread of delays, from 2 to 31 milliseconds, makes the kills fall at different points of a
  // generation. None of them needs to hit a certain step: the checks below hold for any.
  for (const int delay_us : {2'000, 7'000, 15'000, 31'000}) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // Needed after the fork, as the inherited module state must be started afresh. The failures
      // up to the ready byte have their own exit codes.
      if (p11->C_Initialize(nullptr) != CKR_OK) ::_exit(2);
      CK_SESSION_HANDLE rw = 0;
      if (p11->C_OpenSession(slot_of(kUid), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &rw) != CKR_OK) {
        ::_exit(3);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      // Runs until the process is killed. The results are not looked at, because the parent judges
      // by the files alone.
      for (int i = started;; ++i) {
        std::string prv_label = private_name(i), pub_label = public_name(i);
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
        generate(rw, {{CKA_EC_PARAMS, params.data(), params.size()},
                      {CKA_LABEL, pub_label.data(), pub_label.size()}},
                 {{CKA_LABEL, prv_label.data(), prv_label.size()}}, &pub, &prv);
      }
    }
    char byte = 0;
    // The delay counts from this byte, so the time the child needs for its start does not use it
    // up. A child that failed to start closes nothing the parent waits on by itself, hence the
    // byte itself is asserted.
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ::close(ready[0]);
    ::close(ready[1]);
    // The next round's child goes on after the names this one used.
    while (!record_key(dir / "key_contents_prv.xml", private_name(started)).empty()) ++started;
  }
  // Without at least one finished private record the loop below would have nothing to check, and
  // the test would pass for no reason.
  ASSERT_GT(started, 0) << "no child generated a pair before it was killed";
  const CK_SESSION_HANDLE s = open_rw();
  // The names up to started - 1 have a private record and started has none. The two beyond them
  // are checked as well, because a public record saved without its private one would be found
  // there.
  for (int i = 0; i < started + 2; ++i) {
    const std::string prv = record_key(dir / "key_contents_prv.xml", private_name(i));
    const std::string pub = record_key(dir / "key_contents_pub.xml", public_name(i));
    if (prv.empty()) {
      EXPECT_TRUE(pub.empty()) << "a public record without its private one: " << i;
      continue;
    }
    EXPECT_EQ(64u, prv.size()) << i;
    // The private record's own public object is its public key.
    const CK_OBJECT_HANDLE priv = object(s, CKO_PRIVATE_KEY, private_name(i));
    const CK_OBJECT_HANDLE own_pub = object(s, CKO_PUBLIC_KEY, private_name(i));
    const Bytes point = attribute(s, own_pub, CKA_EC_POINT).value;
    ASSERT_EQ(67u, point.size()) << i;
    const Bytes xy(point.begin() + 3, point.end());
    // The public record may be absent, as the kill can fall between the two saves. If it is there,
    // it must be the public key of this private one.
    if (!pub.empty()) {
      EXPECT_EQ(hex(xy), pub) << i;
    }
    const Bytes message = text_bytes("signed after the kill");
    const Bytes sig = sign(s, CKM_ECDSA_SHA256, priv, message);
    EXPECT_TRUE(p256peer::verify(
        xy, ecc_test::sha256(std::string(message.begin(), message.end())), sig.data()))
        << i;
    // A retry with the same labels is refused, and writes nothing.
    std::string prv_label = private_name(i), pub_label = public_name(i);
    // The public file is the one a careless retry would complete with a foreign key: its private
    // name is taken, but its public name may still be free.
    const auto before = std::filesystem::file_size(dir / "key_contents_pub.xml");
    CK_OBJECT_HANDLE new_pub = CK_INVALID_HANDLE, new_prv = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              generate(s,
                       {{CKA_EC_PARAMS, params.data(), params.size()},
                        {CKA_LABEL, pub_label.data(), pub_label.size()}},
                       {{CKA_LABEL, prv_label.data(), prv_label.size()}}, &new_pub, &new_prv))
        << i;
    EXPECT_EQ(before, std::filesystem::file_size(dir / "key_contents_pub.xml")) << i;
  }
}

// A client that destroys both objects of a pair it made gets CKR_OK twice,
// though the pair is one record that went with the first destroy; the
// same object destroyed again is no object.
TEST_F(Pkcs11GenerateTest, BothObjectsOfOneRecordDestroyOnce) {
  const CK_SESSION_HANDLE s = open_rw();
  std::string label = "ecdsa_prv_pair_of_one";
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, generate(s,
                             {{CKA_EC_PARAMS, params.data(), params.size()},
                              {CKA_LABEL, label.data(), label.size()}},
                             {{CKA_LABEL, label.data(), label.size()}}, &pub, &prv));
  ASSERT_EQ(64u, record_key(dir / "key_contents_prv.xml", label).size());
  for (const auto& order : {std::pair{prv, pub}, std::pair{pub, prv}}) {
    if (order.first == pub) {
      ASSERT_EQ(CKR_OK, generate(s,
                                 {{CKA_EC_PARAMS, params.data(), params.size()},
                                  {CKA_LABEL, label.data(), label.size()}},
                                 {{CKA_LABEL, label.data(), label.size()}}, &pub, &prv));
    }
    const CK_OBJECT_HANDLE first = order.first == pub ? pub : prv;
    const CK_OBJECT_HANDLE second = order.first == pub ? prv : pub;
    EXPECT_EQ(CKR_OK, p11->C_DestroyObject(s, first));
    EXPECT_TRUE(record_key(dir / "key_contents_prv.xml", label).empty());
    // Reading shows the second object gone with the record, yet destroying it succeeds one time. A
    // client that cleans up both handles of its pair therefore sees no error.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, class_of(s, second));
    EXPECT_EQ(CKR_OK, p11->C_DestroyObject(s, second));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_DestroyObject(s, second));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_DestroyObject(s, first));
  }
}

TEST_F(Pkcs11GenerateTest, BadRequestsGetTheirCodesAndWriteNothing) {
  const CK_SESSION_HANDLE s = open_rw();
  // A name that would be accepted, one whose form is refused for a pair, and two already taken in
  // the fixture, one in each file. The valid one is used wherever the error lies elsewhere.
  std::string good = "ecdsa_prv_new";
  std::string bad_name = "mac_new";
  std::string taken = "ecdsa_prv_device";
  std::string taken_pub = "ecdsa_pub_peer";
  Bytes other_curve = ecc_test::unhex("06052b81040022");  // secp384r1
  CK_OBJECT_CLASS secret_class = CKO_SECRET_KEY;
  uint8_t id[1] = {1};
  // A complete request is this curve and this label. The single checks leave one out or add to
  // them, so each code has one cause.
  CK_ATTRIBUTE ec_params = {CKA_EC_PARAMS, params.data(), params.size()};
  CK_ATTRIBUTE label = {CKA_LABEL, good.data(), good.size()};
  CK_OBJECT_HANDLE pub, prv;
  CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            p11->C_GenerateKeyPair(s, nullptr, &ec_params, 1, &label, 1, &pub, &prv));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            p11->C_GenerateKeyPair(s, &m, &ec_params, 1, &label, 1, nullptr, &prv));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            p11->C_GenerateKeyPair(s, &m, &ec_params, 1, &label, 1, &pub, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GenerateKeyPair(s, &m, nullptr, 1, &label, 1, &pub, &prv));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            p11->C_GenerateKeyPair(s, &m, &ec_params, 1, nullptr, 1, &pub, &prv));
  CK_MECHANISM with_param = {CKM_EC_KEY_PAIR_GEN, id, sizeof id};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            p11->C_GenerateKeyPair(s, &with_param, &ec_params, 1, &label, 1, &pub, &prv));
  // The curve must come with the public template and the name with the private one; either one
  // left out makes the request incomplete.
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, generate(s, {}, {label}, &pub, &prv));
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, generate(s, {ec_params}, {}, &pub, &prv));
  EXPECT_EQ(
      CKR_CURVE_NOT_SUPPORTED,
      generate(s, {{CKA_EC_PARAMS, other_curve.data(), other_curve.size()}}, {label}, &pub, &prv));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            generate(s, {ec_params}, {{CKA_LABEL, bad_name.data(), bad_name.size()}}, &pub, &prv));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            generate(s, {ec_params}, {{CKA_LABEL, taken.data(), taken.size()}}, &pub, &prv));
  // The private label is free here and the public one is not. Both names are checked before the
  // first record is written, as the list of handles at the end shows.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            generate(s, {ec_params, {CKA_LABEL, taken_pub.data(), taken_pub.size()}}, {label}, &pub,
                     &prv));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            generate(s, {ec_params}, {label, {CKA_TOKEN, &kFalse, 1}}, &pub, &prv));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            generate(s, {ec_params}, {label, {CKA_CLASS, &secret_class, sizeof secret_class}}, &pub,
                     &prv));
  // The two keys of a pair share one ID. Two different ones contradict each other, even though
  // each alone would be accepted.
  uint8_t other_id[1] = {2};
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            generate(s, {ec_params, {CKA_ID, other_id, 1}}, {label, {CKA_ID, id, 1}}, &pub, &prv));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            generate(s, {ec_params}, {label, {CKA_SIGN, nullptr, 1}}, &pub, &prv));
  // A private key's curve is the public template's: the standard has it
  // never given for the private key at generation.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, generate(s, {ec_params}, {label, ec_params}, &pub, &prv));
  CK_ULONG len32 = 32;
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
            generate(s, {ec_params}, {label, {CKA_VALUE_LEN, &len32, sizeof len32}}, &pub, &prv));
  const CK_SESSION_HANDLE ro = open();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, generate(ro, {ec_params}, {label}, &pub, &prv));
  // After all the refusals both files hold exactly the records of the fixture, in the same order,
  // so none of the requests got as far as writing.
  EXPECT_EQ((Handles{"11", "12", "13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(Handles{"15"}, record_handles(dir / "key_contents_pub.xml"));
}

}  // namespace

// ---- Templates -------------------------------------------------------------------

namespace {

// CKA_UNIQUE_ID of PKCS#11 3.0, not in the v2.40 header.
constexpr CK_ATTRIBUTE_TYPE kUniqueId = 0x4;

// A CK_BBOOL is one byte, and the tables rely on that: two bytes for a boolean are a wrong value.
Bytes of_bool(bool value) { return Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)}; }

Bytes of_ulong(CK_ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A template attribute with a value of its own: an empty value still has a
// buffer, as clients give one.
struct Given {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
  // The result points into this object, so the Given must outlive the call that uses the
  // attribute, and its value must not change in between.
  CK_ATTRIBUTE attribute() {
    // Static, so that its address stays valid after the function returns. An empty vector may give
    // a null pointer, which with a length of zero would be a different input from the one meant.
    static uint8_t no_bytes = 0;
    return {type, value.empty() ? &no_bytes : value.data(), static_cast<CK_ULONG>(value.size())};
  }
};

// One row: an attribute in the public and in the private template of
// CKM_EC_KEY_PAIR_GEN, the code of each. The codes are the standard's: its
// tables of the attributes of public, private and EC keys (an attribute of
// the other class is CKR_ATTRIBUTE_TYPE_INVALID, one never given at
// generation CKR_ATTRIBUTE_READ_ONLY), and a value the new key would not
// report CKR_ATTRIBUTE_VALUE_INVALID.
struct PairRow {
  const char* name;
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
  CK_RV in_public;
  CK_RV in_private;
};

// The rows also show the order of the checks. A CKA_SIGN_RECOVER value of 2 is a wrong type in the
// public template and a wrong value in the private one, so the type is judged first. The table
// uses kP256Params, which is set up before it because it stands earlier in the same source file.
const PairRow kPairRows[] = {
    // Usage flags: any boolean, the key name decides.
    {"sign", CKA_SIGN, of_bool(true), CKR_OK, CKR_OK},
    {"verify", CKA_VERIFY, of_bool(false), CKR_OK, CKR_OK},
    {"derive", CKA_DERIVE, of_bool(true), CKR_OK, CKR_OK},
    {"encrypt", CKA_ENCRYPT, of_bool(false), CKR_OK, CKR_OK},
    {"private", CKA_PRIVATE, of_bool(true), CKR_OK, CKR_OK},
    {"sensitive", CKA_SENSITIVE, of_bool(true), CKR_OK, CKR_OK},
    {"modifiable", CKA_MODIFIABLE, of_bool(false), CKR_OK, CKR_OK},
    {"verify recover", CKA_VERIFY_RECOVER, of_bool(false), CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
    {"sign recover", CKA_SIGN_RECOVER, of_bool(false), CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK},
    {"sign recover, not a boolean", CKA_SIGN_RECOVER, Bytes{2}, CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"sign, two bytes", CKA_SIGN, Bytes{1, 0}, CKR_ATTRIBUTE_VALUE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    // Class and type.
    {"class public", CKA_CLASS, of_ulong(CKO_PUBLIC_KEY), CKR_OK, CKR_TEMPLATE_INCONSISTENT},
    {"class private", CKA_CLASS, of_ulong(CKO_PRIVATE_KEY), CKR_TEMPLATE_INCONSISTENT, CKR_OK},
    {"key type EC", CKA_KEY_TYPE, of_ulong(CKK_EC), CKR_OK, CKR_OK},
    {"key type RSA", CKA_KEY_TYPE, of_ulong(CKK_RSA), CKR_TEMPLATE_INCONSISTENT,
     CKR_TEMPLATE_INCONSISTENT},
    {"token", CKA_TOKEN, of_bool(true), CKR_OK, CKR_OK},
    {"session object", CKA_TOKEN, of_bool(false), CKR_TEMPLATE_INCONSISTENT,
     CKR_TEMPLATE_INCONSISTENT},
    // Storage and key attributes.
    {"id", CKA_ID, Bytes{0x42, 0x42}, CKR_OK, CKR_OK},
    {"empty id", CKA_ID, Bytes{}, CKR_OK, CKR_OK},
    {"not copyable", CKA_COPYABLE, of_bool(false), CKR_OK, CKR_OK},
    {"copyable", CKA_COPYABLE, of_bool(true), CKR_ATTRIBUTE_VALUE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"destroyable", CKA_DESTROYABLE, of_bool(true), CKR_OK, CKR_OK},
    {"not destroyable", CKA_DESTROYABLE, of_bool(false), CKR_ATTRIBUTE_VALUE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"no start date", CKA_START_DATE, Bytes{}, CKR_OK, CKR_OK},
    {"no end date", CKA_END_DATE, Bytes{}, CKR_OK, CKR_OK},
    {"a start date, not kept", CKA_START_DATE, text_bytes("20250101"),
     CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    {"an end date, not kept", CKA_END_DATE, text_bytes("20351231"), CKR_ATTRIBUTE_VALUE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a date of 7 characters", CKA_START_DATE, text_bytes("2025010"),
     CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    {"mechanisms, none listed", CKA_ALLOWED_MECHANISMS, Bytes{}, CKR_OK, CKR_OK},
    {"mechanisms, a list", CKA_ALLOWED_MECHANISMS, of_ulong(CKM_ECDSA),
     CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    {"local", CKA_LOCAL, of_bool(true), CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
    {"key gen mechanism", CKA_KEY_GEN_MECHANISM, of_ulong(CKM_EC_KEY_PAIR_GEN),
     CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
    {"unique id", kUniqueId, text_bytes("1"), CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
    // Public and private key attributes.
    {"empty subject", CKA_SUBJECT, Bytes{}, CKR_OK, CKR_OK},
    {"a subject", CKA_SUBJECT, ecc_test::unhex("300f310d300b06035504030c0474657374"),
     CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    {"empty public key info", CKA_PUBLIC_KEY_INFO, Bytes{}, CKR_OK, CKR_OK},
    {"not trusted", CKA_TRUSTED, of_bool(false), CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
    {"trusted", CKA_TRUSTED, of_bool(true), CKR_ATTRIBUTE_VALUE_INVALID,
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"empty wrap template", CKA_WRAP_TEMPLATE, Bytes{}, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
    {"empty unwrap template", CKA_UNWRAP_TEMPLATE, Bytes{}, CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK},
    {"empty derive template", CKA_DERIVE_TEMPLATE, Bytes{}, CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK},
    {"no authentication each use", CKA_ALWAYS_AUTHENTICATE, of_bool(false),
     CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK},
    {"authentication each use", CKA_ALWAYS_AUTHENTICATE, of_bool(true),
     CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    {"wrap with any key", CKA_WRAP_WITH_TRUSTED, of_bool(false), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_OK},
    {"wrap with trusted keys", CKA_WRAP_WITH_TRUSTED, of_bool(true), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"always sensitive", CKA_ALWAYS_SENSITIVE, of_bool(true), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_READ_ONLY},
    {"never extractable", CKA_NEVER_EXTRACTABLE, of_bool(true), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_READ_ONLY},
    // EC key attributes.
    {"EC point", CKA_EC_POINT, ec_point_of(Bytes(64, 1)), CKR_ATTRIBUTE_READ_ONLY,
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"private value", CKA_VALUE, Bytes(32, 1), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_READ_ONLY},
    {"curve in the private template", CKA_EC_PARAMS, kP256Params, CKR_OK,
     CKR_ATTRIBUTE_READ_ONLY},
    // Attributes of other classes.
    {"value length", CKA_VALUE_LEN, of_ulong(32), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"check value", CKA_CHECK_VALUE, Bytes{1, 2, 3}, CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"modulus bits", CKA_MODULUS_BITS, of_ulong(2048), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"certificate type", CKA_CERTIFICATE_TYPE, of_ulong(CKC_X_509), CKR_ATTRIBUTE_TYPE_INVALID,
     CKR_ATTRIBUTE_TYPE_INVALID},
};

// Each row in each template. A row the module takes is tried without the
// other template's curve or key name, which the module only misses once it
// has read both templates (CKR_TEMPLATE_INCOMPLETE): no key is made, and the
// writer's wait is spared. Nothing reaches the store.
TEST_F(Pkcs11GenerateTest, PairTemplatesTakeTheAttributesOfTheirClass) {
  const CK_SESSION_HANDLE s = open_rw();
  std::string name = "ecdsa_prv_table";
  CK_OBJECT_HANDLE pub, prv;
  for (const PairRow& row : kPairRows) {
    for (const bool in_public : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (in_public ? ", public template" : ", private template"));
      Given given{row.type, row.value};
      // Tells whether this template takes the row. The expected code and the attributes left out
      // both depend on it.
      const bool taken = (in_public ? row.in_public : row.in_private) == CKR_OK;
      std::vector<CK_ATTRIBUTE> public_tmpl, private_tmpl;
      // A refused row gets a full request, so that CKR_TEMPLATE_INCOMPLETE cannot hide its own
      // code. For a row taken in the public template the key name is left out of the private one,
      // and for one taken in the private template the curve is left out of the public one.
      if (!taken || in_public) public_tmpl.push_back({CKA_EC_PARAMS, params.data(), params.size()});
      if (!taken || !in_public) private_tmpl.push_back({CKA_LABEL, name.data(), name.size()});
      (in_public ? public_tmpl : private_tmpl).push_back(given.attribute());
      // For a row that is taken, "incomplete" is the proof: the module read past the attribute and
      // complained only about what was left out.
      EXPECT_EQ(taken ? CKR_TEMPLATE_INCOMPLETE : (in_public ? row.in_public : row.in_private),
                generate(s, public_tmpl, private_tmpl, &pub, &prv));
    }
  }
  struct IdCase {
    const char* name;
    Bytes public_id, private_id;
    CK_RV expected;
  };
  // The public template of these cases has no curve. Equal IDs therefore end as incomplete, while
  // unequal ones are reported before that. The third case has the same first two bytes, so the
  // lengths must be compared too; in the fourth an empty ID counts as given.
  const IdCase ids[] = {
      {"one id in both", {0x42, 0x42}, {0x42, 0x42}, CKR_TEMPLATE_INCOMPLETE},
      {"two ids", {0x42, 0x42}, {0x42, 0x43}, CKR_TEMPLATE_INCONSISTENT},
      {"one id longer", {0x42, 0x42}, {0x42, 0x42, 0x00}, CKR_TEMPLATE_INCONSISTENT},
      {"an empty id and another", {}, {0x42}, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.name);
    Given public_id{CKA_ID, c.public_id}, private_id{CKA_ID, c.private_id};
    EXPECT_EQ(c.expected, generate(s, {public_id.attribute()},
                                   {{CKA_LABEL, name.data(), name.size()}, private_id.attribute()},
                                   &pub, &prv));
  }
  // A read-only session makes no key pair: it is told so before anything of
  // its templates is looked at.
  const CK_SESSION_HANDLE ro = open();
  Bytes other_curve = ecc_test::unhex("06052b81040022");  // secp384r1
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE ec_params = {CKA_EC_PARAMS, params.data(), params.size()};
  CK_ATTRIBUTE label = {CKA_LABEL, name.data(), name.size()};
  uint8_t id[2] = {0x42, 0x42};
  // Beside a valid request these hold ones that would fail for reasons of their own in a
  // read-write session. All must get the same code, which shows that the session is checked first.
  const struct {
    const char* name;
    std::vector<CK_ATTRIBUTE> public_tmpl, private_tmpl;
  } read_only[] = {
      {"a valid request", {ec_params, {CKA_ID, id, 2}}, {label, {CKA_ID, id, 2}}},
      {"an attribute the module sets", {ec_params}, {label, {CKA_LOCAL, &yes, 1}}},
      {"another curve", {{CKA_EC_PARAMS, other_curve.data(), other_curve.size()}}, {label}},
      {"no templates", {}, {}},
  };
  for (const auto& c : read_only) {
    SCOPED_TRACE(std::string("read-only session, ") + c.name);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, generate(ro, c.public_tmpl, c.private_tmpl, &pub, &prv));
  }
  EXPECT_EQ((Handles{"11", "12", "13", "14", "21"}), record_handles(dir / "key_contents_prv.xml"));
  EXPECT_EQ(Handles{"15"}, record_handles(dir / "key_contents_pub.xml"));
}

// One row of a derive template: the attribute, its value, the code, and for
// a template taken what the new secret then reports (nothing to compare
// when empty and `reported` is false).
struct DeriveRow {
  const char* name;
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
  CK_RV expected;
  // False also for some rows that are taken, such as the empty check value or the empty templates:
  // there the test checks acceptance alone and does not read the attribute back.
  bool reported;  // the secret reports `value` as given
};

// Unlike a new key pair, a derived secret keeps dates, so valid ones are taken here and refused in
// kPairRows. The bad ones fail in one respect each: 7 or 9 characters, letters, month 13, day 32,
// and a year before 1900.
const DeriveRow kDeriveRows[] = {
    {"id", CKA_ID, Bytes{0x42, 0x42}, CKR_OK, true},
    {"empty id", CKA_ID, Bytes{}, CKR_OK, true},
    {"start date", CKA_START_DATE, text_bytes("20250101"), CKR_OK, true},
    {"end date", CKA_END_DATE, text_bytes("20351231"), CKR_OK, true},
    {"no start date", CKA_START_DATE, Bytes{}, CKR_OK, true},
    {"a date of 7 characters", CKA_START_DATE, text_bytes("2025010"),
     CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"a date of 9 characters", CKA_END_DATE, text_bytes("202501011"), CKR_ATTRIBUTE_VALUE_INVALID,
     false},
    {"a date with letters", CKA_START_DATE, text_bytes("2025AB01"), CKR_ATTRIBUTE_VALUE_INVALID,
     false},
    {"month 13", CKA_START_DATE, text_bytes("20251301"), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"day 32", CKA_END_DATE, text_bytes("20250132"), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"year 1899", CKA_START_DATE, text_bytes("18991231"), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"modifiable", CKA_MODIFIABLE, of_bool(true), CKR_OK, true},
    {"not modifiable", CKA_MODIFIABLE, of_bool(false), CKR_OK, true},
    {"not copyable", CKA_COPYABLE, of_bool(false), CKR_OK, true},
    {"copyable", CKA_COPYABLE, of_bool(true), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"destroyable", CKA_DESTROYABLE, of_bool(true), CKR_OK, true},
    {"not destroyable", CKA_DESTROYABLE, of_bool(false), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"wrap with any key", CKA_WRAP_WITH_TRUSTED, of_bool(false), CKR_OK, true},
    {"wrap with trusted keys", CKA_WRAP_WITH_TRUSTED, of_bool(true), CKR_ATTRIBUTE_VALUE_INVALID,
     false},
    {"not trusted", CKA_TRUSTED, of_bool(false), CKR_OK, true},
    {"trusted", CKA_TRUSTED, of_bool(true), CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"sign", CKA_SIGN, of_bool(true), CKR_OK, true},
    {"empty check value", CKA_CHECK_VALUE, Bytes{}, CKR_OK, false},
    {"a check value", CKA_CHECK_VALUE, Bytes{1, 2, 3}, CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"mechanisms, none listed", CKA_ALLOWED_MECHANISMS, Bytes{}, CKR_OK, false},
    {"mechanisms, a list", CKA_ALLOWED_MECHANISMS, of_ulong(CKM_SHA256_HMAC),
     CKR_ATTRIBUTE_VALUE_INVALID, false},
    {"empty wrap template", CKA_WRAP_TEMPLATE, Bytes{}, CKR_OK, false},
    {"empty unwrap template", CKA_UNWRAP_TEMPLATE, Bytes{}, CKR_OK, false},
    {"empty derive template", CKA_DERIVE_TEMPLATE, Bytes{}, CKR_OK, false},
    {"local", CKA_LOCAL, of_bool(false), CKR_ATTRIBUTE_READ_ONLY, false},
    {"key gen mechanism", CKA_KEY_GEN_MECHANISM, of_ulong(CKM_ECDH1_DERIVE),
     CKR_ATTRIBUTE_READ_ONLY, false},
    {"unique id", kUniqueId, text_bytes("1"), CKR_ATTRIBUTE_READ_ONLY, false},
    {"always sensitive", CKA_ALWAYS_SENSITIVE, of_bool(false), CKR_ATTRIBUTE_READ_ONLY, false},
    {"never extractable", CKA_NEVER_EXTRACTABLE, of_bool(false), CKR_ATTRIBUTE_READ_ONLY, false},
    {"value", CKA_VALUE, Bytes(32, 1), CKR_ATTRIBUTE_READ_ONLY, false},
    // Attributes secret keys do not have.
    {"subject", CKA_SUBJECT, Bytes{}, CKR_ATTRIBUTE_TYPE_INVALID, false},
    {"authentication each use", CKA_ALWAYS_AUTHENTICATE, of_bool(false),
     CKR_ATTRIBUTE_TYPE_INVALID, false},
    {"sign recover", CKA_SIGN_RECOVER, of_bool(false), CKR_ATTRIBUTE_TYPE_INVALID, false},
    {"EC params", CKA_EC_PARAMS, kP256Params, CKR_ATTRIBUTE_TYPE_INVALID, false},
    {"public key info", CKA_PUBLIC_KEY_INFO, Bytes{}, CKR_ATTRIBUTE_TYPE_INVALID, false},
};

TEST_F(Pkcs11DeriveTest, DeriveTemplatesTakeTheAttributesOfSecretKeys) {
  const CK_SESSION_HANDLE s = open();
  const CK_OBJECT_HANDLE base = object(s, CKO_PRIVATE_KEY, "ecdh_prv_agree");
  const p256peer::KeyPair peer = p256peer::generate();
  const Bytes point = ecc_test::concat(Bytes{0x04}, peer.pub);
  for (const DeriveRow& row : kDeriveRows) {
    SCOPED_TRACE(row.name);
    Given given{row.type, row.value};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The base key and the peer's point are valid in each row, so the code depends on the single
    // attribute of the template.
    ASSERT_EQ(row.expected, derive(s, base, point, {given.attribute()}, &key));
    if (row.expected != CKR_OK) continue;
    if (row.reported) {
      const Attr reported = attribute(s, key, row.type);
      EXPECT_EQ(CKR_OK, reported.rv);
      EXPECT_EQ(hex(row.value), hex(reported.value));
    }
    // Without this the keys of the rows "id" and "start date" would still be there and, having the
    // same ID and date as the key below, would turn up in its searches.
    ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, key));
  }
  // The kept ID and dates are what a search matches.
  Bytes id = {0x42, 0x42}, start = text_bytes("20250101");
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, derive(s, base, point,
                           {{CKA_ID, id.data(), id.size()},
                            {CKA_START_DATE, start.data(), start.size()}},
                           &key));
  // The lists are compared whole, so the search must find the new key and nothing besides it.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{key}, find(s, {{CKA_ID, id.data(), id.size()}}));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{key},
            find(s, {{CKA_START_DATE, start.data(), start.size()}}));
  EXPECT_EQ(Bytes{}, attribute(s, key, CKA_END_DATE).value);
}

// A record's metadata "pkcs11-id=" and lowercase hex is the CKA_ID of its
// objects; other metadata leaves them the handle's text.
TEST_F(Pkcs11Test, RecordsWithAnIdInTheirMetadata) {
  // Makes the same record as rec() with a metadata element behind the key, again without escaping.
  const auto with_metadata = [](const std::string& uid, const std::string& name,
                                const std::string& handle, const std::string& key,
                                const std::string& metadata) {
    return "  <key_content><uid>" + uid + "</uid><key_name>" + name + "</key_name><handle>" +
           handle + "</handle><key>" + key + "</key><metadata>" + metadata +
           "</metadata></key_content>\n";
  };
  // The value "4A42" has an upper-case digit and so is not read as an ID: its objects keep the
  // text of their handle, "32". The ID 00ff starts with a zero byte, which shows that IDs are
  // handled as bytes with a length and not as C strings. The record without metadata is the plain
  // case.
  write_store(with_metadata(kUid, "ecdsa_prv_with_id", "31", hex(ecdsa.priv), "pkcs11-id=4242") +
                  with_metadata(kUid, "ecdh_prv_upper", "32", hex(ecdh.priv), "pkcs11-id=4A42") +
                  with_metadata(kUid, "mac_with_id", "33", hex(secret), "pkcs11-id=00ff") +
                  rec(kUid, "mac_key", "34", hex(other_secret)),
              with_metadata(kUid, "ecdsa_pub_with_id", "35", hex(stored_pub.pub),
                            "pkcs11-id=4242"));
  const CK_SESSION_HANDLE s = open();
  struct Case {
    CK_OBJECT_CLASS cls;
    const char* label;
    Bytes id;
  };
  const Case cases[] = {
      {CKO_PRIVATE_KEY, "ecdsa_prv_with_id", {0x42, 0x42}},
      {CKO_PUBLIC_KEY, "ecdsa_prv_with_id", {0x42, 0x42}},
      {CKO_PUBLIC_KEY, "ecdsa_pub_with_id", {0x42, 0x42}},
      {CKO_PRIVATE_KEY, "ecdh_prv_upper", text_bytes("32")},
      {CKO_PUBLIC_KEY, "ecdh_prv_upper", text_bytes("32")},
      {CKO_SECRET_KEY, "mac_with_id", {0x00, 0xff}},
      {CKO_SECRET_KEY, "mac_key", text_bytes("34")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.cls));
    const Attr id = attribute(s, object(s, c.cls, c.label), CKA_ID);
    EXPECT_EQ(CKR_OK, id.rv);
    EXPECT_EQ(hex(c.id), hex(id.value));
  }
  Bytes id = {0x42, 0x42};
  std::vector<CK_OBJECT_HANDLE> by_id = find(s, {{CKA_ID, id.data(), id.size()}});
  // Three objects from two records share the ID: the private key, its own public object and the
  // stored public key. Both lists are sorted because the test sets no order for search results.
  std::vector<CK_OBJECT_HANDLE> expected = {object(s, CKO_PRIVATE_KEY, "ecdsa_prv_with_id"),
                                            object(s, CKO_PUBLIC_KEY, "ecdsa_prv_with_id"),
                                            object(s, CKO_PUBLIC_KEY, "ecdsa_pub_with_id")};
  std::sort(by_id.begin(), by_id.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, by_id);
  // The handle's text is no longer the ID of a record that keeps one.
  std::string handle = "31";
  // The record with handle "31" has an ID from its metadata, and that replaces the text of the
  // handle instead of adding to it.
  EXPECT_TRUE(find(s, {{CKA_ID, handle.data(), handle.size()}}).empty());
}

// pkcs11-tool --keypairgen --id, p11tool --generate-ecc: the CKA_ID given is
// the ID of all three objects of the new pair (the private key, its own
// public key, the public record), and a search by it finds them; every
// other attribute the module takes may come along.
TEST_F(Pkcs11GenerateTest, GeneratedPairsKeepTheirId) {
  const CK_SESSION_HANDLE s = open_rw();
  std::string prv_name = "ecdsa_prv_with_id";
  std::string pub_name = "ecdsa_pub_with_id";
  std::vector<Given> public_given, private_given;
  // Collects the attributes the table marks as taken, each for its own template, so a row added
  // there is tried here too. This time a key pair is really made from all of them at once.
  for (const PairRow& row : kPairRows) {
    // The ID and the label are given separately below. A second ID from the table, such as the
    // empty one, would contradict the one under test.
    if (row.type == CKA_ID || row.type == CKA_LABEL) continue;
    if (row.in_public == CKR_OK) public_given.push_back({row.type, row.value});
    if (row.in_private == CKR_OK) private_given.push_back({row.type, row.value});
  }
  Bytes id = {0x42, 0x42};
  std::vector<CK_ATTRIBUTE> public_tmpl = {{CKA_EC_PARAMS, params.data(), params.size()},
                                           {CKA_LABEL, pub_name.data(), pub_name.size()},
                                           {CKA_ID, id.data(), id.size()}};
  std::vector<CK_ATTRIBUTE> private_tmpl = {{CKA_LABEL, prv_name.data(), prv_name.size()},
                                            {CKA_ID, id.data(), id.size()}};
  // The attributes point into the elements of the two vectors. They are made only after both
  // vectors are complete, so no element moves afterwards.
  for (Given& g : public_given) public_tmpl.push_back(g.attribute());
  for (Given& g : private_given) private_tmpl.push_back(g.attribute());
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, generate(s, public_tmpl, private_tmpl, &pub, &prv));
  // The third object of the pair, the public one of the private record itself. It is not among the
  // returned handles, so it is looked up by the private label.
  const CK_OBJECT_HANDLE own_public = object(s, CKO_PUBLIC_KEY, prv_name);
  for (const CK_OBJECT_HANDLE o : {pub, prv, own_public}) {
    SCOPED_TRACE(o);
    EXPECT_EQ(hex(id), hex(attribute(s, o, CKA_ID).value));
  }
  std::vector<CK_OBJECT_HANDLE> found = find(s, {{CKA_ID, id.data(), id.size()}});
  std::vector<CK_OBJECT_HANDLE> expected = {pub, prv, own_public};
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, found);
  // These values match what the templates asked for: not copyable, destroyable and without a start
  // date. A template value the key would not report is refused, so acceptance and report have to
  // agree.
  EXPECT_EQ(Bytes{CK_FALSE}, attribute(s, prv, CKA_COPYABLE).value);
  EXPECT_EQ(Bytes{CK_TRUE}, attribute(s, prv, CKA_DESTROYABLE).value);
  EXPECT_EQ(Bytes{}, attribute(s, prv, CKA_START_DATE).value);
}

}  // namespace
