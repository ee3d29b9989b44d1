#pragma once
// A recording platform for tests: every call is counted by name, the answers can be set.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "basis/sperre.h"
#include "plattform/system.h"

namespace quenza::plattform {

class FalschesSystem : public System {
 public:
  explicit FalschesSystem(std::string name = "macos") : name_(std::move(name)) {}

  // How often an operation was called.
  int Aufrufe(const std::string& op) const {
    basis::Gesperrt l(m_);
    auto it = aufrufe_.find(op);
    return it == aufrufe_.end() ? 0 : it->second;
  }
  std::vector<bool> WachAufrufe() const {
    basis::Gesperrt l(m_);
    return wach_;
  }
  std::vector<std::string> Einstellungen() const {
    basis::Gesperrt l(m_);
    return einstellungen_;
  }
  std::atomic<bool> rechtBildschirm{true};
  std::atomic<bool> rechtSteuern{true};
  // Not empty: `Bildschirme` fails with this text.
  void SetzeSchirmFehler(std::string f) {
    basis::Gesperrt l(m_);
    schirmFehler_ = std::move(f);
  }

  void Bewege(const std::string&, double, double) override { zaehle("Bewege"); }
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override {
    zaehle("Bildschirme");
    {
      basis::Gesperrt l(m_);
      if (!schirmFehler_.empty()) return basis::Fehler(schirmFehler_);
    }
    return std::vector<Bildschirm>{{"echt", "Echter Bildschirm", 2560, 1600, 2.0, true}};
  }
  std::string Downloads() override {
    zaehle("Downloads");
    return "/echt/Downloads";
  }
  void FrageBildschirm() override { zaehle("FrageBildschirm"); }
  void FrageSteuern() override { zaehle("FrageSteuern"); }
  basis::Ergebnis<basis::JsonSortiert> Hardware() override {
    zaehle("Hardware");
    return basis::JsonSortiert{{"modell", "Echtes Modell"}};
  }
  basis::Ergebnis<void> Kombination(const std::string&) override {
    zaehle("Kombination");
    return {};
  }
  void LasseAllesLos() override { zaehle("LasseAllesLos"); }
  void Maus(const std::string&, int, bool, double, double) override { zaehle("Maus"); }
  std::string Name() override {
    zaehle("Name");
    return name_;
  }
  void OeffneEinstellungen(const std::string& was) override {
    zaehle("OeffneEinstellungen");
    basis::Gesperrt l(m_);
    einstellungen_.push_back(was);
  }
  void Rad(double, double) override { zaehle("Rad"); }
  std::string Rechnername() override {
    zaehle("Rechnername");
    return "echter-rechner";
  }
  plattform::Rechte Rechte() override {
    zaehle("Rechte");
    return {rechtBildschirm.load(), rechtSteuern.load()};
  }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string&) override {
    zaehle("SetzeZwischenablage");
    return {};
  }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string&,
                                                            std::int64_t) override {
    zaehle("StarteAufnahme");
    return basis::Fehler("Keine echte Aufnahme im Test.");
  }
  void Taste(const std::string&, bool) override { zaehle("Taste"); }
  void Text(const std::string&, const std::function<bool()>&) override { zaehle("Text"); }
  std::string Version() override {
    zaehle("Version");
    return "14.2.1";
  }
  void WachHalten(bool an) override {
    zaehle("WachHalten");
    basis::Gesperrt l(m_);
    wach_.push_back(an);
  }
  // What was last asked, unless `wachHaelt` says that nothing holds.
  bool Wach() override {
    zaehle("Wach");
    basis::Gesperrt l(m_);
    return wachHaelt.load() && !wach_.empty() && wach_.back();
  }
  std::atomic<bool> wachHaelt{true};
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    zaehle("WaehleDatei");
    return std::optional<std::string>();
  }
  void SchliesseWahl() override { zaehle("SchliesseWahl"); }
  void ZeigeDatei(const std::string&) override { zaehle("ZeigeDatei"); }
  Zeigerort Zeiger(const std::string&) override {
    zaehle("Zeiger");
    return {};
  }
  basis::Ergebnis<std::string> Zwischenablage() override {
    zaehle("Zwischenablage");
    return std::string("echte Ablage");
  }

 private:
  void zaehle(const char* op) {
    basis::Gesperrt l(m_);
    ++aufrufe_[op];
  }
  const std::string name_;
  mutable basis::Sperre m_;
  std::map<std::string, int> aufrufe_ GUARDED_BY(m_);
  std::vector<bool> wach_ GUARDED_BY(m_);
  std::vector<std::string> einstellungen_ GUARDED_BY(m_);
  std::string schirmFehler_ GUARDED_BY(m_);
};

}  // namespace quenza::plattform
