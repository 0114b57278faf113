#pragma once

// The speed targets of the benchmarks that compare the agent with a reference
// program on the same bytes, in the same invocation. A benchmark program with
// targets runs its Google benchmarks first (as named by --benchmark_filter;
// --benchmark_filter=NONE skips them), then its checks, and exits non-zero
// when a figure falls below its target.
//
// The two sides take turns, kRounds rounds (InTurns): this machine's speed
// drifts over seconds, and a slow spell has to meet both sides, not one of
// them. Every round's figures and ratio are printed, and the check judges the
// median of the rounds' ratios, so that neither one lucky nor one slowed
// round decides it. A side is timed by the calling thread's CPU time where
// the reference reports CPU time too, else by the wall clock on both sides.
// The load (/proc/loadavg) is printed at the start and at the end; a verdict
// reached while the load at the start exceeded the machine's CPUs says so.
//
// QM_BENCH_SCALE=<n> divides the sizes by n (Scaled) for a trial of the
// program, as CI runs it on its sanitizer build: the figures are printed, no
// verdict is judged, and a check that could not run still fails.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace BenchRatio {

// The rounds each side takes, in turns.
constexpr int kRounds = 5;

// QM_BENCH_SCALE, at least 1.
inline uint64_t Scale() {
  const char* text = getenv("QM_BENCH_SCALE");
  const unsigned long long scale = text != nullptr ? strtoull(text, nullptr, 10) : 1;
  return scale > 1 ? scale : 1;
}

// full divided by QM_BENCH_SCALE, at least least.
inline uint64_t Scaled(uint64_t full, uint64_t least = 1) {
  return std::max(least, full / Scale());
}

inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The shortest of rounds runs of work, in seconds of clock (one run: its
// time).
template <typename Work>
double Best(int rounds, Work&& work, double (*clock)() = ThreadCpuSeconds) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    const double start = clock();
    work();
    const double elapsed = clock() - start;
    if (elapsed < best) best = elapsed;
  }
  return best;
}

// One round's rates (more is faster), ours and the reference's.
struct Round {
  double ours = 0;
  double reference = 0;
};
using Rounds = std::vector<Round>;

// Runs the reference and then ours, rounds times; each returns a rate. A
// reference that gives 0 or less could not be measured: its round ends the
// turns, and the check fails on it.
template <typename Ours, typename Reference>
Rounds InTurns(int rounds, Ours&& ours, Reference&& reference) {
  Rounds result;
  for (int i = 0; i < rounds; ++i) {
    Round round;
    round.reference = reference();
    if (round.reference <= 0) {
      result.push_back(round);
      break;
    }
    round.ours = ours();
    result.push_back(round);
  }
  return result;
}

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The first line of /proc/loadavg, without its newline.
inline std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string line;
  std::getline(file, line);
  return line;
}

class Checks {
 public:
  Checks() : loadAtStart_(LoadAverage()), cpus_(sysconf(_SC_NPROCESSORS_ONLN)) {}

  // Each round's rates (more is faster) in unit; the check passes when the
  // median of ours / reference over the rounds reaches target. A round whose
  // reference could not be measured (0 or less) fails the check.
  void Compare(const std::string& name, const Rounds& rounds, const char* unit, double target) {
    printf("%s\n", name.c_str());
    std::vector<double> ratios;
    bool measured = !rounds.empty();
    for (size_t i = 0; i < rounds.size(); ++i) {
      const Round& round = rounds[i];
      measured = measured && round.reference > 0;
      const double ratio = round.reference > 0 ? round.ours / round.reference : 0;
      ratios.push_back(ratio);
      printf("  round %zu  ours %10.1f %s  reference %10.1f %s  ratio %6.2fx\n", i + 1, round.ours,
             unit, round.reference, unit, ratio);
    }
    Verdict(name, "median", measured ? Median(ratios) : 0, target);
  }
  // A figure that is the same on every run (the memory a structure holds):
  // one measurement of each side.
  void Compare(const std::string& name, double ours, double reference, const char* unit,
               double target) {
    printf("%s\n  ours %10.1f %s  reference %10.1f %s\n", name.c_str(), ours, unit, reference,
           unit);
    Verdict(name, "ratio", reference > 0 ? ours / reference : 0, target);
  }
  // A check that could not run at all.
  void Fail(const std::string& name, const std::string& why) {
    printf("%-36s %s\n", name.c_str(), why.c_str());
    fflush(stdout);
    missed_ = true;
  }
  bool Missed() const { return missed_; }

  void PrintLoad() const {
    printf("\nload average at the start: %s; at the end: %s (%ld CPUs)\n", loadAtStart_.c_str(),
           LoadAverage().c_str(), cpus_);
    fflush(stdout);
  }

 private:
  void Verdict(const std::string& name, const char* what, double ratio, double target) {
    const bool scaled = Scale() > 1 && ratio > 0;
    const bool met = scaled || ratio >= target;
    const double load = std::strtod(loadAtStart_.c_str(), nullptr);
    std::string busy;
    if (cpus_ > 0 && load > static_cast<double>(cpus_)) {
      busy = "  (load " + loadAtStart_.substr(0, loadAtStart_.find(' ')) +
             " at the start, above the " + std::to_string(cpus_) + " CPUs)";
    }
    const std::string verdict = scaled
                                    ? "no verdict (QM_BENCH_SCALE=" + std::to_string(Scale()) + ")"
                                : met ? "met"
                                      : "MISSED";
    printf("%-36s %s %6.2fx  target %5.2fx  %s%s\n", name.c_str(), what, ratio, target,
           verdict.c_str(), busy.c_str());
    fflush(stdout);
    if (!met) missed_ = true;
  }

  std::string loadAtStart_;
  long cpus_;
  bool missed_ = false;
};

// The main of a benchmark program with targets.
inline int RunMain(int argc, char** argv, void (*runChecks)(Checks&)) {
  Checks checks;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nAgainst the reference, %d rounds in turns, judged by the median ratio:\n", kRounds);
  runChecks(checks);
  checks.PrintLoad();
  return checks.Missed() ? 1 : 0;
}

}  // namespace BenchRatio
