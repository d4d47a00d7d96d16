/*
 * Builds one row per tool telling how much of its plan's usage windows is used, then writes the
 * rows out in two forms. read_limits gathers the tool keys of the store, adds tools detected by
 * their directories, and picks a builder for each key; only Claude Code and Codex have readings,
 * and other tools get a row with a note. Sources carries the clock, the directories and the Codex
 * server call, so all rows of one call are judged at the same instant. A tool without a reading
 * still yields a row; only a failure to open the store or list its tools fails the call.
 */
#include "app/insights/limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "app/insights/claude_hook.hpp"
#include "app/insights/load_share.hpp"
#include "app/insights/statusline.hpp"
#include "collector/insights/insights.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/utc.hpp"

namespace ambrel::limits {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;
using Plans = std::map<std::string, std::string, std::less<>>;

constexpr size_t kMaxReadingFile = size_t{1} << 20;
// These two caps bound what for_heartbeat returns; to_json writes every row and window.
constexpr size_t kMaxEntries = 10;
constexpr size_t kMaxWindows = 4;

// Plans compares with std::less<>, so the lookup takes the string_view without building a string.
std::optional<std::string> plan_of(const Plans& plans, std::string_view tool) {
    const auto found = plans.find(tool);
    if (found == plans.end()) return std::nullopt;
    return found->second;
}

// Each tool's plan from the accounts table; a later row for a tool wins.
Plans read_plans(sqlite::Db& db) {
    Plans plans;
    auto st = db.prepare("SELECT tool, plan FROM accounts WHERE plan IS NOT NULL AND plan <> ''");
    // Plans are optional detail: a failed query gives an empty map, and a failed step ends the
    // loop with the plans read so far, so the rows are still built.
    if (!st.ok()) return plans;
    for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        // An SQLite column can hold values of other types than the declared one, so a row whose
        // tool or plan is not text is skipped.
        if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
        plans.insert_or_assign(std::string(st->text(0)), std::string(st->text(1)));
    }
    return plans;
}

bool is_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool any_directory(const std::vector<fs::path>& paths) { return std::any_of(paths.begin(), paths.end(), is_directory); }

// ---- Claude Code ------------------------------------------------------------------

using json::number;

// "The 5-hour and weekly windows reset since last reading." and the like.
std::string reset_note(const std::vector<std::string_view>& words) {
    std::string joined;
    for (std::string_view word : words) {
        if (!joined.empty()) joined += " and ";
        joined += word;
    }
    return "The " + joined + " window" + (words.size() > 1 ? "s" : "") + " reset since last reading.";
}

