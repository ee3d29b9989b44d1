#pragma once
// The one session of the process: the customer's side of a remote-support session from the
// invitation link to its end. Every change produces a complete new view for the page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/sperre.h"
#include "basis/uhr.h"
#include "plattform/system.h"
#include "rtc/rtc.h"
#include "sitzung/ansicht.h"
#include "sitzung/bildstrom.h"
#include "sitzung/chatbremse.h"
#include "sitzung/dateiuebertragung.h"
#include "sitzung/eingabe.h"
#include "sitzung/eintritt.h"
#include "sitzung/ereignisreihe.h"
#include "sitzung/kanalnutzer.h"
#include "sitzung/lieferung.h"
#include "sitzung/umfeld.h"
#include "td/td.h"
#include "ziel/ziel.h"

namespace quenza::sitzung {

// The window's form: the normal window, or the compact one during a session.
enum class Fensterform { Normal, Kompakt };

// Hooks of the window shell; an empty one does nothing.
struct Fenster {
  std::function<void()> NachVorn;                 // bring the window to the front
  std::function<void(Fensterform)> FensterModus;  // change the window's form
  std::function<void()> Beenden;                  // quit the application
};

struct Umgebung {
  basis::Uhr* uhr = nullptr;  // nullptr: the computer's clocks
  Fenster fenster;
  rtc::Fabrik* fabrik = nullptr;  // makes peer connections; nullptr: offers fail
  // Logs the stream's figures every second ("Bildstrom: gepuffert=… hoechstens=… …").
  bool bildMesswerte = false;
};

class Sitzung final : private Umfeld {
 public:
  Sitzung(plattform::System& sys, std::string version, ZeigeFunktion zeige, Umgebung umgebung = {});
  // Cancels the session's tasks and waits for them.
  ~Sitzung();
  Sitzung(const Sitzung&) = delete;
  Sitzung& operator=(const Sitzung&) = delete;

  // Sends the current view to the view sink.
  void Zeige();
  // The page's entry point: one action record as JSON. Unreadable or unknown actions are ignored.
  void Aktion(std::string_view json);
  // An invitation link from the start arguments, the operating system or the page.
  void Link(const std::string& link);
  // The customer ends the session (button or closed window); `ende`, when given, is the closing
  // message the page shows.
  void Beende(const std::string& grund, const std::string& ende = {});

  // ---- inside the module

  // Applies f to the view under `mu`, then sends the view.
  void setze(const std::function<void(Ansicht&)>& f) override;
  // Like `setze` for a change that may turn out void under the lock: f says whether it changed
  // the view, and only then is the view sent.
  bool aendere(const std::function<bool(Ansicht&)>& f);
  // Appends a chat row; the list keeps the last 200.
  void zeile(const std::string& von, const std::string& text);
  void hinweis(const std::string& text) override { zeile("hinweis", text); }
  void hinweisVonDort(const std::string& text) override;
  // State "fehler" with that message; nothing else changes.
  void fehler(const std::string& text);
  // At most about n bytes, cut on a character boundary; the last character is always dropped.
  static std::string kuerze(std::string_view text, std::size_t n);
  // What the page has room for of texts from outside (the service's, the link's): names of the
  // workshop and the technician, the host, a message in `Fehler`.
  static constexpr std::size_t kNameGrenze = 200;
  static constexpr std::size_t kHostGrenze = 300;
  static constexpr std::size_t kFehlerGrenze = 1000;
  bool istAktiv() override;
  // Runs f on a task of its own that the end of the session cancels and waits for;
  // false when the session is already shutting down.
  bool starte(std::function<void(const basis::Kontext&)> f) override;
  void ereignis(const std::string& art, std::optional<basis::Json> details) override;

 private:
  using Handlung = void (Sitzung::*)(const AktionSatz&);
  static const std::vector<std::pair<std::string_view, Handlung>>& aktionen();

