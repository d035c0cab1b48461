/*
 * Tests how Commons instructions are planned for each installed agent and how each planned item is
 * applied. Three routes appear: an import line added to a text file, a symlink to the Commons
 * AGENTS.md, and an entry added to a JSON settings list. `plan_instructions` turns the agents from
 * `list_agents` into `InstructionsItem`s whose state says what apply would do.
 * `apply_instructions_item` carries out one item. Most tests follow the same order: plan, check
 * the state and note, apply, check the disk, then plan again to see the settled state.
 */
#include "instructions.hpp"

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

// The exact line planned items carry for the import route. Tests also expect it as the last line
// of a file after apply.
constexpr std::string_view kImportLine = "@~/.agents/AGENTS.md";
// Written into every `Home`'s Commons. Tests read it back after apply to show that no write went
// through a link into the Commons file.
constexpr std::string_view kCommonsText = "# shared instructions\n";

// A home with a Commons AGENTS.md and the given agent folders.
struct Home : TempHome {
  // The Commons file is written before any agent folder. Without it the plan is empty (see
  // NoCommonsFileGivesNoItems). Agent folders are created empty so that each agent counts as
  // installed.
  explicit Home(std::initializer_list<std::string_view> agent_dirs) {
    write(".agents/AGENTS.md", kCommonsText);
    for (std::string_view dir : agent_dirs) {
      make_dir(dir);
    }
  }

  // Reads the disk on every call, so calling it after an apply shows the new state. With the
  // default Config, claude takes the import route, codex and roo the link, and opencode and gemini
  // the settings list, as the tests below show.
  std::vector<InstructionsItem> plan(const Config& config = {}) const {
    return plan_instructions(ctx(), list_agents(home(), config), commons() / "AGENTS.md");
  }

  // The single item of `agent`; fails the test when there is not exactly one.
  InstructionsItem only_item(std::string_view agent, const Config& config = {}) const {
    // Collects every match rather than stopping at the first, so a duplicate item for one agent
    // shows up as a failure.
    std::vector<InstructionsItem> found;
    for (auto& item : plan(config)) {
      if (item.agent == agent) {
        found.push_back(item);
      }
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The caller carries on with whatever is returned.
    EXPECT_EQ(found.size(), 1u) << agent;
    // With no match a default item is returned, so the caller's own checks fail instead of the
    // code reading an empty vector.
    return found.empty() ? InstructionsItem{} : found.front();
  }
};

// A Config that overrides only `agent`'s class, e.g. `choose("claude",
// InstructionsClass::symlink)` to send claude down the link route.
Config choose(std::string_view agent, InstructionsClass cls) {
  Config config;
  config.instructions[std::string(agent)] = cls;
  return config;
}

// `symlink_status` does not follow the link, so this tests the path itself. With the error_code
// overload, a missing path gives false instead of throwing.
bool is_link_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Both a missing Commons AGENTS.md and a folder at its place must give an empty plan, even with
// agent folders present.
TEST(InstructionsPlan, NoCommonsFileGivesNoItems) {
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "folder" : "absent");
    // A bare TempHome, so no Commons file is written, unlike in `Home`.
    TempHome home;
    home.make_dir(".claude");
    home.make_dir(".codex");
    if (as_folder) {
      home.make_dir(".agents/AGENTS.md");
    }

    EXPECT_TRUE(
        plan_instructions(home.ctx(), list_agents(home.home(), {}), home.commons() / "AGENTS.md")
            .empty());
  }
}

// Two agents whose folders are one folder name one link: it is planned under the first of
// them, the later one's is in order, and no agent removes it as another route's leftover.
TEST(InstructionsPlan, ALinkTwoAgentsReadThroughOneFolderIsOneItem) {
  // Every link item shares the same relative target, so only the agent, path and state differ
  // between them.
  auto link_item = [](std::string agent, std::string path, InstructionsState state) {
    InstructionsItem item;
    item.agent = std::move(agent);
    item.path = path_from_utf8(path);
    item.target = fs::path("../.agents/AGENTS.md");
    item.state = state;
    return item;
  };
  // A leftover of another route, given the same spot as codex's link. Because codex already owns
  // that spot, the leftover must be dropped rather than planned for removal.
  InstructionsItem leftover;
  leftover.agent = "opencode";
  leftover.path = "h/.config/opencode/AGENTS.md";
  leftover.state = InstructionsState::legacy;
  InstructionsItem replaced =
      link_item("omp", "h/.omp/agent/AGENTS.md", InstructionsState::replace);
  // A detail is set here so the test can show that settling replaces the whole item, detail
  // included, with a plain linked one.
  replaced.detail = "made from its folder's name";
  const std::vector<InstructionsItem> items = {
      link_item("codex", "h/.codex/AGENTS.md", InstructionsState::missing),
      leftover,
      link_item("pi", "h/.pi/agent/AGENTS.md", InstructionsState::missing),
      replaced,
      link_item("windsurf", "h/w/global_rules.md", InstructionsState::missing),
      link_item("roo", "h/.roo/rules/AGENTS.md", InstructionsState::conflict),
  };
  // Both spots share one folder identity but differ in name, so windsurf's global_rules.md is a
  // separate link from the AGENTS.md that the first four items share.
  const LinkSpot shared{.folder = FileIdentity{.device = 1, .file = 2}, .name = "AGENTS.md"};
  const LinkSpot rules{.folder = FileIdentity{.device = 1, .file = 2}, .name = "global_rules.md"};
  // Matched to `items` by index. roo's nullopt means it has no spot and is passed through
  // untouched.
  const std::vector<std::optional<LinkSpot>> spots = {shared, shared, shared,
                                                      shared, rules,  std::nullopt};

  // codex comes first at the shared spot and keeps its missing state. The later pi (missing) and
  // omp (replace) become linked, since codex's link will serve them. opencode's leftover is
  // removed from the list.
  const std::vector<InstructionsItem> settled = settle_shared_links(items, spots);

  InstructionsItem pi = link_item("pi", "h/.pi/agent/AGENTS.md", InstructionsState::linked);
  InstructionsItem omp = link_item("omp", "h/.omp/agent/AGENTS.md", InstructionsState::linked);
  // Five of the six items remain: codex unchanged, pi and omp linked, and windsurf and roo as
  // given.
  const std::vector<InstructionsItem> expected = {items[0], pi, omp, items[4], items[5]};
  EXPECT_EQ(settled, expected);
}

