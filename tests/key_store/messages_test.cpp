// The library's diagnostic lines through a client's handler: the same lines
// that would reach standard output, one call a line without its newline,
// from the thread that made them; a null handler puts them back on
// standard output.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "velquora_key_management_utils.h"
#include "velquora_messages.h"

namespace {

using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::stdout_of;

// One call of the handler. The text is copied into a string, so the test doesn't depend on how
// long the library's pointer stays valid, and the thread id is taken inside the call.
struct Seen {
  std::string line;
  pthread_t thread;
};

// Guards the list below and also the counter that collect increments, since several threads can
// call the handler at once.
std::mutex seen_mutex;
std::vector<Seen> seen;

// The user pointer must point to an int that outlives the handler's registration. The increment
// happens under the same lock as the push, so a plain int is enough.
void collect(const char* line, void* user) {
  const std::lock_guard<std::mutex> held(seen_mutex);
  seen.push_back({line, pthread_self()});
  ++*static_cast<int*>(user);
}

// Swapping leaves the shared list empty, so each case of the table starts from zero lines.
std::vector<Seen> take_seen() {
  const std::lock_guard<std::mutex> held(seen_mutex);
  std::vector<Seen> out;
  out.swap(seen);
  return out;
}

class MessagesTest : public velquora_test::KeyFileTest {
 protected:
  void TearDown() override {
    // The handler goes first: its user pointer refers to a local of the test body, which has ended
    // by now. The list is emptied next because it is global and would carry lines into the
    // following test.
    velquora_set_message_handler(nullptr, nullptr);
    (void)take_seen();
    KeyFileTest::TearDown();
  }
};

TEST_F(MessagesTest, EachLineReachesTheHandlerWholeAndNothingReachesStandardOutput) {
  // Only the private key file is written, which is why the first case expects a complaint about
  // key_contents_pub.xml.
  write_file(kPrvFile, key_file(""));
  const std::string long_uid(1000, 'u');  // a line far longer than any buffer of a line
  char hex_key[200];
  uint32_t len = sizeof hex_key;
  char handle[4];
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> lines;  // as documented for the call
  };
  const Case cases[] = {
      {"get_key on a store without the public key file",
       [&] {
         uint8_t key[32];
         uint32_t key_len = sizeof key;
         (void)get_key(reinterpret_cast<const unsigned char*>(kUid), "srk", key, &key_len);
       },
       {"[get_key] error: could not parse file key_contents_pub.xml",
        "[get_key] error: can't find key"}},
      {"a line printed without a newline",
       [] { (void)contains_csk(nullptr); },
       {"[key_driver.contains_csk] ERROR input uid is NULL"}},
      {"a line longer than 256 characters",
       [&] { (void)export_prv_key_in_clear_as_hex(long_uid.c_str(), "srk", hex_key, &len); },
       {"[export_prv_key_in_clear_as_hex] error: no key with found with  uid=" + long_uid +
        "; key name=srk"}},
      {"a buffer too small for a handle",
       [&] { (void)add_volatile_key("00", handle, 0); },
       {"error: size of output buffer for handle is not large enough",
        "[add_volatile_key] error: could not get new key handle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    velquora_set_message_handler(collect, &calls);
    const std::string out = stdout_of(c.call);
    // The handler is removed before the checks, so that the second run of the same call below
    // prints to standard output.
    velquora_set_message_handler(nullptr, nullptr);
    EXPECT_EQ("", out);
    const std::vector<Seen> got = take_seen();
    std::vector<std::string> lines;
    for (const Seen& s : got) {
      lines.push_back(s.line);
      // The handler runs synchronously on the thread that made the call, here the test's own.
      EXPECT_TRUE(pthread_equal(pthread_self(), s.thread));
    }
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(static_cast<int>(c.lines.size()), calls) << "the user pointer reaches every call";

    // Without a handler the same lines are on standard output, as always.
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    // The loop ended every line with a newline, but this call prints none, so the last character
    // is taken off again. The handler receives the same text either way.
    if (std::string(c.name) == "a line printed without a newline") expected.pop_back();
    EXPECT_EQ(expected, stdout_of(c.call));
  }
}

TEST_F(MessagesTest, LinesComeFromTheThreadThatMadeThem) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  int calls = 0;
  velquora_set_message_handler(collect, &calls);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<pthread_t> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      ids[t] = pthread_self();
      const std::string uid = "thread" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        char hex_key[8];
        uint32_t len = sizeof hex_key;
        (void)export_prv_key_in_clear_as_hex(uid.c_str(), "srk", hex_key, &len);
      }
    });
  }
  // Joining first means that all lines are in the list and no thread is still printing when the
  // handler is removed.
  for (auto& t : threads) t.join();
  velquora_set_message_handler(nullptr, nullptr);
  const std::vector<Seen> got = take_seen();
  // Neither file holds a record, so each lookup fails with one line: 4 threads times 25 calls
  // gives 100.
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), got.size());
  for (const Seen& s : got) {
    // Lines of different threads may interleave, so the sender is found by its id, not by
    // position. A line recorded on the thread with index 2 must then name uid=thread2.
    int from = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (pthread_equal(ids[t], s.thread)) from = t;
    }
    ASSERT_NE(-1, from) << s.line;
    EXPECT_EQ("[export_prv_key_in_clear_as_hex] error: no key with found with  uid=thread" +
                  std::to_string(from) + "; key name=srk",
              s.line);
  }
}

}  // namespace
