/*
 * Exercises how Commons entries are linked into agent folders, inside a throwaway home built by
 * TempHome. read_link_state sorts a path into absent, not_a_link, foreign or ours. plan_links
 * gives one LinkItem per entry plus stray links, in name order, each with a LinkState.
 * list_commons_links, mark_shared_folders and settled_by_earlier_agent decide what other agents'
 * folders contribute. Further tests cover finding the git working copy, comparing whole trees,
 * making links, and apply_link_fix, which acts only on the states it can fix; tests that create
 * symbolic links begin with KELVARO_REQUIRE_LINKS().
 */
#include "link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fsutil.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// The probe judges a link by where it leads, not by its text: sneaky starts with .agents but
// climbs out through .., so it is foreign. An ours link keeps its target text as written in
// raw_target and gives its resolved place under the Commons. A link to a deleted entry is still
// ours, only flagged dangling.
TEST(LinkProbe, ReadsWhatIsAtThePath) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  fs::path commons = home.commons();
  home.make_dir(".agents/skills/x");
  home.write("outside/file", "x");
  home.write("real", "x");
  home.make_link("ours", ".agents/skills/x", true);
  home.make_link("gone", ".agents/skills/deleted");
  home.make_link("away", "outside/file");
  home.make_link("sneaky", ".agents/../outside/file");

  EXPECT_EQ(read_link_state(home.path("nothing"), commons).kind, LinkProbe::Kind::absent);
  EXPECT_EQ(read_link_state(home.path("real"), commons).kind, LinkProbe::Kind::not_a_link);
  EXPECT_EQ(read_link_state(home.path("away"), commons).kind, LinkProbe::Kind::foreign);
  EXPECT_EQ(read_link_state(home.path("sneaky"), commons).kind, LinkProbe::Kind::foreign);
  EXPECT_EQ(read_link_state(home.path("ours"), commons),
            (LinkProbe{.kind = LinkProbe::Kind::ours,
                       .raw_target = ".agents/skills/x",
                       .resolved = commons / "skills/x",
                       .dangling = false}));
  LinkProbe gone = read_link_state(home.path("gone"), commons);
  EXPECT_EQ(gone.kind, LinkProbe::Kind::ours);
  EXPECT_TRUE(gone.dangling);
}

// Fixture for plan_links: skills is the Commons' skills folder and dir the agent folder being
// planned. skill() writes SKILL.md with the given content and returns an entry whose name and file
// name agree. planned() is the item expected for an entry, with its target relative to dir.
// stray() is the item for a link that matches no entry, so it carries no target.
class LinkPlanTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path skills = home.commons() / "skills";
  fs::path dir = home.path(".claude/skills");

  CommonsEntry skill(const std::string& name, const std::string& file = "x") {
    home.write(skills / name / "SKILL.md", file);
    return CommonsEntry{.name = name, .file_name = name, .path = skills / name};
  }
  LinkItem planned(const std::string& name, LinkState state) {
    return LinkItem{.name = name,
                    .link_path = dir / name,
                    .target = fs::path("../../.agents/skills") / name,
                    .state = state};
  }
  LinkItem stray(const std::string& name, LinkState state) {
    return LinkItem{.name = name, .link_path = dir / name, .target = std::nullopt, .state = state};
  }
};

