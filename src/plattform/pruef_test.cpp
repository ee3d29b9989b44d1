/*
 * Checks the wrapper, the drawing and the capture against exact pixels, log lines and files. Log
 * text is gathered by redirecting the log target into a `Mitschrift`, which must exist before the
 * calls it is to record. Time comes from a fake clock, so captures tick when a test advances it,
 * while their threads still run in real time and have to be waited for. Tests that touch files run
 * with TMPDIR pointed at a folder of their own.
 */
#include "plattform/pruef.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "basis/protokoll.h"
#include "plattform/falsches_system.h"

namespace quenza::plattform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Collects the log lines without their date prefix.
class Mitschrift {
 public:
  // The target holds `this`, so the object must stay in place until its destructor detaches it.
  // Lines may arrive from another thread than the one reading them, hence the mutex.
  Mitschrift() {
    basis::SetzeProtokollZiel([this](std::string_view z) {
      std::lock_guard l(m_);
      const auto p = z.find("Quenza: ");
      // Skips the 8 bytes of the marker, and with them everything before it.
      std::string s(z.substr(p + 8));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      zeilen_.push_back(s);
    });
  }
  ~Mitschrift() { basis::SetzeProtokollZiel({}); }
  std::vector<std::string> Zeilen() {
    std::lock_guard l(m_);
    return zeilen_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> zeilen_;
};

struct Pixel {
  int b, g, r;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Pixel& p) {
  return o << "(b" << p.b << " g" << p.g << " r" << p.r << ")";
}
Pixel an(const bild::Bild& b, int x, int y) {
  // Rows are found through the image's own stride `Zeile`; the bytes lie in the order blue, green,
  // red, alpha.
  const auto* p = &b.Pixel[static_cast<std::size_t>(y) * b.Zeile + x * 4];
  return {p[0], p[1], p[2]};
}
bool istBalken(const bild::Bild& b, int x, int y) {
  return an(b, x, y) == Pixel{212, 182, 6};
}

// Waits (in real time, briefly) until a condition holds; the clock under test is fake.
template <class F>
bool bald(F f) {
  // Gives up after 5000 sleeps of at least 1 ms, so a failure takes five seconds or more instead
  // of hanging.
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Pruef, ForwardsExactlyTheSevenOperationsToTheWrappedPlatform) {
  auto innen = std::make_unique<FalschesSystem>("macos");
  // Taken before the move: the wrapper then owns the object, and the reference stays valid as long
  // as `p` lives.
  FalschesSystem& echt = *innen;
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::move(innen), uhr);
  Mitschrift m;

  p->Bewege("test1", 0.1, 0.1);
  (void)p->Bildschirme();
  (void)p->Downloads();
  p->FrageBildschirm();
  p->FrageSteuern();
  auto hw = p->Hardware();
  (void)p->Kombination("kopieren");
  p->LasseAllesLos();
  p->Maus("test1", 0, true, 0.1, 0.1);
  EXPECT_EQ(p->Name(), "macos");
  p->OeffneEinstellungen("steuern");
  p->Rad(1, 1);
  EXPECT_EQ(p->Rechnername(), "echter-rechner");
  (void)p->Rechte();
  p->SetzeZwischenablage("x");
  p->Taste("KeyA", true);
  p->Text("x", {});
  EXPECT_EQ(p->Version(), "14.2.1");
  p->WachHalten(true);
  p->ZeigeDatei("/x");
  (void)p->Zeiger("test1");
  (void)p->Zwischenablage();
  {
    // Leaving the block destroys the capture, which stops and joins its thread before the counts
    // are read.
    auto a = p->StarteAufnahme("test1", 0);
    ASSERT_TRUE(a.ok());
  }

  ASSERT_TRUE(hw.ok());
  EXPECT_EQ((*hw)["modell"], "Echtes Modell");
  EXPECT_THAT(echt.Einstellungen(), ElementsAre("steuern"));
  for (const char* op : {"FrageBildschirm", "FrageSteuern", "Hardware", "Name",
                         "OeffneEinstellungen", "Rechnername", "Version"})
    EXPECT_EQ(echt.Aufrufe(op), 1) << op;
  for (const char* op :
       {"Bewege", "Bildschirme", "Downloads", "Kombination", "LasseAllesLos", "Maus", "Rad",
        "Rechte", "SetzeZwischenablage", "StarteAufnahme", "Taste", "Text", "WachHalten",
        "WaehleDatei", "ZeigeDatei", "Zeiger", "Zwischenablage"})
    EXPECT_EQ(echt.Aufrufe(op), 0) << op;
}

