// P-256 key pairs, ECDH and ECDSA.
//
// OpenSSL's libcrypto does the field and point arithmetic: its P-256
// multiplications by a secret scalar run in constant time. What this file
// decides itself is everything around the arithmetic: the random source and
// its tries, the ranges of scalars, how a public key argument is decoded and
// validated, and what is written when.
#include "ecc.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/unique_fd.h"
#include "base/wiped_bytes.h"
#include "ecc/openssl_owners.h"
#include "ecc/p256_point.h"

namespace {

constexpr std::size_t kScalarLen = ECC_P256_BYTES;
constexpr std::size_t kCompressedLen = ECC_P256_COMPRESSED_BYTES;
constexpr std::size_t kSignatureLen = ECC_P256_SIGNATURE_BYTES;
constexpr uint8_t kUncompressedTag = 0x04;
constexpr uint8_t kEvenYTag = 0x02;
constexpr uint8_t kOddYTag = 0x03;
// Drawing functions give up after this many unusable draws.
constexpr int kMaxTries = 16;
// Tried in this order; the second only when the first cannot be opened or
// is not the kernel's device. The kernel's random devices are the character
// devices 1:9 and 1:8: a regular file in place of one (a static /dev where
// a boot script wrote a seed, a copied /dev in a chroot) would hand every
// draw the same bytes, and two signatures with one nonce give the key away.
struct RandomDevice {
  const char* path;
  unsigned major_number;
  unsigned minor_number;
};
constexpr RandomDevice kRandomDevices[] = {{"/dev/urandom", 1, 9}, {"/dev/random", 1, 8}};

using velquora::WipedBytes;
using velquora::openssl::BnCtx;
using velquora::openssl::Group;
using velquora::openssl::MontCtx;
using velquora::openssl::Point;
using velquora::openssl::PublicBn;
using velquora::openssl::SecretBn;

// OpenSSL reports a rejected point or an allocation failure on the calling
// thread's error queue. Our result says all there is to say, so the entries
// our calls add are removed again and the caller's own entries stay.
//
// Every entry point starts with a mark, so its constructor is also where
// OpenSSL is first set up, without an exit handler of its own: a host's
// exit handler registered before the library first used OpenSSL runs after
// any handler OpenSSL registers then, and may still sign there, so OpenSSL's
// state must stay usable until the process ends.
class ErrorQueueMark {
 public:
  ErrorQueueMark() noexcept {
    static const int ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    static_cast<void>(ready);
    ERR_set_mark();
  }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// ---- The curve -----------------------------------------------------------

// The group and the constants derived from it, made once and never changed
// afterwards, so that any number of threads may read them at once.
struct Curve {
  Group group;
  const BIGNUM* n = nullptr;  // owned by group
  PublicBn p;
  PublicBn b;
  PublicBn n_minus_2;      // x^(n-2) = 1/x mod n, n being prime
  PublicBn sqrt_exponent;  // (p+1)/4: x^((p+1)/4) is a root of x mod p
  MontCtx mont_n;
  MontCtx mont_p;
};

const Curve* make_curve() noexcept {
  std::unique_ptr<Curve> c(new (std::nothrow) Curve);
  BnCtx ctx(BN_CTX_new());
  if (!c || !ctx) return nullptr;
  c->group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!c->group) return nullptr;
  c->n = EC_GROUP_get0_order(c->group.get());
  c->p.reset(BN_new());
  c->b.reset(BN_new());
  c->n_minus_2.reset(BN_dup(c->n));
  c->sqrt_exponent.reset(BN_new());
  c->mont_n.reset(BN_MONT_CTX_new());
  c->mont_p.reset(BN_MONT_CTX_new());
  if (c->n == nullptr || !c->p || !c->b || !c->n_minus_2 || !c->sqrt_exponent || !c->mont_n ||
      !c->mont_p ||
      !EC_GROUP_get_curve(c->group.get(), c->p.get(), nullptr, c->b.get(), ctx.get()) ||
      !BN_sub_word(c->n_minus_2.get(), 2) || !BN_copy(c->sqrt_exponent.get(), c->p.get()) ||
      !BN_add_word(c->sqrt_exponent.get(), 1) ||
      !BN_rshift(c->sqrt_exponent.get(), c->sqrt_exponent.get(), 2) ||
      !BN_MONT_CTX_set(c->mont_n.get(), c->n, ctx.get()) ||
      !BN_MONT_CTX_set(c->mont_p.get(), c->p.get(), ctx.get())) {
    return nullptr;
  }
  return c.release();
}

// The shared curve, or null when it could not be made (out of memory); a
// later call tries again. It lives until the process ends.
const Curve* curve() noexcept {
  static std::atomic<const Curve*> shared{nullptr};
  const Curve* c = shared.load(std::memory_order_acquire);
  if (c != nullptr) return c;
  const Curve* fresh = make_curve();
  if (fresh == nullptr) return nullptr;
  if (shared.compare_exchange_strong(c, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;  // another thread was first; c now holds its curve
  return c;
}

// ---- Random source -------------------------------------------------------

bool is_kernel_random_device(int fd, const RandomDevice& device) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == device.major_number &&
         minor(st.st_rdev) == device.minor_number;
}

// Fills out with 32 bytes from the random device: 1 on success, 0 when no
// device opens or a read ends or fails. Every draw has its own descriptor,
// closed on every path. On failure out may hold some bytes; callers wipe it.
int getRandomNumber(uint8_t (&out)[kScalarLen]) noexcept {
  velquora::UniqueFd fd;
  for (const RandomDevice& device : kRandomDevices) {
    fd.reset(::open(device.path, O_RDONLY | O_CLOEXEC));
    if (fd && is_kernel_random_device(fd.get(), device)) break;
    fd.reset();
  }
  if (!fd) return 0;
  std::size_t have = 0;
  while (have < kScalarLen) {
    const ssize_t got = ::read(fd.get(), out + have, kScalarLen - have);
    if (got <= 0) return 0;  // end of file, or an error (an interrupted read too)
    have += static_cast<std::size_t>(got);
  }
  return 1;
}

enum class Draw { usable, retry, failed };

// One try's scalar in [1, n-1] from a draw: a draw at or above n is reduced
// by n once, and a zero scalar (also from a draw of exactly n) is a failed
// try. failed means the random source or OpenSSL failed: no more tries.
Draw draw_scalar(const Curve& c, BIGNUM* k) noexcept {
  WipedBytes<kScalarLen> bytes;
  if (getRandomNumber(bytes.b) != 1) return Draw::failed;
  if (BN_bin2bn(bytes.b, kScalarLen, k) == nullptr) return Draw::failed;
  if (BN_cmp(k, c.n) >= 0 && !BN_sub(k, k, c.n)) return Draw::failed;
  return BN_is_zero(k) ? Draw::retry : Draw::usable;
}

// One try's scalar k, as draw_scalar makes it, and its multiple P = k·G; a
// try whose P is the point at infinity is a failed one too. OpenSSL's
// multiplication gives the scalar a fixed length itself (and would take a
// path that is not constant-time for a scalar longer than the order), so it
// gets k as drawn; the blinded product of a signature uses the fixed-length
// form (fixed_length_form).
Draw draw_multiple(const Curve& c, BIGNUM* k, EC_POINT* p, BN_CTX* ctx) noexcept {
  const Draw drawn = draw_scalar(c, k);
  if (drawn != Draw::usable) return drawn;
  if (!EC_POINT_mul(c.group.get(), p, k, nullptr, nullptr, ctx)) return Draw::failed;
  return EC_POINT_is_at_infinity(c.group.get(), p) ? Draw::retry : Draw::usable;
}

// A blinding value in [1, n-1] from the kernel (getrandom), never from
// OpenSSL's generator: a child process forked while another thread of its
// parent was inside that generator would inherit its lock held, and wait
// for it for ever. A draw at or above n is reduced by n once; a zero one is
// drawn again.
bool draw_blinding(const Curve& c, BIGNUM* b) noexcept {
  WipedBytes<kScalarLen> bytes;
  for (;;) {
    std::size_t have = 0;
    while (have < kScalarLen) {
      const ssize_t got = ::getrandom(bytes.b + have, kScalarLen - have, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    if (BN_bin2bn(bytes.b, kScalarLen, b) == nullptr) return false;
    if (BN_cmp(b, c.n) >= 0 && !BN_sub(b, b, c.n)) return false;
    if (!BN_is_zero(b)) return true;
  }
}

// ---- Byte forms ----------------------------------------------------------

SecretBn secret_from_bytes(const uint8_t* bytes) noexcept {
  SecretBn v(BN_secure_new());
  if (v && BN_bin2bn(bytes, kScalarLen, v.get()) == nullptr) v.reset();
  if (v) BN_set_flags(v.get(), BN_FLG_CONSTTIME);
  return v;
}

PublicBn public_from_bytes(const uint8_t* bytes) noexcept {
  return PublicBn(BN_bin2bn(bytes, kScalarLen, nullptr));
}

// A private key argument must lie in [1, n-1].
bool private_key_in_range(const Curve& c, const BIGNUM* d) noexcept {
  return !BN_is_zero(d) && BN_cmp(d, c.n) < 0;
}

// Y for a compressed key: the square root (X^3 - 3X + b)^((p+1)/4) mod p,
// which p = 3 mod 4 allows, replaced by p - Y when its low bit is not odd.
// When X has no root this yields a Y that fails the curve equation.
bool root_of_rhs(const Curve& c, const BIGNUM* x, int odd, BIGNUM* y, BN_CTX* ctx) noexcept {
  const PublicBn rhs(BN_new());
  const PublicBn three_x(BN_new());
  if (!rhs || !three_x) return false;
  if (!BN_mod_sqr(rhs.get(), x, c.p.get(), ctx) ||
      !BN_mod_mul(rhs.get(), rhs.get(), x, c.p.get(), ctx) ||
      !BN_mod_lshift1_quick(three_x.get(), x, c.p.get()) ||
      !BN_mod_add_quick(three_x.get(), three_x.get(), x, c.p.get()) ||
      !BN_mod_sub_quick(rhs.get(), rhs.get(), three_x.get(), c.p.get()) ||
      !BN_mod_add_quick(rhs.get(), rhs.get(), c.b.get(), c.p.get()) ||
      !BN_mod_exp_mont(y, rhs.get(), c.sqrt_exponent.get(), c.p.get(), ctx, c.mont_p.get())) {
    return false;
  }
  if ((BN_is_odd(y) ? 1 : 0) != odd && !BN_sub(y, c.p.get(), y)) return false;
  return true;
}

// Turns a public key argument into a validated point: 0x04 means X then Y;
// any other first byte asks for the root Y whose low bit is that byte's low
// bit (0x00 as 0x02, 0x01 as 0x03). Either way both coordinates must lie
// below p and the point must be on the curve, as SEC 1 requires.
bool ecc_point_decompress(const Curve& c, const uint8_t* key, EC_POINT* q, BN_CTX* ctx) noexcept {
  const PublicBn x = public_from_bytes(key + 1);
  PublicBn y;
  if (!x || BN_cmp(x.get(), c.p.get()) >= 0) return false;
  if (key[0] == kUncompressedTag) {
    y = public_from_bytes(key + 1 + kScalarLen);
  } else {
    y.reset(BN_new());
    if (y && !root_of_rhs(c, x.get(), key[0] & 1, y.get(), ctx)) return false;
  }
  if (!y || BN_cmp(y.get(), c.p.get()) >= 0) return false;
  return EC_POINT_set_affine_coordinates(c.group.get(), q, x.get(), y.get(), ctx) == 1 &&
         EC_POINT_is_on_curve(c.group.get(), q, ctx) == 1;
}

// ---- The four operations -------------------------------------------------

int make_key(uint8_t* p_publicKey, uint8_t* p_privateKey) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return 0;
  const BnCtx ctx(BN_CTX_new());
  const SecretBn d(BN_secure_new());
  const Point q(EC_POINT_new(c->group.get()));
  const PublicBn x(BN_new());
  const PublicBn y(BN_new());
  if (!ctx || !d || !q || !x || !y) return 0;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    const Draw drawn = draw_multiple(*c, d.get(), q.get(), ctx.get());
    if (drawn == Draw::failed) return 0;
    if (drawn == Draw::retry) continue;
    if (!EC_POINT_get_affine_coordinates(c->group.get(), q.get(), x.get(), y.get(), ctx.get())) {
      return 0;
    }
    WipedBytes<kScalarLen> private_key;
    uint8_t public_key[kCompressedLen];
    public_key[0] = static_cast<uint8_t>(kEvenYTag | (BN_is_odd(y.get()) ? 1 : 0));
    if (BN_bn2binpad(d.get(), private_key.b, kScalarLen) < 0 ||
        BN_bn2binpad(x.get(), public_key + 1, kScalarLen) < 0) {
      return 0;
    }
    std::memcpy(p_privateKey, private_key.b, kScalarLen);
    std::memcpy(p_publicKey, public_key, kCompressedLen);
    return 1;
  }
  return 0;
}

int shared_secret(const uint8_t* p_publicKey, const uint8_t* p_privateKey,
                  uint8_t* p_secret) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return 0;
  {
    // The draw comes first and gates the computation: without a working
    // random source no secret is computed. OpenSSL's constant-time
    // multiplication takes no starting coordinate, so the bytes are not
    // used further.
    WipedBytes<kScalarLen> draw;
    if (getRandomNumber(draw.b) != 1) return 0;
  }
  const BnCtx ctx(BN_CTX_new());
  const Point q(EC_POINT_new(c->group.get()));
  const Point product(EC_POINT_new(c->group.get()));
  const SecretBn x(BN_secure_new());
  if (!ctx || !q || !product || !x) return 0;
  if (!ecc_point_decompress(*c, p_publicKey, q.get(), ctx.get())) return 0;
  const SecretBn d = secret_from_bytes(p_privateKey);
  if (!d || !private_key_in_range(*c, d.get())) return 0;

  if (!EC_POINT_mul(c->group.get(), product.get(), nullptr, q.get(), d.get(), ctx.get())) return 0;
  if (EC_POINT_is_at_infinity(c->group.get(), product.get())) {
    // Cannot happen for a validated point and d in [1, n-1] on this
    // prime-order curve; kept as the contract states it.
    std::memset(p_secret, 0, kScalarLen);
    return 0;
  }
  WipedBytes<kScalarLen> secret;
  if (!EC_POINT_get_affine_coordinates(c->group.get(), product.get(), x.get(), nullptr,
                                       ctx.get()) ||
      BN_bn2binpad(x.get(), secret.b, kScalarLen) < 0) {
    return 0;
  }
  std::memcpy(p_secret, secret.b, kScalarLen);
  return 1;
}

// k + n, or k + 2n when k + n is shorter than 257 bits: the same number mod
// n, always 257 bits long, so that a secret whose top words are zero takes
// no shorter path through the multiplications that follow. Computed on the
// bytes with a masked select, in time that does not depend on k.
SecretBn fixed_length_form(const Curve& c, const BIGNUM* k) noexcept {
  constexpr std::size_t kLen = kScalarLen + 1;
  WipedBytes<kLen> k_bytes;
  WipedBytes<kLen> once;   // k + n
  WipedBytes<kLen> twice;  // k + 2n
  uint8_t n_bytes[kLen];
  if (BN_bn2binpad(k, k_bytes.b, kLen) < 0 || BN_bn2binpad(c.n, n_bytes, kLen) < 0) return nullptr;
  unsigned carry = 0;
  for (std::size_t i = kLen; i-- > 0;) {
    const unsigned sum = k_bytes.b[i] + n_bytes[i] + carry;
    once.b[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  carry = 0;
  for (std::size_t i = kLen; i-- > 0;) {
    const unsigned sum = once.b[i] + n_bytes[i] + carry;
    twice.b[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // All ones when k + n already has its 257th bit.
  const auto keep_once = static_cast<uint8_t>(0u - (once.b[0] & 1u));
  for (std::size_t i = 0; i < kLen; ++i) {
    once.b[i] = static_cast<uint8_t>((once.b[i] & keep_once) | (twice.b[i] & ~keep_once));
  }
  SecretBn fixed(BN_secure_new());
  if (fixed && BN_bin2bn(once.b, kLen, fixed.get()) == nullptr) fixed.reset();
  if (fixed) BN_set_flags(fixed.get(), BN_FLG_CONSTTIME);
  return fixed;
}

// s = (e + r*d) / k mod n, computed on blinded values: with a fresh random
// b, u = b*e + (b*d)*r and s = u * (k*b)^-1, the b cancelling out. d and k
// only ever meet b in a product, and the inverse is (k*b)^(n-2) by
// constant-time exponentiation: the nonce never goes through a
// variable-time inversion.
bool blinded_s(const Curve& c, const BIGNUM* k, const BIGNUM* d, const BIGNUM* e, const BIGNUM* r,
               BIGNUM* s, BN_CTX* ctx) noexcept {
  const SecretBn b(BN_secure_new());
  const SecretBn kb(BN_secure_new());
  const SecretBn kb_inverse(BN_secure_new());
  const SecretBn bd(BN_secure_new());
  const SecretBn u(BN_secure_new());
  if (!b || !kb || !kb_inverse || !bd || !u) return false;
  if (!draw_blinding(c, b.get())) return false;
  BN_set_flags(kb.get(), BN_FLG_CONSTTIME);
  const SecretBn fixed_k = fixed_length_form(c, k);
  const SecretBn fixed_d = fixed_length_form(c, d);
  if (!fixed_k || !fixed_d) return false;
  return BN_mod_mul(kb.get(), fixed_k.get(), b.get(), c.n, ctx) &&
         BN_mod_exp_mont_consttime(kb_inverse.get(), kb.get(), c.n_minus_2.get(), c.n, ctx,
                                   c.mont_n.get()) &&
         BN_mod_mul(bd.get(), b.get(), fixed_d.get(), c.n, ctx) &&
         BN_mod_mul(bd.get(), bd.get(), r, c.n, ctx) && BN_mod_mul(u.get(), b.get(), e, c.n, ctx) &&
         BN_mod_add_quick(u.get(), u.get(), bd.get(), c.n) &&
         BN_mod_mul(s, u.get(), kb_inverse.get(), c.n, ctx);
}

int sign(const uint8_t* p_privateKey, const uint8_t* p_hash, uint8_t* p_signature) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return 0;
  const SecretBn d = secret_from_bytes(p_privateKey);
  if (!d || !private_key_in_range(*c, d.get())) return 0;
  // The hash is as long as n: it is taken whole, nothing is truncated.
  const PublicBn e = public_from_bytes(p_hash);
  const BnCtx ctx(BN_CTX_new());
  const SecretBn k(BN_secure_new());
  const Point big_r(EC_POINT_new(c->group.get()));
  const PublicBn x(BN_new());
  const PublicBn r(BN_new());
  const PublicBn s(BN_new());
  if (!e || !ctx || !k || !big_r || !x || !r || !s) return 0;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);

  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    const Draw drawn = draw_multiple(*c, k.get(), big_r.get(), ctx.get());
    if (drawn == Draw::failed) return 0;
    if (drawn == Draw::retry) continue;
    if (!EC_POINT_get_affine_coordinates(c->group.get(), big_r.get(), x.get(), nullptr,
                                         ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), c->n, ctx.get())) {
      return 0;
    }
    if (BN_is_zero(r.get())) continue;
    if (!blinded_s(*c, k.get(), d.get(), e.get(), r.get(), s.get(), ctx.get())) return 0;
    if (BN_is_zero(s.get())) continue;
    uint8_t signature[kSignatureLen];
    if (BN_bn2binpad(r.get(), signature, kScalarLen) < 0 ||
        BN_bn2binpad(s.get(), signature + kScalarLen, kScalarLen) < 0) {
      return 0;
    }
    std::memcpy(p_signature, signature, kSignatureLen);
    return 1;
  }
  return 0;
}

// Public values only: nothing here needs constant time.
int verify(const uint8_t* p_publicKey, const uint8_t* p_hash, const uint8_t* p_signature) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return 0;
  const BnCtx ctx(BN_CTX_new());
  const Point q(EC_POINT_new(c->group.get()));
  const Point sum(EC_POINT_new(c->group.get()));
  const PublicBn r = public_from_bytes(p_signature);
  const PublicBn s = public_from_bytes(p_signature + kScalarLen);
  const PublicBn e = public_from_bytes(p_hash);
  const PublicBn w(BN_new());
  const PublicBn u1(BN_new());
  const PublicBn u2(BN_new());
  const PublicBn x1(BN_new());
  if (!ctx || !q || !sum || !r || !s || !e || !w || !u1 || !u2 || !x1) return 0;
  if (!ecc_point_decompress(*c, p_publicKey, q.get(), ctx.get())) return 0;
  if (BN_is_zero(r.get()) || BN_is_zero(s.get())) return 0;
  if (BN_cmp(r.get(), c->n) >= 0 || BN_cmp(s.get(), c->n) >= 0) return 0;

