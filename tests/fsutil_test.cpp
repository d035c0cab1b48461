/*
 * Unit tests for the filesystem helpers in fsutil.hpp: resolving paths as the system reaches them,
 * file identity, atomic writes through a hidden ".name.kelvaro-<pid>" sibling, reading files and
 * link texts, listing folders, and creating, removing, renaming, moving and copying entries. The
 * atomic-write tests check that temporary files never linger, that they carry their final
 * permission bits from creation, that owner and group carry over, and that dead runs' leftovers
 * are cleared while a live process's stay. Written folders are kept in a process-wide record,
 * optionally gathered by a RunJournal scope, until flush_written_folders empties it, so tests that
 * inspect it flush first. Platform checks skip cases that need POSIX bits, root, fifos, inotify or
 * a second file system.
 */
#include "fsutil.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "paths.hpp"
#include "process.hpp"
#include "support.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// No ".name.kelvaro-pid" file may stay behind in `dir`.
void expect_no_temp_files(const fs::path& dir) {
  // Any name containing ".kelvaro-" counts, so both the full ".name.kelvaro-pid" form and the
  // short ".kelvaro-pid" form are caught.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".kelvaro-"), std::string::npos)
        << entry.path().string();
  }
}

// reached_path must resolve ".." the way the system does, out of a link's target rather than by
// deleting the previous text component.
TEST(ReachedPath, ADotDotStepsOutOfTheFolderTheSystemReaches) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows removes \"..\" by text before it follows a link";
#endif
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  const fs::path r = home.root();
  home.make_dir(r / "real/home/sub");
  home.make_dir(r / "home");
  home.make_link(r / "link", "real/home", true);
  home.make_link(r / "real/home/up", "..", true);
  struct Case {
    fs::path path;
    fs::path reached;
  };
  // Traced: link/up/.. goes link → real/home, up (text "..") → real, and then ".." → r; likewise
  // link/../home is real, then home, giving real/home.
  const std::vector<Case> cases = {
      {r / "link/../home", r / "real/home"},
      {r / "link/./sub/../../home/", r / "real/home"},
      // Links that no ".." follows, and a ".." that leads where the text says, keep the text.
      {r / "link/sub", r / "link/sub"},
      {r / "link/sub/../sub", r / "link/sub"},
      {r / "real/home/sub/..", r / "real/home"},
      {r / "link/up/..", r},
      // Out of a folder that cannot be reached the system cannot step either.
      {r / "missing/../home", r / "missing/../home"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(reached_path(c.path), c.reached);
  }
  // A relative path is anchored at the current folder, and "." components are dropped.
  EXPECT_EQ(reached_path("rel/./x"), fs::current_path() / "rel/x");
}

// a/../a and the link c name the same folder as a, so their identities are equal; two files with
// equal contents in different folders are not.
TEST(FileIdentity, OnePlaceUnderEveryNameAndNoneForWhatIsNotThere) {
  TempHome home;
  home.write("a/file", "x");
  home.write("b/file", "x");

  const std::optional<FileIdentity> a = file_identity(home.path("a"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(file_identity(home.path("a/../a")), a);
  EXPECT_NE(file_identity(home.path("b")), a);
  EXPECT_NE(file_identity(home.path("a/file")), file_identity(home.path("b/file")));
  // A path that does not exist has no identity instead of an error.
  EXPECT_EQ(file_identity(home.path("missing")), std::nullopt);
  if (links_supported()) {
    home.make_link("c", "a", true);
    EXPECT_EQ(file_identity(home.path("c")), a);
    EXPECT_EQ(file_identity(home.path("c/file")), file_identity(home.path("a/file")));
  }
}

// Parents a/b/c are created on demand; the outcome echoes the path exactly as passed, and its mode
// is empty for this call.
TEST(WriteAtomic, CreatesMissingFoldersAndReturnsThePathAsPassed) {
  TempHome home;
  const fs::path path = home.path("a/b/c/settings.json");

  auto written = write_atomic(path, "{}\n");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, (WriteOutcome{.path = path, .mode = std::nullopt}));
  EXPECT_EQ(home.read(path), "{}\n");
  expect_no_temp_files(path.parent_path());
}

// The first flush clears whatever earlier tests left in the process-wide record of written
// folders.
TEST(WriteAtomic, EachFolderIsRecordedOnceForOneFlushAfterItsLastRename) {
  TempHome home;
  flush_written_folders();

  ASSERT_TRUE(write_atomic(home.path("a/one.json"), "1"));
  ASSERT_TRUE(write_atomic(home.path("b/two.json"), "2"));
  ASSERT_TRUE(write_atomic(home.path("a/three.json"), "3"));
  ASSERT_TRUE(write_atomic(home.path("a/one.json"), "4"));
  // Writing onto a folder fails and must not add anything to the record.
  EXPECT_FALSE(write_atomic(home.path("a"), "a folder is not replaced"));

  // a was written three times and b once, yet each appears once, in the order first written.
  EXPECT_EQ(folders_to_flush(), (std::vector<fs::path>{home.path("a"), home.path("b")}));
  flush_written_folders();
  EXPECT_TRUE(folders_to_flush().empty());
  EXPECT_EQ(home.read("a/one.json"), "4");
  EXPECT_EQ(home.read("a/three.json"), "3");
}

// The shorter new content must replace the longer old one with no tail left, and the owner-only
// bits 0600 must survive the replacement.
TEST(WriteAtomic, ReplacesContentWholeAndKeepsPermissionBits) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    GTEST_SKIP() << "Windows files have no POSIX permission bits (see "
                    "WriteAtomic.WindowsReplacementIsAPlainWritableFile)";
  }
  TempHome home;
  const fs::path path = home.write("config.toml", "a much longer old content\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  auto written = write_atomic(path, "new");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(home.read(path), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

#ifndef _WIN32
// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores; copying is deleted so the
  // restore happens exactly once.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The bits of a temporary file of kelvaro's in `dir`, while one is there.
std::optional<std::uint32_t> temporary_file_bits(const fs::path& dir) {
  // Returns the bits of the first temporary file found, or nothing when none is present at that
  // moment.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".kelvaro-") != std::string::npos) {
      return permission_bits(entry.path());
    }
  }
  return std::nullopt;
}

