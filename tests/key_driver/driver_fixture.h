// A context for the fixture uid over key files written in a fresh temporary
// directory, with OpenSSL-made P-256 keys stored in them.
#ifndef VELQUORA_TESTS_DRIVER_FIXTURE_H
#define VELQUORA_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/p256_peer.h"
#include "velquora_key_driver.h"

namespace velquora_test {

class DriverTest : public KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, buf()));
  }
  void TearDown() override {
    key_lib_close(buf());
    KeyFileTest::TearDown();
  }

  uint8_t* buf() { return storage_ + 3; }  // an odd address, as callers may give
  KeyLibraryContext ctx() {
    KeyLibraryContext c;
    std::memcpy(&c, buf(), sizeof c);
    return c;
  }

  // Writes both key files: private records for the uid, and the public
  // record "ECDSA_DS_PuK" holding `verification_pub` (X || Y) when given.
  void write_store(const std::string& private_records, const std::string& public_records = "") {
    write_file(kPrvFile, key_file(private_records));
    write_file(kPubFile, key_file(public_records));
  }

 private:
  uint8_t storage_[sizeof(void*) + 8] = {};
};

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_DRIVER_FIXTURE_H
