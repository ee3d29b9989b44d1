// Where the window lands under real window managers: each on a private 1600×900 Xvfb with a
// 40-pixel panel at the bottom, the real window shell with the real page (fensterprobe) in both
// forms. Reads the frame the manager gives the window, the page area and the reach of the page's
// buttons, and leaves a screenshot of each form. A manager that is not installed is skipped.
// The page's own cases also run here once, in WebKitGTK through the window's bridge
// (FensterSeite), with a screenshot of each state next to the page's screenshots.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: WebKit's first start on a loaded machine (and under the sanitizers) is slow.
constexpr auto kFrist = 90s;
constexpr auto kTakt = 20ms;
// A placement takes the manager a moment; beyond this it will not come.
constexpr auto kPlatzFrist = 20s;
constexpr int kBreite = 1600, kHoehe = 900, kLeiste = 40;
constexpr const char* kTitel = "Tandrel Quenza";

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool imPfad(const std::string& programm) {
  const char* pfad = std::getenv("PATH");
  std::stringstream s(pfad ? pfad : "");
  for (std::string d; std::getline(s, d, ':');) {
    if (!d.empty() && ::access((fs::path(d) / programm).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool warte(const std::function<bool()>& bedingung, std::chrono::milliseconds frist = kFrist) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(kTakt);
  }
  return true;
}

// A child process with its output in a log file; killed at the end.
class Kind {
 public:
  // `dreiAuf`: a descriptor the child gets as its fd 3. `eingabe`: a pipe to its stdin.
  Kind(std::vector<std::string> argumente, const std::vector<std::string>& zusatz,
       const fs::path& log, int dreiAuf = -1, bool eingabe = false)
      : log_(log) {
    std::vector<std::string> umgebung;
    for (char** e = environ; *e; ++e) {
      bool ersetzt = false;
      for (const auto& z : zusatz) {
        const auto gleich = z.find('=');
        if (std::strncmp(*e, z.c_str(), gleich + 1) == 0) ersetzt = true;
      }
      if (!ersetzt) umgebung.emplace_back(*e);
    }
    umgebung.insert(umgebung.end(), zusatz.begin(), zusatz.end());
    std::vector<char*> argv, envp;
    for (auto& a : argumente) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : umgebung) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rohr[2] = {-1, -1};
    if (eingabe && ::pipe2(rohr, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (eingabe) {
      posix_spawn_file_actions_adddup2(&fa, rohr[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (dreiAuf >= 0) posix_spawn_file_actions_adddup2(&fa, dreiAuf, 3);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (eingabe) {
      ::close(rohr[0]);
      ein_ = rohr[1];
    }
  }
  ~Kind() {
    if (ein_ >= 0) ::close(ein_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!warteAufEnde(5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool laeuft() { return pid_ > 0 && !beendet(); }
  // The exit status (128 + signal when killed), or nothing while it still runs at the deadline.
  std::optional<int> WarteAufEnde() {
    if (!warteAufEnde(kFrist) || !status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  std::string Log() const { return lies(log_); }
  bool Schreibe(const std::string& zeile) {
    const std::string t = zeile + "\n";
    return ein_ >= 0 && ::write(ein_, t.data(), t.size()) == static_cast<ssize_t>(t.size());
  }
  // The log from `ab` on once it holds `text` (and where that ends), or nothing when the child
  // ended or the time ran out first.
  std::optional<std::size_t> WarteAuf(const std::string& text, std::size_t ab = 0) {
    std::optional<std::size_t> stelle;
    warte([&] {
      const bool vorbei = beendet();
      const std::string log = Log();
      if (const auto i = log.find(text, ab); i != std::string::npos) stelle = i + text.size();
      return stelle || vorbei;
    });
    return stelle;
  }

 private:
  bool beendet() {
    if (status_) return true;
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    return true;
  }
  bool warteAufEnde(std::chrono::milliseconds frist) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (!beendet()) {
      if (std::chrono::steady_clock::now() > ende) return false;
      std::this_thread::sleep_for(kTakt);
    }
    return true;
  }
  fs::path log_;
  pid_t pid_ = -1;
  int ein_ = -1;
  std::optional<int> status_;
};

// What the X server says about one top-level window and its frame.
struct Lage {
  Window id = 0;
  int x = 0, y = 0, breite = 0, hoehe = 0;          // the window itself, in root coordinates
  long links = 0, rechts = 0, oben = 0, unten = 0;  // _NET_FRAME_EXTENTS
  bool oben_auf = false, klebt = false;             // _NET_WM_STATE_ABOVE / _NET_WM_STATE_STICKY
  unsigned long schreibtisch = 0;                   // _NET_WM_DESKTOP (0xFFFFFFFF: all)
  bool groesseFest = false;  // _NET_WM_ALLOWED_ACTIONS has neither resizing nor maximising
  // Xlib hands the 32-bit value over in a long, sign-extended.
  bool ueberall() const { return (schreibtisch & 0xFFFFFFFFul) == 0xFFFFFFFFul; }
  int rahmenX() const { return x - static_cast<int>(links); }
  int rahmenY() const { return y - static_cast<int>(oben); }
  int rahmenBreite() const { return breite + static_cast<int>(links + rechts); }
  int rahmenHoehe() const { return hoehe + static_cast<int>(oben + unten); }
};

std::ostream& operator<<(std::ostream& o, const Lage& l) {
  return o << "Rahmen " << l.rahmenX() << "," << l.rahmenY() << " " << l.rahmenBreite() << "×"
           << l.rahmenHoehe() << " (Fenster " << l.x << "," << l.y << " " << l.breite << "×"
           << l.hoehe << ", Ränder " << l.links << "/" << l.rechts << "/" << l.oben << "/"
           << l.unten << (l.oben_auf ? ", oben" : "") << (l.klebt ? ", klebt" : "")
           << ", Arbeitsfläche " << static_cast<long>(l.schreibtisch)
           << (l.groesseFest ? ", feste Größe" : "") << ")";
}

struct Flaeche {
  int x = 0, y = 0, breite = 0, hoehe = 0;
};

// One X server of the test's own, with a window manager and a panel.
class Bildschirm {
 public:
  ~Bildschirm() { Stoppe(); }

  void Stoppe() {
    if (d_) XCloseDisplay(d_);  // the panel goes with the connection
    d_ = nullptr;
    manager_.reset();
    server_.reset();
  }

  // Empty when everything runs; otherwise why not.
  std::string Starte(const fs::path& heim, const std::vector<std::string>& manager) {
    int rohr[2];
    if (::pipe2(rohr, O_CLOEXEC) != 0) return "pipe";
    const std::string groesse = std::to_string(kBreite) + "x" + std::to_string(kHoehe) + "x24";
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", groesse,
                                             "-noreset", "-nolisten", "tcp"},
                    std::vector<std::string>{}, heim / "xvfb.log", rohr[1]);
    ::close(rohr[1]);
    std::string nr;
    pollfd p{rohr[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, static_cast<int>(kFrist / 1ms)) == 1 && ::read(rohr[0], &c, 1) == 1 &&
           c != '\n')
      nr += c;
    ::close(rohr[0]);
    if (nr.empty()) return "Xvfb startet nicht: " + server_->Log();
    anzeige_ = ":" + nr;
    d_ = XOpenDisplay(anzeige_.c_str());
    if (!d_) return "keine Verbindung zu " + anzeige_;

    // A panel as a desktop has one; the compact window belongs above it. Shown before the
    // manager starts, which then finds it with the windows already there (one shown right after
    // its start could slip past openbox now and then).
    leiste_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, kHoehe - kLeiste, kBreite, kLeiste,
                                  0, 0, 0x304050);
    const Atom typ = atom("_NET_WM_WINDOW_TYPE"), dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(d_, leiste_, typ, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[12] = {0, 0, 0, kLeiste, 0, 0, 0, 0, 0, 0, 0, kBreite - 1};
    XChangeProperty(d_, leiste_, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(d_, leiste_, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    XSizeHints hinweis{};
    hinweis.flags = PPosition | PSize;
    hinweis.x = 0;
    hinweis.y = kHoehe - kLeiste;
    hinweis.width = kBreite;
    hinweis.height = kLeiste;
    XSetWMNormalHints(d_, leiste_, &hinweis);
    XMapWindow(d_, leiste_);
    XSync(d_, False);
    manager_.emplace(manager, Umgebung(heim), heim / "manager.log");
    if (!warte([&] { return !manager_->laeuft() || managerDa(); }) || !manager_->laeuft())
      return "Fenstermanager läuft nicht: " + manager_->Log();

    if (!warte([&] {
          const auto a = Arbeitsflaeche();
          return a && a->hoehe == kHoehe - kLeiste;
        }))
      return "die Arbeitsfläche lässt die Leiste nicht aus";
    return {};
  }

  std::vector<std::string> Umgebung(const fs::path& heim) const {
    return {"DISPLAY=" + anzeige_, "HOME=" + heim.string(),
            "XDG_CONFIG_HOME=" + (heim / ".config").string(),
            "XDG_CACHE_HOME=" + (heim / ".cache").string()};
  }

  std::optional<Flaeche> Arbeitsflaeche() {
    const auto w = karten(DefaultRootWindow(d_), "_NET_WORKAREA");
    if (w.size() < 4) return std::nullopt;
    return Flaeche{static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                   static_cast<int>(w[3])};
  }

  // The program's window as the manager has placed it, or nothing while there is none.
  std::optional<Lage> Fenster() {
    for (unsigned long w : karten(DefaultRootWindow(d_), "_NET_CLIENT_LIST")) {
      if (name(w) != kTitel) continue;
      Lage l;
      l.id = w;
      XWindowAttributes a{};
      Window kind = 0;
      if (!XGetWindowAttributes(d_, w, &a) ||
          !XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &l.x, &l.y, &kind))
        return std::nullopt;
      l.breite = a.width;
      l.hoehe = a.height;
      const auto r = karten(w, "_NET_FRAME_EXTENTS");
      if (r.size() == 4) {
        l.links = static_cast<long>(r[0]);
        l.rechts = static_cast<long>(r[1]);
        l.oben = static_cast<long>(r[2]);
        l.unten = static_cast<long>(r[3]);
      }
      for (unsigned long z : karten(w, "_NET_WM_STATE")) {
        if (z == atom("_NET_WM_STATE_ABOVE")) l.oben_auf = true;
        if (z == atom("_NET_WM_STATE_STICKY")) l.klebt = true;
      }
      const auto schreibtisch = karten(w, "_NET_WM_DESKTOP");
      if (schreibtisch.size() == 1) l.schreibtisch = schreibtisch[0];
      l.groesseFest = true;
      for (unsigned long z : karten(w, "_NET_WM_ALLOWED_ACTIONS")) {
        if (z == atom("_NET_WM_ACTION_RESIZE") || z == atom("_NET_WM_ACTION_MAXIMIZE_HORZ") ||
            z == atom("_NET_WM_ACTION_MAXIMIZE_VERT"))
          l.groesseFest = false;
      }
      return l;
    }
    return std::nullopt;
  }

  // The whole screen, or the part `aus` of it, as a PNG file, once the picture holds still (the
  // page draws a moment after it has laid out a view).
  bool Foto(const fs::path& datei, std::optional<Flaeche> aus = std::nullopt) {
    std::vector<unsigned char> rgb, vorher;
    warte(
        [&] {
          vorher = std::move(rgb);
          rgb = bildschirm();
          return !rgb.empty() && rgb == vorher;
        },
        kPlatzFrist);
    if (rgb.empty()) return false;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, kBreite,
                                             kHoehe, kBreite * 3, nullptr, nullptr);
    GdkPixbuf* teil = aus ? gdk_pixbuf_new_subpixbuf(pb, aus->x, aus->y, aus->breite, aus->hoehe)
                          : g_object_ref(pb);
    fs::create_directories(datei.parent_path());
    const bool ok = teil && gdk_pixbuf_save(teil, datei.c_str(), "png", nullptr, nullptr);
    if (teil) g_object_unref(teil);
    g_object_unref(pb);
    return ok;
  }

  // Presses the keys together and lets them go in reverse order, as a person does.
  void Tasten(const std::vector<KeySym>& tasten) {
    for (KeySym k : tasten) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, k), True, CurrentTime);
    for (auto k = tasten.rbegin(); k != tasten.rend(); ++k)
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, *k), False, CurrentTime);
    XSync(d_, False);
  }

  void Fokus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

 private:
  std::vector<unsigned char> bildschirm() {
    XImage* bild = XGetImage(d_, DefaultRootWindow(d_), 0, 0, kBreite, kHoehe, AllPlanes, ZPixmap);
    if (!bild) return {};
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kBreite) * kHoehe * 3);
    for (int y = 0; y < kHoehe; ++y) {
      for (int x = 0; x < kBreite; ++x) {
        const unsigned long p = XGetPixel(bild, x, y);
        unsigned char* ziel = &rgb[(static_cast<std::size_t>(y) * kBreite + x) * 3];
        ziel[0] = static_cast<unsigned char>((p & bild->red_mask) >> 16);
        ziel[1] = static_cast<unsigned char>((p & bild->green_mask) >> 8);
        ziel[2] = static_cast<unsigned char>(p & bild->blue_mask);
      }
    }
    XDestroyImage(bild);
    return rgb;
  }

 private:
  Atom atom(const char* n) { return XInternAtom(d_, n, False); }

  std::vector<unsigned long> karten(Window w, const char* eigenschaft) {
    Atom typ = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* daten = nullptr;
    std::vector<unsigned long> werte;
    if (XGetWindowProperty(d_, w, atom(eigenschaft), 0, 1024, False, AnyPropertyType, &typ, &format,
                           &n, &rest, &daten) == Success &&
        daten && format == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* l = reinterpret_cast<const unsigned long*>(daten);
      werte.assign(l, l + n);
    }
    if (daten) XFree(daten);
    return werte;
  }

  std::string name(Window w) {
    Atom typ = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* daten = nullptr;
    std::string text;
    if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 256, False, atom("UTF8_STRING"), &typ,
                           &format, &n, &rest, &daten) == Success &&
        daten && format == 8)
      text.assign(reinterpret_cast<const char*>(daten), n);
    if (daten) XFree(daten);
    return text;
  }

  bool managerDa() {
    const auto pruef = karten(DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK");
    return !pruef.empty() && Arbeitsflaeche().has_value();
  }

  std::string anzeige_;
  Display* d_ = nullptr;
  Window leiste_ = 0;
  std::optional<Kind> server_, manager_;
};

struct Manager {
  const char* name;
  std::vector<std::string> aufruf;
};

std::ostream& operator<<(std::ostream& o, const Manager& m) {
  return o << m.name;
}

// A moment a few minutes ago, as the session gives the start of a connection.
std::string vorMinuten() {
  const std::time_t t = std::time(nullptr) - 754;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A view as the session sends it.
std::string ansicht(const std::string& zustand, const std::string& extra = "") {
  const bool aktiv = zustand == "aktiv";
  return R"({"zustand":")" + zustand +
         R"(","system":"linux","version":"1.0.0","steuern":true,"rechte":{"bildschirm":true,"steuern":true},"wach":)" +
         (aktiv ? "true" : "false") +
         R"(,"chat":[],"hardwareFrage":false,"hardwareLaeuft":false,"kannAdmin":false,"istAdmin":false,)" +
         R"("werkstatt":"PC-Hilfe Nord GmbH","techniker":"Jana Roth","seit":")" + vorMinuten() +
         R"(","code":"482 913","weg":"direkt")" + extra + "}";
}