// Umask 022 is set so that bits taken from the umask would differ visibly from the bits expected.
TEST(WriteAtomic, TheTemporaryFileHasTheFinalBitsWhileItIsWritten) {
  const ScopedUmask mask(022);
  TempHome home;
  fs::permissions(home.write("private.json", "old"), fs::perms(0600));
  fs::permissions(home.write("group.toml", "old"), fs::perms(0664));
  struct Case {
    const char* name;
    std::optional<std::uint32_t> new_file_mode;
    std::uint32_t bits;
  };
  // Existing files keep their exact bits (0664 survives though 022 would narrow it to 0644), new
  // files default to 0600, shared_file_mode gives 0644, and an explicit mode is used as given.
  const std::vector<Case> cases = {
      {"private.json", std::nullopt, 0600},
      {"group.toml", std::nullopt, 0664},  // kept exactly, though the umask would narrow it
      {"new.json", std::nullopt, 0600},    // a new file is its owner's unless said otherwise
      {"commands.toml", shared_file_mode, 0644},
      {"given.json", 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::uint32_t> seen;
    // write_atomic_from hands the callback a put function that writes into the temporary file; the
    // bits are sampled before put, while only the temporary exists.
    auto written = write_atomic_from(
        home.path(c.name),
        [&](const std::function<bool(std::string_view)>& put) {
          seen = temporary_file_bits(home.home());
          return put("{\"token\": \"ghp_REAL\"}");
        },
        c.new_file_mode);

    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(seen, c.bits);
    EXPECT_EQ(permission_bits(home.path(c.name)), c.bits);
  }
}

#ifdef __linux__
// Bits narrowed after the creation leave a moment the mid-write look cannot see: another user
// who opens the file then keeps reading what is written after. No change of attributes at all
// reaches a temporary file whose final bits the umask leaves whole, so it was created with them.
TEST(WriteAtomic, TheTemporaryFileIsCreatedWithItsBitsNotNarrowedAfter) {
  const ScopedUmask mask(022);
  TempHome home;
  const fs::path replaced = home.write("settings.json", "old");
  fs::permissions(replaced, fs::perms(0600));
  // Non-blocking, so the read loop ends with -1 once the queued events are drained instead of
  // waiting for more.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, home.home().c_str(), IN_ATTRIB | IN_CREATE), 0);

  ASSERT_TRUE(write_atomic(replaced, "{\"token\": \"ghp_REAL\"}"));
  ASSERT_TRUE(write_atomic(home.path("opencode.json"), "{\"token\": \"ghp_REAL\"}"));

  std::vector<std::string> created;
  std::vector<std::string> changed;
  alignas(inotify_event) char buffer[8192];
  ssize_t got = 0;
  // Each event is a fixed header followed by len bytes of name, so the offset advances by both to
  // reach the next event.
  while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      // Only events on temporary files count: creations go to created, attribute changes to
      // changed.
      if (name.find(".kelvaro-") != std::string::npos) {
        ((event->mask & IN_CREATE) != 0 ? created : changed).push_back(name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // One creation per write_atomic call, and no attribute change on either temporary file
  // afterwards.
  EXPECT_EQ(created.size(), 2u);
  EXPECT_EQ(changed, std::vector<std::string>{});
  EXPECT_EQ(permission_bits(replaced), 0600u);
  EXPECT_EQ(permission_bits(home.path("opencode.json")), 0600u);
}
#endif
#endif

#ifndef _WIN32
// Only root can chown to another user; 4321 and 4322 are arbitrary ids that differ from root's.
TEST(WriteAtomic, ReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  TempHome home;
  const fs::path path = home.write(".claude/settings.json", "{}");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);

  // The replacement is a new file, so without carrying the ids over it would belong to root.
  ASSERT_TRUE(write_atomic(path, "{\"hooks\": {}}"));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// Whatever root creates in a user's folder is the user's, however it was made: a link in a
// folder held open from an earlier link included.
TEST(NewEntryOwner, EverythingCreatedInAUsersFolderIsTheUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  TempHome home;
  const fs::path user = home.make_dir("user");
  ASSERT_EQ(::chown(user.c_str(), 4321, 4322), 0);
  const fs::path source = home.write("source.md", "text");

  // Each creating helper is used once: folder chains, atomic writes, links, repeated link creation
  // in one folder, copies and exclusive opens.
  ASSERT_TRUE(create_folders(user / "a/b/c"));
  ASSERT_TRUE(write_atomic(user / "d/new.json", "{}"));
  ASSERT_TRUE(create_link("../source.md", user / "a/link", false));
  ASSERT_TRUE(create_link_text_like_target(source.native(), (user / "a/b/held").native()));
  ASSERT_TRUE(create_link_text_like_target(source.native(), (user / "a/b/again").native()));
  ASSERT_TRUE(kelvaro::copy_file(source, user / "a/copy.md"));
  ASSERT_TRUE(open_exclusive(user / "lock"));

  // lstat is used so that each link's own owner is checked, not its target's.
  for (const char* made : {"a", "a/b", "a/b/c", "d", "d/new.json", "a/link", "a/b/held",
                           "a/b/again", "a/copy.md", "lock"}) {
    SCOPED_TRACE(made);
    struct stat st {};
    ASSERT_EQ(::lstat((user / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}
#endif

// owner_to_give yields an owner only when the process user is 0 and a new entry would differ from
// the folder's owner.
TEST(OwnerToGive, OnlyRootGivesAndOnlyWhatDiffersFromTheFolder) {
  struct Case {
    const char* what;
    FileOwner process;
    FileOwner folder;
    bool group_inherited;
    std::optional<FileOwner> given;
  };
  const FileOwner root{.user = 0, .group = 0};
  const FileOwner alice{.user = 1000, .group = 1000};
  const FileOwner root_staff{.user = 0, .group = 50};
  // With the group not passed on, a new entry gets the process's user and group: root in
  // root_staff (0,50) differs by group, so root_staff is given. With it passed on only the user
  // matters: root in root_staff then gives nothing, root in alice's still gives alice.
  const std::vector<Case> cases = {
      {"root in a user's home", root, alice, false, alice},
      {"root in its own home", root, root, false, std::nullopt},
      {"root in its own folder of another group", root, root_staff, false, root_staff},
      {"root in a folder that passes its group on", root, root_staff, true, std::nullopt},
      {"root in a user's folder that passes its group on", root, alice, true, alice},
      {"root with another group in its own folder", root_staff, root, false, root},
      {"a user in their own home", alice, alice, false, std::nullopt},
      {"a user in a folder of someone else", alice, root, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(owner_to_give(c.process, c.folder, c.group_inherited), c.given);
  }
}

#ifdef _WIN32
// Two writes in a row: the second succeeds only if the first left the file writable.
TEST(WriteAtomic, WindowsReplacementIsAPlainWritableFile) {
  TempHome home;
  const fs::path path = home.write("config.toml", "old");

  auto first = write_atomic(path, "new");
  auto second = write_atomic(path, "newer");

  // No bits to carry over: the new file takes its folder's access list, and nothing makes it
  // read-only, so the next replacement succeeds as well.
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(home.read(path), "newer");
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}
#endif

// Empty content still replaces the old file and leaves zero bytes.
TEST(WriteAtomic, EmptyContentGivesAnEmptyFile) {
  TempHome home;
  const fs::path path = home.write("f", "old");

  ASSERT_TRUE(write_atomic(path, ""));

  EXPECT_EQ(fs::file_size(path), 0u);
}

// The write follows the link: the link keeps its text, its target gets the new content, and the
// returned path is the canonical target.
TEST(WriteAtomic, WritesThroughALinkToItsTarget) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  const fs::path target = home.write("dotfiles/settings.json", "old");
  const fs::path link = home.make_link(".claude/settings.json", "../dotfiles/settings.json");

  auto written = write_atomic(link, "new");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->path, fs::canonical(target));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(fs::read_symlink(link), fs::path("../dotfiles/settings.json"));
  EXPECT_EQ(home.read(target), "new");
}

// The dangling link's relative text is resolved from the link's folder, so
// .codex/../store/codex/config.toml is created along with its folders and the link then resolves.
TEST(WriteAtomic, DanglingRelativeLinkTargetIsCreated) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  const fs::path link = home.make_link(".codex/config.toml", "../store/codex/config.toml");

  auto written = write_atomic(link, "model = 1\n");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->path, home.path("store/codex/config.toml"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(home.read(link), "model = 1\n");
}

// A folder at the destination makes the write fail; the folder and its contents stay and no
// temporary file remains in out.
TEST(WriteAtomic, FolderAtTheDestinationFailsAndLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path dir = home.make_dir("out/target");
  home.write("out/target/inside", "kept");

  auto written = write_atomic(dir, "x");

  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(home.read("out/target/inside"), "kept");
  expect_no_temp_files(home.path("out"));
}

TEST(LeftoverProcess, ReadsTheIdOfKelvarosNamesForThatFileOnly) {
  struct Case {
    std::string entry;
    std::optional<std::uint64_t> pid;
  };
  // Rejected: another file's name, no digits, non-digits, a sign, 23 digits (beyond the 20 digits
  // of the largest 64-bit value), no leading dot, the probe name and a doubled suffix.
  const std::vector<Case> cases = {
      {".opencode.json.kelvaro-4242", 4242},
      {".kelvaro-17", 17},  // the short name of a name near the length limit
      {".other.json.kelvaro-4242", std::nullopt},
      {".opencode.json.kelvaro-", std::nullopt},
      {".opencode.json.kelvaro-42x", std::nullopt},
      {".opencode.json.kelvaro--1", std::nullopt},
      {".opencode.json.kelvaro-99999999999999999999999", std::nullopt},
      {"opencode.json.kelvaro-4242", std::nullopt},
      {".kelvaro-probe-4242", std::nullopt},  // doctor's probe, removed by doctor itself
      {".opencode.json.kelvaro-1.kelvaro-2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leftover_process(c.entry, "opencode.json"), c.pid) << c.entry;
  }
  // A file whose own name contains ".kelvaro-1" still parses, taking the id after the last suffix.
  EXPECT_EQ(leftover_process(".a.kelvaro-1.kelvaro-2", "a.kelvaro-1"), 2u);
}

// A dead run's temporary file beside the destination goes, whether its id is unused now or is
// this run's own (a pid namespace gives every container's first process the same id); those
// of a running process, of other files and of other kinds stay.
TEST(WriteAtomic, RemovesDeadRunsTemporaryFilesOfTheFileItWrites) {
  TempHome home;
  const fs::path path = home.write("opencode.json", "old");
  // Leftovers bearing this process's own id and an ended process's id must both go.
  const std::string own = std::to_string(process_id());
  const std::string ended = std::to_string(ended_process_id());
  const fs::path same_id = home.write(".opencode.json.kelvaro-" + own, "left by a dead run");
  const fs::path dead = home.write(".opencode.json.kelvaro-" + ended, "a full-size copy");
  const fs::path dead_short = home.write(".kelvaro-" + ended, "a long name's copy");
  // The parent process is alive while the test runs, so a leftover named with its id stands for a
  // running writer and must stay.
  const std::vector<fs::path> kept = {
      home.write(".other.json.kelvaro-" + ended, "another file's, gone with its next write"),
      home.write(".kelvaro-probe-" + ended, "doctor's"),
#ifndef _WIN32
      home.write(".opencode.json.kelvaro-" + std::to_string(::getppid()), "a running writer's"),
#endif
  };

  auto written = write_atomic(path, "new");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(home.read(path), "new");
  EXPECT_FALSE(exists_here(same_id));
  EXPECT_FALSE(exists_here(dead));
  EXPECT_FALSE(exists_here(dead_short));
  for (const fs::path& entry : kept) {
    EXPECT_TRUE(exists_here(entry)) << display(entry);
  }
}

// Given the entry's path, the half-copied folder named for it with a dead id is removed whole,
// subfolders included, and the entry is untouched.
TEST(RemoveDeadLeftovers, RemovesAWholeFolderAndLeavesTheEntryItself) {
  TempHome home;
  home.write(".agents/skills/foo/SKILL.md", "the entry");
  const fs::path half_copy =
      home.path(".agents/skills/.foo.kelvaro-" + std::to_string(ended_process_id()));
  home.write(half_copy / "a/b", "x");

  remove_dead_leftovers(home.path(".agents/skills/foo"));

  EXPECT_FALSE(exists_here(half_copy));
  EXPECT_EQ(home.read(".agents/skills/foo/SKILL.md"), "the entry");
}

// The 240-character name plus ".toml" is 245 bytes; a dot, the name and ".kelvaro-" (9 bytes)
// already make 255 before the id, so the short temporary form is needed.
TEST(WriteAtomic, NameNearTheLengthLimitGetsAShorterTemporaryName) {
#ifdef _WIN32
  GTEST_SKIP() << "a name near 255 characters makes the full path longer than MAX_PATH (260), "
                  "which Windows refuses without long-path support";
#endif
  TempHome home;
  const fs::path path = home.write(std::string(240, 'c') + ".toml", "old");

  auto written = write_atomic(path, "new");

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(home.read(path), "new");
  expect_no_temp_files(home.home());
}

// A bare name has no parent folder; the write happens in the current folder and the returned path
// stays bare.
TEST(WriteAtomic, BareFileNameIsWrittenInTheCurrentFolder) {
  TempHome home;
  const fs::path before = fs::current_path();
  fs::current_path(home.home());

  auto written = write_atomic("bare.txt", "text");

  // The current folder is restored before any ASSERT, since a failing ASSERT returns early and
  // would leave the process in the temp home.
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->path, fs::path("bare.txt"));
  EXPECT_EQ(home.read("bare.txt"), "text");
  expect_no_temp_files(home.home());
}

// A file where a parent folder should be makes folder creation fail, and the file is left as it
// was.
TEST(WriteAtomic, FolderThatCannotBeCreatedIsAnError) {
  TempHome home;
  home.write("blocker", "a file where a folder should be");

  auto written = write_atomic(home.path("blocker/sub/file"), "x");

  ASSERT_FALSE(written);
  EXPECT_EQ(home.read("blocker"), "a file where a folder should be");
}

// NUL, CR LF and a 0xFF byte come back unchanged, so the read does no text translation or
// validation.
TEST(ReadFile, ReturnsTheBytesOrTheSystemError) {
  TempHome home;
  const std::string bytes("a\0b\r\n\xFF", 6);
  home.write("data", bytes);
  home.make_dir("folder");

  auto data = read_file(home.path("data"));
  auto missing = read_file(home.path("missing"));
  auto folder = read_file(home.path("folder"));

  ASSERT_TRUE(data);
  EXPECT_EQ(*data, bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Reading a folder is refused by the system: "is a directory" on POSIX, access denied on
  // Windows; either is passed on as the system said it.
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), folder_open_error().default_error_condition());
}

TEST(ReadFile, ReadsEveryByteWhateverTheSizeAtTheStart) {
  TempHome home;
  // Around the sizes the read is planned by: empty, one byte, and larger than one read call.
  // Small files go into a string, large ones into memory of their own: both sides of the line
  // between them, and a size that ends inside a large page.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, std::size_t{3} << 20,
                           (std::size_t{4} << 20) - 1, std::size_t{4} << 20,
                           (std::size_t{4} << 20) + 1, (std::size_t{7} << 20) + 12345}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'x');
    // Marks every 4093rd byte, so a chunk copied to the wrong offset shows up as a mismatch.
    for (std::size_t i = 0; i < size; i += 4093) {
      bytes[i] = static_cast<char>('a' + i % 26);
    }
    home.write("data", bytes);
    auto data = read_file(home.path("data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), size);
    EXPECT_TRUE(*data == bytes);
  }
#ifndef _WIN32
  // A file the system gives no size for is read to its end all the same.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->view().find("Name:"), std::string::npos);
  EXPECT_NE(status->view().find("\nPid:"), std::string::npos);
#endif
}

TEST(FileText, AMovedTextStillShowsItsBytes) {
  TempHome home;
  // A short text lives inside the string object itself, which a move leaves behind.
  home.write("short", "ab");
  home.write("long", std::string((std::size_t{5} << 20) + 3, 'z'));

  for (const char* name : {"short", "long"}) {
    SCOPED_TRACE(name);
    auto read = read_file(home.path(name));
    ASSERT_TRUE(read);
    const std::string expected = home.read(name);

    // Moved by construction and then by assignment, so both move paths must keep the bytes
    // reachable through view and take_string.
    FileText moved = std::move(*read);
    FileText assigned;
    assigned = std::move(moved);

    EXPECT_EQ(assigned.view(), expected);
    EXPECT_EQ(std::move(assigned).take_string(), expected);
  }
}

#ifndef _WIN32
// A file cut short and grown again (by another program) while it is read: every read either
// fails as changed or gives the whole text of one size the file had, never a text cut
// somewhere in between.
TEST(ReadFile, AFileResizedWhileReadIsChangedOrWholeNeverCut) {
  TempHome home;
  // Two file sizes, 256 KiB and 6 MiB, each halved and grown back in a loop by another thread.
  for (std::size_t full : {std::size_t{256} << 10, std::size_t{6} << 20}) {
    SCOPED_TRACE(full);
    const std::size_t cut = full / 2;
    // Growing a file fills it with zero bytes, so the long text is the short one and zeros.
    std::string short_text(cut, 'x');
    for (std::size_t i = 0; i < cut; i += 97) {
      short_text[i] = static_cast<char>('a' + i % 26);
    }
    const std::string long_text = short_text + std::string(full - cut, '\0');
    home.write("settings.json", long_text);
    const std::string path = home.path("settings.json").string();

    std::atomic<bool> stop = false;
    std::thread resizer([&] {
      while (!stop) {
        // truncate results are ignored: losing a race leaves the file at one of the two sizes
        // anyway.
        static_cast<void>(::truncate(path.c_str(), static_cast<off_t>(cut)));
        static_cast<void>(::truncate(path.c_str(), static_cast<off_t>(full)));
      }
    });
    for (int i = 0; i < 300; ++i) {
      auto read = read_file(path);
      if (!read) {
        // A read that noticed the size changing must fail with exactly this error.
        EXPECT_EQ(read.error(), changed_while_read());
        continue;
      }
      const bool one_of_them = *read == long_text || *read == short_text;
      EXPECT_TRUE(one_of_them) << "a text of " << read->size() << " bytes";
      // Stops at the first cut text so one fault does not flood the log with 300 failures.
      if (!one_of_them) {
        break;
      }
    }
    stop = true;
    resizer.join();
  }
  EXPECT_EQ(changed_while_read().message(), "changed while it was read");
}

// Opening a FIFO for reading blocks until a writer appears, so read_file must refuse it before
// waiting.
TEST(ReadFile, RefusesAFifoWithoutWaitingForAWriter) {
  TempHome home;
  const fs::path fifo = home.path("AGENTS.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto reading = std::async(std::launch::async, [&] { return read_file(fifo); });
  const bool returned = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // Lets a blocked reader finish, so that the test fails instead of hanging.
    std::ofstream(fifo).close();
  }
  // get waits for the async read, which has returned by now or was released by the open above.
  auto read = reading.get();

  EXPECT_TRUE(returned);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), not_a_regular_file());
  EXPECT_EQ(read.error().message(), "not a regular file");
}
#endif

// The long text is 305 bytes; a missing path gives "no such file" and a regular file, which is not
// a link, gives "invalid argument".
TEST(ReadLinkText, ReturnsTheStoredTextWhateverItsLength) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  const std::string long_target = std::string(300, 'a') + "/../x";
  home.make_link("short", "../x");
  home.make_link("long", long_target);
  home.write("file", "x");

  auto short_text = read_link_text(home.path("short"));
  auto long_text = read_link_text(home.path("long"));
  auto missing = read_link_text(home.path("missing"));
  auto file = read_link_text(home.path("file"));

  ASSERT_TRUE(short_text);
  EXPECT_EQ(short_text->string(), "../x");
  ASSERT_TRUE(long_text);
  EXPECT_EQ(long_text->string(), long_target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::invalid_argument);
}

// link_holds compares the stored text byte for byte: prefixes, extensions, a changed last byte and
// texts that reach the same place all count as different.
TEST(LinkHolds, TellsTheExactTextFromEveryNearOne) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  // Longer than the fixed buffer, so that the comparison past it is exercised too.
  const std::string long_target = std::string(600, 'a') + "/x";
  home.make_link("short", "../x");
  home.make_link("long", long_target);
  home.write("file", "x");
  struct Case {
    std::string link;
    std::string expected;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"short", "../x", true},
      {"short", "../", false},    // a prefix of the text
      {"short", "../xy", false},  // the text is a prefix of it
      {"short", "../y", false},   // same length, last byte differs
      {"short", "", false},
      {"short", "./../x", false},  // reaches the same, other text
      {"long", long_target, true},
      {"long", long_target + "y", false},
      {"long", long_target.substr(1), false},
      {"long", std::string(600, 'a') + "/y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " holds " + c.expected.substr(0, 20));
    auto held = link_holds(home.path(c.link).native(), path_from_utf8(c.expected).native());
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.holds);
  }
  // Errors are passed on as for reading the text: a missing link and a regular file fail rather
  // than answering false.
  auto missing = link_holds(home.path("missing").native(), path_from_utf8("../x").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto file = link_holds(home.path("file").native(), path_from_utf8("x").native());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::invalid_argument);
}

