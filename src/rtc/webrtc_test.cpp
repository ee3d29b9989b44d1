// The facade against a second, raw libwebrtc peer that plays the technician. Each test runs in
// a network namespace of its own (netns.sh), so nothing leaves this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <net/dcsctp/public/dcsctp_options.h>
#include <sys/socket.h>

#include "basis/protokoll.h"
#include "datei/datei.h"
#include "rtc/techniker.h"
#include "rtc/webrtc.h"

namespace quenza::rtc {
namespace {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;
using test::Empfangen;

double ms(Uhr::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What the session would do with the events, recorded in arrival order.
struct Sitzung {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Zustand> zustaende;
  std::vector<Uhr::time_point> zustandZeiten;
  std::vector<Kandidat> kandidaten;
  bool kandidatenEnde = false;
  std::vector<std::shared_ptr<Kanal>> kanaele;
  std::map<std::string, std::vector<Empfangen>> nachrichten;
  std::map<std::string, int> offen, wenig, zu;
  int fremde = 0;  // channels with other labels, closed unseen
  std::function<void(Kanal&, const std::string&)> beiNachricht;  // optional
  std::function<void(Zustand)> beiZustand;                       // optional

  template <class P>
  bool warte(P p, std::chrono::milliseconds frist = 10s) {
    std::unique_lock l(m);
    return cv.wait_for(l, frist, p);
  }
  bool warteAufZustand(Zustand z, std::chrono::milliseconds frist = 10s) {
    return warte(
        [&] { return std::find(zustaende.begin(), zustaende.end(), z) != zustaende.end(); }, frist);
  }
  std::shared_ptr<Kanal> kanal(const std::string& label) {
    std::lock_guard l(m);
    for (auto& k : kanaele)
      if (k->Label() == label) return k;
    return nullptr;
  }
};

struct Paarung {
  // Declared in this order so that the handlers' targets outlive the facade's tasks.
  Sitzung s;
  test::Techniker t;
  std::unique_ptr<Fabrik> fabrik;
  std::shared_ptr<Verbindung> v;
  Uhr::duration verbindungsZeit{};

  ~Paarung() {
    t.Taue();
    if (v) v->Schliesse();
    std::vector<std::shared_ptr<Kanal>> kanaele;
    {
      std::lock_guard l(s.m);
      kanaele.swap(s.kanaele);
    }
    kanaele.clear();  // joins each channel's task
    v.reset();        // and the connection's
  }

  explicit Paarung(IceZeiten zeiten = {}) {
    auto f = WebrtcFabrik();
    if (!f) throw std::runtime_error(f.fehler());
    fabrik = std::move(*f);
    auto neu = fabrik->Neu(Konfiguration{{}, zeiten});
    if (!neu) throw std::runtime_error(neu.fehler());
    v = *neu;
    v->Beobachte(VerbindungsHandler{
        .kandidat =
            [this](const Kandidat& k) {
              t.FuegeHinzu(k);  // the session posts it to the mailbox; the page adds it
              std::lock_guard l(s.m);
              s.kandidaten.push_back(k);
            },
        .kandidatenEnde =
            [this] {
              std::lock_guard l(s.m);
              s.kandidatenEnde = true;
              s.cv.notify_all();
            },
        .zustand =
            [this](Zustand z) {
              {
                std::lock_guard l(s.m);
                s.zustaende.push_back(z);
                s.zustandZeiten.push_back(Uhr::now());
                s.cv.notify_all();
              }
              if (s.beiZustand) s.beiZustand(z);
            },
        .kanal = [this](std::shared_ptr<Kanal> k) { binde(std::move(k)); },
    });
  }

  void binde(std::shared_ptr<Kanal> k) {
    Kanal* roh = k.get();
    std::string label = k->Label();
    if (label != "steuer" && label != "eingabe" && label != "bild" && label != "datei") {
      k->Schliesse();
      std::lock_guard l(s.m);
      ++s.fremde;
      s.cv.notify_all();
      return;
    }
    {
      // Listed before its handlers are in place: "open" may come at once, on another thread.
      std::lock_guard l(s.m);
      s.kanaele.push_back(k);
    }
    k->Beobachte(KanalHandler{
        .offen =
            [this, label] {
              std::lock_guard l(s.m);
              ++s.offen[label];
              s.cv.notify_all();
            },
        .nachricht =
            [this, roh, label](std::string d, bool bin) {
              if (s.beiNachricht) s.beiNachricht(*roh, d);
              std::lock_guard l(s.m);
              s.nachrichten[label].push_back({std::move(d), bin});
              s.cv.notify_all();
            },
        .wenig =
            [this, label] {
              std::lock_guard l(s.m);
              ++s.wenig[label];
              s.cv.notify_all();
            },
        .zu =
            [this, label] {
              std::lock_guard l(s.m);
              ++s.zu[label];
              s.cv.notify_all();
            },
    });
  }

  // The technician offers; we answer as the session does; candidates trickle both ways.
  // `aendere` rewrites the offer on its way, as another peer would have written it.
  void verbinde(const std::function<std::string(std::string)>& aendere = {}) {
    auto angebot = t.Angebot();
    if (aendere) angebot.sdp = aendere(angebot.sdp);
    auto start = Uhr::now();
    ASSERT_TRUE(v->SetzeEntfernt(angebot));
    auto antwort = v->ErzeugeAntwort();
    ASSERT_TRUE(antwort) << antwort.fehler();
    ASSERT_TRUE(v->SetzeLokal(*antwort));
    auto lokal = v->Lokal();
    ASSERT_TRUE(lokal);
    EXPECT_EQ(lokal->typ, "answer");
    ASSERT_EQ(t.SetzeAntwort(*lokal), "");
    ASSERT_TRUE(s.warte([&] {
      // The technician's candidates reach us through the mailbox.
      s.m.unlock();
      for (const auto& k : t.NimmKandidaten()) EXPECT_TRUE(v->FuegeHinzu(k));
      s.m.lock();
      return std::find(s.zustaende.begin(), s.zustaende.end(), Zustand::Verbunden) !=
             s.zustaende.end();
    }));
    verbindungsZeit = Uhr::now() - start;
    ASSERT_TRUE(s.warte([&] { return s.offen.size() == 4; }));
  }
};

TEST(RtcWebrtc, VerbindetBindetKanaeleUndTraegtNachrichtenInReihenfolge) {
  Paarung p;
  p.verbinde();
  std::printf("Messung: verbunden %.1f ms nach dem Angebot\n", ms(p.verbindungsZeit));

  {
    std::lock_guard l(p.s.m);
    std::vector<std::string> labels;
    for (auto& k : p.s.kanaele) labels.push_back(k->Label());
    EXPECT_EQ(labels, (std::vector<std::string>{"steuer", "eingabe", "bild", "datei"}));
    EXPECT_EQ(p.s.zustaende.front(), Zustand::Verbindet);
    // Our candidates in the standard form.
    ASSERT_FALSE(p.s.kandidaten.empty());
    for (const auto& k : p.s.kandidaten) {
      EXPECT_EQ(k.candidate.rfind("candidate:", 0), 0u) << k.candidate;
      EXPECT_EQ(k.sdpMid, "0");
      EXPECT_EQ(k.sdpMLineIndex, 0);
      EXPECT_TRUE(k.usernameFragment && !k.usernameFragment->empty());
    }
  }
  EXPECT_TRUE(p.s.warte([&] { return p.s.kandidatenEnde; }));
  EXPECT_EQ(p.v->Stand(), Zustand::Verbunden);
  EXPECT_NE(p.v->Lokal()->sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_EQ(p.v->Entfernt()->typ, "offer");

  auto paar = p.v->GewaehltesPaar();
  ASSERT_TRUE(paar) << paar.fehler();
  for (const auto& typ : {paar->lokal, paar->entfernt})
    EXPECT_TRUE(typ == "host" || typ == "prflx" || typ == "srflx") << typ;
  EXPECT_FALSE(paar->Relais());
  std::printf("Messung: gewähltes Paar %s/%s\n", paar->lokal.c_str(), paar->entfernt.c_str());

  // Text and binary, interleaved on two channels, both ways, in order; then the largest
  // message the stack takes. 1 MiB is past it: refused, and the channel stays open.
  auto steuer = p.s.kanal("steuer");
  auto datei = p.s.kanal("datei");
  EXPECT_EQ(steuer->Bereitschaft(), KanalZustand::Offen);
  const int n = 300;
  EXPECT_EQ(datei->Sende(std::string(1 << 20, 'x'), true).fehler(),
            "Die Nachricht ist zu groß für den Kanal.");
  EXPECT_EQ(datei->Bereitschaft(), KanalZustand::Offen);
  std::string gross(kNachrichtGrenze, '\0');
  for (std::size_t i = 0; i < gross.size(); ++i) gross[i] = static_cast<char>(i * 7 + i / 251);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(p.t.Sende("steuer", "t" + std::to_string(i), false));
    ASSERT_TRUE(p.t.Sende("datei", "b" + std::to_string(i), true));
    ASSERT_TRUE(steuer->SendeText("T" + std::to_string(i)));
    ASSERT_TRUE(datei->Sende("B" + std::to_string(i), true));
  }
  ASSERT_TRUE(p.t.Sende("datei", gross, true));
  ASSERT_TRUE(datei->Sende(gross, true));
  ASSERT_TRUE(p.s.warte([&] { return p.s.nachrichten["datei"].size() == n + 1; }, 20s));
  ASSERT_TRUE(p.t.WarteAufBytes("datei", gross.size(), 20s));
  ASSERT_TRUE(p.s.warte([&] { return p.s.nachrichten["steuer"].size() == n; }));
  {
    std::lock_guard l(p.s.m);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(p.s.nachrichten["steuer"][i].daten, "t" + std::to_string(i));
      EXPECT_FALSE(p.s.nachrichten["steuer"][i].binaer);
      EXPECT_EQ(p.s.nachrichten["datei"][i].daten, "b" + std::to_string(i));
      EXPECT_TRUE(p.s.nachrichten["datei"][i].binaer);
    }
    EXPECT_TRUE(p.s.nachrichten["datei"][n].daten == gross);
  }
  auto beimTechniker = [&](const std::string& label) {
    for (int i = 0; i < 100 && p.t.Nachrichten(label).size() < std::size_t(n); ++i)
      std::this_thread::sleep_for(20ms);
    return p.t.Nachrichten(label);
  };
  auto ts = beimTechniker("steuer");
  auto td = beimTechniker("datei");
  ASSERT_EQ(ts.size(), std::size_t(n));
  ASSERT_EQ(td.size(), std::size_t(n) + 1);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(ts[i].daten, "T" + std::to_string(i));
    EXPECT_FALSE(ts[i].binaer);
    EXPECT_EQ(td[i].daten, "B" + std::to_string(i));
    EXPECT_TRUE(td[i].binaer);
  }
  EXPECT_TRUE(td[n].daten == gross);
}

TEST(RtcWebrtc, PufferUntergrenzeUndVollerSendepuffer) {
  Paarung p;
  p.verbinde();
  auto bild = p.s.kanal("bild");
  bild->SetzeUntergrenze(256 * 1024);
  EXPECT_EQ(bild->Untergrenze(), 256u * 1024);

  // Throughput to the peer: 32 MiB in 64 KiB frames, kept under 4 MiB queued as the file sender
  // does.
  const std::string rahmen(65541, 'x');
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const std::uint64_t gesamt = 4ull << 20;  // measured in the release build only
#else
  const std::uint64_t gesamt = 32ull << 20;
#endif
  auto start = Uhr::now();
  std::uint64_t gesendet = 0;
  std::uint64_t spitze = 0;
  while (gesendet < gesamt) {
    if (bild->Gepuffert() > 4u << 20) {
      p.s.warte([&] { return bild->Gepuffert() <= 4u << 20; }, 50ms);
      continue;
    }
    ASSERT_TRUE(bild->Sende(rahmen, true));
    gesendet += rahmen.size();
    spitze = std::max(spitze, bild->Gepuffert());
  }
  ASSERT_TRUE(p.t.WarteAufBytes("bild", gesendet, 60s));
  auto dauer = Uhr::now() - start;
  std::printf("Messung: %.1f MiB in %.0f ms = %.1f MB/s zum Techniker (Puffer bis %.1f MiB)\n",
              gesendet / 1048576.0, ms(dauer), gesendet / 1e3 / ms(dauer), spitze / 1048576.0);
  EXPECT_TRUE(p.s.warte([&] { return bild->Gepuffert() == 0; }));
  {
    std::lock_guard l(p.s.m);
    if (spitze > 256 * 1024) {
      EXPECT_GE(p.s.wenig["bild"], 1);
    }
  }

  // With the technician's network stopped nothing drains: the queue fills to its limit and a
  // send past it is refused while the channel stays open; once it drains, low water is reported.
  int wenigVorher;
  {
    std::lock_guard l(p.s.m);
    wenigVorher = p.s.wenig["bild"];
  }
  p.t.Friere();
  std::uint64_t vorher = p.t.Bytes("bild");
  std::uint64_t nachgeschoben = 0;
  bool abgelehnt = false;
  for (int i = 0; i < 400 && !abgelehnt; ++i) {
    auto e = bild->Sende(rahmen, true);
    if (!e) {
      abgelehnt = true;
      EXPECT_EQ(e.fehler(), "Der Sendepuffer des Kanals ist voll.");
    } else {
      nachgeschoben += rahmen.size();
    }
  }
  EXPECT_TRUE(abgelehnt);
  EXPECT_GT(bild->Gepuffert(), kSendepufferGrenze - rahmen.size());
  EXPECT_LE(bild->Gepuffert(), kSendepufferGrenze);
  EXPECT_EQ(bild->Bereitschaft(), KanalZustand::Offen);
  p.t.Taue();
  EXPECT_TRUE(p.s.warte([&] { return p.s.wenig["bild"] > wenigVorher; }, 240s));
  ASSERT_TRUE(p.t.WarteAufBytes("bild", vorher + nachgeschoben, 240s));  // slow under TSan
  EXPECT_EQ(p.t.Bytes("bild"), vorher + nachgeschoben);  // nothing lost, nothing extra
  EXPECT_EQ(bild->Bereitschaft(), KanalZustand::Offen);
}

TEST(RtcWebrtc, SchliessenAusDemHandlerUndLetzteReferenzDort) {
  Paarung p;
  // "ende" on steuer: the session closes the connection from inside the message handler and
  // lets go of it there.
  std::atomic<bool> geschlossen{false};
  p.s.beiNachricht = [&](Kanal&, const std::string& d) {
    if (d != "ende") return;
    auto v = std::move(p.v);
    v->Schliesse();
    v->Schliesse();  // twice is harmless
    EXPECT_EQ(v->Stand(), Zustand::Geschlossen);
    {
      std::lock_guard l(p.s.m);
      p.s.kanaele.clear();
    }
    v.reset();
    geschlossen = true;
    p.s.cv.notify_all();
  };
  p.verbinde();
  auto eingabe = p.s.kanal("eingabe");
  ASSERT_TRUE(p.t.Sende("steuer", "ende", false));
  ASSERT_TRUE(p.s.warte([&] { return geschlossen.load(); }));
  EXPECT_TRUE(p.t.WarteAufZu("steuer", 10s));
  EXPECT_EQ(eingabe->Bereitschaft(), KanalZustand::Geschlossen);
  EXPECT_FALSE(eingabe->SendeText("nach dem Ende"));
  // Nothing reaches the session after the close.
  p.t.Sende("eingabe", "spaet", false);
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(p.s.m);
  EXPECT_TRUE(p.s.nachrichten["eingabe"].empty());
}

TEST(RtcWebrtc, AngebotUndKandidatenMitFehlern) {
  auto f = WebrtcFabrik();
  ASSERT_TRUE(f);
  auto v = (*f)->Neu({});
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)->SetzeEntfernt({"offer", "kein sdp"}));
  EXPECT_FALSE((*v)->SetzeEntfernt({"quatsch", "v=0"}));
  EXPECT_FALSE((*v)->ErzeugeAntwort());  // no offer set
  EXPECT_FALSE((*v)->FuegeHinzu(Kandidat{"candidate:1 1 udp 1 10.213.0.1 9 typ host", "0", 0, {}}));
  EXPECT_FALSE((*v)->FuegeHinzu(Kandidat{"candidate:kaputt", "0", 0, {}}));
  EXPECT_FALSE((*v)->FuegeHinzu(Kandidat{"candidate:1 1 udp 1 10.213.0.1 9 typ host", {}, {}, {}}));
  EXPECT_FALSE((*v)->GewaehltesPaar());
  EXPECT_FALSE((*v)->Lokal());
  EXPECT_EQ((*v)->Stand(), Zustand::Neu);
}

