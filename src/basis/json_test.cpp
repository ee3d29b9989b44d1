/*
 * Checks the JSON functions from outside, mostly by comparing exact text. Writing is tested on
 * strings, records and sorted maps. Reading goes through lies(), which runs LiesJson and then a
 * Leser to fill a small Nachricht, so one helper shows both parse errors and field errors. The
 * last tests build very deep or very wide texts to hold the nesting limit and the linear parse
 * time.
 */
#include "basis/json.h"

#include <gtest/gtest.h>

namespace quenza::basis {
namespace {

TEST(Json, EscapingMakesTextSafeInsideAScript) {
  struct Fall {
    std::string ein, aus;
  } faelle[] = {
      {"</script>", R"("\u003c/script\u003e")"},
      {"a & b", R"("a \u0026 b")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"Grüße", "\"Grüße\""},
      {"kaputt\xFF\xC3", R"("kaputt\ufffd\ufffd")"},
      {"\"\\\n\t\x01", R"("\"\\\n\t\u0001")"},
  };
  for (const auto& f : faelle) EXPECT_EQ(SchreibeJson(Json(f.ein)), f.aus) << f.ein;
}

TEST(Json, RecordsKeepOrderMapsAreSortedNumbersAsWritten) {
  Json o;
  o["zustand"] = "start";
  o["a"] = 1;
  // The empty value must leave no trace, so "leer" is missing from the text expected below, while
  // "voll" keeps its place in the order.
  SetzeWennNichtLeer(o, "leer", "");
  SetzeWennNichtLeer(o, "voll", "x");
  o["x"] = 0.5;
  o["eins"] = 1.0;
  o["liste"] = Json::array();
  EXPECT_EQ(SchreibeJson(o), R"({"zustand":"start","a":1,"voll":"x","x":0.5,"eins":1,"liste":[]})");
  JsonSortiert m;
  m["b"] = true;
  m["a"] = nullptr;
  EXPECT_EQ(SchreibeJson(m), R"({"a":null,"b":true})");
  EXPECT_EQ(SchreibeJson(Json(1e-7)), "1e-7");
  EXPECT_EQ(SchreibeJson(Json(123456.25)), "123456.25");
}

// The initial values matter: they are what a test sees for a key that is missing or null.
struct Nachricht {
  std::string a;
  bool steuern = false;
  std::uint32_t nr = 0;
  double x = 0;
};

// Gives nullopt both for text that is no JSON and for a field that does not fit. One ok() check
// after the whole chain is enough, because falsch() clears the flag and no later match sets it
// again.
std::optional<Nachricht> lies(std::string_view text) {
  auto j = LiesJson(text);
  if (!j) return std::nullopt;
  Nachricht n;
  Leser l(*j);
  l.Feld("a", n.a).Feld("steuern", n.steuern).Feld("nr", n.nr).Feld("x", n.x);
  if (!l.ok()) return std::nullopt;
  return n;
}

TEST(Json, ReadingIgnoresCaseAndUnknownKeysAndKeepsZeroes) {
  auto n = lies(R"({"A":"bereit","STEUERN":true,"fremd":[1,2]})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->a, "bereit");
  EXPECT_TRUE(n->steuern);
  EXPECT_EQ(n->nr, 0u);
  n = lies(R"({"nr":4294967295,"x":0.25,"a":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->nr, 4294967295u);
  EXPECT_EQ(n->x, 0.25);
}

// 4294967296 is one above the largest 32-bit value. "[1]" is good JSON but no object, so it is the
// Leser that refuses it, not LiesJson.
TEST(Json, WrongTypeOrRangeRejectsTheWholeMessage) {
  for (const char* text :
       {R"({"a":"x","nr":"5"})", R"({"a":"x","nr":4294967296})", R"({"a":"x","nr":-1})",
        R"({"a":"x","nr":1.5})", R"({"a":5})", R"({"steuern":"true"})", R"({"x":"0.5"})", R"([1])",
        "kein json", R"({"a":"x"} x)"})
    EXPECT_FALSE(lies(text)) << text;
}

TEST(Json, BrokenUtf8InInputBecomesReplacementCharacter) {
  auto n = lies("{\"a\":\"x\xFFy\"}");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->a, "x\xEF\xBF\xBDy");
}

// Wraps the number 1 in `tiefe` levels: depth 2 gives [[1]] or {"a":{"a":1}}. The number itself
// adds no level.
std::string verschachtelt(std::size_t tiefe, bool objekte) {
  std::string t;
  for (std::size_t i = 0; i < tiefe; ++i) t += objekte ? R"({"a":)" : "[";
  t += "1";
  t.append(tiefe, objekte ? '}' : ']');
  return t;
}

TEST(Json, NestingDeeperThanTheLimitIsUnreadable) {
  for (const bool objekte : {false, true}) {
    SCOPED_TRACE(objekte ? "objects" : "arrays");
    auto j = LiesJson(verschachtelt(kJsonTiefeMax, objekte));
    ASSERT_TRUE(j);
    EXPECT_EQ(SchreibeJson(*j), verschachtelt(kJsonTiefeMax, objekte));
    EXPECT_FALSE(LiesJson(verschachtelt(kJsonTiefeMax + 1, objekte)));
    // As deep as a 120 kB mailbox answer can nest: refused without building it.
    EXPECT_FALSE(LiesJson(verschachtelt(60000, objekte)));
    EXPECT_FALSE(LiesJson(std::string(200000, objekte ? '{' : '[')));
  }
  // Levels of both kinds count together: object, array and object around 64 more make 67.
  EXPECT_FALSE(LiesJson(R"({"a":[{"b":)" + verschachtelt(kJsonTiefeMax, true) + "}]}"));
}

// With a linear search per key (the ordered type's own insert) these keys take many seconds;
// in linear time a moment.
TEST(Json, ObjectsWithManyKeysParseInLinearTime) {
  constexpr int kSchluessel = 100000;
  std::string t = "{";
  for (int i = 0; i < kSchluessel; ++i)
    t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // "k5" comes a second time and adds no entry, "K5" is new and does. That makes 100000 + 1
  // entries, with "K5" at the end.
  t += R"("k5":"neu","K5":true})";
  auto j = LiesJson(t);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), static_cast<std::size_t>(kSchluessel) + 1);
  auto it = j->begin();
  for (int i = 0; i < 7; ++i, ++it) EXPECT_EQ(it.key(), "k" + std::to_string(i));
  // A repeated key keeps its first place and takes the last value; case makes another key.
  EXPECT_EQ((*j)["k5"], "neu");
  EXPECT_EQ((*j)["k99999"], 99999);
  EXPECT_EQ(std::prev(j->end()).key(), "K5");
  // Small objects repeat keys the same way.
  EXPECT_EQ(SchreibeJson(*LiesJson(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace quenza::basis
