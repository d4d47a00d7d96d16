/*
 * Reads a JSON status from the input descriptor, saves its rate-limit readings next to the saved
 * file and prints a status line. run drives it all: the input is read once, and the same bytes go
 * to the parser and to the standard input of a previously saved command. If there is such a
 * command and this is not a nested run, its output is what gets printed; otherwise own_line builds
 * the text. Missing fields shorten the line or the readings, and run returns 0 even when a step
 * fails.
 */
#include "app/insights/statusline.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/utc.hpp"

namespace ambrel::statusline {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxSavedFile = size_t{16} << 20;

// The bytes of `fd` up to its end, at most `cap`. A read error ends the
// reading with what was read.
std::string read_input(int fd, size_t cap) {
    std::string bytes(cap, '\0');
    size_t done = 0;
    while (done < cap) {
        // A pipe may hand over less than was asked for, so reading goes on until the end or the
        // cap; a call interrupted by a signal is repeated.
        const ssize_t n = ::read(fd, bytes.data() + done, cap - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    bytes.resize(done);
    return bytes;
}

// Goes on after a partial write or an interrupted call. Other errors, such as EPIPE now that run
// ignores SIGPIPE, drop the rest without a report.
void write_output(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

using json::number;

double clamp_percent(double percent) { return std::clamp(percent, 0.0, 100.0); }

// The member path rate_limits.<window>.
std::optional<json::element> window(const json::element& input, std::string_view name) {
    auto limits = json::get(input, "rate_limits");
    return limits ? json::get(*limits, name) : std::nullopt;
}

std::optional<double> used_percentage(const json::element& input, std::string_view name) {
    auto w = window(input, name);
    return w ? number(json::get(*w, "used_percentage")) : std::nullopt;
}

std::optional<std::string_view> model_name(const json::element& input) {
    auto model = json::get(input, "model");
    return model ? json::get_str(*model, "display_name") : std::nullopt;
}

// A number truncated to a 64-bit integer; none when it does not fit.
std::optional<int64_t> truncated(const json::element& value) {
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: return int64_t(value);
        case simdjson::dom::element_type::UINT64: return std::nullopt;  // above INT64_MAX
        case simdjson::dom::element_type::DOUBLE: {
            const double d = std::trunc(double(value));
            // 2^63 is exact as a double; every double below it and at or
            // above -2^63 converts without overflow.
            constexpr double kLimit = 9223372036854775808.0;
            // 2^63 itself is one above the largest int64_t, hence the strict upper test. The
            // negated form also turns away NaN.
            if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
            return static_cast<int64_t>(d);
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<int64_t> reset_ms(const json::element& value) {
    if (auto text = json::str(value)) return utc::parse_rfc3339(*text);
    const std::optional<int64_t> n = truncated(value);
    if (!n) return std::nullopt;
    return utc::ms_from_seconds_or_ms(*n);
}

std::optional<std::string> readings_document(const json::element& input, int64_t now_ms) {
    if (!input.is_object()) return std::nullopt;
    Json document = Json::object();
    for (std::string_view name : {"five_hour", "seven_day"}) {
        const auto percent = used_percentage(input, name);
        // A window without a numeric percentage is left out, while a missing or unreadable reset
        // time is kept as null: 104.2 with no resets_at gives 100.0 and null.
        if (!percent) continue;
        Json entry = Json::object();
        entry["used_percentage"] = clamp_percent(*percent);
        const auto w = window(input, name);
        const auto resets = w ? json::get(*w, "resets_at") : std::nullopt;
        const auto ms = resets ? reset_ms(*resets) : std::nullopt;
        entry["resets_at"] = ms ? Json(*ms) : Json(nullptr);
        document[std::string(name)] = std::move(entry);
    }
    if (auto model = model_name(input)) document["model"] = std::string(*model);
    document["at"] = now_ms;
    return document.dump();
}

// Parts that are missing leave no separator behind. Model "Alpha" with 41.6 and 120 percent gives
// "Alpha · 5h 42% · week 100%"; without a model the line starts at "5h".
std::string own_line(const json::element& input) {
    std::string line;
    const auto add = [&line](std::string_view part) {
        if (!line.empty()) line += " · ";
        line += part;
    };
    if (auto model = model_name(input)) add(*model);
    for (auto [name, label] : {std::pair{"five_hour", "5h "}, std::pair{"seven_day", "week "}}) {
        if (auto percent = used_percentage(input, name))
            add(label + std::to_string(std::lround(clamp_percent(*percent))) + "%");
    }
    return line;
}

// Keeps two outcomes apart: an error means the file is there but couldn't be read, an empty
// optional means nothing is saved. A missing file, text that isn't a JSON object and a null
// "previous" all count as nothing saved; read_previous folds the error into that too.
Result<std::optional<nlohmann::ordered_json>> load_previous(const std::filesystem::path& path) {
    auto bytes = read_small_file(path, kMaxSavedFile);
    if (!bytes.ok()) {
        if (bytes.error().kind == ErrorKind::NotFound) return std::optional<Json>();
        return std::move(bytes).error();
    }
    Json saved = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!saved.is_object()) return std::optional<Json>();  // also what a parse failure gives (discarded)
    auto previous = saved.find("previous");
    if (previous == saved.end() || previous->is_null()) return std::optional<Json>();
    return std::optional<Json>(*previous);
}

std::optional<nlohmann::ordered_json> read_previous(const std::filesystem::path& path) {
    auto previous = load_previous(path);
    if (!previous.ok()) return std::nullopt;
    return std::move(previous).value();
}

std::optional<std::string> previous_command(const std::optional<nlohmann::ordered_json>& previous) {
    if (!previous || !previous->is_object()) return std::nullopt;
    const auto command = previous->find("command");
    if (command == previous->end() || !command->is_string()) return std::nullopt;
    const std::string& text = command->get_ref<const std::string&>();
    // Cut at the first NUL, where a C string argument would end. Without one, find gives npos and
    // the whole text is kept.
    return text.substr(0, text.find('\0'));
}

Options options_from_environment() {
    Options options;
    if (const char* text = std::getenv("AMBREL_STATUSLINE_LIMIT_MS")) {
        char* end = nullptr;
        // strtol reports overflow through errno alone, so it is cleared first. "250" is accepted;
        // "250ms" stops before the end, "0" and "60001" are out of range, and these leave the
        // default limit in place.
        errno = 0;
        const long ms = std::strtol(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && ms >= 1 && ms <= 60000)
            options.command_limit = std::chrono::milliseconds(ms);
    }
    options.nested = std::getenv(std::string(kNestedVariable).c_str()) != nullptr;
    return options;
}

namespace {

// The output of `command` run through `sh -c` with `input` on its standard
// input; empty when it cannot start or is still running at the limit. What
// it started in the background outlives it unless it is killed at the
// limit.
std::string run_previous(const std::string& command, const std::string& input, std::chrono::milliseconds limit) {
    // Marks the child's environment. If the command starts this program again,
    // options_from_environment finds the variable, whatever its value, and run prints its own line
    // instead of running the command, which ends the recursion.
    static constexpr std::string_view kMark[] = {"AMBREL_STATUSLINE_NESTED=1"};
    static_assert(kMark[0].starts_with(kNestedVariable));
    process::Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.arguments = {"-c", command};
    invocation.environment = process::inherited_environment({}, kMark);
    invocation.input = input;
    invocation.after_exit = process::AfterExit::LeaveGroup;
    auto finished = process::run(invocation, process::Clock::now() + limit);
    if (!finished.ok()) return {};
    // A command still running at the deadline is killed; what it printed
    // counts only when it had closed its output by then.
    if (finished->ending == process::Ending::TimedOut && !finished->output_done) return {};
    return std::move(finished->output);
}

}  // namespace

int run(std::span<const std::string> args, const Options& options) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input = read_input(options.input, kMaxInput);
    const int64_t now = utc::now_ms();
    // Declared before status and kept to the end of run, because the parsed element refers to the
    // parser's storage.
    json::Parser parser;
    const std::optional<json::element> status = parser.parse(input);

    const std::optional<std::filesystem::path> saved =
        args.empty() ? std::nullopt : std::optional<std::filesystem::path>(args[0]);
    // Saved before the command runs, so a slow command can't delay the readings. A nested run
    // saves them as well, and a failed write doesn't stop the line from being printed.
    if (saved && saved->has_parent_path() && status) {
        if (auto document = readings_document(*status, now))
            (void)write_private_file(saved->parent_path() / kReadingsFile, *document);
    }

    const std::optional<std::string> command =
        saved && !options.nested ? previous_command(read_previous(*saved)) : std::nullopt;
    // Once there is a command its output stands, even when empty after a failure or timeout;
    // own_line is no fallback for it.
    if (command) write_output(options.output, run_previous(*command, input, options.command_limit));
    else write_output(options.output, status ? own_line(*status) : std::string());
    return 0;
}

}  // namespace ambrel::statusline
