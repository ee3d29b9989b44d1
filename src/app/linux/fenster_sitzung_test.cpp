// A whole session shown through the real window bridge (quenza's side, the window program, the
// page in WebKit): after each step the page's drawn state is compared with the session's view,
// on a private Xvfb and session bus (desktop.sh). The technician plays through the in-memory
// connection and the local workshop service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/fernfenster.h"
#include "basis/json.h"
#include "plattform/falsches_system.h"
#include "rtc/fake.h"
#include "sitzung/sitzung.h"
#include "werkstatt/dienst/dienst.h"

namespace quenza::app {
namespace {

using namespace std::chrono_literals;
using basis::Json;

// Applies to each WarteAuf call on its own, not to the test as a whole.
constexpr auto kFrist = 90s;

// What the page drew, read from its document right after it took a view.
constexpr char kGezeichnet[] =
    "window.webkit.messageHandlers.qz.postMessage('Stand ' + JSON.stringify((() => {"
    "const q = s => document.querySelector(s);"
    "const t = s => { const e = q(s); return e ? e.innerText.trim() : ''; };"
    "const schalter = q('#schalter');"
    "return { kompakt: document.body.className === 'aktiv', titel: t('h1'), kopf: t('.kopf .wer "
    "b'),"
    " code: t('.leiste .chip b'), schalter: schalter ? schalter.getAttribute('aria-checked') : '',"
    " frage: t('.schicht h2'), text: document.getElementById('app').innerText };"
    "})()))";

// Carries drawn states from the window's message callback to the test's probe thread. The callback
// appends under mu_ and WarteAuf reads under the same mutex, so the two may run on different
// threads.
class Seite {
 public:
  void operator()(const std::string& n) {
    constexpr std::string_view kVorsatz = "Stand ";
    // The page sends its ordinary messages over the same bridge; without the prefix they would be
    // taken for drawn states.
    if (std::string_view(n).substr(0, kVorsatz.size()) != kVorsatz) return;
    auto j = basis::LiesJson(std::string_view(n).substr(kVorsatz.size()));
    if (!j) return;
    std::lock_guard l(mu_);
    staende_.push_back(*j);
    cv_.notify_all();
  }
  // The first drawn state from now on that satisfies p.
  Json WarteAuf(const std::function<bool(const Json&)>& p) {
    std::unique_lock l(mu_);
    Json gefunden;
    cv_.wait_for(l, kFrist, [&] {
      // gelesen_ stays on the state that matched, because the return comes before the increment:
      // with a match at index 2, the next call starts at 2 again. States already rejected are not
      // looked at again, and states that arrive between two calls are not lost. If kFrist passes
      // without a match, gefunden is still a default-constructed Json.
      for (; gelesen_ < staende_.size(); ++gelesen_)
        if (p(staende_[gelesen_])) return (gefunden = staende_[gelesen_]), true;
      return false;
    });
    return gefunden;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> staende_;
  std::size_t gelesen_ = 0;
};

class FensterSitzung : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_FENSTER
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib, GTK und WebKit sind nicht instrumentiert";
#endif
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Keine Anzeige oder kein Sitzungsbus (Xvfb/dbus-run-session fehlen)";
    ::setenv("LSAN_OPTIONS", "suppressions=" QUENZA_LSAN, 1);
    // Has to be a writable array: mkdtemp replaces the X characters in place.
    char vorlage[] = "/tmp/quenza-fenstersitzung-XXXXXX";
    ASSERT_NE(mkdtemp(vorlage), nullptr);
    ordner_ = vorlage;
    // Set before Melde, so that the call already sees the fresh directory instead of the user's
    // own configuration.
    setenv("XDG_CONFIG_HOME", ordner_.c_str(), 1);
    ASSERT_EQ(Fernfenster::Melde("", QUENZA_FENSTER, f_), Anmeldung::Erstes);
  }
  void TearDown() override {
    // Also runs after a skip in SetUp, when ordner_ is still empty; remove_all then finds nothing
    // to remove.
    std::filesystem::remove_all(ordner_);
  }

