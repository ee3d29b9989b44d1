// The screen stream against the in-memory channels and the test image, on a clock the test moves.
#include "sitzung/strom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plattform/falsches_system.h"
#include "rtc/fake.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

// Reaches the session's inside for the stream's tests.
struct StromPruefer {
  // An offer without a workshop service: the connection is made and kept, only the answer
  // cannot be posted.
  static void Anbieten(Sitzung& s) {
    (void)s.beantworte({"offer", "v=0\r\na=fingerprint:sha-256 AB:CD\r\n"});
  }
  static void Waehle(Sitzung& s, const std::string& schirm, const std::string& stufe) {
    s.strom.setzeSchirm(schirm);
    s.strom.setzeStufe(stufe);
  }
  static void Starte(Sitzung& s) { s.strom.starte(); }
  static void Trenne(Sitzung& s) { s.schliesseVerbindung(); }
  static std::shared_ptr<bild::Kodierer> Kodierer(Sitzung& s) { return s.strom.kodierer(); }
  static std::string WaehleAus(Sitzung& s, const std::vector<plattform::Bildschirm>& liste) {
    s.strom.setzeSchirm({});
    return s.strom.waehle(liste);
  }
};

namespace {

using namespace std::chrono_literals;
using basis::Json;

// The test image behind a recording wrapper: captures are counted and can fail or stand
// still, the pointer is whatever the test sets. The image is drawn on the computer's clock, so
// that only the stream loop sleeps on the test's clock and a finished tick can be waited for.
class Buehne : public plattform::FalschesSystem {
 public:
  Buehne() : innen_(plattform::MitTestbild(std::make_unique<plattform::FalschesSystem>())) {}

  std::atomic<bool> keineSchirme{false};
  std::atomic<bool> standbild{false};
  std::atomic<bool> keinBild{false};  // the capture runs but delivers nothing
  std::atomic<int> starts{0}, stopps{0};

  void SetzeFehler(std::string f) {
    std::lock_guard l(m_);
    fehler_ = std::move(f);
  }
  void SetzeZeiger(double x, double y, bool ok = true) {
    std::lock_guard l(m_);
    zeiger_ = {x, y, ok};
  }
  std::vector<std::pair<std::string, std::int64_t>> Aufnahmen() {
    std::lock_guard l(m_);
    return aufnahmen_;
  }

