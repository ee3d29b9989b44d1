// The tile coder against the limits of this machine, measured in the same run:
//  - full 1920x1080 frames against the bare TurboJPEG encode of the same 135 tiles on as many
//    threads as the coder encodes on (the coder's own overhead: messages, copying its picture);
//  - an unchanged frame against one memcpy of the frame (and against comparing tile by tile);
//  - one changed tile; bytes per full frame at the three quality stages; heap allocations per
//    frame, counted by replacing operator new and malloc in this binary.
// All of it on all the processors the process may use, then again on two (prozessoren.h).
// `kodierer_bench --kurz` runs everything briefly (for CI); figures are printed, never checked.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../prozessoren.h"
#include "bild/kodierer.h"

// --- Counting allocator ---------------------------------------------------------------------
namespace {
std::atomic<std::uint64_t> neuZaehler{0};
std::atomic<std::uint64_t> mallocZaehler{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
// Every malloc of the process (ours, libstdc++'s and libjpeg's own work memory).
void* malloc(std::size_t n) {
  mallocZaehler.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t n) {
  mallocZaehler.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, n);
}
void* realloc(void* p, std::size_t n) {
  mallocZaehler.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

void* operator new(std::size_t n) {
  neuZaehler.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using quenza::bild::Bild;
using quenza::bild::Kodierer;
using quenza::bild::NeuesBild;

constexpr int Breite = 1920, Hoehe = 1080, Zeile = 4 * Breite;
constexpr int Kante = quenza::bild::Kante;

// --- Test pictures ----------------------------------------------------------------------------
enum Art { Verlauf, Foto, Text, Rauschen };
const char* const ArtName[] = {"Verlauf", "Foto", "Text", "Rauschen"};

std::vector<std::uint8_t> erzeuge(Art art) {
  std::vector<std::uint8_t> p(std::size_t{Zeile} * Hoehe);
  std::mt19937 zufall(1234 + art);
  auto setze = [&](int x, int y, int b, int g, int r) {
    std::uint8_t* q = &p[std::size_t{Zeile} * y + 4 * x];
    q[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    q[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    q[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    q[3] = 255;
  };
  switch (art) {
    case Verlauf:
      for (int y = 0; y < Hoehe; ++y) {
        for (int x = 0; x < Breite; ++x)
          setze(x, y, 40 + 60 * y / Hoehe, 30 + 200 * x / Breite, 90);
      }
      break;
    case Foto: {
      // Smooth shapes of several scales with a little sensor grain.
      std::normal_distribution<double> korn(0, 4);
      for (int y = 0; y < Hoehe; ++y) {
        for (int x = 0; x < Breite; ++x) {
          const double u = x / 97.0, v = y / 71.0;
          const double hell = 120 + 50 * std::sin(u) * std::cos(v) +
                              30 * std::sin(x / 13.0 + y / 29.0) +
                              20 * std::sin(std::hypot(x - 900.0, y - 500.0) / 40.0);
          setze(x, y, static_cast<int>(hell * 0.8 + korn(zufall)),
                static_cast<int>(hell + 20 * std::sin(v * 2) + korn(zufall)),
                static_cast<int>(hell * 1.1 - 20 * std::cos(u * 3) + korn(zufall)));
        }
      }
      break;
    }
    case Text: {
      // A window: white page, a grey title bar, lines of dark "glyphs" of thin strokes.
      for (int y = 0; y < Hoehe; ++y) {
        for (int x = 0; x < Breite; ++x) setze(x, y, 255, 255, 255);
      }
      for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < Breite; ++x) setze(x, y, 225, 220, 215);
      }
      for (int zeile = 60; zeile + 14 < Hoehe; zeile += 20) {
        int x = 20 + static_cast<int>(zufall() % 40);
        const int ende = Breite - 40 - static_cast<int>(zufall() % 600);
        while (x + 8 < ende) {
          if (zufall() % 7 == 0) {  // a space
            x += 6;
            continue;
          }
          const int hoch = 7 + static_cast<int>(zufall() % 5);
          for (int s = 0; s < 3; ++s) {  // three strokes per glyph
            const bool senkrecht = zufall() % 2;
            const int sx = x + static_cast<int>(zufall() % 6), sy = zeile + 12 - hoch;
            for (int i = 0; i < (senkrecht ? hoch : 6); ++i) {
              const int px = senkrecht ? sx : x + i,
                        py = senkrecht ? sy + i : sy + static_cast<int>(zufall() % hoch);
              setze(px, py, 30, 30, 30);
            }
          }
          x += 8;
        }
      }
      break;
    }
    case Rauschen:
      for (auto& b : p) b = static_cast<std::uint8_t>(zufall());
      break;
  }
  return p;
}

const std::vector<std::uint8_t>& bild(Art art) {
  static std::map<int, std::vector<std::uint8_t>> schon;
  auto& b = schon[art];
  if (b.empty()) b = erzeuge(art);
  return b;
}

// A borrowed frame: the coder must copy what it keeps.
Bild rahmen(const std::vector<std::uint8_t>& p) {
  return Bild{Breite, Hoehe, Zeile, {p.data(), p.size()}, nullptr};
}

// A held frame, as captures hand them over: the coder keeps it instead of copying.
Bild gehalten(const std::vector<std::uint8_t>& p) {
  Bild b = rahmen(p);
  b.Halter = std::shared_ptr<const void>(&p, [](const void*) {});
  return b;
}

// Allocations per frame in the steady state: `runden` frames from `bilder` in turn, after one
// round to warm up. Returns (operator new, malloc) per frame; malloc includes operator new.
std::pair<double, double> zuteilungen(Kodierer& k, const std::vector<Bild>& bilder, int runden,
                                      bool ganz) {
  for (const auto& b : bilder) {
    if (ganz) k.Vergiss();
    k.Kodiere(b);
  }
  const std::uint64_t neu = neuZaehler.load(), mal = mallocZaehler.load();
  for (int i = 0; i < runden; ++i) {
    if (ganz) k.Vergiss();
    auto aus = k.Kodiere(bilder[static_cast<std::size_t>(i) % bilder.size()]);
    benchmark::DoNotOptimize(aus);
  }
  return {static_cast<double>(neuZaehler.load() - neu) / runden,
          static_cast<double>(mallocZaehler.load() - mal) / runden};
}

// --- Paired measurement ----------------------------------------------------------------------
// The machine may be shared and loaded, so the candidates of one comparison run in turn within
// every iteration (rotating who goes first) and each ratio is the median of the per-iteration
// ratios, both in CPU time of the whole process (all threads) and in wall-clock time.
double cpuJetzt() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double wandJetzt() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Kandidat {
  std::string name;
  std::function<void()> lauf;
};

// The iteration time is the first candidate's (the coder's) wall-clock time. Counters:
// "<name> ms" median CPU time, "<name> /" median of first / name (CPU), "<name> / Wand" (wall).
void messePaare(benchmark::State& s, const std::vector<Kandidat>& k) {
  std::vector<std::vector<double>> cpu(k.size()), wand(k.size());
  std::size_t runde = 0;
  for (auto _ : s) {
    double erste = 0;
    for (std::size_t j = 0; j < k.size(); ++j) {
      const std::size_t i = (j + runde) % k.size();
      const double c0 = cpuJetzt(), w0 = wandJetzt();
      k[i].lauf();
      const double c1 = cpuJetzt(), w1 = wandJetzt();
      cpu[i].push_back(c1 - c0);
      wand[i].push_back(w1 - w0);
      if (i == 0) erste = w1 - w0;
    }
    ++runde;
    s.SetIterationTime(erste);
  }
  for (std::size_t i = 0; i < k.size(); ++i) {
    s.counters[k[i].name + " ms"] = median(cpu[i]) * 1e3;
    if (i == 0) continue;
    std::vector<double> qc, qw;
    for (std::size_t r = 0; r < cpu[i].size(); ++r) {
      if (cpu[i][r] > 0) qc.push_back(cpu[0][r] / cpu[i][r]);
      if (wand[i][r] > 0) qw.push_back(wand[0][r] / wand[i][r]);
    }
    s.counters[k[i].name + " /"] = median(qc);
    s.counters[k[i].name + " / Wand"] = median(qw);
  }
}

// The 135 tiles straight through tjCompress2 into preallocated buffers, handed out through an
// atomic index to as many threads as the coder uses for them (the calling thread included).
class RohKodierer {
 public:
  RohKodierer(const std::vector<std::uint8_t>& pixel, int qualitaet)
      : p_(pixel),
        q_(qualitaet),
        n_(Kodierer::Faeden(std::size_t{(Breite + Kante - 1) / Kante} *
                            std::size_t{(Hoehe + Kante - 1) / Kante})),
        sperre_(n_) {
    for (int y = 0; y < Hoehe; y += Kante) {
      for (int x = 0; x < Breite; x += Kante) {
        kacheln_.push_back({x, y, std::min(Kante, Breite - x), std::min(Kante, Hoehe - y)});
      }
    }
    for (int i = 0; i < n_; ++i) {
      handles_.push_back(tjInitCompress());
      puffer_.push_back(tjAlloc(static_cast<int>(groesse_)));
    }
    for (int i = 1; i < n_; ++i) {
      helfer_.emplace_back([this, i] {
        for (;;) {
          sperre_.arrive_and_wait();
          if (ende_.load()) return;
          arbeite(i);
          sperre_.arrive_and_wait();
        }
      });
    }
  }
  ~RohKodierer() {
    ende_.store(true);
    if (n_ > 1) sperre_.arrive_and_wait();
    for (auto& t : helfer_) t.join();
    for (int i = 0; i < n_; ++i) {
      tjDestroy(handles_[i]);
      tjFree(puffer_[i]);
    }
  }
  std::size_t Kodiere() {
    naechste_.store(0);
    bytes_.store(0);
    if (n_ > 1) sperre_.arrive_and_wait();
    arbeite(0);
    if (n_ > 1) sperre_.arrive_and_wait();
    return bytes_.load();
  }

 private:
  struct Kachel {
    int x, y, b, h;
  };
  void arbeite(int i) {
    for (std::size_t t = naechste_.fetch_add(1); t < kacheln_.size(); t = naechste_.fetch_add(1)) {
      const Kachel& k = kacheln_[t];
      unsigned char* jpeg = puffer_[i];
      unsigned long laenge = groesse_;
      tjCompress2(handles_[i], p_.data() + std::size_t{Zeile} * k.y + 4 * k.x, k.b, Zeile, k.h,
                  TJPF_BGRX, &jpeg, &laenge, TJSAMP_420, q_, TJFLAG_NOREALLOC);
      bytes_.fetch_add(laenge, std::memory_order_relaxed);
    }
  }
  const std::vector<std::uint8_t>& p_;
  const int q_;
  const int n_;
  const unsigned long groesse_ = tjBufSize(Kante, Kante, TJSAMP_420);
  std::vector<Kachel> kacheln_;
  std::vector<tjhandle> handles_;
  std::vector<unsigned char*> puffer_;
  std::barrier<> sperre_;
  std::atomic<bool> ende_{false};
  std::atomic<std::size_t> naechste_{0}, bytes_{0};
  std::vector<std::thread> helfer_;
};

// --- Full frames: coder against the bare encode --------------------------------------------------
void Voll(benchmark::State& s) {
  const auto art = static_cast<Art>(s.range(0));
  const Bild b = gehalten(bild(art));
  const Bild g = rahmen(bild(art));
  Kodierer k(72), kg(72);
  k.Kodiere(b);
  kg.Kodiere(g);
  RohKodierer roh(bild(art), 72);
  // The floor: the whole frame in one libjpeg call on one thread, no tiles at all.
  const auto& pixel = bild(art);
  const unsigned long ganzGroesse = tjBufSize(Breite, Hoehe, TJSAMP_420);
  std::unique_ptr<unsigned char, decltype(&tjFree)> ganzPuffer(
      tjAlloc(static_cast<int>(ganzGroesse)), &tjFree);
  std::unique_ptr<void, decltype(&tjDestroy)> ganzHandle(tjInitCompress(), &tjDestroy);
  std::size_t bytes = 0, rohBytes = 0;
  messePaare(s, {{"Kodierer",
                  [&] {
                    k.Vergiss();
                    auto aus = k.Kodiere(b);
                    bytes = 0;
                    for (const auto& n : aus) bytes += n.size();
                    benchmark::DoNotOptimize(aus);
                  }},
                 {"roh", [&] { rohBytes = roh.Kodiere(); }},
                 {"geliehen",
                  [&] {
                    kg.Vergiss();
                    auto aus = kg.Kodiere(g);
                    benchmark::DoNotOptimize(aus);
                  }},
                 {"ganz", [&] {
                    unsigned char* jpeg = ganzPuffer.get();
                    unsigned long laenge = ganzGroesse;
                    tjCompress2(ganzHandle.get(), pixel.data(), Breite, Zeile, Hoehe, TJPF_BGRX,
                                &jpeg, &laenge, TJSAMP_420, 72, TJFLAG_NOREALLOC);
                  }}});
  s.counters["Bytes"] = static_cast<double>(bytes);
  s.counters["roh Bytes"] = static_cast<double>(rohBytes);
  s.SetLabel(ArtName[art]);
}

// --- Unchanged frame: against one memcpy, and against comparing tile by tile
// ------------------------
void Unveraendert(benchmark::State& s) {
  const auto& alt = bild(Foto);
  const auto neu = alt;  // a buffer of its own, as a new capture would be
  std::vector<std::uint8_t> ziel(alt.size(), 1);
  Kodierer k(72);
  k.Kodiere(rahmen(alt));
  const Bild b = rahmen(neu);
  messePaare(
      s, {{"Kodierer",
           [&] {
             auto aus = k.Kodiere(b);
             benchmark::DoNotOptimize(aus);
           }},
          {"memcpy",
           [&] {
             std::memcpy(ziel.data(), neu.data(), neu.size());
             benchmark::DoNotOptimize(ziel.data());
             benchmark::ClobberMemory();
           }},
          // Each tile's rows top-down, tile after tile: the plain way to walk the same comparison.
          {"kachelweise", [&] {
             int geaendert = 0;
             for (int y = 0; y < Hoehe; y += Kante) {
               for (int x = 0; x < Breite; x += Kante) {
                 const int w = std::min(Kante, Breite - x), h = std::min(Kante, Hoehe - y);
                 for (int r = 0; r < h; ++r) {
                   const std::size_t o = std::size_t{Zeile} * (y + r) + 4 * x;
                   if (std::memcmp(&neu[o], &alt[o], 4 * w) != 0) {
                     ++geaendert;
                     break;
                   }
                 }
               }
             }
             benchmark::DoNotOptimize(geaendert);
           }}});
}

// --- One changed tile in the middle of an unchanged frame
// ------------------------------------------
void EineKachel(benchmark::State& s) {
  auto a = bild(Foto);
  auto b = a;
  b[std::size_t{Zeile} * (4 * Kante + 60) + 4 * (7 * Kante + 60)] ^= 0x40;
  std::vector<std::uint8_t> ziel(a.size(), 1);
  Kodierer k(72);
  k.Kodiere(rahmen(a));
  std::size_t bytes = 0, kacheln = 0;
  bool wechsel = true;
  messePaare(s, {{"Kodierer",
                  [&] {
                    auto aus = k.Kodiere(rahmen(wechsel ? b : a));
                    wechsel = !wechsel;
                    kacheln = aus.size() - 2;
                    bytes = 0;
                    for (const auto& n : aus) bytes += n.size();
                    benchmark::DoNotOptimize(aus);
                  }},
                 {"memcpy", [&] {
                    std::memcpy(ziel.data(), a.data(), a.size());
                    benchmark::DoNotOptimize(ziel.data());
                    benchmark::ClobberMemory();
                  }}});
  s.counters["Bytes"] = static_cast<double>(bytes);
  s.counters["Kacheln"] = static_cast<double>(kacheln);
}

BENCHMARK(Voll)->DenseRange(Verlauf, Rauschen)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Unveraendert)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(EineKachel)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Keeps every run's counters for the summary at the end.
class Sammler : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> laeufe;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto& z =
          laeufe[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
      for (const auto& [name, c] : r.counters) z[name] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void fasseZusammen(Sammler& s, quenza::bench::Prozessorlauf& lauf) {
  std::printf(
      "\n== Kodierer, 1920x1080, %d Faeden fuer ein volles Bild (%d Prozessoren); Verhaeltnisse: "
      "Median je Iteration, CPU-Zeit des Prozesses [Wanduhr]\n",
      Kodierer::Faeden(135), quenza::bench::Prozessoren());
  auto kehr = [](double x) { return x > 0 ? 1 / x : 0.0; };
  std::printf(
      "Volles Bild, Qualitaet 72: Durchsatz Kodierer / reines TurboJPEG (Ziel >= 0.95);\n"
      "  gehaltenes Bild (wie aus der Aufnahme), daneben ein geliehenes, das kopiert wird\n");
  for (int a = Verlauf; a <= Rauschen; ++a) {
    auto& v = s.laeufe["Voll/" + std::to_string(a)];
    const double geliehen = v["roh /"] > 0 ? v["geliehen /"] / v["roh /"] : 0;
    std::printf(
        "  %-9s Kodierer %6.2f ms  roh %6.2f ms  Verhaeltnis %.3f [%.3f]  geliehen %.3f  %7.1f "
        "KiB\n",
        ArtName[a], v["Kodierer ms"], v["roh ms"], kehr(v["roh /"]), kehr(v["roh / Wand"]),
        geliehen, v["Bytes"] / 1024);
  }
  std::printf(
      "Untergrenze: das ganze Bild in einem einzigen libjpeg-Aufruf (ein Faden, keine Kacheln)\n");
  for (int a = Verlauf; a <= Rauschen; ++a) {
    auto& v = s.laeufe["Voll/" + std::to_string(a)];
    std::printf("  %-9s ganz %6.2f ms  Kodierer / ganz %.2f [%.2f]\n", ArtName[a], v["ganz ms"],
                v["ganz /"], v["ganz / Wand"]);
  }
  auto& u = s.laeufe["Unveraendert"];
  std::printf(
      "Unveraendertes Bild: Kodierer %.0f us, memcpy %.0f us: Verhaeltnis %.2f [%.2f] "
      "(Ziel <= 2)\n",
      u["Kodierer ms"] * 1e3, u["memcpy ms"] * 1e3, u["memcpy /"], u["memcpy / Wand"]);
  std::printf(
      "  kachelweise verglichen statt zeilenweise: %.0f us, Kodierer / kachelweise %.2f "
      "[%.2f]\n",
      u["kachelweise ms"] * 1e3, u["kachelweise /"], u["kachelweise / Wand"]);
  auto& e = s.laeufe["EineKachel"];
  std::printf("Eine geaenderte Kachel: %.0f us = %.2f [%.2f] x memcpy, %.0f Bytes\n",
              e["Kodierer ms"] * 1e3, e["memcpy /"], e["memcpy / Wand"], e["Bytes"]);

  // Heap allocations per frame in the steady state.
  auto foto = bild(Foto);
  auto foto2 = foto;
  foto2[std::size_t{Zeile} * 600 + 4 * 900] ^= 0x40;
  const std::vector<Bild> gleich{rahmen(foto)}, wechsel{rahmen(foto), rahmen(foto2)};
  Kodierer k(72);
  const auto [un, um] = zuteilungen(k, gleich, 200, false);
  const auto [en, em] = zuteilungen(k, wechsel, 200, false);
  const auto [vn, vm] = zuteilungen(k, gleich, 10, true);
  std::printf("Zuteilungen je Bild (operator new / malloc gesamt, mit libjpeg intern):\n");
  std::printf("  unveraendert %.2f / %.2f (Ziel 0)\n", un, um);
  std::printf("  eine Kachel  %.2f / %.2f (zurueckgegeben: Liste + 3 Nachrichten = 4)\n", en, em);
  std::printf("  volles Bild  %.2f / %.2f (zurueckgegeben: Liste + 137 Nachrichten = 138)\n", vn,
              vm);

  std::printf("Bytes je vollem Bild (KiB, und MBit/s bei 20 vollen Bildern/s):\n  %-9s", "");
  const int stufen[] = {55, 72, 85};
  for (int q : stufen) std::printf("       q=%d        ", q);
  std::printf("\n");
  for (int a = Verlauf; a <= Rauschen; ++a) {
    std::printf("  %-9s", ArtName[a]);
    for (int q : stufen) {
      Kodierer kq(q);
      std::size_t bytes = 0;
      for (const auto& n : kq.Kodiere(rahmen(bild(static_cast<Art>(a))))) bytes += n.size();
      std::printf("  %7.1f KiB %6.1f", bytes / 1024.0, bytes * 8.0 * 20 / 1e6);
    }
    std::printf("\n");
  }
  for (int a = Verlauf; a <= Rauschen; ++a) {
    auto& v = s.laeufe["Voll/" + std::to_string(a)];
    std::string name = ArtName[a];
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    lauf.Kennzahl(("kodierer_" + name + "_ms").c_str(), "%.2f ms", v["Kodierer ms"]);
    lauf.Kennzahl(("kodierer_" + name + "_ganzes_bild_ms").c_str(), "%.2f ms", v["ganz ms"]);
    // Throughput against bare TurboJPEG on the same tiles and threads (goal >= 0.95), and CPU
    // time against the whole frame in one call.
    lauf.Kennzahl(("kodierer_" + name + "_zu_roh").c_str(), "%.3f", kehr(v["roh /"]));
    lauf.Kennzahl(("kodierer_" + name + "_zu_ganz").c_str(), "%.3f", v["ganz /"]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> argumente(argv, argv + argc);
  quenza::bench::Prozessorlauf lauf(argumente);
  static char kurz[] = "--benchmark_min_time=0.01";
  for (auto& a : argumente) {
    if (std::strcmp(a, "--kurz") == 0) a = kurz;
  }
  int n = static_cast<int>(argumente.size());
  benchmark::Initialize(&n, argumente.data());
  if (benchmark::ReportUnrecognizedArguments(n, argumente.data())) return 1;
  Sammler sammler;
  benchmark::RunSpecifiedBenchmarks(&sammler);
  fasseZusammen(sammler, lauf);
  benchmark::Shutdown();
  return lauf.Ende();
}
