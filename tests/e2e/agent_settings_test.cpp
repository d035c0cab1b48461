/*
 * End-to-end tests for an agent whose settings may sit in kJson, kJsonc or both. The fixture seeds
 * a shared AGENTS.md, an empty skills folder and the settings folder. Each test then writes the
 * settings files, runs sync, status, mcp, init or revert in sequence, and compares the output and
 * the parsed JSON. opencode_files() is checked after the runs to confirm that no second settings
 * file was created beside the one the user keeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "paths.hpp"
#include "support.hpp"

// An agent that reads its settings under a second name: opencode reads `opencode.jsonc` after
// `opencode.json`, and many keep only the second.
namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kJson = ".config/opencode/opencode.json";
const std::string kJsonc = ".config/opencode/opencode.jsonc";

class E2eAgentSettings : public ::testing::Test {
 protected:
  TempHome home;

  // The AGENTS.md in .agents is the instructions file that sync imports into the agent's settings.
  void SetUp() override {
    home.write(".agents/AGENTS.md", "# shared\n");
    home.make_dir(".agents/skills");
    home.make_dir(".config/opencode");
  }
  RunResult run(const std::vector<std::string>& args) { return run_kelvaro(args, home.env()); }
  // The program joins the table's file, written with "/", to the home.
  std::string at(const std::string& rel) { return path_to_utf8(home.path(path_from_utf8(rel))); }
  // A file shown relative to the home is joined with the system's separator.
  static std::string native(const std::string& rel) {
    return path_to_utf8(path_from_utf8(rel).make_preferred());
  }
  // Sorted file names in the settings folder, so the comparison does not depend on directory
  // order.
  std::vector<std::string> opencode_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.path(".config/opencode"))) {
      names.push_back(path_to_utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Only kJsonc exists, written as plain JSON, so mcp, sync, status, init and revert all read and
// write it.
TEST_F(E2eAgentSettings, JsoncAloneIsTheFileOfEveryCommand) {
  home.write(kJsonc, R"({
  "$schema": "https://example.invalid/config.json",
  "instructions": ["~/notes/rules.md"],
  "mcp": {"git": {"type": "local", "command": ["git-mcp"]}}
})");

  // The commands run in order against the same home. Sync imports the instructions entry, so
  // status then reports it.
  RunResult listed = run({"mcp", "list"});
  RunResult synced = run({"sync"});
  RunResult status = run({"status"});

  EXPECT_EQ(listed, (RunResult{.out = "git  (not in the Commons)\n  foreign    opencode\n",
                               .err = "",
                               .status = 0}));
  EXPECT_EQ(synced, (RunResult{.out = "instructions (AGENTS.md)\n"
                                      "  import    opencode\n"
                                      "\n"
                                      "1 change made.\n",
                               .err = "",
                               .status = 0}));
  EXPECT_EQ(status.out,
            "instructions (AGENTS.md)\n"
            "  imported          opencode — included via " +
                at(kJsonc) + "\n\nEverything is in sync.\n");
  EXPECT_EQ(opencode_files(), std::vector<std::string>{"opencode.jsonc"});
  // The Commons entry is appended after the user's existing list item rather than replacing it.
  EXPECT_EQ(Json::parse(home.read(kJsonc))["instructions"],
            Json::parse(R"(["~/notes/rules.md", "~/.agents/AGENTS.md"])"));
  // init reports the server that is in the settings but not in .agents.
  EXPECT_NE(run({"init"}).out.find("1 MCP servers not in the Commons: git\n"), std::string::npos);

  // Adopting every foreign server brings git into the Commons, after which sync has nothing to do.
  RunResult adopted = run({"mcp", "adopt", "--all"});
  RunResult resynced = run({"sync"});

  EXPECT_EQ(adopted, (RunResult{.out = "adopted git from opencode\n", .err = "", .status = 0}));
  EXPECT_EQ(resynced, (RunResult{.out = "Everything is up to date.\n", .err = "", .status = 0}));

  // Turning the target off in the config makes revert remove what kelvaro added: the instructions
  // entry and the adopted server.
  home.write(home.config_file(), "[targets]\nopencode = false\n");
  RunResult reverted = run({"revert", "opencode"});

  // The two lines print the path differently: the instructions line as kJsonc written with /, the
  // server line with native separators.
  EXPECT_EQ(reverted, (RunResult{.out = "removed the instructions entry from " + kJsonc +
                                        "\nremoved mcp server git from " + native(kJsonc) +
                                        "\n\n2 removals made.\n",
                                 .err = "",
                                 .status = 0}));
  // The user's schema key and own list item remain, and the mcp object stays, emptied.
  EXPECT_EQ(Json::parse(home.read(kJsonc)),
            Json::parse(R"({"$schema": "https://example.invalid/config.json", "mcp": {},
                            "instructions": ["~/notes/rules.md"]})"));
  EXPECT_EQ(opencode_files(), std::vector<std::string>{"opencode.jsonc"});
}

// opencode takes comments and trailing commas there; kelvaro refuses the file as it stands and
// makes no `opencode.json` to read before it.
TEST_F(E2eAgentSettings, JsoncAloneWithCommentsIsRefusedAndLeftAlone) {
  home.write(".agents/mcp.json", R"({"mcpServers": {"fs": {"command": "cat"}}})");
  // Trailing commas inside the list and after it are not strict JSON.
  const std::string commented = "{\n  \"instructions\": [\"~/notes/rules.md\",],\n}\n";
  home.write(kJsonc, commented);
  const std::string refusal = at(kJsonc) +
                              " is not valid JSON (a trailing comma before line 2, column 39; "
                              "kelvaro edits strict JSON only) — left untouched";

  // Sync exits 1, prints the refusal both as a conflict and on stderr, and leaves the file
  // byte-identical.
  RunResult synced = run({"sync"});

  EXPECT_EQ(synced,
            (RunResult{.out = "instructions (AGENTS.md)\n"
                              "  conflict  opencode — " +
                              refusal + "\n\nNo changes were made — see the errors above.\n",
                       .err = "error: " + refusal + "\n",
                       .status = 1}));
  EXPECT_EQ(home.read(kJsonc), commented);
  EXPECT_EQ(opencode_files(), std::vector<std::string>{"opencode.jsonc"});
}

// With both files, `opencode.json` stays kelvaro's (opencode merges the servers of the two), but
// an `instructions` list in `opencode.jsonc` replaces the one kelvaro keeps.
TEST_F(E2eAgentSettings, JsoncBesideJsonConflictsOnlyWithAListOfItsOwn) {
  home.write(".agents/mcp.json", R"({"mcpServers": {"fs": {"command": "cat"}}})");
  // kJson exists as an empty object, so it stays the file kelvaro writes.
  home.write(kJson, "{}");
  // kJsonc has a comment, a trailing comma and its own instructions list.
  const std::string listing =
      "{\n  // mine\n  \"instructions\": [\"~/notes/rules.md\",],\n  \"theme\": \"dark\"\n}\n";
  home.write(kJsonc, listing);
  const std::string note = at(kJsonc) + " also lists `instructions`, and opencode reads it after " +
                           at(kJson) + " — keep one list";

  // The conflict on instructions does not block the mcp change: fs is written to kJson and sync
  // exits 0.
  RunResult synced = run({"sync"});
  RunResult status = run({"status"});

  EXPECT_EQ(synced, (RunResult{.out = "instructions (AGENTS.md)\n"
                                      "  conflict  opencode — " +
                                      note +
                                      "\n"
                                      "mcp (mcp.json)\n"
                                      "  missing   fs → opencode — not in this agent's config yet\n"
                                      "\n"
                                      "1 change made.\n",
                               .err = "",
                               .status = 0}));
  EXPECT_EQ(status.out, "instructions (AGENTS.md)\n  conflict          opencode — " + note +
                            "\nmcp (mcp.json)\n  managed           fs → opencode\n\n"
                            "Everything is in sync.\n");
  // The command string from .agents/mcp.json becomes a one-item command list with type local.
  EXPECT_EQ(Json::parse(home.read(kJson)),
            Json::parse(R"({"mcp": {"fs": {"type": "local", "command": ["cat"]}}})"));
  EXPECT_EQ(home.read(kJsonc), listing);

  // Without its own list, kJsonc no longer conflicts. The import then goes into kJson, and kJsonc
  // stays unchanged even though it still holds a comment.
  const std::string unlisted = "{\n  // mine\n  \"theme\": \"dark\",\n}\n";
  home.write(kJsonc, unlisted);
  RunResult imported = run({"sync"});

  EXPECT_EQ(imported, (RunResult{.out = "instructions (AGENTS.md)\n"
                                        "  import    opencode\n"
                                        "\n"
                                        "1 change made.\n",
                                 .err = "",
                                 .status = 0}));
  EXPECT_EQ(Json::parse(home.read(kJson))["instructions"],
            Json::parse(R"(["~/.agents/AGENTS.md"])"));
  EXPECT_EQ(home.read(kJsonc), unlisted);
}

}  // namespace
}  // namespace kelvaro
