// No store operation leaves key text in heap memory it releases.
//
// Every block released while a store call runs is searched for the key
// texts of the fixture, as stored (hex text) and decoded (raw bytes), in
// pieces, so that a fragment of a key is found too. Natively the executable
// defines free() and realloc() itself and forwards to glibc; under
// AddressSanitizer, which owns the allocator, it uses the sanitizer's free
// hook, which also sees the old block of a realloc that moves it.
//
// Every released block is zeroed after it has been searched, armed or not:
// what one release leaves behind must not reappear in a later block and be
// blamed on the call that freed that one. The fixture is written with
// write(2) from constant text, so the test itself never puts key text on the
// heap.
//
// Set HEAP_SCAN_BACKTRACE=1 to print where each offending block was freed.
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "key_store/key_file_fixture.h"
#include "support/no_store_wait.h"
#include "velquora_key_management_utils.h"

namespace {

// ---- The fixture's keys --------------------------------------------------------

constexpr char kUidA[] = "06299820a6d9997cb141230e418e1a24";
constexpr char kUidB[] = "2c2478c18fcf13ac7547e08aadff779f";
constexpr char kUidV[] = "51d7a3a9e2c04b6f8e1d7c3b2a9f0e4d";

constexpr char kCrkA[] = "980fd22c8439c152efd4f94e4cd1e9c24e640c482bef2830ec47e7c723b64687";
constexpr char kSrkA[] = "ba984e12deae61ae3509225c7e8d5452522b551e6303e11d4e678e0ad8832db8";
constexpr char kCskB[] = "6ba69bb28533cd98b82f62bf19694cd0b761ce778a1b6171d03c1f001714ede0";
constexpr char kAppB[] = "875b58690fc34912bf5ce17421888194bc283c65a454990e1b39ef9e5915f85b";
constexpr char kPubA[] =
    "b46a01b7262ace0cea51a1b26d2f191220a29637d678d3ae390f7e6e52ad625c"
    "19036571544c012931d3f0a49b1266522548af95dbabd6ccdc240c175e1ff4b1";
constexpr char kPubB[] =
    "fcdbd83c541b5f0aa9b2701e38a64e2a7bcc45e446ad466cd48763ed5991760b"
    "c08d4efcc3328571a1dda9108d0d28595465f138010e7fea963a0b22c1984f85";
// Given to the store by the calls under test.
constexpr char kNewKey[] = "42796ec2ac6da7d180049513d8375c218cc66e32b408a9f7de7db63c42e3e6e8";
constexpr char kVolatileKey[] = "2101acd50bf1285990eb6dca49096529bf1e1cb7bf2fe17a850dbe72aa080f1e";
constexpr char kVolatileKey2[] = "088a5f1c5f610adab5b5b0d15f44f561df1d1d45e660d546da9bb3936a8cfd0c";

struct Key {
  const char* label;
  const char* hex;
};
const Key kKeys[] = {
    {"crk of A", kCrkA},
    {"srk of A", kSrkA},
    {"csk of B", kCskB},
    {"app of B", kAppB},
    {"public of A", kPubA},
    {"public of B", kPubB},
    {"new key", kNewKey},
    {"volatile key", kVolatileKey},
    {"second volatile key", kVolatileKey2},
};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Searched in pieces: a fragment of 2 * piece - 1 characters or bytes of a
// key holds at least one whole piece.
constexpr std::size_t kHexPiece = 16;
constexpr std::size_t kRawPiece = 8;

struct Needle {
  int key;
  bool raw;
  const uint8_t* bytes;
  std::size_t len;
};
constexpr int kMaxNeedles = 256;
Needle needles[kMaxNeedles];
int needle_count = 0;
uint8_t raw_keys[kKeyCount][64];

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Fixed storage only: building the needles puts no key on the heap.
void make_needles() {
  needle_count = 0;
  for (int k = 0; k < kKeyCount; ++k) {
    const char* hex = kKeys[k].hex;
    const std::size_t hex_len = std::strlen(hex);
    for (std::size_t i = 0; i + 1 < hex_len; i += 2) {
      raw_keys[k][i / 2] = static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    for (std::size_t at = 0; at + kHexPiece <= hex_len; at += kHexPiece) {
      needles[needle_count++] = {k, false, reinterpret_cast<const uint8_t*>(hex) + at, kHexPiece};
    }
    for (std::size_t at = 0; at + kRawPiece <= hex_len / 2; at += kRawPiece) {
      needles[needle_count++] = {k, true, raw_keys[k] + at, kRawPiece};
    }
  }
}

// ---- Watching released memory ------------------------------------------------

enum class Release { free, realloc_moved, realloc_shrunk };

struct Hit {
  int key;
  bool raw;
  std::size_t block;
  Release how;
  int frames;
  void* frame[32];
};
constexpr int kMaxHits = 64;
Hit hits[kMaxHits];
int hit_count = 0;  // may exceed kMaxHits; only the first ones are kept
bool armed = false;
bool in_hook = false;
bool want_backtrace = false;

void record(int key, bool raw, std::size_t block, Release how) {
  if (hit_count < kMaxHits) {
    Hit& h = hits[hit_count];
    h.key = key;
    h.raw = raw;
    h.block = block;
    h.how = how;
    h.frames = want_backtrace ? backtrace(h.frame, 32) : 0;
  }
  ++hit_count;
}

// The end of the last occurrence of `n` in [p, p + len), or 0.
std::size_t last_end(const uint8_t* p, std::size_t len, const Needle& n) {
  std::size_t end = 0;
  const uint8_t* from = p;
  while (from + n.len <= p + len) {
    const void* at = memmem(from, static_cast<std::size_t>(p + len - from), n.bytes, n.len);
    if (at == nullptr) break;
    end = static_cast<std::size_t>(static_cast<const uint8_t*>(at) - p) + n.len;
    from = static_cast<const uint8_t*>(at) + 1;
  }
  return end;
}

// Records each key (hex text and raw bytes apart) found in the released part
// [released_from, len) of a block: once per block.
void scan(const void* block, std::size_t len, std::size_t released_from, Release how) {
  const auto* p = static_cast<const uint8_t*>(block);
  bool seen[kKeyCount][2] = {};
  for (int i = 0; i < needle_count; ++i) {
    const Needle& n = needles[i];
    if (seen[n.key][n.raw]) continue;
    if (last_end(p, len, n) > released_from) {
      seen[n.key][n.raw] = true;
      record(n.key, n.raw, len, how);
    }
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {
void on_malloc(const volatile void*, std::size_t) {}
// Called for every release, the old block of a moving realloc included,
// while the block is still the caller's.
void on_free(const volatile void* p) {
  if (p == nullptr || in_hook) return;
  in_hook = true;
  void* block = const_cast<void*>(p);
  const std::size_t len = __sanitizer_get_allocated_size(p);
  if (armed) scan(block, len, 0, Release::free);
  std::memset(block, 0, len);
  in_hook = false;
}
const bool kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace

#else

extern "C" {
void __libc_free(void*);
void* __libc_realloc(void*, std::size_t);
}

namespace {
const bool kHooksInstalled = true;
}

extern "C" {

void free(void* p) {
  if (p != nullptr && !in_hook) {
    in_hook = true;
    const std::size_t len = malloc_usable_size(p);
    if (armed) scan(p, len, 0, Release::free);
    std::memset(p, 0, len);
    in_hook = false;
  }
  __libc_free(p);
}

// glibc releases the old block of a moving realloc inside the allocator, out
// of free()'s sight: the block is searched before it goes, and what was found
// counts when the block moved, or, for a block shrunk in place, when it lay
// in the part given back.
void* realloc(void* p, std::size_t n) {
  if (p == nullptr || !armed || in_hook) return __libc_realloc(p, n);
  in_hook = true;
  const std::size_t old_len = malloc_usable_size(p);
  struct Found {
    int key;
    bool raw;
    std::size_t end;
  };
  Found found[kMaxNeedles];
  int found_count = 0;
  for (int i = 0; i < needle_count; ++i) {
    const std::size_t end = last_end(static_cast<const uint8_t*>(p), old_len, needles[i]);
    if (end != 0) found[found_count++] = {needles[i].key, needles[i].raw, end};
  }
  void* moved = __libc_realloc(p, n);
  const bool failed = moved == nullptr && n != 0;
  if (!failed) {
    const bool in_place = moved == p;
    const std::size_t kept = in_place ? malloc_usable_size(moved) : 0;
    bool seen[kKeyCount][2] = {};
    for (int i = 0; i < found_count; ++i) {
      const Found& f = found[i];
      if (f.end > kept && !seen[f.key][f.raw]) {
        seen[f.key][f.raw] = true;
        record(f.key, f.raw, old_len, in_place ? Release::realloc_shrunk : Release::realloc_moved);
      }
    }
  }
  in_hook = false;
  return moved;
}

}  // extern "C"

#endif

namespace {

using velquora_test::kPrvFile;
using velquora_test::kPubFile;

// Writes a file from pieces of constant text, through no heap buffer.
bool write_parts(const char* name, std::initializer_list<const char*> parts) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (const char* part : parts) {
    const std::size_t n = std::strlen(part);
    ok = ok && write(fd, part, n) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

// Long enough that libxml2 flushes its output buffer several times while it
// saves the private key file, and that its input arrives in several reads.
constexpr int kFillerRecords = 60;

bool write_fixture() {
  constexpr char kFiller[] =
      "  <key_content><uid>ffffffffffffffffffffffffffffffff</uid><key_name>filler</key_name>"
      "<handle>100</handle><key>00</key><metadata>padding padding padding</metadata>"
      "</key_content>\n";
  if (!write_parts(kPrvFile, {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<keys>\n"})) {
    return false;
  }
  const int fd = open(kPrvFile, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  const auto put = [&](std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      const std::size_t n = std::strlen(part);
      ok = ok && write(fd, part, n) == static_cast<ssize_t>(n);
    }
  };
  for (int i = 0; i < kFillerRecords / 2; ++i) put({kFiller});
  put({"  <key_content><uid>", kUidA, "</uid><key_name>crk</key_name><handle>1</handle><key>",
       kCrkA, "</key><metadata>m1</metadata></key_content>\n"});
  put({"  <key_content><uid>", kUidA, "</uid><key_name>srk</key_name><handle>2</handle><key>",
       kSrkA, "</key></key_content>\n"});
  put({"  <key_content><uid>", kUidB,
       "</uid><key_name>tmp_client_session_key</key_name><handle>3</handle><key>", kCskB,
       "</key></key_content>\n"});
  put({"  <key_content><uid>", kUidB, "</uid><key_name>app</key_name><handle>4</handle><key>",
       kAppB, "</key><metadata>m4</metadata></key_content>\n"});
  for (int i = 0; i < kFillerRecords / 2; ++i) put({kFiller});
  put({"</keys>\n"});
  ok = close(fd) == 0 && ok;
  return ok &&
         write_parts(kPubFile, {"<?xml version=\"1.0\"?>\n<keys>\n  <key_content><uid>", kUidA,
                                "</uid><key_name>pub</key_name><handle>5</handle><key>", kPubA,
                                "</key></key_content>\n  <key_content><uid>", kUidB,
                                "</uid><key_name>pub</key_name><handle>6</handle><key>", kPubB,
                                "</key></key_content>\n</keys>\n"});
}

// What a row's call hands back, checked after the scan: hex text or key
// bytes, in fixed storage.
char out_text[256];
uint8_t out_raw[128];
uint32_t out_len;

uint32_t failed_unless(bool b) { return b ? 0u : 1u; }

uint32_t add_then_delete_volatile_key() {
  char handle[16];
  if (add_volatile_key(kVolatileKey, handle, sizeof handle) != 0) return 1;
  return delete_key_by_handle(handle);
}

uint32_t replace_then_delete_volatile_record() {
  char handle[16];
  if (add_volatile_based_key(kUidV, "vol", kVolatileKey, "m", handle, sizeof handle) != 0 ||
      add_volatile_based_key(kUidV, "vol", kVolatileKey2, "m", handle, sizeof handle) != 0) {
    return 1;
  }
  return delete_key_by_key_type(kUidV, "vol");
}

uint32_t add_then_delete_volatile_record_by_handle() {
  char handle[16];
  if (add_volatile_based_key(kUidV, "vol", kVolatileKey, nullptr, handle, sizeof handle) != 0) {
    return 1;
  }
  return delete_key_by_handle(handle);
}

struct Case {
  const char* name;
  uint32_t (*call)();
  uint32_t rc;
  const char* text;     // expected in out_text, or null
  const char* raw_hex;  // expected in out_raw, decoded, or null
};

const Case kCases[] = {
    {"contains_key", [] { return failed_unless(contains_key(kUidB, "app")); }, 0, nullptr, nullptr},
    {"contains_key of a missing record", [] { return failed_unless(contains_key(kUidB, "x")); }, 1,
     nullptr, nullptr},
    {"contains_crk", [] { return failed_unless(contains_crk(kUidA)); }, 0, nullptr, nullptr},
    {"contains_csk", [] { return failed_unless(contains_csk(kUidB)); }, 0, nullptr, nullptr},
    {"_prv_keyfile_contains_key",
     [] { return failed_unless(_prv_keyfile_contains_key(kUidA, "srk")); }, 0, nullptr, nullptr},
    {"get_key, private",
     [] {
       out_len = sizeof out_raw;
       return get_key(reinterpret_cast<const unsigned char*>(kUidA), "srk", out_raw, &out_len);
     },
     0, nullptr, kSrkA},
    {"get_key, public",
     [] {
       out_len = sizeof out_raw;
       return get_key(reinterpret_cast<const unsigned char*>(kUidB), "pub", out_raw, &out_len);
     },
     0, nullptr, kPubB},
    {"get_key_handle",
     [] {
       char handle[16];
       const uint32_t rc =
           get_key_handle(kUidB, "app", out_text, sizeof out_text, handle, sizeof handle);
       return rc == 0 && std::strcmp(handle, "4") == 0 ? 0u : 1u;
     },
     0, "m4", nullptr},
    {"export_prv_key_in_clear_as_hex",
     [] {
       out_len = sizeof out_text;
       return export_prv_key_in_clear_as_hex(kUidA, "crk", out_text, &out_len);
     },
     0, kCrkA, nullptr},
    {"read_public_key_as_hex",
     [] {
       out_len = sizeof out_text;
       return read_public_key_as_hex(kUidA, "pub", out_text, &out_len);
     },
     0, kPubA, nullptr},
    {"add_nonvolatile_based_key, new private record",
     [] { return add_nonvolatile_based_key(kUidB, "new", kNewKey, "m", true, false); }, 0, nullptr,
     nullptr},
    {"add_nonvolatile_based_key, new public record",
     [] { return add_nonvolatile_based_key(kUidB, "new", kNewKey, nullptr, false, false); }, 0,
     nullptr, nullptr},
    {"add_nonvolatile_based_key, replacing the key",
     [] { return add_nonvolatile_based_key(kUidA, "srk", kNewKey, nullptr, true, true); }, 0,
     nullptr, nullptr},
    {"add_nonvolatile_based_key, refused duplicate",
     [] { return add_nonvolatile_based_key(kUidA, "srk", kNewKey, nullptr, true, false); }, 1,
     nullptr, nullptr},
    {"add_crk", [] { return add_crk(kUidB, kNewKey, "m"); }, 0, nullptr, nullptr},
    {"copy_private_key", [] { return copy_private_key(kUidA, "crk", "copy"); }, 0, nullptr,
     nullptr},
    {"delete_key_by_handle, private", [] { return delete_key_by_handle("4"); }, 0, nullptr,
     nullptr},
    {"delete_key_by_handle, public", [] { return delete_key_by_handle("5"); }, 0, nullptr, nullptr},
    {"delete_key_by_key_type", [] { return delete_key_by_key_type(kUidA, "crk"); }, 0, nullptr,
     nullptr},
    {"set_new_srk_key_data_for_uid", [] { return set_new_srk_key_data_for_uid(kUidA, "4"); }, 0,
     nullptr, nullptr},
    {"add_volatile_key, then delete_key_by_handle", add_then_delete_volatile_key, 0, nullptr,
     nullptr},
    {"add_volatile_based_key twice (replacing), then delete_key_by_key_type",
     replace_then_delete_volatile_record, 0, nullptr, nullptr},
    {"add_volatile_based_key, then delete_key_by_handle", add_then_delete_volatile_record_by_handle,
     0, nullptr, nullptr},
};

const char* release_name(Release how) {
  switch (how) {
    case Release::free:
      return "free";
    case Release::realloc_moved:
      return "realloc (moved)";
    case Release::realloc_shrunk:
      return "realloc (shrunk in place)";
  }
  return "?";
}

void report_hits() {
  const int kept = hit_count < kMaxHits ? hit_count : kMaxHits;
  for (int i = 0; i < kept; ++i) {
    const Hit& h = hits[i];
    ADD_FAILURE() << (h.raw ? "raw bytes" : "hex text") << " of the " << kKeys[h.key].label
                  << " in a block of " << h.block << " bytes released by " << release_name(h.how);
    if (h.frames > 0) {
      std::fprintf(stderr, "---- block of %zu bytes, released at:\n", h.block);
      backtrace_symbols_fd(h.frame, h.frames, STDERR_FILENO);
    }
  }
  if (hit_count > kept) ADD_FAILURE() << hit_count - kept << " more";
}

bool same_bytes(const uint8_t* got, uint32_t got_len, const char* hex) {
  const std::size_t n = std::strlen(hex) / 2;
  if (got_len != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != static_cast<uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]))) {
      return false;
    }
  }
  return true;
}

class HeapScan : public velquora_test::KeyFileTest {
 protected:
  static void SetUpTestSuite() {
    make_needles();
    want_backtrace = std::getenv("HEAP_SCAN_BACKTRACE") != nullptr;
    // backtrace() loads its unwinder on first use, which allocates.
    void* warm[1];
    (void)backtrace(warm, 1);
  }
  void SetUp() override {
    ASSERT_TRUE(kHooksInstalled);
    KeyFileTest::SetUp();
  }
  void TearDown() override {
    armed = false;
    KeyFileTest::TearDown();
  }

  // The adders' 5-second wait returns at once.
  const velquora_test::NoStoreWait no_wait_;
};

TEST_F(HeapScan, NoStoreCallLeavesKeyTextInReleasedMemory) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_fixture());
    std::memset(out_text, 0, sizeof out_text);
    std::memset(out_raw, 0, sizeof out_raw);
    hit_count = 0;
    ::testing::internal::CaptureStdout();
    armed = true;
    const uint32_t rc = c.call();
    armed = false;
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.rc, rc);
    if (c.text != nullptr) {
      EXPECT_EQ(0, std::strcmp(out_text, c.text)) << "the text read out";
    }
    if (c.raw_hex != nullptr) {
      EXPECT_TRUE(same_bytes(out_raw, out_len, c.raw_hex)) << "the key read";
    }
    report_hits();
    std::memset(out_text, 0, sizeof out_text);
    std::memset(out_raw, 0, sizeof out_raw);
  }
}

// The watch itself: a released block that holds key text is found, in hex
// and raw form, by free and by a realloc that moves the block.
TEST_F(HeapScan, FindsKeyTextInABlockTheTestReleases) {
  struct Probe {
    const char* name;
    bool use_realloc;
    bool raw;
  };
  const Probe kProbes[] = {
      {"hex text, free", false, false},
      {"raw bytes, free", false, true},
      {"hex text, realloc", true, false},
  };
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(p.name);
    auto* block = static_cast<uint8_t*>(std::malloc(200));
    ASSERT_NE(nullptr, block);
    std::memset(block, 0, 200);
    // A fragment in the middle of the block: the second half of a key.
    if (p.raw) {
      std::memcpy(block + 50, raw_keys[1] + 16, 16);
    } else {
      std::memcpy(block + 50, kSrkA + 32, 32);
    }
    hit_count = 0;
    armed = true;
    if (p.use_realloc) {
      // Far larger, with a block right after it, so that glibc moves it
      // (ASan always does).
      void* after = std::malloc(16);
      void* grown = std::realloc(block, 1 << 20);
      armed = false;
      std::free(after);
      std::free(grown);
    } else {
      std::free(block);
      armed = false;
    }
    ASSERT_EQ(1, hit_count);
    EXPECT_EQ(1, hits[0].key) << "the srk of A";
    EXPECT_EQ(p.raw, hits[0].raw);
  }
}

}  // namespace