TEST(Pruef, InputsBecomeLogLinesAndTheRestIsTheTestPlatformsOwn) {
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::make_unique<FalschesSystem>(), uhr);
  Mitschrift m;

  p->Bewege("test1", 0.25, 0.75);
  EXPECT_TRUE(m.Zeilen().empty()) << "moving the pointer logs nothing";
  auto z = p->Zeiger("test2");
  EXPECT_EQ(z.X, 0.25);
  EXPECT_EQ(z.Y, 0.75);
  EXPECT_TRUE(z.Ok);

  p->Maus("test1", 2, true, 0.5, 0.125);
  // Fractions outside the screen are accepted as given. The log rounds to three places but keeps
  // the sign, so -0.0004 becomes -0.000.
  p->Maus("test1", 0, false, -0.0004, 1.5);
  p->Rad(2.5, -3.6);
  p->Taste("Enter", false);
  p->Text("Grüße <&>", {});
  EXPECT_TRUE(p->Kombination("kopieren").ok());
  p->LasseAllesLos();
  p->WachHalten(true);
  p->SetzeZwischenablage("abc");
  p->ZeigeDatei("/tmp/a b.txt");
  EXPECT_THAT(
      m.Zeilen(),
      ElementsAre("Testeingabe: maus 2 true 0.500 0.125", "Testeingabe: maus 0 false -0.000 1.500",
                  "Testeingabe: rad 2 -4", "Testeingabe: taste Enter false",
                  "Testeingabe: text Grüße <&>", "Testeingabe: kombination kopieren",
                  "Testeingabe: loslassen", "Testeingabe: wach true",
                  "Testeingabe: zwischenablage abc", "Testeingabe: datei zeigen /tmp/a b.txt"));
  z = p->Zeiger("test1");
  EXPECT_EQ(z.X, -0.0004);
  EXPECT_EQ(z.Y, 1.5);

  auto r = p->Rechte();
  EXPECT_TRUE(r.Bildschirm && r.Steuern);
  EXPECT_EQ(p->Zwischenablage(), "Text aus der Testablage");
  auto s = p->Bildschirme();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ(
      basis::SchreibeJson(ZuJson((*s)[0])),
      R"({"id":"test1","name":"Testbild","breite":1280,"hoehe":800,"skalierung":1,"haupt":true})");
  EXPECT_EQ(
      basis::SchreibeJson(ZuJson((*s)[1])),
      R"({"id":"test2","name":"Zweites Testbild","breite":1024,"hoehe":768,"skalierung":1,"haupt":false})");
}

// Gives each test a private TMPDIR and puts the old state back afterwards, so tests that follow
// see the environment unchanged.
class MitTmpdir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* alt = std::getenv("TMPDIR");
    if (alt) alt_ = alt;
    // An unset variable and an empty one must be told apart, because TearDown has to unset the
    // first and restore the second.
    hatteAlt_ = alt != nullptr;
    // Must be worked out before setenv, since temp_directory_path consults TMPDIR itself. The
    // process id keeps parallel runs apart.
    ordner_ = std::filesystem::temp_directory_path() /
              ("quenza-pruef-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(ordner_);
    ::setenv("TMPDIR", ordner_.c_str(), 1);
  }
  void TearDown() override {
    if (hatteAlt_)
      ::setenv("TMPDIR", alt_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::filesystem::remove_all(ordner_);
  }
  std::filesystem::path ordner_;
  std::string alt_;
  bool hatteAlt_ = false;
};

