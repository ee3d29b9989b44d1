// The control and input channels, driven the way they are used: the session registers with a
// local workshop service, the test posts the technician's offer there, and then plays the
// technician's side of the in-memory channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "plattform/falsches_system.h"
#include "sitzung/pruefsitzung.h"

namespace quenza::sitzung {

// Reads and sets the stream fields that the stream loop owns.
class SteuerProbe {
 public:
  // The stream loop reads these fields on its own, so the tests look at them while no choice is
  // being processed: after `steuere` has returned or the expected notice has arrived.
  static std::string Stufe(Sitzung& s) { return s.strom.stufe(); }
  static std::string Schirm(Sitzung& s) { return s.strom.schirm(); }
  // Puts a coder in place without a running capture. The captures in these tests fail, so the
  // `vollbild` case would otherwise have no coder whose state it could check.
  static void SetzeKodierer(Sitzung& s, std::shared_ptr<bild::Kodierer> k) {
    s.strom.setzeKodierer(std::move(k));
  }
};

namespace {

using basis::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Returned by the fake `Kombination` as its failure text. A test also uses it to check that the
// customer's notices do not contain it.
constexpr char kKeineKombination[] = "Diese Tastenkombination gibt es am Mac nicht.";

// Writes every input operation, in order, into one log that the views also write into.
class Aufzeichner : public plattform::FalschesSystem {
 public:
  // What `Zwischenablage` returns while `ablageFehler` is unset; tests change it between two
  // actions.
  std::string ablage = "Text aus der Ablage";
  std::string gesetzt;  // what the session put on the clipboard
  // Set: the clipboard cannot be reached (as on Wayland while the window is not in front).
  std::optional<std::string> ablageFehler;
  // Set: `Hardware` fails with this text, which the session appends to its own message for the
  // technician.
  std::optional<std::string> hardwareFehler;
  // True makes `Bildschirme` fail. `hallo` then works with an empty list, which goes out as `null`
  // and not as `[]`, because its Json starts as null and becomes an array with the first
  // `push_back`.
  bool ohneBildschirme = false;

  // Inputs arrive through the channel while the test thread runs actions and view changes, so the
  // lock is what gives the log one order. The tests rely on that order, for example "loslassen"
  // before "ansicht steuern aus".
  void merke(std::string zeile) {
    std::lock_guard l(logMu_);
    log_.push_back(std::move(zeile));
  }
  // Takes the lines and empties the log under one lock, so a line written in between cannot be
  // lost. Lines left over from an earlier step show up in the next result, which is why tests
  // empty the log before they compare.
  std::vector<std::string> leere() {
    std::lock_guard l(logMu_);
    return std::exchange(log_, {});
  }

  // `schalteSteuerung` picks its notice by this name: "macos" gets the text about the system
  // settings, other names the one about the desktop's dialog.
  void SetzeName(std::string n) {
    std::lock_guard l(logMu_);
    name_ = std::move(n);
  }
  std::string Name() override {
    plattform::FalschesSystem::Name();  // counts the call
    std::lock_guard l(logMu_);
    return name_;
  }
  // The main screen stands second on purpose of the checks: a greeting that names "haupt" shows
  // that the main flag decides and not the position in the list.
  basis::Ergebnis<std::vector<plattform::Bildschirm>> Bildschirme() override {
    if (ohneBildschirme) return basis::Fehler("Keine Bildschirme.");
    return std::vector<plattform::Bildschirm>{{"neben", "Neben", 1920, 1080, 1.0, false},
                                              {"haupt", "Haupt", 2880, 1800, 2.0, true}};
  }
  // `%g` drops trailing zeros and the bool prints as 0 or 1, so button 2 pressed at 1.0, 1.0 on
  // "haupt" is logged as "maus haupt 2 1 1 1".
  void Maus(const std::string& s, int k, bool u, double x, double y) override {
    merke(format("maus %s %d %d %g %g", s.c_str(), k, u, x, y));
  }
  void Bewege(const std::string& s, double x, double y) override {
    merke(format("bewegen %s %g %g", s.c_str(), x, y));
  }
  void Rad(double dx, double dy) override { merke(format("rad %g %g", dx, dy)); }
  // Goes through `eingabe` without a `weiter`: a key held up in `vorEingabe` is still logged once
  // it is let through, even if control was withdrawn meanwhile. The release must therefore come
  // after it.
  void Taste(const std::string& code, bool unten) override {
    eingabe(format("taste %s %d", code.c_str(), unten));
  }
  // As a platform would, asks `weiter` before it types (the whole text is one piece here).
  void Text(const std::string& text, const std::function<bool()>& weiter) override {
    eingabe("text " + text, weiter);
  }
  // Runs before a key or text is logged (set while no input is under way).
  std::function<void(const std::string&)> vorEingabe;
  // Bypasses `vorEingabe`, so a `Schranke` cannot hold up a release.
  void LasseAllesLos() override { merke("loslassen"); }
  // Logs before it decides, so a refused combination appears in the log too. The tests can thus
  // tell "refused by the platform" from "did not reach the platform".
  basis::Ergebnis<void> Kombination(const std::string& name) override {
    merke("kombination " + name);
    if (name == "cmd-tab" || name == "cmd-leertaste") return {};
    return basis::Fehler(kKeineKombination);
  }
  basis::Ergebnis<std::string> Zwischenablage() override {
    if (ablageFehler) return basis::Fehler(*ablageFehler);
    return ablage;
  }
  // A failure returns before the log line and before `gesetzt` changes, so both prove that nothing
  // was put on the clipboard.
  basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) override {
    if (ablageFehler) return basis::Fehler(*ablageFehler);
    merke("ablage gesetzt");
    gesetzt = text;
    return {};
  }
  // Logs the screen and width and then fails. A stream start therefore leaves one log line and
  // leads to one notice for the technician, and tests count restarts by these. The width is cast
  // because `format` passes it on to `%d`, which needs an int.
  basis::Ergebnis<std::unique_ptr<plattform::Aufnahme>> StarteAufnahme(
      const std::string& schirm, std::int64_t breite) override {
    merke(format("aufnahme %s %d", schirm.c_str(), static_cast<int>(breite)));
    return basis::Fehler("Dieser Bildschirm ist nicht mehr da.");
  }
  basis::Ergebnis<basis::JsonSortiert> Hardware() override {
    if (hardwareFehler) return basis::Fehler(*hardwareFehler);
    // Given with "modell" first; `JsonSortiert` orders the keys, so the message on the channel
    // starts with "cpu".
    return basis::JsonSortiert{{"modell", "MacBookPro16,1"}, {"cpu", "Intel"}};
  }