  // With `keineSchirme`: no screens, or this error when it is not empty.
  void SetzeSchirmFehler(std::string f) {
    std::lock_guard l(m_);
    schirmFehler_ = std::move(f);
  }
  basis::Ergebnis<std::vector<plattform::Bildschirm>> Bildschirme() override {
    if (keineSchirme) {
      std::lock_guard l(m_);
      if (!schirmFehler_.empty()) return basis::Fehler(schirmFehler_);
      return std::vector<plattform::Bildschirm>{};
    }
    return innen_->Bildschirme();
  }
  basis::Ergebnis<std::unique_ptr<plattform::Aufnahme>> StarteAufnahme(
      const std::string& schirm, std::int64_t breiteMax) override {
    std::string f;
    {
      std::lock_guard l(m_);
      aufnahmen_.emplace_back(schirm, breiteMax);
      f = fehler_;
    }
    if (!f.empty()) return basis::Fehler(f);
    auto a = innen_->StarteAufnahme(schirm, breiteMax);
    if (!a.ok()) return a;
    // The test image draws its first frame on a thread of its own: waited for, so that a clock
    // that runs ahead (every wait returning at once) does not count seconds without a picture.
    for (int i = 0; i < 5000 && !(*a)->Neuestes().Ok; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++starts;
    return std::unique_ptr<plattform::Aufnahme>(std::make_unique<Gezaehlt>(*this, std::move(*a)));
  }
  plattform::Zeigerort Zeiger(const std::string& s) override {
    plattform::FalschesSystem::Zeiger(s);  // counts the call
    std::lock_guard l(m_);
    return zeiger_;
  }

 private:
  class Gezaehlt final : public plattform::Aufnahme {
   public:
    Gezaehlt(Buehne& b, std::unique_ptr<plattform::Aufnahme> a) : b_(b), a_(std::move(a)) {}
    plattform::Einzelbild Neuestes() override {
      if (b_.keinBild) return {};
      if (!b_.standbild || !letztes_.Ok) letztes_ = a_->Neuestes();
      return letztes_;
    }
    void Stopp() override {
      if (!gestoppt_.exchange(true)) ++b_.stopps;
      a_->Stopp();
    }

   private:
    Buehne& b_;
    std::unique_ptr<plattform::Aufnahme> a_;
    plattform::Einzelbild letztes_;
    std::atomic<bool> gestoppt_{false};
  };

  std::unique_ptr<plattform::System> innen_;
  std::mutex m_;
  std::string fehler_, schirmFehler_;
  plattform::Zeigerort zeiger_;
  std::vector<std::pair<std::string, std::int64_t>> aufnahmen_;
};

std::uint32_t le32(const std::string& d, std::size_t i) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[i + k]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint32_t le16(const std::string& d, std::size_t i) {
  return static_cast<std::uint8_t>(d[i]) | static_cast<std::uint8_t>(d[i + 1]) << 8;
}

// One frame read back from the wire.
struct Rahmen {
  std::uint32_t nr = 0, breite = 0, hoehe = 0;
  int stuecke = 0;
  bool ende = false;
};

// The frames in a run of `bild` messages; a break in the start/tiles/end order fails the test.
std::vector<Rahmen> Lies(const std::vector<rtc::Nachricht>& ns) {
  std::vector<Rahmen> r;
  for (const auto& n : ns) {
    EXPECT_TRUE(n.binaer);
    const auto art = static_cast<std::uint8_t>(n.daten.at(0));
    if (art == bild::ArtStart) {
      EXPECT_TRUE(r.empty() || r.back().ende) << "start inside a frame";
      EXPECT_EQ(n.daten.size(), 9u);
      r.push_back({le32(n.daten, 1), le16(n.daten, 5), le16(n.daten, 7), 0, false});
    } else if (art == bild::ArtStueck) {
      EXPECT_TRUE(!r.empty() && !r.back().ende) << "tile outside a frame";
      if (!r.empty()) ++r.back().stuecke;
    } else {
      EXPECT_EQ(art, bild::ArtEnde);
      EXPECT_TRUE(!r.empty() && !r.back().ende);
      if (!r.empty()) {
        EXPECT_EQ(le32(n.daten, 1), r.back().nr);
        r.back().ende = true;
      }
    }
  }
  return r;
}

std::vector<Json> Typ(const std::vector<rtc::Nachricht>& ns, const std::string& t) {
  std::vector<Json> r;
  for (const auto& n : ns) {
    auto j = basis::LiesJson(n.daten);
    if (j && j->is_object() && j->value("t", "") == t) r.push_back(*j);
  }
  return r;
}

template <class F>
bool WarteBis(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// 1280 x 800 (the test image's main screen): 10 x 7 tiles.
constexpr int kVollTest1 = 70;

class StromTest : public ::testing::Test {
 protected:
  // A session with a connection whose `steuer` and `bild` channels the technician has opened;
  // opening `bild` starts the stream.
  void Verbinde(bool bildAuf = true) {
    Umgebung u;
    u.uhr = &uhr_;
    u.fabrik = &fabrik_;
    s_ = Neu(
        sys_, "1.0.0",
        [this](const Ansicht& a) {
          std::lock_guard l(am_);
          chat_ = a.Chat;
        },
        u);
    StromPruefer::Anbieten(*s_);
    pc_ = fabrik_.WarteAufVerbindung();
    ASSERT_TRUE(pc_);
    steuer_ = pc_->OeffneKanal("steuer");
    pc_->WarteBisZugestellt();  // the session watches the channel
    steuer_->Oeffne();
    steuer_->WarteBisZugestellt();
    bild_ = pc_->OeffneKanal("bild");
    pc_->WarteBisZugestellt();
    if (bildAuf) Oeffne();
  }
  void Oeffne() {
    bild_->Oeffne();
    bild_->WarteBisZugestellt();
  }
  // One whole tick of a running loop: the clock moves 50 ms, the loop asks for the pointer,
  // does the rest of the tick and sleeps again.
  void Tick() {
    uhr_.WarteAufSchlaefer(1);  // the loop waits: its ticker exists
    const int vorher = sys_.Aufrufe("Zeiger");
    uhr_.Vorwaerts(kBildTakt);
    ASSERT_TRUE(WarteBis([&] { return sys_.Aufrufe("Zeiger") > vorher; })) << "no tick taken";
    uhr_.WarteAufSchlaefer(1);
  }
  // Ticks until a frame has gone out (the test image draws every 100 ms, so a tick may find
  // no new frame yet); returns its messages.
  std::vector<rtc::Nachricht> NaechstesBild() {
    for (int i = 0; i < 500; ++i) {
      Tick();
      if (!bild_->Gesendet().empty()) return bild_->NimmGesendet();
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no frame";
    return {};
  }
  std::vector<Json> Zeiger() { return Typ(steuer_->Gesendet(), "zeiger"); }
  // The customer's notices in the newest view.
  std::vector<std::string> Hinweise() {
    std::lock_guard l(am_);
    std::vector<std::string> r;
    for (const auto& z : chat_)
      if (z.Von == "hinweis") r.push_back(z.Text);
    return r;
  }

  basis::FalscheUhr uhr_;
  Buehne sys_;
  rtc::FalscheFabrik fabrik_;
  std::shared_ptr<rtc::FalscheVerbindung> pc_;
  std::shared_ptr<rtc::FalscherKanal> steuer_, bild_;
  std::mutex am_;
  std::vector<sitzung::Zeile> chat_;  // am_
  std::unique_ptr<Sitzung> s_;
};

TEST_F(StromTest, FramesGoOutAsStartTilesEnd) {
  Verbinde();
  auto r = Lies(NaechstesBild());
  EXPECT_THAT(sys_.Aufnahmen(),
              ::testing::ElementsAre(std::pair<std::string, std::int64_t>("test1", 1920)));
  const auto k = StromPruefer::Kodierer(*s_);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Qualitaet(), 72);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nr, 1u);
  EXPECT_EQ(r[0].breite, 1280u);
  EXPECT_EQ(r[0].hoehe, 800u);
  EXPECT_EQ(r[0].stuecke, kVollTest1);
  EXPECT_TRUE(r[0].ende);

  // the test image moves a bar: the next frame carries only the tiles it touched
  r = Lies(NaechstesBild());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nr, 2u);
  EXPECT_GT(r[0].stuecke, 0);
  EXPECT_LT(r[0].stuecke, kVollTest1);
  EXPECT_TRUE(Zeiger().empty()) << "the pointer stayed at the top-left corner";
}

TEST_F(StromTest, PointerGoesOutWhenItMovesOnTheScreen) {
  Verbinde();
  struct Schritt {
    double x, y;
    bool ok;
    bool gesendet;
  } schritte[] = {{0, 0, true, false},      {0.25, 0.5, true, true}, {0.25, 0.5, true, false},
                  {0.9, 0.9, false, false}, {0.3, 0.5, true, true},  {0.3, 0.75, true, true},
                  {1, 1, true, true}};
  std::size_t erwartet = 0;
  for (const auto& st : schritte) {
    sys_.SetzeZeiger(st.x, st.y, st.ok);
    Tick();
    if (st.gesendet) ++erwartet;
    const auto z = Zeiger();
    ASSERT_EQ(z.size(), erwartet) << st.x << "," << st.y;
    if (st.gesendet) {
      EXPECT_EQ(basis::SchreibeJson(z.back()),
                basis::SchreibeJson(Json{{"t", "zeiger"}, {"x", st.x}, {"y", st.y}}));
    }
  }
}

TEST_F(StromTest, CongestedChannelSendsNoFramesButPointerPositions) {
  Verbinde();
  bild_->SetzeGepuffert(kBildStau + 1);
  for (int i = 1; i <= 6; ++i) {
    sys_.SetzeZeiger(0.1 * i, 0.5);
    Tick();
  }
  EXPECT_EQ(Zeiger().size(), 6u);
  EXPECT_TRUE(bild_->Gesendet().empty());

  // at the bound, not above it (the line's rate is not known yet: the floor)
  bild_->SetzeGepuffert(kStauBoden);
  const auto r = Lies(NaechstesBild());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nr, 1u);
  EXPECT_EQ(r[0].stuecke, kVollTest1);
}

