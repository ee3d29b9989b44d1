#pragma once
// What the program and its window process (quenza-fenster) say to each other over the socket
// pair they share: one JSON object a line, the kind under "t".
//   down (program -> window): "js" (a view script for the page, in "text"), "modus" (the window
//     form in "modus": 1 compact, 0 normal), "vorn" (bring the window to the front),
//     "ablage-lies" and "ablage-setze" (read the clipboard, or put "text" there, through the
//     window's toolkit; numbered by "id");
//   up (window -> program): "gestartet" (the display is open), "kennung" (the window's name for
//     the desktop's dialogs in "text", empty while there is none), "seite" (one action message
//     of the page in "text"), "zu" (the customer closed the window), "ablage" (the answer to the
//     clipboard request "id": its "text", or a sentence for the customer in "fehler"),
//     "verworfen" (a line from the program was too long to take: the window shows a safe page
//     instead of an older state, and the program ends the session's access).
// The program ends the conversation by closing its end; the window process then closes its
// window and ends. What comes up is no more trusted than the page itself: anything that does not
// fit is dropped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenza::app {

enum class Art {
  Js,
  Modus,
  Vorn,
  AblageLies,
  AblageSetze,
  Gestartet,
  Kennung,
  Seite,
  Zu,
  Ablage,
  Verworfen
};

struct Meldung {
  Art art = Art::Vorn;
  std::string text;
  int modus = 0;
  std::uint32_t id = 0;  // clipboard requests and their answers
  std::string fehler;    // an answer's failure; empty when it worked
};

// The longest failure sentence an answer may carry.
inline constexpr std::size_t kFehlerMax = 1000;

// One line, ending in "\n".
std::string DrahtZeile(const Meldung& m);
// A line without its "\n"; nothing when it is not one of the messages above.
std::optional<Meldung> LiesDrahtZeile(std::string_view zeile);

// A window's name as the desktop's dialogs take it: "x11:" and the window id in hex, or
// "wayland:" and the handle the compositor exported; empty for none.
bool GueltigeKennung(std::string_view kennung);

// Writes all of `text` to a socket, waiting while it is full; false when the other end is gone.
// Never raises SIGPIPE.
bool SchreibeGanz(int fd, std::string_view text);

}  // namespace quenza::app
