/*
 * Turns a link into the service's base address and the invitation key, or refuses it with one
 * fixed message. Aus trims and parses the text, unwraps the custom scheme's inner link if there is
 * one, and has pruefe check host, port, path and key. Views taken from a parsed URL point into
 * that object, so the result is copied into strings before the object goes away.
 */
#include "ziel/ziel.h"

#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <optional>
#include <vector>

#include "basis/text.h"

#ifndef QUENZA_DIENST_DOMAIN
#error "QUENZA_DIENST_DOMAIN must be set by the build"
#endif

namespace quenza::ziel {

namespace {

// Compiled once on first use and then shared. It admits 32 to 100 characters, none of which needs
// escaping in a URL.
const RE2& schluesselMuster() {
  static const RE2 muster("^[A-Za-z0-9_-]{32,100}$");
  return muster;
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string klein(std::string_view s) {
  std::string aus(s);
  for (char& c : aus)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aus;
}

bool endetMit(std::string_view s, std::string_view ende) {
  return s.size() >= ende.size() && s.substr(s.size() - ende.size()) == ende;
}

// An absent component and a present but empty one both give an empty view; hatPort() looks at the
// pointer to tell them apart.
std::string_view text(const UriTextRangeA& t) {
  if (t.first == nullptr) return {};
  return {t.first, static_cast<std::size_t>(t.afterLast - t.first)};
}

// Owns one parsed URL; uriparser's ranges point into `quelle`, so it is kept alongside.
class Url {
 public:
  explicit Url(std::string_view s) : quelle_(s) {
    const char* fehlerStelle = nullptr;
    ok_ = uriParseSingleUriExA(&uri_, quelle_.data(), quelle_.data() + quelle_.size(),
                               &fehlerStelle) == URI_SUCCESS;
  }
  ~Url() {
    // A failed parse leaves nothing to release, so the members are freed only after success.
    if (ok_) uriFreeUriMembersA(&uri_);
  }
  // A copy would hold ranges into the other object's string and free the same members twice.
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  bool ok() const { return ok_; }
  const UriUriA& uri() const { return uri_; }
  std::string schema() const { return klein(text(uri_.scheme)); }
  std::string_view host() const { return text(uri_.hostText); }
  bool hatPort() const { return uri_.portText.first != nullptr; }
  std::string_view port() const { return text(uri_.portText); }

  // The host with brackets and port exactly as they stand in the link.
  std::string_view hostWieGeschrieben() const {
    if (uri_.hostText.first == nullptr) return {};
    const bool literal = uri_.hostData.ip6 != nullptr || uri_.hostData.ipFuture.first != nullptr;
    const char* anfang = uri_.hostText.first - (literal ? 1 : 0);
    const char* ende =
        hatPort() ? uri_.portText.afterLast : uri_.hostText.afterLast + (literal ? 1 : 0);
    return {anfang, static_cast<std::size_t>(ende - anfang)};
  }

  // The path as written, percent-escapes included, without its leading slash.
  std::string pfad() const {
    std::string p;
    for (const UriPathSegmentA* s = uri_.pathHead; s != nullptr; s = s->next) {
      if (s != uri_.pathHead) p += '/';
      p += text(s->text);
    }
    return p;
  }

  // The first value of a query parameter, percent-decoded; nullopt when it is missing.
  std::optional<std::string> parameter(std::string_view name) const {
    if (uri_.query.first == nullptr) return std::nullopt;
    UriQueryListA* liste = nullptr;
    int anzahl = 0;
    if (uriDissectQueryMallocExA(&liste, &anzahl, uri_.query.first, uri_.query.afterLast, URI_TRUE,
                                 URI_BR_DONT_TOUCH) != URI_SUCCESS)
      return std::nullopt;
    std::optional<std::string> wert;
    for (const UriQueryListA* e = liste; e != nullptr; e = e->next) {
      if (e->key != nullptr && name == e->key) {
        // A key without "=" has a null value and becomes an empty string, which stays distinct
        // from a missing parameter.
        wert = e->value != nullptr ? e->value : "";
        break;
      }
    }
    uriFreeQueryListA(liste);
    return wert;
  }

 private:
  std::string quelle_;
  UriUriA uri_{};
  bool ok_ = false;
};

// The result has at least one piece, and empty pieces are kept: "a//b" gives "a", "" and "b".
std::vector<std::string_view> teile(std::string_view s) {
  std::vector<std::string_view> aus;
  while (true) {
    const auto i = s.find('/');
    aus.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return aus;
}

std::optional<Ziel> pruefe(const Url& url) {
  const UriUriA& u = url.uri();
  if (u.userInfo.first != nullptr || !text(u.query).empty() || !text(u.fragment).empty())
    return std::nullopt;

  const std::string schema = url.schema();
  const std::string hostName = klein(url.host());
  if (schema == "http") {
    if (hostName != "localhost" && hostName != "127.0.0.1") return std::nullopt;
  } else if (schema == "https") {
    const std::string domain(DienstDomain());
    // The leading dot ties the match to a label boundary: with the domain "example.org",
    // "a.example.org" passes and "aexample.org" does not.
    if (hostName != domain && !endetMit(hostName, "." + domain)) return std::nullopt;
    if (!url.port().empty() && url.port() != "443") return std::nullopt;
  } else {
    return std::nullopt;
  }

  std::string_view pfad;
  // Kept in a named string because the trimmed path, its pieces and the key are views into it.
  const std::string ganz = url.pfad();
  pfad = ganz;
  while (!pfad.empty() && pfad.front() == '/') pfad.remove_prefix(1);
  while (!pfad.empty() && pfad.back() == '/') pfad.remove_suffix(1);
  // Two shapes are accepted, "api/public/quenza/KEY" with four pieces and "quenza/KEY" with two. A
  // doubled slash inside adds an empty piece and so fails the count.
  const auto s = teile(pfad);
  std::string_view schluessel;
  if (s.size() == 4 && s[0] == "api" && s[1] == "public" && s[2] == "quenza")
    schluessel = s[3];
  else if (s.size() == 2 && s[0] == "quenza")
    schluessel = s[1];
  else
    return std::nullopt;
  if (!RE2::FullMatch(schluessel, schluesselMuster())) return std::nullopt;

  return Ziel{schema + "://" + std::string(url.hostWieGeschrieben()), std::string(schluessel)};
}

}  // namespace

std::string_view DienstDomain() {
  return QUENZA_DIENST_DOMAIN;
}

std::string Ziel::Einladung() const {
  return Basis + "/api/public/quenza/" + Schluessel;
}

std::string Ziel::Host() const {
  // Parses Basis anew on each call and gives an empty string if it is not a valid URL.
  const Url url(Basis);
  if (!url.ok()) return {};
  return std::string(url.hostWieGeschrieben());
}

basis::Ergebnis<Ziel> Aus(std::string_view link) {
  const auto abgelehnt = [] { return basis::Fehler(std::string(kUngueltig)); };
  const Url url(basis::Trimme(link));
  if (!url.ok()) return abgelehnt();

  std::optional<Ziel> ziel;
  if (url.schema() != "td-quenza") {
    ziel = pruefe(url);
  } else {
    if (url.host() != "verbinden") return abgelehnt();
    const auto innen = url.parameter("ziel");
    if (!innen || innen->empty()) return abgelehnt();
    const Url inneres(*innen);
    if (!inneres.ok()) return abgelehnt();
    // Unwrapping happens once. An inner link that uses the custom scheme again is refused by
    // pruefe, which knows just http and https.
    ziel = pruefe(inneres);
  }
  if (!ziel) return abgelehnt();
  return std::move(*ziel);
}

}  // namespace quenza::ziel
