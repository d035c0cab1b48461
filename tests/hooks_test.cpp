/*
 * Tests how Commons hook files are read, planned against each installed agent's settings, merged
 * in and removed. The HooksHome fixture builds a temporary home with agent folders and a Commons
 * hooks folder. Each test writes TOML hook files and agent JSON settings, then builds a plan with
 * plan_hooks. Many tests then pass the plan's items to apply_hook_items and plan again, to check
 * that a written item now reads as managed. The states helper flattens each item to one string, so
 * a whole plan is compared as one vector. Stand-alone tests cover hook file names, command display
 * forms and per-agent event names.
 */
#include "hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "documents.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Every "is not a hook event" message in these tests ends with this list, and the whole message is
// compared, so the names and their order must match what the reader prints.
const std::string kEvents =
    "SessionStart, Stop, PreToolUse, PostToolUse, Notification, UserPromptSubmit, "
    "SubagentStop, PreCompact";

// A home with the given agents installed and a Commons hooks folder.
class HooksHome : public ::testing::Test {
 protected:
  // plan() finds agents with list_agents over the home and a default Config, so creating an
  // agent's folder here is what makes it installed for the plan.
  void install(const std::vector<std::string>& homes) {
    for (const auto& home : homes) {
      th_.make_dir(home);
    }
  }
  // The hooks folder sits under the Commons in the temporary home; tests remove it, leave it
  // absent, or put a file in its place.
  fs::path hooks_dir() const { return th_.commons() / "hooks"; }
  void hook_file(const std::string& name, std::string_view text) {
    th_.write(hooks_dir() / name, text);
  }
  // Each call reads the disk again, so calling it after apply_hook_items shows the state that was
  // just written.
  HookPlan plan() const {
    return plan_hooks(th_.ctx(), list_agents(th_.home(), Config{}), hooks_dir());
  }
  // The states of the plan's items as "agent event command state" lines.
  static std::vector<std::string> states(const HookPlan& plan) {
    std::vector<std::string> lines;
    for (const auto& item : plan.items) {
      // The lines keep the plan's item order; the expected vectors below show items grouped by
      // agent and sorted by event name within each agent.
      lines.push_back(item.agent + " " + item.event + " " + item.command + " " +
                      std::string(to_string(item.state)));
    }
    return lines;
  }

  // gtest builds a fresh fixture for each test, so each test gets its own empty temporary home.
  TempHome th_;
};

// These four empty subclasses only group the tests under separate suite names.
class HooksRead : public HooksHome {};
class HooksPlan : public HooksHome {};
class HooksMerge : public HooksHome {};
class HooksRemove : public HooksHome {};

// Keys already in the settings keep their order, and "hooks" is added after them. The file is
// written back with two-space indentation, and it has no trailing newline.
TEST_F(HooksMerge, PreToolUseHookIsMergedIntoClaudeSettings) {
  install({".claude"});
  hook_file("PreToolUse.toml",
            "[[hook]]\ncommand = \"lint --fix\"\nmatcher = \"Bash\"\ntimeout = 30\n");
  th_.write(".claude/settings.json",
            R"({"model": "opus", "permissions": {"allow": ["Bash"]}, "theme": "dark"})");

  HookPlan before = plan();
  HookApplyResult applied = apply_hook_items(before.items);

  ASSERT_EQ(before.items.size(), 1u);
  const HookItem& item = before.items[0];
  EXPECT_EQ(item.state, HookState::missing);
  EXPECT_EQ(item.settings_path, th_.home() / ".claude/settings.json");
  EXPECT_EQ(item.agent_event, "PreToolUse");
  // note_of gives the text shown for an item; for a missing item it says the entry is not in the
  // agent's hooks yet.
  EXPECT_EQ(note_of(item), "not in this agent's hooks yet");
  // A single missing item produces no messages and counts as one written.
  EXPECT_EQ(applied, (HookApplyResult{.messages = {}, .written = 1}));
  EXPECT_EQ(th_.read(".claude/settings.json"), R"({
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash"
    ]
  },
  "theme": "dark",
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "lint --fix",
            "timeout": 30
          }
        ]
      }
    ]
  }
})");
  // Planning again after the write turns the same item from missing to managed.
  EXPECT_EQ(states(plan()), std::vector<std::string>{"claude PreToolUse lint --fix managed"});
}

