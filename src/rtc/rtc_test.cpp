#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "basis/protokoll.h"
#include "rtc/fake.h"
#include "rtc/reihe.h"
#include "rtc/rtc.h"
#include "rtc/sctp.h"

namespace quenza::rtc {
namespace {

using basis::Json;

// The parse result is dereferenced unchecked, so each text passed in has to be valid JSON, even
// where the record it holds is meant to be refused.
Json json(const char* text) {
  return *basis::LiesJson(text);
}

// `sdpMLineIndex` has to fit 16 bits: 65535 is read, while 65536 and -1 make the whole candidate
// unreadable, as does a number where text is expected. A key the record does not know, such as
// `x`, is ignored.
TEST(RtcJson, KandidatLiestDieStandardformUndSchreibtSieZurueck) {
  struct Fall {
    const char* ein;
    bool ok;
    const char* aus;  // written back (when ok)
  };
  const Fall faelle[] = {
      {R"({"candidate":"candidate:1 1 udp 2122 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})",
       true,
       R"({"candidate":"candidate:1 1 udp 2122 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})"},
      // null and missing optional keys read as absent and are written as null
      {R"({"CANDIDATE":"c","sdpMid":null})", true,
       R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})"},
      {R"({"candidate":"c","sdpMLineIndex":65535,"x":1})", true,
       R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"usernameFragment":null})"},
      {R"({"candidate":"c","sdpMLineIndex":65536})", false, ""},
      {R"({"candidate":"c","sdpMLineIndex":-1})", false, ""},
      {R"({"candidate":"c","sdpMid":0})", false, ""},
      {R"({"candidate":7})", false, ""},
      {R"("candidate")", false, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.ein);
    auto k = KandidatAusJson(json(f.ein));
    // Fatal on a mismatch, so `*k` below is not reached with an empty optional.
    ASSERT_EQ(k.has_value(), f.ok);
    if (f.ok) {
      EXPECT_EQ(basis::SchreibeJson(ZuJson(*k)), f.aus);
    }
  }
}

