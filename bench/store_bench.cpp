// The key store's operations on stores of 10 to 10,000 records per key file,
// against their floor: the bare libxml2 parse (xmlReadFile + xmlFreeDoc) of
// each file the operation must read, and for the writers the bare save
// (xmlSaveFile) of the file they change. A second floor for the writers
// saves the way the store must, crash-safe: a temporary file written,
// synced, renamed over the file, and the directory synced.
//
// The persistent adder's 5-second wait is skipped through the store's table
// of system calls (bench::skip_store_waits).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench_support.h"
#include "velquora_key_management_utils.h"

namespace {

constexpr char kPrv[] = "key_contents_prv.xml";
constexpr char kPub[] = "key_contents_pub.xml";
// Where the save floors write, beside the key files.
constexpr char kScratch[] = "floor_save.xml";
constexpr char kScratchTemp[] = ".floor_save.xml.tmp";

const unsigned char* as_uid(const std::string& uid) {
  return reinterpret_cast<const unsigned char*>(uid.c_str());
}

// ---- Floors ------------------------------------------------------------------

xmlDoc* bare_parse(const char* file) { return xmlReadFile(file, nullptr, 0); }

bool parse_and_free(const char* file) {
  xmlDoc* doc = bare_parse(file);
  xmlFreeDoc(doc);
  return doc != nullptr;
}

bool bare_save(xmlDoc* doc) { return xmlSaveFile(kScratch, doc) >= 0; }

void sync_current_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// The least a crash-safe save does: write a temporary file, sync it, rename
// it over the file, sync the directory.
bool crash_safe_save(xmlDoc* doc) {
  const int fd = open(kScratchTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  xmlOutputBuffer* out = fd >= 0 ? xmlOutputBufferCreateFd(fd, nullptr) : nullptr;
  // xmlSaveFileTo closes the output buffer but leaves the descriptor open.
  const bool saved = out != nullptr && xmlSaveFileTo(out, doc, nullptr) >= 0;
  const bool synced = saved && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || rename(kScratchTemp, kScratch) != 0) return false;
  sync_current_directory();
  return true;
}

// Parses the private key file (and the public one too when `both`), then
// saves the private one's tree.
bool parse_then_save(bool both, bool (*save)(xmlDoc*)) {
  xmlDoc* doc = bare_parse(kPrv);
  const bool ok = doc != nullptr && (!both || parse_and_free(kPub)) && save(doc);
  xmlFreeDoc(doc);
  return ok;
}

// ---- The store's operations ----------------------------------------------------

struct StoreState {
  int records;
  std::string first_uid;
  std::string last_uid;
  std::string last_key;
  std::string volatile_key = bench::store_key_hex(0);

  explicit StoreState(int n)
      : records(n),
        first_uid(bench::store_uid(1)),
        last_uid(bench::store_uid(n)),
        last_key(bench::store_key_hex(n)) {
    bench::enter_store(n);
  }
  ~StoreState() { unlink(kScratch); }

