#pragma once
// The facade on the real WebRTC stack (libwebrtc). No stack header comes through here.
#include <cstddef>
#include <memory>

#include "rtc/rtc.h"

namespace quenza::rtc {

// Three stack threads of its own and no media engine (no audio device is opened). The threads
// live until the factory and every connection made by it are gone.
Ergebnis<std::unique_ptr<Fabrik>> WebrtcFabrik();

// What the factory asks for as the receive buffer of its UDP sockets (the kernel caps it at
// net.core.rmem_max and reports twice the granted value).
inline constexpr int kUdpEmpfangsPuffer = 4 << 20;

// The SCTP receive window the connection advertises: small enough that a browser's bursts stay
// whole (see webrtc.cpp), large enough for 10 MB/s at a round trip of 50 ms.
inline constexpr std::size_t kSctpEmpfangsFenster = 512 << 10;

}  // namespace quenza::rtc