TEST(RtcWebrtc, StillstandDerGegenseiteGibtGetrenntDannWiederVerbundenDannGescheitert) {
  // Shortened timers (the defaults are 8 s / 25 s / 2 s) so the test takes seconds.
  IceZeiten kurz{.getrennt = 1600ms, .gescheitert = 4000ms, .keepalive = 400ms};
  Paarung p(kurz);
  p.verbinde();

  auto still = Uhr::now();
  p.t.Friere();
  ASSERT_TRUE(p.s.warteAufZustand(Zustand::Getrennt, 20s));
  std::printf("Messung: getrennt %.0f ms nach dem Stillstand (eingestellt %lld ms)\n",
              ms(Uhr::now() - still), static_cast<long long>(kurz.getrennt.count()));
  EXPECT_EQ(p.v->Stand(), Zustand::Getrennt);
  // Channels still read "open": the stack does not close them on a lost path.
  EXPECT_EQ(p.s.kanal("steuer")->Bereitschaft(), KanalZustand::Offen);

  std::size_t bisher;
  {
    std::lock_guard l(p.s.m);
    bisher = p.s.zustaende.size();
  }
  p.t.Taue();
  ASSERT_TRUE(p.s.warte(
      [&] { return p.s.zustaende.size() > bisher && p.s.zustaende.back() == Zustand::Verbunden; }));

  still = Uhr::now();
  p.t.Friere();
  ASSERT_TRUE(p.s.warteAufZustand(Zustand::Gescheitert, 30s));
  std::printf("Messung: gescheitert %.0f ms nach dem Stillstand (eingestellt %lld ms)\n",
              ms(Uhr::now() - still), static_cast<long long>(kurz.gescheitert.count()));
  std::vector<Zustand> z;
  {
    // Read before the thaw: traffic flowing again may take a failed path back to checking.
    std::lock_guard l(p.s.m);
    z = p.s.zustaende;
  }
  p.t.Taue();
  // The changes in order (under heavy load the stack may flip once more in between).
  const std::vector<Zustand> folge{Zustand::Verbindet, Zustand::Verbunden, Zustand::Getrennt,
                                   Zustand::Verbunden, Zustand::Getrennt,  Zustand::Gescheitert};
  std::size_t k = 0;
  for (auto x : z)
    if (k < folge.size() && x == folge[k]) ++k;
  EXPECT_EQ(k, folge.size());
  EXPECT_EQ(z.back(), Zustand::Gescheitert);
}