// Gives one of three kinds of row: hook false with the turn-on note when the hook is not
// installed, hook true with the no-reading note when the readings file can't be read or parsed, or
// hook true with the windows of the last reading.
Limit claude_row(const fs::path& data_dir, const Sources& sources, std::optional<std::string> plan) {
    const auto settings = claude_hook::settings_path(sources.homes);
    if (!settings || !claude_hook::hook_installed(*settings)) {
        Limit row = unavailable_limit("claude_code", std::move(plan), kTurnOnHook);
        row.hook = false;
        return row;
    }
    Limit row = unavailable_limit("claude_code", std::move(plan), kNoReadingYet);
    row.hook = true;
    auto bytes = read_small_file(data_dir / statusline::kReadingsFile, kMaxReadingFile);
    if (!bytes.ok()) return row;
    json::Parser parser;
    const auto reading = parser.parse(*bytes);
    if (!reading) return row;

    const auto at = json::get(*reading, "at");
    row.as_of = at ? json::int64(*at) : std::nullopt;
    std::vector<std::string_view> reset_words;
    const struct {
        std::string_view member, label, word;
    } windows[] = {{"five_hour", "5h", "5-hour"}, {"seven_day", "Week", "weekly"}};
    for (const auto& w : windows) {
        const auto window = json::get(*reading, w.member);
        const auto used = window ? number(json::get(*window, "used_percentage")) : std::nullopt;
        // A window without a numeric percentage is left out. Past this line the window is known to
        // exist, since used is only set from it.
        if (!used) continue;
        const auto resets = json::get(*window, "resets_at");
        const std::optional<int64_t> resets_at = resets ? json::int64(*resets) : std::nullopt;
        // At or after its reset time the stored percentage no longer applies, so the window is
        // shown as 0 used with no reset time. With resets_at 5000, a clock of 4999 keeps the
        // reading and 5000 resets it. A window without a reset time is kept as reported.
        if (resets_at && sources.now_ms >= *resets_at) {
            row.windows.push_back(Window{std::string(w.label), 0, std::nullopt});
            reset_words.push_back(w.word);
        } else {
            row.windows.push_back(Window{std::string(w.label), *used, resets_at});
        }
    }

    std::vector<std::string> notes;
    if (row.windows.empty()) notes.emplace_back(kNoPlanLimits);
    if (!reset_words.empty()) notes.push_back(reset_note(reset_words));
    int64_t age = 0;
    if (row.as_of && (__builtin_sub_overflow(sources.now_ms, *row.as_of, &age) || age > kOldReadingMs))
        notes.emplace_back(kOlderReading);  // an overflow means an age beyond any bound (as_of far in the past)
    // Drops the no-reading note the row started with; from here the note comes only from the notes
    // collected above, joined by spaces, or stays absent.
    row.note.reset();
    for (const std::string& note : notes) row.note = row.note ? *row.note + " " + note : note;
    row.ok = !row.windows.empty();
    return row;
}

// ---- Codex ---------------------------------------------------------------------------

Limit codex_row(const Sources& sources, std::optional<std::string> plan) {
    const std::optional<CodexLimits> logged = codex_limits::from_session_logs(sources.homes.codex, sources.now_ms);
    const std::optional<CodexLimits> served =
        sources.app_server ? sources.app_server(sources.now_ms) : std::optional<CodexLimits>();
    const std::optional<CodexLimits>* chosen = &served;
    // The later reading wins and a tie goes to the server: with both at 2000 the served one is
    // used, with the log at 2001 the logged one. When the server gives nothing, chosen points at
    // the log reading, which may be empty too and is tested next.
    if (!served || (logged && logged->as_of > served->as_of)) chosen = &logged;
    if (!*chosen) return unavailable_limit("codex", std::move(plan), kNoCodexReading);
    const CodexLimits& reading = **chosen;
    Limit row;
    row.tool = "codex";
    // The plan named in the reading takes precedence over the one from the accounts table.
    row.plan = reading.plan ? reading.plan : std::move(plan);
    row.ok = true;
    row.windows = reading.windows;
    row.as_of = reading.as_of;
    // A reading taken before a window reset says so, as Claude Code's does.
    if (!reading.reset.empty()) {
        std::vector<std::string_view> words;
        for (const std::string& label : reading.reset)
            words.push_back(label == "5h" ? "5-hour" : label == "Week" ? "weekly" : std::string_view(label));
        row.note = reset_note(words);
    }
    return row;
}

// JSON has no form for NaN or infinity, so both become null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// Leaves ok, the windows, as_of and hook at their defaults; claude_row fills them in afterwards.
Limit unavailable_limit(std::string tool, std::optional<std::string> plan, std::string_view note) {
    Limit row;
    row.tool = std::move(tool);
    row.plan = std::move(plan);
    row.note = std::string(note);
    return row;
}

Sources detected_sources() {
    Sources sources;
    sources.homes = ToolHomes::detect();
    sources.now_ms = utc::now_ms();
    sources.app_server = [](int64_t now) { return codex_limits::app_server().limits(now); };
    return sources;
}