// What waits inside the stack counts, and the bound is time of the line: with the channel's
// queue empty, more than the line carries in the bound's time on the network sends no frame.
TEST_F(StromTest, BytesWaitingInTheStackBeyondTheTimeBoundSkipTicks) {
  Verbinde();
  ASSERT_FALSE(NaechstesBild().empty());
  // the peer acknowledges 250 kB/s (2 Mbit/s) at a round trip of 60 ms: 45 kB may wait
  rtc::Sendestand st{.imFlug = 100000, .bestaetigt = 0, .rtt = 60ms};
  for (int i = 0; i < 12; ++i) {
    st.bestaetigt += 12500;
    bild_->SetzeStand(st);
    Tick();
  }
  EXPECT_TRUE(bild_->Gesendet().empty());
  st.imFlug = 40000;
  bild_->SetzeStand(st);
  EXPECT_FALSE(NaechstesBild().empty());
}

// A line that cannot carry the picture: the technician hears it once (not at the smallest
// stage, where there is nothing to suggest), and every second the frame rate and the delay.
TEST_F(StromTest, SlowLineIsToldOnceAndTheStateEverySecond) {
  for (const std::string stufe : {"auto", "schnell"}) {
    SCOPED_TRACE(stufe);
    Verbinde(false);
    StromPruefer::Waehle(*s_, "test1", stufe);
    Oeffne();
    ASSERT_FALSE(NaechstesBild().empty());
    // the line carries a little all the time, far less than waits
    bild_->SetzeGepuffert(kBildStau + 1);
    rtc::Sendestand st;
    for (int i = 0; i < 2 * kLangsamFenster / kBildTakt; ++i) {
      st.bestaetigt += 1000;
      bild_->SetzeStand(st);
      Tick();
    }
    EXPECT_TRUE(bild_->Gesendet().empty());
    const auto hinweise = Typ(steuer_->Gesendet(), "hinweis");
    if (stufe == "auto") {
      EXPECT_EQ(hinweise, (std::vector<Json>{Json{{"t", "hinweis"}, {"text", kLangsameLeitung}}}));
    } else {
      EXPECT_TRUE(hinweise.empty());
    }
    const auto lage = Typ(steuer_->Gesendet(), "bildlage");
    EXPECT_GE(lage.size(), 9u);
    ASSERT_FALSE(lage.empty());
    EXPECT_EQ(lage.back().value("bilder", -1.0), 0.0) << "no frame in the last second";
    EXPECT_TRUE(lage.back().contains("verzug"));
  }
}