TEST(InstructionsPlan, AgentsWithoutRouteOrNotInstalledGetNoItem) {
  // .cursor and .openclaw have folders but no route, and agents without a folder are not
  // installed. Only claude gets an item.
  Home home({".cursor", ".openclaw", ".claude"});

  auto items = home.plan();

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].agent, "claude");
}

// Claude's default is the import route. The file does not exist yet, so the item asks to create it
// holding just the line.
TEST(InstructionsImportLine, AddedToMissingFileThenFoundAgain) {
  Home home({".claude"});

  InstructionsItem item = home.only_item("claude");
  EXPECT_EQ(item.state, InstructionsState::import);
  EXPECT_EQ(item.path, home.path(".claude/CLAUDE.md"));
  EXPECT_EQ(item.import_line, std::string(kImportLine));
  // An import item has no link target. Only the link route fills `target`.
  EXPECT_FALSE(item.target);
  EXPECT_EQ(note_of(item), "the import line will be added");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  // A missing file is created with the import line and one LF, nothing else.
  EXPECT_EQ(home.read(".claude/CLAUDE.md"), "@~/.agents/AGENTS.md\n");
  InstructionsItem again = home.only_item("claude");
  // After apply the same plan reports `imported`, so a second sync would change nothing.
  EXPECT_EQ(again.state, InstructionsState::imported);
  EXPECT_EQ(note_of(again), "imports the Commons instructions");
}

TEST(InstructionsImportLine, AppendKeepsTextAndAddsMissingLineBreak) {
  // Three starting texts: one with no final line break, one with it, and one with CRLF line ends.
  for (std::string_view before : {"# mine", "# mine\n", "line one\r\nline two\r\n"}) {
    SCOPED_TRACE(before);
    Home home({".claude"});
    home.write(".claude/CLAUDE.md", before);

    ASSERT_TRUE(apply_instructions_item(home.ctx(), home.only_item("claude")));

    std::string expected(before);
    // A line break is added only when the text lacks one. The CRLF case already ends in '\n', so
    // it gets none, and the appended line ends with a plain LF.
    if (expected.back() != '\n') {
      expected += '\n';
    }
    EXPECT_EQ(home.read(".claude/CLAUDE.md"), expected + "@~/.agents/AGENTS.md\n");
  }
}

// The item is built by hand and skips the plan, so apply alone has to create both missing folders
// under `deep/er`.
TEST(InstructionsImportLine, MissingFolderIsCreated) {
  TempHome home;
  InstructionsItem item;
  item.agent = "claude";
  item.path = home.path("deep/er/CLAUDE.md");
  item.import_line = std::string(kImportLine);
  item.state = InstructionsState::import;

  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_EQ(home.read("deep/er/CLAUDE.md"), "@~/.agents/AGENTS.md\n");
}

TEST(InstructionsImportLine, WhichLinesCountAsTheImport) {
  struct Case {
    std::string text;
    InstructionsState state;
  };
  // The line counts when it stands alone on its line, with white space around it or between `@`
  // and the path. It does not count with a suffix, with text before it, without `@`, or in an
  // empty file.
  const std::vector<Case> cases = {
      {"  @~/.agents/AGENTS.md  \n", InstructionsState::imported},
      {"@ ~/.agents/AGENTS.md\n", InstructionsState::imported},
      {"# notes\n\t@~/.agents/AGENTS.md\r\nmore\n", InstructionsState::imported},
      {"\xC2\xA0@~/.agents/AGENTS.md\xE3\x80\x80", InstructionsState::imported},
      {"@~/.agents/AGENTS.md.bak\n", InstructionsState::import},
      {"see @~/.agents/AGENTS.md\n", InstructionsState::import},
      {"~/.agents/AGENTS.md\n", InstructionsState::import},
      {"", InstructionsState::import},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Home home({".claude"});
    home.write(".claude/CLAUDE.md", c.text);

    EXPECT_EQ(home.only_item("claude").state, c.state);
  }
  // The same file written out absolutely is another text and is not recognised.
  Home home({".claude"});
  // The Commons path spelled out absolutely is the same file, but matching is by text, so the plan
  // still asks for the import line.
  home.write(".claude/CLAUDE.md", "@" + (home.commons() / "AGENTS.md").string() + "\n");
  EXPECT_EQ(home.only_item("claude").state, InstructionsState::import);
}

