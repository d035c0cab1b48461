/*
 * Tests the lexical path helpers: showing a path whose name bytes are not valid UTF-8, normalizing
 * "." and ".." and doubled separators, resolving a link target against the link's folder, relative
 * paths between two paths, and containment of one path in another. The table tests wrap each case
 * in SCOPED_TRACE so that a failure names its input. Only the containment test reads the current
 * directory.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

TEST(Display, ReplacesInvalidUtf8AndShowsSeparatorsAsThePathHoldsThem) {
  // The UTF-8 bytes of U+FFFD, the replacement character that display is expected to put between
  // the two pieces given to not_unicode_name.
  const std::string fffd = "\xEF\xBF\xBD";
  // Separators are shown as the path holds them: on Windows a joined name follows "\\" while
  // the "/" written into the first piece stays.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(display(fs::path("dir/sub") / not_unicode_name("na", "me")),
            "dir/sub" + sep + "na" + fffd + "me");
}

TEST(NormalizePath, FollowsTheLexicalRule) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // ".." above the root is dropped ("/../x" gives "/x"), but a leading ".." of a relative path is
  // kept: for "a/../../b", "a" is undone by the first "..", the second has nothing to undo and
  // stays, giving "../b". A path that cancels out entirely gives the empty path.
  const Case cases[] = {
      {"a/./b/../c", "a/c"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"a/..", ""},
      {".", ""},
      {"", ""},
      {"a/../../b", "../b"},
      {"/home/u/.claude/../.agents/skills/", "/home/u/.agents/skills"},
      {"/a/b/../../..", "/"},
      {"a//b", "a/b"},
      {"../a/../..", "../.."},
      {"/", "/"},
      {"./a", "a"},
      {"a/b/./", "a/b"},
      {"/..", "/"},
      {"..", ".."},
      {"a/../b/../c/./d/..", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path(c.path), fs::path(c.expected));
  }
}

TEST(NormalizePath, TextIsTheKeptComponentsJoinedAsThePathJoinsThem) {
  // Comparing native text rather than paths makes a trailing separator or a different separator
  // style fail the check.
  EXPECT_EQ(normalize_path("a/./b/../c/").native(), (fs::path("a") / "c").native());
  EXPECT_EQ(normalize_path("/x/y/..").native(), (fs::path("/") / "x").native());
  EXPECT_EQ(normalize_path("/x/./").native(), fs::path("/x").native());
  EXPECT_EQ(normalize_path("/a/b/../../..").native(), fs::path("/").native());

  // A deep path keeps every component in order: 4,000 folders, every other one undone.
  std::string deep;
  fs::path expected;
  for (int i = 0; i < 4000; ++i) {
    deep += "d" + std::to_string(i) + (i % 2 == 1 ? "/../" : "/");
    if (i % 2 == 0) {
      expected /= "d" + std::to_string(i);
    }
  }
  EXPECT_EQ(normalize_path(deep).native(), expected.native());
}

TEST(ResolveLinkTarget, RelativeTargetsStartAtTheLinkFolder) {
  struct Case {
    std::string link;
    std::string target;
    std::string expected;
  };
  // A relative target is joined to the link's parent and normalized ("a/link" with "../../t" gives
  // "a/../../t", then "../t"); an absolute target is only normalized.
  const Case cases[] = {
      {"/home/u/.claude/skills/x", "../../.agents/skills/x", "/home/u/.agents/skills/x"},
      {"/home/u/.claude/skills/x", "/home/u/./.agents/skills/x", "/home/u/.agents/skills/x"},
      {"link", "target", "target"},
      {"a/link", "../../t", "../t"},
      {"/l", "../../t", "/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    EXPECT_EQ(resolve_link_target(c.link, c.target), fs::path(c.expected));
  }
}

struct PathCase {
  fs::path from;
  fs::path to;
  fs::path expected;
};

TEST(LexicalPaths, RelativePathIsLexical) {
  // "/a/bc" against "/a/b/x" gives "../b/x", so whole components are compared, not text prefixes.
  // A trailing separator on the start folder is ignored. In the two cases that mix relative and
  // absolute paths, the result is the normalized destination.
  const std::vector<PathCase> cases = {
      {"/home/u/.claude/skills", "/home/u/.agents/skills/x", "../../.agents/skills/x"},
      {"/home/u/.claude/skills", "/home/u/.claude/skills", "."},
      {"/home/u/.claude/skills/", "/home/u/.claude/skills", "."},
      {"/a/./b/../c", "/a/c/x", "x"},
      {"/", "/x/y", "x/y"},
      {"/a/b", "/", "../.."},
      {"/a/bc", "/a/b/x", "../b/x"},
      {"rel/dir", "/abs/./x", "/abs/x"},
      {"/abs/dir", "rel/../x", "x"},
      {"a/b", "a/c/d", "../c/d"},
      {"../up", "x", "../../x"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.from.string() + " -> " + c.to.string());
    // A path beginning with "/" is absolute only on POSIX; Windows needs a drive as well.
    auto here = [](const fs::path& p) {
      return p.string().starts_with("/") ? fs::path(absolute_text(p.string())) : p;
    };
    EXPECT_EQ(relative_path(here(c.from), here(c.to)), here(c.expected));
  }
}

TEST(LexicalPaths, LiesWithinComparesWholeComponents) {
  struct Case {
    fs::path path;
    fs::path dir;
    bool within;
  };
  // The last two cases pair an absolute path with a relative one; each is expected to be taken
  // against the current directory before comparing.
  fs::path cwd = fs::current_path();
  const std::vector<Case> cases = {
      {"/h/.agents", "/h/.agents", true},
      {"/h/.agents/skills/x", "/h/.agents/", true},
      {"/h/.agents2/skills/x", "/h/.agents", false},
      {"/h/.agents/../x", "/h/.agents", false},
      {"/h", "/h/.agents", false},
      {cwd / "rel/.agents/x", "rel/.agents", true},
      {"rel/.agents/x", cwd / "rel/./.agents", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " in " + c.dir.string());
    EXPECT_EQ(lies_within(c.path, c.dir), c.within);
  }
}

}  // namespace
}  // namespace kelvaro
