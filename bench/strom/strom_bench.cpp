// The stream loop at 1920 x 1080 on this machine, against a capture of our own and a channel
// that takes every message at once. Three pictures, each changing every 50 ms:
//  - "voll": the whole picture moves every frame (every tile changes: the loop's worst case);
//  - "text": a document page in the middle of the screen scrolled by two lines per frame;
//  - "video": a 640 x 360 video playing inside a still desktop.
// For each picture and quality stage:
//  - the baseline, measured first in the same run: the tile coder alone on the same frames,
//    as fast as it goes (CPU time and wall time per frame);
//  - the loop for a few seconds on the real clock: frames per second reached (of the 20 a
//    50 ms tick allows), the program's CPU time per frame and in cores, bytes per second, and
//    the CPU time per frame as a ratio to the coder alone (the loop's own cost).
// Also the time from a pointer move to its "zeiger" message, in ticks, while full frames go out.
// All of it on all the processors the process may use, then again on two (prozessoren.h).
// `strom_bench --kurz` runs everything briefly (for CI); figures are printed, never checked.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../prozessoren.h"
#include "plattform/falsches_system.h"
#include "sitzung/strom.h"

namespace {

using namespace std::chrono_literals;
using quenza::basis::Json;
using quenza::basis::Kontext;
using quenza::basis::Signal;
using quenza::basis::Uhr;
using quenza::bild::Bild;
using quenza::bild::Kodierer;
namespace plattform = quenza::plattform;
namespace rtc = quenza::rtc;
namespace sitzung = quenza::sitzung;

using Uhrzeit = std::chrono::steady_clock;

bool kurz = false;
constexpr int kBreite = 1920, kHoehe = 1080;
constexpr int kBilder = 8;   // distinct frames in the rotation
constexpr int kSchritt = 7;  // pixels the picture scrolls per frame

double prozessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double sekunden(Uhrzeit::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A desktop-like picture wider than the screen: a photo in the upper half, lines of text on a
// white page in the lower half. Frames are windows into it, each `kSchritt` further right.
struct Vorlage {
  int w, h, breite;
  std::vector<std::uint8_t> px;

  Vorlage(int bw, int bh)
      : w(bw + kSchritt * kBilder), h(bh), breite(bw), px(std::size_t(w) * h * 4) {
    std::mt19937 zufall(7);
    std::vector<int> welle(1024);
    for (int i = 0; i < 1024; ++i) welle[i] = static_cast<int>(60 * std::sin(i * 2 * M_PI / 1024));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        int b, g, r;
        if (y < h / 2) {
          const int hell = 120 + welle[(x * 7) & 1023] / 2 + welle[(y * 11) & 1023] / 2 +
                           welle[((x + y) * 3) & 1023] / 3 + static_cast<int>(zufall() % 9);
          b = hell * 4 / 5;
          g = hell;
          r = hell + welle[(x * 2) & 1023] / 3;
        } else {
          b = g = r = 250;
          const int zeile = (y - h / 2) % 20;
          if (zeile >= 4 && zeile < 15 && (x / 8) % 7 != 0 && zufall() % 4 == 0) b = g = r = 30;
        }
        p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
        p[3] = 255;
      }
    }
  }

  Bild bild(int k) const {
    const std::size_t versatz = std::size_t(k % kBilder) * kSchritt * 4;
    // Held like a capture's frames: the template never changes and outlives every run.
    return Bild{breite, h, std::int64_t(w) * 4,
                std::span<const std::uint8_t>(px.data() + versatz, px.size() - versatz),
                std::shared_ptr<const void>(px.data(), [](const void*) {})};
  }
};

const Vorlage& vorlage(std::int64_t breiteMax) {
  static std::mutex m;
  static std::map<int, std::unique_ptr<Vorlage>> vorlagen;
  const int bw = static_cast<int>(std::min<std::int64_t>(kBreite, breiteMax));
  std::lock_guard l(m);
  auto& v = vorlagen[bw];
  if (!v) v = std::make_unique<Vorlage>(bw, kHoehe * bw / kBreite);
  return *v;
}

