/*
 * Tests the document layer: reading JSON objects and documents from files with exact error
 * positions, stripping what JSON with comments adds, writing indented JSON, and the TOML file
 * frame that records and restores the byte order mark and CRLF. They also cover saving TOML only
 * when its printed text changed, turning byte offsets into line and column text, and converting
 * between TOML tables and JSON. DocumentsDir gives each test fixture its own temporary folder with
 * byte-exact write and read helpers. A seeded JsonGenerator drives a round trip from JSON through
 * printed and reparsed TOML back to JSON. It is compared against without_null_members and
 * convertible, which model what TOML can hold.
 */
#include "documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fsutil.hpp"
#include "json.hpp"
#include "support.hpp"
#include "toml.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// A private folder for one test, removed afterwards unless the test failed.
class DocumentsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random number in the name keeps tests from sharing a folder; create_directories also makes
    // any missing parent folders.
    dir_ = fs::temp_directory_path() / ("kelvaro-documents-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "test folder kept at " << dir_.string() << "\n";
      return;
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, std::string_view content) const {
    const fs::path path = dir_ / name;
    // Binary mode writes CR, NUL and other bytes unchanged. The temporary stream is closed at the
    // end of this statement, before the caller reads the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte, with no line-end translation.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

using ReadJsonObject = DocumentsDir;
using WriteJson = DocumentsDir;
using ReadJsonDocument = DocumentsDir;
using TomlFrame = DocumentsDir;

// The refusal of a file that is not JSON; with `cause` ("a comment at", "a trailing comma
// before"), the one that names it.
std::string invalid_json(const fs::path& path, int line, int column, std::string_view cause = {}) {
  if (!cause.empty()) {
    return path.string() + " is not valid JSON (" + std::string(cause) + " line " +
           std::to_string(line) + ", column " + std::to_string(column) +
           "; kelvaro edits strict JSON only) — left untouched";
  }
  return path.string() + " is not valid JSON (line " + std::to_string(line) + ", column " +
         std::to_string(column) + ") — left untouched";
}

std::string nested(std::size_t depth) {
  // For example nested(3) is "[[[]]]", three levels of arrays.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(ReadJsonObject, MissingAndBlankFilesAreEmptyObjects) {
  // Files of only whitespace, including Unicode spaces written as UTF-8, read as an empty object.
  const std::vector<std::string> blanks = {
      "",
      "   \n\n  ",
      "\t\r\n\v\f ",
      "\xC2\xA0",               // U+00A0
      "\xE3\x80\x80\n",         // U+3000
      "\xC2\x85 \xE2\x80\xA8",  // U+0085, U+2028
  };
  for (const auto& text : blanks) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto doc = read_json_object(write("blank.json", text));

    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->dump(), "{}");
  }

  const fs::path file = write("file", "x");
  // A path below a regular file cannot exist, so it counts as missing rather than as a read error.
  for (const fs::path& path : {dir_ / "absent.json", file / "below-a-file.json"}) {
    SCOPED_TRACE(path.string());
    auto missing = read_json_object(path);

    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->dump(), "{}");
  }
}

