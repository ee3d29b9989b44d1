// The session's flow against the real local workshop service (and a scripted one where the
// service must misbehave), with the in-memory WebRTC stack playing the technician's connection.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "bild/bild.h"

#include "plattform/falsches_system.h"
#include "rtc/fake.h"
#include "sitzung/merken.h"
#include "sitzung/sitzung.h"
#include "werkstatt/dienst/dienst.h"

namespace quenza::sitzung {
namespace {

using basis::Json;
using namespace std::chrono_literals;

// A bare offer: session header lines plus one fingerprint and no media section. Both anbieten()
// and LangsamerDienst send it.
constexpr char kAngebotSdp[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF\r\n";

// Fixture that runs one session against the real service. Views and window forms are appended to
// lists under m_, because the session may report from its own threads. Keeping the whole history
// instead of the newest view means a short-lived state such as "pruefe" can still be found after
// the session has moved on.
class Ablauf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's configuration
    // folder.
    ordner_ =
        std::filesystem::temp_directory_path() / ("quenza-ablauf-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would otherwise bring its old contents
    // into this test.
    std::filesystem::remove_all(ordner_);
    setenv("XDG_CONFIG_HOME", ordner_.c_str(), 1);
  }
  void TearDown() override {
    // The session goes first, while the service it talks to is still up and the lists its
    // callbacks fill still exist.
    s_.reset();
    if (dienst_) dienst_->Stoppe();
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(ordner_);
  }

  // Built on first use, so a test can set the rights in sys_ beforehand. Only the first call's
  // clock counts: later calls return the existing session and ignore the argument.
  Sitzung& s(basis::Uhr* uhr = nullptr) {
    if (!s_) {
      Umgebung u;
      u.uhr = uhr;
      u.fabrik = &fabrik_;
      u.fenster.NachVorn = [this] { ++vorn_; };
      // Kompakt is recorded as 1 and any other form as 0, so a test can compare the whole sequence
      // of requests with a short list.
      u.fenster.FensterModus = [this](Fensterform f) {
        std::lock_guard l(m_);
        modi_.push_back(f == Fensterform::Kompakt ? 1 : 0);
      };
      s_ = Neu(
          sys_, "1.0.0",
          [this](const Ansicht& a) {
            // The append and the notify happen under m_, so warte() can't miss a view between
            // checking its predicate and going to sleep.
            std::lock_guard l(m_);
            ansichten_.push_back(a);
            cv_.notify_all();
          },
          std::move(u));
    }
    return *s_;
  }
  // Starts the service and creates one invitation. Callers store the result in einladung_, because
  // the technician helpers below read their key from there. The two names come back in the views
  // the tests check.
  werkstatt::NeueEinladung dienst() {
    werkstatt::Einstellungen e;
    e.halten = 1s;
    dienst_ = std::make_unique<werkstatt::Dienst>(e);
    EXPECT_GT(dienst_->Starte(), 0);
    return dienst_->Erzeuge("Radio Müller", "Frau Berg", "");
  }
  // Waits for the first view (old or new) that satisfies p.
  Ansicht warte(const std::function<bool(const Ansicht&)>& p, const char* was) {
    std::unique_lock l(m_);
    // The index lives outside the predicate, so each wake-up resumes at the first unchecked view.
    // If views 0 and 1 failed, the next wake-up starts at 2, and on success i is the position of
    // the match.
    std::size_t i = 0;
    // p runs with m_ held, so it must not call letzte() or modi(), which lock the same mutex.
    const bool ok = cv_.wait_for(l, 15s, [&] {
      for (; i < ansichten_.size(); ++i)
        if (p(ansichten_[i])) return true;
      return false;
    });
    // A timeout marks the test as failed but doesn't stop it. The caller goes on with a default
    // view.
    EXPECT_TRUE(ok) << "keine Ansicht: " << was;
    return ok ? ansichten_[i] : Ansicht{};
  }
  // The search starts at the oldest view, so a state that was shown earlier matches at once. To
  // wait for a state a second time, use warte() with a condition that only the new view meets.
  Ansicht warteZustand(const std::string& z) {
    return warte([&](const Ansicht& a) { return ZustandText(a.Zustand) == z; }, z.c_str());
  }
  // For checks on what is shown now, where the history search would be satisfied by an older view.
  Ansicht letzte() {
    std::lock_guard l(m_);
    return ansichten_.empty() ? Ansicht{} : ansichten_.back();
  }
  std::vector<int> modi() {
    std::lock_guard l(m_);
    return modi_;
  }
  // The technician's side of the service.
  int techniker(const std::string& pfad, const std::string& body = "") {
    // Needs dienst() to have run and einladung_ to be set, since the port and the bearer key come
    // from them.
    httplib::Client c("127.0.0.1", dienst_->Port());
    auto r = c.Post(pfad, {{"Authorization", "Bearer " + einladung_.technikerSchluessel}}, body,
                    "application/json");
    // No reply at all gives 0, which matches no expected status, so the comparison in the test
    // fails instead of a null result being read.
    return r ? r->status : 0;
  }
  // The service's own record of the session as the technician sees it, or a null value when there
  // was no reply. It can lag behind the customer's view, so tests poll it for reports that are
  // sent in the background.
  Json sitzungBeimDienst() {
    httplib::Client c("127.0.0.1", dienst_->Port());
    auto r = c.Get("/api/werkstatt/sitzung",
                   {{"Authorization", "Bearer " + einladung_.technikerSchluessel}});
    return r ? Json::parse(r->body) : Json();
  }
  // Reads the technician's mailbox from position nach. Passing 0 each time returns the list from
  // the start, so callers that poll have to discard what they collected before.
  Json technikerPost(std::int64_t nach) {
    httplib::Client c("127.0.0.1", dienst_->Port());
    auto r = c.Get("/api/werkstatt/signal?nach=" + std::to_string(nach),
                   {{"Authorization", "Bearer " + einladung_.technikerSchluessel}});
    return r ? Json::parse(r->body) : Json();
  }
  void anbieten() {
    Json o{{"art", "offer"}, {"daten", {{"type", "offer"}, {"sdp", kAngebotSdp}}}};
    // ASSERT leaves only this function, so a caller still runs on after a failed offer.
    ASSERT_EQ(techniker("/api/werkstatt/signal", o.dump()), 204);
  }
  // Registered and waiting, with one offer answered.
  std::shared_ptr<rtc::FalscheVerbindung> verbunden(std::size_t schonDa = 0) {
    anbieten();
    // schonDa is the number of connections the factory has already made: 0 waits for the first, 1
    // for the second. The connection returned here hasn't been reported as connected yet; the test
    // sets that state itself.
    auto v = fabrik_.WarteAufVerbindung(schonDa);
    EXPECT_TRUE(v);
    return v;
  }
  // Takes the session from the link through consent to the point where an offer can be made.
  void bisWarte() {
    einladung_ = dienst();
    s().Link(einladung_.kundenLink);
    warteZustand("einladung");
    s().Aktion(R"({"a":"erlauben","steuern":true})");
    warteZustand("warte");
    // The state alone is not enough: a "warte" view can match before the technician's name is
    // there, so this second wait asks for both.
    warte(
        [](const Ansicht& a) {
          return ZustandText(a.Zustand) == "warte" && a.Techniker == "Frau Berg";
        },
        "registriert");
  }

  std::filesystem::path ordner_;
  // The system name given here is what the service is expected to report as the program's system
  // after registration.
  plattform::FalschesSystem sys_{"linux"};
  rtc::FalscheFabrik fabrik_;
  std::unique_ptr<werkstatt::Dienst> dienst_;
  werkstatt::NeueEinladung einladung_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Ansicht> ansichten_;
  std::vector<int> modi_;
  std::atomic<int> vorn_{0};
  // Declared last and therefore destroyed first, before the lists, mutex and factory its callbacks
  // and environment point to.
  std::unique_ptr<Sitzung> s_;
};

TEST_F(Ablauf, LinkConsentRegistrationAndTheServiceEnds) {
  einladung_ = dienst();
  s().Link("  kein link ");
  EXPECT_EQ(warteZustand("fehler").Fehler, "Das ist kein gültiger Link einer Tandrel-Werkstatt.");
  s().Link(einladung_.kundenLink);
  const Ansicht pruefe = warteZustand("pruefe");
  // The host is shown with its port, so the customer sees exactly which service the link leads to.
  EXPECT_EQ(pruefe.Host, "127.0.0.1:" + std::to_string(dienst_->Port()));
  EXPECT_EQ(pruefe.Fehler, "");
  const Ansicht e = warteZustand("einladung");
  EXPECT_EQ(e.Werkstatt, "Radio Müller");
  EXPECT_EQ(GemerkterLink(), einladung_.kundenLink) << "remembered while the invitation is shown";
  EXPECT_GE(vorn_.load(), 1);

  s().Aktion(R"({"a":"erlauben","steuern":true})");
  warte(
      [](const Ansicht& a) {
        return ZustandText(a.Zustand) == "warte" && a.Techniker == "Frau Berg";
      },
      "warte");
  Json st;
  // Consent reaches the service independently of the view, so this polls for up to 100 times 20
  // ms, about two seconds. A missing entry reads as null, which is not an object, and the loop
  // goes on.
  for (int i = 0; i < 100 && !(st = sitzungBeimDienst())["einwilligung"].is_object(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(GemerkterLink(), "") << "forgotten once registered";
  EXPECT_EQ(st["zustand"], "ANGEMELDET");
  EXPECT_EQ(st["einwilligung"]["steuern"], true);
  EXPECT_EQ(st["programm"]["system"], "linux");
  EXPECT_EQ(st["programm"]["architektur"], "amd64");

  // a new link while the session runs only brings the window to the front
  const int vorher = vorn_.load();
  s().Link(einladung_.kundenLink);
  // Read without waiting, so the window callback has to run before Link() returns.
  EXPECT_EQ(vorn_.load(), vorher + 1);
  EXPECT_EQ(ZustandText(letzte().Zustand), "warte");

  EXPECT_EQ(techniker("/api/werkstatt/beenden"), 204);
  const Ansicht ende = warteZustand("beendet");
  EXPECT_EQ(ende.Ende, "Die Werkstatt hat die Sitzung beendet und hat keinen Zugriff mehr.");
  // Exactly one window request, and not for the compact form, because no connection ever went
  // live.
  EXPECT_EQ(modi(), std::vector<int>{0});
  s().Aktion(R"({"a":"beenden"})");
  EXPECT_EQ(letzte().Ende, ende.Ende) << "after the other side's end, beenden does nothing";
}

TEST_F(Ablauf, PermissionsDecideBetweenRechteAndWarte) {
  // Set before the first call of s(), so the session never sees the right as granted.
  sys_.rechtSteuern = false;
  einladung_ = dienst();
  s().Link(einladung_.kundenLink);
  warteZustand("einladung");
  s().Aktion(R"({"a":"erlauben","steuern":true})");
  warteZustand("rechte");
  // Giving up control makes the missing right irrelevant: the session moves on to "warte" with
  // Steuern false, although consent was given with control.
  s().Aktion(R"({"a":"nur-ansehen"})");
  const Ansicht w = warteZustand("warte");
  EXPECT_FALSE(w.Steuern);
}

TEST_F(Ablauf, MissingScreenPermissionShowsThePlatformsReason) {
  sys_.rechtBildschirm = false;
  sys_.SetzeSchirmFehler("Die Bildschirmfreigabe wurde nicht erlaubt.");
  einladung_ = dienst();
  s().Link(einladung_.kundenLink);
  warteZustand("einladung");
  // Control isn't requested here, so the missing screen right is what leads to "rechte".
  s().Aktion(R"({"a":"erlauben","steuern":false})");
  EXPECT_EQ(warteZustand("rechte").Fehler, "Die Bildschirmfreigabe wurde nicht erlaubt.");
  // granted on a later check: the reason is gone with the permission page
  sys_.rechtBildschirm = true;
  sys_.SetzeSchirmFehler("");
  // Checks the rights again without asking for consent a second time.
  s().Aktion(R"({"a":"rechte-pruefen"})");
  EXPECT_EQ(warteZustand("warte").Fehler, "");
}

TEST_F(Ablauf, RefusalAndUsedInvitation) {
  einladung_ = dienst();
  s().Link(einladung_.kundenLink);
  warteZustand("einladung");
  s().Aktion(R"({"a":"ablehnen"})");
  EXPECT_EQ(warteZustand("beendet").Ende,
            "Sie haben die Verbindung abgelehnt. Es wurde nichts übertragen.");
  EXPECT_EQ(GemerkterLink(), "");
  Json st;
  // The refusal is sent separately from the view, so the service may still show the old state for
  // a moment.
  for (int i = 0; i < 100 && (st = sitzungBeimDienst())["zustand"] != "ABGELEHNT"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(st["zustand"], "ABGELEHNT");
  // the refusal leaves the session able to take the same (now used) invitation again
  s().Link(einladung_.kundenLink);
  EXPECT_EQ(warteZustand("fehler").Fehler,
            "Diese Einladung wurde schon verwendet. Bitte lassen Sie sich von der Werkstatt einen "
            "neuen Link schicken.");
}

TEST_F(Ablauf, AnExpiredInvitationIsShownAsExpiredNotAsUsed) {
  werkstatt::Einstellungen e;
  // With a validity of zero the invitation has run out as soon as it is created. dienst() can't be
  // used, as it sets no validity.
  e.gueltig = 0s;
  dienst_ = std::make_unique<werkstatt::Dienst>(e);
  ASSERT_GT(dienst_->Starte(), 0);
  s().Link(dienst_->Erzeuge("", "", "").kundenLink);
  EXPECT_EQ(warteZustand("fehler").Fehler,
            "Diese Einladung ist abgelaufen. Bitte lassen Sie sich von der Werkstatt einen neuen "
            "Link schicken.");
}

TEST_F(Ablauf, BadLinkDuringInvitationLeavesTheRememberedOne) {
  einladung_ = dienst();
  s().Link(einladung_.kundenLink);
  warteZustand("einladung");
  // The path has the usual form with a 32-character token, so the refusal doesn't rest on a
  // malformed path.
  s().Link("https://example.com/quenza/" + std::string(32, 'a'));
  warteZustand("fehler");
  EXPECT_EQ(GemerkterLink(), einladung_.kundenLink);
}

TEST_F(Ablauf, ClosingTheWindowBeforeRegistrationSendsNoEndReport) {
  einladung_ = dienst();
  s().Link(einladung_.kundenLink);
  warteZustand("einladung");
  // The program's own way of ending, as opposed to the customer's "beenden" action. The text shown
  // to the customer is the same.
  s().Beende("Programm geschlossen");
  EXPECT_EQ(warteZustand("beendet").Ende,
            "Sie haben die Sitzung beendet. Die Werkstatt hat keinen Zugriff mehr.");
  // The service still counts the invitation as waiting, so neither a registration nor an end has
  // reached it.
  EXPECT_EQ(sitzungBeimDienst()["zustand"], "WARTET");
}

TEST_F(Ablauf, OfferAnswerCandidatesAndTheLiveConnection) {
  bisWarte();
  auto v = verbunden();
  // the answer and the candidates reach the technician
  v->MeldeKandidat({"candidate:1 1 udp 1 10.213.0.1 5000 typ host", "0", 0, std::nullopt});
  v->MeldeKandidatenEnde();
  std::vector<std::string> arten;
  // Each pass reads the mailbox from the start, so the list is cleared first; otherwise the same
  // message would be counted twice and three entries could be reached too early.
  for (int i = 0; i < 100 && arten.size() < 3; ++i) {
    arten.clear();
    const Json post = technikerPost(0);
    for (const auto& n : post["nachrichten"]) arten.push_back(n["art"]);
  }
  // candidates (and the end of gathering) may overtake the answer
  std::sort(arten.begin(), arten.end());
  EXPECT_EQ(arten, (std::vector<std::string>{"answer", "ice", "ice-ende"}));

  // "ice" with an empty candidate is dropped, a real one is added
  ASSERT_EQ(techniker("/api/werkstatt/signal", R"({"art":"ice","daten":{"candidate":""}})"), 204);
  ASSERT_EQ(
      techniker(
          "/api/werkstatt/signal",
          R"({"art":"ice","daten":{"candidate":"candidate:2 1 udp 1 10.213.0.2 6000 typ host","sdpMid":"0","sdpMLineIndex":0}})"),
      204);
  for (int i = 0; i < 200 && v->Hinzugefuegt().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The empty candidate was posted first, so a count of exactly one once the real candidate has
  // arrived shows that the empty one was left out.
  ASSERT_EQ(v->Hinzugefuegt().size(), 1u);

  // The pair is set before the state, so it is already there when the session handles the
  // connection. One relayed end is enough: host and relay give "relais".
  v->SetzePaar(rtc::Paar{"host", "relay"});
  v->SetzeZustand(rtc::Zustand::Verbunden);
  // Waits for the state and the chat row together, since the checks below read the last chat
  // entry.
  const Ansicht aktiv =
      warte([](const Ansicht& a) { return ZustandText(a.Zustand) == "aktiv" && !a.Chat.empty(); },
            "aktiv");
  EXPECT_EQ(aktiv.Weg, "relais");
  EXPECT_EQ(aktiv.Code.size(), 7u);
  EXPECT_FALSE(aktiv.Seit.empty());
  EXPECT_EQ(aktiv.Chat.back().Text, "Die Werkstatt ist verbunden.");
  EXPECT_EQ(modi(), std::vector<int>{1});

  // an unknown channel is closed at once
  auto fremd = v->OeffneKanal("fremd");
  // Channel events are delivered on another thread; without this wait the check could run before
  // the session has seen the channel.
  v->WarteBisZugestellt();
  EXPECT_TRUE(fremd->VonHierGeschlossen());

  // disconnected: keys released, "getrennt", no event; back: same Seit, no second row
  const int los = sys_.Aufrufe("LasseAllesLos");
  v->SetzeZustand(rtc::Zustand::Getrennt);
  warteZustand("getrennt");
  EXPECT_GT(sys_.Aufrufe("LasseAllesLos"), los);
  // Without a known pair the way is shown as "direkt". That also tells the new "aktiv" view apart
  // from the first one, which said "relais" and would otherwise match again.
  v->SetzePaar(std::nullopt);
  v->SetzeZustand(rtc::Zustand::Verbunden);
  const Ansicht wieder =
      warte([](const Ansicht& a) { return ZustandText(a.Zustand) == "aktiv" && a.Weg == "direkt"; },
            "wieder");
  EXPECT_EQ(wieder.Seit, aktiv.Seit);
  EXPECT_EQ(wieder.Chat.size(), aktiv.Chat.size());
  v->SetzeZustand(rtc::Zustand::Gescheitert);
  warte([](const Ansicht& a) { return ZustandText(a.Zustand) == "getrennt"; }, "gescheitert");
  std::vector<std::string> ereignisse;
  for (int i = 0; i < 200; ++i) {
    ereignisse.clear();
    const Json st = sitzungBeimDienst();
    for (const auto& e : st["ereignisse"]) ereignisse.push_back(e["art"]);
    if (ereignisse.size() >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // each event goes out on a task of its own, so their order at the service is free
  std::sort(ereignisse.begin(), ereignisse.end());
  // Two connects give two "verbunden", and the failure gives the one "getrennt". The short
  // disconnection in between adds nothing, or there would be four.
  EXPECT_EQ(ereignisse, (std::vector<std::string>{"getrennt", "verbunden", "verbunden"}));
}

TEST_F(Ablauf, ANewOfferOrNeuReplacesTheConnection) {
  bisWarte();
  auto alt = verbunden();
  alt->SetzeZustand(rtc::Zustand::Verbunden);
  warteZustand("aktiv");
  auto neu = verbunden(1);
  // The argument 1 made the factory wait for a second connection, so this must be a different
  // object.
  ASSERT_NE(neu, alt);
  EXPECT_TRUE(alt->Geschlossen());
  // events of the replaced connection change nothing
  alt->SetzeZustand(rtc::Zustand::Gescheitert);
  neu->SetzeZustand(rtc::Zustand::Verbunden);
  neu->WarteBisZugestellt();
  // Uses letzte(), because the history already holds an "aktiv" view from the first connection.
  EXPECT_EQ(ZustandText(letzte().Zustand), "aktiv");
  ASSERT_EQ(techniker("/api/werkstatt/signal", R"({"art":"neu"})"), 204);
  for (int i = 0; i < 200 && !neu->Geschlossen(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(neu->Geschlossen());
  EXPECT_EQ(ZustandText(letzte().Zustand), "aktiv")
      << "the view waits for the next connection's events";
  s().Aktion(R"({"a":"beenden"})");
  EXPECT_EQ(warteZustand("beendet").Ende,
            "Sie haben die Sitzung beendet. Die Werkstatt hat keinen Zugriff mehr.");
  Json st;
  for (int i = 0; i < 100 && (st = sitzungBeimDienst())["zustand"] != "BEENDET"; ++i)
    std::this_thread::sleep_for(20ms);
  // The reason tells the technician that the customer ended the session, not the workshop.
  EXPECT_EQ(st["grund"], "vom Kunden beendet");
}

// A service that answers the mailbox with scripted statuses.
class Skriptdienst {
 public:
  // postfach holds one status per mailbox request, in order. The other routes give fixed answers
  // that carry a session through invitation, registration and consent, so only polling varies
  // between tests.
  explicit Skriptdienst(std::vector<int> postfach) : postfach_(std::move(postfach)) {
    s_.Get(R"(/api/public/quenza/([A-Za-z0-9_-]+))", [](const httplib::Request&,
                                                        httplib::Response& r) {
      r.set_content(R"({"werkstatt":"W","techniker":"T","zustand":"WARTET"})", "application/json");
    });
    s_.Post(R"(/api/public/quenza/([A-Za-z0-9_-]+)/anmelden)",
            [](const httplib::Request&, httplib::Response& r) {
              r.set_content(R"({"agentSchluessel":"K"})", "application/json");
            });
    s_.Post("/api/public/quenza/agent/einwilligung",
            [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s_.Post("/api/public/quenza/agent/beenden",
            [this](const httplib::Request&, httplib::Response& r) {
              ++beendet;
              r.status = 204;
            });
    s_.Get("/api/public/quenza/agent/signal",
           [this](const httplib::Request&, httplib::Response& r) {
             std::size_t i = abrufe++;
             // With a script of {410}, request 0 gets 410 and every later one gets 200 with an
             // empty mailbox.
             r.status = i < postfach_.size() ? postfach_[i] : 200;
             if (r.status == 200)
               r.set_content(R"({"zustand":"OFFEN","nachrichten":[]})", "application/json");
             // Past the script the answers are slowed a little, so the session's polling doesn't
             // turn into a busy loop.
             if (i >= postfach_.size()) std::this_thread::sleep_for(20ms);
           });
    // The port is bound before the thread starts, so link() is valid as soon as the constructor
    // returns.
    port_ = s_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { s_.listen_after_bind(); });
  }
  ~Skriptdienst() {
    // stop() makes the listening call return; without it join() would wait forever.
    s_.stop();
    t_.join();
  }
  // The token only has to fit the route pattern, because the handlers don't look at it.
  std::string link() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/quenza/" + std::string(32, 'k');
  }
  // Counted on server threads and read by the test, hence atomic.
  std::atomic<std::size_t> abrufe{0};
  std::atomic<int> beendet{0};

 private:
  std::vector<int> postfach_;
  httplib::Server s_;
  int port_ = 0;
  std::thread t_;
};

// Serves one session: the technician's offer comes with the first mailbox answer, and the end
// report is held until the test lets it go.
class LangsamerDienst {
 public:
  LangsamerDienst() {
    s_.Get(R"(/api/public/quenza/([A-Za-z0-9_-]+))", [](const httplib::Request&,
                                                        httplib::Response& r) {
      r.set_content(R"({"werkstatt":"W","techniker":"T","zustand":"WARTET"})", "application/json");
    });
    s_.Post(R"(/api/public/quenza/([A-Za-z0-9_-]+)/anmelden)",
            [](const httplib::Request&, httplib::Response& r) {
              r.set_content(R"({"agentSchluessel":"K"})", "application/json");
            });
    // Consent, the session's own signals and its events are accepted and dropped, as the test
    // doesn't look at them.
    for (const char* pfad :
         {"/api/public/quenza/agent/einwilligung", "/api/public/quenza/agent/signal",
          "/api/public/quenza/agent/ereignis"})
      s_.Post(pfad, [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s_.Get("/api/public/quenza/agent/signal",
           [this](const httplib::Request&, httplib::Response& r) {
             // Only the very first mailbox request carries the offer. A repeat would make the
             // session replace its connection in the middle of the test.
             if (abrufe++ == 0) {
               r.set_content(Json{{"zustand", "OFFEN"},
                                  {"nachrichten",
                                   {{{"seq", 1},
                                     {"art", "offer"},
                                     {"daten", {{"type", "offer"}, {"sdp", kAngebotSdp}}}}}}}
                                 .dump(),
                             "application/json");
               return;
             }
             std::this_thread::sleep_for(20ms);
             r.set_content(R"({"zustand":"OFFEN","nachrichten":[]})", "application/json");
           });
    s_.Post("/api/public/quenza/agent/beenden",
            [this](const httplib::Request&, httplib::Response& r) {
              std::unique_lock l(m_);
              // The flag is set before the wait, so the test learns that the report is here while
              // the session still has no answer.
              bericht = true;
              cv_.notify_all();
              // Waiting releases m_, which lets warteAufBericht() and gibFrei() take it. The five
              // seconds keep a failed test from hanging.
              cv_.wait_for(l, 5s, [&] { return frei_; });
              r.status = 204;
            });
    port_ = s_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { s_.listen_after_bind(); });
  }
  ~LangsamerDienst() {
    // Comes first, as a report still being held would delay stopping the server by up to five
    // seconds.
    gibFrei();
    s_.stop();
    t_.join();
  }
  std::string link() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/quenza/" + std::string(32, 'k');
  }
  bool warteAufBericht() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 5s, [&] { return bericht.load(); });
  }
  void gibFrei() {
    std::lock_guard l(m_);
    frei_ = true;
    cv_.notify_all();
  }
  // Atomic because Endsystem reads it on the input path without taking m_.
  std::atomic<bool> bericht{false};  // the end report has arrived and is being held

 private:
  std::atomic<int> abrufe{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool frei_ = false;
  httplib::Server s_;
  int port_ = 0;
  std::thread t_;
};

// A screen that changes with every look, and input that counts what arrives once the service
// holds the end report.
class Endsystem : public plattform::FalschesSystem {
 public:
  // Keeps a reference to the service's flag, so the service must be declared before this object
  // and outlive it.
  explicit Endsystem(const std::atomic<bool>& bericht) : bericht_(bericht) {}
  // eingaben counts all input carried out, spaet only the part that arrives once the end report is
  // at the service.
  std::atomic<int> eingaben{0}, spaet{0};

  void Taste(const std::string&, bool) override { zaehle(); }
  void Text(const std::string&, const std::function<bool()>&) override { zaehle(); }
  void Maus(const std::string&, int, bool, double, double) override { zaehle(); }
  basis::Ergebnis<std::unique_ptr<plattform::Aufnahme>> StarteAufnahme(const std::string&,
                                                                       std::int64_t) override {
    return std::unique_ptr<plattform::Aufnahme>(std::make_unique<Bunt>());
  }

 private:
  class Bunt final : public plattform::Aufnahme {
   public:
    plattform::Einzelbild Neuestes() override {
      // The frame number also fills the pixels. Cast to a byte it repeats after 256 frames, but
      // neighbouring frames always differ, so an unchanged picture is no reason to send nothing.
      const std::uint64_t n = ++nr_;
      std::vector<std::uint8_t> px(64 * 64 * 4, static_cast<std::uint8_t>(n));
      // 64 pixels of 4 bytes give the row length of 256, and 64 such rows match the 16384 bytes
      // allocated above.
      return {std::make_shared<const bild::Bild>(bild::NeuesBild(64, 64, 256, std::move(px))), n,
              true};
    }
    void Stopp() override {}

   private:
    std::atomic<std::uint64_t> nr_{0};
  };
  void zaehle() {
    ++eingaben;
    if (bericht_) ++spaet;
  }
  const std::atomic<bool>& bericht_;
};

// Checks the order of ending: input and picture must stop before the report is sent, not after it
// is answered. Holding the report stretches that gap long enough to look into it.
TEST(LangsamesEnde, TheCustomersEndCutsInputAndPictureBeforeTheSlowReport) {
  LangsamerDienst d;
  Endsystem sys(d.bericht);
  rtc::FalscheFabrik fabrik;
  std::mutex m;
  std::condition_variable cv;
  Ansicht letzte;
  Umgebung u;
  u.fabrik = &fabrik;
  auto s = Neu(
      sys, "1.0.0",
      [&](const Ansicht& a) {
        std::lock_guard l(m);
        letzte = a;
        cv.notify_all();
      },
      u);
  // Looks only at the newest view, unlike the fixture's search through the history, so the state
  // must still be showing when the wait checks it.
  const auto warteZustand = [&](const std::string& z) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return ZustandText(letzte.Zustand) == z; });
  };
  s->Link(d.link());
  ASSERT_TRUE(warteZustand("einladung"));
  s->Aktion(R"({"a":"erlauben","steuern":true})");
  // The offer comes with the service's first mailbox answer, so the connection appears without a
  // further step here.
  auto pc = fabrik.WarteAufVerbindung();
  ASSERT_TRUE(pc);
  pc->SetzeZustand(rtc::Zustand::Verbunden);
  ASSERT_TRUE(warteZustand("aktiv"));
  auto steuer = pc->OeffneKanal("steuer");
  auto eingabe = pc->OeffneKanal("eingabe");
  auto bild = pc->OeffneKanal("bild");
  pc->WarteBisZugestellt();
  // Each channel is opened and its events delivered before the next one, which keeps the order
  // fixed.
  for (const auto& k : {steuer, eingabe, bild}) {
    k->Oeffne();
    k->WarteBisZugestellt();
  }
  // Three sent messages show a running stream; without that, the later check for no frames would
  // pass even if none had ever been sent.
  ASSERT_TRUE(bild->WarteAufGesendet(3)) << "the picture flows";
  eingabe->Empfange(R"({"t":"taste","code":"KeyA","unten":true})");
  eingabe->WarteBisZugestellt();
  ASSERT_EQ(sys.eingaben.load(), 1) << "input is carried out";

  // Runs on its own thread because the action may not return until the report is answered, and
  // that answer waits for gibFrei() further down.
  std::thread ende([&] { s->Aktion(R"({"a":"beenden"})"); });
  ASSERT_TRUE(d.warteAufBericht());
  // Drops what was sent up to now, so anything found later was sent after the report had arrived.
  bild->NimmGesendet();
  // the report is held: the technician keeps typing, the screen keeps changing
  for (int i = 0; i < 30; ++i) {
    eingabe->Empfange(R"({"t":"taste","code":"KeyB","unten":true})");
    eingabe->Empfange(R"({"t":"text","text":"weiter"})");
    std::this_thread::sleep_for(10ms);
  }
  // Input is handled on another thread, so the counter is read only after everything queued has
  // been delivered.
  eingabe->WarteBisZugestellt();
  EXPECT_EQ(sys.spaet.load(), 0) << "input after beenden";
  EXPECT_TRUE(bild->Gesendet().empty()) << "frames after beenden";
  EXPECT_GE(sys.Aufrufe("LasseAllesLos"), 1);
  // Must come before join(), or the test could sit waiting until the held report times out.
  d.gibFrei();
  ende.join();
  EXPECT_TRUE(warteZustand("beendet"));
  s.reset();
}

TEST_F(Ablauf, MailboxBackOffGrowsToFifteenSecondsAndResets) {
  // Five failures, one success to reset the delay, then one more failure to show where it starts
  // again.
  Skriptdienst d({500, 500, 500, 500, 500, 200, 502});
  basis::FalscheUhr uhr(true);
  s(&uhr).Link(d.link());
  warteZustand("einladung");
  s().Aktion(R"({"a":"erlauben","steuern":false})");
  warteZustand("warte");
  // Nine requests means the seven scripted ones and two more, so the pause after the 502 has been
  // recorded by then.
  for (int i = 0; i < 500 && d.abrufe < 9; ++i) std::this_thread::sleep_for(10ms);
  auto dauern = uhr.Schlafdauern();
  ASSERT_GE(dauern.size(), 6u);
  // Sleeps recorded after the sixth don't belong to the script and are cut off before comparing.
  dauern.resize(6);
  // The delay doubles from 1 s to 8 s, and the next step of 16 s is capped at 15 s. The 200 resets
  // it, so the 502 waits 1 s again.
  EXPECT_EQ(dauern, (std::vector<basis::Dauer>{1s, 2s, 4s, 8s, 15s, 1s}));
  s().Aktion(R"({"a":"beenden"})");
  s().Aktion(R"({"a":"beenden"})");
  warteZustand("beendet");
  EXPECT_EQ(d.beendet.load(), 1) << "the second press does nothing";
}

TEST_F(Ablauf, AFinalStatusWhilePollingEndsTheSession) {
  // The first poll already gets 410. Unlike the 500 and 502 above, it isn't retried but ends the
  // session as expired.
  Skriptdienst d({410});
  s().Link(d.link());
  warteZustand("einladung");
  s().Aktion(R"({"a":"erlauben","steuern":false})");
  EXPECT_EQ(warteZustand("beendet").Ende,
            "Die Sitzung ist abgelaufen. Die Werkstatt hat keinen Zugriff mehr.");
  EXPECT_EQ(modi(), std::vector<int>{0});
  EXPECT_GE(vorn_.load(), 2);
}

}  // namespace
}  // namespace quenza::sitzung
