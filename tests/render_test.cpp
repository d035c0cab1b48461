/*
 * Tests how Commons command files, Markdown with optional front matter, become agent command
 * files, and how the program decides what to do with each file it finds. `parse_command_text`,
 * `is_generated`, `render_toml_command` and `render_command` are checked on literal texts. The
 * `RenderPlan` tests build a `RenderHome`, lay out files under `.gemini/commands`, and read the
 * state `plan_renders` gives each item: missing, managed, drifted, foreign or orphaned.
 * `apply_render_item` then carries out one item. It yields true when it changed the disk and false
 * when it left a foreign file alone, or gives an error text when a step fails.
 */
#include "render.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsutil.hpp"
#include "support.hpp"
#include "toml.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Copied into a `std::string` so that the expected texts below can be built with `+`.
const std::string marker(generated_marker);

// The generated file for a command with description "Review the diff" and body
// "Check the changes.".
const std::string review_toml = marker +
                                "\n"
                                "description = \"Review the diff\"\n"
                                "prompt = \"Check the changes.\"\n";

// The Commons source that renders to `review_toml`: the front-matter description and the body
// become the two TOML keys, and the body's final line end is dropped.
const std::string review_md =
    "---\n"
    "description: \"Review the diff\"\n"
    "---\n"
    "Check the changes.\n";

// A home with gemini installed and one Commons command, `review`.
struct RenderHome : TempHome {
  // Each `RenderHome` starts from its own fresh `TempHome`, so the tests share no files.
  RenderHome() {
    // The `.gemini` folder is what makes `list_agents` count gemini as installed; without it
    // nothing is rendered (see `NoRenderingAgentReadsNothing`).
    make_dir(".gemini");
    // Relative to `home()`, so the command lands in `commons()/commands`.
    write(".agents/commands/review.md", review_md);
  }

  // For example `generated("review.toml")` is `home()/.gemini/commands/review.toml`, the file
  // planned for the Commons command `review`.
  fs::path generated(const std::string& file) const { return path(".gemini/commands/" + file); }

  // Plans again from the disk on each call, so a test can change files between two plans. A
  // `Config` that disables gemini leaves nothing to render.
  RenderPlan plan(const Config& config = {}) const {
    return plan_renders(ctx(), list_agents(home(), config), commons());
  }
};

// Reads the string value of one top-level key. A missing key, or an entry that is not a value
// line, records a non-fatal failure and returns "". The caller's comparison then fails too, but
// the other cases still run.
std::string string_at(const toml::Document& doc, std::string_view key) {
  const toml::Entry* entry = toml::find(doc.root, key);
  if (entry == nullptr || toml::as_line(*entry) == nullptr) {
    ADD_FAILURE() << "no value line " << key;
    return {};
  }
  const toml::Line& line = *toml::as_line(*entry);
  // Checks the kind before the text, so a number or boolean with matching text cannot pass.
  EXPECT_EQ(line.value.kind, toml::Kind::string);
  return line.value.str;
}

