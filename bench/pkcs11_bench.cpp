// The PKCS#11 module's ECDSA signature next to the library call it stands
// for and next to a peer module. The client signs the 64-byte message of the
// driver benchmarks with the benchmark uid's "ecdsa_prv" key as a PKCS#11
// application does, on a session opened once: C_SignInit + C_Sign with
// CKM_ECDSA_SHA256 (SHA-256 of the message, then ECDSA), r || s out.
//
//   generate_ecdsa_signature  the same key loaded into a library context from
//                             the same store, over the same message;
//   SoftHSM2                  Debian's softhsm2 on a token of its own, in a
//                             private configuration below the benchmark's
//                             directory, with the same private key imported as
//                             a token object. Its 2.6.1 lists no
//                             CKM_ECDSA_SHA256, so the client hashes the
//                             message (OpenSSL's SHA-256) inside the timed call
//                             and signs the digest with CKM_ECDSA.
//
// Both modules are loaded with dlopen: ours by the path the build gives
// (VELQUORA_PKCS11_MODULE), SoftHSM2 from its Debian place; when SoftHSM2 is
// not installed its row is skipped. Before a row is timed, one signature of
// each side is verified with OpenSSL against the key's public point.
//
// Beside the signature:
//   verification   C_VerifyInit + C_Verify with the private record's own
//                  public object (d*G) and with the public record's
//                  ("ECDSA_DS_PuK"), against verify_ecdsa_signature, and the
//                  public record's against SoftHSM2's imported public key;
//   key generation C_GenerateKeyPair of a P-256 pair labelled "ecdsa_prv_<n>"
//                  on a store of its own, against SoftHSM2's, 3 iterations;
//   a changed file the signature on that store, its key file's times set to
//                  now at most a second before, against the settled one;
//   threads        1, 2, 4 and 8 threads, a session each, signing a digest
//                  with CKM_ECDSA and the same key: signatures per second.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_context.h"
#include "bench_support.h"
#include "ecc.h"
#include "ecc/openssl_owners.h"
#include "velquora_key_driver.h"

namespace {

using velquora::openssl::EcdsaSig;
using velquora::openssl::MdCtx;
using velquora::openssl::ParamBld;
using velquora::openssl::Params;
using velquora::openssl::Pkey;
using velquora::openssl::PkeyCtx;
using velquora::openssl::PublicBn;

constexpr std::size_t kMessageLen = bench::kSignedMessageLen;
constexpr const uint8_t* kMessage = bench::kSignedMessage;

constexpr char kKeyLabel[] = "ecdsa_prv";
constexpr char kPublicRecordLabel[] = "ECDSA_DS_PuK";
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kSoftHsmLabel[] = "bench";
constexpr char kSoftHsmPin[] = "1234";
// DER of the OID of prime256v1.
const CK_BYTE kP256Params[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

using Signature = uint8_t[ECC_P256_SIGNATURE_BYTES];

std::string failed(const char* call, CK_RV rv) {
  char text[96];
  std::snprintf(text, sizeof text, "%s returned 0x%lx", call, static_cast<unsigned long>(rv));
  return text;
}

// Whether OpenSSL verifies `sig` (r || s) over the message with the public
// point of the benchmark uid's key.
bool openssl_verifies(const Signature& sig) {
  const bench::P256Pair& a = bench::pair_a();
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, a.pub_uncompressed,
                                        sizeof a.pub_uncompressed)) {
    return false;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  const Pkey key(made);
  EcdsaSig parsed(ECDSA_SIG_new());
  PublicBn r(BN_bin2bn(sig, ECC_P256_BYTES, nullptr));
  PublicBn s(BN_bin2bn(sig + ECC_P256_BYTES, ECC_P256_BYTES, nullptr));
  if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r.get(), s.get()) != 1) return false;
  // The signature owns both numbers now.
  (void)r.release();
  (void)s.release();
  uint8_t der[80];
  unsigned char* end = der;
  const int der_len = i2d_ECDSA_SIG(parsed.get(), &end);
  MdCtx md(EVP_MD_CTX_new());
  return der_len > 0 && md &&
         EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), kMessage,
                          kMessageLen) == 1;
}

// ---- PKCS#11 modules ---------------------------------------------------------------

