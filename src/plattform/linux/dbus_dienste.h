#pragma once
// The desktop's file chooser and file manager, reached over the D-Bus session bus.
#include <optional>
#include <string>

namespace quenza::plattform {

inline constexpr const char* kWahlText =
    "Wählen Sie die Datei, die Sie der Werkstatt senden möchten.";
inline constexpr const char* kWahlKnopf = "Senden";

// Asks the desktop portal's file chooser for one file and waits for the customer's answer;
// without a portal, zenity's chooser when installed. Nothing when cancelled or unavailable.
std::optional<std::string> WaehleDateiAmDesktop();

// Opens the file's folder in the file manager with the file selected (FileManager1), or the
// folder alone through xdg-open. Blocks until the request is handed over.
void ZeigeDateiAmDesktop(const std::string& pfad);

}  // namespace quenza::plattform
