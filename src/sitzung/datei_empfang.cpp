// Files from the workshop, and what both directions share: the `datei` channel, the file
// messages on `steuer`, and the ways a transfer ends. `dm` is released before anything is sent,
// shown or reported; `loese` decides which of several competing end paths acts.
#include <sys/stat.h>

#include <filesystem>

#include "basis/text.h"
#include "basis/zeit.h"
#include "sitzung/nachricht.h"
#include "sitzung/sitzung.h"
#include "sitzung/uebertragung.h"

namespace quenza::sitzung {

using basis::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kUntergrenze = 1048576;
// Limits the reason text taken over from the workshop's messages before it is stored with the
// transfer.
constexpr std::size_t kGrundGrenze = 300;
// How long a transfer may still wait for outstanding bytes after its "datei-ende".
constexpr auto kEndeFrist = 30s;
// The least time between two progress updates of the view while frames arrive.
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
  if (ok) return nachricht({{"t", "datei-antwort"}, {"id", id}, {"ok", true}});
  return nachricht({{"t", "datei-antwort"}, {"id", id}, {"ok", false}, {"grund", grund}});
}

// The last key depends on the outcome: with ok true the text goes out as "name", otherwise as
// "grund".
Json fertig(std::uint32_t id, bool ok, const std::string& nameOderGrund) {
  return nachricht(
      {{"t", "datei-fertig"}, {"id", id}, {"ok", ok}, {ok ? "name" : "grund", nameOderGrund}});
}

std::string inZeichen(const std::string& name) {
  return "„" + name + "“";
}

}  // namespace

void Sitzung::dateiKanalAuf(const std::shared_ptr<rtc::Verbindung>& p,
                            std::shared_ptr<rtc::Kanal> k) {
  k->SetzeUntergrenze(kUntergrenze);
  // The handlers are handed to the channel itself, so they keep only weak references; a shared one
  // to `k` would let the channel keep itself alive.
  const std::weak_ptr<rtc::Verbindung> wp = p;
  const std::weak_ptr<rtc::Kanal> wk = k;
  rtc::KanalHandler h;
  h.wenig = [this] { betrete([&] { dateiLeer.Lege(true); }); };
  h.offen = [this, wp, wk] {
    betrete([&] {
      auto kanal = wk.lock();
      std::lock_guard lk(mu);
      // The channel is adopted only if its connection is still the current one, so a late opening
      // on a replaced connection cannot displace the newer channel.
      if (kanal && pc != nullptr && pc == wp.lock()) dateiKanal = std::move(kanal);
    });
  };
  h.nachricht = [this](std::string d, bool binaer) {
    // File content travels in binary messages only; text on this channel is ignored.
    if (binaer) betrete([&] { dateiRahmen(d); });
  };
  k->Beobachte(std::move(h));
}

// Sorts the workshop's file messages by `t`. Each branch finds its transfer by number under `dm`
// and keeps a shared pointer, so the object stays alive after the lock is released even if another
// path ends the transfer meanwhile.
void Sitzung::dateiSteuer(const std::string& daten) {
  const auto s = liesDatei(daten);
  if (!s) return;
  if (s->t == "datei-angebot") {
    // A missing direction counts as "zum-kunden"; an offer with any other direction is dropped
    // without an answer.
    if (!s->richtung.empty() && s->richtung != "zum-kunden") return;
    dateiAngebot(s->id, s->name, s->groesse);
  } else if (s->t == "datei-ende") {
    dateiEnde(s->id, s->sha256);
  } else if (s->t == "datei-abbruch") {
    Ueb t;
    {
      std::lock_guard l(dm);
      if (ueb && ueb->id == s->id) t = ueb;
      // Remembers the number of an offer withdrawn before it was accepted, so dateiAngebot can
      // refuse its immediate reuse.
      if (t && t->zumKunden && !t->angenommen) zurueckgezogen = t->id;
    }
    if (!t || !loese(t)) return;
    raeumeAuf(t);
    zeigeUebertragung(std::nullopt);
    hinweis("Die Werkstatt hat die Übertragung von " + inZeichen(t->name) + " abgebrochen.");
    dateiEreignis(t, false);
  } else if (s->t == "datei-antwort" || s->t == "datei-fertig") {
    Ueb t;
    {
      std::lock_guard l(dm);
      // These two messages concern only a file going to the technician, so a received transfer
      // with the same number is left alone.
      if (ueb && !ueb->zumKunden && ueb->id == s->id) t = ueb;
    }
    if (!t) return;
    antwortFertig a{s->ok, kuerze(s->grund, kGrundGrenze)};
    (s->t == "datei-antwort" ? t->antwort : t->fertig).Lege(std::move(a));
  }
}

