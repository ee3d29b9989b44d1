// The session on the program's own platform: the wiring that only the program does.
#include <gtest/gtest.h>

#include <string>

#include "basis/json.h"
#include "plattform/linux/linux.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {
namespace {

TEST(SitzungLinux, SystemIsTheLinuxBase) {
  auto sys = plattform::Neu();
  std::string json;
  auto s = Neu(*sys, "1.0.0", [&](const Ansicht& a) { json = AnsichtJson(a); });
  s->Aktion(R"({"a":"bereit"})");
  EXPECT_EQ(basis::LiesJson(json)->at("system"), "linux");
}

}  // namespace
}  // namespace quenza::sitzung
