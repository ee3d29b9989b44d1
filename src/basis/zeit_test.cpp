/*
 * Checks the time formatting, the parser and the log line layout against literal strings. The
 * formatting test pins the process time zone through the fixture; the round trip runs in whatever
 * zone is set, because the written offset makes the text unambiguous.
 */
#include "basis/zeit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "basis/protokoll.h"

namespace quenza::basis {
namespace {

class MitZone : public ::testing::Test {
 protected:
  void setze(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    // TZ belongs to the whole process, so it is removed again before later tests run.
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(MitZone, Rfc3339WithLocalOffsetOrZ) {
  const auto t =
      Wanduhr::from_time_t(1772370309) + std::chrono::milliseconds(250);  // 2026-03-01 13:05:09.25Z
  setze("CET-1");
  EXPECT_EQ(Rfc3339(t), "2026-03-01T14:05:09+01:00");
  EXPECT_EQ(Rfc3339Nano(t), "2026-03-01T14:05:09.25+01:00");
  EXPECT_EQ(UhrzeitKurz(t), "14:05");
  EXPECT_EQ(DatumUhrzeit(t), "01.03.2026 14:05");
  EXPECT_EQ(Rfc3339Utc(t), "2026-03-01T13:05:09Z");
  setze("UTC0");
  EXPECT_EQ(Rfc3339(t), "2026-03-01T13:05:09Z");
  // POSIX counts offsets west of Greenwich as positive: +3:30 turns 13:05:09Z into 09:35:09-03:30.
  setze("XYZ+3:30");
  EXPECT_EQ(Rfc3339(t), "2026-03-01T09:35:09-03:30");
}

TEST(Rfc3339, ReadsWhatItWrites) {
  const auto t = Wanduhr::from_time_t(1772370309) + std::chrono::microseconds(123456);
  EXPECT_EQ(LiesRfc3339(Rfc3339Nano(t)), t);
  EXPECT_EQ(LiesRfc3339("2026-03-01T14:05:09+01:00"), Wanduhr::from_time_t(1772370309));
  for (const char* x : {"", "2026-03-01", "2026-13-01T00:00:00Z", "2026-03-01T14:05:09", "kaputt",
                        "2026-03-01T14:05:09+01:00x"})
    EXPECT_FALSE(LiesRfc3339(x)) << x;
}

TEST(Protokoll, LineFormat) {
  std::string zeile;
  SetzeProtokollZiel([&](std::string_view z) { zeile = z; });
  Protokollf("Angebot: %s", "kaputt");
  // The sink refers to the local `zeile` and must be replaced before that string dies.
  SetzeProtokollZiel({});
  ASSERT_EQ(zeile.size(), 20u + 24u);
  EXPECT_EQ(zeile.substr(4, 1), "/");
  EXPECT_EQ(zeile.substr(10, 1), " ");
  EXPECT_EQ(zeile.substr(13, 1), ":");
  EXPECT_EQ(zeile.substr(19), " Quenza: Angebot: kaputt\n");
}

}  // namespace
}  // namespace quenza::basis
