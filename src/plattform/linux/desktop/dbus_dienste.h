#pragma once
// The desktop's file chooser and file manager, reached over the D-Bus session bus.
#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "basis/ergebnis.h"
#include "plattform/linux/desktop/gzeiger.h"

namespace quenza::plattform {

inline constexpr const char* kWahlText =
    "Wählen Sie die Datei, die Sie der Werkstatt senden möchten.";
inline constexpr const char* kWahlKnopf = "Senden";
inline constexpr const char* kKeineWahl =
    "Auf diesem Computer lässt sich kein Fenster zur Dateiauswahl öffnen. Bitte installieren Sie "
    "„zenity“ oder sagen Sie der Werkstatt Bescheid.";

// The desktop's file chooser: the portal's, or zenity's where there is no portal.
class Dateiwahl {
 public:
  // `fenster` names our window, so the portal's dialog belongs to it ("x11:1a00003").
  explicit Dateiwahl(std::function<std::string()> fenster = {}) : fenster_(std::move(fenster)) {}
  // Waits for the customer's answer; one choice at a time. Nothing when cancelled or closed;
  // the notice kKeineWahl when the desktop has no chooser at all.
  basis::Ergebnis<std::optional<std::string>> Waehle();
  // Closes the chooser that Waehle has open, from any thread; does nothing when none is.
  void Schliesse();

 private:
  enum class Portal { Gewaehlt, Nichts, Fehlt };
  Portal perPortal(GDBusConnection* bus, std::optional<std::string>& wahl);
  std::optional<std::string> perZenity(gchar* programm);
  bool zu();

  const std::function<std::string()> fenster_;
  std::mutex m_;
  bool laeuft_ = false;
  bool zu_ = false;
  GMainContext* ctx_ = nullptr;  // the portal request's, while waiting for its answer
  pid_t kind_ = 0;               // zenity, while it runs
};

// Opens the file's folder in the file manager with the file selected (FileManager1), or the
// folder alone through xdg-open. Blocks until the request is handed over.
void ZeigeDateiAmDesktop(const std::string& pfad);

// A connection of its own to the bus `art`: its requests and signal subscriptions are no one
// else's, and its end does not end the program. Nothing when the bus cannot be reached.
G<GDBusConnection> EigeneBusverbindung(GBusType art);

// The unique name that owns `name` on `bus` (answers from anyone else are not the service's);
// empty when nobody does.
std::string NamensBesitzer(GDBusConnection* bus, const char* name);

}  // namespace quenza::plattform