void Sitzung::dateiAngebot(std::uint32_t id, const std::string& roh, std::int64_t groesse) {
  if (!istAktiv())
    return sendeSteuer(antwort(id, false, "Die Sitzung ist gerade nicht verbunden."));
  // The unsigned comparison covers negative sizes too: -1 becomes 18446744073709551615 and is
  // refused by the same test.
  if (static_cast<std::uint64_t>(groesse) > static_cast<std::uint64_t>(datei::kGroesseMax))
    return sendeSteuer(antwort(id, false, "Die Datei ist größer als 2 GB."));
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
    if (ueb || waehlt)
      besetzt = true;
    else if (zurueckgezogen == id)
      wieder = true;
    else {
      // Taking the slot lifts the block on the withdrawn number. After offer 5 is withdrawn,
      // another 5 is refused however often it comes, but once 6 has been taken, 5 may be used
      // again later.
      ueb = t;
      zurueckgezogen.reset();
    }
  }
  if (besetzt)
    return sendeSteuer(antwort(id, false, "Beim Kunden läuft gerade schon eine Übertragung."));
  if (wieder)
    return sendeSteuer(
        antwort(id, false,
                "Diese Nummer gehörte eben zu einer zurückgezogenen Datei. Bitte neu anbieten."));
  stelleFrage([&](Ansicht& v) {
    v.Uebertragung = Uebertragung{id, "zum-kunden", t->name, groesse, 0, true, false};
  });
  nachVornGedrosselt();
}

// Settles the open offer. The decision and the change to `ueb` happen under one lock, so of two
// quick clicks only the first finds an unanswered offer; messages and view updates follow after
// the lock.
void Sitzung::beantworteDatei(bool erlaubt, std::optional<std::uint32_t> id) {
  Ueb t;
  std::string fehlerText;
  {
    std::lock_guard l(dm);
    if (!ueb || !ueb->zumKunden || ueb->angenommen) return;
    // A given number must match the open offer. Without a number only a refusal counts: with offer
    // 7 open, no id and false refuses it, while no id and true does nothing.
    if (id ? *id != ueb->id : erlaubt) return;
    t = ueb;
    if (erlaubt) {
      auto e = datei::NeuerEmpfang(sys.Downloads(), t->name, t->groesse);
      if (e.ok()) {
        // Storage and `angenommen` are set under the same lock, because dateiRahmen and dateiEnde
        // need both. The acceptance is sent only afterwards, so the frames it prompts find the
        // storage ready.
        t->emp.emplace(std::move(*e));
        t->angenommen = true;
      } else {
        fehlerText = e.fehler();
        ueb.reset();
      }
    } else {
      ueb.reset();
    }
  }
  if (!erlaubt) return lehneDateiAb(t);
  if (!fehlerText.empty()) {
    sendeSteuer(antwort(t->id, false, "Die Datei ließ sich beim Kunden nicht anlegen."));
    zeigeUebertragung(std::nullopt);
    hinweis("Die Datei ließ sich im Ordner Downloads nicht anlegen: " + fehlerText);
    dateiEreignis(t, false);
    return;
  }
  sendeSteuer(antwort(t->id, true));
  setze([&](Ansicht& v) {
    // The view may have moved on since the lock was released, so the question is cleared only if
    // it still shows this transfer.
    if (v.Uebertragung && v.Uebertragung->ID == t->id) v.Uebertragung->Frage = false;
  });
}

// Expects the caller to have emptied `ueb` already, as beantworteDatei and brichDateiAb do. No
// raeumeAuf is needed, since storage is created only on acceptance.
void Sitzung::lehneDateiAb(const Ueb& t) {
  sendeSteuer(antwort(t->id, false, "Der Kunde hat die Datei abgelehnt."));
  zeigeUebertragung(std::nullopt);
  hinweis("Sie haben " + inZeichen(t->name) + " abgelehnt.");
  dateiEreignis(t, false);
}

