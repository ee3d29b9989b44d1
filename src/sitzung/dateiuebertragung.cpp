// Files from the workshop, and what both directions share: the `datei` channel, the file
// messages on `steuer`, and the way a transfer ends. `dm` is released before anything is sent,
// shown or reported; `loese` decides which of several competing end paths acts.
#include "sitzung/dateiuebertragung.h"

#include <sys/stat.h>

#include <filesystem>

#include "basis/text.h"
#include "basis/zeit.h"
#include "sitzung/nachricht.h"

namespace quenza::sitzung {

using basis::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kUntergrenze = 1048576;
// Cap for the reason text the workshop sends along, applied in steuer before the text reaches the
// transfer.
constexpr std::size_t kGrundGrenze = 300;
constexpr auto kEndeFrist = 30s;
// Least time between two progress displays: frames at 0, 100 and 160 ms update the view at 0 and
// 160.
constexpr auto kFortschrittAbstand = 150ms;

// The keys any file message may carry; a missing key stays empty, false or 0.
struct DateiSatz {
  std::string t, name, richtung, sha256, grund;
  std::uint32_t id = 0;
  std::int64_t groesse = 0;
  bool ok = false;
};

std::optional<DateiSatz> liesDatei(const std::string& daten) {
  const auto j = basis::LiesJson(daten);
  if (!j) return std::nullopt;
  DateiSatz s;
  basis::Leser l(*j);
  l.Feld("t", s.t)
      .Feld("id", s.id)
      .Feld("name", s.name)
      .Feld("groesse", s.groesse)
      .Feld("richtung", s.richtung)
      .Feld("ok", s.ok)
      .Feld("sha256", s.sha256)
      .Feld("grund", s.grund);
  if (!l.ok()) return std::nullopt;
  return s;
}

Json antwort(std::uint32_t id, bool ok, const std::string& grund = {}) {
  if (ok) return sitzung::nachricht({{"t", "datei-antwort"}, {"id", id}, {"ok", true}});
  return sitzung::nachricht({{"t", "datei-antwort"}, {"id", id}, {"ok", false}, {"grund", grund}});
}

// The last text changes its key with the outcome: fertig(4, true, "a.pdf") sends it as name, with
// false it goes out as grund.
Json fertig(std::uint32_t id, bool ok, const std::string& nameOderGrund) {
  return nachricht(
      {{"t", "datei-fertig"}, {"id", id}, {"ok", ok}, {ok ? "name" : "grund", nameOderGrund}});
}

std::string inZeichen(const std::string& name) {
  return "„" + name + "“";
}

}  // namespace

Dateiuebertragung::Dateiuebertragung(plattform::System& s, basis::Uhr& u, Umfeld& f)
    : sys(s), uhr(u), umfeld(f) {}

void Dateiuebertragung::vorbereite(rtc::Kanal& k) {
  k.SetzeUntergrenze(kUntergrenze);
}

void Dateiuebertragung::offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) {
  std::lock_guard l(dm);
  kanal.offen(std::move(k), nr);
}

void Dateiuebertragung::zu(std::uint64_t nr) {
  std::lock_guard l(dm);
  kanal.zu(nr);
}

void Dateiuebertragung::wenig() {
  leer.Lege(true);
}

void Dateiuebertragung::nachricht(const std::string& daten, bool binaer) {
  // Text on this channel is dropped; the file messages arrive through steuer.
  if (binaer) rahmen(daten);
}

void Dateiuebertragung::steuer(const std::string& daten) {
  const auto s = liesDatei(daten);
  if (!s) return;
  if (s->t == "datei-angebot") {
    if (!s->richtung.empty() && s->richtung != "zum-kunden") return;
    angebot(s->id, s->name, s->groesse);
  } else if (s->t == "datei-ende") {
    ende(s->id, s->sha256);
  } else if (s->t == "datei-abbruch") {
    Ueb t;
    {
      std::lock_guard l(dm);
      // Matches transfers of either direction, so the workshop can also stop a file the customer
      // is sending.
      if (laufend && laufend->id == s->id) t = laufend;
      // Only an offer still waiting for the customer's answer is remembered as withdrawn; an
      // accepted one has no question left that a late click could answer.
      if (t && t->zumKunden && !t->angenommen) zurueckgezogen = t->id;
    }
    // No message goes back, since the workshop ended it itself. If another path ends the transfer
    // after dm is released, beende does nothing.
    if (t)
      beende(t, {.hinweis = "Die Werkstatt hat die Übertragung von " + inZeichen(t->name) +
                            " abgebrochen."});
  } else if (s->t == "datei-antwort" || s->t == "datei-fertig") {
    Ueb t;
    {
      std::lock_guard l(dm);
      // Replies concern outgoing files only; one that comes after the transfer ended, or with
      // another number, is dropped.
      if (laufend && !laufend->zumKunden && laufend->id == s->id) t = laufend;
    }
    if (!t) return;
    antwortFertig a{s->ok, basis::Kuerze(s->grund, kGrundGrenze)};
    (s->t == "datei-antwort" ? t->antwort : t->fertig).Lege(std::move(a));
  }
}