// Planning does not reject bytes that are not UTF-8 and still says `import`. Only apply refuses,
// and it writes nothing.
TEST(InstructionsImportLine, InvalidUtf8FileIsNeverTruncated) {
  Home home({".claude"});
  const std::string bytes = "# notes \xFF\xFE kept\nno final break";
  home.write(".claude/CLAUDE.md", bytes);

  InstructionsItem item = home.only_item("claude");
  ASSERT_EQ(item.state, InstructionsState::import);
  auto applied = apply_instructions_item(home.ctx(), item);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "not valid UTF-8 text — left untouched");
  EXPECT_EQ(home.read(".claude/CLAUDE.md"), bytes);
}

// A link pointing outside the Commons belongs to the user. Apply appends through it to the file it
// points to and leaves the link itself in place.
TEST(InstructionsImportLine, ImportFollowsForeignLinkToTheUsersFile) {
  KELVARO_REQUIRE_LINKS();
  Home home({".claude"});
  home.write("dotfiles/CLAUDE.md", "# mine\n");
  home.make_link(".claude/CLAUDE.md", "../dotfiles/CLAUDE.md");

  InstructionsItem item = home.only_item("claude");
  ASSERT_EQ(item.state, InstructionsState::import);
  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_TRUE(is_link_at(home.path(".claude/CLAUDE.md")));
  EXPECT_EQ(home.read("dotfiles/CLAUDE.md"), "# mine\n@~/.agents/AGENTS.md\n");
}

// A link to the Commons file cannot take the import line without writing into the Commons. The
// item becomes `replace`: the link is swapped for a real file holding only the line.
TEST(InstructionsImportLine, LinkToCommonsFileBecomesImportFile) {
  KELVARO_REQUIRE_LINKS();
  Home home({".claude"});
  home.make_link(".claude/CLAUDE.md", "../.agents/AGENTS.md");

  auto items = home.plan();
  ASSERT_EQ(items.size(), 1u);  // the symlink route's leftover on the same file is dropped
  EXPECT_EQ(items[0].state, InstructionsState::replace);
  EXPECT_FALSE(items[0].target);
  EXPECT_EQ(note_of(items[0]),
            "is a link to the Commons — will be replaced by a file holding the import line");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), items[0]));

  EXPECT_FALSE(is_link_at(home.path(".claude/CLAUDE.md")));
  EXPECT_EQ(home.read(".claude/CLAUDE.md"), "@~/.agents/AGENTS.md\n");
  // The Commons text is unchanged, which proves the write did not go through the old link.
  EXPECT_EQ(home.read(".agents/AGENTS.md"), kCommonsText);
  EXPECT_EQ(home.only_item("claude").state, InstructionsState::imported);
}

TEST(InstructionsImportLine, CommonsFileReachedThroughAChainOrAHardLinkIsNeverWritten) {
  KELVARO_REQUIRE_LINKS();
  Home chained({".claude"});
  chained.make_link("dotfiles/CLAUDE.md", "../.agents/AGENTS.md");
  chained.make_link(".claude/CLAUDE.md", "../dotfiles/CLAUDE.md");
  Home hard({".claude"});
  // A hard link involves no symlink at all. The plan still has to see that this is the Commons
  // file and plan a replacement instead of an append.
  fs::create_hard_link(hard.path(".agents/AGENTS.md"), hard.path(".claude/CLAUDE.md"));

  for (const Home* home : {&chained, &hard}) {
    InstructionsItem item = home->only_item("claude");
    EXPECT_EQ(item.state, InstructionsState::replace);

    ASSERT_TRUE(apply_instructions_item(home->ctx(), item));

    // For both the chain and the hard link, the Commons keeps its text and the claude path ends up
    // as its own file.
    EXPECT_EQ(home->read(".agents/AGENTS.md"), kCommonsText);
    EXPECT_EQ(home->read(".claude/CLAUDE.md"), "@~/.agents/AGENTS.md\n");
  }
}

// A link into the Commons folder, but not to AGENTS.md, gives a conflict: appending would edit
// another Commons file, and replacing it is left to the user.
TEST(InstructionsImportLine, LinkToOtherCommonsFileIsConflict) {
  KELVARO_REQUIRE_LINKS();
  Home home({".claude"});
  home.write(".agents/notes.md", "x");
  home.make_link(".claude/CLAUDE.md", "../.agents/notes.md");

  InstructionsItem item = home.only_item("claude");

  EXPECT_EQ(item.state, InstructionsState::conflict);
  EXPECT_EQ(note_of(item),
            home.path(".claude/CLAUDE.md").string() +
                " is a symlink into the Commons, so an import line would land in the Commons — "
                "replace the link with your own file");
}

