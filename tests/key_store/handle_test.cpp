// Handle allocation (get_new_key_handle) over fixture key files and this
// executable's own volatile key tree.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "key_driver/store/key_file.h"
#include "key_driver/store/key_handle.h"
#include "key_driver/store/key_record.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"

namespace {

using velquora::store::get_new_key_handle;
using velquora::store::getTmpTreeRootNode;
using velquora::store::handle_value;
using velquora::store::ParsedKeyFile;
using velquora::store::Store;
using velquora::store::StoreLock;
using velquora::store::StoreResult;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::stdout_of;

// A record holding only a handle text.
std::string h(const std::string& text) {
  // The uid and handle are the only fields, so a fixture built from this helper differs from
  // another only in the text that is parsed as a handle.
  return "<key_content><uid>" + std::string(kUid) + "</uid><handle>" + text + "</handle></key_content>";
}

// Key files are rewritten by each test, but the volatile tree lives in process memory and outlasts
// a test, so the fixture must empty it itself.
class HandleTest : public velquora_test::KeyFileTest {
 protected:
  // Without this, the last row of the first test would leave " 30abc" in the tree, and
  // AllocationReservesNothing would get 31 instead of 9.
  void TearDown() override {
    clear_volatile_tree();
    KeyFileTest::TearDown();
  }
  // Empties the tree but keeps its root node, to which add_volatile_handle appends.
  static void clear_volatile_tree() {
    xmlNode* tree = getTmpTreeRootNode();
    // The head is read afresh on each pass because unlinking a child makes its next sibling the
    // new first child; an empty tree ends the loop at once.
    while (xmlNode* child = tree->children) {
      // xmlFreeNode does not detach a node, so freeing first would leave the root pointing at
      // released memory.
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
  }
  static void add_volatile_handle(const char* text) {
    xmlNode* record = xmlNewNode(nullptr, BAD_CAST "key_content");
    xmlNewTextChild(record, nullptr, BAD_CAST "handle", BAD_CAST text);
    // From here the tree owns the record, and clear_volatile_tree frees it.
    xmlAddChild(getTmpTreeRootNode(), record);
  }
  // Takes the lock for a single allocation and returns the handle text, or "(failed)", which
  // matches no expected number and so shows up as a plain mismatch.
  static std::string allocate(uint32_t capacity = 16) {
    // Filled with 'x' rather than zeros, so the terminator that ends the returned string has to
    // come from the call.
    std::vector<char> buf(capacity, 'x');
    const StoreLock held;
    if (get_new_key_handle(Store{}, buf.data(), capacity, held) != StoreResult::ok) {
      return "(failed)";
    }
    return buf.data();
  }
};

// The next handle is the highest one found in either file or the tree, plus one.
TEST_F(HandleTest, NextHandleOverBothFilesAndTheVolatileTree) {
  struct Case {
    const char* name;
    std::optional<std::string> pub;  // nullopt: absent
    std::optional<std::string> prv;
    std::vector<const char*> volatile_handles;
    const char* expected;
  };
  // Texts are read as signed 32-bit values, compared as unsigned and printed as signed. So -1
  // beats 5 and wraps to 0; -5 is 4294967291 and gives 4294967292, printed as -4; 2147483647 gives
  // 2147483648, printed as -2147483648. -99999999999 first saturates to -2147483648, and adding
  // one gives -2147483647.
  const Case cases[] = {
      {"no files, empty tree", std::nullopt, std::nullopt, {}, "1"},
      {"no records", key_file(""), key_file(""), {}, "1"},
      {"highest in the private file", key_file(h("3")), key_file(h("41")), {"7"}, "42"},
      {"highest in the public file", key_file(h("50")), key_file(h("41")), {"7"}, "51"},
      {"highest in the tree", key_file(h("3")), key_file(h("5")), {"9", "2"}, "10"},
      {"every handle child of a record", std::nullopt, key_file("<key_content><handle>4</handle>"
                                                                "<handle>12</handle><handle>2</handle>"
                                                                "</key_content>"),
       {}, "13"},
      {"abc counts 0", std::nullopt, key_file(h("abc")), {}, "1"},
      {"7xyz counts 7", std::nullopt, key_file(h("7xyz")), {}, "8"},
      {"leading blank", std::nullopt, key_file(h(" 12")), {}, "13"},
      {"leading tab and newline", key_file(h("\t\n 12")), std::nullopt, {}, "13"},
      {"plus sign", std::nullopt, key_file(h("+12")), {}, "13"},
      {"two signs", std::nullopt, key_file(h("+-12")), {}, "1"},
      {"leading zeros", std::nullopt, key_file(h("007")), {}, "8"},
      {"stops at a blank", std::nullopt, key_file(h("12 34")), {}, "13"},
      {"-1 is the highest unsigned value", std::nullopt, key_file(h("-1") + h("5")), {}, "0"},
      {"-5", std::nullopt, key_file(h("-5")), {}, "-4"},
      {"signed maximum", std::nullopt, key_file(h("2147483647")), {}, "-2147483648"},
      {"over the signed maximum saturates", std::nullopt, key_file(h("99999999999")), {}, "-2147483648"},
      {"unsigned maximum saturates too", key_file(h("4294967295")), std::nullopt, {}, "-2147483648"},
      {"under the signed minimum saturates", std::nullopt, key_file(h("-99999999999")), {},
       "-2147483647"},
      {"handle without text", std::nullopt, key_file(h("") + "<key_content><handle/></key_content>"), {}, "1"},
      {"nested records are not counted", std::nullopt,
       key_file(h("5") + "<group>" + h("100") + "</group>"), {}, "6"},
      {"handles outside records are not counted", std::nullopt,
       key_file("<other><handle>60</handle></other>" + h("5")), {}, "6"},
      {"root element that is a record", std::nullopt,
       std::string("<key_content><handle>9</handle></key_content>"), {}, "1"},
      {"an unparsable file is passed over", std::string("<keys>"), key_file(h("4")), {}, "5"},
      {"volatile texts are read alike", std::nullopt, std::nullopt, {" 30abc"}, "31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, since a row with nullopt expects the file to be absent and would
    // otherwise count the previous row's handles.
    std::filesystem::remove(kPubFile);
    std::filesystem::remove(kPrvFile);
    if (c.pub) write_file(kPubFile, *c.pub);
    if (c.prv) write_file(kPrvFile, *c.prv);
    clear_volatile_tree();
    for (const char* text : c.volatile_handles) add_volatile_handle(text);
    std::string out;
    std::string handle;
    // Capturing stdout shows that allocation prints nothing, even in the row whose public file
    // does not parse.
    out = stdout_of([&] { handle = allocate(); });
    EXPECT_EQ(c.expected, handle);
    EXPECT_EQ("", out);
  }
}

TEST_F(HandleTest, AtoiReadingOfHandleTexts) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading zeros do not count towards overflow, and values outside the 32-bit range stop at its
  // ends. The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int.
  const Case cases[] = {
      {"0", 0},           {"42", 42},          {"  42", 42},         {"\v\f\r42", 42},
      {"-42", -42},       {"+42", 42},         {"4 2", 4},           {"x42", 0},
      {"", 0},            {"-", 0},            {"- 4", 0},           {"2147483647", 2147483647},
      {"2147483648", 2147483647},              {"-2147483648", -2147483647 - 1},
      {"-2147483649", -2147483647 - 1},        {"000000000000000000012", 12},
      {"123456789012345678901234567890", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(c.value, handle_value(c.text));
  }
}

TEST_F(HandleTest, OutputBufferMustHoldTheTextAndItsTerminator) {
  write_file(kPrvFile, key_file(h("99")));
  // The file's 99 leads to "100", three digits and a terminator, so 4 is the smallest capacity
  // that succeeds and 3 must fail.
  std::string out = stdout_of([&] { EXPECT_EQ("100", allocate(4)); });
  EXPECT_EQ("", out);

  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  {
    // Each call gets its own block so that its lock is released before the next one is taken.
    const StoreLock held;
    out = stdout_of(
        [&] { EXPECT_EQ(StoreResult::failed, get_new_key_handle(Store{}, buf, 3, held)); });
  }
  EXPECT_EQ("error: size of output buffer for handle is not large enough\n", out);
  EXPECT_EQ(std::string(8, 'x'), std::string(buf, 8)) << "the buffer stays untouched";
  {
    const StoreLock held;
    EXPECT_EQ(StoreResult::failed, get_new_key_handle(Store{}, buf, 0, held));
  }

  // On success every byte after the terminator, up to the capacity, is zero.
  {
    // Capacity 6 of an 8-byte buffer: "100" fills bytes 0 to 2, zeros fill 3 to 5, and bytes 6 and
    // 7 keep their 'x', proving nothing is written past the capacity.
    const StoreLock held;
    ASSERT_EQ(StoreResult::ok, get_new_key_handle(Store{}, buf, 6, held));
  }
  EXPECT_EQ(std::string("100\0\0\0xx", 8), std::string(buf, 8));
}

// The number moves on only when a record carrying it is present, so two calls with nothing stored
// between them return the same handle.
TEST_F(HandleTest, AllocationReservesNothing) {
  write_file(kPubFile, key_file(h("8")));
  EXPECT_EQ("9", allocate());
  EXPECT_EQ("9", allocate());
}

// A key file the caller has already parsed under the lock is counted from its
// tree; the file itself is not read again, the other one still is.
TEST_F(HandleTest, GivenTreeStandsInForItsFile) {
  struct Case {
    const char* name;
    const char* tree_of;             // the file the tree is given for, or null
    std::optional<std::string> tree;  // nullopt: a document without root element
    std::optional<std::string> pub;  // on disk; nullopt: absent
    std::optional<std::string> prv;
    const char* expected;
  };
  // In the second row the private tree's 2 replaces the 60 on disk, leaving the public 3 as the
  // highest, hence 4. A tree without a root still replaces its file: 80 is ignored and 6 leads to
  // 7.
  const Case cases[] = {
      {"private tree higher than its file", kPrvFile, key_file(h("41")), key_file(h("3")),
       key_file(h("5")), "42"},
      {"private tree lower than its file", kPrvFile, key_file(h("2")), key_file(h("3")),
       key_file(h("60")), "4"},
      {"public tree", kPubFile, key_file(h("70")), key_file(h("1")), key_file(h("9")), "71"},
      {"public file still read with a private tree", kPrvFile, key_file(h("4")),
       key_file(h("30")), std::nullopt, "31"},
      {"tree of a file now missing", kPrvFile, key_file(h("12")), std::nullopt, std::nullopt,
       "13"},
      {"tree without root element", kPrvFile, std::nullopt, key_file(h("6")), key_file(h("80")),
       "7"},
      {"no tree given", nullptr, key_file(h("99")), key_file(h("6")), key_file(h("8")), "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kPubFile);
    std::filesystem::remove(kPrvFile);
    if (c.pub) write_file(kPubFile, *c.pub);
    if (c.prv) write_file(kPrvFile, *c.prv);
    clear_volatile_tree();
    xmlDoc* doc = c.tree ? xmlReadMemory(c.tree->data(), int(c.tree->size()), nullptr, nullptr, 0)
                         : xmlNewDoc(BAD_CAST "1.0");
    ASSERT_NE(nullptr, doc);
    char buf[16] = {};
    {
      const StoreLock held;
      // When tree_of is null the document is withheld as well, so the 99 parsed for that row must
      // not influence the result.
      EXPECT_EQ(StoreResult::ok,
                get_new_key_handle(Store{}, buf, sizeof buf, held,
                                   ParsedKeyFile{c.tree_of, c.tree_of ? doc : nullptr}));
    }
    EXPECT_STREQ(c.expected, buf);
    // The document still belongs to the test after the call, which only reads from it.
    xmlFreeDoc(doc);
  }
}

TEST(HandleDeathTest, NullBufferStopsTheProcess) {
  // The statement runs in a child process, so the lock is taken there and not in the test's own
  // process. The pattern quotes the asserted expression, so renaming that parameter breaks the
  // match, and a build with NDEBUG would have no assertion to hit.
  EXPECT_DEATH(
      {
        const StoreLock held;
        (void)get_new_key_handle(Store{}, nullptr, 16, held);
      },
      "get_new_key_handle: Assertion `handle_out_buff != NULL' failed\\.");
}

}  // namespace
