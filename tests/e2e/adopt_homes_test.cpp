/*
 * End-to-end tests that run the adopt command in a temporary home where one entry can be reached
 * under two names: a family folder in .agents that is a link elsewhere, an agent folder that is a
 * dotfile link, or a working-copy entry that links back into .agents. Each test builds the layout
 * with TempHome, runs the program through adopt(), and checks the exact output, error text and
 * exit status. For refusals it also checks that the tree listing taken before the run is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsutil.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Homes shaped by dotfile managers and git working copies: the same file or folder under two
// names must never be taken for two copies.
class E2eAdoptHomes : public ::testing::Test {
 protected:
  // Each test gets its own home. Every path handed to the program is built from it with at().
  TempHome home;

  // Creates .agents and .pi/agent/skills before each test, so .agents exists but its family
  // folders do not unless a test adds them.
  void SetUp() override {
    home.make_dir(".agents");
    home.make_dir(".pi/agent/skills");
  }
  // Runs `adopt <path>`. The cwd defaults to empty when a test gives none and is passed straight
  // to run_kelvaro.
  RunResult adopt(const std::string& path, const fs::path& cwd = {}) {
    return run_kelvaro({"adopt", path}, home.env(), cwd);
  }
  // Absolute path in the home with native separators, so it matches the paths the program prints
  // in its messages.
  std::string at(const std::string& rel) {
    return path_to_utf8(home.path(path_from_utf8(rel).make_preferred()));
  }
  // Listing of the home tree, with the .local folder passed as a second argument. Tests compare it
  // before and after a run to show a refusal wrote nothing.
  std::vector<std::string> files() { return tree_listing(home.root(), home.path(".local")); }
};

// Each case makes .agents/<family> a link to a real folder, then adopts the entry through that
// real folder. The path and the Commons entry are one file, so every route (source, absorb, copy)
// must refuse rather than remove the only copy.
TEST_F(E2eAdoptHomes, PathThatIsTheCommonsEntryThroughALinkedFamilyFolderIsNeverRemoved) {
  KELVARO_REQUIRE_LINKS();
  struct Case {
    std::string folder;  // where the family's entries really are
    std::string family;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"repo/skills", "skills", "new-skill"},     // a git working copy: Source
      {".claude/skills", "skills", "foo"},        // an agent's folder: absorb
      {".claude/commands", "commands", "r.md"},   // absorb of a file
      {".claude/agents", "agents", "helper.md"},  // absorb of a file
      {"notes/skills", "skills", "plain"},        // neither: copy
  };
  // A .git folder makes repo a git working copy, so the repo/skills case takes the source route.
  home.make_dir("repo/.git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // For {".claude/commands", "commands", "r.md"} the entry is .claude/commands/r.md. Skills
    // entries are folders holding SKILL.md; the other families are single files.
    const std::string entry = c.folder + "/" + c.name;
    if (c.family == "skills") {
      home.write(entry + "/SKILL.md", "only copy");
    } else {
      home.write(entry, "only copy");
    }
    // Drops the previous case's link. Removing a path that does not exist returns false without
    // throwing, so the first case starts clean. Several cases share skills, which is why the link
    // is replaced each time.
    fs::remove(home.path(".agents/" + c.family));
    // The link text is relative to .agents, so ../repo/skills resolves to <home>/repo/skills.
    home.make_link(".agents/" + c.family, "../" + c.folder, true);
    // Taken per case, because files written by earlier cases stay in the home.
    const std::vector<std::string> before = files();

    RunResult result = adopt(at(entry));

    EXPECT_EQ(result, (RunResult{.out = "",
                                 .err = "error: " + at(entry) +
                                        " is already in the Commons — nothing to adopt\n",
                                 .status = 1}));
    EXPECT_EQ(files(), before);
    fs::remove(home.path(".agents/" + c.family));
  }
}

TEST_F(E2eAdoptHomes, PathThatIsALinkToTheCommonsEntryInAGitWorkingCopyIsNeverRemoved) {
  KELVARO_REQUIRE_LINKS();
  home.write(".agents/skills/tool/SKILL.md", "only copy");
  home.make_dir("repo/.git");
  // The working-copy entry is itself a link whose text climbs two levels out of repo/skills to
  // .agents/skills/tool. Adopting it as a source would remove the Commons entry.
  home.make_link("repo/skills/tool", "../../.agents/skills/tool", true);
  const std::vector<std::string> before = files();

  RunResult result = adopt(at("repo/skills/tool"));

  EXPECT_EQ(result, (RunResult{.out = "",
                               .err = "error: " + at("repo/skills/tool") +
                                      " is already in the Commons — nothing to adopt\n",
                               .status = 1}));
  EXPECT_EQ(files(), before);
  // The single real copy still holds its content.
  EXPECT_EQ(home.read(".agents/skills/tool/SKILL.md"), "only copy");
}

TEST_F(E2eAdoptHomes, AgentFolderReachedThroughADotfileLinkIsAbsorbedNotCopied) {
  KELVARO_REQUIRE_LINKS();
  home.make_dir(".agents/skills");
  home.write("dots/claude/skills/foo/SKILL.md", "foo");
  home.write("dots/claude/skills/bar/SKILL.md", "bar");
  // Dotfile layout: .claude is a link to dots/claude, so the real skill folders live under dots.
  home.make_link(".claude", "dots/claude", true);

  // Typed from inside the linked folder (the system gives the real path), and as the real path.
  RunResult relative = adopt("foo", home.path(".claude/skills"));
  RunResult real = adopt(at("dots/claude/skills/bar"));

  // Both forms must resolve back to the .claude agent, as the "from claude" wording shows, and
  // absorb rather than copy.
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_TRUE(relative.out.starts_with("adopted foo from claude into the Commons (skills)\n"))
      << relative.out;
  EXPECT_TRUE(real.out.starts_with("adopted bar from claude into the Commons (skills)\n"))
      << real.out;
  // The links left behind sit at the real locations under dots.
  EXPECT_TRUE(is_link(home.path("dots/claude/skills/foo")));
  EXPECT_TRUE(is_link(home.path("dots/claude/skills/bar")));
  // Reading through .claude follows both links into the Commons.
  EXPECT_EQ(home.read(".claude/skills/foo/SKILL.md"), "foo");
  EXPECT_EQ(home.read(".agents/skills/bar/SKILL.md"), "bar");
  EXPECT_EQ(run_kelvaro({"status"}, home.env()).status, 0);
}

// Covers all three routes: .claude absorbs, repo (with .git) sources, loose copies. Skills entries
// must be folders, while commands and agents entries must be single .md files.
TEST_F(E2eAdoptHomes, EveryMechanicRefusesAnEntryOfTheWrongKind) {
  home.make_dir(".agents/skills");
  home.write(".claude/skills/README.md", "text");
  home.make_dir(".claude/commands/folder");
  home.write(".claude/commands/notes.txt", "text");
  home.make_dir("repo/.git");
  home.write("repo/skills/README.md", "text");
  home.write("loose/agents/helper.txt", "text");
  // One snapshot serves all cases, since no case may write anything.
  const std::vector<std::string> before = files();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {at(".claude/skills/README.md"),
       at(".claude/skills/README.md") + ": skills entries are directories — this is a file"},
      {at(".claude/commands/folder"),
       at(".claude/commands/folder") +
           ": commands entries are single .md files — this is a directory"},
      {at(".claude/commands/notes.txt"),
       at(".claude/commands/notes.txt") +
           ": commands entries are single .md files — this name does not end in .md"},
      {at("repo/skills/README.md"),
       at("repo/skills/README.md") + ": skills entries are directories — this is a file"},
      {at("loose/agents/helper.txt"),
       at("loose/agents/helper.txt") +
           ": agents entries are single .md files — this name does not end in .md"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(adopt(c.path),
              (RunResult{.out = "", .err = "error: " + c.error + "\n", .status = 1}));
  }
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace kelvaro