// A module loaded for the whole process, a session on one of its tokens (in
// `slot`), the private key object to sign with and the public key objects to
// verify with: `own_public` the private key's own, `stored_public` one read
// from a public record (ours) or imported (SoftHSM2); `error` says what failed
// when the set-up did.
struct Signer {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE own_public = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE stored_public = CK_INVALID_HANDLE;
  std::string error;
};

// Each module is finalized at exit, before the benchmark's directory (where
// SoftHSM2 keeps its token) is removed, before OpenSSL's own clean-up, and
// before the module's static objects are destroyed: those exit handlers were
// all registered before its own, which initialize() registers last.
CK_FUNCTION_LIST* our_list = nullptr;
CK_FUNCTION_LIST* writer_list = nullptr;
CK_FUNCTION_LIST* softhsm_list = nullptr;
void finalize_ours() { our_list->C_Finalize(nullptr); }
void finalize_writer() { writer_list->C_Finalize(nullptr); }
void finalize_softhsm() { softhsm_list->C_Finalize(nullptr); }

// Loads the module at `path` (never unloaded) into `*p11`, initializes it
// and registers `finalize` to run at exit.
std::string initialize(const char* path, CK_FUNCTION_LIST** p11, void (*finalize)()) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::string("cannot load ") + path + ": " + dlerror();
  const auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  if (get == nullptr) return std::string(path) + " has no C_GetFunctionList";
  CK_RV rv = get(p11);
  if (rv != CKR_OK) return failed("C_GetFunctionList", rv);
  rv = (*p11)->C_Initialize(nullptr);
  if (rv != CKR_OK) return failed("C_Initialize", rv);
  if (std::atexit(finalize) != 0) return "atexit failed";
  return {};
}

// A PKCS#11 text field: `text` padded with blanks.
std::string padded(const std::string& text, std::size_t n) {
  std::string field = text;
  field.resize(n, ' ');
  return field;
}

// The slot of the token labelled `label`.
std::string slot_of(CK_FUNCTION_LIST* p11, const std::string& label, CK_SLOT_ID* slot) {
  CK_ULONG n = 0;
  CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  if (rv == CKR_OK) rv = p11->C_GetSlotList(CK_TRUE, slots.data(), &n);
  if (rv != CKR_OK) return failed("C_GetSlotList", rv);
  slots.resize(n);
  for (const CK_SLOT_ID candidate : slots) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(candidate, &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<const char*>(info.label), sizeof info.label) ==
        padded(label, sizeof info.label)) {
      *slot = candidate;
      return {};
    }
  }
  return "no token labelled " + label;
}

// The one key object of class `cls` labelled `label` of the session's token.
std::string find_key(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                     const char* label, CK_OBJECT_HANDLE* key) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_RV rv = p11->C_FindObjectsInit(session, tmpl, 2);
  if (rv != CKR_OK) return failed("C_FindObjectsInit", rv);
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  rv = p11->C_FindObjects(session, found, 2, &n);
  p11->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return failed("C_FindObjects", rv);
  if (n != 1) {
    return std::to_string(n) + (cls == CKO_PRIVATE_KEY ? " private" : " public") +
           " keys labelled " + label;
  }
  *key = found[0];
  return {};
}

// C_SignInit + C_Sign over `data` in `session`, the r || s signature into
// `sig`.
bool sign_in(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
             CK_MECHANISM_TYPE mechanism, const uint8_t* data, std::size_t len, Signature& sig) {
  CK_MECHANISM m = {mechanism, nullptr, 0};
  CK_ULONG sig_len = sizeof sig;
  return p11->C_SignInit(session, &m, key) == CKR_OK &&
         p11->C_Sign(session, const_cast<CK_BYTE_PTR>(data), len, sig, &sig_len) == CKR_OK &&
         sig_len == sizeof sig;
}

bool sign(const Signer& s, CK_MECHANISM_TYPE mechanism, const uint8_t* data, std::size_t len,
          Signature& sig) {
  return sign_in(s.p11, s.session, s.key, mechanism, data, len, sig);
}

// C_VerifyInit + C_Verify of `sig` over `data` with the public key object
// `key`: CKR_OK for a valid signature, CKR_SIGNATURE_INVALID for another.
CK_RV verify(const Signer& s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
             const uint8_t* data, std::size_t len, const Signature& sig) {
  CK_MECHANISM m = {mechanism, nullptr, 0};
  const CK_RV rv = s.p11->C_VerifyInit(s.session, &m, key);
  if (rv != CKR_OK) return rv;
  return s.p11->C_Verify(s.session, const_cast<CK_BYTE_PTR>(data), len,
                         const_cast<CK_BYTE_PTR>(sig), sizeof sig);
}