 private:
  // `snprintf` cuts a line off at 255 characters. `Text` does not come through here but joins
  // strings, as texts of several thousand characters must be logged whole.
  template <class... A>
  static std::string format(const char* f, A... a) {
    char puffer[256];
    std::snprintf(puffer, sizeof puffer, f, a...);
    return puffer;
  }
  // Hook first, then `weiter`, then the log. When control is withdrawn while the hook holds a text
  // up, `weiter` answers false afterwards and the text leaves no line.
  void eingabe(std::string zeile, const std::function<bool()>& weiter = {}) {
    // Runs without `logMu_` held. A hook that blocks would otherwise also block the view change
    // and the release, which write to the same log from another thread.
    if (vorEingabe) vorEingabe(zeile);
    if (weiter && !weiter()) return;
    merke(std::move(zeile));
  }
  std::mutex logMu_;
  std::vector<std::string> log_;
  std::string name_ = "macos";  // logMu_
};

// Holds up the first input whose log line begins with `wo` until it is opened: an input that
// has passed every check and is being carried out.
class Schranke {
 public:
  // `wo` is a prefix of the log line: "text" matches a text of whatever content, "taste KeyA 1"
  // the press of that key but not its release.
  explicit Schranke(std::string wo) : wo_(std::move(wo)) {}
  void operator()(const std::string& zeile) {
    std::unique_lock l(m_);
    // `drin_` stays true after the first match, so later lines pass even if they begin with `wo_`.
    // One object holds up one input; the test makes a new one per round.
    if (drin_ || zeile.rfind(wo_, 0) != 0) return;
    drin_ = true;
    cv_.notify_all();
    // Waiting releases `m_`, so `warteDrin` and `oeffne` can take it. If the barrier was opened
    // earlier, the condition already holds and nothing waits.
    cv_.wait(l, [&] { return offen_; });
  }
  // Returns false after five seconds without a matching input, so the test fails instead of
  // hanging.
  bool warteDrin() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return drin_; });
  }
  void oeffne() {
    std::lock_guard l(m_);
    offen_ = true;
    cv_.notify_all();
  }

 private:
  // Compared without a change after construction, so the input thread needs no further care for
  // it; `m_` guards the two flags below.
  const std::string wo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool drin_ = false, offen_ = false;
};

// The keys still held after the logged inputs.
std::set<std::string> gehalten(const std::vector<std::string>& log) {
  // Replays the log: a press adds the key, a release removes it, "loslassen" removes them all.
  // "taste KeyA 1" followed by "loslassen" leaves nothing; the other way round leaves KeyA. Mouse
  // buttons are not tracked.
  std::set<std::string> g;
  for (const auto& z : log) {
    char code[64];
    int unten;
    if (z == "loslassen") g.clear();
    // Lines of another kind do not yield two fields and are skipped, so `code` and `unten` are
    // read only when both were filled. The width 63 leaves room for the closing zero in `code`.
    if (std::sscanf(z.c_str(), "taste %63s %d", code, &unten) != 2) continue;
    if (unten)
      g.insert(code);
    else
      g.erase(code);
  }
  return g;
}

// Sent to the technician when a question opens while control is on. Compared as a string, so the
// order of the keys counts as well; the adjacent literals join into one.
constexpr char kRuht[] =
    R"({"t":"hinweis","text":"Maus und Tastatur ruhen, bis der Kunde die Frage auf seinem )"
    R"(Bildschirm beantwortet hat."})";
// Follows once the question has been answered and input may go on.
constexpr char kWieder[] = R"({"t":"hinweis","text":"Maus und Tastatur sind wieder freigegeben."})";

// Drives a session over the fake channels with `Aufzeichner` as its computer. `steuere` plays the
// technician on `steuer`, `gib` on `eingabe`, and `s_->Aktion` the customer. Platform calls and
// switches of control land in one log, so tests can check their order across both channels.
class SteuerTest : public PruefSitzung<Aufzeichner> {
 protected:
  // A failed ASSERT leaves this function only, so tests wrap the call in `ASSERT_NO_FATAL_FAILURE`
  // to stop as well. The log is emptied so that nothing from connecting counts as a result of the
  // test.
  void verbinde() {
    ASSERT_NO_FATAL_FAILURE(verbindeMit("eingabe", eingabe_));
    leereLog();
  }