void Dateiuebertragung::angebot(std::uint32_t id, const std::string& roh, std::int64_t groesse) {
  if (!umfeld.istAktiv())
    return umfeld.sendeSteuer(antwort(id, false, "Die Sitzung ist gerade nicht verbunden."));
  // The cast also catches negative sizes: -1 becomes 2^64 - 1 and is refused by the same
  // comparison.
  if (static_cast<std::uint64_t>(groesse) > static_cast<std::uint64_t>(datei::kGroesseMax))
    return umfeld.sendeSteuer(antwort(id, false, "Die Datei ist größer als 2 GB."));
  auto t = std::make_shared<uebertragung>();
  t->id = id;
  t->zumKunden = true;
  t->name = datei::SaubererName(roh);
  t->groesse = groesse;
  bool besetzt = false, wieder = false;
  {
    std::lock_guard l(dm);
    // The customer's answer names the offer by its number: a withdrawn offer's number must not
    // come back at once for another file, or a click meant for the first would accept it.
    if (laufend || waehlt)
      besetzt = true;
    else if (zurueckgezogen == id)
      wieder = true;
    else {
      // Taken under the same lock as the check, so two offers cannot both find the place free.
      // After a withdrawn 7, another 7 is refused each time, while an 8 is taken and clears the
      // mark.
      laufend = t;
      zurueckgezogen.reset();
    }
  }
  if (besetzt)
    return umfeld.sendeSteuer(
        antwort(id, false, "Beim Kunden läuft gerade schon eine Übertragung."));
  if (wieder)
    return umfeld.sendeSteuer(
        antwort(id, false,
                "Diese Nummer gehörte eben zu einer zurückgezogenen Datei. Bitte neu anbieten."));
  umfeld.stelleFrage([&](Ansicht& v) {
    v.Uebertragung = Uebertragung{id, "zum-kunden", t->name, groesse, 0, true, false};
  });
  umfeld.nachVornGedrosselt();
}

void Dateiuebertragung::beantworte(bool erlaubt, std::optional<std::uint32_t> id) {
  Ueb t;
  std::string fehlerText;
  {
    std::lock_guard l(dm);
    if (!laufend || !laufend->zumKunden || laufend->angenommen) return;
    // With offer 5 open, (true, 5) and (false, 5) go on, (true, 4) and (false, 4) are ignored, and
    // without an id only a refusal goes on.
    if (id ? *id != laufend->id : erlaubt) return;
    t = laufend;
    if (erlaubt) {
      // The storage is created under dm together with angenommen, so rahmen and ende never see an
      // accepted transfer that has none yet.
      auto e = datei::NeuerEmpfang(sys.Downloads(), t->name, t->groesse);
      if (e.ok()) {
        t->emp.emplace(std::move(*e));
        t->angenommen = true;
      } else {
        fehlerText = e.fehler();
        // Nothing was accepted, so the place is freed in the same locked step. melde can then run
        // without loese, which fails for every other path from here on.
        laufend.reset();
      }
    } else {
      laufend.reset();
    }
  }
  if (!erlaubt) return melde(t, abgelehnt(t));
  if (!fehlerText.empty())
    return melde(
        t, {.nachricht = antwort(t->id, false, "Die Datei ließ sich beim Kunden nicht anlegen."),
            .hinweis = "Die Datei ließ sich im Ordner Downloads nicht anlegen: " + fehlerText});
  // Sent only once angenommen and the storage are set: a frame arriving before that would be
  // dropped by rahmen.
  umfeld.sendeSteuer(antwort(t->id, true));
  umfeld.setze([&](Ansicht& v) {
    if (v.Uebertragung && v.Uebertragung->ID == t->id) v.Uebertragung->Frage = false;
  });
}