TEST_F(LinkPlanTest, ClassifiesEveryKindOfPlace) {
  KELVARO_REQUIRE_LINKS();
  std::vector<CommonsEntry> entries = {
      skill("a"), skill("abs"),   skill("b"),    skill("c"),   skill("detour"),   skill("gone"),
      skill("m"), skill("slash"), skill("twin"), skill("var"), skill("wrongkind")};
  // Each link sets up one case. An exact relative target is linked, while an absolute target to
  // the same place, a target at another entry and a target that detours through .. are all stale.
  // A doubled slash and a trailing slash still count as linked.
  home.make_link(".claude/skills/a", "../../.agents/skills/a", true);
  home.make_link(".claude/skills/abs", skills / "abs", true);
  home.make_link(".claude/skills/b", "../../.agents/skills/c", true);
  home.make_link(".claude/skills/c", home.path("outside"), true);
  home.make_link(".claude/skills/detour", "../../.agents/skills/../skills/detour", true);
  home.make_link(".claude/skills/slash", "../..//.agents/skills/slash/", true);
  // twin holds the same SKILL.md as its entry plus an empty folder and comes out
  // variant_identical; var differs in content and wrongkind is a file, so both are variant.
  home.write(".claude/skills/twin/SKILL.md", "x");
  home.make_dir(".claude/skills/twin/empty");
  home.write(".claude/skills/var/SKILL.md", "y");
  home.write(".claude/skills/wrongkind", "x");
  // The entry stays in the list although its folder is gone, and its correctly written link is
  // still linked.
  fs::remove_all(skills / "gone");
  home.make_link(".claude/skills/gone", "../../.agents/skills/gone", true);
  // These match no entry. A dangling Commons link becomes a stray dangling item and a link outside
  // the Commons a stray foreign one. A live Commons link under another name and a plain file are
  // left out.
  home.make_link(".claude/skills/a-old", "../../.agents/skills/a-old", true);
  home.make_link(".claude/skills/live", "../../.agents/skills/a", true);
  home.make_link(".claude/skills/zz", "../../outside", true);
  home.write(".claude/skills/notes.txt", "mine");

  std::vector<LinkItem> items = plan_links(dir, entries, home.commons());

  // Items come in byte order of name, so a-old falls between a and abs.
  EXPECT_EQ(items, (std::vector<LinkItem>{
                       planned("a", LinkState::linked),
                       stray("a-old", LinkState::dangling),
                       planned("abs", LinkState::stale),
                       planned("b", LinkState::stale),
                       planned("c", LinkState::foreign),
                       planned("detour", LinkState::stale),
                       planned("gone", LinkState::linked),
                       planned("m", LinkState::missing),
                       planned("slash", LinkState::linked),
                       planned("twin", LinkState::variant_identical),
                       planned("var", LinkState::variant),
                       planned("wrongkind", LinkState::variant),
                       stray("zz", LinkState::foreign),
                   }));

  // Planned for a run, linked items carry no paths; every other item is as it was.
  std::vector<LinkItem> lean = items;
  // With LinkPaths::unless_linked, only the linked items lose link_path and target.
  for (LinkItem& item : lean) {
    if (item.state == LinkState::linked) {
      item.link_path.clear();
      item.target.reset();
    }
  }
  EXPECT_EQ(plan_links(dir, entries, home.commons(), LinkPaths::unless_linked), lean);
}

// A command entry is linked under its file name, review.md, while the item keeps the entry name;
// no link exists yet, so it is missing.
TEST_F(LinkPlanTest, CommandsLinkUnderTheirFileName) {
  home.write(".agents/commands/review.md", "r");
  fs::path commands = home.path(".claude/commands");
  CommonsEntry entry{
      .name = "review", .file_name = "review.md", .path = home.commons() / "commands/review.md"};

  std::vector<LinkItem> items = plan_links(commands, {entry}, home.commons());

  EXPECT_EQ(items, (std::vector<LinkItem>{{.name = "review",
                                           .link_path = commands / "review.md",
                                           .target = fs::path("../../.agents/commands/review.md"),
                                           .state = LinkState::missing}}));
}

TEST_F(LinkPlanTest, EntriesOfAFolderThatCannotHoldLinksYetAreMissing) {
  KELVARO_REQUIRE_LINKS();
  std::vector<CommonsEntry> entries = {skill("a"), skill("b")};
  // With .cursor a file and .roo a link to nothing, their skills folders cannot exist, yet each
  // entry is still planned as missing with the same target as under .claude.
  home.write(".cursor", "a file where the agent folder belongs");
  home.make_link(".roo", "nowhere", true);
  const std::vector<fs::path> folders = {home.path(".claude/skills"), home.path(".cursor/skills"),
                                         home.path(".roo/skills")};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());

    std::vector<LinkItem> items = plan_links(folder, entries, home.commons());

    EXPECT_EQ(items, (std::vector<LinkItem>{
                         {.name = "a",
                          .link_path = folder / "a",
                          .target = fs::path("../../.agents/skills/a"),
                          .state = LinkState::missing},
                         {.name = "b",
                          .link_path = folder / "b",
                          .target = fs::path("../../.agents/skills/b"),
                          .state = LinkState::missing},
                     }));
  }
}

