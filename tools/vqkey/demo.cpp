// demo: the typical request from open to close, in a fresh temporary key
// store, each step and its result in plain words.
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/constant_time.h"
#include "base/key_names.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "output.h"
#include "p256_key_pair.h"
#include "secret.h"
#include "tool_context.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace vqkey {
namespace {

using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;

// Walks one client request through the library against a throwaway key store and prints a numbered
// line for each result. TemporaryStore makes a new directory the working directory, so the key
// files created next land there and not in the user's own store. Private keys go in through the
// library's adder and the public key through write_key_record; a ToolContext then loads them by
// name for tags and signatures, which a peer held in memory recomputes. The order matters: records
// before the context loads them, a root key before the session key derived from it, a session key
// before its tags. Steps stops the run at the first result that is not as expected.
constexpr uint32_t kKtsSlot = 1;
constexpr uint8_t kCounter[] = {0x00, 0x00, 0x2a};
constexpr char kMessage[] = "reading 42 of meter 7";

const uint8_t* message_bytes() { return reinterpret_cast<const uint8_t*>(kMessage); }
// The terminating NUL is left out: the array has 22 bytes, the message 21.
constexpr uint32_t kMessageLen = sizeof kMessage - 1;

// A fresh directory under $TMPDIR (or /tmp) that becomes the working
// directory, and is removed with everything in it when the demo ends.
class TemporaryStore {
 public:
  TemporaryStore() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
    // string. An empty TMPDIR counts as unset, otherwise the directory would be made directly
    // under the root.
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vqkey-demo-XXXXXX";
    // Opened before anything is created, so a failure here leaves nothing to clean up. A
    // descriptor leads back even if the old directory is renamed meanwhile.
    previous_.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!previous_) fail(std::string("cannot open the working directory: ") + std::strerror(errno));
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("cannot make a temporary directory from " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
    // The destructor does not run for an object whose constructor throws, so the new directory is
    // removed by hand. The error text is taken first because the calls in remove() can change
    // errno.
    if (chdir(path_.c_str()) != 0) {
      const std::string cause = std::strerror(errno);
      remove();
      fail("cannot enter " + path_ + ": " + cause);
    }
  }
  // After a successful explicit remove() both members are empty and this call does nothing; when
  // the demo ends early, this is the call that cleans up.
  ~TemporaryStore() { remove(); }
  TemporaryStore(const TemporaryStore&) = delete;
  TemporaryStore& operator=(const TemporaryStore&) = delete;

  const std::string& path() const noexcept { return path_; }

  // True when the directory is gone.
  bool remove() noexcept {
    // The process leaves the directory before deleting it, for the old working directory or, if
    // that fails, for the root. On failure previous_ and path_ keep their values, so a later call
    // can try again.
    if (previous_) {
      if (fchdir(previous_.get()) != 0 && chdir("/") != 0) return false;
      previous_.reset();
    }
    if (path_.empty()) return true;
    // The error_code overload reports a failed deletion as a value, which this noexcept method
    // turns into false.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) return false;
    path_.clear();
    return true;
  }

 private:
  // Empty means there is nothing to remove: not made yet, or already deleted.
  std::string path_;
  velquora::UniqueFd previous_;
};

class Steps {
 public:
  // Prints the step with "ok", or with "FAILED" and ends the demo.
  void check(bool ok, const std::string& what, const std::string& detail = {}) {
    // Counted before printing, so the first step is 1 and a failure names the number just shown.
    // The extra blank lines up \" 9.\" with \"10.\".
    ++count_;
    results() << (count_ < 10 ? " " : "") << count_ << ". " << what;
    if (!detail.empty()) results() << ": " << detail;
    results() << (ok ? " ... ok\n" : " ... FAILED\n");
    // Flushed at each step so that the line is visible before the next step starts, which may wait
    // for seconds.
    results().flush();
    if (!ok) fail("step " + std::to_string(count_) + " failed: " + what);
  }
  // Turns a library result code into a step. On failure the code's description follows the detail:
  // \"derive_hmac_session_key\" becomes \"derive_hmac_session_key; \" and the description, while
  // an empty detail gives the description alone.
  void call(KeyLibraryErrorCode rc, const std::string& what, const std::string& detail = {}) {
    check(
        rc == KeyLibrary_OK, what,
        rc == KeyLibrary_OK ? detail : detail + (detail.empty() ? "" : "; ") + describe_result(rc));
  }
  int count() const noexcept { return count_; }

