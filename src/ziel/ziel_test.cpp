/*
 * Feeds links to Aus and checks that each one either yields a base address and a key or is
 * refused. One table drives most of the work: a row with an empty expected base must fail with the
 * one fixed German sentence, and other rows must match base and key exactly. The links are put
 * together from the configured domain and keys of chosen lengths, and a small encoder wraps whole
 * links for the td-quenza form. A further test checks the addresses derived from an accepted link.
 */
#include "ziel/ziel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quenza::ziel {
namespace {

// The domain the build was configured with, so the tests follow the build setting.
const std::string D = QUENZA_DIENST_DOMAIN;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string gross(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Makes a whole link fit into one query value: ':' is 0x3A and becomes %3A. '%' is encoded too, so
// a link wrapped twice turns %3A into %253A and needs two decodings.
std::string prozent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string aus;
  // Read as unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before the
  // table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      aus += static_cast<char>(c);
    } else {
      aus += '%';
      aus += hex[c >> 4];
      aus += hex[c & 15];
    }
  }
  return aus;
}

// Lengths on both sides of the limits: 31 is one too short, 101 one too long, 32 and 100 are still
// accepted.
const std::string K31(31, 'a');
const std::string K32 = "abcdefghijklmnopqrstuvwxyzAB09_-";
const std::string K100(100, 'Z');
const std::string K101(101, 'Z');

struct Fall {
  std::string link;
  std::string basis;  // empty: refused
  std::string schluessel;
};

TEST(Ziel, DienstDomainIstDieBuildEinstellung) {
  EXPECT_EQ(DienstDomain(), D);
}

TEST(Ziel, Linkformen) {
  const std::string web = "https://" + D + "/api/public/quenza/" + K32;
  const std::string lokal = "http://localhost:8080/quenza/" + K32;
  // Some rows need counting. "%41" before K31 would decode to a 32 character key, so its refusal
  // shows that escapes in the key are not decoded. K31 with ".x" has 33 characters, so it is the
  // dot that refuses it.
  const std::vector<Fall> faelle = {
      // Keys: length 32..100 from the allowed characters only.
      {"https://" + D + "/api/public/quenza/" + K31, "", ""},
      {web, "https://" + D, K32},
      {"https://" + D + "/quenza/" + K100, "https://" + D, K100},
      {"https://" + D + "/quenza/" + K101, "", ""},
      {"https://" + D + "/quenza/" + K31 + ".x", "", ""},
      {"https://" + D + "/quenza/%41" + K31, "", ""},
      // Ports on the service domain.
      {"https://" + D + ":8443/quenza/" + K32, "", ""},
      {"https://" + D + ":443/quenza/" + K32, "https://" + D + ":443", K32},
      // Hosts: subdomains yes, look-alikes no; capitals kept as written, scheme lower-cased.
      {"https://nicht" + D + "/quenza/" + K32, "", ""},
      {"https://" + D + ".example/quenza/" + K32, "", ""},
      {"https://www." + D + "/quenza/" + K32, "https://www." + D, K32},
      {"HTTPS://WWW." + gross(D) + "/quenza/" + K32, "https://WWW." + gross(D), K32},
      // Local test links.
      {"http://localhost:8080/api/public/quenza/" + K32, "http://localhost:8080", K32},
      {"http://127.0.0.1/quenza/" + K32, "http://127.0.0.1", K32},
      {"http://LocalHost:1/quenza/" + K32, "http://LocalHost:1", K32},
      {"http://" + D + "/quenza/" + K32, "", ""},
      {"https://localhost/quenza/" + K32, "", ""},
      {"http://127.0.0.2/quenza/" + K32, "", ""},
      {"ftp://" + D + "/quenza/" + K32, "", ""},
      // Path shape.
      {" \t https://" + D + "///quenza/" + K32 + "// \n", "https://" + D, K32},
      {"https://" + D + "/quenza//" + K32, "", ""},
      {"https://" + D + "/Quenza/" + K32, "", ""},
      {"https://" + D + "/public/quenza/" + K32, "", ""},
      {"https://" + D + "/api/public/quenza/" + K32 + "/mehr", "", ""},
      {"https://" + D + "/", "", ""},
      // User information, query and fragment on web and local links.
      {"https://kunde@" + D + "/quenza/" + K32, "", ""},
      {web + "?utm_source=mail", "", ""},
      {web + "#anker", "", ""},
      {lokal + "?x=1", "", ""},
      // The scheme form carries the link in "ziel".
      {"td-quenza://verbinden?ziel=" + prozent(web), "https://" + D, K32},
      {"TD-QUENZA://verbinden?quelle=mail&ziel=" + prozent(lokal) + "&ziel=x",
       "http://localhost:8080", K32},
      {"td-quenza://Verbinden?ziel=" + prozent(web), "", ""},
      {"td-quenza://verbinden", "", ""},
      {"td-quenza://verbinden?quelle=mail", "", ""},
      {"td-quenza://verbinden?ziel=", "", ""},
      {"td-quenza://verbinden?ziel=" + prozent(web + "?a=b"), "", ""},
      {"td-quenza://verbinden?ziel=" + prozent("td-quenza://verbinden?ziel=" + prozent(web)), "",
       ""},
      {"td-quenza:verbinden?ziel=" + prozent(web), "", ""},
      // Not links at all.
      {"", "", ""},
      {"kein Link", "", ""},
      {"https://" + D + "/quenza/" + K32 + " x", "", ""},
  };
  for (const Fall& f : faelle) {
    // The rows share the same assertions, so a failure message needs the link to tell which row it
    // was.
    SCOPED_TRACE(f.link);
    const auto z = Aus(f.link);
    if (f.basis.empty()) {
      ASSERT_FALSE(z.ok());
      EXPECT_EQ(z.fehler(), "Das ist kein gültiger Link einer Tandrel-Werkstatt.");
    } else {
      ASSERT_TRUE(z.ok()) << z.fehler();
      EXPECT_EQ(z->Basis, f.basis);
      EXPECT_EQ(z->Schluessel, f.schluessel);
    }
  }
}

// Either path form leads to the same invitation address: /quenza/ goes in and /api/public/quenza/
// comes out. Host drops the scheme but keeps a written port and capitals.
TEST(Ziel, EinladungUndHost) {
  const auto lokal = Aus("http://LocalHost:8080/quenza/" + K32);
  ASSERT_TRUE(lokal.ok());
  EXPECT_EQ(lokal->Einladung(), "http://LocalHost:8080/api/public/quenza/" + K32);
  EXPECT_EQ(lokal->Host(), "LocalHost:8080");

  const auto web = Aus("https://www." + D + "/api/public/quenza/" + K32);
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->Einladung(), "https://www." + D + "/api/public/quenza/" + K32);
  EXPECT_EQ(web->Host(), "www." + D);
}

}  // namespace
}  // namespace quenza::ziel
