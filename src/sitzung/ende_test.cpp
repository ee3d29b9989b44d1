// Ending races: what is still under way when the session ends (a connection event whose pair
// query is slow, a registration or consent request in flight) never undoes the end, and a link
// after the end starts a clean flow of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

#include "plattform/falsches_system.h"
#include "sitzung/pruefsitzung.h"

namespace quenza::sitzung {
namespace {

using basis::Json;
using namespace std::chrono_literals;

// The first two texts repeat constants that are local to einladung.cpp; changing the wording there
// means changing it here as well.
constexpr char kAbgelehnt[] = "Sie haben die Verbindung abgelehnt. Es wurde nichts übertragen.";
constexpr char kBeendet[] = "Sie haben die Sitzung beendet. Die Werkstatt hat keinen Zugriff mehr.";
constexpr char kVerbunden[] = "Die Werkstatt ist verbunden.";

class Ende : public PruefSitzung<plattform::FalschesSystem> {
 protected:
  // Records each state the view reports, so a test also sees passing states that the current view
  // no longer shows. It takes no lock itself and relies on the caller holding m_.
  void gesehen(const Ansicht&, const Ansicht& jetzt) override {
    zustaende_.emplace_back(ZustandText(jetzt.Zustand));
  }
  // Every state shown from the first "beendet" on.
  std::vector<std::string> abBeendet() {
    std::lock_guard l(m_);
    // The history warte, beendet gives one entry; warte, beendet, aktiv gives two. Without any
    // beendet the result is empty, so a comparison with a single beendet fails then too.
    auto i = std::find(zustaende_.begin(), zustaende_.end(), "beendet");
    return {i, zustaende_.end()};
  }
  std::vector<std::string> zustaende() {
    std::lock_guard l(m_);
    return zustaende_;
  }
  bool warteZustand(const std::string& z) {
    return warteAufAnsicht([&](const Ansicht& a) { return ZustandText(a.Zustand) == z; });
  }
  // Invitation, consent, registration and the technician's offer: the new connection.
  std::shared_ptr<rtc::FalscheVerbindung> bisAngebot(std::size_t schonDa = 0) {
    s_->Link(einladung_.kundenLink);
    // EXPECT instead of ASSERT because the fatal form only works in functions returning void;
    // callers check the returned pointer.
    EXPECT_TRUE(warteZustand("einladung")) << ZustandText(Sicht().Zustand) << " " << Sicht().Fehler;
    s_->Aktion(R"({"a":"erlauben","steuern":true})");
    EXPECT_TRUE(warteBis([&] {
      return technikerRuf("GET", "/api/werkstatt/sitzung").value("zustand", "") == "ANGEMELDET";
    }));
    technikerRuf("POST", "/api/werkstatt/signal",
                 R"({"art":"offer","daten":{"type":"offer","sdp":"v=0\r\n"}})");
    // schonDa is the number of connections from earlier sessions to pass over: a second call gives
    // 1 to get the new one.
    return fabrik_.WarteAufVerbindung(schonDa);
  }
  std::vector<std::string> zustaende_;  // m_
};

TEST_F(Ende, AConnectedEventWhoseQueryOutlastsTheEndChangesNothing) {
  auto pc = bisAngebot();
  ASSERT_NE(pc, nullptr);
  // Held before the state changes, so the handler is sure to be stuck in its query when the
  // customer ends the session.
  pc->HaltePaar(true);
  pc->SetzeZustand(rtc::Zustand::Verbunden);
  ASSERT_TRUE(pc->WarteAufPaarFrage());
  s_->Aktion(R"({"a":"beenden"})");
  ASSERT_TRUE(warteZustand("beendet"));
  pc->HaltePaar(false);
  pc->WarteBisZugestellt();  // the connected steps have run to their end
  EXPECT_EQ(abBeendet(), std::vector<std::string>{"beendet"});
  EXPECT_EQ(Sicht().Ende, kBeendet);
  EXPECT_TRUE(Sicht().Seit.empty());
  EXPECT_TRUE(Zeilen("hinweis").empty()) << "no connected notice after the end";
  EXPECT_TRUE(ereignisse("verbunden").empty());
}

// A stand-in service whose registration or consent answer waits until the test lets it go.
class Zoegerdienst {
 public:
  explicit Zoegerdienst(std::string zoegert) : zoegert_(std::move(zoegert)) {
    // WARTET is the state Link takes for an unused invitation; any other non-empty state would be
    // shown as already used.
    s_.Get(R"(/api/public/quenza/([A-Za-z0-9_-]+))", [](const httplib::Request&,
                                                        httplib::Response& r) {
      r.set_content(R"({"werkstatt":"W","techniker":"T","zustand":"WARTET"})", "application/json");
    });
    s_.Post(R"(/api/public/quenza/([A-Za-z0-9_-]+)/anmelden)",
            [this](const httplib::Request&, httplib::Response& r) {
              if (zoegert_ == "anmelden") warte();
              r.set_content(R"({"agentSchluessel":"K"})", "application/json");
            });
    s_.Post("/api/public/quenza/agent/einwilligung",
            [this](const httplib::Request&, httplib::Response& r) {
              if (zoegert_ == "einwilligung") warte();
              r.status = 204;
            });
    s_.Post("/api/public/quenza/agent/beenden",
            [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    port_ = s_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so link() is valid once the constructor returns.
    t_ = std::thread([this] { s_.listen_after_bind(); });
  }
  ~Zoegerdienst() {
    // Releases a handler still stuck in warte, as after a failed ASSERT; otherwise the server
    // thread could not finish and join would hang.
    LassLos();
    s_.stop();
    t_.join();
  }
  std::string link() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/quenza/" + std::string(32, 'k');
  }
  bool WarteAufAnfrage() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 5s, [&] { return drin_; });
  }
  void LassLos() {
    std::lock_guard l(m_);
    los_ = true;
    cv_.notify_all();
  }

