// How often each store operation reads each key file: once per file it needs.
// A writer that allocates a handle under the lock it holds from parse to
// save counts the tree it has already parsed instead of reading that file
// again; the handle is the same as if both files were read afresh.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/open_probe.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::take_read_opens;

const std::string kKey = hex_digits(64, 3);

class ParseCountTest : public velquora_test::StoreTest {};

TEST_F(ParseCountTest, EachOperationReadsEachKeyFileItNeedsOnce) {
  struct Case {
    const char* name;
    std::string prv;
    std::string pub;
    std::function<uint32_t()> call;
    uint32_t rc;
    std::vector<std::string> reads;
    // uid and key name of the record whose handle to check afterwards, and
    // the handle it must have; none when `handle` is empty.
    const char* key_name;
    const char* handle;
  };
  // The highest handle stands in the file the writer has parsed: a writer
  // that counted that file's handles from a stale copy, or not at all, would
  // give another handle.
  const std::string prv_high =
      key_file(rec(kOtherUid, "srk", "41", kKey) + rec(kUid, "srk", "2", kKey));
  const std::string pub_low = key_file(rec(kUid, "ECDSA_DS_PuK", "9", hex_digits(128)));
  const std::string prv_low = key_file(rec(kUid, "srk", "2", kKey));
  const std::string pub_high = key_file(rec(kUid, "ECDSA_DS_PuK", "50", hex_digits(128)));
  const Case cases[] = {
      {"add_crk, new record",
       prv_high,
       pub_low,
       [] { return add_crk(kUid, kKey.c_str(), nullptr); },
       0,
       {kPrvFile, kPubFile},
       "crk",
       "42"},
      {"add_nonvolatile_based_key, new public record",
       prv_low,
       pub_high,
       [] { return add_nonvolatile_based_key(kUid, "pub2", kKey.c_str(), "m", false, false); },
       0,
       {kPubFile, kPrvFile},
       "pub2",
       "51"},
      {"add_crk, record exists",
       key_file(rec(kUid, "crk", "2", kKey)),
       pub_low,
       [] { return add_crk(kUid, kKey.c_str(), nullptr); },
       1,
       {kPrvFile},
       nullptr,
       ""},
      {"add_nonvolatile_based_key, replacing",
       prv_high,
       pub_low,
       [] { return add_nonvolatile_based_key(kUid, "srk", kKey.c_str(), "m", true, true); },
       0,
       {kPrvFile},
       "srk",
       "2"},
      {"copy_private_key",
       prv_high,
       pub_low,
       [] { return copy_private_key(kUid, "srk", "copy"); },
       0,
       {kPrvFile, kPubFile},
       "copy",
       "42"},
      {"copy_private_key, no source",
       prv_high,
       pub_low,
       [] { return copy_private_key(kUid, "none", "copy"); },
       1,
       {kPrvFile},
       nullptr,
       ""},
      {"add_volatile_key",
       prv_high,
       pub_high,
       [] {
         char handle[16];
         const uint32_t rc = add_volatile_key(kKey.c_str(), handle, sizeof handle);
         return rc == 0 && std::string(handle) == "51" ? delete_key_by_handle(handle) : 9;
       },
       0,
       {kPubFile, kPrvFile},
       nullptr,
       ""},
      {"delete_key_by_key_type",
       prv_high,
       pub_low,
       [] { return delete_key_by_key_type(kUid, "srk"); },
       0,
       {kPrvFile},
       nullptr,
       ""},
      {"set_new_srk_key_data_for_uid",
       prv_high,
       pub_low,
       [] { return set_new_srk_key_data_for_uid(kUid, "41"); },
       0,
       {kPrvFile},
       nullptr,
       ""},
      {"get_key_handle",
       prv_high,
       pub_low,
       [] {
         char handle[16];
         return get_key_handle(kUid, "srk", nullptr, 0, handle, sizeof handle);
       },
       0,
       {kPrvFile, kPubFile},
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kPrvFile, c.prv);
    write_file(kPubFile, c.pub);
    (void)take_read_opens();
    const Run r = run(c.call);
    EXPECT_EQ(c.rc, r.rc) << r.out;
    EXPECT_EQ(c.reads, take_read_opens());
    expect_locks_free();
    if (c.key_name == nullptr) continue;
    char handle[16] = {};
    std::string out = velquora_test::stdout_of([&] {
      EXPECT_EQ(0u, get_key_handle(kUid, c.key_name, nullptr, 0, handle, sizeof handle));
    });
    EXPECT_STREQ(c.handle, handle) << out;
  }
}

}  // namespace