// The third argument marks a folder link; creating over an existing name fails, and is_link is
// false for a missing path as for a regular file.
TEST(Links, CreatedLinksAreSeenAsLinks) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir("store/skill");
  home.write("store/note.md", "x");

  home.make_dir("links");

  auto dir_link = create_link("../store/skill", home.path("links/skill"), true);
  auto file_link = create_link("../store/note.md", home.path("links/note.md"), false);
  auto taken = create_link("../store/note.md", home.path("links/note.md"), false);

  ASSERT_TRUE(dir_link);
  ASSERT_TRUE(file_link);
  EXPECT_FALSE(taken);
  EXPECT_TRUE(is_link(home.path("links/skill")));
  EXPECT_TRUE(fs::is_directory(home.path("links/skill")));
  EXPECT_EQ(home.read("links/note.md"), "x");
  EXPECT_FALSE(is_link(home.path("store/note.md")));
  EXPECT_FALSE(is_link(home.path("nothing here")));
}

// UTF-8 is required: the same word with a lone 0xE9 byte fails with "illegal byte sequence".
TEST(ReadTextFile, RefusesBytesThatAreNotUtf8) {
  TempHome home;
  home.write("text", "caf\xC3\xA9\n");
  home.write("binary", "caf\xE9\n");

  auto text = read_text_file(home.path("text"));
  auto binary = read_text_file(home.path("binary"));
  auto missing = read_text_file(home.path("missing"));

  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "caf\xC3\xA9\n");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), std::errc::illegal_byte_sequence);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// list_folder returns full paths and treats a missing folder, or a dangling link, as empty;
