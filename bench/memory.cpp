// Memory of each operation, measured in processes of their own.
//
// For every operation and store size, a fresh process (this executable,
// started again with --memory_child) enters a copy of the store, opens a
// context for the benchmark uid and loads its keys, performs the operation
// once to warm up, then once more with the counting allocator on, and reports
// its peak resident size (VmHWM) and what was allocated during the counted
// call.
#include "memory.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_context.h"
#include "bench_support.h"
#include "interpose.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

// Runs each operation of one table in a freshly spawned copy of this executable and prints the
// results side by side. memory_report writes a master store per size, gives each operation its own
// copy and calls measure_in_child, which passes the operation's index on the command line and
// reads the child's report through a pipe. In the child, memory_child looks the index up in the
// same table, enters the store directory, loads the keys and calls the operation twice, counting
// only the second call. The two sides share nothing but argv, the exit status and the "memory:"
// line, so their formats must change together.
extern char** environ;

namespace bench {
namespace {

// memory_report's headings and its r[0] and r[1] assume exactly these two sizes in this order.
constexpr int kRecordCounts[] = {10, 10000};

struct Child {
  int records;
  DriverContext ctx;
  std::vector<uint8_t> message;
  // Shared output buffer; the verify operation's `prepare` leaves here the signature that its
  // `call` then checks.
  uint8_t out[64];
  std::string last_uid;
  int round = 0;  // calls made so far

