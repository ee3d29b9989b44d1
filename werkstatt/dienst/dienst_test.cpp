/*
 * Runs a real `Dienst` on a loopback port and checks, over HTTP, what the customer's program, the
 * technician's page, the workshop and a browser get back from it. A test first calls `starte`,
 * because the request helpers take the port from `dienst`. It then makes an invitation with
 * `Erzeuge`, and `melde` turns that into the agent key which later agent calls send as their
 * bearer. Technician calls use the invitation's `technikerSchluessel`, and calls on the list of
 * invitations the service's own key. Expiry and long polls run on a `basis::FalscheUhr` where real
 * waiting would take too long.
 */
#include "werkstatt/dienst/dienst.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// Debian's httplib library is not built with the thread sanitizer. Its function-local statics
// (the request line's pattern) are read on the compiler's inline fast path once a first worker
// has made them, a hand-off the sanitizer cannot see, so many workers at once report races
// inside that library alone; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer's runtime looks this hook up by its plain C name, hence `extern "C"`; in a build
  // without the sanitizer nothing calls it. The `race:` entry matches reports whose stack passes
  // through the named library, so a race with no httplib frame in it is still reported.
  return "race:libcpp-httplib.so\n";
}

namespace quenza::werkstatt {
namespace {

using basis::Json;
using namespace std::chrono_literals;

// The outcome of one request. A `status` of 0 means that no HTTP reply arrived, so comparing it
// with an expected code fails by itself. `json` stays null for an empty body such as that of a
// 204, and `kopf` is filled by `frage` but not by `rufe`.
struct Antwort {
  int status = 0;
  Json json;
  httplib::Headers kopf;
};

// Googletest builds a fresh fixture for every test, so keys and sessions do not carry over from
// one to the next. The service is not started in a `SetUp`, because the tests differ in the clock,
// the hold, the key and the limits they need.
class DienstTest : public ::testing::Test {
 protected:
  // `schluessel` and `halten` overwrite the same fields in `e`, so a test that passes its own
  // `Einstellungen` must still give these two as arguments. A second call within a test replaces
  // the service: the new one gets its own port and key and knows none of the earlier sessions.
  void starte(basis::Uhr& uhr = basis::Uhr::Echt(), basis::Dauer halten = 2s,
              const std::string& schluessel = "", Einstellungen e = {}) {
    e.schluessel = schluessel;
    e.halten = halten;
    e.iceServer = Json::parse(R"([{"urls":["stun:10.213.0.1:3478"]}])");
    dienst = std::make_unique<Dienst>(e, uhr);
    ASSERT_GT(dienst->Starte(), 0);
  }
  // Any `methode` other than "GET" is sent as a POST with a JSON content type. An empty
  // `schluessel` leaves the Authorization header out altogether, which is how the tests make a
  // call without a key. Every call opens its own client, so it can run beside a poll that is still
  // held.
  Antwort rufe(const std::string& methode, const std::string& pfad,
               const std::string& schluessel = "", const std::string& body = "") {
    httplib::Client c("127.0.0.1", dienst->Port());
    httplib::Headers h;
    if (!schluessel.empty()) h.emplace("Authorization", "Bearer " + schluessel);
    auto r = methode == "GET" ? c.Get(pfad, h) : c.Post(pfad, h, body, "application/json");
    if (!r) return {};
    Antwort a{r->status, Json()};
    // The `false` turns parse exceptions off: a body that is no JSON, such as an HTML page, yields
    // a discarded value and the test goes on to judge the status.
    if (!r->body.empty()) a.json = Json::parse(r->body, nullptr, false);
    return a;
  }
  // A request with the headers a browser page (or anything else) would send.
  Antwort frage(const std::string& methode, const std::string& pfad, const httplib::Headers& h,
                const std::string& body = "", const std::string& typ = "application/json") {
    // Unlike `rufe`, this adds no Authorization header and hands the reply's headers back, so a
    // test decides on every header that matters and can look for ones that must be absent. `body`
    // and `typ` count for a POST alone.
    httplib::Client c("127.0.0.1", dienst->Port());
    auto r = methode == "GET"       ? c.Get(pfad, h)
             : methode == "OPTIONS" ? c.Options(pfad, h)
                                    : c.Post(pfad, h, body, typ);
    if (!r) return {};
    Antwort a{r->status, Json(), r->headers};
    if (!r->body.empty()) a.json = Json::parse(r->body, nullptr, false);
    return a;
  }
  // Takes the invitation up as the customer's program would and returns the agent key. It works
  // once per invitation, as a second registration gets 409. Of `n` it reads `schluessel` alone.
  // The check is an EXPECT because the ASSERT macros return without a value and so do not fit a
  // function that returns a string.
  std::string melde(const NeueEinladung& n) {
    auto a = rufe("POST", "/api/public/quenza/" + n.schluessel + "/anmelden", "",
                  R"({"programm":{"version":"1.0.0","system":"linux"}})");
    EXPECT_EQ(a.status, 200);
    return a.json.value("agentSchluessel", "");
  }
  std::unique_ptr<Dienst> dienst;
};

TEST_F(DienstTest, InvitationRegistrationAndMailboxBothWays) {
  starte();
  const auto n = dienst->Erzeuge("Radio Müller", "Frau Berg", "Drucker");
  EXPECT_EQ(n.kundenLink, dienst->Basis() + "/quenza/" + n.schluessel);
  EXPECT_EQ(n.schluessel.size(), 32u);
  auto stand = rufe("GET", "/api/public/quenza/" + n.schluessel);
  EXPECT_EQ(stand.status, 200);
  EXPECT_EQ(stand.json["zustand"], "WARTET");
  EXPECT_EQ(stand.json["werkstatt"], "Radio Müller");

  // agent calls before registration are refused
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal").status, 401);
  const std::string agent = melde(n);
  ASSERT_GE(agent.size(), 22u);
  auto zweite =
      rufe("POST", "/api/public/quenza/" + n.schluessel + "/anmelden", "", R"({"programm":{}})");
  EXPECT_EQ(zweite.status, 409);
  EXPECT_EQ(rufe("GET", "/api/public/quenza/" + n.schluessel).json["zustand"], "ANGEMELDET");
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", "falsch").status, 401);
  // Both keys belong to the same session, so this shows that a key is looked up by side and not
  // merely by session. The reverse case, an agent key on a technician path, is in the table of the
  // next test.
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", n.technikerSchluessel).status, 401)
      << "the technician's key is not an agent key";

  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/einwilligung", agent,
                 R"({"erlaubt":true,"steuern":true})")
                .status,
            204);

