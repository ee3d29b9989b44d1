#pragma once
// Capture of one screen's rectangle of an X display, on a thread of its own.
#include <memory>
#include <string>

#include "basis/ergebnis.h"
#include "basis/uhr.h"
#include "plattform/geometrie.h"
#include "plattform/system.h"

namespace quenza::plattform {

// Opens its own connection to `anzeige`; frames of `breite` x `hoehe` (scaled when smaller
// than the screen), at most 20 per second.
basis::Ergebnis<std::unique_ptr<Aufnahme>> starteX11Aufnahme(const std::string& anzeige,
                                                             const Lage& lage, std::int64_t breite,
                                                             std::int64_t hoehe, basis::Uhr& uhr);

}  // namespace quenza::plattform