Dateiuebertragung::Ausgang Dateiuebertragung::abgelehnt(const Ueb& t) {
  return {.nachricht = antwort(t->id, false, "Der Kunde hat die Datei abgelehnt."),
          .hinweis = "Sie haben " + inZeichen(t->name) + " abgelehnt."};
}

void Dateiuebertragung::rahmen(const std::string& daten) {
  const auto r = datei::LiesRahmen(daten);
  if (!r.gueltig) return;
  Ueb t;
  std::string fehlerText;
  bool komplett = false, zeigen = false;
  std::int64_t geschrieben = 0;
  {
    std::lock_guard l(dm);
    if (!laufend || !laufend->zumKunden || !laufend->angenommen || laufend->id != r.nummer ||
        !laufend->emp)
      return;
    // The shared pointer keeps the transfer alive after dm is released, even if another path ends
    // it meanwhile.
    t = laufend;
    if (auto w = t->emp->Schreibe(r.nutzlast); !w.ok()) {
      fehlerText = w.fehler();
    } else {
      // Frames and datei-ende travel on different channels, so either can come last. Here the last
      // frame finishes a file whose end was already announced; otherwise ende does it.
      komplett = t->ende && t->emp->Vollstaendig();
      const auto jetzt = uhr.Jetzt();
      if (!t->angezeigt || jetzt - *t->angezeigt >= kFortschrittAbstand) {
        t->angezeigt = jetzt;
        zeigen = true;
      }
      geschrieben = t->emp->Geschrieben();
    }
  }
  if (!fehlerText.empty()) return fehlerBeimEmpfang(t, fehlerText);
  if (komplett) return abschliessen(t);
  if (zeigen) zeigeFortschritt(t->id, geschrieben);
}

void Dateiuebertragung::ende(std::uint32_t id, const std::string& sha) {
  Ueb t;
  bool alles = false;
  basis::Signal frist;
  basis::Zeitpunkt bis{};
  {
    std::lock_guard l(dm);
    // A second datei-ende is ignored too, so one transfer starts at most one deadline task and
    // keeps its first checksum.
    if (!laufend || !laufend->zumKunden || !laufend->angenommen || laufend->id != id ||
        laufend->ende || !laufend->emp)
      return;
    t = laufend;
    t->ende = true;
    t->sha = sha;
    alles = t->emp->Vollstaendig();
    if (!alles) {
      // Kept with the transfer so that loese can close it and the waiting task need not sit out
      // the deadline.
      t->frist = frist;
      bis = uhr.Jetzt() + kEndeFrist;  // counted from here, not from when the task runs
    }
  }
  if (alles) return abschliessen(t);
  umfeld.starte([this, t, frist, bis](const basis::Kontext& k) {
    // -1 means the deadline came before the cancelled context or the closed signal. If the last
    // frame finishes the file at that very moment, loese lets just one of the two act.
    if (basis::WarteErstes(uhr, {&k, &frist}, bis) == -1)
      fehlerBeimEmpfang(t, std::string(datei::kUnvollstaendig));
  });
}

void Dateiuebertragung::abschliessen(const Ueb& t) {
  if (!loese(t)) return;
  // Only this path reaches the storage now: `laufend` no longer leads to it.
  auto r = t->emp->Abschliessen(t->sha);
  if (!r.ok())
    return melde(t, {.nachricht = fertig(t->id, false, r.fehler()),
                     .hinweis = inZeichen(t->name) + " wurde nicht gespeichert. " + r.fehler()});
  melde(t, {.ok = true,
            .nachricht = fertig(t->id, true, std::filesystem::path(*r).filename().string()),
            .gespeichert = *r});
}

void Dateiuebertragung::fehlerBeimEmpfang(const Ueb& t, const std::string& grund) {
  beende(t, {.nachricht = fertig(t->id, false, grund),
             .hinweis = inZeichen(t->name) + " wurde nicht gespeichert. " + grund});
}