Result<std::vector<Limit>> read_limits(const fs::path& data_dir, const Sources& sources) {
    TRY_ASSIGN(db, insights::open_store(data_dir));
    TRY_ASSIGN(tools, insights::tool_keys(db));
    // Appends a detected tool only when the store did not list it, so a tool never gets two rows
    // and the store's keys keep their places at the front.
    const auto add = [&tools](std::string_view tool, bool detected) {
        if (detected && std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.emplace_back(tool);
    };
    add("claude_code", !sources.homes.claude.empty());  // each one has "projects"
    add("codex", any_directory(sources.homes.codex));
    add("cursor", any_directory(sources.homes.cursor));
    const Plans plans = read_plans(db);

    std::vector<Limit> rows;
    rows.reserve(tools.size());
    for (const std::string& tool : tools) {
        std::optional<std::string> plan = plan_of(plans, tool);
        if (tool == "claude_code") rows.push_back(claude_row(data_dir, sources, std::move(plan)));
        else if (tool == "codex") rows.push_back(codex_row(sources, std::move(plan)));
        else if (tool == "cursor") rows.push_back(unavailable_limit(tool, std::move(plan), kCursorNote));
        else rows.push_back(unavailable_limit(tool, std::move(plan), kOtherToolNote));
    }
    return rows;
}

Result<std::vector<Limit>> read_limits(const fs::path& data_dir) { return read_limits(data_dir, detected_sources()); }

std::string to_json(const std::vector<Limit>& rows) {
    Json out = Json::array();
    for (const Limit& row : rows) {
        Json windows = Json::array();
        for (const Window& w : row.windows) {
            Json window = Json::object();
            window["label"] = w.label;
            window["used_pct"] = number_or_null(w.used_pct);
            window["resets_at"] = w.resets_at ? Json(*w.resets_at) : Json(nullptr);
            windows.push_back(std::move(window));
        }
        Json entry = Json::object();
        entry["tool"] = row.tool;
        entry["plan"] = row.plan ? Json(*row.plan) : Json(nullptr);
        entry["status"] = row.ok ? "ok" : "unavailable";
        entry["windows"] = std::move(windows);
        entry["note"] = row.note ? Json(*row.note) : Json(nullptr);
        entry["as_of"] = row.as_of ? Json(*row.as_of) : Json(nullptr);
        // The key is written only for rows that set it, which are Claude Code's; for other tools
        // it is absent rather than null.
        if (row.hook) entry["hook"] = *row.hook;
        out.push_back(std::move(entry));
    }
    return out.dump();
}

std::vector<nlohmann::ordered_json> for_heartbeat(const std::vector<Limit>& rows) {
    std::vector<Json> entries;
    for (const Limit& row : rows) {
        // Counts the entries kept, so skipped rows do not use up the cap.
        if (entries.size() == kMaxEntries) break;
        if (!row.ok || !row.as_of) continue;
        const auto as_of = utc::format_seconds(*row.as_of);
        if (!as_of) continue;
        Json windows = Json::array();
        for (const Window& w : row.windows) {
            if (windows.size() == kMaxWindows) break;
            const char* kind = w.label == "5h" ? "five_hour" : w.label == "Week" ? "seven_day" : nullptr;
            const auto resets_at = w.resets_at ? utc::format_seconds(*w.resets_at) : std::nullopt;
            // Drops windows with another label or without a reset time that can be formatted. A
            // window that claude_row found already reset has no reset time, so it goes too, and a
            // row with only such windows is left out below.
            if (!kind || !resets_at) continue;
            Json window = Json::object();
            window["kind"] = kind;
            // Finiteness is tested first because clamping would turn infinity into 100 and let NaN
            // through. A value of 104.2 is sent as 100 here, while to_json writes it unchanged.
            window["used_pct"] = std::isfinite(w.used_pct) ? Json(std::clamp(w.used_pct, 0.0, 100.0)) : Json(nullptr);
            window["resets_at"] = *resets_at;
            windows.push_back(std::move(window));
        }
        if (windows.empty()) continue;
        Json entry = Json::object();
        entry["tool"] = row.tool;
        entry["plan"] = row.plan ? Json(*row.plan) : Json(nullptr);
        entry["as_of"] = *as_of;
        entry["windows"] = std::move(windows);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::string> usage_limits(const fs::path& data_dir, const args::Args&) {
    TRY_ASSIGN(rows, read_limits(data_dir));
    return to_json(rows);
}

}  // namespace ambrel::limits
