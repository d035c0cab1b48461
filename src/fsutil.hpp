#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "file_types.hpp"
#include "result.hpp"

// The file system: whole reads, atomic writes, leftovers, listings, links, and the one journal
// of a run's writes. Only the platform halves (fsutil_posix.cpp, fsutil_windows.cpp) include
// system headers; they implement process.hpp and `current_folder` of paths.hpp too.
namespace kelvaro {

// --- files --------------------------------------------------------------------------------

// Reads the whole regular file at `path` (links followed). Anything else is refused without
// waiting on it: a folder with `is_a_directory`, a FIFO, socket or device with
// `not_a_regular_file()`. A file that tells its size must end there: one cut short or grown
// while it is read fails with `changed_while_read()` rather than give bytes it never held
// together; one that tells no size (as in /proc) is read to its end. One too large for the
// memory left fails with `not_enough_memory()`.
Result<FileText, std::error_code> read_file(const std::filesystem::path& path);

// The error of reading something that is not a regular file; its text is "not a regular file".
std::error_code not_a_regular_file();

// The error of a file whose size changed while it was read; its text is "changed while it was
// read".
std::error_code changed_while_read();

// The error of running out of memory while a file is read or written; its text is "not enough
// memory".
std::error_code not_enough_memory();

// Reads the whole file at `path` as text: fails as `read_file` does, and with
// `std::errc::illegal_byte_sequence` when its bytes are not valid UTF-8.
Result<FileText, std::error_code> read_text_file(const std::filesystem::path& path);

// The bytes of a file handed over in pieces, so that a large file need not be held whole: the
// source calls `put` with each piece in order and stops early when `put` returns false (the
// write failed). It returns false when it gives up, and the write then fails with
// `std::errc::operation_canceled`. It may be run more than once, and hands over all the bytes
// each time.
using ByteSource = std::function<bool(const std::function<bool(std::string_view)>& put)>;

// The permission bits of a file kelvaro creates, unless its writer says it is meant for other
// readers too: its owner's alone. Agents keep resolved secrets in their settings files, and
// whichever section creates such a file first, servers may land in it later.
inline constexpr std::uint32_t private_file_mode = 0600;
// The bits of a new file meant for other readers too (rendered command files, instructions):
// the system's default, which the umask narrows.
inline constexpr std::uint32_t shared_file_mode = 0666;

// Writes `bytes` to `path` through a temporary file ".{name}.kelvaro-{pid}" in the same folder
// and one rename; a symbolic link at `path` is followed and its target written. Creates
// missing folders. A replaced file keeps its permission bits and its owner; a new one gets
// `new_file_mode` (`private_file_mode` when unset) less the umask, and the owner of its folder
// (see `owner_to_give`; one that cannot be set fails with `is_owner_error`). The temporary file is
// created with those bits, so that at no moment is the new text more open than the file it
// replaces. Before it writes, it removes what dead runs left beside the destination under its
// temporary names
// (`remove_dead_leftovers`). Fails with the system error of the failing step, or with
// `not_enough_memory()` when memory runs out while the text is handed over, and leaves no
// temporary file. The file is flushed before the rename, so it is never seen torn; the folder
// that holds the rename is only recorded for `flush_written_folders`.
Result<WriteOutcome, std::error_code> write_atomic(
    const std::filesystem::path& path, std::string_view bytes,
    std::optional<std::uint32_t> new_file_mode = std::nullopt);

// As `write_atomic`, with the bytes that `source` hands over.
Result<WriteOutcome, std::error_code> write_atomic_from(
    const std::filesystem::path& path, const ByteSource& source,
    std::optional<std::uint32_t> new_file_mode = std::nullopt);

// The process id in `entry` when it is a name kelvaro gives a temporary file, staging copy or
// set-aside copy of `name` in `name`'s folder: ".{name}.kelvaro-{pid}", or ".kelvaro-{pid}",
// which a name near the length limit takes instead.
std::optional<std::uint64_t> leftover_process(std::string_view entry, std::string_view name);

// Removes what runs that died left beside `path` under kelvaro's names for it (see
// `leftover_process`), a whole folder included: the names of a process that no longer runs,
// and those of this process's own id, since this run has made none yet (a run that died in
// another pid namespace, a container's entry point, had the same id). Failures are ignored:
// a leftover that stays only costs space, and a name this run is about to use is checked
// again when it is taken.
void remove_dead_leftovers(const std::filesystem::path& path);

// What one run's writes owe its end and have learnt on the way: the folders `write_atomic`
// renamed files into since the last `flush_written_folders` (each once, in the order of their
// first rename), and, by folder, the names under kelvaro's temporary names that the run's first
// write there found (a folder is listed for leftovers once per run).
struct RunJournal {
  std::vector<std::filesystem::path> folders_to_flush;
  std::map<std::filesystem::path::string_type, std::vector<std::filesystem::path>>
      leftovers_by_folder;
};

// Makes `journal` the one the writers of this module record into for as long as the scope
// lasts; the dispatcher sets one for each run. Folders it leaves unflushed pass to the journal
// of the enclosing scope when it ends. Outside any scope (a test that calls `write_atomic`
// itself) the writers record into a journal as long-lived as the process, which
// `flush_written_folders` empties as it does a run's. One scope at a time, on one thread.
class RunJournalScope {
 public:
  explicit RunJournalScope(RunJournal& journal);
  RunJournalScope(const RunJournalScope&) = delete;
  RunJournalScope& operator=(const RunJournalScope&) = delete;
  ~RunJournalScope();