// SHA-256 of the message, which the clients of CKM_ECDSA sign.
struct Digest {
  uint8_t bytes[32];
};
bool message_digest(Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(kMessage, kMessageLen, out.bytes, &len, EVP_sha256(), nullptr) == 1 &&
         len == sizeof out.bytes;
}

// A P-256 key pair a client asks a token to generate: the private key a
// token object labelled `label`, for signing; the public key a token object
// without a label (on our module, the private record's own public object).
CK_RV generate_pair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& label,
                    CK_OBJECT_HANDLE* public_key, CK_OBJECT_HANDLE* private_key) {
  CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE public_tmpl[] = {
      {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256Params), sizeof kP256Params},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
  };
  CK_ATTRIBUTE private_tmpl[] = {
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},
  };
  return p11->C_GenerateKeyPair(session, &m, public_tmpl, sizeof public_tmpl / sizeof public_tmpl[0],
                                private_tmpl, sizeof private_tmpl / sizeof private_tmpl[0],
                                public_key, private_key);
}

// Whether `key` is a private key object labelled `label`.
bool labelled(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
              const std::string& label) {
  CK_OBJECT_CLASS cls = 0;
  char text[64];
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, text, sizeof text}};
  return p11->C_GetAttributeValue(session, key, tmpl, 2) == CKR_OK && cls == CKO_PRIVATE_KEY &&
         std::string(text, tmpl[1].ulValueLen) == label;
}

// ---- Our module, on the driver's store -------------------------------------------------

// The module keeps a key it read from a key file that had not changed for 3
// seconds, and reads it again as soon as the file changes (pkcs11/token.cpp,
// kSettledNanoseconds). The rows time a client signing with a store that is
// not being written, as a device does between provisioning steps: they start
// once the driver's store, written at the first use, is that old.
void wait_until_settled(const std::string& path) {
  using namespace std::chrono;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)) + seconds(1)));
  const auto ready = changed + milliseconds(3100);
  if (system_clock::now() < ready) std::this_thread::sleep_until(ready);
}

std::string set_up_our_module(Signer& s) {
  const std::string& dir = bench::driver_store_dir();
  if (::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1) != 0) {
    return "setenv VELQUORA_STORE_DIR failed";
  }
  wait_until_settled(dir + "/key_contents_prv.xml");
  std::string error = initialize(VELQUORA_PKCS11_MODULE, &our_list, finalize_ours);
  s.p11 = our_list;
  if (error.empty()) error = slot_of(s.p11, bench::kBenchUid, &s.slot);
  if (!error.empty()) return error;
  const CK_RV rv = s.p11->C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s.session);
  if (rv != CKR_OK) return failed("C_OpenSession", rv);
  error = find_key(s.p11, s.session, CKO_PRIVATE_KEY, kKeyLabel, &s.key);
  if (error.empty()) error = find_key(s.p11, s.session, CKO_PUBLIC_KEY, kKeyLabel, &s.own_public);
  if (error.empty()) {
    error = find_key(s.p11, s.session, CKO_PUBLIC_KEY, kPublicRecordLabel, &s.stored_public);
  }
  return error;
}

const Signer& our_module() {
  static const Signer signer = [] {
    Signer s;
    s.error = set_up_our_module(s);
    return s;
  }();
  return signer;
}

bool module_sign(Signature& sig) {
  return sign(our_module(), CKM_ECDSA_SHA256, kMessage, kMessageLen, sig);
}

// ---- Our module, on a store being written ------------------------------------------

// The rows that write (key generation) or change the key file's times (the
// sign after a write) do so in a store of their own, a copy of the driver's,
// so that the driver's store stays settled for the other rows whatever order
// the repetitions run in. Its module is a second instance, a copy of the
// module's file: the dynamic loader loads a file once per process, and a
// module reads its store directory once, at C_Initialize.
const std::string& written_store_dir() {
  static const std::string dir = [] {
    const std::string d = bench::work_dir() + "/written";
    bench::write_store(d, 0, true);
    return d;
  }();
  return dir;
}

