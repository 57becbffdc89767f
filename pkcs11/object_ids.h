// The CKA_ID a client gave a generated key, as its record keeps it: the
// record's metadata text "pkcs11-id=" followed by the ID in lowercase hex.
#ifndef VELQUORA_PKCS11_OBJECT_IDS_H
#define VELQUORA_PKCS11_OBJECT_IDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::pkcs11 {

// The metadata text of a record that keeps `id`. An empty ID is CKA_ID's
// default, which the module's objects stand for with their handle's text:
// its metadata is empty, and the store then writes no metadata at all.
std::string metadata_of_id(const std::vector<uint8_t>& id);

// The ID `metadata` keeps: only the exact form metadata_of_id writes for a
// non-empty ID ("pkcs11-id=", then an even number of lowercase hex digits,
// nothing else) is one. Any other text (metadata a record was given for
// another purpose, say) keeps none.
std::optional<std::vector<uint8_t>> id_of_metadata(std::string_view metadata);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_OBJECT_IDS_H