// list_folder_names fails on a missing folder; a regular file fails as "not a directory".
TEST(ListFolder, GivesEveryEntryNothingForAMissingFolderOrTheSystemError) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write("dir/file", "x");
  home.make_dir("dir/sub");
  home.make_link("dir/dangling", "nowhere");

  auto listed = list_folder(home.path("dir"));
  auto names = list_folder_names(home.path("dir"));
  auto missing = list_folder(home.path("missing"));
  auto missing_names = list_folder_names(home.path("missing"));
  auto gone = list_folder(home.path("dir/dangling"));
  auto file = list_folder(home.path("dir/file"));

  ASSERT_TRUE(listed);
  std::vector<fs::path> entries = *listed;
  // Listing order is not fixed, so both results are sorted before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{home.path("dir/dangling"), home.path("dir/file"),
                                            home.path("dir/sub")}));
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<fs::path>{"dangling", "file", "sub"}));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  ASSERT_FALSE(missing_names);
  EXPECT_EQ(missing_names.error(), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::not_a_directory);
}

// The kinds a listing carries must be the ones an attribute read gives: the Commons scan judges
// its entries by them. A link to a folder is a link, not a folder, and a dangling one a link too.
TEST(ListFolderEntries, GivesTheNamesAndEachKnownKindAsAnUnfollowedReadGivesIt) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write("dir/file", "x");
  home.make_dir("dir/sub");
  home.make_link("dir/folder-link", "sub", true);
  home.make_link("dir/dangling", "nowhere");

  auto listed = list_folder_entries(home.path("dir"));
  auto missing = list_folder_entries(home.path("missing"));
  auto file = list_folder_entries(home.path("dir/file"));

  ASSERT_TRUE(listed);
  std::vector<fs::path> names;
  for (const ListedEntry& entry : *listed) {
    SCOPED_TRACE(entry.name.string());
    names.push_back(entry.name);
    // A kind may be absent; when present it must equal an unfollowed read, so a link to a folder
    // reads as a link.
    if (entry.kind) {
      auto read = path_kind(home.path("dir") / entry.name, false);
      ASSERT_TRUE(read);
      EXPECT_EQ(*entry.kind, *read);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"dangling", "file", "folder-link", "sub"}));
  // Unlike list_folder, a missing folder is an error here.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::not_a_directory);
}