TEST_F(LinkPlanTest, RelativeCommonsAndFolderGiveAnchoredTargets) {
  CommonsEntry entry = skill("x");
  fs::path saved = fs::current_path();
  // plan_links runs on relative Commons, folder and entry paths against the home's root. The
  // working directory is put back before any ASSERT can end the test early, so later tests do not
  // inherit it.
  fs::current_path(home.root());
  CommonsEntry relative{.name = "x", .file_name = "x", .path = fs::path("home/.agents/skills/x")};

  std::vector<LinkItem> items = plan_links("home/.claude/skills", {relative}, "home/.agents");
  fs::current_path(saved);

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].target, fs::path("../../.agents/skills/x"));
  EXPECT_EQ(items[0].state, LinkState::missing);
}

TEST_F(LinkPlanTest, TargetsMatchRelativePathWhereverTheFolderLies) {
  std::vector<CommonsEntry> entries = {skill("a"), skill("b")};
  // c reaches its folder through skills/.. and ., and d lies outside the Commons, so targets are
  // checked for paths that are not plain too.
  entries.push_back(
      CommonsEntry{.name = "c", .file_name = "c", .path = home.commons() / "skills/../skills/./c"});
  entries.push_back(CommonsEntry{.name = "d", .file_name = "d", .path = home.path("outside/d")});
  const std::vector<fs::path> folders = {
      dir,
      skills,
      skills / "a/inner",
      skills / "a",
      home.commons(),
      home.root(),
      home.path("outside"),
  };
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());

    std::vector<LinkItem> items = plan_links(folder, entries, home.commons());

    if (lies_within(folder, home.commons())) {
      EXPECT_TRUE(items.empty());  // never planned inside the Commons
      continue;
    }
    // Stray links in a folder may add items, so only a lower bound on the count holds.
    ASSERT_GE(items.size(), entries.size());
    for (const CommonsEntry& entry : entries) {
      auto item = std::find_if(items.begin(), items.end(),
                               [&](const LinkItem& i) { return i.name == entry.name; });
      ASSERT_NE(item, items.end()) << entry.name;
      EXPECT_EQ(item->target, relative_path(folder, entry.path)) << entry.name;
    }
  }
}

// Links from a native agent's folder into the Commons are listed as duplicate without a target,
// whether relative or absolute and whether the entry exists (old does not). Links elsewhere and
// real folders are skipped, and a folder that is not there gives an empty list.
TEST_F(LinkPlanTest, CommonsLinksOfANativeAgentAreDuplicates) {
  KELVARO_REQUIRE_LINKS();
  skill("x");
  fs::path codex = home.path(".codex/skills");
  home.make_link(".codex/skills/x", "../../.agents/skills/x", true);
  home.make_link(".codex/skills/old", skills / "old", true);
  home.make_link(".codex/skills/other", home.path("outside"), true);
  home.make_dir(".codex/skills/own");

  EXPECT_EQ(list_commons_links(codex, home.commons()).value(), (std::vector<LinkItem>{
                                                                   {.name = "old",
                                                                    .link_path = codex / "old",
                                                                    .target = std::nullopt,
                                                                    .state = LinkState::duplicate},
                                                                   {.name = "x",
                                                                    .link_path = codex / "x",
                                                                    .target = std::nullopt,
                                                                    .state = LinkState::duplicate},
                                                               }));
  EXPECT_TRUE(list_commons_links(home.path(".nothing"), home.commons()).value().empty());
}

// When the agent folder is itself a link into the Commons, plan_links and list_commons_links
// return nothing, and the link kept inside the Commons is still there afterwards.
TEST_F(LinkPlanTest, FolderLinkedIntoTheCommonsPlansNothing) {
  KELVARO_REQUIRE_LINKS();
  std::vector<CommonsEntry> entries = {skill("a")};
  home.make_link(".agents/skills/sourced", home.path("moved-repo/sourced"), true);
  home.make_link(".claude/skills", "../.agents/skills", true);
  home.make_link(".codex/skills", "../.agents/skills", true);

  EXPECT_TRUE(plan_links(dir, entries, home.commons()).empty());
  EXPECT_TRUE(list_commons_links(home.path(".codex/skills"), home.commons()).value().empty());
  EXPECT_TRUE(is_link(skills / "sourced"));
}

