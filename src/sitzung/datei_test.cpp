// File transfer in both directions, driven the way it is used: the session registers with a
// local workshop service, the test posts the technician's offer there and then plays the
// technician's side of the in-memory `steuer` and `datei` channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "datei/datei.h"
#include "plattform/falsches_system.h"
#include "sitzung/pruefsitzung.h"

namespace quenza::sitzung {
namespace {

namespace fs = std::filesystem;
using basis::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Downloads in a folder of the test; the chooser answers what the test set, and can be held open.
class DateiSystem : public plattform::FalschesSystem {
 public:
  std::string downloads;
  std::optional<std::string> wahl;
  std::string keineWahl;  // not empty: there is no chooser, this is the platform's notice
  std::vector<std::string> gezeigt;
  bool halten = false;  // the chooser stays open until `Schliesse`

  std::string Downloads() override { return downloads; }
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    (void)plattform::FalschesSystem::WaehleDatei();
    std::unique_lock l(m);
    if (!keineWahl.empty()) return basis::Fehler(keineWahl);
    offen = true;
    cv.notify_all();
    cv.wait(l, [&] { return !halten; });
    offen = false;
    return zu ? std::nullopt : wahl;
  }
  // Like a real chooser: closed from the program's side, it answers nothing.
  void SchliesseWahl() override {
    plattform::FalschesSystem::SchliesseWahl();
    std::lock_guard l(m);
    if (!offen) return;
    zu = true;
    halten = false;
    cv.notify_all();
  }
  void ZeigeDatei(const std::string& pfad) override {
    std::lock_guard l(m);
    gezeigt.push_back(pfad);
  }
  void WarteAufWahl() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return offen; });
  }
  void Schliesse() {
    std::lock_guard l(m);
    halten = false;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  bool offen = false;
  bool zu = false;
};

std::string sha256(std::string_view daten) {
  datei::Pruefsumme p;
  p.Dazu(daten);
  return p.Hex();
}