 private:
  void warte() {
    std::unique_lock l(m_);
    drin_ = true;
    // Told before waiting, so WarteAufAnfrage returns while the answer is still held back; the
    // wait below gives up m_, which LassLos needs.
    cv_.notify_all();
    cv_.wait(l, [&] { return los_; });
  }
  const std::string zoegert_;
  std::mutex m_;
  std::condition_variable cv_;
  bool drin_ = false, los_ = false;
  httplib::Server s_;
  int port_ = 0;
  std::thread t_;
};

TEST_F(Ende, CancellingARequestInFlightLeavesTheEndStanding) {
  for (const char* schritt : {"anmelden", "einwilligung"}) {
    SCOPED_TRACE(schritt);
    // Google Test has already run SetUp once; taking it down and setting up again gives each step
    // a fresh session.
    TearDown();
    SetUp();
    {
      std::lock_guard l(m_);
      // The list belongs to the fixture object and outlives TearDown; the first round's beendet
      // would otherwise count in the second.
      zustaende_.clear();
    }
    Zoegerdienst d(schritt);
    s_->Link(d.link());
    ASSERT_TRUE(warteZustand("einladung"));
    s_->Aktion(R"({"a":"erlauben","steuern":false})");
    ASSERT_TRUE(d.WarteAufAnfrage());
    s_->Aktion(R"({"a":"beenden"})");  // the page's "Abbrechen" while waiting
    ASSERT_TRUE(warteZustand("beendet"));
    d.LassLos();
    s_.reset();  // every task of the session has ended
    EXPECT_EQ(abBeendet(), std::vector<std::string>{"beendet"});
    const auto alle = zustaende();
    // abBeendet misses what came before the end, so the whole history is searched for an error:
    // fehlerImLauf has to drop the cancelled request's failure.
    EXPECT_EQ(std::count(alle.begin(), alle.end(), "fehler"), 0);
    EXPECT_EQ(Sicht().Ende, kBeendet);
  }
}

TEST_F(Ende, ARefusalsTextDoesNotStayForTheNextInvitation) {
  s_->Link(einladung_.kundenLink);
  ASSERT_TRUE(warteZustand("einladung"));
  s_->Aktion(R"({"a":"ablehnen"})");
  ASSERT_TRUE(warteAufAnsicht([](const Ansicht& a) { return a.Ende == kAbgelehnt; }));
  einladung_ = dienst_->Erzeuge("Radio Müller", "Herr Lind", "");
  s_->Link(einladung_.kundenLink);
  ASSERT_TRUE(warteZustand("einladung"));
  // Link must clear the refusal's text, since schliesseAb keeps a non-empty Ende when the customer
  // ends the session: a leftover would show up again in the last check.
  EXPECT_EQ(Sicht().Ende, "");
  s_->Aktion(R"({"a":"erlauben","steuern":true})");
  ASSERT_TRUE(warteZustand("warte"));
  s_->Aktion(R"({"a":"beenden"})");
  ASSERT_TRUE(warteZustand("beendet"));
  EXPECT_EQ(Sicht().Ende, kBeendet);
}

TEST_F(Ende, ALinkAfterTheEndStartsACleanSession) {
  auto erste = bisAngebot();
  ASSERT_NE(erste, nullptr);
  erste->SetzeZustand(rtc::Zustand::Verbunden);
  ASSERT_TRUE(warteZustand("aktiv"));
  s_->Aktion(R"({"a":"beenden"})");
  ASSERT_TRUE(warteZustand("beendet"));

  einladung_ = dienst_->Erzeuge("Radio Müller", "Herr Lind", "");
  auto zweite = bisAngebot(1);
  ASSERT_NE(zweite, nullptr);
  ASSERT_NE(zweite, erste);
  EXPECT_EQ(Sicht().Techniker, "Herr Lind");
  // Link clears Seit when it starts a run after an end.
  EXPECT_EQ(Sicht().Seit, "") << "the first session's connection time is gone";
  zweite->SetzeZustand(rtc::Zustand::Verbunden);
  ASSERT_TRUE(warteAufAnsicht(
      [](const Ansicht& a) { return ZustandText(a.Zustand) == "aktiv" && !a.Seit.empty(); }));
  // The chat is kept across links, so the second connection's notice joins the first.
  ASSERT_TRUE(warteBis([&] { return Zeilen("hinweis").size() == 2; }));
  EXPECT_EQ(Zeilen("hinweis"), (std::vector<std::string>{kVerbunden, kVerbunden}));
  ASSERT_TRUE(warteBis([&] { return ereignisse("verbunden").size() == 1; }));

  s_->Aktion(R"({"a":"beenden"})");
  ASSERT_TRUE(warteZustand("beendet"));
  EXPECT_EQ(Sicht().Ende, kBeendet);
  // No waiting is needed from here on: Beende reports to the service and closes the connection
  // before it shows beendet.
  EXPECT_TRUE(zweite->Geschlossen());
  const Json st = technikerRuf("GET", "/api/werkstatt/sitzung");
  EXPECT_EQ(st.value("zustand", ""), "BEENDET");
  EXPECT_EQ(st.value("grund", ""), "vom Kunden beendet");
}

}  // namespace
}  // namespace quenza::sitzung
