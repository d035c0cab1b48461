#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// The process environment, captured once at start. Names compare byte for byte, so case
// matters. `std::less<>` lets lookups take a `std::string_view`.
using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

// The value of `name` in `env`, or nullopt when it is absent (a present, empty value is "").
std::optional<std::string> env_get(const EnvSnapshot& env, std::string_view name);

// The resolved locations of one run, built once by the dispatcher.
struct RunContext {
  std::filesystem::path home;               // target root
  std::filesystem::path commons;            // may be relative (KELVARO_HOME as given)
  std::filesystem::path config_dir;         // holds kelvaro.toml
  std::filesystem::path state_dir;          // holds the lock file
  std::filesystem::path legacy_home_dir;    // <home>/.ostrevan
  std::filesystem::path legacy_config_dir;  // <config base>/ostrevan
  EnvSnapshot env;

  bool operator==(const RunContext&) const = default;
};

inline constexpr std::string_view kHomeError =
    "cannot determine home directory: set HOME (USERPROFILE on Windows) or KELVARO_TARGET_ROOT";

// The names of the Commons' own files at its root: its hooks folder, its instructions and its
// MCP servers. The accessors below join them to the Commons, and whatever names or tells apart
// the Commons' own files spells them from here.
inline constexpr std::string_view commons_hooks_name = "hooks";
inline constexpr std::string_view commons_instructions_name = "AGENTS.md";
inline constexpr std::string_view commons_mcp_name = "mcp.json";
inline constexpr std::array<std::string_view, 3> commons_own_names = {
    commons_hooks_name, commons_instructions_name, commons_mcp_name};

// The Commons' own files, named once: `commons` is a run's Commons folder (`RunContext::commons`).
std::filesystem::path commons_mcp_file(const std::filesystem::path& commons);
std::filesystem::path commons_instructions_file(const std::filesystem::path& commons);
std::filesystem::path commons_hooks_dir(const std::filesystem::path& commons);

// Resolves every location from `env`; nullopt when no home folder can be determined.
std::optional<RunContext> resolve_context(const EnvSnapshot& env);

// `ctx` with home and Commons made absolute as the system reaches them (`reached_path`), so that
// link targets are computed between absolute paths and never dangle, and every command opens
// the same folders for the same root. Every planner of links is handed such a context; paths
// only shown, as the MCP files are, may keep the text given.
RunContext anchor_context(const RunContext& ctx);

}  // namespace kelvaro