  void aktionBereit(const AktionSatz&);
  void aktionLink(const AktionSatz&);
  void aktionErlauben(const AktionSatz&);
  void aktionNurAnsehen(const AktionSatz&);
  void aktionAblehnen(const AktionSatz&);
  void aktionRechtePruefen(const AktionSatz&);
  void aktionRechtFragen(const AktionSatz&);
  void aktionEinstellungen(const AktionSatz&);
  void aktionChat(const AktionSatz&);
  void aktionSteuerung(const AktionSatz&);
  void aktionZwischenablage(const AktionSatz&);
  void aktionHardware(const AktionSatz&);
  void aktionDateiSenden(const AktionSatz&);
  void aktionDateiAntwort(const AktionSatz&);
  void aktionDateiAbbrechen(const AktionSatz&);
  void aktionZeigeDatei(const AktionSatz&);
  void aktionBeenden(const AktionSatz&);
  void aktionSchliessen(const AktionSatz&);
  void aktionNeu(const AktionSatz&);
  void aktionAdmin(const AktionSatz&);

  // Invitation, consent and ending.
  void erlaube(bool steuern);
  void pruefeRechte();
  void lehneAb();
  td::Programm programm();
  void melde();
  void horche(td::Client& c, const basis::Kontext& k, std::uint64_t nr);
  // With `nurLauf`: only while that run is the current one (a late answer of an earlier run's
  // mailbox must not end the next run).
  void endeVonDort(const std::string& text, std::optional<std::uint64_t> nurLauf = std::nullopt);
  // The workshop ended the session ("ende", or its mailbox says so).
  void dortBeendet(std::optional<std::uint64_t> nurLauf = std::nullopt);
  // The end of run `nr` after it was marked ended: its context, the chooser, the connection, the
  // window form, and the end page with `text` (`vonDort`: the other side ended it).
  void schliesseAb(std::uint64_t nr, const basis::Kontext& k, const std::string& text,
                   bool vonDort);
  // State "fehler", unless run `nr` has ended or been followed by another meanwhile: a late
  // failure of a cancelled request never hides the end.
  void fehlerImLauf(std::uint64_t nr, const std::string& text);
  // The context of the current run (read under `mu`).
  basis::Kontext kontext();
  void nachVorn();
  // For what the other side causes (chat, questions, offers): at most once every few seconds,
  // so a flood of them cannot keep taking the focus.
  void nachVornGedrosselt() override;
  void fensterModus(Fensterform form);
  // Signalling and the peer connection.
  void signal(std::int64_t seq, const std::string& art, const std::string& daten);
  basis::Ergebnis<void> beantworte(const rtc::Beschreibung& angebot);
  void verbindung(const std::shared_ptr<rtc::Verbindung>& p, rtc::Zustand z);
  void kanal(const std::shared_ptr<rtc::Verbindung>& p, std::shared_ptr<rtc::Kanal> k);
  void schliesseVerbindung();
  // The one way to send on `steuer`; dropped when no channel is open.
  void sendeSteuer(const basis::Json& nachricht) override;
  // The same, with the outcome: no channel, or the facade refused the message.
  basis::Ergebnis<void> schickeSteuer(const basis::Json& nachricht);
  void hallo();
  void steuerNachricht(const std::string& daten);
  // Control channel.
  void chat(const std::string& text);
  void schalteSteuerung(bool erlaubt);
  void sendeZwischenablage();
  void beantworteHardware(bool erlaubt);
  bool darfSteuern();  // Steuern and "aktiv"
  // The input gate's permission: control allowed, "aktiv", not ended, no question open.
  bool darfEingeben();
  // Takes input away from the technician (`Eingabe::sperre`); `f` changes the view (under `mu`,
  // not yet sent) so that the permission check fails.
  void sperreEingabe(const std::function<void(Ansicht&)>& f = nullptr);
  // Shows a question to the customer (`f` sets it in the view); the technician's input pauses
  // before the question can be seen, so that only the customer can answer it.
  void stelleFrage(const std::function<void(Ansicht&)>& f) override;
  // A question to the customer is open in the view: the technician's input waits for the answer.
  static bool frageOffen(const Ansicht& a);
  // The computer took back the control it had given: the switch goes off, both sides learn why.
  void bedienungEntzogen();
  friend struct StromPruefer;  // the stream's tests reach the flow of a connection
  friend class SteuerProbe;    // tests read the stream choice