std::string set_up_writer_module(Signer& s) {
  const std::string& dir = written_store_dir();
  const std::string copy = bench::work_dir() + "/writer-" +
                           std::filesystem::path(VELQUORA_PKCS11_MODULE).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(VELQUORA_PKCS11_MODULE, copy,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy the module to " + copy + ": " + ec.message();
  const char* before = std::getenv("VELQUORA_STORE_DIR");
  const std::string kept = before != nullptr ? before : "";
  if (::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1) != 0) {
    return "setenv VELQUORA_STORE_DIR failed";
  }
  std::string error = initialize(copy.c_str(), &writer_list, finalize_writer);
  if (before != nullptr) {
    ::setenv("VELQUORA_STORE_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("VELQUORA_STORE_DIR");
  }
  s.p11 = writer_list;
  if (error.empty()) error = slot_of(s.p11, bench::kBenchUid, &s.slot);
  if (!error.empty()) return error;
  const CK_RV rv = s.p11->C_OpenSession(s.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &s.session);
  if (rv != CKR_OK) return failed("C_OpenSession", rv);
  return find_key(s.p11, s.session, CKO_PRIVATE_KEY, kKeyLabel, &s.key);
}

const Signer& writer_module() {
  static const Signer signer = [] {
    Signer s;
    s.error = set_up_writer_module(s);
    return s;
  }();
  return signer;
}

bool written_store_sign(Signature& sig) {
  return sign(writer_module(), CKM_ECDSA_SHA256, kMessage, kMessageLen, sig);
}

// Sets the written store's private key file's access and modification times
// to now (its change time follows), as a write would change them, when the
// last such touch is a second old or more; the module then finds that file
// changed less than 3 seconds before at every signature in between.
//
// Touched at most once a second, between timed calls, rather than before
// every call: a touch costs a system call and dirties the inode, which the
// row should not time, and pausing the timer around each one would add the
// timer's own cost to every call. Times rather than a rewrite through the
// library: a save costs two fsyncs and takes the store's lock, and either
// change gives the file a status the module has not seen; what the module
// must do, find its kept key stale and read the key file again, is the same.
bool touch_written_key_file() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};
  const Clock::time_point now = Clock::now();
  if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return true;
  const std::string file = written_store_dir() + "/key_contents_prv.xml";
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) return false;
  last = now;
  return true;
}

// ---- SoftHSM2, a token of its own with the same key ----------------------------------

std::string write_softhsm_config() {
  const std::string dir = bench::work_dir() + "/softhsm2";
  std::error_code ec;
  std::filesystem::create_directories(dir + "/tokens", ec);
  if (ec) return "cannot make " + dir + "/tokens: " + ec.message();
  const std::string conf = dir + "/softhsm2.conf";
  std::ofstream out(conf, std::ios::trunc);
  out << "directories.tokendir = " << dir << "/tokens\n"
      << "objectstore.backend = file\n"
      << "log.level = ERROR\n";
  if (!out.flush()) return "cannot write " + conf;
  if (::setenv("SOFTHSM2_CONF", conf.c_str(), 1) != 0) return "setenv SOFTHSM2_CONF failed";
  return {};
}

// The first slot whose token is not initialized.
std::string free_slot(CK_FUNCTION_LIST* p11, CK_SLOT_ID* slot) {
  CK_ULONG n = 0;
  CK_RV rv = p11->C_GetSlotList(CK_FALSE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  if (rv == CKR_OK) rv = p11->C_GetSlotList(CK_FALSE, slots.data(), &n);
  if (rv != CKR_OK) return failed("C_GetSlotList", rv);
  slots.resize(n);
  for (const CK_SLOT_ID candidate : slots) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(candidate, &info) == CKR_OK &&
        (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      *slot = candidate;
      return {};
    }
  }
  return "SoftHSM2 has no free slot";
}