// Folders are told apart by identity alone, so the decision is the same where no link can be
// made: a surface folder gives way to the first earlier surface folder of its family, a
// leftovers folder to any surface folder, and nothing unreadable or the Commons' own is shared.
TEST(LinkSharedFolders, TheFirstSurfaceOfTheFamilySpeaksForTheFolder) {
  // dir and path are the same for every folder, so only agent, family, role, place and identity
  // can drive the result.
  auto folder = [](std::string agent, Family family, FolderRole role,
                   FolderPlace place = FolderPlace::own) {
    return LinkFolder{.agent = std::move(agent),
                      .dir = "d",
                      .path = "p",
                      .family = family,
                      .role = role,
                      .place = place};
  };
  // The identities share a file number and differ only in device, so both fields must match for
  // two folders to count as one.
  const FileIdentity one{.device = 1, .file = 7};
  const FileIdentity two{.device = 2, .file = 7};
  std::vector<LinkFolder> folders = {
      folder("claude", Family::skills, FolderRole::surface),    // 0: one
      folder("codex", Family::skills, FolderRole::leftovers),   // 1: one
      folder("pi", Family::skills, FolderRole::surface),        // 2: one
      folder("cursor", Family::skills, FolderRole::leftovers),  // 3: two
      folder("hermes", Family::skills, FolderRole::surface),    // 4: unreadable
      folder("openclaw", Family::skills, FolderRole::surface),  // 5: unreadable
      folder("claude", Family::commands, FolderRole::surface),  // 6: one
      folder("codex", Family::commands, FolderRole::surface),   // 7: one
      folder("x", Family::commands, FolderRole::surface, FolderPlace::named_in_commons),  // 8
  };
  const std::vector<std::optional<FileIdentity>> identities = {
      one, one, one, two, std::nullopt, std::nullopt, one, one, one};

  mark_shared_folders(folders, identities);

  std::vector<std::optional<std::size_t>> shared;
  for (const LinkFolder& f : folders) {
    shared.push_back(f.shared_with);
  }
  // Tracing the nine folders: 0 is the first skills surface and stands alone, and 1 and 2 give way
  // to it. 3 is alone on device 2, and 4 and 5 stay apart although both are unreadable. 6 starts
  // the commands family despite sharing 0's identity, and 7 gives way to 6. 8, placed in the
  // Commons, is not shared.
  const std::vector<std::optional<std::size_t>> expected = {
      std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6, std::nullopt};
  EXPECT_EQ(shared, expected);

  // A leftovers folder listed before the surface folder it is still gives way to it.
  std::vector<LinkFolder> native_first = {folder("codex", Family::skills, FolderRole::leftovers),
                                          folder("pi", Family::skills, FolderRole::surface)};
  // The leftovers folder points forward to index 1, and that surface folder itself stays unmarked.
  mark_shared_folders(native_first, {one, one});
  EXPECT_EQ(native_first[0].shared_with, std::optional<std::size_t>(1));
  EXPECT_EQ(native_first[1].shared_with, std::nullopt);
}