TEST_F(StromTest, RestartBeginsAgainWithAFullFrameNumberOne) {
  Verbinde();
  ASSERT_EQ(Lies(NaechstesBild()).at(0).nr, 1u);
  ASSERT_EQ(Lies(NaechstesBild()).at(0).nr, 2u);
  const auto alt = StromPruefer::Kodierer(*s_);

  StromPruefer::Waehle(*s_, "test2", "schnell");
  StromPruefer::Starte(*s_);
  EXPECT_TRUE(WarteBis([&] { return sys_.stopps == 1 && sys_.starts == 2; }));
  const auto r = Lies(NaechstesBild());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nr, 1u);
  EXPECT_EQ(r[0].breite, 1024u);
  EXPECT_EQ(r[0].hoehe, 768u);
  EXPECT_EQ(r[0].stuecke, 8 * 6);
  const auto neu = StromPruefer::Kodierer(*s_);
  EXPECT_NE(neu, alt);
  EXPECT_EQ(neu->Qualitaet(), 55);

  StromPruefer::Waehle(*s_, "test1", "scharf");
  StromPruefer::Starte(*s_);
  EXPECT_TRUE(WarteBis([&] { return sys_.stopps == 2 && sys_.starts == 3; }));
  EXPECT_EQ(Lies(NaechstesBild()).at(0).nr, 1u);
  EXPECT_EQ(StromPruefer::Kodierer(*s_)->Qualitaet(), 85);
  using P = std::pair<std::string, std::int64_t>;
  EXPECT_THAT(sys_.Aufnahmen(),
              ::testing::ElementsAre(P("test1", 1920), P("test2", 1280), P("test1", 2560)));
}

TEST_F(StromTest, FullPictureOnRequestWhileTheScreenStandsStill) {
  Verbinde();
  sys_.standbild = true;
  ASSERT_EQ(Lies(NaechstesBild()).at(0).stuecke, kVollTest1);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_TRUE(bild_->Gesendet().empty()) << "an unchanged capture is not coded again";
  StromPruefer::Kodierer(*s_)->Vergiss();
  const auto r = Lies(NaechstesBild());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nr, 2u);
  EXPECT_EQ(r[0].stuecke, kVollTest1);
}