// Initializes a token (SO and user PIN kSoftHsmPin), logs in as its user in
// a read-write session and imports the benchmark uid's ECDSA private key as
// a sensitive, private token object.
std::string set_up_softhsm(Signer& s) {
  if (::access(kSoftHsmModule, F_OK) != 0) {
    return std::string("not installed (no ") + kSoftHsmModule + "; Debian package softhsm2)";
  }
  std::string error = write_softhsm_config();
  if (error.empty()) error = initialize(kSoftHsmModule, &softhsm_list, finalize_softhsm);
  s.p11 = softhsm_list;
  CK_SLOT_ID slot = 0;
  if (error.empty()) error = free_slot(s.p11, &slot);
  if (!error.empty()) return error;
  CK_FUNCTION_LIST* p11 = s.p11;
  auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoftHsmPin));
  const CK_ULONG pin_len = std::strlen(kSoftHsmPin);
  std::string label = padded(kSoftHsmLabel, 32);
  CK_RV rv = p11->C_InitToken(slot, pin, pin_len, reinterpret_cast<CK_UTF8CHAR_PTR>(label.data()));
  if (rv != CKR_OK) return failed("C_InitToken", rv);
  // The initialized token may sit in another slot now.
  error = slot_of(p11, kSoftHsmLabel, &slot);
  if (!error.empty()) return error;
  rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.session);
  if (rv != CKR_OK) return failed("C_OpenSession", rv);
  if ((rv = p11->C_Login(s.session, CKU_SO, pin, pin_len)) != CKR_OK) return failed("C_Login", rv);
  if ((rv = p11->C_InitPIN(s.session, pin, pin_len)) != CKR_OK) return failed("C_InitPIN", rv);
  if ((rv = p11->C_Logout(s.session)) != CKR_OK) return failed("C_Logout", rv);
  if ((rv = p11->C_Login(s.session, CKU_USER, pin, pin_len)) != CKR_OK) {
    return failed("C_Login", rv);
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_SIGN, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kKeyLabel), std::strlen(kKeyLabel)},
      {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256Params), sizeof kP256Params},
      {CKA_VALUE, const_cast<uint8_t*>(bench::pair_a().priv), ECC_P256_BYTES},
  };
  rv = p11->C_CreateObject(s.session, tmpl, sizeof tmpl / sizeof tmpl[0], &s.key);
  if (rv != CKR_OK) return failed("C_CreateObject", rv);
  // Its public point as a public key token object: CKA_EC_POINT is the DER
  // OCTET STRING around 04 || X || Y.
  CK_OBJECT_CLASS public_cls = CKO_PUBLIC_KEY;
  CK_BYTE point[2 + ECC_P256_UNCOMPRESSED_BYTES] = {0x04, ECC_P256_UNCOMPRESSED_BYTES};
  std::memcpy(point + 2, bench::pair_a().pub_uncompressed, ECC_P256_UNCOMPRESSED_BYTES);
  CK_ATTRIBUTE public_tmpl[] = {
      {CKA_CLASS, &public_cls, sizeof public_cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(kPublicRecordLabel), std::strlen(kPublicRecordLabel)},
      {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256Params), sizeof kP256Params},
      {CKA_EC_POINT, point, sizeof point},
  };
  rv = p11->C_CreateObject(s.session, public_tmpl, sizeof public_tmpl / sizeof public_tmpl[0],
                           &s.stored_public);
  return rv == CKR_OK ? std::string() : failed("C_CreateObject", rv);
}

const Signer& softhsm() {
  static const Signer signer = [] {
    Signer s;
    s.error = set_up_softhsm(s);
    return s;
  }();
  return signer;
}

bool softhsm_sign(Signature& sig) {
  Digest digest;
  return message_digest(digest) &&
         sign(softhsm(), CKM_ECDSA, digest.bytes, sizeof digest.bytes, sig);
}

// ---- Rows ------------------------------------------------------------------------------

// The set-up of a side and one signature of it checked by OpenSSL: empty
// when both hold, else what failed.
std::string check_side(const char* side, const std::string& setup_error,
                       bool (*sign_once)(Signature&)) {
  if (!setup_error.empty()) return std::string(side) + ": " + setup_error;
  Signature sig;
  if (!sign_once(sig)) return std::string(side) + ": signing failed";
  if (!openssl_verifies(sig)) return std::string(side) + ": OpenSSL rejects its signature";
  return {};
}

// The library's side: the uid's ECDSA key loaded into a context from the
// driver's store.
struct LibrarySigner {
  bench::DriverContext ctx;
  LibrarySigner() {
    bench::enter_driver_store();
    if (set_ecdsa_signing_key(ctx.buf(), false) != KeyLibrary_OK) {
      bench::die("set_ecdsa_signing_key");
    }
  }
  bool sign(Signature& sig) const {
    return generate_ecdsa_signature(ctx.buf(), kMessage, kMessageLen, sig) == KeyLibrary_OK;
  }
};

