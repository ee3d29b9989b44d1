// The `daten` of a signalling message ("offer", "answer", "ice") as the session reads it: what is
// read is written back in the standard form and reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "basis/json.h"
#include "code/code.h"
#include "rtc/rtc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  const std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  const auto j = quenza::basis::LiesJson(text);
  if (!j) return 0;
  if (auto k = quenza::rtc::KandidatAusJson(*j)) {
    const auto zurueck = quenza::rtc::KandidatAusJson(quenza::rtc::ZuJson(*k));
    if (!zurueck || quenza::basis::SchreibeJson(quenza::rtc::ZuJson(*zurueck)) !=
                        quenza::basis::SchreibeJson(quenza::rtc::ZuJson(*k)))
      std::abort();
  }
  if (auto b = quenza::rtc::BeschreibungAusJson(*j)) {
    // A description the session accepts always gives a security code.
    if (quenza::code::NurSha256(b->sdp) && quenza::code::AusSDP(b->sdp).empty()) std::abort();
    const auto zurueck = quenza::rtc::BeschreibungAusJson(quenza::rtc::ZuJson(*b));
    if (!zurueck || quenza::basis::SchreibeJson(quenza::rtc::ZuJson(*zurueck)) !=
                        quenza::basis::SchreibeJson(quenza::rtc::ZuJson(*b)))
      std::abort();
  }
  return 0;
}
