/*
 * Tests how installed agents are found and which folders, MCP files, settings files and route
 * texts their routes give. list_agents reads the disk under a home and a Config and builds Agent
 * values. link_folders, mcp_files and the fmt_* helpers then work from those values or from
 * built-in descriptors. The table tests build a fresh TempHome for each row, create only the
 * folders that row names, and compare whole ordered lists of formatted rows, so a wrong order
 * fails as surely as a wrong member. Tests that make symlinks first call KELVARO_REQUIRE_LINKS.
 */
#include "agents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link.hpp"
#include "mcp.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the input, so tests can check the order list_agents returns and not just
// which agents it found.
std::vector<std::string> names_of(const std::vector<Agent>& agents) {
  std::vector<std::string> names;
  for (const auto& agent : agents) {
    names.push_back(agent.name);
  }
  return names;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged. Gives
// nullptr when no name matches exactly, which is why callers ASSERT_NE before dereferencing.
const Agent* find_agent(const std::vector<Agent>& agents, std::string_view name) {
  for (const auto& agent : agents) {
    if (agent.name == name) {
      return &agent;
    }
  }
  return nullptr;
}

// One home of a given shape: the agent folders it holds, the custom agents of its config.
struct HomeShape {
  // Label handed to SCOPED_TRACE so a failing row names itself.
  std::string kind;
  // Paths relative to the home, each created as a folder before listing; an empty list means
  // nothing is installed.
  std::vector<std::string> installed;
  // Copied into Config::custom; it defaults to empty so most rows give only the first two fields.
  std::vector<CustomAgent> custom{};
};

// The folders must exist before list_agents runs, because installation is judged from the disk.
// Only custom is set on the Config, so no agent is disabled and every instruction choice stays at
// its default.
std::vector<Agent> agents_of(const TempHome& home, const HomeShape& shape) {
  for (const auto& dir : shape.installed) {
    home.make_dir(dir);
  }
  Config config;
  config.custom = shape.custom;
  return list_agents(home.home(), config);
}

// A link folder as the rows spell it: agent, family word, folder under the home, role.
std::string folder_row(const TempHome& home, const LinkFolder& folder) {
  // The path must equal the home joined with dir; that makes the relative text printed below the
  // same as the folder's dir.
  EXPECT_EQ(folder.path, home.home() / folder.dir);
  // The leftovers suffix depends only on role, and the commons suffix appears whenever place is
  // not own. Both can appear, leftovers first. Example: a skills folder at home/.agents/skills
  // outside its agent's own place prints "mine skills .agents/skills (commons)".
  return fmt::format("{} {} {}{}{}", folder.agent, family_word(folder.family),
                     folder.path.lexically_relative(home.home()).generic_string(),
                     folder.role == FolderRole::leftovers ? " (leftovers)" : "",
                     folder.place == FolderPlace::own ? "" : " (commons)");
}

// The folders each kind of route gives in a home holding only those agents: fan-out folders
// under the agent's home, under the config folder, under a nested home, old skills links of a
// native reader, none for a render or native route, none for an agent not installed.
TEST(LinkFolderRoutes, EachKindOfRouteInAHomeBuiltForIt) {
  // Expected rows are in link_folders order: all skills folders first, then commands, then agents,
  // each in agent order. The "family order" row shows this across three agents. In the custom row
  // the skills folder comes before the commands folder even though the config declares commands
  // first.
  const std::vector<std::pair<HomeShape, std::vector<std::string>>> rows = {
      {{"home-relative folders of every family", {".claude"}},
       {"claude skills .claude/skills", "claude commands .claude/commands",
        "claude agents .claude/agents"}},
      {{"folders under the config folder", {".config/opencode"}},
       {"opencode commands .config/opencode/commands", "opencode agents .config/opencode/agents"}},
      {{"a folder below the agent's home", {".pi"}}, {"pi skills .pi/agent/skills"}},
      {{"a nested agent home", {".codeium/windsurf"}},
       {"windsurf commands .codeium/windsurf/global_workflows"}},
      {{"native skills readers keep their old links folder", {".codex", ".cursor"}},
       {"codex skills .codex/skills (leftovers)", "cursor skills .cursor/skills (leftovers)",
        "codex commands .codex/prompts", "cursor commands .cursor/commands"}},
      {{"skills-only agents", {".openclaw", ".hermes"}},
       {"openclaw skills .openclaw/skills", "hermes skills .hermes/skills"}},
      {{"render, native and absent routes give no folder", {".gemini", ".omp", ".cline"}}, {}},
      {{"a commands-only agent", {".roo"}}, {"roo commands .roo/commands"}},
      {{"nothing installed", {}}, {}},
      {{"family order across agents", {".claude", ".roo", ".hermes"}},
       {"claude skills .claude/skills", "hermes skills .hermes/skills",
        "claude commands .claude/commands", "roo commands .roo/commands",
        "claude agents .claude/agents"}},
      {{"a custom agent after the built-ins, one inside the Commons",
        {".hermes", "tools/mine"},
        {{.name = "mine",
          .root = "tools/mine",
          .dirs = {{Family::commands, "tools/mine/c"}, {Family::skills, ".agents/skills"}}}}},
       {"hermes skills .hermes/skills", "mine skills .agents/skills (commons)",
        "mine commands tools/mine/c"}},
  };

  for (const auto& [shape, expected] : rows) {
    SCOPED_TRACE(shape.kind);
    // A new home for each row, so folders made for one row never count as installed in the next.
    TempHome home;
    const auto agents = agents_of(home, shape);

    std::vector<std::string> got;
    // link_folders takes the home's context, not just its path; folder_row also checks each
    // folder's path on the way.
    for (const auto& folder : link_folders(home.ctx(), agents)) {
      got.push_back(folder_row(home, folder));
    }
    EXPECT_EQ(got, expected);
  }
}

// An MCP file as the rows spell it: agent, file under the home, key, dialect, format.
std::string mcp_row(const TempHome& home, const McpFile& file) {
  // Format prints "toml" only for FileFormat::toml; any other format prints "json".
  return fmt::format("{} {} {} {} {}", file.agent,
                     file.path.lexically_relative(home.home()).generic_string(), file.key,
                     to_string(file.shape), file.format == FileFormat::toml ? "toml" : "json");
}

// The file, key, dialect and format each kind of MCP route gives: a JSON file beside the
// agent's home or inside it, a TOML file, another key, the dialects; agents that read the
// Commons natively, have no MCP route or are not installed, and custom agents, have none.
TEST(McpFileRoutes, EachKindOfRouteInAHomeBuiltForIt) {
  // Rows differ in file location (beside or inside the agent's home, or under the config folder),
  // key name and dialect. The custom agent in the no-file row has a skills route only, and no MCP
  // file comes from it.
  const std::vector<std::pair<HomeShape, std::vector<std::string>>> rows = {
      {{"a JSON file beside the agent's home", {".claude"}},
       {"claude .claude.json mcpServers claude json"}},
      {{"a TOML file with its own key", {".codex"}},
       {"codex .codex/config.toml mcp_servers codex toml"}},
      {{"a JSON file under the config folder with another key", {".config/opencode"}},
       {"opencode .config/opencode/opencode.json mcp opencode json"}},
      {{"the dialects of JSON files in the agent's home",
        {".gemini", ".cursor", ".codeium/windsurf", ".cline"}},
       {"gemini .gemini/settings.json mcpServers gemini json",
        "cursor .cursor/mcp.json mcpServers standard json",
        "windsurf .codeium/windsurf/mcp_config.json mcpServers windsurf json",
        "cline .cline/mcp.json mcpServers standard json"}},
      {{"native, absent and custom routes give no file",
        {".omp", ".pi", ".openclaw", ".hermes", ".roo", "tools/mine"},
        {{.name = "mine", .root = "tools/mine", .dirs = {{Family::skills, "tools/mine/s"}}}}},
       {}},
      {{"nothing installed", {}}, {}},
  };

  for (const auto& [shape, expected] : rows) {
    SCOPED_TRACE(shape.kind);
    TempHome home;
    const auto agents = agents_of(home, shape);

    // mcp_files returns found files and refused ones separately; the refused list is checked on
    // its own below.
    const McpFiles found = mcp_files(home.ctx(), agents);
    std::vector<std::string> got;
    for (const auto& file : found.files) {
      got.push_back(mcp_row(home, file));
    }
    EXPECT_EQ(got, expected);
    // No row here should produce a refused file, not even rows that give no file at all.
    EXPECT_TRUE(found.refused.empty());
  }
}

// opencode's `opencode.jsonc` stands in for `opencode.json` only when it is there alone; other
// files, other agents and custom agents keep the file their route names.
TEST(SettingsFile, TheTwinStandsInOnlyWhenAlone) {
  // Route file and its twin. settings_file is asked about the route file and decides which file to
  // use and whether the twin is read after it.
  const fs::path json = ".config/opencode/opencode.json";
  const fs::path jsonc = ".config/opencode/opencode.jsonc";
  const AgentDescriptor* opencode = builtin_agent("opencode");
  struct Case {
    std::string kind;
    std::vector<fs::path> present;
    SettingsFile expected;
  };
  // With only the twin present, the twin becomes the file. With both present, the route file wins
  // and the twin is read after it. Writing json/"x" makes the route path a folder, and the result
  // matches "both". So anything at that path, folder or file, stops the twin from standing in
  // alone.
  const std::vector<Case> cases = {
      {"neither", {}, {.file = json, .read_after = std::nullopt}},
      {"the file alone", {json}, {.file = json, .read_after = std::nullopt}},
      {"the twin alone", {jsonc}, {.file = jsonc, .read_after = std::nullopt}},
      {"both", {json, jsonc}, {.file = json, .read_after = jsonc}},
      {"a folder by the file's name", {json / "x", jsonc}, {.file = json, .read_after = jsonc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempHome home;
    for (const fs::path& rel : c.present) {
      // Content is irrelevant here; only whether each path exists matters.
      home.write(rel, "{}");
    }

    EXPECT_EQ(settings_file(home.home(), opencode, json), c.expected);
  }

  // One home for the rest: twins exist for both agents, yet a different route file, a different
  // agent, and a null descriptor each keep the file they name, with nothing read after.
  TempHome home;
  home.write(jsonc, "{}");
  home.write(".gemini/settings.jsonc", "{}");
  // A null descriptor stands for an agent with no built-in entry; it keeps the route file even
  // though that file's twin exists here.
  for (const auto& [descriptor, file] : std::vector<std::pair<const AgentDescriptor*, fs::path>>{
           {opencode, ".config/opencode/tui.json"},
           {builtin_agent("gemini"), ".gemini/settings.json"},
           {nullptr, json}}) {
    SCOPED_TRACE(file.generic_string());

    EXPECT_EQ(settings_file(home.home(), descriptor, file),
              (SettingsFile{.file = file, .read_after = std::nullopt}));
  }
}

// What doctor shows for each kind of route, one agent per kind.
TEST(AgentTable, RouteTextsOfEachKind) {
  // builtin_agent is dereferenced without a check, so each name must be an exact built-in name.
  // The built-in name "oh-my-pi" differs from its folder ".omp".
  const auto& claude = *builtin_agent("claude");
  const auto& codex = *builtin_agent("codex");
  const auto& gemini = *builtin_agent("gemini");
  const auto& omp = *builtin_agent("oh-my-pi");
  const auto& pi = *builtin_agent("pi");
  const auto& roo = *builtin_agent("roo");

  // Fan-out text is "fan-out → " plus the folder. The native text adds the cleaned folder only
  // when the route names one. Agents with no route print "none".
  EXPECT_EQ(fmt_skills_route(claude.skills), "fan-out → .claude/skills");
  EXPECT_EQ(fmt_skills_route(codex.skills), "native (reads the Commons; cleans .codex/skills)");
  EXPECT_EQ(fmt_skills_route(gemini.skills), "native (reads the Commons)");
  EXPECT_EQ(fmt_skills_route(roo.skills), "none");
  EXPECT_EQ(fmt_mcp_route(codex.mcp), "key-merge → .codex/config.toml");
  EXPECT_EQ(fmt_mcp_route(omp.mcp), "native (via discovery)");
  EXPECT_EQ(fmt_mcp_route(pi.mcp), "none");
  EXPECT_EQ(fmt_commands_route(gemini.commands), "render → .gemini/commands");
  EXPECT_EQ(fmt_commands_route(omp.commands), "native (via discovery)");
  EXPECT_EQ(fmt_subagents_dir(claude.subagents_dir), "fan-out → .claude/agents");
  EXPECT_EQ(fmt_subagents_dir(codex.subagents_dir), "none");
  EXPECT_EQ(fmt_hooks_file(codex.hooks_file), "key-merge → .codex/hooks.json");
  EXPECT_EQ(fmt_hooks_file(pi.hooks_file), "none");
  EXPECT_EQ(fmt_instructions_route(claude.instructions.front()), "import-line → .claude/CLAUDE.md");
  EXPECT_EQ(fmt_instructions_route(pi.instructions.front()), "symlink → .pi/agent/AGENTS.md");
  EXPECT_EQ(fmt_instructions_route(gemini.instructions.front()),
            "include-entry → .gemini/settings.json context.fileName");
  EXPECT_EQ(fmt_instructions_route(roo.instructions.front()), "rules-dir link → .roo/rules");
  // An absent instructions route also prints "none", the same word used for other missing routes.
  EXPECT_EQ(fmt_instructions_route(std::nullopt), "none");
}

// Order matters: the front route is the default that list_agents picks when no choice is
// configured, as the last test shows.
TEST(AgentTable, InstructionRoutesInOrder) {
  const AgentDescriptor* claude = builtin_agent("claude");
  const AgentDescriptor* gemini = builtin_agent("gemini");
  ASSERT_NE(claude, nullptr);
  ASSERT_NE(gemini, nullptr);

  // Fields in order: route kind, target file, key inside that file (empty when unused), and an
  // optional companion file name.
  EXPECT_EQ(claude->instructions,
            (std::vector<InstructionsRoute>{
                {InstructionsRouteKind::import_line, ".claude/CLAUDE.md", "", std::nullopt},
                {InstructionsRouteKind::symlink, ".claude/CLAUDE.md", "", std::nullopt}}));
  EXPECT_EQ(gemini->instructions,
            (std::vector<InstructionsRoute>{
                {InstructionsRouteKind::include_entry, ".gemini/settings.json", "context.fileName",
                 "GEMINI.md"},
                {InstructionsRouteKind::symlink, ".gemini/GEMINI.md", "", std::nullopt}}));
  EXPECT_EQ(builtin_agent("opencode")->instructions.front().companion, std::nullopt);
}

TEST(BuiltinAgent, ExactNameOnly) {
  // Matching is case-sensitive with no trimming. The empty name is refused, and neither the folder
  // name "omp" nor a squashed form finds "oh-my-pi".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"oh-my-pi", true}, {"claude", true},   {"cline", true}, {"Claude", false},
      {"claude ", false}, {" claude", false}, {"", false},     {"ohmypi", false},
      {"omp", false},     {"custom", false},
  };

  for (const auto& [name, found] : cases) {
    SCOPED_TRACE(name);
    const AgentDescriptor* d = builtin_agent(name);
    EXPECT_EQ(d != nullptr, found);
    if (d != nullptr) {
      // A found descriptor carries exactly the name it was looked up by.
      EXPECT_EQ(d->name, name);
    }
  }
}

// Only fan-out routes yield a Surface. Render and native routes, and families with no route, give
// nullopt, even for an agent that has a surface in another family.
TEST(DescriptorSurface, OnlyFanOutFoldersAreSurfaces) {
  const AgentDescriptor& gemini = *builtin_agent("gemini");
  const AgentDescriptor& claude = *builtin_agent("claude");
  const AgentDescriptor& opencode = *builtin_agent("opencode");

  EXPECT_EQ(descriptor_surface(gemini, Family::skills), std::nullopt);
  EXPECT_EQ(descriptor_surface(gemini, Family::commands), std::nullopt);
  EXPECT_EQ(descriptor_surface(gemini, Family::agents), std::nullopt);
  EXPECT_EQ(descriptor_surface(claude, Family::commands),
            (Surface{.family = Family::commands, .dir = ".claude/commands"}));
  EXPECT_EQ(descriptor_surface(opencode, Family::skills), std::nullopt);
  EXPECT_EQ(descriptor_surface(opencode, Family::agents),
            (Surface{.family = Family::agents, .dir = ".config/opencode/agents"}));
}

// Installed means a real folder, or a link that resolves to one. A plain file, a dangling link, a
// link to a file, a missing entry, and a home root that does not exist all give false.
TEST(IsInstalled, FolderOrLinkToFolderOnly) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir(".claude");
  home.make_dir("elsewhere/codex");
  home.make_link(".codex", home.path("elsewhere/codex"), true);
  home.write(".cursor", "not a folder");
  home.make_link(".roo", home.path("gone"), true);
  home.make_link(".pi", home.path(".cursor"));

  EXPECT_TRUE(is_installed(home.home(), ".claude"));
  EXPECT_TRUE(is_installed(home.home(), ".codex"));
  EXPECT_FALSE(is_installed(home.home(), ".cursor"));
  EXPECT_FALSE(is_installed(home.home(), ".roo"));
  EXPECT_FALSE(is_installed(home.home(), ".pi"));
  EXPECT_FALSE(is_installed(home.home(), ".gemini"));
  EXPECT_FALSE(is_installed(home.path("no/such/root"), ".claude"));
}

TEST(ListAgents, NothingInstalledGivesEmptyList) {
  TempHome home;

  EXPECT_TRUE(list_agents(home.home(), Config{}).empty());
}

TEST(ListAgents, InstalledAgentsInTableOrder) {
  TempHome home;
  // Folders are created in an order that differs from the expected one; the result follows the
  // built-in table, not creation order. .codex is a plain file, so codex is left out.
  for (const char* dir : {".cline", ".gemini", ".claude", ".config/opencode", ".omp"}) {
    home.make_dir(dir);
  }
  home.write(".codex", "a file");

  auto agents = list_agents(home.home(), Config{});

  EXPECT_EQ(names_of(agents),
            (std::vector<std::string>{"claude", "opencode", "oh-my-pi", "gemini", "cline"}));
}

TEST(ListAgents, LinkedAgentFolderCountsAsInstalled) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir("dotfiles/claude");
  // The link target is relative, so it resolves against the folder holding the link.
  home.make_link(".claude", "dotfiles/claude", true);

  auto agents = list_agents(home.home(), Config{});

  EXPECT_EQ(names_of(agents), std::vector<std::string>{"claude"});
}

