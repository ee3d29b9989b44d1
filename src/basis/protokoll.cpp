#include "basis/protokoll.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "basis/sperre.h"

namespace quenza::basis {

namespace {
// The one process-wide logger.
struct Ziel {
  Sperre m;
  std::function<void(std::string_view)> f GUARDED_BY(m);
};
Ziel& ziel() {
  static Ziel z;
  return z;
}
}  // namespace

void Protokoll(std::string_view nachricht) {
  const std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  char kopf[32];
  std::strftime(kopf, sizeof kopf, "%Y/%m/%d %H:%M:%S ", &lt);
  std::string zeile(kopf);
  zeile += "Quenza: ";
  zeile += nachricht;
  if (zeile.empty() || zeile.back() != '\n') zeile += '\n';
  Ziel& z = ziel();
  Gesperrt l(z.m);
  if (z.f) {
    z.f(zeile);
  } else {
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
    std::fflush(stderr);
  }
}

void Protokollf(const char* format, ...) {
  va_list a;
  va_start(a, format);
  va_list b;
  // The first vsnprintf only measures and uses up `a`, so the second needs its own copy. A
  // negative result logs an empty message.
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::vector<char> puffer(n > 0 ? static_cast<std::size_t>(n) + 1 : 1);
  std::vsnprintf(puffer.data(), puffer.size(), format, b);
  va_end(b);
  Protokoll(std::string_view(puffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
}

void SetzeProtokollZiel(std::function<void(std::string_view)> z) {
  Ziel& zl = ziel();
  Gesperrt l(zl.m);
  zl.f = std::move(z);
}

}  // namespace quenza::basis