// The line dies in the middle of a busy stream on a settled connection: "disconnected" and
// "failed" come after the set times (the stack's receiving time-out once came on top).
TEST(RtcWebrtc, StillstandImVollenStromNachDenEingestelltenZeiten) {
  IceZeiten kurz{.getrennt = 1600ms, .gescheitert = 4000ms, .keepalive = 400ms};
  Paarung p(kurz);
  p.verbinde();
  auto bild = p.s.kanal("bild");
  std::atomic<bool> aus{false};
  std::thread strom([&] {
    const std::string stueck(16 * 1024, 'b');
    while (!aus) {
      if (bild->Gepuffert() < 256 * 1024)
        (void)bild->Sende(stueck, true);
      else
        std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(1s);  // settled: the checks run at their stable pace
  const auto still = Uhr::now();
  p.t.Friere();
  const bool getrennt = p.s.warteAufZustand(Zustand::Getrennt, 20s);
  const auto bisGetrennt = Uhr::now() - still;
  aus = true;
  strom.join();
  ASSERT_TRUE(getrennt);
  ASSERT_TRUE(p.s.warteAufZustand(Zustand::Gescheitert, 30s));
  const auto bisGescheitert = Uhr::now() - still;
  std::printf(
      "Messung: getrennt %.0f ms, gescheitert %.0f ms nach dem Stillstand (eingestellt "
      "%lld / %lld ms)\n",
      ms(bisGetrennt), ms(bisGescheitert), static_cast<long long>(kurz.getrennt.count()),
      static_cast<long long>(kurz.gescheitert.count()));
  // Some room for a loaded machine (the stack checks every tenth of its receiving time-out).
  EXPECT_GT(bisGetrennt, kurz.getrennt * 3 / 4);
  EXPECT_LT(bisGetrennt, kurz.getrennt * 27 / 20);
  EXPECT_GT(bisGescheitert, kurz.gescheitert * 3 / 4);
  EXPECT_LT(bisGescheitert, kurz.gescheitert * 23 / 20);
}

// The line is cut for a few seconds (all traffic in the namespace stops) while a message waits:
// it arrives within about a second of the line's return, not at the stack's next doubled
// retransmission time-out, and the association survives the cut.
TEST(RtcWebrtc, NachDemSchnittGehtEsGleichWeiter) {
  Paarung p;
  p.verbinde();
  auto steuer = p.s.kanal("steuer");
  for (int i = 0; i < 20; ++i) {  // a settled connection with a measured round trip
    ASSERT_TRUE(steuer->Sende("vorher", false));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(p.t.WarteAufBytes("steuer", 20 * 6, 10s));
  ASSERT_EQ(std::system("ip link set lo down"), 0);
  ASSERT_TRUE(steuer->Sende("waehrend", false));
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const auto zurueck = Uhr::now();
  ASSERT_TRUE(p.t.WarteAufBytes("steuer", 20 * 6 + 8, 20s));
  const auto dauer = Uhr::now() - zurueck;
  std::printf("Messung: nach einem Schnitt von 6 s kam die Nachricht %.0f ms später an\n",
              ms(dauer));
  EXPECT_LT(dauer, 1500ms);
  ASSERT_TRUE(steuer->Sende("danach", false));
  EXPECT_TRUE(p.t.WarteAufBytes("steuer", 20 * 6 + 8 + 6, 5s));
}

std::string ersetze(std::string sdp, const std::string& von, const std::string& nach) {
  auto i = sdp.find(von);
  if (i == std::string::npos) throw std::runtime_error("nicht im Angebot: " + von);
  return sdp.replace(i, von.size(), nach);
}

// A file as the session sends it: frames of the transfer number and payloads of at most
// min(64 KiB, limit - 5) bytes; what arrives is read back the same way.
std::vector<std::string> alsRahmen(const std::string& datei, std::size_t grenze) {
  const std::size_t stueck = std::min(datei::kNutzlastMax, grenze - datei::kKopf);
  std::vector<std::string> r;
  for (std::size_t i = 0; i < datei.size(); i += stueck)
    r.push_back(datei::Rahmen(7, std::string_view(datei).substr(i, stueck)));
  return r;
}
std::string sha(std::string_view daten) {
  datei::Pruefsumme p;
  p.Dazu(daten);
  return p.Hex();
}
std::string ausRahmen(const std::vector<Empfangen>& nachrichten) {
  std::string r;
  for (const auto& n : nachrichten) {
    auto g = datei::LiesRahmen(n.daten);
    if (g.gueltig && g.nummer == 7) r += g.nutzlast;
  }
  return r;
}

// Peers that take smaller messages than we do (an independent stack announcing 64 KiB, or
// announcing nothing, which RFC 8841 reads as 64 KiB): the facade knows their limit, refuses
// what is larger and keeps the channel open; a file in frames below the limit goes both ways.
TEST(RtcWebrtc, GrenzeDerGegenseite) {
  const std::string unsere = "a=max-message-size:262144\r\n";
  const struct {
    const char* name;
    std::string nach;  // in place of our stack's own attribute
    std::size_t grenze;
  } faelle[] = {
      {"64 KiB", "a=max-message-size:65536\r\n", 65536},
      {"ohne Angabe", "", 65536},
      {"beliebig", "a=max-message-size:0\r\n", kNachrichtGrenze},
  };
  std::mt19937 zufall(14);
  std::string datei(300000, '\0');
  for (auto& c : datei) c = static_cast<char>(zufall());
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Paarung p;
    p.verbinde([&](std::string sdp) { return ersetze(std::move(sdp), unsere, f.nach); });
    auto steuer = p.s.kanal("steuer");
    auto kanal = p.s.kanal("datei");
    EXPECT_EQ(kanal->Grenze(), f.grenze);
    EXPECT_EQ(steuer->Grenze(), f.grenze);

    // One byte past the limit, and a clipboard text whose escaped form is past it.
    EXPECT_EQ(kanal->Sende(std::string(f.grenze + 1, 'x'), true).fehler(),
              "Die Nachricht ist zu groß für den Kanal.");
    std::string json = R"({"t":"zwischenablage","text":")";
    while (json.size() <= f.grenze) json += "\\u003c";
    json += "\"}";
    EXPECT_EQ(steuer->SendeText(json).fehler(), "Die Nachricht ist zu groß für den Kanal.");

    // A batch with one message past the limit fails before any of it goes out (a frame that
    // went out would spoil the file below).
    const std::string klein = datei::Rahmen(7, "x");
    const std::string zuGross(f.grenze + 1, 'x');
    const std::string_view gemischt[] = {klein, zuGross};
    EXPECT_EQ(kanal->SendeAlle(gemischt, true).fehler(),
              "Die Nachricht ist zu groß für den Kanal.");

    // The file in batches of up to five frames, as the file sender hands them over.
    const auto rahmen = alsRahmen(datei, f.grenze);
    for (std::size_t i = 0; i < rahmen.size(); i += 5) {
      const std::vector<std::string_view> stapel(
          rahmen.begin() + static_cast<std::ptrdiff_t>(i),
          rahmen.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, rahmen.size())));
      ASSERT_TRUE(kanal->SendeAlle(stapel, true)) << i;
      while (kanal->Gepuffert() > 4u << 20) std::this_thread::sleep_for(5ms);
    }
    const std::string danach = R"({"t":"chat","text":"danach"})";
    ASSERT_TRUE(steuer->SendeText(danach));
    // Our answer repeats the peer's limit, so it sends no more than that either.
    const auto antwort = p.v->Lokal()->sdp;
    const auto zeile = antwort.find("a=max-message-size:");
    std::printf("Messung (%s): Antwort %s\n", f.name,
                zeile == std::string::npos
                    ? "ohne a=max-message-size"
                    : antwort.substr(zeile, antwort.find('\r', zeile) - zeile).c_str());
    for (const auto& r : alsRahmen(datei, f.grenze)) ASSERT_TRUE(p.t.Sende("datei", r, true));
    ASSERT_TRUE(p.t.WarteAufBytes("steuer", danach.size(), 20s));
    ASSERT_TRUE(
        p.s.warte([&] { return ausRahmen(p.s.nachrichten["datei"]).size() >= datei.size(); }, 20s));
    ASSERT_TRUE(p.t.WarteAufBytes("datei", datei.size(), 20s));
    EXPECT_EQ(sha(ausRahmen(p.t.Nachrichten("datei"))), sha(datei));
    {
      std::lock_guard l(p.s.m);
      EXPECT_EQ(sha(ausRahmen(p.s.nachrichten["datei"])), sha(datei));
    }
    for (const auto& n : p.t.Nachrichten("datei")) EXPECT_LE(n.daten.size(), f.grenze);
    EXPECT_EQ(p.t.Bytes("steuer"), danach.size());  // nothing else went out
    EXPECT_EQ(kanal->Bereitschaft(), KanalZustand::Offen);
    EXPECT_EQ(steuer->Bereitschaft(), KanalZustand::Offen);
    std::lock_guard l(p.s.m);
    EXPECT_EQ(p.s.zu["datei"] + p.s.zu["steuer"], 0);
  }
}