TEST(ListAgents, DisabledAgentIsDropped) {
  TempHome home;
  home.make_dir(".claude");
  home.make_dir(".codex");
  home.make_dir("mine");
  Config config;
  // Disabling names a built-in, an unknown name and a custom agent. The unknown name causes no
  // error, and the custom agent is dropped like a built-in.
  config.disabled = {"claude", "nobody", "mine"};
  config.custom = {{.name = "mine", .root = "mine", .dirs = {}}};

  auto agents = list_agents(home.home(), config);

  EXPECT_EQ(names_of(agents), std::vector<std::string>{"codex"});
}

TEST(ListAgents, SurfacesFollowTheRoutes) {
  TempHome home;
  home.make_dir(".claude");
  home.make_dir(".gemini");

  auto agents = list_agents(home.home(), Config{});

  const Agent* claude = find_agent(agents, "claude");
  const Agent* gemini = find_agent(agents, "gemini");
  ASSERT_NE(claude, nullptr);
  ASSERT_NE(gemini, nullptr);
  // Surfaces come in family order, skills then commands then agents. gemini's routes are not
  // fan-out, so it gets none, matching descriptor_surface above.
  EXPECT_EQ(claude->surfaces, (std::vector<Surface>{{Family::skills, ".claude/skills"},
                                                    {Family::commands, ".claude/commands"},
                                                    {Family::agents, ".claude/agents"}}));
  EXPECT_TRUE(gemini->surfaces.empty());
  EXPECT_EQ(claude->descriptor, builtin_agent("claude"));
  // An agent's home is kept relative to the home root.
  EXPECT_EQ(claude->home, fs::path(".claude"));
}

