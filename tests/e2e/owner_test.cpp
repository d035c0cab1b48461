#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "file_types.hpp"
#include "support.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// The user whose home a run as root works in: nobody, on most systems.
constexpr FileOwner user{.user = 65534, .group = 65534};

// Every entry under `root` (links not followed) whose owner or group is not `owner`, as
// "uid:gid path".
std::vector<std::string> not_owned_by(const fs::path& root, FileOwner owner) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 &&
        (st.st_uid != owner.user || st.st_gid != owner.group)) {
      found.push_back(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                      it->path().lexically_relative(root).string());
    }
  }
  return found;
}

// True when `owner` can open and read the whole of the file `path`, asked in a process of its
// own that gives up root first.
bool can_read_as(const fs::path& path, FileOwner owner) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner.group) != 0 || ::setuid(owner.user) != 0) {
      ::_exit(2);
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::_exit(in.good() || in.eof() ? (text.empty() ? 1 : 0) : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A run as root of a user namespace of its own, where the home's user is not mapped: chown fails
// there with EINVAL.
const ChildSetup unmapped{
    .user = std::nullopt, .address_space = std::nullopt, .own_user_namespace = true};

// A home that belongs to `user` and lies where that user can reach it, for runs as root.
class E2eRootRun : public ::testing::Test {
 protected:
  fs::path root;
  fs::path home;
  EnvSnapshot env;

  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "only root can run kelvaro in a home that belongs to another user";
    }
    root = folder_every_user_reaches();
    if (root.empty()) {
      GTEST_SKIP() << "no temporary folder here lets another user reach a file in it";
    }
    home = root / "home";
    env = {
        {"HOME", home.string()}, {"KELVARO_TARGET_ROOT", home.string()}, {"PATH", "/usr/bin:/bin"}};
  }

  void TearDown() override {
    if (!root.empty() && !HasFailure()) {
      fs::remove_all(root);
    }
    if (HasFailure() && !root.empty()) {
      std::cerr << "the home is kept at " << home << "\n";
    }
  }

  // True when this system lets a run of the binary start as root of a user namespace of its own.
  bool user_namespaces_work() { return run_kelvaro_as({"--version"}, env, unmapped).status == 0; }

  void write(const std::string& rel, std::string_view text) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << text;
  }

  // Everything under the home given to `user`, as the user's own files are.
  void give_home_to_user() {
    ASSERT_EQ(::chown(home.c_str(), user.user, user.group), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user.user, user.group), 0) << entry.path();
    }
  }
};