  // a waiting poll is answered as soon as the technician posts
  auto poll = std::async(std::launch::async, [&] {
    return rufe("GET", "/api/public/quenza/agent/signal?nach=0", agent);
  });
  // Gives the poll time to arrive and start waiting. Should the post overtake it, the message
  // would already lie in the mailbox and `nach=0` would return it too, so the checks below hold in
  // either order.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rufe("POST", "/api/werkstatt/signal", n.technikerSchluessel,
                 R"({"art":"offer","daten":{"type":"offer","sdp":"v=0"}})")
                .status,
            204);
  auto p = poll.get();
  ASSERT_EQ(p.status, 200);
  // The agent's poll calls a live session OFFEN, while the invitation and the technician's view
  // call the same session ANGEMELDET. Consent does not make the difference: a poll before any
  // consent says OFFEN as well.
  EXPECT_EQ(p.json["zustand"], "OFFEN");
  ASSERT_EQ(p.json["nachrichten"].size(), 1u);
  EXPECT_EQ(p.json["nachrichten"][0]["seq"], 1);
  EXPECT_EQ(p.json["nachrichten"][0]["daten"]["sdp"], "v=0");

  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/signal", agent,
                 R"({"art":"answer","daten":{"type":"answer","sdp":"x"}})")
                .status,
            204);
  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/signal", agent, R"({"art":"ice","daten":null})")
                .status,
            204);
  // Each direction has a mailbox with its own count. The offer was number 1 for the agent; the
  // answer is number 1 and the candidate number 2 for the technician. `nach=1` asks for what
  // follows number 1, so the candidate comes back alone, although its `daten` is null.
  auto t = rufe("GET", "/api/werkstatt/signal?nach=1", n.technikerSchluessel);
  ASSERT_EQ(t.json["nachrichten"].size(), 1u);
  EXPECT_EQ(t.json["nachrichten"][0]["seq"], 2);
  EXPECT_EQ(t.json["einwilligung"]["steuern"], true);

  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/ereignis", agent,
                 R"({"art":"verbunden","details":{"weg":"direkt"}})")
                .status,
            204);
  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/hardware", agent, R"({"bericht":{"system":{}}})")
                .status,
            204);
  auto s = rufe("GET", "/api/werkstatt/sitzung", n.technikerSchluessel);
  EXPECT_EQ(s.json["ereignisse"][0]["details"]["weg"], "direkt");
  EXPECT_EQ(s.json["programm"]["system"], "linux");
  EXPECT_EQ(s.json["iceServers"][0]["urls"][0], "stun:10.213.0.1:3478");
  EXPECT_EQ(s.json["zuletzt"], 2);  // the answer and the candidate
  EXPECT_EQ(rufe("GET", "/api/werkstatt/hardware", n.technikerSchluessel).json,
            Json::parse(R"({"system":{}})"));

  EXPECT_EQ(rufe("POST", "/api/werkstatt/beenden", n.technikerSchluessel).status, 204);
  // The agent's mailbox holds just the offer, number 1, so with `nach=1` there is no message left
  // to return and the reply is there for its state. The agent key still works after the end, which
  // is how the program learns of it; new messages are refused with 410.
  auto ende = rufe("GET", "/api/public/quenza/agent/signal?nach=1", agent);
  EXPECT_EQ(ende.json["zustand"], "BEENDET");
  EXPECT_EQ(rufe("POST", "/api/werkstatt/signal", n.technikerSchluessel, R"({"art":"neu"})").status,
            410);
}

TEST_F(DienstTest, BadInputIsRefusedAndChangesNothing) {
  starte();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // The rows run in order against one registered session, so a row must not change what the next
  // one relies on. The hardware query gets 404 because no report has been stored. The last body is
  // 5 MiB of blanks, above the 4 MiB limit; it is no valid JSON either, so its 413 shows that size
  // is judged before content.
  struct Fall {
    std::string methode, pfad, schluessel, body;
    int status;
  } faelle[] = {
      {"GET", "/api/public/quenza/" + std::string(32, 'x'), "", "", 404},
      {"GET", "/api/public/quenza/agent/signal?nach=abc", agent, "", 400},
      {"GET", "/api/public/quenza/agent/signal?nach=-1", agent, "", 400},
      {"POST", "/api/public/quenza/agent/signal", agent, R"({"art":"offer","daten":{}})", 400},
      {"POST", "/api/public/quenza/agent/signal", agent, "kein json", 400},
      {"POST", "/api/public/quenza/agent/einwilligung", agent, R"({"erlaubt":"ja"})", 400},
      {"POST", "/api/werkstatt/signal", n.technikerSchluessel, R"({"art":"answer"})", 400},
      {"POST", "/api/werkstatt/signal", agent, R"({"art":"offer"})", 401},
      {"GET", "/api/werkstatt/hardware", n.technikerSchluessel, "", 404},
      {"POST", "/api/public/quenza/agent/hardware", agent, std::string(5 * 1024 * 1024, ' '), 413},
  };
  // The body is cut to 40 characters in the failure text, since one row's body is 5 MiB long.
  for (const auto& f : faelle)
    EXPECT_EQ(rufe(f.methode, f.pfad, f.schluessel, f.body).status, f.status)
        << f.pfad << " " << f.body.substr(0, 40);
  // `zuletzt` is the number of the last message for the technician. At 0 it shows that none of the
  // agent's refused signals was stored or used up a number.
  const auto s = rufe("GET", "/api/werkstatt/sitzung", n.technikerSchluessel).json;
  EXPECT_EQ(s["zustand"], "ANGEMELDET");
  EXPECT_EQ(s["zuletzt"], 0);
}