// Links are made by the thousand a folder at a time, and the folder may be held open between
// them: each must still land in the folder that its path names when it is made.
TEST(CreateLinkText, EachLinkLandsInTheFolderItsPathNamesNow) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.make_dir("skills");
  auto made = [&](const char* link) {
    return create_link_text_like_target(fs::path("../store/x").native(), home.path(link).native());
  };
  auto lands_in = [&](const char* link) {
    auto text = read_link_text(home.path(link));
    return text && *text == fs::path("../store/x");
  };

  // The first link is made in the original skills folder, which is then renamed to moved and
  // replaced by a new folder.
  EXPECT_TRUE(made("skills/one"));
  // Moved away by this process, and made again under the same name.
  ASSERT_TRUE(rename_path(home.path("skills"), home.path("moved")));
  home.make_dir("skills");
  EXPECT_TRUE(made("skills/two"));
  EXPECT_TRUE(lands_in("skills/two"));
  // two must land in the new skills folder and not in moved, which now holds the folder used for
  // one.
  EXPECT_FALSE(path_kind(home.path("moved/two"), false));
  // Removed and made again by another program, which this process cannot see.
  EXPECT_TRUE(made("skills/three"));
  fs::remove_all(home.path("skills"));
  home.make_dir("skills");
  EXPECT_TRUE(made("skills/four"));
  EXPECT_TRUE(lands_in("skills/four"));
  // Each failure is the one the whole path gives.
  auto taken = made("skills/four");
  auto no_folder = made("absent/five");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(lands_in("moved/one"));
}

