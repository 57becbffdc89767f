// A host of the module whose exit handler still uses it: the handler is
// registered before the module is first loaded or called, so it runs after
// everything the module itself set up for the process's exit. main()
// initializes the module on the store VELQUORA_STORE_DIR names, opens a
// session on the token of kUid, signs once with its key `ecdsa_prv_exit`
// and returns; the handler then, by the mode given as the one argument:
//   sign-close-finalize  C_SignInit and C_Sign on that session,
//                        C_CloseSession, C_Finalize;
//   finalize             C_Finalize with the session still open.
// Each result is checked; the exit status says which step failed (0: none),
// with a line on standard error.
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pkcs11/load_module.h"

namespace {

constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
constexpr char kKeyName[] = "ecdsa_prv_exit";

// The exit status of each step that can fail.
enum Step : int {
  kUsage = 2,
  kLoad = 10,
  kInitialize = 11,
  kSlots = 12,
  kOpen = 13,
  kFind = 14,
  kSign = 15,
  kExitSignInit = 20,
  kExitSign = 21,
  kExitClose = 22,
  kExitFinalize = 23,
};

CK_FUNCTION_LIST* p11 = nullptr;
CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
bool sign_and_close_at_exit = false;

[[noreturn]] void fail(Step step, const char* what, CK_RV rv) {
  fprintf(stderr, "exit_host: %s: 0x%lx\n", what, static_cast<unsigned long>(rv));
  fflush(stderr);
  _exit(step);
}

// One ECDSA-SHA256 signature, of 64 bytes (r || s), or the process ends.
void sign_once(Step init_step, Step sign_step) {
  CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
  CK_RV rv = p11->C_SignInit(session, &mechanism, key);
  if (rv != CKR_OK) fail(init_step, "C_SignInit", rv);
  CK_BYTE data[] = "signed while the host exits";
  CK_BYTE signature[64] = {};
  CK_ULONG len = sizeof signature;
  rv = p11->C_Sign(session, data, sizeof data - 1, signature, &len);
  if (rv != CKR_OK) fail(sign_step, "C_Sign", rv);
  if (len != sizeof signature) fail(sign_step, "C_Sign length", len);
}

void at_exit() {
  if (sign_and_close_at_exit) {
    sign_once(kExitSignInit, kExitSign);
    const CK_RV closed = p11->C_CloseSession(session);
    if (closed != CKR_OK) fail(kExitClose, "C_CloseSession", closed);
  }
  const CK_RV finalized = p11->C_Finalize(nullptr);
  if (finalized != CKR_OK) fail(kExitFinalize, "C_Finalize", finalized);
}

// The slot whose token label is kUid.
CK_SLOT_ID slot_of_uid() {
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  const CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
  if (rv != CKR_OK) fail(kSlots, "C_GetSlotList", rv);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
        memcmp(info.label, kUid, sizeof kUid - 1) == 0) {
      return slots[i];
    }
  }
  fail(kSlots, "no token of the uid", CKR_OK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return kUsage;
  const std::string mode = argv[1];
  if (mode == "sign-close-finalize") {
    sign_and_close_at_exit = true;
  } else if (mode != "finalize") {
    return kUsage;
  }
  // Before the module is loaded: the handler runs after the module's own.
  if (atexit(at_exit) != 0) return kUsage;

  p11 = module_functions();
  if (p11 == nullptr) fail(kLoad, "module not loaded", CKR_OK);
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) fail(kInitialize, "C_Initialize", rv);
  rv = p11->C_OpenSession(slot_of_uid(), CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) fail(kOpen, "C_OpenSession", rv);

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(kKeyName), sizeof kKeyName - 1}};
  rv = p11->C_FindObjectsInit(session, tmpl, 2);
  if (rv != CKR_OK) fail(kFind, "C_FindObjectsInit", rv);
  CK_ULONG found = 0;
  rv = p11->C_FindObjects(session, &key, 1, &found);
  if (rv != CKR_OK || found != 1) fail(kFind, "C_FindObjects", rv);
  rv = p11->C_FindObjectsFinal(session);
  if (rv != CKR_OK) fail(kFind, "C_FindObjectsFinal", rv);

  sign_once(kSign, kSign);
  return 0;
}