TEST(InstructionsSymlink, LinkInAFolderReachedThroughALinkStartsWhereItLives) {
  KELVARO_REQUIRE_LINKS();
  Home home({"dotfiles/codex/.codex"});
  // .codex is itself a link into dotfiles, so the agent's AGENTS.md really lives three levels
  // below home.
  home.make_link(".codex", "dotfiles/codex/.codex", true);

  InstructionsItem item = home.only_item("codex");
  EXPECT_EQ(item.state, InstructionsState::missing);
  // The target is counted from where the folder really is. From dotfiles/codex/.codex, three `..`
  // steps reach home, then .agents/AGENTS.md.
  EXPECT_EQ(item.target, fs::path("../../../.agents/AGENTS.md"));
  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_EQ(home.read(".codex/AGENTS.md"), kCommonsText);
  EXPECT_EQ(home.only_item("codex").state, InstructionsState::linked);

  // A link made from the folder's name, as before, points nowhere and is replaced.
  ASSERT_TRUE(remove_file(home.path(".codex/AGENTS.md")));
  home.make_link(".codex/AGENTS.md", "../.agents/AGENTS.md");
  InstructionsItem old = home.only_item("codex");
  EXPECT_EQ(old.state, InstructionsState::replace);
  ASSERT_TRUE(apply_instructions_item(home.ctx(), old));
  EXPECT_EQ(home.read(".codex/AGENTS.md"), kCommonsText);
}

TEST(InstructionsSymlink, MissingLinkIsMadeThenLinked) {
  KELVARO_REQUIRE_LINKS();
  Home home({".claude"});
  // Claude is moved to the link route, so the item is about a link at CLAUDE.md instead of an
  // import line.
  const Config config = choose("claude", InstructionsClass::symlink);

  InstructionsItem item = home.only_item("claude", config);
  EXPECT_EQ(item.state, InstructionsState::missing);
  EXPECT_EQ(item.target, fs::path("../.agents/AGENTS.md"));
  // A link item carries no import line. Only one of `target` and `import_line` is set per route.
  EXPECT_FALSE(item.import_line);
  EXPECT_EQ(note_of(item), "will be linked to the Commons");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_EQ(fs::read_symlink(home.path(".claude/CLAUDE.md")), fs::path("../.agents/AGENTS.md"));
  InstructionsItem again = home.only_item("claude", config);
  EXPECT_EQ(again.state, InstructionsState::linked);
  EXPECT_EQ(again.target, fs::path("../.agents/AGENTS.md"));
  // A settled link has an empty note, unlike `imported`, which still says how the Commons is
  // reached.
  EXPECT_EQ(note_of(again), "");
}