std::string inhalt(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void schreibe(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

class DateiTest : public PruefSitzung<DateiSystem> {
 protected:
  void SetUp() override {
    PruefSitzung::SetUp();
    sys_.downloads = (ordner_ / "Downloads").string();
  }

  void TearDown() override {
    sys_.Schliesse();
    PruefSitzung::TearDown();
  }

  // Watching only: while control is allowed, every question would also tell the technician
  // that input waits (the input tests cover that).
  void verbinde() {
    ASSERT_NO_FATAL_FAILURE(verbindeMit("datei", datei_, false));
    EXPECT_EQ(datei_->Untergrenze(), 1048576u);
  }

  // A message the sending task answers to; what the session sends stays to be read.
  void melde(const Json& j) {
    steuer_->Empfange(j.dump());
    steuer_->WarteBisZugestellt();
  }
  void rahmen(std::uint32_t id, std::string_view nutzlast) {
    datei_->Empfange(datei::Rahmen(id, nutzlast), true);
    datei_->WarteBisZugestellt();
  }
  // The technician offers a file and the customer's view asks about it.
  void biete(std::uint32_t id, const std::string& name, std::int64_t groesse) {
    EXPECT_THAT(steuere(Json{{"t", "datei-angebot"},
                             {"id", id},
                             {"name", name},
                             {"groesse", groesse},
                             {"richtung", "zum-kunden"}}),
                IsEmpty());
    auto u = Sicht().Uebertragung;
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->ID, id);
    EXPECT_TRUE(u->Frage);
  }
  void nimmAn(std::uint32_t id) {
    s_->Aktion(Json{{"a", "datei-antwort"}, {"erlaubt", true}, {"id", id}}.dump());
    EXPECT_THAT(gesendet(), ElementsAre(R"({"id":)" + std::to_string(id) +
                                        R"(,"ok":true,"t":"datei-antwort"})"));
  }
  std::vector<std::string> teile() {
    std::vector<std::string> r;
    if (!fs::exists(sys_.downloads)) return r;
    for (const auto& e : fs::directory_iterator(sys_.downloads))
      r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }

  std::vector<std::string> Hinweise() {
    std::vector<std::string> r;
    for (auto& z : Zeilen("hinweis"))
      if (z != "Die Werkstatt ist verbunden.") r.push_back(std::move(z));
    return r;
  }
  bool warteAufHinweise(std::size_t n) {
    return warteBis([&] { return Hinweise().size() >= n; });
  }
  // The customer chooses this file; returns the offer the session sent.
  std::string waehle(const fs::path& p) {
    sys_.wahl = p.string();
    s_->Aktion(R"({"a":"datei-senden"})");
    auto g = gesendet();
    return g.empty() ? std::string() : g.back();
  }
  // Waits for the sending task's control message number n (counting since the last take).
  std::vector<std::string> warteAufSteuer(std::size_t n) {
    EXPECT_TRUE(steuer_->WarteAufGesendet(n));
    return gesendet();
  }
  std::vector<std::string> nutzlasten() {
    std::vector<std::string> r;
    for (auto& n : datei_->NimmGesendet()) {
      auto g = datei::LiesRahmen(n.daten);
      EXPECT_TRUE(g.gueltig && n.binaer);
      r.emplace_back(g.nutzlast);
    }
    return r;
  }

  std::shared_ptr<rtc::FalscherKanal> datei_;
};

// ---- from the workshop

TEST_F(DateiTest, ReceivedFileIsStoredNumberedAndShown) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string a = inhalt(65536 + 10);
  ASSERT_NO_FATAL_FAILURE(biete(1, "../Bericht.pdf", static_cast<std::int64_t>(a.size())));
  EXPECT_EQ(Sicht().Uebertragung->Name, "Bericht.pdf");
  EXPECT_EQ(Sicht().Uebertragung->Richtung, "zum-kunden");
  EXPECT_EQ(vorn_, 1);
  rahmen(1, a.substr(0, 10));  // before acceptance: ignored
  nimmAn(1);
  EXPECT_FALSE(Sicht().Uebertragung->Frage);
  rahmen(1, a.substr(0, 65536));
  EXPECT_EQ(Sicht().Uebertragung->Fertig, 65536);
  rahmen(3, "fremd");  // another number: ignored
  // "datei-ende" overtakes the last frame: the file is stored when that frame arrives
  EXPECT_THAT(steuere(Json{{"t", "datei-ende"}, {"id", 1}, {"sha256", sha256(a)}}), IsEmpty());
  EXPECT_THAT(teile(), ElementsAre("Bericht.pdf.teil"));
  rahmen(1, a.substr(65536));
  EXPECT_THAT(gesendet(),
              ElementsAre(R"({"id":1,"name":"Bericht.pdf","ok":true,"t":"datei-fertig"})"));
  rahmen(1, "danach");  // after completion: ignored
  EXPECT_THAT(teile(), ElementsAre("Bericht.pdf"));
  EXPECT_EQ(lies(fs::path(sys_.downloads) / "Bericht.pdf"), a);
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  const Zeile z = Sicht().Chat.back();
  EXPECT_EQ(z.Text, "Datei gespeichert: „Bericht.pdf“ im Ordner Downloads.");
  EXPECT_EQ(z.Datei, 1);
  EXPECT_EQ(z.Zeit.size(), 5u);

  // the same name again is numbered, never replaced; an empty file needs no frame
  ASSERT_NO_FATAL_FAILURE(biete(3, "Bericht.pdf", 0));
  nimmAn(3);
  melde(Json{{"t", "datei-ende"}, {"id", 3}, {"sha256", sha256("")}});
  EXPECT_THAT(gesendet(),
              ElementsAre(R"({"id":3,"name":"Bericht (2).pdf","ok":true,"t":"datei-fertig"})"));
  EXPECT_EQ(Sicht().Chat.back().Datei, 2);
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 2; }));
  EXPECT_THAT(
      ereignisse("datei"),
      ::testing::UnorderedElementsAre(
          Json{{"groesse", 65546},
               {"name", "Bericht.pdf"},
               {"ok", true},
               {"richtung", "zum-kunden"}},
          Json{{"groesse", 0}, {"name", "Bericht.pdf"}, {"ok", true}, {"richtung", "zum-kunden"}}));

  // revealing: only existing numbers of files still there reach the platform
  s_->Aktion(R"({"a":"zeige-datei","nr":1})");
  EXPECT_THAT(sys_.gezeigt, ElementsAre((fs::path(sys_.downloads) / "Bericht.pdf").string()));
  fs::remove(fs::path(sys_.downloads) / "Bericht.pdf");
  const auto vorher = Hinweise().size();
  for (const char* nr : {"0", "3", "-1", "1"})
    s_->Aktion(std::string(R"({"a":"zeige-datei","nr":)") + nr + "}");
  EXPECT_EQ(sys_.gezeigt.size(), 1u);
  ASSERT_EQ(Hinweise().size(), vorher + 1);
  EXPECT_EQ(Hinweise().back(), "Die Datei liegt nicht mehr im Ordner Downloads.");
}

