/*
 * Checks the remembered invitation against real files, with a fake clock to move through the half
 * hour. Each test works in a config folder of its own, set through `XDG_CONFIG_HOME` and named
 * after the process id so that parallel runs do not share it; the folder is deleted afterwards.
 */
#include "sitzung/merken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quenza::sitzung {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Merken : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner = fs::temp_directory_path() / ("quenza-merken-" + std::to_string(::getpid()));
    // Removed but not created again: `merkeLink` has to make this folder and the one inside it.
    fs::remove_all(ordner);
    setenv("XDG_CONFIG_HOME", ordner.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(ordner);
  }
  fs::path ordner;
};

TEST_F(Merken, ValidForThirtyMinutesWithPrivatePermissions) {
  basis::FalscheUhr uhr;
  EXPECT_EQ(merkPfad(), (ordner / "Tandrel Quenza" / "einladung.json").string());
  EXPECT_EQ(GemerkterLink(uhr), "");
  merkeLink("https://x.tandrel.de/quenza/abc", uhr);
  struct stat s {};
  ASSERT_EQ(::stat(merkPfad().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((ordner / "Tandrel Quenza").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);

  uhr.Vorwaerts(29min);
  EXPECT_EQ(GemerkterLink(uhr), "https://x.tandrel.de/quenza/abc");
  EXPECT_TRUE(fs::exists(merkPfad()));
  // 29 + 2 = 31 minutes, one past the limit.
  uhr.Vorwaerts(2min);
  EXPECT_EQ(GemerkterLink(uhr), "");
  EXPECT_FALSE(fs::exists(merkPfad())) << "an expired invitation is deleted";
}

TEST_F(Merken, BrokenRecordIsDeletedAndForgettingTwiceIsHarmless) {
  basis::FalscheUhr uhr;
  merkeLink("x", uhr);
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the read.
  std::ofstream(merkPfad()) << "{kaputt";
  EXPECT_EQ(GemerkterLink(uhr), "");
  EXPECT_FALSE(fs::exists(merkPfad()));
  vergissLink();
  vergissLink();
}

}  // namespace
}  // namespace quenza::sitzung
