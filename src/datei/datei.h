#pragma once
// File transfer without the session: the frame on the "datei" channel, safe names, and
// `Empfang`, which writes an incoming file under a ".teil" name and publishes it only after
// size and checksum match, never replacing an existing file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "basis/ergebnis.h"

namespace quenza::datei {

inline constexpr unsigned char kRahmenArt = 0x11;
inline constexpr std::size_t kKopf = 5;
inline constexpr std::size_t kNutzlastMax = 65536;
inline constexpr std::int64_t kGroesseMax = 2147483648;  // 2 GiB, inclusive

inline constexpr std::string_view kZuGross = "Die Datei ist zu groß.";
inline constexpr std::string_view kKeinName = "Im Ordner Downloads ist kein freier Name zu finden.";
inline constexpr std::string_view kZuViel = "Es kamen mehr Daten an als angekündigt.";
inline constexpr std::string_view kUnvollstaendig = "Die Datei kam nicht vollständig an.";
inline constexpr std::string_view kKeinPlatz = "Im Ordner Downloads ist nicht genug Platz frei.";
inline constexpr std::string_view kPruefsumme =
    "Die Prüfsumme stimmt nicht. Die Datei wurde unterwegs beschädigt.";

// One binary message: kind 0x11, the transfer number big-endian, then the payload
// (the caller keeps it at or below kNutzlastMax bytes).
std::string Rahmen(std::uint32_t nummer, std::string_view nutzlast);
// Writes the kKopf bytes of a frame's head to `ziel`: a sender that reads the payload straight
// behind it sends each frame without copying it once more.
void SchreibeKopf(std::uint32_t nummer, char* ziel);

struct GelesenerRahmen {
  std::uint32_t nummer = 0;
  std::string_view nutzlast;  // points into the frame that was read
  bool gueltig = false;
};
GelesenerRahmen LiesRahmen(std::string_view rahmen);

// A name from the workshop made safe for one folder: last path element only, no control,
// format or reserved characters, at most 200 code points and short enough in bytes that its
// numbered ".teil" variants fit a file system's 255 bytes, never empty, never a device name.
std::string SaubererName(std::string_view name);

// The n-th candidate for a name: 'Bericht.pdf', 'Bericht (2).pdf', ...
std::string Variante(std::string_view name, int n);

// Creates `nach` as a hard link to `von`; 0 or the errno of the failure. Injectable because
// some volumes (FAT, some network shares) have no hard links.
using Verlinker = std::function<int(const std::string& von, const std::string& nach)>;
int SystemLink(const std::string& von, const std::string& nach);

// Renames without ever replacing: 0, EEXIST when `nach` is taken, or another errno.
int UmbenennenOhneErsetzen(const std::string& von, const std::string& nach);

// SHA-256 over pieces, written as 64 lower-case hexadecimal digits.
class Pruefsumme {
 public:
  Pruefsumme();
  ~Pruefsumme();
  Pruefsumme(const Pruefsumme&) = delete;
  Pruefsumme& operator=(const Pruefsumme&) = delete;
  bool Bereit() const;  // false when OpenSSL could not set up the hash
  void Dazu(std::string_view bytes);
  std::string Hex();  // once, at the end

 private:
  struct Daten;
  std::unique_ptr<Daten> d_;
};

class Empfang;

// Checks the size, creates the folder if needed and the partial file exclusively.
basis::Ergebnis<Empfang> NeuerEmpfang(const std::string& ordner, std::string_view name,
                                      std::int64_t groesse, Verlinker verlinke = SystemLink);

// One incoming file. Not for use by several tasks at once.
class Empfang {
 public:
  Empfang(Empfang&&) noexcept;
  Empfang& operator=(Empfang&&) noexcept;
  ~Empfang();  // discards the partial file if neither Abschliessen nor Verwirf ran

  basis::Ergebnis<void> Schreibe(std::string_view bytes);
  std::int64_t Geschrieben() const;
  bool Vollstaendig() const;
  // The final full path; on failure nothing of the transfer remains in the folder.
  basis::Ergebnis<std::string> Abschliessen(std::string_view pruefsumme);
  void Verwirf();

  const std::string& Teil() const;  // full path of the partial file

 private:
  struct Daten;
  explicit Empfang(std::unique_ptr<Daten> d);
  friend basis::Ergebnis<Empfang> NeuerEmpfang(const std::string&, std::string_view, std::int64_t,
                                               Verlinker);
  std::unique_ptr<Daten> d_;
};

}  // namespace quenza::datei