TEST_F(DateiTest, OffersThatAreRefusedOrIgnored) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  struct Fall {
    Json angebot;
    std::vector<std::string> antwort;
    bool gezeigt;
  };
  const Fall faelle[] = {
      {{{"t", "datei-angebot"}, {"id", 1}, {"name", "a"}, {"groesse", 2147483649LL}},
       {R"({"grund":"Die Datei ist größer als 2 GB.","id":1,"ok":false,"t":"datei-antwort"})"},
       false},
      {{{"t", "datei-angebot"}, {"id", 1}, {"name", "a"}, {"groesse", -1}},
       {R"({"grund":"Die Datei ist größer als 2 GB.","id":1,"ok":false,"t":"datei-antwort"})"},
       false},
      {{{"t", "datei-angebot"},
        {"id", 1},
        {"name", "a"},
        {"groesse", 1},
        {"richtung", "zum-techniker"}},
       {},
       false},
      {{{"t", "datei-angebot"}, {"id", "1"}, {"name", "a"}, {"groesse", 1}}, {}, false},
      {{{"t", "datei-angebot"},
        {"id", 1},
        {"name", "a"},
        {"groesse", 2147483648LL},
        {"richtung", ""}},
       {},
       true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.angebot.dump());
    EXPECT_EQ(steuere(f.angebot), f.antwort);
    EXPECT_EQ(Sicht().Uebertragung.has_value(), f.gezeigt);
  }
  // a second offer while the first waits is busy; the first stays
  EXPECT_THAT(
      steuere(Json{{"t", "datei-angebot"}, {"id", 5}, {"name", "b"}, {"groesse", 1}}),
      ElementsAre(
          R"({"grund":"Beim Kunden läuft gerade schon eine Übertragung.","id":5,"ok":false,"t":"datei-antwort"})"));
  EXPECT_EQ(Sicht().Uebertragung->ID, 1u);

  // cancelling a waiting offer refuses it
  s_->Aktion(R"({"a":"datei-abbrechen"})");
  EXPECT_THAT(
      gesendet(),
      ElementsAre(
          R"({"grund":"Der Kunde hat die Datei abgelehnt.","id":1,"ok":false,"t":"datei-antwort"})"));
  EXPECT_THAT(Hinweise(), ElementsAre("Sie haben „a“ abgelehnt."));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  ASSERT_NO_FATAL_FAILURE(biete(7, "c", 1));
  s_->Aktion(R"({"a":"datei-antwort","erlaubt":false})");
  EXPECT_THAT(
      gesendet(),
      ElementsAre(
          R"({"grund":"Der Kunde hat die Datei abgelehnt.","id":7,"ok":false,"t":"datei-antwort"})"));
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 2; }));
  EXPECT_THAT(teile(), IsEmpty());

  // storage that cannot be made
  schreibe(ordner_ / "datei", "x");
  sys_.downloads = (ordner_ / "datei" / "Downloads").string();
  ASSERT_NO_FATAL_FAILURE(biete(9, "d", 1));
  s_->Aktion(R"({"a":"datei-antwort","erlaubt":true,"id":9})");
  EXPECT_THAT(
      gesendet(),
      ElementsAre(
          R"({"grund":"Die Datei ließ sich beim Kunden nicht anlegen.","id":9,"ok":false,"t":"datei-antwort"})"));
  EXPECT_THAT(Hinweise().back(),
              ::testing::StartsWith("Die Datei ließ sich im Ordner Downloads nicht anlegen: "));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());

  // not connected
  pc_->SetzeZustand(rtc::Zustand::Getrennt);
  pc_->WarteBisZugestellt();
  EXPECT_THAT(
      steuere(Json{{"t", "datei-angebot"}, {"id", 11}, {"name", "e"}, {"groesse", 1}}),
      ElementsAre(
          R"({"grund":"Die Sitzung ist gerade nicht verbunden.","id":11,"ok":false,"t":"datei-antwort"})"));
}

// Offering and withdrawing files in a loop: each withdrawal is a notice the workshop caused, so
// it counts like a chat line, and the customer's other rows stay in the chat.
TEST_F(DateiTest, WithdrawnOffersCountLikeChatLines) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  ASSERT_EQ(Zeilen("hinweis"), std::vector<std::string>{"Die Werkstatt ist verbunden."});
  for (std::uint32_t id = 1; id <= 200; ++id) {
    melde({{"t", "datei-angebot"},
           {"id", id},
           {"name", "f" + std::to_string(id)},
           {"groesse", 10},
           {"richtung", "zum-kunden"}});
    melde({{"t", "datei-abbruch"}, {"id", id}});
  }
  const auto z = Zeilen("hinweis");
  EXPECT_EQ(z.front(), "Die Werkstatt ist verbunden.");
  EXPECT_LE(z.size(), 25u);
  EXPECT_NE(std::find(z.begin(), z.end(),
                      "Die Werkstatt hat sehr viele Nachrichten in kurzer Zeit geschickt. "
                      "Weitere werden einige Sekunden lang nicht angezeigt."),
            z.end());
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
}