TEST_F(DienstTest, RefusalExpiryAndEmptyPollWithInjectedClock) {
  // With `true` a wait on this clock passes at once, so a hold of 25 seconds costs the test no
  // time. Without it, as in the test with many polls, a waiter stays asleep until the test moves
  // the clock.
  basis::FalscheUhr uhr(true);
  starte(uhr, 25s);
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // nothing to say: the hold passes at once on the injected clock
  auto leer = rufe("GET", "/api/public/quenza/agent/signal?nach=0", agent);
  EXPECT_EQ(leer.json["zustand"], "OFFEN");
  EXPECT_TRUE(leer.json["nachrichten"].empty());
  EXPECT_EQ(
      rufe("POST", "/api/public/quenza/agent/einwilligung", agent, R"({"erlaubt":false})").status,
      204);
  // After a refusal the poll carries the state ABGELEHNT in place of OFFEN. It also shows that
  // `nach` may be left out.
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", agent).json["zustand"], "ABGELEHNT");

  // An expired invitation is refused with a sentence of its own: the program shows a refusal's
  // text, but a status with a state other than WARTET as "already used".
  const auto alt = dienst->Erzeuge("", "", "");
  // Two hours exceed the one hour of `gueltig`. The invitation was not taken up, so it expires,
  // but it is still known: the replies are 410 and not the 404 of an unknown key.
  uhr.Vorwaerts(2h);
  const std::string kAbgelaufen =
      "Diese Einladung ist abgelaufen. Bitte lassen Sie sich von der Werkstatt einen neuen Link "
      "schicken.";
  // Looking at the invitation and registering with it must give the same sentence, as the program
  // may meet the expiry at either step.
  for (const auto& a : {rufe("GET", "/api/public/quenza/" + alt.schluessel),
                        rufe("POST", "/api/public/quenza/" + alt.schluessel + "/anmelden", "",
                             R"({"programm":{}})")}) {
    EXPECT_EQ(a.status, 410);
    EXPECT_EQ(a.json.value("error", ""), kAbgelaufen);
  }
  // The technician's key is answered normally and gets the expiry as a state, where the customer's
  // two calls get an error text.
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", alt.technikerSchluessel).json["zustand"],
            "ABGELAUFEN");
}

TEST_F(DienstTest, HoldStaysBelowTheProgramsFortySecondPoll) {
  basis::FalscheUhr uhr(true);
  // Ten minutes lie far above `kHoechstensHalten`, so a sleep of 30 seconds or less can come from
  // the cap alone and not from the setting.
  starte(uhr, 10min);
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  auto leer = rufe("GET", "/api/public/quenza/agent/signal?nach=0", agent);
  EXPECT_EQ(leer.status, 200);
  EXPECT_TRUE(leer.json["nachrichten"].empty());
  const auto dauern = uhr.Schlafdauern();
  // Without this the loop below would pass on an empty list and prove nothing. The clock records
  // how long it was asked to sleep, so the bound is checked on the waits themselves and not on
  // elapsed time.
  ASSERT_FALSE(dauern.empty());
  for (const auto d : dauern) EXPECT_LE(d, kHoechstensHalten);
  EXPECT_LT(kHoechstensHalten, 40s);
}

TEST_F(DienstTest, BodiesWithoutLengthOrCompressedAreRefusedBeforeReading) {
  starte();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // Valid JSON far above the 4 MiB limit; the limit alone holds only for Content-Length.
  const std::string gross = R"({"bericht":{"x":")" + std::string(6 * 1024 * 1024, 'a') + "\"}}";
  const httplib::Headers h{{"Authorization", "Bearer " + agent}};
  {
    httplib::Client c("127.0.0.1", dienst->Port());
    auto r = c.Post(
        "/api/public/quenza/agent/hardware", h,
        [&](std::size_t ab, httplib::DataSink& sink) {
          // This form of `Post` takes no length, so the client sends the body chunked. `ab` is the
          // offset reached so far. The text has 6291476 bytes, which would make 96 pieces of 65536
          // and a last one of 20; `done` must follow the last piece, or the client would keep
          // asking for more.
          const std::size_t n = std::min<std::size_t>(65536, gross.size() - ab);
          sink.write(gross.data() + ab, n);
          if (ab + n == gross.size()) sink.done();
          return true;
        },
        "application/json");
    // Refused before the body is read: the client may fail to write the rest.
    if (r) {
      EXPECT_EQ(r->status, 411) << "chunked";
    }
  }
  {
    httplib::Client c("127.0.0.1", dienst->Port());
    c.set_compress(true);  // gzip: a few kB on the wire
    auto r = c.Post("/api/public/quenza/agent/hardware", h, gross, "application/json");
    // Here a reply is required, unlike in the chunked case: the compressed body is small enough to
    // be written in full before the refusal arrives. Its Content-Length is far below the limit, so
    // a check of the length alone would let through a text of 6 MiB.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << "gzip";
  }
  // No report is stored, so neither refused body got as far as the session.
  EXPECT_EQ(rufe("GET", "/api/werkstatt/hardware", n.technikerSchluessel).status, 404);
  EXPECT_EQ(
      rufe("POST", "/api/public/quenza/agent/hardware", agent, R"({"bericht":{"x":"a"}})").status,
      204)
      << "a plain body still works";
}