// `Type` is accepted for `type`, and the line break has to survive both directions: escaped in the
// JSON, real in `sdp`. A number as type and an array as the record both give nothing.
TEST(RtcJson, Beschreibung) {
  auto b = BeschreibungAusJson(json(R"({"Type":"offer","sdp":"v=0\r\n"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->typ, "offer");
  EXPECT_EQ(b->sdp, "v=0\r\n");
  EXPECT_EQ(basis::SchreibeJson(ZuJson(Beschreibung{"answer", "v=0\r\n"})),
            R"({"type":"answer","sdp":"v=0\r\n"})");
  EXPECT_FALSE(BeschreibungAusJson(json(R"({"type":1,"sdp":""})")));
  EXPECT_FALSE(BeschreibungAusJson(json("[]")));
}

TEST(RtcJson, NamenDerZustaende) {
  EXPECT_EQ(Name(Zustand::Getrennt), "disconnected");
  EXPECT_EQ(Name(Zustand::Gescheitert), "failed");
  EXPECT_EQ(Name(KanalZustand::Offen), "open");
  EXPECT_TRUE((Paar{"host", "relay"}.Relais()));
  EXPECT_FALSE((Paar{"prflx", "srflx"}.Relais()));
}

// A session-like consumer: records what its handlers saw, in order, and on which thread.
struct Mitschrift {
  // Connection and channel handlers may add entries from different threads at the same time.
  std::mutex m;
  std::vector<std::string> ereignisse;
  void add(std::string s) {
    std::lock_guard l(m);
    ereignisse.push_back(std::move(s));
  }
  // Returns a copy, so the caller can walk the list without the lock while handlers go on adding.
  std::vector<std::string> alle() {
    std::lock_guard l(m);
    return ereignisse;
  }
};

// Plays a whole session in one pass: negotiation, two channels, buffering, a close by the remote
// side and then one by the session. The handlers write into one list, which is later split by
// connection and channel, since the order between those is not fixed.
TEST(RtcFake, TechnikerSpieltGegenDieSitzung) {
  FalscheFabrik fabrik;
  Konfiguration k;
  k.server.push_back(IceServer{{"turn:t.example:3478"}, "u", "p"});
  auto v = fabrik.Neu(k);
  ASSERT_TRUE(v);
  auto fv = fabrik.WarteAufVerbindung();
  ASSERT_TRUE(fv);
  EXPECT_EQ(fv->konfiguration().server.at(0).benutzer, "u");

  Mitschrift ms;
  std::mutex km;
  std::vector<std::shared_ptr<Kanal>> kanaele;
  (*v)->Beobachte(VerbindungsHandler{
      .kandidat = [&](const Kandidat& c) { ms.add("ice " + c.candidate); },
      .kandidatenEnde = [&] { ms.add("ice-ende"); },
      .zustand = [&](Zustand z) { ms.add(std::string(Name(z))); },
      .kanal =
          [&](std::shared_ptr<Kanal> kanal) {
            ms.add("kanal " + kanal->Label());
            // The channel keeps these handlers itself, so a shared pointer in them would keep it
            // alive through itself. `kanaele` holds the owning reference instead.
            Kanal* roh = kanal.get();
            kanal->Beobachte(KanalHandler{
                .offen = [&ms, roh] { ms.add("offen " + roh->Label()); },
                .nachricht =
                    [&ms, roh](std::string d, bool bin) {
                      ms.add(roh->Label() + (bin ? " bin " : " text ") + d);
                      if (d == "echo") (void)roh->SendeText("hallo");
                    },
                .wenig = [&ms, roh] { ms.add("wenig " + roh->Label()); },
                .zu = [&ms, roh] { ms.add("zu " + roh->Label()); },
            });
            std::lock_guard l(km);
            kanaele.push_back(std::move(kanal));
          },
  });

  ASSERT_TRUE((*v)->SetzeEntfernt({"offer", "v=0"}));
  auto antwort = (*v)->ErzeugeAntwort();
  ASSERT_TRUE(antwort);
  EXPECT_NE(antwort->sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  ASSERT_TRUE((*v)->SetzeLokal(*antwort));
  // Accepted because the offer is already set; the next test shows the refusal without one.
  ASSERT_TRUE((*v)->FuegeHinzu(Kandidat{"candidate:x", "0", 0, std::nullopt}));
  EXPECT_EQ(fv->Hinzugefuegt().size(), 1u);

  fv->MeldeKandidat(Kandidat{"candidate:a", "0", 0, "u"});
  fv->MeldeKandidatenEnde();
  fv->SetzeZustand(Zustand::Verbunden);
  auto steuer = fv->OeffneKanal("steuer");
  auto bild = fv->OeffneKanal("bild");
  steuer->Empfange("vor-offen");  // arrives before the open event; nothing is lost
  steuer->Oeffne();
  bild->Oeffne();
  steuer->Empfange("echo");
  // The length is given because the second byte is zero and would otherwise end the text.
  bild->Empfange(std::string("\x01\x00", 2), true);
  fv->WarteBisZugestellt();
  steuer->WarteBisZugestellt();
  bild->WarteBisZugestellt();
  // The reply was sent by the message handler, on the channel's task, when `echo` arrived.
  ASSERT_TRUE(steuer->WarteAufGesendet(1));
  EXPECT_EQ(steuer->NimmGesendet(), (std::vector<Nachricht>{{"hallo", false}}));

  // Low water: only a fall from above the mark to at or below it counts.
  bild->SetzeUntergrenze(100);
  // With the mark at 100, going to 50 is no fall from above. 200 to 100 gives the first `wenig`,
  // and 100 to 0 gives none because it starts at the mark.
  bild->SetzeGepuffert(50);
  bild->SetzeGepuffert(200);
  bild->SetzeGepuffert(100);
  bild->SetzeGepuffert(0);
  bild->PuffereSendungen(true);
  // Sends now stay in the buffer, so these bytes raise the amount from 0 to 150, above the mark
  // again.
  ASSERT_TRUE(bild->SendeBinaer(std::vector<std::uint8_t>(150, 7)));
  EXPECT_EQ(bild->Gepuffert(), 150u);
  EXPECT_FALSE(bild->Sende(std::string(kNachrichtGrenze + 1, 'x'), true));
  // Ten bytes of room are left and the text has eleven, so it is refused as a whole. Setting the
  // amount back to 0 then crosses the mark and gives the second `wenig`.
  bild->SetzeGepuffert(kSendepufferGrenze - 10);
  EXPECT_FALSE(bild->SendeText("elf Zeichen"));  // past the queue limit
  bild->SetzeGepuffert(0);
  bild->SchliesseVonDort();
  EXPECT_FALSE(bild->SendeText("x"));
  bild->WarteBisZugestellt();

  auto e = ms.alle();
  // Connection events in order; each channel's events in order (the tasks run side by side).
  std::vector<std::string> vb;
  for (auto& x : e)
    if (x.rfind("ice", 0) == 0 || x == "connected" || x.rfind("kanal ", 0) == 0) vb.push_back(x);
  EXPECT_EQ(vb, (std::vector<std::string>{"ice candidate:a", "ice-ende", "connected",
                                          "kanal steuer", "kanal bild"}));
  std::vector<std::string> s, b;
  for (auto& x : e) {
    // `kanal steuer` comes from the connection's handler, so it is left out of the channel's own
    // order.
    if (x.find("steuer") != std::string::npos && x != "kanal steuer") s.push_back(x);
    if (x.find("bild") != std::string::npos && x != "kanal bild") b.push_back(x);
  }
  // The early message stands before `offen`: events are delivered in the order they came, not held
  // back until the channel is open.
  EXPECT_EQ(
      s, (std::vector<std::string>{"steuer text vor-offen", "offen steuer", "steuer text echo"}));
  // Eleven is the nine characters of `bild bin ` plus the two payload bytes, the zero included.
  EXPECT_EQ(b, (std::vector<std::string>{"offen bild", std::string("bild bin \x01\x00", 11),
                                         "wenig bild", "wenig bild", "zu bild"}));

  // Closing from the session side: no handler runs afterwards, channels read "closed".
  (*v)->Schliesse();
  EXPECT_TRUE(fv->Geschlossen());
  EXPECT_EQ(steuer->Bereitschaft(), KanalZustand::Geschlossen);
  // Counted after the close; the state change and the message that follow must leave this number
  // as it is.
  auto vorher = ms.alle().size();
  fv->SetzeZustand(Zustand::Gescheitert);
  steuer->Empfange("spaet");
  fv->WarteBisZugestellt();
  steuer->WarteBisZugestellt();
  EXPECT_EQ(ms.alle().size(), vorher);
  EXPECT_FALSE((*v)->FuegeHinzu(Kandidat{"candidate:y", "0", 0, std::nullopt}));
}

TEST(RtcFake, FehlerUndSchliessenImHandler) {
  FalscheFabrik fabrik;
  // The text comes back unchanged as the error of `Neu`. The connection has a `SetzeFehler` of its
  // own, used further down.
  fabrik.SetzeFehler("kaputt");
  auto kaputt = fabrik.Neu({});
  ASSERT_FALSE(kaputt);
  EXPECT_EQ(kaputt.fehler(), "kaputt");
  fabrik.SetzeFehler("");

  auto v = fabrik.Neu({});
  ASSERT_TRUE(v);
  auto fv = fabrik.WarteAufVerbindung();
  fv->SetzeFehler("SDP kaputt");
  EXPECT_EQ((*v)->SetzeEntfernt({"offer", "x"}).fehler(), "SDP kaputt");
  fv->SetzeFehler("");
  EXPECT_FALSE((*v)->FuegeHinzu(Kandidat{"c", "0", 0, {}}));  // no offer yet
  // There is no pair until `SetzePaar` names one.
  EXPECT_FALSE((*v)->GewaehltesPaar());
  fv->SetzePaar(Paar{"host", "prflx"});
  EXPECT_EQ((*v)->GewaehltesPaar()->entfernt, "prflx");

  // The session closes the connection from inside its own state handler.
  std::shared_ptr<Verbindung> pc = *v;
  std::atomic<int> aufrufe{0};
  // Closing from the handler must neither deadlock nor let the later `Verbunden` through: a second
  // call would bring `aufrufe` to 2.
  pc->Beobachte(VerbindungsHandler{.zustand = [&](Zustand z) {
    ++aufrufe;
    if (z == Zustand::Gescheitert) pc->Schliesse();
  }});
  fv->SetzeZustand(Zustand::Gescheitert);
  fv->SetzeZustand(Zustand::Verbunden);
  fv->WarteBisZugestellt();
  EXPECT_EQ(aufrufe.load(), 1);
  // The close decides the final state, although `Verbunden` was reported after it was asked for.
  EXPECT_EQ(pc->Stand(), Zustand::Geschlossen);
}

TEST(RtcGrenze, AusDemAngebot) {
  // Ends in CRLF; the case with bare line feeds cuts those two characters off and adds its own
  // ending.
  const std::string daten = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // `viel` and -1 count as no announcement and give 65536, while a number too long for 64 bits is
  // still above our limit and gives that limit. In the last case the second data section's 1000 is
  // ignored, although the first one names nothing.
  const struct {
    std::string sdp;
    std::size_t grenze;
  } faelle[] = {
      {"v=0\r\n", kNachrichtGrenze},                        // no data section: nothing to go by
      {"v=0\r\n" + daten + "a=sctp-port:5000\r\n", 65536},  // none named: RFC 8841
      {"v=0\r\n" + daten + "a=max-message-size:65536\r\n", 65536},
      {"v=0\n" + daten.substr(0, daten.size() - 2) + "\na=max-message-size:1200\n", 1200},
      {daten + "a=max-message-size:262144\r\n", kNachrichtGrenze},
      {daten + "a=max-message-size:1073741823\r\n", kNachrichtGrenze},  // ours is smaller
      {daten + "a=max-message-size:99999999999999999999999\r\n", kNachrichtGrenze},
      {daten + "a=max-message-size:0\r\n", kNachrichtGrenze},  // "any size"
      {daten + "a=max-message-size:viel\r\n", 65536},
      {daten + "a=max-message-size:-1\r\n", 65536},
      // only the data section's attribute counts, and only the first data section's
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=max-message-size:1000\r\n" + daten, 65536},
      {daten + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:1000\r\n",
       65536},
  };
  for (const auto& f : faelle) EXPECT_EQ(NachrichtGrenzeAus(f.sdp), f.grenze) << f.sdp;
}

// A peer that takes less than our own limit: every channel refuses larger messages and stays
// open, as the real stack does.
TEST(RtcFake, GrenzeDesAngebotsGiltFuerJedenKanal) {
  FalscheFabrik fabrik;
  auto v = fabrik.Neu({});
  ASSERT_TRUE(v);
  auto fv = fabrik.WarteAufVerbindung();
  (*v)->Beobachte({});
  // The limit comes from this offer, so it is set before the channel is opened.
  ASSERT_TRUE((*v)->SetzeEntfernt(
      {"offer",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:65536\r\n"}));
  auto datei = fv->OeffneKanal("datei");
  datei->Beobachte({});
  datei->Oeffne();
  EXPECT_EQ(datei->Grenze(), 65536u);
  // One byte over the limit is refused, exactly 65536 is taken below, and just the accepted
  // message shows up in `Gesendet`.
  EXPECT_EQ(datei->Sende(std::string(65537, 'x'), true).fehler(),
            "Die Nachricht ist zu groß für den Kanal.");
  EXPECT_EQ(datei->Bereitschaft(), KanalZustand::Offen);
  EXPECT_TRUE(datei->Sende(std::string(65536, 'x'), true));
  EXPECT_EQ(datei->Gesendet().size(), 1u);
}

// A handler that falls behind: the channel closes at the bound instead of queueing on, says so
// in the log, drops what waits and reports its end once the handler is back.
TEST(RtcFake, EmpfangIstBegrenzt) {
  std::vector<std::string> protokoll;
  std::mutex pm;
  // The target is shared by the whole program and refers to locals of this test, so it is detached
  // again before the results are read and those locals go away.
  basis::SetzeProtokollZiel([&](std::string_view z) {
    std::lock_guard l(pm);
    protokoll.emplace_back(z);
  });
  FalscheFabrik fabrik;
  auto v = fabrik.Neu({});
  ASSERT_TRUE(v);
  auto fv = fabrik.WarteAufVerbindung();
  (*v)->Beobachte({});
  auto k = fv->OeffneKanal("datei");
  std::mutex m;
  std::condition_variable cv;
  bool weiter = false;
  std::atomic<int> erhalten{0}, zu{0};
  k->Beobachte(KanalHandler{
      .nachricht =
          [&](std::string, bool) {
            std::unique_lock l(m);
            // Holds the channel's task in the first message until the test lets go, so the rest
            // has to queue.
            cv.wait(l, [&] { return weiter; });
            ++erhalten;
          },
      .zu = [&] { ++zu; },
  });
  k->Oeffne();
  const std::size_t stueck = 65541;
  // 16777216 / 65541 is 255, so 275 messages are sent. With 64 bytes added, each counts 65605, of
  // which 255 fit and a 256th does not; even with one already in the handler the bound is passed.
  const int n = static_cast<int>(kEmpfangGrenze / stueck) + 20;
  for (int i = 0; i < n; ++i) k->Empfange(std::string(stueck, 'x'), true);
  // Closed while the handler is still blocked, so a stuck consumer does not delay it.
  EXPECT_EQ(k->Bereitschaft(), KanalZustand::Geschlossen);
  {
    std::lock_guard l(m);
    weiter = true;
    cv.notify_all();
  }
  k->WarteBisZugestellt();
  basis::SetzeProtokollZiel({});
  EXPECT_LE(erhalten.load(), static_cast<int>(kEmpfangGrenze / stueck) + 1);  // one was running
  EXPECT_EQ(zu.load(), 1);
  std::lock_guard l(pm);
  // Messages that arrive after the close add no further line.
  ASSERT_EQ(protokoll.size(), 1u);
  EXPECT_NE(protokoll[0].find("Kanal datei: mehr als 16777216 Bytes warten"), std::string::npos)
      << protokoll[0];
}

// Linux lists one entry per thread of the process in this directory.
std::size_t faeden() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A task nobody starts costs no thread, so channels the session closes unseen (unknown labels)
// keep none; a started one ends its thread with its owner.
// An SCTP packet: the common header, then chunks of (type, bytes after the chunk header); each
// chunk's length field counts its header and bytes, and it is padded to four bytes.
std::vector<std::uint8_t> sctpPaket(
    std::initializer_list<std::pair<int, std::vector<std::uint8_t>>> chunks, int laengeDazu = 0) {
  std::vector<std::uint8_t> p(12, 0xee);
  for (const auto& [typ, rest] : chunks) {
    const std::size_t laenge = 4 + rest.size() + laengeDazu;
    p.insert(p.end(), {std::uint8_t(typ), 0, std::uint8_t(laenge >> 8), std::uint8_t(laenge)});
    p.insert(p.end(), rest.begin(), rest.end());
    while (p.size() % 4) p.push_back(0);
  }
  return p;
}

std::vector<std::uint8_t> wort(std::uint32_t tsnOderTag, std::uint32_t fenster,
                               std::size_t mehr = 4) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : {tsnOderTag, fenster})
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(w >> (8 * i)));
  b.resize(b.size() + mehr, 0x11);
  return b;
}

// The windows a peer advertises are found in INIT, INIT ACK and SACK only, lowered where they are
// larger, and a malformed packet is read no further than its bytes and chunk lengths reach.
TEST(RtcSctp, FensterFindenUndBegrenzen) {
  constexpr std::uint32_t grenze = 512 << 10;
  const std::uint32_t gross = 5u << 20, klein = 64 << 10;
  struct Fall {
    const char* name;
    std::vector<std::uint8_t> paket;
    std::vector<std::size_t> stellen;
    bool geaendert;
  };
  const Fall faelle[] = {
      {"SACK", sctpPaket({{3, wort(7, gross)}}), {20}, true},
      {"INIT, dann DATA mit großer Zahl an derselben Stelle",
       sctpPaket({{1, wort(9, gross, 12)}, {0, wort(1, gross, 5)}}),
       {20},
       true},
      {"INIT ACK", sctpPaket({{2, wort(9, gross, 12)}}), {20}, true},
      {"DATA mit Füllbytes, dann SACK",
       sctpPaket({{0, wort(1, gross, 5)}, {3, wort(7, gross)}}),
       {40},
       true},
      {"kleines Fenster bleibt", sctpPaket({{3, wort(7, klein)}}), {20}, false},
      {"Fenster genau an der Grenze bleibt", sctpPaket({{3, wort(7, grenze)}}), {20}, false},
      {"Länge über das Paket hinaus", sctpPaket({{3, wort(7, gross)}}, 200), {}, false},
      {"Länge null", sctpPaket({{3, wort(7, gross)}}, -16), {}, false},
      {"SACK zu kurz für sein Fenster", sctpPaket({{3, {1, 2, 3, 4, 5, 6, 7}}}), {}, false},
      {"nur ein halber Kopf", std::vector<std::uint8_t>(6, 3), {}, false},
      {"leer", {}, {}, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(SctpFensterStellen(f.paket), f.stellen);
    auto p = f.paket;
    EXPECT_EQ(BegrenzeSctpFenster(p, grenze), f.geaendert);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const bool fenster =
          std::find(f.stellen.begin(), f.stellen.end(), i / 4 * 4) != f.stellen.end();
      if (!fenster || !f.geaendert) {
        EXPECT_EQ(p[i], f.paket[i]) << "Byte " << i;
      }
    }
    for (const std::size_t i : f.stellen)
      EXPECT_EQ(SctpWort(p, i), std::min(SctpWort(f.paket, i), grenze));
  }
}

// A stand-in for CRC-32C: any function of all bytes shows that the sum is taken over the changed
// packet with a zero checksum field.
std::uint32_t bytesumme(std::span<const std::uint8_t> p) {
  std::uint32_t s = 17;
  for (const std::uint8_t b : p) s = s * 31 + b;
  return s;
}

std::vector<std::uint8_t> mitSumme(std::vector<std::uint8_t> p) {
  std::fill_n(p.begin() + 8, 4, 0);
  const std::uint32_t s = bytesumme(p);
  for (int b = 0; b < 4; ++b) p[8 + b] = std::uint8_t(s >> (24 - 8 * b));
  return p;
}

// What the stack reads: the packet itself unless a window is lowered; a lowered one with a checksum
// made anew; one whose checksum was wrong before unchanged.
TEST(RtcSctp, PaketMitBegrenztemFenster) {
  constexpr std::uint32_t grenze = 512 << 10;
  std::vector<std::uint8_t> kopie;
  const auto klein = mitSumme(sctpPaket({{3, wort(7, 64 << 10)}}));
  EXPECT_EQ(MitBegrenztemFenster(klein, grenze, kopie, &bytesumme).data(), klein.data());

  const auto gross = mitSumme(sctpPaket({{0, wort(1, 5u << 20, 5)}, {3, wort(7, 5u << 20)}}));
  const auto aus = MitBegrenztemFenster(gross, grenze, kopie, &bytesumme);
  ASSERT_EQ(aus.data(), kopie.data());
  auto erwartet = gross;
  BegrenzeSctpFenster(erwartet, grenze);
  EXPECT_EQ(std::vector<std::uint8_t>(aus.begin(), aus.end()), mitSumme(erwartet));
  EXPECT_NE(SctpWort(aus, 8), SctpWort(gross, 8));

  auto falsch = gross;
  falsch[9] ^= 1;
  EXPECT_EQ(MitBegrenztemFenster(falsch, grenze, kopie, &bytesumme).data(), falsch.data());
}

// A task nobody starts costs no thread, so channels the session closes unseen (unknown labels)
// keep none; a started one ends its thread with its owner.
TEST(RtcReihe, FadenErstMitStarte) {
  std::thread([] {}).join();  // a sanitizer starts its own helper thread with the first one
  const std::size_t vorher = faeden();
  {
    std::vector<std::unique_ptr<reihe>> r;
    for (int i = 0; i < 40; ++i) {
      r.push_back(std::make_unique<reihe>());
      // Queued work alone starts no thread; it waits for `starte`.
      r.back()->lege([] {});
    }
    EXPECT_EQ(faeden(), vorher);
    // Halts the 20 with an even index, so starting all 40 leaves 20 threads.
    for (int i = 0; i < 40; i += 2) r[i]->halte();
    for (auto& x : r) x->starte();  // a halted one starts nothing
    EXPECT_EQ(faeden(), vorher + 20);
  }
  // The count has to be back right after the block, so destroying a `reihe` must wait for its
  // thread to end.
  EXPECT_EQ(faeden(), vorher);

  FalscheFabrik fabrik;
  auto v = fabrik.Neu({});
  ASSERT_TRUE(v);
  auto fv = fabrik.WarteAufVerbindung();
  (*v)->Beobachte(VerbindungsHandler{.kanal = [](std::shared_ptr<Kanal> k) { k->Schliesse(); }});
  fv->WarteBisZugestellt();
  // Taken once the connection's task has run, so the comparison below shows what the channels add.
  const std::size_t mitVerbindung = faeden();
  std::vector<std::shared_ptr<FalscherKanal>> fremde;
  for (int i = 0; i < 40; ++i) fremde.push_back(fv->OeffneKanal("fremd" + std::to_string(i)));
  fv->WarteBisZugestellt();
  for (auto& k : fremde) EXPECT_TRUE(k->VonHierGeschlossen());
  // `fremde` still owns all 40 channels here, so the equal count is not due to their destruction.
  EXPECT_EQ(faeden(), mitVerbindung);
}

}  // namespace
}  // namespace quenza::rtc
