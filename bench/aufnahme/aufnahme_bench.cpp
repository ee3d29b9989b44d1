// One X11 capture frame (MIT-SHM read plus the copy into a frame buffer of its own) against a
// plain memcpy of a frame of the same size, on the display of $DISPLAY (1280 x 800 under
// xvfb.sh). Then typing: texts of the input channel's limit (3999 bytes) typed by the platform
// until a client of its own has read every character, against the same number of raw XTest
// key presses of one key. `aufnahme_bench --kurz` runs briefly (for CI); figures are printed,
// never checked.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plattform/linux/linux.h"
#include "plattform/linux/tippempfang.h"
#include "plattform/linux/x11/x11_aufnahme.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

using Uhr = std::chrono::steady_clock;

double sekunden(Uhr::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Waits until the client has read `n` characters; false after 60 s.
bool warteAuf(const plattform::pruefung::Tippempfang& e, std::size_t n) {
  const auto ende = Uhr::now() + std::chrono::seconds(60);
  while (e.anzahl() < n) {
    if (Uhr::now() > ende) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Tippmessung {
  std::size_t zeichen = 0;
  double sekunden = 0;     // median of the runs, until the client read the last character
  std::size_t falsch = 0;  // characters read as another, in the slowest run
};

Tippmessung tippe(plattform::System& sys, plattform::pruefung::Tippempfang& e,
                  const std::u32string& text, int laeufe) {
  Tippmessung m;
  m.zeichen = text.size();
  std::vector<double> zeiten;
  const std::string utf8 = plattform::pruefung::Utf8(text);
  for (int i = 0; i < laeufe; ++i) {
    e.leere();
    const auto t0 = Uhr::now();
    sys.Text(utf8, {});
    if (!warteAuf(e, text.size())) return m;
    zeiten.push_back(sekunden(e.letzteTaste() - t0));
    const std::u32string da = e.text();
    std::size_t falsch = 0;
    for (std::size_t k = 0; k < text.size(); ++k) falsch += da[k] != text[k];
    m.falsch = std::max(m.falsch, falsch);
  }
  std::sort(zeiten.begin(), zeiten.end());
  m.sekunden = zeiten[zeiten.size() / 2];
  return m;
}

// The baseline: n presses and releases of one key of the layout, sent at once.
double xtestRoh(Display* dpy, plattform::pruefung::Tippempfang& e, std::size_t n, int laeufe) {
  const KeyCode kc = XKeysymToKeycode(dpy, XK_a);
  std::vector<double> zeiten;
  for (int i = 0; i < laeufe; ++i) {
    e.leere();
    const auto t0 = Uhr::now();
    for (std::size_t k = 0; k < n; ++k) {
      XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    }
    XSync(dpy, False);
    if (!warteAuf(e, n)) return 0;
    zeiten.push_back(sekunden(e.letzteTaste() - t0));
  }
  std::sort(zeiten.begin(), zeiten.end());
  return zeiten[zeiten.size() / 2];
}

// The input channel's longest text, 3999 bytes, from repeating parts.
std::u32string bisGrenze(const std::vector<std::u32string>& teile) {
  std::u32string t;
  for (std::size_t i = 0; plattform::pruefung::Utf8(t + teile[i % teile.size()]).size() <= 3999;
       ++i)
    t += teile[i % teile.size()];
  return t;
}

void messeTippen(bool kurz) {
  auto sys = plattform::Neu();
  Display* dpy = XOpenDisplay(std::getenv("DISPLAY"));
  plattform::pruefung::Tippempfang e(std::getenv("DISPLAY"));
  if (!sys || sys->Name() != "linux" || !dpy || !e.offen()) {
    std::puts("Tippen: keine X11-Plattform, nichts gemessen.");
    if (dpy) XCloseDisplay(dpy);
    return;
  }
  const int laeufe = kurz ? 1 : 5;
  const std::u32string gemischt = bisGrenze(
      {U"Grüße €😀 ", U"漢字仮名交じり文 ", U"The quick brown fox, 1234567890!\t", U"ÄÖÜ äöü \n"});
  const std::u32string ascii = bisGrenze({U"The quick brown fox jumps over the lazy dog. "});
  const std::u32string cjk = plattform::pruefung::Mischtext(3999);
  sys->Text("warm", {});  // the first text reads the layout and maps the first spare keys
  warteAuf(e, 4);
  const Tippmessung mg = tippe(*sys, e, gemischt, laeufe);
  const Tippmessung ma = tippe(*sys, e, ascii, laeufe);
  const Tippmessung mc = tippe(*sys, e, cjk, kurz ? 1 : 3);
  const double roh = xtestRoh(dpy, e, gemischt.size(), laeufe);
  XCloseDisplay(dpy);

  const auto zeile = [](const char* name, const Tippmessung& m) {
    std::printf("%-36s %5zu Zeichen %9.1f ms %9.0f Zeichen/s  falsch gelesen %zu\n", name,
                m.zeichen, m.sekunden * 1e3, m.sekunden > 0 ? m.zeichen / m.sekunden : 0.0,
                m.falsch);
  };
  std::puts("\nTippen, 3999 Bytes bis zum letzten gelesenen Zeichen (Median):");
  zeile("gemischt (Grüße €😀, CJK, ASCII)", mg);
  zeile("ASCII", ma);
  zeile("CJK ohne Wiederholung (schlimmster Fall)", mc);
  std::printf("%-36s %5zu Tasten  %9.1f ms %9.0f Tasten/s\n", "XTest roh (eine Taste)",
              gemischt.size(), roh * 1e3, roh > 0 ? gemischt.size() / roh : 0.0);
  if (mg.sekunden > 0 && roh > 0) {
    std::printf("kennzahl tippen_zeichen_pro_s %.0f 1/s\n", mg.zeichen / mg.sekunden);
    std::printf("kennzahl tippen_3999_bytes_gemischt %.1f ms\n", mg.sekunden * 1e3);
    std::printf("kennzahl tippen_verhaeltnis_xtest %.2f x\n", roh / mg.sekunden);
  }
  if (ma.sekunden > 0)
    std::printf("kennzahl tippen_ascii_zeichen_pro_s %.0f 1/s\n", ma.zeichen / ma.sekunden);
  if (mc.sekunden > 0)
    std::printf("kennzahl tippen_cjk_verschieden_zeichen_pro_s %.0f 1/s\n",
                mc.zeichen / mc.sekunden);
}

}  // namespace

int main(int argc, char** argv) {
  static char kurz[] = "--benchmark_min_time=0.05";
  bool istKurz = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--kurz") == 0) {
      argv[i] = kurz;
      istKurz = true;
    }
  if (!std::getenv("DISPLAY")) {
    std::puts("Keine Anzeige (DISPLAY leer): nichts gemessen.");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Sammler s;
  benchmark::RunSpecifiedBenchmarks(&s);
  const auto a = s.zeit.find("aufnahme"), m = s.zeit.find("memcpyDesBildes");
  const bool verhaeltnis = a != s.zeit.end() && m != s.zeit.end() && m->second > 0;
  if (verhaeltnis)
    std::printf("Aufnahme eines Bildes / memcpy des Bildes: %.2f\n", a->second / m->second);
  messeTippen(istKurz);
  if (verhaeltnis)
    std::printf("kennzahl aufnahme_verhaeltnis_memcpy %.2f x\n", a->second / m->second);
  return 0;
}