  // The `steuer` channel's side: the session itself.
  class Steuerkanal final : public Kanalnutzer {
   public:
    explicit Steuerkanal(Sitzung& s) : s(s) {}
    void offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) override;
    void nachricht(const std::string& daten, bool binaer) override;

   private:
    Sitzung& s;
  };

  // Fixed at creation.
  plattform::System& sys;
  const std::string version;
  const Fenster fenster;
  rtc::Fabrik* const fabrik;
  basis::Uhr& uhr;

  // `mu` guards the view and the connection fields. The parts below guard their own state with
  // locks of their own that are never taken while `mu` is held. `mu` and the file transfer's lock
  // are never held together, and nothing is sent, no view delivered and no network call made
  // while either is held (the one outside call under `mu` is `Rechte` of the platform).
  basis::Sperre mu;
  Ansicht a GUARDED_BY(mu);
  std::string link GUARDED_BY(mu);                     // the current invitation link as given
  ziel::Ziel zielDaten GUARDED_BY(mu);                 // target of the current invitation
  std::shared_ptr<td::Client> client GUARDED_BY(mu);   // client of the current invitation
  std::uint64_t einladungNr GUARDED_BY(mu) = 0;        // invitations shown so far
  std::string wartenderLink GUARDED_BY(mu);            // came while an invitation was answered
  td::Anmeldung anm GUARDED_BY(mu);                    // the registration answer
  std::shared_ptr<rtc::Verbindung> pc GUARDED_BY(mu);  // the current peer connection
  std::shared_ptr<rtc::Kanal> steuer GUARDED_BY(mu);   // the open `steuer` channel
  std::uint64_t verbindungNr GUARDED_BY(mu) = 0;       // number of the newest peer connection
  bool beendet GUARDED_BY(mu) = false;  // ended through Beende or from the other side
  // Number of the current run. A link after an end starts the next run with a fresh context;
  // whatever is still under way for an earlier run changes nothing any more.
  std::uint64_t lauf GUARDED_BY(mu) = 0;
  std::optional<basis::Zeitpunkt> vornZuletzt GUARDED_BY(mu);  // last throttled focus request
  std::uint64_t ansichtNr GUARDED_BY(mu) = 0;                  // number of the newest view taken
  // The newest view taken shows a question to the customer.
  bool frageGezeigt GUARDED_BY(mu) = false;

  // Parent of the task registry; ends only with the object.
  basis::Kontext wurzel;
  // Lives until the current run ends; its service calls and tasks derive from it.
  // Cancelling it (`abbruch`) is `ctx.Abbrechen()`. A new link after the end replaces it.
  basis::Kontext ctx GUARDED_BY(mu);

  // The session's parts, each with its own state and lock, and the channels by label.
  Bildstrom strom;
  Eingabe eingabe;
  Dateiuebertragung datei;
  Steuerkanal steuerKanal{*this};
  const std::map<std::string, Kanalnutzer*, std::less<>> kanaele;

  Lieferung lieferung;
  Chatbremse chatbremse;  // the workshop's chat rows
  // The stack's handlers enter through it; the teardown closes it.
  Eintritt eintritt;

  basis::Aufgaben aufgaben;
  // Reports to the service, in order on one task of the current run.
  Ereignisreihe ereignisse{
      [this](std::function<void(const basis::Kontext&)> f) { return starte(std::move(f)); }};
};

std::unique_ptr<Sitzung> Neu(plattform::System& sys, std::string version, ZeigeFunktion zeige,
                             Umgebung umgebung = {});

}  // namespace quenza::sitzung
