// Resident memory over many sessions in one process, as a customer who keeps Quenza open: each
// session connects (in-memory connection, the local workshop service), chats both ways, streams
// a changing picture, reports events, and ends. Measured: the resident size after 5 and after 40
// sessions, and over one long session whose stream restarts 200 times; each in a child process
// of its own, once with the allocator as the program sets it and once with glibc's default
// (the baseline of the same run). The growth per session is the figure; `--kurz` runs a few.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "basis/json.h"
#include "basis/speicher.h"
#include "plattform/falsches_system.h"
#include "rtc/fake.h"
#include "sitzung/sitzung.h"
#include "werkstatt/dienst/dienst.h"

namespace {

using namespace std::chrono_literals;
namespace sitzung = quenza::sitzung;
namespace rtc = quenza::rtc;
using quenza::basis::Json;

// The kernel gives VmRSS in kB, and stod skips the blanks before the number and stops at the unit:
// "VmRSS:   20480 kB" comes back as 20.0. Without such a line the result is 0.
double rssMb() {
  std::ifstream f("/proc/self/status");
  std::string z;
  while (std::getline(f, z))
    if (z.rfind("VmRSS:", 0) == 0) return std::stod(z.substr(6)) / 1024.0;
  return 0;
}

// A screen that changes with every look.
class System final : public quenza::plattform::FalschesSystem {
 public:
  quenza::basis::Ergebnis<std::unique_ptr<quenza::plattform::Aufnahme>> StarteAufnahme(
      const std::string&, std::int64_t) override {
    // Both arguments are ignored. Each call makes a new capture, whose frame numbers start at 1
    // again.
    return std::unique_ptr<quenza::plattform::Aufnahme>(std::make_unique<Bunt>());
  }

 private:
  class Bunt final : public quenza::plattform::Aufnahme {
   public:
    quenza::plattform::Einzelbild Neuestes() override {
      const std::uint64_t n = ++nr_;
      // Every look allocates a fresh 921600-byte picture filled with one value, the low byte of n
      // * 37: frame 1 gives 37, frame 7 gives 3 (259 - 256). As 37 is odd, a value returns only
      // after 256 frames, so neighbouring frames always differ.
      std::vector<std::uint8_t> px(640 * 360 * 4, static_cast<std::uint8_t>(n * 37));
      return {std::make_shared<const quenza::bild::Bild>(
                  quenza::bild::NeuesBild(640, 360, 640 * 4, std::move(px))),
              n, true};
    }
    void Stopp() override {}

   private:
    std::atomic<std::uint64_t> nr_{0};
  };
};

// Shared by all sessions of a child, which run one after another. `zustand` is written by the
// session's callback and read by `warte`, both under `m`.
struct Lauf {
  quenza::werkstatt::Dienst& dienst;
  System sys;
  rtc::FalscheFabrik fabrik;
  std::mutex m;
  std::condition_variable cv;
  sitzung::Zustand zustand = sitzung::Zustand::Start;

  bool warte(sitzung::Zustand z) {
    std::unique_lock l(m);
    // Compares with the latest state only and gives up after 10 s. `zustand` still holds Beendet
    // from the session before, which is why the next one first waits for Einladung.
    return cv.wait_for(l, 10s, [&] { return zustand == z; });
  }
  void post(const std::string& key, const std::string& body) {
    httplib::Client c("127.0.0.1", dienst.Port());
    c.Post("/api/werkstatt/signal", {{"Authorization", "Bearer " + key}}, body, "application/json");
  }

