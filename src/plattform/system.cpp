/*
 * Builds JSON objects from the screen and permission records under fixed keys; the tests compare a
 * screen's written text exactly, so its key names and order matter.
 */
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

}  // namespace quenza::plattform
