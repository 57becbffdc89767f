// hmac, sign, verify and derive: a context for a uid, keys loaded from the
// store, a tag or signature over a file or standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/constant_time.h"
#include "base/key_names.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "output.h"
#include "secret.h"
#include "tool_context.h"
#include "velquora_key_driver.h"

namespace vqkey {
namespace {

using velquora::ecc::kRawPublicKeyBytes;

// Reads to end of input in chunks and never asks for a size, so pipes work as well as regular
// files. `what` names the source in error messages. The descriptor stays open; closing it is left
// to the caller.
std::vector<uint8_t> read_all(int fd, const std::string& what) {
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // A signal can interrupt the call before any byte arrives; that is no error, so the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(what + ": cannot be read: " + std::strerror(errno));
    if (got == 0) break;
    // The commands cast the message size to uint32_t for the library calls. This bound keeps those
    // casts lossless, and testing before the insert means the vector never grows past 4294967295
    // bytes.
    if (data.size() + static_cast<std::size_t>(got) > std::numeric_limits<uint32_t>::max()) {
      fail(what + ": longer than 4 GiB, which the library cannot take in one call");
    }
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

// The message: the file `path`, or standard input for "-".
std::vector<uint8_t> read_message(const std::string& path) {
  // A file that is really named "-" can still be read as "./-".
  if (path == "-") return read_all(STDIN_FILENO, "standard input");
  const velquora::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fail(path + (errno == ENOENT ? ": file missing"
                                 : ": cannot be opened: " + std::string(std::strerror(errno))));
  }
  return read_all(fd.get(), path);
}

// The limits count bytes, while the error text counts hex digits, two per byte: limits of 32 and
// 32 give "64 hex characters", 1 and 32 give "2 to 64 hex characters". Text that is not hex gets
// the same usage error as a wrong length.
std::vector<uint8_t> parse_hex_argument(const std::string& option, const std::string& text,
                                        std::size_t min_bytes, std::size_t max_bytes) {
  const auto bytes = from_hex(text);
  // The test for a value comes first because the size tests dereference the optional.
  if (!bytes || bytes->size() < min_bytes || bytes->size() > max_bytes) {
    const std::string size = min_bytes == max_bytes
                                 ? std::to_string(2 * min_bytes) + " hex characters"
                                 : std::to_string(2 * min_bytes) + " to " +
                                       std::to_string(2 * max_bytes) + " hex characters";
    usage_error(option + " takes " + size);
  }
  return *bytes;
}

std::vector<uint8_t> parse_peer(const std::string& text) {
  std::vector<uint8_t> peer =
      parse_hex_argument("--peer", text, kRawPublicKeyBytes, kRawPublicKeyBytes);
  if (!velquora::ecc::is_on_curve(peer.data())) {
    usage_error("--peer is not a P-256 public key: X||Y is no point of the curve");
  }
  return peer;
}

// The tag of --check, when there is one.
std::optional<std::vector<uint8_t>> parse_tag(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_hex_argument("--check", *text, KEY_LIBRARY_HMAC_TAG_LEN, KEY_LIBRARY_HMAC_TAG_LEN);
}

bool same_tag(const uint8_t* a, const uint8_t* b) noexcept {
  return velquora::equal_in_constant_time(a, b, KEY_LIBRARY_HMAC_TAG_LEN);
}

// The verdict of a check: "valid", or a failure with `mismatch` as its cause.
// Whether the verification key of `uid`, the first "ECDSA_DS_PuK" record of
// a 128-digit key in the order the library looks (the private key file,
// then the public one), is a point of P-256; true when it cannot be told.
bool stored_verification_key_is_a_point(const std::string& uid) {
  using velquora::store::KeyFileKind;
  using velquora::store::Store;
  for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
    const velquora::store::Lookup found =
        velquora::store::find_record(Store{}, file, uid, velquora::kEcdsaVerificationKeyName);
    if (!found.record) continue;
    uint8_t xy[kRawPublicKeyBytes];
    if (!velquora::store::read_record_key(Store{}, *found.record, xy, sizeof xy)) return true;
    return velquora::ecc::is_on_curve(xy);
  }
  return true;
}

int check_result(bool verified, const char* mismatch) {
  if (!verified) fail(mismatch);
  results() << "valid\n";
  return 0;
}

// Prints the tag, or with `check` compares it and fails on a mismatch.
int tag_result(const uint8_t* tag, bool verified, const std::optional<std::string>& check) {
  if (!check) {
    results() << to_hex(tag, KEY_LIBRARY_HMAC_TAG_LEN) << '\n';
    return 0;
  }
  return check_result(verified, "tag does not match");
}

// The tag functions of one key of a context: making a tag, checking one.
struct TagFunctions {
  KeyLibraryErrorCode (*gen)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
  // Two results: the error code says whether the check could be carried out, the bool whether the
  // tag matched.
  KeyLibraryErrorCode (*verify)(const uint8_t*, const uint8_t*, uint32_t, const uint8_t*, bool*);
  const char* what;
};
// Neither set loads a key. The root functions need load_root_key first, the session functions a
// session key set or derived in the same context.
constexpr TagFunctions kRootTags{gen_root_sha256_hmac, verify_root_sha256_hmac, "root"};
constexpr TagFunctions kSessionTags{gen_session_sha256_hmac, verify_session_sha256_hmac, "session"};

// The tag of `message` under one key, or the check of `expected` against it.
int tag_under(const ToolContext& ctx, const TagFunctions& key, const std::vector<uint8_t>& message,
              const std::optional<std::vector<uint8_t>>& expected,
              const std::optional<std::string>& check) {
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  bool verified = false;
  const auto msg_len = static_cast<uint32_t>(message.size());
  const std::string what = key.what;
  // `expected` is the parsed form of `check`, so callers must pass both or neither; with
  // `expected` alone, tag_result would print a tag that was never made.
  if (expected) {
    ctx.expect(key.verify(ctx.buf(), message.data(), msg_len, expected->data(), &verified),
               what + " tag check");
  } else {
    ctx.expect(key.gen(ctx.buf(), message.data(), msg_len, tag), what + " tag");
  }
  return tag_result(tag, verified, check);
}

}  // namespace

