/*
 * Compares the embedded page byte for byte with seite.html from the source tree.
 */
#include "app/seite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quenza::app {
namespace {

TEST(Seite, EingebetteterTextGleichtDerDatei) {
  // Binary mode keeps line endings untranslated, so sizes match too.
  std::ifstream datei(std::string(QUENZA_QUELLEN) + "/src/app/seite.html", std::ios::binary);
  ASSERT_TRUE(datei.good());
  const std::string inhalt((std::istreambuf_iterator<char>(datei)),
                           std::istreambuf_iterator<char>());
  ASSERT_FALSE(inhalt.empty());
  EXPECT_EQ(SeitenText(), inhalt);
  // Goes through data() because index size() lies outside the view itself.
  EXPECT_EQ(SeitenText().data()[SeitenText().size()], '\0');
}

}  // namespace
}  // namespace quenza::app
