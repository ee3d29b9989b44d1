#include "plattform/linux/wayland/wayland.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "basis/protokoll.h"
#include "plattform/eingabe_logik.h"
#include "plattform/geometrie.h"
#include "plattform/linux/wayland/portal.h"
#include "plattform/linux/wayland/pw_aufnahme.h"
#include "plattform/linux/x11/x11_ablage.h"
#include "plattform/tasten.h"

namespace quenza::plattform {

bool istWayland() {
  const char* art = std::getenv("XDG_SESSION_TYPE");
  const char* anzeige = std::getenv("WAYLAND_DISPLAY");
  return (art && std::string_view(art) == "wayland") || (anzeige && *anzeige);
}

std::string tokenPfad() {
  std::string ordner;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    ordner = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
    ordner = std::string(h) + "/.config";
  return ordner.empty() ? std::string() : ordner + "/Tandrel Quenza/bildschirmfreigabe";
}

namespace {

constexpr const char* kKeineAblage =
    "Ohne das Quenza-Fenster ist auf diesem Desktop keine Zwischenablage erreichbar.";
constexpr const char* kNochNichtFreigegeben =
    "Die Bildschirmfreigabe des Desktops ist noch nicht erlaubt.";

// Linux input codes of the mouse buttons, by the browser's numbering.
constexpr int kKnopfEvdev[3] = {0x110, 0x112, 0x111};  // BTN_LEFT, BTN_MIDDLE, BTN_RIGHT

std::vector<Lage> lagen(const Portalstand& s) {
  std::vector<Lage> l;
  for (std::size_t i = 0; i < s.Stroeme.size(); ++i) {
    const Portalstrom& p = s.Stroeme[i];
    Lage x;
    // Node numbers change with every session; the place in the list stays.
    x.ID = std::to_string(i + 1);
    x.Name = "Bildschirm " + x.ID;
    x.Breite = p.Breite;
    x.Hoehe = p.Hoehe;
    x.X = static_cast<double>(p.X);
    x.Y = static_cast<double>(p.Y);
    x.PunktBreite = static_cast<double>(p.Breite);
    x.PunktHoehe = static_cast<double>(p.Hoehe);
    x.Haupt = p.X == 0 && p.Y == 0;
    if (x.Breite > 0 && x.Hoehe > 0) l.push_back(std::move(x));
  }
  if (!l.empty() && std::none_of(l.begin(), l.end(), [](const Lage& x) { return x.Haupt; }))
    l.front().Haupt = true;
  return l;
}

// The thin portal calls of injected input. Runs only under the lock of `Eingabe`.
class PortalEingabe final : public Eingabeziel {
 public:
  explicit PortalEingabe(Portal& p) : p_(p) {}

  void bewege(double x, double y) override {
    const Portalstand s = p_.Stand();
    // The monitor that holds the point; a point between monitors goes to the nearest edge of
    // the first.
    const Portalstrom* ziel = nullptr;
    for (const Portalstrom& m : s.Stroeme)
      if (x >= m.X && y >= m.Y && x < m.X + m.Breite && y < m.Y + m.Hoehe) ziel = &m;
    if (!ziel && !s.Stroeme.empty()) ziel = &s.Stroeme.front();
    if (!ziel) return;
    const double lx = std::clamp(x - ziel->X, 0.0, std::max(0.0, double(ziel->Breite) - 1));
    const double ly = std::clamp(y - ziel->Y, 0.0, std::max(0.0, double(ziel->Hoehe) - 1));
    p_.Zeiger(ziel->Knoten, lx, ly);
    letzt_ = std::pair{x, y};
  }

  void knopf(int k, bool unten, double x, double y, int) override {
    // The compositor counts clicks itself; only the place and the button matter.
    bewege(x, y);
    p_.Knopf(kKnopfEvdev[k], unten);
  }

  void rad(int sx, int sy) override {
    if (sy) p_.Rad(0, sy);
    if (sx) p_.Rad(1, sx);
  }

  void taste(const Taste& t, bool unten, unsigned) override {
    // The physical key: the customer's layout gives it its meaning, as on the technician's
    // keyboard.
    if (t.Evdev > 0)
      p_.Tastencode(t.Evdev, unten);
    else if (t.Keysym)
      p_.Keysym(t.Keysym, unten);
  }

