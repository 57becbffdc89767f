// The store and the key driver under concurrent use, for ThreadSanitizer:
// reader threads look keys up, load them into contexts of their own and use
// them for HMAC and ECDSA, checked against OpenSSL, while writer threads add,
// copy and delete persistent records in both key files. Afterwards every
// record is accounted for: the readers' records unchanged, each writer's
// records there exactly when it did not delete them, every handle unique.
// The volatile key tree is left out (callers serialise its use); it is
// created before the threads start, so that they only ever read it.
//
// The adders' 5-second wait, the sleep entry of the store's table of system
// calls, only yields here, so that adders follow each other quickly.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "key_driver/store/system_calls.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/context.h"
#include "support/hmac_peer.h"
#include "support/p256_peer.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace {

// The adders' wait, shortened to a yield.
std::atomic<int> g_waits{0};

unsigned short_wait(unsigned) {
  g_waits.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

using velquora_test::hex;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::rec;

constexpr int kReaders = 4;
constexpr int kReaderRounds = 25;
constexpr int kAdders = 2;
constexpr int kAdds = 12;
constexpr int kCopies = 12;

// The keys of one reader's uid, stored before the threads start and never
// changed by anyone.
struct ReaderKeys {
  std::string uid;
  std::vector<uint8_t> root;  // "srk", 32 bytes
  p256peer::KeyPair ecdsa;    // "ecdsa_prv" and "ECDSA_DS_PuK"
};

std::string uid_of(int reader) {
  std::string uid = "0123456789abcdef0123456789abcd00";
  uid[30] = static_cast<char>('a' + reader / 10);
  uid[31] = static_cast<char>('0' + reader % 10);
  return uid;
}

class StoreStressTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    // Before any thread starts, which makes the entry visible to them all.
    velquora::sys::calls().sleep = short_wait;
    std::string prv, pub;
    for (int r = 0; r < kReaders; ++r) {
      ReaderKeys k{uid_of(r), p256peer::generate().priv, p256peer::generate()};
      prv += rec(k.uid, "srk", std::to_string(3 * r + 1), hex(k.root), "root of reader");
      prv += rec(k.uid, "ecdsa_prv", std::to_string(3 * r + 2), hex(k.ecdsa.priv));
      pub += rec(k.uid, "ECDSA_DS_PuK", std::to_string(3 * r + 3), hex(k.ecdsa.pub));
      readers_.push_back(std::move(k));
    }
    write_file(kPrvFile, key_file(prv));
    write_file(kPubFile, key_file(pub));
  }
  void TearDown() override {
    velquora::sys::calls().sleep = velquora::sys::libc_calls().sleep;
    KeyFileTest::TearDown();
  }

  // One reader: every round loads its keys afresh into its own context and
  // uses them; every result is checked. Returns the number of good rounds.
  static int read_and_use(const ReaderKeys& k, int rounds) {
    testctx::OpenContext ctx(k.uid.c_str());
    if (ctx.open_result() != KeyLibrary_OK) return 0;
    const std::vector<uint8_t> msg = {'r', 'o', 'u', 'n', 'd', 0};
    int good = 0;
    for (int i = 0; i < rounds; ++i) {
      bool ok = true;
      uint8_t key[32];
      uint32_t len = sizeof key;
      ok &= get_key(reinterpret_cast<const unsigned char*>(k.uid.c_str()), "srk", key, &len) == 0 &&
            len == 32 && std::memcmp(key, k.root.data(), 32) == 0;
      char handle[16];
      char metadata[32];
      ok &= get_key_handle(k.uid.c_str(), "srk", metadata, sizeof metadata, handle,
                           sizeof handle) == 0 &&
            std::string(metadata) == "root of reader";
      ok &= contains_key(k.uid.c_str(), "ecdsa_prv");

      ok &= set_srk_as_hmac_root_signing_key(ctx.buf(), true) == KeyLibrary_OK;
      uint8_t tag[32];
      ok &= gen_root_sha256_hmac(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()), tag) ==
                KeyLibrary_OK &&
            std::vector<uint8_t>(tag, tag + 32) == hmacpeer::hmac_sha256(k.root, msg);

      ok &= set_ecdsa_signing_key(ctx.buf(), true) == KeyLibrary_OK &&
            set_ecdsa_verification_key(ctx.buf(), true) == KeyLibrary_OK;
      std::array<uint8_t, 64> sig{};
      bool verified = false;
      ok &= generate_ecdsa_signature(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()),
                                     sig.data()) == KeyLibrary_OK &&
            verify_ecdsa_signature(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()),
                                   sig.data(), &verified) == KeyLibrary_OK &&
            verified &&
            p256peer::verify(k.ecdsa.pub, p256peer::sha256(msg.data(), msg.size()), sig.data());
      good += ok ? 1 : 0;
    }
    return good;
  }

  std::vector<ReaderKeys> readers_;
};

// A record as (file, uid, key name, key text), and the handles seen.
using Record = std::tuple<std::string, std::string, std::string, std::string>;

const char* text_of(const xmlNode* element) {
  const xmlNode* first = element->children;
  return first != nullptr && first->content != nullptr
             ? reinterpret_cast<const char*>(first->content)
             : "";
}

