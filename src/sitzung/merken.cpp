#include "sitzung/merken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "basis/json.h"
#include "basis/ordner.h"
#include "basis/zeit.h"

namespace quenza::sitzung {

namespace {

constexpr auto kGueltig = std::chrono::minutes(30);

}  // namespace

std::string merkPfad() {
  const std::string o = basis::ProgrammOrdner();
  return o.empty() ? std::string() : o + "/einladung.json";
}

void merkeLink(const std::string& link, basis::Uhr& uhr) {
  const std::string pfad = merkPfad();
  if (pfad.empty()) return;
  ::mkdir(basis::KonfigOrdner().c_str(), 0700);
  ::mkdir(basis::ProgrammOrdner().c_str(), 0700);
  basis::Json j;
  j["link"] = link;
  j["bis"] = basis::Rfc3339Nano(uhr.Wand() + kGueltig);
  const std::string text = basis::SchreibeJson(j);
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;  // best effort: an unwritten record only costs the customer a pasted link
  ::close(fd);
}

void vergissLink() {
  const std::string pfad = merkPfad();
  if (!pfad.empty()) ::unlink(pfad.c_str());
}

std::string GemerkterLink(basis::Uhr& uhr) {
  const std::string pfad = merkPfad();
  if (pfad.empty()) return {};
  std::ifstream f(pfad, std::ios::binary);
  if (!f) return {};
  std::stringstream s;
  s << f.rdbuf();
  std::string link, bis;
  auto j = basis::LiesJson(s.str());
  if (j && basis::Leser(*j).Feld("link", link).Feld("bis", bis).ok()) {
    const auto ende = basis::LiesRfc3339(bis);
    // The end itself still counts: a link stored at 14:00:00 is returned up to and including
    // 14:30:00.
    if (ende && uhr.Wand() <= *ende) return link;
  }
  vergissLink();
  return {};
}

}  // namespace quenza::sitzung