  // One whole session; `neustarts` stream restarts in its middle.
  bool eine(int neustarts) {
    const auto e = dienst.Erzeuge("Werkstatt", "Frau Berg", "Messung");
    sitzung::Umgebung u;
    u.fabrik = &fabrik;
    // The factory outlives the sessions, so its connections are counted before this one starts;
    // the count is handed to WarteAufVerbindung further down.
    const std::size_t schonDa = fabrik.Verbindungen().size();
    auto s = sitzung::Neu(
        sys, "1.0.0",
        [this](const sitzung::Ansicht& a) {
          std::lock_guard l(m);
          zustand = a.Zustand;
          cv.notify_all();
        },
        u);
    s->Link(e.kundenLink);
    if (!warte(sitzung::Zustand::Einladung)) return false;
    s->Aktion(R"({"a":"erlauben","steuern":true})");
    if (!warte(sitzung::Zustand::Warte)) return false;
    std::this_thread::sleep_for(50ms);  // registered
    post(e.technikerSchluessel,
         Json{{"art", "offer"},
              {"daten", {{"type", "offer"}, {"sdp", "v=0\r\na=fingerprint:sha-256 AB:CD\r\n"}}}}
             .dump());
    auto pc = fabrik.WarteAufVerbindung(schonDa);
    if (!pc) return false;
    // Waits at most 100 x 10 ms, about a second, for the local side.
    for (int i = 0; i < 100 && !pc->Lokal(); ++i) std::this_thread::sleep_for(10ms);
    pc->SetzeZustand(rtc::Zustand::Verbunden);
    if (!warte(sitzung::Zustand::Aktiv)) return false;
    auto steuer = pc->OeffneKanal("steuer");
    auto bild = pc->OeffneKanal("bild");
    pc->WarteBisZugestellt();
    steuer->Oeffne();
    bild->Oeffne();
    for (int i = 0; i < 10; ++i) {
      steuer->Empfange(R"({"t":"chat","text":"Hallo vom Techniker"})");
      s->Aktion(R"({"a":"chat","text":"Hallo von der Kundin"})");
      s->Aktion(R"({"a":"steuerung","erlaubt":false})");
      s->Aktion(R"({"a":"steuerung","erlaubt":true})");
    }
    for (int i = 0; i < neustarts; ++i) {
      // Even rounds ask for "schnell", odd ones for "scharf", so each message differs from the one
      // before it.
      steuer->Empfange(i % 2 ? R"({"t":"qualitaet","stufe":"scharf"})"
                             : R"({"t":"qualitaet","stufe":"schnell"})");
      std::this_thread::sleep_for(30ms);
      bild->NimmGesendet();
    }
    std::this_thread::sleep_for(200ms);  // frames flow
    bild->NimmGesendet();
    steuer->NimmGesendet();
    s->Aktion(R"({"a":"beenden"})");
    if (!warte(sitzung::Zustand::Beendet)) return false;
    // Destroys the session here, while its connection and channels are still held, and before the
    // caller reads the resident size.
    s.reset();
    return true;
  }
};

// Runs in a child: sessions, printing the resident size at the marks.
int kind(bool begrenzt, int sitzungen, int neustarts) {
  // Has to come before the service is built, so that the service and all sessions allocate under
  // the same setting.
  if (begrenzt) quenza::basis::BegrenzeAllokator();
  quenza::werkstatt::Einstellungen e;
  e.halten = 200ms;
  quenza::werkstatt::Dienst dienst(e);
  if (dienst.Starte() <= 0) return 2;
  char ordner[] = "/tmp/quenza-sitzungen-XXXXXX";
  if (!mkdtemp(ordner)) return 2;
  setenv("XDG_CONFIG_HOME", ordner, 1);
  Lauf l{dienst};
  // A warm-up session without restarts: what is set up once on first use is already in "start" and
  // does not count as growth. "nach 5" therefore follows the sixth session.
  if (!l.eine(0)) return 3;
  std::printf("start %.1f\n", rssMb());
  for (int i = 1; i <= sitzungen; ++i) {
    if (!l.eine(neustarts)) return 3;
    // With 40 sessions this prints after 5 and 40, with a single one only "nach 1".
    if (i == 5 || i == sitzungen) std::printf("nach %d %.1f\n", i, rssMb());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(ordner);
  return 0;
}

struct Werte {
  double start = 0, nach5 = 0, ende = 0;
};

Werte miss(const char* selbst, bool begrenzt, int sitzungen, int neustarts) {
  int rohr[2];
  if (pipe(rohr) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(rohr[1], 1);
    close(rohr[0]);
    const std::string a = std::to_string(sitzungen), b = std::to_string(neustarts);
    // Starts the program afresh instead of going on in the fork, so the child inherits neither the
    // parent's heap nor its allocator settings. execl does not search PATH, so `selbst` must be a
    // usable path.
    execl(selbst, selbst, "--kind", begrenzt ? "1" : "0", a.c_str(), b.c_str(), nullptr);
    // Leaves without flushing the copy of the parent's stdout buffer, which would otherwise be
    // printed twice.
    _exit(2);
  }
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(rohr[1]);
  std::string aus;
  char puffer[256];
  // Reads to the end before waitpid; a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(rohr[0], puffer, sizeof puffer)) > 0;) aus.append(puffer, n);
  close(rohr[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "Messlauf gescheitert (%d)\n", st);
    std::exit(1);
  }
  Werte w;
  int n;
  double v;
  for (const char* z = aus.c_str(); *z;) {
    if (std::sscanf(z, "start %lf", &v) == 1) w.start = v;
    // For 40 sessions, "nach 5 31.0" goes to `nach5` and "nach 40 33.5" to `ende`. For one session
    // only `ende` is set and `nach5` stays 0.
    if (std::sscanf(z, "nach %d %lf", &n, &v) == 2)
      (n == 5 && sitzungen != 5 ? w.nach5 : w.ende) = v;
    const char* nl = std::strchr(z, '\n');
    if (!nl) break;
    z = nl + 1;
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--kind") == 0)
    return kind(argv[2][0] == '1', std::atoi(argv[3]), std::atoi(argv[4]));
  const bool kurz = argc > 1 && std::strcmp(argv[1], "--kurz") == 0;
  // More than 5 even in the short run, so that the two marks differ. The growth then spans one
  // session, otherwise 35, and is printed as a total, not divided by them.
  const int viele = kurz ? 6 : 40;
  const int neustarts = kurz ? 10 : 200;
  for (const bool begrenzt : {false, true}) {
    const char* name = begrenzt ? "programm" : "glibc";
    const Werte w = miss(argv[0], begrenzt, viele, 0);
    std::printf("%s: %d Sitzungen: Start %.1f MB, nach 5 %.1f MB, nach %d %.1f MB\n", name, viele,
                w.start, w.nach5, viele, w.ende);
    std::printf("kennzahl rss_wachstum_5_bis_%d_%s %.2f MB\n", viele, name, w.ende - w.nach5);
    // Here the growth runs from the warm-up session to the one with the restarts, so `start` is
    // the base instead of `nach5`.
    const Werte lang = miss(argv[0], begrenzt, 1, neustarts);
    std::printf("%s: eine Sitzung mit %d Neustarts des Bildstroms: %.1f -> %.1f MB\n", name,
                neustarts, lang.start, lang.ende);
    std::printf("kennzahl rss_wachstum_neustarts_%s %.2f MB\n", name, lang.ende - lang.start);
  }
  return 0;
}
