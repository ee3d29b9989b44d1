// The portal platform against a real headless GNOME (gnome.sh): capture through ScreenCast with
// a seeded restore token, input through RemoteDesktop with the dialog answered by a helper.
#include "plattform/linux/wayland/wayland.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "plattform/geometrie.h"
#include "plattform/linux/warte.h"
#include "plattform/linux/wayland/portal.h"

extern char** environ;

namespace quenza::plattform {
namespace {

using pruefung::Warte;

// A test tool of the desktop fixture, its standard output read line by line.
class Werkzeug {
 public:
  explicit Werkzeug(std::vector<std::string> args) {
    int rohr[2];
    if (pipe(rohr) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, rohr[1], 1);
    posix_spawn_file_actions_addclose(&a, rohr[0]);
    std::vector<char*> argv;
    args.insert(args.begin(), "/usr/bin/python3");
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &a, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&a);
    close(rohr[1]);
    fd_ = rohr[0];
    leser_ = std::thread([this] {
      std::string rest;
      char b[512];
      for (;;) {
        const ssize_t n = read(fd_, b, sizeof b);
        if (n <= 0) break;
        rest.append(b, static_cast<std::size_t>(n));
        for (std::size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1)) {
          std::lock_guard g(mu_);
          zeilen_.push_back(rest.substr(0, p));
        }
      }
    });
  }
  ~Werkzeug() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ende();
    }
    if (leser_.joinable()) leser_.join();
    if (fd_ >= 0) close(fd_);
  }
  // The exit code, after waiting for the end.
  int ende() {
    if (pid_ <= 0) return code_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  std::vector<std::string> zeilen() const {
    std::lock_guard g(mu_);
    return zeilen_;
  }
  bool hat(const std::string& zeile) const {
    std::lock_guard g(mu_);
    return std::find(zeilen_.begin(), zeilen_.end(), zeile) != zeilen_.end();
  }
  bool beginntMit(const std::string& anfang) const {
    std::lock_guard g(mu_);
    return std::any_of(zeilen_.begin(), zeilen_.end(),
                       [&](const std::string& z) { return z.starts_with(anfang); });
  }
  // Every "zeichen" line's text, in order.
  std::string getippt() const {
    std::lock_guard g(mu_);
    std::string t;
    for (const auto& z : zeilen_)
      if (z.starts_with("zeichen ")) t += z.substr(8);
    return t;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int code_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> zeilen_;
  std::thread leser_;
};

// Only what the portal platform takes from its base.
class Grund final : public System {
 public:
  void Bewege(const std::string&, double, double) override {}
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override { return basis::Fehler("-"); }
  std::string Downloads() override { return "/tmp"; }
  void FrageBildschirm() override {}
  void FrageSteuern() override {}
  basis::Ergebnis<basis::JsonSortiert> Hardware() override { return basis::Fehler("-"); }
  basis::Ergebnis<void> Kombination(const std::string&) override { return basis::Fehler("-"); }
  void LasseAllesLos() override {}
  void Maus(const std::string&, int, bool, double, double) override {}
  std::string Name() override { return "linux"; }
  void OeffneEinstellungen(const std::string&) override {}
  void Rad(double, double) override {}
  std::string Rechnername() override { return "pruef"; }
  plattform::Rechte Rechte() override { return {true, true}; }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string&) override { return {}; }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string&,
                                                            std::int64_t) override {
    return basis::Fehler("-");
  }
  void Taste(const std::string&, bool) override {}
  void Text(const std::string&, const std::function<bool()>&) override {}
  std::string Version() override { return "12"; }
  void WachHalten(bool) override {}
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    return std::optional<std::string>();
  }
  void SchliesseWahl() override {}
  void ZeigeDatei(const std::string&) override {}
  Zeigerort Zeiger(const std::string&) override { return {}; }
  basis::Ergebnis<std::string> Zwischenablage() override { return std::string(); }
};

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* w = std::getenv("QUENZA_GNOME_WERKZEUG");
    if (!w || !std::getenv("WAYLAND_DISPLAY"))
      GTEST_SKIP() << "Kein GNOME-Testdesktop (gnome.sh): Desktop-Test übersprungen.";
    werkzeug_ = w;
    ordner_ = std::filesystem::temp_directory_path() /
              ("quenza-wayland-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(ordner_);
    token_ = (ordner_ / "Tandrel Quenza" / "bildschirmfreigabe").string();
  }
  void TearDown() override {
    if (!ordner_.empty()) std::filesystem::remove_all(ordner_);
  }

  std::string tool(const char* name) const { return werkzeug_ + "/" + name; }

  // A fresh restore token in the portal's permission store, and in our file.
  void saeToken() {
    static int n = 0;
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", getpid() * 100 + ++n);
    Werkzeug t({tool("token.py"), uuid});
    ASSERT_EQ(t.ende(), 0);
    std::filesystem::create_directories(std::filesystem::path(token_).parent_path());
    std::ofstream(token_) << uuid << "\n";
  }

  std::unique_ptr<Werkzeug> fenster() {
    auto f = std::make_unique<Werkzeug>(std::vector<std::string>{tool("fenster.py")});
    EXPECT_TRUE(Warte([&] { return f->beginntMit("bereit "); })) << "Testfenster nicht bereit";
    return f;
  }

  std::unique_ptr<System> neu() { return neuWayland(std::make_unique<Grund>(), {}, {}, token_); }

  std::string werkzeug_;
  std::filesystem::path ordner_;
  std::string token_;
};