TEST(LinkSharedFolders, ALaterAgentsPlanKeepsNoChangeOfItsOwn) {
  // The item gets a target only when entry is true, since items for Commons entries have one and
  // strays do not.
  auto item = [](std::string name, LinkState state, bool entry) {
    return LinkItem{.name = name,
                    .link_path = path_from_utf8("dir/" + name).native(),
                    .target = entry
                                  ? std::optional<PathText>(path_from_utf8("../c/" + name).native())
                                  : std::nullopt,
                    .state = state};
  };
  std::vector<LinkItem> items = {
      item("a", LinkState::missing, true),
      item("b", LinkState::stale, true),
      item("c", LinkState::linked, true),
      item("d", LinkState::variant, true),
      item("e", LinkState::variant_identical, true),
      item("f", LinkState::foreign, true),
      item("gone", LinkState::dangling, false),
      item("theirs", LinkState::foreign, false),
  };

  // After an earlier agent has acted on a shared folder, missing and stale items count as linked
  // and the other entry items keep their states. The foreign stray stays and the dangling stray is
  // dropped.
  const std::vector<LinkItem> expected = {
      item("a", LinkState::linked, true),
      item("b", LinkState::linked, true),
      item("c", LinkState::linked, true),
      item("d", LinkState::variant, true),
      item("e", LinkState::variant_identical, true),
      item("f", LinkState::foreign, true),
      item("theirs", LinkState::foreign, false),
  };
  EXPECT_EQ(settled_by_earlier_agent(items), expected);
}

// The top of a working copy is the nearest folder at or above the path that holds .git, whether as
// a folder or, as in a worktree, a file; with none, the result is nullopt.
TEST(LinkGitWorkingCopy, TheNearestFolderHoldingGitIsTheTop) {
  TempHome home;
  home.make_dir("repo/.git");
  home.make_dir("repo/a/b");
  home.write("repo/wt/.git", "gitdir: ../.git/worktrees/wt\n");
  home.make_dir("repo/wt/skills/x");
  home.make_dir("plain/skills/x");

  EXPECT_EQ(git_working_copy_of(home.path("repo/a/b")), home.path("repo"));
  EXPECT_EQ(git_working_copy_of(home.path("repo")), home.path("repo"));
  EXPECT_EQ(git_working_copy_of(home.path("repo/wt/skills/x")), home.path("repo/wt"));
  EXPECT_EQ(git_working_copy_of(home.path("plain/skills/x")), std::nullopt);
  // A path that is not there yet lies where its folders lie.
  EXPECT_EQ(git_working_copy_of(home.path("repo/a/new")), home.path("repo"));
}

// Trees are compared by relative path and content. The empty folder in a is ignored, but a
// differing byte or an extra empty file makes trees differ. e's link to a file counts as that
// file's content, a folder never matches a file, and a missing path matches nothing, itself
// included.
TEST(LinkContent, ComparesWholeTrees) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write("a/f", "1");
  home.write("a/sub/g", "2");
  home.make_dir("a/empty");
  home.write("b/f", "1");
  home.write("b/sub/g", "2");
  home.write("c/f", "1");
  home.write("c/sub/g", "3");
  home.write("d/f", "1");
  home.write("d/sub/g", "2");
  home.write("d/sub/h", "");
  home.write("target", "2");
  home.write("e/f", "1");
  home.make_link("e/sub/g", home.path("target"));
  home.write("file", "1");
  home.write("same", "1");

  EXPECT_TRUE(same_content(home.path("a"), home.path("b")));
  EXPECT_FALSE(same_content(home.path("a"), home.path("c")));
  EXPECT_FALSE(same_content(home.path("a"), home.path("d")));
  EXPECT_TRUE(same_content(home.path("a"), home.path("e")));
  EXPECT_FALSE(same_content(home.path("a"), home.path("file")));
  EXPECT_TRUE(same_content(home.path("file"), home.path("same")));
  EXPECT_FALSE(same_content(home.path("file"), home.path("missing")));
  EXPECT_FALSE(same_content(home.path("missing"), home.path("missing")));
  // collect_tree lists files only, by path relative to its root, and gives nullopt when the root
  // is missing.
  EXPECT_EQ(collect_tree(home.path("a")), (std::vector<TreeFile>{{"f", "1"}, {"sub/g", "2"}}));
  EXPECT_EQ(collect_tree(home.path("missing")), std::nullopt);
}

