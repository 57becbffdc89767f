// Texts that a key file cannot hold. libxml2 writes a text that is not valid
// UTF-8, or that holds a character XML does not allow (a control character,
// a surrogate, U+FFFE), as nothing at all: a copy or an added record would be
// saved without its key name, uid or metadata while the call reported
// success. The writers refuse such text before they read any file; text that
// a key file holds is stored and read back as given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/file_state.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::file_state;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;

const std::string kKey = hex_digits(64, 1);

struct BadText {
  const char* name;
  std::string text;
};

const BadText kBadTexts[] = {
    {"a control character", std::string("a\x01") + "b"},
    {"the unit separator", "key\x1fname"},
    {"escape", "\x1b[0m"},
    {"a lone continuation byte", "\x80"},
    {"a truncated two-byte character", "caf\xc3"},
    {"a Latin-1 byte", "caf\xe9"},
    {"an overlong slash", "\xc0\xaf"},
    {"a surrogate", "\xed\xa0\x80"},
    {"U+FFFE", "\xef\xbf\xbe"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
};

// The same length as a uid or key, with the bad text inside.
std::string padded(const std::string& bad, std::size_t len) {
  std::string out = bad + std::string(len, 'a');
  out.resize(len);
  return out;
}

class StorableTextTest : public velquora_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey, "meta")));
    write_file(kPubFile, key_file(""));
  }
};

TEST_F(StorableTextTest, WritersRefuseTextAKeyFileCannotHold) {
  const std::string add_line =
      "[add_nonvolatile_based_key] error: input text is not valid in a key file\n";
  const std::string copy_line = "[copy_prv_key] error: input text is not valid in a key file\n";
  for (const BadText& bad : kBadTexts) {
    SCOPED_TRACE(bad.name);
    const auto prv = file_state(kPrvFile);
    const auto pub = file_state(kPubFile);
    const std::string uid = padded(bad.text, 32);
    const std::string key = padded(bad.text, 64);
    struct Call {
      const char* name;
      std::function<uint32_t()> call;
      std::string line;
    };
    const Call calls[] = {
        {"copy name", [&] { return copy_private_key(kUid, "srk", bad.text.c_str()); }, copy_line},
        {"copy uid", [&] { return copy_private_key(uid.c_str(), "srk", "copy"); }, copy_line},
        {"key name",
         [&] {
           return add_nonvolatile_based_key(kUid, bad.text.c_str(), kKey.c_str(), nullptr, true,
                                            false);
         },
         add_line},
        {"metadata",
         [&] {
           return add_nonvolatile_based_key(kUid, "new", kKey.c_str(), bad.text.c_str(), false,
                                            false);
         },
         add_line},
        {"uid", [&] { return add_crk(uid.c_str(), kKey.c_str(), nullptr); }, add_line},
        {"key", [&] { return add_csk(kUid, key.c_str(), nullptr); }, add_line},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      const Run r = run(c.call);
      EXPECT_EQ(1u, r.rc);
      EXPECT_EQ(c.line, r.out);
      expect_waits(r, false);
      EXPECT_EQ(prv, file_state(kPrvFile));
      EXPECT_EQ(pub, file_state(kPubFile));
    }
  }
}

// Characters a key file holds, written escaped where they must be, come
// back as given.
TEST_F(StorableTextTest, TextAKeyFileHoldsIsStoredAsGiven) {
  const std::string texts[] = {"tab\there",   "two\nlines",           "del\x7f",
                               "caf\xc3\xa9", "\xe2\x82\xac & <tag>", "\xf0\x9f\x94\x91"};
  int n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string copy_name = "copy " + text;
    const std::string key_name = "added " + std::to_string(n++);
    EXPECT_EQ(0u, run([&] { return copy_private_key(kUid, "srk", copy_name.c_str()); }).rc);
    EXPECT_EQ(0u, run([&] {
                    return add_nonvolatile_based_key(kUid, key_name.c_str(), kKey.c_str(),
                                                     text.c_str(), true, false);
                  }).rc);
    EXPECT_TRUE(contains_key(kUid, copy_name.c_str()));
    char metadata[64] = {};
    char handle[16] = {};
    ASSERT_EQ(0u, get_key_handle(kUid, key_name.c_str(), metadata, sizeof metadata, handle,
                                 sizeof handle));
    EXPECT_EQ(text, metadata);
  }
}

}  // namespace