TEST(ListAgents, CustomAgentsComeAfterBuiltins) {
  TempHome home;
  home.make_dir(".claude");
  home.make_dir("tools/mine");
  home.make_dir("tools/other");
  fs::path absolute = home.make_dir(home.root() / "outside");
  Config config;
  // A custom agent whose root folder is absent is not listed. An absolute root stays absolute in
  // Agent::home. Dirs declared as agents then commands come out as commands then agents, and
  // relative dirs like "c" are kept as written, not joined to the root.
  config.custom = {
      {.name = "mine", .root = "tools/mine", .dirs = {{Family::skills, "tools/mine/s"}}},
      {.name = "absent", .root = "tools/absent", .dirs = {}},
      {.name = "far",
       .root = absolute.string(),
       .dirs = {{Family::agents, "a"}, {Family::commands, "c"}}},
  };

  auto agents = list_agents(home.home(), config);

  ASSERT_EQ(names_of(agents), (std::vector<std::string>{"claude", "mine", "far"}));
  // A custom agent has no descriptor and no instructions route, whatever its dirs.
  EXPECT_EQ(agents[1], (Agent{.instructions = std::nullopt,
                              .name = "mine",
                              .home = "tools/mine",
                              .surfaces = {{Family::skills, "tools/mine/s"}},
                              .descriptor = nullptr}));
  EXPECT_EQ(agents[2].home, absolute);
  EXPECT_EQ(agents[2].surfaces,
            (std::vector<Surface>{{Family::commands, "c"}, {Family::agents, "a"}}));
}