  // `Empfange` only hands the message over; without waiting for delivery the log could be read
  // before the input was carried out. Returns what is in the log since it was last emptied.
  std::vector<std::string> gib(const std::string& json, bool binaer = false) {
    eingabe_->Empfange(json, binaer);
    eingabe_->WarteBisZugestellt();
    return leereLog();
  }
  // Writes the switch into the platform's log. Only there can a test see whether keys were
  // released before or after the view changed.
  void gesehen(const Ansicht& vorher, const Ansicht& jetzt) override {
    if (jetzt.Steuern != vorher.Steuern)
      sys_.merke(std::string("ansicht steuern ") + (jetzt.Steuern ? "an" : "aus"));
  }
  std::vector<std::string> leereLog() { return sys_.leere(); }

  // The technician's input channel, filled by `verbindeMit`; null in tests that do not connect.
  std::shared_ptr<rtc::FalscherKanal> eingabe_;
};

TEST_F(SteuerTest, GreetingDescribesTheComputerOnEveryNewChannel) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // Compared as text, so the order of the keys is checked too: sorted in the message itself, but
  // in the order of `ZuJson` within a screen.
  EXPECT_THAT(
      hallo_,
      ElementsAre(R"({"bildschirm":"haupt","bildschirme":[)"
                  R"({"id":"neben","name":"Neben","breite":1920,"hoehe":1080,)"
                  R"("skalierung":1,"haupt":false},)"
                  R"({"id":"haupt","name":"Haupt","breite":2880,"hoehe":1800,)"
                  R"("skalierung":2,"haupt":true}],"rechner":"echter-rechner",)"
                  R"("steuern":true,"system":"macos 14.2.1","t":"hallo","version":"1.0.0"})"));
  EXPECT_EQ(SteuerProbe::Schirm(*s_), "haupt");

  // a later greeting: the list cannot be read, the chosen screen stays, control is withdrawn
  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  sys_.ohneBildschirme = true;
  // Opening another `steuer` channel makes the session greet again. The first wait lets the
  // session take the channel before it opens, the second lets the greeting go out.
  auto zweiter = pc_->OeffneKanal("steuer");
  pc_->WarteBisZugestellt();
  zweiter->Oeffne();
  zweiter->WarteBisZugestellt();
  EXPECT_THAT(zweiter->Gesendet(),
              ElementsAre(rtc::Nachricht{
                  R"({"bildschirm":"haupt","bildschirme":null,"rechner":"echter-rechner",)"
                  R"("steuern":false,"system":"macos 14.2.1","t":"hallo","version":"1.0.0"})",
                  false}));
}

TEST_F(SteuerTest, GreetingOffersNoControlTheComputerCannotGive) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  ASSERT_TRUE(Sicht().Steuern);
  // The customer allowed control, but the computer no longer lets input through.
  sys_.rechtSteuern = false;
  auto zweiter = pc_->OeffneKanal("steuer");
  pc_->WarteBisZugestellt();
  zweiter->Oeffne();
  zweiter->WarteBisZugestellt();
  ASSERT_EQ(zweiter->Gesendet().size(), 1u);
  // `hallo` joins the customer's switch with the computer's permission. The switch is still on
  // here, so the false comes from the permission alone.
  EXPECT_EQ(Json::parse(zweiter->Gesendet().front().daten).at("steuern"), false);
}

TEST_F(SteuerTest, ChatBothWaysIsTrimmedAndShortened) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // On both sides of `kChatGrenze`: 2000 characters stay as they are, 2001 come out as 1999.
  const std::string a2000(2000, 'a'), a2001(2001, 'b');
  for (const auto& text : {a2000, a2001, std::string(" \t\n "), std::string("  Hallo?  ")}) {
    EXPECT_TRUE(steuere(Json{{"t", "chat"}, {"text", text}}.dump()).empty());
    uhr_.Vorwaerts(3s);  // the window comes to the front at most every few seconds
  }
  // Four messages, three rows: the blank one is empty after trimming and is dropped before it
  // counts for the brake or brings the window forward.
  EXPECT_THAT(Zeilen("werkstatt"), ElementsAre(a2000, std::string(1999, 'b'), "Hallo?"));
  EXPECT_EQ(vorn_, 3) << "each shown chat line brings the window to the front";

  s_->Aktion(Json{{"a", "chat"}, {"text", "  Guten Tag  "}}.dump());
  s_->Aktion(R"({"a":"chat","text":"   "})");
  s_->Aktion(Json{{"a", "chat"}, {"text", a2001}}.dump());
  EXPECT_THAT(gesendet(), ElementsAre(R"({"t":"chat","text":"Guten Tag"})",
                                      R"({"t":"chat","text":")" + std::string(1999, 'b') + "\"}"));
  EXPECT_THAT(Zeilen("kunde"), ElementsAre("Guten Tag", std::string(1999, 'b')));
}

TEST_F(SteuerTest, CustomerChatWithoutChannelStillShowsTheRow) {
  // Runs without `verbinde`: `chat` adds the row before it tries to send, so a missing channel
  // does not cost the customer the line.
  s_->Aktion(R"({"a":"chat","text":"Hallo"})");
  EXPECT_THAT(Zeilen("kunde"), ElementsAre("Hallo"));
}

