#pragma once
// An invitation link turned into the workshop service's base address and the invitation key.
#include <string>
#include <string_view>

#include "basis/ergebnis.h"

namespace quenza::ziel {

struct Ziel {
  std::string Basis;       // scheme "://" host as written (with port), no path
  std::string Schluessel;  // the invitation key

  // The invitation's address on the service.
  std::string Einladung() const;
  // The host of Basis with its port, if any.
  std::string Host() const;
};

// The one message for every refused link; the customer gets no reason.
inline constexpr std::string_view kUngueltig =
    "Das ist kein gültiger Link einer Tandrel-Werkstatt.";

// Accepts web links of the service domain, local test links and the "td-quenza" scheme form.
basis::Ergebnis<Ziel> Aus(std::string_view link);

// The service domain this program was built for.
std::string_view DienstDomain();

}  // namespace quenza::ziel
