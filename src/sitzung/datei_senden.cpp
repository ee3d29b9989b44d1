// Files to the workshop: the customer chooses one, the workshop accepts the offer, a task of its
// own streams the frames against the channel's send buffer and waits for the confirmation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "sitzung/dateiuebertragung.h"
#include "sitzung/nachricht.h"

namespace quenza::sitzung {

using namespace std::chrono_literals;

namespace {

// High mark of the channel's send buffer in bytes; a new batch is read only once no more than this
// is queued.
constexpr std::uint64_t kPufferVoll = 4194304;
constexpr std::size_t kStapel = 16;  // frames handed to the channel at once
// Longest sleep before the buffer level and the channel's state are looked at again, even if
// `leer` is not signalled.
constexpr auto kWarteAufPlatz = 50ms;
// Applies twice, each time counted afresh: to the answer to the offer and to the confirmation
// after the last frame.
constexpr auto kAntwortFrist = 120s;
constexpr auto kFortschrittAbstand = 150ms;
constexpr char kUnterbrochen[] = "Die Verbindung wurde unterbrochen.";
constexpr char kNichtLesbar[] = "Die Datei ließ sich nicht lesen.";
constexpr char kVeraendert[] = "Die Datei hat sich während des Sendens verändert.";

// Closes the file on every way out of the sending task.
struct Offen {
  int fd;
  ~Offen() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until `n` bytes are there or the file ends; -1 on a read error.
ssize_t lies(int fd, char* ziel, std::size_t n) {
  // A single read may return less than asked for, so this loops until `n` is reached. The sender
  // relies on it: a result below `n` means the end of the file, not a slow read.
  std::size_t da = 0;
  while (da < n) {
    const ssize_t r = ::read(fd, ziel + da, n - da);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    da += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(da);
}

}  // namespace

void Dateiuebertragung::sende() {
  if (!umfeld.istAktiv()) return;
  std::shared_ptr<rtc::Kanal> k;
  {
    std::lock_guard l(dm);
    k = kanal.kanal;
  }
  if (!k || k->Bereitschaft() != rtc::KanalZustand::Offen)
    return umfeld.hinweis(
        "Die Werkstatt kann gerade keine Dateien empfangen. Bitte sagen Sie ihr kurz Bescheid.");
  {
    std::lock_guard l(dm);
    // `waehlt` keeps a second click from opening another chooser while `dm` is free during the
    // dialog. It is cleared right after the dialog, before any of the early returns below.
    if (laufend || waehlt) return;
    waehlt = true;
  }
  const auto gewaehlt = sys.WaehleDatei();
  {
    std::lock_guard l(dm);
    waehlt = false;
  }
  if (!gewaehlt.ok()) return umfeld.hinweis(gewaehlt.fehler());
  const std::optional<std::string>& wahl = *gewaehlt;
  // A good result without a path means nothing was chosen, so no notice is shown.
  if (!wahl) return;

  struct stat st;
  if (::stat(wahl->c_str(), &st) != 0) return umfeld.hinweis("Die Datei ließ sich nicht öffnen.");
  if (!S_ISREG(st.st_mode))
    return umfeld.hinweis("Bitte wählen Sie eine einzelne Datei, keinen Ordner.");
  if (static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(datei::kGroesseMax))
    return umfeld.hinweis("Die Datei ist größer als 2 GB und lässt sich so nicht senden.");
  // The session can have ended while the chooser was open, so the check from the top is repeated
  // before anything is offered.
  if (!umfeld.istAktiv()) return;

  auto t = std::make_shared<uebertragung>();
  t->name = datei::SaubererName(std::filesystem::path(*wahl).filename().string());
  t->groesse = static_cast<std::int64_t>(st.st_size);
  t->pfad = *wahl;
  // Must exist before `t` is published in `laufend`, because the sending task dereferences it
  // without asking.
  t->stopp.emplace();
  bool besetzt = false;
  {
    std::lock_guard l(dm);
    if (laufend) {
      besetzt = true;
    } else {
      // Steps of two keep all ids given here at the same parity. Id and slot are taken under one
      // lock, so no other transfer can slip in between.
      naechsteDatei += 2;
      t->id = naechsteDatei;
      laufend = t;
    }
  }
  // An offer of the workshop came in while the chooser was closing.
  if (besetzt)
    return umfeld.hinweis(
        "Gerade läuft schon eine Übertragung. Bitte versuchen Sie es gleich noch einmal.");
  umfeld.setze([&](Ansicht& v) {
    v.Uebertragung = Uebertragung{t->id, "zum-techniker", t->name, t->groesse, 0, false, true};
  });
  umfeld.sendeSteuer(sitzung::nachricht({{"t", "datei-angebot"},
                                         {"id", t->id},
                                         {"name", t->name},
                                         {"groesse", t->groesse},
                                         {"richtung", "zum-techniker"}}));
  // The lambda holds its own references to transfer and channel, so both outlive this call and a
  // replaced channel.
  umfeld.starte([this, t, k](const basis::Kontext& ktx) { senden(ktx, t, k); });
}

void Dateiuebertragung::senden(const basis::Kontext& k, const Ueb& t,
                               const std::shared_ptr<rtc::Kanal>& kanal) {
  const basis::Signal& stopp = *t->stopp;
  // The result is the index in the list: 0 for the task's context, 1 for the stop signal, 2 for
  // the answer, and -1 when the deadline passes first.
  int w = basis::WarteErstes(uhr, {&k, &stopp, &t->antwort}, uhr.Jetzt() + kAntwortFrist);
  if (w == 0 || w == 1) return;  // whoever stopped it has ended the transfer
  if (w == -1) return fehlerBeimSenden(t, "Die Werkstatt hat nicht geantwortet.", true);
  const antwortFertig a = t->antwort.Nimm().value_or(antwortFertig{});
  // A refusal came from the workshop itself, so it gets no "datei-abbruch" back; the customer
  // still reads the reason.
  if (!a.ok)
    return fehlerBeimSenden(t,
                            a.grund.empty()
                                ? "Die Werkstatt hat die Datei nicht angenommen."
                                : "Die Werkstatt hat die Datei nicht angenommen: " + a.grund,
                            false);
  zeigeFortschritt(t->id, 0);

  // Opened only after the workshop accepted, possibly long after the size was taken. That is why
  // the byte count is compared with the offered size below.
  const Offen datei{::open(t->pfad.c_str(), O_RDONLY | O_CLOEXEC)};
  if (datei.fd < 0) return fehlerBeimSenden(t, kNichtLesbar, true);

  // Stop silently when the transfer was ended elsewhere, else the channel is gone.
  const auto warte = [&](std::uint64_t grenze) {
    auto r = warteAufPlatz(k, t, kanal, grenze);
    if (r.ok()) return true;
    if (r.art() != basis::Fehlerart::Abgebrochen) fehlerBeimSenden(t, kUnterbrochen, true);
    return false;
  };

  datei::Pruefsumme sha;
  std::int64_t summe = 0;
  std::optional<basis::Zeitpunkt> gezeigt;
  // Peers that take smaller messages get smaller payloads; receivers append them in order.
  const std::size_t grenze = kanal->Grenze();
  // A channel limit no larger than the head would make the subtraction wrap around, so the payload
  // then falls back to one byte.
  const std::size_t nutzlast =
      grenze > datei::kKopf ? std::min(datei::kNutzlastMax, grenze - datei::kKopf) : 1;
  // Payloads are read right behind their frames' heads; the frames that fit below the high mark
  // go to the channel together.
  const std::size_t rahmenGroesse = datei::kKopf + nutzlast;
  // `raus` holds views into this buffer, so it is never resized, and it is refilled only after
  // `SendeAlle` has returned.
  std::string stapel(kStapel * rahmenGroesse, '\0');
  std::vector<std::string_view> raus;
  raus.reserve(kStapel);
  for (bool ende = false; !ende;) {
    if (!warte(kPufferVoll)) return;
    // The inner minimum keeps the subtraction from wrapping if the buffer stands above the mark.
    // The added 1 guarantees progress and overshoots the mark by at most one frame. With frames of
    // 65536 bytes and 4100000 queued, 94304 are free, which gives 1 + 1 = 2 frames; an empty
    // buffer would give 65, cut to 16.
    const std::uint64_t frei = kPufferVoll - std::min(kPufferVoll, kanal->Gepuffert());
    const std::size_t anzahl =
        static_cast<std::size_t>(std::min<std::uint64_t>(kStapel, frei / rahmenGroesse + 1));
    raus.clear();
    for (std::size_t i = 0; i < anzahl && !ende; ++i) {
      char* const rahmen = stapel.data() + i * rahmenGroesse;
      const ssize_t n = lies(datei.fd, rahmen + datei::kKopf, nutzlast);
      if (n < 0) return fehlerBeimSenden(t, kNichtLesbar, true);
      // Happens with an empty file or one whose size is an exact multiple of the payload. Frames
      // already gathered still go out; the next round then reads nothing and leaves the loop.
      if (n == 0) break;
      summe += n;
      // Catches a file that grew. The current batch is dropped with the return, so the workshop
      // never gets more bytes than were offered.
      if (summe > t->groesse) return fehlerBeimSenden(t, kVeraendert, true);
      const auto laenge = static_cast<std::size_t>(n);
      datei::SchreibeKopf(t->id, rahmen);
      // Only payload is hashed, without the heads, so the sum is that of the file's content
      // however it was cut into frames.
      sha.Dazu(std::string_view(rahmen + datei::kKopf, laenge));
      raus.emplace_back(rahmen, datei::kKopf + laenge);
      ende = laenge < nutzlast;  // a short read only at the end
    }
    if (raus.empty()) break;
    if (!kanal->SendeAlle(raus, true).ok()) return fehlerBeimSenden(t, kUnterbrochen, true);
    const auto jetzt = uhr.Jetzt();
    // `gezeigt` is empty at first, so the first batch is reported at once and later ones at most
    // every 150 ms.
    if (!gezeigt || jetzt - *gezeigt >= kFortschrittAbstand) {
      zeigeFortschritt(t->id, summe);
      gezeigt = jetzt;
    }
  }
  // Catches a file that shrank, before "datei-ende" could announce it as complete. An empty file
  // passes with 0 on both sides.
  if (summe != t->groesse) return fehlerBeimSenden(t, kVeraendert, true);
  zeigeFortschritt(t->id, summe);
  // "datei-ende" goes out only when every frame has left the send buffer.
  if (!warte(0)) return;
  umfeld.sendeSteuer(
      sitzung::nachricht({{"t", "datei-ende"}, {"id", t->id}, {"sha256", sha.Hex()}}));

  w = basis::WarteErstes(uhr, {&k, &stopp, &t->fertig}, uhr.Jetzt() + kAntwortFrist);
  if (w == 0 || w == 1) return;
  if (w == -1) return fehlerBeimSenden(t, "Die Werkstatt hat den Empfang nicht bestätigt.", true);
  const antwortFertig f = t->fertig.Nimm().value_or(antwortFertig{});
  beende(t,
         {.ok = f.ok,
          .hinweis = f.ok ? "Datei gesendet: „" + t->name + "“."
                          : "„" + t->name + "“ kam bei der Werkstatt nicht an. " +
                                (f.grund.empty() ? "Die Werkstatt konnte die Datei nicht speichern."
                                                 : f.grund)});
}

// Waits until at most `grenze` bytes are queued. The error kind tells the caller what to do:
// `Abgebrochen` means the transfer was already ended elsewhere, `KanalZu` that the caller still
// has to end it.
basis::Ergebnis<void> Dateiuebertragung::warteAufPlatz(const basis::Kontext& k, const Ueb& t,
                                                       const std::shared_ptr<rtc::Kanal>& kanal,
                                                       std::uint64_t grenze) {
  const basis::Signal& stopp = *t->stopp;
  while (kanal->Gepuffert() > grenze) {
    if (kanal->Bereitschaft() != rtc::KanalZustand::Offen)
      return basis::Fehler(kUnterbrochen, basis::Fehlerart::KanalZu);
    const int w = basis::WarteErstes(uhr, {&k, &stopp, &leer}, uhr.Jetzt() + kWarteAufPlatz);
    if (w == 0 || w == 1)
      return basis::Fehler("Die Übertragung wurde beendet.", basis::Fehlerart::Abgebrochen);
    // Takes the signal out so that it does not wake the next wait too; the loop condition then
    // decides by the real level.
    if (w == 2) (void)leer.Nimm();
  }
  // The loop may not have run at all, or the buffer may have drained just as things ended, so a
  // low level alone does not count as success.
  if (stopp.Geschlossen())
    return basis::Fehler("Die Übertragung wurde beendet.", basis::Fehlerart::Abgebrochen);
  if (kanal->Bereitschaft() != rtc::KanalZustand::Offen)
    return basis::Fehler(kUnterbrochen, basis::Fehlerart::KanalZu);
  return {};
}

// Ends the transfer with a notice for the customer. `abbruch` is true where the workshop still
// expects frames or an answer from here and must be told that none will come.
void Dateiuebertragung::fehlerBeimSenden(const Ueb& t, const std::string& grund, bool abbruch) {
  std::optional<basis::Json> n;
  if (abbruch) n = sitzung::nachricht({{"t", "datei-abbruch"}, {"id", t->id}});
  beende(t, {.nachricht = std::move(n),
             .hinweis = "„" + t->name + "“ wurde nicht gesendet. " + grund});
}

}  // namespace quenza::sitzung
