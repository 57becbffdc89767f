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
#include <benchmark/benchmark.h>
#include <dlfcn.h>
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

// A module loaded for the whole process, a session on one of its tokens and
// the private key object to sign with; `error` says what failed when the
// set-up did.
struct Signer {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  std::string error;
};

// Each module is finalized at exit, before the benchmark's directory (where
// SoftHSM2 keeps its token) is removed, before OpenSSL's own clean-up, and
// before the module's static objects are destroyed: those exit handlers were
// all registered before its own, which initialize() registers last.
CK_FUNCTION_LIST* our_list = nullptr;
CK_FUNCTION_LIST* softhsm_list = nullptr;
void finalize_ours() { our_list->C_Finalize(nullptr); }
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

// The one private key object labelled `label` of the session's token.
std::string find_key(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const char* label,
                     CK_OBJECT_HANDLE* key) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_RV rv = p11->C_FindObjectsInit(session, tmpl, 2);
  if (rv != CKR_OK) return failed("C_FindObjectsInit", rv);
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  rv = p11->C_FindObjects(session, found, 2, &n);
  p11->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return failed("C_FindObjects", rv);
  if (n != 1) return std::to_string(n) + " private keys labelled " + label;
  *key = found[0];
  return {};
}

// C_SignInit + C_Sign over `data`, the r || s signature into `sig`.
bool sign(const Signer& s, CK_MECHANISM_TYPE mechanism, const uint8_t* data, std::size_t len,
          Signature& sig) {
  CK_MECHANISM m = {mechanism, nullptr, 0};
  CK_ULONG sig_len = sizeof sig;
  return s.p11->C_SignInit(s.session, &m, s.key) == CKR_OK &&
         s.p11->C_Sign(s.session, const_cast<CK_BYTE_PTR>(data), len, sig, &sig_len) == CKR_OK &&
         sig_len == sizeof sig;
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
  CK_SLOT_ID slot = 0;
  if (error.empty()) error = slot_of(s.p11, bench::kBenchUid, &slot);
  if (!error.empty()) return error;
  const CK_RV rv = s.p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s.session);
  if (rv != CKR_OK) return failed("C_OpenSession", rv);
  return find_key(s.p11, s.session, kKeyLabel, &s.key);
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
  uint8_t digest[32];
  unsigned int digest_len = 0;
  return EVP_Digest(kMessage, kMessageLen, digest, &digest_len, EVP_sha256(), nullptr) == 1 &&
         digest_len == sizeof digest && sign(softhsm(), CKM_ECDSA, digest, sizeof digest, sig);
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
  bench::add_pair_or_skip({kSection, kOperation, "SoftHSM2, SHA-256 + CKM_ECDSA", 1.00, 0,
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

}  // namespace