  // w = 1/s as s^(n-2): faster here than BN_mod_inverse.
  if (!BN_mod_exp_mont(w.get(), s.get(), c->n_minus_2.get(), c->n, ctx.get(), c->mont_n.get()) ||
      !BN_mod_mul(u1.get(), e.get(), w.get(), c->n, ctx.get()) ||
      !BN_mod_mul(u2.get(), r.get(), w.get(), c->n, ctx.get()) ||
      !EC_POINT_mul(c->group.get(), sum.get(), u1.get(), q.get(), u2.get(), ctx.get())) {
    return 0;
  }
  if (EC_POINT_is_at_infinity(c->group.get(), sum.get())) return 0;
  if (!EC_POINT_get_affine_coordinates(c->group.get(), sum.get(), x1.get(), nullptr, ctx.get()) ||
      !BN_nnmod(x1.get(), x1.get(), c->n, ctx.get())) {
    return 0;
  }
  return BN_cmp(x1.get(), r.get()) == 0 ? 1 : 0;
}

// Writes X || Y of the point `q` into `raw`, all or nothing.
bool point_to_raw(const Curve& c, const EC_POINT* q, BN_CTX* ctx, uint8_t* raw) noexcept {
  const PublicBn x(BN_new());
  const PublicBn y(BN_new());
  uint8_t xy[velquora::ecc::kRawPublicKeyBytes];
  if (!x || !y || !EC_POINT_get_affine_coordinates(c.group.get(), q, x.get(), y.get(), ctx) ||
      BN_bn2binpad(x.get(), xy, kScalarLen) < 0 ||
      BN_bn2binpad(y.get(), xy + kScalarLen, kScalarLen) < 0) {
    return false;
  }
  std::memcpy(raw, xy, sizeof xy);
  return true;
}

