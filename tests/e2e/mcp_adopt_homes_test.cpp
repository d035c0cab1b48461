/*
 * Runs the kelvaro binary end to end for `mcp adopt` and the commands around it. Each test gets
 * its own temporary home, seeded with agents' settings files and a Commons `mcp.json`. Every call
 * goes through run_kelvaro with the home's environment, and the tests compare whole outputs, exit
 * statuses and resulting files. Within a test the same home carries over from call to call, so
 * later `status`, `sync` or adopt runs see what earlier ones wrote; that is how the tests show an
 * adopted definition renders back to what each agent already holds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

// `mcp adopt` in homes as a new user has them: one server added by every agent's own `mcp add`,
// adopting again after an agent lost a server, settings that cannot be written, and a large
// `.claude.json`.
namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Tail of the line an adopt prints when it leaves a server allowlisted; expectations join it to "
// scoped to <agents>" so the whole line, newline included, is matched.
const std::string kScope = " — remove the allowlist in kelvaro.toml to share it\n";

class E2eMcpAdoptHomes : public ::testing::Test {
 protected:
  TempHome home;

  // Passes home.env(), so variables set on the home beforehand, such as XDG_CONFIG_HOME below,
  // reach the command.
  RunResult kelvaro(const std::vector<std::string>& args) { return run_kelvaro(args, home.env()); }
  // Compares parsed JSON rather than text, so spacing does not count; ordered_json objects compare
  // member by member in order, so key order still does.
  Json read_json(const TestPath& rel) const { return Json::parse(home.read(rel)); }
};

// Claude's entry carries `type: stdio` and an empty `env`, gemini's does not; adopt treats both as
// one server, taking claude's first and then confirming gemini's as the same definition.
TEST_F(E2eMcpAdoptHomes, OneServerAddedByEveryAgentsOwnMcpAddIsOneServer) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  // What `claude mcp add` writes, and what gemini's writes for the same server.
  home.write(".claude.json",
             R"({"mcpServers": {"ctx": {"type": "stdio", "command": "cat", "args": ["--ctx"],)"
             R"( "env": {}}}})");
  home.write(".gemini/settings.json", R"({"mcpServers": {"ctx": {"command": "cat", "args": )"
                                      R"(["--ctx"]}}})");

  RunResult adopted = kelvaro({"mcp", "adopt", "--all"});

  // The second line is gemini's copy, found equal to the Commons one once claude's filler keys are
  // left out.
  EXPECT_EQ(adopted, (RunResult{.out = "adopted ctx from claude\nctx is already in the Commons\n",
                                .err = "",
                                .status = 0}));
  // The Commons copy keeps neither `type` nor the empty `env`.
  EXPECT_EQ(read_json(".agents/mcp.json"),
            Json::parse(R"({"mcpServers": {"ctx": {"command": "cat", "args": ["--ctx"]}}})"));
  // No kelvaro.toml is made: both agents here hold the server, so there is no allowlist to record.
  EXPECT_FALSE(fs::exists(home.config_file()));
  // Both agents hold the Commons copy as they wrote it: nothing to restore.
  EXPECT_EQ(kelvaro({"status"}).status, 0);
  EXPECT_EQ(kelvaro({"sync"}), up_to_date);

  // An agent installed later gets the server without the filler.
  home.make_dir(".codex");
  ASSERT_EQ(kelvaro({"sync"}).status, 0);
  EXPECT_EQ(home.read(".codex/config.toml"),
            "[mcp_servers.ctx]\ncommand = \"cat\"\nargs = [\"--ctx\"]\n");
  // Adopting again, with codex now holding the server, adds nothing that sync would then have to
  // change.
  EXPECT_EQ(kelvaro({"mcp", "adopt", "--all"}).status, 0);
  EXPECT_EQ(kelvaro({"sync"}), up_to_date);
}

// Claude is turned off in targets and holds the server with its filler; revert still recognises
// that entry as the Commons definition and removes it.
TEST_F(E2eMcpAdoptHomes, RevertTakesTheCommonsCopyAsClaudeWroteItOut) {
  home.make_dir(".claude");
  home.write(home.config_file(), "[targets]\nclaude = false\n");
  home.write(".agents/mcp.json",
             R"({"mcpServers": {"ctx": {"command": "cat", "args": ["--ctx"]}}})");
  home.write(".claude.json",
             R"({"mcpServers": {"ctx": {"type": "stdio", "command": "cat", "args": ["--ctx"],)"
             R"( "env": {}}}})");

  RunResult reverted = kelvaro({"revert", "claude"});

  EXPECT_EQ(reverted,
            (RunResult{.out = "removed mcp server ctx from .claude.json\n\n1 removal made.\n",
                       .err = "",
                       .status = 0}));
  // Only the entry goes: `mcpServers` stays as an empty object.
  EXPECT_EQ(read_json(".claude.json"), Json::parse(R"({"mcpServers": {}})"));
}

// Unlike the filler, a non-empty `env` is a real difference, so the adopt is refused and the
// message names claude.
TEST_F(E2eMcpAdoptHomes, ARefusedCopyNamesItsAgent) {
  home.make_dir(".claude");
  home.write(".agents/mcp.json", R"({"mcpServers": {"ctx": {"command": "cat"}}})");
  home.write(".claude.json", R"({"mcpServers": {"ctx": {"type": "stdio", "command": "cat", )"
                             R"("args": [], "env": {"A": "1"}}}})");

  RunResult adopted = kelvaro({"mcp", "adopt", "claude/ctx"});

  EXPECT_EQ(adopted, (RunResult{.out = "",
                                .err = "error: `ctx` in claude differs from the Commons copy — "
                                       "merge it by hand; kelvaro will not choose which side to "
                                       "discard\n",
                                .status = 1}));
}

// The first sync writes `s` to claude, cursor and gemini; cursor's copy is then removed by hand
// before adopting again.
TEST_F(E2eMcpAdoptHomes, AdoptingAgainKeepsASharedServerShared) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.make_dir(".cursor");
  home.make_dir(".gemini");
  home.write(".agents/mcp.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  ASSERT_EQ(kelvaro({"sync"}).status, 0);
  home.write(".cursor/mcp.json", R"({"mcpServers": {}})");

  RunResult adopted = kelvaro({"mcp", "adopt", "--all"});

  // One line per agent still holding `s`, claude and gemini; cursor missing it does not make the
  // server an allowlisted one.
  EXPECT_EQ(adopted, (RunResult{.out = "s is already in the Commons\ns is already in the Commons\n",
                                .err = "",
                                .status = 0}));
  EXPECT_FALSE(fs::exists(home.config_file()));
  // The next sync puts `s` back into cursor as a missing entry.
  EXPECT_EQ(kelvaro({"sync"}).out,
            "mcp (mcp.json)\n"
            "  missing   s → cursor — not in this agent's config yet\n"
            "\n1 change made.\n");
}

// An allowlist already names claude and cursor; gemini also holds `s`, so adopt adds gemini to the
// list, while cursor stays listed though its file lacks the server.
TEST_F(E2eMcpAdoptHomes, AdoptingAgainKeepsTheAgentsOfAListAndAddsTheNewOne) {
  home.make_dir(".claude");
  home.make_dir(".codex");
  home.write(".agents/mcp.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  home.write(home.config_file(), "# mine\n[mcp.s]\nagents = [\"claude\", \"cursor\"]\n");
  home.write(".claude.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  home.write(".gemini/settings.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  home.write(".cursor/mcp.json", R"({"mcpServers": {}})");

  RunResult all = kelvaro({"mcp", "adopt", "--all"});
  // A second, targeted adopt changes nothing but still reports the scope as it stands.
  RunResult again = kelvaro({"mcp", "adopt", "claude/s"});

  EXPECT_EQ(all, (RunResult{.out = "s is already in the Commons\n"
                                   "s is already in the Commons\n"
                                   "  scoped to claude, cursor, gemini" +
                                   kScope,
                            .err = "",
                            .status = 0}));
  EXPECT_EQ(again, (RunResult{.out = "s is already in the Commons\n"
                                     "  scoped to claude, cursor, gemini" +
                                     kScope,
                              .err = "",
                              .status = 0}));
  // Whole-text check: the `# mine` line and the existing order are kept, with gemini appended.
  EXPECT_EQ(home.read(home.config_file()),
            "# mine\n[mcp.s]\nagents = [\"claude\", \"cursor\", \"gemini\"]\n");
}

// Each server starts with a recorded claude Tweak. x in claude has no key outside the standard
// shape, so its Tweak table is dropped; y has `timeout`, which becomes its Tweak in place of
// `alwaysAllow`.
TEST_F(E2eMcpAdoptHomes, TheRecordedTweakIsTheOneTheRenderBackCheckUsed) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.write(home.config_file(),
             "[mcp.x.tweaks.claude]\nalwaysAllow = [\"read\"]\n\n"
             "[mcp.y.tweaks.claude]\nalwaysAllow = [\"read\"]\n");
  home.write(".claude.json",
             R"({"mcpServers": {"x": {"command": "my-x"}, "y": {"command": "y", "timeout": 5}}})");

  RunResult x = kelvaro({"mcp", "adopt", "claude/x"});
  RunResult y = kelvaro({"mcp", "adopt", "claude/y"});

  EXPECT_EQ(x, (RunResult{.out = "adopted x from claude\n", .err = "", .status = 0}));
  EXPECT_EQ(y.status, 0);
  // x's old table is gone; y's is replaced whole, in its place.
  EXPECT_EQ(home.read(home.config_file()), "\n[mcp.y.tweaks.claude]\ntimeout = 5\n");
  // A clean status and sync show the recorded Tweaks are the ones that make each rendered entry
  // equal what claude holds.
  EXPECT_EQ(kelvaro({"status"}).status, 0);
  EXPECT_EQ(kelvaro({"sync"}), up_to_date);
}

// When kelvaro.toml's folder cannot be created, adopt fails as a whole: no line reports an
// adoption and no Commons file appears.
TEST_F(E2eMcpAdoptHomes, SettingsThatCannotBeWrittenAdoptNothingAndSayNothingAdopted) {
  home.make_dir(".claude");
  home.make_dir(".cursor");
  home.write(".claude.json", R"({"mcpServers": {"s": {"command": "x"}}})");
#ifdef _WIN32
  GTEST_SKIP() << "needs a configuration folder that cannot be made: /proc on Linux";
#endif
  // The configuration folder cannot be made; reading it finds no file, as in a new home.
  home.set_env("XDG_CONFIG_HOME", "/proc/x");

  RunResult adopted = kelvaro({"mcp", "adopt", "--all"});

  EXPECT_EQ(adopted.out, "");
  // rfind from position 0 tests that the message starts with this prefix; the system's reason
  // after it varies.
  EXPECT_EQ(adopted.err.rfind("error: cannot create /proc/x/kelvaro: ", 0), 0u) << adopted.err;
  // The only newline is the last character, so stderr holds exactly one line.
  EXPECT_EQ(adopted.err.find('\n'), adopted.err.size() - 1) << adopted.err;
  EXPECT_EQ(adopted.status, 1);
  // The Commons file is not created either.
  EXPECT_FALSE(fs::exists(home.commons() / "mcp.json"));
}

// Sync first copies the Commons entry, token included, into claude, so the adopt finds the two
// equal and only confirms it; the credentials warning is still given.
TEST_F(E2eMcpAdoptHomes, ACopyConfirmedAsTheCommonsOneIsCheckedForCredentials) {
  home.make_dir(".agents/skills");
  home.make_dir(".claude");
  home.write(".agents/mcp.json",
             R"({"mcpServers": {"s": {"command": "x", "env": {"API_TOKEN": "t-1"}}}})");
  ASSERT_EQ(kelvaro({"sync"}).status, 0);

  RunResult adopted = kelvaro({"mcp", "adopt", "claude/s"});

  EXPECT_EQ(adopted,
            (RunResult{.out = "s is already in the Commons\n",
                       .err = "warning: `s`: env.API_TOKEN looks like credentials and were copied "
                              "into the Commons as written — replace them with ${env:VAR} before "
                              "committing it\n",
                       .status = 0}));
}

// Every candidate used to read its agent's file again: a run cost as many whole readings of a
// large `.claude.json` as it has servers. Each agent's file is opened once, however many
// servers it holds.
TEST_F(E2eMcpAdoptHomes, ALargeClaudeJsonIsReadOncePerRun) {
  // About twenty thousand projects with a 400-character history entry each make the file several
  // megabytes, ahead of 300 servers s0 to s299.
  std::string text = "{\"projects\": {";
  for (int i = 0; i < 20000; ++i) {
    text += (i == 0 ? "" : ",") + std::string("\"/home/u/p") + std::to_string(i) +
            "\": {\"history\": [{\"display\": \"" + std::string(400, 'x') + "\"}]}";
  }
  text += "}, \"mcpServers\": {";
  for (int i = 0; i < 300; ++i) {
    text +=
        (i == 0 ? "" : ",") + std::string("\"s") + std::to_string(i) + "\": {\"command\": \"cat\"}";
  }
  text += "}}";
  home.make_dir(".claude");
  home.write(".claude.json", text);
  home.write(".codex/config.toml",
             "[mcp_servers.cx]\ncommand = \"cx\"\n\n"
             "[mcp_servers.cy]\ncommand = \"cy\"\n");
  home.write(".config/opencode/opencode.json",
             R"({"mcp": {"oc": {"type": "local", "command": ["oc"]}}})");
  home.write(".gemini/settings.json", R"({"mcpServers": {"gm": {"command": "gm"}}})");
  home.write(".cursor/mcp.json", R"({"mcpServers": {"cu": {"command": "cu"}}})");
  home.write(".codeium/windsurf/mcp_config.json", R"({"mcpServers": {"ws": {"command": "ws"}}})");
  home.write(".cline/mcp.json", R"({"mcpServers": {"cl": {"command": "cl"}}})");
  home.write(".agents/mcp.json", R"({"mcpServers": {}})");
  const std::vector<std::string> agent_files = {
      ".claude.json",          ".codex/config.toml", ".config/opencode/opencode.json",
      ".gemini/settings.json", ".cursor/mcp.json",   ".codeium/windsurf/mcp_config.json",
      ".cline/mcp.json"};
  // watched follows agent_files' order, so the i-th count from count_opens belongs to the i-th
  // file.
  std::vector<fs::path> watched;
  std::map<std::string, int> once;
  for (const std::string& file : agent_files) {
    watched.push_back(home.path(file));
    once[file] = 1;
  }
  RunResult adopted;

  // Opens are counted only while the adopt runs; when counting cannot be done here, the test is
  // skipped with the reason given.
  const auto opens = count_opens(watched, [&] { adopted = kelvaro({"mcp", "adopt", "--all"}); });
  if (!opens) {
    GTEST_SKIP() << opens.error();
  }

  std::map<std::string, int> read;
  for (std::size_t i = 0; i < agent_files.size(); ++i) {
    read[agent_files[i]] = (*opens)[i];
  }
  // Comparing maps keyed by file name makes a failure show which file was opened other than once.
  EXPECT_EQ(read, once);
  EXPECT_EQ(adopted.err, "");
  EXPECT_EQ(adopted.status, 0);
  // 300 from claude, two from codex and one from each of the other five agents: 307, so every
  // server was adopted.
  EXPECT_EQ(read_json(".agents/mcp.json")["mcpServers"].size(), 307u);
}

// The Commons `mcp.json` is the user's file: what else it holds at the top stays, in its place.
TEST_F(E2eMcpAdoptHomes, EveryMcpWriteKeepsTheOtherMembersOfTheCommonsFile) {
  home.make_dir(".claude");
  const std::string before =
      "{\n  \"$schema\": \"https://example.test/mcp.schema.json\",\n  \"mcpServers\": {\n"
      "    \"a\": {\n      \"command\": \"a\"\n    }\n  },\n  \"notes\": \"mine\"\n}\n";
  home.write(".agents/mcp.json", before);
  home.write(".claude.json", R"({"mcpServers": {"b": {"command": "b"}}})");
  // Builds the expected file: `$schema` first and `notes` last around a varying server block, in
  // the two-space layout of the original.
  const auto servers_then = [&](const std::string& servers) {
    return "{\n  \"$schema\": \"https://example.test/mcp.schema.json\",\n  \"mcpServers\": {\n" +
           servers + "  },\n  \"notes\": \"mine\"\n}\n";
  };
  const std::string a = "    \"a\": {\n      \"command\": \"a\"\n    }";
  const std::string a_off =
      "    \"a\": {\n      \"command\": \"a\",\n      \"disabled\": true\n    }";
  const std::string b = "    \"b\": {\n      \"command\": \"b\"\n    }";

  // Each step compares the whole text: adopt appends b after a, disable adds `disabled` as a's
  // last key, enable removes it, and remove drops b with the comma before it.
  ASSERT_EQ(kelvaro({"mcp", "adopt", "claude/b"}).status, 0);
  EXPECT_EQ(home.read(".agents/mcp.json"), servers_then(a + ",\n" + b + "\n"));
  ASSERT_EQ(kelvaro({"mcp", "disable", "a"}).status, 0);
  EXPECT_EQ(home.read(".agents/mcp.json"), servers_then(a_off + ",\n" + b + "\n"));
  ASSERT_EQ(kelvaro({"mcp", "enable", "a"}).status, 0);
  EXPECT_EQ(home.read(".agents/mcp.json"), servers_then(a + ",\n" + b + "\n"));
  ASSERT_EQ(kelvaro({"mcp", "remove", "b"}).status, 0);
  EXPECT_EQ(home.read(".agents/mcp.json"), servers_then(a + "\n"));
}

}  // namespace
}  // namespace kelvaro