std::size_t faeden() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Address space in bytes: a thread that ended unjoined still holds its stack there.
std::uint64_t adressraum() {
  std::ifstream f("/proc/self/status");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.rfind("VmSize:", 0) == 0) return std::stoull(zeile.substr(7)) * 1024;
  return 0;
}

// Receive buffers of the process's UDP sockets, as the kernel reports them.
std::vector<int> udpEmpfangsPuffer() {
  std::vector<int> puffer;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int typ = 0, groesse = 0;
    socklen_t l = sizeof typ;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &typ, &l) != 0 || typ != SOCK_DGRAM) continue;
    l = sizeof groesse;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &groesse, &l) == 0) puffer.push_back(groesse);
  }
  return puffer;
}

// At file speed the default buffer overflowed while the network thread waited for a core, and
// every dropped packet stalled the transfer until SCTP's retransmission timer fired.
TEST(RtcWebrtc, UdpSocketsHabenEinenGrossenEmpfangspuffer) {
  long hoechstens = 0, standard = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> hoechstens;
  std::ifstream("/proc/sys/net/core/rmem_default") >> standard;
  ASSERT_GT(hoechstens, 0);
  const int erwartet = 2 * static_cast<int>(std::min<long>(kUdpEmpfangsPuffer, hoechstens));
  if (erwartet == standard) GTEST_SKIP() << "net.core.rmem_max erlaubt nicht mehr als den Standard";
  Paarung p;
  p.verbinde();
  std::size_t eigene = 0;
  {
    std::lock_guard l(p.s.m);
    for (const auto& k : p.s.kandidaten) eigene += k.candidate.find(" udp ") != std::string::npos;
  }
  ASSERT_GT(eigene, 0u);
  // The stand-in technician's stack keeps the system's default; ours are the enlarged ones.
  const auto puffer = udpEmpfangsPuffer();
  EXPECT_EQ(static_cast<std::size_t>(std::count(puffer.begin(), puffer.end(), erwartet)), eigene)
      << "erwartet " << erwartet << " Bytes";
}

