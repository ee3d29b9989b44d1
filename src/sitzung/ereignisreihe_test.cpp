#include "sitzung/ereignisreihe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quenza::sitzung {
namespace {

// A service that holds every report until the test lets it go, and counts how many it holds
// at once.
struct Dienst {
  std::mutex m;
  std::condition_variable cv;
  bool frei = false;
  int gleichzeitig = 0, hoechstens = 0;
  std::vector<std::string> angekommen;

  Ereignisreihe::Sende bericht(std::string was) {
    return [this, was](const basis::Kontext&) {
      std::unique_lock l(m);
      hoechstens = std::max(hoechstens, ++gleichzeitig);
      cv.wait(l, [&] { return frei; });
      angekommen.push_back(was);
      --gleichzeitig;
      cv.notify_all();
    };
  }
};

TEST(Ereignisreihe, OneTaskInOrderAndTheOldestOfAFloodingKindGo) {
  Dienst d;
  basis::Kontext wurzel;
  basis::Aufgaben aufgaben(wurzel);
  int gestartet = 0;
  Ereignisreihe r([&](std::function<void(const basis::Kontext&)> f) {
    ++gestartet;
    return aufgaben.Starte(std::move(f));
  });
  r.lege("verbunden", d.bericht("verbunden"));
  for (int i = 0; i < 200; ++i) r.lege("datei", d.bericht("datei " + std::to_string(i)));
  r.lege("steuerung", d.bericht("steuerung"));
  {
    std::unique_lock l(d.m);
    d.frei = true;
    d.cv.notify_all();
    d.cv.wait_for(l, std::chrono::seconds(10),
                  [&] { return d.angekommen.size() == 2 + Ereignisreihe::kJeArt; });
  }
  aufgaben.BeendeAlle();
  ASSERT_EQ(d.angekommen.size(), 2 + Ereignisreihe::kJeArt);
  EXPECT_EQ(d.hoechstens, 1);
  EXPECT_LE(gestartet, 2);  // a second only if the first had already found the queue empty
  EXPECT_EQ(d.angekommen.front(), "verbunden");
  EXPECT_EQ(d.angekommen.back(), "steuerung");
  EXPECT_EQ(d.angekommen[1], "datei " + std::to_string(200 - Ereignisreihe::kJeArt));
  EXPECT_EQ(d.angekommen[Ereignisreihe::kJeArt], "datei 199");
  EXPECT_EQ(r.Verworfen(), 200 - Ereignisreihe::kJeArt);
}

TEST(Ereignisreihe, WithoutATaskNothingIsSentOrKept) {
  Dienst d;
  d.frei = true;
  Ereignisreihe r([](std::function<void(const basis::Kontext&)>) { return false; });
  r.lege("verbunden", d.bericht("verbunden"));
  r.lege("verbunden", d.bericht("verbunden"));
  EXPECT_TRUE(d.angekommen.empty());
  EXPECT_EQ(r.Verworfen(), 0u);
}

}  // namespace
}  // namespace quenza::sitzung
