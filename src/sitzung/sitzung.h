#pragma once
// The one session of the process: the customer's side of a remote-support session from the
// invitation link to its end. Every change produces a complete new view for the page.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/uhr.h"
#include "bild/kodierer.h"
#include "plattform/system.h"
#include "rtc/rtc.h"
#include "sitzung/ansicht.h"
#include "sitzung/strom.h"
#include "td/td.h"
#include "ziel/ziel.h"

namespace quenza::sitzung {

struct uebertragung;

// Receives every view; called outside the session's locks, one view at a time.
using ZeigeFunktion = std::function<void(const Ansicht&)>;

// Hooks of the window shell; an empty one does nothing.
struct Fenster {
  std::function<void()> NachVorn;         // bring the window to the front
  std::function<void(int)> FensterModus;  // 1 compact session window, 0 normal window
  std::function<void()> Beenden;          // quit the application
};

struct Umgebung {
  basis::Uhr* uhr = nullptr;  // nullptr: the computer's clocks
  Fenster fenster;
  rtc::Fabrik* fabrik = nullptr;  // makes peer connections; nullptr: offers fail
  // Logs the stream's figures every second ("Bildstrom: gepuffert=… hoechstens=… …").
  bool bildMesswerte = false;
};

class Sitzung {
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
  // The customer ends the session (button or closed window).
  void Beende(const std::string& grund);

  // ---- inside the module

