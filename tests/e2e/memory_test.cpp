#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fsutil.hpp"
#include "paths.hpp"
#include "support.hpp"

// The sanitizers reserve terabytes of address space for their own books.
#if defined(__SANITIZE_ADDRESS__)
#define KELVARO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARO_TEST_SANITIZED 1
#endif
#endif

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32) && !defined(KELVARO_TEST_SANITIZED)
// A settings file of some 40 MB, as an agent used for years keeps one: a project entry per
// folder ever opened, laid out as the agent writes it.
std::string large_settings() {
  const std::string history(150, 'x');
  std::string text = "{\n  \"projects\": {";
  for (int i = 0; i < 200'000; ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += "    \"/p/" + std::to_string(i) + "\": {\n      \"h\": [\n        \"" + history +
            "\"\n      ]\n    }";
  }
  text += "\n  }\n}";
  return text;
}
#endif

// Under every limit too small for the file, the run fails as for any other error, the file
// stays as it was and no temporary file stays beside it; the first limit large enough lets it
// through. The limits step finely enough to meet the read, and the write of the new text.
TEST(E2eMemory, RunningOutIsAnErrorThatLeavesTheFileAsItWas) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no address-space limit a child process can be given";
#elif defined(KELVARO_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers need more address space than any limit that tests the program";
#else
  TempHome home;
  home.write(".agents/mcp.json", R"({"mcpServers": {"gh": {"command": "gh-mcp"}}})");
  home.make_dir(".claude");
  const std::string before = large_settings();
  const fs::path file = home.write(".claude.json", before);
  const std::string read_failure = "error: cannot read " + display(file) + ": not enough memory\n";
  const std::string write_failure =
      "error: cannot write " + display(file) + ": not enough memory\n";

  std::set<std::string> failures;
  RunResult result;
  for (std::uint64_t megabytes = 16; megabytes <= 256; megabytes += 2) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    result = run_kelvaro_as({"sync"}, home.env(),
                            ChildSetup{.user = std::nullopt, .address_space = megabytes << 20});
    if (result.status == 0) {
      break;
    }
    ASSERT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err == read_failure || result.err == write_failure ||
                result.err == "error: not enough memory\n")
        << result.err;
    failures.insert(result.err);
    EXPECT_EQ(home.read(".claude.json"), before);
    const auto names = list_folder_names(home.home());
    ASSERT_TRUE(names);
    for (const fs::path& name : *names) {
      EXPECT_EQ(path_text(name).find(".kelvaro-"), std::string::npos) << path_text(name);
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
  }

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(home.read(".claude.json").find("\"gh-mcp\""), std::string::npos);
  EXPECT_EQ(failures.count(read_failure), 1u);
  EXPECT_EQ(failures.count(write_failure), 1u);
#endif
}

}  // namespace
}  // namespace kelvaro
