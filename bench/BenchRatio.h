#pragma once

// The speed targets of the benchmarks that compare the agent with a reference
// program on the same bytes, in the same invocation. A benchmark program with
// targets runs its Google benchmarks first (as named by --benchmark_filter;
// --benchmark_filter=NONE skips them), then its checks, and exits non-zero
// when a figure falls below its target.
//
// Figures are the best of several rounds, so that a round in which another
// process took the CPU does not count: by the calling thread's CPU time where
// the reference reports CPU time too, else by the wall clock on both sides.
// The two sides take turns (BestInTurns): this machine's speed drifts over
// seconds, and a slow spell has to meet both sides, not one of them.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace BenchRatio {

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

// The shortest of rounds runs of work, in seconds of clock.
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

// The best rates (more is faster) of two sides measured in turns, ours and
// the reference's.
struct Rates {
  double ours = 0;
  double reference = 0;
};

// Runs the reference and then ours, turns times, and keeps each side's best
// rate. Each returns a rate; a reference that gives 0 or less could not be
// measured, which ends the turns with a reference of 0.
template <typename Ours, typename Reference>
Rates BestInTurns(int turns, Ours&& ours, Reference&& reference) {
  Rates best;
  for (int i = 0; i < turns; ++i) {
    const double theirs = reference();
    if (theirs <= 0) return {best.ours, 0};
    best.reference = std::max(best.reference, theirs);
    best.ours = std::max(best.ours, ours());
  }
  return best;
}

class Checks {
 public:
  // ours and reference are rates (more is faster) in unit; the check passes
  // when ours / reference reaches target. A reference that could not be
  // measured (0 or less) fails the check.
  void Compare(const std::string& name, double ours, double reference, const char* unit,
               double target) {
    const double ratio = reference > 0 ? ours / reference : 0;
    const bool met = ratio >= target;
    printf("%-36s ours %10.1f %s  reference %10.1f %s  ratio %6.2fx  target %5.2fx  %s\n",
           name.c_str(), ours, unit, reference, unit, ratio, target, met ? "met" : "MISSED");
    fflush(stdout);
    if (!met) missed_ = true;
  }
  // A check that could not run at all.
  void Fail(const std::string& name, const std::string& why) {
    printf("%-36s %s\n", name.c_str(), why.c_str());
    fflush(stdout);
    missed_ = true;
  }
  bool Missed() const { return missed_; }

 private:
  bool missed_ = false;
};

// The main of a benchmark program with targets.
inline int RunMain(int argc, char** argv, void (*runChecks)(Checks&)) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Checks checks;
  printf("\nAgainst the reference, best of several rounds:\n");
  runChecks(checks);
  return checks.Missed() ? 1 : 0;
}

}  // namespace BenchRatio
