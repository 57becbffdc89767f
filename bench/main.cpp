// The library's benchmark program: HMAC, P-256, session keys and the key
// store, each operation next to its floor or a peer, in one run.
//
//   velquora_bench [benchmark flags] [--table_only]
//       runs the benchmarks and prints, after Google Benchmark's own table
//       (left out with --table_only), the summary: for each operation its
//       median, the median of its floor or peer (a sum where the floor is
//       made of several steps), their ratio and the goal; then the
//       throughput table of the rows run from several threads;
//   velquora_bench --memory_report
//       prints the memory table (memory.cpp).
//
// bench/run builds the release preset and runs both with repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "memory.h"

namespace {

// Keeps, per paired benchmark, our time per call, the floor's and their
// ratio: the medians over the repetitions when there were several, else the
// values of the one run. Passes the runs on to the console table unless told
// to stay quiet.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool quiet) : quiet_(quiet) {}

  struct Result {
    double ours = 0;
    double floor = 0;
    double ratio = 0;
    bool median = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        skipped_[run.run_name.function_name] = run.error_message;
        skipped_[run.run_name.str()] = run.error_message;
        continue;
      }
      const bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !is_median) continue;
      const auto value = [&run](const char* name) {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : double(it->second.value);
      };
      // The rows run from several threads share their function's name and
      // differ in the rest of the full name.
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) {
        Rate& k = rates_[run.run_name.str()];
        if (!k.median || is_median) k = Rate{double(rate->second.value), is_median};
      }
      Result& r = results_[run.run_name.function_name];
      if (r.median && !is_median) continue;
      r = Result{value("ours"), value("floor"), value("ratio"), is_median};
    }
    if (quiet_) {
      std::fputc('.', stderr);
      std::fflush(stderr);
    } else {
      ConsoleReporter::ReportRuns(runs);
    }
  }

  // Null when the benchmark did not run.
  const Result* result(const std::string& id) const {
    const auto it = results_.find(id);
    return it == results_.end() || it->second.floor <= 0 ? nullptr : &it->second;
  }

  // Calls per second of a row of the throughput table, 0 when it did not run.
  double rate(const std::string& id) const {
    const auto it = rates_.find(id);
    return it == rates_.end() ? 0 : it->second.per_second;
  }

  // Why the benchmark stopped (a peer that is missing, a failing call); null
  // when it never did.
  const std::string* skip_reason(const std::string& id) const {
    const auto it = skipped_.find(id);
    return it == skipped_.end() ? nullptr : &it->second;
  }

 private:
  struct Rate {
    double per_second = 0;
    bool median = false;
  };

  bool quiet_;
  std::map<std::string, Result> results_;
  std::map<std::string, Rate> rates_;
  std::map<std::string, std::string> skipped_;
};

std::string duration(double s) {
  char buf[32];
  if (s < 1e-6) {
    std::snprintf(buf, sizeof buf, "%.0f ns", s * 1e9);
  } else if (s < 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
  } else if (s < 1) {
    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", s);
  }
  return buf;
}

std::string throughput(std::size_t bytes, double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f MB/s", double(bytes) / s / 1e6);
  return buf;
}

// The throughput table: per row the medians of its calls per second (of all
// its threads together), the wall time per call that makes, and the rate
// against the row of the same operation from one thread.
void print_rates(const SummaryReporter& reporter) {
  std::string section;
  for (const bench::RateRow& row : bench::rate_rows()) {
    const double rate = reporter.rate(row.id);
    const std::string* skipped = rate > 0 ? nullptr : reporter.skip_reason(row.id);
    if (rate <= 0 && skipped == nullptr) continue;
    if (row.section != section) {
      section = row.section;
      std::printf("\n%-40s %7s  %12s  %10s  %s  %s\n", section.c_str(), "threads", "calls/s",
                  "wall/call", "vs 1 thread", "goal");
    }
    if (rate <= 0) {
      std::printf("  %-38s %7d  skipped: %s\n", row.operation.c_str(), row.threads,
                  skipped->c_str());
      continue;
    }
    double single = 0;
    for (const bench::RateRow& other : bench::rate_rows()) {
      if (other.threads == 1 && other.section == row.section && other.operation == row.operation) {
        single = reporter.rate(other.id);
      }
    }
    std::printf("  %-38s %7d  %12.0f  %10s", row.operation.c_str(), row.threads, rate,
                duration(1 / rate).c_str());
    if (single > 0) {
      std::printf("  %-11.2f", rate / single);
      if (row.goal > 0) {
        std::printf("  >= %.2f %s", row.goal, rate / single >= row.goal ? "met" : "MISSED");
      }
    }
    std::printf("\n");
  }
}

void print_summary(const SummaryReporter& reporter) {
  std::printf(
      "\nSummary: per call, the medians over the repetitions of our time, of the floor's\n"
      "(or the peer's) timed alongside it, and of the ratio ours / floor.\n");
  std::string section;
  for (const bench::Comparison& row : bench::comparisons()) {
    const SummaryReporter::Result* r = reporter.result(row.id);
    const std::string* skipped = r == nullptr ? reporter.skip_reason(row.id) : nullptr;
    if (r == nullptr && skipped == nullptr) continue;
    if (row.section != section) {
      section = row.section;
      std::printf("\n%-40s %10s  %-34s %10s  %6s  %s\n", section.c_str(), "ours", "floor or peer",
                  "median", "ratio", "goal");
    }
    if (r == nullptr) {
      std::printf("  %-38s %10s  %-34s %10s  skipped: %s\n", row.operation.c_str(), "-",
                  row.floor_label.c_str(), "-", skipped->c_str());
      continue;
    }
    std::string goal = "-";
    if (row.goal > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f %s", row.goal, r->ratio <= row.goal ? "met" : "MISSED");
      goal = buf;
    }
    std::printf("  %-38s %10s  %-34s %10s  %6.3f  %s", row.operation.c_str(),
                duration(r->ours).c_str(), row.floor_label.c_str(), duration(r->floor).c_str(),
                r->ratio, goal.c_str());
    if (row.bytes != 0) {
      std::printf("  (%s vs %s)", throughput(row.bytes, r->ours).c_str(),
                  throughput(row.bytes, r->floor).c_str());
    }
    std::printf("\n");
  }
  print_rates(reporter);
  std::printf("\nadd_nonvolatile_based_key's wait: %lu sleep() calls skipped, %lu s requested\n",
              bench::sleep_calls(), bench::slept_seconds_requested());
}

}  // namespace

int main(int argc, char** argv) {
  bench::skip_store_waits();
  if (argc >= 2 && std::strcmp(argv[1], "--memory_report") == 0) return bench::memory_report();
  if (argc >= 2 && std::strcmp(argv[1], "--memory_child") == 0) {
    return bench::memory_child(argc, argv);
  }
  bool quiet = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--table_only") == 0) {
      quiet = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  SummaryReporter reporter(quiet);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (quiet) std::fputc('\n', stderr);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