TEST_F(DienstTest, EndedSessionsAndExpiredInvitationsAreDroppedAfterAWhile) {
  basis::FalscheUhr uhr(true);
  starte(uhr);
  const auto beendet = dienst->Erzeuge("", "", "");
  const std::string agent = melde(beendet);
  EXPECT_EQ(rufe("POST", "/api/werkstatt/beenden", beendet.technikerSchluessel).status, 204);
  const auto laeuft = dienst->Erzeuge("", "", "");
  // Taking this one up is what keeps it alive. Left unused, it would expire after an hour like
  // `verfaellt`, and the last checks would have no running session to look at.
  const std::string agent2 = melde(laeuft);
  const auto verfaellt = dienst->Erzeuge("", "", "");
  const auto einladung = [&](const NeueEinladung& n) {
    return rufe("GET", "/api/public/quenza/" + n.schluessel).status;
  };

  // both sides still learn the end for a while
  uhr.Vorwaerts(50min);
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", agent).json["zustand"], "BEENDET");
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", beendet.technikerSchluessel).json["zustand"],
            "BEENDET");

  uhr.Vorwaerts(20min);  // the end is over an hour old; the unused invitation has just expired
  EXPECT_EQ(einladung(beendet), 404);
  // Once a session is dropped its keys are unknown, so both sides get 401 where they read BEENDET
  // twenty minutes earlier. The invitation's address, which needs no key, gives 404 instead.
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", agent).status, 401);
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", beendet.technikerSchluessel).status, 401);
  EXPECT_EQ(einladung(verfaellt), 410);

  // The clock now stands at 50 + 20 + 61 = 131 minutes. The unused invitation ran out at 60, so it
  // has been expired for 71 minutes, more than the hour of `aufbewahren`. Counted from the 410
  // just above it is 61 minutes, which is also enough.
  uhr.Vorwaerts(61min);
  EXPECT_EQ(einladung(verfaellt), 404);
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", verfaellt.technikerSchluessel).status, 401);
  // a running session is never dropped
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", laeuft.technikerSchluessel).json["zustand"],
            "ANGEMELDET");
  EXPECT_EQ(rufe("GET", "/api/public/quenza/agent/signal", agent2).json["zustand"], "OFFEN");
}

TEST_F(DienstTest, DeeplyNestedBodiesAreRefusedAndTheServiceKeepsRunning) {
  starte();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // Both texts are balanced, well-formed JSON, so it is the depth that gets them refused. A reader
  // that recursed once per bracket could run out of stack, and as the service lives in the test's
  // own process, that would end the whole run and not merely fail a check.
  const std::string listen = std::string(60000, '[') + std::string(60000, ']');
  std::string objekte;
  // within the signal's size bound, far beyond the reader's depth
  for (int i = 0; i < 15000; ++i) objekte += R"({"a":)";
  objekte += "1" + std::string(15000, '}');
  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/signal", agent,
                 R"({"art":"answer","daten":)" + listen + "}")
                .status,
            400);
  EXPECT_EQ(rufe("POST", "/api/werkstatt/signal", n.technikerSchluessel,
                 R"({"art":"offer","daten":)" + objekte + "}")
                .status,
            400);
  // A session that still answers shows that the service survived both bodies, and `zuletzt` at 0
  // that the agent's nested message was not stored.
  const auto s = rufe("GET", "/api/werkstatt/sitzung", n.technikerSchluessel);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.json["zuletzt"], 0);
}

TEST_F(DienstTest, OnlyTheWorkshopKeyCreatesAndListsInvitations) {
  starte();
  const std::string k = dienst->Schluessel();
  ASSERT_GE(k.size(), 40u) << "a fresh random key when none is set";
  const auto vorhanden = dienst->Erzeuge("", "", "");
  const std::string body = R"({"werkstatt":"Radio Müller"})";
  // The near misses matter most. A key one character short or one too long would pass a comparison
  // that stops at the shorter text, and the leading blank would pass if the header were trimmed.
  // The empty entry sends no header at all, and the technician's key is genuine but opens one
  // session, not the workshop's list.
  for (const std::string& falsch : {std::string(), std::string("falsch"), k.substr(0, k.size() - 1),
                                    k + "x", " " + k, vorhanden.technikerSchluessel}) {
    EXPECT_EQ(rufe("POST", "/api/werkstatt/einladungen", falsch, body).status, 401) << falsch;
    EXPECT_EQ(rufe("GET", "/api/werkstatt/einladungen", falsch).status, 401) << falsch;
  }
  // only the header counts: a key in the address would land in logs
  EXPECT_EQ(rufe("POST", "/api/werkstatt/einladungen?schluessel=" + k, "", body).status, 401);
  EXPECT_EQ(
      frage("POST", "/api/werkstatt/einladungen", {{"Authorization", "Basic " + k}}, body).status,
      401);
  const auto liste = rufe("GET", "/api/werkstatt/einladungen", k);
  ASSERT_EQ(liste.status, 200);
  EXPECT_EQ(liste.json["sitzungen"].size(), 1u) << "nothing was created by the refused requests";

  // a key given in the settings (from the key file) is the only one
  starte(basis::Uhr::Echt(), 2s, "aus-der-datei-0123456789");
  EXPECT_EQ(rufe("POST", "/api/werkstatt/einladungen", "aus-der-datei-0123456789", body).status,
            200);
  // `k` was the random key of the first service. The second start replaced that service, and a
  // configured key does not leave a random one valid beside it.
  EXPECT_EQ(rufe("POST", "/api/werkstatt/einladungen", k, body).status, 401);
}

