#include "sitzung/sitzung.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "basis/text.h"
#include "basis/zeit.h"
#include "plattform/falsches_system.h"

namespace quenza::sitzung {
namespace {

using ::testing::ElementsAre;

// Compared as text, so the key order counts too. Values that are still empty, such as the
// workshop, the code or the end text, have no key at all, while the flags and the empty chat list
// are written out.
constexpr const char* kErsteAnsicht =
    R"({"zustand":"start","system":"macos","version":"1.0.0","steuern":true,)"
    R"("rechte":{"bildschirm":true,"steuern":true},"wach":false,"chat":[],)"
    R"("hardwareFrage":false,"hardwareLaeuft":false,"kannAdmin":false,"istAdmin":false})";

// A session on a recording platform whose views are caught as JSON.
class SitzungTest : public ::testing::Test {
 protected:
  // The session is created on first use, so a test can set up the fakes before it. The creation
  // takes no lock: a test with several threads must call this once before starting them.
  Sitzung& s() {
    if (!s_) {
      Umgebung u;
      u.uhr = &uhr_;
      u.fenster.Beenden = [this] { ++beendet_; };
      s_ = Neu(
          fake_, "1.0.0",
          [this](const Ansicht& a) {
            // A view arrives on the thread that caused the change, so the sink and the getters
            // below share `m_`.
            std::lock_guard l(m_);
            views_.push_back(AnsichtJson(a));
            letzte_ = a;
          },
          std::move(u));
    }
    return *s_;
  }
  std::vector<std::string> Views() {
    std::lock_guard l(m_);
    return views_;
  }
  std::string Letzte() {
    std::lock_guard l(m_);
    return views_.empty() ? "" : views_.back();
  }
  Ansicht LetzteAnsicht() {
    std::lock_guard l(m_);
    return letzte_;
  }
  // Needs at least one delivered view: with none, `Letzte` is an empty string and there is no JSON
  // to dereference.
  basis::Json LetzteJson() { return *basis::LiesJson(Letzte()); }

  plattform::FalschesSystem fake_{"macos"};
  basis::FalscheUhr uhr_;
  std::atomic<int> beendet_{0};
  std::mutex m_;
  std::vector<std::string> views_;
  Ansicht letzte_;
  // Declared last and therefore destroyed first: the session's destructor still uses the platform
  // and the clock, and its sink writes to the members above.
  std::unique_ptr<Sitzung> s_;
};

TEST_F(SitzungTest, FirstViewAfterBereitIsTheStartPage) {
  s();
  EXPECT_TRUE(Views().empty()) << "creating the session sends no view";
  s().Aktion(R"({"a":"bereit"})");
  EXPECT_THAT(Views(), ElementsAre(kErsteAnsicht));
  // The key is matched without regard to case, and an unknown key does not spoil the action, so
  // both lines send the same view again.
  s().Aktion(R"({"A":"bereit"})");
  s().Aktion(R"({"a":"bereit","unbekannt":[1,2]})");
  EXPECT_THAT(Views(), ElementsAre(kErsteAnsicht, kErsteAnsicht, kErsteAnsicht));
  // The start state needs no wake lock and the session assumes it is off at first, so the platform
  // is not told anything.
  EXPECT_TRUE(fake_.WachAufrufe().empty());
}

TEST(Ansicht, FullViewKeepsKeyOrderAndEscapes) {
  Ansicht a;
  a.Zustand = Zustand::Aktiv;
  a.System = "macos";
  a.Version = "1.0.0";
  a.Werkstatt = "Müller & Söhne <GmbH>";
  a.Techniker = "Kunz";
  a.Host = "tandrel.de";
  a.Rechte = {true, false};
  a.Code = "123 456";
  a.Seit = "2026-03-01T14:05:09+01:00";
  a.Weg = "relais";
  a.Wach = true;
  a.Chat = {{"kunde", "Hallo\u2028", "14:05", 0}, {"hinweis", "Gespeichert", "14:06", 2}};
  a.HardwareLaeuft = true;
  a.Ende = "x";
  a.Uebertragung = Uebertragung{7, "zum-kunden", "a.txt", 100, 40, true, false};
  EXPECT_EQ(AnsichtJson(a),
            R"({"zustand":"aktiv","system":"macos","version":"1.0.0",)"
            R"("werkstatt":"Müller \u0026 Söhne \u003cGmbH\u003e","techniker":"Kunz",)"
            R"("host":"tandrel.de","steuern":false,"rechte":{"bildschirm":true,"steuern":false},)"
            R"("code":"123 456","seit":"2026-03-01T14:05:09+01:00","weg":"relais","wach":true,)"
            R"("chat":[{"von":"kunde","text":"Hallo\u2028","zeit":"14:05"},)"
            R"({"von":"hinweis","text":"Gespeichert","zeit":"14:06","datei":2}],)"
            R"("hardwareFrage":false,"hardwareLaeuft":true,"kannAdmin":false,"istAdmin":false,)"
            R"("ende":"x","uebertragung":{"id":7,"richtung":"zum-kunden","name":"a.txt",)"
            R"("groesse":100,"fertig":40,"frage":true,"wartet":false}})");
  a.Fehler = "Kaputt.";
  a.Uebertragung.reset();
  a.Ende.clear();
  const auto j = *basis::LiesJson(AnsichtJson(a));
  EXPECT_EQ(j.at("fehler"), "Kaputt.");
  EXPECT_FALSE(j.contains("uebertragung"));
  EXPECT_FALSE(j.contains("ende"));
}

TEST_F(SitzungTest, ChatKeepsTheLast200Rows) {
  for (int i = 1; i <= 201; ++i) s().hinweis("Zeile " + std::to_string(i));
  const Ansicht a = LetzteAnsicht();
  // 201 rows are one too many, so the oldest goes and the list starts at row 2. One more row below
  // pushes out row 2 in turn.
  ASSERT_EQ(a.Chat.size(), 200u);
  EXPECT_EQ(a.Chat.front().Text, "Zeile 2");
  EXPECT_EQ(a.Chat.back().Text, "Zeile 201");
  EXPECT_EQ(basis::SchreibeJson(ZuJson(a.Chat.back())),
            R"({"von":"hinweis","text":"Zeile 201","zeit":")" + basis::UhrzeitKurz(uhr_.Wand()) +
                R"("})");
  s().zeile("kunde", "noch eine");
  EXPECT_EQ(LetzteAnsicht().Chat.size(), 200u);
  EXPECT_EQ(LetzteAnsicht().Chat.front().Text, "Zeile 3");
}