TEST_F(ReadJsonObject, ReportsWhereTheTextGoesWrong) {
  struct Case {
    std::string text;
    int line;
    int column;
    std::string_view cause = {};
  };
  const std::string_view comment = "a comment at";
  const std::string_view comma = "a trailing comma before";
  // Positions are 1-based and count bytes, with CRLF as one line break. A non-object top level or
  // a BOM fails at the first non-blank byte. A trailing comma is reported at the closing bracket
  // after it, and a comment at its first slash. An overflowing number fails at its last digit, and
  // a lone surrogate escape at the closing quote. A NUL byte fails where it stands, so text after
  // it is not ignored. A no-break space is blank in an otherwise empty file but not before `{}`.
  const std::vector<Case> cases = {
      {"[1,2]", 1, 1},
      {"\n  [1]", 2, 3},
      {"\"text\"", 1, 1},
      {"  42", 1, 3},
      {"\xEF\xBB\xBF{}", 1, 1},
      {"\xEF\xBB\xBF  {\"a\": 1}", 1, 1},
      {"{\"a\":1,}", 1, 8, comma},
      {"{} x", 1, 4},
      {"{\"a\":1e400}", 1, 10},
      {"{\n  \"a\": tru\n}", 2, 11},
      {"{\r\n\"a\" 1}", 2, 5},
      {"{\"a\":", 1, 6},
      {"{\"a\": \"\\ud800\"}", 1, 14},
      {"{\"a\": 1 // note\n}", 1, 9, comment},
      // What the agents' own readers accept, wherever it stands.
      {"// settings\n{}", 1, 1, comment},
      {"{\n  /* off */ \"a\": 1\n}", 2, 3, comment},
      {"{\"a\": [1, 2,\r\n\t]}", 2, 2, comma},
      {"{\"a\": {\"b\": 1,\n\n  },\n}", 3, 3, comma},
      {"{\"a\": \"// x\" 1}", 1, 14},
      // Neither: a slash that opens no comment, a close after something else, a lone comma.
      {"{\"a\": 1/2}", 1, 8},
      {"{\"a\": /}", 1, 7},
      {"{\"a\": [1 2]}", 1, 10},
      {"{\"a\": \",\"}}", 1, 11},
      {"{,}", 1, 2},
      {"\xC2\xA0{}", 1, 1},
      {std::string("{\"model\":\"x\"}\0{\"permissions\":{}}\n", 33), 1, 14},
      {std::string("{\n\"a\": \"x\0y\"}", 13), 2, 8},
      {std::string("{\"a\":\0}", 7), 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const fs::path path = write("bad.json", c.text);

    auto doc = read_json_object(path);

    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), invalid_json(path, c.line, c.column, c.cause));
  }
}

// What JSON with comments adds goes, and nothing else: strings keep what looks like a comment or
// a comma, and every byte left keeps its place.
TEST(WithoutJsoncExtras, BlanksCommentsAndTrailingCommasOnly) {
  // Comments and trailing commas become spaces, while newlines, including CRLF inside a comment,
  // stay, so every byte keeps its offset. An unclosed comment is blanked to the end. A comma with
  // no closing bracket after it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\": 1,        \n\"b\": 2}"},
      {"{/* a\nb */\"a\": 1}", "{    \n    \"a\": 1}"},
      {"[1, 2,\r\n]", "[1, 2 \r\n]"},
      {"{\"a\": [1,], \"b\": {\"c\": 1 ,/* x */}}", "{\"a\": [1 ], \"b\": {\"c\": 1         }}"},
      {"{\"a\": \"// no, /* no */\", \"b\": \"x,\"}",
       "{\"a\": \"// no, /* no */\", \"b\": \"x,\"}"},
      {"{\"a\": \"\\\",\"}", "{\"a\": \"\\\",\"}"},
      {"{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2}"},
      {"[1, /* open", "[1,        "},
      {"{} // end", "{}       "},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);

    EXPECT_EQ(without_jsonc_extras(text), expected);
  }
}

TEST_F(ReadJsonObject, RefusesNestingPastTheLimit) {
  const fs::path deepest = write("ok.json", "{\"a\":" + nested(127) + "}");
  const fs::path too_deep = write("deep.json", "{\"a\":\n [\"[\", " + nested(200) + "]}");

  auto ok = read_json_object(deepest);
  auto bad = read_json_object(too_deep);

  ASSERT_TRUE(ok) << ok.error();
  ASSERT_FALSE(bad);
  // The object and the first array are levels 1 and 2; the string's bracket does not count.
  EXPECT_EQ(bad.error(), invalid_json(too_deep, 2, 8 + 126));
}

TEST_F(ReadJsonObject, RefusesTextThatIsNotUtf8) {
  // 0xE9 alone is not UTF-8. This is reported as a read failure with illegal_byte_sequence, not as
  // a JSON position. A folder fails with folder_open_error's message.
  const fs::path path = write("latin1.json", "{\"caf\xE9\": 1}");
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);

  auto latin1 = read_json_object(path);
  auto dir = read_json_object(folder);

  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "cannot read " + path.string() + ": " +
                                std::make_error_code(std::errc::illegal_byte_sequence).message());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "cannot read " + folder.string() + ": " + folder_open_error().message());
}