// Every way the loop ends stops its capture.
TEST_F(StromTest, LoopEndsAndStopsTheCapture) {
  for (const std::string wie : {"bild zu", "verbindung weg", "sitzung endet"}) {
    SCOPED_TRACE(wie);
    sys_.stopps = 0;
    sys_.starts = 0;
    Verbinde();
    ASSERT_FALSE(NaechstesBild().empty());
    if (wie == "bild zu") {
      bild_->SchliesseVonDort();
      bild_->WarteBisZugestellt();
      uhr_.Vorwaerts(kBildTakt);
    } else if (wie == "verbindung weg") {
      StromPruefer::Trenne(*s_);
    } else {
      s_.reset();
      EXPECT_EQ(sys_.stopps, 1);
    }
    EXPECT_TRUE(WarteBis([&] { return sys_.stopps == 1; }));
    const int zeiger = sys_.Aufrufe("Zeiger");
    uhr_.Vorwaerts(kBildTakt * 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sys_.Aufrufe("Zeiger"), zeiger) << "no tick after the end";
    s_.reset();
  }
}

TEST_F(StromTest, CaptureThatCannotStartTellsBothSidesAndStartsNoLoop) {
  constexpr char kWeg[] = "Dieser Bildschirm ist nicht mehr da.";
  const std::vector<std::string> kKunde{"Die Werkstatt sieht Ihren Bildschirm nicht. " +
                                        std::string(kWeg)};
  sys_.SetzeFehler(kWeg);
  Verbinde();
  ASSERT_TRUE(WarteBis([&] { return !Hinweise().empty(); }));
  EXPECT_EQ(Typ(steuer_->Gesendet(), "hinweis"),
            (std::vector<Json>{Json{{"t", "hinweis"}, {"text", kWeg}}}));
  EXPECT_EQ(Hinweise(), kKunde);
  uhr_.Vorwaerts(kBildTakt * 4);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sys_.Aufrufe("Zeiger"), 0);
  EXPECT_TRUE(bild_->Gesendet().empty());

  // every try tells the technician; the customer reads the same reason once
  StromPruefer::Starte(*s_);
  ASSERT_TRUE(WarteBis([&] { return Typ(steuer_->Gesendet(), "hinweis").size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Hinweise(), kKunde);

  // a later start tries again; once a picture has flowed, a new failure is told again
  sys_.SetzeFehler("");
  StromPruefer::Starte(*s_);
  EXPECT_EQ(Lies(NaechstesBild()).at(0).nr, 1u);
  EXPECT_EQ(Typ(steuer_->Gesendet(), "hinweis").size(), 2u);
  sys_.SetzeFehler(kWeg);
  StromPruefer::Starte(*s_);
  ASSERT_TRUE(WarteBis([&] { return Hinweise().size() == 2; }));
  EXPECT_EQ(Hinweise().back(), kKunde.front());
}

// A capture that runs but delivers nothing (KWin without a GPU): after a few seconds both sides
// are told, once; the technician learns when the picture comes after all.
TEST_F(StromTest, ACaptureWithoutFramesIsNotSilent) {
  sys_.keinBild = true;
  Verbinde();
  const auto hinweise = [&] { return Typ(steuer_->Gesendet(), "hinweis"); };
  const int takte = static_cast<int>(kOhneBildFrist / kBildTakt);
  for (int i = 1; i < takte; ++i) Tick();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hinweise().empty()) << "not before the time is up";
  EXPECT_TRUE(Hinweise().empty());
  Tick();
  ASSERT_TRUE(WarteBis([&] { return !Hinweise().empty(); }));
  ASSERT_EQ(hinweise().size(), 1u);
  const std::string text = hinweise()[0].value("text", "");
  EXPECT_TRUE(text.starts_with("Der Desktop liefert kein Bild")) << text;
  EXPECT_EQ(Hinweise(),
            (std::vector<std::string>{"Die Werkstatt sieht Ihren Bildschirm nicht. " + text}));
  for (int i = 0; i < takte; ++i) Tick();
  EXPECT_EQ(hinweise().size(), 1u) << "told once";
  EXPECT_TRUE(bild_->Gesendet().empty());

  sys_.keinBild = false;
  EXPECT_EQ(Lies(NaechstesBild()).at(0).nr, 1u);
  ASSERT_EQ(hinweise().size(), 2u);
  EXPECT_EQ(hinweise()[1].value("text", ""), "Der Desktop liefert jetzt ein Bild.");
  EXPECT_EQ(Hinweise().size(), 1u);
}

