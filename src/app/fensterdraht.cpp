/*
 * Turns messages into JSON lines and back, and pushes such lines through a socket. Writing emits
 * only the fields a kind uses; reading takes all fields first, finds the kind in the same name
 * table, then clears text, id or failure where that kind does not carry them and checks the rest.
 * Both directions share the two field predicates, so a new kind needs a table entry and, if it has
 * text or an id, a place in them.
 */
#include "app/fensterdraht.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "basis/json.h"

namespace quenza::app {

namespace {

constexpr std::pair<Art, const char*> kNamen[] = {
    {Art::Js, "js"},
    {Art::Modus, "modus"},
    {Art::Vorn, "vorn"},
    {Art::AblageLies, "ablage-lies"},
    {Art::AblageSetze, "ablage-setze"},
    {Art::Gestartet, "gestartet"},
    {Art::Kennung, "kennung"},
    {Art::Seite, "seite"},
    {Art::Zu, "zu"},
    {Art::Ablage, "ablage"},
    {Art::Verworfen, "verworfen"},
};

bool mitText(Art a) {
  return a == Art::Js || a == Art::Kennung || a == Art::Seite || a == Art::AblageSetze ||
         a == Art::Ablage;
}

bool mitId(Art a) {
  return a == Art::AblageLies || a == Art::AblageSetze || a == Art::Ablage;
}

bool hexZiffer(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string DrahtZeile(const Meldung& m) {
  basis::Json j;
  for (const auto& [art, name] : kNamen) {
    if (art == m.art) j["t"] = name;
  }
  if (mitText(m.art)) j["text"] = m.text;
  if (m.art == Art::Modus) j["modus"] = m.modus;
  if (mitId(m.art)) j["id"] = m.id;
  if (m.art == Art::Ablage) basis::SetzeWennNichtLeer(j, "fehler", m.fehler);
  return basis::SchreibeJson(j) + "\n";
}

std::optional<Meldung> LiesDrahtZeile(std::string_view zeile) {
  const auto j = basis::LiesJson(zeile);
  if (!j) return std::nullopt;
  std::string t;
  Meldung m;
  basis::Leser l(*j);
  l.Feld("t", t)
      .Feld("text", m.text)
      .Feld("modus", m.modus)
      .Feld("id", m.id)
      .Feld("fehler", m.fehler);
  // A missing id would leave m.id at 0, which is also a valid number, so its presence is noted
  // separately.
  const bool mitNummer = l.Finde("id") != nullptr;
  if (!l.ok()) return std::nullopt;
  for (const auto& [art, name] : kNamen) {
    if (t != name) continue;
    m.art = art;
    if (!mitText(art)) m.text.clear();
    if (!mitId(art)) m.id = 0;
    if (mitId(art) && !mitNummer) return std::nullopt;
    if (art != Art::Ablage) m.fehler.clear();
    // Runs after the clearing above, so only a clipboard answer can fail here: 1000 bytes pass,
    // 1001 drop the line.
    if (m.fehler.size() > kFehlerMax) return std::nullopt;
    if (art == Art::Modus && m.modus != 0 && m.modus != 1) return std::nullopt;
    if (art == Art::Kennung && !GueltigeKennung(m.text)) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

bool GueltigeKennung(std::string_view k) {
  if (k.empty()) return true;
  if (k.starts_with("x11:")) {
    k.remove_prefix(4);
    // Sixteen hex digits hold a 64-bit id; "x11:1a00003" leaves seven to check.
    if (k.empty() || k.size() > 16) return false;
    for (char c : k) {
      if (!hexZiffer(c)) return false;
    }
    return true;
  }
  if (k.starts_with("wayland:")) {
    k.remove_prefix(8);
    if (k.empty() || k.size() > 256) return false;
    for (char c : k) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

bool SchreibeGanz(int fd, std::string_view text) {
  while (!text.empty()) {
    // May take only part of the text; the sent front is cut off and the loop goes on with the
    // rest.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit; a hang-up wakes it too, and the next send then reports the
      // error.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace quenza::app