  // ASCII by keysym: the compositor finds its key and level in any layout. Mutter (43) types
  // no keysym its layout lacks, so every other character goes in as its code point through
  // Ctrl+Shift+U, hex digits and space: the Unicode entry of GTK and IBus.
  void zeichen(std::u32string_view text) override {
    for (char32_t cp : text) {
      const std::uint32_t ks = keysymFuer(cp);
      if (!ks) continue;
      if (cp < 0x80) {
        tippe(ks);
        continue;
      }
      p_.Keysym(kStrgL, true);
      p_.Keysym(kShiftL, true);
      tippe('u');
      p_.Keysym(kShiftL, false);
      p_.Keysym(kStrgL, false);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(cp));
      for (const char* h = hex; *h; ++h) tippe(static_cast<unsigned char>(*h));
      tippe(' ');
    }
  }

  // A character beyond ASCII is some sixteen portal calls, each waiting for its answer (about
  // 8 ms under headless GNOME): in pieces of 64 a withdrawal of control waited half a second
  // behind the piece in flight.
  std::size_t textStueck() const override { return 4; }

  std::optional<std::pair<double, double>> zeiger() override { return letzt_; }

 private:
  static constexpr std::uint32_t kStrgL = 0xffe3, kShiftL = 0xffe1;

  void tippe(std::uint32_t ks) {
    p_.Keysym(ks, true);
    p_.Keysym(ks, false);
  }

  Portal& p_;
  std::optional<std::pair<double, double>> letzt_;  // where input last put the pointer
};

// A capture of one monitor that follows the portal session: a session replaced (for control
// given later) ends the old streams, so the capture opens the same monitor of the new one and
// keeps the frame numbers growing.
class Folgeaufnahme final : public Aufnahme {
 public:
  Folgeaufnahme(Portal& p, std::size_t index, std::int64_t breiteMax,
                std::shared_ptr<Zeigerspur> spur)
      : p_(p), index_(index), breiteMax_(breiteMax), spur_(std::move(spur)) {}

  basis::Ergebnis<void> oeffne() {
    std::lock_guard g(mu_);
    return oeffneLocked();
  }

  Einzelbild Neuestes() override {
    std::lock_guard g(mu_);
    if (gestoppt_) return {};
    if (p_.Stand().Nr != sitzung_) {
      if (innen_) innen_->Stopp();
      innen_.reset();
      basis_ = letzt_.Nr;
      (void)oeffneLocked();
    }
    if (!innen_) return letzt_;
    Einzelbild e = innen_->Neuestes();
    if (e.Ok) {
      e.Nr += basis_;
      letzt_ = e;
    }
    return letzt_;
  }

  void Stopp() override {
    std::lock_guard g(mu_);
    gestoppt_ = true;
    if (innen_) innen_->Stopp();
    innen_.reset();
  }

 private:
  basis::Ergebnis<void> oeffneLocked() {
    const Portalstand s = p_.Stand();
    sitzung_ = s.Nr;
    if (!s.Bildschirm || index_ >= s.Stroeme.size())
      return basis::Fehler(std::string(kAufnahmeFehler) + kBildschirmWeg);
    auto a =
        StartePipewireAufnahme(p_.OeffnePipewire(), s.Stroeme[index_].Knoten, breiteMax_, spur_);
    if (!a.ok()) return basis::Fehler(a.fehler());
    innen_ = std::move(*a);
    return {};
  }

  Portal& p_;
  const std::size_t index_;
  const std::int64_t breiteMax_;
  const std::shared_ptr<Zeigerspur> spur_;
  std::mutex mu_;
  std::unique_ptr<Aufnahme> innen_;
  std::uint64_t sitzung_ = 0;  // the portal session `innen_` belongs to
  std::uint64_t basis_ = 0;    // frames of earlier sessions
  Einzelbild letzt_;
  bool gestoppt_ = false;
};

// What the portal owns: screens, permissions, input; and the clipboard of the window. The rest,
// the wake lock included (the base tries the portal's Inhibit first), is the base's.
class Wayland final : public Schirme, public Freigabe, public Steuerung, public Ablage {
 public:
  Wayland(std::function<std::string()> fenster, Fensterablage ablage, std::string tokenDatei,
          basis::Uhr& uhr)
      : fensterablage_(std::move(ablage)),
        portal_(std::move(fenster), std::move(tokenDatei), uhr),
        schirme_([this]() -> basis::Ergebnis<std::vector<Lage>> {
          const Portalstand s = portal_.Stand();
          if (!s.Bildschirm)
            return basis::Fehler(s.Fehler.empty() ? kNochNichtFreigegeben : s.Fehler);
          return lagen(s);
        }),
        ziel_(portal_),
        eingabe_(ziel_, uhr) {
    // Without a window of our own, Xwayland's selection (mutter passes it between Xwayland and
    // Wayland programs) is the only way to the clipboard.
    if (!fensterablage_.Lies || !fensterablage_.Setze)
      if (const char* x = std::getenv("DISPLAY"); x && *x) ablage_ = X11Ablage::oeffne(x, uhr);
  }

