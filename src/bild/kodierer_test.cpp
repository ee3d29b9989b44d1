#include "bild/kodierer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace quenza::bild {

// Reaches the coder's private counter as its friend, so the wrap can be tested without encoding
// four billion frames.
struct KodiererPruefer {
  static void SetzeNr(Kodierer& k, std::uint32_t nr) { k.nr_ = nr; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The coder's own tile struct is private, so the tests use this one. Its fields follow the order
// on the wire, and the defaulted comparison lets the matchers work on it.
struct Kachel {
  int x, y, b, h;
  bool operator==(const Kachel&) const = default;
};

// Low byte first: 0x2C, 0x01 gives 300. The caller makes sure that `o + 1` is inside the message.
std::uint32_t lies16(const Nachricht& n, std::size_t o) {
  return n[o] | (n[o + 1] << 8);
}

// A frame whose pixels vary smoothly, like a photo, with rows padded by `rand` bytes.
std::vector<std::uint8_t> muster(int breite, int hoehe, int rand = 0, int saat = 0) {
  const int zeile = 4 * breite + rand;
  // Padding keeps 0xEE, while the loop overwrites the pixel bytes.
  std::vector<std::uint8_t> p(static_cast<std::size_t>(zeile) * hoehe, 0xEE);
  for (int y = 0; y < hoehe; ++y) {
    for (int x = 0; x < breite; ++x) {
      std::uint8_t* q = &p[static_cast<std::size_t>(zeile) * y + 4 * x];
      // The sine keeps blue between 28 and 228, so it does not wrap. `saat` shifts blue and red
      // but leaves green alone.
      q[0] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + saat) / 23.0));
      q[1] = static_cast<std::uint8_t>(128 + 100 * std::cos(y / 17.0 + x / 41.0));
      q[2] = static_cast<std::uint8_t>((x + 2 * y + saat) / 4);
      q[3] = 255;
    }
  }
  return p;
}

// `rand` must be the value given to `muster`, otherwise the rows are read at the wrong pitch.
Bild rahmen(int breite, int hoehe, std::vector<std::uint8_t> pixel, int rand = 0) {
  return NeuesBild(breite, hoehe, 4 * breite + rand, std::move(pixel));
}

// Checks the framing of one coded frame and returns its tiles.
std::vector<Kachel> kacheln(const std::vector<Nachricht>& aus, std::uint32_t nr, int breite,
                            int hoehe) {
  std::vector<Kachel> k;
  EXPECT_GE(aus.size(), 3u);
  // An ASSERT cannot be used in a function that returns a value, so this return keeps `front` and
  // `back` away from an empty vector.
  if (aus.size() < 3) return k;
  EXPECT_THAT(aus.front(),
              ElementsAre(ArtStart, nr & 0xFF, (nr >> 8) & 0xFF, (nr >> 16) & 0xFF, nr >> 24,
                          breite & 0xFF, breite >> 8, hoehe & 0xFF, hoehe >> 8));
  EXPECT_THAT(aus.back(),
              ElementsAre(ArtEnde, nr & 0xFF, (nr >> 8) & 0xFF, (nr >> 16) & 0xFF, nr >> 24));
  for (std::size_t i = 1; i + 1 < aus.size(); ++i) {
    // Nine header bytes come before the JPEG, which must not be empty.
    EXPECT_GT(aus[i].size(), 9u);
    EXPECT_EQ(aus[i][0], ArtStueck);
    k.push_back({static_cast<int>(lies16(aus[i], 1)), static_cast<int>(lies16(aus[i], 3)),
                 static_cast<int>(lies16(aus[i], 5)), static_cast<int>(lies16(aus[i], 7))});
  }
  return k;
}

// The frame's SOF segment: marker, width, height and the sampling factors of its components.
struct Kopf {
  // Stays -1 when no frame header is found.
  int sof = -1, breite = 0, hoehe = 0;
  std::vector<int> abtastung;
};