TEST_F(DienstTest, CreatedInvitationIsListedAndItsSessionOpens) {
  starte();
  const std::string k = dienst->Schluessel();
  auto a = rufe("POST", "/api/werkstatt/einladungen", k,
                R"({"werkstatt":"Radio Müller","techniker":"Frau Berg","zweck":"Drucker"})");
  ASSERT_EQ(a.status, 200);
  const std::string schluessel = a.json.value("schluessel", "");
  const std::string geheimnis = a.json.value("technikerSchluessel", "");
  EXPECT_EQ(a.json["kundenLink"], dienst->Basis() + "/quenza/" + schluessel);
  // The technician's key stands behind the `#`. Browsers keep that part of an address to
  // themselves, so opening the link does not send the key to the server as part of the request.
  EXPECT_EQ(a.json["technikerLink"], dienst->Basis() + "/techniker/#" + geheimnis);
  ASSERT_EQ(rufe("POST", "/api/werkstatt/einladungen", k, R"({"werkstatt":"Zweite"})").status, 200);

  auto l = rufe("GET", "/api/werkstatt/einladungen", k).json["sitzungen"];
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["werkstatt"], "Zweite") << "newest first";
  EXPECT_EQ(l[1]["werkstatt"], "Radio Müller");
  EXPECT_EQ(l[1]["techniker"], "Frau Berg");
  EXPECT_EQ(l[1]["zweck"], "Drucker");
  EXPECT_EQ(l[1]["zustand"], "WARTET");
  EXPECT_EQ(l[1]["kundenLink"], a.json["kundenLink"]);
  EXPECT_EQ(l[1]["technikerLink"], a.json["technikerLink"]);
  EXPECT_FALSE(l[1].value("erstellt", "").empty());

  // the customer takes it up; the list follows the session to its end
  NeueEinladung n{schluessel, geheimnis, "", ""};
  const std::string agent = melde(n);
  ASSERT_EQ(rufe("POST", "/api/public/quenza/agent/einwilligung", agent,
                 R"({"erlaubt":true,"steuern":false})")
                .status,
            204);
  // The older invitation stays at index 1 although it was the last to change: the list is ordered
  // by creation, not by activity.
  l = rufe("GET", "/api/werkstatt/einladungen", k).json["sitzungen"];
  EXPECT_EQ(l[1]["zustand"], "ANGEMELDET");
  EXPECT_EQ(l[1]["einwilligung"]["erlaubt"], true);
  // the technician link from the list opens the session
  const std::string link = l[1].value("technikerLink", "");
  // Cuts the key out of the link, the `+ 1` stepping over the `#` itself. It has to work as a
  // bearer key just as it stands.
  auto s = rufe("GET", "/api/werkstatt/sitzung", link.substr(link.find('#') + 1));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.json["werkstatt"], "Radio Müller");
  EXPECT_EQ(s.json["zustand"], "ANGEMELDET");
  EXPECT_EQ(rufe("POST", "/api/werkstatt/beenden", geheimnis).status, 204);
  l = rufe("GET", "/api/werkstatt/einladungen", k).json["sitzungen"];
  EXPECT_EQ(l[1]["zustand"], "BEENDET");
  EXPECT_EQ(l[1]["grund"], "Die Werkstatt hat die Sitzung beendet.");
}

