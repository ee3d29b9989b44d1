#pragma once
// The desktop's file chooser and file manager, reached over the D-Bus session bus.
#include <gio/gio.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

namespace quenza::plattform {

inline constexpr const char* kWahlText =
    "Wählen Sie die Datei, die Sie der Werkstatt senden möchten.";
inline constexpr const char* kWahlKnopf = "Senden";

// The desktop's file chooser: the portal's, or zenity's where there is no portal.
class Dateiwahl {
 public:
  // Waits for the customer's answer; one choice at a time. Nothing when cancelled, closed or
  // when no chooser is available.
  std::optional<std::string> Waehle();
  // Closes the chooser that Waehle has open, from any thread; does nothing when none is.
  void Schliesse();

 private:
  enum class Portal { Gewaehlt, Nichts, Fehlt };
  Portal perPortal(GDBusConnection* bus, std::optional<std::string>& wahl);
  std::optional<std::string> perZenity();
  bool zu();

  std::mutex m_;
  bool laeuft_ = false;
  bool zu_ = false;
  GMainContext* ctx_ = nullptr;  // the portal request's, while waiting for its answer
  pid_t kind_ = 0;               // zenity, while it runs
};

// Opens the file's folder in the file manager with the file selected (FileManager1), or the
// folder alone through xdg-open. Blocks until the request is handed over.
void ZeigeDateiAmDesktop(const std::string& pfad);

}  // namespace quenza::plattform
