// Key slots are wiped over their full length before their buffers are
// released, and allocation failures leave contexts and slots consistent.
//
// The test watches the buffers the library frees. Natively it defines the
// allocation functions itself (forwarding to glibc), which also lets it make
// an allocation fail; under AddressSanitizer, which owns the allocator, it
// uses the sanitizer's free hook instead and cannot inject failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/context.h"
#include "velquora_key_driver.h"

namespace {

struct Watched {
  const void* ptr;
  std::size_t len;  // bytes to look at when it is freed
  bool freed;
  uint8_t seen[65];
};
Watched watched[16];
int watched_count = 0;
bool watching = false;

void on_free(const volatile void* p) {
  if (!watching || p == nullptr) return;
  for (int i = 0; i < watched_count; ++i) {
    Watched& w = watched[i];
    if (!w.freed && w.ptr == const_cast<const void*>(p)) {
      std::memcpy(w.seen, w.ptr, w.len);
      w.freed = true;
    }
  }
}

void watch(const void* ptr, std::size_t len) {
  ASSERT_LT(watched_count, 16);
  watched[watched_count++] = Watched{ptr, len, false, {}};
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) {}
// The sanitizer takes both hooks or neither.
const bool kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
constexpr bool kCanFailAllocations = false;
int fail_allocation = 0;
}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
const bool kHooksInstalled = true;
constexpr bool kCanFailAllocations = true;
// When positive, the allocation with this number (counting from 1) fails.
int fail_allocation = 0;
int allocations = 0;

bool next_allocation_fails() {
  if (fail_allocation <= 0) return false;
  return ++allocations == fail_allocation;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) { return next_allocation_fails() ? nullptr : __libc_malloc(n); }
void* calloc(std::size_t n, std::size_t m) {
  return next_allocation_fails() ? nullptr : __libc_calloc(n, m);
}
void free(void* p) {
  on_free(p);
  __libc_free(p);
}
}

#endif

namespace {

using testctx::OpenContext;

class SlotWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kHooksInstalled);
    watched_count = 0;
    watching = false;
  }
  void TearDown() override { watching = false; }
};

using Slot = uint8_t* KeyLibraryContext_struct::*;
struct SlotInfo {
  const char* name;
  Slot slot;
  std::size_t len;
};
const SlotInfo kSlots[] = {
    {"hmac_root_key", &KeyLibraryContext_struct::hmac_root_key, 32},
    {"hmac_session_key", &KeyLibraryContext_struct::hmac_session_key, 32},
    {"ecdsa_signing_key", &KeyLibraryContext_struct::ecdsa_signing_key, 32},
    {"ecdsa_verification_key", &KeyLibraryContext_struct::ecdsa_verification_key, 65},
    {"ecdh_pub_key", &KeyLibraryContext_struct::ecdh_pub_key, 65},
    {"kts_hmac_signing_key", &KeyLibraryContext_struct::kts_hmac_signing_key, 32},
    {"kts_ecdsa_signing_key", &KeyLibraryContext_struct::kts_ecdsa_signing_key, 32},
};