TEST_F(ReadJsonObject, KeepsKeyOrderAndTheLaterDuplicate) {
  std::string many = "{";
  // Forty keys in descending order, then k7 and k33 again, so repeated keys occur both early and
  // late in a large object.
  for (int i = 40; i > 0; --i) {
    many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  }
  many += "\"k7\": \"again\", \"k33\": {\"x\": [1, 2]}}";
  const std::vector<std::string> texts = {"{\"x\":1,\"y\":2,\"x\":3}", many,
                                          "{\"o\": {\"b\": 1, \"a\": 2, \"b\": [3]}}"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);

    auto doc = read_json_object(write("dup.json", text));

    ASSERT_TRUE(doc) << doc.error();
    // The stock parser is slow on big objects but defines the expected result.
    EXPECT_EQ(doc->dump(), Json::parse(text).dump());
  }
}

TEST(ParseJsonObject, MatchesTheStockParserOnGeneratedDocuments) {
  // A fixed seed makes every run build the same 200 documents.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text = "{";
    // 0 to 59 members, so the empty object is among the cases.
    const int members = static_cast<int>(rng() % 60);
    for (int i = 0; i < members; ++i) {
      // Few distinct keys, so that duplicates are common on both sides of the index.
      text += (i ? "," : "") + std::string("\"k") + std::to_string(rng() % 30) + "\":";
      switch (rng() % 4) {
        case 0:
          // rng() gives up to 2^32-1, so values run from -2000000000 to about 2294967295, both
          // signs.
          text += std::to_string(static_cast<std::int64_t>(rng()) - 2000000000);
          break;
        case 1:
          text += "{\"a\":1,\"a\":[true,null]}";
          break;
        case 2:
          text += "\"s\\u00e9\\n\"";
          break;
        default:
          // The largest unsigned 64-bit value, past the signed range.
          text += "18446744073709551615";
      }
    }
    text += "}";
    SCOPED_TRACE(text);

    auto doc = parse_json_object(text, "gen");

    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->dump(), Json::parse(text).dump());
  }
}

TEST_F(WriteJson, PrintsTwoSpaceIndentWithoutFinalLineEnd) {
  struct Case {
    Json value;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {Json::object(), "{}"},
      {Json{{"name", "value"}}, "{\n  \"name\": \"value\"\n}"},
      {Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2.5, nullptr}}},
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    2.5,\n    null\n  ]\n}"},
      {Json{{"s", std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f/\xC3\xA9\xE2\x80\x94", 21)}},
       "{\n  \"s\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f/\xC3\xA9\xE2\x80\x94\"\n}"},
      {Json{{"z", 1}, {"a", 1.0}}, "{\n  \"z\": 1,\n  \"a\": 1.0\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path path = dir_ / "out.json";

    auto written = write_json(path, c.value);

    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read(path), c.bytes);
  }
}

TEST_F(WriteJson, WritesNothingWhenAStringIsNotUtf8) {
  const fs::path path = dir_ / "out.json";
  const Json value = {{"bad", "\xFF"}};

  auto written = write_json(path, value);
  // dump_json is checked too: it must fail without writing anything.
  auto text = dump_json(value);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::illegal_byte_sequence);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_FALSE(text);
  // 316 is the nlohmann type_error number for an invalid UTF-8 byte during dump.
  EXPECT_NE(text.error().find("316"), std::string::npos) << text.error();
}

TEST_F(WriteJson, ReportsWhatWasWrittenAndFailsWithTheWritersMessages) {
  KELVARO_REQUIRE_LINKS();
  const fs::path target = write("target.json", "old");
  const fs::path link = dir_ / "link.json";
  // The program's own call: the file system library makes no links on Windows.
  ASSERT_TRUE(create_link(target.filename(), link, false));
  fs::create_directories(dir_ / "folder.json");

  auto through_link = write_json_file(link, Json{{"a", 1}});
  auto unprintable = write_json_file(dir_ / "bad.json", Json{{"bad", "\xFF"}});
  auto onto_folder = write_json_file(dir_ / "folder.json", Json::object());

  ASSERT_TRUE(through_link) << through_link.error();
  // Writing through a link changes the target, reports its canonical path, keeps the link a link,
  // and gives no mode.
  EXPECT_EQ(through_link->path, fs::canonical(target));
  EXPECT_FALSE(through_link->mode);
  EXPECT_EQ(read(target), "{\n  \"a\": 1\n}");
  EXPECT_TRUE(fs::is_symlink(link));
  ASSERT_FALSE(unprintable);
  EXPECT_TRUE(
      unprintable.error().starts_with("cannot serialise " + (dir_ / "bad.json").string() + ": "))
      << unprintable.error();
  // A value that cannot be serialised must leave no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "bad.json"));
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(
      onto_folder.error().starts_with("cannot write " + (dir_ / "folder.json").string() + ": "))
      << onto_folder.error();
}

