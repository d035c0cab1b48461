/*
 * Implements the shared JSON helpers: turning a byte offset into a line and column, reaching an
 * ordered object's member vector directly, a copyable map of names to values, two ways to remove a
 * member, and the program's equality. `members_of` underlies both removals and the object walk in
 * `json_equal`, so callers must pass an object there. `JsonMap` leaves its map unallocated until
 * `operator[]` first inserts, so each reader checks the pointer before using it.
 */
#include "json.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"

namespace kelvaro {

TextPosition position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line_feeds = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  const std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  return TextPosition{.line = line_feeds + 1, .column = offset - line_start + 1};
}

JsonMembers& members_of(Json& object) {
  // The ordered object is a vector of pairs underneath, so the reference is converted to that base
  // type.
  return static_cast<JsonMembers&>(object.get_ref<Json::object_t&>());
}

const JsonMembers& members_of(const Json& object) {
  return static_cast<const JsonMembers&>(object.get_ref<const Json::object_t&>());
}

JsonMap::JsonMap() = default;

JsonMap::JsonMap(const JsonMap& other)
    : map_(other.map_ ? std::make_unique<std::map<std::string, Json>>(*other.map_) : nullptr) {}

JsonMap::JsonMap(JsonMap&& other) noexcept = default;

JsonMap& JsonMap::operator=(const JsonMap& other) {
  if (this != &other) {
    map_ = other.map_ ? std::make_unique<std::map<std::string, Json>>(*other.map_) : nullptr;
  }
  return *this;
}

JsonMap& JsonMap::operator=(JsonMap&& other) noexcept = default;

JsonMap::~JsonMap() = default;

bool JsonMap::empty() const {
  return size() == 0;
}

std::size_t JsonMap::size() const {
  return map_ ? map_->size() : 0;
}

Json& JsonMap::operator[](const std::string& name) {
  if (!map_) {
    map_ = std::make_unique<std::map<std::string, Json>>();
  }
  return (*map_)[name];
}

const Json& JsonMap::at(const std::string& name) const {
  const Json* value = find(name);
  KELVARO_CHECK(value != nullptr, "JsonMap::at names a member that is there");
  return *value;
}

const Json* JsonMap::find(const std::string& name) const {
  if (!map_) {
    return nullptr;
  }
  auto it = map_->find(name);
  return it != map_->end() ? &it->second : nullptr;
}

std::vector<std::string> JsonMap::names() const {
  std::vector<std::string> names;
  if (map_) {
    for (const auto& [name, value] : *map_) {
      names.push_back(name);
    }
  }
  return names;
}

bool JsonMap::operator==(const JsonMap& other) const {
  if (size() != other.size()) {
    return false;
  }
  // Equal nonzero sizes mean both maps are allocated, so dereferencing is reached only then.
  return size() == 0 || *map_ == *other.map_;
}

std::optional<Json> swap_remove_member(Json& object, std::string_view key) {
  JsonMembers& members = members_of(object);
  const std::size_t n = members.size();
  std::size_t at = 0;
  while (at < n && members[at].first != key) {
    ++at;
  }
  if (at == n) {
    return std::nullopt;
  }
  // The value is moved out before rebuilding; `at < n` here, so `n - 1` below cannot wrap.
  Json value = std::move(members[at].second);
  // The key is const inside the vector, so the members are moved into a new one.
  JsonMembers rebuilt;
  rebuilt.reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Example: members a,b,c,d with key b (at 1) rebuild as a,d,c.
    const std::size_t from = i == at ? n - 1 : i;
    rebuilt.emplace_back(members[from].first, std::move(members[from].second));
  }
  members = std::move(rebuilt);
  return value;
}

void erase_member(Json& object, std::string_view key) {
  JsonMembers& members = members_of(object);
  // Every member with the key is dropped; with no match the members are rebuilt unchanged.
  JsonMembers kept;
  kept.reserve(members.size());
  for (auto& member : members) {
    if (member.first != key) {
      kept.emplace_back(member.first, std::move(member.second));
    }
  }
  members = std::move(kept);
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) {
      return a == b;
    }
    // Example: signed -1 against unsigned 18446744073709551615 fails on `s >= 0`, where a bare
    // cast would call them equal.
    const Json& signed_one = a.is_number_unsigned() ? b : a;
    const Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto s = signed_one.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  // `type()` tells integer kinds from floats, so 1 and 1.0 differ here.
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_object()) {
    const auto& right_map = b.get_ref<const Json::object_t&>();
    const JsonMembers& left = members_of(a);
    const JsonMembers& right = members_of(b);
    if (left.size() != right.size()) {
      return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
      // Members usually come in the same order: try the same place before searching.
      const Json* other = nullptr;
      if (right[i].first == left[i].first) {
        other = &right[i].second;
      } else if (const auto found = right_map.find(left[i].first); found != right_map.end()) {
        other = &found->second;
      }
      if (other == nullptr || !json_equal(left[i].second, *other)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    // Arrays are compared element by element in order, recursing for nested values.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

}  // namespace kelvaro
