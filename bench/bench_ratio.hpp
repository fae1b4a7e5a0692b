#pragma once
// Keeps the mean time of every benchmark run, so a benchmark can print how it compares with the
// outside reference measured in the same run (a ratio means something on a noisy machine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plimo::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      times_.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
    }
  }

  // Mean real time of a benchmark, by its full name (e.g. "BM_Finish/iterations:5/real_time")
  // or by its function name; 0 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

  // a's time over b's; 0 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    const double ta = time(a), tb = time(b);
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  }

  // "ratio <what> <a/b>  (a / b)", when both ran.
  void print_ratio(const char* what, const std::string& a, const std::string& b) const {
    if (const double r = ratio(a, b); r > 0)
      std::printf("ratio %-40s %6.3f  (%s / %s)\n", what, r, a.c_str(), b.c_str());
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace plimo::bench
