/*
 * Builds the HTML shown for an invitation link, together with its Content-Security-Policy. Both
 * page functions assemble a body, let rahmen put the frame and style around it, and pair the
 * result with csp(). Outside text must pass through AlsHtmlText before it joins the body, because
 * rahmen inserts the body unchanged. Policy and frame are tied through kStil: the hash in one must
 * match the bytes written by the other.
 */
#include "werkstatt/dienst/einladungsseite.h"

#include <openssl/evp.h>

#include <array>

#include "basis/text.h"

#ifndef QUENZA_VERSION
#error "QUENZA_VERSION must be set by the build"
#endif
#ifndef QUENZA_ARCH
#error "QUENZA_ARCH must be set by the build"
#endif

namespace quenza::werkstatt {

namespace {

// The hash in csp() covers exactly these bytes, including the line break after the opening
// parenthesis. Edits here carry over by themselves, but rahmen must not put even a space between
// the style tags and this text.
constexpr std::string_view kStil = R"(
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,sans-serif;color:#1d2430;background:#eef1f5}
main{max-width:36rem;margin:2rem auto;padding:1.5rem 2rem;background:#fff;border:1px solid #ccd;border-radius:8px}
h1{font-size:1.4rem;margin:0 0 .5rem}
h2{font-size:1.1rem;margin:1.5rem 0 .25rem}
.von{font-weight:600}
.zweck{background:#f4f6f8;padding:.25rem .5rem;border-radius:4px;overflow-wrap:anywhere}
.haupt{display:inline-block;margin:1rem 0 .5rem;padding:.6rem 1.4rem;border-radius:6px;background:#1d5fbf;color:#fff;font-weight:600;text-decoration:none}
.haupt:focus,.haupt:hover{background:#174d9b}
.klein{color:#556;font-size:.9rem}
pre{background:#1d2a3a;color:#fff;padding:.5rem .75rem;border-radius:4px;overflow-x:auto;user-select:all}
p{overflow-wrap:anywhere}
)";

std::string base64(const unsigned char* d, std::size_t n) {
  // Four characters per started group of three bytes: a 32-byte digest gives 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string s(4 * ((n + 2) / 3), '\0');
  const int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), d, static_cast<int>(n));
  s.resize(static_cast<std::size_t>(k));
  return s;
}

// The page's one style block is allowed by its hash; nothing else may load or run.
const std::string& csp() {
  // Computed on the first call and then kept; if several threads arrive together, one computes it
  // and the others wait.
  static const std::string text = [] {
    std::array<unsigned char, EVP_MAX_MD_SIZE> h{};
    unsigned int n = 0;
    EVP_Digest(kStil.data(), kStil.size(), h.data(), &n, EVP_sha256(), nullptr);
    return "default-src 'none'; style-src 'sha256-" + base64(h.data(), n) +
           "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return text;
}

// Escapes titel itself but takes inhalt as finished markup, so callers must have escaped the text
// inside it.
std::string rahmen(std::string_view titel, const std::string& inhalt) {
  std::string h =
      "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  h += AlsHtmlText(titel);
  h += "</title>\n<style>";
  h += kStil;
  h += "</style>\n</head>\n<body>\n<main>\n";
  h += inhalt;
  h += "</main>\n</body>\n</html>\n";
  return h;
}

bool unreserviert(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string AlsHtmlText(std::string_view text) {
  std::string a;
  // A single pass, so the ampersand of a replacement is not escaped again. Both kinds of quote are
  // replaced because results also go into quoted attributes.
  for (const char c : basis::GueltigesUtf8(text)) {
    switch (c) {
      case '&':
        a += "&amp;";
        break;
      case '<':
        a += "&lt;";
        break;
      case '>':
        a += "&gt;";
        break;
      case '"':
        a += "&quot;";
        break;
      case '\'':
        a += "&#39;";
        break;
      default:
        a += c;
    }
  }
  return a;
}

std::string ProgrammLink(std::string_view link) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string a = "td-quenza://verbinden?ziel=";
  for (const char c : link) {
    // char may be signed; the cast keeps the shift from giving a negative index. Byte 0xC3 splits
    // into 12 and 3 and becomes %C3.
    const auto b = static_cast<unsigned char>(c);
    if (unreserviert(b)) {
      a += c;
    } else {
      a += '%';
      a += kHex[b >> 4];
      a += kHex[b & 15];
    }
  }
  return a;
}

std::string PaketName(std::string_view version) {
  return "quenza_" + std::string(version) + "_" QUENZA_ARCH ".deb";
}

std::string InstallationsBefehl(std::string_view paket) {
  return "sudo apt install ./" + std::string(paket);
}

Seite EinladungsSeite(const EinladungsAngaben& a) {
  std::string h =
      "<h1>Fernhilfe von <span id=\"werkstatt\">" + AlsHtmlText(a.werkstatt) + "</span></h1>\n";
  h += "<p><span class=\"von\" id=\"techniker\">" + AlsHtmlText(a.techniker) + "</span> von " +
       AlsHtmlText(a.werkstatt) +
       " möchte Ihren Bildschirm sehen und Ihnen helfen, wenn Sie es erlauben.</p>\n";
  if (!a.zweck.empty())
    h += "<p>Anlass: <span class=\"zweck\" id=\"zweck\">" + AlsHtmlText(a.zweck) + "</span></p>\n";
  // Two layers in this order: percent-encoding keeps the whole link inside the one ziel parameter,
  // then HTML escaping fits the finished address into the attribute.
  h += "<a class=\"haupt\" id=\"oeffnen\" href=\"" + AlsHtmlText(ProgrammLink(a.link)) +
       "\">Programm öffnen</a>\n";
  h += "<p class=\"klein\">Quenza zeigt Ihnen, wer sich verbinden möchte, und fragt Sie vorher. "
       "Sie können die Sitzung jederzeit beenden.</p>\n";
  // The install command needs a file name even when no package is offered. Whether a download link
  // appears therefore depends on a.paket, not on this value.
  const std::string paket = a.paket.empty() ? PaketName(QUENZA_VERSION) : a.paket;
  h += "<h2>Quenza installieren</h2>\n";
  if (!a.paket.empty()) {
    h += "<p>Noch kein Quenza auf diesem Computer? Laden Sie <a id=\"paket\" download href=\"" +
         AlsHtmlText(a.paketAdresse) + "\">" + AlsHtmlText(paket) +
         "</a> herunter und installieren Sie es im Ordner der Datei mit:</p>\n";
  } else {
    h += "<p>Noch kein Quenza auf diesem Computer? Das Paket " + AlsHtmlText(paket) +
         " bekommen Sie von Ihrer Werkstatt. Installieren Sie es im Ordner der Datei mit:</p>\n";
  }
  h += "<pre id=\"befehl\">" + AlsHtmlText(InstallationsBefehl(paket)) + "</pre>\n";
  h += "<p class=\"klein\">Danach klicken Sie oben auf „Programm öffnen“.</p>\n";
  return {rahmen("Einladung zur Fernhilfe – Quenza", h), csp()};
}

Seite HinweisSeite(std::string_view satz) {
  const std::string h =
      "<h1>Einladung zur Fernhilfe</h1>\n<p id=\"hinweis\">" + AlsHtmlText(satz) + "</p>\n";
  return {rahmen("Einladung zur Fernhilfe – Quenza", h), csp()};
}

}  // namespace quenza::werkstatt
