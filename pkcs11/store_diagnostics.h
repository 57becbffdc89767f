// What the module tells its user about a store it cannot fully use: a store
// directory that is not there, a key file that cannot be read, is no regular
// file, is not trusted or does not parse. Without these lines a client shows
// "no slots", or a token with its public keys only, and nothing says why.
// The states come from the store's face (key_driver/store/store_records.h).
#ifndef VELQUORA_PKCS11_STORE_DIAGNOSTICS_H
#define VELQUORA_PKCS11_STORE_DIAGNOSTICS_H

#include <string>
#include <string_view>
#include <vector>

#include "key_driver/store/store_records.h"

namespace velquora::pkcs11 {

// One line per problem of the store in `directory`, each naming the path and
// the cause in the operating system's words; none for a sound store, nor for
// a key file that is simply missing (a store may hold one file only).
std::vector<std::string> store_problems(const std::string& directory);

// The model field of a token (C_GetTokenInfo) when the store's private key
// file is in the state `private_file`: "key store", or "public only" when
// the file is there but cannot be used, so its private and secret keys are
// not shown. Never the label: clients pick tokens by their label.
std::string_view token_model(store::FileState private_file) noexcept;

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_STORE_DIAGNOSTICS_H
