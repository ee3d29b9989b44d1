#include "app/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/konsole.h"

namespace quenza::app {
namespace {

// Besides the first match, the table fixes that the prefix test is case-sensitive, that unknown
// options are passed over and that the program name at index 0 is never taken as a link.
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

TEST(Start, UnknownOptionsAndInvalidLinksAreNamed) {
  const std::string gut = "http://127.0.0.1:8080/quenza/" + std::string(32, 'k');
  struct Fall {
    std::vector<std::string> argumente;
    std::string fehler;
  } faelle[] = {
      {{"quenza"}, ""},
      {{"quenza", gut}, ""},
      {{"quenza", "-psn_0_12345", "td-quenza://verbinden?ziel=" + gut}, ""},
      {{"quenza", "--version", gut}, ""},
      {{"quenza", "--foo", gut}, "quenza: unbekannte Option „--foo“ (siehe quenza --help)"},
      {{"quenza", "-x"}, "quenza: unbekannte Option „-x“ (siehe quenza --help)"},
      {{"quenza", "td-quenza://verbinden?ziel=x"},
       "quenza: „td-quenza://verbinden?ziel=x“: Das ist kein gültiger Link einer "
       "Tandrel-Werkstatt."},
      {{"quenza", "HTTPS://X.TANDREL.DE/quenza/abc"},
       "quenza: „HTTPS://X.TANDREL.DE/quenza/abc“: Das ist kein gültiger Link einer "
       "Tandrel-Werkstatt."},
      {{"quenza", gut, "noch-etwas"},
       "quenza: „noch-etwas“: Das ist kein gültiger Link einer Tandrel-Werkstatt."},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(FehlerInArgumenten(f.argumente), f.fehler) << f.argumente.back();
}

// The last rows show that near misses such as "-v" or "--VERSION" start normally, and that index 0
// is ignored even when it reads "--help".
TEST(Start, HelpAndVersionAmongTheArguments) {
  struct Fall {
    std::vector<std::string> argumente;
    Befehl befehl;
  } faelle[] = {
      {{"quenza", "--help"}, Befehl::Hilfe},
      {{"quenza", "-h"}, Befehl::Hilfe},
      {{"quenza", "--version"}, Befehl::Version},
      {{"quenza", "--version", "--help"}, Befehl::Hilfe},
      {{"quenza", "td-quenza://verbinden?ziel=x", "--version"}, Befehl::Version},
      {{"quenza", "td-quenza://verbinden?ziel=x"}, Befehl::Starten},
      {{"quenza", "--hilfe", "-v", "--VERSION", "-help"}, Befehl::Starten},
      {{"--help"}, Befehl::Starten},  // the program's own name
      {{}, Befehl::Starten},
  };
  for (const auto& f : faelle) EXPECT_EQ(BefehlAusArgumenten(f.argumente), f.befehl);
  EXPECT_STREQ(Version(), "1.0.0");
  EXPECT_EQ(VersionsText(), "Tandrel Quenza 1.0.0\n");
  EXPECT_THAT(HilfeText(), testing::StartsWith("Aufruf: quenza [LINK]\n"));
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
  // Removes the variable so that the unset case, a null from getenv, is covered and nothing leaks
  // into later tests.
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
    einladung.Zustand = sitzung::Zustand::Einladung;
    std::vector<std::thread> faeden;
    for (int i = 0; i < 8; ++i)
      faeden.emplace_back([&] {
        for (int j = 0; j < 50; ++j) t(einladung);
      });
    for (auto& f : faeden) f.join();
    sitzung::Ansicht frage;
    frage.Zustand = sitzung::Zustand::Aktiv;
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

// Lines of standard input become actions: split across reads, CR LF, blank lines skipped, an
// overlong line dropped whole without losing the next, the last line handed on at the end.
TEST(Konsole, LinesOfInputBecomeActions) {
  std::vector<std::string> aktionen;
  Zeilenleser leser([&](std::string a) { aktionen.push_back(std::move(a)); });
  int rohr[2];
  ASSERT_EQ(::pipe(rohr), 0);
  const auto schreibe = [&](const std::string& t) {
    // write may take only part of the data, so the loop advances by what was accepted.
    for (std::size_t o = 0; o < t.size();) {
      const ssize_t n = ::write(rohr[1], t.data() + o, std::min<std::size_t>(t.size() - o, 60000));
      ASSERT_GT(n, 0);
      o += static_cast<std::size_t>(n);
      ASSERT_TRUE(leser.Lies(rohr[0]));  // the pipe holds 64 KiB: drain it as we go
    }
  };
  // Ends in the middle of the word "chat"; the reader must keep the partial line until the next
  // write completes it.
  schreibe("{\"a\":\"bereit\"}\r\n\n{\"a\":\"ch");
  schreibe("at\",\"text\":\"Grüße\"}\n");
  // The last action has no newline, so it can only be handed on once the end of input is seen.
  schreibe(std::string(Zeilenleser::kGrenze + 5, 'x') + "\n{\"a\":\"neu\"}\n{\"a\":\"ende\"}");
  ::close(rohr[1]);
  // With the write end closed, Lies reports the end of input by returning false.
  EXPECT_FALSE(leser.Lies(rohr[0]));
  ::close(rohr[0]);
  EXPECT_THAT(aktionen,
              ::testing::ElementsAre(R"({"a":"bereit"})", R"({"a":"chat","text":"Grüße"})",
                                     R"({"a":"neu"})", R"({"a":"ende"})"));
}

}  // namespace
}  // namespace quenza::app