using Bilder = std::vector<std::shared_ptr<const Bild>>;

// A grey desktop with a white document page in its middle third, longer than the screen: lines
// of words in dark glyphs with grey edges, as a browser or a text program shows them. Frame k
// shows the page scrolled by 2 k lines; the desktop beside the page stays still.
struct Textseite {
  int bw, bh, zeile, schritt, w, h;
  std::vector<std::uint8_t> px;
  static constexpr int kBilder = 40;

  Textseite(int breite, int hoehe)
      : bw(breite),
        bh(hoehe),
        zeile(std::max(8, 20 * breite / kBreite)),
        schritt(2 * zeile),
        w(breite),
        h(hoehe + schritt * kBilder),
        px(std::size_t(w) * h * 4) {
    std::mt19937 zufall(11);
    const int links = w * 41 / 192, rechts = w * 151 / 192, rand = w / 40;
    const int glyphe = std::max(4, zeile * 9 / 20);     // glyph cell width
    const int oben = zeile / 5, unten = zeile * 4 / 5;  // the glyphs' rows within a line
    // Each line: a glyph number per cell (0: a space), the same all the way down the line.
    std::vector<int> zeichen;
    for (int y = 0; y < h; ++y) {
      const int z = y % zeile;
      if (z == 0) {
        zeichen.assign(std::size_t(w / glyphe + 1), 0);
        const bool leer = (y / zeile) % 12 == 11;  // a paragraph break
        for (std::size_t i = 0; i < zeichen.size() && !leer;) {
          const std::size_t wort = 2 + zufall() % 8;
          for (std::size_t j = 0; j < wort && i < zeichen.size(); ++j, ++i)
            zeichen[i] = 1 + static_cast<int>(zufall() % 40);
          ++i;  // space
        }
      }
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        int hell = 255;
        if (x < links || x >= rechts) {
          hell = 96 + (x < links ? x * 16 / links : 0);  // the desktop, still under scrolling
        } else if (z >= oben && z < unten && x >= links + rand && x < rechts - rand) {
          const int g = zeichen[std::size_t((x - links - rand) / glyphe)];
          const int dx = (x - links - rand) % glyphe, dy = z - oben;
          if (g != 0 && dx < glyphe - 1) {
            // Strokes of a glyph: a stem at a column and a bar at a row its number picks.
            const bool stamm = dx == g % (glyphe - 1);
            const bool balken = dy == (g / 3) % (unten - oben) || dy == (unten - oben) - 1 - g % 4;
            const bool kante = dx == (g % (glyphe - 1)) + 1;  // the stem's grey edge
            hell = stamm || (balken && g % 5 != 0) ? 30 : kante ? 160 : 255;
          }
        }
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(hell);
        p[3] = 255;
      }
    }
  }

  Bild bild(int k) const {
    const std::size_t versatz = std::size_t(k % kBilder) * schritt * w * 4;
    return Bild{bw, bh, std::int64_t(w) * 4,
                std::span<const std::uint8_t>(px.data() + versatz, px.size() - versatz),
                std::shared_ptr<const void>(px.data(), [](const void*) {})};
  }
};

// A still desktop (the upper half of the photo template, text below) with a 640 x 360 video at
// (520, 300) at 1920 pixels width, scaled with the screen: soft shapes moving over a gradient
// with some grain, different in every frame.
struct Videoszene {
  static constexpr int kBilder = 8;
  std::vector<std::vector<std::uint8_t>> bilder;
  int bw, bh;