void Sitzung::dateiRahmen(const std::string& daten) {
  const auto r = datei::LiesRahmen(daten);
  if (!r.gueltig) return;
  Ueb t;
  std::string fehlerText;
  bool komplett = false, zeigen = false;
  std::int64_t geschrieben = 0;
  {
    std::lock_guard l(dm);
    // Drops frames that belong to another transfer, arrive before acceptance or come after the
    // transfer has ended.
    if (!ueb || !ueb->zumKunden || !ueb->angenommen || ueb->id != r.nummer || !ueb->emp) return;
    t = ueb;
    // Writing under `dm` keeps the storage from being finished or discarded meanwhile: the end
    // paths must first take `ueb` away through loese, which needs the same lock.
    if (auto w = t->emp->Schreibe(r.nutzlast); !w.ok()) {
      fehlerText = w.fehler();
    } else {
      // Completion needs both the end message and all bytes. The two arrive on different channels,
      // so either may come last; dateiEnde checks the opposite case.
      komplett = t->ende && t->emp->Vollstaendig();
      const auto jetzt = uhr.Jetzt();
      // The first frame is shown at once, later ones only after the interval. Frames at 0, 100 and
      // 160 ms lead to updates at 0 and 160.
      if (!t->angezeigt || jetzt - *t->angezeigt >= kFortschrittAbstand) {
        t->angezeigt = jetzt;
        zeigen = true;
      }
      geschrieben = t->emp->Geschrieben();
    }
  }
  if (!fehlerText.empty()) return dateiFehler(t, fehlerText);
  if (komplett) return dateiAbschliessen(t);
  if (zeigen) zeigeFortschritt(t->id, geschrieben);
}

void Sitzung::dateiEnde(std::uint32_t id, const std::string& sha) {
  Ueb t;
  bool alles = false;
  basis::Signal frist;
  basis::Zeitpunkt bis{};
  {
    std::lock_guard l(dm);
    // A repeated "datei-ende" is ignored because `ende` is already set, so neither the checksum
    // nor the deadline can be replaced.
    if (!ueb || !ueb->zumKunden || !ueb->angenommen || ueb->id != id || ueb->ende || !ueb->emp)
      return;
    t = ueb;
    t->ende = true;
    t->sha = sha;
    alles = t->emp->Vollstaendig();
    if (!alles) {
      // Stored with the transfer so that loese can close it and wake the waiting task as soon as
      // the transfer ends some other way.
      t->frist = frist;
      bis = uhr.Jetzt() + kEndeFrist;  // counted from here, not from when the task runs
    }
  }
  if (alles) return dateiAbschliessen(t);
  starte([this, t, frist, bis](const basis::Kontext& k) {
    // Only the -1 result reports the file as incomplete; an ended context or a closed `frist` lets
    // the task finish quietly. Should another path win just then, loese inside dateiFehler turns
    // the report into a no-op.
    if (basis::WarteErstes(uhr, {&k, &frist}, bis) == -1)
      dateiFehler(t, std::string(datei::kUnvollstaendig));
  });
}

void Sitzung::dateiAbschliessen(const Ueb& t) {
  if (!loese(t)) return;
  // Only this path reaches the storage now: `ueb` no longer leads to it.
  auto r = t->emp->Abschliessen(t->sha);
  if (!r.ok()) {
    sendeSteuer(fertig(t->id, false, r.fehler()));
    zeigeUebertragung(std::nullopt);
    hinweis(inZeichen(t->name) + " wurde nicht gespeichert. " + r.fehler());
    dateiEreignis(t, false);
    return;
  }
  // The name actually stored is reported to both sides, as it need not equal the one offered.
  const std::string gespeichert = std::filesystem::path(*r).filename().string();
  sendeSteuer(fertig(t->id, true, gespeichert));
  Zeile z{"hinweis", "Datei gespeichert: " + inZeichen(gespeichert) + " im Ordner Downloads.",
          basis::UhrzeitKurz(uhr.Wand()), 0};
  // The row that offers to reveal the file is never trimmed away on arrival.
  setze([&](Ansicht& v) {
    dateien.push_back(*r);
    // The number is the list size after the append, so the first saved file gets 1, which
    // zeigeDatei maps back to index 0. Adding the row and removing the transfer in one step means
    // the page sees both changes together.
    z.Datei = static_cast<std::int64_t>(dateien.size());
    v.Uebertragung.reset();
    v.Chat.push_back(std::move(z));
  });
  dateiEreignis(t, true);
}

// Claims the transfer before touching the storage, so a failure that comes after another ending
// neither discards a finished file nor sends a second result.
void Sitzung::dateiFehler(const Ueb& t, const std::string& grund) {
  if (!loese(t)) return;
  raeumeAuf(t);
  sendeSteuer(fertig(t->id, false, grund));
  zeigeUebertragung(std::nullopt);
  hinweis(inZeichen(t->name) + " wurde nicht gespeichert. " + grund);
  dateiEreignis(t, false);
}