TEST(InstructionsSymlink, AbsoluteLinkCountsAsLinkedAndOtherLinksAreForeign) {
  KELVARO_REQUIRE_LINKS();
  Home home({".codex"});
  home.write("elsewhere/AGENTS.md", "x");
  struct Case {
    fs::path target;
    InstructionsState state;
  };
  // An absolute link to the Commons file and a relative one with `./` and `x/..` steps both count
  // as linked. A link elsewhere, or to the Commons folder itself, is foreign.
  const std::vector<Case> cases = {
      {home.commons() / "AGENTS.md", InstructionsState::linked},
      {"../.agents/./x/../AGENTS.md", InstructionsState::linked},
      {"../elsewhere/AGENTS.md", InstructionsState::foreign},
      {"../.agents", InstructionsState::foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Removes the previous case's link; `fs::remove` on a symlink removes the link, not what it
    // points to.
    fs::remove(home.path(".codex/AGENTS.md"));
    home.make_link(".codex/AGENTS.md", c.target);

    InstructionsItem item = home.only_item("codex");

    EXPECT_EQ(item.state, c.state);
    // `target` is always the planned relative target, whatever the existing link says.
    EXPECT_EQ(item.target, fs::path("../.agents/AGENTS.md"));
  }
  // After the loop the last link, to the Commons folder, is still in place, so this is the foreign
  // note.
  EXPECT_EQ(note_of(home.only_item("codex")), "points outside the Commons — left alone");
}

TEST(InstructionsSymlink, ClaudeFileHoldingOnlyTheImportLineBecomesLink) {
  KELVARO_REQUIRE_LINKS();
  Home home({".claude"});
  // Blank lines and both spellings of the import line, repeated. Nothing else is in the file, so
  // it counts as holding only the import line and may be replaced by a link.
  home.write(".claude/CLAUDE.md", "\n   \n  @ ~/.agents/AGENTS.md \n\n@~/.agents/AGENTS.md\n");
  const Config config = choose("claude", InstructionsClass::symlink);

  InstructionsItem item = home.only_item("claude", config);
  EXPECT_EQ(item.state, InstructionsState::replace);
  EXPECT_EQ(note_of(item),
            "holds only the import line — will be replaced by a link to the Commons");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_EQ(fs::read_symlink(home.path(".claude/CLAUDE.md")), fs::path("../.agents/AGENTS.md"));
  EXPECT_EQ(home.only_item("claude", config).state, InstructionsState::linked);
}

TEST(InstructionsSymlink, RealFilesInTheWayAreConflicts) {
  struct Case {
    std::string agent_dir, agent, file, text, note;
  };
  const std::string real_file_advice =
      " is a real file: move its text into the Commons AGENTS.md and sync again, or set "
      "instructions.claude = \"import\" in kelvaro.toml to keep it";
  // On the link route for claude, any other text is a real file, even blank lines. A claude-mem
  // marker or mention changes the wording. For codex even the import line is a plain file, since
  // only claude's file has the import form.
  const std::vector<Case> cases = {
      {".claude", "claude", ".claude/CLAUDE.md", "# my own notes\n@~/.agents/AGENTS.md\n",
       "{}" + real_file_advice},
      {".claude", "claude", ".claude/CLAUDE.md", "\n\n", "{}" + real_file_advice},
      {".claude", "claude", ".claude/CLAUDE.md", "<claude-mem-context>\n",
       "{} is owned by claude-mem — move or merge it, then sync again"},
      {".codex", "codex", ".codex/AGENTS.md", "memories kept by claude-mem\n",
       "{} is owned by claude-mem — move or merge it, then sync again"},
      {".codex", "codex", ".codex/AGENTS.md", "# plain\n",
       "{} is owned by something else — move or merge it, then sync again"},
      {".codex", "codex", ".codex/AGENTS.md", "@~/.agents/AGENTS.md\n",
       "{} is owned by something else — move or merge it, then sync again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + ": " + c.text);
    Home home({c.agent_dir});
    home.write(c.file, c.text);

    InstructionsItem item = home.only_item(c.agent, choose(c.agent, InstructionsClass::symlink));

    EXPECT_EQ(item.state, InstructionsState::conflict);
    std::string note = c.note;
    // Fills the `{}` placeholder with the absolute path of the file, as the note shows it.
    note.replace(note.find("{}"), 2, home.path(c.file).string());
    EXPECT_EQ(note_of(item), note);
    // Planning alone never writes, so every conflicting file keeps its text.
    EXPECT_EQ(home.read(c.file), c.text);
  }
}

TEST(InstructionsSymlink, RulesFolderLinkIsMadeWithItsFolder) {
  KELVARO_REQUIRE_LINKS();
  Home home({".roo"});

  InstructionsItem item = home.only_item("roo");
  ASSERT_EQ(item.state, InstructionsState::missing);
  // roo's link goes into a rules subfolder, so its target climbs two levels to home.
  EXPECT_EQ(item.path, home.path(".roo/rules/AGENTS.md"));
  EXPECT_EQ(item.target, fs::path("../../.agents/AGENTS.md"));

  // The rules folder does not exist yet. Apply creates it before making the link.
  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  EXPECT_EQ(home.read(".roo/rules/AGENTS.md"), kCommonsText);
  EXPECT_EQ(home.only_item("roo").state, InstructionsState::linked);
}

TEST(InstructionsSymlink, FailedLinkLeavesTheWayBlocked) {
  Home home({".roo"});
  // A regular file sits where the rules folder should be. Planning still says `missing`, and only
  // apply finds the way blocked.
  home.write(".roo/rules", "a file where the rules folder belongs");

  InstructionsItem item = home.only_item("roo");
  ASSERT_EQ(item.state, InstructionsState::missing);
  auto applied = apply_instructions_item(home.ctx(), item);

  ASSERT_FALSE(applied);
  EXPECT_FALSE(applied.error().text.empty());
  // A failed apply leaves the blocking file as it was.
  EXPECT_EQ(home.read(".roo/rules"), "a file where the rules folder belongs");
}

TEST(InstructionsInclude, OpencodeListIsCreated) {
  Home home({".config/opencode"});

  InstructionsItem item = home.only_item("opencode");
  ASSERT_EQ(item.state, InstructionsState::import);
  fs::path settings = home.path(".config/opencode/opencode.json");
  EXPECT_EQ(item.path, settings);
  ASSERT_TRUE(item.include);
  // opencode's entry is written from home with `~`. gemini's below is relative to its settings
  // folder.
  EXPECT_EQ(item.include->entry, "~/.agents/AGENTS.md");
  EXPECT_EQ(item.include->key, "instructions");
  EXPECT_FALSE(item.include->companion);
  EXPECT_EQ(note_of(item), "the entry will be added to " + settings.string());

  ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

  // A new settings file is printed with two-space indents and no final line break.
  EXPECT_EQ(home.read(settings), "{\n  \"instructions\": [\n    \"~/.agents/AGENTS.md\"\n  ]\n}");
  InstructionsItem again = home.only_item("opencode");
  EXPECT_EQ(again.state, InstructionsState::imported);
  EXPECT_EQ(note_of(again), "included via " + settings.string());
}

TEST(InstructionsInclude, GeminiListKeepsItsCompanionFirst) {
  struct Case {
    std::string before, after;
  };
  // With no file, with the key as a string, or with an empty list, GEMINI.md is put first and the
  // Commons after it. A list that lacks the companion only gets the entry appended, and its
  // non-string 7 is kept.
  const std::vector<Case> cases = {
      {"", R"({
  "context": {
    "fileName": [
      "GEMINI.md",
      "../.agents/AGENTS.md"
    ]
  }
})"},
      {R"({"context": {"fileName": "GEMINI.md"}})", R"({
  "context": {
    "fileName": [
      "GEMINI.md",
      "../.agents/AGENTS.md"
    ]
  }
})"},
      {R"({"context": {"fileName": []}})", R"({
  "context": {
    "fileName": [
      "GEMINI.md",
      "../.agents/AGENTS.md"
    ]
  }
})"},
      {R"({"context": {"fileName": ["NOTES.md", 7]}})", R"({
  "context": {
    "fileName": [
      "NOTES.md",
      7,
      "../.agents/AGENTS.md"
    ]
  }
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Home home({".gemini"});
    if (!c.before.empty()) {
      home.write(".gemini/settings.json", c.before);
    }

    InstructionsItem item = home.only_item("gemini");
    ASSERT_EQ(item.state, InstructionsState::import);
    ASSERT_TRUE(item.include);
    EXPECT_EQ(item.include->entry, "../.agents/AGENTS.md");
    EXPECT_EQ(item.include->companion, "GEMINI.md");
    ASSERT_TRUE(apply_instructions_item(home.ctx(), item));

    EXPECT_EQ(home.read(".gemini/settings.json"), c.after);
    EXPECT_EQ(home.only_item("gemini").state, InstructionsState::imported);
  }
}

