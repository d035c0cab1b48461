#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context.hpp"
#include "lock.hpp"
#include "mcp.hpp"
#include "mcp_cmd.hpp"
#include "result.hpp"
#include "utf8.hpp"

namespace kelvaro {

namespace {

namespace fs = std::filesystem;

// One agent entry to consider. `file` is the agent's MCP file; null for an agent without one.
struct AdoptCandidate {
  const Agent* agent = nullptr;
  const McpFile* file = nullptr;
  std::string server;
};

// A candidate the run took, and what it says once the run keeps it. `tweak` is what to record
// for the agent (an empty one removes a recorded tweak); none leaves the recorded one, which
// the rendering it was confirmed by used.
struct Accepted {
  std::string server;
  std::string agent;
  bool added = false;
  std::vector<std::string> notes{};
  Json standard{};
  std::optional<Json> tweak{};
};

// What the candidates share while they are adopted one after another.
struct AdoptRun {
  const RunContext& ctx;
  const Config& config;
  Reporter& reporter;
  ServerMap& servers;
  std::vector<std::string> mcp_agents{};
  // Each agent file's servers, read once, before the lock; an agent whose file could not be
  // read (and was reported) has none.
  std::map<std::string, Json> held{};
  std::vector<Accepted> accepted{};
  // The servers this run adds to the Commons.
  std::set<std::string> new_servers{};
  // The allowlist each server taken leaves the run with; none when every agent shares it.
  std::map<std::string, std::optional<std::vector<std::string>>> scopes{};
};

const McpFile* file_of(const McpFiles& files, const Agent& agent) {
  const auto found = std::find_if(files.files.begin(), files.files.end(),
                                  [&](const McpFile& file) { return file.agent == agent.name; });
  return found != files.files.end() ? &*found : nullptr;
}

// Agent name to the servers its file holds.
using HeldServers = std::map<std::string, Json>;

// Reads the servers of `file` into `held`; false after reporting why it could not.
bool read_held(HeldServers& held, const McpFile& file, Reporter& reporter) {
  auto servers = read_agent_servers(file.path, file.key, file.format);
  if (!servers) {
    report_error(reporter, servers.error());
    return false;
  }
  held[file.agent] = std::move(*servers);
  return true;
}

// The candidates of every agent's MCP file; false when some file could not be read.
bool collect_all(HeldServers& held, const std::vector<Agent>& agents, const McpFiles& files,
                 std::vector<AdoptCandidate>& candidates, Reporter& reporter) {
  bool all_read = files.refused.empty();
  for (const Agent& agent : agents) {
    const McpFile* file = file_of(files, agent);
    if (file == nullptr) {
      continue;
    }
    if (!read_held(held, *file, reporter)) {
      all_read = false;
      continue;
    }
    for (const auto& entry : held[file->agent].items()) {
      candidates.push_back(AdoptCandidate{.agent = &agent, .file = file, .server = entry.key()});
    }
  }
  return all_read;
}

// False after reporting a command line that names no server to adopt: no `spec` without
// `--all`, or a `spec` that is no agent/server pair.
bool check_usage(const std::optional<std::string>& spec, bool all, Reporter& reporter) {
  if (all) {
    return true;
  }
  if (!spec) {
    report_error(reporter, "give a server to adopt as agent/server, or --all");
    return false;
  }
  if (spec->find('/') == std::string::npos) {
    report_error(reporter, fmt::format("`{}` is not an agent/server pair — try `kelvaro mcp adopt "
                                       "claude/serena`",
                                       visible_text(*spec)));
    return false;
  }
  return true;
}

// The installed agent named `name` among `agents`, or null after reporting that there is none.
const Agent* installed_agent(const std::vector<Agent>& agents, const std::string& name,
                             Reporter& reporter) {
  const auto agent =
      std::find_if(agents.begin(), agents.end(), [&](const Agent& a) { return a.name == name; });
  if (agent == agents.end()) {
    report_error(reporter,
                 fmt::format("`{}` is not an agent kelvaro knows about, or it is not installed",
                             visible_text(name)));
    return nullptr;
  }
  return &*agent;
}

// The one candidate of `spec` (agent/server, as `check_usage` let through), or nullopt after
// reporting why there is none.
std::optional<AdoptCandidate> parse_spec(const std::string& spec, const std::vector<Agent>& agents,
                                         const McpFiles& files, Reporter& reporter) {
  const std::size_t slash = spec.find('/');
  const Agent* agent = installed_agent(agents, spec.substr(0, slash), reporter);
  if (agent == nullptr) {
    return std::nullopt;
  }
  const McpFile* file = file_of(files, *agent);
  // An MCP file that is the Commons file has been reported already.
  if (file == nullptr && has_mcp_file(*agent)) {
    return std::nullopt;
  }
  return AdoptCandidate{.agent = agent, .file = file, .server = spec.substr(slash + 1)};
}

// The refusal of a candidate that kelvaro cannot compare without `variable`; `fallback` is the
// rendering's own message, should no variable be named.
std::string unset_refusal(std::string_view server, std::string_view agent,
                          const std::optional<std::string>& variable, const std::string& fallback) {
  if (!variable) {
    return fallback;
  }
  return visible_text(
      fmt::format("`{}` in {}: ${{env:{}}} is not set in the environment — "
                  "set it and adopt again",
                  server, agent, *variable));
}

// The refusal of a candidate whose value of `variable` is not the environment's: taking it in
// would put the old value where the reference stands.
std::string changed_refusal(std::string_view server, std::string_view agent,
                            std::string_view variable) {
  return visible_text(
      fmt::format("`{}` in {} holds another value than ${{env:{}}} — run "
                  "`kelvaro sync` to write the current one, then adopt again",
                  server, agent, variable));
}

// The entry the candidate names in its agent's file, or null: after reporting that the agent
// has no MCP file or that the file holds no such server, and silently when the file could not
// be read (which was reported when it was read).
const Json* find_held_entry(AdoptRun& run, const AdoptCandidate& candidate) {
  const std::string agent_shown = visible_text(candidate.agent->name);
  if (candidate.file == nullptr) {
    report_error(run.reporter, fmt::format("{} has no MCP surface", agent_shown));
    return nullptr;
  }
  const auto held = run.held.find(candidate.agent->name);
  if (held == run.held.end()) {
    return nullptr;
  }
  const auto entry = held->second.find(candidate.server);
  if (entry == held->second.end()) {
    report_error(run.reporter, fmt::format("`{}` is not in {}'s config",
                                           visible_text(candidate.server), agent_shown));
    return nullptr;
  }
  return &*entry;
}

// One candidate's entry while it is judged: the Commons copy of its name (`known`, null for a
// new server) and the tweak recorded for its agent.
struct Judged {
  const std::string& name;
  const Agent& agent;
  const McpFile& file;
  const Json& entry;
  const Json* known = nullptr;
  std::optional<Json> recorded{};
};

// Whether the entry is the Commons copy as `sync` wrote it, or the refusal when that cannot be
// told or the entry holds an outdated value of a reference. What `sync` wrote is the Commons
// copy as it stands: read back, its resolved references and dialect would pass for a different
// server, and its tweak for a new one. Only the rendering with the references resolved tells,
// so without a variable nothing can be said.
Result<bool> is_commons_copy(const AdoptRun& run, const Judged& j) {
  const std::string& name = j.name;
  auto rendered = render_server(name, run.ctx, *j.known, j.file.shape, j.recorded, true);
  if (!rendered) {
    return unexpected(unset_refusal(name, j.agent.name,
                                    unset_ref_for_file(run.ctx, run.config, j.file, name, *j.known),
                                    rendered.error()));
  }
  if (same_agent_entry(j.file.shape, *rendered, j.entry)) {
    return true;
  }
  auto raw = render_server(name, run.ctx, *j.known, j.file.shape, j.recorded, false);
  if (raw) {
    if (auto changed = changed_env_ref(*raw, *rendered, j.entry)) {
      return unexpected(changed_refusal(name, j.agent.name, *changed));
    }
  }
  return false;
}

// The candidate as the Commons would take it from the standard shape `adopted`, or the
// refusal. The agent holds resolved values where the Commons and the recorded tweak name
// variables: those stay references in what is recorded, whatever else is taken in.
Result<Accepted> with_references_kept(const AdoptRun& run, const Judged& j,
                                      AdoptedServer& adopted) {
  Accepted taken{.server = j.name,
                 .agent = j.agent.name,
                 .added = j.known == nullptr,
                 .notes = std::move(adopted.notes),
                 .standard = adopted.server,
                 .tweak = adopted.tweak};
  if (j.known != nullptr) {
    if (auto expanded = expand_env_refs(j.name, *j.known, run.ctx)) {
      taken.standard = keep_env_refs(taken.standard, *j.known, *expanded);
    }
  }
  if (j.recorded && has_env_refs(*j.recorded)) {
    auto expanded = expand_env_refs(j.name, *j.recorded, run.ctx);
    if (!expanded) {
      return unexpected(unset_refusal(j.name, j.agent.name, unset_env_ref(*j.recorded, run.ctx),
                                      expanded.error()));
    }
    if (auto changed = changed_env_ref(*j.recorded, *expanded, *taken.tweak)) {
      return unexpected(changed_refusal(j.name, j.agent.name, *changed));
    }
    taken.tweak = keep_env_refs(*taken.tweak, *j.recorded, *expanded);
  }
  return taken;
}

// The refusal of an entry that holds a reference its agent resolves itself: in the Commons it
// would become kelvaro's, and `sync` would write the secret itself into this agent and every
// other. Nothing for any other entry.
std::optional<std::string> own_reference_refusal(const Judged& j) {
  if (j.agent.descriptor == nullptr || !j.agent.descriptor->mcp.resolves_env_refs) {
    return std::nullopt;
  }
  const std::vector<std::string> refs = env_ref_names(j.entry);
  if (refs.empty()) {
    return std::nullopt;
  }
  return visible_text(fmt::format(
      "`{}` in {} holds ${{env:{}}}, which {} resolves itself — in the Commons it would be "
      "kelvaro's reference, whose value sync writes into every agent; write it into the Commons "
      "by hand if that is what you want",
      j.name, j.agent.name, refs.front(), j.agent.name));
}

// Why the entry, taken as `taken` from the standard shape `adopted` and the agent's `tweak`,
// cannot join the Commons; nothing when it can. The check that the entry renders back is made
// on the values as the agent holds them.
std::optional<std::string> refusal_of(const AdoptRun& run, const Judged& j, const Accepted& taken,
                                      const Json& adopted, const std::optional<Json>& tweak) {
  if (j.known != nullptr && !same_server(*j.known, taken.standard)) {
    return fmt::format(
        "`{}` in {} differs from the Commons copy — merge it by hand; "
        "kelvaro will not choose which side to discard",
        visible_text(j.name), visible_text(j.agent.name));
  }
  auto diff = render_diff(j.name, adopted, j.file.shape, j.entry, run.ctx, tweak);
  if (!diff) {
    return diff.error();
  }
  if (!diff->empty()) {
    return visible_text(fmt::format("`{}` in {}: {} cannot be represented faithfully — not adopted",
                                    j.name, j.agent.name, fmt::join(*diff, ", ")));
  }
  if (tweak) {
    // Refused here, not when the settings are recorded, so that the server's other agents
    // are still adopted.
    if (auto converted = tweak_table(j.name, j.agent.name, *taken.tweak); !converted) {
      return converted.error();
    }
  }
  return std::nullopt;
}

// Takes the candidate into the Commons in memory, or reports why not.
std::optional<Accepted> adopt_one(AdoptRun& run, const AdoptCandidate& candidate) {
  const Json* entry = find_held_entry(run, candidate);
  if (entry == nullptr) {
    return std::nullopt;
  }
  const std::string& name = candidate.server;
  const auto known = run.servers.find(name);
  const Judged j{.name = name,
                 .agent = *candidate.agent,
                 .file = *candidate.file,
                 .entry = *entry,
                 .known = known != run.servers.end() ? &*known : nullptr,
                 .recorded = recorded_tweak(run.config, name, candidate.agent->name)};
  if (auto refused = own_reference_refusal(j)) {
    report_error(run.reporter, *refused);
    return std::nullopt;
  }
  if (j.known != nullptr) {
    auto copy = is_commons_copy(run, j);
    if (!copy) {
      report_error(run.reporter, copy.error());
      return std::nullopt;
    }
    if (*copy) {
      return Accepted{.server = name, .agent = j.agent.name, .standard = *j.known};
    }
  }
  auto adopted = standardise_server(name, *entry, j.file.shape);
  if (!adopted) {
    report_error(run.reporter, adopted.error());
    return std::nullopt;
  }
  auto taken = with_references_kept(run, j, *adopted);
  if (!taken) {
    report_error(run.reporter, taken.error());
    return std::nullopt;
  }
  std::optional<Json> tweak;
  if (!adopted->tweak.empty()) {
    tweak = adopted->tweak;
  }
  if (auto refused = refusal_of(run, j, *taken, adopted->server, tweak)) {
    report_error(run.reporter, *refused);
    return std::nullopt;
  }
  if (taken->added) {
    run.servers[name] = taken->standard;
    run.new_servers.insert(name);
  }
  return std::move(*taken);
}

// The servers the run took, each once, in the order first taken.
std::vector<std::string> servers_taken(const AdoptRun& run) {
  std::vector<std::string> names;
  for (const Accepted& accepted : run.accepted) {
    if (std::find(names.begin(), names.end(), accepted.server) == names.end()) {
      names.push_back(accepted.server);
    }
  }
  return names;
}

// The allowlist `server` leaves the run with; none when every agent shares it. A server the
// Commons held already keeps every agent of its scope and gains those it was taken from; the
// scope of a new one is the agents it was taken from, unless that is every MCP agent.
std::optional<std::vector<std::string>> scope_of(const AdoptRun& run, const std::string& server) {
  std::vector<std::string> from;
  if (run.new_servers.count(server) == 0) {
    const auto settings = run.config.mcp.find(server);
    if (settings == run.config.mcp.end() || !settings->second.agents) {
      return std::nullopt;
    }
    from = *settings->second.agents;
  }
  for (const Accepted& accepted : run.accepted) {
    if (accepted.server == server &&
        std::find(from.begin(), from.end(), accepted.agent) == from.end()) {
      from.push_back(accepted.agent);
    }
  }
  if (run.new_servers.count(server) > 0 &&
      std::all_of(run.mcp_agents.begin(), run.mcp_agents.end(), [&](const std::string& agent) {
        return std::find(from.begin(), from.end(), agent) != from.end();
      })) {
    return std::nullopt;
  }
  return from;
}

// Forgets what the run took of `server`: a new one leaves the Commons again.
void drop_server(AdoptRun& run, const std::string& server) {
  if (run.new_servers.erase(server) > 0) {
    run.servers.erase(server);
  }
  std::erase_if(run.accepted, [&](const Accepted& accepted) { return accepted.server == server; });
}

// Records each server's scope and tweaks in one write of `kelvaro.toml`. A server whose
// settings cannot be recorded is not taken, and when the file cannot be written nothing is:
// a new server without its allowlist would reach every agent.
void record_settings(AdoptRun& run) {
  if (run.accepted.empty()) {
    return;
  }
  auto file = read_config_for_edit(run.ctx.config_dir);
  if (!file) {
    report_error(run.reporter, file.error());
    for (const std::string& server : servers_taken(run)) {
      drop_server(run, server);
    }
    return;
  }
  for (const std::string& server : servers_taken(run)) {
    const bool added = run.new_servers.count(server) > 0;
    run.scopes[server] = scope_of(run, server);
    ServerSettingsEdit edit{
        .server = server,
        .agents = run.scopes[server],
        .absent = added ? AbsentAgents::share_with_all : AbsentAgents::keep_list};
    for (const Accepted& accepted : run.accepted) {
      if (accepted.server == server && accepted.tweak) {
        edit.tweaks[accepted.agent] = *accepted.tweak;
      }
    }
    if (auto edited = edit_server_settings(*file, edit); !edited) {
      report_error(run.reporter, edited.error());
      drop_server(run, server);
    }
  }
  if (auto written = write_config_edit(run.ctx.config_dir, *file); !written) {
    report_error(run.reporter, written.error());
    for (const std::string& server : servers_taken(run)) {
      drop_server(run, server);
    }
  }
}

// The lines of every candidate the run kept, each server's scope once, after its last one.
void print_kept(AdoptRun& run) {
  std::set<std::string> warned;
  for (std::size_t i = 0; i < run.accepted.size(); ++i) {
    const Accepted& accepted = run.accepted[i];
    const std::string shown = visible_text(accepted.server);
    if (accepted.added) {
      print_line(run.reporter,
                 fmt::format("adopted {} from {}", shown, visible_text(accepted.agent)));
    } else {
      print_line(run.reporter, fmt::format("{} is already in the Commons", shown));
    }
    for (const std::string& note : accepted.notes) {
      print_line(run.reporter, fmt::format("  note: {}", visible_text(note)));
    }
    const bool last =
        std::none_of(run.accepted.begin() + static_cast<std::ptrdiff_t>(i) + 1, run.accepted.end(),
                     [&](const Accepted& later) { return later.server == accepted.server; });
    const auto scope = run.scopes.find(accepted.server);
    if (last && scope != run.scopes.end() && scope->second) {
      print_line(run.reporter,
                 fmt::format("  scoped to {} — remove the allowlist in kelvaro.toml to share it",
                             visible_text(fmt::format("{}", fmt::join(*scope->second, ", ")))));
    }
    // One server's copies from several agents are one server in the Commons: it is warned
    // about once, as its first copy reads.
    if (warned.insert(accepted.server).second) {
      warn_literal_credentials(accepted.server, accepted.standard, accepted.agent, run.reporter);
    }
  }
}

// What `mcp adopt` found before the lock: the agents and their MCP files as the configuration
// of start-up lists them, each file's servers and the candidates, which point into them.
struct Found {
  std::vector<Agent> agents;
  McpFiles files{};
  HeldServers held{};
  std::vector<AdoptCandidate> candidates{};
  bool all_read = true;
};

// The candidates of `spec`, or with `all` of every agent's MCP file, among the agents `startup`
// lists; the exit status instead after reporting that there is nothing to take.
Result<Found, int> find_candidates(const RunContext& ctx, const Config& startup, Reporter& reporter,
                                   const std::optional<std::string>& spec, bool all) {
  // The agents' files are only read, so they are read before the lock, once each: a run that
  // finds nothing to adopt ends without the lock and without reading the Commons file.
  Found found{.agents = list_agents(ctx.home, startup)};
  found.files = mcp_files(ctx, found.agents);
  report_errors(reporter, found.files.refused);
  if (all) {
    found.all_read = collect_all(found.held, found.agents, found.files, found.candidates, reporter);
  } else {
    auto named = parse_spec(*spec, found.agents, found.files, reporter);
    if (!named) {
      return unexpected(1);
    }
    if (named->file != nullptr) {
      (void)read_held(found.held, *named->file, reporter);
    }
    found.candidates.push_back(*named);
  }
  if (found.candidates.empty()) {
    print_line(reporter, "no servers found to adopt");
    return unexpected(found.all_read ? 0 : 1);
  }
  return found;
}

// Takes the lock and adopts what was `found` of the agents the configuration read under it
// lists. The exit status: 1 when an error was reported since `errors_before`.
int adopt_found(const RunContext& ctx, Reporter& reporter, Found found, bool all,
                std::uint64_t errors_before) {
  std::vector<AdoptCandidate>& candidates = found.candidates;
  // The Commons file is written back whole: it is read once no other run can change it, and
  // the agents are those of the configuration as the run waited for left it.
  auto lock = take_lock(ctx, reporter);
  if (!lock) {
    return 1;
  }
  const std::vector<Agent> listed = list_agents(ctx.home, lock->config);
  auto gone = [&](const AdoptCandidate& candidate) {
    return std::none_of(listed.begin(), listed.end(),
                        [&](const Agent& agent) { return agent.name == candidate.agent->name; });
  };
  if (!all && gone(candidates.front())) {
    (void)installed_agent(listed, candidates.front().agent->name, reporter);
    return 1;
  }
  std::erase_if(candidates, gone);
  if (candidates.empty()) {
    print_line(reporter, "no servers found to adopt");
    return found.all_read ? 0 : 1;
  }
  const fs::path commons_file = commons_mcp_file(ctx.commons);
  auto servers = load_commons_servers(commons_file);
  if (!servers) {
    report_error(reporter, servers.error());
    return 1;
  }
  AdoptRun run{.ctx = ctx, .config = lock->config, .reporter = reporter, .servers = *servers};
  run.held = std::move(found.held);
  for (const Agent& agent : listed) {
    if (has_mcp_file(agent)) {
      run.mcp_agents.push_back(agent.name);
    }
  }

  for (const AdoptCandidate& candidate : candidates) {
    if (auto accepted = adopt_one(run, candidate)) {
      run.accepted.push_back(std::move(*accepted));
    }
  }
  record_settings(run);
  if (!run.new_servers.empty()) {
    if (auto written = write_commons_servers(commons_file, *servers); !written) {
      report_error(reporter, written.error());
      std::erase_if(run.accepted, [&](const Accepted& accepted) {
        return run.new_servers.count(accepted.server) > 0;
      });
    }
  }
  print_kept(run);
  return reporter.errors != errors_before ? 1 : 0;
}

}  // namespace

void warn_literal_credentials(std::string_view name, const Json& server, std::string_view agent,
                              Reporter& reporter) {
  static constexpr std::string_view kWords[] = {"token",  "secret", "password",
                                                "passwd", "key",    "auth"};
  const AgentDescriptor* descriptor = builtin_agent(agent);
  std::vector<std::string> suspects;
  std::vector<std::string> own_forms;
  for (const char* section : {"env", "headers"}) {
    const auto members = server.find(section);
    if (members == server.end() || !members->is_object()) {
      continue;
    }
    for (const auto& member : members->items()) {
      const Json& value = member.value();
      // An empty value holds no secret: it is a place the user has yet to fill.
      if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
          value.get_ref<const std::string&>().find("${env:") != std::string::npos) {
        continue;
      }
      std::string lower = member.key();
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      if (std::none_of(std::begin(kWords), std::end(kWords), [&](std::string_view word) {
            return lower.find(word) != std::string::npos;
          })) {
        continue;
      }
      // The agent's own reference keeps the secret out of its file; only sharing it fails.
      const bool own_form =
          descriptor != nullptr &&
          uses_own_reference_form(descriptor->mcp.shape, value.get_ref<const std::string&>());
      (own_form ? own_forms : suspects).push_back(fmt::format("{}.{}", section, member.key()));
    }
  }
  std::sort(suspects.begin(), suspects.end());
  std::sort(own_forms.begin(), own_forms.end());
  if (!suspects.empty()) {
    report_warning(
        reporter,
        fmt::format("`{}`: {} {} like credentials and were copied into the Commons as "
                    "written — replace them with ${{env:VAR}} before committing it",
                    visible_text(name), visible_text(fmt::format("{}", fmt::join(suspects, ", "))),
                    suspects.size() == 1 ? "looks" : "look"));
  }
  if (!own_forms.empty()) {
    report_warning(
        reporter,
        fmt::format("`{}`: {} {} {}'s own reference form — other agents read it as "
                    "plain text; write it as ${{env:VAR}} to share it",
                    visible_text(name), visible_text(fmt::format("{}", fmt::join(own_forms, ", "))),
                    own_forms.size() == 1 ? "uses" : "use", visible_text(agent)));
  }
}

int mcp_adopt(const RunContext& ctx, const Config& startup, Reporter& reporter,
              const std::optional<std::string>& spec, bool all) {
  const std::uint64_t errors_before = reporter.errors;
  if (!check_usage(spec, all, reporter)) {
    return 1;
  }
  auto found = find_candidates(ctx, startup, reporter, spec, all);
  if (!found) {
    return found.error();
  }
  return adopt_found(ctx, reporter, std::move(*found), all, errors_before);
}

}  // namespace kelvaro