Kopf jpegKopf(const std::uint8_t* d, std::size_t n) {
  Kopf k;
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return k;
  // Starts behind the two-byte SOI marker and goes from segment to segment. The stored length
  // counts its own two bytes but not the marker, hence the step of 2 + `laenge`.
  for (std::size_t o = 2; o + 4 <= n && d[o] == 0xFF;) {
    const int marker = d[o + 1];
    const std::size_t laenge = (d[o + 2] << 8) | d[o + 3];
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      k.sof = marker;
      k.hoehe = (d[o + 5] << 8) | d[o + 6];
      k.breite = (d[o + 7] << 8) | d[o + 8];
      // A component takes three bytes: id, sampling factors, quantisation table. The first begins
      // at `o + 10`, so the factors are at `o + 11`, `o + 14` and `o + 17`; the high half of the
      // byte is horizontal, the low half vertical.
      for (int c = 0; c < d[o + 9]; ++c) k.abtastung.push_back(d[o + 11 + 3 * c]);
      return k;
    }
    o += 2 + laenge;
  }
  return k;
}

// Decodes one tile and measures it against its area in the source frame, in decibels. A tile that
// cannot be decoded gives 0 and so fails a lower bound; an exact match gives 99 instead of
// dividing by zero.
double psnr(const std::uint8_t* jpeg, std::size_t n, const Bild& bild, const Kachel& k) {
  tjhandle h = tjInitDecompress();
  std::vector<std::uint8_t> aus(4 * k.b * k.h);
  const int r = tjDecompress2(h, jpeg, n, aus.data(), k.b, 4 * k.b, k.h, TJPF_BGRX, 0);
  tjDestroy(h);
  if (r != 0) return 0;
  double summe = 0;
  for (int y = 0; y < k.h; ++y) {
    for (int x = 0; x < k.b; ++x) {
      // Three channels only: JPEG carries no alpha.
      for (int c = 0; c < 3; ++c) {
        const double d = double(aus[4 * (y * k.b + x) + c]) -
                         bild.Pixel[bild.Zeile * (k.y + y) + 4 * (k.x + x) + c];
        summe += d * d;
      }
    }
  }
  const double mse = summe / (3.0 * k.b * k.h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Kodierer, ErstesBildIstGanzMitKachelnInZeilenfolgeAlsBaselineJpeg) {
  Kodierer k(85);
  const Bild b = rahmen(300, 200, muster(300, 200));
  const auto aus = k.Kodiere(b);
  const auto liste = kacheln(aus, 1, 300, 200);
  // 300 splits into 128 + 128 + 44 and 200 into 128 + 72, so the edge tiles are smaller, not
  // padded.
  EXPECT_THAT(liste, ElementsAre(Kachel{0, 0, 128, 128}, Kachel{128, 0, 128, 128},
                                 Kachel{256, 0, 44, 128}, Kachel{0, 128, 128, 72},
                                 Kachel{128, 128, 128, 72}, Kachel{256, 128, 44, 72}));
  for (std::size_t i = 0; i < liste.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& n = aus[i + 1];
    const Kopf kopf = jpegKopf(n.data() + 9, n.size() - 9);
    EXPECT_EQ(kopf.sof, 0xC0);  // baseline
    EXPECT_EQ(kopf.breite, liste[i].b);
    EXPECT_EQ(kopf.hoehe, liste[i].h);
    EXPECT_THAT(kopf.abtastung, ElementsAre(0x22, 0x11, 0x11));  // 4:2:0
    EXPECT_EQ(n[n.size() - 2], 0xFF);
    EXPECT_EQ(n[n.size() - 1], 0xD9);
    // 32 dB allows a mean squared error of about 41, or roughly 6 steps of 255 per channel.
    EXPECT_GT(psnr(n.data() + 9, n.size() - 9, b, liste[i]), 32.0);
  }
}

TEST(Kodierer, SendetNurGeaenderteKachelnUndZaehltNurGesendeteBilder) {
  Kodierer k(72);
  auto pixel = muster(300, 200);
  k.Kodiere(rahmen(300, 200, pixel));

  EXPECT_THAT(k.Kodiere(rahmen(300, 200, pixel)), IsEmpty());
  EXPECT_EQ(k.Nr(), 1u);

  // Blue of column 130 in row 5, which lies in the second tile (columns 128 to 255).
  pixel[4 * (300 * 5 + 130)] ^= 1;
  EXPECT_THAT(kacheln(k.Kodiere(rahmen(300, 200, pixel)), 2, 300, 200),
              ElementsAre(Kachel{128, 0, 128, 128}));

  // Alpha alone counts, and the last changed row of a tile is found as well as the first.
  pixel[4 * (300 * 199 + 299) + 3] = 7;
  // Row 127 is the last one of the upper band.
  pixel[4 * (300 * 127 + 0)] ^= 1;
  EXPECT_THAT(kacheln(k.Kodiere(rahmen(300, 200, pixel)), 3, 300, 200),
              ElementsAre(Kachel{0, 0, 128, 128}, Kachel{256, 128, 44, 72}));
  EXPECT_THAT(k.Kodiere(rahmen(300, 200, pixel)), IsEmpty());

  k.Vergiss();
  EXPECT_TRUE(k.Vergessen());
  // The pixels are unchanged, so all six tiles come from the request alone, and the frame uses it
  // up.
  EXPECT_EQ(kacheln(k.Kodiere(rahmen(300, 200, pixel)), 4, 300, 200).size(), 6u);
  EXPECT_FALSE(k.Vergessen());

  // A new size is sent whole and becomes the new reference.
  const auto klein = muster(130, 129);
  EXPECT_THAT(kacheln(k.Kodiere(rahmen(130, 129, klein)), 5, 130, 129),
              ElementsAre(Kachel{0, 0, 128, 128}, Kachel{128, 0, 2, 128}, Kachel{0, 128, 128, 1},
                          Kachel{128, 128, 2, 1}));
  EXPECT_THAT(k.Kodiere(rahmen(130, 129, klein)), IsEmpty());
}

// A borrowed frame's buffer may change after the call, so what is kept of it is a copy; a held
// frame is kept as it is and compared with its own row pitch.
TEST(Kodierer, GeliehenesBildWirdKopiertGehaltenesBehalten) {
  Kodierer k(72);
  auto pixel = muster(300, 200, 8);
  // Has no holder and points straight at `pixel`, so later edits to the buffer would show through
  // if the coder kept the pointer. The pitch is 4 * 300 + 8 = 1208.
  const auto geliehen = [&] { return Bild{300, 200, 1208, {pixel.data(), pixel.size()}, nullptr}; };
  ASSERT_EQ(kacheln(k.Kodiere(rahmen(300, 200, pixel, 8)), 1, 300, 200).size(), 6u);

  const std::size_t oben = 1208 * 5 + 4 * 130, unten = 1208 * 150 + 4 * 10;
  const std::pair<std::size_t, Kachel> schritte[] = {
      {oben, {128, 0, 128, 128}},
      {oben, {128, 0, 128, 128}},  // whole copy after a held frame
      {unten, {0, 128, 128, 72}},
      {unten, {0, 128, 128, 72}}};  // then tile by tile
  std::uint32_t nr = 1;
  for (const auto& [stelle, kachel] : schritte) {
    // A repeated step flips the same bit back. The tile is still reported because the coder
    // compares with its copy; against the live buffer it would see no difference.
    pixel[stelle] ^= 1;
    EXPECT_THAT(kacheln(k.Kodiere(geliehen()), ++nr, 300, 200), ElementsAre(kachel));
  }
  EXPECT_THAT(k.Kodiere(geliehen()), IsEmpty());

  // Each byte was flipped twice, so the picture is the original pattern again, now with a pitch of
  // 1200 against the padded frames before.
  EXPECT_THAT(k.Kodiere(rahmen(300, 200, muster(300, 200))), IsEmpty());
  auto anders = muster(300, 200);
  anders[4 * (300 * 199 + 299)] ^= 1;
  EXPECT_THAT(kacheln(k.Kodiere(rahmen(300, 200, anders)), ++nr, 300, 200),
              ElementsAre(Kachel{256, 128, 44, 72}));
  // The borrowed buffer still has the old last pixel, so that tile changes back, this time
  // compared against a held frame with a different pitch.
  EXPECT_THAT(kacheln(k.Kodiere(geliehen()), ++nr, 300, 200),
              ElementsAre(Kachel{256, 128, 44, 72}));
  EXPECT_THAT(k.Kodiere(rahmen(300, 200, muster(300, 200))), IsEmpty());
}

TEST(Kodierer, ZeilenpolsterLoestNieEinNeusendenAus) {
  Kodierer k(72);
  auto pixel = muster(300, 200, 24);
  ASSERT_EQ(kacheln(k.Kodiere(rahmen(300, 200, pixel, 24)), 1, 300, 200).size(), 6u);
  // Pixels end at byte 1200 of a 1224-byte row. The fill values 0 to 199 all differ from the 0xEE
  // that was there.
  for (std::size_t y = 0; y < 200; ++y) std::memset(&pixel[1224 * y + 1200], y, 24);
  EXPECT_THAT(k.Kodiere(rahmen(300, 200, pixel, 24)), IsEmpty());
  // Same picture, tightly packed now: still nothing to send.
  EXPECT_THAT(k.Kodiere(rahmen(300, 200, muster(300, 200))), IsEmpty());
}

TEST(Kodierer, GrosseZahlenLittleEndianUndNrLaeuftUeber) {
  Kodierer k(55);
  const auto aus = k.Kodiere(rahmen(1920, 130, std::vector<std::uint8_t>(4 * 1920 * 130, 9)));
  ASSERT_FALSE(aus.empty());
  // 1920 is 0x0780, so the low byte 0x80 comes first.
  EXPECT_EQ(aus[0][5], 0x80);
  EXPECT_EQ(aus[0][6], 0x07);
  EXPECT_EQ(kacheln(aus, 1, 1920, 130).back(), (Kachel{1792, 128, 128, 2}));

  KodiererPruefer::SetzeNr(k, 4294967295u);
  // Without this the identical picture would send nothing and the number would not advance. The
  // whole frame is 15 columns by 2 rows, 30 tiles.
  k.Vergiss();
  EXPECT_EQ(kacheln(k.Kodiere(rahmen(1920, 130, std::vector<std::uint8_t>(4 * 1920 * 130, 9))), 0,
                    1920, 130)
                .size(),
            30u);
  EXPECT_EQ(k.Nr(), 0u);
}

TEST(Kodierer, UnbrauchbaresBildErgibtNichtsUndLaesstVergissStehen) {
  struct Fall {
    const char* name;
    std::int64_t breite, hoehe, zeile;
    std::size_t bytes;
  };
  const Fall faelle[] = {
      {"Breite 0", 0, 10, 40, 400},
      {"Hoehe 0", 10, 0, 40, 400},
      {"negative Breite", -10, 10, 40, 400},
      {"Zeile zu kurz", 10, 10, 36, 400},
      {"ein Byte zu wenig", 10, 10, 48, 48 * 9 + 40 - 1},
      {"breiter als 16 Bit", 65536, 1, 4 * 65536, 4 * 65536},
      {"Zeile passt in kein int", 1, 2, std::int64_t{1} << 32, 64},
  };
  Kodierer k(72);
  ASSERT_FALSE(k.Kodiere(rahmen(10, 10, muster(10, 10))).empty());
  // Set before the loop to show that a rejected frame returns before the flag is taken.
  k.Vergiss();
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const Bild b = NeuesBild(f.breite, f.hoehe, f.zeile, std::vector<std::uint8_t>(f.bytes));
    EXPECT_THAT(k.Kodiere(b), IsEmpty());
    EXPECT_TRUE(k.Vergessen());
  }
  // Number 2 shows that the rejected frames were not counted, and the tile appears although the
  // picture is the same as the first.
  EXPECT_EQ(kacheln(k.Kodiere(rahmen(10, 10, muster(10, 10))), 2, 10, 10).size(), 1u);
}