// The list is taken out of its parent and put back at the end; the parent's last member
// fills the vacated place. Members elsewhere in the file stay where they were.
TEST(InstructionsInclude, ListMovesToTheEndOfItsParent) {
  Home home({".gemini"});
  home.write(".gemini/settings.json", R"({
  "theme": "dark",
  "context": {"fileName": "GEMINI.md", "a": 1, "b": {"c": true}},
  "hooks": {}
})");

  // Before, context held fileName, a, b. fileName is taken out and b fills its place, giving b, a,
  // and then fileName at the end.
  ASSERT_TRUE(apply_instructions_item(home.ctx(), home.only_item("gemini")));

  EXPECT_EQ(home.read(".gemini/settings.json"), R"({
  "theme": "dark",
  "context": {
    "b": {
      "c": true
    },
    "a": 1,
    "fileName": [
      "GEMINI.md",
      "../.agents/AGENTS.md"
    ]
  },
  "hooks": {}
})");
}

TEST(InstructionsInclude, ShapesInTheWayAreConflictsAndLeftUntouched) {
  KELVARO_REQUIRE_LINKS();
  struct Case {
    std::string text, detail;
  };
  // Each shape that apply could not edit safely gives a conflict naming the file. Invalid JSON
  // reports the line and column where parsing stopped.
  const std::vector<Case> cases = {
      {R"({"context": 3})", "{}: `context` is not an object — left untouched"},
      {R"({"context": {"fileName": 3}})", "{}: `context.fileName` is not a list — left untouched"},
      {R"({"context": {"fileName": ["../.agents/AGENTS.md", "GEMINI.md"]}})",
       "{}: the Commons is first in `context.fileName`, where the agent writes its own memories "
       "— move it after GEMINI.md"},
      {R"({"context": {"fileName": "~/.agents/AGENTS.md"}})",
       "{}: the Commons is first in `context.fileName`, where the agent writes its own memories "
       "— move it after GEMINI.md"},
      {"{\"context\": ", "{} is not valid JSON (line 1, column 13) — left untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Home home({".gemini"});
    fs::path settings = home.write(".gemini/settings.json", c.text);
    // A link to the Commons at GEMINI.md would be a link-route leftover, so the single item shows
    // that leftovers are held back while the main item conflicts.
    home.make_link(".gemini/GEMINI.md", "../.agents/AGENTS.md");

    auto items = home.plan();

    ASSERT_EQ(items.size(), 1u);  // no leftover is reported while the main item is a conflict
    EXPECT_EQ(items[0].state, InstructionsState::conflict);
    std::string detail = c.detail;
    detail.replace(detail.find("{}"), 2, settings.string());
    EXPECT_EQ(note_of(items[0]), detail);
    EXPECT_EQ(home.read(settings), c.text);
  }
}

// Beside `opencode.json`, a twin that opencode reads later decides only by a list of its own
// under the key, comments and trailing commas allowed; one that cannot be read says why.
TEST(InstructionsInclude, TwinReadLaterBlocksTheEntryOnlyWithItsOwnList) {
  struct Case {
    std::string twin;
    InstructionsState state;
    std::string detail;  // "{twin}" and "{json}" stand for the two paths
  };
  const std::string also =
      "{twin} also lists `instructions`, and opencode reads it after {json} — keep one list";
  // A twin's list under the key blocks the entry even when it is a string or an empty list, and
  // comments and trailing commas are allowed. A different key, null, or an empty file blocks
  // nothing. Text that cannot be read gives a conflict with its position.
  const std::vector<Case> cases = {
      {R"({"instructions": ["~/notes/rules.md"]})", InstructionsState::conflict, also},
      {R"({"instructions": "~/notes/rules.md"})", InstructionsState::conflict, also},
      {R"({"instructions": []})", InstructionsState::conflict, also},
      {"{\n  // mine\n  \"instructions\": [\"a.md\",],\n}", InstructionsState::conflict, also},
      {R"({"theme": "dark", "instructions_old": ["a.md"]})", InstructionsState::imported, ""},
      {R"({"instructions": null})", InstructionsState::imported, ""},
      {"", InstructionsState::imported, ""},
      {"{\"instructions\": [\n", InstructionsState::conflict,
       "{twin} is not valid JSON (line 2, column 1) — left untouched"},
      {"[\"a.md\"]", InstructionsState::conflict,
       "{twin} is not valid JSON (line 1, column 1) — left untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.twin);
    Home home({".config/opencode"});
    const fs::path json = home.write(".config/opencode/opencode.json",
                                     R"({"instructions": ["~/.agents/AGENTS.md"]})");
    const fs::path twin = home.write(".config/opencode/opencode.jsonc", c.twin);

    InstructionsItem item = home.only_item("opencode");

    // The item still names opencode.json even when the twin is the cause, and the twin appears
    // only in the detail.
    EXPECT_EQ(item.path, json);
    EXPECT_EQ(item.state, c.state);
    std::string detail = c.detail;
    for (const auto& [mark, path] :
         {std::pair{std::string("{twin}"), twin}, std::pair{std::string("{json}"), json}}) {
      if (auto at = detail.find(mark); at != std::string::npos) {
        detail.replace(at, mark.size(), path.string());
      }
    }
    // Compares `detail` itself, and an absent detail counts as empty, because the settled cases
    // carry none.
    EXPECT_EQ(item.detail.value_or(""), detail);
  }
}

TEST(InstructionsInclude, ApplyNeverRewritesAFileItCannotEdit) {
  struct Case {
    std::string text, error;
  };
  // Apply refuses an unclosed list and a text with extra bytes before its brace, both as invalid
  // JSON. It also refuses a key holding an object, quoting the value compactly. Each file stays
  // byte for byte as it was.
  const std::vector<Case> cases = {
      {"{ \"instructions\": [1 }", "{} is not valid JSON (line 1, column 22) — left untouched"},
      {"\xEF\xBB\xBF{}", "{} is not valid JSON (line 1, column 1) — left untouched"},
      {R"({"instructions": {"a": 1}})", "`instructions` is not a list ({\"a\":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Home home({".config/opencode"});
    fs::path settings = home.write(".config/opencode/opencode.json", c.text);
    InstructionsItem item;
    item.agent = "opencode";
    item.path = settings;
    // Built by hand so apply meets these texts without the plan turning them into conflicts first.
    item.include =
        IncludeEntry{.entry = "~/.agents/AGENTS.md", .key = "instructions", .companion = {}};
    item.state = InstructionsState::import;

    auto applied = apply_instructions_item(home.ctx(), item);

    ASSERT_FALSE(applied);
    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos) {
      error.replace(at, 2, settings.string());
    }
    EXPECT_EQ(applied.error().text, error);
    EXPECT_EQ(home.read(settings), c.text);
  }
}

// `context` is a list here, so the dotted key cannot be followed into it. Apply says so and writes
// nothing.
TEST(InstructionsInclude, UnreachableKeyIsRefused) {
  Home home({".gemini"});
  fs::path settings = home.write(".gemini/settings.json", R"({"context": [1]})");
  InstructionsItem item;
  item.agent = "gemini";
  item.path = settings;
  item.include = IncludeEntry{
      .entry = "../.agents/AGENTS.md", .key = "context.fileName", .companion = "GEMINI.md"};
  item.state = InstructionsState::import;

  auto applied = apply_instructions_item(home.ctx(), item);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "`context.fileName` is not reachable");
  EXPECT_EQ(home.read(settings), R"({"context": [1]})");
}

TEST(InstructionsLegacy, OldSymlinkIsRemovedAfterMovingToTheList) {
  KELVARO_REQUIRE_LINKS();
  Home home({".config/opencode"});
  // A Commons link left from the link route while the list route is in use, which opencode takes
  // by default.
  home.make_link(".config/opencode/AGENTS.md", "../../.agents/AGENTS.md");
  home.write(".config/opencode/opencode.json", R"({"instructions": ["~/.agents/AGENTS.md"]})");

  auto items = home.plan();
  // The main item is already imported, and the old link is reported as a second, legacy item.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].state, InstructionsState::imported);
  const InstructionsItem& leftover = items[1];
  EXPECT_EQ(leftover.state, InstructionsState::legacy);
  EXPECT_EQ(leftover.path, home.path(".config/opencode/AGENTS.md"));
  EXPECT_FALSE(leftover.target);
  EXPECT_EQ(note_of(leftover),
            leftover.path.string() +
                " is a symlink into the Commons from a route opencode does not take — will be "
                "removed");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), leftover));

  // `symlink_status` is used so that even a dangling link left behind would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover.path)));
  EXPECT_EQ(home.read(".agents/AGENTS.md"), kCommonsText);
  // Once the leftover is gone, only the main item is planned.
  EXPECT_EQ(home.plan().size(), 1u);
}