TEST_F(ReadJsonDocument, TakesAnyTopLevelButNoByteOrderMark) {
  auto array = read_json_document(write("array.json", " [1, {\"b\": 2, \"a\": null}] "));
  auto null = read_json_document(write("null.json", "null"));
  auto missing = read_json_document(dir_ / "missing.json");
  auto blank = read_json_document(write("blank.json", " \n"));
  const fs::path bom = write("bom.json", "\xEF\xBB\xBF[]");
  auto with_bom = read_json_document(bom);
  const fs::path broken = write("broken.json", "[1,\n 2");
  auto truncated = read_json_document(broken);
  // The parser alone would stop at a NUL byte and call what came before the whole document.
  // Not "nul.json": Windows takes NUL with any extension for the null device.
  const fs::path nul = write("with-nul.json", std::string("{\"a\": 1}\0{\"b\": 2}", 17));
  auto after_nul = read_json_document(nul);

  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->dump(), R"([1,{"b":2,"a":null}])");
  ASSERT_TRUE(null) << null.error();
  EXPECT_TRUE(null->is_null());
  ASSERT_TRUE(missing && blank);
  EXPECT_EQ(*missing, Json::object());
  EXPECT_EQ(*blank, Json::object());
  ASSERT_FALSE(with_bom);
  EXPECT_EQ(with_bom.error(), invalid_json(bom, 1, 1));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), invalid_json(broken, 2, 3));
  ASSERT_FALSE(after_nul);
  // `{"a": 1}` is 8 bytes, so the NUL at column 9 is where it fails.
  EXPECT_EQ(after_nul.error(), invalid_json(nul, 1, 9));
}

TEST_F(TomlFrame, RestoresByteOrderMarkAndCrLfAroundAnEdit) {
  // In the default use the frame records the BOM and CRLF, and an unedited document prints back to
  // exactly the text read.
  auto file = parse_toml_file("\xEF\xBB\xBF# note\r\n[a]\r\nx = 1\r\n");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->bom);
  EXPECT_TRUE(file->crlf);
  EXPECT_EQ(print_toml_file(*file), file->text);

  // The new table is printed with CRLF and the BOM is put back in front.
  toml::set_value(toml::insert_table(file->doc.root, "b", false), "y", toml::string_value("z"));

  EXPECT_EQ(print_toml_file(*file),
            "\xEF\xBB\xBF# note\r\n[a]\r\nx = 1\r\n\r\n[b]\r\ny = \"z\"\r\n");
}

TEST_F(TomlFrame, BlankAndMissingFilesAreEmptyDocumentsAndErrorsCountOnTheBody) {
  auto blank = parse_toml_file("\xEF\xBB\xBF \n\t\n");
  // A missing file, even below a missing folder, is an empty document with empty text.
  auto missing = read_toml_file(dir_ / "none" / "missing.toml");
  auto bad_bom = parse_toml_file("\xEF\xBB\xBFx = \n");
  auto bad_third = parse_toml_file("a = 1\nb = 2\nc =!\n");
  auto not_utf8 = read_toml_file(write("bad.toml", "a = \"\xFF\"\n"));

  ASSERT_TRUE(blank && missing);
  EXPECT_EQ(blank->doc, toml::Document{});
  EXPECT_EQ(missing->doc, toml::Document{});
  EXPECT_EQ(missing->text, "");
  ASSERT_FALSE(bad_bom);
  EXPECT_EQ(bad_bom.error().invalid, "invalid TOML (line 1, column 5)");
  ASSERT_FALSE(bad_third);
  EXPECT_EQ(bad_third.error().invalid, "invalid TOML (line 3, column 4)");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().read, std::errc::illegal_byte_sequence);
}

