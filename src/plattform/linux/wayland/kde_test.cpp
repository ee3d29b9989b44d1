// The portal platform against a real headless KDE Plasma desktop (kde.sh: KWin, its portal):
// the permission flow, input into a GTK and a Qt window, and two monitors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plattform/linux/warte.h"
#include "plattform/linux/wayland/portal.h"
#include "plattform/linux/wayland/pruefdesktop.h"
#include "plattform/linux/wayland/wayland.h"

namespace quenza::plattform {
namespace {

using pruefung::Grund;
using pruefung::Warte;
using pruefung::Werkzeug;

class KdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* w = std::getenv("QUENZA_KDE_WERKZEUG");
    const char* g = std::getenv("QUENZA_GNOME_WERKZEUG");
    if (!w || !g || !std::getenv("WAYLAND_DISPLAY"))
      GTEST_SKIP() << "Kein KDE-Testdesktop (kde.sh): Desktop-Test übersprungen.";
    kde_ = w;
    gtk_ = std::string(g) + "/fenster.py";
    ordner_ = std::filesystem::temp_directory_path() /
              ("quenza-kde-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(ordner_);
    token_ = (ordner_ / "Tandrel Quenza" / "bildschirmfreigabe").string();
  }
  void TearDown() override {
    if (!ordner_.empty()) std::filesystem::remove_all(ordner_);
  }

  // Restore data for the first output in the portal's permission store, and its token in our
  // file: "Nur sehen" then needs no chooser.
  void saeToken() {
    static int n = 0;
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", getpid() * 100 + ++n);
    Werkzeug t({kde_ + "/token.py", uuid});
    ASSERT_EQ(t.ende(), 0);
    std::filesystem::create_directories(std::filesystem::path(token_).parent_path());
    std::ofstream(token_) << uuid << "\n";
  }

  std::unique_ptr<Werkzeug> fenster(const std::string& werkzeug) {
    auto f = std::make_unique<Werkzeug>(std::vector<std::string>{werkzeug});
    EXPECT_TRUE(Warte([&] { return f->beginntMit("bereit"); })) << "Testfenster nicht bereit";
    return f;
  }

  std::unique_ptr<System> neu() { return neuWayland(std::make_unique<Grund>(), {}, {}, token_); }

  std::string kde_, gtk_;
  std::filesystem::path ordner_;
  std::string token_;
};

// KDE grants control to a program outside a sandbox without a dialog (a notification only).
TEST_F(KdeTest, SehenUndBedienenOhneDialogUndDieEingabeKommtAn) {
  auto f = fenster(gtk_);
  auto sys = neu();
  sys->FrageSteuern();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Steuern; })) << sys->Bildschirme().fehler();
  EXPECT_TRUE(sys->Rechte().Bildschirm);
  auto schirme = sys->Bildschirme();
  ASSERT_TRUE(schirme.ok()) << schirme.fehler();
  ASSERT_EQ(schirme->size(), 1u);
  EXPECT_EQ((*schirme)[0].Breite, 1280);
  EXPECT_EQ((*schirme)[0].Hoehe, 800);
  EXPECT_TRUE((*schirme)[0].Haupt);
  const std::string id = (*schirme)[0].ID;

  pruefung::ZeigerKnopfRadTaste(*sys, id, *f);
  // The German layout's own keys (AltGr for €), so that every program reads them as typed.
  sys->Text("Grüße €", {});
  EXPECT_TRUE(Warte([&] { return f->getippt() == "aGrüße €"; })) << f->getippt();
  EXPECT_FALSE(f->beginntMit("taste runter 22 u")) << "kein Ctrl+Shift+U für das ü";
  f.reset();

  // A Qt program knows no Ctrl+Shift+U: only the layout's keys reach it.
  auto qt = fenster(kde_ + "/qtfenster.py");
  sys->Maus(id, 0, true, 0.5, 0.5);
  sys->Maus(id, 0, false, 0.5, 0.5);
  sys->Text("Grüße €", {});
  EXPECT_TRUE(Warte([&] { return qt->hat("text Grüße €"); }));
}

// KWin offers wlr-data-control: without a window of our own, and with another program's window in
// front, the clipboard goes both ways (through wl-clipboard's programs).
TEST_F(KdeTest, ZwischenablageOhneEigenesFenster) {
  auto f = fenster(gtk_);
  auto sys = neu();
  const std::string text = "Grüße aus der Werkstatt €\nZeile 2; $(echo nein) 'x'";
  ASSERT_TRUE(sys->SetzeZwischenablage(text).ok());
  f->sage("ablage-lies");
  EXPECT_TRUE(Warte([&] { return f->hat("ablage Grüße aus der Werkstatt €"); }));
  f->sage("ablage-setze Hallo vom Kunden ü");
  ASSERT_TRUE(Warte([&] { return f->hat("ablage gesetzt"); }));
  std::string gelesen;
  EXPECT_TRUE(Warte([&] {
    auto r = sys->Zwischenablage();
    gelesen = r.ok() ? *r : "Fehler: " + r.fehler();
    return gelesen == "Hallo vom Kunden ü";
  })) << gelesen;
}

