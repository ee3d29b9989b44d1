#include "plattform/linux/grund.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plattform/linux/linux.h"

namespace quenza::plattform {
namespace {

TEST(Grund, HostNameLosesLocal) {
  EXPECT_EQ(rechnernameOhneLocal("werkbank.local"), "werkbank");
  EXPECT_EQ(rechnernameOhneLocal("werkbank"), "werkbank");
  EXPECT_EQ(rechnernameOhneLocal(".local"), "");
  EXPECT_EQ(rechnernameOhneLocal("local"), "local");
  EXPECT_EQ(rechnernameOhneLocal("a.local.lan"), "a.local.lan");
}

TEST(Grund, VersionFromOsRelease) {
  EXPECT_EQ(versionAusOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                "VERSION_ID=\"12\"\nID=debian\n"),
            "12");
  EXPECT_EQ(versionAusOsRelease("ID=fedora\nVERSION_ID=40"), "40");
  EXPECT_EQ(versionAusOsRelease("VERSION_ID='22.04'\n"), "22.04");
  EXPECT_EQ(versionAusOsRelease("ID=arch\nBUILD_ID=rolling\n"), "");
  EXPECT_EQ(versionAusOsRelease(""), "");
}

TEST(Grund, LinuxBaseNamesItselfAndSaysWhatIsMissing) {
  // Without a display; the desktop has tests of its own under Xvfb.
  const char* d = std::getenv("DISPLAY");
  const std::string anzeige = d ? d : "";
  unsetenv("DISPLAY");
  auto s = Neu();
  if (!anzeige.empty()) setenv("DISPLAY", anzeige.c_str(), 1);
  EXPECT_EQ(s->Name(), "linux");
  const auto r = s->Rechte();
  EXPECT_TRUE(r.Bildschirm && r.Steuern);
  EXPECT_FALSE(s->Version().empty()) << "this machine has an os-release";
  EXPECT_EQ(s->Rechnername().find(".local"), std::string::npos);
  auto hw = s->Hardware();
  ASSERT_TRUE(hw.ok()) << hw.fehler();
  EXPECT_TRUE(hw->is_object());
  EXPECT_FALSE(hw->empty()) << "the report of this machine, collected from Linux";
  EXPECT_FALSE(s->Bildschirme().ok());
  EXPECT_FALSE(s->StarteAufnahme("x", 0).ok());
  EXPECT_FALSE(s->Kombination("kopieren").ok());
  EXPECT_FALSE(s->Zeiger("x").Ok);
  const auto wahl = s->WaehleDatei();
  EXPECT_FALSE(wahl.ok() && wahl->has_value());
  EXPECT_EQ(*s->Zwischenablage(), "");
  s->WachHalten(true);  // does nothing, but must not fail
  s->WachHalten(false);
}

}  // namespace
}  // namespace quenza::plattform