 private:
  int count_ = 0;
};

// One record for an adder thread. The key is borrowed and must outlive the thread; result starts
// as a failure, so only an add that returned 0 counts as done.
struct PrivateRecord {
  std::string key_name;
  const uint8_t* key;
  uint32_t result = 1;
};

// The device's keys, and a peer (the other end of the connection) that
// knows the device's public keys.
struct DemoKeys {
  WipedBytes<ECC_P256_BYTES> srk;
  KeyPair ecdsa, ecdh, kts_ecdsa, kts_ecdh, peer;
};

std::string quoted(const char* key_name) { return std::string("\"") + key_name + "\""; }

std::string choose_uid(Steps& steps) {
  uint8_t uid_bytes[16];
  const bool drawn = random_bytes(uid_bytes, sizeof uid_bytes);
  const std::string uid = to_hex(uid_bytes, sizeof uid_bytes);
  steps.check(drawn, "chose a new uid", uid);
  return uid;
}

void make_keys(Steps& steps, DemoKeys& keys) {
  const bool made = random_bytes(keys.srk.b, sizeof keys.srk.b) && make_key_pair(keys.ecdsa) &&
                    make_key_pair(keys.ecdh) && make_key_pair(keys.kts_ecdsa) &&
                    make_key_pair(keys.kts_ecdh) && make_key_pair(keys.peer);
  steps.check(made, "made the keys",
              "a 32-byte root key and five P-256 key pairs (ecc_make_key), one for the peer");
}

void add_private_keys(Steps& steps, const std::string& uid, const DemoKeys& keys) {
  std::vector<PrivateRecord> records = {
      {velquora::kSrkName, keys.srk.b},
      {velquora::kEcdsaSigningKeyName, keys.ecdsa.private_key.b},
      {velquora::kEcdhKeyName, keys.ecdh.private_key.b},
      {velquora::kts_ecdsa_key_name(kKtsSlot).text, keys.kts_ecdsa.private_key.b},
      {velquora::kts_ecdh_key_name(kKtsSlot).text, keys.kts_ecdh.private_key.b}};
  {
    // Each persistent add waits 5 seconds after its save; the adds run side
    // by side so that the demo waits once.
    std::vector<std::thread> adders;
    for (PrivateRecord& r : records) {
      adders.emplace_back([&uid, &r] {
        SecretText text(2 * ECC_P256_BYTES);
        to_hex(r.key, ECC_P256_BYTES, text);
        r.result = add_nonvolatile_based_key(uid.c_str(), r.key_name.c_str(), text.c_str(),
                                             "vqkey demo", true, false);
      });
    }
    for (std::thread& t : adders) t.join();
  }
  std::string names;
  bool added = true;
  for (const PrivateRecord& r : records) {
    names += (names.empty() ? "" : ", ") + r.key_name;
    added = added && r.result == 0;
  }
  steps.check(
      added,
      std::string("added the private keys to ") + kPrivateKeyFile + " (add_nonvolatile_based_key)",
      names);
}

void add_public_key(Steps& steps, const std::string& uid, const DemoKeys& keys) {
  SecretText text(2 * velquora::ecc::kRawPublicKeyBytes);
  to_hex(keys.ecdsa.raw_public, velquora::ecc::kRawPublicKeyBytes, text);
  const velquora::store::NewRecord record{uid.c_str(), velquora::kEcdsaVerificationKeyName,
                                          text.c_str(), "vqkey demo"};
  const velquora::store::Put put = velquora::store::put_public_record(
      velquora::store::Store{}, velquora::store::KeyFileKind::public_file, record, false, "vqkey");
  steps.check(put.result == velquora::store::PutResult::added,
              std::string("added the ECDSA public key X||Y to ") + kPublicKeyFile,
              velquora::kEcdsaVerificationKeyName);
}

