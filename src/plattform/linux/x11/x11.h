#pragma once
// The X11 desktop: screens from RandR, capture with MIT-SHM, input with XTest.
#include <memory>

#include "basis/uhr.h"
#include "plattform/system.h"

namespace quenza::plattform {

// The desktop of $DISPLAY, with everything that is not the desktop's (names, files, hardware,
// permissions) taken from `grund`. Nothing when no display opens; `grund` is then untouched.
std::unique_ptr<System> neuX11(std::unique_ptr<System>& grund,
                               basis::Uhr& uhr = basis::Uhr::Echt());

}  // namespace quenza::plattform
