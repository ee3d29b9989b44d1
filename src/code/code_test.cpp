/*
 * Pins the code derivation to fixed values and probes the SDP matching with small hand-written
 * texts. The expected codes depend on the exact hash input, so changing the separator, the sort
 * order or the digest bytes used breaks them. Other cases cover letter case, line endings,
 * trailing blanks and malformed fingerprints.
 */
#include "code/code.h"

#include <gtest/gtest.h>

namespace quenza::code {
namespace {

TEST(Sicherheitscode, BeispielUndReihenfolge) {
  EXPECT_EQ(Sicherheitscode("AB:CD:EF", "01:23:45"), "902 696");
  EXPECT_EQ(Sicherheitscode("01:23:45", "AB:CD:EF"), "902 696");
  EXPECT_EQ(Sicherheitscode("ab:cd:ef", "01:23:45"), "902 696");
  // A value below 100000 keeps its leading zeros.
  EXPECT_EQ(Sicherheitscode("AB:CD:EF", "00:00:6F"), "004 468");
}

TEST(Sicherheitscode, OhneFingerabdruckKeinCode) {
  EXPECT_EQ(Sicherheitscode("", "AB:CD:EF"), "");
  EXPECT_EQ(Sicherheitscode("AB:CD:EF", ""), "");
  // The first text has no fingerprint, so the empty result of AusSDP must carry through to an
  // empty code.
  EXPECT_EQ(Sicherheitscode(AusSDP("v=0\r\n"), AusSDP("a=fingerprint:sha-256 AB:CD:EF\r\n")), "");
}

TEST(AusSDP, FindetDenErstenSha256Abdruck) {
  // The sha-1 line is passed over, the mixed-case line wins over the later one, and its trailing
  // blanks stay outside the captured group.
  const std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "a=fingerprint:sha-1 11:22:33\r\n"
      "a=fingerprint:SHA-256 ab:cd:ef  \r\n"
      "a=fingerprint:sha-256 01:23:45\r\n";
  EXPECT_EQ(AusSDP(sdp), "AB:CD:EF");
  EXPECT_EQ(AusSDP("a=fingerprint:sha-256 01:23:45"), "01:23:45");
  EXPECT_EQ(AusSDP("m=application 9\na=fingerprint:sha-256 01:23:45 \t\nx"), "01:23:45");
}

TEST(AusSDP, NichtsPassendes) {
  EXPECT_EQ(AusSDP(""), "");
  EXPECT_EQ(AusSDP("v=0\r\na=fingerprint:sha-1 11:22:33:44\r\n"), "");
  // Only at the start of a line, and nothing but hex digits and colons.
  EXPECT_EQ(AusSDP("x a=fingerprint:sha-256 AB:CD\r\n"), "");
  // X ends the run of hex digits before the line end, so no shortened "AB:CD:" is returned.
  EXPECT_EQ(AusSDP("a=fingerprint:sha-256 AB:CD:XY\r\n"), "");
}

TEST(NurSha256, AbdruckDerAndereHashesAusschliesst) {
  struct Fall {
    const char* sdp;
    bool gut;
  };
  const Fall faelle[] = {
      {"v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n", true},
      {"v=0\na=fingerprint:SHA-256 ab:cd\nm=application 9\na=fingerprint:sha-256 01:23\n", true},
      {"v=0\r\n", false},
      {"v=0\r\na=fingerprint:sha-512 AB:CD:EF\r\n", false},  // a rewritten description
      {"a=fingerprint:sha-512 AB:CD\r\na=fingerprint:sha-256 01:23\r\n", false},
      {"a=fingerprint:sha-256 01:23\r\na=fingerprint:sha-1 AB:CD\r\n", false},
      {"a=fingerprint:sha-256 XY:ZZ\r\n", false},
      {"x a=fingerprint:sha-256 01:23\r\n", false},
  };
  for (const auto& f : faelle) EXPECT_EQ(NurSha256(f.sdp), f.gut) << f.sdp;
}

}  // namespace
}  // namespace quenza::code