TEST_F(SteuerTest, ClipboardFromTheWorkshopOnlyWhileControlling) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // Exactly `kAblageGrenze`, so it passes unchanged; the text below is one longer and arrives as
  // 99999 characters.
  const std::string voll(100000, 'x');
  steuere(Json{{"t", "zwischenablage"}, {"text", voll}}.dump());
  EXPECT_EQ(sys_.gesetzt, voll);
  steuere(Json{{"t", "zwischenablage"}, {"text", std::string(100001, 'y')}}.dump());
  EXPECT_EQ(sys_.gesetzt, std::string(99999, 'y'));
  EXPECT_THAT(Zeilen("hinweis"),
              testing::Contains("Die Werkstatt hat Text in Ihre Zwischenablage gelegt.").Times(2));
  steuere(R"({"t":"zwischenablage","text":""})");
  // Two entries for three messages: an empty text returns before the platform is called and does
  // not clear the customer's clipboard.
  EXPECT_EQ(leereLog(), std::vector<std::string>({"ablage gesetzt", "ablage gesetzt"}));

  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  leereLog();
  steuere(R"({"t":"zwischenablage","text":"nur zusehen"})");
  s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
  pc_->SetzeZustand(rtc::Zustand::Getrennt);
  pc_->WarteBisZugestellt();
  ASSERT_EQ(ZustandText(Sicht().Zustand), "getrennt");
  steuere(R"({"t":"zwischenablage","text":"getrennt"})");
  // Covers both refusals. Control was given back before the connection broke, so the second text
  // is turned down for the missing connection and not for the switch.
  EXPECT_THAT(leereLog(), testing::Not(testing::Contains("ablage gesetzt")));
  EXPECT_EQ(sys_.gesetzt, std::string(99999, 'y'));
}

// A clipboard the platform cannot reach: nobody is told it worked, both sides learn why.
TEST_F(SteuerTest, UnreachableClipboardIsReportedAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string grund = "Die Zwischenablage ist nur erreichbar, während das Fenster vorne ist.";
  sys_.ablageFehler = grund;
  const auto antwort = steuere(R"({"t":"zwischenablage","text":"vom Techniker"})");
  ASSERT_EQ(antwort.size(), 1u);
  EXPECT_EQ(*basis::LiesJson(antwort[0]),
            (Json{{"t", "hinweis"},
                  {"text", "Der Text kam nicht in die Zwischenablage des Kunden. " + grund}}));
  EXPECT_EQ(sys_.gesetzt, "");
  EXPECT_EQ(Zeilen("hinweis").back(),
            "Der Text der Werkstatt kam nicht in Ihre Zwischenablage. " + grund);

  s_->Aktion(R"({"a":"zwischenablage"})");
  EXPECT_THAT(gesendet(), ElementsAre());
  EXPECT_EQ(Zeilen("hinweis").back(), "Ihre Zwischenablage ließ sich nicht lesen. " + grund);
  EXPECT_THAT(
      Zeilen("hinweis"),
      testing::Not(testing::Contains("Ihre Zwischenablage wurde an die Werkstatt geschickt.")));
}

TEST_F(SteuerTest, CustomerSendsTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  s_->Aktion(R"({"a":"zwischenablage"})");
  sys_.ablage = std::string(100001, 'z');
  s_->Aktion(R"({"a":"zwischenablage"})");
  sys_.ablage.clear();
  s_->Aktion(R"({"a":"zwischenablage"})");
  // Three actions, two messages: the empty clipboard ends in a notice. The long text is shortened
  // before sending, as in the other direction.
  EXPECT_THAT(gesendet(),
              ElementsAre(R"({"t":"zwischenablage","text":"Text aus der Ablage"})",
                          R"({"t":"zwischenablage","text":")" + std::string(99999, 'z') + "\"}"));
  const auto h = Zeilen("hinweis");
  // Without three entries `h.end() - 3` would lie before the start of the list, so the test stops
  // here first.
  ASSERT_GE(h.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(h.end() - 3, h.end()),
              ElementsAre("Ihre Zwischenablage wurde an die Werkstatt geschickt.",
                          "Ihre Zwischenablage wurde an die Werkstatt geschickt.",
                          "Ihre Zwischenablage ist leer."));
}

// The peer names no limit, so it takes 64 KiB: what is longer once written as JSON ("<" takes
// six bytes) is not sent, the customer reads that it was not, and `steuer` stays open.
TEST_F(SteuerTest, ClipboardTooLongForThePeerIsNotSent) {
  ASSERT_NO_FATAL_FAILURE(verbindeMit("eingabe", eingabe_, true, kDatenteil));
  const std::string nicht = "Ihre Zwischenablage ließ sich nicht an die Werkstatt schicken.";
  const std::string doch = "Ihre Zwischenablage wurde an die Werkstatt geschickt.";
  // The size as written decides, not the number of characters: 20000 times "<" gives 120000 bytes
  // and is over 65536, 10000 times gives 60000 and fits. The 70000 letters stay below
  // `kAblageGrenze`, so they are not shortened and fail at the peer's limit.
  for (const auto& [ablage, geht] : std::vector<std::pair<std::string, bool>>{
           {std::string(20000, '<'), false},  // 20 kB, 120 kB escaped
           {std::string(70000, 'a'), false},
           {std::string(10000, '<'), true},  // 60 kB escaped
           {"kurz", true},
       }) {
    sys_.ablage = ablage;
    s_->Aktion(R"({"a":"zwischenablage"})");
    const auto g = gesendet();
    EXPECT_EQ(g.size(), geht ? 1u : 0u) << ablage.size();
    if (geht) {
      // Compared after parsing, since the sent message holds "<" in its escaped form.
      EXPECT_EQ(*basis::LiesJson(g.at(0)), (Json{{"t", "zwischenablage"}, {"text", ablage}}));
    }
    EXPECT_EQ(Zeilen("hinweis").back(), geht ? doch : nicht) << ablage.size();
    EXPECT_EQ(steuer_->Bereitschaft(), rtc::KanalZustand::Offen);
  }
  EXPECT_THAT(steuere(R"({"t":"ping","ts":1})"), ElementsAre(R"({"t":"pong","ts":1})"));

  // Without a connection nothing goes out either, and the customer is told the same.
  technikerRuf("POST", "/api/werkstatt/signal", R"({"art":"neu"})");
  // The old connection is closed some time after the request; without the wait the text could
  // still go out over it.
  ASSERT_TRUE(warteBis([&] { return pc_->Geschlossen(); }));
  s_->Aktion(R"({"a":"zwischenablage"})");
  EXPECT_EQ(Zeilen("hinweis").back(), nicht);
}