constexpr char kSection[] = "PKCS#11 module, P-256 (driver store)";
constexpr char kOperation[] = "C_SignInit+C_Sign ECDSA_SHA256, 64 B";

template <bool (*Sign)(Signature&)>
bool timed() {
  Signature sig;
  const bool ok = Sign(sig);
  benchmark::DoNotOptimize(sig);
  return ok;
}

const bool registered = [] {
  bench::add_pair_or_skip(
      {kSection, kOperation, "generate_ecdsa_signature", 1.10, 0,
       "pkcs11/ecdsa_sha256_sign/vs_generate_ecdsa_signature"},
      []() -> bench::PairOrSkip {
        std::string skip = check_side("our module", our_module().error, module_sign);
        if (!skip.empty()) return skip;
        auto library = std::make_shared<LibrarySigner>();
        Signature sig;
        if (!library->sign(sig) || !openssl_verifies(sig)) {
          return std::string("OpenSSL rejects generate_ecdsa_signature's signature");
        }
        const auto library_sign = [library] {
          Signature s;
          const bool ok = library->sign(s);
          benchmark::DoNotOptimize(s);
          return ok;
        };
        return bench::Pair{timed<module_sign>, library_sign, {}, {}, 1};
      });
  bench::add_pair_or_skip({kSection, kOperation, "SoftHSM2, SHA-256 + CKM_ECDSA", 0.60, 0,
                           "pkcs11/ecdsa_sha256_sign/vs_softhsm2"},
                          []() -> bench::PairOrSkip {
                            std::string skip =
                                check_side("our module", our_module().error, module_sign);
                            if (skip.empty())
                              skip = check_side("SoftHSM2", softhsm().error, softhsm_sign);
                            if (!skip.empty()) return skip;
                            return bench::Pair{timed<module_sign>, timed<softhsm_sign>, {}, {}, 1};
                          });
  return true;
}();

// ---- Verification --------------------------------------------------------------------

// One signature of the message by our module, checked by OpenSSL, that the
// verify rows verify; null when it cannot be made.
const Signature* reference_signature() {
  struct Made {
    Signature sig;
    bool ok;
  };
  static const Made made = [] {
    Made m{};
    m.ok = our_module().error.empty() && module_sign(m.sig) && openssl_verifies(m.sig);
    return m;
  }();
  return made.ok ? &made.sig : nullptr;
}

template <CK_OBJECT_HANDLE Signer::*Key>
bool module_verify() {
  const Signer& s = our_module();
  return verify(s, s.*Key, CKM_ECDSA_SHA256, kMessage, kMessageLen, *reference_signature()) ==
         CKR_OK;
}

bool softhsm_verify() {
  Digest digest;
  const Signer& s = softhsm();
  return message_digest(digest) &&
         verify(s, s.stored_public, CKM_ECDSA, digest.bytes, sizeof digest.bytes,
                *reference_signature()) == CKR_OK;
}

// A side's verification of the reference signature and of the same with
// one bit of s flipped: empty when it accepts the one and rejects the other
// with CKR_SIGNATURE_INVALID.
std::string check_verifier(const char* side, const std::string& setup_error, const Signer& s,
                           CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) {
  if (!setup_error.empty()) return std::string(side) + ": " + setup_error;
  const Signature* good = reference_signature();
  if (good == nullptr) return "no signature of our module that OpenSSL verifies";
  Digest digest;
  if (!message_digest(digest)) return "SHA-256 failed";
  const bool hashed = mechanism == CKM_ECDSA;
  const uint8_t* data = hashed ? digest.bytes : kMessage;
  const std::size_t len = hashed ? sizeof digest.bytes : kMessageLen;
  Signature bad;
  std::memcpy(bad, *good, sizeof bad);
  bad[sizeof bad - 1] ^= 1;
  CK_RV rv = verify(s, key, mechanism, data, len, *good);
  if (rv != CKR_OK) return std::string(side) + ": " + failed("verifying a good signature", rv);
  rv = verify(s, key, mechanism, data, len, bad);
  if (rv != CKR_SIGNATURE_INVALID) {
    return std::string(side) + ": " + failed("verifying a bad signature", rv);
  }
  return {};
}

