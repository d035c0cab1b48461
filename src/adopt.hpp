#pragma once

#include <filesystem>

#include "config.hpp"
#include "context.hpp"
#include "report.hpp"

// The `adopt` command: takes one existing file or folder under the Commons' management and fans
// the new entry out to every installed agent.
namespace kelvaro {

// Runs `adopt` on the path the user typed (`dry_run`: report only, take no lock). `config`, the
// start-up one, serves the dry run and the checks before the lock; a run that changes files
// decides again from the one `take_lock` reads. Returns 1 when an error was reported, else 0.
int adopt(const RunContext& ctx, const Config& config, Reporter& reporter,
          const std::filesystem::path& path_text, bool dry_run);

}  // namespace kelvaro