TEST(InstructionsLegacy, OldListEntryIsRemovedAfterMovingToTheLink) {
  Home home({".config/opencode"});
  fs::path settings = home.write(".config/opencode/opencode.json",
                                 R"({"$schema": "x", "instructions": ["~/.agents/AGENTS.md", )"
                                 R"("mine.md"], "model": "m"})");
  // opencode is moved to the link route, so its existing list entry becomes the leftover.
  const Config config = choose("opencode", InstructionsClass::symlink);

  auto items = home.plan(config);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].state, InstructionsState::missing);
  const InstructionsItem& leftover = items[1];
  EXPECT_EQ(leftover.state, InstructionsState::legacy);
  EXPECT_EQ(leftover.path, settings);
  EXPECT_EQ(note_of(leftover), "the entry in " + settings.string() +
                                   " is from a route opencode does not take — will be removed");

  ASSERT_TRUE(apply_instructions_item(home.ctx(), leftover));

  // Only the Commons entry goes. The user's `mine.md` and the order of the other keys stay.
  EXPECT_EQ(home.read(settings), R"({
  "$schema": "x",
  "instructions": [
    "mine.md"
  ],
  "model": "m"
})");
}

TEST(InstructionsLegacy, LinksOutsideTheCommonsAreNoLeftovers) {
  KELVARO_REQUIRE_LINKS();
  Home home({".config/opencode"});
  home.write("mine.md", "x");
  // This link points outside the Commons, so it is no leftover. The plan offers only the list
  // entry.
  home.make_link(".config/opencode/AGENTS.md", "../../mine.md");

  auto items = home.plan();

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].state, InstructionsState::import);
}