TEST_F(E2eRootRun, EverythingItCreatesBelongsToTheHomesUser) {
  // The files a user leaves readable only to themselves, and folders as their shell makes them.
  const mode_t old_mask = ::umask(022);
  write(".agents/skills/review/SKILL.md", "---\n");
  write(".agents/AGENTS.md", "# shared\n");
  write(".agents/mcp.json", R"({"mcpServers": {"gh": {"command": "gh-mcp"}}})");
  write(".claude.json", R"({"numStartups": 3, "mcpServers": {"pg": {"command": "pg-mcp"}}})");
  write(".claude/skills/fmt/SKILL.md", "fmt\n");
  write("work/skills/lint/SKILL.md", "lint\n");
  fs::create_directories(home / ".cursor");
  fs::create_directories(home / ".config/opencode");
  give_home_to_user();

  // Each command's own creations: links and their folders, new agent files, the state folder
  // and the lock, kelvaro.toml with its folder, an absorbed skill's link, a copy and its staging,
  // the Commons family folders.
  const std::vector<std::vector<std::string>> commands = {
      {"sync"},
      {"mcp", "adopt", "claude/pg"},
      {"adopt", (home / ".claude/skills/fmt").string()},
      {"adopt", (home / "work/skills/lint").string()},
      {"init"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const RunResult result = run_kelvaro(args, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  ::umask(old_mask);

  EXPECT_EQ(not_owned_by(home, user), std::vector<std::string>{});
  for (const char* made :
       {".config/kelvaro/kelvaro.toml", ".cursor/mcp.json", ".config/opencode/opencode.json",
        ".agents/skills/lint/SKILL.md", ".agents/skills/fmt/SKILL.md"}) {
    SCOPED_TRACE(made);
    ASSERT_TRUE(fs::exists(home / made));
    EXPECT_TRUE(can_read_as(home / made, user));
  }
  ASSERT_TRUE(fs::is_symlink(home / ".claude/skills/fmt"));
  ASSERT_TRUE(fs::is_symlink(home / ".claude/skills/lint"));
  EXPECT_TRUE(fs::is_directory(home / ".agents/commands"));
  const RunResult own =
      run_kelvaro_as({"status"}, env, ChildSetup{.user = user, .address_space = std::nullopt});
  EXPECT_EQ(own.err, "");
  EXPECT_EQ(own.status, 0) << own.out;
}

// Root of a user namespace where the home's user is not mapped can create there but give
// nothing away: each step that creates stops at the first owner it cannot set, keeps the folders
// it made, and leaves no temporary file.
TEST_F(E2eRootRun, AnOwnerThatCannotBeSetIsAnErrorAndLeavesNoTemporaryFile) {
  if (!user_namespaces_work()) {
    GTEST_SKIP() << "this system lets no process make a user namespace of its own";
  }
  write(".agents/mcp.json", R"({"mcpServers": {"gh": {"command": "gh-mcp"}}})");
  fs::create_directories(home / ".cursor");
  give_home_to_user();
  // Root of the namespace passes no permission check on the user's folders.
  fs::permissions(home, fs::perms::all);
  fs::permissions(home / ".cursor", fs::perms::all);
  const std::string system_text = std::make_error_code(std::errc::invalid_argument).message();

  const RunResult lock = run_kelvaro_as({"sync"}, env, unmapped);

  EXPECT_EQ(lock.err, "error: cannot set the owner of " + (home / ".local/state/kelvaro").string() +
                          ": " + system_text + "\n");
  EXPECT_EQ(lock.status, 1);
  EXPECT_TRUE(fs::is_directory(home / ".local/state/kelvaro"));
  EXPECT_FALSE(fs::exists(home / ".local/state/kelvaro/lock"));

  // With the state folder its own, the run gets as far as the agent's new file.
  const RunResult write = run_kelvaro_as({"sync"}, env, unmapped);

  EXPECT_EQ(write.err, "error: cannot set the owner of " + (home / ".cursor/mcp.json").string() +
                           ": " + system_text + "\n");
  EXPECT_EQ(write.status, 1);
  EXPECT_TRUE(fs::is_empty(home / ".cursor"));
}

// An instructions file whose owner cannot be set is named as every other writer names it: the
// owner is what failed, and the file is not there.
TEST_F(E2eRootRun, AnInstructionsFileWhoseOwnerCannotBeSetIsNamedSo) {
  if (!user_namespaces_work()) {
    GTEST_SKIP() << "this system lets no process make a user namespace of its own";
  }
  write(".agents/AGENTS.md", "# shared\n");
  fs::create_directories(home / ".claude");
  give_home_to_user();
  fs::permissions(home, fs::perms::all);
  fs::permissions(home / ".claude", fs::perms::all);
  // The first run stops at the state folder's owner; the second finds it made.
  (void)run_kelvaro_as({"sync"}, env, unmapped);
  const std::string system_text = std::make_error_code(std::errc::invalid_argument).message();

  const RunResult wired = run_kelvaro_as({"sync"}, env, unmapped);

  EXPECT_EQ(wired.err, "error: cannot set the owner of " + (home / ".claude/CLAUDE.md").string() +
                           ": " + system_text + "\n");
  EXPECT_EQ(wired.status, 1);
  EXPECT_FALSE(fs::exists(home / ".claude/CLAUDE.md"));
}

#endif

}  // namespace
}  // namespace kelvaro