// Covers the edges of front-matter parsing. Line ends are turned to LF only when a front matter
// was found. Trailing white space is trimmed, Unicode spaces included, but leading white space of
// plain text is kept. Only empty lines after the closing fence go. A byte-order mark before the
// first fence makes the whole text prompt.
TEST(RenderFrontMatter, Variants) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> description;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"double quotes", "---\ndescription: \"Review the diff\"\n---\nCheck the changes.\n",
       "Review the diff", "Check the changes."},
      {"no front matter keeps the whole text", "Just do it.\n\n  \n", std::nullopt, "Just do it."},
      {"CRLF front matter gives LF body", "---\r\ndescription: d\r\n---\r\na\r\nb\r\n", "d",
       "a\nb"},
      {"CRLF without front matter keeps CRLF inside", "a\r\nb\r\n", std::nullopt, "a\r\nb"},
      {"first description wins", "---\ndescription: one\ndescription: two\n---\nx", "one", "x"},
      {"keys are case-sensitive", "---\nDescription: x\n---\nbody", std::nullopt, "body"},
      {"line without colon is skipped", "---\ndescription\nname: n\n---\nbody", std::nullopt,
       "body"},
      {"unclosed front matter is all prompt", "---\ndescription: d\nbody\n", std::nullopt,
       "---\ndescription: d\nbody"},
      {"empty value is an empty description", "---\ndescription:\n---\nbody", "", "body"},
      {"apostrophe inside double quotes stays", "---\ndescription: \"it's fine\"\n---\nb",
       "it's fine", "b"},
      {"mixed quotes both go", "---\ndescription: 'mixed\"\n---\nb", "mixed", "b"},
      {"value split at the first colon only", "---\n description : a: b \n---\nb", "a: b", "b"},
      {"fences may carry blanks", "  ---  \ndescription: d\n\t---\nb", "d", "b"},
      {"empty lines after the fence go, blanks stay", "---\n---\n\n\n   \n  body\n", std::nullopt,
       "   \n  body"},
      {"front matter with no body", "---\ndescription: d\n---\n", "d", ""},
      {"trailing Unicode white space goes", "body\xE3\x80\x80\xC2\xA0\n", std::nullopt, "body"},
      {"leading white space of a plain text stays", "\n  body", std::nullopt, "\n  body"},
      {"empty text", "", std::nullopt, ""},
      {"a byte-order mark hides the fence", "\xEF\xBB\xBF---\ndescription: d\n---\nb", std::nullopt,
       "\xEF\xBB\xBF---\ndescription: d\n---\nb"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases run in one test.
    SCOPED_TRACE(c.name);

    // `description` is `nullopt` when no description key was read, which is distinct from an empty
    // value (see "empty value is an empty description").
    const CommandText command = parse_command_text(c.text);

    EXPECT_EQ(command.description, c.description);
    EXPECT_EQ(command.prompt, c.prompt);
  }
}

// The marker counts only on one of the first three lines and only as the whole line, blanks around
// it aside. The former marker counts too, and a file without a final line end still counts.
TEST(RenderGenerated, MarkerInFirstThreeLines) {
  struct Case {
    std::string name;
    std::string text;
    bool generated;
  };
  const std::string former(former_generated_marker);
  const std::vector<Case> cases = {
      {"first line", marker + "\nprompt = \"x\"\n", true},
      {"third line", "a\nb\n" + marker + "\n", true},
      {"fourth line", "a\nb\nc\n" + marker + "\n", false},
      {"indented", "  \t" + marker + "  \n", true},
      {"CRLF", "x\r\n" + marker + "\r\nprompt = \"x\"\r\n", true},
      {"former name", former + "\n", true},
      {"no final line end", marker, true},
      {"longer line", marker + " really\n", false},
      {"empty", "", false},
      {"plain file", "prompt = \"mine\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_generated(c.text), c.generated);
  }
}

// Round trip: each prompt is rendered, parsed back with the project's TOML parser, and must come
// back unchanged. The prompts cover quotes, backslashes, runs of three or more quotes, control
// bytes, CR, non-ASCII text and the empty string. The description holds a quote and a backslash to
// test escaping in the single-line form.
TEST(RenderToml, ValuesReadBackThroughTheParser) {
  const std::vector<std::string> prompts = {
      "plain",
      "say \"hi\"",
      "C:\\Tools\\bin",
      "line one\nline two",
      "ends with a quote \"",
      "three \"\"\" quotes\nand more \"\"\"\"",
      "\"\nstarts with a quote",
      "tab\there, cr\r\nand control \x01 \x7F",
      "back\\slash at end\\",
      "unicode — → 🙂",
      "\nleading line break",
      "",
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt);
    const CommandText command{.description = "a \"quoted\" \\ description", .prompt = prompt};

    const std::string content = render_toml_command(command);

    // The rendered file must start with the marker line, which is what later lets a plan recognise
    // it as its own.
    ASSERT_TRUE(content.starts_with(marker + "\n"));
    EXPECT_TRUE(is_generated(content));
    auto doc = toml::parse(content);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(string_at(*doc, "description"), *command.description);
    EXPECT_EQ(string_at(*doc, "prompt"), prompt);
    // A triple-quoted prompt must be used exactly when the prompt holds a line feed; for example
    // "plain" stays single-line and "line one\nline two" does not.
    const bool multi_line = content.find("prompt = \"\"\"") != std::string::npos;
    EXPECT_EQ(multi_line, prompt.find('\n') != std::string::npos);
    // Rendering twice gives the same bytes; a managed file's state depends on that.
    EXPECT_EQ(render_toml_command(command), content);
  }
}

