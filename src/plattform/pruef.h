#pragma once
// Inside the test platform; the tests reach the drawing and the capture directly.
#include <cstdint>
#include <memory>
#include <thread>

#include "basis/aufgaben.h"
#include "basis/sperre.h"
#include "plattform/system.h"

namespace quenza::plattform {

// What the drawing needs from the test platform: the pointer mark follows the last position
// given to `Bewege`/`Maus`, and its colour changes with every logged input.
struct Testzeiger {
  basis::Sperre mu;
  std::uint64_t eingaben GUARDED_BY(mu) = 0;  // only the count of logged inputs matters
  double zx GUARDED_BY(mu) = 0;
  double zy GUARDED_BY(mu) = 0;
};

// Frame k of the test image of w x h pixels with the pointer mark at (zx, zy) after n inputs.
bild::Bild zeichneTestbild(std::uint64_t k, int w, int h, double zx, double zy, std::uint64_t n);

// Size of the test image for a screen id and largest width.
void testbildGroesse(const std::string& schirm, std::int64_t breiteMax, int& w, int& h);

// A capture of the test image: one frame at once, then one every 100 ms until `Stopp`.
class Testaufnahme final : public Aufnahme {
 public:
  Testaufnahme(int w, int h, std::shared_ptr<Testzeiger> zeiger, basis::Uhr& uhr);
  ~Testaufnahme() override;
  // Starts the drawing task; separate from construction so a test can look before the first frame.
  void starte();
  Einzelbild Neuestes() override;
  void Stopp() override;

 private:
  void zeichne(std::uint64_t k);
  const int w_, h_;
  const std::shared_ptr<Testzeiger> zeiger_;
  basis::Uhr& uhr_;
  basis::Signal stopp_;
  basis::Sperre mu_;
  std::shared_ptr<const bild::Bild> b_ GUARDED_BY(mu_);
  std::uint64_t nr_ GUARDED_BY(mu_) = 0;
  std::thread faden_;
};

}  // namespace quenza::plattform