// The HMAC session key from the root key, and a tag made and checked with it.
void use_session_key(Steps& steps, ToolContext& ctx) {
  steps.call(set_srk_as_hmac_root_signing_key(ctx.buf(), false),
             "loaded the root key from " + quoted(velquora::kSrkName) +
                 " (set_srk_as_hmac_root_signing_key)");

  steps.call(derive_hmac_session_key(ctx.buf(), kCounter, sizeof kCounter, false),
             "derived the session key from the counter value " + to_hex(kCounter, sizeof kCounter),
             "derive_hmac_session_key");

  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  KeyLibraryErrorCode rc = gen_session_sha256_hmac(ctx.buf(), message_bytes(), kMessageLen, tag);
  steps.call(rc, "made the session tag over \"" + std::string(kMessage) + "\"",
             to_hex(tag, sizeof tag));
  bool verified = false;
  rc = verify_session_sha256_hmac(ctx.buf(), message_bytes(), kMessageLen, tag, &verified);
  steps.check(rc == KeyLibrary_OK && verified, "verified the session tag",
              "verify_session_sha256_hmac");
  tag[0] ^= 0x01;
  verified = true;
  rc = verify_session_sha256_hmac(ctx.buf(), message_bytes(), kMessageLen, tag, &verified);
  steps.check(rc == KeyLibrary_OK && !verified, "rejected the tag with one bit changed");
}

// A signature with the device's ECDSA key, checked with its stored public key.
void use_signing_key(Steps& steps, ToolContext& ctx) {
  uint8_t signature[KEY_LIBRARY_SIGNATURE_LEN];
  steps.call(set_ecdsa_signing_key(ctx.buf(), false), "loaded the ECDSA signing key from " +
                                                          quoted(velquora::kEcdsaSigningKeyName) +
                                                          " (set_ecdsa_signing_key)");
  KeyLibraryErrorCode rc =
      generate_ecdsa_signature(ctx.buf(), message_bytes(), kMessageLen, signature);
  steps.call(rc, "signed the message (generate_ecdsa_signature)",
             to_hex(signature, sizeof signature));
  steps.call(set_ecdsa_verification_key(ctx.buf(), false),
             "loaded the verification key from " + quoted(velquora::kEcdsaVerificationKeyName) +
                 " (set_ecdsa_verification_key)");
  bool verified = false;
  rc = verify_ecdsa_signature(ctx.buf(), message_bytes(), kMessageLen, signature, &verified);
  steps.check(rc == KeyLibrary_OK && verified, "verified the signature (verify_ecdsa_signature)");
  rc = verify_ecdsa_signature(ctx.buf(), message_bytes(), kMessageLen - 1, signature, &verified);
  steps.check(rc == KeyLibrary_OK && !verified, "rejected the signature over a shortened message");
}

// The peer computes the same session key from its own private key and the
// device's ECDH public key, then the same tag.
void use_ecdh_session_key(Steps& steps, ToolContext& ctx, const DemoKeys& keys) {
  steps.call(
      derive_ecdh_session_key(ctx.buf(), keys.peer.raw_public, kCounter, sizeof kCounter, false),
      "derived an ECDH session key with " + quoted(velquora::kEcdhKeyName) +
          " and the peer's public key",
      "derive_ecdh_session_key");
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  const KeyLibraryErrorCode rc =
      gen_session_sha256_hmac(ctx.buf(), message_bytes(), kMessageLen, tag);
  steps.call(rc, "made the ECDH session tag", to_hex(tag, sizeof tag));
  WipedBytes<ECC_P256_BYTES> secret, peer_session;
  uint8_t peer_tag[KEY_LIBRARY_HMAC_TAG_LEN];
  const bool agree =
      ecdh_shared_secret(keys.ecdh.compressed_public, keys.peer.private_key.b, secret.b) == 1 &&
      _sha256_hmac(secret.b, sizeof secret.b, kCounter, sizeof kCounter, peer_session.b) ==
          KeyLibrary_OK &&
      _sha256_hmac(peer_session.b, sizeof peer_session.b, message_bytes(), kMessageLen, peer_tag) ==
          KeyLibrary_OK &&
      velquora::equal_in_constant_time(tag, peer_tag, sizeof tag);
  steps.check(agree, "the peer computed the same session tag on its side");
}

