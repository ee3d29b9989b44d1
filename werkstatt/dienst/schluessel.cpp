/*
 * Creates, compares and stores the service's secret key text. LiesOderLegeSchluesselAn picks one
 * of two paths: a path with no entry goes to legeAn, which draws a key and writes it as one line;
 * anything else is read, trimmed and checked. Failures of that file work come back as a
 * basis::Fehler with a German message, while missing randomness ends the process.
 */
#include "werkstatt/dienst/schluessel.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace quenza::werkstatt {

std::string ZufallsSchluessel(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    std::abort();  // no keys without entropy
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  std::uint32_t puffer = 0;
  int bits = 0;
  for (unsigned char c : b) {
    // At most 4 bits are left over from earlier bytes, so older bits shifted out at the top were
    // already used.
    puffer = (puffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      s += kAlphabet[(puffer >> (bits - 6)) & 0x3F];
      bits -= 6;
    }
  }
  // Leftover bits are dropped: 32 bytes are 256 bits, giving 42 characters with 4 bits unused.
  return s;
}

bool GleicherSchluessel(std::string_view a, std::string_view b) {
  // Comparing digests hides the length as well as the content.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // Two empty inputs have equal digests, so emptiness needs its own test.
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && !a.empty();
}

namespace {

std::string ohneRand(const std::string& s) {
  constexpr std::string_view kLeer = " \t\r\n";
  const auto a = s.find_first_not_of(kLeer);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(kLeer) - a + 1);
}

basis::Ergebnis<std::string> legeAn(const std::filesystem::path& datei) {
  const std::string schluessel = ZufallsSchluessel(32);
  // O_EXCL makes open fail if the name has appeared since the caller's check, so an existing key
  // is not overwritten.
  const int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return basis::Fehler("Die Schlüsseldatei " + datei.string() +
                         " lässt sich nicht anlegen: " + std::strerror(errno) + ".");
  const std::string zeile = schluessel + "\n";
  const bool ok = ::write(fd, zeile.data(), zeile.size()) == static_cast<ssize_t>(zeile.size());
  // close comes first so that it runs even after a failed write.
  if (::close(fd) != 0 || !ok) {
    std::filesystem::remove(datei);
    return basis::Fehler("Die Schlüsseldatei " + datei.string() + " lässt sich nicht schreiben.");
  }
  return schluessel;
}

}  // namespace

basis::Ergebnis<std::string> LiesOderLegeSchluesselAn(const std::filesystem::path& datei) {
  std::error_code f;
  // symlink_status does not follow links, so a dangling link counts as present and fails on
  // reading.
  if (!std::filesystem::exists(std::filesystem::symlink_status(datei, f))) return legeAn(datei);
  std::ifstream ein(datei, std::ios::binary);
  std::ostringstream inhalt;
  // Inserting an empty buffer sets failbit, so an empty file ends here too.
  if (!ein || !(inhalt << ein.rdbuf()))
    return basis::Fehler("Die Schlüsseldatei " + datei.string() + " ist nicht lesbar.");
  const std::string schluessel = ohneRand(inhalt.str());
  if (schluessel.size() < kMindestLaengeSchluessel || schluessel.size() > 1024)
    return basis::Fehler("Der Schlüssel in " + datei.string() +
                         " muss 16 bis 1024 Zeichen lang sein.");
  for (unsigned char c : schluessel)
    if (c < 0x21 || c > 0x7e)
      return basis::Fehler("Der Schlüssel in " + datei.string() +
                           " darf nur sichtbare ASCII-Zeichen enthalten.");
  return schluessel;
}

}  // namespace quenza::werkstatt