 private:
  RunJournal& journal_;
  RunJournal* enclosing_;  // null when the enclosing journal is the process's
};

// The folders to flush of the journal in scope (see `RunJournal`).
const std::vector<std::filesystem::path>& folders_to_flush();

// Flushes each folder of `folders_to_flush` to disk once (its renames become durable) and
// forgets them: the end of a run's journal. A command that wrote calls it before its summary
// line, and `run` after every command.
void flush_written_folders();

// The owner to give an entry that a process running as `process` (its effective user and group)
// has just created in a folder owned by `folder`, so that it belongs to whoever owns the folder:
// nullopt when the system gave it that owner already (the same user, and the same group or a
// folder that passes its group on, `group_inherited`), and when the process is not root, which
// alone may give a file away.
std::optional<FileOwner> owner_to_give(FileOwner process, FileOwner folder, bool group_inherited);

// True when `error` says that something kelvaro created could not be given the owner of its
// folder (`create_folders`, the links, a new file of `write_atomic`, `copy_file`, the lock
// file); the error's text is the system's.
bool is_owner_error(const std::error_code& error);

// Creates the folder that holds `path`, with every missing parent; nothing to do when `path`
// has no parent part.
Result<void, std::error_code> create_parent_folders(const std::filesystem::path& path);

// True when `path` itself (not followed) is a link: `path_kind` without following says `link`.
bool is_link(const std::filesystem::path& path);

// `error` from `create_link`, made to say how to get the privilege when Windows refused the
// link for the lack of it (error 1314); any other error is returned unchanged.
std::error_code explain_link_error(const std::error_code& error);

// --- platform primitives (one implementation per operating system) -----------------------

// Opens `path` (created when missing, never truncated) and holds it exclusively, without
// waiting. Where the platform allows it the open needs only read access, so that a lock file
// left by another user (a run as root) does not lock its owner out. When another opener holds it,
// fails with `std::errc::operation_would_block`; any other failure is the system error. A lock
// file it creates takes the owner of its folder as `create_folders` says.
Result<FileHandle, std::error_code> open_exclusive(const std::filesystem::path& path);

// Creates `path` as a new file (fails when anything exists under that name), with exactly the
// permission bits `mode` when set (else 0666 less the umask), writes all of `bytes`, flushes it
// to disk and closes it. The file is created with those bits: it is never more open than them.
Result<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             std::optional<std::uint32_t> mode);

// Flushes the folder `dir` to disk, so that a rename in it is durable; failures are ignored.
void sync_folder(const std::filesystem::path& dir);

// What is at a path.
enum class PathKind : std::uint8_t { absent, file, folder, link, other };

// The kind of what is at `path`: with `follow`, links are followed (a dangling link fails);
// without, a link is `link` (on Windows: a reparse point whose tag is a name surrogate, so a
// symbolic link or a junction). Fails with the system error; `no_such_file_or_directory` when
// nothing is there.
Result<PathKind, std::error_code> path_kind(const std::filesystem::path& path, bool follow);

// Shorthands over `path_kind` with links followed; any error counts as false.
bool is_folder(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);

// The text stored in the symbolic link at `path`, read in one system call. Fails with
// `no_such_file_or_directory` when nothing is there and `invalid_argument` when `path` is not
// a link.
Result<std::filesystem::path, std::error_code> read_link_text(const std::filesystem::path& path);

// True when the symbolic link at `path` (its native text) holds exactly `expected`, as
// `read_link_text` would give it; false when it holds anything else. Builds no path object and
// allocates nothing for ordinary texts: planning asks this of every link in every agent folder.
// Fails as `read_link_text` does.
Result<bool, std::error_code> link_holds(
    const std::filesystem::path::string_type& path,
    std::basic_string_view<std::filesystem::path::value_type> expected);

// Creates a symbolic link at `link` holding `target`; a folder link when `target_is_dir`. The
// link takes the owner of its folder as `create_folders` says; one whose owner cannot be set
// stays and fails the call.
Result<void, std::error_code> create_link(const std::filesystem::path& target,
                                          const std::filesystem::path& link, bool target_is_dir);

// `create_link` of the kind `target` has: where folder links and file links differ (Windows),
// what `target` reaches from the link's folder is looked up first; POSIX links carry no kind,
// so nothing is looked up there.
Result<void, std::error_code> create_link_like_target(const std::filesystem::path& target,
                                                      const std::filesystem::path& link);

