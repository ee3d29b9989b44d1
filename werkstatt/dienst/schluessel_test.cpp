/*
 * Tests key creation, reading and comparison against real files. The fixture gives each test its
 * own folder under the system's temporary directory and removes it afterwards. File tests go
 * through LiesOderLegeSchluesselAn alone, so trimming and checking are covered by its results.
 */
#include "werkstatt/dienst/schluessel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quenza::werkstatt {
namespace {

namespace fs = std::filesystem;

class SchluesselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus 8 random characters (6 bytes) keep parallel runs apart.
    ordner = fs::temp_directory_path() /
             ("schluessel-" + std::to_string(::getpid()) + "-" + ZufallsSchluessel(6));
    fs::create_directories(ordner);
  }
  void TearDown() override { fs::remove_all(ordner); }
  void schreibe(const fs::path& p, const std::string& inhalt) {
    std::ofstream(p, std::ios::binary) << inhalt;
  }
  fs::path ordner;
};

TEST_F(SchluesselTest, AMissingFileIsCreatedForItsOwnerAndKeepsItsKey) {
  const fs::path datei = ordner / "schluessel";
  auto erst = LiesOderLegeSchluesselAn(datei);
  ASSERT_TRUE(erst) << erst.fehler();
  // A fresh key has 42 characters, from 32 bytes at 6 bits each.
  EXPECT_GE(erst->size(), 40u);
  struct stat st {};
  ASSERT_EQ(::stat(datei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file now exists, so this call takes the reading path and must strip the newline written
  // after the key.
  auto wieder = LiesOderLegeSchluesselAn(datei);
  ASSERT_TRUE(wieder);
  EXPECT_EQ(*wieder, *erst);

  schreibe(datei, "  von-hand-gesetzt-0123456789\n\n");
  EXPECT_EQ(*LiesOderLegeSchluesselAn(datei), "von-hand-gesetzt-0123456789");
}

TEST_F(SchluesselTest, UnusableFilesAreRefusedWithAReason) {
  // In order: nothing to read, empty after trimming, 7 characters where 16 are needed, an inner
  // space, a control character, and more than 1024 characters.
  const struct {
    std::string inhalt;
  } faelle[] = {{""},
                {"\n"},
                {"zu-kurz"},
                {"mit leerzeichen 0123456789"},
                {"steuer\x01zeichen-0123456789"},
                {std::string(2000, 'x')}};
  for (const auto& f : faelle) {
    schreibe(ordner / "k", f.inhalt);
    auto k = LiesOderLegeSchluesselAn(ordner / "k");
    ASSERT_FALSE(k) << f.inhalt;
    EXPECT_NE(k.fehler().find("Schlüssel"), std::string::npos);
  }
  EXPECT_FALSE(LiesOderLegeSchluesselAn(ordner / "fehlt" / "k")) << "no such folder";
  EXPECT_FALSE(LiesOderLegeSchluesselAn(ordner)) << "a folder is no key file";
}

TEST(Schluessel, ComparesWholeKeysOnly) {
  EXPECT_TRUE(GleicherSchluessel("abcdefghijklmnop", "abcdefghijklmnop"));
  EXPECT_FALSE(GleicherSchluessel("abcdefghijklmnop", "abcdefghijklmnoq"));
  // A key that is only a prefix, 15 of 16 characters, must not match.
  EXPECT_FALSE(GleicherSchluessel("abcdefghijklmnop", "abcdefghijklmno"));
  EXPECT_FALSE(GleicherSchluessel("", "abcdefghijklmnop"));
  EXPECT_FALSE(GleicherSchluessel("", "")) << "an empty key opens nothing";
}

}  // namespace
}  // namespace quenza::werkstatt
