// The one token or session object of a class and label that a search finds,
// as the module's tests look their keys up.
#ifndef VELQUORA_TESTS_PKCS11_FIND_OBJECT_H
#define VELQUORA_TESTS_PKCS11_FIND_OBJECT_H

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <string>

// The object of class `cls` labelled `label` in `session`; a test failure,
// and CK_INVALID_HANDLE, when the search finds none or more than one.
inline CK_OBJECT_HANDLE find_one_object(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session,
                                        CK_OBJECT_CLASS cls, const std::string& label) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, tmpl, 2));
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, found, 2, &n));
  EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
  EXPECT_EQ(1u, n) << label;
  return n == 1 ? found[0] : CK_INVALID_HANDLE;
}

#endif  // VELQUORA_TESTS_PKCS11_FIND_OBJECT_H
