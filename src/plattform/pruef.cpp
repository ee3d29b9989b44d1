/*
 * Wraps a platform so that it can be tested without a real screen or real input. Questions about
 * the machine go to the wrapped object, while input is logged and counted, and captures show a
 * drawn picture. The pointer and the input count meet in one Testzeiger, under its mutex: calls on
 * the platform write them, and each capture's thread copies them before drawing. A capture has to
 * be started once after construction; from then on its thread swaps in finished pictures, which
 * Neuestes hands out.
 */
#include "plattform/pruef.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "basis/protokoll.h"
#include "basis/zeit.h"

namespace quenza::plattform {

namespace {

constexpr auto kTakt = std::chrono::milliseconds(100);

std::string tmpOrdner() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && *t ? t : "/tmp";
}

std::string wahr(bool b) {
  return b ? "true" : "false";
}

std::string formatiere(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes. The first pass uses up its
// argument list, hence the copy in b. A negative length, which means a format error, gives an
// empty string.
std::string formatiere(const char* f, ...) {
  va_list a;
  va_start(a, f);
  va_list b;
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, f, a);
  va_end(a);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(s.data(), s.size() + 1, f, b);
  va_end(b);
  return s;
}

// A pointer coordinate in pixels, cut towards zero. Fractions far outside the screen would not
// fit an int; they are held just outside the image, where the mark draws nothing.
int pixel(double bruch, int laenge) {
  const double p = bruch * laenge;
  // std::clamp lets NaN through, and converting NaN to int is undefined.
  if (std::isnan(p)) return -1000000;
  return static_cast<int>(std::clamp(p, -1000000.0, 1000000.0 + laenge));
}

class Pruef final : public System {
 public:
  Pruef(std::unique_ptr<System> innen, basis::Uhr& uhr, std::size_t dateiGroesse)
      : innen_(std::move(innen)),
        uhr_(uhr),
        dateiGroesse_(dateiGroesse),
        zeiger_(std::make_shared<Testzeiger>()) {}

  // --- forwarded to the wrapped platform
  void FrageBildschirm() override { innen_->FrageBildschirm(); }
  void FrageSteuern() override { innen_->FrageSteuern(); }
  basis::Ergebnis<basis::JsonSortiert> Hardware() override { return innen_->Hardware(); }
  std::string Name() override { return innen_->Name(); }
  void OeffneEinstellungen(const std::string& was) override { innen_->OeffneEinstellungen(was); }
  std::string Rechnername() override { return innen_->Rechnername(); }
  std::string Version() override { return innen_->Version(); }

  // --- the test platform's own
  void Bewege(const std::string&, double x, double y) override { setzeZeiger(x, y); }

  void Maus(const std::string&, int knopf, bool unten, double x, double y) override {
    // Position and count are set under two separate locks, so a frame drawn in between can show
    // the new place with the old colour.
    setzeZeiger(x, y);
    merke(formatiere("maus %d %s %.3f %.3f", knopf, unten ? "true" : "false", x, y));
  }

  void Rad(double dx, double dy) override { merke(formatiere("rad %.0f %.0f", dx, dy)); }
  void Taste(const std::string& code, bool unten) override {
    merke("taste " + code + " " + wahr(unten));
  }
  void Text(const std::string& text, const std::function<bool()>& weiter) override {
    // weiter is asked once, before the text is logged; a false answer drops the text unlogged and
    // uncounted. An empty function counts as consent.
    if (!weiter || weiter()) merke("text " + text);
  }
  basis::Ergebnis<void> Kombination(const std::string& name) override {
    merke("kombination " + name);
    return {};
  }
  void LasseAllesLos() override { merke("loslassen"); }

  Zeigerort Zeiger(const std::string&) override {
    basis::Gesperrt l(zeiger_->mu);
    return {zeiger_->zx, zeiger_->zy, true};
  }

  plattform::Rechte Rechte() override { return {true, true}; }
  void WachHalten(bool an) override {
    merke("wach " + wahr(an));
    wach_ = an;
  }
  bool Wach() override { return wach_; }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) override {
    merke("zwischenablage " + text);
    return {};
  }
  basis::Ergebnis<std::string> Zwischenablage() override {
    return std::string("Text aus der Testablage");
  }

  std::string Downloads() override {
    const std::string pfad = (std::filesystem::path(tmpOrdner()) / "quenza-pruefmodus-downloads");
    basis::Protokoll("Prüfmodus: empfangene Dateien landen in " + pfad);
    return pfad;
  }

  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override;
  void SchliesseWahl() override {}

