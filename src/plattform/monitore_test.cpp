/*
 * Checks EdidName and OhneSpiegel on EDID blocks built in memory, with no display needed. The
 * helpers stack: text makes a descriptor, edid joins four of them into a 128-byte block with a
 * matching checksum, and anschluss attaches such a block to a monitor's place and size. Both tests
 * run a table of cases through one loop and print the case's label on a mismatch. A block meant to
 * have a bad checksum must be altered after edid has returned it.
 */
#include "plattform/monitore.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quenza::plattform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An 18-byte display descriptor: tag, then 13 bytes of text as a monitor writes it (ended by a
// line feed, padded with spaces).
Bytes text(std::uint8_t tag, std::string_view t) {
  Bytes d{0, 0, 0, tag, 0};
  for (char c : t) d.push_back(static_cast<std::uint8_t>(c));
  // A 13-character text already fills the 18 bytes and gets no line feed; 12 characters make 17
  // and still get one. A longer text would outgrow the descriptor and shift those after it.
  if (d.size() < 18) d.push_back(0x0A);
  while (d.size() < 18) d.push_back(0x20);
  return d;
}
// 1920x1080 at 60 Hz, as the first descriptor of a full-HD monitor.
const Bytes kTiming{0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                    0x2C, 0x45, 0x00, 0x52, 0x0E, 0x11, 0x00, 0x00, 0x1E};
// Range limits (0xFD) as such a monitor gives them.
const Bytes kGrenzen{0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4C, 0x1E, 0x53,
                     0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

// A base block of EDID 1.4 with the vendor "DEL" and four descriptors; the checksum made right.
Bytes edid(const Bytes& d1, const Bytes& d2, const Bytes& d3, const Bytes& d4,
           std::uint8_t erweiterungen = 0) {
  // The fixed part is 54 bytes (8 + 8 + 4 + 34), which puts the first descriptor where EdidName
  // starts looking.
  Bytes e{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
          0x10, 0xAC, 0x9F, 0xA0, 0x4C, 0x4B, 0x30, 0x30,  // vendor, product, serial
          0x0C, 0x19, 0x01, 0x04,                          // week, year, version 1.4
          0xA5, 0x34, 0x20, 0x78, 0x3A, 0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26,
          0x0F, 0x50, 0x54, 0xA5, 0x4B, 0x00, 0x71, 0x4F, 0x81, 0x80, 0xA9, 0x40,
          0xD1, 0xC0, 0xD1, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  for (const Bytes* d : {&d1, &d2, &d3, &d4}) e.insert(e.end(), d->begin(), d->end());
  e.push_back(erweiterungen);
  unsigned summe = 0;
  for (auto b : e) summe += b;
  // The outer modulo turns 256 into 0 when the sum is already a multiple of 256. A sum of 300
  // leaves 44, so 212 is added to reach 512.
  e.push_back(static_cast<std::uint8_t>((256 - summe % 256) % 256));
  return e;
}

Bytes dell() {
  return edid(kTiming, text(0xFF, "CFV9N5B30KLL"), text(0xFC, "DELL U2415"), kGrenzen);
}

TEST(EdidName, AusDemAnzeigebeschreiber) {
  Bytes mitErweiterung = edid(kTiming, kGrenzen, text(0xFF, "1234"), text(0xFC, "LG HDR 4K"), 1);
  mitErweiterung.resize(256, 0x00);  // a CEA block follows; the name is in the base block
  // Lies outside the checksum, and would spoil a sum taken over all 256 bytes.
  mitErweiterung[128] = 0x02;
  Bytes dreizehn = edid(kTiming, text(0xFC, "LG ULTRAFINE5"), kGrenzen, text(0xFF, "1"));
  Bytes laptop = edid(kTiming, text(0xFE, "AUO"), text(0xFE, "B140HAN04.0"), text(0x10, ""));
  const Bytes d = dell();
  Bytes falscheSumme = dell();
  falscheSumme[127] ^= 1;
  Bytes falscherKopf = dell();
  falscherKopf[0] = 0x01;
  // A detailed timing whose fourth byte looks like the name tag is a timing, not a name.
  Bytes timingWieName = kTiming;
  // Bytes 0 to 2 stay 02 3A 80, and a descriptor not starting with zeros is passed over before its
  // tag counts.
  timingWieName[3] = 0xFC;
  Bytes nurTiming = edid(timingWieName, kGrenzen, text(0xFF, "1"), text(0x10, ""));
  // The length 13 leaves off the literal's last space so that the text fits. ESC and the two bytes
  // of the umlaut are dropped, while the printable "[2J" stays.
  Bytes steuerzeichen = edid(kTiming, text(0xFC, std::string("\x1b[2J\xc3\xa4Samsung ", 13)),
                             kGrenzen, text(0xFF, "1"));
  Bytes leer = edid(kTiming, text(0xFC, "   "), text(0xFC, "Zweiter"), kGrenzen);

  struct Fall {
    const char* was;
    Bytes edid;
    std::optional<std::string> name;
  };
  const Fall faelle[] = {
      {"Dell", dell(), "DELL U2415"},
      {"mit Erweiterungsblock", mitErweiterung, "LG HDR 4K"},
      {"13 Zeichen ohne Zeilenende", dreizehn, "LG ULTRAFINE5"},
      {"Laptop ohne Namen", laptop, std::nullopt},
      {"falsche Prüfsumme", falscheSumme, std::nullopt},
      {"falscher Kopf", falscherKopf, std::nullopt},
      {"abgeschnitten", Bytes(d.begin(), d.begin() + 127), std::nullopt},
      {"leer", {}, std::nullopt},
      {"Timing mit 0xFC", nurTiming, std::nullopt},
      {"Steuerzeichen", steuerzeichen, "[2JSamsung"},
      {"leerer erster Name", leer, "Zweiter"},
  };
  for (const Fall& f : faelle) EXPECT_EQ(EdidName(f.edid), f.name) << f.was;
}

Anschluss anschluss(const char* id, double x, double y, std::int64_t b, std::int64_t h, bool haupt,
                    Bytes e = {}) {
  // The id serves as ID and as name, so an expected "eDP-1=eDP-1" means that no EDID name was
  // applied.
  return {{id, id, b, h, x, y, double(b), double(h), haupt}, std::move(e)};
}

std::vector<std::string> namen(const std::vector<Lage>& l) {
  std::vector<std::string> n;
  // Gives "ID=Name", with a star for the main screen, so one string compares all three.
  for (const Lage& s : l) n.push_back(s.ID + "=" + s.Name + (s.Haupt ? "*" : ""));
  return n;
}

TEST(OhneSpiegel, GespiegelteEinmalNamenAusDerEdid) {
  const Bytes beamer = edid(kTiming, text(0xFC, "EPSON PJ"), kGrenzen, text(0xFF, "1"));
  struct Fall {
    const char* was;
    std::vector<Anschluss> ein;
    std::vector<std::string> aus;
  };
  // In the first case the main laptop panel takes the projector's entry together with its own
  // missing EDID, so the projector's name must not survive. In the case of three, HDMI-1 folds
  // into eDP-1, which came first, and DP-1 keeps its plain model name.
  const Fall faelle[] = {
      {"Laptop gespiegelt auf Beamer, der Beamer zuerst",
       {anschluss("HDMI-1", 0, 0, 1920, 1080, false, beamer),
        anschluss("eDP-1", 0, 0, 1920, 1080, true)},
       {"eDP-1=eDP-1*"}},
      {"gespiegelt, kein Hauptbildschirm: der erste",
       {anschluss("DP-1", 0, 0, 1920, 1080, false, dell()),
        anschluss("HDMI-1", 0, 0, 1920, 1080, false, beamer)},
       {"DP-1=DELL U2415"}},
      {"gleicher Ort, andere Größe: kein Spiegel",
       {anschluss("eDP-1", 0, 0, 1920, 1080, true),
        anschluss("HDMI-1", 0, 0, 1280, 720, false, beamer)},
       {"eDP-1=eDP-1*", "HDMI-1=EPSON PJ"}},
      {"zwei gleiche Modelle nebeneinander",
       {anschluss("DP-1", 0, 0, 1920, 1080, true, dell()),
        anschluss("DP-2", 1920, 0, 1920, 1080, false, dell()),
        anschluss("HDMI-1", 3840, 0, 1920, 1080, false, beamer)},
       {"DP-1=DELL U2415 (DP-1)*", "DP-2=DELL U2415 (DP-2)", "HDMI-1=EPSON PJ"}},
      {"drei, zwei davon gespiegelt",
       {anschluss("eDP-1", 0, 0, 1920, 1080, false),
        anschluss("DP-1", 1920, 0, 1920, 1080, true, dell()),
        anschluss("HDMI-1", 0, 0, 1920, 1080, false, beamer)},
       {"eDP-1=eDP-1", "DP-1=DELL U2415*"}},
      {"keiner", {}, {}},
  };
  for (const Fall& f : faelle) EXPECT_EQ(namen(OhneSpiegel(f.ein)), f.aus) << f.was;
}

}  // namespace
}  // namespace quenza::plattform
