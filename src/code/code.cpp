/*
 * Turns the fingerprints in two SDP texts into a short code for comparison. AusSDP extracts one in
 * upper case, and Sicherheitscode hashes a pair into six digits. NurSha256 separately checks which
 * hashes an SDP names. Missing input yields an empty string.
 */
#include "code/code.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

namespace quenza::code {

namespace {

const RE2& fingerabdruck() {
  static const RE2 muster(R"((?mi)^a=fingerprint:sha-256 ([0-9A-F:]+)\s*$)");
  return muster;
}

std::string gross(std::string_view s) {
  std::string aus(s);
  for (char& c : aus)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return aus;
}

}  // namespace

std::string AusSDP(std::string_view sdp) {
  re2::StringPiece gruppe;
  if (!RE2::PartialMatch(sdp, fingerabdruck(), &gruppe)) return {};
  return gross(std::string_view(gruppe.data(), gruppe.size()));
}

bool NurSha256(std::string_view sdp) {
  static const RE2 andere(R"((?mi)^a=fingerprint:)");
  static const RE2 sha256(R"((?mi)^a=fingerprint:sha-256 [0-9A-F:]+\s*$)");
  int alle = 0, gute = 0;
  for (re2::StringPiece rest(sdp.data(), sdp.size()); RE2::FindAndConsume(&rest, andere);) ++alle;
  for (re2::StringPiece rest(sdp.data(), sdp.size()); RE2::FindAndConsume(&rest, sha256);) ++gute;
  // A sha-512 line beside a sha-256 one gives alle 2 and gute 1, hence false; without fingerprints
  // both stay 0.
  return gute > 0 && gute == alle;
}

std::string Sicherheitscode(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return {};
  std::string x = gross(a), y = gross(b);
  // Sorting after upper-casing makes the hash input independent of argument order and letter case.
  if (y < x) std::swap(x, y);
  const std::string eingabe = x + '\n' + y;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int laenge = 0;
  if (EVP_Digest(eingabe.data(), eingabe.size(), digest, &laenge, EVP_sha256(), nullptr) != 1)
    return {};
  const unsigned long zahl = (static_cast<unsigned long>(digest[0]) << 16) |
                             (static_cast<unsigned long>(digest[1]) << 8) | digest[2];
  char ziffern[8];
  // Zero padding guarantees the six characters split below: 4468 becomes "004468", then "004 468".
  std::snprintf(ziffern, sizeof ziffern, "%06lu", zahl % 1000000);
  return std::string(ziffern, 3) + ' ' + std::string(ziffern + 3, 3);
}

}  // namespace quenza::code
