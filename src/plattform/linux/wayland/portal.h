#pragma once
// A screen-sharing session of the desktop portal (xdg-desktop-portal): ScreenCast alone for
// watching, RemoteDesktop with ScreenCast for watching and controlling, and the input that a
// RemoteDesktop session injects.
//
// A thread of its own owns a GMainContext and its own bus connection (a portal session ends
// with the connection that made it); it asks the portal and answers its signals. Input calls are
// sent from the caller's thread on the same connection, each waiting for its answer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basis/uhr.h"

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;
using GVariant = struct _GVariant;

namespace quenza::plattform {

// One monitor of a started session: its PipeWire node and its place in the desktop's layout
// (logical points, the same space the pointer positions are given in).
struct Portalstrom {
  std::uint32_t Knoten = 0;
  std::int64_t X = 0, Y = 0;
  std::int64_t Breite = 0, Hoehe = 0;
};

struct Portalstand {
  bool Bildschirm = false;  // a session with monitors runs
  bool Steuern = false;     // ... and with keyboard and pointer
  bool Fragt = false;       // a request (perhaps the portal's dialog) is under way
  std::vector<Portalstrom> Stroeme;
  // Grows with every session that starts; captures of an older one have ended.
  std::uint64_t Nr = 0;
  // Why the last request gave no session (German, for the customer); empty after success.
  std::string Fehler;
};

inline constexpr const char* kPortalFehlt =
    "Dieser Desktop bietet keine Bildschirmfreigabe an (xdg-desktop-portal fehlt).";
inline constexpr const char* kPortalAbgelehnt = "Die Bildschirmfreigabe wurde nicht erlaubt.";
inline constexpr const char* kPortalGescheitert =
    "Die Bildschirmfreigabe des Desktops ließ sich nicht starten.";
inline constexpr const char* kPortalBeendet = "Die Bildschirmfreigabe wurde am Desktop beendet.";
inline constexpr const char* kPortalOhneSteuern =
    "Der Desktop hat die Bedienung nicht freigegeben, nur den Bildschirm.";

class Portal {
 public:
  // `fenster` names our window for the portal's dialog ("x11:…", "wayland:…", or empty).
  // `tokenDatei` keeps the ScreenCast restore token (0600); empty keeps none. `uhr` times the
  // pause before a failed request is tried once more.
  Portal(std::function<std::string()> fenster, std::string tokenDatei,
         basis::Uhr& uhr = basis::Uhr::Echt());
  // Closes the session and ends the thread.
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Asks for a session and returns at once. `steuern`: RemoteDesktop with keyboard and pointer
  // (the dialog appears every time on portals before RemoteDesktop version 2); otherwise
  // ScreenCast alone, restored without a dialog when the portal kept the choice. Nothing
  // happens while a session that covers the wish runs; a wish for more replaces the session
  // once the new one has started.
  void Fordere(bool steuern);
  Portalstand Stand() const;
  // Blocks until no request is under way; for tests and start-up.
  void WarteFertig() const;

  // A new connection to the session's PipeWire (the caller owns it), or -1.
  int OeffnePipewire();

  // Input of the RemoteDesktop session; without one they do nothing. Positions in the
  // stream's logical points; buttons and keys as Linux evdev codes.
  void Zeiger(std::uint32_t knoten, double x, double y);
  void Knopf(int evdev, bool unten);
  // Wheel steps (axis 0 vertical, 1 horizontal; positive down and right).
  void Rad(unsigned achse, int schritte);
  void Tastencode(int evdev, bool unten);
  void Keysym(std::uint32_t keysym, bool unten);

 private:
  struct Sitzung;
  enum class Ausgang { Erteilt, Ende, Abgelehnt, Gescheitert };
  void lauf();
  void erfuelle(bool steuern);
  // One attempt; `fehler` says why when it did not give a session.
  Ausgang versuche(bool steuern, std::string& fehler);
  // False when the portal is ending meanwhile.
  bool pause();
  void eingabe(const char* methode, const std::function<GVariant*(const char* sitzung)>& argumente);

  const std::function<std::string()> fenster_;
  const std::string tokenDatei_;
  basis::Uhr& uhr_;
  basis::Wecker wecker_;  // rung when the portal ends

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  bool ende_ = false;
  int wunsch_ = -1;  // -1 none, 0 screen, 1 control
  Portalstand stand_;
  std::string sitzung_;  // the session's object path, empty when none runs

  std::atomic<bool> eingabeFehler_{false};  // one failed input call is logged, not every one
  GMainContext* ctx_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // set before the thread starts, freed after it ended
  std::thread faden_;
};

}  // namespace quenza::plattform