TEST(InstructionsRemoveEntry, DropsOnlyTheCommonsEntries) {
  struct Case {
    std::string before;
    bool changed;
    std::string after;
  };
  // Each spelling of the Commons entry is removed. When only the companion or nothing remains, the
  // key is dropped but its siblings keep their places. A string value equal to the entry goes too.
  // Text without the entry reports no change.
  const std::vector<Case> cases = {
      {R"({"context": {"fileName": ["GEMINI.md", "../.agents/AGENTS.md"]}, "x": 1})", true,
       "{\n  \"context\": {},\n  \"x\": 1\n}"},
      {R"({"context": {"fileName": ["a.md", "~/.agents/AGENTS.md", "b.md"], "y": 2}})", true,
       "{\n  \"context\": {\n    \"fileName\": [\n      \"a.md\",\n      \"b.md\"\n    ],\n"
       "    \"y\": 2\n  }\n}"},
      {R"({"context": {"a": 0, "fileName": ["../.agents/AGENTS.md"], "z": 1}})", true,
       "{\n  \"context\": {\n    \"a\": 0,\n    \"z\": 1\n  }\n}"},
      {R"({"context": {"fileName": ["GEMINI.md", 5, "../.agents/AGENTS.md"]}})", true,
       "{\n  \"context\": {\n    \"fileName\": [\n      \"GEMINI.md\",\n      5\n    ]\n  }\n}"},
      {R"({"context": {"fileName": "../.agents/AGENTS.md"}, "x": 1})", true,
       "{\n  \"context\": {},\n  \"x\": 1\n}"},
      {R"({"context": {"fileName": "GEMINI.md"}})", false, ""},
      {R"({"context": {"fileName": ["GEMINI.md"]}})", false, ""},
      {R"({"context": 1})", false, ""},
      {R"({})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Home home({".gemini"});
    fs::path settings = home.write(".gemini/settings.json", c.before);

    auto changed =
        remove_include_entry(home.ctx(), settings, "context.fileName", std::string("GEMINI.md"));

    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, c.changed);
    // An unchanged file is compared with its original text, so a no-change call rewrites nothing,
    // not even the layout.
    EXPECT_EQ(home.read(settings), c.changed ? c.after : c.before);
  }
}

TEST(InstructionsRemoveEntry, MissingFileIsNoChangeAndMalformedFileIsAnError) {
  Home home({".gemini"});
  fs::path settings = home.path(".gemini/settings.json");

  // A missing file is no change and no error, and the file is not created.
  auto missing = remove_include_entry(home.ctx(), settings, "context.fileName", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(settings));

  home.write(".gemini/settings.json", "{,}");
  auto malformed = remove_include_entry(home.ctx(), settings, "context.fileName", std::nullopt);
  ASSERT_FALSE(malformed);
  // Malformed text is an error naming the file and position, and the file is left as written.
  EXPECT_EQ(malformed.error(),
            settings.string() + " is not valid JSON (line 1, column 2) — left untouched");
  EXPECT_EQ(home.read(settings), "{,}");
}

TEST(InstructionsPaths, ImportTextAndSettingEntries) {
  TempHome home;
  // With no KELVARO_HOME the Commons file is shown under `~`.
  EXPECT_EQ(display_home_path(home.ctx()), "~/.agents/AGENTS.md");
  home.set_env("KELVARO_HOME", (home.root() / "shared").string());
  // A Commons outside home is shown as its full normalized path. One inside home is normalized
  // first, so `a/../b` shows as `~/b`.
  EXPECT_EQ(display_home_path(home.ctx()),
            display(normalize_path(home.root() / "shared/AGENTS.md")));
  home.set_env("KELVARO_HOME", (home.home() / "a/../b").string());
  EXPECT_EQ(display_home_path(home.ctx()), "~/b/AGENTS.md");

  struct Case {
    std::string entry;
    fs::path expected;
  };
  const fs::path dir = "/h/.gemini";
  // `~/` expands to the given home. Relative entries are resolved against the settings folder and
  // normalized, as are absolute ones. `~user` is not expanded and stays a relative name.
  const std::vector<Case> cases = {
      {"~/.agents/AGENTS.md", "/h/.agents/AGENTS.md"},
      {"../.agents/./AGENTS.md", "/h/.agents/AGENTS.md"},
      {"GEMINI.md", "/h/.gemini/GEMINI.md"},
      {"/etc/../x.md", "/x.md"},
      {"~user/x.md", "/h/.gemini/~user/x.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(resolve_setting_path(c.entry, dir, "/h"), c.expected);
  }
}

}  // namespace
}  // namespace kelvaro