  std::string ordner_;
  std::unique_ptr<Fernfenster> f_;
  Seite seite_;
};

TEST_F(FensterSitzung, DiePageZeigtNachJedemSchrittDenStandDerSitzung) {
  werkstatt::Einstellungen e;
  e.halten = 200ms;
  werkstatt::Dienst dienst(e);
  ASSERT_GT(dienst.Starte(), 0);
  const auto einladung = dienst.Erzeuge("Radio Müller", "Frau Berg", "Drucker");
  plattform::FalschesSystem sys{"linux"};
  rtc::FalscheFabrik fabrik;
  std::mutex m;
  sitzung::Ansicht letzte;
  sitzung::Umgebung u;
  u.fabrik = &fabrik;
  Fernfenster* f = f_.get();
  auto s = sitzung::Neu(
      sys, "1.0.0",
      [&, f](const sitzung::Ansicht& a) {
        {
          // Stored before the script goes out, so once a drawn state has come back from the page,
          // sicht() is at least as new as that state.
          std::lock_guard l(m);
          letzte = a;
        }
        // One script: the window keeps only the newest of several waiting ones.
        f->JS("window.qz&&qz.empfange(" + sitzung::AnsichtJson(a) + ");" + kGezeichnet);
      },
      u);
  const auto sicht = [&] {
    std::lock_guard l(m);
    return letzte;
  };
  const auto zustand = [](const char* z) {
    return [z](const Json& j) { return j.value("text", "").find(z) != std::string::npos; };
  };

  Rueckrufe r;
  r.nachricht = [this](std::string n) { seite_(n); };
  // The session is played on a second thread, because the test's own thread is given to the window
  // in Starte below.
  std::thread probe([&] {
    s->Link(einladung.kundenLink);
    Json j = seite_.WarteAuf(zustand("Verbindung erlauben"));
    EXPECT_NE(j.value("text", "").find("Radio Müller"), std::string::npos) << j.dump();

    s->Aktion(R"({"a":"erlauben","steuern":true})");
    j = seite_.WarteAuf(
        [](const Json& j) { return j.value("titel", "") == "Warten auf Frau Berg"; });
    // The fallback is the opposite of what is expected, so a state that lacks the key fails the
    // check instead of passing it.
    EXPECT_FALSE(j.value("kompakt", true)) << j.dump();
    EXPECT_EQ(sitzung::ZustandText(sicht().Zustand), "warte");

    // The technician connects: compact, with the code and the switch as the session has them.
    for (int i = 0; i < 100 && fabrik.Verbindungen().empty(); ++i) {
      // The offer is posted again in each round, with the technician's key from the invitation,
      // until the factory has a connection. That connection ends the loop, not the HTTP answer.
      httplib::Client c("127.0.0.1", dienst.Port());
      c.Post("/api/werkstatt/signal",
             {{"Authorization", "Bearer " + einladung.technikerSchluessel}},
             Json{{"art", "offer"},
                  {"daten", {{"type", "offer"}, {"sdp", "v=0\r\na=fingerprint:sha-256 AB:CD\r\n"}}}}
                 .dump(),
             "application/json");
      if (fabrik.WarteAufVerbindung(0, 1s)) break;
    }
    auto pc = fabrik.WarteAufVerbindung();
    ASSERT_TRUE(pc);
    // Waits at most 200 × 10 ms, so 2 seconds, for Lokal() before the connection is reported as
    // up.
    for (int i = 0; i < 200 && !pc->Lokal(); ++i) std::this_thread::sleep_for(10ms);
    pc->SetzeZustand(rtc::Zustand::Verbunden);
    j = seite_.WarteAuf([](const Json& j) { return !j.value("code", "").empty(); });
    const auto aktiv = sicht();
    EXPECT_EQ(sitzung::ZustandText(aktiv.Zustand), "aktiv");
    EXPECT_TRUE(j.value("kompakt", false)) << j.dump();
    EXPECT_EQ(j.value("code", ""), aktiv.Code);
    // The attribute's text, not a JSON boolean; a page without the switch would give an empty
    // string.
    EXPECT_EQ(j.value("schalter", ""), "true");
    EXPECT_EQ(j.value("kopf", ""), "Radio Müller ist verbunden");

    s->Aktion(R"({"a":"steuerung","erlaubt":false})");
    // The state matched before still has "true" here, so only one drawn later can end this wait.
    j = seite_.WarteAuf([](const Json& j) { return j.value("schalter", "") == "false"; });
    EXPECT_FALSE(sicht().Steuern);

    // A question of the workshop's.
    auto steuer = pc->OeffneKanal("steuer");
    // The waits between the steps keep their order: the channel, its opening, then the message.
    pc->WarteBisZugestellt();
    steuer->Oeffne();
    steuer->WarteBisZugestellt();
    steuer->Empfange(R"({"t":"hardware-start"})");
    steuer->WarteBisZugestellt();
    j = seite_.WarteAuf([](const Json& j) { return j.value("frage", "") == "Hardware prüfen?"; });
    EXPECT_TRUE(sicht().HardwareFrage) << j.dump();

    s->Aktion(R"({"a":"beenden"})");
    j = seite_.WarteAuf([](const Json& j) { return j.value("titel", "") == "Sitzung beendet"; });
    const auto ende = sicht();
    EXPECT_EQ(sitzung::ZustandText(ende.Zustand), "beendet");
    EXPECT_NE(j.value("text", "").find(ende.Ende), std::string::npos) << j.dump();
    EXPECT_FALSE(j.value("kompakt", true));
    // The fallback "x" tells a missing key from an empty heading: the question must be gone from
    // the page.
    EXPECT_EQ(j.value("frage", "x"), "");
    f->Beende();
  });
  f_->Starte(r);
  probe.join();
  // Only after the join, since the probe calls the session until its end, and while the window,
  // the factory and the service that it was given still exist.
  s.reset();
}

}  // namespace
}  // namespace quenza::app