  Videoszene(const Vorlage& desktop, int breite, int hoehe) : bw(breite), bh(hoehe) {
    const int vx = 520 * bw / kBreite, vy = 300 * bw / kBreite;
    const int vb = 640 * bw / kBreite, vh = 360 * bw / kBreite;
    std::mt19937 zufall(5);
    const Bild grund = desktop.bild(0);
    for (int k = 0; k < kBilder; ++k) {
      std::vector<std::uint8_t> px(std::size_t(bw) * bh * 4);
      for (int y = 0; y < bh; ++y)
        std::memcpy(&px[std::size_t(y) * bw * 4], grund.Pixel.data() + y * grund.Zeile,
                    std::size_t(bw) * 4);
      const double t = k * 0.35;
      for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < vb; ++x) {
          const double u = double(x) / vb, v = double(y) / vh;
          const double kreis =
              std::exp(-40 * ((u - 0.3 - 0.2 * std::sin(t)) * (u - 0.3 - 0.2 * std::sin(t)) +
                              (v - 0.5 - 0.2 * std::cos(t)) * (v - 0.5 - 0.2 * std::cos(t))));
          const int korn = static_cast<int>(zufall() % 13) - 6;
          const int r = static_cast<int>(60 + 120 * u + 90 * kreis) + korn;
          const int g = static_cast<int>(50 + 80 * v + 60 * std::sin(6 * u + t)) + korn;
          const int b = static_cast<int>(90 + 70 * (1 - v) + 100 * kreis) + korn;
          std::uint8_t* p = &px[(std::size_t(vy + y) * bw + vx + x) * 4];
          p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
          p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
          p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
          p[3] = 255;
        }
      }
      bilder.push_back(std::move(px));
    }
  }

  Bild bild(int k) const {
    const auto& px = bilder[std::size_t(k % kBilder)];
    return Bild{bw, bh, std::int64_t(bw) * 4, std::span<const std::uint8_t>(px),
                std::shared_ptr<const void>(px.data(), [](const void*) {})};
  }
};

// The frames of a picture at a stage's largest width, made once and kept for the whole run.
const Bilder& szene(const std::string& name, std::int64_t breiteMax) {
  static std::mutex m;
  static std::map<std::pair<std::string, int>, Bilder> szenen;
  static std::map<int, std::unique_ptr<Textseite>> seiten;
  static std::map<int, std::unique_ptr<Videoszene>> videos;
  const Vorlage& v = vorlage(breiteMax);
  std::lock_guard l(m);
  Bilder& b = szenen[{name, v.breite}];
  if (!b.empty()) return b;
  if (name == "text") {
    auto& s = seiten[v.breite];
    s = std::make_unique<Textseite>(v.breite, v.h);
    for (int k = 0; k < Textseite::kBilder; ++k)
      b.push_back(std::make_shared<const Bild>(s->bild(k)));
  } else if (name == "video") {
    auto& s = videos[v.breite];
    s = std::make_unique<Videoszene>(v, v.breite, v.h);
    for (int k = 0; k < Videoszene::kBilder; ++k)
      b.push_back(std::make_shared<const Bild>(s->bild(k)));
  } else {
    for (int k = 0; k < kBilder; ++k) b.push_back(std::make_shared<const Bild>(v.bild(k)));
  }
  return b;
}

// A capture that has a new frame every 50 ms of real time, like a busy screen at 20 fps.
class Kunstaufnahme final : public plattform::Aufnahme {
 public:
  explicit Kunstaufnahme(const Bilder& b) : bilder_(b), start_(Uhrzeit::now()) {}
  plattform::Einzelbild Neuestes() override {
    const auto nr = static_cast<std::uint64_t>((Uhrzeit::now() - start_) / sitzung::kBildTakt) + 1;
    return {bilder_[nr % bilder_.size()], nr, true};
  }
  void Stopp() override {}

 private:
  const Bilder& bilder_;
  const Uhrzeit::time_point start_;
};

class Kunstsystem final : public plattform::FalschesSystem {
 public:
  explicit Kunstsystem(std::string szene = "voll") : szene_(std::move(szene)) {}
  quenza::basis::Ergebnis<std::unique_ptr<plattform::Aufnahme>> StarteAufnahme(
      const std::string&, std::int64_t breiteMax) override {
    return std::unique_ptr<plattform::Aufnahme>(
        std::make_unique<Kunstaufnahme>(szene(szene_, breiteMax)));
  }
  const std::string szene_;
  plattform::Zeigerort Zeiger(const std::string&) override { return {x.load(), 0.5, true}; }
  std::atomic<double> x{0};
};