TEST_F(SteuerTest, PingIsAnsweredAndUnreadableMessagesAreNot) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  EXPECT_THAT(steuere(R"({"t":"ping","ts":12.5})"), ElementsAre(R"({"t":"pong","ts":12.5})"));
  // Keys are matched regardless of case, so "T" is read as "t"; the missing `ts` comes back as 0.
  // Values are not: "PING" below gets no answer.
  const auto ohne = steuere(R"({"T":"ping"})");
  ASSERT_EQ(ohne.size(), 1u);
  EXPECT_EQ(*basis::LiesJson(ohne[0]), Json::parse(R"({"t":"pong","ts":0})"));
  // `ts` passes through a double and must still come back as a whole number, not in exponent form.
  EXPECT_THAT(steuere(R"({"t":"ping","ts":1700000000123})"),
              ElementsAre(R"({"t":"pong","ts":1700000000123})"));
  // Each of these ends at an early return of `steuerNachricht` or matches none of its branches.
  // One field of the wrong type drops the whole message, so the chat with the number 7 leaves no
  // row.
  for (const char* falsch : {"kein json", "", "[]", "null", "42", R"({"t":5})", R"({"ts":1})",
                             R"({"t":"ping","ts":"1"})", R"({"t":"chat","text":7})",
                             R"({"t":"unbekannt"})", R"({"t":"PING"})", "{\"t\":\"ping\""})
    EXPECT_TRUE(steuere(falsch).empty()) << falsch;
  EXPECT_EQ(Zeilen("werkstatt").size(), 0u);
}

// Every accepted choice restarts the stream; the capture fails here, so each start ends in
// one notice for the technician.
TEST_F(SteuerTest, QualityScreenAndFullPicture) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  auto bild = pc_->OeffneKanal("bild");
  pc_->WarteBisZugestellt();
  const std::string hinweis = R"({"t":"hinweis","text":"Dieser Bildschirm ist nicht mehr da."})";
  bild->Oeffne();  // the stream starts with the channel
  ASSERT_TRUE(steuer_->WarteAufGesendet(1));
  EXPECT_THAT(gesendet(), ElementsAre(hinweis));
  EXPECT_THAT(leereLog(), ElementsAre("aufnahme haupt 1920"));
  // The capture is logged before it fails and the notice follows the failure. Once the notice is
  // there, the log line of that start is complete and can be compared.
  const auto startet = [&](const std::string& nachricht) {
    steuer_->Empfange(nachricht);
    EXPECT_TRUE(steuer_->WarteAufGesendet(1)) << nachricht;
    EXPECT_THAT(gesendet(), ElementsAre(hinweis)) << nachricht;
    return leereLog();
  };
  EXPECT_EQ(SteuerProbe::Stufe(*s_), "auto");

  for (const char* m :
       {R"({"t":"qualitaet","stufe":"scharff"})", R"({"t":"qualitaet","stufe":"Scharf"})",
        R"({"t":"qualitaet"})", R"({"t":"qualitaet","stufe":2})", R"({"t":"bildschirm","id":2})"})
    EXPECT_TRUE(steuere(m).empty()) << m;
  EXPECT_TRUE(leereLog().empty()) << "no restart";
  EXPECT_EQ(SteuerProbe::Stufe(*s_), "auto");
  EXPECT_EQ(SteuerProbe::Schirm(*s_), "haupt");

  EXPECT_THAT(startet(R"({"t":"qualitaet","stufe":"scharf"})"), ElementsAre("aufnahme haupt 2560"));
  // The level sets the width asked for: 1920 for "auto", 2560 for "scharf", 1280 for "schnell". It
  // outlasts a change of screen, so the next case asks for 1280 again.
  EXPECT_THAT(startet(R"({"t":"qualitaet","stufe":"schnell"})"),
              ElementsAre("aufnahme haupt 1280"));
  // an unknown screen is stored unchecked; the stream start reports it
  EXPECT_THAT(startet(R"({"t":"bildschirm","id":"weg"})"), ElementsAre("aufnahme weg 1280"));
  EXPECT_EQ(SteuerProbe::Schirm(*s_), "weg");

  steuere(R"({"t":"vollbild"})");  // no coder has run: nothing to forget
  auto k = bild::Kodierer::Neu(72);
  SteuerProbe::SetzeKodierer(*s_, k);
  ASSERT_FALSE(k->Vergessen());
  EXPECT_TRUE(steuere(R"({"t":"vollbild"})").empty());
  EXPECT_TRUE(k->Vergessen());
}