  // Runs in every child before the operation, so each row's peak resident size includes these four
  // keys; the baseline row shows that cost alone.
  explicit Child(int n) : records(n), out{}, last_uid(store_uid(n)) {
    static const char kSessionKey[32] = {1};
    if (set_srk_as_hmac_root_signing_key(ctx.buf(), false) != KeyLibrary_OK ||
        set_ecdsa_signing_key(ctx.buf(), false) != KeyLibrary_OK ||
        set_ecdsa_verification_key(ctx.buf(), false) != KeyLibrary_OK ||
        set_hmac_session_key(ctx.buf(), kSessionKey, 32) != KeyLibrary_OK) {
      die("loading the context's keys");
    }
  }
};

// One operation: `prepare` runs before each call uncounted, `call` is the
// call measured.
struct Operation {
  const char* name;
  std::function<void(Child&)> prepare;
  std::function<bool(Child&)> call;
};

bool hmac_of(Child& c, std::size_t n) {
  // The warm-up call fills the buffer and the counted call finds it at the right size, so the
  // message's own allocation stays out of the heap count.
  if (c.message.size() != n) c.message.assign(n, 0x5a);
  return gen_session_sha256_hmac(c.ctx.buf(), c.message.data(), uint32_t(n), c.out) ==
         KeyLibrary_OK;
}

const uint8_t kMessage64[64] = {3, 1, 4, 1, 5, 9, 2, 6};

void nothing(Child&) {}

// Runs before both the warm-up and the counted call, so re_add_last finds the record gone each
// time. `prepare` cannot report failure, hence the dropped result.
void delete_last(Child& c) { (void)delete_key_by_key_type(c.last_uid.c_str(), kStoreKeyName); }

// The hex key is built inside the measured call, so whatever that string allocates is part of the
// count.
bool re_add_last(Child& c) {
  return add_nonvolatile_based_key(c.last_uid.c_str(), kStoreKeyName,
                                   store_key_hex(c.records).c_str(), kStoreMetadata, true,
                                   false) == 0;
}

// A position in this table is the index passed to the child. The list is built on first use, which
// in the child comes before counting starts.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"open a context and load 4 keys (baseline)", nothing, [](Child&) { return true; }},
      {"floor: xmlReadFile + xmlFreeDoc, both files", nothing,
       [](Child&) {
         bool ok = true;
         for (const char* file : {"key_contents_prv.xml", "key_contents_pub.xml"}) {
           xmlDoc* doc = xmlReadFile(file, nullptr, 0);
           ok = ok && doc != nullptr;
           // xmlFreeDoc accepts null, so a failed parse needs no branch, and the second file is
           // parsed even when the first fails.
           xmlFreeDoc(doc);
         }
         return ok;
       }},
      {"gen_session_sha256_hmac, 1 KiB", nothing, [](Child& c) { return hmac_of(c, 1024); }},
      {"gen_session_sha256_hmac, 1 MiB", nothing, [](Child& c) { return hmac_of(c, 1024 * 1024); }},
      {"get_key, last record", nothing,
       [](Child& c) {
         uint32_t len = 32;
         return get_key(reinterpret_cast<const unsigned char*>(c.last_uid.c_str()), kStoreKeyName,
                        c.out, &len) == 0;
       }},
      {"get_key_handle, last record", nothing,
       [](Child& c) {
         char handle[16];
         return get_key_handle(c.last_uid.c_str(), kStoreKeyName, nullptr, 0, handle,
                               sizeof handle) == 0;
       }},
      {"contains_key, last record", nothing,
       [](Child& c) { return contains_key(c.last_uid.c_str(), kStoreKeyName); }},
      {"generate_ecdsa_signature, 64 B", nothing,
       [](Child& c) {
         return generate_ecdsa_signature(c.ctx.buf(), kMessage64, 64, c.out) == KeyLibrary_OK;
       }},
      {"verify_ecdsa_signature, 64 B",
       [](Child& c) { (void)generate_ecdsa_signature(c.ctx.buf(), kMessage64, 64, c.out); },
       [](Child& c) {
         bool verified = false;
         return verify_ecdsa_signature(c.ctx.buf(), kMessage64, 64, c.out, &verified) ==
                    KeyLibrary_OK &&
                verified;
       }},
      {"derive_ecdh_session_key, forced", nothing,
       [](Child& c) {
         static const uint8_t kCounter[6] = {0, 0, 0, 1, 2, 3};
         // The + 1 skips the 0x04 byte that opens an uncompressed point, leaving X || Y.
         return derive_ecdh_session_key(c.ctx.buf(), pair_b().pub_uncompressed + 1, kCounter,
                                        sizeof kCounter, true) == KeyLibrary_OK;
       }},
      {"add_volatile_key (+ delete by handle)", nothing,
       [](Child&) {
         char handle[16];
         // Deleting the key again lets the counted call start without the warm-up call's key.
         return add_volatile_key("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                 handle, sizeof handle) == 0 &&
                delete_key_by_handle(handle) == 0;
       }},
      // The warm-up call deletes the last record, the counted one the record
      // before it.
      {"delete_key_by_key_type, last record", nothing,
       [](Child& c) {
         // With 10 records, the warm-up call has round 0 and deletes store_uid(10); the counted
         // call has round 1 and deletes store_uid(9).
         const std::string uid = store_uid(c.records - c.round);
         return delete_key_by_key_type(uid.c_str(), kStoreKeyName) == 0;
       }},
      {"add_nonvolatile_based_key (no wait)", delete_last, re_add_last},
  };
  return ops;
}

// VmHWM is a high-water mark over the whole life of the process, so it also covers start-up, key
// loading and the warm-up call. Returns 0 when the line is absent.
uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The numbers mean something only when `ok` is true; otherwise the table prints "failed".
struct Measured {
  bool ok = false;
  uint64_t rss_kib = 0;
  heap::Counts heap;
};

std::string self_path() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("reading /proc/self/exe");
  return path.string();
}