TEST_F(StromTest, NoScreenTellsBothSidesAndNoOpenChannelStartsNothing) {
  // the platform's reason when it gives one, else a sentence of our own
  for (const std::string fehler :
       {"Die Bildschirmfreigabe des Desktops ist noch nicht erlaubt.", ""}) {
    SCOPED_TRACE(fehler);
    const std::string grund =
        fehler.empty() ? "Auf diesem Computer wurde kein Bildschirm gefunden." : fehler;
    s_.reset();
    {
      std::lock_guard l(am_);
      chat_.clear();
    }
    sys_.keineSchirme = true;
    sys_.SetzeSchirmFehler(fehler);
    Verbinde();
    ASSERT_TRUE(WarteBis([&] { return !Hinweise().empty(); }));
    EXPECT_EQ(Typ(steuer_->Gesendet(), "hinweis"),
              (std::vector<Json>{Json{{"t", "hinweis"}, {"text", grund}}}));
    EXPECT_EQ(Hinweise(),
              std::vector<std::string>{"Die Werkstatt sieht Ihren Bildschirm nicht. " + grund});
    uhr_.Vorwaerts(kBildTakt * 4);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sys_.Aufnahmen().empty());
  }

  sys_.keineSchirme = false;
  Verbinde(false);  // a new connection whose `bild` channel is not open yet
  StromPruefer::Starte(*s_);
  uhr_.Vorwaerts(kBildTakt * 4);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sys_.Aufnahmen().empty());
  EXPECT_TRUE(Typ(steuer_->Gesendet(), "hinweis").empty());
  Oeffne();  // the screen chosen above is streamed once the channel opens
  EXPECT_EQ(Lies(NaechstesBild()).at(0).breite, 1280u);
}

TEST(Strom, ScreenChoiceAndStages) {
  plattform::FalschesSystem sys;
  auto s = Neu(sys, "1.0.0", {});
  using B = plattform::Bildschirm;
  const B a{"a", "", 1, 1, 1, false}, b{"b", "", 1, 1, 1, true}, c{"c", "", 1, 1, 1, false};
  EXPECT_EQ(StromPruefer::WaehleAus(*s, {a, b, c}), "b");
  EXPECT_EQ(StromPruefer::WaehleAus(*s, {a, c}), "a");
  EXPECT_EQ(StromPruefer::WaehleAus(*s, {}), "");

  struct Fall {
    const char* stufe;
    std::int64_t breite;
    int jpeg;
  } faelle[] = {{"scharf", 2560, 85},
                {"schnell", 1280, 55},
                {"auto", 1920, 72},
                {"Scharf", 1920, 72},
                {"", 1920, 72}};
  for (const auto& f : faelle) {
    EXPECT_EQ(Qualitaet(f.stufe).breiteMax, f.breite) << f.stufe;
    EXPECT_EQ(Qualitaet(f.stufe).jpeg, f.jpeg) << f.stufe;
  }
}

// A channel that takes every message and counts it; with `brichtBei` set, that send fails.
// `gepuffert` is what it reports as waiting.
class Zaehlkanal final : public rtc::Kanal {
 public:
  explicit Zaehlkanal(int brichtBei = 0, std::uint64_t gepuffert = 0)
      : brichtBei_(brichtBei), gepuffert_(gepuffert) {}
  const std::string& Label() const override { return label_; }
  void Beobachte(rtc::KanalHandler) override {}
  basis::Ergebnis<void> Sende(std::string_view, bool) override {
    if (++versuche == brichtBei_) return basis::Fehler("kaputt");
    return {};
  }
  std::uint64_t Gepuffert() const override { return gepuffert_; }
  void SetzeUntergrenze(std::uint64_t) override {}
  std::uint64_t Untergrenze() const override { return 0; }
  rtc::KanalZustand Bereitschaft() const override { return rtc::KanalZustand::Offen; }
  void Schliesse() override {}
  std::atomic<int> versuche{0};