// With no description the key is left out altogether, not written as an empty string.
TEST(RenderToml, NoDescriptionGivesPromptOnly) {
  const std::string content = render_toml_command({.description = std::nullopt, .prompt = "x"});

  EXPECT_EQ(content, marker + "\nprompt = \"x\"\n");
}

// JSON output uses two-space indentation, escapes quotes and line feeds, and ends with a line end.
TEST(RenderJson, ObjectIsPrettyWithFinalLineEnd) {
  auto with = render_command({.description = "d \"q\"", .prompt = "a\nb"}, FileFormat::json);
  auto without = render_command({.description = std::nullopt, .prompt = "p"}, FileFormat::json);

  ASSERT_TRUE(with);
  EXPECT_EQ(*with, "{\n  \"description\": \"d \\\"q\\\"\",\n  \"prompt\": \"a\\nb\"\n}\n");
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, "{\n  \"prompt\": \"p\"\n}\n");
  // A json file carries no marker, so once written it is no longer the
  // program's.
  EXPECT_FALSE(is_generated(*with));
}

// A command whose generated file does not exist yet gives one item that holds the exact bytes to
// write.
TEST(RenderPlan, MissingFileCarriesItsExactBytes) {
  RenderHome home;

  const RenderPlan plan = home.plan();

  EXPECT_TRUE(plan.fatal.empty());
  EXPECT_TRUE(plan.errors.empty());
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0], (RenderItem{.agent = "gemini",
                                       .name = "review",
                                       .path = home.generated("review.toml"),
                                       .content = review_toml,
                                       .state = RenderState::missing}));
}

// After the first apply writes the file (true), a second plan finds the same bytes and marks the
// item managed.
TEST(RenderPlan, WrittenFileIsManaged) {
  RenderHome home;
  auto applied = apply_render_item(home.plan().items.at(0));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);

  const RenderPlan plan = home.plan();

  EXPECT_EQ(home.read(home.generated("review.toml")), review_toml);
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].state, RenderState::managed);
  EXPECT_EQ(plan.items[0].content, review_toml);
}

// A file that carries the marker but differs from the render is drifted, and applying overwrites
// it with the render.
TEST(RenderPlan, HandEditedFileIsDriftedAndRestored) {
  RenderHome home;
  home.write(home.generated("review.toml"), marker + "\nprompt = \"my own\"\n");

  const RenderPlan plan = home.plan();
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].state, RenderState::drifted);
  auto applied = apply_render_item(plan.items[0]);

  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(home.read(home.generated("review.toml")), review_toml);
}

// The generated file still matches the old render, but the Commons source changed, so the new
// render differs and the item becomes drifted. Its content holds the new line.
TEST(RenderPlan, EditedCommonsCommandMakesFileDrifted) {
  RenderHome home;
  home.write(home.generated("review.toml"), review_toml);
  home.write(".agents/commands/review.md", review_md + "And the tests.\n");

  const RenderPlan plan = home.plan();

  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].state, RenderState::drifted);
  EXPECT_NE(plan.items[0].content->find("And the tests."), std::string::npos);
}