class FensterPlatz : public ::testing::TestWithParam<Manager> {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_FENSTER
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib, GTK und WebKit sind nicht instrumentiert";
#endif
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Kein Sitzungsbus (dbus-run-session fehlt)";
    if (!imPfad("Xvfb")) GTEST_SKIP() << "Xvfb fehlt";
    if (!imPfad(GetParam().aufruf[0]))
      GTEST_SKIP() << GetParam().name << " ist nicht installiert (pakete.txt, ./dev setup)";
    heim_ = fs::temp_directory_path() /
            ("quenza-fensterplatz-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(heim_);
    fs::create_directories(heim_);
    const std::string fehler = schirm_.Starte(heim_, GetParam().aufruf);
    ASSERT_EQ(fehler, "");
  }
  void TearDown() override {
    probe_.reset();
    schirm_.Stoppe();
    if (!heim_.empty()) fs::remove_all(heim_);
  }

  void starteProbe() {
    auto umgebung = schirm_.Umgebung(heim_);
    umgebung.push_back("LSAN_OPTIONS=suppressions=" QUENZA_LSAN);
    // In accelerated mode the page does not show in a capture of Xvfb's screen (the window
    // stays empty); the placement is the same either way.
    umgebung.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    probe_.emplace(std::vector<std::string>{QUENZA_PROBE}, umgebung, heim_ / "probe.log", -1, true);
    ASSERT_TRUE(probe_->laeuft());
    ASSERT_TRUE(probe_->WarteAuf(R"(seite: {"a":"bereit"})")) << probe_->Log();
  }

