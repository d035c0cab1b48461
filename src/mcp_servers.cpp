/*
 * Reads and writes the Commons server file, a JSON document whose top-level `mcpServers` object
 * holds the servers, and handles `${env:NAME}` references inside server values.
 * parse_commons_servers checks the shape and returns the servers sorted by name.
 * load_commons_servers reads a missing file as no servers. write_commons_servers replaces only
 * `mcpServers`. expand_env_refs resolves references from `ctx.env`, while env_ref_names and
 * unset_env_ref scan the same syntax without resolving it. changed_env_ref and keep_env_refs
 * compare a raw server, its expansion and an agent's copy, so a changed reference can be named and
 * references can be put back into edited values.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "context.hpp"
#include "documents.hpp"
#include "fsutil.hpp"
#include "mcp.hpp"
#include "paths.hpp"
#include "report.hpp"

// The Commons server file and the environment references in servers.
namespace kelvaro {

namespace {

namespace fs = std::filesystem;

// A reference runs from this opening to the first '}' after it, so "${env:HOME}" names HOME.
constexpr std::string_view env_open = "${env:";

// Builds the result piece by piece, replacing each reference with its variable's value and keeping
// all other text. With HOME=/h, "a${env:HOME}/b" becomes "a/h/b". `name` is used only in the error
// message.
Result<std::string> expand_string(std::string_view name, std::string_view text,
                                  const RunContext& ctx) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find(env_open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    const std::size_t close = text.find('}', start + env_open.size());
    if (close == std::string_view::npos) {
      // No closing brace: the text is no reference and stays as written.
      out.append(text.substr(start));
      return out;
    }
    const std::string_view variable =
        text.substr(start + env_open.size(), close - start - env_open.size());
    const auto found = ctx.env.find(variable);
    // A variable that is set but empty fails just like one that is missing.
    if (found == ctx.env.end() || found->second.empty()) {
      return unexpected(fmt::format("mcp server `{}`: ${{env:{}}} is not set in the environment",
                                    name, variable));
    }
    out.append(found->second);
    // Scanning resumes in `text` after the brace, so a substituted value is never scanned again
    // for references.
    pos = close + 1;
  }
}

// The Commons file as a JSON document, nullopt when it is not there. Fails with "cannot read
// {}: {}" or "{} is not valid JSON: {}".
Result<std::optional<Json>> read_commons_document(const fs::path& path) {
  auto text = read_text_if_present(path);
  if (!text) {
    return unexpected(cannot_read(path, text.error()));
  }
  // A missing file is a success holding nullopt; each caller decides whether that is an error.
  if (!text->has_value()) {
    return std::optional<Json>();
  }
  const std::string_view body = **text;
  auto doc = parse_json(body);
  if (!doc) {
    return unexpected(
        fmt::format("{} is not valid JSON: {}", display(path), describe(doc.error(), body)));
  }
  return std::optional<Json>(std::move(*doc));
}

}  // namespace

// Fails on the first server that is not an object or whose `disabled` is not a boolean. On
// success, the map's members are in byte-wise name order.
Result<ServerMap> parse_commons_servers(const fs::path& path) {
  const std::string shown = display(path);
  auto doc = read_commons_document(path);
  if (!doc) {
    return unexpected(std::move(doc).error());
  }
  if (!doc->has_value()) {
    // Here a missing file is reported as a read failure with no_such_file_or_directory, whereas
    // load_commons_servers treats it as empty.
    return unexpected(
        cannot_read(path, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  Json& document = **doc;
  const auto servers = document.is_object() ? document.find("mcpServers") : document.end();
  if (!document.is_object() || servers == document.end() || !servers->is_object()) {
    return unexpected(fmt::format("{} must hold an `mcpServers` object at the top level", shown));
  }
  for (const auto& [name, server] : servers->items()) {
    if (!server.is_object()) {
      return unexpected(fmt::format("{}: server `{}` must be an object", shown, name));
    }
    if (const auto disabled = server.find("disabled");
        disabled != server.end() && !disabled->is_boolean()) {
      return unexpected(
          fmt::format("{}: server `{}`: `disabled` must be true or false", shown, name));
    }
  }
  // The servers are moved rather than copied out of the parsed document, which is discarded on
  // return.
  auto& members = members_of(*servers);
  std::vector<std::pair<std::string, Json>> sorted;
  sorted.reserve(members.size());
  for (auto& [name, server] : members) {
    sorted.emplace_back(name, std::move(server));
  }
  // The names are unique (the reader keeps the later of two), so the order is total.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The map is rebuilt from the sorted pairs, so servers read as "b", "a" come out as "a", "b".
  ServerMap map = Json::object();
  auto& out = members_of(map);
  for (auto& [name, server] : sorted) {
    out.emplace_back(std::move(name), std::move(server));
  }
  return map;
}

Result<ServerMap> load_commons_servers(const fs::path& path) {
  // A path that is absent, or is not a regular file, gives an empty map.
  if (!kelvaro::is_regular_file(path)) {
    return ServerMap(Json::object());
  }
  return parse_commons_servers(path);
}

Result<void> write_commons_servers(const fs::path& path, const ServerMap& servers) {
  // The file is the user's: what else it holds at the top ($schema, notes) stays, in its place.
  Json doc = Json::object();
  if (kelvaro::is_regular_file(path)) {
    auto old = read_commons_document(path);
    if (!old) {
      return unexpected(std::move(old).error());
    }
    // A file that is blank or whose top level is not an object is replaced by a fresh document. A
    // read or parse failure stops the write before anything is written.
    if (old->has_value() && (*old)->is_object()) {
      doc = std::move(**old);
    }
  }
  // A `servers` value that is not an object is written as an empty object.
  doc["mcpServers"] = servers.is_object() ? servers : Json::object();
  auto text = dump_json(doc);
  if (!text) {
    return unexpected(fmt::format("cannot serialise {}: {}", display(path), text.error()));
  }
  text->push_back('\n');
  // The Commons is the user's own material, not an agent's settings: a new file is made as the
  // user's umask says, as it always was.
  if (auto written = write_atomic(path, *text, shared_file_mode); !written) {
    return unexpected(cannot_write(path, written.error()));
  }
  return {};
}

// Works recursively. Strings are expanded, and arrays and objects are rebuilt element by element
// in their original order. Numbers, booleans and null come back unchanged. The first failure is
// returned as is.
Result<Json> expand_env_refs(std::string_view name, const Json& value, const RunContext& ctx) {
  if (value.is_string()) {
    auto expanded = expand_string(name, value.get_ref<const std::string&>(), ctx);
    if (!expanded) {
      return unexpected(std::move(expanded).error());
    }
    return Json(std::move(*expanded));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      auto expanded = expand_env_refs(name, element, ctx);
      if (!expanded) {
        return expanded;
      }
      out.push_back(std::move(*expanded));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    auto& members = members_of(out);
    for (const auto& [key, member] : value.items()) {
      auto expanded = expand_env_refs(name, member, ctx);
      if (!expanded) {
        return expanded;
      }
      members.emplace_back(key, std::move(*expanded));
    }
    return out;
  }
  return value;
}

namespace {

// Appends the names of the references in the strings of `value`, in the order expansion meets
// them; a "${env:" without its closing brace is no reference.
void collect_env_ref_names(const Json& value, std::vector<std::string>& names) {
  // Follows expand_string's scan without looking anything up, and stops at the first opening that
  // has no closing brace.
  if (value.is_string()) {
    const std::string_view text = value.get_ref<const std::string&>();
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = text.find(env_open, pos);
      if (start == std::string_view::npos) {
        return;
      }
      const std::size_t close = text.find('}', start + env_open.size());
      if (close == std::string_view::npos) {
        return;
      }
      names.emplace_back(text.substr(start + env_open.size(), close - start - env_open.size()));
      pos = close + 1;
    }
  }
  if (value.is_array() || value.is_object()) {
    for (const Json& element : value) {
      collect_env_ref_names(element, names);
    }
  }
}

}  // namespace

std::vector<std::string> env_ref_names(const Json& value) {
  std::vector<std::string> names;
  collect_env_ref_names(value, names);
  return names;
}

// Returns the first name, in scan order, that is missing or empty in `ctx.env`. For
// "${env:A}${env:B}" with only A set, the result is "B".
std::optional<std::string> unset_env_ref(const Json& value, const RunContext& ctx) {
  for (std::string& name : env_ref_names(value)) {
    const auto found = ctx.env.find(name);
    if (found == ctx.env.end() || found->second.empty()) {
      return std::move(name);
    }
  }
  return std::nullopt;
}

// Names a reference whose expansion differs from what the agent holds. A string gives its first
// reference. Objects recurse into members present in all three values, and arrays recurse only
// when all three have equal length. For raw {"k":"${env:T}"}, expanded {"k":"x"} and held
// {"k":"y"}, the result is "T".
std::optional<std::string> changed_env_ref(const Json& raw, const Json& expanded,
                                           const Json& held) {
  if (json_equal(held, expanded) || !has_env_refs(raw)) {
    return std::nullopt;
  }
  if (raw.is_string()) {
    std::vector<std::string> names = env_ref_names(raw);
    return names.empty() ? std::nullopt : std::optional<std::string>(std::move(names.front()));
  }
  // A member or element the agent does not hold at all is a different entry, not a new value.
  if (raw.is_object() && expanded.is_object() && held.is_object()) {
    for (const auto& [key, member] : raw.items()) {
      const auto resolved = expanded.find(key);
      const auto kept = held.find(key);
      if (resolved == expanded.end() || kept == held.end()) {
        continue;
      }
      if (auto name = changed_env_ref(member, *resolved, *kept)) {
        return name;
      }
    }
  } else if (raw.is_array() && expanded.is_array() && held.is_array() &&
             raw.size() == expanded.size() && raw.size() == held.size()) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (auto name = changed_env_ref(raw[i], expanded[i], held[i])) {
        return name;
      }
    }
  }
  return std::nullopt;
}

// Puts raw references back wherever `value` still equals their expansion. For value
// {"k":"x","n":1}, raw {"k":"${env:T}"} and expanded {"k":"x"}, the result is
// {"k":"${env:T}","n":1}. Members that are absent from `raw` are left as they are.
Json keep_env_refs(const Json& value, const Json& raw, const Json& expanded) {
  if (!has_env_refs(raw)) {
    return value;
  }
  if (json_equal(value, expanded)) {
    return raw;
  }
  Json kept = value;
  if (value.is_object() && raw.is_object() && expanded.is_object()) {
    for (auto member = kept.begin(); member != kept.end(); ++member) {
      const auto reference = raw.find(member.key());
      const auto resolved = expanded.find(member.key());
      if (reference != raw.end() && resolved != expanded.end()) {
        *member = keep_env_refs(*member, *reference, *resolved);
      }
    }
  } else if (value.is_array() && raw.is_array() && expanded.is_array() &&
             value.size() == raw.size() && raw.size() == expanded.size()) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      kept[i] = keep_env_refs(kept[i], raw[i], expanded[i]);
    }
  }
  return kept;
}

// Matches "${env:" anywhere in the serialised text, including in keys and in openings that have no
// closing brace, so it can be true while env_ref_names finds nothing.
bool has_env_refs(const Json& value) {
  // Replacing bad UTF-8 cannot hide the reference: its six characters are ASCII.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).find(env_open) !=
         std::string::npos;
}

}  // namespace kelvaro