// Blue, green, red of the frame's pixel at fractions of its size.
std::array<int, 3> pixel(const bild::Bild& b, double fx, double fy) {
  const auto x = static_cast<std::int64_t>(fx * b.Breite);
  const auto y = static_cast<std::int64_t>(fy * b.Hoehe);
  const std::uint8_t* p = b.Pixel.data() + y * b.Zeile + x * 4;
  return {p[0], p[1], p[2]};
}

bool faerbig(const Einzelbild& e) {
  if (!e.Ok) return false;
  // The test window's quadrants: red, green, blue, yellow (b, g, r).
  const std::array<std::array<int, 3>, 4> soll = {
      {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}}};
  const std::array<std::pair<double, double>, 4> orte = {
      {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto p = pixel(*e.Bild, orte[i].first, orte[i].second);
    for (std::size_t k = 0; k < 3; ++k)
      if (std::abs(p[k] - soll[i][k]) > 8) return false;
  }
  return true;
}

TEST(WaylandWahl, WaylandSitzungWirdErkannt) {
  struct Fall {
    const char* art;
    const char* anzeige;
    bool wayland;
  };
  const Fall faelle[] = {{"wayland", nullptr, true}, {nullptr, "wayland-0", true},
                         {"x11", "wayland-0", true}, {"x11", nullptr, false},
                         {"tty", "", false},         {nullptr, nullptr, false}};
  const auto merke = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto art = merke("XDG_SESSION_TYPE"), anzeige = merke("WAYLAND_DISPLAY");
  const auto setze = [](const char* n, const char* v) {
    if (v)
      setenv(n, v, 1);
    else
      unsetenv(n);
  };
  for (const Fall& f : faelle) {
    setze("XDG_SESSION_TYPE", f.art);
    setze("WAYLAND_DISPLAY", f.anzeige);
    EXPECT_EQ(istWayland(), f.wayland)
        << (f.art ? f.art : "-") << " " << (f.anzeige ? f.anzeige : "-");
  }
  setze("XDG_SESSION_TYPE", art ? art->c_str() : nullptr);
  setze("WAYLAND_DISPLAY", anzeige ? anzeige->c_str() : nullptr);
}

