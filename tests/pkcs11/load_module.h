// The module under test, loaded once per test program with dlopen and
// reached only through the list its C_GetFunctionList returns, as a client
// reaches it. Null when it cannot be loaded (dlerror() tells why).
#ifndef VELQUORA_TESTS_PKCS11_LOAD_MODULE_H
#define VELQUORA_TESTS_PKCS11_LOAD_MODULE_H

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

inline CK_FUNCTION_LIST* module_functions() {
  static CK_FUNCTION_LIST* list = [] {
    void* module = dlopen(VELQUORA_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return static_cast<CK_FUNCTION_LIST*>(nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* l = nullptr;
    if (get == nullptr || get(&l) != CKR_OK) return static_cast<CK_FUNCTION_LIST*>(nullptr);
    return l;
  }();
  return list;
}

#endif  // VELQUORA_TESTS_PKCS11_LOAD_MODULE_H