// An entry counts as managed only when it matches the Commons entry exactly. A 30.0 timeout for
// 30, an extra key, a missing timeout, another matcher or a matcher that is not a string each make
// it drifted.
TEST_F(HooksMerge, DriftedEntriesAreRestored) {
  install({".claude"});
  hook_file("PreToolUse.toml", "[[hook]]\ncommand = \"check\"\nmatcher = \"Bash\"\ntimeout = 30\n");
  const std::string entry = R"({"type": "command", "command": "check", "timeout": 30})";
  struct Case {
    std::string name;
    std::string groups;
    HookState state;
  };
  const std::vector<Case> cases = {
      {"equal", R"([{"matcher": "Bash", "hooks": [)" + entry + "]}]", HookState::managed},
      {"float timeout",
       R"([{"matcher": "Bash", "hooks": [{"type": "command", "command": "check", "timeout": 30.0}]}])",
       HookState::drifted},
      {"extra key",
       R"([{"matcher": "Bash", "hooks": [{"type": "command", "command": "check", "timeout": 30, "async": true}]}])",
       HookState::drifted},
      {"no timeout", R"([{"matcher": "Bash", "hooks": [{"type": "command", "command": "check"}]}])",
       HookState::drifted},
      {"other matcher", R"([{"matcher": "Edit", "hooks": [)" + entry + "]}]", HookState::drifted},
      {"matcher not a string", R"([{"matcher": 5, "hooks": [)" + entry + "]}]", HookState::drifted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the whole file, so no case depends on what the previous one wrote.
    th_.write(".claude/settings.json", R"({"hooks": {"PreToolUse": )" + c.groups + "}}");

    HookPlan before = plan();
    HookApplyResult applied = apply_hook_items(before.items);

    ASSERT_EQ(before.items.size(), 1u);
    EXPECT_EQ(before.items[0].state, c.state);
    // A managed entry is not rewritten (written stays 0), and a drifted one is rewritten once.
    // Either way the file ends with the same compact JSON checked below.
    EXPECT_EQ(applied.written, c.state == HookState::drifted ? 1u : 0u);
    EXPECT_TRUE(applied.messages.empty());
    auto after = read_json_object(th_.home() / ".claude/settings.json");
    ASSERT_TRUE(after);
    EXPECT_EQ(
        after->dump(),
        R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"check","timeout":30}]}]}})");
  }
}

// The Commons entry sits under the Edit matcher, so the plan marks it drifted and lists "mine" as
// foreign. The second "ding" entry, under Read, gets no item of its own, but applying still
// removes it.
TEST_F(HooksMerge, MatcherMoveKeepsOtherGroupsAndDropsEmptiedOnes) {
  install({".claude"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\nmatcher = \"Bash\"\n");
  th_.write(".claude/settings.json", R"({"hooks": {"Stop": [
    {"matcher": "Edit", "hooks": [{"type": "command", "command": "ding"}]},
    {"matcher": "Read", "hooks": [{"type": "command", "command": "mine"}, {"command": "ding", "x": 1}]},
    {"matcher": "Bash"},
    {"hooks": []}]}})");

  HookPlan before = plan();
  HookApplyResult applied = apply_hook_items(before.items);

  EXPECT_EQ(states(before),
            (std::vector<std::string>{"claude Stop ding drifted", "claude Stop mine foreign"}));
  EXPECT_EQ(applied.written, 1u);
  auto after = read_json_object(th_.home() / ".claude/settings.json");
  ASSERT_TRUE(after);
  // Both entries with the command go, the emptied group and the empty one go with them, the
  // Bash group without a "hooks" list is passed over and a new group is made at the end.
  EXPECT_EQ(
      after->dump(),
      R"({"hooks":{"Stop":[{"matcher":"Read","hooks":[{"type":"command","command":"mine"}]},)"
      R"({"matcher":"Bash"},{"matcher":"Bash","hooks":[{"type":"command","command":"ding"}]}]}})");
}

