#include "p256_key_pair.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "ecc.h"

namespace vqkey {
namespace {

class Mpi {
 public:
  Mpi() noexcept { mbedtls_mpi_init(&v_); }
  ~Mpi() { mbedtls_mpi_free(&v_); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  mbedtls_mpi* get() noexcept { return &v_; }

 private:
  mbedtls_mpi v_;
};

class Group {
 public:
  Group() noexcept { mbedtls_ecp_group_init(&g_); }
  ~Group() { mbedtls_ecp_group_free(&g_); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  mbedtls_ecp_group* get() noexcept { return &g_; }

 private:
  mbedtls_ecp_group g_;
};

}  // namespace

bool complete_public_key(const uint8_t compressed[kCompressedKeyBytes],
                         uint8_t raw[kRawPublicKeyBytes]) {
  if (compressed[0] != 0x02 && compressed[0] != 0x03) return false;
  Group group;
  if (mbedtls_ecp_group_load(group.get(), MBEDTLS_ECP_DP_SECP256R1) != 0) return false;
  const mbedtls_mpi* p = &group.get()->P;
  const mbedtls_mpi* b = &group.get()->B;

  Mpi x, rhs, t, y, e, check;
  // P-256 has a = -3: rhs = x^3 - 3x + b mod p.
  bool ok = mbedtls_mpi_read_binary(x.get(), compressed + 1, kPrivateKeyBytes) == 0 &&
            mbedtls_mpi_cmp_mpi(x.get(), p) < 0 &&
            mbedtls_mpi_mul_mpi(t.get(), x.get(), x.get()) == 0 &&
            mbedtls_mpi_mod_mpi(t.get(), t.get(), p) == 0 &&
            mbedtls_mpi_mul_mpi(rhs.get(), t.get(), x.get()) == 0 &&
            mbedtls_mpi_mul_int(t.get(), x.get(), 3) == 0 &&
            mbedtls_mpi_sub_mpi(rhs.get(), rhs.get(), t.get()) == 0 &&
            mbedtls_mpi_add_mpi(rhs.get(), rhs.get(), b) == 0 &&
            mbedtls_mpi_mod_mpi(rhs.get(), rhs.get(), p) == 0 &&
            // p = 3 mod 4, so rhs^((p+1)/4) is a square root when one exists.
            mbedtls_mpi_add_int(e.get(), p, 1) == 0 && mbedtls_mpi_shift_r(e.get(), 2) == 0 &&
            mbedtls_mpi_exp_mod(y.get(), rhs.get(), e.get(), p, nullptr) == 0 &&
            mbedtls_mpi_mul_mpi(check.get(), y.get(), y.get()) == 0 &&
            mbedtls_mpi_mod_mpi(check.get(), check.get(), p) == 0 &&
            mbedtls_mpi_cmp_mpi(check.get(), rhs.get()) == 0;
  if (!ok) return false;
  if (mbedtls_mpi_get_bit(y.get(), 0) != (compressed[0] & 1) &&
      mbedtls_mpi_sub_mpi(y.get(), p, y.get()) != 0) {
    return false;
  }
  std::memcpy(raw, compressed + 1, kPrivateKeyBytes);
  return mbedtls_mpi_write_binary(y.get(), raw + kPrivateKeyBytes, kPrivateKeyBytes) == 0;
}

bool make_key_pair(KeyPair& pair) {
  if (ecc_make_key(pair.compressed_public, pair.private_key.b) != 1) return false;
  if (!complete_public_key(pair.compressed_public, pair.raw_public)) return false;

  uint8_t uncompressed[1 + kRawPublicKeyBytes];
  uncompressed[0] = 0x04;
  std::memcpy(uncompressed + 1, pair.raw_public, kRawPublicKeyBytes);
  static constexpr char kProbe[] = "key pair check";
  uint8_t hash[32];
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  return mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(kProbe), sizeof kProbe - 1, hash,
                            0) == 0 &&
         ecdsa_sign(pair.private_key.b, hash, signature) == 1 &&
         ecdsa_verify(uncompressed, hash, signature) == 1;
}

}  // namespace vqkey
