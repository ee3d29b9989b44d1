/*
 * Tests the frame format, the name rules and the storage of received files against a real
 * temporary folder. The storage tests run the sequence NeuerEmpfang, Schreibe, Abschliessen or
 * Verwirf and then compare the folder's whole listing, so a forgotten partial file shows up as
 * well as a wrong result. Volumes without hard links are imitated by passing in a link function
 * that fails.
 */
#include "datei/datei.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace quenza::datei {
namespace {

namespace fs = std::filesystem;

// ---- Frames ----

TEST(Rahmen, SchreibenUndLesen) {
  // Four different bytes reveal a wrong byte order, which a number such as 1 would show less
  // clearly.
  const std::string r = Rahmen(0x01020304, "ab");
  EXPECT_EQ(r, std::string("\x11\x01\x02\x03\x04", 5) + "ab");
  const auto g = LiesRahmen(r);
  EXPECT_TRUE(g.gueltig);
  EXPECT_EQ(g.nummer, 0x01020304u);
  EXPECT_EQ(g.nutzlast, "ab");
  // All bytes have the high bit set, which would expose sign extension while reading.
  EXPECT_EQ(LiesRahmen(Rahmen(0xFFFFFFFF, "")).nummer, 0xFFFFFFFFu);
}

TEST(Pruefsumme, StueckweiseWieAmStueck) {
  EXPECT_EQ(Pruefsumme().Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Pruefsumme p;
  p.Dazu("a");
  // An empty piece in the middle must leave the hash of "abc" unchanged.
  p.Dazu("");
  p.Dazu("bc");
  EXPECT_EQ(p.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Rahmen, Gueltigkeit) {
  struct Fall {
    std::string rahmen;
    bool gueltig;
    // Compared only for valid frames.
    std::size_t nutzlast;
  };
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The cases sit
  // on the borders: four bytes are one short of a head, 65536 payload bytes still fit, 65537 do
  // not.
  const std::vector<Fall> faelle = {
      {"", false, 0},
      {std::string("\x11\0\0\0", 4), false, 0},
      {std::string("\x12\0\0\0\1", 5), false, 0},
      {std::string("\x11\0\0\0\1", 5), true, 0},
      {Rahmen(7, std::string(65536, 'x')), true, 65536},
      {Rahmen(7, std::string(65537, 'x')), false, 0},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.rahmen.size());
    const auto g = LiesRahmen(f.rahmen);
    EXPECT_EQ(g.gueltig, f.gueltig);
    if (f.gueltig) {
      EXPECT_EQ(g.nutzlast.size(), f.nutzlast);
    }
  }
}

// ---- Names ----

std::string mal(const std::string& s, int n) {
  std::string aus;
  for (int i = 0; i < n; ++i) aus += s;
  return aus;
}

TEST(SaubererName, Faelle) {
  // Pairs of input and expected name. Some literals are split because \x takes in every hex digit
  // that follows, so "\x7Fd" would be one escape. Byte limit traced: with ".pdf", 59 emoji take
  // 236 + 4 = 240 bytes, and a sixtieth would exceed 243. An extension of 25 characters including
  // the dot is too long to keep, so 275 "a" with 24 "e" becomes 200 "a".
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"", "Datei"},
      {"...", "Datei"},
      {" . ", "Datei"},
      {"/", "Datei"},
      {"\x01\u200B", "Datei"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\kunde\\Rechnung.pdf", "Rechnung.pdf"},
      {"ordner/..\\..", "Datei"},
      {"a<b>:c.txt", "a_b__c.txt"},
      {"\"|?*", "____"},
      {"Re\u00ADchnung.pdf", "Rechnung.pdf"},        // soft hyphen
      {"rechnung\u202Efdp.exe", "rechnungfdp.exe"},  // right-to-left override
      {"\uFEFFa\u200Bb\u2060c\u2066d", "abcd"},      // BOM, zero width, isolates
      {"a\tb\nc\x7F"
       "d\u0085e",
       "abcde"},  // control characters
      {"a\xFF\xFE"
       "b\xC3"
       "c\uFFFDd",
       "abcd"},  // broken UTF-8 and U+FFFD
      {"  .versteckt. ", "versteckt"},
      {"\u00A0x\u00A0", "\u00A0x\u00A0"},  // only U+0020 is trimmed
      {"Übersicht für Jürgen (final).pdf", "Übersicht für Jürgen (final).pdf"},
      {"con", "_con"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"LPT1 .log", "_LPT1 .log"},
      {"nul.", "_nul"},
      {"aux.txt", "_aux.txt"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"console", "console"},
      {mal("a", 296) + ".pdf", mal("a", 196) + ".pdf"},
      {mal("a", 190) + "  . . " + mal("b", 100) + ".pdf", mal("a", 190) + ".pdf"},
      {mal("a", 275) + "." + mal("e", 24), mal("a", 200)},
      // File systems count bytes: cut on a character boundary, keep the extension.
      {mal("ä", 250) + ".pdf", mal("ä", 119) + ".pdf"},
      {mal("\U0001F600", 100) + ".pdf", mal("\U0001F600", 59) + ".pdf"},
      {mal("日", 90), mal("日", 81)},
      {"a" + mal("日", 100) + ".txt", "a" + mal("日", 79) + ".txt"},
      {mal("ü", 150) + "." + mal("ü", 24), mal("ü", 121)},
      {mal("ä", 119) + "12345.pdf", mal("ä", 119) + "1.pdf"},
      {mal("ä", 120) + " . .pdf", mal("ä", 119) + ".pdf"},
      // The prefix of a device name at full length: still 200 code points.
      {"con." + mal("x", 196), "_con." + mal("x", 195)},
  };
  for (const auto& [ein, aus] : faelle) {
    SCOPED_TRACE(ein);
    EXPECT_EQ(SaubererName(ein), aus);
  }
}

TEST(Variante, Faelle) {
  EXPECT_EQ(Variante("Bericht.pdf", 1), "Bericht.pdf");
  // Numbers below 2 all mean the plain name.
  EXPECT_EQ(Variante("Bericht.pdf", 0), "Bericht.pdf");
  EXPECT_EQ(Variante("Bericht.pdf", 2), "Bericht (2).pdf");
  EXPECT_EQ(Variante("Bericht.pdf", 3), "Bericht (3).pdf");
  // Only the last dot starts the extension.
  EXPECT_EQ(Variante("archiv.tar.gz", 2), "archiv.tar (2).gz");
  EXPECT_EQ(Variante(".profil", 2), ".profil (2)");
  EXPECT_EQ(Variante("LIESMICH", 9999), "LIESMICH (9999)");
}

// ---- Storage ----

std::string sha256(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

std::string gross(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test its own temporary root. The Downloads folder below it is only named, not
// created, so NeuerEmpfang has to create it unless lege did so first.
class Ablage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string vorlage = (fs::temp_directory_path() / "quenza-datei-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so vorlage holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(vorlage.data()), nullptr);
    wurzel = vorlage;
    ordner = (fs::path(wurzel) / "Downloads").string();
  }
  void TearDown() override { fs::remove_all(wurzel); }

  void lege(const std::string& name, const std::string& inhalt) {
    fs::create_directories(ordner);
    std::ofstream(fs::path(ordner) / name, std::ios::binary) << inhalt;
  }
  std::string lies(const std::string& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
  }
  std::set<std::string> inhalt() {
    std::set<std::string> namen;
    // A missing folder counts as empty, so tests can check for leftovers even if none was created.
    if (!fs::exists(ordner)) return namen;
    for (const auto& e : fs::directory_iterator(ordner)) namen.insert(e.path().filename().string());
    return namen;
  }
  // Receives `daten` as `name` with a correct checksum.
  basis::Ergebnis<std::string> empfange(const std::string& name, const std::string& daten,
                                        Verlinker verlinke = SystemLink) {
    // The announced size is the true size; tests of wrong sizes therefore call NeuerEmpfang
    // themselves.
    auto e = NeuerEmpfang(ordner, name, static_cast<std::int64_t>(daten.size()), verlinke);
    if (!e.ok()) return basis::Fehler(e.fehler());
    if (auto s = e->Schreibe(daten); !s.ok()) return basis::Fehler(s.fehler());
    return e->Abschliessen(sha256(daten));
  }

  std::string wurzel, ordner;
};

TEST_F(Ablage, EmpfangLegtOrdnerAnUndVeroeffentlicht) {
  // None of the three levels exists yet, so the folders must be created one after another.
  ordner = (fs::path(wurzel) / "a" / "b" / "Downloads").string();
  auto e = NeuerEmpfang(ordner, "Bericht.pdf", 11);
  ASSERT_TRUE(e.ok()) << e.fehler();
  EXPECT_EQ(e->Teil(), ordner + "/Bericht.pdf.teil");
  EXPECT_TRUE(e->Schreibe("Hallo ").ok());
  // Six of eleven bytes have arrived.
  EXPECT_FALSE(e->Vollstaendig());
  EXPECT_TRUE(e->Schreibe("").ok());
  EXPECT_TRUE(e->Schreibe("Welt!").ok());
  EXPECT_EQ(e->Geschrieben(), 11);
  EXPECT_TRUE(e->Vollstaendig());
  // Upper case and surrounding blanks are accepted.
  const auto pfad = e->Abschliessen("  " + gross(sha256("Hallo Welt!")) + " \n");
  ASSERT_TRUE(pfad.ok()) << pfad.fehler();
  EXPECT_EQ(*pfad, ordner + "/Bericht.pdf");
  EXPECT_EQ(lies(*pfad), "Hallo Welt!");
  EXPECT_EQ(inhalt(), std::set<std::string>{"Bericht.pdf"});
  // A count of 1 shows that the partial name is gone; while both names exist, the count is 2.
  EXPECT_EQ(fs::hard_link_count(*pfad), 1u);
}

TEST_F(Ablage, VieleRahmenGebenDiePruefsummeDesGanzen) {
  // 8 MiB and 123 bytes make 128 full pieces and a short last one.
  std::string daten(8 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < daten.size(); ++i) daten[i] = static_cast<char>((i * 7919) >> 5);
  auto e = NeuerEmpfang(ordner, "gross.bin", static_cast<std::int64_t>(daten.size()));
  ASSERT_TRUE(e.ok());
  for (std::size_t i = 0; i < daten.size(); i += kNutzlastMax)
    ASSERT_TRUE(e->Schreibe(std::string_view(daten).substr(i, kNutzlastMax)).ok());
  const auto pfad = e->Abschliessen(sha256(daten));
  ASSERT_TRUE(pfad.ok()) << pfad.fehler();
  EXPECT_EQ(fs::file_size(*pfad), daten.size());
}

TEST_F(Ablage, NummeriertOhneZuUeberschreiben) {
  lege("Bericht.pdf", "erstes");
  lege("Bericht (2).pdf", "zweites");
  const auto pfad = empfange("Bericht.pdf", "drittes");
  ASSERT_TRUE(pfad.ok()) << pfad.fehler();
  // The partial file could use the plain name, as no ".teil" file was there. The number arises at
  // publishing, where candidates 1 and 2 are taken.
  EXPECT_EQ(*pfad, ordner + "/Bericht (3).pdf");
  EXPECT_EQ(lies(ordner + "/Bericht.pdf"), "erstes");
  EXPECT_EQ(lies(ordner + "/Bericht (2).pdf"), "zweites");
  EXPECT_EQ(lies(*pfad), "drittes");
  EXPECT_EQ(inhalt(), (std::set<std::string>{"Bericht.pdf", "Bericht (2).pdf", "Bericht (3).pdf"}));
}

TEST_F(Ablage, UebriggebliebeneTeilDatei) {
  lege("Bericht.pdf.teil", "alt");
  auto e = NeuerEmpfang(ordner, "Bericht.pdf", 3);
  ASSERT_TRUE(e.ok());
  // Partial and final names are numbered separately: the leftover pushes the partial file to (2),
  // yet the result below is the plain "Bericht.pdf".
  EXPECT_EQ(e->Teil(), ordner + "/Bericht (2).pdf.teil");
  ASSERT_TRUE(e->Schreibe("neu").ok());
  const auto pfad = e->Abschliessen(sha256("neu"));
  ASSERT_TRUE(pfad.ok());
  EXPECT_EQ(*pfad, ordner + "/Bericht.pdf");
  EXPECT_EQ(lies(ordner + "/Bericht.pdf.teil"), "alt");
  EXPECT_EQ(inhalt(), (std::set<std::string>{"Bericht.pdf", "Bericht.pdf.teil"}));
}

TEST_F(Ablage, LangeNamenAusMehrbyteZeichenPassenInsDateisystem) {
  for (const std::string zeichen : {"ä", "日", "\U0001F600"}) {
    SCOPED_TRACE(zeichen);
    // 203 code points exceed the limit, and the byte limit then cuts further: 119 "ä", 79 "日" or
    // 59 emoji remain before ".pdf".
    const std::string name = SaubererName(mal(zeichen, 199) + ".pdf");
    lege(name, "alt");
    const auto pfad = empfange(name, "neu");
    ASSERT_TRUE(pfad.ok()) << pfad.fehler();
    EXPECT_EQ(*pfad, ordner + "/" + Variante(name, 2));
    // The longest name the storage can ask for.
    lege(Variante(name, 9999) + ".teil", "");
    // lege does not report a failed write, so the existence check is the real test. For "ä" the
    // name has 242 + 12 = 254 bytes.
    EXPECT_TRUE(fs::exists(fs::path(ordner) / (Variante(name, 9999) + ".teil")));
  }
}

TEST_F(Ablage, Groessen) {
  {
    // The size is merely announced; no space is reserved, so the test does not need 2 GiB.
    auto e = NeuerEmpfang(ordner, "a", kGroesseMax);
    ASSERT_TRUE(e.ok()) << e.fehler();
    e->Verwirf();
  }
  // One above the limit and both extremes; the negative values must fail with the same message as
  // the large ones.
  for (const std::int64_t g : {kGroesseMax + 1, std::int64_t{-1}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(g);
    const auto e = NeuerEmpfang(ordner, "a", g);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.fehler(), "Die Datei ist zu groß.");
  }
  EXPECT_TRUE(inhalt().empty());
}

TEST_F(Ablage, LeereDatei) {
  auto e = NeuerEmpfang(ordner, "leer.txt", 0);
  ASSERT_TRUE(e.ok());
  // With nothing announced the transfer is complete at once, and Abschliessen works without a
  // single Schreibe.
  EXPECT_TRUE(e->Vollstaendig());
  const auto pfad =
      e->Abschliessen("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(pfad.ok()) << pfad.fehler();
  EXPECT_EQ(fs::file_size(*pfad), 0u);
}

TEST_F(Ablage, ZuVieleDaten) {
  auto e = NeuerEmpfang(ordner, "x", 3);
  ASSERT_TRUE(e.ok());
  auto s = e->Schreibe("abcd");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.fehler(), "Es kamen mehr Daten an als angekündigt.");
  // Not even the three bytes that would have fitted were taken, so the right piece can still
  // follow.
  EXPECT_EQ(e->Geschrieben(), 0);
  ASSERT_TRUE(e->Schreibe("abc").ok());
  s = e->Schreibe("d");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.fehler(), "Es kamen mehr Daten an als angekündigt.");
  // Measured before Verwirf, which deletes the file.
  EXPECT_EQ(fs::file_size(e->Teil()), 3u);
  e->Verwirf();
  EXPECT_TRUE(inhalt().empty());
}

TEST_F(Ablage, FehlschlaegeBeimAbschliessenLassenNichtsZurueck) {
  {
    auto e = NeuerEmpfang(ordner, "x", 5);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e->Schreibe("abc").ok());
    const auto p = e->Abschliessen(sha256("abc"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.fehler(), "Die Datei kam nicht vollständig an.");
    // Checked while e is still alive, so the cleanup is the work of Abschliessen and not of the
    // destructor.
    EXPECT_TRUE(inhalt().empty());
  }
  {
    auto e = NeuerEmpfang(ordner, "x", 3);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e->Schreibe("abc").ok());
    // The size is right here, so the test reaches the checksum comparison.
    const auto p = e->Abschliessen(sha256("abd"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.fehler(), "Die Prüfsumme stimmt nicht. Die Datei wurde unterwegs beschädigt.");
    EXPECT_TRUE(inhalt().empty());
  }
}

TEST_F(Ablage, KeinFreierName) {
  fs::create_directories(ordner);
  // Takes every candidate but no ".teil" name: the transfer starts and writes normally and fails
  // only at publishing.
  for (int n = 1; n <= 9999; ++n) lege(Variante("voll.txt", n), "");
  const auto p = empfange("voll.txt", "neu");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.fehler(), "Im Ordner Downloads ist kein freier Name zu finden.");
  // Exactly the files laid down before, so the partial file was removed and nothing was added.
  EXPECT_EQ(inhalt().size(), 9999u);
  EXPECT_FALSE(fs::exists(ordner + "/voll.txt.teil"));
}