TEST_F(DateiTest, AnAcceptanceNamesTheOfferItWasGivenTo) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  ASSERT_NO_FATAL_FAILURE(biete(1, "rechnung.pdf", 1));
  // an answer to another offer, or one that names none, accepts nothing
  for (const char* a :
       {R"({"a":"datei-antwort","erlaubt":true})", R"({"a":"datei-antwort","erlaubt":true,"id":2})",
        R"({"a":"datei-antwort","erlaubt":true,"id":4294967297})",
        R"({"a":"datei-antwort","erlaubt":false,"id":2})"}) {
    s_->Aktion(a);
    EXPECT_THAT(gesendet(), IsEmpty()) << a;
    ASSERT_TRUE(Sicht().Uebertragung.has_value()) << a;
    EXPECT_TRUE(Sicht().Uebertragung->Frage) << a;
  }
  // the workshop swaps the offer just before the customer's click
  steuere(Json{{"t", "datei-abbruch"}, {"id", 1}});
  EXPECT_THAT(
      steuere(Json{{"t", "datei-angebot"}, {"id", 1}, {"name", "virus.exe"}, {"groesse", 1}}),
      ElementsAre(R"({"grund":"Diese Nummer gehörte eben zu einer zurückgezogenen Datei. )"
                  R"(Bitte neu anbieten.","id":1,"ok":false,"t":"datei-antwort"})"));
  s_->Aktion(R"({"a":"datei-antwort","erlaubt":true,"id":1})");
  EXPECT_THAT(gesendet(), IsEmpty());
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  ASSERT_NO_FATAL_FAILURE(biete(3, "virus.exe", 1));
  s_->Aktion(R"({"a":"datei-antwort","erlaubt":true,"id":1})");
  EXPECT_THAT(gesendet(), IsEmpty());
  // a refusal without a number still refuses the offer on show (older pages)
  s_->Aktion(R"({"a":"datei-antwort","erlaubt":false})");
  EXPECT_THAT(
      gesendet(),
      ElementsAre(
          R"({"grund":"Der Kunde hat die Datei abgelehnt.","id":3,"ok":false,"t":"datei-antwort"})"));
  ASSERT_NO_FATAL_FAILURE(biete(1, "rechnung.pdf", 1));
  nimmAn(1);
  EXPECT_EQ(teile().size(), 1u) << "accepted: the partial file exists";
}

TEST_F(DateiTest, BrokenContentLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string a = inhalt(100);
  const std::string pruef = "Die Prüfsumme stimmt nicht. Die Datei wurde unterwegs beschädigt.";
  const std::string zuViel = "Es kamen mehr Daten an als angekündigt.";
  const std::string fehlt = "Die Datei kam nicht vollständig an.";

  ASSERT_NO_FATAL_FAILURE(biete(1, "a.bin", 100));
  nimmAn(1);
  rahmen(1, a);
  melde(Json{{"t", "datei-ende"}, {"id", 1}, {"sha256", sha256("anders")}});
  EXPECT_THAT(gesendet(),
              ElementsAre(R"({"grund":")" + pruef + R"(","id":1,"ok":false,"t":"datei-fertig"})"));
  EXPECT_EQ(Hinweise().back(), "„a.bin“ wurde nicht gespeichert. " + pruef);

  ASSERT_NO_FATAL_FAILURE(biete(3, "b.bin", 50));
  nimmAn(3);
  rahmen(3, a);
  EXPECT_THAT(gesendet(),
              ElementsAre(R"({"grund":")" + zuViel + R"(","id":3,"ok":false,"t":"datei-fertig"})"));
  EXPECT_EQ(Hinweise().back(), "„b.bin“ wurde nicht gespeichert. " + zuViel);

  // "datei-ende" with bytes missing: 30 seconds for the rest, a second "datei-ende" changes nothing
  ASSERT_NO_FATAL_FAILURE(biete(5, "c.bin", 100));
  nimmAn(5);
  rahmen(5, a.substr(0, 60));
  steuere(Json{{"t", "datei-ende"}, {"id", 5}, {"sha256", sha256(a)}});
  uhr_.WarteAufSchlaefer(1);
  uhr_.Vorwaerts(29s);
  steuere(Json{{"t", "datei-ende"}, {"id", 5}, {"sha256", sha256(a)}});
  EXPECT_THAT(teile(), ElementsAre("c.bin.teil"));
  uhr_.Vorwaerts(1s);
  EXPECT_THAT(warteAufSteuer(1),
              ElementsAre(R"({"grund":")" + fehlt + R"(","id":5,"ok":false,"t":"datei-fertig"})"));
  rahmen(5, a.substr(60));  // too late: ignored
  ASSERT_TRUE(warteAufHinweise(3));
  EXPECT_EQ(Hinweise().back(), "„c.bin“ wurde nicht gespeichert. " + fehlt);
  EXPECT_THAT(teile(), IsEmpty());
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 3; }));
  for (const auto& e : ereignisse("datei")) EXPECT_EQ(e["ok"], false);
}

