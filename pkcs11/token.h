// The tokens and their objects: the module's and its slots' descriptions,
// the mechanisms, the rescans that map the store's records to slots and
// object handles, the objects' attributes and deletion, and the key bytes
// kept for objects while their key file stays unchanged.
#ifndef VELQUORA_PKCS11_TOKEN_H
#define VELQUORA_PKCS11_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "key_driver/store/store_records.h"
#include "pkcs11/kept_keys.h"
#include "pkcs11/module_state.h"
#include "pkcs11/object_attributes.h"
#include "pkcs11/pkcs11_api.h"
#include "pkcs11/store_objects.h"

namespace velquora::pkcs11 {

inline constexpr CK_SLOT_ID kFirstSlot = 1;

// A scan of the store started with the module's mutex held, to be read
// with it released: its number, and the store it reads.
struct ScanTicket {
  std::uint64_t number;
  std::optional<std::string> directory;

  store::Store store() const { return store_in(directory); }
};

ScanTicket start_scan(ModuleState& m);

// Takes a scan into the tables, unless a later scan or one of the module's
// own writes was taken first: new uids get the next slots, objects keep the
// handle they had for as long as the module stays initialized, and the kept
// keys of objects that are gone are wiped.
void take_scan(ModuleState& m, const ScanTicket& ticket, StoreScan scan);

// Reads the store again with the mutex released, and takes what it read.
// False when the module was finalized meanwhile.
bool rescan(Held& held);

// The object of a record the module just wrote, in the tables at once (a
// scan that started before the write is not taken); its object handle.
CK_OBJECT_HANDLE add_object(ModuleState& m, StoreObject object);

// Drops the objects of the record `record` stands for, and their kept keys;
// those other than `destroyed` (the object whose C_DestroyObject deleted
// the record, CK_INVALID_HANDLE for none) are remembered as gone with it.
void remove_record_objects(ModuleState& m, const StoreObject& record, CK_OBJECT_HANDLE destroyed);

// The uid of slot `slot`, null for a slot number the module never gave.
const std::string* uid_of_slot(const ModuleState& m, CK_SLOT_ID slot);

// The uid of the session's token.
const std::string& uid_of_session(const ModuleState& m, const Session& session);

// The object `handle` of the session's token, from the latest scan.
const StoreObject* object_of(const ModuleState& m, const Session& session, CK_OBJECT_HANDLE handle);

// The session object `handle` of the session's token.
SessionSecret* secret_of(ModuleState& m, const Session& session, CK_OBJECT_HANDLE handle);

// What an operation needs to get the key of the object `handle` with the
// mutex released (kept_keys.h), and what it then keeps of it.
KeyFetch key_fetch(const ModuleState& m, CK_OBJECT_HANDLE handle, const StoreObject& object);
void keep_fetched(ModuleState& m, CK_OBJECT_HANDLE handle, KeyFetch& fetch);

// The bodies of C_GetInfo, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
// C_GetMechanismList and C_GetMechanismInfo.
CK_RV library_info(CK_INFO_PTR info);
CK_RV slot_list(Held& held, CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV slot_info(const ModuleState& m, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV token_info(const ModuleState& m, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV mechanism_list(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                     CK_ULONG_PTR count);
CK_RV mechanism_info(const ModuleState& m, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                     CK_MECHANISM_INFO_PTR info);

// The bodies of C_GetAttributeValue and C_DestroyObject.
CK_RV attribute_values(ModuleState& m, const Session& session, CK_OBJECT_HANDLE object_handle,
                       CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV destroy_object(Held& held, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_TOKEN_H