  // Applies f to the view under `mu`, then sends the view.
  void setze(const std::function<void(Ansicht&)>& f);
  // Like `setze` for a change that may turn out void under the lock: f says whether it changed
  // the view, and only then is the view sent.
  bool aendere(const std::function<bool(Ansicht&)>& f);
  // Appends a chat row; the list keeps the last 200.
  void zeile(const std::string& von, const std::string& text);
  void hinweis(const std::string& text) { zeile("hinweis", text); }
  // State "fehler" with that message; nothing else changes.
  void fehler(const std::string& text);
  // At most about n bytes, cut on a character boundary; the last character is always dropped.
  static std::string kuerze(std::string_view text, std::size_t n);
  bool istAktiv();
  // Runs f on a task of its own that the end of the session cancels and waits for;
  // false when the session is already shutting down.
  bool starte(std::function<void(const basis::Kontext&)> f);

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
  // State "fehler", unless run `nr` has ended or been followed by another meanwhile: a late
  // failure of a cancelled request never hides the end.
  void fehlerImLauf(std::uint64_t nr, const std::string& text);
  // The context of the current run (read under `mu`).
  basis::Kontext kontext();
  void nachVorn();
  // For what the other side causes (chat, questions, offers): at most once every few seconds,
  // so a flood of them cannot keep taking the focus.
  void nachVornGedrosselt();
  void fensterModus(int modus);
  // Signalling and the peer connection.
  void signal(std::int64_t seq, const std::string& art, const std::string& daten);
  basis::Ergebnis<void> beantworte(const rtc::Beschreibung& angebot);
  void verbindung(const std::shared_ptr<rtc::Verbindung>& p, rtc::Zustand z);
  void kanal(const std::shared_ptr<rtc::Verbindung>& p, std::shared_ptr<rtc::Kanal> k);
  void schliesseVerbindung();
  // The one way to send on `steuer`; dropped when no channel is open.
  void sendeSteuer(const basis::Json& nachricht);
  // The same, with the outcome: no channel, or the facade refused the message.
  basis::Ergebnis<void> schickeSteuer(const basis::Json& nachricht);
  void hallo();
  void steuerNachricht(const std::string& daten);
  void eingabeNachricht(const std::string& daten);
  void starteBild();
  void dateiKanalAuf(const std::shared_ptr<rtc::Verbindung>& p, std::shared_ptr<rtc::Kanal> k);
  void dateiVerbindungWeg();
  // Runs f unless the session is being torn down; the teardown waits for running calls, so
  // the stack's handlers never reach a session that is gone.
  void betrete(const std::function<void()>& f);
  // Control channel.
  enum class ChatMass { Zeigen, ErstesZuviel, Zuviel };
  // Counts one incoming chat row against the rate limit.
  ChatMass chatErlaubt();
  void chat(const std::string& text);
  void schalteSteuerung(bool erlaubt);
  void sendeZwischenablage();
  void beantworteHardware(bool erlaubt);
  // Control and input channels (steuer.cpp, eingabe.cpp) and what they call.
  bool darfSteuern();  // Steuern and "aktiv"
  // Takes input away from the technician: input in flight stops at its next step, `f` changes
  // the view (under `mu`, not yet sent) so that the permission check fails, and then everything
  // held is let go. Nothing is injected after it returns until the permission is given again.
  void sperreEingabe(const std::function<void(Ansicht&)>& f = nullptr);
  // Shows a question to the customer (`f` sets it in the view); the technician's input pauses
  // before the question can be seen, so that only the customer can answer it.
  void stelleFrage(const std::function<void(Ansicht&)>& f);
  // A question to the customer is open in the view: the technician's input waits for the answer.
  static bool frageOffen(const Ansicht& a);
  // Stops the screen stream and waits until no frame is being sent any more.
  void stoppeBild();
  // The capture could not start or there is no screen: a notice for the customer (once per
  // reason until a picture flows again).
  void ohneBild(const std::string& fehler);
  // The computer took back the control it had given: the switch goes off, both sides learn why.
  void bedienungEntzogen();
  void dateiSteuer(const std::string& daten);  // file-transfer messages
  friend class SteuerProbe;                    // tests read the stream choice
  // File transfer (datei_empfang.cpp, datei_senden.cpp).
  using Ueb = std::shared_ptr<uebertragung>;
  void sendeDatei();
  // `id`: the offer the customer answered; without it only a refusal is taken (an acceptance
  // could belong to an offer that has been replaced meanwhile).
  void beantworteDatei(bool erlaubt, std::optional<std::uint32_t> id);
  void brichDateiAb();
  void zeigeDatei(std::int64_t nr);
  void dateiRahmen(const std::string& daten);
  void dateiAngebot(std::uint32_t id, const std::string& name, std::int64_t groesse);
  void dateiEnde(std::uint32_t id, const std::string& sha);
  void dateiAbschliessen(const Ueb& t);
  void dateiFehler(const Ueb& t, const std::string& grund);
  void lehneDateiAb(const Ueb& t);  // refuses an offer that is not yet accepted
  // Ends the transfer for the one path that gets here first; false for every later one.
  bool loese(const Ueb& t);
  static void raeumeAuf(const Ueb& t);
  void dateiEreignis(const Ueb& t, bool ok);
  void zeigeUebertragung(std::optional<Uebertragung> u);
  void zeigeFortschritt(std::uint32_t id, std::int64_t bytes);
  std::uint32_t neueDateiID();  // under dm
  void dateiSenden(const basis::Kontext& k, const Ueb& t, const std::shared_ptr<rtc::Kanal>& kanal);
  basis::Ergebnis<void> warteAufPlatz(const basis::Kontext& k, const Ueb& t,
                                      const std::shared_ptr<rtc::Kanal>& kanal,
                                      std::uint64_t grenze);
  void dateiAusFehler(const Ueb& t, const std::string& grund, bool abbruch);
  friend struct DateiProbe;  // the transfer's tests

  // Fixed at creation.
  plattform::System& sys;
  const std::string version;
  const ZeigeFunktion zeige;
  const Fenster fenster;
  rtc::Fabrik* const fabrik;
  const bool bildMesswerte;
  basis::Uhr& uhr;