// The last row may end right after its pixels: nothing past it is read, neither by the
// comparison nor by the encoder (a guard page makes any such read fatal).
TEST(Kodierer, LiestNichtUeberDasLetztePixelHinaus) {
  const long seite = sysconf(_SC_PAGESIZE);
  const int breite = 130, hoehe = 131, zeile = 4 * breite + 12;
  const std::size_t noetig = std::size_t{zeile} * (hoehe - 1) + 4 * breite;
  // Rounds up to whole pages and adds the guard page: with 4096-byte pages, 69680 bytes need 18 +
  // 1.
  const std::size_t seiten = (noetig + seite - 1) / seite + 1;
  auto* speicher = static_cast<std::uint8_t*>(
      mmap(nullptr, seiten * seite, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(speicher, MAP_FAILED);
  ASSERT_EQ(mprotect(speicher + (seiten - 1) * seite, seite, PROT_NONE), 0);
  // Places the data so that its last pixel byte directly touches the guard page.
  std::uint8_t* anfang = speicher + (seiten - 1) * seite - noetig;
  const auto vorlage = muster(breite, hoehe, 12);
  // Copies `noetig` bytes, not the whole pattern, whose final row padding would land in the guard
  // page.
  std::memcpy(anfang, vorlage.data(), noetig);

  Kodierer k(85, 2);
  const Bild b{breite, hoehe, zeile, {anfang, noetig}, nullptr};
  EXPECT_EQ(kacheln(k.Kodiere(b), 1, breite, hoehe).size(), 4u);
  anfang[noetig - 1] ^= 1;  // alpha of the very last pixel
  EXPECT_THAT(kacheln(k.Kodiere(b), 2, breite, hoehe), ElementsAre(Kachel{128, 128, 2, 3}));
  munmap(speicher, seiten * seite);
}

// Several workers give the same bytes in the same order as one, and the tiles found match a
// plain tile-by-tile comparison for scattered random changes.
TEST(Kodierer, ParallelGleichSeriellUndVergleichWieKachelweise) {
  const int breite = 1000, hoehe = 700;
  Kodierer eins(72, 1), vier(72, 4);
  auto pixel = muster(breite, hoehe);
  // A fixed seed repeats the same changes on each run.
  std::mt19937 zufall(7);
  for (int runde = 0; runde < 12; ++runde) {
    SCOPED_TRACE(runde);
    auto alt = pixel;
    // The first round sends the whole frame anyway, and the condition also avoids a remainder by
    // zero.
    const int aenderungen = runde == 0 ? 0 : 1 + static_cast<int>(zufall() % (3 * runde));
    for (int i = 0; i < aenderungen; ++i) {
      // The mask is 1 to 255, so one hit always changes its byte, but two hits on one byte can
      // cancel out. The expected tiles are therefore found by comparing pictures, not by noting
      // positions.
      pixel[zufall() % pixel.size()] ^= static_cast<std::uint8_t>(1 + zufall() % 255);
    }
    std::vector<Kachel> erwartet;
    for (int y = 0; y < hoehe; y += 128) {
      for (int x = 0; x < breite; x += 128) {
        const int b = std::min(128, breite - x), h = std::min(128, hoehe - y);
        bool anders = runde == 0;
        for (int r = 0; r < h && !anders; ++r) {
          const std::size_t o = 4 * (std::size_t{breite} * (y + r) + x);
          anders = std::memcmp(&pixel[o], &alt[o], 4 * b) != 0;
        }
        if (anders) erwartet.push_back({x, y, b, h});
      }
    }
    const auto a = eins.Kodiere(rahmen(breite, hoehe, pixel));
    const auto b = vier.Kodiere(rahmen(breite, hoehe, pixel));
    // Also covers the frame numbers, since both coders see the same frames and count in step.
    EXPECT_EQ(a, b);
    if (erwartet.empty()) {
      EXPECT_THAT(a, IsEmpty());
    } else {
      EXPECT_THAT(kacheln(a, eins.Nr(), breite, hoehe), ElementsAreArray(erwartet));
    }
  }
}

// The four kinds of picture the coder is measured on, small: a gradient, a photo, text on a white
// page and noise. Only raw mt19937 output is used, which is the same on every platform.
std::vector<std::uint8_t> probebild(int art, int breite, int hoehe, int rand) {
  if (art == 1) return muster(breite, hoehe, rand);
  const int zeile = 4 * breite + rand;
  std::vector<std::uint8_t> p(static_cast<std::size_t>(zeile) * hoehe, 0xEE);
  std::mt19937 zufall(99 + art);
  for (int y = 0; y < hoehe; ++y) {
    for (int x = 0; x < breite; ++x) {
      std::uint8_t* q = &p[static_cast<std::size_t>(zeile) * y + 4 * x];
      switch (art) {
        case 0:
          q[0] = static_cast<std::uint8_t>(40 + 60 * y / hoehe);
          q[1] = static_cast<std::uint8_t>(30 + 200 * x / breite);
          q[2] = 90;
          break;
        case 2: {
          const bool strich = y % 20 > 4 && y % 20 < 15 && x % 8 != 7 && zufall() % 3 == 0;
          q[0] = q[1] = q[2] = strich ? 30 : 255;
          break;
        }
        default:
          q[0] = static_cast<std::uint8_t>(zufall());
          q[1] = static_cast<std::uint8_t>(zufall());
          q[2] = static_cast<std::uint8_t>(zufall());
      }
      q[3] = 255;
    }
  }
  return p;
}

std::uint64_t fnv(const std::vector<Nachricht>& aus, std::uint64_t h) {
  for (const auto& n : aus) {
    for (std::uint8_t c : n) h = (h ^ c) * 1099511628211u;
    h = (h ^ 0x100) * 1099511628211u;  // message boundary
  }
  return h;
}

// The bytes on the wire never change for the same frames, whatever the number of workers and
// however the encoding is organised inside: a full held frame, scattered changes in a borrowed
// padded one, and a forced full frame, for each kind of picture and quality stage. The hashes
// were taken from the first coder, on Debian 12's libjpeg-turbo.
TEST(Kodierer, AusgabeBytegleichZumErstenKodierer) {
  const int breite = 1300, hoehe = 800, rand = 12;
  const std::uint64_t erwartet[4][3] = {
      {0xfeba402f250e5627, 0xbf4a1742f53ead08, 0xec081a83d1c7875c},
      {0x34161ada2fcb79d9, 0xf1b5ae1c722a4cbb, 0xc65d75a403f4914b},
      {0xe62b776998247a6b, 0x9dd68997e6484fa7, 0xca7e6af4f7bd51f6},
      {0x30643a5d3ef4cbeb, 0x1a30a29a82daf64b, 0x2a7c334916ef77d7},
  };
  const int stufen[3] = {55, 72, 85};
  for (int art = 0; art < 4; ++art) {
    auto pixel = probebild(art, breite, hoehe, rand);
    auto geaendert = pixel;
    std::mt19937 zufall(3);
    for (int i = 0; i < 9; ++i) geaendert[zufall() % geaendert.size()] ^= 0x5A;
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(testing::Message() << "Art " << art << ", Qualitaet " << stufen[s]);
      for (int arbeiter : {1, 4, 16}) {
        SCOPED_TRACE(arbeiter);
        Kodierer k(stufen[s], arbeiter);
        std::uint64_t h = 14695981039346656037u;
        h = fnv(k.Kodiere(rahmen(breite, hoehe, pixel, rand)), h);
        h = fnv(
            k.Kodiere(Bild{
                breite, hoehe, 4 * breite + rand, {geaendert.data(), geaendert.size()}, nullptr}),
            h);
        k.Vergiss();
        h = fnv(k.Kodiere(rahmen(breite, hoehe, geaendert, rand)), h);
        EXPECT_EQ(h, erwartet[art][s]) << std::hex << "0x" << h;
      }
    }
  }
}

// The coder's helper threads now running (a sanitizer may run threads of its own).
int faedenDesProzesses() {
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(f.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == FadenName) ++n;
  }
  return n;
}