// "Nur sehen" with restore data from an earlier choice needs no chooser; the capture starts, but
// KWin's virtual backend renders no frame for screen casting: no picture, and nothing pretends
// one came. Without restore data the chooser opens, and our side waits for the customer.
TEST_F(KdeTest, NurSehenMitGespeicherterWahlOhneDialogOhneSieWartetEs) {
  saeToken();
  auto sys = neu();
  sys->FrageBildschirm();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Bildschirm; })) << sys->Bildschirme().fehler();
  EXPECT_FALSE(sys->Rechte().Steuern);
  auto schirme = sys->Bildschirme();
  ASSERT_TRUE(schirme.ok()) << schirme.fehler();
  ASSERT_EQ(schirme->size(), 1u);
  auto a = sys->StarteAufnahme((*schirme)[0].ID, 0);
  ASSERT_TRUE(a.ok()) << a.fehler();
  EXPECT_FALSE(Warte([&] { return (*a)->Neuestes().Ok; }, std::chrono::seconds(2)));
  (*a)->Stopp();
  sys.reset();

  std::filesystem::remove(token_);
  sys = neu();
  sys->FrageBildschirm();
  EXPECT_FALSE(Warte([&] { return sys->Rechte().Bildschirm; }, std::chrono::seconds(2)));
  EXPECT_FALSE(sys->Bildschirme().ok());
  // Ending while the chooser is open takes it down and does not hang.
  sys.reset();
}

// Run by ctest on a desktop whose portal has ScreenCast but no RemoteDesktop (as on wlroots):
// a wish for control gets the screen alone and the reason, once; asking again changes nothing.
TEST_F(KdeTest, OhneFernsteuerungGibtEsDenBildschirmUndDenGrund) {
  if (!std::getenv("QUENZA_KDE_OHNE_FERNSTEUERUNG"))
    GTEST_SKIP() << "Nur auf dem Testdesktop ohne Fernsteuerung.";
  saeToken();
  auto sys = neu();
  sys->FrageSteuern();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Bildschirm; })) << sys->Bildschirme().fehler();
  const Rechte r = sys->Rechte();
  EXPECT_FALSE(r.Steuern);
  EXPECT_EQ(r.Grund, kPortalOhneFernsteuerung);
  ASSERT_TRUE(sys->Bildschirme().ok());
  auto a = sys->StarteAufnahme("1", 0);
  ASSERT_TRUE(a.ok()) << a.fehler();
  sys->FrageSteuern();
  sys->FrageBildschirm();
  EXPECT_FALSE(Warte([&] { return sys->Rechte().Grund != kPortalOhneFernsteuerung; },
                     std::chrono::seconds(1)))
      << "die Sitzung wurde ersetzt";
  // Input goes nowhere and breaks nothing.
  sys->Bewege("1", 0.5, 0.5);
  sys->Text("x", {});
  (*a)->Stopp();
}

// Run by ctest on a desktop with two outputs side by side (1280x800 each). KDE's streams carry no
// position, and KWin adds the last stream's offset to every absolute pointer position.
TEST_F(KdeTest, ZweiMonitoreAnIhremPlatzUndDerKlickLandetAufDemGemeinten) {
  if (std::string(std::getenv("QUENZA_KDE_AUSGAENGE") ? std::getenv("QUENZA_KDE_AUSGAENGE") : "") !=
      "2")
    GTEST_SKIP() << "Nur auf dem Testdesktop mit zwei Monitoren.";
  auto f = fenster(gtk_);  // full-screen on the first output
  auto sys = neu();
  sys->FrageSteuern();
  ASSERT_TRUE(Warte([&] { return sys->Rechte().Steuern; })) << sys->Bildschirme().fehler();
  auto schirme = sys->Bildschirme();
  ASSERT_TRUE(schirme.ok()) << schirme.fehler();
  ASSERT_EQ(schirme->size(), 2u);
  EXPECT_NE((*schirme)[0].Haupt, (*schirme)[1].Haupt) << "genau einer ist der Hauptbildschirm";
  EXPECT_TRUE((*schirme)[0].Haupt) << "der erste liegt bei 0,0";

  // A click on the second screen stays off the window; one on the first lands where meant.
  sys->Maus("2", 0, true, 0.5, 0.5);
  sys->Maus("2", 0, false, 0.5, 0.5);
  sys->Bewege("1", 0.25, 0.25);
  EXPECT_TRUE(Warte([&] { return f->hat("zeiger 320 200"); }));
  sys->Maus("1", 0, true, 0.75, 0.5);
  sys->Maus("1", 0, false, 0.75, 0.5);
  EXPECT_TRUE(Warte([&] { return f->hat("knopf 1 hoch"); }));
  EXPECT_TRUE(f->hat("zeiger 960 400"));
  const auto z = f->zeilen();
  EXPECT_EQ(std::count(z.begin(), z.end(), "knopf 1 runter"), 1)
      << "nur der Klick auf Bildschirm 1";
}

}  // namespace
}  // namespace quenza::plattform