// Runs operation `index` in a child process inside `dir`.
Measured measure_in_child(std::size_t index, int records, const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string exe = self_path();
  const std::string op = std::to_string(index);
  const std::string n = std::to_string(records);
  // argv borrows the buffers of these strings, so they must outlive the posix_spawn call.
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--memory_child"),
                             const_cast<char*>(op.c_str()),  const_cast<char*>(n.c_str()),
                             const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading: the pipe reports end of file only once
  // every write end is closed.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Draining the pipe comes before waitpid; the other way round, a child that filled the pipe
  // would block while the parent waited for it.
  for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Measured m;
  // The report is the child's last line; anything before it is the
  // library's own output.
  const std::size_t start = out.rfind("memory:");
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. A signal, a
  // non-zero status or a missing report all leave `ok` false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || start == std::string::npos) return m;
  unsigned long long v[5];
  if (std::sscanf(out.c_str() + start, "memory: %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                  &v[3], &v[4]) != 5) {
    return m;
  }
  m.ok = true;
  m.rss_kib = v[0];
  // Filled by position, so the order of the fields in Counts must match the order memory_child
  // prints.
  m.heap = heap::Counts{v[1], v[2], v[3], v[4]};
  return m;
}

std::string thousands(uint64_t v) {
  const std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: for 10000 that is i = 2, with 3
    // left, giving "10,000". The i > 0 test keeps 100 from becoming ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// 2048 bytes in 3 allocations reads "2,048 (3)".
std::string heap_cell(const Measured& m, bool ours) {
  if (!m.ok) return "failed";
  if (!heap::available()) return "n/a";
  const uint64_t bytes = ours ? m.heap.ours_bytes : m.heap.bytes;
  const uint64_t calls = ours ? m.heap.ours_calls : m.heap.calls;
  return thousands(bytes) + " (" + thousands(calls) + ")";
}

}  // namespace

// Exit status 2 means unusable arguments or directory, 1 a failed operation.
int memory_child(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::size_t index = std::strtoul(argv[2], nullptr, 10);
  const int records = std::atoi(argv[3]);
  // The directory is entered before Child is constructed, because the keys are loaded from the
  // store there and the operations use relative file names.
  if (index >= operations().size() || chdir(argv[4]) != 0) return 2;
  const Operation& op = operations()[index];
  Child child(records);
  op.prepare(child);
  if (!op.call(child)) return 1;
  // Must come between the two calls, since delete_key_by_key_type picks its record by this number.
  ++child.round;
  op.prepare(child);
  heap::start();
  const bool ok = op.call(child);
  // Counting stops before the report is made, so reading /proc and printing are not included.
  const heap::Counts counts = heap::stop();
  if (!ok) return 1;
  std::printf("memory: %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
              peak_rss_kib(), counts.bytes, counts.calls, counts.ours_bytes, counts.ours_calls);
  return 0;
}

int memory_report() {
  // Indexed by operation, then by store size; the sizes are the outer loop below, so each
  // push_back lands in the order of kRecordCounts.
  std::vector<std::vector<Measured>> results(operations().size());
  for (const int records : kRecordCounts) {
    const std::string master = work_dir() + "/memory-" + std::to_string(records);
    write_store(master, records, true);
    for (std::size_t i = 0; i < operations().size(); ++i) {
      // Each process gets a store of its own: the writers change theirs.
      const std::string dir = master + "-" + std::to_string(i);
      std::filesystem::create_directories(dir);
      for (const char* file : {"key_contents_prv.xml", "key_contents_pub.xml"}) {
        std::filesystem::copy_file(master + "/" + file, dir + "/" + file,
                                   std::filesystem::copy_options::overwrite_existing);
      }
      results[i].push_back(measure_in_child(i, records, dir));
      // Removing the copy at once keeps no more than one beside the masters.
      std::filesystem::remove_all(dir);
    }
  }

  std::printf(
      "\nMemory: a process of its own per operation (peak RSS, VmHWM), and the heap\n"
      "allocated during one call after a warm-up call: bytes (allocations) asked for by\n"
      "anyone, and by libvelquora's own code. Stores of 10 and 10,000 records per file.\n");
  if (!heap::available()) std::printf("(heap counts need a build without sanitizers)\n");
  std::printf("\n%-44s %11s %11s  %20s %20s  %12s %12s\n", "operation", "RSS KiB 10", "RSS 10,000",
              "heap, all: 10", "heap, all: 10,000", "ours: 10", "ours: 10,000");
  for (std::size_t i = 0; i < operations().size(); ++i) {
    const std::vector<Measured>& r = results[i];
    // The temporary strings behind these c_str() pointers live until the printf call ends.
    std::printf("%-44s %11s %11s  %20s %20s  %12s %12s\n", operations()[i].name,
                r[0].ok ? thousands(r[0].rss_kib).c_str() : "failed",
                r[1].ok ? thousands(r[1].rss_kib).c_str() : "failed",
                heap_cell(r[0], false).c_str(), heap_cell(r[1], false).c_str(),
                heap_cell(r[0], true).c_str(), heap_cell(r[1], true).c_str());
  }
  return 0;
}

}  // namespace bench