TEST_F(MitTmpdir, DownloadsLiesInTheTemporaryFolderAndIsLoggedEveryTime) {
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::make_unique<FalschesSystem>(), uhr);
  Mitschrift m;
  const std::string erwartet = (ordner_ / "quenza-pruefmodus-downloads").string();
  EXPECT_EQ(p->Downloads(), erwartet);
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(p->Downloads(), "/tmp/quenza-pruefmodus-downloads");
  EXPECT_THAT(m.Zeilen(), ElementsAre("Prüfmodus: empfangene Dateien landen in " + erwartet,
                                      "Prüfmodus: empfangene Dateien landen in "
                                      "/tmp/quenza-pruefmodus-downloads"));
  EXPECT_FALSE(std::filesystem::exists(erwartet)) << "the receiving side creates it";
}

TEST_F(MitTmpdir, WaehleDateiWritesTheGeneratedTestFile) {
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::make_unique<FalschesSystem>(), uhr);
  Mitschrift m;
  auto gewaehlt = p->WaehleDatei();
  ASSERT_TRUE(gewaehlt.ok() && gewaehlt->has_value());
  const std::optional<std::string>& pfad = *gewaehlt;
  const std::filesystem::path f(*pfad);
  EXPECT_EQ(f.filename(), "Quenza Prüfdatei.txt");
  // Two levels up, because the file sits in a directory made afresh for each call.
  EXPECT_EQ(f.parent_path().parent_path(), ordner_);
  EXPECT_EQ(f.parent_path().filename().string().rfind("quenza-pruefdatei-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(pfad->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::ifstream ein(*pfad, std::ios::binary);
  std::stringstream s;
  s << ein.rdbuf();
  const std::string text = s.str();
  ASSERT_GE(text.size(), 300000u);
  ASSERT_EQ(text.back(), '\n');
  // Searching from size - 2 skips the final newline, so this finds the newline of the line before
  // and, one further, the start of the last line.
  const auto letzte = text.rfind('\n', text.size() - 2) + 1;
  EXPECT_LT(letzte, 300000u) << "the last line is the first to reach 300000 bytes";
  const std::string erste = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(erste, "Zeile 000000: Tandrel Quenza, Prüfdatei vom " +
                       basis::DatumUhrzeit(uhr.Wand()) + "\n");
  // Holds because the lines carry the same time and a six-digit number, so all are equally long.
  EXPECT_EQ(text.size() % erste.size(), 0u);
  // The 13 bytes are the word with its space (6), six digits and the colon. Numbering starts at 0,
  // so the last number is the line count minus one.
  EXPECT_EQ(
      text.substr(letzte, 13), "Zeile " + [&] {
        char n[8];
        std::snprintf(n, sizeof n, "%06zu", text.size() / erste.size() - 1);
        return std::string(n);
      }() + ":");
  EXPECT_THAT(m.Zeilen(), ElementsAre("Testeingabe: datei gewählt " + *pfad));
}

// mkdtemp creates just the last path component, so a missing parent makes it fail. The result is a
// successful but empty choice with one log line; the error text after the prefix depends on the
// system and is not compared.
TEST_F(MitTmpdir, WaehleDateiReportsAFolderThatCannotBeMade) {
  ::setenv("TMPDIR", (ordner_ / "gibt-es-nicht").c_str(), 1);
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::make_unique<FalschesSystem>(), uhr);
  Mitschrift m;
  const auto gewaehlt = p->WaehleDatei();
  ASSERT_TRUE(gewaehlt.ok());
  EXPECT_FALSE(gewaehlt->has_value());
  ASSERT_EQ(m.Zeilen().size(), 1u);
  EXPECT_EQ(m.Zeilen()[0].rfind("Prüfdatei: ", 0), 0u);
}

// The last case gives height 800 * 1 / 1280 = 0, so drawing must cope with an image without rows.
// Unknown ids fall back to the first screen's size, and limits that are zero, negative or wider
// change nothing.
TEST(Testbild, SizeFollowsScreenAndLargestWidth) {
  struct Fall {
    const char* schirm;
    std::int64_t breiteMax;
    int w, h;
  } faelle[] = {
      {"test1", 0, 1280, 800},     {"test2", 0, 1024, 768},  {"test2", 512, 512, 384},
      {"unbekannt", 0, 1280, 800}, {"", 1920, 1280, 800},    {"test1", 2560, 1280, 800},
      {"test1", 1000, 1000, 625},  {"test1", -5, 1280, 800}, {"test1", 1, 1, 0},
  };
  for (const auto& f : faelle) {
    int w, h;
    testbildGroesse(f.schirm, f.breiteMax, w, h);
    EXPECT_EQ(w, f.w) << f.schirm << " " << f.breiteMax;
    EXPECT_EQ(h, f.h) << f.schirm << " " << f.breiteMax;
    auto b = zeichneTestbild(3, w, h, 0.5, 0.5, 1);
    EXPECT_EQ(b.Zeile, 4 * w);
    EXPECT_EQ(b.Pixel.size(), static_cast<std::size_t>(4 * w * h));
  }
}