TEST_F(SteuerTest, GivingControlWithoutPermissionChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // Starts from control switched off, so that a wrongly granted switch would show in the view.
  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  gesendet();
  sys_.rechtSteuern = false;
  // The Mac's settings are named on the Mac only; elsewhere the desktop asks in a dialog.
  const std::pair<std::string, std::string> faelle[] = {
      {"macos",
       "Bitte erlauben Sie der Quenza die Bedienung in den Systemeinstellungen "
       "(Bedienungshilfen)."},
      {"linux",
       "Ihr Computer lässt die Bedienung durch die Werkstatt noch nicht zu. Bitte erlauben Sie im "
       "Dialog Ihres Desktops die Fernsteuerung und schalten Sie die Bedienung dann noch einmal "
       "ein."}};
  int gefragt = 0;
  for (const auto& [system, text] : faelle) {
    SCOPED_TRACE(system);
    sys_.SetzeName(system);
    s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
    // Each attempt asks the platform again; an earlier refusal is not remembered.
    EXPECT_EQ(sys_.Aufrufe("FrageSteuern"), ++gefragt);
    EXPECT_FALSE(Sicht().Steuern);
    EXPECT_EQ(Zeilen("hinweis").back(), text);
  }
  // Without the permission `schalteSteuerung` returns before it changes the view, tells the
  // technician or reports the event.
  EXPECT_TRUE(gesendet().empty());
  // only the withdrawal above reached the service
  ASSERT_TRUE(warteBis([&] { return !ereignisse("steuerung").empty(); }));
  EXPECT_THAT(ereignisse("steuerung"), ElementsAre(Json{{"erlaubt", false}}));
}

TEST_F(SteuerTest, WithdrawingReleasesFirstThenTellsEveryone) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  // Release first, view second: when the customer sees the switch off, no key is held down any
  // more.
  EXPECT_THAT(leereLog(), ElementsAre("loslassen", "ansicht steuern aus"));
  EXPECT_THAT(gesendet(), ElementsAre(R"({"erlaubt":false,"t":"steuerung"})"));
  EXPECT_EQ(Zeilen("hinweis").back(), "Die Werkstatt kann jetzt nur noch zusehen.");

  s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
  // Switching on releases nothing, so there is no "loslassen" here.
  EXPECT_THAT(leereLog(), ElementsAre("ansicht steuern an"));
  EXPECT_THAT(gesendet(), ElementsAre(R"({"erlaubt":true,"t":"steuerung"})"));
  EXPECT_EQ(Zeilen("hinweis").back(), "Sie haben der Werkstatt die Steuerung erlaubt.");
  ASSERT_TRUE(warteBis([&] { return ereignisse("steuerung").size() == 2; }));
  // The order in which the two events reach the service is left open.
  EXPECT_THAT(ereignisse("steuerung"),
              testing::UnorderedElementsAre(Json{{"erlaubt", false}}, Json{{"erlaubt", true}}));
}

TEST_F(SteuerTest, HardwareDeclined) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  EXPECT_THAT(steuere(R"({"t":"hardware-start"})"), ElementsAre(kRuht));
  EXPECT_TRUE(Sicht().HardwareFrage);
  EXPECT_EQ(vorn_, 1);
  s_->Aktion(R"({"a":"hardware","erlaubt":false})");
  EXPECT_FALSE(Sicht().HardwareFrage);
  EXPECT_FALSE(Sicht().HardwareLaeuft);
  // `beantworteHardware` closes the question before it sends the refusal, so the release of the
  // input goes out first.
  EXPECT_THAT(gesendet(), ElementsAre(kWieder, R"({"t":"hardware-fehler","text":"Der Kunde hat )"
                                               R"(die Hardwareprüfung abgelehnt."})"));
}

TEST_F(SteuerTest, HardwareReadSentAndUploaded) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  steuere(R"({"t":"hardware-start"})");
  s_->Aktion(R"({"a":"hardware","erlaubt":true})");
  // The notice about the input and the report itself; the report comes from a task, so it has to
  // be waited for.
  ASSERT_TRUE(steuer_->WarteAufGesendet(2));
  EXPECT_THAT(gesendet(), ElementsAre(kWieder, R"({"bericht":{"cpu":"Intel","modell":)"
                                               R"("MacBookPro16,1"},"t":"hardware"})"));
  // This notice is the task's last step, after the upload. Once it is in the view, the service can
  // be asked for the report without a race.
  ASSERT_TRUE(warteAufAnsicht([](const sitzung::Ansicht& a) {
    return !a.Chat.empty() &&
           a.Chat.back().Text == "Die Hardwaredaten wurden an die Werkstatt übertragen.";
  }));
  EXPECT_FALSE(Sicht().HardwareLaeuft);
  EXPECT_FALSE(Sicht().HardwareFrage);
  EXPECT_EQ(technikerRuf("GET", "/api/werkstatt/hardware"),
            Json::parse(R"({"cpu":"Intel","modell":"MacBookPro16,1"})"));
}