TEST(ListAgents, InstructionsChoicePicksTheRoute) {
  TempHome home;
  home.make_dir(".claude");
  home.make_dir(".gemini");
  home.make_dir(".roo");
  home.make_dir(".cursor");
  Config chosen;
  // A per-agent choice of instructions class, applied only to agents that offer that class.
  chosen.instructions = {{"claude", InstructionsClass::symlink},
                         {"roo", InstructionsClass::import}};

  auto by_default = list_agents(home.home(), Config{});
  auto by_choice = list_agents(home.home(), chosen);

  EXPECT_EQ(fmt_instructions_route(find_agent(by_default, "claude")->instructions),
            "import-line → .claude/CLAUDE.md");
  EXPECT_EQ(fmt_instructions_route(find_agent(by_choice, "claude")->instructions),
            "symlink → .claude/CLAUDE.md");
  // A class the agent does not offer falls back to its first route.
  EXPECT_EQ(fmt_instructions_route(find_agent(by_choice, "roo")->instructions),
            "rules-dir link → .roo/rules");
  // An agent with no instructions route stays without one; a config choice cannot create one.
  EXPECT_EQ(find_agent(by_choice, "cursor")->instructions, std::nullopt);
  EXPECT_EQ(fmt_instructions_route(find_agent(by_default, "gemini")->instructions),
            "include-entry → .gemini/settings.json context.fileName");
}

}  // namespace
}  // namespace kelvaro
