/*
 * Runs the command-line program end to end with chosen arguments and environments, then checks its
 * exact output text, error text and exit status. Each test gets a RunResult from run_kelvaro,
 * sometimes inside a TempHome whose env() supplies the home variables. It then compares the result
 * field by field or as a whole. The cases cover version and help output, usage errors, and how the
 * home directory is picked from the environment. They also cover UTF-8 checks on arguments and
 * variables, and the escaping of control characters in names shown on the terminal.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "context.hpp"
#include "paths.hpp"
#include "support.hpp"
#include "utf8.hpp"

namespace kelvaro {
namespace {

// The exact error every case in HomeErrors expects when no home can be found; it ends in a newline
// because the whole err stream is compared.
const std::string kHomeErrorLine =
    "error: cannot determine home directory: set HOME (USERPROFILE on Windows) or "
    "KELVARO_TARGET_ROOT\n";

// Returns the text up to the first newline. When there is none, find yields npos and substr keeps
// the whole text, so "a\nb" gives "a" and "ab" gives "ab".
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST(E2eCli, VersionNeedsNothingFromTheEnvironment) {
  // An empty environment: the version must print without any home variable set.
  RunResult result = run_kelvaro({"--version"}, {});

  EXPECT_EQ(result,
            (RunResult{.out = "kelvaro " + std::string(kVersion) + "\n", .err = "", .status = 0}));
}

TEST(E2eCli, ShortAndLongHelp) {
  RunResult short_help = run_kelvaro({"-h"}, {});
  RunResult long_help = run_kelvaro({"--help"}, {});

  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_EQ(first_line(short_help.out),
            "One canonical .agents/ folder, fanned out to all your AI coding agents");
  EXPECT_EQ(long_help.status, 0);
  EXPECT_EQ(long_help.err, "");
  EXPECT_NE(long_help.out.find("\n\nSync skills, instructions, MCP servers, commands, agents and "
                               "hooks from the Commons — the canonical\n~/.agents directory — to "
                               "every installed agent.\n"),
            std::string::npos);
  // Both help forms must end with the same closing project line. 42 is the length of that expected
  // text, counting its leading and trailing newlines, so substr takes exactly the tail.
  for (const auto* help : {&short_help, &long_help}) {
    EXPECT_EQ(help->out.substr(help->out.size() - 42),
              "\nHome: https://github.com/kelvaro/kelvaro\n");
  }
}

TEST(E2eCli, HelpSubcommandShowsTheLongHelp) {
  // `help adopt` prints that subcommand's long help on out, and it needs no environment.
  RunResult result = run_kelvaro({"help", "adopt"}, {});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(first_line(result.out),
            "Take a path under management; where it lives picks the mechanic.");
  EXPECT_NE(result.out.find("\nThree mechanics, one verb."), std::string::npos);
}

TEST(E2eCli, BareMcpShowsItsHelpOnOut) {
  TempHome home;

  // With no subcommand under mcp, the help goes to out with status 0 rather than to err as a usage
  // error.
  RunResult result = run_kelvaro({"mcp"}, home.env());

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(first_line(result.out), "Manage MCP servers");
  EXPECT_NE(result.out.find("Usage: kelvaro mcp <COMMAND>\n"), std::string::npos);
}

TEST(E2eCli, UsageErrorsGoToErrWithStatusOne) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case pairs arguments with the full usage error expected on err. The cases are an unknown
  // subcommand with a close match, a missing required argument, and a flag the top level does not
  // take.
  const Case cases[] = {
      {{"synk"},
       "error: unrecognized subcommand 'synk'\n\n  tip: a similar subcommand exists: 'sync'\n\n"
       "Usage: kelvaro [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"adopt"},
       "error: the following required arguments were not provided:\n  <PATH>\n\n"
       "Usage: kelvaro adopt [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n"},
      {{"--json"},
       "error: unexpected argument '--json' found\n\nUsage: kelvaro [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the first argument, which tells the cases apart.
    SCOPED_TRACE(c.args.front());
    RunResult result = run_kelvaro(c.args, home.env());
    EXPECT_EQ(result, (RunResult{.out = "", .err = c.err, .status = 1}));
  }
}

TEST(E2eCli, UsageErrorComesBeforeTheHomeError) {
  // With no environment at all, the argument check still runs first, so the missing <PATH> error
  // is reported rather than the home error.
  RunResult result = run_kelvaro({"adopt"}, {});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(first_line(result.err), "error: the following required arguments were not provided:");
}

TEST(E2eCli, HomeErrors) {
  struct Case {
    std::string name;
    EnvSnapshot env;
  };
  // Each environment lacks a usable home: nothing set, an empty HOME that must not fall back to
  // USERPROFILE, an empty KELVARO_TARGET_ROOT that must not fall back to HOME, and names that
  // differ from HOME only in case.
  const Case cases[] = {
      {"nothing set", {{"PATH", "/usr/bin:/bin"}}},
      {"empty HOME does not fall through", {{"HOME", ""}, {"USERPROFILE", "/tmp"}}},
      {"empty target root does not fall through", {{"KELVARO_TARGET_ROOT", ""}, {"HOME", "/tmp"}}},
      {"Home is not HOME", {{"Home", "/tmp"}, {"home", "/tmp"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // status needs a home, so each case must stop with kHomeErrorLine and leave out empty.
    RunResult result = run_kelvaro({"status"}, c.env);
    EXPECT_EQ(result, (RunResult{.out = "", .err = kHomeErrorLine, .status = 1}));
  }
}

TEST(E2eCli, RelativeXdgConfigHomeIsIgnored) {
  TempHome home;
  // The file is broken TOML on purpose: the parse error names the file that was read, which shows
  // which config folder was chosen.
  home.write(".config/kelvaro/kelvaro.toml", "[targets\n");
  EnvSnapshot env = home.env();
  // A relative XDG_CONFIG_HOME is set, yet the error must still name the file under the home's
  // .config, showing the relative value was not used.
  env["XDG_CONFIG_HOME"] = "relative/config";

  // The third argument sets the working folder to home.root(), so a relative config path would
  // resolve inside the temporary tree if it were taken.
  RunResult result = run_kelvaro({"doctor"}, env, home.root());

  const std::string prefix =
      "error: " + display(home.home() / ".config" / "kelvaro" / "kelvaro.toml") +
      " is not valid TOML";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Only the start is compared; the parser's detail after it is not pinned here.
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix);
}

TEST(E2eCli, TargetRootWinsOverHome) {
  TempHome home;
  // Only the target root holds the broken config, so an error naming it shows KELVARO_TARGET_ROOT
  // was used over HOME.
  home.write("root/.config/kelvaro/kelvaro.toml", "[targets\n");
  EnvSnapshot env{{"KELVARO_TARGET_ROOT", home.path("root").string()},
                  {"HOME", home.home().string()}};

  RunResult result = run_kelvaro({"doctor"}, env);

  const std::string prefix =
      "error: " + display(home.path("root") / ".config" / "kelvaro" / "kelvaro.toml") +
      " is not valid TOML";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix);
}

TEST(E2eCli, ArgumentsAndEnvironmentMustBeUtf8) {
  TempHome home;
  EnvSnapshot bad_env = home.env();
  // The value is a valid character followed by the helper's non-UTF-8 text, so the check must look
  // past the first byte.
  bad_env["KELVARO_BROKEN"] = "(" + not_unicode_text();

  RunResult bad_arg = run_kelvaro({"revert", not_unicode_text()}, home.env());
  RunResult bad_value = run_kelvaro({"status"}, bad_env);

  // The rejected argument is echoed through to_valid_utf8, so the error text itself stays valid
  // UTF-8.
  EXPECT_EQ(bad_arg, (RunResult{.out = "",
                                .err = "error: argument '" + to_valid_utf8(not_unicode_text()) +
                                       "' is not valid UTF-8\n",
                                .status = 1}));
  EXPECT_EQ(bad_value,
            (RunResult{.out = "",
                       .err = "error: the value of environment variable KELVARO_BROKEN is not "
                              "valid UTF-8\n",
                       .status = 1}));
}

// A name made of an escape sequence would drive the terminal; the JSON report keeps its bytes.
TEST(E2eCommands, NamesAreShownWithTheirControlCharactersEscaped) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so nothing below runs on Windows.
  GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
  TempHome home;
  // A terminal escape sequence. It is used in a Commons skill folder name, an agent-side skill
  // name, an MCP server key, and a custom agent's name and skills path.
  const std::string esc = "x\x1b[2J";
  home.write(".agents/skills/" + esc + "/SKILL.md", "x");
  home.write(".claude/skills/" + esc + "-own/SKILL.md", "own");
  home.write(".agents/mcp.json", R"({"mcpServers": {"x\u001b[2J": {"command": "x"}}})");
  home.write(".config/kelvaro/kelvaro.toml",
             "[custom.\"t\\u001b[2J\"]\nroot = \".t\"\nskills = \".t/s\\u001b[2J\"\n");
  // Creates the custom agent's root folder so that agent is among those the commands report.
  home.make_dir(".t");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"sync", "--dry-run"},
                                             {"status"},
                                             {"init"},
                                             {"doctor"},
                                             {"mcp", "list"},
                                             {"mcp", "disable", esc},
                                             {"mcp", "enable", esc}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    RunResult result = run_kelvaro(args, home.env());

    // No raw escape byte may reach either stream, while out must show it as the four characters
    // \x1b.
    EXPECT_EQ((result.out + result.err).find('\x1b'), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\\x1b[2J"), std::string::npos) << result.out;
  }
  RunResult json = run_kelvaro({"status", "--json"}, home.env());
  EXPECT_NE(json.out.find("\"x\\u001b[2J\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"dir\": \".t/s\\u001b[2J\""), std::string::npos) << json.out;
}

}  // namespace
}  // namespace kelvaro