void Sitzung::zeigeDatei(std::int64_t nr) {
  std::string pfad;
  {
    std::lock_guard lk(mu);
    // Rejects 0, the value of a missing key, as well as negative numbers and those past the end of
    // the list.
    if (nr < 1 || static_cast<std::uint64_t>(nr) > dateien.size()) return;
    pfad = dateien[static_cast<std::size_t>(nr - 1)];
  }
  struct stat st;
  // The file may have been moved or deleted since it was saved, so its presence is checked before
  // the platform is asked to show it.
  if (::stat(pfad.c_str(), &st) != 0)
    return hinweis("Die Datei liegt nicht mehr im Ordner Downloads.");
  sys.ZeigeDatei(pfad);
}

// Returns true to exactly one caller per transfer: the one that still finds it in `ueb`. Pointers
// are compared rather than numbers, so a stale path cannot end a later transfer that reuses the
// number. The deadline signal is closed after `dm` is released.
bool Sitzung::loese(const Ueb& t) {
  std::optional<basis::Signal> frist;
  {
    std::lock_guard l(dm);
    if (!t || ueb != t) return false;
    ueb.reset();
    frist = t->frist;
  }
  if (frist) frist->Schliesse();
  return true;
}

// Call this only after loese has succeeded, when frames can no longer reach the storage. A
// transfer without received storage, such as an outgoing one, is just halted.
void Sitzung::raeumeAuf(const Ueb& t) {
  if (t->emp) t->emp->Verwirf();
  t->halt();
}

void Sitzung::brichDateiAb() {
  Ueb t;
  bool nurAngebot = false;
  {
    std::lock_guard l(dm);
    if (!ueb) return;
    t = ueb;
    if (t->zumKunden && !t->angenommen) {
      // Cancelling an unanswered offer counts as a refusal, so the workshop receives
      // "datei-antwort" instead of "datei-abbruch". The slot is emptied under the same lock as the
      // check; otherwise an acceptance could slip in between.
      ueb.reset();
      nurAngebot = true;
    }
  }
  if (nurAngebot) return lehneDateiAb(t);
  if (!loese(t)) return;
  raeumeAuf(t);
  sendeSteuer(nachricht({{"t", "datei-abbruch"}, {"id", t->id}}));
  zeigeUebertragung(std::nullopt);
  hinweis("Sie haben die Übertragung von " + inZeichen(t->name) + " abgebrochen.");
  dateiEreignis(t, false);
}

// Ends whatever transfer is running, in either direction, once the connection is gone. Unlike
// brichDateiAb it sends nothing to the workshop; the customer gets a note and the event is still
// reported.
void Sitzung::dateiVerbindungWeg() {
  Ueb t;
  {
    std::lock_guard l(dm);
    t = ueb;
    zurueckgezogen.reset();  // a new connection's page numbers its offers afresh
  }
  if (!t || !loese(t)) return;
  raeumeAuf(t);
  zeigeUebertragung(std::nullopt);
  hinweis("Die Übertragung von " + inZeichen(t->name) + " wurde unterbrochen.");
  dateiEreignis(t, false);
}

void Sitzung::dateiEreignis(const Ueb& t, bool ok) {
  std::shared_ptr<td::Client> c;
  {
    std::lock_guard lk(mu);
    c = client;
  }
  if (!c) return;
  Json d = nachricht({{"richtung", std::string(t->richtung())},
                      {"name", t->name},
                      {"groesse", t->groesse},
                      {"ok", ok}});
  // The report runs as its own task with its own copies of the client pointer and data, so the end
  // path does not wait for it. Its result is discarded, so a failed report changes nothing for the
  // transfer.
  starte([c, d = std::move(d)](const basis::Kontext& k) { (void)c->Ereignis(k, "datei", d); });
}

void Sitzung::zeigeUebertragung(std::optional<Uebertragung> u) {
  setze([&](Ansicht& v) { v.Uebertragung = std::move(u); });
}

void Sitzung::zeigeFortschritt(std::uint32_t id, std::int64_t bytes) {
  setze([&](Ansicht& v) {
    // Progress is reported after `dm` is released, so the transfer may have ended by then. The
    // check keeps a late value from altering the next transfer's display.
    if (!v.Uebertragung || v.Uebertragung->ID != id) return;
    v.Uebertragung->Fertig = bytes;
    v.Uebertragung->Wartet = false;
  });
}

}  // namespace quenza::sitzung
