#pragma once
// Names of the plain Linux base platform, separate so that the tests can feed them.
#include <string>
#include <string_view>

namespace quenza::plattform {

// The host name without a trailing ".local"; ".local" alone gives the empty text.
std::string rechnernameOhneLocal(std::string name);

// VERSION_ID of an os-release text, quotes removed; empty when missing.
std::string versionAusOsRelease(std::string_view text);

}  // namespace quenza::plattform
