#include "sitzung/lieferung.h"

#include <utility>

namespace quenza::sitzung {

Lieferung::Lieferung(plattform::System& s, ZeigeFunktion z) : sys(s), zeige(std::move(z)) {}

void Lieferung::liefere(std::uint64_t nr, const Ansicht& a) {
  std::lock_guard l(m);
  if (nr < geliefert) return;  // a newer view has gone out already
  geliefert = nr;
  if (a.Wach != wachAn) {
    wachAn = a.Wach;
    sys.WachHalten(wachAn);
  }
  if (zeige) zeige(a);
}

}  // namespace quenza::sitzung