TEST_F(TomlFrame, FilesTakenAsWrittenCountTheMarkAndRefuseWhatTomlRefuses) {
  // TomlFileUse::read counts the BOM's three bytes, giving column 8, and refuses a no-break space
  // line as TOML does. A missing file is an error here, not an empty document.
  auto bad_bom = parse_toml_file("\xEF\xBB\xBFx = \n", TomlFileUse::read);
  auto no_break_space = parse_toml_file("\xC2\xA0\n", TomlFileUse::read);
  auto blank = parse_toml_file("\xEF\xBB\xBF \n\t\n", TomlFileUse::read);
  auto missing = read_toml_file(dir_ / "missing.toml", TomlFileUse::read);

  ASSERT_FALSE(bad_bom);
  EXPECT_EQ(bad_bom.error().invalid, "invalid TOML (line 1, column 8)");
  ASSERT_FALSE(no_break_space);
  EXPECT_EQ(no_break_space.error().invalid, "invalid TOML (line 1, column 1)");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->bom);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().read, std::errc::no_such_file_or_directory);
}

TEST_F(TomlFrame, WritesOnlyWhenThePrintedTextChanged) {
  const fs::path path = write("config.toml", "# keep\r\n[t]\r\nv = 1\r\n");
  auto file = read_toml_file(path);
  ASSERT_TRUE(file);
  // The file is removed so the result shows that saving compares against the text that was read,
  // not against the disk.
  fs::remove(path);

  auto unchanged = save_toml_file(path, *file);
  toml::set_value(file->doc.root, "w", toml::integer_value(2));
  // A new root key prints before the first comment and table, and CRLF is kept.
  auto changed = save_toml_file(path, *file);

  ASSERT_TRUE(unchanged && changed);
  // false means nothing was written because the printed text equals the text read.
  EXPECT_FALSE(*unchanged);
  ASSERT_TRUE(*changed);
  EXPECT_EQ((*changed)->path, path);
  EXPECT_EQ(read(path), "w = 2\r\n# keep\r\n[t]\r\nv = 1\r\n");
}

TEST(PositionText, CountsBytesFromTheOffset) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::string expected;
  };
  // An offset past the end is clamped to the end ("abc", 99 gives column 4). A newline belongs to
  // the line it ends. A line starts after '\n', so CRLF counts once, and BOM bytes count as
  // columns.
  const std::vector<Case> cases = {
      {"", 0, "invalid TOML (line 1, column 1)"},
      {"abc", 99, "invalid TOML (line 1, column 4)"},
      {"a\r\nb\r\nc = = 3", 6, "invalid TOML (line 3, column 1)"},
      {"a\nb\nc = = 3", 8, "invalid TOML (line 3, column 5)"},
      {"a\n", 1, "invalid TOML (line 1, column 2)"},
      {"a\n", 2, "invalid TOML (line 2, column 1)"},
      {"\xEF\xBB\xBF=", 3, "invalid TOML (line 1, column 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));

    EXPECT_EQ(toml_position_text(c.text, c.offset), c.expected);
  }
}

// The JSON form of the root table of a TOML text, which must parse.
Json toml_text_to_json(std::string_view text) {
  auto doc = toml::parse(text);
  // A parse failure fails the test and yields a null Json.
  EXPECT_TRUE(doc) << text;
  return doc ? toml_table_to_json(doc->root) : Json();
}

