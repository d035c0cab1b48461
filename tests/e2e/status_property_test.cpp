/*
 * Property tests that build pseudo-random homes from fixed seeds. RandomHome fills the Commons and
 * creates some built-in agents' folders. For each surface list_agents then reports, it plants
 * links, copies and strays, and for agents with a descriptor it writes MCP, hook, command and
 * instructions files. The first test checks status's actionable count against a dry run plus
 * identical copies, and checks that after a real sync only those copies remain. The second
 * compares a full tree listing before and after each read-only command.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "agents.hpp"
#include "config.hpp"
#include "link.hpp"
#include "paths.hpp"
#include "support.hpp"

// `status` against `sync` on generated homes: whatever a home holds, the reports must agree
// with what a sync does, and none of the read-only commands may change a byte of it.
namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The same names are used in the Commons and in agent folders, so entries collide by name on
// purpose. Skills draw from four names, the other families from three.
const std::vector<std::string> kSkillNames = {"s0", "s1", "s2", "s3"};
const std::vector<std::string> kFileNames = {"n0", "n1", "n2"};
// The generated-file header, without its line end. It is written as the first line of command
// files meant to look generated.
constexpr std::string_view kMarker = "# kelvaro: this file is generated — edit the Commons instead";

// One random home: Commons entries and servers, installed agents, and in their folders links
// of every kind, copies, strays, hook entries, MCP entries, generated files and instructions
// files.
class RandomHome {
 public:
  // One mt19937 seeded once drives every choice, so a seed gives the same home as long as the
  // calls run in this order. The Commons and agent folders are made before list_agents runs, so it
  // sees the folders just created.
  RandomHome(TempHome& home, unsigned seed) : home_(home), rng_(seed) {
    fill_commons();
    for (const AgentDescriptor& agent : builtin_agents()) {
      // Each built-in agent gets its home folder with odds of 0.4.
      if (chance(0.4)) {
        home_.make_dir(agent.home);
      }
    }
    for (const Agent& agent : list_agents(home_.home(), Config{})) {
      for (const Surface& surface : agent.surfaces) {
        fill_surface(surface);
      }
      // Agents without a descriptor get surface entries only.
      if (agent.descriptor != nullptr) {
        fill_agent_files(*agent.descriptor);
      }
    }
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Uniform over 0 to n-1, so n must be at least 1.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Skills are folders under the bare name. Other families are Markdown files, so n0 becomes
  // n0.md.
  static std::string file_name(Family family, const std::string& name) {
    return family == Family::skills ? name : name + ".md";
  }
  // The family word, a space and the name. Case 2 of fill_surface writes this same text, making a
  // copy identical to the Commons entry.
  static std::string content(Family family, const std::string& name) {
    return std::string(family_word(family)) + " " + name;
  }
  // Writes the entry `name` of `family` at `path`: a folder with SKILL.md, or a Markdown file.
  void write_entry(const fs::path& path, Family family, const std::string& text) {
    home_.write(family == Family::skills ? path / "SKILL.md" : path, text);
  }

  void fill_commons() {
    for (Family family : all_families) {
      for (const std::string& name : family == Family::skills ? kSkillNames : kFileNames) {
        if (chance(0.6)) {
          write_entry(home_.commons() / family_word(family) / file_name(family, name), family,
                      content(family, name));
        }
      }
    }
    if (chance(0.7)) {
      home_.write(".agents/AGENTS.md", "Be brief.\n");
    }
    if (chance(0.6)) {
      home_.write(".agents/hooks/Stop.toml", "[[hook]]\ncommand = \"say done\"\n");
    }
    if (chance(0.4)) {
      home_.write(".agents/hooks/PreToolUse.toml",
                  "[[hook]]\ncommand = \"lint --fix\"\nmatcher = \"Bash\"\ntimeout = 30\n");
    }
    if (chance(0.7)) {
      Json servers = Json::object();
      for (const auto& [name, server] : kServers.items()) {
        if (chance(0.6)) {
          servers[name] = server;
        }
      }
      // Written compactly. When the file is written but no server is drawn, it still holds an
      // empty mcpServers object.
      home_.write(".agents/mcp.json", Json{{"mcpServers", servers}}.dump());
    }
    if (chance(0.3)) {
      // Occasionally adds an [mcp.gh] table listing only claude, so runs also cover a config with
      // a per-server agents list.
      home_.write(".config/kelvaro/kelvaro.toml", "[mcp.gh]\nagents = [\"claude\"]\n");
    }
  }

  // Servers the Commons may hold; agents hold them as they are, changed, or not at all.
  inline static const Json kServers = Json::parse(R"({
    "fs": {"command": "fs"},
    "gh": {"command": "gh", "args": ["serve"]},
    "off": {"command": "off", "disabled": true}
  })");

  // An MCP file of the standard dialect (claude, cursor, cline) with random entries.
  void fill_mcp_file(const fs::path& file) {
    // Each server is held with odds 0.5, and 0.7 of those keep the Commons command while the rest
    // get "x". args is copied either way, and no other key is, so off never carries its disabled
    // flag here.
    Json held = Json::object();
    for (const auto& [name, server] : kServers.items()) {
      if (chance(0.5)) {
        held[name] = chance(0.7) ? Json{{"command", server["command"]}} : Json{{"command", "x"}};
        if (server.contains("args")) {
          held[name]["args"] = server["args"];
        }
      }
    }
    if (chance(0.4)) {
      // A url-only server that is never in the Commons.
      held["mine"] = Json{{"url", "https://example.com/mcp"}};
    }
    home_.write(file, Json{{"theme", "dark"}, {"mcpServers", held}}.dump());
  }

  void fill_surface(const Surface& surface) {
    const fs::path dir = home_.path(surface.dir);
    const Family family = surface.family;
    for (const std::string& name : family == Family::skills ? kSkillNames : kFileNames) {
      const std::string file = file_name(family, name);
      const fs::path entry = home_.commons() / family_word(family) / file;
      // Seven equal outcomes: a relative link, an absolute link, a copy of the Commons text, the
      // user's own text, or a link to a folder elsewhere. Cases 5 and 6 leave the name empty.
      switch (pick(7)) {
        case 0:
          home_.make_link(dir / file, relative_path(dir, entry), family == Family::skills);
          break;
        case 1:  // stale when the entry exists, else dangling
          home_.make_link(dir / file, entry, family == Family::skills);
          break;
        case 2:
          write_entry(dir / file, family, content(family, name));
          break;
        case 3:
          write_entry(dir / file, family, "my own " + name);
          break;
        case 4:
          home_.make_dir("elsewhere/" + file);
          home_.make_link(dir / file, home_.path("elsewhere/" + file), true);
          break;
        default:
          break;
      }
    }
  }

  void fill_agent_files(const AgentDescriptor& agent) {
    // Only key_merge agents of the standard shape get a random MCP file, since fill_mcp_file
    // writes the standard mcpServers layout.
    if (agent.mcp.kind == McpRouteKind::key_merge && agent.mcp.shape == ServerShape::standard &&
        chance(0.6)) {
      fill_mcp_file(agent.mcp.file);
    }
    if (agent.skills.kind == SkillsRouteKind::native && !agent.skills.dir.empty() && chance(0.5)) {
      // An absolute link to s0 in the native skills folder. It dangles when fill_commons did not
      // write s0.
      home_.make_link(agent.skills.dir / "s0", home_.commons() / "skills/s0", true);
    }
    if (agent.hooks_file && chance(0.5)) {
      // The first entry shares "say done" with Stop.toml but carries a timeout. The second is a
      // hook of the user's own.
      const std::string entry = chance(0.5) ? R"({"type": "command", "command": "say done",
                                                  "timeout": 5})"
                                            : R"({"type": "command", "command": "my own"})";
      home_.write(*agent.hooks_file,
                  R"({"theme": "dark", "hooks": {"Stop": [{"hooks": [)" + entry + "]}]}}");
    }
    if (agent.commands.kind == CommandsRouteKind::render) {
      const fs::path dir = agent.commands.dir;
      if (chance(0.5)) {
        // zz.toml is marked as generated but its name is not among the entry names. n0.toml is
        // marked with a different prompt, and n1.toml has no marker.
        home_.write(dir / "zz.toml", std::string(kMarker) + "\nprompt = \"gone\"\n");
      }
      if (chance(0.5)) {
        home_.write(dir / "n0.toml", std::string(kMarker) + "\nprompt = \"edited\"\n");
      }
      if (chance(0.3)) {
        home_.write(dir / "n1.toml", "prompt = \"mine\"\n");
      }
    }
    if (!agent.instructions.empty() && chance(0.5)) {
      // Only the first instructions route is used. Include-entry routes get nothing here.
      const InstructionsRoute& route = agent.instructions.front();
      if (route.kind == InstructionsRouteKind::rules_dir_link) {
        home_.make_link(route.path / "AGENTS.md", home_.commons() / "AGENTS.md");
      } else if (route.kind != InstructionsRouteKind::include_entry) {
        // One of two user texts, neither holding an import line.
        home_.write(route.path, chance(0.5) ? "# notes\n" : "<claude-mem-context>\nx\n");
      }
    }
  }

  TempHome& home_;
  std::mt19937 rng_;
};

// The change count of a dry run's summary line.
std::size_t dry_run_changes(const RunResult& dry_run) {
  const std::string& out = dry_run.out;
  const std::size_t end = out.rfind(" would be made.");
  if (end == std::string::npos) {
    return 0;
  }
  const std::size_t start = out.rfind('\n', end) + 1;
  return std::stoul(out.substr(start, end - start));
}

// Counts entries that status marks variant-identical across all targets. These are copies the test
// expects to remain after sync.
std::size_t variant_identical(const Json& status) {
  std::size_t count = 0;
  for (const Json& target : status["targets"]) {
    for (const Json& entry : target["entries"]) {
      count += entry["state"] == "variant-identical" ? 1U : 0U;
    }
  }
  return count;
}

TEST(E2eStatusProperty, AttentionCountMatchesWhatSyncChanges) {
  KELVARO_REQUIRE_LINKS();
  // Forty fixed seeds keep a failure reproducible, and SCOPED_TRACE names the seed in each
  // message.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempHome home;
    RandomHome random(home, seed);

    const RunResult before = run_in_process({"status", "--json"}, home.env());
    ASSERT_EQ(before.err, "");
    const Json report = Json::parse(before.out);
    const std::size_t copies = variant_identical(report);
    const RunResult dry_run = run_in_process({"sync", "--dry-run"}, home.env());
    ASSERT_EQ(dry_run.status, 0) << dry_run.err;

    // Actionable equals the dry run's changes plus the identical copies: sync fixes the former and
    // the copies remain for adopt.
    EXPECT_EQ(report["actionable"], dry_run_changes(dry_run) + copies) << dry_run.out;
    EXPECT_EQ(report["clean"], report["actionable"] == 0);
    // Status exits 2 when anything needs attention and 0 otherwise, and clean is just actionable
    // == 0.
    EXPECT_EQ(before.status, report["actionable"] == 0 ? 0 : 2);

    const RunResult synced = run_in_process({"sync"}, home.env());
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
    const RunResult after = run_in_process({"status"}, home.env());

    // After sync only the copies are left, so the closing line names exactly their count. For
    // example, 2 copies give "2 items need attention …".
    const std::string closing =
        copies == 0 ? "\nEverything is in sync.\n"
                    : "\n" + std::to_string(copies) +
                          " items need attention — re-link each identical copy with `kelvaro "
                          "adopt PATH`.\n";
    EXPECT_TRUE(after.out.ends_with(closing)) << after.out;
    EXPECT_EQ(after.status, copies == 0 ? 0 : 2);
  }
}

TEST(E2eStatusProperty, ReadOnlyCommandsLeaveTheHomeAsItWas) {
  KELVARO_REQUIRE_LINKS();
  for (unsigned seed = 100; seed < 110; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempHome home;
    RandomHome random(home, seed);
    // The Commons family folders are made before the listing is taken, so the listing already
    // holds them.
    home.make_dir(".agents/skills");
    home.make_dir(".agents/commands");
    home.make_dir(".agents/agents");
    const std::vector<std::string> before = tree_listing(home.root());

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"status", "--json"}, {"init"}, {"mcp", "list"}}) {
      run_kelvaro(args, home.env());
      // The listing covers the whole temporary root, so any added, removed or changed file fails,
      // labelled with the command's name.
      EXPECT_EQ(tree_listing(home.root()), before) << args.front();
    }
  }
}

}  // namespace
}  // namespace kelvaro