// The library's side: the uid's ECDSA verification key ("ECDSA_DS_PuK")
// loaded into a context from the driver's store.
struct LibraryVerifier {
  bench::DriverContext ctx;
  LibraryVerifier() {
    bench::enter_driver_store();
    if (set_ecdsa_verification_key(ctx.buf(), false) != KeyLibrary_OK) {
      bench::die("set_ecdsa_verification_key");
    }
  }
  bool verify(const Signature& sig) const {
    bool verified = false;
    return verify_ecdsa_signature(ctx.buf(), kMessage, kMessageLen, sig, &verified) ==
               KeyLibrary_OK &&
           verified;
  }
};

// A row of our module's verification with the public key object `Key`
// against verify_ecdsa_signature.
template <CK_OBJECT_HANDLE Signer::*Key>
bench::PairOrSkip verify_against_library() {
  const Signer& ours = our_module();
  std::string skip = check_verifier("our module", ours.error, ours, ours.*Key, CKM_ECDSA_SHA256);
  if (!skip.empty()) return skip;
  auto library = std::make_shared<LibraryVerifier>();
  const Signature* good = reference_signature();
  Signature bad;
  std::memcpy(bad, *good, sizeof bad);
  bad[sizeof bad - 1] ^= 1;
  if (!library->verify(*good) || library->verify(bad)) {
    return std::string("verify_ecdsa_signature does not tell the good signature from the bad");
  }
  return bench::Pair{module_verify<Key>, [library] { return library->verify(*reference_signature()); },
                     {}, {}, 1};
}

constexpr char kVerifyOperation[] = "C_Verify* ECDSA_SHA256, 64 B";

const bool verify_registered = [] {
  bench::add_pair_or_skip({kSection, std::string(kVerifyOperation) + ", d*G",
                           "verify_ecdsa_signature", 1.10, 0,
                           "pkcs11/ecdsa_sha256_verify/private_record/vs_verify_ecdsa_signature"},
                          verify_against_library<&Signer::own_public>);
  bench::add_pair_or_skip({kSection, std::string(kVerifyOperation) + ", record",
                           "verify_ecdsa_signature", 1.10, 0,
                           "pkcs11/ecdsa_sha256_verify/public_record/vs_verify_ecdsa_signature"},
                          verify_against_library<&Signer::stored_public>);
  bench::add_pair_or_skip(
      {kSection, std::string(kVerifyOperation) + ", record", "SoftHSM2, SHA-256 + CKM_ECDSA", 1.00,
       0, "pkcs11/ecdsa_sha256_verify/public_record/vs_softhsm2"},
      []() -> bench::PairOrSkip {
        const Signer& ours = our_module();
        std::string skip = check_verifier("our module", ours.error, ours, ours.stored_public,
                                          CKM_ECDSA_SHA256);
        if (skip.empty()) {
          skip = check_verifier("SoftHSM2", softhsm().error, softhsm(), softhsm().stored_public,
                                CKM_ECDSA);
        }
        if (!skip.empty()) return skip;
        return bench::Pair{module_verify<&Signer::stored_public>, softhsm_verify, {}, {}, 1};
      });
  return true;
}();

// ---- A store being written: key generation, and signing after a change -------------

constexpr char kWrittenSection[] = "PKCS#11 module, P-256 (written store)";

// A key pair generated by one side, with the label it was asked for.
struct Generated {
  std::string label;
  CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
};

// A private key label our module takes ("ecdsa_prv" and more), new at
// every call of the process.
std::string next_generated_label() {
  static unsigned long n = 0;
  return std::string(kKeyLabel) + "_" + std::to_string(++n);
}

