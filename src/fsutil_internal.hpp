#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "context.hpp"
#include "fsutil.hpp"
#include "process.hpp"
#include "result.hpp"

// The seams between fsutil.cpp and its platform halves: what one half provides for the shared
// code and nothing else calls.
namespace kelvaro {

// The permission bits a file is created with: `bits` less the umask, or, when `exact`, `bits`
// themselves (what the umask took at creation is given back, which only widens towards
// `bits`).
struct NewFileBits {
  std::uint32_t bits = shared_file_mode;
  bool exact = false;
};

// As `write_new_file`, with the bytes that `source` hands over and the bits `bits` says.
Result<void, std::error_code> write_new_file_from(const std::filesystem::path& path,
                                                  const ByteSource& source, NewFileBits bits);

// Gives `to` the owner and group of `from` (links followed) where the platform has them and
// they differ. A failure is ignored: only a privileged process may give a file away.
void copy_owner(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the entry `entry`, just created, the owner of the folder it lies in when `owner_to_give`
// says so; where the platform has no owners, nothing. Fails with `owner_error`.
Result<void, std::error_code> give_folder_owner(const std::filesystem::path& entry);

// The system error number `code` met while giving a created entry its owner: a
// system error that `is_owner_error` tells apart.
std::error_code owner_error(int code);

// True when a write to standard output that failed with the system error number `error` (0
// when it left none) failed only because the reader has gone.
bool standard_output_reader_gone(int error);

// The environment made of `entries` (name, value), in the system's order: the first of two
// entries with one name wins. Fails with a message when a name or value is not valid UTF-8.
Result<EnvSnapshot> environment_from_entries(
    const std::vector<std::pair<std::string, std::string>>& entries);

// --- what the platform halves keep between calls ------------------------------------------
//
// The POSIX half keeps three answers for the life of the process, each a function-local static
// in fsutil_posix.cpp: the user and group it creates entries as (`process_owner`, asked once),
// the pages of the last large file let go (`spare_pages`, for the next read), and the folder the
// last link was made in, held open with the owner its links take (`link_folder`). Only the last
// stands for a place on disk, and one rule keeps it true: every rename and every removal made
// here forgets it before it acts (`forget_folder_caches`), so that no answer about a folder
// outlives a rename or removal of it or of a folder above it. A new cache of anything about a
// folder joins that rule. The Windows half keeps nothing.

}  // namespace kelvaro
