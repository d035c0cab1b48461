/*
 * Exercises the single-run lock kept as a file named lock in a state folder: how lock_timeout
 * reads its wait from KELVARO_LOCK_TIMEOUT_MS, the texts each LockError kind prints, and how
 * acquire_lock behaves when the lock is free, held by another process, held by an earlier handle
 * in this process, or impossible to open. Each test gets its own TempHome, and a lock is released
 * by destroying its ProcessLock. timed_acquire wraps one call to measure how long it waited.
 */
#include "lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "context.hpp"
#include "fsutil.hpp"
#include "fsutil_internal.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Only plain ASCII digits with at most one leading plus are read; anything else, and any number
// above 18446744073709551615, falls back to the default of 30000 ms rather than failing.
TEST(LockTimeout, ReadsAnUnsignedMillisecondCount) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 30'000},
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 30'000},
      {"123456789012345678901", 30'000},
      {"", 30'000},
      {"+", 30'000},
      {"-", 30'000},
      {"-1", 30'000},
      {"++1", 30'000},
      {"1.5", 30'000},
      {" 250", 30'000},
      {"250 ", 30'000},
      {"2 50", 30'000},
      {"250ms", 30'000},
      {"abc", 30'000},
      {"\xD9\xA3", 30'000},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EnvSnapshot env{{"HOME", "/h"}};
    if (c.value) {
      env["KELVARO_LOCK_TIMEOUT_MS"] = *c.value;
    }
    EXPECT_EQ(lock_timeout(env).count(), c.expected);
  }
}

// An io error appends the error code's message, and when it carries a path the text names that
// file as the one whose owner could not be set.
TEST(LockError, Texts) {
  EXPECT_EQ(to_string(LockError{.kind = LockError::Kind::busy, .error = {}}),
            "another kelvaro process is running — try again when it finishes");
  EXPECT_EQ(to_string(LockError{.kind = LockError::Kind::io,
                                .error = std::make_error_code(std::errc::permission_denied)}),
            "cannot take the kelvaro lock: " +
                std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(to_string(LockError{.kind = LockError::Kind::io,
                                .error = owner_error(EINVAL),
                                .path = path_from_utf8("state/lock")}),
            "cannot set the owner of " + display(path_from_utf8("state/lock")) + ": " +
                std::make_error_code(std::errc::invalid_argument).message());
}

// One call of `acquire_lock` with how long it took.
struct TimedAttempt {
  Result<ProcessLock, LockError> lock;
  steady_clock::duration waited;
};

// A steady clock cannot be moved back, so the measured wait stays valid if the system time is
// changed during the call.
TimedAttempt timed_acquire(const fs::path& state_dir, LockTimeout timeout) {
  const auto start = steady_clock::now();
  auto lock = acquire_lock(state_dir, timeout);
  return {.lock = std::move(lock), .waited = steady_clock::now() - start};
}

// The missing parents deep/state are created too, and the lock file stays, still empty, after the
// inner block releases the lock.
TEST(AcquireLock, CreatesTheStateFolderAndAnEmptyLockFileThatStays) {
  TempHome home;
  const fs::path state = home.path("deep/state/kelvaro");

  {
    auto lock = acquire_lock(state, LockTimeout{0});
    ASSERT_TRUE(lock) << to_string(lock.error());
  }

  EXPECT_TRUE(fs::is_regular_file(state / "lock"));
  EXPECT_EQ(fs::file_size(state / "lock"), 0u);
}

TEST(AcquireLock, NeverTruncatesTheLockFile) {
  TempHome home;
  home.write(home.state_dir() / "lock", "written by someone else");

  {
    auto lock = acquire_lock(home.state_dir(), LockTimeout{0});
    ASSERT_TRUE(lock);
  }

  // Read once released: Windows refuses even readers while the lock is held.
  EXPECT_EQ(home.read(home.state_dir() / "lock"), "written by someone else");
}

// Only the outcome: how soon a zero timeout gives up is a matter of the machine's load (a
// sanitizer build or Wine takes longer), not something a test can bound.
TEST(AcquireLock, HeldByAnotherProcessFailsWithZeroTimeout) {
  TempHome home;
  // LockHolder keeps the lock from a separate process, so the conflict is a real cross-process
  // one.
  LockHolder holder(home.state_dir());
  ASSERT_TRUE(holder.held());

  auto attempt = timed_acquire(home.state_dir(), LockTimeout{0});

  ASSERT_FALSE(attempt.lock);
  EXPECT_EQ(attempt.lock.error().kind, LockError::Kind::busy);
}

TEST(AcquireLock, WaitsForTheTimeoutBeforeGivingUp) {
  TempHome home;
  LockHolder holder(home.state_dir());
  ASSERT_TRUE(holder.held());

  auto attempt = timed_acquire(home.state_dir(), LockTimeout{120});

  ASSERT_FALSE(attempt.lock);
  EXPECT_EQ(to_string(attempt.lock.error()),
            "another kelvaro process is running — try again when it finishes");
  // The lower bound shows the full 120 ms was waited; the upper bound leaves room for scheduling
  // but catches a wait that ignores the timeout.
  EXPECT_GE(attempt.waited, std::chrono::milliseconds(120));
  EXPECT_LT(attempt.waited, std::chrono::milliseconds(1000));
}

TEST(AcquireLock, SucceedsOnceTheOtherProcessHasEnded) {
  TempHome home;
  LockHolder holder(home.state_dir());
  ASSERT_TRUE(holder.held());
  // Proves the holder really blocks first, so the later success comes from stop() and not from a
  // lock that was never held.
  ASSERT_FALSE(acquire_lock(home.state_dir(), LockTimeout{0}));

  holder.stop();
  auto lock = acquire_lock(home.state_dir(), LockTimeout{0});

  EXPECT_TRUE(lock);
}

TEST(AcquireLock, DroppingTheLockReleasesIt) {
  TempHome home;
  std::optional<ProcessLock> first;
  {
    auto lock = acquire_lock(home.state_dir(), LockTimeout{0});
    ASSERT_TRUE(lock);
    // Moving into first keeps the lock held after the Result that produced it is destroyed with
    // the block.
    first.emplace(std::move(*lock));
  }
  // A second open in this process conflicts as another process would.
  EXPECT_FALSE(acquire_lock(home.state_dir(), LockTimeout{0}));

  first.reset();

  EXPECT_TRUE(acquire_lock(home.state_dir(), LockTimeout{0}));
}

// Owners and a root run are POSIX matters.
#ifndef _WIN32
TEST(AcquireLock, LockFileLeftByRootDoesNotLockItsUserOut) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can leave a file that another user cannot write";
  }
  const fs::path root = folder_every_user_reaches();
  if (root.empty()) {
    GTEST_SKIP() << "no temporary folder here lets another user reach a file in it";
  }
  const fs::path state_dir = root / "state";
  // The parent, still root, creates the state folder and lock file; the Result is a temporary, so
  // the lock is released at once.
  ASSERT_TRUE(acquire_lock(state_dir, LockTimeout{0}));

  // The user's own run, in a process of its own that drops root first.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user because a process that has given up root can no longer
    // change its group; exit 0 means both drops and the lock succeeded.
    bool taken = ::setgid(4322) == 0 && ::setuid(4321) == 0 &&
                 acquire_lock(state_dir, LockTimeout{0}).has_value();
    ::_exit(taken ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The shared folder is removed only on success, leaving it in place to inspect after a failure.
  if (!::testing::Test::HasFailure()) {
    (void)remove_tree(root);
  }
}
#endif

TEST(AcquireLock, OtherFailuresAreIoErrorsWithoutWaiting) {
  TempHome home;
  // One lock path is a folder and the other state path runs through a regular file; neither is a
  // busy lock, so both fail as io errors, and together they stay far below either 5000 ms timeout.
  home.make_dir("folder-state/lock");
  home.write("file-state", "not a folder");

  auto start = steady_clock::now();
  auto folder = acquire_lock(home.path("folder-state"), LockTimeout{5'000});
  auto file = acquire_lock(home.path("file-state/kelvaro"), LockTimeout{5'000});
  auto waited = steady_clock::now() - start;

  ASSERT_FALSE(folder);
  EXPECT_EQ(to_string(folder.error()),
            "cannot take the kelvaro lock: " + folder_open_error().message());
  ASSERT_FALSE(file);
  EXPECT_EQ(to_string(file.error()),
            "cannot take the kelvaro lock: " +
                std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace kelvaro