  // Shows the view and asks the page for its size and where the given elements are; the answer
  // is "<breite>x<hoehe>" and, per element, 1 when it lies whole inside the page area.
  std::string messe(const std::string& ansichtJson, const std::vector<std::string>& elemente) {
    std::string liste;
    for (const auto& e : elemente) liste += (liste.empty() ? "'" : ",'") + e + "'";
    const std::string marke = "mass-" + std::to_string(++messungen_);
    probe_->Schreibe("js window.qz&&qz.empfange(" + ansichtJson + ")");
    // Answered after two frames, so the view has been laid out and drawn by then.
    probe_->Schreibe(
        "js requestAnimationFrame(()=>requestAnimationFrame(()=>{const r=[" + liste +
        "].map(s=>{const e=document.querySelector(s);if(!e)return 'fehlt';const b=e."
        "getBoundingClientRect();return b.left>=0&&b.top>=0&&b.right<=innerWidth&&b.bottom<="
        "innerHeight&&b.width>0?1:0});window.webkit.messageHandlers.qz.postMessage('" +
        marke + " '+innerWidth+'x'+innerHeight+' '+r.join(' '))}))");
    const auto stelle = probe_->WarteAuf("seite: " + marke + " ");
    if (!stelle) return "keine Antwort: " + probe_->Log();
    const std::string log = probe_->Log();
    return log.substr(*stelle, log.find('\n', *stelle) - *stelle);
  }