  // `mu` guards the view and the connection fields; `dm` the file-transfer fields. The two are
  // never held together, and nothing is sent, no view delivered and no network call made while
  // either is held (the one outside call under `mu` is `Rechte` of the platform).
  std::mutex mu;
  Ansicht a;                            // mu
  std::string link;                     // mu: the current invitation link as given
  ziel::Ziel zielDaten;                 // mu: target of the current invitation
  std::shared_ptr<td::Client> client;   // mu: client of the current invitation
  td::Anmeldung anm;                    // mu: the registration answer
  std::shared_ptr<rtc::Verbindung> pc;  // mu: the current peer connection
  std::shared_ptr<rtc::Kanal> steuer, eingabe, bildKanal, dateiKanal;  // mu: open channels
  std::optional<basis::Signal> bildStopp;  // mu: stops the running screen loop
  std::string schirm;                      // mu: id of the screen being shown
  std::string stufe = "auto";              // mu: quality stage of the screen stream
  bool beendet = false;                    // mu: ended through Beende or from the other side
  // mu: number of the current run. A link after an end starts the next run with a fresh
  // context; whatever is still under way for an earlier run changes nothing any more.
  std::uint64_t lauf = 0;
  std::optional<basis::Zeitpunkt> vornZuletzt;  // mu: last throttled focus request
  basis::Zeitpunkt chatFenster{};               // mu: start of the current chat rate window
  int chatImFenster = 0;                        // mu: workshop chat rows shown in that window
  bool chatGedrosselt = false;                  // mu: the notice for this window has been shown
  std::vector<std::string> dateien;             // mu: saved files of this session, numbered from 1
  std::uint64_t ansichtNr = 0;                  // mu: number of the newest view taken
  // mu: grows with every withdrawal of input (`sperreEingabe`); an input message is carried out
  // only while it still has the value its permission check saw.
  std::uint64_t eingabeStand = 0;
  int sperren = 0;            // mu: withdrawals under way; input arriving meanwhile is dropped
  bool frageGezeigt = false;  // mu: the newest view taken shows a question to the customer
  // Screen stream (strom.cpp). `kodierer` is the coder of the newest run, kept after it ends so
  // that a full picture can always be asked for.
  std::shared_ptr<bild::Kodierer> kodierer;  // mu
  std::string bildHinweis;                   // mu: the customer's last notice of a missing picture
  friend struct StromPruefer;                // the stream's tests
  // Under `mu`: with no screen chosen yet, the main screen of the list, else its first.
  void waehleSchirm(const std::vector<plattform::Bildschirm>& liste);
  void bildSchleife(const basis::Kontext& k, const std::shared_ptr<rtc::Kanal>& kanal,
                    const std::string& id, Bildstufe bs, const basis::Signal& stopp);

  // Parent of the task registry; ends only with the object.
  basis::Kontext wurzel;
  // mu: lives until the current run ends; its service calls and tasks derive from it.
  // Cancelling it (`abbruch`) is `ctx.Abbrechen()`. A new link after the end replaces it.
  basis::Kontext ctx;
  // The `datei` channel's buffer has drained (room for one pending signal).
  basis::Fach<bool> dateiLeer;

  std::mutex dm;
  std::shared_ptr<uebertragung> ueb;            // dm: the running transfer
  bool waehlt = false;                          // dm: the file chooser is open
  std::uint32_t naechsteDatei = 0;              // dm: last id given to an outgoing file
  std::optional<std::uint32_t> zurueckgezogen;  // dm: the offer the workshop just withdrew

  // Delivers views one at a time in the order they were taken and drops one that a newer view
  // has overtaken, so the page ends on the newest; the wake lock follows the delivered views.
  // Recursive: a sink may call back into the session on its own thread.
  std::recursive_mutex liefer;
  std::uint64_t geliefert = 0;  // liefer
  bool wachAn = false;          // liefer: what the platform was last told

  // Held while the technician's input is injected, and by `sperreEingabe` while it lets go; taken
  // before `mu`, never while holding it.
  std::mutex em;
  // Held by a screen stream run for its whole run; `stoppeBild` takes it to wait for the end.
  std::mutex bm;

  basis::Aufgaben aufgaben;

  std::mutex wm;  // the teardown guard of `betrete`
  std::condition_variable wcv;
  int drinnen = 0;        // wm
  bool abgebaut = false;  // wm
};

std::unique_ptr<Sitzung> Neu(plattform::System& sys, std::string version, ZeigeFunktion zeige,
                             Umgebung umgebung = {});

}  // namespace quenza::sitzung
