#pragma once
// The facade on the real WebRTC stack (libwebrtc). No stack header comes through here.
#include <memory>

#include "rtc/rtc.h"

namespace quenza::rtc {

// Three stack threads of its own and no media engine (no audio device is opened). The threads
// live until the factory and every connection made by it are gone.
Ergebnis<std::unique_ptr<Fabrik>> WebrtcFabrik();

// What the factory asks for as the receive buffer of its UDP sockets (the kernel caps it at
// net.core.rmem_max and reports twice the granted value).
inline constexpr int kUdpEmpfangsPuffer = 4 << 20;

}  // namespace quenza::rtc