  void ZeigeDatei(const std::string& pfad) override { merke("datei zeigen " + pfad); }

  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override {
    // These sizes must match the ones in testbildGroesse, which StarteAufnahme uses for the
    // frames.
    return std::vector<Bildschirm>{{"test1", "Testbild", 1280, 800, 1.0, true},
                                   {"test2", "Zweites Testbild", 1024, 768, 1.0, false}};
  }

  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                            std::int64_t breiteMax) override {
    int w, h;
    testbildGroesse(schirm, breiteMax, w, h);
    auto a = std::make_unique<Testaufnahme>(w, h, zeiger_, uhr_);
    a->starte();
    return std::unique_ptr<Aufnahme>(std::move(a));
  }

 private:
  void setzeZeiger(double x, double y) {
    basis::Gesperrt l(zeiger_->mu);
    zeiger_->zx = x;
    zeiger_->zy = y;
  }

  void merke(const std::string& text) {
    {
      // Released before logging, so that a slow log does not hold up a capture that wants the
      // pointer.
      basis::Gesperrt l(zeiger_->mu);
      ++zeiger_->eingaben;
    }
    basis::Protokoll("Testeingabe: " + text);
  }

  const std::unique_ptr<System> innen_;
  basis::Uhr& uhr_;
  const std::size_t dateiGroesse_;
  std::atomic<bool> wach_{false};  // only logged, so it holds as asked
  // Shared with the captures, whose drawing tasks may outlive a call but not the capture.
  const std::shared_ptr<Testzeiger> zeiger_;
};

basis::Ergebnis<std::optional<std::string>> Pruef::WaehleDatei() {
  std::string vorlage = (std::filesystem::path(tmpOrdner()) / "quenza-pruefdatei-XXXXXX");
  // mkdtemp replaces the X's in place. A new folder per call lets the file keep the same name
  // although O_EXCL refuses an existing one.
  if (!mkdtemp(vorlage.data())) {
    basis::Protokoll(std::string("Prüfdatei: ") + std::strerror(errno));
    return std::optional<std::string>();
  }
  const std::string zeit = basis::DatumUhrzeit(uhr_.Wand());
  const std::string pfad = vorlage + "/Quenza Prüfdatei.txt";
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
  // Written a block at a time: tests of large transfers watch this process's memory.
  constexpr std::size_t kBlock = 1 << 20;
  // write may take fewer bytes than offered, so the rest is offered again until nothing is left.
  // An interrupted call is repeated; any other error, or zero bytes, ends in false.
  const auto schreibe = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t r = ::write(fd, bytes.data(), bytes.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  };
  std::string text;
  // Text is flushed once it reaches kBlock, and a line adds at most 159 bytes, so this room is
  // enough without reallocating.
  text.reserve(kBlock + 160);
  char zeile[160];
  std::size_t summe = 0;
  // Whole lines are written, so the file can end up to a line above dateiGroesse_: if lines had 60
  // bytes, asking for 100 would give 120. Size 0 leaves an empty file.
  for (unsigned n = 0; ok && summe < dateiGroesse_; ++n) {
    std::snprintf(zeile, sizeof zeile, "Zeile %06u: Tandrel Quenza, Prüfdatei vom %s\n", n,
                  zeit.c_str());
    text += zeile;
    summe += std::strlen(zeile);
    if (text.size() >= kBlock || summe >= dateiGroesse_) {
      ok = schreibe(text);
      text.clear();
    }
  }
  // Saved before close can overwrite the errno of a failed open or write.
  const int fehler = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) ok = false;
  if (!ok) {
    basis::Protokoll(std::string("Prüfdatei: ") + std::strerror(fehler ? fehler : EIO));
    return std::optional<std::string>();
  }
  merke("datei gewählt " + pfad);
  return std::optional<std::string>(pfad);
}

}  // namespace

void testbildGroesse(const std::string& schirm, std::int64_t breiteMax, int& w, int& h) {
  w = 1280;
  h = 800;
  if (schirm == "test2") {
    w = 1024;
    h = 768;
  }
  // Zero or less means no limit, and a larger limit does not enlarge. The height comes first
  // because it needs the old width: 1280 x 800 limited to 640 gives 800 * 640 / 1280 = 400.
  if (breiteMax > 0 && breiteMax < w) {
    h = static_cast<int>(h * breiteMax / w);
    w = static_cast<int>(breiteMax);
  }
}