TEST_F(DateiTest, IncomingTransferEndsOnceWhoeverEndsIt) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  // the customer cancels
  ASSERT_NO_FATAL_FAILURE(biete(1, "a", 10));
  nimmAn(1);
  rahmen(1, "12345");
  s_->Aktion(R"({"a":"datei-abbrechen"})");
  EXPECT_THAT(gesendet(), ElementsAre(R"({"id":1,"t":"datei-abbruch"})"));
  EXPECT_THAT(teile(), IsEmpty());
  s_->Aktion(R"({"a":"datei-abbrechen"})");  // nothing left to cancel
  EXPECT_THAT(steuere(Json{{"t", "datei-ende"}, {"id", 1}, {"sha256", sha256("")}}), IsEmpty());

  // the workshop cancels; a cancel for another number is ignored
  ASSERT_NO_FATAL_FAILURE(biete(3, "b", 10));
  nimmAn(3);
  rahmen(3, "12345");
  EXPECT_THAT(steuere(Json{{"t", "datei-abbruch"}, {"id", 4}}), IsEmpty());
  EXPECT_TRUE(Sicht().Uebertragung.has_value());
  EXPECT_THAT(steuere(Json{{"t", "datei-abbruch"}, {"id", 3}}), IsEmpty());
  EXPECT_THAT(teile(), IsEmpty());

  // the connection goes while a deadline runs: one notice, no file, the deadline finds nothing
  ASSERT_NO_FATAL_FAILURE(biete(5, "c", 10));
  nimmAn(5);
  rahmen(5, "12345");
  steuere(Json{{"t", "datei-ende"}, {"id", 5}, {"sha256", sha256("1234567890")}});
  technikerRuf("POST", "/api/werkstatt/signal", R"({"art":"neu"})");
  ASSERT_TRUE(warteAufHinweise(3));
  uhr_.Vorwaerts(31s);
  EXPECT_THAT(Hinweise(), ElementsAre("Sie haben die Übertragung von „a“ abgebrochen.",
                                      "Die Werkstatt hat die Übertragung von „b“ abgebrochen.",
                                      "Die Übertragung von „c“ wurde unterbrochen."));
  EXPECT_THAT(teile(), IsEmpty());
  EXPECT_THAT(gesendet(), IsEmpty());
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
}

// ---- to the workshop

TEST_F(DateiTest, SentFileArrivesInFramesWithItsChecksum) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string a = inhalt(131073);
  schreibe(ordner_ / "Foto.jpg", a);
  EXPECT_EQ(
      waehle(ordner_ / "Foto.jpg"),
      R"({"groesse":131073,"id":2,"name":"Foto.jpg","richtung":"zum-techniker","t":"datei-angebot"})");
  auto u = Sicht().Uebertragung;
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->Wartet);
  EXPECT_EQ(u->Richtung, "zum-techniker");
  s_->Aktion(R"({"a":"datei-senden"})");  // a transfer runs: nothing happens
  EXPECT_EQ(sys_.Aufrufe("WaehleDatei"), 1);

  melde(Json{{"t", "datei-antwort"}, {"id", 2}, {"ok", true}});
  EXPECT_THAT(warteAufSteuer(1),
              ElementsAre(R"({"id":2,"sha256":")" + sha256(a) + R"(","t":"datei-ende"})"));
  const auto n = nutzlasten();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].size(), 65536u);
  EXPECT_EQ(n[1].size(), 65536u);
  EXPECT_EQ(n[0] + n[1] + n[2], a);
  EXPECT_EQ(Sicht().Uebertragung->Fertig, 131073);
  EXPECT_FALSE(Sicht().Uebertragung->Wartet);
  steuer_->Empfange(
      Json{{"t", "datei-fertig"}, {"id", 2}, {"ok", true}, {"name", "Foto.jpg"}}.dump());
  ASSERT_TRUE(warteAufHinweise(1));
  EXPECT_THAT(Hinweise(), ElementsAre("Datei gesendet: „Foto.jpg“."));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());

  // the second is number 4: empty, no frame, the checksum of nothing
  schreibe(ordner_ / "leer", "");
  EXPECT_EQ(waehle(ordner_ / "leer"),
            R"({"groesse":0,"id":4,"name":"leer","richtung":"zum-techniker","t":"datei-angebot"})");
  melde(Json{{"t", "datei-antwort"}, {"id", 4}, {"ok", true}});
  EXPECT_THAT(warteAufSteuer(1),
              ElementsAre(R"({"id":4,"sha256":")" + sha256("") + R"(","t":"datei-ende"})"));
  EXPECT_THAT(nutzlasten(), IsEmpty());
  steuere(Json{{"t", "datei-fertig"}, {"id", 4}, {"ok", false}});
  ASSERT_TRUE(warteAufHinweise(2));
  EXPECT_EQ(
      Hinweise().back(),
      "„leer“ kam bei der Werkstatt nicht an. Die Werkstatt konnte die Datei nicht speichern.");

  // the third is number 6, refused with a long reason that arrives shortened
  EXPECT_THAT(waehle(ordner_ / "leer"), ::testing::HasSubstr(R"("id":6)"));
  steuere(Json{{"t", "datei-antwort"}, {"id", 6}, {"ok", false}, {"grund", std::string(400, 'x')}});
  ASSERT_TRUE(warteAufHinweise(3));
  EXPECT_EQ(Hinweise().back(),
            "„leer“ wurde nicht gesendet. Die Werkstatt hat die Datei nicht angenommen: " +
                std::string(299, 'x'));
  EXPECT_THAT(gesendet(), IsEmpty()) << "a refused offer is not cancelled";
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 3; }));
  // each event goes on a task of its own: their order is not fixed
  EXPECT_THAT(
      ereignisse("datei"),
      ::testing::UnorderedElementsAre(
          Json{{"groesse", 131073},
               {"name", "Foto.jpg"},
               {"ok", true},
               {"richtung", "zum-techniker"}},
          Json{{"groesse", 0}, {"name", "leer"}, {"ok", false}, {"richtung", "zum-techniker"}},
          Json{{"groesse", 0}, {"name", "leer"}, {"ok", false}, {"richtung", "zum-techniker"}}));
}