// X || Y of a compressed key, through the same decoding and validation as
// every public key argument of the four functions.
bool complete_compressed(const uint8_t* compressed, uint8_t* raw) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return false;
  const BnCtx ctx(BN_CTX_new());
  const Point q(EC_POINT_new(c->group.get()));
  if (!ctx || !q) return false;
  return ecc_point_decompress(*c, compressed, q.get(), ctx.get()) &&
         point_to_raw(*c, q.get(), ctx.get(), raw);
}

// X || Y of d·G for d in [1, n-1].
bool public_of(const uint8_t* private_key, uint8_t* raw) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return false;
  const BnCtx ctx(BN_CTX_new());
  const Point q(EC_POINT_new(c->group.get()));
  if (!ctx || !q) return false;
  const SecretBn d = secret_from_bytes(private_key);
  if (!d || !private_key_in_range(*c, d.get())) return false;
  return EC_POINT_mul(c->group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) &&
         point_to_raw(*c, q.get(), ctx.get(), raw);
}

// Whether X || Y is a point of the curve, through the same validation as an
// uncompressed public key argument of the four functions.
bool raw_is_on_curve(const uint8_t* xy) noexcept {
  const Curve* c = curve();
  if (c == nullptr) return false;
  const BnCtx ctx(BN_CTX_new());
  const Point q(EC_POINT_new(c->group.get()));
  if (!ctx || !q) return false;
  uint8_t uncompressed[ECC_P256_UNCOMPRESSED_BYTES];
  uncompressed[0] = kUncompressedTag;
  std::memcpy(uncompressed + 1, xy, velquora::ecc::kRawPublicKeyBytes);
  return ecc_point_decompress(*c, uncompressed, q.get(), ctx.get());
}

}  // namespace