// The permission bits of the regular file at `path` (links followed); nullopt when there is
// none, or on a system whose files have no such bits.
std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path);

// True when `a` and `b`, links followed, are the same file (same device and file number).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The identity of what `path` leads to; nullopt when its attributes cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The names of the entries of the folder `dir`, each one path component, in listing order
// ("." and ".." left out). Fails with the system error when the folder cannot be listed or
// the listing breaks off, `no_such_file_or_directory` included. The primitive under
// `list_folder`, for a caller that needs only the names.
Result<std::vector<std::filesystem::path>, std::error_code> list_folder_names(
    const std::filesystem::path& dir);

// What `list_folder` answers for a folder that is not there (a dangling link included).
enum class MissingFolder : std::uint8_t {
  empty,  // an empty list: there is nothing in it
  error,  // `no_such_file_or_directory`, for a folder that must be there
};

// The entries of the folder `dir` as full paths (`dir` joined with each name), in listing
// order; a missing folder as `missing` says. Every other failure (not a folder, no access, a
// listing that breaks off) is the system error, so that a folder that cannot be read never
// passes for an empty one.
Result<std::vector<std::filesystem::path>, std::error_code> list_folder(
    const std::filesystem::path& dir, MissingFolder missing = MissingFolder::empty);

// Creates the folder `dir` with every missing parent; an existing folder is success. Each
// folder created takes the owner of the one it was created in (`owner_to_give`); one whose owner
// cannot be set stays and fails the call with `is_owner_error`.
Result<void, std::error_code> create_folders(const std::filesystem::path& dir);

// Removes a file, or a link to a file, at `path` (never what a link points to).
Result<void, std::error_code> remove_file(const std::filesystem::path& path);

// Removes what is at `path` without following it: a file, a link (whether it leads to a file
// or a folder, or nowhere) or an empty folder.
Result<void, std::error_code> remove_entry(const std::filesystem::path& path);

// Removes `path` and, when it is a real folder, everything in it; links are removed, never
// followed.
Result<void, std::error_code> remove_tree(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to`.
Result<void, std::error_code> rename_path(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Renames `from` to `to` only while nothing exists under `to`; fails with `file_exists`
// otherwise, and with `cross_device_link` when the two lie on different file systems.
Result<void, std::error_code> rename_new_path(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Copies the file `from` (links followed) to the new file `to`, which takes the owner of its
// folder as `create_folders` says.
Result<void, std::error_code> copy_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Copies `from` to the new path `to`, a folder with everything in it (links followed). The copy
// is assembled under a hidden name beside `to`, flushed, and renamed into place, so `to` either
// does not exist or is complete; on failure nothing of the copy is left. Fails with the system
// error of the first step that failed.
Result<void, std::error_code> copy_tree(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Moves `from` to the new path `to`: one rename, or across file systems a complete `copy_tree`,
// after which `from` is renamed in one step to a hidden name in its own folder. Returns that
// name, which the caller removes once something stands in `from`'s place; none after a rename.
// Fails with the system error of the failing step, `from` then left where it was.
Result<std::optional<std::filesystem::path>, std::error_code> move_path(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `path` to a hidden name in its own folder (".{name}.kelvaro-{pid}", or
// ".kelvaro-{pid}" near the length limit), in one step, after clearing what dead runs left
// under those names; returns that name. Fails with the system error of the rename.
Result<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path);

// `path` with every link followed and made absolute; fails when it cannot be reached.
Result<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);

// `path` made absolute against the current folder and normalised the way the system resolves
// it when it opens it, so that the result names the folder the system reaches. On POSIX a ".."
// steps out of the folder its prefix really is, which a link may have taken elsewhere; where
// that prefix cannot be reached, the ".." is kept, as the system cannot step out of it either.
// Links not followed by ".." stay as written. Windows removes ".." by text before it follows
// any link, so there this is `absolute_normal_path`.
std::filesystem::path reached_path(const std::filesystem::path& path);

// --- text of names, without path objects ---------------------------------------------------

// `create_link_like_target` given the link's and the target's native texts (as a path's
// `native()` holds them): on POSIX one system call, with no path object built for either.
Result<void, std::error_code> create_link_text_like_target(
    const std::filesystem::path::string_type& target,
    const std::filesystem::path::string_type& link);

// One entry of a folder as listed: its name (one path component) and, where the listing itself
// tells it, its kind as `path_kind` without following would give it.
struct ListedEntry {
  std::filesystem::path name;
  std::optional<PathKind> kind;  // nullopt where the listing does not tell
};

// `list_folder_names` with each entry's kind where the listing carries it, so that a caller
// judging thousands of entries reads the attributes only of those the listing leaves unknown.
// Fails as `list_folder_names` does.
Result<std::vector<ListedEntry>, std::error_code> list_folder_entries(
    const std::filesystem::path& dir);

}  // namespace kelvaro
