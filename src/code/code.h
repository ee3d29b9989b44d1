#pragma once
// The security code both people compare: derived from the two DTLS fingerprints.
#include <string>
#include <string_view>

namespace quenza::code {

// The first SHA-256 fingerprint of an SDP text, upper-cased; empty when there is none.
std::string AusSDP(std::string_view sdp);

// The certificate in use can be compared through the code: the SDP names a SHA-256 fingerprint
// and no fingerprint of another hash (which the DTLS handshake could check instead).
bool NurSha256(std::string_view sdp);

// Six digits as "123 456", the same on both ends whichever side is a; empty if either is empty.
std::string Sicherheitscode(std::string_view a, std::string_view b);

}  // namespace quenza::code