// A peer that takes messages of at most 64 KiB: the payloads shrink to fit and the file
// arrives whole (with full-size frames the channel would refuse the first one).
TEST_F(DateiTest, PeerWithSmallerMessagesGetsSmallerFrames) {
  ASSERT_NO_FATAL_FAILURE(verbindeMit("datei", datei_, false,
                                      std::string(kDatenteil) + "a=max-message-size:65536\r\n"));
  ASSERT_EQ(datei_->Grenze(), 65536u);
  const std::string a = inhalt(300000);
  schreibe(ordner_ / "Bericht.pdf", a);
  waehle(ordner_ / "Bericht.pdf");
  melde(Json{{"t", "datei-antwort"}, {"id", 2}, {"ok", true}});
  EXPECT_THAT(warteAufSteuer(1),
              ElementsAre(R"({"id":2,"sha256":")" + sha256(a) + R"(","t":"datei-ende"})"));
  std::string alles;
  for (const auto& n : datei_->NimmGesendet()) {
    EXPECT_LE(n.daten.size(), 65536u);
    alles += datei::LiesRahmen(n.daten).nutzlast;
  }
  EXPECT_EQ(alles, a);
  steuere(Json{{"t", "datei-fertig"}, {"id", 2}, {"ok", true}, {"name", "Bericht.pdf"}});
  ASSERT_TRUE(warteAufHinweise(1));
  EXPECT_THAT(Hinweise(), ElementsAre("Datei gesendet: „Bericht.pdf“."));
}

TEST_F(DateiTest, ChecksBeforeTheOffer) {
  // no channel yet
  ASSERT_NO_FATAL_FAILURE(verbinde());
  schreibe(ordner_ / "a", "a");
  const fs::path gross = ordner_ / "gross";
  { std::ofstream f(gross); }
  fs::resize_file(gross, 2147483649ULL);
  struct Fall {
    std::optional<std::string> wahl;
    std::string hinweis;    // empty: none
    std::string keineWahl;  // the platform has no chooser and says so
  };
  const Fall faelle[] = {
      {std::nullopt, ""},
      {ordner_.string(), "Bitte wählen Sie eine einzelne Datei, keinen Ordner."},
      {(ordner_ / "fehlt").string(), "Die Datei ließ sich nicht öffnen."},
      {gross.string(), "Die Datei ist größer als 2 GB und lässt sich so nicht senden."},
      {std::nullopt, "Kein Dialog da.", "Kein Dialog da."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.hinweis);
    const auto vorher = Hinweise().size();
    sys_.wahl = f.wahl;
    sys_.keineWahl = f.keineWahl;
    s_->Aktion(R"({"a":"datei-senden"})");
    EXPECT_THAT(gesendet(), IsEmpty());
    EXPECT_EQ(Hinweise().size(), vorher + (f.hinweis.empty() ? 0 : 1));
    if (!f.hinweis.empty()) {
      EXPECT_EQ(Hinweise().back(), f.hinweis);
    }
    EXPECT_FALSE(Sicht().Uebertragung.has_value());
  }
  sys_.keineWahl.clear();
  // exactly 2 GiB is offered
  fs::resize_file(gross, 2147483648ULL);
  EXPECT_THAT(waehle(gross), ::testing::HasSubstr(R"("groesse":2147483648)"));
  s_->Aktion(R"({"a":"datei-abbrechen"})");
  EXPECT_THAT(gesendet(), ElementsAre(R"({"id":2,"t":"datei-abbruch"})"));

  // the chooser is open: a second press and offers of the workshop are kept out
  sys_.halten = true;
  sys_.wahl = (ordner_ / "a").string();
  std::thread waehlend([&] { s_->Aktion(R"({"a":"datei-senden"})"); });
  sys_.WarteAufWahl();
  s_->Aktion(R"({"a":"datei-senden"})");
  EXPECT_EQ(sys_.Aufrufe("WaehleDatei"), 7);
  EXPECT_THAT(
      steuere(Json{{"t", "datei-angebot"}, {"id", 1}, {"name", "x"}, {"groesse", 1}}),
      ElementsAre(
          R"({"grund":"Beim Kunden läuft gerade schon eine Übertragung.","id":1,"ok":false,"t":"datei-antwort"})"));
  sys_.Schliesse();
  waehlend.join();
  EXPECT_THAT(gesendet(), ElementsAre(::testing::HasSubstr(R"("id":4)")));
  s_->Aktion(R"({"a":"datei-abbrechen"})");
  gesendet();

  // the channel has gone
  datei_->SchliesseVonDort();
  datei_->WarteBisZugestellt();
  s_->Aktion(R"({"a":"datei-senden"})");
  EXPECT_EQ(
      Hinweise().back(),
      "Die Werkstatt kann gerade keine Dateien empfangen. Bitte sagen Sie ihr kurz Bescheid.");
  EXPECT_EQ(sys_.Aufrufe("WaehleDatei"), 7);
}

