#include "app/start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace quenza::app {
namespace {

TEST(Start, LinkFromArguments) {
  struct Fall {
    std::vector<std::string> argumente;
    std::string link;
  } faelle[] = {
      {{"quenza", "-psn_0_12345", "td-quenza://verbinden?ziel=x"}, "td-quenza://verbinden?ziel=x"},
      {{"quenza", "HTTPS://X.TANDREL.DE/quenza/abc"}, ""},
      {{"quenza", "--foo", "http://127.0.0.1:8080/quenza/k", "https://b"},
       "http://127.0.0.1:8080/quenza/k"},
      {{"quenza"}, ""},
      {{}, ""},
      {{"https://nur-der-programmname"}, ""},
  };
  for (const auto& f : faelle) EXPECT_EQ(LinkAusArgumenten(f.argumente), f.link);
}

TEST(Start, SwitchesAreOnOnlyWithExactlyOne) {
  struct Fall {
    const char* wert;
    bool an;
  } faelle[] = {{"1", true}, {"true", false}, {"1 ", false}, {"", false}, {"01", false}};
  for (const auto& f : faelle) {
    setenv("QUENZA_PRUEF_SCHALTER", f.wert, 1);
    EXPECT_EQ(Schalter("QUENZA_PRUEF_SCHALTER"), f.an) << "'" << f.wert << "'";
  }
  unsetenv("QUENZA_PRUEF_SCHALTER");
  EXPECT_FALSE(Schalter("QUENZA_PRUEF_SCHALTER"));
}

TEST(Start, TestDriverConsentsOnceUnderConcurrentViewsAndAlwaysForQuestions) {
  basis::Kontext wurzel;
  std::mutex m;
  std::vector<std::string> aktionen;
  std::atomic<int> gezeigt{0};
  {
    basis::Aufgaben aufgaben(wurzel);
    Testtreiber t([&](const sitzung::Ansicht&) { ++gezeigt; },
                  [&](const std::string& a) {
                    std::lock_guard l(m);
                    aktionen.push_back(a);
                  },
                  aufgaben);
    sitzung::Ansicht einladung;
    einladung.Zustand = "einladung";
    std::vector<std::thread> faeden;
    for (int i = 0; i < 8; ++i)
      faeden.emplace_back([&] {
        for (int j = 0; j < 50; ++j) t(einladung);
      });
    for (auto& f : faeden) f.join();
    sitzung::Ansicht frage;
    frage.Zustand = "aktiv";
    frage.HardwareFrage = true;
    t(frage);
    t(frage);
    aufgaben.BeendeAlle();
  }
  EXPECT_EQ(gezeigt.load(), 402) << "every view still reaches the page first";
  std::sort(aktionen.begin(), aktionen.end());
  EXPECT_EQ(aktionen, (std::vector<std::string>{R"({"a":"erlauben","steuern":true})",
                                                R"({"a":"hardware","erlaubt":true})",
                                                R"({"a":"hardware","erlaubt":true})"}));
}

}  // namespace
}  // namespace quenza::app
