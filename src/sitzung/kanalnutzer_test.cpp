// A part keeps a channel only for the connection it opened on, whatever order the opening and
// the end of connections arrive in.
#include "sitzung/kanalnutzer.h"

#include <gtest/gtest.h>

#include "rtc/fake.h"

namespace quenza::sitzung {
namespace {

TEST(Kanalplatz, KeepsAChannelOnlyForItsConnection) {
  auto k = std::make_shared<rtc::FalscherKanal>("datei");
  struct Schritt {
    const char* was;
    bool offen;  // else the end of a connection
    std::uint64_t nr;
    bool ergebnis;
    bool danachDa;
  };
  const std::vector<std::vector<Schritt>> faelle = {
      {{"open 1", true, 1, true, true}, {"end 1", false, 1, true, false}},
      // The end overtook the channel's opening: the channel of a gone connection is not kept.
      {{"end 1", false, 1, true, false}, {"late open 1", true, 1, false, false}},
      // A late end of the connection before does not take the newer connection's channel.
      {{"open 2", true, 2, true, true}, {"end 1", false, 1, false, true}},
      {{"end 0", false, 0, true, false}, {"open 1", true, 1, true, true}},
  };
  for (const auto& fall : faelle) {
    Kanalplatz p;
    for (const auto& s : fall) {
      const bool r = s.offen ? p.offen(k, s.nr) : p.zu(s.nr);
      EXPECT_EQ(r, s.ergebnis) << s.was;
      EXPECT_EQ(p.kanal != nullptr, s.danachDa) << s.was;
    }
  }
}

}  // namespace
}  // namespace quenza::sitzung
