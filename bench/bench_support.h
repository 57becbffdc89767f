// What the parts of the benchmark program share: the comparisons that make
// up the summary table, the P-256 keys and messages the benchmarks work
// with, and the key store directories they run in.
#ifndef VELQUORA_BENCH_SUPPORT_H
#define VELQUORA_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ecc.h"

namespace bench {

// The message the signature rows sign: the library's call, its floor and the
// PKCS#11 modules all sign these 64 bytes.
inline constexpr std::size_t kSignedMessageLen = 64;
inline constexpr uint8_t kSignedMessage[kSignedMessageLen] = {0x6d, 0x65, 0x73, 0x73, 0x61,
                                                              0x67, 0x65, 1,    2,    3};

[[noreturn]] void die(const char* what);

// ---- Paired benchmarks and the summary table -----------------------------------

// One row of the summary table, measured by one paired benchmark named `id`:
// every iteration times a batch of `batch` calls of our operation and a batch
// of its floor (or of a peer doing the same work) back to back, alternating
// which goes first, so that both meet the same state of a shared, noisy
// machine. The benchmark reports our time per call as counter "ours", the
// floor's as "floor", and their ratio; its own time is that of both batches. `goal` is the highest
// ratio the operation may reach, 0 where there is none (a peer shown for information). `bytes`,
// when not 0, is the message length: both sides are then also shown in MB/s.
struct Comparison {
  std::string section;
  std::string operation;
  std::string floor_label;
  double goal;
  std::size_t bytes;
  std::string id;
};

// What one paired benchmark runs; made afresh by its factory at the start of
// every run (repetition), in the benchmark's own thread. Each callable returns
// false on failure. `before` and `after` run untimed around each call of
// `ours` (for instance to delete what it adds), `floor_before` and
// `floor_after` around each call of `floor`.
struct Pair {
  std::function<bool()> ours;
  std::function<bool()> floor;
  std::function<bool()> before;
  std::function<bool()> after;
  int batch = 1;
  std::function<bool()> floor_before{};
  std::function<bool()> floor_after{};
};

// `min_time`, when given, overrides --benchmark_min_time for this row: the
// slowest rows need more than a few iterations per repetition. `iterations`,
// when given, fixes the iterations of a repetition instead, for rows whose
// one call takes seconds.
void add_pair(Comparison row, std::function<Pair()> make, double min_time = 0);

// As add_pair, for a factory that may find its row cannot run (a peer that is
// not installed, a set-up call that fails): it returns why instead of a Pair,
// and the row is skipped with that message.
using PairOrSkip = std::variant<Pair, std::string>;
void add_pair_or_skip(Comparison row, std::function<PairOrSkip()> make, double min_time = 0,
                      int iterations = 0);
const std::vector<Comparison>& comparisons();

// One row of the throughput table: the benchmark named `id` (Google
// Benchmark's full name, "/real_time/threads:<n>" included), run from
// `threads` threads at once and reporting the calls of all of them as items
// processed. The summary shows its calls per second and how that compares
// with the row of the same operation from one thread; `goal`, when not 0,
// is the least that ratio may be.
struct RateRow {
  std::string section;
  std::string operation;
  int threads;
  std::string id;
  double goal = 0;
};
void add_rate_row(RateRow row);
const std::vector<RateRow>& rate_rows();

// ---- Keys and inputs -------------------------------------------------------------

struct P256Pair {
  uint8_t priv[ECC_P256_BYTES];
  uint8_t pub_uncompressed[ECC_P256_UNCOMPRESSED_BYTES];
  uint8_t pub_compressed[ECC_P256_COMPRESSED_BYTES];
};

// Two fixed key pairs made with OpenSSL at the first call: `a` is the
// benchmark uid's ECDSA and ECDH key, `b` the peer.
const P256Pair& pair_a();
const P256Pair& pair_b();

std::string to_hex(const uint8_t* bytes, std::size_t n);

// The uid whose keys the driver benchmarks load.
inline constexpr char kBenchUid[] = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// ---- Key stores ----------------------------------------------------------------

// Record sizes of the key store benchmarks: records per key file.
inline constexpr int kStoreSizes[] = {10, 100, 1000, 10000};

// uid and key text of record `i` (1 = first) of the scaling stores. Every
// record of the private key file is an "srk" record of its own uid; the
// public key file holds an "ECDSA_DS_PuK" record for each of the same uids.
std::string store_uid(int i);
std::string store_key_hex(int i);
inline constexpr char kStoreKeyName[] = "srk";
inline constexpr char kStoreMetadata[] = "provisioned";

// Writes the two key files of a store with `records` records each, as a
// provisioning tool would (one record a line), into `dir`. With
// `driver_records`, the driver store's records follow the others.
void write_store(const std::string& dir, int records, bool driver_records = false);

// The directory all benchmark stores live in: a fresh directory below
// $TMPDIR (or /tmp), removed at exit.
const std::string& work_dir();

// Makes the store with `records` records per file the current directory,
// writing it on first use. The library works in the current directory.
void enter_store(int records);

// Makes the driver's store the current directory: the benchmark uid's
// "srk", "ecdsa_prv" and "ecdh_prv" in the private key file and its
// "ECDSA_DS_PuK" in the public key file.
void enter_driver_store();

// The driver's store directory, written on first use.
const std::string& driver_store_dir();

// Puts a counting stand-in into the sleep entry of the store's table of
// system calls, so that the persistent adder's fixed 5-second wait returns at
// once and the rest of its cost can be timed. main() calls it first.
void skip_store_waits();

// The store's waits skipped since then, and the seconds they asked for.
unsigned long sleep_calls();
unsigned long slept_seconds_requested();

}  // namespace bench

#endif  // VELQUORA_BENCH_SUPPORT_H
