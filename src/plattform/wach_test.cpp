/*
 * Runs `Wachschalter` through sequences of on/off calls and checks that just the changes, counted
 * from the initial off, reach the callback.
 */
#include "plattform/wach.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenza::plattform {
namespace {

TEST(Wachschalter, SchaltetNurBeiWechsel) {
  struct Fall {
    std::vector<bool> rufe;
    std::vector<bool> geschaltet;
  };
  const Fall faelle[] = {
      {{false}, {}},
      {{true, true, false}, {true, false}},
      {{true, false, false, true}, {true, false, true}},
  };
  for (const auto& f : faelle) {
    std::vector<bool> geschaltet;
    Wachschalter w([&](bool an) { geschaltet.push_back(an); });
    for (bool an : f.rufe) w.setze(an);
    EXPECT_EQ(geschaltet, f.geschaltet);
    // The last call decides the final state, so `rufe` must not be empty.
    EXPECT_EQ(w.an(), f.rufe.back());
  }
}

}  // namespace
}  // namespace quenza::plattform