TEST_F(DateiTest, EndingTheSessionClosesAnOpenChooser) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  schreibe(ordner_ / "a", "x");
  sys_.halten = true;
  sys_.wahl = (ordner_ / "a").string();
  std::thread waehlend([&] { s_->Aktion(R"({"a":"datei-senden"})"); });
  sys_.WarteAufWahl();
  s_->Aktion(R"({"a":"beenden"})");
  waehlend.join();  // returns without the customer closing the chooser
  EXPECT_EQ(sys_.Aufrufe("SchliesseWahl"), 1);
  EXPECT_THAT(gesendet(), ElementsAre(::testing::HasSubstr(R"("t":"ende")")));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
}

TEST_F(DateiTest, SenderWaitsForRoomInTheSendBuffer) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string a = inhalt(5 * 1048576);
  schreibe(ordner_ / "gross.bin", a);
  datei_->PuffereSendungen(true);
  waehle(ordner_ / "gross.bin");
  melde(Json{{"t", "datei-antwort"}, {"id", 2}, {"ok", true}});
  // frames are queued while the buffer holds at most 4 MiB: the 64th (with its headers) goes over
  ASSERT_TRUE(datei_->WarteAufGesendet(64));
  for (int i = 0; i < 3; ++i) {
    uhr_.WarteAufSchlaefer(1);
    uhr_.Vorwaerts(50ms);  // the sender looks again every 50 ms and keeps waiting
  }
  uhr_.WarteAufSchlaefer(1);
  EXPECT_EQ(datei_->Gesendet().size(), 64u);
  datei_->SetzeGepuffert(1048576);  // the low mark wakes it
  ASSERT_TRUE(datei_->WarteAufGesendet(80));
  // everything is queued, but "datei-ende" waits for an empty buffer
  uhr_.WarteAufSchlaefer(1);
  EXPECT_THAT(gesendet(), IsEmpty());
  datei_->SetzeGepuffert(0);
  EXPECT_THAT(warteAufSteuer(1),
              ElementsAre(R"({"id":2,"sha256":")" + sha256(a) + R"(","t":"datei-ende"})"));
  std::string alles;
  for (const auto& n : nutzlasten()) alles += n;
  EXPECT_EQ(alles, a);
}

TEST_F(DateiTest, OutgoingTransferFailures) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const fs::path p = ordner_ / "Liste.txt";
  const std::string abbruch = "datei-abbruch";
  std::uint32_t id = 0;
  const auto starte = [&] {
    schreibe(p, inhalt(1000));
    id += 2;
    waehle(p);
  };
  const auto antworte = [&] { melde(Json{{"t", "datei-antwort"}, {"id", id}, {"ok", true}}); };
  const auto abbruchVon = [&] {
    return R"({"id":)" + std::to_string(id) + R"(,"t":"datei-abbruch"})";
  };
  const auto letzterHinweis = [&](std::size_t n) {
    EXPECT_TRUE(warteAufHinweise(n));
    return Hinweise().back();
  };

  // the file grows, or shrinks, after it was offered
  for (const std::size_t neu : {1001u, 999u}) {
    starte();
    schreibe(p, inhalt(neu));
    antworte();
    EXPECT_THAT(warteAufSteuer(1), ElementsAre(abbruchVon()));
  }
  EXPECT_EQ(letzterHinweis(2),
            "„Liste.txt“ wurde nicht gesendet. Die Datei hat sich während des Sendens verändert.");
  EXPECT_EQ(nutzlasten(), std::vector<std::string>{inhalt(999)}) << "sent up to its new end";

  // no answer within 120 s; an answer after that finds nothing
  starte();
  uhr_.WarteAufSchlaefer(1);
  uhr_.Vorwaerts(120s);
  EXPECT_THAT(warteAufSteuer(1), ElementsAre(abbruchVon()));
  EXPECT_EQ(letzterHinweis(3),
            "„Liste.txt“ wurde nicht gesendet. Die Werkstatt hat nicht geantwortet.");
  antworte();
  EXPECT_THAT(nutzlasten(), IsEmpty());

  // no confirmation within 120 s
  starte();
  antworte();
  warteAufSteuer(1);  // "datei-ende"
  uhr_.WarteAufSchlaefer(1);
  uhr_.Vorwaerts(120s);
  EXPECT_THAT(warteAufSteuer(1), ElementsAre(abbruchVon()));
  EXPECT_EQ(letzterHinweis(4),
            "„Liste.txt“ wurde nicht gesendet. Die Werkstatt hat den Empfang nicht bestätigt.");
  nutzlasten();

  // cancelled mid-transfer by the customer, by the workshop, by the connection: no more frames
  datei_->PuffereSendungen(true);
  const auto mitten = [&] {
    datei_->SetzeGepuffert(4194304);  // room for one more frame, then the sender waits
    EXPECT_EQ(datei_->NimmGesendet().size(), id >= 10 ? 1u : 0u);
    starte();
    antworte();
    ASSERT_TRUE(datei_->WarteAufGesendet(1));
    uhr_.WarteAufSchlaefer(1);
  };
  ASSERT_NO_FATAL_FAILURE(mitten());
  s_->Aktion(R"({"a":"datei-abbrechen"})");
  EXPECT_THAT(gesendet(), ElementsAre(abbruchVon()));
  EXPECT_EQ(letzterHinweis(5), "Sie haben die Übertragung von „Liste.txt“ abgebrochen.");
  ASSERT_NO_FATAL_FAILURE(mitten());
  steuere(Json{{"t", "datei-abbruch"}, {"id", id}});
  EXPECT_EQ(letzterHinweis(6), "Die Werkstatt hat die Übertragung von „Liste.txt“ abgebrochen.");
  ASSERT_NO_FATAL_FAILURE(mitten());
  datei_->SchliesseVonDort();
  uhr_.Vorwaerts(50ms);
  EXPECT_THAT(warteAufSteuer(1), ElementsAre(abbruchVon()));
  EXPECT_EQ(letzterHinweis(7),
            "„Liste.txt“ wurde nicht gesendet. Die Verbindung wurde unterbrochen.");
  uhr_.Vorwaerts(200s);
  EXPECT_EQ(datei_->NimmGesendet().size(), 1u) << "nothing after the end";
  EXPECT_THAT(gesendet(), IsEmpty());
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 7; }));
  for (const auto& e : ereignisse("datei")) EXPECT_EQ(e["ok"], false);
}