  // The page follows a new window size a moment later (its own process lays it out): asks
  // again until the answer is `erwartet`; the last answer either way.
  std::string messeBis(const std::string& erwartet, const std::string& ansichtJson,
                       const std::vector<std::string>& elemente) {
    std::string antwort;
    warte(
        [&] {
          antwort = messe(ansichtJson, elemente);
          return antwort == erwartet || antwort.starts_with("keine Antwort");
        },
        kPlatzFrist);
    return antwort;
  }

  // Waits until the window is where `passt` wants it; its last state either way.
  std::optional<Lage> warteAufLage(const std::function<bool(const Lage&)>& passt) {
    std::optional<Lage> zuletzt;
    warte(
        [&] {
          zuletzt = schirm_.Fenster();
          return zuletzt && passt(*zuletzt);
        },
        kPlatzFrist);
    return zuletzt;
  }

  fs::path foto(const std::string& form) {
    const char* ergebnisse = std::getenv("QUENZA_ERGEBNISSE");
    return fs::path(ergebnisse ? ergebnisse : QUENZA_ERGEBNISSE) / "fenster" /
           (std::string(GetParam().name) + "-" + form + ".png");
  }

  fs::path heim_;
  Bildschirm schirm_;
  std::optional<Kind> probe_;
  int messungen_ = 0;
};