TEST_F(SteuerTest, HardwareReadErrorGoesToTheTechnicianOnly) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  sys_.hardwareFehler = "system_profiler antwortet nicht.";
  // No question was opened before, so no input was paused and the error is the one message
  // expected.
  s_->Aktion(R"({"a":"hardware","erlaubt":true})");
  ASSERT_TRUE(steuer_->WarteAufGesendet(1));
  EXPECT_THAT(gesendet(), ElementsAre(R"({"t":"hardware-fehler","text":"Die Hardware ließ sich )"
                                      R"(nicht lesen: system_profiler antwortet nicht."})"));
  ASSERT_TRUE(warteAufAnsicht([](const sitzung::Ansicht& a) { return !a.HardwareLaeuft; }));
  // With the session gone, no task can still upload a report or add a notice after the checks
  // below.
  s_.reset();  // every task has finished
  EXPECT_TRUE(technikerRuf("GET", "/api/werkstatt/hardware").empty());
  EXPECT_THAT(
      Zeilen("hinweis"),
      testing::Not(testing::Contains("Die Hardwaredaten wurden an die Werkstatt übertragen.")));
}

TEST_F(SteuerTest, EndeFromTheWorkshopEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  steuere(R"({"t":"ende"})");
  EXPECT_EQ(ZustandText(Sicht().Zustand), "beendet");
  EXPECT_EQ(Sicht().Ende, "Die Werkstatt hat die Sitzung beendet und hat keinen Zugriff mehr.");
  EXPECT_TRUE(pc_->Geschlossen());
}

TEST_F(SteuerTest, InputOnlyWhileControlAllowedAndConnected) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  EXPECT_THAT(gib(R"({"t":"taste","code":"KeyA","unten":true})"), ElementsAre("taste KeyA 1"));
  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  leereLog();
  EXPECT_TRUE(gib(R"({"t":"taste","code":"KeyA","unten":true})").empty());
  s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
  // Control stays allowed, so what is dropped from here on is dropped for the missing connection
  // alone.
  pc_->SetzeZustand(rtc::Zustand::Getrennt);
  pc_->WarteBisZugestellt();
  leereLog();
  gesendet();
  for (const char* m : {R"({"t":"maus","x":0.5,"y":0.5,"unten":true})", R"({"t":"loslassen"})",
                        R"({"t":"kombination","name":"kopieren"})"})
    EXPECT_TRUE(gib(m).empty()) << m;
  // the stream may still report the pointer; no notice about the dropped combination
  for (const auto& n : gesendet()) EXPECT_EQ(n.find("\"hinweis\""), std::string::npos) << n;
  pc_->SetzeZustand(rtc::Zustand::Verbunden);
  pc_->WarteBisZugestellt();
  // Back on the line, input works without the customer switching control on again.
  EXPECT_THAT(gib(R"({"t":"loslassen"})"), ElementsAre("loslassen"));
}

TEST_F(SteuerTest, InputReachesThePlatformClampedAndShortened) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // One message and the log it must leave. Missing fields count as 0 or false, keys match in any
  // case, and the wheel is limited to 2000 either way: 5000 becomes 2000, -2500 becomes -2000.
  struct Fall {
    std::string nachricht;
    std::vector<std::string> log;
  } faelle[] = {
      {R"({"t":"maus","knopf":2,"unten":true,"x":1.0,"y":1.0})", {"maus haupt 2 1 1 1"}},
      {R"({"t":"maus","x":0.25,"y":0.75})", {"maus haupt 0 0 0.25 0.75"}},
      {R"({"T":"bewegen","X":0.5,"y":0})", {"bewegen haupt 0.5 0"}},
      {R"({"t":"rad","dx":0,"dy":5000})", {"rad 0 2000"}},
      {R"({"t":"rad","dx":-2500,"dy":-3.5})", {"rad -2000 -3.5"}},
      {R"({"t":"taste","code":"KeyA"})", {"taste KeyA 0"}},
      {R"({"t":"taste","code":"MetaLeft","unten":true})", {"taste MetaLeft 1"}},
      {R"({"t":"text","text":"Grüße"})", {"text Grüße"}},
      {R"({"t":"loslassen"})", {"loslassen"}},
      {R"({"t":"kombination","name":"cmd-tab"})", {"kombination cmd-tab"}},
      // unreadable or unknown: dropped
      {R"({"t":"maus","knopf":"1"})", {}},
      {R"({"t":"maus","knopf":1.5})", {}},
      {R"({"t":"rad","dy":"5"})", {}},
      {R"({"t":"taste","unten":"ja"})", {}},
      {R"({"t":"klick"})", {}},
      {"kein json", {}},
      {"[1]", {}},
  };
  for (const auto& f : faelle) EXPECT_EQ(gib(f.nachricht), f.log) << f.nachricht;
  EXPECT_EQ(gib(R"({"t":"loslassen"})", true), std::vector<std::string>{"loslassen"})
      << "binary messages count as well";
  EXPECT_TRUE(gesendet().empty()) << "nothing is answered";

  // shortened, and handed over whole: the platform types it in pieces and asks in between
  // whether control still holds
  EXPECT_THAT(gib(Json{{"t", "text"}, {"text", std::string(4001, 'q')}}.dump()),
              ElementsAre("text " + std::string(3999, 'q')));
}

