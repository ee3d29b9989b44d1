/*
 * Encodes and decodes the frames that carry file data, cleans incoming file names, and stores a
 * received file so that it gets its final name only once it is complete. NeuerEmpfang creates the
 * folder and a ".teil" file and returns an Empfang; Schreibe appends pieces and feeds the running
 * hash; Abschliessen closes, checks and publishes. They share Daten, where the descriptor, the
 * byte count and teilDa decide what may still be written or deleted. NeuerEmpfang uses the name as
 * given: character and length limits come from SaubererName alone.
 */
#include "datei/datei.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "basis/text.h"

namespace quenza::datei {

// ---- Frames ----

void SchreibeKopf(std::uint32_t nummer, char* ziel) {
  ziel[0] = static_cast<char>(kRahmenArt);
  // The shift falls from 24 at i = 1 to 0 at i = 4, so 0x01020304 is written as 01 02 03 04.
  for (std::size_t i = 1; i < kKopf; ++i)
    ziel[i] = static_cast<char>((nummer >> (8 * (kKopf - 1 - i))) & 0xFF);
}

std::string Rahmen(std::uint32_t nummer, std::string_view nutzlast) {
  std::string r(kKopf, '\0');
  SchreibeKopf(nummer, r.data());
  r += nutzlast;
  return r;
}

GelesenerRahmen LiesRahmen(std::string_view rahmen) {
  // The length test comes first because it guards both the read of rahmen[0] and the unsigned
  // subtraction. A bare head with no payload is valid.
  if (rahmen.size() < kKopf || static_cast<unsigned char>(rahmen[0]) != kRahmenArt ||
      rahmen.size() - kKopf > kNutzlastMax)
    return {};
  std::uint32_t nummer = 0;
  // Without the unsigned char cast, a byte above 0x7F could be sign-extended and overwrite the
  // higher bytes already read.
  for (std::size_t i = 1; i < kKopf; ++i)
    nummer = (nummer << 8) | static_cast<unsigned char>(rahmen[i]);
  return {nummer, rahmen.substr(kKopf), true};
}

// ---- Names ----

namespace {

constexpr std::size_t kNameMax = 200;
// Counted with the dot, so at most 19 characters may follow it.
constexpr std::size_t kEndungMax = 20;
// File systems allow 255 bytes per name; the storage may add " (9999)" and ".teil".
constexpr std::size_t kNameBytesMax =
    255 - std::char_traits<char>::length(" (9999)") - std::char_traits<char>::length(".teil");

bool istSteuerzeichen(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool istFormatzeichen(std::string_view zeichen) {
  static const RE2 muster(R"(\p{Cf})");
  return RE2::FullMatch(zeichen, muster);
}

bool istErsetzt(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

std::string utf8(std::u32string_view s) {
  std::string aus;
  for (char32_t c : s) basis::KodiereUtf8(c, aus);
  return aus;
}

void schneideRechts(std::u32string& s) {
  while (!s.empty() && (s.back() == U' ' || s.back() == U'.')) s.pop_back();
}

std::size_t utf8Laenge(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::size_t utf8Laenge(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += utf8Laenge(c);
  return n;
}

// Cuts to kNameMax code points and kNameBytesMax bytes, keeping a short extension.
void kuerzeName(std::u32string& s) {
  // Both limits must hold: 200 code points and 243 bytes, which is 255 less 7 for the number and 5
  // for ".teil".
  if (s.size() <= kNameMax && utf8Laenge(s) <= kNameBytesMax) return;
  std::u32string endung;
  const auto punkt = s.rfind(U'.');
  if (punkt != std::u32string::npos && s.size() - punkt <= kEndungMax) endung = s.substr(punkt);
  // For 296 "a" plus ".pdf" this keeps min(296, 196) = 196 characters, leaving room for the
  // extension. The subtraction cannot wrap, as the extension has at most 20 characters.
  s.resize(std::min(s.size() - endung.size(), kNameMax - endung.size()));
  // ".pdf" leaves 239 bytes, enough for 119 "ä" at two bytes each. Removing whole code points
  // means no character is split.
  const std::size_t platz = kNameBytesMax - utf8Laenge(endung);
  std::size_t bytes = utf8Laenge(s);
  while (bytes > platz) {
    bytes -= utf8Laenge(s.back());
    s.pop_back();
  }
  // The cut may have landed just behind a blank or dot, which would otherwise stand before the
  // extension.
  schneideRechts(s);
  s += endung;
}

bool istGeraetename(std::u32string_view s) {
  // Only the part before the first dot counts, so "Com1.tar.gz" is tested as "COM1". Trimming
  // afterwards also catches "LPT1 .log".
  std::string stamm = utf8(s.substr(0, s.find(U'.')));
  for (char& c : stamm)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view t = basis::Trimme(stamm);
  static constexpr std::array<std::string_view, 4> feste = {"CON", "PRN", "AUX", "NUL"};
  for (auto f : feste)
    if (t == f) return true;
  return t.size() == 4 && (t.substr(0, 3) == "COM" || t.substr(0, 3) == "LPT") && t[3] >= '1' &&
         t[3] <= '9';
}

std::string osFehler(int e) {
  // A full disk is the one failure the customer can mend; say so in their words.
  if (e == ENOSPC || e == EDQUOT) return std::string(kKeinPlatz);
  return std::generic_category().message(e);
}

std::string verbinde(const std::string& ordner, std::string_view name) {
  if (!ordner.empty() && ordner.back() == '/') return ordner + std::string(name);
  return ordner + "/" + std::string(name);
}

// mkdir -p with 0755 for every folder it creates.
int legeOrdnerAn(const std::string& pfad) {
  struct stat st;
  if (::stat(pfad.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (std::size_t i = 1; i <= pfad.size(); ++i) {
    if (i < pfad.size() && pfad[i] != '/') continue;
    // Skips the root and doubled slashes: "/a//b" leads to mkdir for "/a" and "/a//b" only.
    if (pfad[i - 1] == '/') continue;
    const std::string teil = pfad.substr(0, i);
    // EEXIST is normal for the upper folders. If the existing entry is a file, the next mkdir or
    // the final stat reports it.
    if (::mkdir(teil.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  if (::stat(pfad.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string SaubererName(std::string_view name) {
  // Both separators count on every platform, so "C:\Users\kunde\Rechnung.pdf" becomes
  // "Rechnung.pdf". A trailing separator leaves nothing, and the fallback name applies.
  const auto trenner = name.find_last_of("/\\");
  if (trenner != std::string_view::npos) name.remove_prefix(trenner + 1);

  std::u32string s;
  while (!name.empty()) {
    const basis::Zeichen z = basis::DekodiereUtf8(name);
    const std::string_view bytes = name.substr(0, z.laenge);
    name.remove_prefix(z.laenge);
    // Broken sequences are dropped rather than replaced, and so is a correctly encoded U+FFFD.
    if (!z.gueltig || z.cp == 0xFFFD || istSteuerzeichen(z.cp)) continue;
    // ASCII has no format characters, so ordinary names skip the regular expression.
    if (z.cp >= 0x80 && istFormatzeichen(bytes)) continue;
    s += istErsetzt(z.cp) ? U'_' : z.cp;
  }

  std::size_t anfang = 0;
  while (anfang < s.size() && (s[anfang] == U' ' || s[anfang] == U'.')) ++anfang;
  s.erase(0, anfang);
  // Trimming comes before the device check because it can create such a name: "nul." turns into
  // "nul".
  schneideRechts(s);
  if (s.empty()) return "Datei";

  kuerzeName(s);
  if (istGeraetename(s)) {
    s.insert(s.begin(), U'_');
    // The prefix may push a name of full length one over; cutting again keeps the prefix.
    kuerzeName(s);
  }
  return utf8(s);
}

std::string Variante(std::string_view name, int n) {
  // Returning the name unchanged for 1 lets the search loops start there and try the plain name
  // first.
  if (n < 2) return std::string(name);
  auto punkt = name.rfind('.');
  // A leading dot belongs to the stem, so ".profil" becomes ".profil (2)" and not " (2).profil".
  if (punkt == 0) punkt = std::string_view::npos;
  const std::string_view stamm = name.substr(0, punkt);
  const std::string_view endung = punkt == std::string_view::npos ? "" : name.substr(punkt);
  return std::string(stamm) + " (" + std::to_string(n) + ")" + std::string(endung);
}

// ---- Storage ----

int SystemLink(const std::string& von, const std::string& nach) {
  // link() fails with EEXIST when the target exists, so checking and claiming a name are one step.
  return ::link(von.c_str(), nach.c_str()) == 0 ? 0 : errno;
}

int UmbenennenOhneErsetzen(const std::string& von, const std::string& nach) {
#if defined(__APPLE__) && defined(RENAME_EXCL)
  if (::renamex_np(von.c_str(), nach.c_str(), RENAME_EXCL) == 0) return 0;
  // Only errors that mean the exclusive rename is unsupported go on to the plain rename. EEXIST
  // must return here, since a plain rename would replace the target.
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#elif defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, von.c_str(), AT_FDCWD, nach.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // The volume cannot rename exclusively; the caller has just found the name free.
  return ::rename(von.c_str(), nach.c_str()) == 0 ? 0 : errno;
}

struct Pruefsumme::Daten {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Pruefsumme::Pruefsumme() : d_(std::make_unique<Daten>()) {
  // A null h is the single sign of a failed setup; Bereit, Dazu and Hex all test it.
  if (d_->h && EVP_DigestInit_ex(d_->h.get(), EVP_sha256(), nullptr) != 1) d_->h.reset();
}
Pruefsumme::~Pruefsumme() = default;

bool Pruefsumme::Bereit() const {
  return d_->h != nullptr;
}

void Pruefsumme::Dazu(std::string_view bytes) {
  if (d_->h) EVP_DigestUpdate(d_->h.get(), bytes.data(), bytes.size());
}

std::string Pruefsumme::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int laenge = 0;
  // Finalising ends the hash context, so the digest can be taken once and nothing can be added
  // afterwards.
  if (!d_->h || EVP_DigestFinal_ex(d_->h.get(), digest, &laenge) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < laenge; ++i) {
    static constexpr char ziffern[] = "0123456789abcdef";
    hex += ziffern[digest[i] >> 4];
    hex += ziffern[digest[i] & 15];
  }
  return hex;
}

// State of one transfer: f is -1 once the file is closed, and fertig never exceeds groesse because
// Schreibe refuses longer input.
struct Empfang::Daten {
  std::string ordner;
  std::string name;
  std::string teil;
  std::int64_t groesse = 0;
  std::int64_t fertig = 0;
  int f = -1;
  Pruefsumme summe;
  Verlinker verlinke;
  bool teilDa = false;  // the partial file is still ours to remove

  // Clearing the flag makes repeated calls harmless. Without it a late call could delete the
  // partial file of a newer transfer that was given the same path.
  void entferneTeil() {
    if (teilDa) ::unlink(teil.c_str());
    teilDa = false;
  }
};

Empfang::Empfang(std::unique_ptr<Daten> d) : d_(std::move(d)) {}
Empfang::Empfang(Empfang&&) noexcept = default;
// The transfer held so far is discarded before the new one is taken over, or its descriptor and
// partial file would be left behind. A moved-from object has a null d_, hence the test.
Empfang& Empfang::operator=(Empfang&& o) noexcept {
  if (this != &o) {
    if (d_) Verwirf();
    d_ = std::move(o.d_);
  }
  return *this;
}
Empfang::~Empfang() {
  if (d_) Verwirf();
}

basis::Ergebnis<Empfang> NeuerEmpfang(const std::string& ordner, std::string_view name,
                                      std::int64_t groesse, Verlinker verlinke) {
  // The cast also rejects negative sizes: -1 becomes the largest 64-bit value. Zero is allowed.
  if (static_cast<std::uint64_t>(groesse) > static_cast<std::uint64_t>(kGroesseMax))
    return basis::Fehler(std::string(kZuGross));
  if (const int e = legeOrdnerAn(ordner); e != 0) return basis::Fehler(osFehler(e));

  for (int n = 1; n <= 9999; ++n) {
    const std::string teil = verbinde(ordner, Variante(name, n)) + ".teil";
    // O_EXCL makes sure this transfer created the file. A leftover "Bericht.pdf.teil" is left
    // alone and "Bericht (2).pdf.teil" is tried next.
    const int f = ::open(teil.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f < 0) {
      if (errno == EEXIST) continue;
      return basis::Fehler(osFehler(errno));
    }
    auto d = std::make_unique<Empfang::Daten>();
    d->ordner = ordner;
    // The plain name is stored, not the numbered one, so Abschliessen starts its own search at 1.
    d->name = std::string(name);
    d->teil = teil;
    d->groesse = groesse;
    d->f = f;
    d->teilDa = true;
    d->verlinke = verlinke ? std::move(verlinke) : Verlinker(SystemLink);
    if (!d->summe.Bereit()) {
      // Handing the data to an Empfang lets its destructor close and remove the new partial file.
      Empfang verworfen(std::move(d));
      return basis::Fehler(osFehler(ENOMEM));
    }
    return Empfang(std::move(d));
  }
  return basis::Fehler(std::string(kKeinName));
}

basis::Ergebnis<void> Empfang::Schreibe(std::string_view bytes) {
  // The difference cannot be negative, so the cast is exact. A piece that is too long is refused
  // whole, before a byte is written.
  if (static_cast<std::uint64_t>(d_->groesse - d_->fertig) < bytes.size())
    return basis::Fehler(std::string(kZuViel));
  if (d_->f < 0) return basis::Fehler(osFehler(EBADF));
  const char* p = bytes.data();
  std::size_t rest = bytes.size();
  while (rest > 0) {
    // write() may take fewer bytes than asked or be interrupted by a signal, so the loop continues
    // with the rest.
    const ssize_t n = ::write(d_->f, p, rest);
    if (n < 0) {
      if (errno == EINTR) continue;
      return basis::Fehler(osFehler(errno));
    }
    p += n;
    rest -= static_cast<std::size_t>(n);
  }
  // Hash and count advance together, and only after the whole piece has been written.
  d_->summe.Dazu(bytes);
  d_->fertig += static_cast<std::int64_t>(bytes.size());
  return {};
}

std::int64_t Empfang::Geschrieben() const {
  return d_->fertig;
}
bool Empfang::Vollstaendig() const {
  return d_->fertig == d_->groesse;
}
const std::string& Empfang::Teil() const {
  return d_->teil;
}

// The order matters: close, compare size, compare hash, then publish. Failure on the way removes
// the partial file, and the object cannot be written to or finished again.
basis::Ergebnis<std::string> Empfang::Abschliessen(std::string_view pruefsumme) {
  Daten& d = *d_;
  const int f = d.f;
  // Given up before close(), so that a later Verwirf or the destructor cannot close a descriptor
  // number that has since been reused.
  d.f = -1;
  // Some file systems report a failed write only at close, so its result must be known before
  // publishing.
  if (f < 0 || ::close(f) != 0) {
    const int e = f < 0 ? EBADF : errno;
    d.entferneTeil();
    return basis::Fehler(osFehler(e));
  }
  if (d.fertig != d.groesse) {
    d.entferneTeil();
    return basis::Fehler(std::string(kUnvollstaendig));
  }

  const std::string hex = d.summe.Hex();
  if (!basis::GleichOhneGross(hex, basis::Trimme(pruefsumme))) {
    d.entferneTeil();
    return basis::Fehler(std::string(kPruefsumme));
  }

  for (int n = 1; n <= 9999; ++n) {
    const std::string kandidat = verbinde(d.ordner, Variante(d.name, n));
    const int e = d.verlinke(d.teil, kandidat);
    if (e == 0) {
      // The link gave the same file a second name; deleting the ".teil" name leaves the published
      // one.
      d.entferneTeil();
      return kandidat;
    }
    if (e == EEXIST) continue;
    // No hard links here: rename, but only onto a name that is free, and exclusively.
    struct stat st;
    // lstat sees a dangling symbolic link as a taken name, where stat would report ENOENT.
    if (::lstat(kandidat.c_str(), &st) == 0 || errno != ENOENT) continue;
    const int u = UmbenennenOhneErsetzen(d.teil, kandidat);
    if (u == 0) {
      // The rename used up the partial name. The flag is cleared without unlinking, as there is
      // nothing left to delete.
      d.teilDa = false;
      return kandidat;
    }
    if (u == EEXIST) continue;  // taken since the check
    d.entferneTeil();
    return basis::Fehler(osFehler(u));
  }
  d.entferneTeil();
  return basis::Fehler(std::string(kKeinName));
}

// May be called repeatedly and after Abschliessen: a closed descriptor and a cleared teilDa turn
// it into a no-op.
void Empfang::Verwirf() {
  if (d_->f >= 0) ::close(d_->f);
  d_->f = -1;
  d_->entferneTeil();
}

}  // namespace quenza::datei