// A file is foreign when no marker appears in its first three lines, or when its bytes are not
// valid UTF-8 even with the marker. Applying a foreign item returns false and leaves the bytes as
// they were.
TEST(RenderPlan, FileWithoutMarkerIsForeignAndLeftAlone) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"user file", "prompt = \"mine\"\n"},
      {"marker on the fourth line", "a = 1\nb = 2\nc = 3\n" + marker + "\n"},
      {"not UTF-8, marker included", marker + "\nprompt = \"\xFF\xFE\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderHome home;
    home.write(home.generated("review.toml"), c.bytes);

    const RenderPlan plan = home.plan();
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].state, RenderState::foreign);
    auto applied = apply_render_item(plan.items[0]);

    ASSERT_TRUE(applied);
    EXPECT_FALSE(*applied);
    EXPECT_EQ(home.read(home.generated("review.toml")), c.bytes);
  }
}

// A folder standing where the file goes is also foreign, so the plan never tries to replace it.
TEST(RenderPlan, FolderAtGeneratedPathIsForeign) {
  RenderHome home;
  home.make_dir(home.generated("review.toml"));

  const RenderPlan plan = home.plan();

  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].state, RenderState::foreign);
}

// Files with the former marker are taken as the program's own. `review.toml` differs from the
// render, which has a description, so it is drifted. `old.toml` matches no command, so it is
// orphaned.
TEST(RenderPlan, FormerNameMarkerIsGenerated) {
  RenderHome home;
  const std::string former_file =
      std::string(former_generated_marker) + "\nprompt = \"Check the changes.\"\n";
  home.write(home.generated("review.toml"), former_file);
  home.write(home.generated("old.toml"), former_file);

  const RenderPlan plan = home.plan();
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].state, RenderState::drifted);
  EXPECT_EQ(plan.items[1].state, RenderState::orphaned);
  auto applied = apply_render_item(plan.items[0]);

  ASSERT_TRUE(applied);
  EXPECT_EQ(home.read(home.generated("review.toml")), review_toml);
}

// Only `old.toml` becomes an orphan. `review.json` shares its stem with a Commons command,
// `mine.toml` lacks the marker, `bad.toml` is not UTF-8 and `folder.toml` is a folder, so all of
// these stay. An orphan item has no content, and applying it removes the file.
TEST(RenderPlan, DeletedCommandLeavesAnOrphanThatIsRemoved) {
  RenderHome home;
  home.write(home.generated("old.toml"), review_toml);
  home.write(home.generated("review.json"),
             review_toml);                                      // stem of a Commons command
  home.write(home.generated("mine.toml"), "prompt = \"x\"\n");  // no marker
  home.write(home.generated("bad.toml"), marker + "\n\xFF\n");  // not UTF-8
  home.make_dir(home.generated("folder.toml"));

  const RenderPlan plan = home.plan();
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].name, "review");
  EXPECT_EQ(plan.items[1], (RenderItem{.agent = "gemini",
                                       .name = "old",
                                       .path = home.generated("old.toml"),
                                       .content = std::nullopt,
                                       .state = RenderState::orphaned}));
  auto applied = apply_render_item(plan.items[1]);

  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(fs::exists(home.generated("old.toml")));
  EXPECT_TRUE(fs::exists(home.generated("review.json")));
  EXPECT_TRUE(fs::exists(home.generated("mine.toml")));
}

// The orphan's name is the file name without its last extension. For example "a.b.toml" gives
// "a.b" and "trail." gives "trail", while a name that only starts with a dot, like ".hidden",
// stays whole. Each case is `items[1]`, after `review`.
TEST(RenderPlan, OrphanStemRules) {
  struct Case {
    std::string file;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"a.b.toml", "a.b"}, {".hidden", ".hidden"}, {".old.toml", ".old"},
      {"noext", "noext"},  {"trail.", "trail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RenderHome home;
    home.write(home.generated(c.file), review_toml);

    const RenderPlan plan = home.plan();

    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[1].name, c.stem);
    EXPECT_EQ(plan.items[1].state, RenderState::orphaned);
  }
}