 private:
  const int brichtBei_;
  const std::uint64_t gepuffert_;
  std::string label_ = "bild";
};

// The figures of a second cover exactly its 20 ticks: each tick either skipped or offered.
TEST(Strom, FiguresOfEachSecondCountItsTwentyTicks) {
  struct Fall {
    std::uint64_t gepuffert;
    int ausgelassen;
  };
  for (const Fall f : {Fall{2 * kBildStau, 20}, Fall{0, 0}}) {
    basis::FalscheUhr uhr(true);
    Buehne sys;
    Zaehlkanal kanal(0, f.gepuffert);
    basis::Signal stopp;
    std::vector<Bildmesswerte> werte;
    Strom s{sys, uhr, [](const Json&) {}, {}, {}};
    s.messwerte = [&](const Bildmesswerte& m) {
      werte.push_back(m);
      if (werte.size() == 2) stopp.Schliesse();
    };
    basis::Kontext k(uhr);
    Bildschleife(s, k, kanal, "test1", Qualitaet("auto"), stopp);
    ASSERT_EQ(werte.size(), 2u);
    for (const auto& m : werte) {
      EXPECT_EQ(m.ausgelassen, f.ausgelassen) << f.gepuffert;
      EXPECT_EQ(m.gepuffert, f.gepuffert);
      EXPECT_EQ(m.hoechstens, f.gepuffert);
      EXPECT_LE(m.bilder + m.ausgelassen, 20);
    }
  }
}

TEST(Strom, FailedSendEndsTheLoopQuietly) {
  basis::FalscheUhr uhr(true);  // every wait for a tick returns at once
  Buehne sys;
  Zaehlkanal kanal(3);
  std::vector<Json> steuer;
  const Strom s{sys, uhr, [&](const Json& j) { steuer.push_back(j); }, {}, {}};
  basis::Kontext k(uhr);
  Bildschleife(s, k, kanal, "test1", Qualitaet("auto"), basis::Signal());
  EXPECT_EQ(kanal.versuche, 3);
  EXPECT_EQ(sys.stopps, 1);
  EXPECT_TRUE(steuer.empty());
}

// The desktop ends its sharing while the technician watches and controls (GNOME's indicator):
// control is taken back at once, the picture ends with one notice to each side, and the loop
// does not go on repeating the last frame.
TEST(Strom, DesktopTakingBackItsPermissionsIsToldAndEndsTheLoop) {
  constexpr char kGrund[] = "Die Bildschirmfreigabe wurde am Desktop beendet.";
  basis::FalscheUhr uhr(true);
  Buehne sys;
  Zaehlkanal kanal;
  std::mutex m;
  std::vector<Json> steuer;
  std::vector<std::string> ohne;
  std::atomic<int> weg{0};
  const Strom s{sys,
                uhr,
                [&](const Json& j) {
                  std::lock_guard l(m);
                  steuer.push_back(j);
                },
                {},
                [&](const std::string& f) {
                  std::lock_guard l(m);
                  ohne.push_back(f);
                },
                [&] { ++weg; }};
  basis::Kontext k(uhr);
  std::atomic<bool> fertig{false};
  std::thread schleife([&] {
    Bildschleife(s, k, kanal, "test1", Qualitaet("auto"), basis::Signal());
    fertig = true;
  });
  ASSERT_TRUE(WarteBis([&] { return kanal.versuche > 0; }));
  sys.rechtSteuern = false;
  EXPECT_TRUE(WarteBis([&] { return weg == 1; }));
  EXPECT_FALSE(fertig);  // watching goes on

  sys.SetzeSchirmFehler(kGrund);
  sys.keineSchirme = true;
  sys.rechtBildschirm = false;
  const bool endet = WarteBis([&] { return fertig.load(); });
  if (!endet) k.Abbrechen();
  schleife.join();
  EXPECT_TRUE(endet) << "die Schleife lief weiter";
  EXPECT_EQ(weg, 1);
  EXPECT_EQ(sys.stopps, 1);
  std::lock_guard l(m);
  EXPECT_EQ(steuer, (std::vector<Json>{Json{{"t", "hinweis"}, {"text", kGrund}}}));
  EXPECT_EQ(ohne, std::vector<std::string>{kGrund});
}

}  // namespace
}  // namespace quenza::sitzung