void Dateiuebertragung::zeige(std::int64_t nr) {
  std::string pfad;
  {
    std::lock_guard l(dm);
    if (nr < 1 || static_cast<std::uint64_t>(nr) > dateien.size()) return;
    pfad = dateien[static_cast<std::size_t>(nr - 1)];
  }
  // Checked outside dm, on a copied path; the customer may have moved or deleted the file since.
  struct stat st;
  if (::stat(pfad.c_str(), &st) != 0)
    return umfeld.hinweis("Die Datei liegt nicht mehr im Ordner Downloads.");
  sys.ZeigeDatei(pfad);
}

bool Dateiuebertragung::loese(const Ueb& t) {
  std::optional<basis::Signal> frist;
  {
    std::lock_guard l(dm);
    // Compares the object, not its number: a late task of an old transfer cannot end a new one
    // that happens to carry the same id. Whoever clears laufend first gets true, later callers
    // false.
    if (!t || laufend != t) return false;
    laufend.reset();
    frist = t->frist;
  }
  if (frist) frist->Schliesse();
  return true;
}

bool Dateiuebertragung::beende(const Ueb& t, const Ausgang& a) {
  if (!loese(t)) return false;
  // rahmen writes only under dm and only to laufend, so after loese no write can cross the
  // discarding.
  if (t->emp) t->emp->Verwirf();
  t->halt();
  melde(t, a);
  return true;
}

void Dateiuebertragung::melde(const Ueb& t, const Ausgang& a) {
  if (a.nachricht) umfeld.sendeSteuer(*a.nachricht);
  if (!a.gespeichert.empty()) {
    const std::string name = std::filesystem::path(a.gespeichert).filename().string();
    std::int64_t nr;
    {
      std::lock_guard l(dm);
      dateien.push_back(a.gespeichert);
      // The size after appending is the 1-based number zeige takes: the first saved file gets 1.
      nr = static_cast<std::int64_t>(dateien.size());
    }
    Zeile z{"hinweis", "Datei gespeichert: " + inZeichen(name) + " im Ordner Downloads.",
            basis::UhrzeitKurz(uhr.Wand()), nr};
    // The row that offers to reveal the file is never trimmed away on arrival.
    umfeld.setze([&](Ansicht& v) {
      v.Uebertragung.reset();
      v.Chat.push_back(std::move(z));
    });
  } else {
    umfeld.setze([](Ansicht& v) { v.Uebertragung.reset(); });
    umfeld.hinweis(a.hinweis);
  }
  // Refusals and failures are recorded as well, with ok false. The qualified name is needed
  // because the member nachricht hides the free function.
  umfeld.ereignis("datei", sitzung::nachricht({{"richtung", std::string(t->richtung())},
                                               {"name", t->name},
                                               {"groesse", t->groesse},
                                               {"ok", a.ok}}));
}

void Dateiuebertragung::brichAb() {
  Ueb t;
  bool nurAngebot = false;
  {
    std::lock_guard l(dm);
    if (!laufend) return;
    t = laufend;
    if (t->zumKunden && !t->angenommen) {
      // Checked and cleared in one locked step, so beantworte cannot accept the offer in between;
      // the workshop then receives a refusal, not datei-abbruch.
      laufend.reset();
      nurAngebot = true;
    }
  }
  if (nurAngebot) return melde(t, abgelehnt(t));
  beende(t, {.nachricht = sitzung::nachricht({{"t", "datei-abbruch"}, {"id", t->id}}),
             .hinweis = "Sie haben die Übertragung von " + inZeichen(t->name) + " abgebrochen."});
}

void Dateiuebertragung::verbindungWeg() {
  Ueb t;
  {
    std::lock_guard l(dm);
    t = laufend;
    zurueckgezogen.reset();  // a new connection's page numbers its offers afresh
  }
  // No message to the workshop: the connection that would carry it is gone.
  if (t)
    beende(t, {.hinweis = "Die Übertragung von " + inZeichen(t->name) + " wurde unterbrochen."});
}

void Dateiuebertragung::zeigeFortschritt(std::uint32_t id, std::int64_t bytes) {
  umfeld.setze([&](Ansicht& v) {
    // Progress is shown after dm is released and may come late; without the id test it would alter
    // the display of a following transfer.
    if (!v.Uebertragung || v.Uebertragung->ID != id) return;
    v.Uebertragung->Fertig = bytes;
    v.Uebertragung->Wartet = false;
  });
}

}  // namespace quenza::sitzung