// A Commons file that is not valid UTF-8 gives one fatal message, "cannot read <path>: " plus the
// system's text for an illegal byte sequence, and no item. `bad.toml` is not orphaned, because
// `bad` is still a command name.
TEST(RenderPlan, UnreadableCommandIsOneErrorAndNoItem) {
  RenderHome home;
  // Named as the scan joins it, so that the separators match on Windows too.
  const fs::path bad = home.write(home.commons() / "commands" / "bad.md", "caf\xE9\n");
  home.write(home.generated("bad.toml"),
             review_toml);  // still named in the Commons

  const RenderPlan plan = home.plan();

  EXPECT_EQ(plan.fatal, std::vector<std::string>{
                            "cannot read " + bad.string() + ": " +
                            std::make_error_code(std::errc::illegal_byte_sequence).message()});
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].name, "review");
}

// With no rendering agent the Commons is never read: even an invalid `bad.md` gives no error, and
// the plan equals an empty one. `.claude` is there so that some other agent is installed.
TEST(RenderPlan, NoRenderingAgentReadsNothing) {
  struct Case {
    std::string name;
    bool gemini_dir;
    Config config;
  };
  Config disabled;
  disabled.disabled = {"gemini"};
  const std::vector<Case> cases = {
      {"gemini not installed", false, {}},
      {"gemini disabled", true, disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.make_dir(".claude");
    if (c.gemini_dir) {
      home.make_dir(".gemini");
    }
    home.write(".agents/commands/bad.md", "\xFF");

    const RenderPlan plan =
        plan_renders(home.ctx(), list_agents(home.home(), c.config), home.commons());

    EXPECT_EQ(plan, RenderPlan{});
  }
}

// Items follow command names in sorted order ("a", "review", "zz"), then orphans come after all of
// them.
TEST(RenderPlan, CommandsInNameOrderThenOrphans) {
  RenderHome home;
  home.write(".agents/commands/a.md", "first");
  home.write(".agents/commands/zz.md", "last");
  home.write(home.generated("gone.toml"), review_toml);

  const RenderPlan plan = home.plan();

  std::vector<std::string> names;
  for (const RenderItem& item : plan.items) {
    names.push_back(item.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "review", "zz", "gone"}));
}

// `review.md.md` and `review.md` both come down to the name `review`: one item is planned, and its
// content is the render of `review.md`.
TEST(RenderPlan, NamesReducedToTheSameNameRenderOnce) {
  RenderHome home;
  home.write(".agents/commands/review.md.md", "the other one");

  const RenderPlan plan = home.plan();

  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].content, review_toml);
}

// A plain file at `.gemini/commands` blocks the folder. The plan still says missing, but applying
// fails with "cannot create <folder>: ..." and the file is left untouched.
TEST(RenderApply, FolderThatCannotBeCreatedIsReported) {
  RenderHome home;
  home.write(".gemini/commands", "a file where the folder goes");
  const RenderPlan plan = home.plan();
  ASSERT_EQ(plan.items.size(), 1u);
  ASSERT_EQ(plan.items[0].state, RenderState::missing);

  auto applied = apply_render_item(plan.items[0]);

  ASSERT_FALSE(applied);
  EXPECT_TRUE(
      applied.error().starts_with("cannot create " + home.path(".gemini/commands").string() + ": "))
      << applied.error();
  EXPECT_EQ(home.read(".gemini/commands"), "a file where the folder goes");
}

// An orphan whose file has gone before applying gives "cannot remove <path>: " followed by the
// system's own message for a missing file.
TEST(RenderApply, VanishedOrphanIsAnError) {
  RenderHome home;
  const RenderItem item{.agent = "gemini",
                        .name = "gone",
                        .path = home.generated("gone.toml"),
                        .content = std::nullopt,
                        .state = RenderState::orphaned};

  // The system's own words for removing what is not there, whatever system this is.
  const std::string not_there = remove_file(item.path).error().message();

  // The item is built by hand, since a plan would not list a file that does not exist.
  auto applied = apply_render_item(item);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "cannot remove " + item.path.string() + ": " + not_there);
}

}  // namespace
}  // namespace kelvaro
