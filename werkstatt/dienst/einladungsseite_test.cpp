/*
 * Checks the invitation page from outside, through the public functions alone. The program link is
 * compared byte for byte and also read back with ziel::Aus, so encoder and reader cannot drift
 * apart; the page is searched for markup that hostile names would have brought in.
 */
#include "werkstatt/dienst/einladungsseite.h"

#include <gtest/gtest.h>

#include "ziel/ziel.h"

namespace quenza::werkstatt {
namespace {

TEST(EinladungsSeite, ProgramLinkEncodesEveryReservedByte) {
  EXPECT_EQ(ProgrammLink("http://127.0.0.1:8080/quenza/abc_-XYZ"),
            "td-quenza://verbinden?ziel=http%3A%2F%2F127.0.0.1%3A8080%2Fquenza%2Fabc_-XYZ");
  // Characters that would end or split a query value, or break out of an attribute, must all come
  // out as percent codes.
  EXPECT_EQ(ProgrammLink("a&b=c#d?e f\"<"),
            "td-quenza://verbinden?ziel=a%26b%3Dc%23d%3Fe%20f%22%3C");
}

// What the button hands to Quenza is the link the customer opened, as Quenza itself reads it.
TEST(EinladungsSeite, QuenzaReadsTheProgramLinkAsTheInvitationLink) {
  // Includes both punctuation marks a key may contain, which have to survive the round trip
  // unchanged.
  const std::string k = "abcdefghijklmnopqrstuvwxyz_-0123456789";
  for (const std::string& link :
       {"http://127.0.0.1:8080/quenza/" + k, "http://localhost:41234/api/public/quenza/" + k,
        "https://werkstatt." + std::string(ziel::DienstDomain()) + "/quenza/" + k}) {
    const auto direkt = ziel::Aus(link);
    const auto ueberProgramm = ziel::Aus(ProgrammLink(link));
    ASSERT_TRUE(direkt) << link;
    ASSERT_TRUE(ueberProgramm) << ProgrammLink(link);
    EXPECT_EQ(ueberProgramm->Basis, direkt->Basis);
    EXPECT_EQ(ueberProgramm->Schluessel, k);
  }
}

TEST(EinladungsSeite, NamesStayTextAndNothingButTheStyleMayLoad) {
  EinladungsAngaben a;
  a.werkstatt = "<script>alert(1)</script>";
  a.techniker = "\"><img src=x onerror=alert(2)>";
  a.zweck = "Drucker & 'Scanner'";
  a.link = "http://127.0.0.1:1/quenza/x";
  const Seite s = EinladungsSeite(a);
  // Searching for the tag's beginning alone also catches it with attributes. The page has no
  // script or image of its own, so one hit means a name got through.
  EXPECT_EQ(s.html.find("<script"), std::string::npos);
  EXPECT_EQ(s.html.find("<img"), std::string::npos);
  EXPECT_NE(s.html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(s.html.find("Drucker &amp; &#39;Scanner&#39;"), std::string::npos);
  EXPECT_TRUE(s.csp.starts_with("default-src 'none'; style-src 'sha256-")) << s.csp;
  EXPECT_EQ(s.csp.find("script-src"), std::string::npos);
  // without a package only the file's name and the command
  EXPECT_EQ(s.html.find("id=\"paket\""), std::string::npos);
  // Stops before the version, which changes with the build.
  EXPECT_NE(s.html.find("sudo apt install ./quenza_"), std::string::npos);
}

}  // namespace
}  // namespace quenza::werkstatt
