/*
 * Runs and registers the paired benchmarks, and builds the P-256 keys and key-file directories
 * they work on. Registering a row hands Google Benchmark a factory and keeps the row for the
 * summary; at run time run_pair calls the factory, times both sides in alternating order and
 * publishes times per call and their ratio as counters. Row lists, keys and directories are
 * function-local statics built on first use, so static initialisers elsewhere can register rows in
 * whatever order they run. Entering a store changes the current directory of the whole process,
 * which is where the library looks for its key files.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ecc/openssl_owners.h"
#include "key_driver/store/system_calls.h"

namespace bench {

void die(const char* what) {
  std::fprintf(stderr, "velquora_bench: %s failed\n", what);
  std::exit(1);
}

// ---- Paired benchmarks and the summary table -----------------------------------

namespace {

// Built at the first call, because rows are added while other files' static objects are still
// being initialised and a plain global might not exist yet.
std::vector<Comparison>& rows() {
  static std::vector<Comparison> all;
  return all;
}

using Clock = std::chrono::steady_clock;

// Seconds taken by `batch` calls of `fn`, with `before` and `after` (when
// given) untimed around each; negative on failure.
double time_batch(const std::function<bool()>& fn, const std::function<bool()>& before,
                  const std::function<bool()>& after, int batch) {
  // Without hooks the clock is read twice for the whole batch, so a batch of 100 carries two reads
  // and not 200. That matters for calls short enough to be comparable with a clock read.
  if (!before && !after) {
    bool ok = true;
    const auto start = Clock::now();
    // fn() stands left of && so that each call still runs after a failure; one failure is enough
    // to make the batch return -1.
    for (int i = 0; i < batch; ++i) ok = fn() && ok;
    const auto spent = Clock::now() - start;
    return ok ? std::chrono::duration<double>(spent).count() : -1;
  }
  // With hooks each call is timed alone and the spans are added up. The braces matter: a duration
  // declared without an initialiser holds an indeterminate value.
  Clock::duration spent{};
  for (int i = 0; i < batch; ++i) {
    if (before && !before()) return -1;
    const auto start = Clock::now();
    const bool ok = fn();
    spent += Clock::now() - start;
    // `after` runs only when the call succeeded, and its own failure fails the batch too.
    if (!ok || (after && !after())) return -1;
  }
  return std::chrono::duration<double>(spent).count();
}

// Body of each paired benchmark. The factory is called here and not at registration, so a row that
// is filtered out costs no set-up, and the set-up stays outside the measured time.
void run_pair(benchmark::State& state, const std::function<PairOrSkip()>& make) {
  const PairOrSkip made = make();
  if (const std::string* skip = std::get_if<std::string>(&made)) {
    state.SkipWithError(skip->c_str());
    return;
  }
  const Pair& pair = std::get<Pair>(made);
  double ours = 0;
  double floor = 0;
  // Flipped after each iteration: ours goes first in iterations 1, 3, 5 and the floor in 2, 4, 6,
  // so neither side gains steadily from caches or clock speed the other has warmed up.
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (ours_first) {
      a = time_batch(pair.ours, pair.before, pair.after, pair.batch);
      b = time_batch(pair.floor, pair.floor_before, pair.floor_after, pair.batch);
    } else {
      b = time_batch(pair.floor, pair.floor_before, pair.floor_after, pair.batch);
      a = time_batch(pair.ours, pair.before, pair.after, pair.batch);
    }
    ours_first = !ours_first;
    // time_batch signals failure with a negative time. SkipWithError does not leave the loop by
    // itself, hence the break, which also keeps the -1 out of the sums below.
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "our operation failed" : "the floor failed");
      break;
    }
    // The iteration's time is that of both batches, so that the minimum
    // time per run bounds the real time even where one side is far faster.
    state.SetIterationTime(a + b);
    ours += a;
    floor += b;
  }
  // Totals are divided, not per-iteration ratios averaged, so one disturbed iteration weighs only
  // by its time. With 1000 iterations of batch 10, 0.5 s against 0.4 s gives 50 and 40
  // microseconds a call and a ratio of 1.25. The test avoids dividing by zero when nothing was
  // measured.
  const double calls = double(state.iterations()) * pair.batch;
  if (calls > 0 && floor > 0) {
    state.counters["ours"] = ours / calls;
    state.counters["floor"] = floor / calls;
    state.counters["ratio"] = ours / floor;
  }
}

}  // namespace

void add_pair_or_skip(Comparison row, std::function<PairOrSkip()> make, double min_time,
                      int iterations) {
  // UseManualTime makes the library count what SetIterationTime reports instead of its own clock,
  // which would include the untimed hooks.
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(row.id.c_str(), run_pair, std::move(make))
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
  // Zero leaves the library's default for either setting. Pass at most one of them: Google
  // Benchmark does not accept a minimum time together with a fixed iteration count.
  if (min_time > 0) b->MinTime(min_time);
  if (iterations > 0) b->Iterations(iterations);
  // Moved last, since row.id is still read by the registration above.
  rows().push_back(std::move(row));
}

void add_pair(Comparison row, std::function<Pair()> make, double min_time) {
  add_pair_or_skip(
      std::move(row), [make = std::move(make)]() -> PairOrSkip { return make(); }, min_time);
}

const std::vector<Comparison>& comparisons() { return rows(); }

namespace {

std::vector<RateRow>& rates() {
  static std::vector<RateRow> all;
  return all;
}

}  // namespace

void add_rate_row(RateRow row) { rates().push_back(std::move(row)); }

const std::vector<RateRow>& rate_rows() { return rates(); }

// ---- Keys and inputs -------------------------------------------------------------

namespace {

P256Pair make_pair() {
  P256Pair k{};
  const velquora::openssl::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) die("EVP_PKEY_Q_keygen");
  BIGNUM* got = nullptr;
  const bool have_d = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &got) == 1;
  // OpenSSL allocates the number because `got` was null; the owner takes it before the result is
  // checked, so it is released on each path that returns.
  const velquora::openssl::SecretBn d(got);
  std::size_t len = 0;
  // BN_bn2binpad pads on the left, so a scalar with leading zero bytes still fills all 32. The
  // length test insists on the 65-byte uncompressed point, which the indices below rely on.
  if (!have_d || BN_bn2binpad(d.get(), k.priv, sizeof k.priv) < 0 ||
      !EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, k.pub_uncompressed,
                                       sizeof k.pub_uncompressed, &len) ||
      len != sizeof k.pub_uncompressed) {
    die("reading a P-256 key pair");
  }
  // Byte 64 is the last byte of Y, and its lowest bit is Y's parity: 0x36 gives tag 0x02, 0x37
  // gives 0x03. X follows the tag unchanged.
  k.pub_compressed[0] = static_cast<uint8_t>(0x02 | (k.pub_uncompressed[64] & 1));
  std::memcpy(k.pub_compressed + 1, k.pub_uncompressed + 1, ECC_P256_BYTES);
  return k;
}

}  // namespace

const P256Pair& pair_a() {
  static const P256Pair pair = make_pair();
  return pair;
}

const P256Pair& pair_b() {
  static const P256Pair pair = make_pair();
  return pair;
}

std::string to_hex(const uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// ---- Key stores ----------------------------------------------------------------

namespace {

// Filler text from a xorshift generator: the same seed yields the same digits, so a record's key
// can be recomputed from its number. Each round adds eight digits, so 64 characters take eight
// rounds, and resize trims any excess.
std::string hex_of_length(uint32_t seed, std::size_t chars) {
  std::string out;
  uint32_t x = seed * 2654435761u + 12345u;
  while (out.size() < chars) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    char word[9];
    std::snprintf(word, sizeof word, "%08x", x);
    out += word;
  }
  out.resize(chars);
  return out;
}

std::string record(const std::string& uid, const char* key_name, long handle,
                   const std::string& key, const char* metadata) {
  // Values are inserted without XML escaping, so they must contain no markup characters. A null
  // `metadata` leaves the element out altogether.
  std::string r = "  <key_content><uid>" + uid + "</uid><key_name>" + key_name +
                  "</key_name><handle>" + std::to_string(handle) + "</handle><key>" + key +
                  "</key>";
  if (metadata != nullptr) r += std::string("<metadata>") + metadata + "</metadata>";
  return r + "</key_content>\n";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream in a failed state, so this one test covers opening,
  // writing and flushing.
  if (!out.flush()) die(("writing " + path).c_str());
}

constexpr char kHead[] = "<?xml version=\"1.0\"?>\n<keys>\n";
constexpr char kTail[] = "</keys>\n";

void enter(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) die(("entering " + dir).c_str());
}

}  // namespace

std::string store_uid(int i) {
  char uid[33];
  // 8 + 24 digits and the terminator fill the 33 bytes exactly; record 1 becomes "000a11ce", 23
  // zeros and a 1.
  std::snprintf(uid, sizeof uid, "%08x%024x", 0xa11ceu, static_cast<unsigned>(i));
  return uid;
}

std::string store_key_hex(int i) { return hex_of_length(static_cast<uint32_t>(i), 64); }

namespace {

// The benchmark uid's records, with handles from `first_handle` on.
std::string driver_private_records(long first_handle) {
  const P256Pair& a = pair_a();
  return record(kBenchUid, "srk", first_handle, hex_of_length(7, 64), nullptr) +
         record(kBenchUid, "ecdsa_prv", first_handle + 1, to_hex(a.priv, 32), nullptr) +
         record(kBenchUid, "ecdh_prv", first_handle + 2, to_hex(a.priv, 32), nullptr);
}
std::string driver_public_records(long first_handle) {
  // The + 1 skips the point's tag byte, leaving X || Y as 128 digits.
  return record(kBenchUid, "ECDSA_DS_PuK", first_handle, to_hex(pair_a().pub_uncompressed + 1, 64),
                nullptr);
}

}  // namespace

void write_store(const std::string& dir, int records, bool driver_records) {
  std::filesystem::create_directories(dir);
  std::string prv = kHead;
  std::string pub = kHead;
  for (int i = 1; i <= records; ++i) {
    // Handles stay unique across both files. With 10 records the private file uses 1 to 10 and the
    // public one 11 to 20; driver records then take 21 to 23 and 24.
    prv += record(store_uid(i), kStoreKeyName, i, store_key_hex(i), kStoreMetadata);
    pub += record(store_uid(i), "ECDSA_DS_PuK", records + i,
                  hex_of_length(static_cast<uint32_t>(records + i), 128), nullptr);
  }
  if (driver_records) {
    prv += driver_private_records(2L * records + 1);
    pub += driver_public_records(2L * records + 4);
  }
  write_file(dir + "/key_contents_prv.xml", prv + kTail);
  // Kept 0600, as a store keeps it: the library saves no private key into a
  // file others can read.
  std::filesystem::permissions(dir + "/key_contents_prv.xml",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  write_file(dir + "/key_contents_pub.xml", pub + kTail);
}

const std::string& work_dir() {
  // Never destroyed: the exit handler that removes the directory runs after
  // static objects are gone.
  static const std::string* const dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    auto* path = new std::string(std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                                 "/velquora-bench-XXXXXX");
    if (mkdtemp(path->data()) == nullptr) die("mkdtemp");
    return path;
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        // The error_code overload keeps a failed removal from
                                        // throwing inside an exit handler.
                                        std::filesystem::remove_all(*dir, ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return *dir;
}

void enter_store(int records) {
  static std::set<int> written;
  const std::string dir = work_dir() + "/store-" + std::to_string(records);
  // insert reports true only for a size not seen before, so each store is written once per
  // process.
  if (written.insert(records).second) write_store(dir, records);
  enter(dir);
}

const std::string& driver_store_dir() {
  static const std::string dir = [] {
    const std::string d = work_dir() + "/driver";
    write_store(d, 0, true);
    return d;
  }();
  return dir;
}

void enter_driver_store() { enter(driver_store_dir()); }

// ---- The store's wait -----------------------------------------------------------

namespace {

std::atomic<unsigned long> sleeps{0};
std::atomic<unsigned long> seconds_requested{0};

unsigned counted_sleep(unsigned seconds) {
  sleeps.fetch_add(1, std::memory_order_relaxed);
  seconds_requested.fetch_add(seconds, std::memory_order_relaxed);
  // Zero is sleep's answer for a wait that ran its full time, so the caller has no remainder to
  // wait for.
  return 0;
}

}  // namespace

void skip_store_waits() { velquora::sys::calls().sleep = counted_sleep; }

unsigned long sleep_calls() { return sleeps.load(); }

unsigned long slept_seconds_requested() { return seconds_requested.load(); }

}  // namespace bench
