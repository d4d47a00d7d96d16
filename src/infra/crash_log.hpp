// The crash log: one line per panic in ambrel.log in the data directory.
//
// A panic is an exception that escapes a job, a task, a command or a sync
// cycle. The code that runs those (the boundaries) catches it, calls
// `report_panic`, and turns it into the failure its caller expects; an
// exception that escapes everything reaches `std::terminate`, which logs it
// too once `install_crash_log` has run. Each line reads
//   <UTC time> v0.4.3 panic on thread '<name>' at <file>:<line>:<column>: <panic_text>
// Writing it never fails the caller: every file error is ignored.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ambrel::main {

// A panic raised on purpose; it carries the place that raised it.
class Panic : public std::runtime_error {
public:
    Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

// Raises a `Panic` with the caller's source location.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// One panic as the log records it.
struct PanicInfo {
    std::exception_ptr payload;
    std::optional<std::source_location> location;  // none: not known
    std::string thread;                            // see `thread_label`
};

// The text of a panic's payload, at most 300 characters: what() of a
// std::exception, a thrown `const char*` or `std::string` as it is, and
// "unknown panic" for anything else; cut before its first backtick, white
// space at the end removed. Invalid UTF-8 becomes U+FFFD.
std::string panic_text(const std::exception_ptr& payload);

// The calling thread's name for the log: its given name, else "main" on the
// main thread and "unnamed" on any other.
std::string thread_label();

// Sends the crash log to <data_dir>/ambrel.log from now on and makes
// `std::terminate` log the exception that reached it before the previous
// terminate handler runs. A later call moves the log to the new directory.
void install_crash_log(const std::filesystem::path& data_dir);

// The panic hook: appends the panic's line to the installed log (nothing
// before `install_crash_log`), then writes the usual report
// ("thread '<name>' panicked at <location>:" and the message) to standard
// error.
void write_crash_log(const PanicInfo& info);

// The file step of `write_crash_log`: deletes <data_dir>/ambrel.log when it
// is larger than 1000000 bytes, then appends the line for `info` at the
// given time (epoch milliseconds), creating the file when missing.
void append_crash_line(const std::filesystem::path& data_dir, const PanicInfo& info, int64_t now_ms);

// What a boundary calls when it caught `payload`: logs it through
// `write_crash_log` on the calling thread, at the place a `Panic` carries or
// else at `boundary`, and gives its `panic_text`.
std::string report_panic(const std::exception_ptr& payload,
                         std::source_location boundary = std::source_location::current());

}  // namespace ambrel::main
