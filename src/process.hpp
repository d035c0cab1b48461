#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>
#include <vector>

#include "context.hpp"
#include "result.hpp"

// The process: its id, whether another one runs, its standard streams, and its arguments and
// environment as text. Declared here, implemented by the platform layer (fsutil_posix.cpp,
// fsutil_windows.cpp, and fsutil.cpp for what the two share).
namespace kelvaro {

// The current process id.
std::uint64_t process_id();

// False only when no process with the id `pid` runs (it ended, or never was); a process of
// another user counts as running, and so does an id the system cannot judge.
bool process_running(std::uint64_t pid);

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the null device, so that
// no file the program opens later takes its place and receives report lines. Call it first.
void open_standard_streams();

// Makes a write to a pipe whose reader has gone fail instead of ending the process.
void ignore_broken_pipes();

// Flushes `out`, which writes to standard output, and returns why it could not be written
// whole; no error when it was, or when only its reader has gone (a closed pipe, `| head`),
// since a reader may stop reading early.
std::error_code finish_standard_output(std::ostream& out);

// The whole process environment; nullopt-valued entries are never produced. Fails with a
// message when a name or value is not valid UTF-8.
Result<EnvSnapshot> capture_environment();

// The program's arguments (`argc`, `argv` as `main` received them) as UTF-8 text. On Windows
// they are read again from the UTF-16 command line, since `argv` there is in the ANSI code
// page; what is not valid Unicode stays not valid UTF-8, for the dispatcher to refuse.
std::vector<std::string> capture_arguments(int argc, char** argv);

// Makes standard output and error pass the program's bytes unchanged (on Windows: binary
// mode, so that a line ends in "\n" and not "\r\n").
void prepare_standard_streams();

}  // namespace kelvaro
