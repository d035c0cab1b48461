/*
 * Runs the kelvaro binary end to end in a temporary home and checks how MCP server entries move
 * between the Commons file `.agents/mcp.json` and each agent's own spelling. Each test writes
 * starting files through `TempHome`, runs subcommands with `run_kelvaro` under the home's
 * environment, then compares exact stdout, stderr, exit status and file contents. The spellings
 * pinned here are: claude entries carry `"type"`; gemini writes streamable HTTP as `httpUrl` and
 * sse as `url` plus `"type": "sse"`; codex TOML holds a bare `url` for either transport. Within a
 * test, order matters: `status` runs before `sync`, and a second `sync` that must equal
 * `up_to_date` proves the first one converged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Suffix printed after each "scoped to <agent>" line when adopt limits a newly adopted server to
// the agent it came from; the adopt expectations below concatenate it after every such line.
const std::string kScope = " — remove the allowlist in kelvaro.toml to share it\n";

// Round trips between the Commons and the agents whose loaders read `type`: claude, gemini,
// and codex, whose one remote transport is streamable HTTP.
class E2eMcpDialect : public ::testing::Test {
 protected:
  // Per-test home: every file write and read, and the environment of every run, comes from this
  // object.
  TempHome home;

  // Only these three agent directories are made here; the last test makes `.cursor` itself before
  // it adopts from cursor.
  void SetUp() override {
    for (const char* dir : {".claude", ".gemini", ".codex"}) {
      home.make_dir(dir);
    }
  }
  // Passes the temporary home's environment, so the binary resolves every agent and Commons path
  // inside it.
  RunResult kelvaro(const std::vector<std::string>& args) { return run_kelvaro(args, home.env()); }
  // Parses the whole file but returns only the server map under `key`, dumped compactly.
  // Comparisons therefore ignore whitespace and sibling members such as gemini's `theme`.
  std::string servers(const std::string& rel, const char* key = "mcpServers") {
    return Json::parse(home.read(rel))[key].dump();
  }
};

// The Commons names sse for `events` and no type for `web`, which every agent here receives as
// streamable HTTP. Claude's typeless `web` and gemini's typeless `events` are the two drifts that
// sync must restore.
TEST_F(E2eMcpDialect, HomeSyncedBeforeNamesTransportsOnceThenIsUpToDate) {
  home.write(".agents/mcp.json", R"({"mcpServers": {
      "events": {"type": "sse", "url": "http://127.0.0.1:9/sse"},
      "web": {"url": "http://127.0.0.1:9/mcp"}}})");
  // What sync wrote before remote entries named their transport.
  home.write(".claude.json", R"({"mcpServers": {
      "events": {"type": "sse", "url": "http://127.0.0.1:9/sse"},
      "web": {"url": "http://127.0.0.1:9/mcp"}}})");
  // Gemini's `web` as `httpUrl` already matches the Commons, but its `events` lacks `"type":
  // "sse"`, so only `events` is reported drifted.
  home.write(".gemini/settings.json", R"({"theme": "x", "mcpServers": {
      "events": {"url": "http://127.0.0.1:9/sse"},
      "web": {"httpUrl": "http://127.0.0.1:9/mcp"}}})");
  // Codex's one remote transport is streamable HTTP, so both servers are a bare `url` and both are
  // reported managed.
  home.write(".codex/config.toml",
             "[mcp_servers.events]\nurl = \"http://127.0.0.1:9/sse\"\n\n"
             "[mcp_servers.web]\nurl = \"http://127.0.0.1:9/mcp\"\n");

  // `status` runs first so it sees the files exactly as written above. Both syncs then run before
  // any assertion.
  RunResult status = kelvaro({"status"});
  RunResult first = kelvaro({"sync"});
  RunResult second = kelvaro({"sync"});

  // Exit status 2 goes with pending drift here; the in-sync status in the next test exits 0.
  EXPECT_EQ(status.status, 2);
  // Checked with `find` because only the lines from claude onward are pinned. Status pads its
  // label column wider than sync does.
  EXPECT_NE(status.out.find("  drifted           web → claude — differs from the Commons (type) — "
                            "will be restored\n"
                            "  managed           events → codex\n"
                            "  managed           web → codex\n"
                            "  drifted           events → gemini — differs from the Commons "
                            "(type) — will be restored\n"
                            "  managed           web → gemini\n"),
            std::string::npos)
      << status.out;
  // Sync lists only what it changed: the two drifted entries, and no managed ones.
  EXPECT_EQ(first, (RunResult{.out = "mcp (mcp.json)\n"
                                     "  drifted   web → claude — differs from the Commons (type) — "
                                     "will be restored\n"
                                     "  drifted   events → gemini — differs from the Commons "
                                     "(type) — will be restored\n"
                                     "\n2 changes made.\n",
                              .err = "",
                              .status = 0}));
  // A second sync making no change shows the rewritten files now match what sync itself would
  // write.
  EXPECT_EQ(second, up_to_date);
  // Compared byte for byte: claude's file comes back with two-space indentation, and `web` gains
  // `"type": "http"` ahead of its `url`.
  EXPECT_EQ(home.read(".claude.json"),
            "{\n  \"mcpServers\": {\n    \"events\": {\n      \"type\": \"sse\",\n      \"url\": "
            "\"http://127.0.0.1:9/sse\"\n    },\n    \"web\": {\n      \"type\": \"http\",\n      "
            "\"url\": \"http://127.0.0.1:9/mcp\"\n    }\n  }\n}");
  // Gemini keeps the unrelated `theme` member, appends `type` after the existing `url` of
  // `events`, and leaves `web` as it was.
  EXPECT_EQ(Json::parse(home.read(".gemini/settings.json")).dump(),
            R"({"theme":"x","mcpServers":{"events":{"url":"http://127.0.0.1:9/sse","type":"sse"},)"
            R"("web":{"httpUrl":"http://127.0.0.1:9/mcp"}}})");
}

// `gemini mcp add` writes `type` even for stdio and http servers. The Commons `tool` names no
// type, yet gemini's `"type": "stdio"` copy still counts as the same server.
TEST_F(E2eMcpDialect, GeminisOwnSpellingIsTheCommonsCopyAndIsNotRewritten) {
  home.write(".agents/mcp.json", R"({"mcpServers": {
      "api": {"type": "http", "url": "http://127.0.0.1:9/mcp"},
      "tool": {"command": "true"}}})");
  // Both servers are scoped to gemini, so claude and codex are not targets and no lines for them
  // appear in status.
  home.write(home.config_file(),
             "[mcp.api]\nagents = [\"gemini\"]\n\n[mcp.tool]\nagents = [\"gemini\"]\n");
  // As `gemini mcp add` writes them.
  const std::string gemini =
      R"({"mcpServers": {"api": {"url": "http://127.0.0.1:9/mcp", "type": "http"},
          "tool": {"command": "true", "type": "stdio"}}})";
  home.write(".gemini/settings.json", gemini);

  RunResult status = kelvaro({"status"});
  RunResult sync = kelvaro({"sync"});

  // Exit 0 with "Everything is in sync" shows the extra `type` members were not taken for drift.
  EXPECT_EQ(status, (RunResult{.out = "mcp (mcp.json)\n"
                                      "  managed           api → gemini\n"
                                      "  managed           tool → gemini\n"
                                      "\nEverything is in sync.\n",
                               .err = "",
                               .status = 0}));
  // Besides reporting up to date, sync must leave gemini's file byte for byte as written.
  EXPECT_EQ(sync, up_to_date);
  EXPECT_EQ(home.read(".gemini/settings.json"), gemini);
}

// Adopting from gemini and claude and then syncing to all three agents.
TEST_F(E2eMcpDialect, AdoptedGeminiAndClaudeEntriesReachEveryAgentWithTheirTransport) {
  home.write(".gemini/settings.json",
             R"({"mcpServers": {"api": {"url": "http://127.0.0.1:9/mcp", "type": "http",
                 "timeout": 5000}, "events": {"url": "http://127.0.0.1:9/sse", "type": "sse"}}})");
  // claude skips this one: it has no `type`.
  home.write(".claude.json", R"({"mcpServers": {"web": {"url": "http://127.0.0.1:9/web"}}})");

  // `--all` takes `web` from claude and both gemini servers. Gemini's `timeout` is split off as a
  // tweak rather than entering the Commons.
  RunResult adopt = kelvaro({"mcp", "adopt", "--all"});
  // Read right away, before the config file is overwritten on the next line.
  const std::string commons = home.read(".agents/mcp.json");
  // Replaces the config adopt wrote: the per-agent scopes it announced are dropped, so every
  // server reaches every agent, and gemini's `timeout` tweak is kept.
  home.write(home.config_file(), "[mcp.api.tweaks.gemini]\ntimeout = 5000\n");
  RunResult first = kelvaro({"sync"});
  RunResult second = kelvaro({"sync"});

  EXPECT_EQ(adopt, (RunResult{.out = "adopted web from claude\n"
                                     "  scoped to claude" +
                                     kScope +
                                     "adopted api from gemini\n"
                                     "  note: `api`: timeout has no place in the standard shape "
                                     "and was kept as a Tweak for this agent alone\n"
                                     "  scoped to gemini" +
                                     kScope +
                                     "adopted events from gemini\n"
                                     "  scoped to gemini" +
                                     kScope,
                              .err = "",
                              .status = 0}));
  // `web` stays typeless as claude held it, the gemini servers keep their `type`, and `timeout` is
  // absent.
  EXPECT_EQ(Json::parse(commons).dump(),
            R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/web"},)"
            R"("api":{"type":"http","url":"http://127.0.0.1:9/mcp"},)"
            R"("events":{"type":"sse","url":"http://127.0.0.1:9/sse"}}})");
  // Seven changes: claude gains `api` and `events` and gets `type` added to `web`; codex gains all
  // three servers; gemini gains only `web`. Gemini's own two entries already match.
  EXPECT_EQ(first,
            (RunResult{.out = "mcp (mcp.json)\n"
                              "  missing   api → claude — not in this agent's config yet\n"
                              "  missing   events → claude — not in this agent's config yet\n"
                              "  drifted   web → claude — differs from the Commons (type) — "
                              "will be restored\n"
                              "  missing   api → codex — not in this agent's config yet\n"
                              "  missing   events → codex — not in this agent's config yet\n"
                              "  missing   web → codex — not in this agent's config yet\n"
                              "  missing   web → gemini — not in this agent's config yet\n"
                              "\n7 changes made.\n",
                       .err = "",
                       .status = 0}));
  EXPECT_EQ(second, up_to_date);
  // Claude's typeless `web`, the entry it skipped at adoption, now carries `"type": "http"`.
  EXPECT_EQ(servers(".claude.json"), R"({"web":{"type":"http","url":"http://127.0.0.1:9/web"},)"
                                     R"("api":{"type":"http","url":"http://127.0.0.1:9/mcp"},)"
                                     R"("events":{"type":"sse","url":"http://127.0.0.1:9/sse"}})");
  // Gemini's `api` still has `timeout: 5000` from its tweak, and `web` is written as `httpUrl`.
  EXPECT_EQ(servers(".gemini/settings.json"),
            R"({"api":{"url":"http://127.0.0.1:9/mcp","type":"http","timeout":5000},)"
            R"("events":{"url":"http://127.0.0.1:9/sse","type":"sse"},)"
            R"("web":{"httpUrl":"http://127.0.0.1:9/web"}})");
  // Codex sections come out as `api`, `events`, `web`, not in the Commons order `web`, `api`,
  // `events`. The sse server `events` is a bare `url` like the others.
  EXPECT_EQ(home.read(".codex/config.toml"),
            "[mcp_servers.api]\nurl = \"http://127.0.0.1:9/mcp\"\n\n"
            "[mcp_servers.events]\nurl = \"http://127.0.0.1:9/sse\"\n\n"
            "[mcp_servers.web]\nurl = \"http://127.0.0.1:9/web\"\n");
}

// A bare codex `url` becomes an HTTP server in the Commons, and claude later receives it with
// `"type": "http"`.
TEST_F(E2eMcpDialect, CodexUrlIsAdoptedAsHttpAndClaudeIsToldSo) {
  home.write(".codex/config.toml", "[mcp_servers.docs]\nurl = \"http://127.0.0.1:9/docs\"\n");

  RunResult adopt = kelvaro({"mcp", "adopt", "codex/docs"});
  // An empty config removes the codex scope that adopt wrote, so sync spreads `docs` to claude and
  // gemini.
  home.write(home.config_file(), "");
  RunResult sync = kelvaro({"sync"});
  // Adopting again after sync finds each agent's copy to be the Commons server.
  RunResult again = kelvaro({"mcp", "adopt", "--all"});

  EXPECT_EQ(adopt, (RunResult{.out = "adopted docs from codex\n  scoped to codex" + kScope,
                              .err = "",
                              .status = 0}));
  EXPECT_EQ(sync.status, 0);
  EXPECT_EQ(servers(".claude.json"), R"({"docs":{"type":"http","url":"http://127.0.0.1:9/docs"}})");
  EXPECT_EQ(servers(".gemini/settings.json"), R"({"docs":{"httpUrl":"http://127.0.0.1:9/docs"}})");
  // Every agent now holds kelvaro's copy: each one's entry is the Commons server.
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  // Counts the matches by restarting the search one past each hit. Three means claude, gemini and
  // codex each reported it, in whatever order.
  std::size_t known = 0;
  for (std::size_t at = again.out.find("docs is already in the Commons\n"); at != std::string::npos;
       at = again.out.find("docs is already in the Commons\n", at + 1)) {
    ++known;
  }
  EXPECT_EQ(known, 3u) << again.out;
}

// A typeless Commons server and an agent entry that names the transport it implies are one
// server: the user wrote what claude would, into an agent that does not need it.
TEST_F(E2eMcpDialect, AnEntryNamingTheImpliedTransportIsTheCommonsCopy) {
  // The fixture does not make `.cursor`, so it is made here before cursor's file is written.
  home.make_dir(".cursor");
  home.write(".agents/mcp.json", R"({"mcpServers": {"web": {"url": "http://127.0.0.1:9/mcp"}}})");
  home.write(".cursor/mcp.json",
             R"({"mcpServers": {"web": {"type": "http", "url": "http://127.0.0.1:9/mcp"}}})");

  // Adopts a single entry by its `agent/name` form.
  RunResult adopt = kelvaro({"mcp", "adopt", "cursor/web"});

  // Shared before, shared after: confirming one agent's copy narrows nothing.
  EXPECT_EQ(adopt, (RunResult{.out = "web is already in the Commons\n", .err = "", .status = 0}));
  // No config file appears: adopt scoped nothing, so the server stays shared with every agent.
  EXPECT_FALSE(fs::exists(home.config_file()));
  // The Commons keeps its typeless spelling rather than taking cursor's `"type": "http"`.
  EXPECT_EQ(home.read(".agents/mcp.json"),
            R"({"mcpServers": {"web": {"url": "http://127.0.0.1:9/mcp"}}})");
}

}  // namespace
}  // namespace kelvaro
