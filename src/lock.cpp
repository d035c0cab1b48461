/*
 * Takes the process-wide kelvaro lock. The time-out is read from the environment, then a
 * non-blocking exclusive open of the lock file is retried until it succeeds, fails some other way,
 * or the time-out passes. `take_lock` then reads the checked configuration only once the lock is
 * held, and turns either failure into a reported error through `to_string`.
 */
#include "lock.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "context.hpp"
#include "fsutil.hpp"

namespace kelvaro {

namespace {

constexpr LockTimeout kDefaultTimeout{30'000};
constexpr std::chrono::milliseconds kRetryInterval{20};

std::optional<std::uint64_t> parse_millis(std::string_view text) {
  // A single leading "+" is accepted, but "+" alone is empty afterwards and rejected, as is any
  // sign or space elsewhere.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying so the value never wraps: at "…5161" plus digit 6, (max − 6) / 10
    // is …5160, which is smaller, so …51616 fails, while digit 5 gives …5161 and passes.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string to_string(const LockError& error) {
  switch (error.kind) {
    case LockError::Kind::busy:
      return "another kelvaro process is running — try again when it finishes";
    case LockError::Kind::io:
      return unless_owner_error(
          error.path, error.error,
          fmt::format("cannot take the kelvaro lock: {}", error.error.message()));
  }
  // Reached only for a `kind` outside the two enumerators.
  return {};
}

LockTimeout lock_timeout(const EnvSnapshot& env) {
  auto text = env_get(env, "KELVARO_LOCK_TIMEOUT_MS");
  if (!text) {
    return kDefaultTimeout;
  }
  auto millis = parse_millis(*text);
  return millis ? LockTimeout{*millis} : kDefaultTimeout;
}

Result<ProcessLock, LockError> acquire_lock(const std::filesystem::path& state_dir,
                                            LockTimeout timeout) {
  auto created = create_folders(state_dir);
  if (!created) {
    return unexpected(
        LockError{.kind = LockError::Kind::io, .error = created.error(), .path = state_dir});
  }
  const std::filesystem::path path = state_dir / "lock";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto file = open_exclusive(path);
    if (file) {
      return ProcessLock(std::move(*file));
    }
    // Only "would block" means another process holds the lock; any other error ends the loop at
    // once.
    if (file.error() != std::errc::operation_would_block) {
      return unexpected(
          LockError{.kind = LockError::Kind::io, .error = file.error(), .path = path});
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Checked after an attempt, so a zero time-out still tries once.
    if (static_cast<std::uint64_t>(waited.count()) >= timeout.count()) {
      return unexpected(LockError{.kind = LockError::Kind::busy, .error = {}});
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

std::optional<HeldLock> take_lock(const RunContext& ctx, Reporter& reporter) {
  auto taken = acquire_lock(ctx.state_dir, lock_timeout(ctx.env));
  if (!taken) {
    report_error(reporter, to_string(taken.error()));
    return std::nullopt;
  }
  // Read after locking, so it includes whatever the run waited for wrote.
  auto config = load_checked_config(ctx.config_dir);
  if (!config) {
    report_error(reporter, config.error());
    return std::nullopt;
  }
  return HeldLock{.lock = std::move(*taken), .config = std::move(*config)};
}

}  // namespace kelvaro