// Takes every message at once and counts it.
class Schlucker final : public rtc::Kanal {
 public:
  const std::string& Label() const override { return label_; }
  void Beobachte(rtc::KanalHandler) override {}
  quenza::basis::Ergebnis<void> Sende(std::string_view daten, bool) override {
    bytes += daten.size();
    if (!daten.empty() && static_cast<std::uint8_t>(daten[0]) == quenza::bild::ArtEnde) ++bilder;
    return {};
  }
  std::uint64_t Gepuffert() const override { return 0; }
  void SetzeUntergrenze(std::uint64_t) override {}
  std::uint64_t Untergrenze() const override { return 0; }
  rtc::KanalZustand Bereitschaft() const override { return rtc::KanalZustand::Offen; }
  void Schliesse() override {}
  std::atomic<std::uint64_t> bytes{0}, bilder{0};

 private:
  std::string label_ = "bild";
};

// The coder alone on the frames the loop will see: CPU seconds and wall seconds per frame.
struct Basis {
  double cpu = 0, wand = 0;
};
Basis kodiererAllein(const std::string& stufe, const std::string& name) {
  const auto q = sitzung::Qualitaet(stufe);
  const Bilder& b = szene(name, q.breiteMax);
  auto k = Kodierer::Neu(q.jpeg);
  (void)k->Kodiere(*b[0]);  // the first frame is full anyway; warm-up
  const int n = kurz ? 6 : 40;
  const double c0 = prozessCpu();
  const auto t0 = Uhrzeit::now();
  for (int i = 1; i <= n; ++i) benchmark::DoNotOptimize(k->Kodiere(*b[i % b.size()]));
  return {(prozessCpu() - c0) / n, sekunden(Uhrzeit::now() - t0) / n};
}

struct Zeile {
  std::string szene, stufe;
  double fps, cpuProBild, kerne, bytesProS, verhaeltnis, basisCpu, basisFps;
};
std::vector<Zeile> tabelle;

void Schleife(benchmark::State& state, std::string szene, std::string stufe) {
  for (auto _ : state) {
    const Basis basis = kodiererAllein(stufe, szene);
    Kunstsystem sys(szene);
    Schlucker kanal;
    const sitzung::Strom s{sys, Uhr::Echt(), [](const Json&) {}, {}, {}};
    Kontext k;
    Signal stopp;
    const auto dauer = kurz ? 600ms : 4s;
    const double c0 = prozessCpu();
    const auto t0 = Uhrzeit::now();
    std::thread t(
        [&] { sitzung::Bildschleife(s, k, kanal, "kunst", sitzung::Qualitaet(stufe), stopp); });
    std::this_thread::sleep_for(dauer);
    stopp.Schliesse();
    t.join();
    const double wand = sekunden(Uhrzeit::now() - t0), cpu = prozessCpu() - c0;
    const double bilder = static_cast<double>(kanal.bilder.load());
    Zeile z{szene,
            stufe,
            bilder / wand,
            bilder > 0 ? cpu / bilder : 0,
            cpu / wand,
            static_cast<double>(kanal.bytes.load()) / wand,
            bilder > 0 && basis.cpu > 0 ? cpu / bilder / basis.cpu : 0,
            basis.cpu,
            basis.wand > 0 ? 1 / basis.wand : 0};
    state.counters["bilder_pro_s"] = z.fps;
    state.counters["von_20"] = z.fps / 20;
    state.counters["cpu_ms_pro_bild"] = z.cpuProBild * 1e3;
    state.counters["kerne"] = z.kerne;
    state.counters["MB_pro_s"] = z.bytesProS / 1e6;
    state.counters["cpu_zu_kodierer_allein"] = z.verhaeltnis;
    state.counters["kodierer_allein_ms"] = basis.cpu * 1e3;
    state.counters["kodierer_allein_max_fps"] = z.basisFps;
    tabelle.push_back(z);
  }
}