// A hook with no matcher matches a group whose matcher is "" (claude) and a group with no matcher
// key (codex), so both read as managed.
TEST_F(HooksPlan, HookWithoutMatcherMatchesEmptyAndAbsentMatcher) {
  install({".claude", ".codex"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  th_.write(
      ".claude/settings.json",
      R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "ding"}]}]}})");
  th_.write(".codex/hooks.json",
            R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "ding"}]}]}})");

  EXPECT_EQ(states(plan()),
            (std::vector<std::string>{"claude Stop ding managed", "codex Stop ding managed"}));
}

// For gemini, Stop becomes AfterAgent, while SubagentStop and UserPromptSubmit have no gemini
// name, so those items are unsupported and carry no entry.
TEST_F(HooksPlan, GeminiTakesItsOwnEventNames) {
  install({".claude", ".gemini"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  hook_file("UserPromptSubmit.toml", "[[hook]]\ncommand = \"guard\"\n");
  hook_file("SubagentStop.toml", "[[hook]]\ncommand = \"sub\"\n");
  th_.write(".gemini/settings.json", R"({"context": {"fileName": ["GEMINI.md"]}})");

  HookPlan before = plan();
  HookApplyResult applied = apply_hook_items(before.items);

  EXPECT_EQ(states(before), (std::vector<std::string>{
                                "claude Stop ding missing", "claude SubagentStop sub missing",
                                "claude UserPromptSubmit guard missing", "gemini Stop ding missing",
                                "gemini SubagentStop sub unsupported",
                                "gemini UserPromptSubmit guard unsupported"}));
  // With items sorted by agent and then event, index 3 is gemini's Stop item, and it carries the
  // gemini event name.
  EXPECT_EQ(before.items[3].agent_event, "AfterAgent");
  EXPECT_EQ(note_of(before.items[5]), "gemini has no UserPromptSubmit hook");
  EXPECT_FALSE(before.items[4].entry.has_value());
  // written counts items, not files: three claude items plus gemini's Stop make 4. The unsupported
  // items write nothing, and gemini's settings get only AfterAgent.
  EXPECT_EQ(applied.written, 4u);
  EXPECT_EQ(th_.read(".gemini/settings.json"), R"({
  "context": {
    "fileName": [
      "GEMINI.md"
    ]
  },
  "hooks": {
    "AfterAgent": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "ding"
          }
        ]
      }
    ]
  }
})");
  EXPECT_EQ(states(plan())[3], "gemini Stop ding managed");
}

// Two names that differ only in case are one file on a case-insensitive file system, so the
// expected result depends on which kind of file system the temporary folder is on.
TEST_F(HooksRead, EventIsTheNameTheFolderListsMatchedExactly) {
  hook_file("Stop.toml", "[[hook]]\ncommand = \"first\"\n");
  hook_file("stop.toml", "[[hook]]\ncommand = \"second\"\n");

  CommonsHooks read = read_commons_hooks(hooks_dir());

  if (case_sensitive_names(hooks_dir())) {
    EXPECT_EQ(read.hooks, (std::vector<CommonsHook>{{.event = "Stop", .command = "first"}}));
    EXPECT_EQ(read.errors, std::vector<std::string>{(hooks_dir() / "stop.toml").string() +
                                                    ": `stop` is not a hook event — expected "
                                                    "one of " +
                                                    kEvents});
  } else {
    // One file: the second write went into "Stop.toml", whose name the system keeps.
    EXPECT_EQ(read.hooks, (std::vector<CommonsHook>{{.event = "Stop", .command = "second"}}));
    EXPECT_TRUE(read.errors.empty());
  }
}

// A hook file name must end in ".toml", in lower case, with at least one character before it.
// "..toml" qualifies through its "." stem, and an unknown stem still counts so that it can be
// reported.
TEST(HooksFileName, IsAnEventNameFollowedByDotToml) {
  struct Case {
    std::string name;
    bool hook_file;
  };
  const Case cases[] = {
      {"Stop.toml", true},  {"Bogus.toml", true},  // an unknown event is reported, not skipped
      {"a.b.toml", true},   {"..toml", true},         {".toml", false},   {"toml", false},
      {"Stop.TOML", false}, {"Stop.toml.bak", false}, {"Stop.md", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_hook_file_name(c.name), c.hook_file);
  }
}

