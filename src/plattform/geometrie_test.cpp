/*
 * Checks the screen table against sources made of lambdas, the pure coordinate and size functions
 * against worked numbers, and the frame store and buffer pool for how long their memory stays
 * valid. The two sample screens sit side by side, which gives one of them negative global
 * coordinates.
 */
#include "plattform/geometrie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "plattform/bildablage.h"

namespace quenza::plattform {
namespace {

// 2880 pixels over 1440 points give a scale of 2. The screen spans x from -1440 to 0, directly
// left of `haupt`.
Lage links() {
  return {"7", "Links", 2880, 1800, -1440, 0, 1440, 900, false};
}
Lage haupt() {
  return {"1", "Haupt", 1280, 800, 0, 0, 1280, 800, true};
}

TEST(Schirmtabelle, ListetUndRechnetSkalierung) {
  Schirmtabelle t([] { return basis::Ergebnis<std::vector<Lage>>(std::vector{haupt(), links()}); });
  auto r = t.bildschirme();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "1");
  EXPECT_TRUE((*r)[0].Haupt);
  EXPECT_DOUBLE_EQ((*r)[0].Skalierung, 1.0);
  EXPECT_EQ((*r)[1].Name, "Links");
  EXPECT_DOUBLE_EQ((*r)[1].Skalierung, 2.0);
}

// The source captures `antwort` by reference, so each assignment changes what the next listing
// sees. Screen "1" is still known after an empty and a failed answer, and `ruf` stays at 3 because
// `lage` finds it in the table without asking.
TEST(Schirmtabelle, LeereListeUndFehlerLassenDieTabelleStehen) {
  int ruf = 0;
  basis::Ergebnis<std::vector<Lage>> antwort = std::vector{haupt()};
  Schirmtabelle t([&] {
    ++ruf;
    return antwort;
  });
  ASSERT_TRUE(t.bildschirme().ok());
  antwort = std::vector<Lage>{};
  auto leer = t.bildschirme();
  ASSERT_FALSE(leer.ok());
  EXPECT_EQ(leer.fehler(), "Kein Bildschirm gefunden.");
  antwort = basis::Fehler("kaputt");
  EXPECT_EQ(t.bildschirme().fehler(), "kaputt");
  EXPECT_TRUE(t.lage("1").has_value());
  EXPECT_EQ(ruf, 3);
}

// The constructor asks nothing, so the first `lage` meets an empty table and makes call 1. The
// unknown "99" costs one more call and not two, although the table is searched twice.
TEST(Schirmtabelle, UnbekannteIdFragtGenauEinmalNeu) {
  int ruf = 0;
  std::vector<Lage> liste{haupt()};
  Schirmtabelle t([&] {
    ++ruf;
    return basis::Ergebnis<std::vector<Lage>>(liste);
  });
  // A screen plugged in after the last listing is found through the refresh.
  liste.push_back(links());
  ASSERT_TRUE(t.lage("7").has_value());
  EXPECT_EQ(ruf, 1);
  EXPECT_FALSE(t.lage("99").has_value());
  EXPECT_EQ(ruf, 2);
  EXPECT_FALSE(t.punkt("99", 0.5, 0.5).has_value());
}

TEST(Schirmtabelle, PunktBleibtImBildschirm) {
  Schirmtabelle t([] { return basis::Ergebnis<std::vector<Lage>>(std::vector{haupt(), links()}); });
  struct Fall {
    const char* id;
    double fx, fy, x, y;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A fraction of 1 is cut to 0.9999: -1440 + 0.9999 * 1440 = -0.144 and 0.9999 * 900 = 899.91.
  // Below 0 and NaN both land on the screen's edge at 0.
  for (const Fall& f :
       {Fall{"7", 1.0, 1.0, -0.144, 899.91}, Fall{"7", 0, 0, -1440, 0},
        Fall{"1", 0.5, 0.25, 640, 200}, Fall{"1", -3, 7, 0, 799.92}, Fall{"1", nan, 0.5, 0, 400}}) {
    auto p = t.punkt(f.id, f.fx, f.fy);
    ASSERT_TRUE(p) << f.id;
    EXPECT_NEAR(p->first, f.x, 1e-6) << f.id << " " << f.fx;
    EXPECT_NEAR(p->second, f.y, 1e-6) << f.id << " " << f.fy;
  }
}

TEST(Geometrie, ZeigerAufEinemBildschirm) {
  // (-720 + 1440) / 1440 = 0.5, and 900 / 900 = 1.0 still counts as inside.
  const Zeigerort innen = zeigerAuf(links(), -720, 900);
  EXPECT_DOUBLE_EQ(innen.X, 0.5);
  EXPECT_DOUBLE_EQ(innen.Y, 1.0);
  EXPECT_TRUE(innen.Ok);
  const Zeigerort aussen = zeigerAuf(links(), 100, 450);
  EXPECT_GT(aussen.X, 1.0);
  EXPECT_DOUBLE_EQ(aussen.Y, 0.5);
  EXPECT_FALSE(aussen.Ok);
  Lage null = haupt();
  // Without a width there is no fraction to compute; the default result comes back instead of a
  // division by zero.
  null.PunktBreite = 0;
  const Zeigerort z = zeigerAuf(null, 10, 10);
  EXPECT_FALSE(z.Ok);
  EXPECT_EQ(z.X, 0);
}

TEST(Geometrie, AufnahmeGroesse) {
  struct Fall {
    std::int64_t b, h, m, wb, wh;
  };
  // The cases cover scaling, a limit wider than the screen, odd sizes, and a limit of zero or
  // below, which means no scaling. In the last one 166.5 is first truncated to 166, which is
  // already even.
  for (const Fall& f : {Fall{2880, 1800, 1920, 1920, 1200}, Fall{2880, 1800, 1280, 1280, 800},
                        Fall{1366, 768, 2560, 1366, 768}, Fall{1365, 768, 2560, 1364, 768},
                        Fall{1280, 800, 0, 1280, 800}, Fall{1280, 801, -5, 1280, 800},
                        Fall{1000, 333, 500, 500, 166}}) {
    const auto [w, h] = aufnahmeGroesse(f.b, f.h, f.m);
    EXPECT_EQ(w, f.wb) << f.b << "x" << f.h << " " << f.m;
    EXPECT_EQ(h, f.wh) << f.b << "x" << f.h << " " << f.m;
  }
}

TEST(Bildablage, NeuestesBildUndNummer) {
  Bildablage a;
  EXPECT_FALSE(a.neuestes().Ok);
  a.lege(bild::NeuesBild(1, 1, 4, {1, 2, 3, 4}));
  const Einzelbild e1 = a.neuestes();
  ASSERT_TRUE(e1.Ok);
  EXPECT_EQ(e1.Nr, 1u);
  // Reading does not use the image up: without a new `lege` the same number and the same image
  // come back.
  const Einzelbild e2 = a.neuestes();
  EXPECT_EQ(e2.Nr, 1u);
  EXPECT_EQ(e2.Bild, e1.Bild);
  a.lege(bild::NeuesBild(1, 1, 4, {5, 6, 7, 8}));
  EXPECT_EQ(a.neuestes().Nr, 2u);
  // The image taken earlier keeps its pixels although a newer one has been stored.
  EXPECT_EQ(e1.Bild->Pixel[0], 1);
}

TEST(Pufferpool, GibtNurFreiePufferWieder) {
  Pufferpool pool;
  auto a = pool.nimm(16);
  const auto* adresse = a->data();
  auto b = pool.nimm(16);
  EXPECT_NE(b->data(), adresse);  // a is still held
  a.reset();
  // `b` is still held, so the only buffer that can come back is the one `a` let go, even for a
  // smaller size.
  auto c = pool.nimm(8);
  EXPECT_EQ(c->size(), 8u);
  EXPECT_EQ(c->data(), adresse);  // reused once let go
}

// Spare buffers are memory of the process: after a burst of frames only two stay for the next
// frames, the rest goes back to the system.
TEST(Pufferpool, BehaeltHoechstensZweiFreiePuffer) {
  Pufferpool pool;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> puffer;
  for (int i = 0; i < 5; ++i) {
    puffer.push_back(pool.nimm(64));
    std::fill(puffer.back()->begin(), puffer.back()->end(), 0xAB);
  }
  puffer.clear();
  int wieder = 0;
  // The buffers stay in `puffer` while the loop runs, so a spare one cannot be handed out and
  // counted twice.
  for (int i = 0; i < 5; ++i) {
    puffer.push_back(pool.nimm(64));
    // A buffer made anew is zeroed; a spare one keeps what its last frame wrote.
    if ((*puffer.back())[0] == 0xAB) ++wieder;
  }
  EXPECT_EQ(wieder, 2);
}

TEST(Pufferpool, PufferUeberlebenDenPoolUndAndereFaeden) {
  std::shared_ptr<std::vector<std::uint8_t>> p;
  {
    Pufferpool pool;
    p = pool.nimm(32);
    // The buffer is taken on this thread and only let go on the other; `join` makes sure that
    // happens before the pool is gone.
    std::thread([q = pool.nimm(32)]() mutable { q.reset(); }).join();
    (*pool.nimm(32))[0] = 1;
  }
  (*p)[31] = 7;
  // The last holder lets go after the pool's end, so the release must not reach into the pool.
  p.reset();
}

}  // namespace
}  // namespace quenza::plattform
