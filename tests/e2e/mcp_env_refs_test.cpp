/*
 * Checks how kelvaro handles `${env:NAME}` references in the Commons and in per-agent tweaks when
 * agents hold the resolved value. The fixture's `kelvaro_with` sets or unsets one variable around
 * a single run, so a test can run without the variable, with a rotated value, or with the value
 * sync wrote. `kept_files` joins the config file and the Commons `mcp.json` so a test can check
 * that no resolved value reached them. Failing `adopt` and `revert` runs are checked to exit 1 and
 * leave files as they were. References an agent resolves itself are refused, and
 * credential-looking literals are only warned about.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

// Secrets kept as `${env:NAME}` references in a home where agents hold them resolved: `mcp
// adopt` and `revert` run in a shell that lacks the variable and in one that has it, after a
// token was rotated, and with agents that read `${env:NAME}` themselves.
namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class E2eMcpEnvRefs : public ::testing::Test {
 protected:
  TempHome home;

  // Passes the temporary home's environment, so any variable set through `home` is visible only to
  // these runs.
  RunResult kelvaro(const std::vector<std::string>& args) { return run_kelvaro(args, home.env()); }
  // The run in a shell where `name` is `value`, or, with an empty value, is not set at all.
  RunResult kelvaro_with(const std::string& name, const std::string& value,
                         const std::vector<std::string>& args) {
    // An empty value means unset, so these tests can never run with a variable set to the empty
    // string.
    if (value.empty()) {
      home.unset_env(name);
    } else {
      home.set_env(name, value);
    }
    RunResult result = kelvaro(args);
    // Unset again afterwards, so the variable does not carry into a later plain `kelvaro` run.
    home.unset_env(name);
    return result;
  }
  // The files kelvaro keeps for the user, which hold references and never secrets.
  std::string kept_files() const {
    std::string text;
    // The config file and the Commons `mcp.json`. A missing file is skipped, so the check also
    // works before the config has been written.
    for (const fs::path& file : {home.config_file(), home.commons() / "mcp.json"}) {
      if (fs::exists(file)) {
        text += home.read(file);
      }
    }
    return text;
  }
};

TEST_F(E2eMcpEnvRefs, AdoptNeverWritesAResolvedTweakAndARotatedTokenReachesTheAgent) {
  // Made in every test of this file before anything runs.
  home.make_dir(".agents/skills");
  home.make_dir(".codex");
  // Gives cursor a directory, so it holds the Commons copy after sync and each `--all` adopt
  // reports `github` as already there.
  home.make_dir(".cursor");
  home.write(
      ".agents/mcp.json",
      R"({"mcpServers": {"github": {"type": "http", "url": "https://api.example.com/mcp"}}})");
  const std::string config = "[mcp.github.tweaks.codex]\nbearer_token = \"${env:GH_TOKEN}\"\n";
  home.write(home.config_file(), config);
  // Asserted because every later step needs the resolved `ghp_FIRST` already written into codex's
  // file.
  ASSERT_EQ(kelvaro_with("GH_TOKEN", "ghp_FIRST", {"sync"}).status, 0);
  // Snapshot used to prove that none of the three failing adopts below rewrote the Commons.
  const std::string mcp_json = home.read(".agents/mcp.json");
  const std::string unset =
      "error: `github` in codex: ${env:GH_TOKEN} is not set in the environment — set it and "
      "adopt again\n";
  const std::string rotated =
      "error: `github` in codex holds another value than ${env:GH_TOKEN} — run `kelvaro sync` to "
      "write the current one, then adopt again\n";

  // Three failing runs back to back. Unset: codex's value cannot be compared. Rotated: codex still
  // holds `ghp_FIRST`.
  RunResult all_without = kelvaro_with("GH_TOKEN", "", {"mcp", "adopt", "--all"});
  RunResult spec_without = kelvaro_with("GH_TOKEN", "", {"mcp", "adopt", "codex/github"});
  RunResult all_rotated = kelvaro_with("GH_TOKEN", "ghp_ROTATED", {"mcp", "adopt", "--all"});

  // Cursor holds the Commons copy as it stands; codex cannot be judged, or holds the old token.
  EXPECT_EQ(all_without,
            (RunResult{.out = "github is already in the Commons\n", .err = unset, .status = 1}));
  // Naming only codex's entry means no cursor line is printed, just the error.
  EXPECT_EQ(spec_without, (RunResult{.out = "", .err = unset, .status = 1}));
  EXPECT_EQ(all_rotated,
            (RunResult{.out = "github is already in the Commons\n", .err = rotated, .status = 1}));
  // Neither file changed, so the config still holds the reference and not a resolved value.
  EXPECT_EQ(home.read(home.config_file()), config);
  EXPECT_EQ(home.read(".agents/mcp.json"), mcp_json);

  // The reference stayed, so the new token is written on the next sync.
  RunResult synced = kelvaro_with("GH_TOKEN", "ghp_ROTATED", {"sync"});
  // This sync runs with the rotated value, so it rewrites codex with the new token.
  EXPECT_EQ(synced.status, 0) << synced.err;
  // The token is written into codex resolved, not as the reference.
  EXPECT_NE(home.read(".codex/config.toml").find("bearer_token = \"ghp_ROTATED\""),
            std::string::npos);

  // A member the user added beside the token is taken in; the token stays a reference.
  home.write(".codex/config.toml", home.read(".codex/config.toml") + "startup_timeout_sec = 30\n");
  // With the variable matching codex's token, adopt can compare the entry and take in the new
  // member.
  RunResult added = kelvaro_with("GH_TOKEN", "ghp_ROTATED", {"mcp", "adopt", "codex/github"});
  EXPECT_EQ(added.status, 0) << added.err;
  // The new member is appended to the existing tweak, and `bearer_token` keeps its reference form.
  EXPECT_EQ(home.read(home.config_file()),
            "[mcp.github.tweaks.codex]\nbearer_token = \"${env:GH_TOKEN}\"\n"
            "startup_timeout_sec = 30\n");
  // The tweak now describes codex's file exactly, so sync has nothing to write.
  EXPECT_EQ(kelvaro_with("GH_TOKEN", "ghp_ROTATED", {"sync"}), up_to_date);
  // No `ghp_` text in either kept file: neither the first nor the rotated token reached them.
  EXPECT_EQ(kept_files().find("ghp_"), std::string::npos);
}

// A Commons env reference resolved into claude, then claude's entry gains a `timeout` member.
TEST_F(E2eMcpEnvRefs, AClaudeEntryWithANewMemberKeepsTheCommonsReference) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  const std::string mcp_json =
      R"({"mcpServers": {"gh": {"command": "gh-mcp", "env": {"GITHUB_TOKEN": "${env:GH_TOKEN}"}}}})"
      "\n";
  home.write(".agents/mcp.json", mcp_json);
  ASSERT_EQ(kelvaro_with("GH_TOKEN", "ghp_1", {"sync"}).status, 0);
  // Edited through parse and dump, so claude's file is rewritten compactly; adopt compares
  // content, not layout.
  Json claude = Json::parse(home.read(".claude.json"));
  claude["mcpServers"]["gh"]["timeout"] = 5;
  home.write(".claude.json", claude.dump());

  // The three adopts run in a row. The first two fail without writing anything, so the third
  // starts from the same files.
  RunResult without = kelvaro_with("GH_TOKEN", "", {"mcp", "adopt", "claude/gh"});
  RunResult rotated = kelvaro_with("GH_TOKEN", "ghp_2", {"mcp", "adopt", "claude/gh"});
  RunResult with = kelvaro_with("GH_TOKEN", "ghp_1", {"mcp", "adopt", "claude/gh"});

  EXPECT_EQ(without, (RunResult{.out = "",
                                .err = "error: `gh` in claude: ${env:GH_TOKEN} is not set in the "
                                       "environment — set it and adopt again\n",
                                .status = 1}));
  EXPECT_EQ(rotated, (RunResult{.out = "",
                                .err = "error: `gh` in claude holds another value than "
                                       "${env:GH_TOKEN} — run `kelvaro sync` to write the current "
                                       "one, then adopt again\n",
                                .status = 1}));
  // With the matching value, claude's entry is recognised as the Commons server, and `timeout`
  // becomes a claude-only tweak.
  EXPECT_EQ(with, (RunResult{.out = "gh is already in the Commons\n"
                                    "  note: `gh`: timeout has no place in the standard shape and "
                                    "was kept as a Tweak for this agent alone\n",
                             .err = "",
                             .status = 0}));
  // The Commons keeps the reference byte for byte.
  EXPECT_EQ(home.read(".agents/mcp.json"), mcp_json);
  EXPECT_EQ(home.read(home.config_file()), "[mcp.gh.tweaks.claude]\ntimeout = 5\n");
  // The tweak reproduces claude's `timeout`, so sync makes no change.
  EXPECT_EQ(kelvaro_with("GH_TOKEN", "ghp_1", {"sync"}), up_to_date);
}

// Without the variable, adopt fails with the not-set error only. It never calls kelvaro's own
// synced entry different.
TEST_F(E2eMcpEnvRefs, WithoutTheVariableKelvarosOwnEntryIsNeverCalledDifferent) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.write(".agents/mcp.json",
             R"({"mcpServers": {"gh": {"command": "gh-mcp", "env": {"GITHUB_TOKEN": )"
             R"("${env:GH_TOKEN}"}}}})");
  ASSERT_EQ(kelvaro_with("GH_TOKEN", "ghp_1", {"sync"}).status, 0);

  RunResult without = kelvaro_with("GH_TOKEN", "", {"mcp", "adopt", "--all"});
  RunResult with = kelvaro_with("GH_TOKEN", "ghp_1", {"mcp", "adopt", "--all"});

  EXPECT_EQ(without, (RunResult{.out = "",
                                .err = "error: `gh` in claude: ${env:GH_TOKEN} is not set in the "
                                       "environment — set it and adopt again\n",
                                .status = 1}));
  // With the variable, the same entry is the Commons copy, and nothing is scoped or tweaked.
  EXPECT_EQ(with, (RunResult{.out = "gh is already in the Commons\n", .err = "", .status = 0}));
  // No config file exists, because adopt had nothing to scope or tweak.
  EXPECT_FALSE(fs::exists(home.config_file()));
}

// A revert that cannot resolve the reference must refuse rather than guess whether claude's entry
// is kelvaro's.
TEST_F(E2eMcpEnvRefs, RevertWithoutTheVariableLeavesTheEntryAndIsUnfinished) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.write(".agents/mcp.json",
             R"({"mcpServers": {"lin": {"type": "http", "url": "https://lin.example/mcp", )"
             R"("headers": {"Authorization": "Bearer ${env:LIN_KEY}"}}}})");
  ASSERT_EQ(kelvaro_with("LIN_KEY", "lin_1", {"sync"}).status, 0);
  // Turns claude off as a target before reverting it.
  home.write(home.config_file(), "[targets]\nclaude = false\n");
  // Taken after sync wrote the resolved header, so the failed revert can be compared against it
  // byte for byte.
  const std::string synced = home.read(".claude.json");

  RunResult without = kelvaro_with("LIN_KEY", "", {"revert", "claude"});
  const std::string left = home.read(".claude.json");
  RunResult with = kelvaro_with("LIN_KEY", "lin_1", {"revert", "claude"});

  EXPECT_EQ(without, (RunResult{.out = "",
                                .err = "error: cannot tell whether lin in .claude.json is "
                                       "kelvaro's: ${env:LIN_KEY} is not set — set it and revert "
                                       "again\n",
                                .status = 1}));
  // The failed revert left claude's file exactly as sync wrote it.
  EXPECT_EQ(left, synced);
  EXPECT_EQ(with, (RunResult{.out = "removed mcp server lin from .claude.json\n\n1 removal made.\n",
                             .err = "",
                             .status = 0}));
  // Compared as parsed JSON, so layout does not matter. Claude keeps an empty `mcpServers` object.
  EXPECT_EQ(Json::parse(home.read(".claude.json")), Json::parse(R"({"mcpServers": {}})"));
}

// Cursor and windsurf hold `${env:...}` references of their own, which adopt refuses to copy in
// either environment state.
TEST_F(E2eMcpEnvRefs, AnAgentsOwnEnvReferenceIsNotTakenForKelvaros) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  const std::string cursor =
      R"({"mcpServers": {"github": {"command": "npx", "args": ["-y", "gh-mcp"], "env": )"
      R"({"GITHUB_PERSONAL_ACCESS_TOKEN": "${env:GITHUB_TOKEN}"}}}})";
  const std::string windsurf =
      R"({"mcpServers": {"linear": {"serverUrl": "https://lin.example/mcp", "headers": )"
      R"({"Authorization": "Bearer ${env:LIN_KEY}"}}}})";
  home.write(".cursor/mcp.json", cursor);
  home.write(".codeium/windsurf/mcp_config.json", windsurf);
  // Claude's plain `ctx` is the only server here that adopt can take.
  home.write(".claude.json", R"({"mcpServers": {"ctx": {"command": "cat"}}})");
  const std::string refused =
      "error: `github` in cursor holds ${env:GITHUB_TOKEN}, which cursor resolves itself — in "
      "the Commons it would be kelvaro's reference, whose value sync writes into every agent; "
      "write it into the Commons by hand if that is what you want\n"
      "error: `linear` in windsurf holds ${env:LIN_KEY}, which windsurf resolves itself — in the "
      "Commons it would be kelvaro's reference, whose value sync writes into every agent; write "
      "it into the Commons by hand if that is what you want\n";

  // The second pass runs on the files the first pass left. It therefore also shows a repeated
  // adopt and sync change nothing, with the variable now set.
  for (const std::string value : {"", "ghp_live"}) {
    // Labels any failure with the pass it came from.
    SCOPED_TRACE(value.empty() ? "without GITHUB_TOKEN" : "with GITHUB_TOKEN");
    RunResult adopted = kelvaro_with("GITHUB_TOKEN", value, {"mcp", "adopt", "--all"});
    RunResult synced = kelvaro_with("GITHUB_TOKEN", value, {"sync"});

    // Both refusals are printed, in cursor-then-windsurf order, whether the variable is set or
    // not.
    EXPECT_EQ(adopted.err, refused);
    EXPECT_EQ(adopted.status, 1);
    EXPECT_EQ(synced.status, 0) << synced.err;
    // Each agent holds what it held: its own reference, which it resolves itself.
    EXPECT_EQ(home.read(".cursor/mcp.json"), cursor);
    EXPECT_EQ(home.read(".codeium/windsurf/mcp_config.json"), windsurf);
    // The Commons holds only claude's `ctx`; neither refused server entered it.
    EXPECT_EQ(Json::parse(home.read(".agents/mcp.json")),
              Json::parse(R"({"mcpServers": {"ctx": {"command": "cat"}}})"));
  }
  // Not in the Commons, so still the user's to take in.
  EXPECT_NE(kelvaro({"init"}).out.find("MCP servers not in the Commons: github, linear"),
            std::string::npos);
}

// Three agents hold the same server `s`, and the credential warning must still be printed once,
// not once per agent.
TEST_F(E2eMcpEnvRefs, OneServerTakenFromThreeAgentsIsWarnedAboutOnce) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.make_dir(".codex");
  // `API_KEY` holds a literal value and is warned about; the empty `EXTRA_TOKEN` is not named in
  // the warning.
  const std::string env = R"("env": {"API_KEY": "k-1", "EXTRA_TOKEN": ""})";
  home.write(".claude.json",
             R"({"mcpServers": {"s": {"command": "x", )" + env +
                 R"(}, "gh": {"command": "gh", "env": {"GITHUB_TOKEN": "${GITHUB_TOKEN}"}}}})");
  home.write(".gemini/settings.json", R"({"mcpServers": {"s": {"command": "x", )" + env + "}}}");
  home.write(".codex/config.toml",
             "[mcp_servers.s]\ncommand = \"x\"\nenv = { API_KEY = \"k-1\", EXTRA_TOKEN = \"\" }\n");

  // Run with no variable set.
  RunResult adopted = kelvaro({"mcp", "adopt", "--all"});

  // Warnings do not fail the adopt: exit status stays 0.
  EXPECT_EQ(adopted.status, 0);
  // Exactly two warning lines on stderr, and no error lines.
  EXPECT_EQ(adopted.err,
            "warning: `s`: env.API_KEY looks like credentials and were copied into the Commons as "
            "written — replace them with ${env:VAR} before committing it\n"
            "warning: `gh`: env.GITHUB_TOKEN uses claude's own reference form — other agents read "
            "it as plain text; write it as ${env:VAR} to share it\n");
}

}  // namespace
}  // namespace kelvaro