// A file named just ".toml" is skipped without an error, and the other files are still read.
TEST_F(HooksRead, FileNamedOnlyDotTomlIsNoHookFile) {
  hook_file(".toml", "[[hook]]\ncommand = \"nameless\"\n");
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");

  CommonsHooks read = read_commons_hooks(hooks_dir());

  EXPECT_EQ(read.hooks, (std::vector<CommonsHook>{{.event = "Stop", .command = "ding"}}));
  EXPECT_TRUE(read.errors.empty());
}

// Each case puts one bad file next to a good PreCompact file, an upper-case ".TOML" file and a
// text file. Each expects exactly one problem, and only PreCompact's hook. So a bad file gives
// none of its hooks, not even a valid first [[hook]], and the other files are unaffected.
TEST_F(HooksRead, BadHookFilesGiveOneProblemEachAndNoHooks) {
  const fs::path dir = hooks_dir();
  const std::string stop = (dir / "Stop.toml").string();
  struct Case {
    std::string file;
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"Stop.toml", "[[hook]]\ncommand = \"a\"\n\n[[hook]]\nc = = 3\n",
       stop + " is not valid TOML (invalid TOML (line 5, column 5))"},
      {"Stop.toml", "hook = [{command = \"a\"}]\n",
       stop + ": expected one or more [[hook]] entries with a `command`"},
      {"Stop.toml", "[hook]\ncommand = \"a\"\n",
       stop + ": expected one or more [[hook]] entries with a `command`"},
      {"Stop.toml", "title = \"no hooks\"\n",
       stop + ": expected one or more [[hook]] entries with a `command`"},
      {"Stop.toml", "[[hook]]\ncommand = \"a\"\n[[hook]]\nmatcher = \"x\"\n",
       stop + ": every [[hook]] needs a `command`"},
      {"Stop.toml", "[[hook]]\ncommand = 5\n", stop + ": every [[hook]] needs a `command`"},
      {"Stop.toml", "[[hook]]\ntype = \"prompt\"\ncommand = \"a\"\n",
       stop + ": `type = \"prompt\"` — kelvaro syncs command hooks only"},
      {"Stop.toml", "[[hook]]\ncommand = \"\xff\"\n",
       "cannot read " + stop + ": " +
           std::make_error_code(std::errc::illegal_byte_sequence).message()},
      {"stop.toml", "[[hook]]\ncommand = \"a\"\n",
       (dir / "stop.toml").string() + ": `stop` is not a hook event — expected one of " + kEvents},
      {".Stop.toml", "[[hook]]\ncommand = \"a\"\n",
       (dir / ".Stop.toml").string() + ": `.Stop` is not a hook event — expected one of " +
           kEvents},
      {"Stop.toml/x", "", "cannot read " + stop + ": " + folder_open_error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    // Clearing the folder first keeps the files from one case out of the next.
    fs::remove_all(dir);
    hook_file(c.file, c.text);
    hook_file("PreCompact.toml", "[[hook]]\ncommand = \"keep\"\n");
    // This file has no command, which would be a problem, but its upper-case suffix means it is
    // never read as a hook file, so it adds no error.
    hook_file("SubagentStop.TOML", "[[hook]]\nmatcher = \"ignored\"\n");
    hook_file("notes.txt", "not a hook");

    CommonsHooks read = read_commons_hooks(dir);

    EXPECT_EQ(read.errors, std::vector<std::string>{c.problem});
    EXPECT_EQ(read.hooks, (std::vector<CommonsHook>{{.event = "PreCompact", .command = "keep"}}));
  }
}