bild::Bild zeichneTestbild(std::uint64_t k, int w, int h, double zx, double zy, std::uint64_t n) {
  std::vector<std::uint8_t> puffer(static_cast<std::size_t>(w) * h * 4);
  const auto px = [&](int x, int y) { return &puffer[(static_cast<std::size_t>(y) * w + x) * 4]; };
  // Blue changes only from row to row: build each distinct row once and copy it.
  std::vector<std::uint8_t> reihe(static_cast<std::size_t>(w) * 4);
  // No row has a blue of -1, so the first row is always built.
  int blauDerReihe = -1;
  for (int y = 0; y < h; ++y) {
    // Runs from 40 to 99. With h = 800, rows 0 to 13 get 40 and row 14 gets 41, since 60 * 14 /
    // 800 is 1.
    const int blau = 40 + 60 * y / h;
    if (blau != blauDerReihe) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &reihe[static_cast<std::size_t>(x) * 4];
        p[0] = static_cast<std::uint8_t>(blau);
        p[1] = static_cast<std::uint8_t>(30 + 40 * x / w);
        p[2] = 20;
        p[3] = 255;
      }
      blauDerReihe = blau;
    }
    std::copy(reihe.begin(), reihe.end(), puffer.begin() + static_cast<std::ptrdiff_t>(y) * w * 4);
  }
  // Fills a half-open rectangle, clipped to the image because px does not check bounds. The fourth
  // byte keeps the background's 255.
  const auto fuelle = [&](int x0, int x1, int y0, int y1, std::uint8_t bl, std::uint8_t gr,
                          std::uint8_t rt) {
    for (int y = std::max(y0, 0); y < std::min(y1, h); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, w); ++x) {
        std::uint8_t* p = px(x, y);
        p[0] = bl;
        p[1] = gr;
        p[2] = rt;
      }
  };
  if (w > 0) {
    // The bar moves 8 pixels per frame and starts again at the left: at width 1280, frame 160 is
    // back at 0. Near the right edge it is cut off, not wrapped around.
    const int x0 = static_cast<int>((8 * k) % static_cast<std::uint64_t>(w));
    fuelle(x0, x0 + 60, h / 2 - 20, h / 2 + 20, 212, 182, 6);
  }
  const int cx = pixel(zx, w), cy = pixel(zy, h);
  // The mark's colour shows that input arrived. The casts keep the low byte, so blue goes 0, 40,
  // 80 and at n = 7 wraps from 280 to 24.
  fuelle(cx - 12, cx + 12, cy - 12, cy + 12, static_cast<std::uint8_t>(40 * n), 255,
         static_cast<std::uint8_t>(255 - 30 * n));
  return bild::NeuesBild(w, h, static_cast<std::int64_t>(w) * 4, std::move(puffer));
}

Testaufnahme::Testaufnahme(int w, int h, std::shared_ptr<Testzeiger> zeiger, basis::Uhr& uhr)
    : w_(w), h_(h), zeiger_(std::move(zeiger)), uhr_(uhr) {}

// The stop must come before the join, or the join would wait forever. The thread uses this
// object's members, so it has to end before they go.
Testaufnahme::~Testaufnahme() {
  Stopp();
  if (faden_.joinable()) faden_.join();
}

// Call once: assigning to a std::thread that is still joinable ends the program.
void Testaufnahme::starte() {
  faden_ = std::thread([this] {
    basis::Ticker takt(uhr_, kTakt);
    std::uint64_t k = 0;
    zeichne(k);
    for (;;) {
      // Result 0 ends the thread, so stopp_ must stay first in the list.
      if (basis::WarteErstes(uhr_, {&stopp_, &takt}) == 0) return;
      if (takt.Nimm()) zeichne(++k);
    }
  });
}

void Testaufnahme::zeichne(std::uint64_t k) {
  double zx, zy;
  std::uint64_t n;
  {
    basis::Gesperrt l(zeiger_->mu);
    zx = zeiger_->zx;
    zy = zeiger_->zy;
    n = zeiger_->eingaben;
  }
  // Drawn with neither lock held, so readers and input calls do not wait for it. A reader still
  // holding the previous picture keeps it unchanged.
  auto b = std::make_shared<const bild::Bild>(zeichneTestbild(k, w_, h_, zx, zy, n));
  basis::Gesperrt l(mu_);
  b_ = std::move(b);
  ++nr_;
}

Einzelbild Testaufnahme::Neuestes() {
  basis::Gesperrt l(mu_);
  return {b_, nr_, nr_ != 0};
}

// Signals without waiting: a drawing in progress may still be stored, and the last picture stays
// available.
void Testaufnahme::Stopp() {
  stopp_.Schliesse();
}

std::unique_ptr<System> MitTestbild(std::unique_ptr<System> innen, basis::Uhr& uhr,
                                    std::size_t dateiGroesse) {
  return std::make_unique<Pruef>(std::move(innen), uhr, dateiGroesse);
}

}  // namespace quenza::plattform