// A link made by its folder's text goes through the folder held open from the last link; a
// folder this process renamed away must not be reached through its old name by any rename.
TEST(CreateLinkText, EveryRenameForgetsTheHeldFolder) {
  KELVARO_REQUIRE_LINKS();
  using Rename = std::function<bool(const fs::path&, const fs::path&)>;
  // Each renaming helper is tried; set_aside takes only the source and picks the new name itself.
  const std::vector<std::pair<std::string, Rename>> renames = {
      {"rename_path", [](const fs::path& a, const fs::path& b) { return !!rename_path(a, b); }},
      {"rename_new_path",
       [](const fs::path& a, const fs::path& b) { return !!rename_new_path(a, b); }},
      {"move_path", [](const fs::path& a, const fs::path& b) { return !!move_path(a, b); }},
      {"set_aside", [](const fs::path& a, const fs::path&) { return !!set_aside(a); }},
  };
  for (const auto& [name, rename] : renames) {
    SCOPED_TRACE(name);
    TempHome home;
    home.make_dir("skills");
    auto made = [&](const char* link) {
      return create_link_text_like_target(fs::path("x").native(), home.path(link).native());
    };
    ASSERT_TRUE(made("skills/one"));

    ASSERT_TRUE(rename(home.path("skills"), home.path("moved")));
    home.make_dir("skills");
    ASSERT_TRUE(made("skills/two"));

    EXPECT_TRUE(is_link(home.path("skills/two")));
    // The new skills folder must hold exactly the link two, proving no link went through the old
    // folder's name.
    EXPECT_EQ(tree_listing(home.path("skills")), std::vector<std::string>{"two -> x"});
  }
}