// Pointer moves at random moments while full frames are coded; the delay until the loop sends
// the matching "zeiger" message, in ticks of 50 ms.
void ZeigerVerzug(benchmark::State& state) {
  for (auto _ : state) {
    Kunstsystem sys;
    Schlucker kanal;
    std::mutex m;
    std::map<double, Uhrzeit::time_point> bewegt;
    std::vector<double> verzug;
    const sitzung::Strom s{
        sys,
        Uhr::Echt(),
        [&](const Json& j) {
          const auto jetzt = Uhrzeit::now();
          std::lock_guard l(m);
          auto it = bewegt.find(j.value("x", -1.0));
          if (it == bewegt.end()) return;
          verzug.push_back(sekunden(jetzt - it->second) / sekunden(sitzung::kBildTakt));
          bewegt.erase(it);
        },
        {},
        {}};
    Kontext k;
    Signal stopp;
    std::thread t(
        [&] { sitzung::Bildschleife(s, k, kanal, "kunst", sitzung::Qualitaet("auto"), stopp); });
    std::mt19937 zufall(3);
    const int n = kurz ? 8 : 60;
    for (int i = 1; i <= n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + zufall() % 90));
      const double x = i / 1000.0;
      {
        std::lock_guard l(m);
        bewegt[x] = Uhrzeit::now();
      }
      sys.x = x;
    }
    std::this_thread::sleep_for(200ms);
    stopp.Schliesse();
    t.join();
    std::lock_guard l(m);
    double summe = 0, max = 0;
    for (double v : verzug) {
      summe += v;
      max = std::max(max, v);
    }
    state.counters["mittel_ticks"] =
        verzug.empty() ? 0 : summe / static_cast<double>(verzug.size());
    state.counters["max_ticks"] = max;
    state.counters["gemeldet_von"] = static_cast<double>(verzug.size()) / n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> alle(argv, argv + argc);
  quenza::bench::Prozessorlauf lauf(alle);
  std::vector<char*> argumente;
  for (char* a : alle) {
    if (std::strcmp(a, "--kurz") == 0)
      kurz = true;
    else
      argumente.push_back(a);
  }
  for (const char* szene : {"voll", "text", "video"})
    for (const char* stufe : {"schnell", "auto", "scharf"})
      benchmark::RegisterBenchmark(
          (std::string("Schleife/") +
           (std::string(szene) == "voll" ? "" : std::string(szene) + "/") + stufe)
              .c_str(),
          Schleife, std::string(szene), std::string(stufe))
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ZeigerVerzug", ZeigerVerzug)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(argumente.size());
  benchmark::Initialize(&n, argumente.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!tabelle.empty()) {
    std::printf(
        "\nBild    Stufe     Bilder/s  (von 20)  CPU ms/Bild  Kerne  MB/s   CPU je Bild : "
        "Kodierer allein\n");
    for (const auto& z : tabelle)
      std::printf(
          "%-6s  %-8s  %8.1f  %8.2f  %11.1f  %5.2f  %5.2f  %6.2f  (allein %.1f ms, höchstens "
          "%.0f Bilder/s)\n",
          z.szene.c_str(), z.stufe.c_str(), z.fps, z.fps / 20, z.cpuProBild * 1e3, z.kerne,
          z.bytesProS / 1e6, z.verhaeltnis, z.basisCpu * 1e3, z.basisFps);
    std::printf("(%d Prozessoren)\n", quenza::bench::Prozessoren());
    for (const auto& z : tabelle) {
      if (z.stufe != "auto") continue;
      const std::string n = "strom_" + z.szene + "_auto_";
      lauf.Kennzahl((n + "bilder_pro_s").c_str(), "%.1f 1/s", z.fps);
      lauf.Kennzahl((n + "cpu").c_str(), "%.1f %%", z.kerne * 100);
      lauf.Kennzahl((n + "cpu_ms_pro_bild").c_str(), "%.2f ms", z.cpuProBild * 1e3);
      lauf.Kennzahl((n + "MB_pro_s").c_str(), "%.2f MB/s", z.bytesProS / 1e6);
      // The loop's CPU time per frame against the coder alone on the same frames (goal <= 1.15).
      lauf.Kennzahl((n + "zu_kodierer").c_str(), "%.2f", z.verhaeltnis);
    }
  }
  return lauf.Ende();
}
