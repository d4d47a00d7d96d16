// The status-line mode: what runs when Claude Code draws its status line
// through the hook ("--claude-statusline PATH", PATH being the hook's
// claude-statusline.json in the data directory).
//
// It reads Claude Code's status JSON on standard input (at most kMaxInput
// bytes), records the plan-limit reading in claude-rate-limits.json beside
// PATH, and prints one status line: the output of the user's previous
// status-line command saved in PATH, run through `sh -c` with the same input
// and bounded by a time limit, or else a short line of its own. It starts no
// runtime, desktop or store, reads no settings, and always exits 0.
//
// The previous command may leave background jobs behind (a script that
// refreshes a cache with `cmd &`): they run on after it exits; only a command
// still running at the limit is killed with everything it started. It runs
// with kNestedVariable set, and a run that finds that variable set (the
// previous command is a script that calls the hook in turn) skips the
// previous command and prints its own line, so calls cannot nest without
// end.
//
// claude-rate-limits.json is compact JSON, keys in this order: "five_hour"
// and "seven_day" (each only when the input gave that window's
// "used_percentage" as a number: {"used_percentage": the number clamped to
// 0..100, written with a fraction, "resets_at": epoch ms or null}), "model"
// (the input's model.display_name when it is text) and "at" (epoch ms of the
// reading).
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ambrel::statusline {

inline constexpr std::string_view kFlag = "--claude-statusline";
inline constexpr std::string_view kReadingsFile = "claude-rate-limits.json";
inline constexpr size_t kMaxInput = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kCommandLimit{5000};
// Set (to "1") in the previous command's environment.
inline constexpr std::string_view kNestedVariable = "AMBREL_STATUSLINE_NESTED";

struct Options {
    int input = STDIN_FILENO;
    int output = STDOUT_FILENO;
    // How long the previous command may run; past it, it is killed and its
    // output dropped.
    std::chrono::milliseconds command_limit = kCommandLimit;
    // Called from a previous command of an outer run: the saved command is
    // not run again.
    bool nested = false;
};

// The default options, with the command limit taken from
// AMBREL_STATUSLINE_LIMIT_MS when it holds a whole number from 1 to 60000 (a
// development aid, like AMBREL_TRACE), and `nested` when kNestedVariable is
// set (to anything).
Options options_from_environment();

// Runs the mode with the arguments that follow "--claude-statusline" (the
// first, when present, is the path of claude-statusline.json; the rest are
// ignored). Gives the exit status: 0. SIGPIPE is ignored from then on, so
// that a reader that went away cannot end the process.
int run(std::span<const std::string> args, const Options& options);

// The pieces of `run`, for tests.

// A window's reset time in epoch ms: a number is truncated to an integer
// and taken as seconds below 10^11 (times 1000), else as milliseconds; an
// RFC 3339 text is converted with its offset. None for anything else, and
// for a number whose value in milliseconds does not fit 64 bits.
std::optional<int64_t> reset_ms(const json::element& value);
// The claude-rate-limits.json document of a status input read at `now_ms`;
// none when the input is not a JSON object.
std::optional<std::string> readings_document(const json::element& input, int64_t now_ms);
// The program's own line: the model's name, "5h N%" and "week N%" (each only
// when given; percentages clamped to 0..100 and rounded half away from zero),
// joined by " · ". Empty when none is given or the input is no object.
std::string own_line(const json::element& input);

// The status line that the hook replaced, saved in claude-statusline.json
// under "previous": none when the file cannot be read, is not a JSON object,
// or has no "previous" or a null one.
std::optional<nlohmann::ordered_json> read_previous(const std::filesystem::path& path);
// The same, for a writer that must not take a failed read for "nothing was
// saved": a missing file is none, a file that exists and can't be read is
// the system's error.
Result<std::optional<nlohmann::ordered_json>> load_previous(const std::filesystem::path& path);
// The command of a saved status line: its "command" when it is an object
// whose "command" is text, up to a NUL character (where a program's
// argument ends); none otherwise.
std::optional<std::string> previous_command(const std::optional<nlohmann::ordered_json>& previous);

}  // namespace ambrel::statusline
