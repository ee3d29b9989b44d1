#include "plattform/system.h"

namespace quenza::plattform {

basis::Json ZuJson(const Bildschirm& b) {
  return basis::Json{{"id", b.ID},
                     {"name", b.Name},
                     {"breite", b.Breite},
                     {"hoehe", b.Hoehe},
                     {"skalierung", b.Skalierung},
                     {"haupt", b.Haupt}};
}

basis::Json ZuJson(const Rechte& r) {
  return basis::Json{{"bildschirm", r.Bildschirm}, {"steuern", r.Steuern}};
}

namespace {

class Verbund final : public System {
 public:
  explicit Verbund(Rollen r) : r_(std::move(r)) {}
  ~Verbund() override {
    // Held keys and buttons go up before anything else of the desktop goes away.
    r_.Steuerung.reset();
    r_.Schirme.reset();
    r_.Ablage.reset();
    r_.Freigabe.reset();
    r_.Wache.reset();
    r_.Dienste.reset();
  }

  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override {
    return r_.Schirme->Bildschirme();
  }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                            std::int64_t breiteMax) override {
    return r_.Schirme->StarteAufnahme(schirm, breiteMax);
  }
  Zeigerort Zeiger(const std::string& schirm) override { return r_.Schirme->Zeiger(schirm); }

  void FrageBildschirm() override { r_.Freigabe->FrageBildschirm(); }
  void FrageSteuern() override { r_.Freigabe->FrageSteuern(); }
  void OeffneEinstellungen(const std::string& was) override {
    r_.Freigabe->OeffneEinstellungen(was);
  }
  plattform::Rechte Rechte() override { return r_.Freigabe->Rechte(); }

  void Bewege(const std::string& schirm, double x, double y) override {
    r_.Steuerung->Bewege(schirm, x, y);
  }
  basis::Ergebnis<void> Kombination(const std::string& name) override {
    return r_.Steuerung->Kombination(name);
  }
  void LasseAllesLos() override { r_.Steuerung->LasseAllesLos(); }
  void Maus(const std::string& schirm, int knopf, bool unten, double x, double y) override {
    r_.Steuerung->Maus(schirm, knopf, unten, x, y);
  }
  void Rad(double dx, double dy) override { r_.Steuerung->Rad(dx, dy); }
  void Taste(const std::string& code, bool unten) override { r_.Steuerung->Taste(code, unten); }
  void Text(const std::string& text, const std::function<bool()>& weiter) override {
    r_.Steuerung->Text(text, weiter);
  }

  basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) override {
    return r_.Ablage->SetzeZwischenablage(text);
  }
  basis::Ergebnis<std::string> Zwischenablage() override { return r_.Ablage->Zwischenablage(); }

  void WachHalten(bool an) override { r_.Wache->WachHalten(an); }

  std::string Downloads() override { return r_.Dienste->Downloads(); }
  basis::Ergebnis<basis::JsonSortiert> Hardware() override { return r_.Dienste->Hardware(); }
  std::string Name() override { return r_.Dienste->Name(); }
  std::string Rechnername() override { return r_.Dienste->Rechnername(); }
  std::string Version() override { return r_.Dienste->Version(); }
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    return r_.Dienste->WaehleDatei();
  }
  void SchliesseWahl() override { r_.Dienste->SchliesseWahl(); }
  void ZeigeDatei(const std::string& pfad) override { r_.Dienste->ZeigeDatei(pfad); }

 private:
  Rollen r_;
};

}  // namespace

std::unique_ptr<System> Verbinde(Rollen r) {
  return std::make_unique<Verbund>(std::move(r));
}

}  // namespace quenza::plattform
