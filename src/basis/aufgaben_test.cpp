#include "basis/aufgaben.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

namespace quenza::basis {
namespace {

using namespace std::chrono_literals;

TEST(Kontext, CancellingTheParentEndsAChildsWaitPromptly) {
  Kontext wurzel;
  // The context in between is a temporary. The grandchild's link to its parent keeps it alive;
  // parents hold children only weakly, so without that link the cancellation would not get
  // through.
  Kontext kind = wurzel.Kind().Kind();
  std::atomic<std::chrono::steady_clock::time_point> aufgewacht{};
  std::thread t([&] {
    EXPECT_EQ(WarteErstes(Uhr::Echt(), {&kind}), 0);
    aufgewacht = std::chrono::steady_clock::now();
  });
  // Gives the thread time to enter its wait, so that the bell and not the first readiness check
  // ends it.
  std::this_thread::sleep_for(20ms);
  const auto ab = std::chrono::steady_clock::now();
  wurzel.Abbrechen();
  t.join();
  EXPECT_LT(aufgewacht.load() - ab, 50ms);
  EXPECT_TRUE(kind.Abgebrochen());
  EXPECT_TRUE(wurzel.Kind().Abgebrochen()) << "children of a cancelled parent start cancelled";
}

// A request frees what its cancel callback uses right after `Entferne`: a callback that a
// cancellation on another thread has already taken must have returned by then.
TEST(Kontext, EntferneWaitsForARunningCallback) {
  Kontext k;
  std::atomic<bool> drin{false}, weiter{false}, entfernt{false};
  const auto id = k.BeiAbbruch([&] {
    drin = true;
    while (!weiter) std::this_thread::yield();
  });
  std::thread abbruch([&] { k.Abbrechen(); });
  while (!drin) std::this_thread::yield();
  std::thread entferne([&] {
    k.Entferne(id);
    entfernt = true;
  });
  // Leaves a wrongly early return time to show; the callback is still held in its loop by weiter.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entfernt) << "returned while the callback still ran";
  weiter = true;
  entferne.join();
  abbruch.join();
  EXPECT_TRUE(entfernt);
  // from inside its own callback it does not wait for itself
  Kontext k2;
  std::uint64_t id2 = 0;
  // The id is known only after BeiAbbruch has returned, so the callback reads it from here when it
  // runs.
  std::atomic<std::uint64_t> id2a{0};
  id2 = k2.BeiAbbruch([&] { k2.Entferne(id2a.load()); });
  id2a = id2;
  k2.Abbrechen();
}

// The deadline ends the one-hour sleep but runs no callback; only the explicit cancellation of the
// parent does, and it also reaches the child whose deadline has already passed.
TEST(Kontext, DeadlineAndCallbacksWithInjectedClock) {
  FalscheUhr uhr;
  Kontext k(uhr);
  Kontext frist = k.MitZeitlimit(30s);
  int gerufen = 0;
  const auto id = k.BeiAbbruch([&] { ++gerufen; });
  frist.BeiAbbruch([&] { gerufen += 10; });
  std::thread t([&] { EXPECT_FALSE(frist.Schlafe(1h)); });
  uhr.WarteAufSchlaefer(1);
  uhr.Vorwaerts(30s);
  t.join();
  EXPECT_TRUE(frist.Abgebrochen());
  EXPECT_FALSE(frist.AusdruecklichAbgebrochen());
  EXPECT_FALSE(k.Abgebrochen());
  EXPECT_EQ(frist.MitZeitlimit(1h).Frist(), frist.Frist())
      << "a child never outlives the parent's deadline";
  k.Entferne(id);
  k.Abbrechen();
  k.Abbrechen();
  // The removed callback would have added 1. The child's adds 10 once, and the second cancellation
  // changes nothing.
  EXPECT_EQ(gerufen, 10);
}

TEST(SignalUndFach, OneShotAndRoomForOne) {
  Signal s;
  s.Schliesse();
  s.Schliesse();
  EXPECT_TRUE(s.Geschlossen());
  Fach<int> f;
  EXPECT_TRUE(f.Lege(1));
  EXPECT_FALSE(f.Lege(2));
  EXPECT_EQ(f.Nimm(), 1);
  EXPECT_EQ(f.Nimm(), std::nullopt);
}

TEST(WarteErstes, FirstReadySourceOrTimeout) {
  FalscheUhr uhr;
  Kontext k(uhr);
  Signal s;
  Fach<std::string> f;
  std::thread t([&] { f.Lege("da"); });
  // The value may arrive before or during the wait. Both work, since registering rings at once for
  // a full box and Lege rings later. Index 2 is the box.
  EXPECT_EQ(WarteErstes(uhr, {&k, &s, &f}), 2);
  t.join();
  EXPECT_EQ(f.Nimm(), "da");
  std::thread t2([&] {
    uhr.WarteAufSchlaefer(1);
    uhr.Vorwaerts(5s);
  });
  EXPECT_EQ(WarteErstes(uhr, {&k, &s, &f}, uhr.Jetzt() + 5s), -1);
  t2.join();
  s.Schliesse();
  k.Abbrechen();
  EXPECT_EQ(WarteErstes(uhr, {&k, &s}), 0) << "the lowest ready index wins";
}

TEST(Ticker, BlockedForThreePeriodsDeliversOneTick) {
  FalscheUhr uhr;
  Ticker t(uhr, 50ms);
  EXPECT_FALSE(t.Nimm());
  uhr.Vorwaerts(160ms);
  EXPECT_TRUE(t.Nimm());
  EXPECT_FALSE(t.Nimm());
  // The first tick was due at 50 ms. Taken at 160 ms, it is 110 ms late, which is two whole
  // periods, so the due time moves by three periods to 200 ms, 40 ms from now.
  EXPECT_EQ(*t.Frist() - uhr.Jetzt(), 40ms) << "next tick on the period grid";
  uhr.Vorwaerts(40ms);
  EXPECT_TRUE(t.Nimm());
}

TEST(FalscheUhr, AutomaticClockRecordsSleepsAndTakesNoRealTime) {
  FalscheUhr uhr(true);
  Kontext k(uhr);
  const auto start = std::chrono::steady_clock::now();
  for (auto d : {1s, 2s, 4s, 8s, 15s}) EXPECT_TRUE(k.Schlafe(d));
  // The sleeps add up to 30 s of clock time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(uhr.Schlafdauern(), (std::vector<Dauer>{1s, 2s, 4s, 8s, 15s}));
}

TEST(Aufgaben, ShutdownCancelsAndJoinsEverything) {
  Kontext wurzel;
  std::atomic<int> beendet{0};
  {
    Aufgaben a(wurzel);
    for (int i = 0; i < 8; ++i)
      a.Starte([&](const Kontext& k) {
        WarteErstes(Uhr::Echt(), {&k});
        ++beendet;
      });
    // a task that ends the registry itself must not deadlock
    a.Starte([&](const Kontext&) { a.BeendeAlle(); });
    a.BeendeAlle();
    EXPECT_EQ(beendet.load(), 8);
    EXPECT_FALSE(a.Starte([](const Kontext&) {}));
  }
  EXPECT_FALSE(wurzel.Abgebrochen());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// At the process's limit a task is refused, not the program aborted (the sanitizers need more
// address space than the limit leaves).
// Leaves less address space than one thread's stack, then starts a task: 0 when it was refused.
int ohneRaumFuerEinenFaden() {
  std::ifstream f("/proc/self/status");
  std::string zeile;
  rlim_t jetzt = 0;
  while (std::getline(f, zeile))
    if (zeile.rfind("VmSize:", 0) == 0) jetzt = std::stoull(zeile.substr(7)) * 1024;
  const rlimit r{jetzt + (2 << 20), jetzt + (2 << 20)};
  setrlimit(RLIMIT_AS, &r);
  Aufgaben a{Kontext()};
  const bool gestartet = a.Starte([](const Kontext&) {});
  a.BeendeAlle();  // must not wait for the task that never ran
  return gestartet ? 1 : 0;
}

TEST(Aufgaben, NoThreadLeftRefusesTheTaskAndTheProgramGoesOn) {
  // A fresh process: glibc would reuse the cached stack of a thread that ended before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(ohneRaumFuerEinenFaden()), ::testing::ExitedWithCode(0),
              "Kein Faden mehr frei");
}
#endif

}  // namespace
}  // namespace quenza::basis
