// The POSIX half of the test support: temporary folders and runs of the built program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "context.hpp"
#include "fsutil.hpp"
#include "lock.hpp"
#include "support.hpp"

namespace kelvaro {

namespace fs = std::filesystem;

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "kelvaro-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder: " << std::strerror(errno);
    std::abort();
  }
  return made;
}

std::uint64_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint64_t>(pid);
}

namespace {

// Reads both pipes to their end at once, so that a child filling one cannot block.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Points descriptor `fd` of the child at `end`; `pipe_end` is the writing end of the capture
// pipe. Only async-signal-safe calls: it runs between fork and exec.
void set_up_output(int fd, OutputEnd end, int pipe_end) {
  switch (end) {
    case OutputEnd::captured:
      ::dup2(pipe_end, fd);
      break;
    case OutputEnd::closed:
      ::close(fd);
      break;
    case OutputEnd::full_device: {
      const int full = ::open("/dev/full", O_WRONLY);
      if (full >= 0) {
        ::dup2(full, fd);
        ::close(full);
      }
      break;
    }
    case OutputEnd::broken_pipe: {
      int broken[2];
      if (::pipe(broken) == 0) {
        ::close(broken[0]);
        ::dup2(broken[1], fd);
        ::close(broken[1]);
      }
      break;
    }
  }
}

// Writes `text` to the file `path`; async-signal-safe.
bool write_whole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Moves this process into a user namespace of its own where root is root and no other user is
// mapped; async-signal-safe.
bool enter_user_namespace() {
#ifdef __linux__
  return ::unshare(CLONE_NEWUSER) == 0 && write_whole("/proc/self/setgroups", "deny") &&
         write_whole("/proc/self/uid_map", "0 0 1") && write_whole("/proc/self/gid_map", "0 0 1");
#else
  return false;
#endif
}

// A child running the built program, with the reading ends of its capture pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child start_child(const std::vector<std::string>& args, const EnvSnapshot& env, const fs::path& cwd,
                  OutputEnd out, OutputEnd err, const ChildSetup& setup = {}) {
  std::string exe = KELVARO_EXE;
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return {};
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    set_up_output(1, out, out_pipe[1]);
    set_up_output(2, err, err_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (null_fd > 2) {
      ::close(null_fd);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    if (setup.user && (::setgroups(0, nullptr) != 0 || ::setgid(setup.user->group) != 0 ||
                       ::setuid(setup.user->user) != 0)) {
      ::_exit(125);
    }
    if (setup.address_space) {
      const rlimit limit{.rlim_cur = *setup.address_space, .rlim_max = *setup.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        ::_exit(125);
      }
    }
    if (setup.own_user_namespace && !enter_user_namespace()) {
      ::_exit(125);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return Child{.pid = pid, .out = out_pipe[0], .err = err_pipe[0]};
}

RunResult finish_child(const Child& child) {
  if (child.pid < 0) {
    return {};
  }
  RunResult result;
  drain(child.out, child.err, result.out, result.err);
  int wait_status = 0;
  while (::waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = 128 + WTERMSIG(wait_status);
  }
  return result;
}

RunResult run_child(const std::vector<std::string>& args, const EnvSnapshot& env,
                    const fs::path& cwd, OutputEnd out, OutputEnd err) {
  return finish_child(start_child(args, env, cwd, out, err));
}

// The system call the process `pid` is in, as /proc/<pid>/syscall shows it; nullopt while it
// runs, or where the system does not show it.
std::optional<long> system_call_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/syscall");
  long number = -1;
  if (in >> number) {
    return number;
  }
  return std::nullopt;
}

// True once the child `pid` has ended and waits to be reaped (its state in /proc/<pid>/stat,
// after the parenthesised name, is Z).
bool has_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end, 3, ") Z") == 0;
}

bool sleeps_in_timed_wait(pid_t pid) {
  const std::optional<long> call = system_call_of(std::to_string(pid));
#ifdef SYS_nanosleep
  if (call == SYS_nanosleep) {
    return true;
  }
#endif
  return call == SYS_clock_nanosleep;
}

}  // namespace

RunResult run_kelvaro(const std::vector<std::string>& args, const EnvSnapshot& env,
                      const fs::path& cwd) {
  return run_child(args, env, cwd, OutputEnd::captured, OutputEnd::captured);
}

RunResult run_kelvaro_with(const std::vector<std::string>& args, const EnvSnapshot& env,
                           OutputEnd out, OutputEnd err) {
  return run_child(args, env, {}, out, err);
}

RunResult run_kelvaro_as(const std::vector<std::string>& args, const EnvSnapshot& env,
                         const ChildSetup& setup) {
  return finish_child(start_child(args, env, {}, OutputEnd::captured, OutputEnd::captured, setup));
}

