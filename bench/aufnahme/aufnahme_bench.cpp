// One X11 capture frame (MIT-SHM read plus the copy into a frame buffer of its own) against a
// plain memcpy of a frame of the same size, on the display of $DISPLAY (1280 x 800 under
// xvfb.sh). `aufnahme_bench --kurz` runs briefly (for CI); figures are printed, never checked.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plattform/linux/x11_aufnahme.h"
#include "plattform/system.h"

namespace {

using namespace quenza;

constexpr std::int64_t kBreite = 1280, kHoehe = 800;

void aufnahme(benchmark::State& s) {
  plattform::Lage l{"0", "Bildschirm", kBreite, kHoehe, 0, 0, kBreite, kHoehe, true};
  auto g = plattform::Greifer::Oeffne(std::getenv("DISPLAY"), l, kBreite, kHoehe);
  if (!g.ok()) {
    s.SkipWithError(g.fehler().c_str());
    return;
  }
  for (auto _ : s) {
    auto b = (*g)->greife();
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(aufnahme)->Unit(benchmark::kMillisecond)->UseRealTime();

void memcpyDesBildes(benchmark::State& s) {
  std::vector<std::uint8_t> von(kBreite * kHoehe * 4, 7), nach(von.size());
  for (auto _ : s) {
    std::memcpy(nach.data(), von.data(), von.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpyDesBildes)->Unit(benchmark::kMillisecond)->UseRealTime();

class Sammler : public benchmark::ConsoleReporter {
 public:
  // Per run the time of one frame; with repetitions the median.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations <= 0 || r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      if (!median && mitMedian.count(r.run_name.function_name)) continue;
      if (median) mitMedian.insert(r.run_name.function_name);
      zeit[r.run_name.function_name] =
          r.real_accumulated_time / static_cast<double>(median ? 1 : r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> mitMedian;
  std::map<std::string, double> zeit;
};

}  // namespace

int main(int argc, char** argv) {
  static char kurz[] = "--benchmark_min_time=0.05";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--kurz") == 0) argv[i] = kurz;
  if (!std::getenv("DISPLAY")) {
    std::puts("Keine Anzeige (DISPLAY leer): nichts gemessen.");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Sammler s;
  benchmark::RunSpecifiedBenchmarks(&s);
  const auto a = s.zeit.find("aufnahme"), m = s.zeit.find("memcpyDesBildes");
  if (a != s.zeit.end() && m != s.zeit.end() && m->second > 0)
    std::printf("Aufnahme eines Bildes / memcpy des Bildes: %.2f\n", a->second / m->second);
  return 0;
}