// Fills all seven slots with recognisable bytes: the two raw HMAC keys through
// their setters, the others the way the library's own fillers do.
void fill_every_slot(OpenContext& ctx) {
  const char key[32] = {'\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                        '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                        '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                        '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a'};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(ctx.buf(), key, 32));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(ctx.buf(), key, 32));
  KeyLibraryContext rec = ctx.record();
  for (const auto& s : kSlots) {
    uint8_t*& slot = rec->*s.slot;
    if (slot == nullptr) {
      slot = static_cast<uint8_t*>(std::malloc(s.len));
      ASSERT_NE(nullptr, slot);
      std::memset(slot, 0xa5, s.len);
    }
  }
}

void expect_wiped(int index, const char* name) {
  SCOPED_TRACE(name);
  const Watched& w = watched[index];
  ASSERT_TRUE(w.freed);
  for (std::size_t i = 0; i < w.len; ++i) EXPECT_EQ(0, w.seen[i]) << "byte " << i;
}

TEST_F(SlotWipe, CloseWipesEverySlotOverItsFullLengthThenFreesUidAndRecord) {
  uint8_t buf[sizeof(void*)];
  ASSERT_EQ(KeyLibrary_OK, key_lib_open("00112233445566778899aabbccddeeff", nullptr, nullptr, buf));
  KeyLibraryContext rec;
  std::memcpy(&rec, buf, sizeof rec);
  const char key[32] = {1};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(buf, key, 32));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(buf, key, 32));
  for (const auto& s : kSlots) {
    uint8_t*& slot = rec->*s.slot;
    if (slot == nullptr) slot = static_cast<uint8_t*>(std::malloc(s.len));
    ASSERT_NE(nullptr, slot);
    std::memset(slot, 0xa5, s.len);
    watch(slot, s.len);
  }
  watch(rec->uid, 0);
  watch(rec, 0);

  watching = true;
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(buf));
  watching = false;

  for (int i = 0; i < 7; ++i) expect_wiped(i, kSlots[i].name);
  EXPECT_TRUE(watched[7].freed) << "uid copy";
  EXPECT_TRUE(watched[8].freed) << "context record";
}

TEST_F(SlotWipe, ClearKeysWipesEverySlotAndKeepsTheUid) {
  OpenContext ctx;
  ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
  fill_every_slot(ctx);
  KeyLibraryContext rec = ctx.record();
  for (const auto& s : kSlots) watch(rec->*s.slot, s.len);
  watch(rec->uid, 0);

  watching = true;
  EXPECT_EQ(KeyLibrary_OK, key_lib_clear_keys(ctx.buf()));
  watching = false;

  for (int i = 0; i < 7; ++i) expect_wiped(i, kSlots[i].name);
  EXPECT_FALSE(watched[7].freed) << "the uid copy stays";
  for (const auto& s : kSlots) EXPECT_EQ(nullptr, rec->*s.slot) << s.name;
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCanFailAllocations) {
      GTEST_SKIP() << "allocation failures cannot be injected under AddressSanitizer, "
                      "which owns the allocator";
    }
  }
  void TearDown() override { fail_allocation = 0; }
  // Makes the n-th allocation from now on fail.
  static void fail_nth(int n) {
#if !defined(__SANITIZE_ADDRESS__)
    allocations = 0;
#endif
    fail_allocation = n;
  }
};

TEST_F(AllocationFailure, OpenReportsMemoryAndLeavesTheBufferAlone) {
  for (int n : {1, 2}) {  // the record, then the uid copy
    SCOPED_TRACE(n);
    uint8_t buf[sizeof(void*)];
    std::memset(buf, 0xa5, sizeof buf);
    fail_nth(n);
    const KeyLibraryErrorCode rc = key_lib_open("uid", nullptr, nullptr, buf);
    fail_allocation = 0;
    EXPECT_EQ(KeyLibrary_MEMORY, rc);
    for (uint8_t b : buf) EXPECT_EQ(0xa5, b);
  }
}

TEST_F(AllocationFailure, RawKeySetterLeavesAnEmptySlotEmpty) {
  OpenContext ctx;
  ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
  const char key[32] = {3};
  fail_nth(1);
  EXPECT_EQ(KeyLibrary_MEMORY, set_hmac_root_signing_key(ctx.buf(), key, 32));
  fail_nth(1);
  EXPECT_EQ(KeyLibrary_MEMORY, set_hmac_session_key(ctx.buf(), key, 32));
  fail_allocation = 0;
  EXPECT_EQ(nullptr, ctx.record()->hmac_root_key);
  EXPECT_EQ(nullptr, ctx.record()->hmac_session_key);
  // A filled slot needs no allocation to take a new key.
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(ctx.buf(), key, 32));
  fail_nth(1);
  EXPECT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(ctx.buf(), key, 32));
}

}  // namespace