TEST(Testbild, BarMovesEightPixelsPerFrameAndWraps) {
  struct Fall {
    std::uint64_t k;
    int von, bis;  // bar columns [von, bis)
  } faelle[] = {{0, 0, 60}, {1, 8, 68}, {155, 1240, 1280}, {160, 0, 60}};
  // At width 1280 the bar is back at column 0 after 160 frames; frame 155 starts at 1240 and is
  // cut off after 40 of its 60 columns.
  for (const auto& f : faelle) {
    // pointer mark far from the bar
    auto b = zeichneTestbild(f.k, 1280, 800, 0.5, 0.05, 0);
    // Looks at the columns just inside and just outside both edges; 380 and 419 are the first and
    // last bar rows.
    for (int x : {f.von - 1, f.von, f.bis - 1, f.bis}) {
      if (x < 0 || x >= 1280) continue;
      const bool drin = x >= f.von && x < f.bis;
      EXPECT_EQ(istBalken(b, x, 400), drin) << "frame " << f.k << " column " << x;
      EXPECT_EQ(istBalken(b, x, 380), drin) << "frame " << f.k << " column " << x;
      EXPECT_EQ(istBalken(b, x, 419), drin) << "frame " << f.k << " column " << x;
      EXPECT_FALSE(istBalken(b, x, 379));
      EXPECT_FALSE(istBalken(b, x, 420));
    }
  }
  // background gradient
  auto b = zeichneTestbild(0, 1280, 800, 0.5, 0.05, 0);
  // Integer division gives 40 + 59 = 99 and 30 + 39 = 69 at the last pixel.
  EXPECT_EQ(an(b, 1279, 799), (Pixel{40 + 60 * 799 / 800, 30 + 40 * 1279 / 1280, 20}));
  EXPECT_EQ(b.Pixel[3], 255);
}

TEST(Testbild, PointerMarkFollowsThePointerAndCountsInputs) {
  // The centre is 1280 * 0.5 = 640 and 800 * 0.25 = 200, so the mark covers columns 628 to 651 and
  // rows 188 to 211. Five inputs give blue 5 * 40 = 200 and red 255 - 150 = 105.
  auto b = zeichneTestbild(0, 1280, 800, 0.5, 0.25, 5);
  EXPECT_EQ(an(b, 640, 200), (Pixel{200, 255, 105}));
  EXPECT_EQ(an(b, 628, 188), (Pixel{200, 255, 105}));
  EXPECT_EQ(an(b, 651, 211), (Pixel{200, 255, 105}));
  EXPECT_NE(an(b, 652, 200), (Pixel{200, 255, 105}));
  EXPECT_NE(an(b, 627, 200), (Pixel{200, 255, 105}));
  // colours wrap modulo 256
  EXPECT_EQ(an(zeichneTestbild(0, 1280, 800, 0.5, 0.25, 9), 640, 200), (Pixel{104, 255, 241}));

  // outside the screen: only the part inside is drawn, or nothing; never a fault
  auto rand = zeichneTestbild(0, 1280, 800, -0.005, 1.0, 0);  // cx -6, cy 800
  // -0.005 * 1280 = -6.4 is cut to -6, which leaves columns 0 to 5 visible, and rows 788 to 799.
  EXPECT_EQ(an(rand, 0, 799), (Pixel{0, 255, 255}));
  EXPECT_EQ(an(rand, 5, 788), (Pixel{0, 255, 255}));
  EXPECT_NE(an(rand, 6, 799), (Pixel{0, 255, 255}));
  EXPECT_NE(an(rand, 0, 787), (Pixel{0, 255, 255}));
  const auto leer = zeichneTestbild(0, 1280, 800, 0.5, 0.05, 0);  // mark away from the corners
  // The products of 1e300 are far too large for an int and must be held outside the image, where
  // clipping leaves nothing to draw.
  for (double x : {-1e300, 1e300, 2.0, -0.5})
    for (double y : {-1e300, 1e300, 0.5}) {
      auto weit = zeichneTestbild(0, 1280, 800, x, y, 0);
      EXPECT_EQ(an(weit, 0, 0), an(leer, 0, 0));
      EXPECT_EQ(an(weit, 1279, 799), an(leer, 1279, 799));
    }
}

