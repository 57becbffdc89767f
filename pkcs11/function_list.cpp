// The function list C_GetFunctionList hands out: the module's entry points
// (entry.h) in the order of the standard, and for every function the module
// does not offer an entry that says so.
#include "pkcs11/entry.h"
#include "pkcs11/pkcs11_api.h"

#define VELQUORA_PKCS11_EXPORT __attribute__((visibility("default")))

namespace velquora::pkcs11 {
namespace {

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// The functions of the list this module does not offer, one per signature.
template <typename... Args>
CK_RV not_supported(Args...) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Legacy parallel-function calls.
CK_RV not_parallel(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_FUNCTION_LIST kFunctionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    Initialize,
    Finalize,
    GetInfo,
    GetFunctionList,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    GetMechanismList,
    GetMechanismInfo,
    not_supported<CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR>,  // InitToken
    not_supported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG>,            // InitPIN
    not_supported<CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                  CK_ULONG>,  // SetPIN
    OpenSession,
    CloseSession,
    CloseAllSessions,
    GetSessionInfo,
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // GetOperationState
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                  CK_OBJECT_HANDLE>,  // SetOperationState
    Login,
    Logout,
    not_supported<CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // CreateObject
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // CopyObject
    DestroyObject,
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR>,  // GetObjectSize
    GetAttributeValue,
    not_supported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                  CK_ULONG>,  // SetAttributeValue
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // EncryptInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // Encrypt
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,                                           // EncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,           // EncryptFinal
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // DecryptInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // Decrypt
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,                                  // DecryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // DecryptFinal
    DigestInit,
    Digest,
    DigestUpdate,
    DigestKey,
    DigestFinal,
    SignInit,
    Sign,
    SignUpdate,
    SignFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // SignRecoverInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // SignRecover
    VerifyInit,
    Verify,
    VerifyUpdate,
    VerifyFinal,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // VerifyRecoverInit
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // VerifyRecover
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DigestEncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DecryptDigestUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // SignEncryptUpdate
    not_supported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR>,  // DecryptVerifyUpdate
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR>,  // GenerateKey
    GenerateKeyPair,
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                  CK_BYTE_PTR, CK_ULONG_PTR>,  // WrapKey
    not_supported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,  // UnwrapKey
    DeriveKey,
    SeedRandom,
    GenerateRandom,
    not_parallel,                                          // GetFunctionStatus
    not_parallel,                                          // CancelFunction
    not_supported<CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR>,  // WaitForSlotEvent
};

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &kFunctionList;
  return CKR_OK;
}

}  // namespace
}  // namespace velquora::pkcs11

extern "C" VELQUORA_PKCS11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return velquora::pkcs11::GetFunctionList(list);
}
