#include "app/fensterdraht.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quenza::app {
namespace {

// Every message survives the line it is written as, also with text that would end a line or a
// script.
TEST(Fensterdraht, JedeMeldungUeberstehtIhreZeile) {
  const Meldung meldungen[] = {
      {Art::Js, "window.qz&&qz.empfange({\"a\":\"x\\n</script>\u2028\"})"},
      {Art::Modus, {}, 1},
      {Art::Modus, {}, 0},
      {Art::Vorn},
      {Art::Gestartet},
      {Art::Kennung, "x11:1a00003"},
      {Art::Kennung, "wayland:5f0c-ab_1.2"},
      {Art::Kennung, ""},
      {Art::Seite, "{\"a\":\"chat\",\"text\":\"Grüße\\nzwei Zeilen €😀\"}"},
      {Art::Zu},
      {Art::AblageLies, {}, 0, 7},
      {Art::AblageSetze, "Grüße €😀\nzweite Zeile", 0, 8},
      {Art::Ablage, "Text\tder Ablage", 0, 4294967295u},
      {Art::Ablage, "", 0, 9, "Die Zwischenablage hat nicht rechtzeitig geantwortet."},
  };
  for (const auto& m : meldungen) {
    const std::string zeile = DrahtZeile(m);
    ASSERT_EQ(zeile.find('\n'), zeile.size() - 1) << zeile;
    const auto zurueck = LiesDrahtZeile(std::string_view(zeile).substr(0, zeile.size() - 1));
    ASSERT_TRUE(zurueck) << zeile;
    EXPECT_EQ(zurueck->art, m.art) << zeile;
    EXPECT_EQ(zurueck->text, m.text) << zeile;
    EXPECT_EQ(zurueck->modus, m.modus) << zeile;
    EXPECT_EQ(zurueck->id, m.id) << zeile;
    EXPECT_EQ(zurueck->fehler, m.fehler) << zeile;
  }
}

// What comes up from the window process is no more trusted than the page: anything that does not
// fit is dropped whole.
TEST(Fensterdraht, WasNichtPasstFaelltWeg) {
  const char* zeilen[] = {
      "",
      "kein JSON",
      "[1,2]",
      R"({"t":"unbekannt"})",
      R"({"text":"ohne Art"})",
      R"({"t":"seite","text":5})",
      R"({"t":"modus","modus":"1"})",
      R"({"t":"modus","modus":2})",
      R"({"t":"modus","modus":-1})",
      R"({"t":"kennung","text":"x11:"})",
      R"({"t":"kennung","text":"x11:12345678901234567"})",
      R"({"t":"kennung","text":"x11:12g4"})",
      R"({"t":"kennung","text":"wayland:"})",
      R"({"t":"kennung","text":"wayland:a b"})",
      R"({"t":"kennung","text":"wayland:a\"b"})",
      R"({"t":"kennung","text":"ftp:1234"})",
      R"({"t":"kennung","text":"x11:12\n"})",
      R"({"t":"ablage","text":"ohne Nummer"})",
      R"({"t":"ablage-lies"})",
      R"({"t":"ablage","id":-1})",
      R"({"t":"ablage","id":4294967296})",
      R"({"t":"ablage","id":"1"})",
  };
  for (const char* z : zeilen) EXPECT_FALSE(LiesDrahtZeile(z)) << z;
  const std::string langerFehler =
      R"({"t":"ablage","id":1,"fehler":")" + std::string(kFehlerMax + 1, 'x') + R"("})";
  EXPECT_FALSE(LiesDrahtZeile(langerFehler));
  // Keys in any case, unknown keys ignored, as everywhere.
  const auto m = LiesDrahtZeile(R"({"T":"seite","Text":"{}","neu":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->art, Art::Seite);
  EXPECT_EQ(m->text, "{}");
}

// A full socket is waited on, not cut short; a closed one is reported without SIGPIPE.
TEST(Fensterdraht, SchreibtGanzUndMerktDasEnde) {
  int paar[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, paar), 0);
  ::fcntl(paar[1], F_SETFL, 0);  // the reader waits; only the writer's side is non-blocking
  const std::string gross(4 << 20, 'x');
  std::string gelesen;
  std::thread leser([&] {
    char puffer[65536];
    while (gelesen.size() < gross.size()) {
      const ssize_t n = ::read(paar[1], puffer, sizeof puffer);
      if (n > 0) gelesen.append(puffer, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
  });
  EXPECT_TRUE(SchreibeGanz(paar[0], gross));
  leser.join();
  EXPECT_EQ(gelesen.size(), gross.size());
  ::close(paar[1]);
  EXPECT_FALSE(SchreibeGanz(paar[0], "nach dem Ende\n"));
  ::close(paar[0]);
}

}  // namespace
}  // namespace quenza::app
