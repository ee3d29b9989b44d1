#include "plattform/system.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plattform/falsches_system.h"

namespace quenza::plattform {
namespace {

// Every operation of a platform put together from roles reaches the object of its role, and only
// that one.
TEST(Verbinde, EachOperationReachesItsRole) {
  struct Fall {
    std::string op;
    int rolle;  // index into Rollen's order: Schirme, Freigabe, Steuerung, Ablage, Wache, Dienste
    std::function<void(System&)> ruf;
  };
  const std::vector<Fall> faelle = {
      {"Bildschirme", 0, [](System& s) { (void)s.Bildschirme(); }},
      {"StarteAufnahme", 0, [](System& s) { (void)s.StarteAufnahme("echt", 0); }},
      {"Zeiger", 0, [](System& s) { (void)s.Zeiger("echt"); }},
      {"FrageBildschirm", 1, [](System& s) { s.FrageBildschirm(); }},
      {"FrageSteuern", 1, [](System& s) { s.FrageSteuern(); }},
      {"OeffneEinstellungen", 1, [](System& s) { s.OeffneEinstellungen("steuern"); }},
      {"Rechte", 1, [](System& s) { (void)s.Rechte(); }},
      {"Bewege", 2, [](System& s) { s.Bewege("echt", 0.5, 0.5); }},
      {"Kombination", 2, [](System& s) { (void)s.Kombination("kopieren"); }},
      {"LasseAllesLos", 2, [](System& s) { s.LasseAllesLos(); }},
      {"Maus", 2, [](System& s) { s.Maus("echt", 0, true, 0.5, 0.5); }},
      {"Rad", 2, [](System& s) { s.Rad(0, 1); }},
      {"Taste", 2, [](System& s) { s.Taste("KeyA", true); }},
      {"Text", 2, [](System& s) { s.Text("a", {}); }},
      {"SetzeZwischenablage", 3, [](System& s) { (void)s.SetzeZwischenablage("x"); }},
      {"Zwischenablage", 3, [](System& s) { (void)s.Zwischenablage(); }},
      {"WachHalten", 4, [](System& s) { s.WachHalten(true); }},
      {"Downloads", 5, [](System& s) { (void)s.Downloads(); }},
      {"Hardware", 5, [](System& s) { (void)s.Hardware(); }},
      {"Name", 5, [](System& s) { (void)s.Name(); }},
      {"Rechnername", 5, [](System& s) { (void)s.Rechnername(); }},
      {"Version", 5, [](System& s) { (void)s.Version(); }},
      {"WaehleDatei", 5, [](System& s) { (void)s.WaehleDatei(); }},
      {"SchliesseWahl", 5, [](System& s) { s.SchliesseWahl(); }},
      {"ZeigeDatei", 5, [](System& s) { s.ZeigeDatei("/tmp/a"); }},
  };
  std::vector<std::shared_ptr<FalschesSystem>> teile;
  for (int i = 0; i < 6; ++i) teile.push_back(std::make_shared<FalschesSystem>());
  auto sys = Verbinde({teile[0], teile[1], teile[2], teile[3], teile[4], teile[5]});
  for (const Fall& f : faelle) {
    f.ruf(*sys);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(teile[i]->Aufrufe(f.op), i == f.rolle ? 1 : 0) << f.op << " at role " << i;
  }
  // What a role answers is what the whole answers.
  teile[1]->rechtSteuern = false;
  EXPECT_FALSE(sys->Rechte().Steuern);
  EXPECT_EQ(*sys->Zwischenablage(), "echte Ablage");
}

}  // namespace
}  // namespace quenza::plattform
