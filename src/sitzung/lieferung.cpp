#include "sitzung/lieferung.h"

#include <utility>

namespace quenza::sitzung {

Lieferung::Lieferung(plattform::System& s, ZeigeFunktion z) : sys(s), zeige(std::move(z)) {}

void Lieferung::liefere(std::uint64_t nr, Ansicht a) {
  basis::RekursivGesperrt l(m);
  if (nr < geliefert) return;  // a newer view has gone out already
  geliefert = nr;
  if (a.Wach != wachAn) {
    wachAn = a.Wach;
    sys.WachHalten(wachAn);
  }
  if (!zeige) return;
  // The view says only what really holds (a desktop may refuse, or have no service for it).
  a.Wach = wachAn && sys.Wach();
  zeige(a);
}

}  // namespace quenza::sitzung
