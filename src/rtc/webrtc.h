#pragma once
// The facade on the real WebRTC stack (libwebrtc). No stack header comes through here.
#include <memory>

#include "rtc/rtc.h"

namespace quenza::rtc {

// Three stack threads of its own and no media engine (no audio device is opened). The threads
// live until the factory and every connection made by it are gone.
Ergebnis<std::unique_ptr<Fabrik>> WebrtcFabrik();

}  // namespace quenza::rtc