// Each run lists a folder for dead runs' leftovers at its first write there, and only then;
// the folders it leaves unflushed are owed to the journal around it.
TEST(RunJournal, LeftoversAreListedOncePerRunAndUnflushedFoldersPassOutward) {
  TempHome home;
  const fs::path path = home.write("opencode.json", "old");
  const fs::path dead = home.path(".opencode.json.kelvaro-" + std::to_string(ended_process_id()));
  // Clears the process-wide record so the checks below see only this test's folders.
  flush_written_folders();
  {
    RunJournal first;
    const RunJournalScope scope(first);
    ASSERT_TRUE(write_atomic(path, "one"));
    // Created after the first write already listed this folder, so the same run must not remove
    // it.
    home.write(dead, "left after this run listed the folder");
    ASSERT_TRUE(write_atomic(path, "two"));

    EXPECT_TRUE(exists_here(dead));
    EXPECT_EQ(first.folders_to_flush, std::vector<fs::path>{path.parent_path()});
    // Inside the scope the global view matches the journal's own list.
    EXPECT_EQ(folders_to_flush(), first.folders_to_flush);
  }
  // The folder left unflushed by the ended scope now shows in the outer record.
  EXPECT_EQ(folders_to_flush(), std::vector<fs::path>{path.parent_path()});
  flush_written_folders();
  {
    RunJournal second;
    const RunJournalScope scope(second);
    ASSERT_TRUE(write_atomic(path, "three"));
    flush_written_folders();

    // A new run lists the folder again at its first write there and removes the dead leftover.
    EXPECT_FALSE(exists_here(dead));
    EXPECT_TRUE(second.folders_to_flush.empty());
  }
  EXPECT_TRUE(folders_to_flush().empty());
  EXPECT_EQ(home.read(path), "three");
}

// A link to a folder is removed as a link, leaving its target; an empty folder goes too.
TEST(RemoveEntry, TakesAFileALinkOrAnEmptyFolderNeverWhatALinkLeadsTo) {
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write("store/skill/SKILL.md", "x");
  home.write("file", "x");
  home.make_link("folder-link", "store/skill", true);
  home.make_link("dangling", "nowhere");
  home.make_dir("empty");

  for (const char* name : {"file", "folder-link", "dangling", "empty"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(remove_entry(home.path(name)));
    EXPECT_FALSE(path_kind(home.path(name), false));
  }
  // A non-empty folder fails with "directory not empty" and keeps its contents; a missing path
  // fails with "no such file".
  auto full = remove_entry(home.path("store/skill"));
  auto missing = remove_entry(home.path("missing"));

  EXPECT_EQ(home.read("store/skill/SKILL.md"), "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), std::errc::directory_not_empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(CreateParentFolders, CreatesTheChainAboveThePathOnly) {
  TempHome home;

  // Only a/b is made, never the file itself; a bare name has no parent, so nothing is created and
  // the call succeeds.
  auto nested = create_parent_folders(home.path("a/b/file"));
  auto bare = create_parent_folders("file");

  ASSERT_TRUE(nested);
  EXPECT_TRUE(is_folder(home.path("a/b")));
  EXPECT_FALSE(path_exists(home.path("a/b/file")));
  EXPECT_TRUE(bare);
}

// Bits are read through a link to its regular file; a folder or a missing path gives none.
TEST(PermissionBits, ReadsARegularFileThroughLinks) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    GTEST_SKIP() << "Windows files have no POSIX permission bits";
  }
  KELVARO_REQUIRE_LINKS();
  TempHome home;
  home.write("secret", "x");
  fs::permissions(home.path("secret"), fs::perms::owner_read | fs::perms::owner_write);
  home.make_link("link", "secret");
  home.make_dir("folder");

  EXPECT_EQ(permission_bits(home.path("secret")), 0600u);
  EXPECT_EQ(permission_bits(home.path("link")), 0600u);
  EXPECT_EQ(permission_bits(home.path("folder")), std::nullopt);
  EXPECT_EQ(permission_bits(home.path("missing")), std::nullopt);
}

// Only code 1314 in the system category is rewritten with the advice, keeping its value; the same
// number in the generic category and other errors pass through unchanged.
TEST(ExplainLinkError, OnlyTheMissingPrivilegeGetsTheDeveloperModeAdvice) {
  const std::error_code privilege(1314, std::system_category());
  const std::error_code other_category(1314, std::generic_category());
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);

  EXPECT_EQ(explain_link_error(privilege).message(),
            "creating symlinks requires Windows Developer Mode (Settings → System → For "
            "developers) or an elevated shell");
  EXPECT_EQ(explain_link_error(privilege).value(), 1314);
  EXPECT_EQ(explain_link_error(other_category), other_category);
  EXPECT_EQ(explain_link_error(denied), denied);
}

// A folder on another file system than the test home, so that a rename between them fails;
// empty when the machine has none.
fs::path other_file_system([[maybe_unused]] const fs::path& home) {
#ifdef _WIN32
  return {};  // no second file system to count on
#else
  struct stat a {};
  struct stat b {};
  const fs::path shm = "/dev/shm";
  // Equal device ids mean /dev/shm shares the home's file system, which would not make a rename
  // between them fail.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(home.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    return {};
  }
  return shm;
#endif
}

// Fixture that places a small skill folder on another file system so that move_path has to copy.
class MovePathAcrossFileSystems : public ::testing::Test {
 protected:
  TempHome home;
  fs::path source;

  void SetUp() override {
    fs::path shm = other_file_system(home.root());
    if (shm.empty()) {
      GTEST_SKIP() << "no second file system";
    }
    // The source name borrows the temp root's folder name so that concurrent test runs do not
    // collide in /dev/shm.
    source = shm / ("kelvaro-move-" + home.root().filename().string());
    fs::create_directories(source / "sub");
    home.write(source / "SKILL.md", "skill");
    home.write(source / "sub/run.sh", "run");
  }
  void TearDown() override {
    // source lies outside the TempHome, so it is removed here; it stays empty when SetUp skipped.
    if (!source.empty()) {
      fs::remove_all(source);
    }
  }
};