// Every record of both key files, parsed independently of the library.
void collect(const char* file, std::multiset<Record>& records, std::vector<std::string>& handles) {
  xmlDoc* doc = xmlReadFile(file, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(nullptr, doc) << file << " no longer parses";
  for (const xmlNode* r = xmlDocGetRootElement(doc)->children; r != nullptr; r = r->next) {
    if (r->type != XML_ELEMENT_NODE) continue;
    std::map<std::string, std::string> fields;
    for (const xmlNode* c = r->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) fields[reinterpret_cast<const char*>(c->name)] = text_of(c);
    }
    records.insert({file, fields["uid"], fields["key_name"], fields["key"]});
    handles.push_back(fields["handle"]);
  }
  xmlFreeDoc(doc);
}

TEST_F(StoreStressTest, ReadersWithTheirOwnContexts) {
  std::vector<int> good(kReaders, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] { good[r] = read_and_use(readers_[r], kReaderRounds); });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(kReaderRounds, good[r]);
  }
}

TEST_F(StoreStressTest, ReadersWhileWritersAddCopyAndDelete) {
  // The volatile key tree is made now, by one thread: from here on every
  // thread only reads it (it stays empty).
  {
    char handle[16];
    ASSERT_EQ(0u, add_volatile_key("00", handle, sizeof handle));
    ASSERT_EQ(0u, delete_key_by_handle(handle));
  }
  std::multiset<Record> expected;
  for (const ReaderKeys& k : readers_) {
    expected.insert({kPrvFile, k.uid, "srk", hex(k.root)});
    expected.insert({kPrvFile, k.uid, "ecdsa_prv", hex(k.ecdsa.priv)});
    expected.insert({kPubFile, k.uid, "ECDSA_DS_PuK", hex(k.ecdsa.pub)});
  }

  std::vector<int> good(kReaders, 0);
  // What each writer expects to remain, and how many of its calls failed.
  std::vector<std::vector<Record>> kept(kAdders + 1);
  std::vector<int> writer_failures(kAdders + 1, 0);
  std::atomic<int> adds_done{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] { good[r] = read_and_use(readers_[r], kReaderRounds); });
  }
  // Adders: records of a uid of their own, alternately in either file; every
  // second one is deleted again, by handle or by uid and key name.
  for (int a = 0; a < kAdders; ++a) {
    threads.emplace_back([&, a] {
      const std::string uid = uid_of(50 + a);
      for (int i = 0; i < kAdds; ++i) {
        const std::string name = "added_" + std::to_string(i);
        const std::string key = hex_digits(64, unsigned(a + i));
        const bool is_private = i % 2 == 0;
        if (add_nonvolatile_based_key(uid.c_str(), name.c_str(), key.c_str(), "meta", is_private,
                                      false) != 0) {
          ++writer_failures[a];
          continue;
        }
        adds_done.fetch_add(1);
        if (i % 4 == 1) {
          char handle[16];
          if (get_key_handle(uid.c_str(), name.c_str(), nullptr, 0, handle, sizeof handle) != 0 ||
              delete_key_by_handle(handle) != 0) {
            ++writer_failures[a];
          }
        } else if (i % 4 == 3) {
          if (delete_key_by_key_type(uid.c_str(), name.c_str()) != 0) ++writer_failures[a];
        } else {
          kept[a].push_back({is_private ? kPrvFile : kPubFile, uid, name, key});
        }
      }
    });
  }
  // A copier: copies of the readers' root keys under new names, read back,
  // and every third one deleted again.
  threads.emplace_back([&] {
    for (int i = 0; i < kCopies; ++i) {
      const ReaderKeys& k = readers_[i % kReaders];
      const std::string name = "copy_" + std::to_string(i);
      uint8_t key[32];
      uint32_t len = sizeof key;
      if (copy_private_key(k.uid.c_str(), "srk", name.c_str()) != 0 ||
          get_key(reinterpret_cast<const unsigned char*>(k.uid.c_str()), name.c_str(), key, &len) !=
              0 ||
          len != 32 || std::memcmp(key, k.root.data(), 32) != 0) {
        ++writer_failures[kAdders];
        continue;
      }
      if (i % 3 == 2) {
        if (delete_key_by_key_type(k.uid.c_str(), name.c_str()) != 0) ++writer_failures[kAdders];
      } else {
        kept[kAdders].push_back({kPrvFile, k.uid, name, hex(k.root)});
      }
    }
  });
  for (auto& t : threads) t.join();

  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(kReaderRounds, good[r]);
  }
  for (int w = 0; w <= kAdders; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(0, writer_failures[w]);
    expected.insert(kept[w].begin(), kept[w].end());
  }
  EXPECT_EQ(adds_done.load(), g_waits.load()) << "each add waits once";

  std::multiset<Record> records;
  std::vector<std::string> handles;
  collect(kPrvFile, records, handles);
  collect(kPubFile, records, handles);
  EXPECT_EQ(expected, records);
  std::set<std::string> unique(handles.begin(), handles.end());
  EXPECT_EQ(handles.size(), unique.size()) << "a handle was handed out twice";
}

}  // namespace