const bool written_registered = [] {
  // Our module writes the pair as one transaction of the store, two saves
  // with their syncs; 3 iterations a repetition keep the row short on slow
  // disks. Both sides delete what they made, untimed: ours the private
  // record (its own public object goes with it), SoftHSM2 both token
  // objects. At most 3 times SoftHSM2's time.
  bench::add_pair_or_skip(
      {kWrittenSection, "C_GenerateKeyPair P-256, token keys", "SoftHSM2, the same", 3.00, 0,
       "pkcs11/ec_key_pair_gen/vs_softhsm2"},
      []() -> bench::PairOrSkip {
        std::string skip =
            check_side("our module (written store)", writer_module().error, written_store_sign);
        if (skip.empty()) skip = check_side("SoftHSM2", softhsm().error, softhsm_sign);
        if (!skip.empty()) return skip;
        auto ours = std::make_shared<Generated>();
        auto peer = std::make_shared<Generated>();
        const auto generate = [](const Signer& s, Generated& g) {
          return generate_pair(s.p11, s.session, g.label, &g.public_key, &g.private_key) == CKR_OK;
        };
        bench::Pair pair;
        pair.before = [ours] {
          ours->label = next_generated_label();
          return true;
        };
        pair.ours = [ours, generate] { return generate(writer_module(), *ours); };
        pair.after = [ours] {
          const Signer& s = writer_module();
          return labelled(s.p11, s.session, ours->private_key, ours->label) &&
                 s.p11->C_DestroyObject(s.session, ours->private_key) == CKR_OK;
        };
        pair.floor_before = [peer] {
          peer->label = next_generated_label();
          return true;
        };
        pair.floor = [peer, generate] { return generate(softhsm(), *peer); };
        pair.floor_after = [peer] {
          const Signer& s = softhsm();
          return labelled(s.p11, s.session, peer->private_key, peer->label) &&
                 s.p11->C_DestroyObject(s.session, peer->private_key) == CKR_OK &&
                 s.p11->C_DestroyObject(s.session, peer->public_key) == CKR_OK;
        };
        return pair;
      },
      0, 20);
  // The same signature as the settled row, on the written store's module
  // instance, whose private key file changed less than 3 seconds before
  // every call (touch_written_key_file, run untimed before each); against
  // the settled row's signature, timed alongside.
  bench::add_pair_or_skip(
      {kWrittenSection, "C_SignInit+C_Sign, key file changed", "the same, key file settled", 1.50, 0,
       "pkcs11/ecdsa_sha256_sign/key_file_changed/vs_settled"},
      []() -> bench::PairOrSkip {
        std::string skip = check_side("our module", our_module().error, module_sign);
        if (skip.empty()) {
          skip = check_side("our module (written store)", writer_module().error,
                            written_store_sign);
        }
        if (!skip.empty()) return skip;
        return bench::Pair{timed<written_store_sign>, timed<module_sign>, touch_written_key_file,
                           {}, 1};
      });
  return true;
}();

// ---- Signing from threads ------------------------------------------------------------

// Every thread opens a session of its own on the driver store's token and
// signs the message's SHA-256 with CKM_ECDSA and the same "ecdsa_prv"
// object, as the threads of one server process would; the row's calls per
// second are those of all its threads.
constexpr char kThreadsId[] = "pkcs11/ecdsa_sign/session_per_thread";
constexpr int kThreadCounts[] = {1, 2, 4, 8};

bool module_sign_digest(Signature& sig) {
  Digest digest;
  return message_digest(digest) &&
         sign(our_module(), CKM_ECDSA, digest.bytes, sizeof digest.bytes, sig);
}

void sign_from_threads(benchmark::State& state) {
  static const std::string skip = [] {
    std::string why = check_side("our module", our_module().error, module_sign);
    if (why.empty()) why = check_side("our module, CKM_ECDSA", {}, module_sign_digest);
    return why;
  }();
  if (!skip.empty()) {
    state.SkipWithError(skip.c_str());
    return;
  }
  const Signer& m = our_module();
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const CK_RV rv = m.p11->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    state.SkipWithError(failed("C_OpenSession", rv).c_str());
    return;
  }
  Digest digest;
  if (!message_digest(digest)) state.SkipWithError("SHA-256 failed");
  for (auto _ : state) {
    Signature sig;
    if (!sign_in(m.p11, session, m.key, CKM_ECDSA, digest.bytes, sizeof digest.bytes, sig)) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  // The module's own session stays open, so closing this one keeps its
  // kept keys.
  m.p11->C_CloseSession(session);
  state.SetItemsProcessed(state.iterations());
}

const bool threads_registered = [] {
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(kThreadsId, sign_from_threads);
  for (const int n : kThreadCounts) {
    b->Threads(n);
    // Signatures from 8 threads: at least 4 times those of one, on a machine
    // of 8 cores or more.
    bench::add_rate_row({"PKCS#11 module, threads (driver store)",
                         "C_SignInit+C_Sign ECDSA, 32 B digest", n,
                         std::string(kThreadsId) + "/real_time/threads:" + std::to_string(n),
                         n == 8 ? 4.0 : 0.0});
  }
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