  bool lookup(const std::string& uid) {
    uint8_t key[32];
    uint32_t len = sizeof key;
    const bool ok = get_key(as_uid(uid), bench::kStoreKeyName, key, &len) == 0;
    benchmark::DoNotOptimize(key);
    return ok;
  }
  bool handle_of_last() {
    char metadata[64];
    char handle[16];
    return get_key_handle(last_uid.c_str(), bench::kStoreKeyName, metadata, sizeof metadata, handle,
                          sizeof handle) == 0;
  }
  bool contains_last() { return contains_key(last_uid.c_str(), bench::kStoreKeyName); }
  // The new volatile record is deleted again by its handle, so that the
  // volatile key tree stays empty; the deletion finds it in the tree and
  // reads no key file.
  bool add_volatile() {
    char handle[16];
    return add_volatile_key(volatile_key.c_str(), handle, sizeof handle) == 0 &&
           delete_key_by_handle(handle) == 0;
  }
  bool delete_last() { return delete_key_by_key_type(last_uid.c_str(), bench::kStoreKeyName) == 0; }
  bool add_last() {
    return add_nonvolatile_based_key(last_uid.c_str(), bench::kStoreKeyName, last_key.c_str(),
                                     bench::kStoreMetadata, true, false) == 0;
  }
};

std::string section_of(int records) {
  const std::string n = records >= 1000 ? std::to_string(records / 1000) + "," +
                                              std::to_string(1000 + records % 1000).substr(1)
                                        : std::to_string(records);
  return "Key store, " + n + " records per file";
}

using StoreFn = std::function<bool(StoreState&)>;

// Seconds per repetition for the rows of the largest store, whose pairs take
// about 0.1 s each: enough for a dozen iterations and more.
constexpr double kSlowRowMinTime = 1.5;

void store_row(int n, const char* operation, const char* label, const std::string& id, StoreFn ours,
               StoreFn floor, StoreFn before = {}, StoreFn after = {}) {
  bench::add_pair(
      {section_of(n), operation, label, 1.25, 0, "store/" + std::to_string(n) + "/" + id},
      [=] {
        auto s = std::make_shared<StoreState>(n);
        const auto bind = [s](const StoreFn& fn) -> std::function<bool()> {
          if (!fn) return {};
          return [s, fn] { return fn(*s); };
        };
        return bench::Pair{bind(ours), bind(floor), bind(before), bind(after), 1};
      },
      n >= 10000 ? kSlowRowMinTime : 0);
}

const bool registered = [] {
  const StoreFn parse_prv = [](StoreState&) { return parse_and_free(kPrv); };
  const StoreFn parse_both = [](StoreState&) {
    return parse_and_free(kPrv) && parse_and_free(kPub);
  };
  const StoreFn delete_last = [](StoreState& s) { return s.delete_last(); };
  const StoreFn add_last = [](StoreState& s) { return s.add_last(); };
  for (const int n : bench::kStoreSizes) {
    store_row(
        n, "get_key, first record", "parse prv", "get_key_first",
        [](StoreState& s) { return s.lookup(s.first_uid); }, parse_prv);
    store_row(
        n, "get_key, last record", "parse prv", "get_key_last",
        [](StoreState& s) { return s.lookup(s.last_uid); }, parse_prv);
    store_row(
        n, "get_key_handle, last record", "parse prv + pub", "get_key_handle_last",
        [](StoreState& s) { return s.handle_of_last(); }, parse_both);
    store_row(
        n, "contains_key, last record", "parse prv", "contains_key_last",
        [](StoreState& s) { return s.contains_last(); }, parse_prv);
    store_row(
        n, "add_volatile_key (+ delete by handle)", "parse pub + prv", "add_volatile_key",
        [](StoreState& s) { return s.add_volatile(); }, parse_both);
    // The last record is deleted and added again in every iteration: one of
    // the two is timed, the other runs untimed.
    store_row(
        n, "delete_key_by_key_type, last record", "parse prv + save", "delete_key_by_key_type_last",
        delete_last, [](StoreState&) { return parse_then_save(false, bare_save); }, {}, add_last);
    store_row(
        n, "  same, against a crash-safe save", "parse prv + safe save",
        "delete_key_by_key_type_last_vs_safe_save", delete_last,
        [](StoreState&) { return parse_then_save(false, crash_safe_save); }, {}, add_last);
    store_row(
        n, "add_nonvolatile_based_key (no wait)", "parse prv + pub + save",
        "add_nonvolatile_based_key_last", add_last,
        [](StoreState&) { return parse_then_save(true, bare_save); }, delete_last);
    store_row(
        n, "  same, against a crash-safe save", "parse prv + pub + safe save",
        "add_nonvolatile_based_key_last_vs_safe_save", add_last,
        [](StoreState&) { return parse_then_save(true, crash_safe_save); }, delete_last);
  }
  return true;
}();

}  // namespace
