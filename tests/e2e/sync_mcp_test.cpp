/*
 * Runs kelvaro end to end against a temporary home and checks how sync copies the servers of the
 * Commons file .agents/mcp.json into each installed agent's own config format. Each test lays out
 * agent folders and files in a TempHome, then runs sync. Many tests run it twice, to show that the
 * second run finds nothing left to do. Each test compares the whole report, the error stream and
 * the exit status, then reads the written files back. Every helper of the fixture goes through
 * `home`, so all runs and reads share one root and one environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "context.hpp"
#include "json.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// A local server whose secret comes from the environment, and a remote one.
const std::string two_servers = R"({"mcpServers": {
  "fs": {"command": "npx", "args": ["-y", "fs"], "env": {"TOKEN": "${env:TOKEN}"}},
  "web": {"url": "https://w", "headers": {"A": "b"}}}})";

class E2eSyncMcp : public ::testing::Test {
 protected:
  // A fresh home for each test; runs get only the environment that `home` builds, so a variable
  // exists only if a test sets it.
  TempHome home;

  RunResult sync(const std::vector<std::string>& args = {"sync"}) {
    return run_kelvaro(args, home.env());
  }
  // A listing of the tree under the home root, taken before and after a run to prove the run wrote
  // nothing.
  std::vector<std::string> files() { return tree_listing(home.root(), home.path(".local")); }
  // The full path as the error messages print it, used to build the expected error text.
  std::string at(const std::string& rel) { return home.path(rel).string(); }
  // The JSON file `rel` printed compactly, after checking it has no final line end.
  std::string compact(const std::string& rel) {
    const std::string text = home.read(rel);
    EXPECT_FALSE(text.ends_with("\n")) << rel;
    // Parsing and dumping without indent compares keys, values and member order but ignores the
    // indent and spacing the tool chose; the expected strings list members in file order, so Json
    // keeps insertion order.
    return Json::parse(text).dump();
  }
};

TEST_F(E2eSyncMcp, EveryAgentGetsTheServersInItsOwnDialectOnce) {
  // Each agent folder makes that agent installed: seven agents times two servers gives the 14
  // missing entries counted in the first report.
  for (const char* dir : {".claude", ".codex", ".config/opencode", ".gemini", ".cursor",
                          ".codeium/windsurf", ".cline"}) {
    home.make_dir(dir);
  }
  home.write(".agents/mcp.json", two_servers);
  // With TOKEN set, `${env:TOKEN}` expands to its value in every agent file, while the Commons
  // file keeps the placeholder (checked at the end).
  home.set_env("TOKEN", "sekrit");
  // claude's file holds much else, which must come back exactly as it was.
  Json claude = {{"numStartups", 7}, {"projects", Json::object()}, {"tipsHistory", {1, 2.5}}};
  // Five hundred projects with non-ASCII text and nulls make a large file; the byte-for-byte check
  // below shows that none of it is reordered or reformatted.
  for (int i = 0; i < 500; ++i) {
    claude["projects"]["/work/p" + std::to_string(i)] = {{"allowedTools", Json::array()},
                                                         {"history", {"a\u00e9", nullptr}}};
  }
  // Indent 2 is the layout the sync must keep when it adds its member.
  home.write(".claude.json", claude.dump(2));
  // A comment, a trailing comment and a blank line that the TOML edit must keep.
  home.write(".codex/config.toml", "# my codex\nmodel = \"o3\" # fast\n\n[tui]\nnotify = true\n");

  RunResult first = sync();
  RunResult second = sync();

  // Expected lines follow the report's order: for each agent, fs then web, each one a change.
  std::string lines;
  for (const char* agent :
       {"claude", "codex", "opencode", "gemini", "cursor", "windsurf", "cline"}) {
    for (const char* server : {"fs", "web"}) {
      lines += std::string("  missing   ") + server + " → " + agent +
               " — not in this agent's config yet\n";
    }
  }
  EXPECT_EQ(first, (RunResult{.out = "mcp (mcp.json)\n" + lines + "\n14 changes made.\n",
                              .err = "",
                              .status = 0}));
  // `up_to_date` is the shared expectation for a run that has nothing to do.
  EXPECT_EQ(second, up_to_date);

  // For this agent the remote server gains `"type": "http"`, and mcpServers goes last in the file,
  // after the user's members.
  claude["mcpServers"] = Json::parse(R"({
    "fs": {"command": "npx", "args": ["-y", "fs"], "env": {"TOKEN": "sekrit"}},
    "web": {"type": "http", "url": "https://w", "headers": {"A": "b"}}})");
  EXPECT_EQ(home.read(".claude.json"), claude.dump(2));
  // The TOML tables are appended after one blank line; env becomes a subtable and headers become
  // http_headers.
  EXPECT_EQ(
      home.read(".codex/config.toml"),
      "# my codex\nmodel = \"o3\" # fast\n\n[tui]\nnotify = true\n\n"
      "[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"fs\"]\n\n"
      "[mcp_servers.fs.env]\nTOKEN = \"sekrit\"\n\n"
      "[mcp_servers.web]\nurl = \"https://w\"\n\n[mcp_servers.web.http_headers]\nA = \"b\"\n");
  // Two agents take the Commons shape unchanged, with only the variable expanded.
  const std::string standard =
      R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs"],"env":{"TOKEN":"sekrit"}},)"
      R"("web":{"url":"https://w","headers":{"A":"b"}}}})";
  EXPECT_EQ(compact(".cursor/mcp.json"), standard);
  EXPECT_EQ(compact(".cline/mcp.json"), standard);
  // This agent joins command and args into one list, renames env to environment and marks each
  // server as local or remote.
  EXPECT_EQ(compact(".config/opencode/opencode.json"),
            R"({"mcp":{"fs":{"type":"local","command":["npx","-y","fs"],)"
            R"("environment":{"TOKEN":"sekrit"}},)"
            R"("web":{"type":"remote","url":"https://w","headers":{"A":"b"}}}})");
  // The two remaining agents differ only in the key that holds a remote server's URL.
  EXPECT_EQ(compact(".gemini/settings.json"),
            R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs"],"env":{"TOKEN":"sekrit"}},)"
            R"("web":{"httpUrl":"https://w","headers":{"A":"b"}}}})");
  EXPECT_EQ(compact(".codeium/windsurf/mcp_config.json"),
            R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs"],"env":{"TOKEN":"sekrit"}},)"
            R"("web":{"serverUrl":"https://w","headers":{"A":"b"}}}})");
  // The Commons file is only read, never rewritten.
  EXPECT_EQ(home.read(".agents/mcp.json"), two_servers);
}

TEST_F(E2eSyncMcp, HandEditedEntryIsRestoredInPlaceAndForeignOnesAreLeftAlone) {
  home.make_dir(".cursor");
  // Only `web` is in the Commons, so it is the only entry sync may change here.
  home.write(".agents/mcp.json", R"({"mcpServers": {"web": {"url": "https://w"}}})");
  // `web` differs by a changed url and an extra note; `mine` and the non-object `z` belong to the
  // user.
  home.write(
      ".cursor/mcp.json",
      R"({"mcpServers": {"mine": {"command": "m"}, "web": {"url": "https://x", "note": 1}, "z": 2}})");

  RunResult first = sync();
  RunResult second = sync();

  // The drifted line names the differing keys, here note (extra) and url (changed); foreign
  // entries are reported but add nothing to the count.
  EXPECT_EQ(first, (RunResult{.out = "mcp (mcp.json)\n"
                                     "  drifted   web → cursor — differs from the Commons (note, "
                                     "url) — will be restored\n"
                                     "  foreign   mine → cursor — not in the Commons — left alone\n"
                                     "  foreign   z → cursor — not in the Commons — left alone\n"
                                     "\n"
                                     "1 change made.\n",
                              .err = "",
                              .status = 0}));
  // The restored entry keeps its place between the foreign members and loses the extra note; `z`
  // stays even though it is not an object.
  EXPECT_EQ(compact(".cursor/mcp.json"),
            R"({"mcpServers":{"mine":{"command":"m"},"web":{"url":"https://w"},"z":2}})");
  // Foreign entries are reported on every run, yet the run still counts as up to date.
  EXPECT_EQ(second,
            (RunResult{.out = "mcp (mcp.json)\n"
                              "  foreign   mine → cursor — not in the Commons — left alone\n"
                              "  foreign   z → cursor — not in the Commons — left alone\n"
                              "Everything is up to date.\n",
                       .err = "",
                       .status = 0}));
}

TEST_F(E2eSyncMcp, AllowlistedServerReachesOnlyItsAgentsAndDisabledOnesAreRemoved) {
  home.make_dir(".claude");
  home.make_dir(".codex");
  home.make_dir(".cursor");
  // The disabled server refers to a variable that is never set, and the run still succeeds: a
  // disabled server's env is not expanded.
  home.write(".agents/mcp.json", R"({"mcpServers": {
      "fs": {"command": "f"},
      "old": {"command": "o", "env": {"K": "${env:UNSET}"}, "disabled": true}}})");
  // The allowlist limits fs to one agent, so only that agent gets it as missing.
  home.write(".config/kelvaro/kelvaro.toml", "[mcp.fs]\nagents = [\"claude\"]\n");
  home.write(
      ".codex/config.toml",
      "[mcp_servers.old]\ncommand = \"o\"\n\n# kept\n[mcp_servers.other]\ncommand = \"x\"\n");
  // Here fs becomes stranded: it is reported but never removed or counted, while the disabled old
  // entry is removed.
  home.write(".cursor/mcp.json", R"({"mcpServers": {"fs": {"command": "f"}, "old": {}}})");
  const auto before = files();

  RunResult dry = sync({"sync", "--dry-run"});

  // The three changes are the missing fs and the two removals of old; the stranded and foreign
  // lines count nothing.
  const std::string section =
      "mcp (mcp.json)\n"
      "  missing   fs → claude — not in this agent's config yet\n"
      "  disabled  old → codex — disabled in the Commons — will be removed\n"
      "  foreign   other → codex — not in the Commons — left alone\n"
      "  stranded  fs → cursor — still here but no longer allowlisted — remove it with "
      "cursor's own tool, or add `cursor` to `mcp.fs.agents`\n"
      "  disabled  old → cursor — disabled in the Commons — will be removed\n";
  EXPECT_EQ(dry, (RunResult{.out = "dry run — no changes will be made\n\n" + section +
                                   "\n3 changes would be made.\n",
                            .err = "",
                            .status = 0}));
  // A dry run prints the same section but leaves every file as it was.
  EXPECT_EQ(files(), before);

  RunResult real = sync();

  EXPECT_EQ(real, (RunResult{.out = section + "\n3 changes made.\n", .err = "", .status = 0}));
  EXPECT_EQ(compact(".claude.json"), R"({"mcpServers":{"fs":{"command":"f"}}})");
  // Removing the old table leaves the blank line and comment that stood before the next table.
  EXPECT_EQ(home.read(".codex/config.toml"), "\n# kept\n[mcp_servers.other]\ncommand = \"x\"\n");
  EXPECT_EQ(compact(".cursor/mcp.json"), R"({"mcpServers":{"fs":{"command":"f"}}})");
}

TEST_F(E2eSyncMcp, UnsetVariableBlocksTheWholeRun) {
  home.make_dir(".claude");
  // A skill folder gives sync a link it could make, yet the unset variable stops even that.
  home.make_dir(".agents/skills/review");
  home.write(".agents/mcp.json", two_servers);
  const auto before = files();

  RunResult result = sync();

  // The error comes before any section is printed, and the exit status is 1.
  EXPECT_EQ(result, (RunResult{.out = "\nNo changes were made — see the errors above.\n",
                               .err = "error: mcp server `fs`: ${env:TOKEN} is not set in the "
                                      "environment\n",
                               .status = 1}));
  EXPECT_EQ(files(), before);
}

TEST_F(E2eSyncMcp, UnreadableAgentFileIsReportedAndLeftWhileOthersAreWritten) {
  home.make_dir(".cursor");
  home.make_dir(".gemini");
  home.make_dir(".codex");
  home.write(".agents/mcp.json", R"({"mcpServers": {"web": {"url": "https://w"}}})");
  // JSON cut off mid-member; column 24 is just past its last character.
  home.write(".cursor/mcp.json", "{\"mcpServers\": {\"web\": ");
  home.write(".codex/config.toml", "\xEF\xBB\xBF[mcp_servers]\r\nx = [\r\n");

  RunResult result = sync();

  // The codex error comes before the cursor error. Gemini is still written and counted, but any
  // error makes the status 1.
  EXPECT_EQ(result, (RunResult{.out = "mcp (mcp.json)\n"
                                      "  missing   web → gemini — not in this agent's config yet\n"
                                      "\n"
                                      "1 change made.\n",
                               .err = "error: " + at(".codex/config.toml") +
                                      ": invalid TOML (line 3, column 1) — left untouched\n"
                                      "error: " +
                                      at(".cursor/mcp.json") +
                                      " is not valid JSON (line 1, column 24) — left untouched\n",
                               .status = 1}));
  // Both unreadable files stay byte for byte as they were.
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"mcpServers\": {\"web\": ");
  EXPECT_EQ(home.read(".codex/config.toml"), "\xEF\xBB\xBF[mcp_servers]\r\nx = [\r\n");
  EXPECT_EQ(compact(".gemini/settings.json"), R"({"mcpServers":{"web":{"httpUrl":"https://w"}}})");
}

TEST_F(E2eSyncMcp, RelativeRootNamesTheFilesAsTheMcpCommandsDo) {
  home.make_dir(".claude");
  home.write(".claude.json", "{ not json");
  home.write(".agents/mcp.json", R"({"mcpServers": {"fs": {"command": "true"}}})");
  // A relative target root and HOME, with the working folder set to the temp root, make every
  // message print paths relative to that folder.
  EnvSnapshot env = home.env();
  env["KELVARO_TARGET_ROOT"] = "home";
  env["HOME"] = "home";
  auto run_in_root = [&](const std::vector<std::string>& args) {
    return run_kelvaro(args, env, home.root());
  };
  // `display` gives the path form the messages use for a relative path.
  const std::string agent_error = "error: " + display(fs::path("home") / ".claude.json") +
                                  " is not valid JSON (line 1, column 4) — left untouched\n";

  // Each command that reads the agent file reports it with the same text, whether it lists, plans
  // or writes.
  RunResult listed = run_in_root({"mcp", "list"});
  EXPECT_EQ(listed.err, agent_error);
  EXPECT_EQ(run_in_root({"sync", "--dry-run"}).err, agent_error);
  EXPECT_EQ(run_in_root({"status"}).err, agent_error);
  EXPECT_EQ(run_in_root({"sync"}).err, agent_error);

  // A broken Commons file fails `mcp list` with status 1. The test checks only that the message
  // names the Commons file, then that status and sync print exactly the same error.
  home.write(".agents/mcp.json", "{ not json");
  RunResult commons = run_in_root({"mcp", "list"});
  EXPECT_EQ(commons.status, 1);
  EXPECT_NE(commons.err.find(display(fs::path("home") / ".agents" / "mcp.json")), std::string::npos)
      << commons.err;
  EXPECT_EQ(run_in_root({"status"}).err, commons.err);
  EXPECT_EQ(run_in_root({"sync"}).err, commons.err);
}

}  // namespace
}  // namespace kelvaro
