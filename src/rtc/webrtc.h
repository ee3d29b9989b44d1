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

// The most bytes in flight on a connection, either way (the stack's own window is 5 MiB). To us:
// a browser sending a file fills our window in bursts, and from about a megabyte in flight on
// Chromium drops its own packets on their way out ("UDP send … failed with error 11" in its log),
// then waits for its retransmission timer, for up to seconds each time. From us: the stack, built
// with its debug checks, walks all data in flight on every acknowledgement, so after losses a
// browser's 5 MiB window kept its network thread busy. Half a megabyte still carries 10 MB/s at a
// round trip of 50 ms.
inline constexpr std::size_t kSctpFenster = 512 << 10;

// The SCTP send buffer that all channels of a connection share (the stack's own is about 2 MB).
// When it is full every channel waits, `steuer` too, and behind whichever channel refills it
// first; so it holds more than the four channels may queue together (each at most
// `kSendepufferGrenze`). Below that each channel's bytes wait in a queue of their own, which the
// scheduler takes in turn, message by message.
inline constexpr std::size_t kSctpSendepuffer = 4 * kSendepufferGrenze + (1 << 20);

// The longest wait between two retransmissions of SCTP (milliseconds; the stack doubles it
// without end, so after a cut of six seconds the next try came six seconds after the line's
// return).
inline constexpr int kSctpWiederholungMax = 1000;

}  // namespace quenza::rtc
