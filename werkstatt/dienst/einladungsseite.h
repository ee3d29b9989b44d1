#pragma once
// The page a browser gets for an invitation link: who invites, a button that opens the link in
// Quenza, and how to install Quenza. No script, every name as text.
#include <string>
#include <string_view>

namespace quenza::werkstatt {

struct Seite {
  std::string html;
  std::string csp;  // Content-Security-Policy for exactly this page
};

struct EinladungsAngaben {
  std::string werkstatt, techniker, zweck;
  std::string link;          // the invitation link as the browser opened it
  std::string paket;         // file name of the customer's package; empty: the service has none
  std::string paketAdresse;  // where the service offers it
};

Seite EinladungsSeite(const EinladungsAngaben& a);
// For an invitation that cannot be used (any more): the service's own sentence.
Seite HinweisSeite(std::string_view satz);

// The link scheme's form of an invitation link, as Quenza takes it from the browser.
std::string ProgrammLink(std::string_view link);
// The package's file name for a version, and the one command that installs it.
std::string PaketName(std::string_view version);
std::string InstallationsBefehl(std::string_view paket);

std::string AlsHtmlText(std::string_view text);

}  // namespace quenza::werkstatt
