/*
 * Drives adopt, status, sync, revert and init in homes whose agent folders are links into a folder
 * marked as a git working copy. Each test checks the exact output and the files left behind. The
 * fixture starts each test with a Commons folder and adds helpers. make_repository builds the
 * working copy with one skill, link_folder links an agent folder to it by relative or absolute
 * text, and disable writes a config turning one agent off. Several tests loop over cases and wipe
 * the home on each pass; every run uses the home's environment and an optional working folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fsutil.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Homes whose agent folders are links into one dotfiles git working copy: what the repository
// holds stays there, and agents that read one folder through two names read one set of links.
class E2eDotfilesHomes : public ::testing::Test {
 protected:
  TempHome home;

  // Every test starts with a Commons folder; loops that remove the home rebuild what they need
  // themselves.
  void SetUp() override { home.make_dir(".agents"); }
  RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    // An empty cwd is passed on as is; the adopt tests pass the home, so the relative paths they
    // give resolve from it.
    return run_kelvaro(args, home.env(), cwd);
  }
  std::string at(const std::string& rel) {
    // Absolute path under the home with native separators, matching what the program prints.
    return path_to_utf8(home.path(path_from_utf8(rel).make_preferred()));
  }
  // The repository `dotfiles` with a skill `tdd`, as a `.git` folder or a worktree's `.git` file
  // marks it.
  void make_repository(bool worktree) {
    // A worktree's .git is a file holding a gitdir line, while a plain clone has a .git folder;
    // either must mark dotfiles as a working copy.
    if (worktree) {
      home.write("dotfiles/.git", "gitdir: /elsewhere/.git/worktrees/dotfiles\n");
    } else {
      home.make_dir("dotfiles/.git");
    }
    home.write("dotfiles/agents/skills/tdd/SKILL.md", "# tdd\n");
  }
  // `rel` linked to the home's `target`, by a relative or an absolute text.
  void link_folder(const std::string& rel, const std::string& relative_text,
                   const std::string& target, bool absolute) {
    // The relative text becomes the link target as given, so it is relative to the link's own
    // folder: .claude/skills with ../dotfiles/agents/skills reaches the home's
    // dotfiles/agents/skills.
    home.make_link(rel, absolute ? at(target) : relative_text, true);
  }
  void disable(const std::string& agent) {
    // Overwrites the whole config with a single [targets] line, so each call leaves exactly one
    // agent disabled.
    home.write(".config/kelvaro/kelvaro.toml", "[targets]\n" + agent + " = false\n");
  }
};

TEST_F(E2eDotfilesHomes, AdoptSourcesASkillOfTheRepositoryAndLeavesItThere) {
  KELVARO_REQUIRE_LINKS();
  struct Case {
    std::string given;  // as the user types it, from the home
    bool absolute = false;
    bool worktree = false;
  };
  // The repository path and the linked agent path, with relative and absolute link text and both
  // repository markers, must all adopt the same real folder.
  const std::vector<Case> cases = {
      {"dotfiles/agents/skills/tdd", false, false},  // the repository's own path
      {".claude/skills/tdd", false, false},          // the path `init` lists
      {".claude/skills/tdd", true, true},
      {"dotfiles/agents/skills/tdd", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + (c.absolute ? " absolute" : " relative") +
                 (c.worktree ? " worktree" : " .git folder"));
    // Each case starts from an empty home, so links and files from the previous case cannot carry
    // over.
    fs::remove_all(home.home());
    home.make_dir(".agents/skills");
    make_repository(c.worktree);
    link_folder(".claude/skills", "../dotfiles/agents/skills", "dotfiles/agents/skills",
                c.absolute);
    // The folder inside the repository that adopt must report as the source.
    const std::string real = at("dotfiles/agents/skills/tdd");

    // The dry run comes first, and the real adopt after it must still report the full adoption.
    RunResult dry = run({"adopt", "--dry-run", c.given}, home.home());
    RunResult result = run({"adopt", c.given}, home.home());

    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(
        dry.out.starts_with("dry run — no changes will be made\n\nsource: tdd — Sourced "
                            "from " +
                            real + " (skills)\n"))
        << dry.out;
    EXPECT_EQ(result, (RunResult{.out = "adopted tdd — Sourced from " + real + " (skills)\n  " +
                                        at(".agents/skills/tdd") + " → " + real + "\n",
                                 .err = "",
                                 .status = 0}));
    // The skill stays a real folder with its content in the repository, and the Commons entry
    // becomes a link to it.
    EXPECT_FALSE(is_link(home.path("dotfiles/agents/skills/tdd")));
    EXPECT_EQ(home.read("dotfiles/agents/skills/tdd/SKILL.md"), "# tdd\n");
    EXPECT_TRUE(holds_link_text(home.path(".agents/skills/tdd"), home.path(real)));
    RunResult status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.out;
    // After adopting, sync finds nothing to do, because the linked agent folder already reaches
    // the entry.
    EXPECT_EQ(run({"sync"}).out, "Everything is up to date.\n");
  }
}

TEST_F(E2eDotfilesHomes, AdoptRefusesAnInstructionsFileOfTheRepository) {
  KELVARO_REQUIRE_LINKS();
  home.make_dir("dotfiles/.git");
  home.write("dotfiles/claude/CLAUDE.md", "My rules.\n");
  // The agent rooted at .claude takes its instructions by the symlink mechanic, and its whole root
  // folder is a link into the repository.
  home.write(".config/kelvaro/kelvaro.toml", "[instructions]\nclaude = \"symlink\"\n");
  link_folder(".claude", "dotfiles/claude", "dotfiles/claude", true);
  const std::vector<std::string> before = tree_listing(home.root(), home.path(".local"));

  RunResult result = run({"adopt", at(".claude/CLAUDE.md")});

  EXPECT_EQ(result, (RunResult{.out = "",
                               .err = "error: " + at(".claude/CLAUDE.md") +
                                      " lies in the git working copy " + at("dotfiles") +
                                      " — kelvaro will not move it out; copy its text into the "
                                      "Commons AGENTS.md and sync again\n",
                               .status = 1}));
  // The refusal leaves the tree as it was listed before.
  EXPECT_EQ(tree_listing(home.root(), home.path(".local")), before);
}

TEST_F(E2eDotfilesHomes, AHomeThatIsAWorkingCopyWithRealAgentFoldersIsAbsorbedAsBefore) {
  KELVARO_REQUIRE_LINKS();
  // The home itself is a working copy, but the agent's skill is a real folder rather than a link
  // into one, so adopt moves it into the Commons as usual.
  home.make_dir(".git");
  home.make_dir(".agents/skills");
  home.write(".claude/skills/foo/SKILL.md", "foo\n");

  RunResult result = run({"adopt", at(".claude/skills/foo")});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("adopted foo from claude into the Commons (skills)\n"))
      << result.out;
  EXPECT_EQ(home.read(".agents/skills/foo/SKILL.md"), "foo\n");
}

// The Commons entry links to the repository, and claude reaches the very same folder through
// its own linked skills folder: in order everywhere.
TEST_F(E2eDotfilesHomes, AnAgentFolderThatIsTheSourcedEntryItselfIsLinked) {
  KELVARO_REQUIRE_LINKS();
  make_repository(false);
  // The Commons entry links into the repository, and the agent's skills folder links to the
  // repository's skills folder, so both reach one real folder.
  home.make_link(".agents/skills/tdd", at("dotfiles/agents/skills/tdd"), true);
  link_folder(".claude/skills", "../dotfiles/agents/skills", "dotfiles/agents/skills", false);

  RunResult status = run({"status"});
  RunResult json = run({"status", "--json"});
  RunResult sync = run({"sync", "--dry-run"});
  RunResult init = run({"init"});

  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("claude (.claude/skills)  1 linked"), std::string::npos) << status.out;
  ASSERT_EQ(json.status, 0) << json.out;
  const auto report = nlohmann::ordered_json::parse(json.out);
  // The JSON report gives the same entry the linked state.
  EXPECT_EQ(report["targets"][0]["entries"][0]["state"], "linked");
  EXPECT_EQ(sync.out, "dry run — no changes will be made\n\nEverything is up to date.\n");
  // init does not list the entry as missing from the Commons.
  EXPECT_EQ(init.out.find("not in the Commons"), std::string::npos) << init.out;
}

TEST_F(E2eDotfilesHomes, AdoptReLinksARealCopyOfASourcedEntry) {
  KELVARO_REQUIRE_LINKS();
  make_repository(false);
  home.make_link(".agents/skills/tdd", at("dotfiles/agents/skills/tdd"), true);
  // A real copy with the same content as the sourced entry. status flags it with exit 2, and adopt
  // replaces it with a link to the Commons entry.
  home.write(".claude/skills/tdd/SKILL.md", "# tdd\n");

  RunResult before = run({"status"});
  RunResult result = run({"adopt", at(".claude/skills/tdd")});

  EXPECT_EQ(before.status, 2);
  EXPECT_NE(before.out.find("variant-identical tdd — identical to the Commons — re-link it with "
                            "`kelvaro adopt"),
            std::string::npos)
      << before.out;
  EXPECT_EQ(
      result,
      (RunResult{.out = "tdd in claude was identical to the Commons copy — "
                        "re-linked\n  " +
                        at(".claude/skills/tdd") + " → " +
                        path_to_utf8(fs::path("../../.agents/skills/tdd").make_preferred()) + "\n",
                 .err = "",
                 .status = 0}));
  // The repository's file is untouched by the re-link.
  EXPECT_EQ(home.read("dotfiles/agents/skills/tdd/SKILL.md"), "# tdd\n");
  EXPECT_EQ(run({"status"}).status, 0);
}

// A copy of a Sourced entry that lies in another git working copy is the repository's: `status`
// does not send the user to `adopt`, and `adopt` does not remove it.
TEST_F(E2eDotfilesHomes, ACopyOfASourcedEntryInsideAWorkingCopyIsNotRemoved) {
  KELVARO_REQUIRE_LINKS();
  make_repository(false);
  home.make_link(".agents/skills/tdd", at("dotfiles/agents/skills/tdd"), true);
  // A .git file marks work as a working copy, and the agent's skills folder links into it, so the
  // identical copy lies inside that working copy.
  home.write("work/.git", "gitdir: /elsewhere\n");
  home.write("work/claude-skills/tdd/SKILL.md", "# tdd\n");
  link_folder(".claude/skills", "../work/claude-skills", "work/claude-skills", false);
  const std::vector<std::string> files = tree_listing(home.root(), home.path(".local"));

  RunResult status = run({"status"});
  RunResult result = run({"adopt", at(".claude/skills/tdd")});

  EXPECT_EQ(status.status, 2);
  EXPECT_NE(status.out.find("variant-identical tdd — identical to the Commons — a copy inside "
                            "the git working copy " +
                            at("work") + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(result, (RunResult{.out = "",
                               .err = "error: " + at(".claude/skills/tdd") +
                                      " lies in the git working copy " + at("work") +
                                      " — kelvaro will not remove it; delete it there if it is a "
                                      "stray copy\n",
                               .status = 1}));
  // Having refused, adopt leaves the tree as listed before.
  EXPECT_EQ(tree_listing(home.root(), home.path(".local")), files);
}

TEST_F(E2eDotfilesHomes, AgentsSharingOneSkillsFolderSettleInOneSync) {
  KELVARO_REQUIRE_LINKS();
  // claude and pi fan skills out, codex reads them natively and cleans its old links.
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    fs::remove_all(home.home());
    home.write(".agents/skills/tdd/SKILL.md", "# tdd\n");
    home.make_dir("dotfiles/.git");
    home.make_dir("dotfiles/skills");
    home.make_dir(".codex");
    link_folder(".claude/skills", "../dotfiles/skills", "dotfiles/skills", absolute);
    link_folder(".codex/skills", "../dotfiles/skills", "dotfiles/skills", absolute);
    // Three agent folders name one real folder, so the single link made for the first agent serves
    // the others and one change is reported.
    link_folder(".pi/agent/skills", "../../dotfiles/skills", "dotfiles/skills", absolute);

    RunResult first = run({"sync"});
    RunResult second = run({"sync"});
    RunResult status = run({"status"});

    EXPECT_EQ(first,
              (RunResult{.out = "claude (.claude/skills)\n  missing   tdd\n\n1 change made.\n",
                         .err = "",
                         .status = 0}));
    EXPECT_EQ(second.out, "Everything is up to date.\n");
    EXPECT_EQ(status.status, 0) << status.out;
    // The skill reached through the third agent's folder shows the shared link serves it too.
    EXPECT_TRUE(exists_here(home.path(".pi/agent/skills/tdd/SKILL.md")));
  }
}

TEST_F(E2eDotfilesHomes, AgentsSharingOneCommandsFolderCountALinkOnce) {
  KELVARO_REQUIRE_LINKS();
  home.write(".agents/commands/fix.md", "Fix it.\n");
  home.make_dir("dotfiles/commands");
  link_folder(".claude/commands", "../dotfiles/commands", "dotfiles/commands", false);
  // Two agent folders, one by relative and one by absolute text, name the same commands folder.
  link_folder(".codex/prompts", "../dotfiles/commands", "dotfiles/commands", true);

  RunResult dry = run({"sync", "--dry-run"});
  RunResult status = run({"status"});

  // Only the first agent is reported as missing the entry; the second shares the folder and is not
  // counted again.
  EXPECT_EQ(dry.out,
            "dry run — no changes will be made\n\nclaude (.claude/commands)\n  missing   fix\n\n1 "
            "change would be made.\n");
  // status exits 2 with one item needing attention, while the line for .codex/prompts shows the
  // entry as linked.
  EXPECT_EQ(status.status, 2);
  EXPECT_NE(status.out.find("codex (.codex/prompts)  1 linked"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("1 items need attention"), std::string::npos) << status.out;
}

TEST_F(E2eDotfilesHomes, RevertLeavesTheLinksAnotherAgentReadsThroughTheSameFolder) {
  KELVARO_REQUIRE_LINKS();
  home.write(".agents/commands/fix.md", "Fix it.\n");
  home.write(".agents/skills/tdd/SKILL.md", "# tdd\n");
  home.make_dir("dotfiles/commands");
  home.make_dir("dotfiles/skills");
  link_folder(".claude/commands", "../dotfiles/commands", "dotfiles/commands", false);
  link_folder(".codex/prompts", "../dotfiles/commands", "dotfiles/commands", false);
  link_folder(".claude/skills", "../dotfiles/skills", "dotfiles/skills", true);
  link_folder(".codex/skills", "../dotfiles/skills", "dotfiles/skills", true);
  // Syncing first puts links in both shared folders before the revert.
  ASSERT_EQ(run({"sync"}).status, 0);
  // The agent to revert is disabled in the config before revert runs.
  disable("codex");

  RunResult result = run({"revert", "codex"});
  RunResult status = run({"status"});

  // Every link the reverted agent reads is also read by the other agent through the same folder,
  // so all are left and nothing is removed.
  EXPECT_EQ(result, (RunResult{.out = "left tdd in .codex/skills — claude reads it through the "
                                      "same folder\n"
                                      "left fix.md in .codex/prompts — claude reads it through "
                                      "the same folder\n"
                                      "nothing of kelvaro's in codex that no other agent reads — "
                                      "nothing to revert\n",
                               .err = "",
                               .status = 0}));
  EXPECT_EQ(status.status, 0) << status.out;
  // The shared link in the real folder is still in place.
  EXPECT_TRUE(is_link(home.path("dotfiles/commands/fix.md")));
}

TEST_F(E2eDotfilesHomes, RevertStillRemovesWhatOnlyTheRevertedAgentReads) {
  KELVARO_REQUIRE_LINKS();
  home.write(".agents/commands/fix.md", "Fix it.\n");
  home.make_dir("dotfiles/commands");
  link_folder(".claude/commands", "../dotfiles/commands", "dotfiles/commands", false);
  link_folder(".codex/prompts", "../dotfiles/commands", "dotfiles/commands", false);
  ASSERT_EQ(run({"sync"}).status, 0);
  // A leftover of a Commons entry no longer there is no agent's to keep.
  home.make_link("dotfiles/commands/old.md", "../../.agents/commands/old.md");
  disable("codex");

  RunResult result = run({"revert", "codex"});

  EXPECT_EQ(result.out,
            "left fix.md in .codex/prompts — claude reads it through the same folder\n"
            "removed " +
                path_to_utf8(fs::path(".codex/prompts/old.md").make_preferred()) +
                "\n\n1 removal made.\n");
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(E2eDotfilesHomes, InstructionsLinkTwoAgentsReadThroughOneFolderIsOneItem) {
  KELVARO_REQUIRE_LINKS();
  home.write(".agents/AGENTS.md", "Be brief.\n");
  home.make_dir("dotfiles/ai");
  // .codex links to dotfiles/ai by text relative to the home and .pi/agent by absolute text, so
  // both agents read AGENTS.md from one folder.
  link_folder(".codex", "dotfiles/ai", "dotfiles/ai", false);
  link_folder(".pi/agent", "../dotfiles/ai", "dotfiles/ai", true);

  RunResult first = run({"sync"});
  RunResult second = run({"sync"});
  disable("codex");
  RunResult revert = run({"revert", "codex"});

  EXPECT_EQ(first.status, 0) << first.err;
  // The first sync reports one item for the shared file, under the first agent only.
  EXPECT_NE(first.out.find("instructions (AGENTS.md)\n  missing   codex\n\n1 change made.\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(second.out, "Everything is up to date.\n");
  // Revert leaves the file the other agent reads through the same folder and finds nothing else to
  // undo.
  EXPECT_EQ(revert.out,
            "left AGENTS.md in .codex — pi reads it through the same folder\n"
            "nothing of kelvaro's in codex that no other agent reads — nothing to revert\n");
  EXPECT_EQ(run({"status"}).status, 0);
}

TEST_F(E2eDotfilesHomes, InitListsAnEntryOfASharedFolderOnce) {
  KELVARO_REQUIRE_LINKS();
  home.write("dotfiles/skills/mine/SKILL.md", "mine\n");
  home.make_dir(".pi");
  link_folder(".claude/skills", "../dotfiles/skills", "dotfiles/skills", false);
  // Two agent folders reach dotfiles/skills, so its one skill is listed once, under the first
  // agent's path.
  link_folder(".pi/agent/skills", "../../dotfiles/skills", "dotfiles/skills", true);

  RunResult result = run({"init"});

  EXPECT_NE(result.out.find("\n1 skills not in the Commons:\n  " + at(".claude/skills/mine") +
                            "\n  take one"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace kelvaro