// The KTS keys of one slot: a signature the peer verifies, and an HMAC key
// agreed with the peer by ECDH.
void use_kts_keys(Steps& steps, ToolContext& ctx, const DemoKeys& keys) {
  const std::string slot = std::to_string(kKtsSlot);
  uint8_t signature[KEY_LIBRARY_SIGNATURE_LEN];
  steps.call(set_kts_ecdsa_signing_key(ctx.buf(), kKtsSlot, false),
             "loaded the KTS ECDSA key of slot " + slot + " (set_kts_ecdsa_signing_key)");
  KeyLibraryErrorCode rc =
      generate_kts_ecdsa_signature(ctx.buf(), message_bytes(), kMessageLen, signature);
  steps.call(rc, "signed the message with it (generate_kts_ecdsa_signature)",
             to_hex(signature, sizeof signature));
  uint8_t hash[32];
  const bool kts_signature_ok =
      mbedtls_sha256_ret(message_bytes(), kMessageLen, hash, 0) == 0 &&
      ecdsa_verify(keys.kts_ecdsa.compressed_public, hash, signature) == 1;
  steps.check(kts_signature_ok, "the peer verified it with the slot's public key (ecdsa_verify)");
  steps.call(set_kts_hmac_signing_key(ctx.buf(), kKtsSlot, keys.peer.raw_public, false),
             "made the KTS HMAC key of slot " + slot + " by ECDH with the peer's public key",
             "set_kts_hmac_signing_key");
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  rc = gen_kts_sha256_hmac(ctx.buf(), message_bytes(), kMessageLen, tag);
  steps.call(rc, "made the KTS tag (gen_kts_sha256_hmac)", to_hex(tag, sizeof tag));
  WipedBytes<ECC_P256_BYTES> secret;
  uint8_t peer_tag[KEY_LIBRARY_HMAC_TAG_LEN];
  const bool agree =
      ecdh_shared_secret(keys.kts_ecdh.compressed_public, keys.peer.private_key.b, secret.b) == 1 &&
      _sha256_hmac(secret.b, sizeof secret.b, message_bytes(), kMessageLen, peer_tag) ==
          KeyLibrary_OK &&
      velquora::equal_in_constant_time(tag, peer_tag, sizeof tag);
  steps.check(agree, "the peer computed the same KTS tag on its side");
}

}  // namespace

int run_demo() {
  Steps steps;
  results() << "vqkey demo: a client's typical request, from open to close, on a fresh key store\n";
  TemporaryStore store;
  create_key_files();
  steps.check(
      true, "made a fresh key store in " + store.path(),
      std::string(kPrivateKeyFile) + " (0600) and " + kPublicKeyFile + " (0644), no records");

  const std::string uid = choose_uid(steps);
  DemoKeys keys;
  make_keys(steps, keys);
  add_private_keys(steps, uid, keys);
  add_public_key(steps, uid, keys);
  {
    ToolContext ctx(uid);
    steps.check(true, "opened a context for the uid (key_lib_open)");
    use_session_key(steps, ctx);
    use_signing_key(steps, ctx);
    use_ecdh_session_key(steps, ctx, keys);
    use_kts_keys(steps, ctx, keys);
  }
  steps.check(true, "closed the context; its keys are wiped (key_lib_close)");
  const std::string where = store.path();
  steps.check(store.remove(), "removed " + where);
  results() << "vqkey demo: all " << steps.count() << " steps succeeded\n";
  return 0;
}

}  // namespace vqkey