// A peer never has more than our receive window in flight to us: a browser sending a file
// bursts up to the window, and past about a megabyte it drops its own packets.
TEST(RtcWebrtc, EmpfangsfensterIstBegrenzt) {
  Paarung p;
  p.verbinde();
  const std::string stueck(64 << 10, 'f');
  const std::size_t n = 128;  // 8 MiB, many windows
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(p.t.Sende("datei", stueck, true));
  ASSERT_TRUE(p.s.warte([&] { return p.s.nachrichten["datei"].size() == n; }, 60s));
  const std::uint32_t fenster = p.t.GroesstesFenster();
  EXPECT_GT(fenster, 0u);  // the technician read our chunks
  EXPECT_LE(fenster, kSctpFenster);
}

// Whatever window the technician advertises (the stack's own is 5 MiB), we have no more than ours
// in flight to it. Once the technician stops acknowledging, what has left our channel's queue is
// the stack's send queue (its default size, which the transport keeps) and what is in flight.
TEST(RtcWebrtc, ImFlugHoechstensDasFenster) {
  Paarung p;
  p.verbinde();
  auto datei = p.s.kanal("datei");
  const std::string stueck(64 << 10, 'g');
  auto sende = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(datei->Sende(stueck, true));
  };
  sende(256);  // 16 MiB with acknowledgements: the congestion window opens wide
  ASSERT_TRUE(p.t.WarteAufBytes("datei", 256 * stueck.size(), 60s));
  p.t.Friere();
  sende(96);
  std::uint64_t vorher = ~0ull, jetzt = datei->Gepuffert();
  for (int i = 0; i < 50 && jetzt != vorher; ++i) {  // until nothing more leaves
    std::this_thread::sleep_for(100ms);
    vorher = jetzt;
    jetzt = datei->Gepuffert();
  }
  const std::uint64_t weg = 96 * stueck.size() - jetzt;
  const std::uint64_t warteschlange = dcsctp::DcSctpOptions().max_send_buffer_size;
  std::printf(
      "Messung: %llu Bytes aus der Warteschlange des Kanals, davon höchstens %llu im Flug\n",
      static_cast<unsigned long long>(weg),
      static_cast<unsigned long long>(weg > warteschlange ? weg - warteschlange : 0));
  p.t.Taue();
  // a message may pass the queue's size, and one be part-sent
  EXPECT_LE(weg, warteschlange + kSctpFenster + 2 * stueck.size());
  ASSERT_TRUE(p.t.WarteAufBytes("datei", 352 * stueck.size(), 60s));
}