  ~Wayland() override { eingabe_.lasseAllesLos(); }

  // --- the desktop
  void Bewege(const std::string& schirm, double x, double y) override {
    if (auto p = schirme_.punkt(schirm, x, y)) eingabe_.bewege(p->first, p->second);
  }
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override { return schirme_.bildschirme(); }
  void FrageBildschirm() override { portal_.Fordere(false); }
  void FrageSteuern() override { portal_.Fordere(true); }
  basis::Ergebnis<void> Kombination(const std::string& name) override {
    return eingabe_.kombination(name);
  }
  void LasseAllesLos() override { eingabe_.lasseAllesLos(); }
  void Maus(const std::string& schirm, int knopf, bool unten, double x, double y) override {
    if (auto p = schirme_.punkt(schirm, x, y)) eingabe_.maus(knopf, unten, p->first, p->second);
  }
  void Rad(double dx, double dy) override { eingabe_.rad(dx, dy); }
  plattform::Rechte Rechte() override {
    const Portalstand s = portal_.Stand();
    return {s.Bildschirm, s.Steuern};
  }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                            std::int64_t breiteMax) override {
    const auto l = schirme_.lage(schirm);
    if (!l) {
      const Portalstand s = portal_.Stand();
      if (!s.Bildschirm)
        return basis::Fehler(std::string(kAufnahmeFehler) +
                             (s.Fehler.empty() ? kNochNichtFreigegeben : s.Fehler));
      return basis::Fehler(kBildschirmWeg);
    }
    const std::size_t index = std::stoul(l->ID) - 1;
    auto a = std::make_unique<Folgeaufnahme>(portal_, index, breiteMax, spur(l->ID));
    if (auto r = a->oeffne(); !r.ok()) return basis::Fehler(r.fehler());
    return std::unique_ptr<Aufnahme>(std::move(a));
  }
  void Taste(const std::string& code, bool unten) override { eingabe_.taste(code, unten); }
  void Text(const std::string& text, const std::function<bool()>& weiter) override {
    eingabe_.text(text, weiter);
  }
  Zeigerort Zeiger(const std::string& schirm) override {
    std::lock_guard g(spurMu_);
    const auto it = spuren_.find(schirm);
    return it == spuren_.end() ? Zeigerort{} : it->second->ort();
  }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) override {
    if (ablage_) {
      ablage_->setze(text);
      return {};
    }
    if (fensterablage_.Setze) return fensterablage_.Setze(text);
    return basis::Fehler(kKeineAblage);
  }
  basis::Ergebnis<std::string> Zwischenablage() override {
    if (ablage_) return ablage_->lies();
    if (fensterablage_.Lies) return fensterablage_.Lies();
    return basis::Fehler(kKeineAblage);
  }

  // The portal has no settings page: its dialog is all there is.
  void OeffneEinstellungen(const std::string&) override {}

 private:
  // The pointer of a screen, told by whichever capture of it runs.
  std::shared_ptr<Zeigerspur> spur(const std::string& schirm) {
    std::lock_guard g(spurMu_);
    auto& s = spuren_[schirm];
    if (!s) s = std::make_shared<Zeigerspur>();
    return s;
  }

  const Fensterablage fensterablage_;
  Portal portal_;
  Schirmtabelle schirme_;
  PortalEingabe ziel_;
  Eingabe eingabe_;
  std::unique_ptr<X11Ablage> ablage_;  // only without a window, and only with Xwayland
  std::mutex spurMu_;
  std::map<std::string, std::shared_ptr<Zeigerspur>> spuren_;
};

}  // namespace

std::unique_ptr<System> neuWayland(std::unique_ptr<System> grund,
                                   std::function<std::string()> fenster, Fensterablage ablage,
                                   std::string tokenDatei, basis::Uhr& uhr) {
  std::shared_ptr<System> g = std::move(grund);
  auto w =
      std::make_shared<Wayland>(std::move(fenster), std::move(ablage), std::move(tokenDatei), uhr);
  return Verbinde({w, w, w, w, g, g});
}

}  // namespace quenza::plattform
