// Owner of an mbedTLS message-digest context: initialised when made, freed
// (which wipes the HMAC pads and the digest state) on every path out.
#ifndef VELQUORA_MD_CONTEXT_H
#define VELQUORA_MD_CONTEXT_H

#include <mbedtls/md.h>

namespace velquora {

class MdContext {
 public:
  MdContext() noexcept { mbedtls_md_init(&ctx_); }
  ~MdContext() { mbedtls_md_free(&ctx_); }
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;
  mbedtls_md_context_t* get() noexcept { return &ctx_; }

 private:
  mbedtls_md_context_t ctx_;
};

}  // namespace velquora

#endif  // VELQUORA_MD_CONTEXT_H
