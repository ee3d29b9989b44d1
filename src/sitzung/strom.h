#pragma once
// The screen stream of one run: capture, tile coder and the `bild` channel, ticked every 50 ms.
// The session runs it on a task of its own; the benchmark runs it against its own capture.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "basis/aufgaben.h"
#include "basis/json.h"
#include "basis/uhr.h"
#include "bild/kodierer.h"
#include "plattform/system.h"
#include "rtc/rtc.h"
#include "sitzung/stau.h"

namespace quenza::sitzung {

inline constexpr basis::Dauer kBildTakt = std::chrono::milliseconds(50);
// A capture that has delivered no frame this long after its start is told to both sides.
inline constexpr basis::Dauer kOhneBildFrist = std::chrono::seconds(5);
// How often the technician hears the frame rate and the picture's delay.
inline constexpr basis::Dauer kLageTakt = std::chrono::seconds(1);

// What a quality stage means for the capture and the coder.
struct Bildstufe {
  std::int64_t breiteMax;  // largest capture width in pixels
  int jpeg;                // JPEG quality
};

// "scharf", "schnell"; "auto" and anything else give the middle stage.
Bildstufe Qualitaet(const std::string& stufe);

// What the loop saw in one second of ticks (for measurements of a session on a real line).
struct Bildmesswerte {
  std::uint64_t gepuffert = 0;   // bytes waiting on `bild` at the last tick
  std::uint64_t hoechstens = 0;  // the most waiting at any tick of the second
  std::uint64_t imFlug = 0;      // on the network and not acknowledged, at the last tick
  std::uint64_t wartend = 0;     // the most of the picture not yet acknowledged, at any tick
  std::uint64_t grenze = 0;      // what the line's time rule let wait, at the last tick
  std::uint64_t rate = 0;        // bytes per second the peer acknowledges (0: unknown)
  int bilder = 0;                // frames sent
  int ausgelassen = 0;           // ticks skipped because `bild` was congested
};

// What the loop needs from its surroundings.
struct Strom {
  plattform::System& sys;
  basis::Uhr& uhr;
  // Sends a control message (pointer positions, the notice when the capture cannot start).
  std::function<void(const basis::Json&)> steuer;
  // Receives the coder of this run before the first tick.
  std::function<void(std::shared_ptr<bild::Kodierer>)> kodierer;
  // Tells the customer, with the platform's text, that the capture could not start or ended.
  std::function<void(const std::string&)> ohneBild;
  // The computer took back the control it had given (the desktop ended its sharing).
  std::function<void()> bedienungWeg;
  // Tells the customer, while the loop goes on, that the capture has delivered no frame yet.
  std::function<void(const std::string&)> stumm;
  // Every `kLageTakt`: frames sent per second and how long what waits still takes to arrive.
  std::function<void(double bilderJeSekunde, basis::Dauer verzug)> lage;
  // Optional: called every 20 ticks with what the loop saw meanwhile.
  std::function<void(const Bildmesswerte&)> messwerte;
};

// The technician's notice when the line cannot carry the picture at its stage.
inline constexpr char kLangsameLeitung[] =
    "Die Leitung des Kunden kommt mit dem Bild nicht nach. Mit der Stufe „Schnell“ wird das Bild "
    "kleiner und die Bedienung flüssiger.";

// Runs until `stopp` fires, `k` ends, the channel leaves the open state or a send fails; the
// capture is stopped before it returns. A capture that cannot start gives one notice to each side
// and no loop. The desktop may take back its permissions meanwhile: the loop watches them, ends
// when the screen is gone (one notice to each side) and reports control taken back.
void Bildschleife(const Strom& s, const basis::Kontext& k, rtc::Kanal& kanal,
                  const std::string& schirm, Bildstufe stufe, const basis::Signal& stopp);

}  // namespace quenza::sitzung
