// An answer of the workshop service (invitation, registration, mailbox, acknowledgement or error):
// byte 0 picks the operation, bytes 1-2 the status, the rest is the body. A refusal keeps its
// status, and every mailbox message hands on JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "basis/json.h"
#include "td/td.h"

namespace td = quenza::td;

namespace {

void pruefe(const td::Fehler& f, long status) {
  if (f.text.empty()) std::abort();
  if (status >= 300 && f.status != status) std::abort();
  if (status < 300 && f.status != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse < 3) return 0;
  const long status = 100 + (daten[1] << 8 | daten[2]) % 500;
  const std::string koerper(reinterpret_cast<const char*>(daten) + 3, groesse - 3);
  switch (daten[0] % 4) {
    case 0: {
      auto s = td::LiesStand(status, koerper);
      if (!s.ok()) pruefe(s.fehlschlag(), status);
      break;
    }
    case 1: {
      auto a = td::LiesAnmeldung(status, koerper);
      if (!a.ok())
        pruefe(a.fehlschlag(), status);
      else if (a->agentSchluessel.empty())
        std::abort();
      break;
    }
    case 2: {
      auto p = td::LiesPostfach(status, koerper);
      if (!p.ok()) {
        pruefe(p.fehlschlag(), status);
        break;
      }
      for (const auto& n : p->nachrichten)
        if (!quenza::basis::LiesJson(n.daten)) std::abort();
      break;
    }
    default:
      if (auto q = td::LiesQuittung(status, koerper); !q)
        pruefe(q.fehlschlag(), status);
      else if (status >= 300)
        std::abort();
  }
  return 0;
}