// Channels with labels the session does not know are closed at once and keep no thread, not
// even an ended one with its stack.
TEST(RtcWebrtc, FremdeKanaeleBehaltenKeinenFaden) {
  Paarung p;
  p.verbinde();
  const std::size_t vorher = faeden();
  const std::uint64_t raumVorher = adressraum();
  const int n = 40;
  for (int i = 0; i < n; ++i) p.t.OeffneKanal("fremd" + std::to_string(i));
  ASSERT_TRUE(p.s.warte([&] { return p.s.fremde == n; }));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(p.t.WarteAufZu("fremd" + std::to_string(i), 10s));
  const std::size_t nachher = faeden();
  const std::uint64_t raum = adressraum() - raumVorher;
  std::printf("Messung: %zu Fäden vor, %zu nach %d fremden Kanälen; Adressraum +%.1f MiB\n", vorher,
              nachher, n, raum / 1048576.0);
  EXPECT_LT(nachher, vorher + 5);   // the stack may start a helper of its own
  EXPECT_LT(raum, n * 2ull << 20);  // a thread's stack alone is 8 MiB
  // The known channels still work.
  ASSERT_TRUE(p.t.Sende("steuer", "noch da", false));
  EXPECT_TRUE(p.s.warte([&] { return !p.s.nachrichten["steuer"].empty(); }));
}