TEST_F(Ablage, OrdnerNichtAnlegbarGibtDenSystemfehler) {
  // A plain file stands where a folder is needed. mkdir on it gives EEXIST, which is tolerated;
  // the level below then fails with ENOTDIR.
  lege("datei", "");
  const auto e = NeuerEmpfang(ordner + "/datei/unten", "x", 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.fehler(), std::generic_category().message(ENOTDIR));
}

TEST_F(Ablage, ErledigterEmpfangRuehrtFremdeTeilDateiNichtAn) {
  auto erster = NeuerEmpfang(ordner, "x.bin", 1);
  ASSERT_TRUE(erster.ok());
  ASSERT_TRUE(erster->Schreibe("1").ok());
  ASSERT_TRUE(erster->Abschliessen(sha256("1")).ok());
  // The next transfer of the same name gets the same partial name again.
  auto zweiter = NeuerEmpfang(ordner, "x.bin", 1);
  ASSERT_TRUE(zweiter.ok());
  // The first transfer freed this path, so both objects now name the same file, which belongs to
  // the second.
  EXPECT_EQ(zweiter->Teil(), erster->Teil());
  // The descriptor is already given up, so this fails early, and the cleared teilDa keeps it and
  // the Verwirf below from deleting the file.
  EXPECT_FALSE(erster->Abschliessen(sha256("1")).ok());
  erster->Verwirf();
  EXPECT_TRUE(fs::exists(zweiter->Teil()));
}