TEST(Testaufnahme, FirstFrameAtOnceThenOneEveryHundredMilliseconds) {
  basis::FalscheUhr uhr;
  auto zeiger = std::make_shared<Testzeiger>();
  Testaufnahme a(1280, 800, zeiger, uhr);
  auto vorher = a.Neuestes();
  EXPECT_FALSE(vorher.Ok);
  EXPECT_EQ(vorher.Nr, 0u);
  EXPECT_EQ(vorher.Bild, nullptr);

  a.starte();
  uhr.WarteAufSchlaefer(1);  // frame 0 drawn, waiting for the next tick
  auto erstes = a.Neuestes();
  ASSERT_TRUE(erstes.Ok);
  EXPECT_EQ(erstes.Nr, 1u);
  EXPECT_TRUE(istBalken(*erstes.Bild, 0, 400));

  uhr.Vorwaerts(100ms);
  // Advancing the clock just wakes the thread; drawing takes real time, hence the polling.
  ASSERT_TRUE(bald([&] { return a.Neuestes().Nr >= 2; }));
  auto zweites = a.Neuestes();
  EXPECT_TRUE(zweites.Ok);
  EXPECT_FALSE(istBalken(*zweites.Bild, 7, 400));
  EXPECT_TRUE(istBalken(*zweites.Bild, 8, 400));
  EXPECT_TRUE(istBalken(*erstes.Bild, 0, 400)) << "a frame handed out never changes";

  a.Stopp();
  // Stopping twice must be allowed, and a second of further clock time then adds no frame.
  a.Stopp();
  uhr.Vorwaerts(1s);
  EXPECT_EQ(a.Neuestes().Nr, 2u) << "no frames after Stopp";
}

TEST(Testaufnahme, ThroughThePlatformWithItsSizeAndPointerMark) {
  // Declared first so that it is destroyed last, after the captures whose threads use it.
  basis::FalscheUhr uhr;
  auto p = MitTestbild(std::make_unique<FalschesSystem>(), uhr);
  // Five logged inputs follow, which the mark's colour shows below: blue 200, red 105.
  p->Maus("test1", 0, true, 0.5, 0.5);
  p->Maus("test1", 0, false, 0.5, 0.5);
  p->Taste("KeyA", true);
  p->Taste("KeyA", false);
  p->Text("x", {});

  auto a = p->StarteAufnahme("test2", 512);
  ASSERT_TRUE(a.ok());
  uhr.WarteAufSchlaefer(1);
  auto e = (*a)->Neuestes();
  ASSERT_TRUE(e.Ok);
  EXPECT_GE(e.Nr, 1u);
  EXPECT_EQ(e.Bild->Breite, 512);
  EXPECT_EQ(e.Bild->Hoehe, 384);
  EXPECT_EQ(an(*e.Bild, 256, 192), (Pixel{200, 255, 105}));
  (*a)->Stopp();
  (*a)->Stopp();

  auto fremd = p->StarteAufnahme("gibt-es-nicht", 0);
  ASSERT_TRUE(fremd.ok());
  ASSERT_TRUE(bald([&] { return (*fremd)->Neuestes().Ok; }));
  // An unknown screen id is no error and yields the first screen's size.
  EXPECT_EQ((*fremd)->Neuestes().Bild->Breite, 1280);
  EXPECT_EQ((*fremd)->Neuestes().Bild->Hoehe, 800);
}

}  // namespace
}  // namespace quenza::plattform
