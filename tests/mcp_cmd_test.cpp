/*
 * Covers two helpers of the mcp command: drop_server_settings, which removes a server's entries
 * from the TOML settings file, and warn_literal_credentials, which reports credential-like values
 * in env and headers that are written literally or in a reference form only one agent expands. The
 * first must leave the home exactly as it was when there is nothing to drop or the file is not
 * valid TOML; the second must count one warning per line it writes.
 */
#include "mcp_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

TEST(DropServerSettings, NothingToDropWritesNothing) {
  const std::vector<std::string> texts = {
      "[mcp.web]\r\nagents = []  # none\r\n",
      "mcp = { fs = { agents = [] } }\n",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TempHome home;
    if (!text.empty()) {
      home.write(home.config_file(), text);
    }
    // The listing of the whole home is compared after the call, so a file created or removed in
    // any case would show.
    const auto before = tree_listing(home.root());

    ASSERT_TRUE(drop_server_settings(home.config_dir(), "fs"));

    EXPECT_EQ(tree_listing(home.root()), before);
  }
}

TEST(DropServerSettings, InvalidFileIsLeftUntouched) {
  TempHome home;
  const std::string text = kBom + "[mcp.fs]\r\nagents = = 1\r\n";
  home.write(home.config_file(), text);

  auto dropped = drop_server_settings(home.config_dir(), "fs");

  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), home.config_file().string() +
                                 " is not valid TOML (invalid TOML (line 2, column 10)) — left "
                                 "untouched");
  EXPECT_EQ(home.read(home.config_file()), text);
}

TEST(WarnLiteralCredentials, NamesLiteralSecretsOnly) {
  struct Case {
    std::string agent;
    std::string server;
    std::string err;
  };
  const std::string copied =
      " like credentials and were copied into the Commons as written — replace them with "
      "${env:VAR} before committing it\n";
  const std::string shared =
      "'s own reference form — other agents read it as plain text; write it as ${env:VAR} to "
      "share it\n";
  // In the first case HOME is passed over for its name, SECRET_N for its numeric value and
  // GH_TOKEN for using the shared ${env:...} form; the second warns of nothing because env is a
  // list and token lies outside env and headers. Places are listed sorted, env before headers.
  const std::vector<Case> cases = {
      {"codex", R"({"headers": {"X-Auth": "abc"}, "env": {"Api_Key": "k", "PassWD": "p",
          "GH_TOKEN": "${env:GH_TOKEN}", "SECRET_N": 5, "HOME": "/h"}})",
       "warning: `s`: env.Api_Key, env.PassWD, headers.X-Auth look" + copied},
      {"codex", R"({"env": ["TOKEN=x"], "headers": {"Accept": "json"}, "token": "x"})", ""},
      // A place left empty to fill in later holds no secret.
      {"claude", R"({"env": {"API_KEY": "", "TOKEN": "t"}, "headers": {"Authorization": ""}})",
       "warning: `s`: env.TOKEN looks" + copied},
      // Each agent's own forms, beside a literal; one agent's form is text to another.
      {"claude",
       R"({"env": {"GH_TOKEN": "${GITHUB_TOKEN}", "API_KEY": "${KEY:-none}", "X_TOKEN": "lit",
          "BARE_TOKEN": "$GITHUB_TOKEN"}})",
       "warning: `s`: env.BARE_TOKEN, env.X_TOKEN look" + copied +
           "warning: `s`: env.API_KEY, env.GH_TOKEN use claude" + shared},
      {"gemini", R"({"env": {"TOKEN": "$GH", "OC_TOKEN": "{env:GH}"},
          "headers": {"Authorization": "Bearer ${KEY}"}})",
       "warning: `s`: env.OC_TOKEN looks" + copied +
           "warning: `s`: env.TOKEN, headers.Authorization use gemini" + shared},
      {"opencode", R"({"env": {"TOKEN": "{env:GH}", "KEY": "${GH}"}})",
       "warning: `s`: env.KEY looks" + copied + "warning: `s`: env.TOKEN uses opencode" + shared},
      // No name follows the dollar sign, or the brace never closes: literal text.
      {"gemini", R"({"env": {"A_KEY": "$5", "B_KEY": "${GH", "C_KEY": "${}"}})",
       "warning: `s`: env.A_KEY, env.B_KEY, env.C_KEY look" + copied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.server);
    std::ostringstream out;
    std::ostringstream err;
    Reporter reporter{.out = &out, .err = &err};

    warn_literal_credentials("s", nlohmann::ordered_json::parse(c.server), c.agent, reporter);

    EXPECT_EQ(err.str(), c.err);
    // One newline per expected warning line, so reporter.warnings must equal the number of lines
    // written.
    std::uint64_t lines = 0;
    for (char ch : c.err) {
      lines += ch == '\n' ? 1 : 0;
    }
    EXPECT_EQ(reporter.warnings, lines);
  }
}

}  // namespace
}  // namespace kelvaro