TEST(Kuerze, CutsOnCharactersAndAlwaysDropsTheLast) {
  const std::string ascii(2001, 'a');
  // A text over the limit loses one character more than the cut itself: 2001 bytes are cut to 2000
  // and end up as 1999.
  EXPECT_EQ(Sitzung::kuerze(ascii, 2000), std::string(1999, 'a'));
  // bytes 2000 and 2001 form one two-byte character
  const std::string zwei = std::string(1999, 'a') + "ä";
  // Here the cut at 2000 falls inside the two-byte character. Dropping that broken character is
  // all that happens, so the 1999 letters before it stay.
  EXPECT_EQ(Sitzung::kuerze(zwei, 2000), std::string(1999, 'a'));
  EXPECT_EQ(Sitzung::kuerze("kurz", 2000), "kurz");
  // Exactly at the limit nothing is cut and nothing dropped.
  EXPECT_EQ(Sitzung::kuerze(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
}

TEST_F(SitzungTest, ErlaubenAndNurAnsehenSetSteuern) {
  // Consent without the `steuern` field means viewing only, although a new session starts with
  // `steuern` true.
  s().Aktion(R"({"a":"erlauben"})");
  EXPECT_EQ(LetzteJson().at("steuern"), false);
  s().Aktion(R"({"a":"erlauben","steuern":true})");
  EXPECT_EQ(LetzteJson().at("steuern"), true);
  s().Aktion(R"({"a":"nur-ansehen"})");
  EXPECT_EQ(LetzteJson().at("steuern"), false);
  // With no invitation there is nothing to consent to, so only the switch changes and the state
  // stays put.
  EXPECT_EQ(LetzteJson().at("zustand"), "start");
}

TEST_F(SitzungTest, UnreadableOrUnknownActionsAreIgnored) {
  // A field of the wrong type voids the whole record, even one the action has no use for, such as
  // `nr` with `bereit`. Action names, unlike keys, must match in case. `bereit` or `erlauben`
  // would send a view if they got through, so an empty list shows that they did not.
  for (const char* text :
       {"kein json", "", "[]", "null", R"({"a":1})", R"({"a":"bereit","nr":"3"})",
        R"({"a":"erlauben","steuern":"ja"})", R"({"a":"unbekannt"})", R"({"a":"BEREIT"})",
        R"({"a":"admin"})", "{\"a\":\"bereit\"", "\xff\xfe"})
    s().Aktion(text);
  EXPECT_TRUE(Views().empty());
}

// Each of the twenty names is sent without its fields, one after another into the same session, so
// the handlers must cope with missing values and with whatever state the earlier actions left.
// Only one call reaches the quit hook.
TEST_F(SitzungTest, EveryActionOfTheTableIsTakenWithoutFault) {
  for (const char* name :
       {"bereit",         "link",         "erlauben",      "nur-ansehen",   "ablehnen",
        "rechte-pruefen", "recht-fragen", "einstellungen", "chat",          "steuerung",
        "zwischenablage", "hardware",     "datei-senden",  "datei-antwort", "datei-abbrechen",
        "zeige-datei",    "beenden",      "schliessen",    "neu",           "admin"})
    s().Aktion(std::string(R"({"a":")") + name + R"("})");
  EXPECT_EQ(beendet_, 1);
}

TEST_F(SitzungTest, PermissionPromptsSettingsAndQuit) {
  s().Aktion(R"({"a":"recht-fragen","was":"steuern"})");
  EXPECT_EQ(fake_.Aufrufe("FrageSteuern"), 1);
  EXPECT_EQ(fake_.Aufrufe("FrageBildschirm"), 0);
  s().Aktion(R"({"a":"recht-fragen","was":"bildschirm"})");
  s().Aktion(R"({"a":"recht-fragen"})");
  // One call for the named permission and one for the record without `was`, which falls back to
  // the screen.
  EXPECT_EQ(fake_.Aufrufe("FrageBildschirm"), 2);
  EXPECT_EQ(Views().size(), 3u) << "each prompt is followed by a view";

  s().Aktion(R"({"a":"einstellungen","was":"steuern"})");
  s().Aktion(R"({"a":"einstellungen","Was":"bildschirm"})");
  EXPECT_THAT(fake_.Einstellungen(), ElementsAre("steuern", "bildschirm"));

  EXPECT_EQ(beendet_, 0);
  s().Aktion(R"({"a":"schliessen"})");
  EXPECT_EQ(beendet_, 1);
  // Still the three views of the prompts: opening the settings and quitting send none.
  EXPECT_EQ(Views().size(), 3u);
}

// The sink and the window hooks are both empty functions here, and calling an empty one would
// throw, so the session has to test them first.
TEST(SitzungOhneFenster, SchliessenWithoutShellDoesNothing) {
  plattform::FalschesSystem sys;
  auto s = Neu(sys, "1.0.0", {});
  s->Aktion(R"({"a":"schliessen"})");
  s->Aktion(R"({"a":"bereit"})");  // no sink: nothing to deliver to, no fault
}

TEST_F(SitzungTest, ViewShowsLostScreenPermission) {
  s().Aktion(R"({"a":"bereit"})");
  // Permissions are asked of the platform afresh for each view, so a change shows in the next one
  // without any event. Losing one does not move the session to another state.
  fake_.rechtBildschirm = false;
  s().Aktion(R"({"a":"bereit"})");
  const auto j = LetzteJson();
  EXPECT_EQ(basis::SchreibeJson(j.at("rechte")), R"({"bildschirm":false,"steuern":true})");
  EXPECT_EQ(j.at("zustand"), "start");
}

TEST_F(SitzungTest, NeuAfterFehlerKeepsTheWorkshop) {
  s().setze([](Ansicht& a) {
    a.Zustand = Zustand::Einladung;
    a.Werkstatt = "Werkstatt Müller";
    a.Techniker = "Herr Kunz";
  });
  s().fehler("Die Einladung ist ungültig.");
  auto j = LetzteJson();
  EXPECT_EQ(j.at("zustand"), "fehler");
  EXPECT_EQ(j.at("fehler"), "Die Einladung ist ungültig.");
  EXPECT_EQ(j.at("werkstatt"), "Werkstatt Müller");

  s().Aktion(R"({"a":"neu"})");
  j = LetzteJson();
  EXPECT_EQ(j.at("zustand"), "start");
  EXPECT_FALSE(j.contains("fehler"));
  EXPECT_EQ(j.at("werkstatt"), "Werkstatt Müller");
  EXPECT_EQ(j.at("techniker"), "Herr Kunz");
}

TEST_F(SitzungTest, WakeLockFollowsTheStates) {
  struct Schritt {
    Zustand zustand;
    bool wach;
  } schritte[] = {{Zustand::Warte, false},   {Zustand::Aktiv, true},    {Zustand::Aktiv, true},
                  {Zustand::Getrennt, true}, {Zustand::Aktiv, true},    {Zustand::Beendet, false},
                  {Zustand::Fehler, false},  {Zustand::Getrennt, true}, {Zustand::Start, false}};
  for (const auto& st : schritte) {
    s().setze([&](Ansicht& a) { a.Zustand = st.zustand; });
    EXPECT_EQ(LetzteJson().at("wach"), st.wach) << ZustandText(st.zustand);
    EXPECT_EQ(s().istAktiv(), ZustandText(st.zustand) == "aktiv");
  }
  EXPECT_THAT(fake_.WachAufrufe(), ElementsAre(true, false, true, false));
}

TEST_F(SitzungTest, TasksEndWithTheSession) {
  std::atomic<bool> lief{false}, ende{false};
  ASSERT_TRUE(s().starte([&](const basis::Kontext& k) {
    lief = true;
    k.Schlafe(std::chrono::hours(1));  // the fake clock never gets there
    ende = k.Abgebrochen();
  }));
  // Waits until the task is really asleep; otherwise the session could end before the task has
  // begun, and the test would not show that a sleep is broken off.
  uhr_.WarteAufSchlaefer(1);
  // The destructor cancels the task and waits for it, so both flags are final afterwards and the
  // references the task holds stay valid while it runs.
  s_.reset();
  EXPECT_TRUE(lief);
  EXPECT_TRUE(ende);
}

// Actions, chat rows and state changes from several tasks at once: every view is complete,
// and the last one delivered is the session's final state.
TEST_F(SitzungTest, ConcurrentChangesDeliverCompleteViewsAndTheLastWins) {
  constexpr int kFaeden = 4, kRunden = 60;
  s();
  std::vector<std::thread> faeden;
  for (int f = 0; f < kFaeden; ++f)
    faeden.emplace_back([&, f] {
      for (int i = 0; i < kRunden; ++i) {
        switch ((i + f) % 5) {
          case 0:
            s().Aktion(R"({"a":"bereit"})");
            break;
          case 1:
            s().Aktion(i % 2 ? R"({"a":"erlauben","steuern":true})" : R"({"a":"nur-ansehen"})");
            break;
          case 2:
            s().hinweis("Faden " + std::to_string(f) + " Runde " + std::to_string(i));
            break;
          case 3:
            s().setze(
                [&](Ansicht& a) { a.Zustand = (i + f) % 2 ? Zustand::Aktiv : Zustand::Warte; });
            break;
          case 4:
            (void)s().istAktiv();
            s().Aktion(R"({"a":"neu"})");
            break;
        }
      }
    });
  for (auto& t : faeden) t.join();

  const auto views = Views();
  ASSERT_FALSE(views.empty());
  for (const auto& v : views) {
    const auto j = basis::LiesJson(v);
    ASSERT_TRUE(j.has_value()) << v;
    for (const char* k : {"zustand", "system", "version", "steuern", "rechte", "wach", "chat",
                          "hardwareFrage", "hardwareLaeuft", "kannAdmin", "istAdmin"})
      EXPECT_TRUE(j->contains(k)) << k << " in " << v;
    EXPECT_EQ(j->at("wach"), j->at("zustand") == "aktiv" || j->at("zustand") == "getrennt");
  }
  const std::string letzte = views.back();
  s().Aktion(R"({"a":"bereit"})");
  EXPECT_EQ(Letzte(), letzte) << "the last view delivered shows the final state";
  EXPECT_EQ(LetzteAnsicht().Chat.size(), 48u);

  // the wake lock was switched in order and ends as the last view says
  const auto wach = fake_.WachAufrufe();
  for (std::size_t i = 1; i < wach.size(); ++i) EXPECT_NE(wach[i], wach[i - 1]);
  if (!wach.empty()) {
    EXPECT_EQ(wach.back(), LetzteAnsicht().Wach);
  }
}

}  // namespace
}  // namespace quenza::sitzung