bool ganzIn(const Lage& l, const Flaeche& a) {
  return l.rahmenX() >= a.x && l.rahmenY() >= a.y &&
         l.rahmenX() + l.rahmenBreite() <= a.x + a.breite &&
         l.rahmenY() + l.rahmenHoehe() <= a.y + a.hoehe;
}

// Centred in the work area, to the pixel (odd remainders may go either way).
bool mittig(const Lage& l, const Flaeche& a) {
  const int dx = 2 * l.rahmenX() + l.rahmenBreite() - (2 * a.x + a.breite);
  const int dy = 2 * l.rahmenY() + l.rahmenHoehe() - (2 * a.y + a.hoehe);
  return std::abs(dx) <= 1 && std::abs(dy) <= 1;
}

bool untenRechts(const Lage& l, const Flaeche& a) {
  return l.rahmenX() + l.rahmenBreite() == a.x + a.breite - 20 &&
         l.rahmenY() + l.rahmenHoehe() == a.y + a.hoehe - 20;
}

TEST_P(FensterPlatz, BeideFormenLandenGanzUndWoSieHingehoeren) {
  starteProbe();
  ASSERT_FALSE(HasFatalFailure());
  const Flaeche a = *schirm_.Arbeitsflaeche();
  ASSERT_EQ(a.hoehe, kHoehe - kLeiste);

  // Normal at the start: the page at its full size, the frame centred in the work area.
  EXPECT_EQ(messeBis("440x640 1", ansicht("start"), {"#link"}), "440x640 1");
  auto normal = warteAufLage([&](const Lage& l) {
    return l.breite == 440 && ganzIn(l, a) && mittig(l, a) && !l.oben_auf;
  });
  ASSERT_TRUE(normal);
  EXPECT_TRUE(normal->breite == 440 && ganzIn(*normal, a) && mittig(*normal, a)) << *normal;
  EXPECT_FALSE(normal->oben_auf || normal->klebt || normal->ueberall()) << *normal;
  EXPECT_TRUE(normal->groesseFest) << *normal;
  EXPECT_TRUE(schirm_.Foto(foto("normal")));

  // The session runs: compact, 20 pixels from the work area's right and bottom edges, above
  // other windows and on every desktop; everything the customer must reach lies inside it.
  probe_->Schreibe("modus 1");
  auto kompakt = warteAufLage([&](const Lage& l) {
    return l.breite == 360 && untenRechts(l, a) && l.oben_auf && l.ueberall();
  });
  ASSERT_TRUE(kompakt);
  EXPECT_TRUE(kompakt->breite == 360 && untenRechts(*kompakt, a) && ganzIn(*kompakt, a))
      << *kompakt;
  // On every desktop: not every manager adds _NET_WM_STATE_STICKY as well (openbox does not).
  EXPECT_TRUE(kompakt->oben_auf && kompakt->ueberall()) << *kompakt;
  EXPECT_TRUE(kompakt->groesseFest) << *kompakt;
  const std::vector<std::string> knoepfe = {"#schalter", "[data-a=\"datei-senden\"]",
                                            "[data-a=\"beenden\"]", "#chattext"};
  EXPECT_EQ(messeBis("360x520 1", ansicht("aktiv", R"(,"hardwareFrage":true)"),
                     {"[data-a=\"hardware\"][data-erlaubt=\"1\"]"}),
            "360x520 1");
  const std::string chat =
      R"(,"chat":[{"von":"hinweis","text":"Die Werkstatt ist verbunden.","zeit":"09:47"},)"
      R"({"von":"werkstatt","text":"Guten Tag! Ich sehe jetzt Ihren Bildschirm.","zeit":"09:48"}])";
  EXPECT_EQ(messeBis("360x520 1 1 1 1", ansicht("aktiv", chat), knoepfe), "360x520 1 1 1 1");
  // The window is the page alone (no menu bar), in both forms.
  EXPECT_EQ(kompakt->hoehe, 520) << *kompakt;
  EXPECT_EQ(normal->hoehe, 640) << *normal;
  EXPECT_TRUE(schirm_.Foto(foto("kompakt")));

  // The session ends: the normal window again, centred, at the normal level.
  probe_->Schreibe("modus 0");
  auto wieder = warteAufLage([&](const Lage& l) {
    return l.breite == 440 && mittig(l, a) && !l.oben_auf && !l.ueberall() && !l.klebt;
  });
  ASSERT_TRUE(wieder);
  EXPECT_TRUE(wieder->breite == 440 && wieder->hoehe == normal->hoehe && ganzIn(*wieder, a) &&
              mittig(*wieder, a))
      << *wieder;
  EXPECT_FALSE(wieder->oben_auf || wieder->klebt || wieder->ueberall()) << *wieder;
  EXPECT_EQ(messeBis("440x640 ",
                     ansicht("beendet", R"(,"ende":"Die Werkstatt hat die Sitzung beendet.")"), {}),
            "440x640 ");

  // Ends as closing the window does, and cleanly (under the sanitizers: without a report).
  probe_->Schreibe("ende");
  EXPECT_EQ(probe_->WarteAufEnde(), 0) << probe_->Log();
  EXPECT_NE(probe_->Log().find("\nzu\n"), std::string::npos) << probe_->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Manager, FensterPlatz,
    ::testing::Values(Manager{"openbox", {"openbox", "--sm-disable"}},
                      Manager{"metacity", {"metacity", "--replace"}},
                      Manager{"xfwm4",
                              {"xfwm4", "--replace", "--compositor=off", "--sm-client-disable"}},
                      Manager{"mutter", {"mutter", "--x11", "--replace", "--sm-disable"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The page's own cases once in WebKitGTK, the engine the customer sees: views and answers go
// through the real window's bridge, the page is read with WebKit's JavaScript.
class FensterSeite : public FensterPlatz {
 protected:
  // Shows the view (when given), waits two frames and `nachMs`, then evaluates `ausdruck` in the
  // page; its value as JSON, sent back through the page's bridge.
  std::string frage(const std::string& ausdruck, const std::string& ansichtJson = "",
                    int nachMs = 0) {
    const std::string marke = "frage-" + std::to_string(++fragen_);
    probe_->Schreibe("js " + (ansichtJson.empty() ? "" : "qz.empfange(" + ansichtJson + ");") +
                     "requestAnimationFrame(()=>requestAnimationFrame(()=>setTimeout(()=>{let r;"
                     "try{r=JSON.stringify(" +
                     ausdruck + ")}catch(e){r='Fehler: '+e}window.webkit.messageHandlers.qz." +
                     "postMessage('" + marke + " '+r)}," + std::to_string(nachMs) + ")))");
    const auto stelle = probe_->WarteAuf("seite: " + marke + " ");
    if (!stelle) return "keine Antwort: " + probe_->Log();
    const std::string log = probe_->Log();
    return log.substr(*stelle, log.find('\n', *stelle) - *stelle);
  }

  // The window in the form the session gives this state; its place once it has that size.
  std::optional<Lage> form(int modus) {
    probe_->Schreibe("modus " + std::to_string(modus));
    const int breite = modus == 1 ? 360 : 440;
    return warteAufLage([&](const Lage& l) { return l.breite == breite; });
  }

  // The window's page area as a PNG next to the page's screenshots from the browser.
  bool bild(const std::string& name, const Lage& l) {
    const char* ergebnisse = std::getenv("QUENZA_ERGEBNISSE");
    const fs::path datei = fs::path(ergebnisse ? ergebnisse : QUENZA_ERGEBNISSE) / "seite" /
                           ("webkit-" + name + "-" + std::to_string(l.breite) + "x" +
                            std::to_string(l.hoehe) + ".png");
    return schirm_.Foto(datei, Flaeche{l.x, l.y, l.breite, l.hoehe});
  }

  int fragen_ = 0;
};

TEST_P(FensterSeite, JederZustand) {
  starteProbe();
  ASSERT_FALSE(HasFatalFailure());
  struct Fall {
    const char* name;
    std::string ansicht;
    const char* wo;    // an element the state draws
    const char* text;  // and its text
  };
  const Fall faelle[] = {
      {"start", ansicht("start"), "#linkform button", "Verbinden"},
      {"pruefe", ansicht("pruefe", R"(,"host":"werkstatt.tandrel.de")"), ".mitte .host",
       "werkstatt.tandrel.de"},
      {"einladung", ansicht("einladung", R"(,"host":"werkstatt.tandrel.de")"), ".karte.werkstatt b",
       "PC-Hilfe Nord GmbH"},
      {"rechte", ansicht("rechte", R"(,"rechte":{"bildschirm":true,"steuern":false})"), "h1",
       "Noch eine Freigabe"},
      {"warte", ansicht("warte"), "h1", "Warten auf Jana Roth"},
      {"aktiv", ansicht("aktiv"), ".kopf b", "PC-Hilfe Nord GmbH ist verbunden"},
      {"getrennt", ansicht("getrennt"), ".kopf b", "PC-Hilfe Nord GmbH getrennt"},
      {"beendet", ansicht("beendet", R"(,"ende":"Die Werkstatt hat die Sitzung beendet.")"),
       ".mitte p", "Die Werkstatt hat die Sitzung beendet."},
      {"fehler", ansicht("fehler", R"(,"fehler":"Diese Einladung wurde schon verwendet.")"),
       ".fehlerbox", "Diese Einladung wurde schon verwendet."},
      // A state the page does not know shows the start.
      {"unbekannt", ansicht("toString"), "#linkform button", "Verbinden"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const std::string z = f.name;
    const bool kompakt = z == "aktiv" || z == "getrennt";
    const auto lage = form(kompakt ? 1 : 0);
    ASSERT_TRUE(lage);
    const std::string soll = std::string("[\"") + (kompakt ? "aktiv" : "") + "\",\"" + f.text +
                             "\"," + (kompakt ? "360,520" : "440,640") + "]";
    // The page follows a new window size a moment later: asked again until it has.
    std::string ist;
    warte(
        [&] {
          ist = frage(std::string("[document.body.className,document.querySelector('") + f.wo +
                          "')?.textContent||'fehlt',innerWidth,innerHeight]",
                      f.ansicht);
          return ist == soll || ist.starts_with("keine Antwort");
        },
        kPlatzFrist);
    EXPECT_EQ(ist, soll);
    // The window is the page alone (no menu bar).
    const auto jetzt = schirm_.Fenster();
    ASSERT_TRUE(jetzt);
    EXPECT_EQ(jetzt->hoehe, kompakt ? 520 : 640) << *jetzt;
    EXPECT_TRUE(bild(f.name, *jetzt));
  }
  // A button's message reaches the program through the bridge.
  form(0);
  frage("document.querySelector('[data-a=\"schliessen\"]').click()",
        ansicht("beendet", R"(,"ende":"Die Werkstatt hat die Sitzung beendet.")"));
  EXPECT_TRUE(probe_->WarteAuf(R"(seite: {"a":"schliessen"})")) << probe_->Log();
}

TEST_P(FensterSeite, UeberlagerungUndMaskierung) {
  starteProbe();
  ASSERT_FALSE(HasFatalFailure());
  const auto lage = form(1);
  ASSERT_TRUE(lage);
  // The file question lies above the hardware question; its answer goes through the bridge.
  const std::string fragen = ansicht(
      "aktiv",
      R"(,"hardwareFrage":true,"uebertragung":{"id":3,"richtung":"zum-kunden","name":"treiber-paket-2024.zip","groesse":1572864,"fertig":0,"frage":true,"wartet":false})");
  EXPECT_EQ(frage("[[...document.querySelectorAll('.schicht h2')].map(h=>h.textContent),"
                  "document.elementFromPoint(innerWidth/2,innerHeight/2).closest('.schicht')"
                  "?.querySelector('h2').textContent]",
                  fragen),
            R"([["Hardware prüfen?","Datei empfangen?"],"Datei empfangen?"])");
  EXPECT_TRUE(bild("aktiv-dateifrage", *schirm_.Fenster()));
  frage(
      "document.querySelector('.schicht [data-a=\"datei-antwort\"][data-erlaubt=\"1\"]')"
      ".click()");
  EXPECT_TRUE(probe_->WarteAuf(R"(seite: {"a":"datei-antwort","erlaubt":true,"id":3})"))
      << probe_->Log();

  // Markup, quotes and "&" from views show as text and never run.
  const std::string boese =
      R"("<img src=x onerror=\"window.__lauf=(window.__lauf||0)+1\">\"Q'&amp;")";
  const std::string attr = R"("\"><img src=x onerror=\"window.__lauf=(window.__lauf||0)+1\">")";
  const std::string alle = ",\"werkstatt\":" + boese + ",\"techniker\":" + boese +
                           ",\"host\":" + boese + ",\"fehler\":" + boese + ",\"ende\":" + boese;
  const std::string ansichten[] = {
      ansicht("pruefe", alle),
      ansicht("einladung", alle),
      ansicht("warte", alle),
      ansicht("aktiv", alle + ",\"code\":" + boese + ",\"chat\":[{\"von\":" + boese +
                           ",\"text\":" + boese + ",\"zeit\":" + boese + ",\"datei\":" + attr +
                           "},{\"von\":\"werkstatt\",\"text\":" + boese + ",\"zeit\":\"10:00\"}]"),
      ansicht("aktiv",
              alle + R"(,"hardwareFrage":true,"uebertragung":{"richtung":"zum-kunden","name":)" +
                  boese + ",\"groesse\":" + attr + ",\"frage\":true}"),
      ansicht("fehler", alle),
      ansicht("beendet", alle),
  };
  for (const std::string& v : ansichten) {
    SCOPED_TRACE(v);
    EXPECT_EQ(frage("[document.querySelectorAll('#app img, #app script, #app [onerror], #app a, "
                    "#app iframe').length,document.getElementById('app').textContent.includes(" +
                        boese + ")]",
                    v),
              "[0,true]");
  }
  EXPECT_TRUE(bild("maskierung", *schirm_.Fenster()));
  // Time for an image's error handler, had one been made.
  EXPECT_EQ(frage("window.__lauf===undefined", "", 300), "true");
}

// The window shows the page alone, and the keys of the usual menu entries work in its fields.
TEST_P(FensterSeite, OhneMenueleisteTastenWirkenImFeld) {
  starteProbe();
  ASSERT_FALSE(HasFatalFailure());
  const auto lage = form(0);
  ASSERT_TRUE(lage);
  EXPECT_EQ(frage("[innerWidth,innerHeight]", ansicht("start")), "[440,640]");
  // Nothing besides the page in the window: no menu bar.
  EXPECT_EQ(lage->breite, 440);
  EXPECT_EQ(lage->hoehe, 640);

  const std::string link = "https://werkstatt.example/quenza/Tastentest";
  ASSERT_EQ(frage("(()=>{const l=document.getElementById('link');l.value='" + link +
                  "';l.focus();l.setSelectionRange(0,0);document.addEventListener('copy',()=>"
                  "window.__kopiert=true);return document.activeElement.id})()"),
            "\"link\"");
  schirm_.Fokus(lage->id);
  const std::string wahl =
      "(()=>{const l=document.getElementById('link');return [l."
      "selectionStart,l.selectionEnd]})()";
  const std::string alles = "[0," + std::to_string(link.size()) + "]";
  // Ctrl+A selects the field's text, Ctrl+C copies it.
  ASSERT_TRUE(warte(
      [&] {
        schirm_.Tasten({XK_Control_L, XK_a});
        return frage(wahl) == alles;
      },
      kPlatzFrist))
      << frage(wahl);
  schirm_.Tasten({XK_Control_L, XK_c});
  ASSERT_TRUE(warte([&] { return frage("window.__kopiert===true") == "true"; }, kPlatzFrist));
  // Ctrl+V puts it back into the emptied field (again while the clipboard is not there yet).
  frage("document.getElementById('link').value=''");
  const std::string wert = "document.getElementById('link').value";
  ASSERT_TRUE(warte(
      [&] {
        if (frage(wert) == "\"\"") schirm_.Tasten({XK_Control_L, XK_v});
        return frage(wert) == "\"" + link + "\"";
      },
      kPlatzFrist))
      << frage(wert);
  // The pasted link is what the page sends.
  schirm_.Tasten({XK_Return});
  EXPECT_TRUE(probe_->WarteAuf(R"(seite: {"a":"link","text":")" + link + "\"}")) << probe_->Log();
  // Ctrl+Q ends the program as closing the window does.
  schirm_.Tasten({XK_Control_L, XK_q});
  EXPECT_EQ(probe_->WarteAufEnde(), 0) << probe_->Log();
  EXPECT_NE(probe_->Log().find("\nzu\n"), std::string::npos) << probe_->Log();
}

INSTANTIATE_TEST_SUITE_P(WebKit, FensterSeite,
                         ::testing::Values(Manager{"openbox", {"openbox", "--sm-disable"}}),
                         [](const auto& info) { return std::string(info.param.name); });
