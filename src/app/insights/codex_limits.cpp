/*
 * Two routes end in `parse_rate_limits`, so the rules for labels, clamping and resets exist once.
 * The log route finds one file, reads its last lines and passes on the first usable object
 * together with the time of its event. The probe route runs the executable, writes the requests,
 * picks the answer out of the output and rewrites its members under the log's names before
 * parsing. A step that fails gives an empty optional rather than an error. The state kept between
 * calls is the slot of a `Probe`, read and written under its lock.
 */
#include "app/insights/codex_limits.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "collector/insights/transcript.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"
#include "common/version.hpp"

namespace ambrel::codex_limits {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWeekMinutes = 10080;
constexpr int64_t kDayMinutes = 1440;
constexpr int kMaxDepth = 5;

using json::number;

// An absent member and one that is no integer both come out as none, so callers need a single
// test.
std::optional<int64_t> integer(const std::optional<json::element>& value) {
    return value ? json::int64(*value) : std::nullopt;
}

// A window's reset time in epoch ms (see `parse_rate_limits`).
std::optional<int64_t> reset_time(const json::element& window, int64_t as_of) {
    // An absolute time wins over a relative one; the relative member is tried only when this one
    // is absent or no integer.
    if (const auto at = integer(json::get(window, "resets_at"))) return utc::ms_from_seconds_or_ms(*at);
    if (const auto in = integer(json::get(window, "resets_in_seconds"))) {
        int64_t ms = 0;
        // Both steps are checked because signed overflow is undefined and the seconds come from
        // outside. With as_of 1000000 and 600 seconds, 600000 is added and the result is 1600000.
        if (__builtin_mul_overflow(*in, int64_t{1000}, &ms) || __builtin_add_overflow(as_of, ms, &ms))
            return std::nullopt;
        return ms;
    }
    return std::nullopt;
}

}  // namespace

std::string window_label(std::optional<int64_t> minutes, std::string_view fallback) {
    if (!minutes || *minutes <= 0) return std::string(fallback);
    const int64_t m = *minutes;
    if (m == kWeekMinutes) return "Week";
    // The larger unit has to be tested first: 20160 is divisible by both 10080 and 1440 and must
    // give "2w", not "14d". Further down, 1440 gives "1d", 90 leaves a remainder of 30 and gives
    // "90m", and 300 gives "5h".
    if (m % kWeekMinutes == 0) return std::to_string(m / kWeekMinutes) + "w";
    if (m % kDayMinutes == 0) return std::to_string(m / kDayMinutes) + "d";
    if (m % 60 != 0) return std::to_string(m) + "m";
    return std::to_string(m / 60) + "h";
}

std::optional<CodexLimits> parse_rate_limits(const json::element& rate_limits, int64_t as_of, int64_t now) {
    CodexLimits reading;
    reading.as_of = as_of;
    // The second string of each pair is the label used when the window states no usable length.
    // The order here is also the order of `windows` and `reset`.
    for (auto [name, fallback] : {std::pair{"primary", "5h"}, std::pair{"secondary", "Week"}}) {
        const auto window = json::get(rate_limits, name);
        if (!window || !window->is_object()) continue;
        const auto used = number(json::get(*window, "used_percent"));
        // Only this window is dropped; the other one can still make a reading.
        if (!used) continue;
        std::optional<int64_t> resets_at = reset_time(*window, as_of);
        // A window without a known reset time never counts as reset and keeps its recorded
        // percentage, however old the reading is.
        const bool reset = resets_at && now >= *resets_at;
        if (reset) resets_at.reset();
        // After a reset the recorded percentage belongs to the window that ended, so it is
        // replaced by 0 rather than clamped.
        reading.windows.push_back(Window{window_label(integer(json::get(*window, "window_minutes")), fallback),
                                         reset ? 0.0 : std::clamp(*used, 0.0, 100.0), resets_at});
        // Must follow the `push_back`, since it takes the label from the window just added.
        if (reset) reading.reset.push_back(reading.windows.back().label);
    }
    if (reading.windows.empty()) return std::nullopt;
    if (auto plan = json::get_str(rate_limits, "plan_type")) reading.plan = std::string(*plan);
    return reading;
}

// ---- The session logs ------------------------------------------------------------

