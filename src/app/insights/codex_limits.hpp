// What Codex knows of the signed-in account's plan limits, from two sources
// turned into one `CodexLimits` by one set of window rules: the rate limits
// that the newest Codex session log ("rollout-*.jsonl") last recorded, and
// the answer of Codex's app-server (`codex app-server --stdio`, JSON lines)
// asked by the probe. The probe starts Codex at most once per `fresh_for`
// (900 s): its result, none included, is kept for the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/homes.hpp"
#include "common/json.hpp"

namespace ambrel::codex_limits {

// One allowance window of a reading.
struct Window {
    std::string label;                 // "5h", "Week", or from the window's length ("1d", "2w", "90m")
    double used_pct = 0;               // 0..100; 0 once the window has reset
    std::optional<int64_t> resets_at;  // epoch ms; none when unknown or passed
    bool operator==(const Window&) const = default;
};

// One reading; never without windows.
struct CodexLimits {
    std::optional<std::string> plan;
    std::vector<Window> windows;     // primary, then secondary
    int64_t as_of = 0;               // epoch ms
    std::vector<std::string> reset;  // labels of the windows that had reset by the time it was read, in order
    bool operator==(const CodexLimits&) const = default;
};

// ---- The window rules ------------------------------------------------------------

// The label of a window `minutes` long: "Week" for 10080, else whole weeks
// ("2w"), whole days ("1d"), minutes that are no whole hour ("90m"), or
// hours ("5h"); `fallback` when the length is no positive integer.
std::string window_label(std::optional<int64_t> minutes, std::string_view fallback);

// The reading of a rate-limits object {"primary", "secondary", "plan_type"}
// taken at `as_of`, as seen at `now`. A window needs a numeric
// "used_percent" (clamped to 0..100); its reset time is "resets_at" (an
// integer below 10^11 counts as seconds, else milliseconds), else as_of plus
// "resets_in_seconds"; a reset time at or before `now` means the window has
// reset (0 %, no reset time, its label in `reset`). A time whose milliseconds
// do not fit 64 bits is no time. None without any window.
std::optional<CodexLimits> parse_rate_limits(const json::element& rate_limits, int64_t as_of, int64_t now);

// ---- The session logs ------------------------------------------------------------

// The plain rollout log modified last under each home's "sessions" folder
// (at most 5 levels below it; links are not followed); none without one.
std::optional<std::filesystem::path> newest_rollout(const std::vector<std::filesystem::path>& codex_homes);

// The newest reading in the last 1 MiB of the newest rollout log: its lines
// from the end, the first "rate_limits" of an event's payload that has a
// time ("timestamp") and gives a reading. None when there is none.
std::optional<CodexLimits> from_session_logs(const std::vector<std::filesystem::path>& codex_homes, int64_t now);

// ---- The app-server probe --------------------------------------------------------

// The three request lines written to the app-server.
std::string requests();

// A window of the app-server's "rateLimits" in the session logs' form:
// {"used_percent", "window_minutes", "resets_at"} from the first of
// usedPercent/used_percent, windowDurationMins/window_minutes,
// resetsAt/resets_at that is present and not null (else null), as JSON text;
// "null" when the member is no object.
std::string window_from_json(const json::element& rate_limits, std::string_view name);

// The reading of the app-server's answer (the object whose "id" is 2) at
// `now`: none when its "result" holds no object "rateLimits" (the attempt
// failed); otherwise the rules' reading, which may be none too.
std::optional<std::optional<CodexLimits>> reading_of_answer(const json::element& answer, int64_t now);

// Where "codex" is looked for, in order: the absolute directories of PATH
// (an empty or relative entry would name the current directory), then
// /opt/homebrew/bin, /usr/local/bin, and in the home .local/bin,
// .npm-global/bin, .bun/bin, .volta/bin, .cargo/bin, and "npm" in the
// per-user data directory.
std::vector<std::filesystem::path> search_dirs(const homes::Env& env, const std::filesystem::path& home);
// The first directory's "codex" that is a regular file (links followed).
std::optional<std::filesystem::path> find_codex(const std::vector<std::filesystem::path>& dirs);

struct ProbeOptions {
    std::vector<std::filesystem::path> search_dirs;
    // PATH as it is for the child: the executable's directory comes first.
    std::string path = {};
    // How long an attempt waits for the answer.
    std::chrono::milliseconds answer_limit{10000};
    // How long a result is kept.
    std::chrono::seconds fresh_for{900};
    // The monotonic clock of the cache; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// The app-server probe with its cache. A caller that finds the result stale
// probes while holding the lock, so that others wait and then take the fresh
// result: Codex never runs twice at once for one Probe.
class Probe {
public:
    explicit Probe(ProbeOptions options);
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The cached result while it is fresh, else a new probe's, whose reading
    // is as of `now_ms`. Starts "codex app-server --stdio", then "codex
    // app-server"; each attempt ends at the answer, when Codex ends, or at the
    // answer limit, and Codex is then killed.
    std::optional<CodexLimits> limits(int64_t now_ms);

private:
    std::optional<CodexLimits> probe(int64_t now_ms) const;

    const ProbeOptions options_;
    std::mutex lock_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<CodexLimits>>> slot_;
};

// The process's probe over the environment's PATH and the user's home,
// made on first use.
Probe& app_server();

}  // namespace ambrel::codex_limits
