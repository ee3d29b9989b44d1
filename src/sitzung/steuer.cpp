// The control channel `steuer`: greeting, keep-alive, chat, clipboard, the control switch, the
// screen and quality choice and the hardware report.
#include <utility>

#include "basis/protokoll.h"
#include "basis/text.h"
#include "sitzung/nachricht.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

using basis::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChatGrenze = 2000;
constexpr std::size_t kAblageGrenze = 100000;
constexpr char kBedienungBeendet[] =
    "Ihr Desktop hat die Bedienung durch die Werkstatt beendet. Mit dem Schalter können Sie sie "
    "wieder erlauben.";
constexpr char kBedienungBeendetTechniker[] = "Der Desktop des Kunden hat die Bedienung beendet.";
constexpr char kChatGedrosselt[] =
    "Die Werkstatt hat sehr viele Nachrichten in kurzer Zeit geschickt. Weitere werden einige "
    "Sekunden lang nicht angezeigt.";
constexpr char kChatGedrosseltTechniker[] =
    "Zu viele Nachrichten in kurzer Zeit: weitere werden dem Kunden einige Sekunden lang nicht "
    "angezeigt.";

// The keys any incoming control message may carry; a missing key stays empty or 0.
struct SteuerSatz {
  std::string t, id, stufe, text;
  double ts = 0;
};

std::optional<SteuerSatz> liesSteuer(const Json& j) {
  SteuerSatz s;
  basis::Leser l(j);
  l.Feld("t", s.t).Feld("id", s.id).Feld("stufe", s.stufe).Feld("text", s.text).Feld("ts", s.ts);
  if (!l.ok()) return std::nullopt;
  return s;
}

}  // namespace

void Sitzung::hallo() {
  auto liste = sys.Bildschirme();
  const std::vector<plattform::Bildschirm> schirme =
      liste.ok() ? *liste : std::vector<plattform::Bildschirm>{};
  bool steuern;
  {
    std::lock_guard lk(mu);
    // Allowed by the customer but not possible on this computer is no control either.
    steuern = a.Steuern && sys.Rechte().Steuern;
  }
  const std::string gewaehlt = strom.waehle(schirme);
  Json bildschirme = nullptr;
  for (const auto& b : schirme) bildschirme.push_back(plattform::ZuJson(b));
  sendeSteuer(nachricht({{"bildschirm", gewaehlt},
                         {"bildschirme", std::move(bildschirme)},
                         {"rechner", sys.Rechnername()},
                         {"steuern", steuern},
                         {"system", sys.Name() + " " + sys.Version()},
                         {"t", "hallo"},
                         {"version", version}}));
}

void Sitzung::steuerNachricht(const std::string& daten) {
  const auto j = basis::LiesJson(daten);
  if (!j) return;
  std::string t;
  if (!basis::Leser(*j).Feld("t", t).ok()) return;
  // The file transfer reads its own messages, whatever else they carry.
  if (t.size() >= 6 && t.compare(0, 6, "datei-") == 0) return datei.steuer(daten);
  const auto s = liesSteuer(*j);
  if (!s) return;

  if (t == "chat") {
    const std::string text = kuerze(basis::Trimme(s->text), kChatGrenze);
    if (text.empty()) return;
    switch (chatbremse.zaehle(uhr.Jetzt())) {
      case Chatbremse::Mass::Zeigen:
        zeile("werkstatt", text);
        nachVornGedrosselt();
        break;
      case Chatbremse::Mass::ErstesZuviel:
        hinweis(kChatGedrosselt);
        sendeSteuer(nachricht({{"t", "hinweis"}, {"text", kChatGedrosseltTechniker}}));
        break;
      case Chatbremse::Mass::Zuviel:
        break;
    }
  } else if (t == "ende") {
    dortBeendet();
  } else if (t == "ping") {
    sendeSteuer(nachricht({{"t", "pong"}, {"ts", s->ts}}));
  } else if (t == "vollbild") {
    strom.vollbild();
  } else if (t == "qualitaet") {
    if (s->stufe != "auto" && s->stufe != "scharf" && s->stufe != "schnell") return;
    strom.setzeStufe(s->stufe);
    strom.starte();
  } else if (t == "bildschirm") {
    strom.setzeSchirm(s->id);
    strom.starte();
  } else if (t == "hardware-start") {
    // Asked again while the question is open: nothing new to show.
    {
      std::lock_guard lk(mu);
      if (a.HardwareFrage) return;
    }
    stelleFrage([](Ansicht& v) { v.HardwareFrage = true; });
    nachVornGedrosselt();
  } else if (t == "zwischenablage") {
    if (s->text.empty() || !darfSteuern()) return;
    if (auto r = sys.SetzeZwischenablage(kuerze(s->text, kAblageGrenze)); !r.ok()) {
      // Both sides learn why: the technician would otherwise take it as done.
      hinweis("Der Text der Werkstatt kam nicht in Ihre Zwischenablage. " + r.fehler());
      sendeSteuer(nachricht(
          {{"t", "hinweis"},
           {"text", "Der Text kam nicht in die Zwischenablage des Kunden. " + r.fehler()}}));
      return;
    }
    hinweis("Die Werkstatt hat Text in Ihre Zwischenablage gelegt.");
  }
}

