// Floods from the workshop's side: chat and hardware requests in quick succession are bounded in
// what they show and how often they take the focus, and the control channel keeps answering
// while the views of the flood are being delivered.
#include <gtest/gtest.h>

#include <algorithm>

#include "plattform/falsches_system.h"
#include "sitzung/bote.h"
#include "sitzung/pruefsitzung.h"

namespace quenza::sitzung {
namespace {

using basis::Json;
using namespace std::chrono_literals;

constexpr char kGedrosselt[] =
    "Die Werkstatt hat sehr viele Nachrichten in kurzer Zeit geschickt. Weitere werden einige "
    "Sekunden lang nicht angezeigt.";

class Flut : public PruefSitzung<plattform::FalschesSystem> {
 protected:
  void gesehen(const Ansicht&, const Ansicht&) override { ++ansichten_; }
  int ansichten() {
    std::lock_guard l(m_);
    return ansichten_;
  }
  static Json chat(int i) { return Json{{"t", "chat"}, {"text", std::to_string(i)}}; }
  static std::size_t zaehle(const std::vector<std::string>& gesendet, const std::string& t) {
    return std::count_if(gesendet.begin(), gesendet.end(), [&](const std::string& n) {
      return Json::parse(n, nullptr, false).value("t", "") == t;
    });
  }
  int ansichten_ = 0;  // m_
};

TEST_F(Flut, ChatBeyondTheRateLimitGivesOneNoticeUntilTheNextWindow) {
  std::shared_ptr<rtc::FalscherKanal> eingabe;
  verbindeMit("eingabe", eingabe);
  for (int i = 0; i < 50; ++i) steuer_->Empfange(chat(i).dump());
  const auto gesendet = steuere(R"({"t":"ping","ts":1})");
  const auto werkstatt = Zeilen("werkstatt");
  ASSERT_EQ(werkstatt.size(), 20u);
  EXPECT_EQ(werkstatt.front(), "0");
  EXPECT_EQ(werkstatt.back(), "19");
  const auto hinweise = Zeilen("hinweis");
  EXPECT_EQ(std::count(hinweise.begin(), hinweise.end(), kGedrosselt), 1);
  EXPECT_EQ(zaehle(gesendet, "hinweis"), 1u) << "the technician is told once";
  EXPECT_EQ(zaehle(gesendet, "pong"), 1u);

  uhr_.Vorwaerts(10s);  // a new window
  steuere(chat(50));
  EXPECT_EQ(Zeilen("werkstatt").back(), "50");
  EXPECT_EQ(Zeilen("werkstatt").size(), 21u);
}

TEST_F(Flut, TheOtherSideTakesTheFocusAtMostEveryFewSeconds) {
  std::shared_ptr<rtc::FalscherKanal> eingabe;
  verbindeMit("eingabe", eingabe);
  for (int i = 0; i < 10; ++i) steuer_->Empfange(chat(i).dump());
  for (int i = 0; i < 10; ++i) steuer_->Empfange(R"({"t":"hardware-start"})");
  steuer_->WarteBisZugestellt();
  EXPECT_EQ(vorn_.load(), 1);
  EXPECT_TRUE(Sicht().HardwareFrage);
  const int ansichtenVorher = ansichten();
  steuere(R"({"t":"hardware-start"})");
  EXPECT_EQ(ansichten(), ansichtenVorher) << "an open question asked again shows nothing new";

  uhr_.Vorwaerts(2s);
  steuere(chat(10));
  EXPECT_EQ(vorn_.load(), 1);
  uhr_.Vorwaerts(1s);
  steuere(chat(11));
  EXPECT_EQ(vorn_.load(), 2);
  steuere(R"({"t":"hardware-start"})");
  EXPECT_EQ(vorn_.load(), 2);
}

// The views go through the messenger to a sink as slow as serialising a long chat can be: here
// it stops altogether until the test lets it go. The channel must answer the ping all the same.
TEST_F(Flut, PingIsAnsweredWhileTheViewsOfAFloodWait) {
  std::mutex bm;
  std::condition_variable bcv;
  bool bremse = false;
  int serialisiert = 0;
  std::string zuletzt;
  Bote bote([&](const Ansicht& a) {
    std::unique_lock l(bm);
    bcv.wait(l, [&] { return !bremse; });
    ++serialisiert;
    zuletzt = AnsichtJson(a);
    l.unlock();
    sieh(a);
  });
  s_.reset();
  Umgebung u;
  u.uhr = &uhr_;
  u.fabrik = &fabrik_;
  u.fenster.NachVorn = [this] { ++vorn_; };
  // The flood's views go through the messenger; those of setting up straight to the test.
  std::atomic<bool> ueberBote = false;
  s_ = Neu(
      sys_, "1.0.0",
      [&](const Ansicht& a) {
        if (ueberBote)
          bote(a);
        else
          sieh(a);
      },
      std::move(u));
  // Whatever happens below, the session goes before the messenger and the brake it uses.
  struct Aufraeumen {
    std::function<void()> f;
    ~Aufraeumen() { f(); }
  } aufraeumen{[&] {
    {
      std::lock_guard l(bm);
      bremse = false;
    }
    bcv.notify_all();
    s_.reset();
  }};
  std::shared_ptr<rtc::FalscherKanal> eingabe;
  verbindeMit("eingabe", eingabe);
  {
    std::lock_guard l(bm);
    bremse = true;
  }
  ueberBote = true;
  // 300 lines of 2 000 characters that escaping makes six times as long
  const std::string zeile(1990, '<');
  for (int i = 0; i < 300; ++i)
    steuer_->Empfange(Json{{"t", "chat"}, {"text", std::to_string(i) + zeile}}.dump());
  steuer_->Empfange(R"({"t":"ping","ts":4.5})");
  ASSERT_TRUE(steuer_->WarteAufGesendet(2));  // the notice for the technician and the pong
  const auto antworten = gesendet();
  ASSERT_EQ(zaehle(antworten, "pong"), 1u);
  {
    std::lock_guard l(bm);
    EXPECT_EQ(serialisiert, 0) << "the pong went out while every view of the flood still waited";
    bremse = false;
  }
  bcv.notify_all();
  steuer_->WarteBisZugestellt();
  ASSERT_TRUE(warteAufAnsicht(
      [](const Ansicht& a) { return !a.Chat.empty() && a.Chat.back().Text == kGedrosselt; }));
  std::lock_guard l(bm);
  EXPECT_LE(serialisiert, 3) << "overtaken views are never serialised";
  EXPECT_NE(zuletzt.find("19\\u003c\\u003c"), std::string::npos);
}

}  // namespace
}  // namespace quenza::sitzung