// A value of the wrong type is dropped, not reported. A 2.5 timeout, a matcher of 5 and a string
// timeout vanish, and type = 3 or an unknown key is ignored. Empty strings and a negative integer
// timeout are kept. Hooks come out sorted by event, and in file order within an event.
TEST_F(HooksRead, HookValuesOfOtherTypesCountAsAbsent) {
  hook_file("Stop.toml",
            "[[hook]]\ncommand = \"a\"\ntimeout = 2.5\nmatcher = 5\ntype = 3\n"
            "[[hook]]\ncommand = \"\"\ntimeout = \"30\"\nmatcher = \"\"\ntype = \"command\"\n"
            "[[hook]]\ncommand = \"c\"\ntimeout = -5\nextra = true\n");
  hook_file("Notification.toml", "[[hook]]\ncommand = \"n\"\n");

  CommonsHooks read = read_commons_hooks(hooks_dir());

  EXPECT_TRUE(read.errors.empty());
  const std::vector<CommonsHook>& hooks = read.hooks;
  EXPECT_EQ(hooks, (std::vector<CommonsHook>{
                       {.event = "Notification", .command = "n"},
                       {.event = "Stop", .command = "a"},
                       {.event = "Stop", .command = "", .matcher = ""},
                       {.event = "Stop", .command = "c", .timeout = -5},
                   }));
  // The entry JSON puts "type", "command" and "timeout" in that order, and it keeps the negative
  // timeout as read.
  EXPECT_EQ(hook_entry_json(hooks[3]).dump(), R"({"type":"command","command":"c","timeout":-5})");
}

// A problem that blocks a file goes into fatal, not errors. That file's valid first hook "a" is
// not planned, while Notification still is.
TEST_F(HooksPlan, BlockingProblemStillPlansTheOtherFiles) {
  install({".claude"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"a\"\n[[hook]]\ntimeout = 1\n");
  hook_file("Notification.toml", "[[hook]]\ncommand = \"n\"\n");

  HookPlan result = plan();

  EXPECT_EQ(result.fatal, std::vector<std::string>{(hooks_dir() / "Stop.toml").string() +
                                                   ": every [[hook]] needs a `command`"});
  EXPECT_EQ(states(result), std::vector<std::string>{"claude Notification n missing"});
}

// With no hooks folder, or a file where it should be, the plan is empty. Removal removes nothing
// and leaves the agent's own entry exactly as written.
TEST_F(HooksPlan, NoHooksFolderGivesAnEmptyPlan) {
  install({".claude"});
  const std::string settings =
      R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "mine"}]}]}})";
  th_.write(".claude/settings.json", settings);

  HookPlan without = plan();
  th_.write(hooks_dir(), "not a folder");
  HookPlan as_file = plan();
  auto removed =
      remove_agent_hooks(th_.home() / ".claude/settings.json", "hooks", "claude", hooks_dir());

  EXPECT_EQ(without, HookPlan{});
  EXPECT_EQ(as_file, HookPlan{});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, HookRemoval{});
  EXPECT_EQ(th_.read(".claude/settings.json"), settings);
}

// Only entries with a string command that is not in the Commons become foreign items. An entry
// with no command or a non-string command, a bare string, a "hooks" value that is not a list and
// an event that is not a list are all skipped silently. Commands are shown through short_command.
TEST_F(HooksPlan, EntriesTheCommonsDoesNotHoldAreForeign) {
  install({".claude", ".codex"});
  th_.make_dir(hooks_dir());
  const std::string codex = R"({"hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "  node /opt/hooks/log.js --verbose"},
                        {"type": "command"}, {"command": 7}, "text"]},
             {"matcher": "x", "hooks": {"command": "not a list"}}],
    "Odd": {"hooks": [{"command": "no list"}]},
    "Custom": [{"hooks": [{"command": "\"C:\\Tools\\hook.exe\" -q"}]}]}})";
  th_.write(".codex/hooks.json", codex);

  HookPlan result = plan();
  HookApplyResult applied = apply_hook_items(result.items);

  EXPECT_EQ(states(result),
            (std::vector<std::string>{"codex Stop node … foreign",
                                      "codex Custom C:\\Tools\\hook.exe … foreign"}));
  EXPECT_EQ(note_of(result.items[0]), "not in the Commons — left alone");
  // A foreign item has no matcher, no entry and no agent event name, so apply writes nothing and
  // the file stays byte for byte the same.
  EXPECT_FALSE(result.items[0].matcher || result.items[0].entry || result.items[0].agent_event);
  EXPECT_EQ(applied, HookApplyResult{});
  EXPECT_EQ(th_.read(".codex/hooks.json"), codex);
}