void Sitzung::chat(const std::string& eingabe) {
  const std::string text = kuerze(basis::Trimme(eingabe), kChatGrenze);
  if (text.empty()) return;
  zeile("kunde", text);
  sendeSteuer(nachricht({{"t", "chat"}, {"text", text}}));
}

void Sitzung::sendeZwischenablage() {
  const auto gelesen = sys.Zwischenablage();
  if (!gelesen.ok())
    return hinweis("Ihre Zwischenablage ließ sich nicht lesen. " + gelesen.fehler());
  const std::string& text = *gelesen;
  if (text.empty()) return hinweis("Ihre Zwischenablage ist leer.");
  // A peer may take less than the text's escaped size; the customer must not read "geschickt"
  // then.
  if (!schickeSteuer(nachricht({{"t", "zwischenablage"}, {"text", kuerze(text, kAblageGrenze)}})))
    return hinweis("Ihre Zwischenablage ließ sich nicht an die Werkstatt schicken.");
  hinweis("Ihre Zwischenablage wurde an die Werkstatt geschickt.");
}

void Sitzung::schalteSteuerung(bool erlaubt) {
  if (!erlaubt) {
    // The permission goes first: input in flight must not outlast the switch.
    sperreEingabe([](Ansicht& v) { v.Steuern = false; });
  } else if (!sys.Rechte().Steuern) {
    sys.FrageSteuern();
    if (sys.Name() == "macos")
      return hinweis(
          "Bitte erlauben Sie der Quenza die Bedienung in den Systemeinstellungen "
          "(Bedienungshilfen).");
    // Elsewhere the desktop asks in a dialog of its own.
    return hinweis(
        "Ihr Computer lässt die Bedienung durch die Werkstatt noch nicht zu. Bitte erlauben Sie "
        "im Dialog Ihres Desktops die Fernsteuerung und schalten Sie die Bedienung dann noch "
        "einmal ein.");
  }
  setze([&](Ansicht& v) { v.Steuern = erlaubt; });
  sendeSteuer(nachricht({{"t", "steuerung"}, {"erlaubt", erlaubt}}));
  hinweis(erlaubt ? "Sie haben der Werkstatt die Steuerung erlaubt."
                  : "Die Werkstatt kann jetzt nur noch zusehen.");
  ereignis("steuerung", Json{{"erlaubt", erlaubt}});
}

void Sitzung::bedienungEntzogen() {
  if (!darfSteuern()) return;
  // Input stops first; then both sides see the switch off and why.
  schalteSteuerung(false);
  sendeSteuer(Json{{"t", "hinweis"}, {"text", kBedienungBeendetTechniker}});
  hinweis(kBedienungBeendet);
}

void Sitzung::beantworteHardware(bool erlaubt) {
  setze([&](Ansicht& v) {
    v.HardwareFrage = false;
    v.HardwareLaeuft = erlaubt;
  });
  if (!erlaubt)
    return sendeSteuer(nachricht(
        {{"t", "hardware-fehler"}, {"text", "Der Kunde hat die Hardwareprüfung abgelehnt."}}));
  const bool gestartet = starte([this](const basis::Kontext& k) {
    auto bericht = sys.Hardware();
    setze([](Ansicht& v) { v.HardwareLaeuft = false; });
    if (!bericht.ok())
      return sendeSteuer(
          nachricht({{"t", "hardware-fehler"},
                     {"text", "Die Hardware ließ sich nicht lesen: " + bericht.fehler()}}));
    const Json b = *bericht;  // the report's keys stay in their sorted order
    sendeSteuer(nachricht({{"t", "hardware"}, {"bericht", b}}));
    std::shared_ptr<td::Client> c;
    {
      std::lock_guard lk(mu);
      c = client;
    }
    if (c) {
      if (auto r = c->Hardware(k.MitZeitlimit(20s), b); !r)
        basis::Protokollf("Hardwarebericht: %s", r.fehler().c_str());
    }
    hinweis("Die Hardwaredaten wurden an die Werkstatt übertragen.");
  });
  // The session is ending: the question is gone, so nothing may look as if it were reading.
  if (!gestartet) setze([](Ansicht& v) { v.HardwareLaeuft = false; });
}

}  // namespace quenza::sitzung