int run_hmac(const HmacOptions& o) {
  const std::vector<uint8_t> message = read_message(o.input);
  const std::optional<std::vector<uint8_t>> expected = parse_tag(o.check);
  ToolContext ctx(o.uid);
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  bool verified = false;
  const auto msg_len = static_cast<uint32_t>(message.size());

  if (o.key == "kts") {
    if (!o.kts_slot || !o.peer) usage_error("--key kts needs --kts-slot and --peer");
    const std::vector<uint8_t> peer = parse_peer(*o.peer);
    ctx.expect(set_kts_hmac_signing_key(ctx.buf(), *o.kts_slot, peer.data(), true),
               "KTS HMAC key of slot " + std::to_string(*o.kts_slot),
               velquora::kts_ecdh_key_name(*o.kts_slot).text, ECC_P256_BYTES);
    ctx.expect(gen_kts_sha256_hmac(ctx.buf(), message.data(), msg_len, tag), "KTS tag");
    verified = expected && same_tag(tag, expected->data());
    return tag_result(tag, verified, o.check);
  }
  if (o.kts_slot || o.peer) usage_error("--kts-slot and --peer go with --key kts");

  if (o.key == "csk") {
    ctx.expect(set_csk_as_hmac_session_signing_key(ctx.buf(), true), "session key",
               velquora::kClientSessionKeyName, KEY_LIBRARY_SYMMETRIC_KEY_LEN);
    return tag_under(ctx, kSessionTags, message, expected, o.check);
  }

  ctx.load_root_key(o.key);
  return tag_under(ctx, kRootTags, message, expected, o.check);
}

int run_sign(const SignOptions& o) {
  const std::vector<uint8_t> message = read_message(o.input);
  ToolContext ctx(o.uid);
  uint8_t signature[KEY_LIBRARY_SIGNATURE_LEN];
  const auto msg_len = static_cast<uint32_t>(message.size());
  if (o.kts_slot) {
    ctx.expect(set_kts_ecdsa_signing_key(ctx.buf(), *o.kts_slot, true),
               "KTS ECDSA key of slot " + std::to_string(*o.kts_slot),
               velquora::kts_ecdsa_key_name(*o.kts_slot).text, ECC_P256_BYTES);
    ctx.expect(generate_kts_ecdsa_signature(ctx.buf(), message.data(), msg_len, signature),
               "KTS signature");
  } else {
    ctx.expect(set_ecdsa_signing_key(ctx.buf(), true), "ECDSA signing key",
               velquora::kEcdsaSigningKeyName, ECC_P256_BYTES);
    ctx.expect(generate_ecdsa_signature(ctx.buf(), message.data(), msg_len, signature),
               "signature");
  }
  results() << to_hex(signature, sizeof signature) << '\n';
  return 0;
}

int run_verify(const VerifyOptions& o) {
  const std::vector<uint8_t> signature = parse_hex_argument(
      "--signature", o.signature, KEY_LIBRARY_SIGNATURE_LEN, KEY_LIBRARY_SIGNATURE_LEN);
  const std::vector<uint8_t> message = read_message(o.input);
  ToolContext ctx(o.uid);
  ctx.expect(set_ecdsa_verification_key(ctx.buf(), true), "ECDSA verification key",
             velquora::kEcdsaVerificationKeyName, kRawPublicKeyBytes);
  bool verified = false;
  ctx.expect(
      verify_ecdsa_signature(ctx.buf(), message.data(), static_cast<uint32_t>(message.size()),
                             signature.data(), &verified),
      "signature check");
  if (!verified && !stored_verification_key_is_a_point(o.uid)) {
    fail(std::string("signature does not verify: the stored ") +
         velquora::kEcdsaVerificationKeyName +
         " is not a P-256 public key, so no signature verifies (vqkey check reports it)");
  }
  return check_result(verified, "signature does not verify");
}

int run_derive(const DeriveOptions& o) {
  const std::vector<uint8_t> counter =
      parse_hex_argument("--counter", o.counter, 1, KEY_LIBRARY_PWR_ON_AMTC0_MAX_LEN);
  const std::optional<std::vector<uint8_t>> peer =
      o.peer ? std::optional(parse_peer(*o.peer)) : std::nullopt;
  const std::optional<std::vector<uint8_t>> expected = parse_tag(o.check);
  const std::vector<uint8_t> message = read_message(o.input);
  ToolContext ctx(o.uid);
  const auto counter_len = static_cast<uint32_t>(counter.size());
  if (peer) {
    ctx.expect(derive_ecdh_session_key(ctx.buf(), peer->data(), counter.data(), counter_len, true),
               "ECDH session key", velquora::kEcdhKeyName, ECC_P256_BYTES);
  } else {
    ctx.load_root_key(o.root);
    ctx.expect(derive_hmac_session_key(ctx.buf(), counter.data(), counter_len, true),
               "session key");
  }
  return tag_under(ctx, kSessionTags, message, expected, o.check);
}

}  // namespace vqkey
