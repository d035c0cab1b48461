/*
 * Checks the JSON helpers against the JSON library. Reading one member of an object document, and
 * printing the document with one member set, must match parsing, editing and dumping the whole.
 * Texts the member code cannot mirror must be refused. Further tests pin pretty printing, equality
 * that ignores member order but not number kinds, and copying and moving JsonMap. Random documents
 * come from a seeded generator, so any failure repeats from run to run.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json_scan.hpp"

namespace kelvaro {
namespace {

// nested(3) is "[[[]]]"; a test below expects a member nested 200 arrays deep to be refused.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A random JSON value of every kind, nested at most `depth` deep, with keys drawn from few
// names so that some objects repeat one.
Json random_json(std::mt19937& rng, int depth) {
  // Objects and arrays are cases 6 to 8, reached only while depth is above zero; at zero only
  // scalars are drawn, which ends the recursion.
  switch (rng() % (depth > 0 ? 9 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // A 32-bit draw minus three billion spans -3000000000 to 1294967295, so values fall below
      // the 32-bit signed range.
      return static_cast<std::int64_t>(rng()) - 3000000000LL;
    case 3:
      // Sixty-fourths are exact in binary, so these values print and parse back unchanged.
      return static_cast<double>(rng() % 100000) / 64.0 - 100.0;
    case 4:
      // Every string carries a quote, a backslash, a line feed, a tab, a multibyte UTF-8 sequence
      // and a control byte.
      return std::to_string(rng() % 1000) + "\"\\\n\t\xC3\xA9\x01";
    case 5:
      return std::uint64_t{18446744073709551615ULL};
    case 6:
    case 7: {
      Json object = Json::object();
      const auto members = rng() % 6;
      for (unsigned i = 0; i < members; ++i) {
        // Keys come from 40 names, so a repeated draw overwrites a member instead of adding one.
        object["k" + std::to_string(rng() % 40)] = random_json(rng, depth - 1);
      }
      return object;
    }
    default: {
      Json array = Json::array();
      const auto elements = rng() % 5;
      for (unsigned i = 0; i < elements; ++i) {
        array.push_back(random_json(rng, depth - 1));
      }
      return array;
    }
  }
}

TEST(JsonMember, ReadingAndPrintingOneMemberMatchParsingTheWhole) {
  std::mt19937 rng(11);
  const Json value = {{"new", {1, "two", {{"x", nullptr}}}}};
  for (int round = 0; round < 300; ++round) {
    Json doc = Json::object();
    const auto members = rng() % 8;
    for (unsigned i = 0; i < members; ++i) {
      doc["k" + std::to_string(rng() % 10)] = random_json(rng, 4);
    }
    // Compact or pretty, the text is the same document.
    const std::string text = round % 2 == 0 ? doc.dump() : doc.dump(3);
    SCOPED_TRACE(text);
    // The document's keys and this one are drawn from the same ten names, so the key is sometimes
    // present and sometimes absent.
    const std::string key = "k" + std::to_string(rng() % 10);

    auto member = read_json_member(text, key);
    auto printed = print_json_with_member(text, key, value);

    ASSERT_TRUE(member);
    // Success of the outer result means the text was read; the inner optional then says whether
    // the key was found.
    ASSERT_EQ(member->has_value(), doc.contains(key));
    if (doc.contains(key)) {
      EXPECT_EQ((*member)->dump(), doc[key].dump());
    }
    Json edited = doc;
    edited[key] = value;
    ASSERT_TRUE(printed);
    // Whether the key was new or replaced, the printed text must equal dump_json of the edited
    // document byte for byte.
    EXPECT_EQ(*printed, *dump_json(edited));
  }
}

TEST(JsonMember, LeavesToTheFullParserWhatItCannotMirror) {
  const Json value = Json::object();
  // Each text must be refused: a top-level array or string, bytes before the brace, an unclosed
  // object, two documents, a repeated key at any depth, a number too large for a double, and a NUL
  // byte followed by more text.
  for (const std::string& text : std::vector<std::string>{
           "[]", "\"s\"", "\xEF\xBB\xBF{}", "{\"a\": 1", "{} {}", "{\"a\": {\"b\": 1, \"b\": 2}}",
           "{\"m\": 1, \"m\": 2}", "{\"x\": [1e400]}", std::string("{}\0{", 4)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(print_json_with_member(text, "m", value));
  }
  EXPECT_EQ(print_json_with_member("{}", "m", value), "{\n  \"m\": {}\n}");
  // Surrounding whitespace is dropped, the member keeps its place between a and z, and 2.0 stays a
  // floating-point number.
  EXPECT_EQ(
      print_json_with_member(" {\"a\":[],\"m\":{\"x\":[1,{}]},\"z\":{}} ", "m", Json{{"y", 2.0}}),
      "{\n  \"a\": [],\n  \"m\": {\n    \"y\": 2.0\n  },\n  \"z\": {}\n}");
  // Reading keeps the later of two values, as parsing the whole does.
  auto later = read_json_member(R"({"m": 1, "a": {"m": 3}, "m": [2]})", "m");
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->dump(), "[2]");
  // A member below the top level and a member nested 200 deep both give not_an_object_document
  // rather than an absent member.
  for (const std::string& text :
       {std::string("[{\"m\": 1}]"), nested(200).insert(0, "{\"m\":").append("}")}) {
    auto member = read_json_member(text, "m");
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error(), MemberReadError::not_an_object_document);
  }
}

TEST(PrintJson, PrettyWithTwoSpacesAndAFinalLineFeed) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json value;
    std::string expected;
  };
  Json ordered = Json::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = Json::array({true, nullptr});
  ordered["empty"] = Json::object();
  ordered["text"] = "caf\xC3\xA9 \"q\"\n";
  // ordered keeps its insertion order rather than alphabetical order, and a string with invalid
  // UTF-8 makes print_json write an empty object.
  const Case cases[] = {
      {Json::object(), "{}\n"},
      {Json::array(), "[]\n"},
      {Json{{"a", 1}}, "{\n  \"a\": 1\n}\n"},
      {ordered,
       "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"empty\": {},\n"
       "  \"text\": \"caf\xC3\xA9 \\\"q\\\"\\n\"\n}\n"},
      {Json{{"bad", "\xFF"}}, "{}\n"},  // cannot be rendered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream out;
    print_json(out, c.value);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(JsonEqual, IgnoresOrderButNotNumberKinds) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // 30 against 30.0 and 1 against 1.0 differ by number kind, while 0.0 equals -0.0.
  const std::vector<Case> cases = {
      {"30", "30.0", false},
      {"30", "30", true},
      {"-1", "18446744073709551615", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"0.0", "-0.0", true},
      {"{\"a\":1,\"b\":[1,{\"c\":2,\"d\":3}]}", "{\"b\":[1,{\"d\":3,\"c\":2}],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"{\"a\":1,\"b\":2}", "{\"a\":1,\"c\":2}", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1.0]", false},
      {"\"1\"", "1", false},
      {"null", "false", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const Json a = Json::parse(c.a);
    const Json b = Json::parse(c.b);

    EXPECT_EQ(json_equal(a, b), c.equal);
    EXPECT_EQ(json_equal(b, a), c.equal);
  }
  // A value built from a signed number against the same number parsed (unsigned).
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), Json::parse("5")));
}

TEST(JsonMap, CopiesAreDeepAndAMovedFromMapIsEmpty) {
  JsonMap map;
  map["codex"] = Json::parse(R"({"timeout": 5})");
  map["claude"] = Json::object();

  JsonMap copy = map;
  copy["codex"]["timeout"] = 6;
  JsonMap moved = std::move(copy);

  EXPECT_EQ(map.at("codex").dump(), R"({"timeout":5})");
  EXPECT_EQ(moved.at("codex").dump(), R"({"timeout":6})");
  EXPECT_FALSE(moved == map);
  // names() comes back sorted, with claude before codex, although codex was added first.
  EXPECT_EQ(map.names(), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(map.find("gemini"), nullptr);
  EXPECT_TRUE(copy.empty());  // a moved-from map is left empty, not broken
  EXPECT_TRUE(copy == JsonMap());
  EXPECT_FALSE(JsonMap() == map);
}

}  // namespace
}  // namespace kelvaro