TEST(LinkActions, MakeLinkKeepsTheTextAndPicksTheKind) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir(".agents/skills/x");
  home.make_dir("agent");

  // The link text is stored as given, not resolved. A link to a folder reads as a folder, a link
  // to a place not there yet is still made, and making one over an existing path fails.
  ASSERT_TRUE(make_link("../.agents/skills/x", home.path("agent/x")));
  ASSERT_TRUE(make_link("../.agents/not-yet", home.path("agent/later")));

  EXPECT_EQ(fs::read_symlink(home.path("agent/x")), "../.agents/skills/x");
  EXPECT_TRUE(fs::is_directory(home.path("agent/x")));
  EXPECT_EQ(fs::read_symlink(home.path("agent/later")), "../.agents/not-yet");
  EXPECT_FALSE(make_link("x", home.path("agent/x")));
}

TEST(LinkActions, FixesChangeOnlyFixableStates) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write(".agents/skills/x/SKILL.md", "keep");
  fs::path dir = home.path("deep/agent/skills");
  LinkItem missing{.name = "x",
                   .link_path = dir / "x",
                   .target = fs::path("../../../.agents/skills/x"),
                   .state = LinkState::missing};

  // Fixing a missing item creates the absent parent folders and a link with the planned text, and
  // the Commons file reads through it.
  ASSERT_TRUE(apply_link_fix(missing));
  EXPECT_EQ(fs::read_symlink(dir / "x"), "../../../.agents/skills/x");
  EXPECT_EQ(home.read("deep/agent/skills/x/SKILL.md"), "keep");

  home.make_link("deep/agent/skills/y", home.commons() / "skills/x", true);
  LinkItem stale = missing;
  stale.link_path = dir / "y";
  stale.state = LinkState::stale;
  // A stale absolute link is replaced by one with the planned relative text.
  ASSERT_TRUE(apply_link_fix(stale));
  EXPECT_EQ(fs::read_symlink(dir / "y"), "../../../.agents/skills/x");

  for (LinkState state : {LinkState::dangling, LinkState::duplicate}) {
    SCOPED_TRACE(std::string(to_string(state)));
    // The link is made again each round because the previous fix removed it; removing a dangling
    // or duplicate link leaves the Commons file it pointed at.
    home.make_link("deep/agent/skills/d", "../../../.agents/skills/x", true);
    ASSERT_TRUE(apply_link_fix(
        LinkItem{.name = "d", .link_path = dir / "d", .target = std::nullopt, .state = state}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "d")));
    EXPECT_EQ(home.read(".agents/skills/x/SKILL.md"), "keep");
  }

  home.write("deep/agent/skills/copy/SKILL.md", "keep");
  for (LinkState state :
       {LinkState::variant_identical, LinkState::variant, LinkState::foreign, LinkState::linked}) {
    SCOPED_TRACE(std::string(to_string(state)));
    // These states succeed without touching what is at the path, even linked with a made-up
    // target.
    ASSERT_TRUE(apply_link_fix(LinkItem{
        .name = "copy", .link_path = dir / "copy", .target = fs::path("x"), .state = state}));
    EXPECT_EQ(home.read("deep/agent/skills/copy/SKILL.md"), "keep");
  }
}

TEST(LinkActions, FailedFixReturnsTheSystemError) {
  TempHome home;
  home.make_dir(".agents/skills/x");
  home.write("agent/skills", "a file where the folder belongs");
  LinkItem missing{.name = "x",
                   .link_path = home.path("agent/skills/x"),
                   .target = fs::path("../../.agents/skills/x"),
                   .state = LinkState::missing};

  // A file sits where the parent folder belongs, so the fix fails with an error that tests true,
  // and the file is left as it was.
  auto fixed = apply_link_fix(missing);

  ASSERT_FALSE(fixed);
  EXPECT_TRUE(fixed.error());
  EXPECT_EQ(home.read("agent/skills"), "a file where the folder belongs");
}

TEST(LinkActionsDeathTest, MissingWithoutTargetIsABrokenAssumption) {
  LinkItem item{.name = "x",
                .link_path = fs::path("/nowhere/x"),
                .target = std::nullopt,
                .state = LinkState::missing};
  // A missing or stale item without a target ends the process with a message naming the broken
  // assumption.
  EXPECT_DEATH((void)apply_link_fix(item), "missing implies a Commons entry");
  item.state = LinkState::stale;
  EXPECT_DEATH((void)apply_link_fix(item), "stale implies a Commons entry");
}

}  // namespace
}  // namespace kelvaro