TEST_F(DateiTest, ConnectionLostWhileSending) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  schreibe(ordner_ / "a", inhalt(1000));
  datei_->PuffereSendungen(true);
  datei_->SetzeGepuffert(4194304);
  waehle(ordner_ / "a");
  melde(Json{{"t", "datei-antwort"}, {"id", 2}, {"ok", true}});
  ASSERT_TRUE(datei_->WarteAufGesendet(1));
  technikerRuf("POST", "/api/werkstatt/signal", R"({"art":"neu"})");
  ASSERT_TRUE(warteAufHinweise(1));
  EXPECT_THAT(Hinweise(), ElementsAre("Die Übertragung von „a“ wurde unterbrochen."));
  uhr_.Vorwaerts(200s);
  EXPECT_THAT(gesendet(), IsEmpty());
}

// A connection that failed for good (the technician's browser died) carries nothing any more:
// the transfer ends there in both directions, and no partial file waits for the next offer.
TEST_F(DateiTest, AFailedConnectionEndsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  const std::string a = inhalt(200000);
  ASSERT_NO_FATAL_FAILURE(biete(1, "gross.bin", static_cast<std::int64_t>(a.size())));
  nimmAn(1);
  rahmen(1, a.substr(0, 65536));
  pc_->SetzeZustand(rtc::Zustand::Getrennt);
  pc_->WarteBisZugestellt();
  EXPECT_TRUE(Sicht().Uebertragung.has_value()) << "a disconnected connection may come back";
  EXPECT_THAT(teile(), ElementsAre("gross.bin.teil"));
  pc_->SetzeZustand(rtc::Zustand::Gescheitert);
  pc_->WarteBisZugestellt();
  ASSERT_TRUE(warteAufHinweise(1));
  EXPECT_THAT(Hinweise(), ElementsAre("Die Übertragung von „gross.bin“ wurde unterbrochen."));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  EXPECT_THAT(teile(), IsEmpty());
  ASSERT_TRUE(warteBis([&] { return ereignisse("datei").size() == 1; }));
  EXPECT_EQ(ereignisse("datei")[0]["ok"], false);
}

TEST_F(DateiTest, AFailedConnectionEndsASending) {
  ASSERT_NO_FATAL_FAILURE(verbinde());
  schreibe(ordner_ / "a", inhalt(1000));
  datei_->PuffereSendungen(true);
  datei_->SetzeGepuffert(4194304);
  waehle(ordner_ / "a");
  melde(Json{{"t", "datei-antwort"}, {"id", 2}, {"ok", true}});
  ASSERT_TRUE(datei_->WarteAufGesendet(1));
  pc_->SetzeZustand(rtc::Zustand::Gescheitert);
  pc_->WarteBisZugestellt();
  ASSERT_TRUE(warteAufHinweise(1));
  EXPECT_THAT(Hinweise(), ElementsAre("Die Übertragung von „a“ wurde unterbrochen."));
  EXPECT_FALSE(Sicht().Uebertragung.has_value());
  uhr_.Vorwaerts(200s);
  EXPECT_THAT(gesendet(), IsEmpty());
}

}  // namespace
}  // namespace quenza::sitzung