TEST_F(SteuerTest, WithdrawnControlStopsInputInFlightAndLeavesNothingHeld) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // held up: a piece of text being typed; a key going down
  for (const std::string wo : {"text", "taste KeyA 1"}) {
    SCOPED_TRACE(wo);
    Schranke schranke(wo);
    // Passed by reference because a `Schranke` holds a mutex and cannot be copied; the test and
    // the input must also share the same one.
    sys_.vorEingabe = std::ref(schranke);
    for (const Json& m : {Json{{"t", "taste"}, {"code", "ControlLeft"}, {"unten", true}},
                          Json{{"t", "text"}, {"text", std::string(200, 'x')}},
                          Json{{"t", "taste"}, {"code", "KeyA"}, {"unten", true}},
                          Json{{"t", "text"}, {"text", std::string(200, 'y')}},
                          Json{{"t", "taste"}, {"code", "ShiftLeft"}, {"unten", true}},
                          Json{{"t", "maus"}, {"knopf", 0}, {"unten", true}}})
      eingabe_->Empfange(m.dump());
    ASSERT_TRUE(schranke.warteDrin());
    // On its own thread, since the withdrawal may block until the held input is done, and that
    // input goes on only when this thread opens the barrier.
    std::thread entzug([&] { s_->Aktion(R"({"a":"steuerung","erlaubt":false})"); });
    {
      // the withdrawal may wait for the input under way, but must not let it go on
      std::unique_lock l(m_);
      // The result is not checked. If the withdrawal waits for the held input, the view cannot
      // change yet and the 300 ms simply run out.
      cv_.wait_for(l, std::chrono::milliseconds(300), [&] { return !letzte_.Steuern; });
    }
    schranke.oeffne();
    entzug.join();
    eingabe_->WarteBisZugestellt();
    const auto log = leereLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ansicht steuern aus") << "nothing after the view says control is off";
    // The held KeyA press is still logged after the barrier opens, so this holds only if the
    // release comes after the input under way.
    EXPECT_THAT(gehalten(log), testing::IsEmpty());
    // a text held up before its first piece stops there; the text after never starts
    const auto getippt = [&](const std::string& text) {
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& z) { return z.rfind(text, 0) == 0; });
    };
    // Held up at "text", the first text asks `weiter` after the withdrawal and is not typed: 0.
    // Held up at KeyA, it was typed before: 1.
    EXPECT_EQ(getippt("text x"), wo == "text" ? 0 : 1);
    EXPECT_EQ(getippt("text y"), 0);
    // The hook refers to `schranke`, which ends with this round, so it must go first. No input is
    // under way here, as delivery was waited for above.
    sys_.vorEingabe = nullptr;
    s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
    leereLog();
  }
  EXPECT_THAT(gib(R"({"t":"taste","code":"KeyB","unten":true})"), ElementsAre("taste KeyB 1"));
}

TEST_F(SteuerTest, QuestionsToTheCustomerPauseTheTechniciansInput) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::vector<std::string> eingaben = {
      R"({"t":"taste","code":"Space","unten":true})", R"({"t":"text","text":" "})",
      R"({"t":"maus","x":0.5,"y":0.5,"unten":true})", R"({"t":"loslassen"})"};
  // The order of the answers differs by question: for the hardware the input is released before
  // the refusal is sent, for a file the refusal goes out first.
  struct Fall {
    std::string frage, antwort;
    std::vector<std::string> danach;  // sent on `steuer` once answered
  } faelle[] = {
      {R"({"t":"hardware-start"})",
       R"({"a":"hardware","erlaubt":false})",
       {kWieder,
        R"({"t":"hardware-fehler","text":"Der Kunde hat die Hardwareprüfung abgelehnt."})"}},
      {R"({"t":"datei-angebot","id":5,"name":"a.txt","groesse":3})",
       R"({"a":"datei-antwort","erlaubt":false,"id":5})",
       {R"({"grund":"Der Kunde hat die Datei abgelehnt.","id":5,"ok":false,"t":"datei-antwort"})",
        kWieder}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.frage);
    // Holds a key down so that the question has something to release.
    EXPECT_THAT(gib(R"({"t":"taste","code":"ShiftLeft","unten":true})"),
                ElementsAre("taste ShiftLeft 1"));
    EXPECT_THAT(steuere(f.frage), ElementsAre(kRuht));
    EXPECT_THAT(leereLog(), ElementsAre("loslassen")) << "held keys are let go";
    for (const auto& e : eingaben) EXPECT_THAT(gib(e), testing::IsEmpty()) << e;
    s_->Aktion(f.antwort);
    EXPECT_EQ(gesendet(), f.danach);
    EXPECT_THAT(gib(eingaben[0]), ElementsAre("taste Space 1")) << "input goes on";
    // Lets go of the space bar and empties the log, so the next round starts with nothing held.
    gib(R"({"t":"loslassen"})");
  }
  // watching only: the question pauses nothing that runs, so the technician is told nothing
  s_->Aktion(R"({"a":"steuerung","erlaubt":false})");
  gesendet();
  EXPECT_THAT(steuere(R"({"t":"hardware-start"})"), testing::IsEmpty());
  s_->Aktion(R"({"a":"steuerung","erlaubt":true})");
  gesendet();
  leereLog();
  // Two conditions apply: the switch is on again, but the open question alone still keeps input
  // away from the platform.
  EXPECT_THAT(gib(eingaben[0]), testing::IsEmpty()) << "control given, the question still open";
}

TEST_F(SteuerTest, UnknownCombinationIsReportedToTheTechnician) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // The name is passed to the platform unchecked; its refusal is what the technician then reads.
  EXPECT_THAT(gib(R"({"t":"kombination","name":"cmd-q"})"), ElementsAre("kombination cmd-q"));
  EXPECT_THAT(
      gesendet(),
      ElementsAre(R"({"t":"hinweis","text":"Diese Tastenkombination gibt es am Mac nicht."})"));
  EXPECT_THAT(Zeilen("hinweis"), testing::Not(testing::Contains(kKeineKombination)));
}

}  // namespace
}  // namespace quenza::sitzung
