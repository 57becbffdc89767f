// The tokens and their objects: the module's and its slots' descriptions,
// the mechanisms, the rescans that map the store's records to slots and
// object handles, the objects' attributes and deletion, and the key bytes
// kept for objects while their key file stays unchanged.
#ifndef VELQUORA_PKCS11_TOKEN_H
#define VELQUORA_PKCS11_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkcs11/module_state.h"
#include "pkcs11/object_attributes.h"
#include "pkcs11/pkcs11_api.h"
#include "pkcs11/store_objects.h"

namespace velquora::pkcs11 {

inline constexpr CK_SLOT_ID kFirstSlot = 1;

// Reads the store again: new uids get the next slots, objects keep the
// handle they had for as long as the module stays initialized.
void rescan(ModuleState& m);

// The uid of slot `slot`, null for a slot number the module never gave.
const std::string* uid_of_slot(const ModuleState& m, CK_SLOT_ID slot);

// The uid of the session's token.
const std::string& uid_of_session(const ModuleState& m, const Session& session);

// The object `handle` of the session's token, from the latest scan.
const StoreObject* object_of(const ModuleState& m, const Session& session, CK_OBJECT_HANDLE handle);

// The session object `handle` of the session's token.
SessionSecret* secret_of(ModuleState& m, const Session& session, CK_OBJECT_HANDLE handle);

// The key bytes of the object `handle`, as read_key reads them from the
// store now, or as kept from an earlier read while the key file is
// unchanged. False when the store no longer has the key.
bool read_object_key(ModuleState& m, CK_OBJECT_HANDLE handle, const StoreObject& object,
                     uint8_t* out, std::size_t len);

// Whether the key file of `object` is still the one the latest scan read,
// so that what the scan took from it (the public point of a private key)
// is still the store's.
bool unchanged_since_scan(const ModuleState& m, const StoreObject& object);

// The bodies of C_GetInfo, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
// C_GetMechanismList and C_GetMechanismInfo.
CK_RV library_info(CK_INFO_PTR info);
CK_RV slot_list(ModuleState& m, CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV slot_info(const ModuleState& m, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV token_info(const ModuleState& m, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV mechanism_list(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                     CK_ULONG_PTR count);
CK_RV mechanism_info(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                     CK_MECHANISM_INFO_PTR info);

// The bodies of C_GetAttributeValue and C_DestroyObject.
CK_RV attribute_values(ModuleState& m, const Session& session, CK_OBJECT_HANDLE object_handle,
                       CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV destroy_object(ModuleState& m, const Session& session, CK_OBJECT_HANDLE object_handle);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_TOKEN_H