TEST_F(Ablage, VergessenerEmpfangRaeumtAuf) {
  {
    auto e = NeuerEmpfang(ordner, "x", 2);
    ASSERT_TRUE(e.ok());
    // The object ends with this block without Abschliessen or Verwirf, leaving the cleanup to its
    // destructor.
    ASSERT_TRUE(e->Schreibe("a").ok());
  }
  EXPECT_TRUE(inhalt().empty());
}

// Volumes without hard links: the rename fall-back must not replace anything either.
TEST_F(Ablage, OhneHardlinksWirdNichtsErsetzt) {
  std::vector<std::string> versucht;
  // Records each target and fails with an error other than EEXIST, which sends Abschliessen to the
  // rename.
  const Verlinker keineLinks = [&](const std::string&, const std::string& nach) {
    versucht.push_back(nach);
    return EPERM;
  };
  lege("Bericht.pdf", "erstes");
  // The link's target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink("nirgendwo", fs::path(ordner) / "Bericht (2).pdf");  // dangling
  const auto pfad = empfange("Bericht.pdf", "drittes", keineLinks);
  ASSERT_TRUE(pfad.ok()) << pfad.fehler();
  EXPECT_EQ(*pfad, ordner + "/Bericht (3).pdf");
  // The link is tried first for each candidate, even after it has failed for an earlier one.
  EXPECT_EQ(versucht.size(), 3u);
  EXPECT_EQ(lies(ordner + "/Bericht.pdf"), "erstes");
  EXPECT_TRUE(fs::is_symlink(fs::path(ordner) / "Bericht (2).pdf"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(fs::path(ordner) / "nirgendwo"));
  EXPECT_EQ(lies(*pfad), "drittes");
  EXPECT_EQ(inhalt(), (std::set<std::string>{"Bericht.pdf", "Bericht (2).pdf", "Bericht (3).pdf"}));
}

// A file that appears between the check and the rename is not replaced.
TEST_F(Ablage, UmbenennenErsetztNie) {
  lege("quelle", "neu");
  lege("ziel", "alt");
  // Calls the rename directly on a taken name, as if the file had appeared after the lstat check
  // in Abschliessen.
  EXPECT_EQ(UmbenennenOhneErsetzen(ordner + "/quelle", ordner + "/ziel"), EEXIST);
  EXPECT_EQ(lies(ordner + "/ziel"), "alt");
  // A refused rename must leave the source in place, so that the next candidate can be tried with
  // it.
  EXPECT_EQ(lies(ordner + "/quelle"), "neu");
  EXPECT_EQ(UmbenennenOhneErsetzen(ordner + "/quelle", ordner + "/frei"), 0);
  EXPECT_EQ(lies(ordner + "/frei"), "neu");
}

}  // namespace
}  // namespace quenza::datei