TEST_F(WaylandTest, BildschirmErstNachDerFrageUndMitGespeichertemTokenOhneDialog) {
  saeToken();
  auto f = fenster();
  auto sys = neu();
  // Nothing is asked before the customer is.
  EXPECT_FALSE(sys->Rechte().Bildschirm);
  EXPECT_FALSE(sys->Bildschirme().ok());

  sys->FrageBildschirm();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Bildschirm; })) << "keine Freigabe ohne Dialog";
  EXPECT_FALSE(sys->Rechte().Steuern);
  auto schirme = sys->Bildschirme();
  ASSERT_TRUE(schirme.ok()) << schirme.fehler();
  ASSERT_EQ(schirme->size(), 1u);
  EXPECT_EQ((*schirme)[0].Breite, 1280);
  EXPECT_EQ((*schirme)[0].Hoehe, 800);
  EXPECT_TRUE((*schirme)[0].Haupt);

  // The test window's four colours at their places, full size and scaled down.
  for (const std::int64_t breiteMax : {0, 640}) {
    auto a = sys->StarteAufnahme((*schirme)[0].ID, breiteMax);
    ASSERT_TRUE(a.ok()) << a.fehler();
    Einzelbild e;
    EXPECT_TRUE(Warte([&] {
      e = (*a)->Neuestes();
      return faerbig(e);
    })) << "Bild fehlt oder falsche Farben bei breiteMax "
        << breiteMax;
    ASSERT_TRUE(e.Ok);
    EXPECT_EQ(e.Bild->Breite, breiteMax ? 640 : 1280);
    EXPECT_EQ(e.Bild->Hoehe, breiteMax ? 400 : 800);
    (*a)->Stopp();
    (*a)->Stopp();
    EXPECT_FALSE((*a)->Neuestes().Ok);
  }

  // The portal's new token is kept for us alone, and a new start uses it without a dialog.
  struct stat st {};
  ASSERT_EQ(stat(token_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sys.reset();
  sys = neu();
  sys->FrageBildschirm();
  EXPECT_TRUE(Warte([&] { return sys->Rechte().Bildschirm; }))
      << "der gespeicherte Token wurde nicht wiederverwendet";
}

TEST_F(WaylandTest, EingabeErreichtEinWaylandFenster) {
  auto f = fenster();
  auto sys = neu();
  sys->FrageSteuern();
  Werkzeug dialog({tool("dialog.py"), "zulassen", "rd"});
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Steuern; })) << "Bedienung nicht freigegeben";
  EXPECT_EQ(dialog.ende(), 0);
  EXPECT_TRUE(sys->Rechte().Bildschirm);
  auto schirme = sys->Bildschirme();
  ASSERT_TRUE(schirme.ok()) << schirme.fehler();
  const std::string id = (*schirme)[0].ID;

  sys->Bewege(id, 0.25, 0.25);
  EXPECT_TRUE(Warte([&] { return f->hat("zeiger 320 200"); }));
  sys->Maus(id, 0, true, 0.5, 0.5);
  sys->Maus(id, 0, false, 0.5, 0.5);
  EXPECT_TRUE(Warte([&] { return f->hat("knopf 1 hoch"); }));
  EXPECT_TRUE(f->hat("zeiger 640 400"));
  sys->Rad(0, 50);
  EXPECT_TRUE(Warte([&] { return f->beginntMit("rad 0 1"); }));

  sys->Taste("KeyA", true);
  sys->Taste("KeyA", false);
  EXPECT_TRUE(Warte([&] { return f->hat("taste hoch 30 a"); }));
  const std::string text = "Grüße €😀";
  sys->Text(text, {});
  EXPECT_TRUE(Warte([&] { return f->getippt() == "a" + text; })) << f->getippt();
  // Control withdrawn during a long text: one small piece more at most, since every character
  // beyond ASCII is a row of portal calls.
  std::string lang;
  for (int i = 0; i < 40; ++i) lang += "ä";
  int gefragt = 0;
  const auto start = std::chrono::steady_clock::now();
  sys->Text(lang, [&] { return ++gefragt == 1; });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(Warte([&] { return f->getippt() == "a" + text + "ääää"; })) << f->getippt();
  std::printf("Messung: %.1f ms für das Stück vor dem Entzug (4 Zeichen über das Portal)\n", ms);

  // Held keys and buttons are given back.
  sys->Taste("ShiftLeft", true);
  sys->Maus(id, 2, true, 0.75, 0.75);
  EXPECT_TRUE(Warte([&] { return f->hat("knopf 3 runter"); }));
  sys->LasseAllesLos();
  EXPECT_TRUE(Warte([&] { return f->hat("knopf 3 hoch") && f->beginntMit("taste hoch 42"); }));

  // The pointer reaches the technician from the stream's metadata, not burned in.
  auto a = sys->StarteAufnahme(id, 0);
  ASSERT_TRUE(a.ok()) << a.fehler();
  sys->Bewege(id, 0.25, 0.75);
  EXPECT_TRUE(Warte([&] {
    const Zeigerort z = sys->Zeiger(id);
    return z.Ok && std::abs(z.X - 0.25) < 0.01 && std::abs(z.Y - 0.75) < 0.01;
  }));
  Einzelbild e;
  EXPECT_TRUE(Warte([&] {
    e = (*a)->Neuestes();
    return faerbig(e);
  }));
  (*a)->Stopp();
}

