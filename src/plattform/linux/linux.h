#pragma once
// The Linux platform: the one entry the program uses; the desktops behind it stay private.
#include <functional>
#include <memory>
#include <string>

#include "plattform/system.h"

namespace quenza::plattform {

// The platform of this computer: the portal desktop in a Wayland session, the X11 desktop of
// $DISPLAY when it opens, otherwise a plain Linux base (names from the system, both permissions
// granted, no screens, no input). `fenster` names the program's window for the desktop's
// dialogs ("x11:1a00003"; empty while there is none); `ablage` is its clipboard.
std::unique_ptr<System> Neu(std::function<std::string()> fenster = {}, Fensterablage ablage = {});

}  // namespace quenza::plattform
