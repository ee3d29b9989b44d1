// Cases for clang's thread-safety analysis over basis/sperre.h: without a FALL_ define everything
// is used as it must be and compiles; each FALL_ breaks one rule and must be refused.
#include "basis/sperre.h"

namespace {

class Konto {
 public:
  void Buche(int n) {
    quenza::basis::Gesperrt l(m_);
    bucheUnterSperre(n);
#ifdef FALL_NACH_LOESE
    l.Loese();
    stand_ += n;
#endif
  }
  int Stand() {
#ifdef FALL_OHNE_SPERRE
    return stand_;
#else
    quenza::basis::Gesperrt l(m_);
    return stand_;
#endif
  }
  void Warte(int n) {
    quenza::basis::Gesperrt l(m_);
    while (stand_ < n) cv_.Warte(l);
  }
  void Direkt(int n) {
#ifdef FALL_OHNE_REQUIRES
    bucheUnterSperre(n);
#else
    (void)n;
#endif
  }

 private:
  void bucheUnterSperre(int n) REQUIRES(m_) {
    stand_ += n;
    cv_.WeckeAlle();
  }
  quenza::basis::Sperre m_;
  quenza::basis::Bedingung cv_;
  int stand_ GUARDED_BY(m_) = 0;
};

}  // namespace

int main() {
  Konto k;
  k.Buche(1);
  k.Direkt(1);
  k.Warte(1);
  return k.Stand() == 1 ? 0 : 1;
}