// A frame wakes only the threads its changed tiles need: a small change is encoded by the calling
// thread alone and starts no helper, a full frame starts a few, never more than allowed.
TEST(Kodierer, FaedenNachGeaendertenKachelnHoechstensErlaubte) {
  struct Fall {
    std::size_t kacheln;
    int arbeiter, faeden;
  };
  for (const Fall& f : {Fall{0, 8, 1}, Fall{1, 8, 1}, Fall{32, 8, 1}, Fall{33, 8, 2},
                        Fall{135, 8, 5}, Fall{135, 1, 2}, Fall{240, 3, 4}, Fall{135, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << f.kacheln << " Kacheln, " << f.arbeiter << " Arbeiter");
    EXPECT_EQ(Kodierer::Faeden(f.kacheln, f.arbeiter), f.faeden);
  }

  const int vorher = faedenDesProzesses();
  {
    Kodierer k(72, 8);
    auto pixel = muster(1920, 1080);
    auto klein = rahmen(300, 200, muster(300, 200));
    EXPECT_EQ(kacheln(k.Kodiere(klein), 1, 300, 200).size(), 6u);
    EXPECT_EQ(faedenDesProzesses(), vorher);
    EXPECT_EQ(kacheln(k.Kodiere(rahmen(1920, 1080, pixel)), 2, 1920, 1080).size(), 135u);
    EXPECT_EQ(faedenDesProzesses(), vorher + Kodierer::Faeden(135, 8) - 1);
    pixel[4 * (1920 * 700 + 1000)] ^= 1;
    EXPECT_EQ(kacheln(k.Kodiere(rahmen(1920, 1080, pixel)), 3, 1920, 1080).size(), 1u);
  }
  EXPECT_EQ(faedenDesProzesses(), vorher);
}

// "One per processor" counts the processors this process may run on, as a CPU set or a container
// gives them, not all the machine has.
TEST(Kodierer, StandardArbeiterNachErlaubtenProzessoren) {
  cpu_set_t alt;
  ASSERT_EQ(sched_getaffinity(0, sizeof(alt), &alt), 0);
  std::vector<int> erlaubt;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &alt)) erlaubt.push_back(c);
  }
  EXPECT_EQ(Kodierer::StandardArbeiter(), std::max(1, static_cast<int>(erlaubt.size()) - 1));
  if (erlaubt.size() < 3) GTEST_SKIP() << "weniger als drei Prozessoren";
  for (int n : {1, 3}) {
    cpu_set_t neu;
    CPU_ZERO(&neu);
    for (int i = 0; i < n; ++i) CPU_SET(erlaubt[static_cast<std::size_t>(i)], &neu);
    ASSERT_EQ(sched_setaffinity(0, sizeof(neu), &neu), 0);
    EXPECT_EQ(Kodierer::StandardArbeiter(), std::max(1, n - 1)) << n;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(alt), &alt), 0);
}

TEST(Kodierer, VergissAusAnderemThreadWaehrendKodiere) {
  Kodierer k(55, 3);
  const auto a = muster(400, 300, 0, 0), b = muster(400, 300, 0, 5);
  std::atomic<bool> ende{false};
  std::thread t([&] {
    while (!ende.load()) {
      k.Vergiss();
      (void)k.Vergessen();
      std::this_thread::yield();
    }
  });
  std::uint32_t nr = 0;
  for (int i = 0; i < 40; ++i) {
    // Runs b, a, a, b, a, a: a repeated picture is sent only if a request arrived in between, so
    // the number of empty results depends on timing.
    const auto aus = k.Kodiere(rahmen(400, 300, i % 3 == 0 ? b : a));
    if (aus.empty()) continue;
    ++nr;
    // Checks that sent frames are numbered without gaps, whatever the other thread does.
    kacheln(aus, nr, 400, 300);
  }
  // The thread uses `k` and `ende` by reference, so it is stopped and joined while both still
  // exist.
  ende.store(true);
  t.join();
  EXPECT_EQ(k.Nr(), nr);
  EXPECT_GT(nr, 0u);
}

}  // namespace
}  // namespace quenza::bild