namespace {

struct Candidate {
    fs::path path;
    int64_t mtime = 0;
};

// Searches depth first and carries the best file so far in `newest`, which the recursion and the
// caller share. A directory that can't be opened is passed over, and the search goes on.
void walk(const fs::path& dir, int depth, std::optional<Candidate>& newest) {
    // The handle closes on every way out. A parent's listing stays open while its children are
    // walked, so at most `kMaxDepth` are open at once.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = dir / name;
        unsigned char type = entry->d_type;
        struct stat st {};
        bool have_stat = false;
        // Some file systems don't report the type with the entry, so it is looked up. Whatever is
        // neither a directory nor a regular file is filed as a link here, which the test below
        // rejects.
        if (type == DT_UNKNOWN) {
            if (::lstat(path.c_str(), &st) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // The starting folder has depth 0 and the deepest one listed has depth 4, so a log in
            // sessions/a/b/c/d is found and one a folder deeper is not.
            if (depth + 1 < kMaxDepth) walk(path, depth + 1, newest);
            continue;
        }
        if (type != DT_REG || !name.starts_with("rollout-") || !name.ends_with(".jsonl") || !text::valid_utf8(name))
            continue;
        // The time is still needed when the listing gave the type. The type is tested again
        // because the entry may have been replaced since it was listed.
        if (!have_stat && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        const int64_t mtime = mtime_ns(st);
        // On equal times the file met first stays.
        if (!newest || mtime > newest->mtime) newest = Candidate{path, mtime};
    }
}

}  // namespace

std::optional<fs::path> newest_rollout(const std::vector<fs::path>& codex_homes) {
    std::optional<Candidate> newest;
    // One candidate runs through all homes, so the result is the newest file overall, not the
    // newest of the first home that has one.
    for (const fs::path& home : codex_homes) walk(home / "sessions", 0, newest);
    if (!newest) return std::nullopt;
    return newest->path;
}

std::optional<CodexLimits> from_session_logs(const std::vector<fs::path>& codex_homes, int64_t now) {
    const auto log = newest_rollout(codex_homes);
    if (!log) return std::nullopt;
    const transcript::Tail tail = transcript::tail_lines(*log);
    json::Parser parser;
    for (std::string_view line : tail.lines) {
        // A cheap text search spares parsing most other lines. It proves nothing about where the
        // name occurs, so the structure is still checked below.
        if (!transcript::has_literal(line, "\"rate_limits\"")) continue;
        const auto root = parser.parse(line);
        if (!root || !root->is_object()) continue;
        const auto payload = json::get(*root, "payload");
        if (!payload || !payload->is_object()) continue;
        const auto rate_limits = json::get(*payload, "rate_limits");
        if (!rate_limits) continue;
        // The event's own time becomes `as_of`, so that "resets_in_seconds" counts from when the
        // limits were recorded and not from now.
        const auto at = transcript::timestamp_ms(*root);
        if (!at) continue;
        // A line whose limits hold no usable window doesn't end the search; an older line may
        // still answer.
        if (auto reading = parse_rate_limits(*rate_limits, *at, now)) return reading;
    }
    return std::nullopt;
}

// ---- The app-server probe --------------------------------------------------------

std::string requests() {
    // Each message is one JSON object closed by a line feed. The handshake comes first: the
    // initialize request, then a notification, which has no id because it expects no answer.
    std::string out = R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorvel-ambrel",)"
                      R"("title":"Quorvel Ambrel","version":)";
    json::write_string(out, kVersion);
    out += "}}}\n";
    out += R"({"method":"initialized"})"
           "\n";
    // The id has to stay the one `AnswerScanner` looks for; otherwise every attempt would end
    // without an answer.
    out += R"({"id":2,"method":"account/rateLimits/read"})"
           "\n";
    return out;
}

namespace {

// The first of two members that is present and not null, as JSON text.
std::string first_present(const json::element& object, std::string_view a, std::string_view b) {
    for (std::string_view key : {a, b}) {
        const auto value = json::get(object, key);
        // A null under the first name doesn't hide a value under the second.
        if (value && !value->is_null()) return simdjson::minify(*value);
    }
    return "null";
}

}  // namespace

std::string window_from_json(const json::element& rate_limits, std::string_view name) {
    const auto window = json::get(rate_limits, name);
    if (!window || !window->is_object()) return "null";
    // Values are carried over as they are, so checking their types is left to `parse_rate_limits`.
    // For example, usedPercent 12, windowDurationMins 300 and a null resetsAt become
    // {"used_percent":12,"window_minutes":300,"resets_at":null}, which is read as a "5h" window
    // without a reset time.
    return "{\"used_percent\":" + first_present(*window, "usedPercent", "used_percent") +
           ",\"window_minutes\":" + first_present(*window, "windowDurationMins", "window_minutes") +
           ",\"resets_at\":" + first_present(*window, "resetsAt", "resets_at") + "}";
}

std::optional<std::optional<CodexLimits>> reading_of_answer(const json::element& answer, int64_t now) {
    const auto result = json::get(answer, "result");
    if (!result || !result->is_object()) return std::nullopt;
    const auto rate_limits = json::get(*result, "rateLimits");
    if (!rate_limits || !rate_limits->is_object()) return std::nullopt;
    const std::string rewritten = "{\"primary\":" + window_from_json(*rate_limits, "primary") +
                                  ",\"secondary\":" + window_from_json(*rate_limits, "secondary") +
                                  ",\"plan_type\":" + first_present(*rate_limits, "planType", "plan_type") + "}";
    json::Parser parser;
    const auto parsed = parser.parse(rewritten);
    if (!parsed) return std::optional<CodexLimits>();  // not reached: the parts are valid JSON
    // The answer describes the present, so the time of the reading and the time it is seen at are
    // the same.
    return parse_rate_limits(*parsed, now, now);
}

namespace {

// The entries of a PATH value that name a directory whatever the current
// one: an empty or relative entry is left out.
std::vector<std::string_view> absolute_entries(std::string_view path) {
    // The entries are views into `path` and must not outlive its text. "/usr/bin::bin:/opt/x"
    // gives "/usr/bin" and "/opt/x".
    std::vector<std::string_view> entries;
    for (;;) {
        const size_t colon = path.find(':');
        const std::string_view entry = path.substr(0, colon);
        if (entry.starts_with('/')) entries.push_back(entry);
        if (colon == std::string_view::npos) return entries;
        path.remove_prefix(colon + 1);
    }
}

}  // namespace

std::vector<fs::path> search_dirs(const homes::Env& env, const fs::path& home) {
    std::vector<fs::path> dirs;
    if (const auto path = env("PATH"))
        for (std::string_view entry : absolute_entries(*path)) dirs.emplace_back(entry);
    dirs.emplace_back("/opt/homebrew/bin");
    dirs.emplace_back("/usr/local/bin");
    // Joined to an empty home, these would be relative paths and depend on the current directory.
    if (!home.empty()) {
        for (const char* below : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"})
            dirs.push_back(home / below);
    }
    const auto data_home = env("XDG_DATA_HOME");
    // A relative value is treated like an unset one, and the default below the home is used.
    if (data_home && !data_home->empty() && data_home->front() == '/') dirs.push_back(fs::path(*data_home) / "npm");
    else if (!home.empty()) dirs.push_back(home / ".local" / "share" / "npm");
    return dirs;
}

std::optional<fs::path> find_codex(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs) {
        const fs::path candidate = dir / "codex";
        struct stat st {};
        // Directories that don't exist fail here too, so the list needs no check beforehand.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Reads the app-server's output line by line as it arrives, up to the
// answer: the first JSON object whose "id" is the integer 2. A line that is
// not UTF-8 ends the reading without one.
class AnswerScanner {
public:
    // Looks at the complete lines not looked at yet (and, once the output
    // has `ended`, at a last line without a line feed). True when done.
    bool feed(std::string_view output, bool ended) {
        while (!done_) {
            const size_t end = output.find('\n', scanned_);
            if (end == std::string_view::npos) {
                if (ended && scanned_ < output.size()) look_at(output.substr(scanned_));
                scanned_ = output.size();
                break;
            }
            look_at(output.substr(scanned_, end - scanned_));
            scanned_ = end + 1;
        }
        return done_;
    }
    const std::optional<std::string>& answer() const { return answer_; }

private:
    void look_at(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!text::valid_utf8(line)) {
            // Done without an answer: the attempt counts as failed, and `Probe::probe` goes on to
            // its next arguments.
            done_ = true;
            return;
        }
        const auto root = parser_.parse(line);
        // Lines that are no JSON object are skipped, so other text in the output does no harm.
        if (!root || !root->is_object()) return;
        const auto id = json::get(*root, "id");
        // An id that is no integer gives none, which differs from 2 as well. The reply to the
        // initialize request, with id 1, is passed over here.
        if (!id || json::int64(*id) != 2) return;
        // Copied, because `line` is only a view into the output passed to `feed`.
        answer_ = std::string(line);
        done_ = true;
    }

    size_t scanned_ = 0;
    bool done_ = false;
    std::optional<std::string> answer_;
    json::Parser parser_;
};

// PATH for the child: Codex's own directory first (an npm-installed Codex
// finds its node beside it), then the absolute entries of `path`, then the
// two package-manager directories; `path` itself when a directory can't be
// joined with ":".
std::string child_path(const fs::path& codex, std::string_view path) {
    const std::string own = codex.parent_path().string();
    // PATH has no way to escape a colon: "/opt/a:b" would be read as "/opt/a" and the relative
    // "b".
    if (own.find(':') != std::string::npos) return std::string(path);
    std::string joined = own;
    for (std::string_view entry : absolute_entries(path)) (joined += ':') += entry;
    return joined + ":/opt/homebrew/bin:/usr/local/bin";
}

}  // namespace

Probe::Probe(ProbeOptions options) : options_(std::move(options)) {}

std::optional<CodexLimits> Probe::limits(int64_t now_ms) {
    const auto monotonic = [this] {
        return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
    };
    std::lock_guard lock(lock_);
    // A result kept at 100 s with a limit of 900 s is returned until just before 1000 s. It is
    // returned unchanged: `now_ms` plays no part here, so a window that resets in the meantime
    // still shows its old percentage.
    if (slot_ && monotonic() - slot_->first < options_.fresh_for) return slot_->second;
    std::optional<CodexLimits> result = probe(now_ms);
    // The clock is read again after the probe, so the time spent waiting for Codex doesn't shorten
    // how long the result is kept.
    slot_.emplace(monotonic(), result);
    return result;
}

std::optional<CodexLimits> Probe::probe(int64_t now_ms) const {
    const auto codex = find_codex(options_.search_dirs);
    if (!codex) return std::nullopt;
    const std::string path_entry = "PATH=" + child_path(*codex, options_.path);
    const std::string_view add[] = {path_entry};
    for (const auto& arguments :
         {std::vector<std::string>{"app-server", "--stdio"}, std::vector<std::string>{"app-server"}}) {
        process::Invocation invocation;
        invocation.program = codex->string();
        invocation.arguments = arguments;
        invocation.environment = process::inherited_environment({}, add);
        invocation.input = requests();
        // The input stays open after the requests, since a server that reads its end could stop
        // before answering.
        invocation.after_input = process::AfterInput::KeepOpen;
        auto child = process::spawn(invocation);
        if (!child.ok()) continue;
        AnswerScanner scanner;
        // The limit applies to each attempt. With the default of 10 s, two silent attempts keep
        // the caller, and those waiting for the lock, for about 20 s.
        auto finished = child->wait(process::Clock::now() + options_.answer_limit,
                                    [&scanner](std::string_view output) { return scanner.feed(output, false); });
        if (!finished.ok()) continue;
        scanner.feed(finished->output, finished->ending != process::Ending::TimedOut);
        if (!scanner.answer()) continue;
        json::Parser parser;
        const auto answer = parser.parse(*scanner.answer());
        if (!answer) continue;
        // The outer optional decides whether to go on: a refused answer leads to the next
        // arguments, while a valid answer without usable windows is returned as none and ends the
        // probe.
        if (auto reading = reading_of_answer(*answer, now_ms)) return *reading;
    }
    return std::nullopt;
}

Probe& app_server() {
    // Initialised once, even when several threads call first. Later changes to the environment are
    // not seen by this probe.
    static Probe probe([] {
        ProbeOptions options;
        options.search_dirs = search_dirs(homes::process_env, homes::user_home());
        // An unset variable gives a null pointer, which must not be assigned to a string; the path
        // then stays empty.
        if (const char* path = std::getenv("PATH")) options.path = path;
        return options;
    }());
    return probe;
}

}  // namespace ambrel::codex_limits
