// A tiny host of the module for the privileged-host tests: it loads the
// module named by its first argument, prints "token <label>" for every token
// and, for the token labelled with its second argument, generates a key pair
// there and prints "generated <result>". Installed set-user-ID root by the
// test, it is the program whose invoking user must not choose the store.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// prime256v1 as CKA_EC_PARAMS: the DER of its object identifier.
const CK_BYTE kP256Params[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

std::string label_of(const CK_TOKEN_INFO& info) {
  std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  label.erase(label.find_last_not_of(' ') + 1);
  return label;
}

CK_RV generate(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &session);
  if (rv != CKR_OK) return rv;
  char name[] = "ecdsa_prv_host";
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256Params), sizeof kP256Params},
                        {CKA_LABEL, name, sizeof name - 1},
                        {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE prv[] = {{CKA_LABEL, name, sizeof name - 1}, {CKA_TOKEN, &yes, 1}};
  CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub_key = 0;
  CK_OBJECT_HANDLE prv_key = 0;
  rv = p11->C_GenerateKeyPair(session, &mechanism, pub, 3, prv, 2, &pub_key, &prv_key);
  p11->C_CloseSession(session);
  return rv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE UID\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST* p11 = nullptr;
  if (get == nullptr || get(&p11) != CKR_OK) return 3;
  const CK_RV initialized = p11->C_Initialize(nullptr);
  if (initialized != CKR_OK) {
    std::printf("initialize %lu\n", static_cast<unsigned long>(initialized));
    return 0;
  }
  CK_ULONG count = 0;
  if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return 4;
  std::vector<CK_SLOT_ID> slots(count);
  if (count != 0 && p11->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return 4;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    const std::string label = label_of(info);
    std::printf("token %s\n", label.c_str());
    if (label == argv[2]) {
      std::printf("generated %lu\n", static_cast<unsigned long>(generate(p11, slots[i])));
    }
  }
  p11->C_Finalize(nullptr);
  return 0;
}