TEST(TomlToJson, ConvertsEveryKindOfItem) {
  struct Case {
    std::string toml;
    std::string json;
  };
  // nan and inf become null. Datetimes are normalised: z becomes Z, a space becomes T, fractions
  // are trimmed to at least one digit, and -00:00 becomes +00:00. Dotted keys merge into nested
  // objects, empty and array-of-tables headers keep their place in order.
  const std::vector<Case> cases = {
      {"a = \"x\"\nb = -7\nc = true\nd = 2.5\ne = 1.0",
       R"({"a":"x","b":-7,"c":true,"d":2.5,"e":1.0})"},
      {"n = nan\np = +inf\nm = -inf\nk = -nan", R"({"n":null,"p":null,"m":null,"k":null})"},
      {"t = 1979-05-27 07:32:00z", R"({"t":"1979-05-27T07:32:00Z"})"},
      {"t = 1979-05-27T00:32:00.600-07:00", R"({"t":"1979-05-27T00:32:00.6-07:00"})"},
      {"t = 1979-05-27T00:32:00.000-00:00", R"({"t":"1979-05-27T00:32:00.0+00:00"})"},
      {"d = 1979-05-27\nl = 07:32:00\nx = 1979-05-27T07:32:00",
       R"({"d":"1979-05-27","l":"07:32:00","x":"1979-05-27T07:32:00"})"},
      {"a = [1, [\"x\", {y = 2}], []]", R"({"a":[1,["x",{"y":2}],[]]})"},
      {"i = { b.c = 1, a = 2, b.d = [3] }", R"({"i":{"b":{"c":1,"d":[3]},"a":2}})"},
      {"z = 1\nx.y.w = 2\n[t]\nk = 1\n[t.u]\n[[h]]\nc = 1\n[[h]]\n[s.deep]\nq = 0",
       R"({"z":1,"x":{"y":{"w":2}},"t":{"k":1,"u":{}},"h":[{"c":1},{}],"s":{"deep":{"q":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);

    const Json converted = toml_text_to_json(c.toml);

    EXPECT_EQ(converted.dump(), Json::parse(c.json).dump());
  }
}

TEST(JsonToToml, RefusesValuesTomlCannotHoldNamingTheInnermostKey) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The error names the key closest to the bad value: a null or object inside an array, or an
  // unsigned value above the signed range.
  const std::vector<Case> cases = {
      {R"({"args":["x",{"a":1}]})", "`args` has a value TOML cannot hold"},
      {R"({"ok":1,"big":18446744073709551615})", "`big` has a value TOML cannot hold"},
      {R"({"t":{"v":[null]}})", "`v` has a value TOML cannot hold"},
      {R"({"t":{"u":{"w":[[1],[2,[null]]]}}})", "`w` has a value TOML cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);

    auto table = json_object_to_toml(Json::parse(c.json));

    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), c.error);
  }
  // null and an object are not values on their own; the largest signed integer is accepted.
  EXPECT_FALSE(json_to_toml_value(Json(nullptr)));
  EXPECT_FALSE(json_to_toml_value(Json::object()));
  ASSERT_TRUE(json_to_toml_value(Json::parse("9223372036854775807")));
  EXPECT_EQ(json_to_toml_value(Json::parse("9223372036854775807"))->integer,
            std::numeric_limits<std::int64_t>::max());
}

TEST(JsonToToml, BuildsTablesWithHeadersForObjects) {
  struct Case {
    std::string json;
    std::string toml;
  };
  const std::vector<Case> cases = {
      {R"({"command":"npx","args":["-y","srv"],"env":{"T":"x"},"gone":null})",
       "[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n\n[mcp_servers.s.env]\n"
       "T = \"x\"\n"},
      {R"({"env":{}})", "[mcp_servers.s]\n\n[mcp_servers.s.env]\n"},
      {R"({"gone":null,"n":5})", "[mcp_servers.s]\nn = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    toml::Document doc;
    toml::Table& servers = toml::insert_table(doc.root, "mcp_servers", true);

    auto table = json_object_to_toml(Json::parse(c.json));
    ASSERT_TRUE(table) << table.error();
    toml::replace_table(servers, "s", std::move(*table));

    EXPECT_EQ(toml::print(doc), c.toml);
  }
}

// Random JSON from a seeded generator: scalars of every kind, nested arrays and objects,
// awkward keys and strings, and now and then a value TOML cannot hold.
class JsonGenerator {
 public:
  explicit JsonGenerator(unsigned seed) : rng_(seed) {}

  // Members are added by text key, so a repeated key overwrites the earlier one and an empty key
  // can occur. Objects nest at most three levels below the one asked for.
  Json object(int depth) {
    Json result = Json::object();
    const int members = pick(5);
    for (int i = 0; i < members; ++i) {
      result[text()] = depth < 3 && pick(4) == 0 ? object(depth + 1) : value(depth);
    }
    return result;
  }

 private:
  Json value(int depth) {
    switch (pick(10)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2: {
        const std::int64_t edges[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
        // Half the time an edge value; otherwise a 32-bit random shifted down by 99.
        return pick(2) ? Json(edges[pick(4)]) : Json(static_cast<std::int64_t>(rng_()) - 99);
      }
      case 3:
        // One time in 20 it is the largest unsigned value, which TOML cannot hold; otherwise it
        // fits in 32 bits.
        return pick(20) == 0 ? Json(std::numeric_limits<std::uint64_t>::max())
                             : Json(static_cast<std::uint64_t>(rng_()));
      case 4: {
        const double edges[] = {
            0.0, -0.0, 1.0, 0.1, 1e20, 1.2345678901234568e21, 1e-7, 5e-324, 1.7976931348623157e308,
            -2.5};
        return pick(2) ? Json(edges[pick(10)])
                       : Json(std::ldexp(static_cast<double>(rng_()), pick(120) - 60));
      }
      case 5:
      case 6:
        return text();
      default: {
        Json array = Json::array();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (depth < 3 && pick(3) == 0) {
            array.push_back(value(depth + 1));
          } else if (pick(25) == 0) {
            array.push_back(object(3));  // TOML arrays here hold no tables
          } else {
            array.push_back(pick(2) ? Json(text()) : Json(pick(1000)));
          }
        }
        return array;
      }
    }
  }

  std::string text() {
    // Pieces chosen to trouble TOML quoting: quotes, backslash, control bytes, NUL, line breaks,
    // Unicode separators, four-byte UTF-8 and characters used in TOML syntax.
    static const std::vector<std::string> pieces = {"a",
                                                    "key",
                                                    " ",
                                                    ".",
                                                    "\"",
                                                    "\"\"\"",
                                                    "'",
                                                    "\\",
                                                    "\t",
                                                    "\r",
                                                    "\r\n",
                                                    "\n",
                                                    std::string(1, '\0'),
                                                    "\x1f",
                                                    "\x7f",
                                                    "=",
                                                    "#",
                                                    "[",
                                                    "\xC3\xA9",
                                                    "\xE2\x80\xA8",
                                                    "\xF0\x9F\x98\x80",
                                                    "-",
                                                    "_",
                                                    "1"};
    std::string result;
    // 0 to 4 pieces, so empty strings and empty keys occur.
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      result += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    }
    return result;
  }

  // Modulo gives 0 to n-1; the small bias does not matter for these tests.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::mt19937 rng_;
};

