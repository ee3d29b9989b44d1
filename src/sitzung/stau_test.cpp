// The stream's judgement of the line, on a clock the test moves and a peer that acknowledges
// at a rate the test chooses.
#include "sitzung/stau.h"

#include <gtest/gtest.h>

#include "sitzung/strom.h"

namespace quenza::sitzung {
namespace {

using namespace std::chrono_literals;

// A line seen tick by tick: the peer acknowledges `rate` bytes per second while anything waits.
struct Leitung {
  basis::FalscheUhr uhr;
  Stau stau{uhr};
  rtc::Sendestand stand;
  std::uint64_t gepuffert = 0;

  // One tick of 50 ms; true when it may send.
  bool tick(double rate, std::uint64_t wartend, std::chrono::milliseconds rtt = 0ms) {
    uhr.Vorwaerts(kBildTakt);
    if (stand.imFlug + gepuffert > 0) stand.bestaetigt += static_cast<std::uint64_t>(rate * 0.05);
    gepuffert = wartend / 4;  // where it waits does not matter, only that it waits
    stand.imFlug = wartend - gepuffert;
    stand.rtt = rtt;
    return stau.Frei(gepuffert, stand);
  }
  void ticks(int n, double rate, std::uint64_t wartend, std::chrono::milliseconds rtt = 0ms) {
    for (int i = 0; i < n; ++i) tick(rate, wartend, rtt);
  }
};

TEST(Stau, BoundFollowsTheAcknowledgedRate) {
  struct Fall {
    const char* was;
    double rate;  // bytes per second while busy
    std::chrono::milliseconds rtt;
    std::uint64_t grenze;
  } faelle[] = {
      {"2 Mbit/s, 60 ms", 250e3, 60ms, 45000},  // 250 kB/s * 180 ms
      {"10 Mbit/s, 40 ms", 1.25e6, 40ms, 200000},
      {"loopback: never above 1 MiB", 100e6, 0ms, kBildStau},
      {"a crawl: never below the floor", 10e3, 20ms, kStauBoden},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    Leitung l;
    EXPECT_EQ(l.stau.Rate(), 0);
    EXPECT_TRUE(l.tick(f.rate, 0, f.rtt)) << "an empty line is free";
    EXPECT_EQ(l.stau.Grenze(), kStauBoden) << "rate still unknown";
    l.ticks(20, f.rate, 2 * kBildStau, f.rtt);
    EXPECT_NEAR(l.stau.Rate(), f.rate, f.rate * 0.01);
    EXPECT_NEAR(static_cast<double>(l.stau.Grenze()), static_cast<double>(f.grenze),
                static_cast<double>(f.grenze) * 0.02);
    EXPECT_FALSE(l.tick(f.rate, f.grenze + 2000, f.rtt));
    EXPECT_TRUE(l.tick(f.rate, f.grenze - 2000, f.rtt));
  }
}

// The bytes in flight count: a channel queue of nothing is no free line.
TEST(Stau, WhatIsInFlightCountsLikeWhatIsQueued) {
  Leitung l;
  l.ticks(20, 250e3, 200000, 60ms);
  l.stand.imFlug = 100000;
  EXPECT_FALSE(l.stau.Frei(0, l.stand));
  l.stand.imFlug = 40000;
  EXPECT_TRUE(l.stau.Frei(0, l.stand));
}

TEST(Stau, EstimateKeepsWhatAnIdleLineCannotShowAndFollowsASlowerOne) {
  Leitung l;
  l.ticks(20, 1e6, 500000);
  ASSERT_NEAR(l.stau.Rate(), 1e6, 1e4);
  // a still screen: a small frame now and then, gone within the tick; the line carried less
  // because there was less, not because it could not
  for (int i = 0; i < 100; ++i) l.tick(1e6, i % 10 == 0 ? 5000 : 0);
  EXPECT_NEAR(l.stau.Rate(), 1e6, 1e4);

  // the line got slower, and busy samples show it within a few seconds
  l.ticks(60, 200e3, 500000);
  EXPECT_NEAR(l.stau.Rate(), 200e3, 2e3);

  // cut: nothing is acknowledged, and what may wait shrinks to the floor, so that not more
  // than that stands in line when it comes back
  l.ticks(60, 0, 500000);
  EXPECT_EQ(l.stau.Rate(), 0);
  EXPECT_EQ(l.stau.Grenze(), kStauBoden);
}

// A round trip that grows with the line's own queue must not let the picture's queue grow.
TEST(Stau, TheLowestRoundTripCounts) {
  Leitung l;
  l.ticks(20, 1e6, 2 * kBildStau, 40ms);
  const auto grenze = l.stau.Grenze();
  l.ticks(20, 1e6, 2 * kBildStau, 400ms);
  EXPECT_EQ(l.stau.Grenze(), grenze);
}

TEST(Stau, SlowWhenMostTicksOfSeveralSecondsAreSkipped) {
  const int fenster = static_cast<int>(kLangsamFenster / kBildTakt);
  struct Fall {
    const char* was;
    int ticks;
    int freiJeZehn;  // free ticks of every ten
    bool langsam;
  } faelle[] = {
      {"all skipped, window full", fenster + 1, 0, true},
      {"all skipped, but not yet for long", fenster - 10, 0, false},
      {"one in ten free", fenster + 1, 1, true},
      {"half free", fenster + 1, 5, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    Leitung l;
    for (int i = 0; i < f.ticks; ++i) l.tick(100e3, i % 10 < f.freiJeZehn ? 0 : 500000);
    EXPECT_EQ(l.stau.Langsam(), f.langsam);
  }
}

TEST(Stau, FrameRateAndDelay) {
  Leitung l;
  l.ticks(20, 500e3, 250000);
  EXPECT_NEAR(std::chrono::duration<double>(l.stau.Verzug()).count(), 0.5, 0.01);
  for (int i = 0; i < 10; ++i) {
    l.tick(500e3, 0);
    l.stau.Gesendet();
  }
  EXPECT_EQ(l.stau.BilderJeSekunde(), 10);
  EXPECT_EQ(l.stau.Verzug(), basis::Dauer::zero()) << "nothing waits";
  l.ticks(20, 500e3, 0);
  EXPECT_EQ(l.stau.BilderJeSekunde(), 0);
}

}  // namespace
}  // namespace quenza::sitzung