TEST_F(DienstTest, RequestsFromOtherSitesAreRefused) {
  starte(basis::Uhr::Echt(), 0s);  // the mailbox is read below without waiting
  const std::string k = dienst->Schluessel();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // An origin is scheme, host and port together, so this one is the service's own, while
  // `localhost` with the same port is a different one even though it leads to the same server.
  const std::string eigen = "http://127.0.0.1:" + std::to_string(dienst->Port());
  const std::string body = R"({"werkstatt":"Fremd"})";
  const std::string signal = R"({"art":"neu","daten":null})";
  const httplib::Headers werkstatt{{"Authorization", "Bearer " + k}};
  const httplib::Headers techniker{{"Authorization", "Bearer " + n.technikerSchluessel}};
  // Takes the headers by value and returns the changed copy, so the two base sets stay as they are
  // and can be used in many rows.
  const auto mit = [](httplib::Headers h, const std::string& name, const std::string& wert) {
    h.emplace(name, wert);
    return h;
  };
  // Every row carries the right key for its path, so a refusal can only stem from the headers or
  // the content type. 403 answers a foreign or opaque origin and a fetch from another site. 415
  // answers the three content types a page may post elsewhere without a preflight: form, plain
  // text and multipart. The last two rows show that the page's own calls pass, also with a charset
  // behind the type.
  struct Fall {
    std::string was, methode, pfad;
    httplib::Headers kopf;
    std::string body, typ;
    int status;
  } faelle[] = {
      {"other origin", "POST", "/api/werkstatt/einladungen",
       mit(werkstatt, "Origin", "http://boese.example"), body, "application/json", 403},
      {"opaque origin", "POST", "/api/werkstatt/einladungen", mit(werkstatt, "Origin", "null"),
       body, "application/json", 403},
      {"same server, other name", "POST", "/api/werkstatt/einladungen",
       mit(werkstatt, "Origin", "http://localhost:" + std::to_string(dienst->Port())), body,
       "application/json", 403},
      {"cross-site fetch", "POST", "/api/werkstatt/einladungen",
       mit(werkstatt, "Sec-Fetch-Site", "cross-site"), body, "application/json", 403},
      {"same-site fetch", "POST", "/api/werkstatt/einladungen",
       mit(werkstatt, "Sec-Fetch-Site", "same-site"), body, "application/json", 403},
      {"reading the list", "GET", "/api/werkstatt/einladungen",
       mit(werkstatt, "Origin", "http://boese.example"), "", "", 403},
      {"form post", "POST", "/api/werkstatt/einladungen", werkstatt, "werkstatt=Fremd",
       "application/x-www-form-urlencoded", 415},
      {"text post", "POST", "/api/werkstatt/einladungen", werkstatt, body, "text/plain", 415},
      {"multipart post", "POST", "/api/werkstatt/einladungen", werkstatt, body,
       "multipart/form-data; boundary=x", 415},
      {"technician's mailbox", "POST", "/api/werkstatt/signal",
       mit(techniker, "Origin", "http://boese.example"), signal, "application/json", 403},
      {"technician's mailbox as text", "POST", "/api/werkstatt/signal", techniker, signal,
       "text/plain", 415},
      {"ending from elsewhere", "POST", "/api/werkstatt/beenden",
       mit(techniker, "Sec-Fetch-Site", "cross-site"), "", "application/json", 403},
      // the page itself, as Chromium sends it
      {"own page", "POST", "/api/werkstatt/einladungen",
       mit(mit(werkstatt, "Origin", eigen), "Sec-Fetch-Site", "same-origin"), body,
       "application/json; charset=utf-8", 200},
      {"own page reads", "GET", "/api/werkstatt/einladungen",
       mit(werkstatt, "Sec-Fetch-Site", "same-origin"), "", "", 200},
  };
  // Just one row, the page's own POST, creates an invitation. With the one from `Erzeuge` that
  // makes two, the number the list must show afterwards.
  for (const auto& f : faelle)
    EXPECT_EQ(frage(f.methode, f.pfad, f.kopf, f.body, f.typ).status, f.status) << f.was;

  // a preflight gets no permission
  auto vorab = frage("OPTIONS", "/api/werkstatt/einladungen",
                     {{"Origin", "http://boese.example"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization,content-type"}});
  // A browser sends the real request only if the preflight's reply allows it. An error status
  // without any `Access-Control-` header therefore stops a page elsewhere before the key-bearing
  // call is made.
  EXPECT_GE(vorab.status, 400);
  for (const auto& [name, wert] : vorab.kopf)
    EXPECT_FALSE(name.starts_with("Access-Control-")) << name << ": " << wert;

  // nothing refused took effect
  EXPECT_EQ(rufe("GET", "/api/werkstatt/einladungen", k).json["sitzungen"].size(), 2u);
  const auto post = rufe("GET", "/api/public/quenza/agent/signal?nach=0", agent).json;
  EXPECT_EQ(post["zustand"], "OFFEN");
  // An empty mailbox means that neither refused signal was stored, and OFFEN above that the
  // refused call to end the session had no effect.
  EXPECT_TRUE(post["nachrichten"].empty());
  // the customer's program is no browser page: its calls are untouched
  EXPECT_EQ(frage("GET", "/api/public/quenza/agent/signal?nach=0",
                  {{"Authorization", "Bearer " + agent}, {"Origin", "http://boese.example"}})
                .status,
            200);
}

// A socket of our own, for clients that misbehave below HTTP.
int verbinde(int port) {
  // The caller owns the descriptor and must close it. Nothing is sent here, so the caller decides
  // byte by byte what the service sees and when.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

TEST_F(DienstTest, OnlyItsOwnHostNamesReachTheService) {
  starte();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string port = std::to_string(dienst->Port());
  struct Fall {
    std::string host;
    int status;
  };
  // The name must match as a whole and without regard to case: `127.0.0.1.nip.io` begins with the
  // right address and is still refused. The port may be any number, so 9 passes, but it has to be
  // a number, so `x` does not. An empty Host is refused too.
  for (const auto& f : std::vector<Fall>{{"127.0.0.1:" + port, 200},
                                         {"localhost:" + port, 200},
                                         {"LOCALHOST:" + port, 200},
                                         {"[::1]:" + port, 200},
                                         {"rebound.example:" + port, 421},
                                         {"127.0.0.1.nip.io:" + port, 421},
                                         {"127.0.0.1:9", 200},  // a relay's port
                                         {"127.0.0.1:x", 421},
                                         {"", 421}}) {
    httplib::Client c("127.0.0.1", dienst->Port());
    httplib::Request req;
    req.method = "GET";
    req.path = "/api/public/quenza/" + n.schluessel;
    req.headers = {{"Host", f.host}};
    auto r = c.send(req);
    ASSERT_TRUE(r) << f.host;
    EXPECT_EQ(r->status, f.status) << f.host;
  }
  // the workshop's own pages too: a rebound name gets neither the list nor the page
  httplib::Client c("127.0.0.1", dienst->Port());
  auto r = c.Get(
      "/api/werkstatt/einladungen",
      {{"Host", "rebound.example:" + port}, {"Authorization", "Bearer " + dienst->Schluessel()}});
  ASSERT_TRUE(r);
  // The right workshop key does not help: the host is refused with 421 even for a call that would
  // otherwise succeed.
  EXPECT_EQ(r->status, 421);
  EXPECT_EQ(Json::parse(r->body).value("error", ""),
            "Diese Adresse gehört nicht zu diesem Dienst.");
}

TEST_F(DienstTest, ABrowserGetsTheInvitationPageTheProgramItsJson) {
  basis::FalscheUhr uhr(true);
  // The process id keeps test runs at the same time from writing into, or removing, each other's
  // folder.
  const auto ordner =
      std::filesystem::path(::testing::TempDir()) / ("pakete-" + std::to_string(::getpid()));
  std::filesystem::create_directories(ordner);
  std::ofstream(ordner / "quenza_0.9.0_amd64.deb") << "alt";
  std::ofstream(ordner / "quenza_1.0.0_amd64.deb") << "!<arch>\ndebian";
  std::ofstream(ordner / "notizen.txt") << "nicht anbieten";
  // All files are written within moments of each other. Setting the old package back by an hour
  // makes 1.0.0 the newest by time as well as by its number.
  std::filesystem::last_write_time(ordner / "quenza_0.9.0_amd64.deb",
                                   std::filesystem::file_time_type::clock::now() - 1h);
  Einstellungen e;
  e.pakete = ordner.string();
  starte(uhr, 2s, "", e);
  const auto alt = dienst->Erzeuge("", "", "");
  // `alt` is created before this step and the other invitations after it, so `alt` alone has
  // expired when the pages are fetched.
  uhr.Vorwaerts(2h);
  const auto frisch = dienst->Erzeuge("Radio <Müller>", "Frau Berg", "Drucker");
  const auto verwendet = dienst->Erzeuge("", "", "");
  melde(verwendet);
  const auto neu = dienst->Erzeuge("", "", "");
  const httplib::Headers browser{{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  const httplib::Headers programm{{"Accept", "application/json"}};

  struct Fall {
    std::string pfad;
    httplib::Headers kopf;
    int status;
    std::string typ, enthaelt;
  };
  const std::string kurz = "/quenza/", lang = "/api/public/quenza/";
  const std::string fremd(32, 'x');
  // Both addresses serve both readers; the Accept header decides between page and JSON, while the
  // path plays no part. The status is the same for either reader of an expired or unknown
  // invitation. The workshop's name must arrive escaped, so its angle brackets show up as `&lt;`
  // and `&gt;`.
  for (const auto& f : std::vector<Fall>{
           {kurz + frisch.schluessel, browser, 200, "text/html", "Programm öffnen"},
           {lang + frisch.schluessel, browser, 200, "text/html", "Radio &lt;Müller&gt;"},
           {lang + frisch.schluessel, programm, 200, "application/json", R"("zustand":"WARTET")"},
           {kurz + frisch.schluessel, programm, 200, "application/json", R"("zustand":"WARTET")"},
           {kurz + verwendet.schluessel, browser, 200, "text/html",
            "Diese Einladung wurde schon verwendet."},
           {lang + verwendet.schluessel, programm, 200, "application/json", "ANGEMELDET"},
           {kurz + alt.schluessel, browser, 410, "text/html", "Diese Einladung ist abgelaufen."},
           {lang + alt.schluessel, programm, 410, "application/json", "abgelaufen"},
           {kurz + fremd, browser, 404, "text/html", "Diese Einladung gibt es nicht."},
           {lang + fremd, programm, 404, "application/json", "gibt es nicht"},
       }) {
    httplib::Client c("127.0.0.1", dienst->Port());
    auto r = c.Get(f.pfad, f.kopf);
    ASSERT_TRUE(r) << f.pfad;
    EXPECT_EQ(r->status, f.status) << f.pfad;
    EXPECT_TRUE(r->get_header_value("Content-Type").starts_with(f.typ)) << f.pfad;
    EXPECT_NE(r->body.find(f.enthaelt), std::string::npos) << f.pfad << "\n" << r->body;
    if (f.typ == "text/html") {
      // The page shows text that comes from outside, such as the workshop's name. A policy that
      // starts from `'none'` and a page without scripts mean that markup slipping through would
      // have nothing to run.
      EXPECT_TRUE(r->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
      EXPECT_EQ(r->body.find("<script"), std::string::npos);
    }
  }

  // The newest package of the folder is offered, and only that file is served.
  httplib::Client c("127.0.0.1", dienst->Port());
  auto r = c.Get(kurz + neu.schluessel, browser);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"(href="/pakete/quenza_1.0.0_amd64.deb")"), std::string::npos);
  EXPECT_NE(r->body.find("sudo apt install ./quenza_1.0.0_amd64.deb"), std::string::npos);
  auto deb = c.Get("/pakete/quenza_1.0.0_amd64.deb");
  ASSERT_TRUE(deb);
  EXPECT_EQ(deb->status, 200);
  EXPECT_EQ(deb->body, "!<arch>\ndebian");
  EXPECT_EQ(deb->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
  // None of these is the offered file: an older package, another file from the same folder, an
  // encoded step out of the folder, and an empty name. They all get 404, as if they did not exist.
  for (const char* anderes : {"/pakete/quenza_0.9.0_amd64.deb", "/pakete/notizen.txt",
                              "/pakete/..%2Fdienst_test", "/pakete/"})
    EXPECT_EQ(c.Get(anderes)->status, 404) << anderes;
  std::filesystem::remove_all(ordner);
}

TEST_F(DienstTest, ManyPollsOfOneSessionLeaveTheServiceFree) {
  basis::FalscheUhr uhr;  // polls hold until the test moves the clock
  starte(uhr, 25s);
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  std::vector<std::thread> polls;
  std::atomic<int> fertig{0};
  for (int i = 0; i < 40; ++i)
    polls.emplace_back([&] {
      httplib::Client c("127.0.0.1", dienst->Port());
      auto r =
          c.Get("/api/public/quenza/agent/signal?nach=0", {{"Authorization", "Bearer " + agent}});
      if (r && r->status == 200) ++fertig;
    });
  // Waits until two polls are asleep on the clock. From here on they stay held, as this clock
  // moves only when the test moves it, so the request below really does meet a service with held
  // polls.
  uhr.WarteAufSchlaefer(kHoechstensAbfragen);
  // Every other request is answered at once, not after the polls' hold.
  httplib::Client c("127.0.0.1", dienst->Port());
  // Real time, unlike the polls' hold. If the polls took up all workers, this request would wait
  // for good on the standing clock; the limit turns that into a failed check.
  c.set_read_timeout(10s);
  auto r = c.Get("/api/public/quenza/" + n.schluessel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  while (fertig < 40 - static_cast<int>(kHoechstensAbfragen)) std::this_thread::yield();
  // By now 40 - 2 = 38 polls have been answered although the clock has not moved, so they were
  // pushed out and not timed out. No more than the two permitted ones can still be asleep.
  EXPECT_LE(uhr.Schlaefer(), kHoechstensAbfragen);
  // 30 seconds exceed the hold of 25, so the remaining two polls end with an empty reply and the
  // threads can be joined.
  uhr.Vorwaerts(30s);
  for (auto& t : polls) t.join();
  EXPECT_EQ(fertig, 40) << "the pushed-out polls are answered, with nothing new";
}

TEST_F(DienstTest, HeadersThatComeTooSlowlyAreCut) {
  Einstellungen e;
  e.fristen.kopf = std::chrono::milliseconds(300);
  starte(basis::Uhr::Echt(), 2s, "", e);
  std::vector<int> langsam;
  for (int i = 0; i < 40; ++i) {
    langsam.push_back(verbinde(dienst->Port()));
    // The blank line that would end the headers is missing, so the service has to go on waiting
    // for more on each of the 40 connections. `MSG_NOSIGNAL` makes a write to a closed connection
    // return an error instead of ending the process with SIGPIPE.
    const std::string anfang = "GET /techniker/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_GT(::send(langsam.back(), anfang.data(), anfang.size(), MSG_NOSIGNAL), 0);
  }
  // One header byte now and then, each well within the read time-out of a single read.
  std::atomic<bool> halt{false};
  std::atomic<int> offen{40};
  std::thread tropfen([&] {
    std::vector<bool> zu(langsam.size(), false);
    // At most 100 rounds of 50 ms, about five seconds, so the thread ends even if the service
    // closes nothing. A byte every 50 ms would satisfy a time-out on single reads for good; only a
    // bound on the headers as a whole, here 300 ms, cuts such a connection after roughly six
    // bytes.
    for (int runde = 0; runde < 100 && !halt && offen > 0; ++runde) {
      for (std::size_t i = 0; i < langsam.size(); ++i) {
        if (zu[i]) continue;
        char puffer[4096];
        const auto k = ::recv(langsam[i], puffer, sizeof puffer, MSG_DONTWAIT);
        // A return of 0 means that the service has closed the connection, and EAGAIN that it is
        // open with nothing to read. Any other error, or a failed send, counts as closed as well.
        if (k == 0 || (k < 0 && errno != EAGAIN) || ::send(langsam[i], "X", 1, MSG_NOSIGNAL) < 0) {
          zu[i] = true;
          --offen;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  httplib::Client c("127.0.0.1", dienst->Port());
  // Three seconds are less than the slow thread may run, so an answer cannot come merely because
  // the slow connections have given up.
  c.set_read_timeout(3s);
  auto r = c.Get("/api/public/quenza/" + std::string(32, 'x'));
  ASSERT_TRUE(r) << "another request waited for the slow ones";
  EXPECT_EQ(r->status, 404);
  tropfen.join();
  halt = true;
  EXPECT_EQ(offen, 0) << "the service closed every slow connection";
  for (int s : langsam) ::close(s);
  // A whole request that is merely slow in its body is not cut by the header bound.
  const int s = verbinde(dienst->Port());
  const std::string kopf =
      "POST /api/public/quenza/" + std::string(32, 'y') +
      "/anmelden HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(dienst->Port()) +
      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
  ::send(s, kopf.data(), kopf.size(), MSG_NOSIGNAL);
  // Longer than the 300 ms allowed for the headers. These are complete already, so the wait falls
  // into the body, where that bound no longer applies.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::send(s, "{}", 2, MSG_NOSIGNAL);
  std::string antwort(64, '\0');
  const auto k = ::recv(s, antwort.data(), antwort.size(), 0);
  ASSERT_GT(k, 12);
  // `HTTP/1.1 400` is exactly 12 characters, 8 for the version, a blank and 3 for the status. A
  // connection cut early would have failed the check on `k` before this.
  EXPECT_EQ(antwort.substr(0, 12), "HTTP/1.1 400") << "read whole, refused for its content";
  ::close(s);
}

TEST_F(DienstTest, MailboxesAndEventsHaveABound) {
  starte();
  const auto n = dienst->Erzeuge("", "", "");
  const std::string agent = melde(n);
  // `groesse` counts the characters of the candidate alone; the JSON around it adds a little more.
  // The sizes used below therefore keep clear of the 64 KiB bound on either side: 60 KiB passes
  // and 100 KiB does not.
  const auto signal = [](std::size_t groesse) {
    return Json{{"art", "ice"}, {"daten", {{"candidate", std::string(groesse, 'c')}}}}.dump();
  };
  EXPECT_EQ(rufe("POST", "/api/werkstatt/signal", n.technikerSchluessel, signal(100 * 1024)).status,
            413);
  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/signal", agent, signal(100 * 1024)).status, 413);
  // Far too large: read to its end without being kept, and refused so that the client sees it.
  const auto riesig = rufe("POST", "/api/public/quenza/agent/signal", agent, signal(4000000));
  // The body is just over 4000000 bytes and so still under the service's general limit of 4 MiB;
  // it is the smaller bound for a signal that refuses it. A status of 0 here would mean that the
  // connection broke before the client could read the reason.
  EXPECT_EQ(riesig.status, 413);
  EXPECT_EQ(riesig.json.value("error", ""), "Die Anfrage ist zu groß.");
  // Filled to the bound, a mailbox refuses more and keeps what it has.
  int angenommen = 0;
  for (int i = 0; i < 100; ++i) {
    const int st = rufe("POST", "/api/public/quenza/agent/signal", agent, signal(60 * 1024)).status;
    if (st == 204) ++angenommen;
    if (st != 204) {
      // Two refusals are told apart: 413 says that one message is too large, 429 that the message
      // would be fine but the mailbox has no room left.
      EXPECT_EQ(st, 429);
      break;
    }
  }
  // 2097152 / 61480 gives 34. The 40 stands for the JSON around the text and need not be exact:
  // with anything from 0 to 240 bytes of it per message the result is still 34.
  EXPECT_EQ(angenommen, static_cast<int>(kPostfachGroesse / (60 * 1024 + 40)));
  EXPECT_EQ(
      rufe("GET", "/api/werkstatt/signal?nach=0", n.technikerSchluessel).json["nachrichten"].size(),
      static_cast<std::size_t>(angenommen));
  // the other direction is a mailbox of its own
  EXPECT_EQ(rufe("POST", "/api/werkstatt/signal", n.technikerSchluessel, signal(100)).status, 204);

  const auto ereignis = [](std::size_t groesse) {
    return Json{{"art", "x"}, {"details", std::string(groesse, 'd')}}.dump();
  };
  // 20000 characters exceed `kEreignisGroesse`, which is 16384, so a single event is refused with
  // 413. The 15000 used in the loop stay below it.
  EXPECT_EQ(rufe("POST", "/api/public/quenza/agent/ereignis", agent, ereignis(20000)).status, 413);
  int ereignisse = 0;
  for (int i = 0; i < 200; ++i) {
    const int st = rufe("POST", "/api/public/quenza/agent/ereignis", agent, ereignis(15000)).status;
    if (st != 204) {
      EXPECT_EQ(st, 429);
      break;
    }
    ++ereignisse;
  }
  // With 15000 characters each, no more than 69 events fit into the 1 MiB of `kEreignisseGroesse`,
  // so the 200 attempts are sure to reach it. That is far from the 10000 of
  // `kHoechstensEreignisse`, so it is the size and not the number that ends the loop.
  EXPECT_GT(ereignisse, 0);
  EXPECT_LT(ereignisse, 200);
  // Every accepted event is still listed: a full store refuses new events and does not push out
  // old ones.
  EXPECT_EQ(rufe("GET", "/api/werkstatt/sitzung", n.technikerSchluessel).json["ereignisse"].size(),
            static_cast<std::size_t>(ereignisse));
}

}  // namespace
}  // namespace quenza::werkstatt
