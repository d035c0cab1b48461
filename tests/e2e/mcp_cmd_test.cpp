/*
 * Runs the `mcp` subcommands of the kelvaro binary (adopt, disable, enable and remove) against
 * homes seeded with agents' own settings files, a Commons `mcp.json` and sometimes kelvaro.toml.
 * Tests built on E2eMcpCmd keep one home across their calls and check exact output, exit status
 * and each file, byte for byte or as parsed JSON. The two refusal tests build a fresh home per
 * case and compare a tree listing taken before the run with one taken after, showing that a
 * refused command changes no file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

// Tail of the scope line an adopt prints for an allowlisted server; expectations append it after
// the agent names.
const std::string kScope = " — remove the allowlist in kelvaro.toml to share it\n";

class E2eMcpCmd : public ::testing::Test {
 protected:
  TempHome home;

  RunResult kelvaro(const std::vector<std::string>& args) { return run_kelvaro(args, home.env()); }
  // Parses the whole file, so spacing does not count in comparisons while key order does.
  Json read_json(const fs::path& rel) const { return Json::parse(home.read(rel)); }
  // Everything under the home folder but the Commons, the configuration and the state folders:
  // what belongs to the agents.
  std::vector<std::string> agent_files() const {
    std::vector<std::string> lines;
    for (const std::string& line : tree_listing(home.home())) {
      // rfind(prefix, 0) can only match at position 0, so each test is a starts-with check; a line
      // is kept when it starts with none of the three prefixes.
      if (line.rfind(".agents", 0) != 0 && line.rfind(".config", 0) != 0 &&
          line.rfind(".local", 0) != 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

// Codex and cursor are set up but lack fs, so the adopt scopes it to claude; `timeout` has no
// standard key and is kept as a claude Tweak, and API_KEY draws the credentials warning.
TEST_F(E2eMcpCmd, AdoptBySpecScopesTheServerToItsAgent) {
  home.make_dir(".codex");
  home.make_dir(".cursor");
  home.make_dir(".claude");
  home.write(".claude.json", R"({"theme": "dark", "mcpServers": {
    "fs": {"type": "stdio", "command": "npx", "args": ["-y", "fs"],
           "env": {"API_KEY": "sk-123", "ROOT": "/data"}, "timeout": 30},
    "other": {"command": "x"}}})");
  // Snapshot of the agents' files, to show adopt rewrites none of them, .claude.json included.
  const auto agents_before = agent_files();

  RunResult result = kelvaro({"mcp", "adopt", "claude/fs"});

  EXPECT_EQ(result,
            (RunResult{.out = "adopted fs from claude\n"
                              "  note: `fs`: timeout has no place in the standard shape and was "
                              "kept as a Tweak for this agent alone\n"
                              "  scoped to claude" +
                              kScope,
                       .err = "warning: `fs`: env.API_KEY looks like credentials and were copied "
                              "into the Commons as written — replace them with ${env:VAR} before "
                              "committing it\n",
                       .status = 0}));
  // `type` and `timeout` are gone from the Commons copy; env is kept as written, secret included.
  EXPECT_EQ(read_json(".agents/mcp.json"), Json::parse(R"({"mcpServers": {"fs": {
      "command": "npx", "args": ["-y", "fs"],
      "env": {"API_KEY": "sk-123", "ROOT": "/data"}}}})"));
  // Allowlist first, then the Tweak table, separated by a blank line.
  EXPECT_EQ(home.read(home.config_file()),
            "[mcp.fs]\nagents = [\"claude\"]\n\n[mcp.fs.tweaks.claude]\ntimeout = 30\n");
  EXPECT_EQ(agent_files(), agents_before);
  // The adopted entry renders back to exactly what claude holds: only its own server shows.
  EXPECT_EQ(kelvaro({"sync"}).out,
            "mcp (mcp.json)\n"
            "  foreign   other → claude — not in the Commons — left alone\n"
            "Everything is up to date.\n");
}

// Claude and cursor hold the same fs, while gemini adds an argument. The run adopts what it can
// and still exits 1 because of gemini's refusal.
TEST_F(E2eMcpCmd, AdoptAllGrowsTheAllowlistAndRefusesADifferentDefinition) {
  const std::string fs_server = R"({"mcpServers": {"fs": {"command": "npx", "args": ["fs"]}}})";
  home.make_dir(".claude");
  home.write(".claude.json", fs_server);
  home.write(".gemini/settings.json",
             R"({"mcpServers": {"fs": {"command": "npx", "args": ["fs", "--other"]}}})");
  home.write(".cursor/mcp.json", fs_server);
  const auto agents_before = agent_files();

  RunResult result = kelvaro({"mcp", "adopt", "--all"});

  // The scope is said once, as the run leaves it; the refusal names the agent refused.
  EXPECT_EQ(result, (RunResult{.out = "adopted fs from claude\n"
                                      "fs is already in the Commons\n"
                                      "  scoped to claude, cursor" +
                                      kScope,
                               .err = "error: `fs` in gemini differs from the Commons copy — "
                                      "merge it by hand; kelvaro will not choose which side to "
                                      "discard\n",
                               .status = 1}));
  // The Commons holds claude's definition, not gemini's.
  EXPECT_EQ(read_json(".agents/mcp.json"), Json::parse(R"({"mcpServers": {"fs": {
                "command": "npx", "args": ["fs"]}}})"));
  // Only the agents whose copy matched join the allowlist.
  EXPECT_EQ(home.read(home.config_file()), "[mcp.fs]\nagents = [\"claude\", \"cursor\"]\n");
  EXPECT_EQ(agent_files(), agents_before);
}

// Claude and cursor are the only agents present and both hold fs, so the adopt ends with no
// allowlist.
TEST_F(E2eMcpCmd, AdoptAllFromEveryAgentLeavesNoAllowlist) {
  const std::string fs_server = R"({"mcpServers": {"fs": {"command": "npx"}}})";
  home.make_dir(".claude");
  home.write(".claude.json", fs_server);
  home.write(".cursor/mcp.json", fs_server);

  RunResult result = kelvaro({"mcp", "adopt", "--all"});

  EXPECT_EQ(result, (RunResult{.out = "adopted fs from claude\n"
                                      "fs is already in the Commons\n",
                               .err = "",
                               .status = 0}));
  // Shared by every agent: nothing to record, not even an empty table.
  EXPECT_FALSE(fs::exists(home.config_file()));
}

// A codex entry with only `url` and `http_headers` becomes a Commons entry of type http with
// `headers`; the Authorization header draws the credentials warning.
TEST_F(E2eMcpCmd, AdoptCodexRemoteEntryAsStreamableHttp) {
  const std::string codex =
      "# remote docs\n"
      "[mcp_servers.docs]\n"
      "url = \"https://docs.example/mcp\"\n"
      "\n"
      "[mcp_servers.docs.http_headers]\n"
      "Authorization = \"Bearer abc\"\n";
  home.write(".codex/config.toml", codex);

  RunResult result = kelvaro({"mcp", "adopt", "codex/docs"});

  EXPECT_EQ(result,
            (RunResult{.out = "adopted docs from codex\n",
                       .err = "warning: `docs`: headers.Authorization looks like credentials and "
                              "were copied into the Commons as written — replace them with "
                              "${env:VAR} before committing it\n",
                       .status = 0}));
  EXPECT_EQ(read_json(".agents/mcp.json"), Json::parse(R"({"mcpServers": {"docs": {
                "type": "http", "url": "https://docs.example/mcp",
                "headers": {"Authorization": "Bearer abc"}}}})"));
  // The codex file, comment included, is left byte for byte as it was.
  EXPECT_EQ(home.read(".codex/config.toml"), codex);
  // Codex is the only agent here, so no allowlist is written.
  EXPECT_FALSE(fs::exists(home.config_file()));
}

// fs is allowlisted to claude, codex and opencode, each holding a copy that need not match the
// Commons one; disable removes them all, and enable renders the Commons definition back into each
// agent's own format.
TEST_F(E2eMcpCmd, DisableThenEnableRestoresEveryAgentInItsDialect) {
  // Enable expands ${env:FS_ROOT} from this variable, giving the /data that the codex and cursor
  // copies already hold.
  home.set_env("FS_ROOT", "/data");
  home.write(".agents/mcp.json", R"({"mcpServers": {"fs": {
      "command": "npx", "args": ["-y", "fs"], "env": {"ROOT": "${env:FS_ROOT}"}}}})");
  home.write(home.config_file(), "[mcp.fs]\nagents = [\"claude\", \"codex\", \"opencode\"]\n");
  home.make_dir(".claude");
  home.write(".claude.json", R"({"theme": "dark", "mcpServers": {"fs": {"command": "npx"}}})");
  // Outside the allowlist, kelvaro's copy from before the list: disabling takes it out,
  // enabling does not put it back.
  home.write(".cursor/mcp.json", R"({"mcpServers": {"fs": {
      "command": "npx", "args": ["-y", "fs"], "env": {"ROOT": "/data"}}}})");
  const std::string codex =
      "# my codex\n"
      "model = \"o3\"\n"
      "\n"
      "[mcp_servers.fs]\n"
      "command = \"npx\"\n"
      "args = [\"-y\", \"fs\"]\n"
      "\n"
      "[mcp_servers.fs.env]\n"
      "ROOT = \"/data\"\n";
  home.write(".codex/config.toml", codex);
  home.write(".config/opencode/opencode.json", R"({"mcp": {"fs": {"type": "local"}}})");

  RunResult disabled = kelvaro({"mcp", "disable", "fs"});

  // Allowlisted agents are reported in list order, cursor after them.
  EXPECT_EQ(
      disabled,
      (RunResult{
          .out =
              "removed fs from claude\nremoved fs from codex\nremoved fs from "
              "opencode\nremoved fs from cursor\ndisabled fs — definition kept; enable restores it "
              "everywhere\n",
          .err = "",
          .status = 0}));
  // The definition stays in the Commons, marked `disabled: true`.
  EXPECT_EQ(read_json(".agents/mcp.json")["mcpServers"]["fs"]["disabled"], true);
  EXPECT_EQ(read_json(".claude.json"), Json::parse(R"({"theme": "dark", "mcpServers": {}})"));
  // The fs tables and the blank line before them go; the leading comment and `model` stay.
  EXPECT_EQ(home.read(".codex/config.toml"), "# my codex\nmodel = \"o3\"\n");
  // A second disable is a no-op with status 0.
  EXPECT_EQ(kelvaro({"mcp", "disable", "fs"}),
            (RunResult{.out = "fs is already disabled\n", .err = "", .status = 0}));

  // Sync does not bring back a disabled server, nor touch the other keys.
  EXPECT_EQ(kelvaro({"sync"}).status, 0);
  EXPECT_EQ(read_json(".claude.json"), Json::parse(R"({"theme": "dark", "mcpServers": {}})"));
  EXPECT_EQ(read_json(".config/opencode/opencode.json"), Json::parse(R"({"mcp": {}})"));
  EXPECT_EQ(home.read(".codex/config.toml"), "# my codex\nmodel = \"o3\"\n");

  RunResult enabled = kelvaro({"mcp", "enable", "fs"});

  EXPECT_EQ(enabled, (RunResult{.out = "restored fs to claude\nrestored fs to codex\nrestored fs "
                                       "to opencode\nenabled fs\n",
                                .err = "",
                                .status = 0}));
  // The `disabled` flag is removed and ${env:FS_ROOT} stays unexpanded in the Commons.
  EXPECT_EQ(read_json(".agents/mcp.json"), Json::parse(R"({"mcpServers": {"fs": {
      "command": "npx", "args": ["-y", "fs"], "env": {"ROOT": "${env:FS_ROOT}"}}}})"));
  // Claude gets the full rendered entry, not the shorter one it had before disable.
  EXPECT_EQ(read_json(".claude.json"), Json::parse(R"({"theme": "dark", "mcpServers": {"fs": {
      "command": "npx", "args": ["-y", "fs"], "env": {"ROOT": "/data"}}}})"));
  // The codex rendering reproduces the original file exactly, tables and comment included.
  EXPECT_EQ(home.read(".codex/config.toml"), codex);
  // opencode's dialect: `command` is one array of program and arguments, and env is called
  // `environment`.
  EXPECT_EQ(read_json(".config/opencode/opencode.json"), Json::parse(R"({"mcp": {"fs": {
      "type": "local", "command": ["npx", "-y", "fs"], "environment": {"ROOT": "/data"}}}})"));
  EXPECT_EQ(read_json(".cursor/mcp.json"), Json::parse(R"({"mcpServers": {}})"));
  // Enabling twice is likewise a no-op.
  EXPECT_EQ(kelvaro({"mcp", "enable", "fs"}),
            (RunResult{.out = "fs is already enabled\n", .err = "", .status = 0}));
}

// kelvaro.toml starts with kBom and uses CRLF line endings; removing fs takes out its table and
// its Tweak table and keeps the rest, kBom and CRLF included.
TEST_F(E2eMcpCmd, RemoveTakesOutOnlyThatServer) {
  home.write(".agents/mcp.json", R"({"mcpServers": {
      "fs": {"command": "npx"}, "web": {"url": "https://example.com/mcp"}}})");
  home.write(home.config_file(), kBom +
                                     "# my settings\r\n"
                                     "[targets]\r\n"
                                     "cursor = false\r\n"
                                     "\r\n"
                                     "[mcp.fs]\r\n"
                                     "agents = [\"claude\", \"codex\"]  # two\r\n"
                                     "\r\n"
                                     "[mcp.fs.tweaks.codex]\r\n"
                                     "startup_timeout_sec = 90\r\n"
                                     "\r\n"
                                     "# the web one\r\n"
                                     "[mcp.web]\r\n"
                                     "agents = [\"claude\"]\r\n");
  home.make_dir(".claude");
  home.write(".claude.json",
             "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\"\n    },\n    "
             "\"web\": {\n      \"url\": \"https://example.com/mcp\"\n    }\n  },\n  \"theme\": "
             "\"dark\"\n}");
  // Edited by hand since kelvaro wrote it: the entry differs from the Commons.
  home.write(".codex/config.toml",
             "# codex settings\n"
             "model = \"o3\"\n"
             "\n"
             "# hand-tuned\n"
             "[mcp_servers.fs]\n"
             "command = \"npx\"\n"
             "args = [\"--verbose\"]\n"
             "\n"
             "[mcp_servers.web]\n"
             "url = \"https://example.com/mcp\"   # remote\n");

  RunResult result = kelvaro({"mcp", "remove", "fs"});

  EXPECT_EQ(result, (RunResult{.out = "removed fs from claude\nremoved fs from codex\nremoved fs "
                                      "from the Commons\n",
                               .err = "",
                               .status = 0}));
  // One blank line is left after [targets], and the comment above [mcp.web] stays with its table.
  EXPECT_EQ(home.read(home.config_file()), kBom +
                                               "# my settings\r\n"
                                               "[targets]\r\n"
                                               "cursor = false\r\n"
                                               "\r\n"
                                               "# the web one\r\n"
                                               "[mcp.web]\r\n"
                                               "agents = [\"claude\"]\r\n");
  // The .claude.json text keeps its indentation, its key order with `theme` last and its lack of a
  // final newline.
  EXPECT_EQ(home.read(".claude.json"),
            "{\n  \"mcpServers\": {\n    \"web\": {\n      \"url\": \"https://example.com/mcp\"\n  "
            "  }\n  },\n  \"theme\": \"dark\"\n}");
  // The hand-edited fs entry is removed anyway, with the `# hand-tuned` comment above it; the web
  // entry keeps its trailing comment.
  EXPECT_EQ(home.read(".codex/config.toml"),
            "# codex settings\n"
            "model = \"o3\"\n"
            "\n"
            "[mcp_servers.web]\n"
            "url = \"https://example.com/mcp\"   # remote\n");
  EXPECT_EQ(read_json(".agents/mcp.json"),
            Json::parse(R"({"mcpServers": {"web": {"url": "https://example.com/mcp"}}})"));
}

// Each case runs in a fresh home whose .claude.json holds fs and a server `nul` with a null
// `extra`, and expects status 1, the given stderr, no stdout and no change to the files.
TEST(E2eMcpCmdRefusal, ChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string commons;  // the Commons mcp.json
    std::string config;   // kelvaro.toml
    std::string err;      // "{config}" and "{commons}" stand for the two files' paths
  };
  const std::string fs_server = R"({"mcpServers": {"fs": {"command": "npx"}}})";
  const std::string fs_disabled =
      R"({"mcpServers": {"fs": {"command": "npx", "env": {"R": "${env:NOPE}"}, "disabled": true}}})";
  // Refusals cover an unknown server, an unparsable kelvaro.toml, a Commons `mcpServers` that is
  // an array, an unset variable met while enabling, a malformed adopt spec, an agent that is not
  // set up, a null value adopt cannot carry and an empty server name.
  const std::vector<Case> cases = {
      {{"mcp", "remove", "ghost"},
       fs_server,
       "",
       "error: `ghost` is not in the Commons — kelvaro "
       "only removes servers it manages\n"},
      {{"mcp", "disable", "ghost"},
       fs_server,
       "",
       "error: `ghost` is not in the Commons — "
       "kelvaro only disables servers it manages\n"},
      {{"mcp", "enable", "fs"},
       "",
       "",
       "error: `fs` is not in the Commons — kelvaro only "
       "enables servers it manages\n"},
      {{"mcp", "remove", "fs"},
       fs_server,
       "[mcp.fs]\nagents = = 1\n",
       "error: {config} is not valid TOML (invalid TOML (line 2, column 10))\n"},
      {{"mcp", "remove", "fs"},
       R"({"mcpServers": []})",
       "",
       "error: {commons} must hold an `mcpServers` object at the top level\n"},
      {{"mcp", "adopt", "claude/fs"},
       R"({"mcpServers": []})",
       "",
       "error: {commons} must hold an `mcpServers` object at the top level\n"},
      {{"mcp", "enable", "fs"},
       fs_disabled,
       "",
       "error: mcp server `fs`: ${env:NOPE} is not set in the environment\n"},
      {{"mcp", "adopt"}, "", "", "error: give a server to adopt as agent/server, or --all\n"},
      {{"mcp", "adopt", "claude"},
       "",
       "",
       "error: `claude` is not an agent/server pair — try "
       "`kelvaro mcp adopt claude/serena`\n"},
      {{"mcp", "adopt", "codex/fs"},
       "",
       "",
       "error: `codex` is not an agent kelvaro knows "
       "about, or it is not installed\n"},
      {{"mcp", "adopt", "claude/nul"},
       "",
       "",
       "error: `nul` in claude: extra cannot be "
       "represented faithfully — not adopted\n"},
      {{"mcp", "adopt", "claude/"}, "", "", "error: `` is not in claude's config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempHome place;
    place.make_dir(".claude");
    place.write(".claude.json", R"({"mcpServers": {"fs": {"command": "npx"},
                                                   "nul": {"command": "x", "extra": null}}})");
    // A case leaves commons or config empty to have no such file at all; enabling fs then finds no
    // Commons entry.
    if (!c.commons.empty()) {
      place.write(".agents/mcp.json", c.commons);
    }
    if (!c.config.empty()) {
      place.write(place.config_file(), c.config);
    }
    // Each placeholder appears at most once per message, so replacing the first match is enough;
    // the path is written with string(), in the platform's form.
    std::string err = c.err;
    for (const auto& [mark, file] :
         {std::pair{std::string("{config}"), place.config_file()},
          std::pair{std::string("{commons}"), place.commons() / "mcp.json"}}) {
      if (auto at = err.find(mark); at != std::string::npos) {
        err.replace(at, mark.size(), file.string());
      }
    }
    // The lock file is no change: an adoption refused after the lock leaves it behind.
    const fs::path state = place.home() / ".local";
    const auto before = tree_listing(place.root(), state);

    RunResult result = run_kelvaro(c.args, place.env());

    EXPECT_EQ(result, (RunResult{.out = "", .err = err, .status = 1}));
    EXPECT_EQ(tree_listing(place.root(), state), before);
  }
}

// What `mcp adopt` can answer from its command line and the agents' files alone it answers
// before anything else: no state folder or lock file is made, and the Commons file, broken
// here, is never read.
TEST(E2eMcpCmdRefusal, AdoptAnswersWithoutTheLockOrTheCommonsFile) {
  struct Case {
    std::vector<std::string> args;
    std::string claude;  // .claude.json
    RunResult expected;  // "{claude}" stands for the path of .claude.json
  };
  // A .claude.json with no `mcpServers` key at all.
  const std::string no_servers = R"({"projects": {}})";
  // The last case shows an `mcpServers` array in claude's file reported and skipped: --all finds
  // nothing to adopt yet exits 1.
  const std::vector<Case> cases = {
      {{"mcp", "adopt"},
       no_servers,
       {.out = "",
        .err = "error: give a server to adopt as agent/server, or --all\n",
        .status = 1}},
      {{"mcp", "adopt", "claude"},
       no_servers,
       {.out = "",
        .err = "error: `claude` is not an agent/server pair — try `kelvaro mcp adopt "
               "claude/serena`\n",
        .status = 1}},
      {{"mcp", "adopt", "codex/fs"},
       no_servers,
       {.out = "",
        .err = "error: `codex` is not an agent kelvaro knows about, or it is not installed\n",
        .status = 1}},
      {{"mcp", "adopt", "--all"},
       no_servers,
       {.out = "no servers found to adopt\n", .err = "", .status = 0}},
      {{"mcp", "adopt", "--all"},
       R"({"mcpServers": {}})",
       {.out = "no servers found to adopt\n", .err = "", .status = 0}},
      {{"mcp", "adopt", "--all"},
       R"({"mcpServers": [1]})",
       {.out = "no servers found to adopt\n",
        .err = "error: {claude}: `mcpServers` is not an object — left untouched\n",
        .status = 1}},
  };
  for (const Case& c : cases) {
    // The args alone repeat across cases, so the trace carries the .claude.json text too.
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.claude);
    TempHome place;
    place.make_dir(".claude");
    place.write(".claude.json", c.claude);
    // An unterminated JSON document: any read of the Commons file would fail to parse, so these
    // results show it is never read.
    place.write(".agents/mcp.json", "{\"mcpServers\": ");
    RunResult expected = c.expected;
    if (auto at = expected.err.find("{claude}"); at != std::string::npos) {
      // 8 is the length of "{claude}".
      expected.err.replace(at, 8, place.path(".claude.json").string());
    }
    // Unlike the other refusal test, the whole tree is listed, so a new state folder or lock file
    // would also show.
    const auto before = tree_listing(place.root());

    RunResult result = run_kelvaro(c.args, place.env());

    EXPECT_EQ(result, expected);
    EXPECT_EQ(tree_listing(place.root()), before);
  }
}

}  // namespace
}  // namespace kelvaro
