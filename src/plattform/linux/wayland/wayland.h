#pragma once
// The Wayland desktop, reached through the desktop portal: screens and capture from a
// ScreenCast session over PipeWire, input through a RemoteDesktop session.
#include <functional>
#include <memory>
#include <string>

#include "basis/uhr.h"
#include "plattform/system.h"

namespace quenza::plattform {

// Whether this process runs in a Wayland session (then $DISPLAY, if any, is only Xwayland).
bool istWayland();

// Where the portal's restore token for the screen choice is kept: beside the remembered
// invitation; empty when there is no configuration folder.
std::string tokenPfad();

// The portal desktop, with everything that is not the desktop's (names, files, hardware, wake
// lock) taken from `grund`. Nothing is asked of the portal before the customer is: the rights
// are missing until `FrageBildschirm`/`FrageSteuern` has started a session. The clipboard is
// the window's (`ablage`); without a window, Xwayland's when there is one.
std::unique_ptr<System> neuWayland(std::unique_ptr<System> grund,
                                   std::function<std::string()> fenster, Fensterablage ablage = {},
                                   std::string tokenDatei = tokenPfad(),
                                   basis::Uhr& uhr = basis::Uhr::Echt());

}  // namespace quenza::plattform
