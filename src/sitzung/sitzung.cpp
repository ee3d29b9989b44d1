#include "sitzung/sitzung.h"

#include "basis/text.h"
#include "basis/zeit.h"

namespace quenza::sitzung {

namespace {
constexpr std::size_t kChatZeilen = 200;
// A row holds at most a chat line (2000 bytes) and a file name with its notice; a message in
// `Fehler` is one sentence. With 200 rows a view stays a few MB even when escaped twice.
constexpr std::size_t kZeileGrenze = 2500;
constexpr char kEingabeRuht[] =
    "Maus und Tastatur ruhen, bis der Kunde die Frage auf seinem Bildschirm beantwortet hat.";
constexpr char kEingabeWieder[] = "Maus und Tastatur sind wieder freigegeben.";
}  // namespace

Sitzung::Sitzung(plattform::System& s, std::string v, ZeigeFunktion z, Umgebung u)
    : sys(s),
      version(std::move(v)),
      fenster(std::move(u.fenster)),
      fabrik(u.fabrik),
      uhr(u.uhr ? *u.uhr : basis::Uhr::Echt()),
      wurzel(uhr),
      ctx(uhr),
      strom(
          sys, uhr, *this, [this] { bedienungEntzogen(); }, u.bildMesswerte),
      eingabe(sys, uhr, *this, strom, [this] { return darfEingeben(); }),
      datei(sys, uhr, *this),
      kanaele{{"steuer", &steuerKanal}, {"eingabe", &eingabe}, {"bild", &strom}, {"datei", &datei}},
      lieferung(sys, std::move(z)),
      aufgaben(wurzel) {
  a.Zustand = Zustand::Start;
  a.System = sys.Name();
  a.Version = version;
  a.Steuern = true;
}

Sitzung::~Sitzung() {
  kontext().Abbrechen();
  wurzel.Abbrechen();
  // A file chooser still open would hold its task, and so the end of the program.
  sys.SchliesseWahl();
  schliesseVerbindung();
  eintritt.schliesse();
  aufgaben.BeendeAlle();
}

std::unique_ptr<Sitzung> Neu(plattform::System& sys, std::string version, ZeigeFunktion zeige,
                             Umgebung umgebung) {
  return std::make_unique<Sitzung>(sys, std::move(version), std::move(zeige), std::move(umgebung));
}

void Sitzung::Zeige() {
  Ansicht kopie;
  std::uint64_t nr;
  const char* fuerTechniker = nullptr;
  {
    basis::Gesperrt l(mu);
    a.Wach = a.Zustand == Zustand::Aktiv || a.Zustand == Zustand::Getrennt;
    kopie = a;  // a deep copy: chat rows and transfer are the copy's own
    kopie.Rechte = sys.Rechte();
    nr = ++ansichtNr;
    // The technician's input pauses while a question waits for the customer; tell why.
    if (const bool frage = frageOffen(a); frage != frageGezeigt) {
      frageGezeigt = frage;
      if (a.Steuern && a.Zustand == Zustand::Aktiv)
        fuerTechniker = frage ? kEingabeRuht : kEingabeWieder;
    }
  }
  if (fuerTechniker) sendeSteuer(basis::Json{{"t", "hinweis"}, {"text", fuerTechniker}});
  lieferung.liefere(nr, std::move(kopie));
}

void Sitzung::setze(const std::function<void(Ansicht&)>& f) {
  {
    basis::Gesperrt l(mu);
    f(a);
  }
  Zeige();
}

bool Sitzung::aendere(const std::function<bool(Ansicht&)>& f) {
  {
    basis::Gesperrt l(mu);
    if (!f(a)) return false;
  }
  Zeige();
  return true;
}

void Sitzung::zeile(const std::string& von, const std::string& text) {
  Zeile z{von, kuerze(text, kZeileGrenze), basis::UhrzeitKurz(uhr.Wand()), 0};
  setze([&](Ansicht& v) {
    v.Chat.push_back(std::move(z));
    if (v.Chat.size() > kChatZeilen)
      v.Chat.erase(v.Chat.begin(), v.Chat.end() - static_cast<std::ptrdiff_t>(kChatZeilen));
  });
}

void Sitzung::fehler(const std::string& text) {
  setze([&](Ansicht& v) {
    v.Zustand = Zustand::Fehler;
    v.Fehler = kuerze(text, kFehlerGrenze);
  });
}

std::string Sitzung::kuerze(std::string_view text, std::size_t n) {
  return basis::Kuerze(text, n);
}

bool Sitzung::istAktiv() {
  basis::Gesperrt l(mu);
  return a.Zustand == Zustand::Aktiv;
}

basis::Kontext Sitzung::kontext() {
  basis::Gesperrt l(mu);
  return ctx;
}

void Sitzung::ereignis(const std::string& art, std::optional<basis::Json> details) {
  std::shared_ptr<td::Client> c;
  {
    basis::Gesperrt l(mu);
    c = client;
  }
  if (!c) return;
  ereignisse.lege(art, [c, art, d = std::move(details)](const basis::Kontext& k) {
    (void)c->Ereignis(k, art, d);
  });
}

bool Sitzung::starte(std::function<void(const basis::Kontext&)> f) {
  // A task belongs to the run it was started in: it ends with that run's end as well as with
  // the session itself.
  return aufgaben.Starte([lauf = kontext(), f = std::move(f)](const basis::Kontext& aufgabe) {
    const basis::Kontext k = lauf.Kind();
    const auto id = aufgabe.BeiAbbruch([k] { k.Abbrechen(); });
    f(k);
    aufgabe.Entferne(id);
  });
}

bool Sitzung::frageOffen(const Ansicht& a) {
  return a.HardwareFrage || (a.Uebertragung && a.Uebertragung->Frage);
}

bool Sitzung::darfSteuern() {
  basis::Gesperrt lk(mu);
  return a.Steuern && a.Zustand == Zustand::Aktiv && !beendet;
}

bool Sitzung::darfEingeben() {
  basis::Gesperrt lk(mu);
  return a.Steuern && a.Zustand == Zustand::Aktiv && !beendet && !frageOffen(a);
}

void Sitzung::sperreEingabe(const std::function<void(Ansicht&)>& f) {
  eingabe.sperre([&] {
    basis::Gesperrt lk(mu);
    if (f) f(a);
  });
}

void Sitzung::stelleFrage(const std::function<void(Ansicht&)>& f) {
  sperreEingabe(f);
  Zeige();
}

}  // namespace quenza::sitzung
