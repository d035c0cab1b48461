/*
 * Tests adoptable_entries, which lists what a folder offers to a family, and tells a missing
 * folder apart from a path that is not a folder.
 */
#include "init.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// The names go through display, so a file name that is not Unicode can still be compared as an
// ordinary string.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) {
    names.push_back(display(path.filename()));
  }
  return names;
}

// Only what `adopt` would take in is offered: no hidden names, no links (to a folder or a
// file), and only the family's kind, sorted by name whatever order the folder lists them in.
TEST(AdoptableEntries, OnlyTheFamilysKindAndNeitherLinksNorHiddenNames) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir("f/zeta");
  home.make_dir("f/alpha");
  home.make_dir("f/.git");
  home.write("f/README.md", "read me");
  home.write("f/commit.md.bak", "old");
  home.write("f/review.md", "review");
  home.make_dir("f/folder.md");
  home.make_link("f/shared", "zeta", true);
  home.make_link("f/linked.md", "review.md");
  // The file is written directly, under a name that is not valid Unicode, to show that such a name
  // is still offered.
  std::ofstream(home.path("f") / not_unicode_name("bad", ".md"), std::ios::binary) << "x";

  // skills offers folders, even one named "folder.md". commands offers only files whose name ends
  // exactly in ".md". Both leave out hidden names and links.
  auto skills = adoptable_entries(home.path("f"), Family::skills);
  auto commands = adoptable_entries(home.path("f"), Family::commands);

  ASSERT_TRUE(skills) << skills.error().message();
  EXPECT_EQ(names_of(*skills), (std::vector<std::string>{"alpha", "folder.md", "zeta"}));
  EXPECT_EQ((*skills)[0], home.path("f/alpha"));
  ASSERT_TRUE(commands) << commands.error().message();
  EXPECT_EQ(names_of(*commands),
            (std::vector<std::string>{"README.md", "bad\xEF\xBF\xBD.md", "review.md"}));
}

TEST(AdoptableEntries, AMissingFolderIsNotAnUnreadableOne) {
  TempHome home;
  home.write("file", "not a folder");

  // A missing path fails with no_such_file_or_directory, while a plain file fails with some other
  // error, so callers can treat the two cases differently.
  auto missing = adoptable_entries(home.path("absent"), Family::skills);
  auto not_a_folder = adoptable_entries(home.path("file"), Family::skills);

  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(not_a_folder);
  EXPECT_NE(not_a_folder.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kelvaro