// Only the first entry with a Commons command is compared. While it is managed, the second entry
// under Edit is left in place; once the first drifts (timeout 1), the write removes both and drops
// the emptied Edit group.
TEST_F(HooksMerge, SecondEntryWithACommonsCommandIsLeftWhileTheFirstIsManaged) {
  install({".claude"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  th_.write(".claude/settings.json", R"({"hooks": {"Stop": [
    {"hooks": [{"type": "command", "command": "ding"}]},
    {"matcher": "Edit", "hooks": [{"type": "command", "command": "ding", "timeout": 9}]}]}})");

  EXPECT_EQ(states(plan()), std::vector<std::string>{"claude Stop ding managed"});

  th_.write(".claude/settings.json", R"({"hooks": {"Stop": [
    {"hooks": [{"type": "command", "command": "ding", "timeout": 1}]},
    {"matcher": "Edit", "hooks": [{"type": "command", "command": "ding", "timeout": 9}]}]}})");
  HookApplyResult applied = apply_hook_items(plan().items);

  EXPECT_EQ(applied.written, 1u);
  auto after = read_json_object(th_.home() / ".claude/settings.json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dump(),
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"ding"}]}]}})");
}

// Each case breaks claude's settings in another way: invalid JSON, a top level that is not an
// object, or "hooks" null or a list. The plan reports it and plans no claude items. codex's file
// is deleted each round, so its Stop item stays missing and is written once.
TEST_F(HooksMerge, UnusableSettingsAreReportedAndLeftUntouched) {
  install({".claude", ".codex"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  const fs::path claude = th_.home() / ".claude/settings.json";
  struct Case {
    std::string text;
    std::string plan_error;
  };
  const std::vector<Case> cases = {
      {"{\"hooks\": {\n  \"Stop\": [,]}}",
       claude.string() + " is not valid JSON (line 2, column 12) — left untouched"},
      {"[1, 2]", claude.string() + " is not valid JSON (line 1, column 1) — left untouched"},
      {R"({"a": 1, "hooks": null})",
       claude.string() + ": `hooks` is not an object — left untouched"},
      {R"({"hooks": ["Stop"]})", claude.string() + ": `hooks` is not an object — left untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    th_.write(".claude/settings.json", c.text);
    fs::remove(th_.home() / ".codex/hooks.json");
    // This item is built by hand as if it had been planned before the file broke. Applying it
    // reads the file again, returns the same message as planning did, and writes nothing.
    HookItem stale{.agent = "claude",
                   .event = "Stop",
                   .command = "ding",
                   .settings_path = claude,
                   .entry = hook_entry_json({.event = "Stop", .command = "ding"}),
                   .hooks_key = "hooks",
                   .agent_event = "Stop",
                   .state = HookState::missing};

    HookPlan result = plan();
    HookApplyResult applied = apply_hook_items(result.items);
    HookApplyResult forced = apply_hook_items({stale});

    EXPECT_EQ(result.errors, std::vector<std::string>{c.plan_error});
    EXPECT_EQ(states(result), std::vector<std::string>{"codex Stop ding missing"});
    EXPECT_EQ(applied, (HookApplyResult{.messages = {}, .written = 1}));
    EXPECT_EQ(forced.messages, std::vector<std::string>{c.plan_error});
    EXPECT_EQ(th_.read(".claude/settings.json"), c.text);
  }
}

// A "Stop" value that is an object, not a list, blocks the whole claude file, so its Notification
// item is not written either. Only codex's two items count, making 2, and claude's file is left as
// it was.
TEST_F(HooksMerge, EventHoldingSomethingElseStopsOnlyThatFile) {
  install({".claude", ".codex"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  hook_file("Notification.toml", "[[hook]]\ncommand = \"bell\"\n");
  const std::string claude = R"({"hooks": {"Stop": {"hooks": []}}})";
  th_.write(".claude/settings.json", claude);

  HookPlan result = plan();
  HookApplyResult applied = apply_hook_items(result.items);

  EXPECT_EQ(states(result), (std::vector<std::string>{
                                "claude Notification bell missing", "claude Stop ding missing",
                                "codex Notification bell missing", "codex Stop ding missing"}));
  EXPECT_EQ(applied.messages,
            std::vector<std::string>{(th_.home() / ".claude/settings.json").string() +
                                     ": `hooks.Stop` is not a list"});
  EXPECT_EQ(applied.written, 2u);
  EXPECT_EQ(th_.read(".claude/settings.json"), claude);
  EXPECT_EQ(states(plan())[3], "codex Stop ding managed");
}

// The settings path is a link to a target that cannot be created, so the write fails at that path.
TEST_F(HooksMerge, FailedWriteIsReported) {
  KELVARO_REQUIRE_LINKS();
  install({".claude"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  // Nothing can be created in /proc, whoever runs the test.
  const fs::path link = th_.make_link(".claude/settings.json", "/proc/kelvaro-hooks-test.json");

  HookApplyResult applied = apply_hook_items(plan().items);

  ASSERT_EQ(applied.messages.size(), 1u);
  // rfind with position 0 tests that the message starts with "cannot write" and the link's path;
  // the rest is the system's error text.
  EXPECT_EQ(applied.messages[0].rfind("cannot write " + link.string() + ": ", 0), 0u)
      << applied.messages[0];
  EXPECT_EQ(applied.written, 0u);
}

// Removal looks for each Commons command under the agent's name for its event (Stop is AfterAgent
// here), whatever the matcher, so the "lint" entry under Edit goes too. Emptied groups and events
// are dropped. The agent's own "mine" stays, and so does the "ding" entry under Notification, an
// event the Commons has no file for. Bogus is reported while the rest is still removed, and the
// second call finds nothing.
TEST_F(HooksRemove, RemovingTakesOnlyTheCommonsEntries) {
  install({".gemini"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  hook_file("PreToolUse.toml", "[[hook]]\ncommand = \"lint\"\nmatcher = \"Bash\"\n");
  hook_file("SubagentStop.toml", "[[hook]]\ncommand = \"sub\"\n");
  hook_file("Bogus.toml", "[[hook]]\ncommand = \"x\"\n");
  const fs::path settings = th_.home() / ".gemini/settings.json";
  th_.write(".gemini/settings.json", R"({"theme": "x", "hooks": {
    "AfterAgent": [{"hooks": [{"type": "command", "command": "ding"}]}],
    "BeforeTool": [{"matcher": "Bash", "hooks": [{"command": "lint"}, {"command": "mine"}]},
                   {"matcher": "Edit", "hooks": [{"command": "lint"}]}],
    "Notification": [{"hooks": [{"command": "ding"}]}]}, "z": 1})");

  auto removed = remove_agent_hooks(settings, "hooks", "gemini", hooks_dir());
  auto again = remove_agent_hooks(settings, "hooks", "gemini", hooks_dir());

  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed, (std::vector<std::pair<std::string, std::string>>{
                                  {"PreToolUse", "lint"}, {"Stop", "ding"}}));
  EXPECT_EQ(removed->problems,
            std::vector<std::string>{(hooks_dir() / "Bogus.toml").string() +
                                     ": `Bogus` is not a hook event — expected one of " + kEvents});
  auto after = read_json_object(settings);
  ASSERT_TRUE(after);
  EXPECT_EQ(
      after->dump(),
      R"({"theme":"x","hooks":{"BeforeTool":[{"matcher":"Bash","hooks":[{"command":"mine"}]}],)"
      R"("Notification":[{"hooks":[{"command":"ding"}]}]},"z":1})");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->removed.empty());
}

// No agent folder is installed: removal works on the path it is given. Once the last entry is
// gone, "hooks" is kept as an empty object. Broken JSON returns the error and leaves the text
// unchanged.
TEST_F(HooksRemove, RemovingTheLastEntryKeepsAnEmptyHooksObject) {
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  const fs::path settings = th_.write(".claude/settings.json",
                                      R"({"hooks": {"Stop": [{"hooks": [{"command": "ding"}]}]}})");

  auto removed = remove_agent_hooks(settings, "hooks", "claude", hooks_dir());
  const std::string written = th_.read(".claude/settings.json");
  th_.write(".claude/settings.json", "{\"hooks\": ");
  auto broken = remove_agent_hooks(settings, "hooks", "claude", hooks_dir());

  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed.size(), 1u);
  EXPECT_EQ(written, "{\n  \"hooks\": {}\n}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            settings.string() + " is not valid JSON (line 1, column 11) — left untouched");
  EXPECT_EQ(th_.read(".claude/settings.json"), "{\"hooks\": ");
}

// Removal and planning give the same message when "hooks" is not an object, and neither of them
// writes.
TEST_F(HooksRemove, HooksKeyThatIsNotAnObjectIsLeftUntouchedAsWhenPlanning) {
  install({".claude"});
  hook_file("Stop.toml", "[[hook]]\ncommand = \"ding\"\n");
  const std::string text = R"({"hooks": [{"Stop": [{"hooks": [{"command": "ding"}]}]}]})";
  const fs::path settings = th_.write(".claude/settings.json", text);
  const std::string message = settings.string() + ": `hooks` is not an object — left untouched";

  auto removed = remove_agent_hooks(settings, "hooks", "claude", hooks_dir());

  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), message);
  EXPECT_EQ(plan().errors, std::vector<std::string>{message});
  EXPECT_EQ(th_.read(".claude/settings.json"), text);
}

// The first word is kept, and " …" is added when more follows. Leading whitespace, including
// no-break and ideographic spaces, is skipped. A quoted first word loses its quotes and ends at
// the closing quote. With an unclosed quote, the text stays whole and gets " …" only when it has a
// space in it.
TEST(HooksCommandForms, ShortCommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node /opt/hooks/log.js --verbose", "node …"},
      {"\"C:\\Tools\\hook.exe\" -q", "C:\\Tools\\hook.exe …"},
      {"\"C:\\Tools\\hook.exe\"", "C:\\Tools\\hook.exe …"},
      {"'a b'c d", "a b …"},
      {" \t\u00a0\u3000true", "true"},
      {"true  ", "true"},
      {"", ""},
      {"   ", ""},
      {"\"C:\\Program Files\\x.exe -q", "\"C:\\Program Files\\x.exe -q …"},
      {"\"unclosed", "\"unclosed"},
      {"a\u2003b", "a …"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(short_command(command), expected);
  }
}

// The limit is 40 characters, not 40 bytes. A longer command keeps 39 characters plus "…", so it
// is still 40 wide, and a multi-byte character is never split.
TEST(HooksCommandForms, ShownCommandCutsAtFortyCharacters) {
  const std::string forty(40, 'x');
  const std::string accented = std::string(38, 'a') + "éé";  // 40 characters, 42 bytes
  EXPECT_EQ(shown_command(forty), forty);
  EXPECT_EQ(shown_command(forty + "y"), std::string(39, 'x') + "…");
  EXPECT_EQ(shown_command(accented), accented);
  EXPECT_EQ(shown_command(accented + "é"), std::string(38, 'a') + "é…");
  EXPECT_EQ(shown_command(""), "");
}

// Agent and event names are matched exactly. "Gemini" is not gemini, so Stop passes through
// unchanged, and "stop" is not an event at all.
TEST(HooksEvents, AgentEventNames) {
  EXPECT_EQ(agent_event_name("gemini", "PreCompact"), "PreCompress");
  EXPECT_EQ(agent_event_name("gemini", "SubagentStop"), std::nullopt);
  EXPECT_EQ(agent_event_name("claude", "SubagentStop"), "SubagentStop");
  EXPECT_EQ(agent_event_name("Gemini", "Stop"), "Stop");
  EXPECT_EQ(agent_event_name("claude", "stop"), std::nullopt);
}

}  // namespace
}  // namespace kelvaro