bool velquora::ecc::is_on_curve(const uint8_t xy[kRawPublicKeyBytes]) noexcept {
  if (xy == nullptr) return false;
  const ErrorQueueMark mark;
  return raw_is_on_curve(xy);
}

bool velquora::ecc::public_key_of(const uint8_t private_key[ECC_P256_BYTES],
                                  uint8_t raw[kRawPublicKeyBytes]) noexcept {
  if (private_key == nullptr || raw == nullptr) return false;
  const ErrorQueueMark mark;
  return public_of(private_key, raw);
}

bool velquora::ecc::decompress_public_key(const uint8_t compressed[ECC_P256_COMPRESSED_BYTES],
                                          uint8_t raw[kRawPublicKeyBytes]) noexcept {
  if (compressed == nullptr || raw == nullptr) return false;
  // Only the two compressed forms: the four functions' wider reading of the
  // first byte would take 0x04 as the start of 65 bytes.
  if (compressed[0] != kEvenYTag && compressed[0] != kOddYTag) return false;
  const ErrorQueueMark mark;
  return complete_compressed(compressed, raw);
}

extern "C" {

int ecc_make_key(uint8_t p_publicKey[ECC_P256_COMPRESSED_BYTES],
                 uint8_t p_privateKey[ECC_P256_BYTES]) {
  if (p_publicKey == nullptr || p_privateKey == nullptr) return 0;
  const ErrorQueueMark mark;
  return make_key(p_publicKey, p_privateKey);
}

int ecdh_shared_secret(const uint8_t* p_publicKey, const uint8_t p_privateKey[ECC_P256_BYTES],
                       uint8_t p_secret[ECC_P256_BYTES]) {
  if (p_publicKey == nullptr || p_privateKey == nullptr || p_secret == nullptr) return 0;
  const ErrorQueueMark mark;
  return shared_secret(p_publicKey, p_privateKey, p_secret);
}

int ecdsa_sign(const uint8_t p_privateKey[ECC_P256_BYTES], const uint8_t p_hash[ECC_P256_BYTES],
               uint8_t p_signature[ECC_P256_SIGNATURE_BYTES]) {
  if (p_privateKey == nullptr || p_hash == nullptr || p_signature == nullptr) return 0;
  const ErrorQueueMark mark;
  return sign(p_privateKey, p_hash, p_signature);
}

int ecdsa_verify(const uint8_t* p_publicKey, const uint8_t p_hash[ECC_P256_BYTES],
                 const uint8_t p_signature[ECC_P256_SIGNATURE_BYTES]) {
  if (p_publicKey == nullptr || p_hash == nullptr || p_signature == nullptr) return 0;
  const ErrorQueueMark mark;
  return verify(p_publicKey, p_hash, p_signature);
}

}  // extern "C"
