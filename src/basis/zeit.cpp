/*
 * Turns points in time into text and RFC 3339 text back into points in time. The writers break the
 * time into calendar fields, local or UTC, and print those; the reader checks the text strictly
 * from left to right and gives nullopt at the first thing that does not fit. Local output depends
 * on the time zone of the process.
 */
#include "basis/zeit.h"

#include <cstdio>
#include <ctime>

namespace quenza::basis {

namespace {

std::tm lokal(Wanduhr::time_point t) {
  const std::time_t s = Wanduhr::to_time_t(t);
  std::tm lt{};
  localtime_r(&s, &lt);
  return lt;
}

// 19800 gives "+05:30" and -12600 gives "-03:30". The sign is taken first, because the divisions
// need a positive number. A local zone with offset 0 is written as "Z".
std::string versatz(long sekunden) {
  if (sekunden == 0) return "Z";
  char b[48];
  const char vz = sekunden < 0 ? '-' : '+';
  if (sekunden < 0) sekunden = -sekunden;
  std::snprintf(b, sizeof b, "%c%02ld:%02ld", vz, sekunden / 3600, (sekunden / 60) % 60);
  return b;
}

std::string datumZeit(const std::tm& t) {
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return b;
}

// Seconds floored, also before 1970.
std::pair<Wanduhr::time_point, long> teile(Wanduhr::time_point t) {
  // Flooring keeps the rest between 0 and 999999999: a quarter second before 1970 becomes -1 s and
  // 750000000 ns.
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  return {s,
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count())};
}

}  // namespace

std::string Rfc3339(Wanduhr::time_point t) {
  const std::tm lt = lokal(teile(t).first);
  // The offset belongs to this very moment, so summer and winter dates can get different ones.
  return datumZeit(lt) + versatz(lt.tm_gmtoff);
}

std::string Rfc3339Utc(Wanduhr::time_point t) {
  const std::time_t s = Wanduhr::to_time_t(teile(t).first);
  std::tm u{};
  gmtime_r(&s, &u);
  return datumZeit(u) + "Z";
}

std::string Rfc3339Nano(Wanduhr::time_point t) {
  const auto [s, ns] = teile(t);
  const std::tm lt = lokal(s);
  std::string aus = datumZeit(lt);
  if (ns != 0) {
    char b[32];
    // Nine digits with leading zeros, then the trailing zeros go: 250000000 becomes ".25". As ns
    // is not 0, the loop stops at a digit before it reaches the point.
    std::snprintf(b, sizeof b, ".%09ld", ns);
    std::string f(b);
    while (f.back() == '0') f.pop_back();
    aus += f;
  }
  return aus + versatz(lt.tm_gmtoff);
}

std::optional<Wanduhr::time_point> LiesRfc3339(std::string_view x) {
  auto ziffern = [&](std::size_t pos, std::size_t n, int& wert) {
    if (pos + n > x.size()) return false;
    wert = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (x[i] < '0' || x[i] > '9') return false;
      wert = wert * 10 + (x[i] - '0');
    }
    return true;
  };
  int j, mo, d, h, mi, s;
  // The length test must stand before the fixed positions are read. The shortest valid text has 20
  // characters: 19 for date and time, one for the zone letter.
  if (!ziffern(0, 4, j) || x.size() < 20 || x[4] != '-' || !ziffern(5, 2, mo) || x[7] != '-' ||
      !ziffern(8, 2, d) || (x[10] != 'T' && x[10] != 't') || !ziffern(11, 2, h) || x[13] != ':' ||
      !ziffern(14, 2, mi) || x[16] != ':' || !ziffern(17, 2, s))
    return std::nullopt;
  // A first coarse check; days such as 30 February pass here and fail at ymd.ok() below. Second 60
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::size_t p = 19;
  long ns = 0;
  if (p < x.size() && x[p] == '.') {
    ++p;
    // Weight of the next digit in nanoseconds: ".25" adds 200000000 and 50000000. After nine
    // digits it is 0, so further digits are accepted but change nothing.
    long faktor = 100000000;
    const std::size_t anfang = p;
    while (p < x.size() && x[p] >= '0' && x[p] <= '9') {
      ns += (x[p] - '0') * faktor;
      faktor /= 10;
      ++p;
    }
    if (p == anfang) return std::nullopt;
  }
  long off = 0;
  if (p < x.size() && (x[p] == 'Z' || x[p] == 'z')) {
    ++p;
  } else if (p < x.size() && (x[p] == '+' || x[p] == '-')) {
    int oh, om;
    if (!ziffern(p + 1, 2, oh) || p + 3 >= x.size() || x[p + 3] != ':' || !ziffern(p + 4, 2, om))
      return std::nullopt;
    // The offset is subtracted further down to reach UTC: 12:00 with +02:00 gives 7200 and ends as
    // 10:00 UTC.
    off = (oh * 3600L + om * 60L) * (x[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text unreadable.
  if (p != x.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(j), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  const auto tage = std::chrono::sys_days(ymd);
  return Wanduhr::time_point(std::chrono::duration_cast<Wanduhr::duration>(
      tage.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
      std::chrono::seconds(s - off) + std::chrono::nanoseconds(ns)));
}

// For display only: without date and zone the text cannot be turned back into a point in time.
std::string UhrzeitKurz(Wanduhr::time_point t) {
  const std::tm lt = lokal(t);
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d", lt.tm_hour, lt.tm_min);
  return b;
}

std::string DatumUhrzeit(Wanduhr::time_point t) {
  const std::tm lt = lokal(t);
  char b[64];
  std::snprintf(b, sizeof b, "%02d.%02d.%04d %02d:%02d", lt.tm_mday, lt.tm_mon + 1,
                lt.tm_year + 1900, lt.tm_hour, lt.tm_min);
  return b;
}

}  // namespace quenza::basis