// A peer that sends faster than the session takes its messages: the channel is closed at the
// bound with a log line instead of holding ever more; the other channels go on.
// The technician stops reading while a full picture queue waits here: a control message sent
// behind it goes out next, not behind the part of the picture that filled the stack's shared
// send buffer. Afterwards the picture's counters tell that all of it was acknowledged.
TEST(RtcWebrtc, SteuerWartetNichtHinterVollemBild) {
  Paarung p;
  p.verbinde();
  auto bild = p.s.kanal("bild");
  auto steuer = p.s.kanal("steuer");
  ASSERT_TRUE(bild && steuer);
  p.t.Friere();
  const std::string stueck(16 * 1024, 'b');
  std::uint64_t gesendet = 0;
  while (bild->Gepuffert() < 3u << 20) {
    ASSERT_TRUE(bild->Sende(stueck, true));
    gesendet += stueck.size();
  }
  ASSERT_TRUE(steuer->Sende("{\"t\":\"pong\"}", false));
  const auto aufgetaut = Uhr::now();
  p.t.Taue();
  ASSERT_TRUE(p.t.WarteAufBytes("steuer", 1, 20s));
  const auto dauer = Uhr::now() - aufgetaut;
  const auto n = p.t.Nachrichten("steuer");
  ASSERT_EQ(n.size(), 1u);
  std::printf("Messung: steuer nach %.0f kB Bild und %.0f ms (%.1f MB warteten)\n",
              n[0].vorher / 1e3, ms(dauer), gesendet / 1e6);
  EXPECT_LT(n[0].vorher, 128u * 1024) << "the control message waited behind the picture";

  ASSERT_TRUE(p.t.WarteAufBytes("bild", gesendet, 60s));
  // acknowledged a little after it arrived
  const auto bis = Uhr::now() + 10s;
  Sendestand st;
  while ((st = bild->Stand()).bestaetigt < gesendet && Uhr::now() < bis)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(st.bestaetigt, gesendet);
  EXPECT_EQ(st.imFlug, 0u);
  EXPECT_EQ(bild->Gepuffert(), 0u);
}