// `value` as it should come back from TOML: null members dropped.
Json without_null_members(const Json& value) {
  // Nulls inside arrays are kept; convertible refuses such values before this comparison matters.
  if (value.is_array()) {
    Json array = Json::array();
    for (const auto& element : value) {
      array.push_back(without_null_members(element));
    }
    return array;
  }
  if (!value.is_object()) {
    return value;
  }
  Json object = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (!member.is_null()) {
      object[key] = without_null_members(member);
    }
  }
  return object;
}

// True when TOML can hold `value` as a member value: no null or object inside an array, no
// unsigned integer above the signed range.
bool convertible(const Json& value, bool in_array) {
  // A null member needs nothing, because looping over null visits no members, so it is convertible
  // and simply dropped. Inside an array a null or object is refused.
  if (value.is_null() || value.is_object()) {
    if (in_array) {
      return false;
    }
    for (const auto& member : value) {
      if (!convertible(member, false)) {
        return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!convertible(element, true)) {
        return false;
      }
    }
    return true;
  }
  // Booleans, strings, floats and signed integers always pass; only unsigned values above the
  // int64 maximum fail.
  return !value.is_number_unsigned() ||
         value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
}

TEST(JsonToToml, RandomValuesSurvivePrintingAndParsing) {
  int converted = 0;
  // 400 seeds, each a separate generator, so a failing seed can be replayed alone.
  for (unsigned seed = 1; seed <= 400; ++seed) {
    const Json original = JsonGenerator(seed).object(0);
    SCOPED_TRACE(original.dump(-1, ' ', true));

    auto table = json_object_to_toml(original);

    if (!convertible(original, false)) {
      // Any value the model says TOML cannot hold must be refused, not partly converted.
      EXPECT_FALSE(table);
      continue;
    }
    ASSERT_TRUE(table) << table.error();
    const std::string text = toml::print(toml::Document{.root = std::move(*table)});
    auto reparsed = toml::parse(text);
    ASSERT_TRUE(reparsed) << text << "\n" << reparsed.error().message;
    // The reparsed table must equal the original with null members dropped, compared by
    // json_equal.
    EXPECT_TRUE(json_equal(toml_table_to_json(reparsed->root), without_null_members(original)))
        << text;
    ++converted;
  }
  // Requiring over 200 conversions keeps the round trip from passing with almost every case
  // refused.
  EXPECT_GT(converted, 200);
}

}  // namespace
}  // namespace kelvaro
