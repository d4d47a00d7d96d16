// Usage limits: how much of the 5-hour and weekly allowances of each
// assistant plan the user has used, one row per tool, for the page's
// `usage_limits` and, summarised, for the heartbeat.
//
// The readings are local: Claude Code's from claude-rate-limits.json (written
// by the status-line mode while the hook is installed), Codex's from its
// newest session log and its app-server (app/insights/codex_limits.hpp); plans from
// the tools' accounts in the store. Each call starts from nothing (the
// app-server probe keeps its own cache) and blocks: run it on the blocking
// pool. Any thread may call it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/insights/codex_limits.hpp"
#include "app/base/args.hpp"
#include "collector/homes.hpp"
#include "common/result.hpp"

namespace ambrel::limits {

using codex_limits::CodexLimits;
using codex_limits::Window;

inline constexpr std::string_view kTurnOnHook = "Turn on Claude Code limits to see your 5-hour and weekly use here.";
inline constexpr std::string_view kNoReadingYet = "Appears after your next Claude Code message.";
inline constexpr std::string_view kNoPlanLimits =
    "Claude Code didn't report plan limits. They show for Pro and Max sign-ins, not API keys.";
inline constexpr std::string_view kOlderReading = "Older reading. It updates on your next Claude Code message.";
inline constexpr std::string_view kNoCodexReading =
    "Codex hasn't saved a limits reading yet. It writes one during each session, so this fills in after you next "
    "use Codex.";
inline constexpr std::string_view kCursorNote = "Cursor keeps its limits on its servers.";
inline constexpr std::string_view kOtherToolNote = "Ambrel can't read this tool's limits yet.";

// A reading older than this gets kOlderReading.
inline constexpr int64_t kOldReadingMs = 21'600'000;

// One row: {"tool", "plan", "status" ("ok" or "unavailable"), "windows"
// [{"label", "used_pct", "resets_at"}], "note", "as_of"} and, on the Claude
// Code row only, "hook".
struct Limit {
    std::string tool;
    std::optional<std::string> plan;
    bool ok = false;
    std::vector<Window> windows;
    std::optional<std::string> note;
    std::optional<int64_t> as_of;
    std::optional<bool> hook;
    bool operator==(const Limit&) const = default;
};

// A row with status "unavailable", no windows, `note` and no "as_of".
Limit unavailable_limit(std::string tool, std::optional<std::string> plan, std::string_view note);

// What a reading is taken from besides the data directory.
struct Sources {
    ToolHomes homes;
    int64_t now_ms = 0;
    // The app-server's reading as of `now_ms` (the probe, with its cache).
    std::function<std::optional<CodexLimits>(int64_t now_ms)> app_server;
};
// The detected homes, the time now and the process's probe.
Sources detected_sources();

// The rows: the store's tool keys (ascending), then "claude_code", "codex"
// and "cursor" when detected and not listed yet. Errors: the store that
// can't be opened ("Ambrel's local data couldn't be opened.") or read
// ("Ambrel's local data couldn't be read."); nothing else fails.
Result<std::vector<Limit>> read_limits(const std::filesystem::path& data_dir, const Sources& sources);
Result<std::vector<Limit>> read_limits(const std::filesystem::path& data_dir);

// The rows as the page gets them: a compact JSON array.
std::string to_json(const std::vector<Limit>& rows);

// The heartbeat's summary: at most 10 entries {"tool", "plan", "as_of",
// "windows"} of the "ok" rows whose time formats, each with at most 4
// windows {"kind" ("five_hour" for "5h", "seven_day" for "Week"),
// "used_pct" (0..100, null when not finite), "resets_at"} that have a reset
// time; a row left without windows gives none. Times as RFC 3339 UTC text.
std::vector<nlohmann::ordered_json> for_heartbeat(const std::vector<Limit>& rows);

// The command `usage_limits` (no arguments): the rows as JSON.
Result<std::string> usage_limits(const std::filesystem::path& data_dir, const args::Args& args);

}  // namespace ambrel::limits