TEST(RtcWebrtc, LangsamerEmpfaengerSchliesstDenKanalAnDerGrenze) {
  std::vector<std::string> protokoll;
  std::mutex pm;
  basis::SetzeProtokollZiel([&](std::string_view z) {
    std::lock_guard l(pm);
    protokoll.emplace_back(z);
  });
  std::mutex m;
  std::condition_variable cv;
  bool weiter = false;
  std::atomic<int> erhalten{0};
  Paarung p;  // after what its handlers use
  p.s.beiNachricht = [&](Kanal& k, const std::string&) {
    if (k.Label() != "datei") return;
    std::unique_lock l(m);
    cv.wait(l, [&] { return weiter; });
    ++erhalten;
  };
  p.verbinde();
  const std::string rahmen(65541, 'x');
  std::uint64_t gesendet = 0;
  bool zu = false;
  while (!zu && gesendet < 2 * kEmpfangGrenze) {
    if (p.t.Gepuffert("datei") > 4u << 20) {
      zu = p.t.WarteAufZu("datei", 20ms);
      continue;
    }
    if (!p.t.Sende("datei", rahmen, true)) break;
    gesendet += rahmen.size();
  }
  EXPECT_TRUE(zu || p.t.WarteAufZu("datei", 20s));
  std::printf("Messung: Kanal nach %.1f MiB geschlossen (Grenze %.1f MiB)\n", gesendet / 1048576.0,
              kEmpfangGrenze / 1048576.0);
  ASSERT_TRUE(p.t.Sende("steuer", "noch da", false));
  EXPECT_TRUE(p.s.warte([&] { return !p.s.nachrichten["steuer"].empty(); }));
  {
    std::lock_guard l(m);
    weiter = true;
    cv.notify_all();
  }
  EXPECT_TRUE(p.s.warte([&] { return p.s.zu["datei"] == 1; }));
  EXPECT_LE(erhalten.load(), static_cast<int>(kEmpfangGrenze / rahmen.size()) + 1);
  basis::SetzeProtokollZiel({});
  std::lock_guard l(pm);
  ASSERT_FALSE(protokoll.empty());
  EXPECT_NE(protokoll[0].find("Kanal datei: mehr als 16777216 Bytes warten"), std::string::npos)
      << protokoll[0];
}

}  // namespace
}  // namespace quenza::rtc