namespace {

// True when a user who is neither the owner nor in the group can pass through every folder
// of the absolute `dir`, itself included.
bool others_can_reach(const fs::path& dir) {
  fs::path walked;
  for (const fs::path& part : dir) {
    walked /= part;
    std::error_code ec;
    const fs::file_status st = fs::status(walked, ec);
    if (ec || !fs::is_directory(st) ||
        (st.permissions() & fs::perms::others_exec) == fs::perms::none) {
      return false;
    }
  }
  return true;
}

}  // namespace

fs::path folder_every_user_reaches() {
  for (const fs::path& base :
       {fs::temp_directory_path(), fs::path("/tmp"), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    if (!base.is_absolute() || !others_can_reach(base)) {
      continue;
    }
    std::string pattern = (base / "kelvaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      continue;
    }
    fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return pattern;
  }
  return {};
}

StartedRun::StartedRun(const std::vector<std::string>& args, const EnvSnapshot& env) {
  const Child child = start_child(args, env, {}, OutputEnd::captured, OutputEnd::captured);
  process_ = child.pid;
  out_ = child.out;
  err_ = child.err;
}

StartedRun::~StartedRun() {
  if (process_ > 0) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    finish();
  }
}

bool can_see_lock_waits() {
  return system_call_of("self").has_value();
}

bool StartedRun::waits_for_lock(std::chrono::milliseconds limit) const {
  if (process_ <= 0) {
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto pid = static_cast<pid_t>(process_);
    if (sleeps_in_timed_wait(pid)) {
      return true;
    }
    if (has_ended(pid)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

RunResult StartedRun::finish() {
  const Child child{.pid = static_cast<pid_t>(process_), .out = out_, .err = err_};
  process_ = 0;
  return finish_child(child);
}

LockHolder::LockHolder(const fs::path& state_dir, const std::optional<LockRelease>& release)
    : releases_(release.has_value()) {
  int ready[2];
  if (::pipe(ready) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = acquire_lock(state_dir, LockTimeout{0});
    char byte = lock ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1 || !lock) {
      ::_exit(1);
    }
    if (!release) {
      ::pause();  // held until the parent kills this process
      ::_exit(0);
    }
    std::this_thread::sleep_for(release->after);
    ::_exit(write_atomic(release->file, release->bytes) ? 0 : 1);
  }
  ::close(ready[1]);
  process_ = pid;
  char byte = 0;
  held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
}

LockHolder::~LockHolder() {
  stop();
}

void LockHolder::stop() {
  if (process_ <= 0) {
    return;
  }
  const auto pid = static_cast<pid_t>(process_);
  if (!releases_) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (releases_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ADD_FAILURE() << "the lock holder could not write its file";
  }
  process_ = 0;
}

Result<std::vector<int>> count_opens(const std::vector<fs::path>& files,
                                     const std::function<void()>& during) {
#ifdef __linux__
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return unexpected(std::string("cannot count opens: inotify: ") + std::strerror(errno));
  }
  // A folder watched twice keeps one descriptor: a file is known by its folder's and its name.
  // Closes are watched too, though not counted: the kernel merges an event into an identical
  // one queued just before it, and the close between two opens keeps them apart.
  std::vector<int> watches;
  for (const fs::path& file : files) {
    const int wd =
        ::inotify_add_watch(fd, file.parent_path().c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR);
    if (wd < 0) {
      const int error = errno;
      ::close(fd);
      return unexpected("cannot count opens in " + file.parent_path().string() + ": " +
                        std::strerror(error));
    }
    watches.push_back(wd);
  }

  during();

  // The kernel queues an event within the `open` call itself, so every open of a finished
  // run is already waiting here.
  std::vector<int> counts(files.size(), 0);
  bool overflowed = false;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      overflowed = overflowed || (event->mask & IN_Q_OVERFLOW) != 0;
      if ((event->mask & IN_OPEN) == 0 || (event->mask & IN_ISDIR) != 0 || event->len == 0) {
        continue;
      }
      const std::string name(event->name);  // padded with NULs to its length
      for (std::size_t i = 0; i < files.size(); ++i) {
        counts[i] += watches[i] == event->wd && files[i].filename() == name ? 1 : 0;
      }
    }
  }
  ::close(fd);
  if (overflowed) {
    return unexpected(std::string("cannot count opens: more events than inotify's queue holds"));
  }
  return counts;
#else
  (void)files;
  (void)during;
  return unexpected(std::string("counting opens needs inotify, which only Linux has"));
#endif
}

}  // namespace kelvaro
