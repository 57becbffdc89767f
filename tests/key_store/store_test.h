// Test support for the key store's writers: a fresh directory per test (see
// KeyFileTest), the recorded 5-second waits (support/store_probe.h), and the
// records of a saved key file as a client parsing it with libxml2 sees them.
#ifndef VELQUORA_TESTS_STORE_TEST_H
#define VELQUORA_TESTS_STORE_TEST_H

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "support/store_probe.h"

namespace velquora_test {

// A record as a list of "name=text" entries, one per child node in order:
// elements by their name and content, any other node as "#<type>".
using RecordView = std::vector<std::string>;

inline RecordView view_of(const xmlNode* record) {
  RecordView out;
  for (const xmlNode* child = record->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) {
      out.push_back("#" + std::to_string(child->type));
      continue;
    }
    xmlChar* text = xmlNodeGetContent(child);
    out.push_back(std::string(reinterpret_cast<const char*>(child->name)) + "=" +
                  (text != nullptr ? reinterpret_cast<const char*>(text) : ""));
    xmlFree(text);
  }
  return out;
}

// The key_content elements among the root element's direct children of the
// key file `name`, parsed independently of the library. Empty when the file
// does not parse; `parsed` tells which.
inline std::vector<RecordView> direct_records(const char* name, bool* parsed = nullptr) {
  std::vector<RecordView> out;
  xmlDoc* doc = xmlReadFile(name, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (parsed != nullptr) *parsed = doc != nullptr;
  if (doc == nullptr) return out;
  if (const xmlNode* root = xmlDocGetRootElement(doc)) {
    for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "key_content")) {
        out.push_back(view_of(n));
      }
    }
  }
  xmlFreeDoc(doc);
  return out;
}

// The record text the store writes, without the indentation that rec()
// gives fixtures: the writers add no whitespace.
inline std::string stored(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "<key_content>";
  for (const auto& [name, text] : fields) out += "<" + name + ">" + text + "</" + name + ">";
  return out + "</key_content>";
}

class StoreTest : public KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    (void)take_sleep_calls();
  }

  // A store call: its result, what it printed and the waits it took.
  struct Run {
    uint32_t rc;
    std::string out;
    std::vector<SleepCall> sleeps;
  };
  template <typename F>
  static Run run(F&& f) {
    (void)take_sleep_calls();
    Run r{99, "", {}};
    r.out = stdout_of([&] { r.rc = f(); });
    r.sleeps = take_sleep_calls();
    return r;
  }

  // One wait of 5 seconds, taken with the store lock free, or none.
  static void expect_waits(const Run& r, bool waited) {
    ASSERT_EQ(waited ? 1u : 0u, r.sleeps.size());
    if (!waited) return;
    EXPECT_EQ(5u, r.sleeps[0].seconds);
    EXPECT_FALSE(r.sleeps[0].store_mutex_held) << "the store mutex is still held during the wait";
    EXPECT_FALSE(r.sleeps[0].store_file_locked) << "the key file lock is still held during the wait";
  }

  // After every store call both locks are free again.
  static void expect_locks_free() {
    EXPECT_FALSE(store_mutex_held());
    EXPECT_FALSE(store_file_locked());
  }
};

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_STORE_TEST_H
