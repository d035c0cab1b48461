/*
 * Builds a fixed table of built-in agent descriptors and turns them, or custom entries from
 * config, into Agent values for the agents installed under a root folder. The table is made once
 * inside `builtin_agents`' function-local static. Each built-in Agent's `descriptor` points into
 * that static vector, so those pointers stay valid for the rest of the run. `list_agents` drops
 * disabled agents and those whose home folder is missing, then `resolve_agent` chooses the fan-out
 * surfaces and one instructions route. The `fmt_*` functions render each route as one line of
 * text, with paths written using forward slashes.
 */
#include "agents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fsutil.hpp"
#include "paths.hpp"

namespace kelvaro {

namespace {

// Only this kind later becomes a Surface in `descriptor_surface`, so the files are copied or
// linked into `dir`.
SkillsRoute skills_fan_out(std::string dir) {
  return {SkillsRouteKind::fan_out, std::move(dir)};
}
// The optional folder is kept in `dir`; empty means there is nothing to clean, and
// `native_skills_dir` then returns nothing.
SkillsRoute skills_native(std::string cleans = {}) {
  return {SkillsRouteKind::native, std::move(cleans)};
}

// The format defaults to JSON; in the table only the codex entry passes TOML.
McpRoute key_merge(std::string file, std::string key, ServerShape shape,
                   FileFormat format = FileFormat::json) {
  return {McpRouteKind::key_merge, std::move(file), std::move(key), shape, format};
}

// A route whose agent resolves "${env:NAME}" in its MCP file by itself.
McpRoute resolving_env_refs(McpRoute route) {
  // Takes and returns the route by value so the table can wrap a `key_merge` call inline.
  route.resolves_env_refs = true;
  return route;
}

// The format is fixed at TOML here; only `commands_render` lets the caller choose it.
CommandsRoute commands_fan_out(std::string dir) {
  return {CommandsRouteKind::fan_out, std::move(dir), FileFormat::toml};
}
// A render route yields no Surface in `descriptor_surface`, so gemini's commands are not handled
// as a plain fan-out.
CommandsRoute commands_render(std::string dir, FileFormat format) {
  return {CommandsRouteKind::render, std::move(dir), format};
}

// The symlink, import-line and rules-dir builders leave `key` empty and `companion` unset; only
// `include_entry_route` fills them.
InstructionsRoute symlink_route(std::string path) {
  return {InstructionsRouteKind::symlink, std::move(path), {}, std::nullopt};
}
InstructionsRoute import_line_route(std::string path) {
  return {InstructionsRouteKind::import_line, std::move(path), {}, std::nullopt};
}
// Here `path` names a folder; `instructions_route_file` appends "AGENTS.md" to it.
InstructionsRoute rules_dir_route(std::string dir) {
  return {InstructionsRouteKind::rules_dir_link, std::move(dir), {}, std::nullopt};
}
InstructionsRoute include_entry_route(std::string file, std::string key,
                                      std::optional<std::string> companion) {
  return {InstructionsRouteKind::include_entry, std::move(file), std::move(key),
          std::move(companion)};
}

// Every path is relative and is joined to a root later. The designated initializers must follow
// AgentDescriptor's field order. Fields left out, such as `settings_twin` in most entries, keep
// their defaults.
std::vector<AgentDescriptor> make_table() {
  const SkillsRoute no_skills{};
  const McpRoute no_mcp{};
  // Has an empty file and key, because a native agent finds servers itself; `fmt_mcp_route` prints
  // it as "native (via discovery)".
  const McpRoute native_mcp{McpRouteKind::native, {}, {}, ServerShape::standard, FileFormat::json};
  const CommandsRoute no_commands{};
  const CommandsRoute native_commands{CommandsRouteKind::native, {}, FileFormat::toml};

  // The order inside each `instructions` list matters, because `resolve_agent` takes the first
  // route as the default. For example, claude imports by default and switches to the symlink only
  // when config picks that class. An empty list leaves the agent with no instructions route.
  return {
      {.skills = skills_fan_out(".claude/skills"),
       .mcp = key_merge(".claude.json", "mcpServers", ServerShape::claude),
       .commands = commands_fan_out(".claude/commands"),
       .name = "claude",
       .home = ".claude",
       .instructions = {import_line_route(".claude/CLAUDE.md"), symlink_route(".claude/CLAUDE.md")},
       .subagents_dir = ".claude/agents",
       .hooks_file = ".claude/settings.json"},
      {.skills = skills_native(".codex/skills"),
       .mcp = key_merge(".codex/config.toml", "mcp_servers", ServerShape::codex, FileFormat::toml),
       .commands = commands_fan_out(".codex/prompts"),
       .name = "codex",
       .home = ".codex",
       .instructions = {symlink_route(".codex/AGENTS.md")},
       .subagents_dir = std::nullopt,
       .hooks_file = ".codex/hooks.json"},
      {.skills = skills_native(),
       .mcp = key_merge(".config/opencode/opencode.json", "mcp", ServerShape::opencode),
       .commands = commands_fan_out(".config/opencode/commands"),
       .name = "opencode",
       .home = ".config/opencode",
       .instructions = {include_entry_route(".config/opencode/opencode.json", "instructions",
                                            std::nullopt),
                        symlink_route(".config/opencode/AGENTS.md")},
       .subagents_dir = ".config/opencode/agents",
       .hooks_file = std::nullopt,
       .settings_twin = SettingsTwin{.file = ".config/opencode/opencode.json",
                                     .twin = ".config/opencode/opencode.jsonc"}},
      {.skills = skills_fan_out(".pi/agent/skills"),
       .mcp = no_mcp,
       .commands = no_commands,
       .name = "pi",
       .home = ".pi",
       .instructions = {symlink_route(".pi/agent/AGENTS.md")},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = skills_native(),
       .mcp = native_mcp,
       .commands = native_commands,
       .name = "oh-my-pi",
       .home = ".omp",
       .instructions = {symlink_route(".omp/agent/AGENTS.md")},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = skills_fan_out(".openclaw/skills"),
       .mcp = no_mcp,
       .commands = no_commands,
       .name = "openclaw",
       .home = ".openclaw",
       .instructions = {},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = skills_fan_out(".hermes/skills"),
       .mcp = no_mcp,
       .commands = no_commands,
       .name = "hermes",
       .home = ".hermes",
       .instructions = {},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = skills_native(),
       .mcp = key_merge(".gemini/settings.json", "mcpServers", ServerShape::gemini),
       .commands = commands_render(".gemini/commands", FileFormat::toml),
       .name = "gemini",
       .home = ".gemini",
       .instructions = {include_entry_route(".gemini/settings.json", "context.fileName",
                                            "GEMINI.md"),
                        symlink_route(".gemini/GEMINI.md")},
       .subagents_dir = std::nullopt,
       .hooks_file = ".gemini/settings.json"},
      {.skills = skills_native(".cursor/skills"),
       .mcp =
           resolving_env_refs(key_merge(".cursor/mcp.json", "mcpServers", ServerShape::standard)),
       .commands = commands_fan_out(".cursor/commands"),
       .name = "cursor",
       .home = ".cursor",
       .instructions = {},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = no_skills,
       .mcp = resolving_env_refs(
           key_merge(".codeium/windsurf/mcp_config.json", "mcpServers", ServerShape::windsurf)),
       .commands = commands_fan_out(".codeium/windsurf/global_workflows"),
       .name = "windsurf",
       .home = ".codeium/windsurf",
       .instructions = {symlink_route(".codeium/windsurf/memories/global_rules.md")},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = no_skills,
       .mcp = no_mcp,
       .commands = commands_fan_out(".roo/commands"),
       .name = "roo",
       .home = ".roo",
       .instructions = {rules_dir_route(".roo/rules")},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
      {.skills = no_skills,
       .mcp = key_merge(".cline/mcp.json", "mcpServers", ServerShape::standard),
       .commands = no_commands,
       .name = "cline",
       .home = ".cline",
       .instructions = {},
       .subagents_dir = std::nullopt,
       .hooks_file = std::nullopt},
  };
}

// Paths of the table are kept with forward slashes, and shown that way on every system.
std::string shown(const std::filesystem::path& path) {
  return path_to_generic_utf8(path);
}

// "{route} → {path}", the way every route with a place of its own reads.
std::string routed(std::string_view route, const std::filesystem::path& path) {
  // For example, `routed("fan-out", ".claude/skills")` gives "fan-out → .claude/skills".
  return fmt::format("{} → {}", route, shown(path));
}

}  // namespace

// The trailing return covers a value that no case names, and yields an empty word.
std::string_view family_word(Family family) {
  switch (family) {
    case Family::skills:
      return "skills";
    case Family::commands:
      return "commands";
    case Family::agents:
      return "agents";
  }
  return "";
}

// Gives the shape name used in text, with an empty string for any value outside the listed cases.
std::string_view to_string(ServerShape shape) {
  switch (shape) {
    case ServerShape::standard:
      return "standard";
    case ServerShape::claude:
      return "claude";
    case ServerShape::codex:
      return "codex";
    case ServerShape::opencode:
      return "opencode";
    case ServerShape::gemini:
      return "gemini";
    case ServerShape::windsurf:
      return "windsurf";
  }
  return "";
}

// For example, with home "/h", roo's rules route ".roo/rules" gives "/h/.roo/rules/AGENTS.md",
// while claude's ".claude/CLAUDE.md" gives "/h/.claude/CLAUDE.md".
std::filesystem::path instructions_route_file(const std::filesystem::path& home,
                                              const InstructionsRoute& route) {
  if (route.kind == InstructionsRouteKind::rules_dir_link) {
    return home / route.path / "AGENTS.md";
  }
  return home / route.path;
}

// Folds the four route kinds into the two classes that config choices name: the rules-dir link
// counts as a symlink, and include-entry counts as an import.
InstructionsClass instructions_class(InstructionsRouteKind kind) {
  switch (kind) {
    case InstructionsRouteKind::symlink:
    case InstructionsRouteKind::rules_dir_link:
      return InstructionsClass::symlink;
    case InstructionsRouteKind::import_line:
    case InstructionsRouteKind::include_entry:
      return InstructionsClass::import;
  }
  return InstructionsClass::symlink;
}

const std::vector<AgentDescriptor>& builtin_agents() {
  // Built on the first call and shared afterwards; the returned reference and pointers to its
  // elements live until the program exits.
  static const std::vector<AgentDescriptor> table = make_table();
  return table;
}

// A linear search on the exact name; a custom agent's name, or any unknown name, gives null.
const AgentDescriptor* builtin_agent(std::string_view name) {
  for (const auto& descriptor : builtin_agents()) {
    if (descriptor.name == name) {
      return &descriptor;
    }
  }
  return nullptr;
}

namespace {

// The first surface of `family` in `agent`'s list, or null.
const Surface* first_surface(const Agent& agent, Family family) {
  // Surfaces are stored in `all_families` order for built-ins and in config order for custom
  // agents, so "first" follows that order.
  for (const Surface& surface : agent.surfaces) {
    if (surface.family == family) {
      return &surface;
    }
  }
  return nullptr;
}

}  // namespace

// Returns a folder only for a built-in agent that has no skills surface and a native route with a
// cleans folder. For example, codex gives ".codex/skills", opencode (native, empty) gives nothing,
// and claude stops at the first check because it fans out. Custom agents have no descriptor and
// always get nothing.
std::optional<std::filesystem::path> native_skills_dir(const Agent& agent) {
  if (agent.descriptor == nullptr || first_surface(agent, Family::skills) != nullptr) {
    return std::nullopt;
  }
  const SkillsRoute& route = agent.descriptor->skills;
  if (route.kind != SkillsRouteKind::native || route.dir.empty()) {
    return std::nullopt;
  }
  return route.dir;
}

// Only fan-out skills, fan-out commands and a set `subagents_dir` become surfaces. Native, render
// and none routes give nullopt, and the surface's `dir` stays relative.
std::optional<Surface> descriptor_surface(const AgentDescriptor& descriptor, Family family) {
  switch (family) {
    case Family::skills:
      if (descriptor.skills.kind == SkillsRouteKind::fan_out) {
        return Surface{.family = family, .dir = descriptor.skills.dir};
      }
      return std::nullopt;
    case Family::commands:
      if (descriptor.commands.kind == CommandsRouteKind::fan_out) {
        return Surface{.family = family, .dir = descriptor.commands.dir};
      }
      return std::nullopt;
    case Family::agents:
      if (descriptor.subagents_dir) {
        return Surface{.family = family, .dir = *descriptor.subagents_dir};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The Agent keeps a pointer to `descriptor`, so the descriptor must outlive it; table entries do.
// The config may replace the default route with the first route of the chosen class. If the agent
// has no route of that class, such as codex asked to import, the default stays.
Agent resolve_agent(const AgentDescriptor& descriptor,
                    const std::map<std::string, InstructionsClass>& choices) {
  Agent agent{.instructions = std::nullopt,
              .name = descriptor.name,
              .home = descriptor.home,
              .surfaces = {},
              .descriptor = &descriptor};
  for (Family family : all_families) {
    if (auto surface = descriptor_surface(descriptor, family)) {
      agent.surfaces.push_back(std::move(*surface));
    }
  }
  if (!descriptor.instructions.empty()) {
    agent.instructions = descriptor.instructions.front();
    if (auto choice = choices.find(descriptor.name); choice != choices.end()) {
      auto match = std::find_if(descriptor.instructions.begin(), descriptor.instructions.end(),
                                [&](const InstructionsRoute& route) {
                                  return instructions_class(route.kind) == choice->second;
                                });
      if (match != descriptor.instructions.end()) {
        agent.instructions = *match;
      }
    }
  }
  return agent;
}

bool is_installed(const std::filesystem::path& root, const std::filesystem::path& home) {
  // `list_agents` skips an agent entirely when this folder is missing under `root`.
  return is_folder(root / home);
}

// There are four cases. With no twin set up for `file`, `file` is used unchanged. If the twin is
// absent, `file` is used. If only the twin exists, writes go to the twin. If both exist, `file` is
// written and the twin is read after it. For opencode, when only "opencode.jsonc" exists it is the
// one edited.
SettingsFile settings_file(const std::filesystem::path& root, const AgentDescriptor* descriptor,
                           const std::filesystem::path& file) {
  if (descriptor == nullptr || !descriptor->settings_twin ||
      descriptor->settings_twin->file != file) {
    return {.file = file, .read_after = std::nullopt};
  }
  const std::filesystem::path& twin = descriptor->settings_twin->twin;
  if (!path_kind(root / twin, false)) {
    return {.file = file, .read_after = std::nullopt};
  }
  // Alone, the twin holds the agent's settings: a `file` made beside it would be read first and
  // its lists replaced by the twin's.
  if (!path_kind(root / file, false)) {
    return {.file = twin, .read_after = std::nullopt};
  }
  return {.file = file, .read_after = twin};
}

// Built-ins come first in table order, then custom agents in config order. The disabled list is
// matched by exact name against both kinds. Only built-ins get the config's instructions choices.
std::vector<Agent> list_agents(const std::filesystem::path& root, const Config& config) {
  auto disabled = [&](const std::string& name) {
    return std::find(config.disabled.begin(), config.disabled.end(), name) != config.disabled.end();
  };
  std::vector<Agent> agents;
  for (const auto& descriptor : builtin_agents()) {
    if (!disabled(descriptor.name) && is_installed(root, descriptor.home)) {
      agents.push_back(resolve_agent(descriptor, config.instructions));
    }
  }
  for (const auto& custom : config.custom) {
    // Folders named in kelvaro.toml are UTF-8 text, whatever the system's paths are.
    const std::filesystem::path custom_root = path_from_utf8(custom.root);
    // The installed check joins `root` with the custom folder exactly as it does with a built-in
    // home.
    if (disabled(custom.name) || !is_installed(root, custom_root)) {
      continue;
    }
    agents.push_back(custom_agent(custom));
  }
  return agents;
}

// The null descriptor means no instructions route and no native skills folder. Each `dirs` entry
// becomes one surface, with no check on which families it names.
Agent custom_agent(const CustomAgent& custom) {
  Agent agent{.instructions = std::nullopt,
              .name = custom.name,
              .home = path_from_utf8(custom.root),
              .surfaces = {},
              .descriptor = nullptr};
  for (const auto& [family, dir] : custom.dirs) {
    agent.surfaces.push_back(Surface{.family = family, .dir = path_from_utf8(dir)});
  }
  return agent;
}

std::string fmt_instructions_route(const std::optional<InstructionsRoute>& route) {
  if (!route) {
    return "none";
  }
  switch (route->kind) {
    case InstructionsRouteKind::symlink:
      return routed("symlink", route->path);
    case InstructionsRouteKind::import_line:
      return routed("import-line", route->path);
    case InstructionsRouteKind::rules_dir_link:
      return routed("rules-dir link", route->path);
    case InstructionsRouteKind::include_entry:
      return fmt::format("include-entry → {} {}", shown(route->path), route->key);
  }
  return "none";
}

// A native route names its cleans folder only when one is set, e.g. codex shows "cleans
// .codex/skills".
std::string fmt_skills_route(const SkillsRoute& route) {
  switch (route.kind) {
    case SkillsRouteKind::fan_out:
      return routed("fan-out", route.dir);
    case SkillsRouteKind::native:
      if (route.dir.empty()) {
        return "native (reads the Commons)";
      }
      return fmt::format("native (reads the Commons; cleans {})", shown(route.dir));
    case SkillsRouteKind::none:
      return "none";
  }
  return "none";
}

// Only the kind and file are shown; the key, shape, format and env-reference flag do not appear.
std::string fmt_mcp_route(const McpRoute& route) {
  switch (route.kind) {
    case McpRouteKind::key_merge:
      return routed("key-merge", route.file);
    case McpRouteKind::native:
      return "native (via discovery)";
    case McpRouteKind::none:
      return "none";
  }
  return "none";
}

std::string fmt_commands_route(const CommandsRoute& route) {
  switch (route.kind) {
    case CommandsRouteKind::fan_out:
      return routed("fan-out", route.dir);
    case CommandsRouteKind::render:
      return routed("render", route.dir);
    case CommandsRouteKind::native:
      return "native (via discovery)";
    case CommandsRouteKind::none:
      return "none";
  }
  return "none";
}

// A subagents folder is always a fan-out, so it is labelled that way.
std::string fmt_subagents_dir(const std::optional<std::filesystem::path>& dir) {
  return dir ? routed("fan-out", *dir) : "none";
}

// A hooks file is always merged by key, so it reads like a key-merge route.
std::string fmt_hooks_file(const std::optional<std::filesystem::path>& file) {
  return file ? routed("key-merge", *file) : "none";
}

}  // namespace kelvaro