TEST_F(MovePathAcrossFileSystems, CopiesWholeThenRemovesTheOriginal) {
  fs::path to = home.make_dir(".agents/skills") / "foo";

  // A rename between file systems fails, so the move copies the tree and sets the original aside.
  auto moved = move_path(source, to);

  ASSERT_TRUE(moved) << moved.error().message();
  // The original went aside in one rename, whole, for the caller to remove once its link stands.
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->parent_path(), source.parent_path());
  EXPECT_EQ(tree_listing(**moved),
            (std::vector<std::string>{"SKILL.md = skill", "sub/", "sub/run.sh = run"}));
  fs::remove_all(**moved);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(tree_listing(to),
            (std::vector<std::string>{"SKILL.md = skill", "sub/", "sub/run.sh = run"}));
  // Four entries, foo/, foo/SKILL.md, foo/sub/ and foo/sub/run.sh, so no temporary copy was left
  // beside foo.
  EXPECT_EQ(tree_listing(to.parent_path()).size(), 4U);
}

TEST_F(MovePathAcrossFileSystems, FailingCopyKeepsTheOriginalAndLeavesNothingBehind) {
  // A dangling link inside the source makes the copy fail with "no such file".
  fs::create_symlink(source / "gone", source / "sub/z-broken");
  std::vector<std::string> original = tree_listing(source);
  fs::path dir = home.make_dir(".agents/skills");

  auto moved = move_path(source, dir / "foo");

  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
  // On failure the source is unchanged and the destination folder holds nothing, not even a half
  // copy.
  EXPECT_EQ(tree_listing(source), original);
  EXPECT_TRUE(tree_listing(dir).empty());
}

// A move killed half way left a half copy in the Commons and the original set aside; a later
// move of the same entry, in a run that has the dead one's id or another, clears both names.
TEST_F(MovePathAcrossFileSystems, LeftoversOfADeadMoveGoAndDoNotBlockIt) {
  const std::string own = std::to_string(process_id());
  const std::string ended = std::to_string(ended_process_id());
  const fs::path dir = home.make_dir(".agents/skills");
  // Half copies left under this process's id and under an ended one, plus an earlier set-aside
  // original, must not block the move.
  home.write(dir / (".foo.kelvaro-" + own) / "SKILL.md", "half");
  home.write(dir / (".foo.kelvaro-" + ended) / "SKILL.md", "half");
  const std::string aside_name = "." + source.filename().string() + ".kelvaro-" + own;
  home.write(source.parent_path() / aside_name / "stale.md", "an earlier original");

  auto moved = move_path(source, dir / "foo");

  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  // The aside name is "." + the source's name + ".kelvaro-" + this process's id, the same name the
  // stale folder had, which it replaced.
  EXPECT_EQ((*moved)->filename(), fs::path(aside_name));
  EXPECT_EQ(tree_listing(**moved),
            (std::vector<std::string>{"SKILL.md = skill", "sub/", "sub/run.sh = run"}));
  fs::remove_all(**moved);
  EXPECT_EQ(tree_listing(dir), (std::vector<std::string>{"foo/", "foo/SKILL.md = skill", "foo/sub/",
                                                         "foo/sub/run.sh = run"}));
}

TEST(CopyTree, ClearsHalfCopiesOfDeadRunsAndLeavesARunningOnes) {
  TempHome home;
  home.write("notes/skills/foo/SKILL.md", "new");
  // A half copy under this process's id and a short-named one under an ended id both belong to
  // dead runs.
  home.write(".agents/skills/.foo.kelvaro-" + std::to_string(process_id()) + "/SKILL.md", "half");
  home.write(".agents/skills/.kelvaro-" + std::to_string(ended_process_id()) + "/x", "half");
  std::vector<std::string> expected = {"foo/", "foo/SKILL.md = new"};
#ifndef _WIN32
  const std::string running = ".foo.kelvaro-" + std::to_string(::getppid());
  home.write(".agents/skills/" + running + "/SKILL.md", "being copied");
  // "." sorts before "f", so the running copy's entries come first in the sorted listing.
  expected.insert(expected.begin(), {running + "/", running + "/SKILL.md = being copied"});
#endif

  auto copied = copy_tree(home.path("notes/skills/foo"), home.path(".agents/skills/foo"));

  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(tree_listing(home.path(".agents/skills")), expected);
}

TEST(CopyTree, NeverCopiesOverAnExistingEntry) {
  TempHome home;
  home.write("notes/skills/foo/SKILL.md", "new");
  home.write(".agents/skills/foo/SKILL.md", "old");
  home.write("notes/commands/a.md", "new");
  home.write(".agents/commands/a.md", "old");

  // Neither a folder nor a single file may be copied over an existing entry; both fail and the old
  // contents stay.
  auto folder = copy_tree(home.path("notes/skills/foo"), home.path(".agents/skills/foo"));
  auto file = copy_tree(home.path("notes/commands/a.md"), home.path(".agents/commands/a.md"));

  EXPECT_FALSE(folder);
  EXPECT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::file_exists);
  EXPECT_EQ(tree_listing(home.path(".agents")),
            (std::vector<std::string>{"commands/", "commands/a.md = old", "skills/", "skills/foo/",
                                      "skills/foo/SKILL.md = old"}));
}

#ifndef _WIN32
// A FIFO in the source tree is refused with "operation not supported" instead of blocking on open,
// and nothing is left at the destination.
TEST(CopyTree, RefusesAPipeInsteadOfBlockingOnIt) {
  TempHome home;
  fs::path fifo = home.make_dir("notes/skills/foo") / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto copied = copy_tree(home.path("notes/skills/foo"), home.make_dir(".agents/skills") / "foo");

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), std::errc::operation_not_supported);
  EXPECT_TRUE(tree_listing(home.path(".agents/skills")).empty());
}
#endif

}  // namespace
}  // namespace kelvaro