TEST_F(WaylandTest, AufnahmeFolgtDerSitzungWennSpaeterDieBedienungDazukommt) {
  saeToken();
  auto f = fenster();
  auto sys = neu();
  sys->FrageBildschirm();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Bildschirm; }));
  auto a = sys->StarteAufnahme("1", 0);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild vorher;
  ASSERT_TRUE(Warte([&] {
    vorher = (*a)->Neuestes();
    return faerbig(vorher);
  }));

  // Control asked for later: a RemoteDesktop session replaces the screen-only one, whose
  // streams end with it.
  sys->FrageSteuern();
  Werkzeug dialog({tool("dialog.py"), "zulassen", "rd"});
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Steuern; }));
  Einzelbild nachher;
  EXPECT_TRUE(Warte([&] {
    nachher = (*a)->Neuestes();
    return nachher.Nr > vorher.Nr && faerbig(nachher);
  })) << "keine neuen Bilder nach dem Wechsel der Sitzung";
  // The old session is closed by now: the pointer is told only by a stream that still runs.
  sys->Bewege("1", 0.3, 0.6);
  EXPECT_TRUE(Warte([&] {
    (*a)->Neuestes();
    const Zeigerort z = sys->Zeiger("1");
    return z.Ok && std::abs(z.X - 0.3) < 0.01 && std::abs(z.Y - 0.6) < 0.01;
  })) << "der Zeiger kommt nicht mehr an";
  (*a)->Stopp();
}

TEST_F(WaylandTest, AbgelehnterDialogLaesstDieRechteFehlenUndDieFrageGehtWieder) {
  auto sys = neu();
  sys->FrageSteuern();
  {
    Werkzeug dialog({tool("dialog.py"), "ablehnen", "rd"});
    EXPECT_EQ(dialog.ende(), 0);
  }
  ASSERT_TRUE(Warte([&] {
    const auto s = sys->Bildschirme();
    return !s.ok() && s.fehler() == kPortalAbgelehnt;
  }));
  EXPECT_FALSE(sys->Rechte().Bildschirm);
  EXPECT_FALSE(sys->Rechte().Steuern);
  EXPECT_FALSE(sys->StarteAufnahme("1", 0).ok());

  sys->FrageSteuern();
  Werkzeug dialog({tool("dialog.py"), "zulassen", "rd"});
  EXPECT_TRUE(Warte([&] { return sys->Rechte().Steuern && sys->Rechte().Bildschirm; }));
}

// The process that owns a name on the session bus, or 0.
pid_t besitzer(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 pid = 0;
  if (r) {
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

// The desktop's portal backend dies while its dialog is open (as xdg-desktop-portal-gnome has
// been seen to): the request is made once more, the bus starts the backend again, and its new
// dialog gives the session.
TEST_F(WaylandTest, AbsturzDesPortalsWirdEinmalWiederholt) {
  constexpr const char* kGnome = "org.freedesktop.impl.portal.desktop.gnome";
  auto sys = neu();
  sys->FrageSteuern();
  {
    Werkzeug sieht({tool("dialog.py"), "sehen", "rd"});
    ASSERT_EQ(sieht.ende(), 0) << "kein Dialog";
  }
  const pid_t alt = besitzer(kGnome);
  ASSERT_GT(alt, 0);
  ASSERT_EQ(kill(alt, SIGKILL), 0);
  // The new dialog only once the old one has gone with its process.
  ASSERT_TRUE(Warte([&] {
    const pid_t neu = besitzer(kGnome);
    return neu > 0 && neu != alt;
  })) << "das Portal wurde nicht noch einmal gefragt";
  // The dialog may take long on a loaded machine: the rights are looked at once it is answered.
  Werkzeug dialog({tool("dialog.py"), "zulassen", "rd"});
  EXPECT_EQ(dialog.ende(), 0);
  EXPECT_TRUE(Warte([&] { return sys->Rechte().Steuern; })) << sys->Bildschirme().fehler();
}

// Run by ctest a second time on a desktop whose bus cannot start the portal.
TEST(WaylandOhnePortal, DieKundinErfaehrtWarum) {
  if (!std::getenv("QUENZA_GNOME_OHNE_PORTAL") || !std::getenv("WAYLAND_DISPLAY"))
    GTEST_SKIP() << "Nur auf dem Testdesktop ohne Portal.";
  // The one more try after a failure takes no real time.
  basis::FalscheUhr uhr(true);
  auto sys = neuWayland(std::make_unique<Grund>(), {}, {}, "", uhr);
  sys->FrageBildschirm();
  EXPECT_TRUE(Warte([&] {
    const auto s = sys->Bildschirme();
    return !s.ok() && s.fehler() == kPortalFehlt;
  }));
  const auto a = sys->StarteAufnahme("1", 0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.fehler(), std::string(kAufnahmeFehler) + kPortalFehlt);
  EXPECT_FALSE(sys->Rechte().Bildschirm);
  EXPECT_FALSE(sys->Rechte().Steuern);
  // Input without a session goes nowhere and breaks nothing.
  sys->Bewege("1", 0.5, 0.5);
  sys->Text("x", {});
  sys->LasseAllesLos();
}

}  // namespace
}  // namespace quenza::plattform
