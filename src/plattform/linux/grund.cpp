#include "plattform/linux/grund.h"

#include "hardware/linux.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "basis/protokoll.h"
#include "basis/text.h"
#include "plattform/linux/desktop/dbus_dienste.h"
#include "plattform/linux/desktop/wachsperre.h"
#include "plattform/linux/linux.h"
#include "plattform/linux/wayland/wayland.h"
#include "plattform/linux/x11/x11.h"
#include "plattform/system.h"

namespace quenza::plattform {

std::string rechnernameOhneLocal(std::string name) {
  constexpr std::string_view kEnde = ".local";
  if (name.ends_with(kEnde)) name.resize(name.size() - kEnde.size());
  return name;
}

std::string versionAusOsRelease(std::string_view text) {
  std::string wert;
  while (!text.empty()) {
    const auto ende = text.find('\n');
    std::string_view zeile = basis::Trimme(text.substr(0, ende));
    text = ende == std::string_view::npos ? std::string_view() : text.substr(ende + 1);
    if (!zeile.starts_with("VERSION_ID=")) continue;
    zeile.remove_prefix(11);
    if (zeile.size() >= 2 && (zeile.front() == '"' || zeile.front() == '\'') &&
        zeile.back() == zeile.front())
      zeile = zeile.substr(1, zeile.size() - 2);
    wert = std::string(zeile);
  }
  return wert;
}

namespace {

std::string liesDatei(const char* pfad) {
  std::ifstream f(pfad, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A Linux computer without a desktop attached yet: it names itself and grants the
// permissions (Linux has no such gate), chooses and shows files and keeps the computer awake
// through the desktop's D-Bus services, but has no screens, no input and no clipboard.
class Grund final : public System {
 public:
  explicit Grund(std::function<std::string()> fenster) : wahl_(fenster), wach_(fenster) {}

  void Bewege(const std::string&, double, double) override {}
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override {
    return basis::Fehler("Auf diesem Computer ist keine Bildschirmaufnahme verfügbar.");
  }
  std::string Downloads() override {
    if (const char* home = std::getenv("HOME"); home && *home)
      return std::filesystem::path(home) / "Downloads";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/tmp";
  }
  void FrageBildschirm() override {}
  void FrageSteuern() override {}
  basis::Ergebnis<basis::JsonSortiert> Hardware() override {
    // One deadline over everything the collection reads or runs.
    auto r = hardware::SammleLinux(basis::Kontext().MitZeitlimit(std::chrono::seconds(30)));
    if (!r.ok()) return basis::Fehler(r.fehler());
    return basis::JsonSortiert::parse(basis::SchreibeJson(*r));
  }
  basis::Ergebnis<void> Kombination(const std::string&) override {
    return basis::Fehler("Tastenkombinationen sind auf diesem Computer nicht verfügbar.");
  }
  void LasseAllesLos() override {}
  void Maus(const std::string&, int, bool, double, double) override {}
  std::string Name() override { return "linux"; }
  void OeffneEinstellungen(const std::string&) override {}
  void Rad(double, double) override {}
  std::string Rechnername() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return rechnernameOhneLocal(name);
  }
  plattform::Rechte Rechte() override { return {true, true}; }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string&) override { return {}; }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string&,
                                                            std::int64_t) override {
    return basis::Fehler("Auf diesem Computer ist keine Bildschirmaufnahme verfügbar.");
  }
  void Taste(const std::string&, bool) override {}
  void Text(const std::string&, const std::function<bool()>&) override {}
  std::string Version() override {
    std::string text = liesDatei("/etc/os-release");
    if (text.empty()) text = liesDatei("/usr/lib/os-release");
    return versionAusOsRelease(text);
  }
  void WachHalten(bool an) override { wach_.Setze(an); }
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override { return wahl_.Waehle(); }
  void SchliesseWahl() override { wahl_.Schliesse(); }
  void ZeigeDatei(const std::string& pfad) override { ZeigeDateiAmDesktop(pfad); }
  Zeigerort Zeiger(const std::string&) override { return {}; }
  basis::Ergebnis<std::string> Zwischenablage() override { return std::string(); }

 private:
  Dateiwahl wahl_;
  Wachsperre wach_;
};

}  // namespace

std::unique_ptr<System> Neu(std::function<std::string()> fenster, Fensterablage ablage) {
  std::unique_ptr<System> grund = std::make_unique<Grund>(fenster);
  // On Wayland $DISPLAY is Xwayland: its screen shows only X11 programs and its input reaches
  // only them, so the portal is the desktop there.
  if (istWayland()) {
    basis::Protokoll("Wayland-Sitzung: Bildschirm und Eingabe über das Desktop-Portal.");
    return neuWayland(std::move(grund), std::move(fenster), std::move(ablage));
  }
  if (auto x = neuX11(grund)) {
    basis::Protokoll("X11-Sitzung: Bildschirm und Eingabe über die X-Anzeige.");
    return x;
  }
  basis::Protokoll("Keine Desktop-Sitzung gefunden: kein Bildschirm und keine Eingabe.");
  return grund;
}

}  // namespace quenza::plattform
