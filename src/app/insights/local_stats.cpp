#include "app/insights/local_stats.hpp"

#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/insights/load_share.hpp"
#include "app/insights/local_time.hpp"
#include "collector/store.hpp"
#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/utc.hpp"

namespace ambrel::local_stats {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kWeekMs = 7 * kDayMs;

// The tokens of a usage row, as the overview counts them.
#define AMBREL_TOKENS "IFNULL(input,0) + IFNULL(output,0) + IFNULL(cw5,0) + IFNULL(cw1h,0)"

// The window's rows are found through the index on q and summed here. With a
// GROUP BY, SQLite sorts every row of the window first (14 ms against 8 for a
// week of 15,000 rows), and grouping by the plain column it even prefers to
// walk the whole table in primary-key order to spare that sort.
constexpr const char* kUsageSinceSql = "SELECT tool, session_id, " AMBREL_TOKENS " FROM usage_q WHERE q >= ?1";

// The newest sessions are chosen first and looked up in usage_hourly after:
// choosing them in the same select would look up every session that enters
// the running top rows, and in a store written in time order that is every
// session.
constexpr const char* kRecentSql =
    "WITH s AS MATERIALIZED (SELECT tool, session_id, name, last_activity_at FROM sessions\n"
    "    WHERE IFNULL(is_subagent, 0) = 0 AND last_activity_at IS NOT NULL\n"
    "    ORDER BY last_activity_at DESC LIMIT ?1)\n"
    "SELECT s.tool, IFNULL(s.name, '(no project)'), s.last_activity_at,\n"
    "    (SELECT model FROM usage_hourly u WHERE u.tool = s.tool AND u.session_id = s.session_id\n"
    "     GROUP BY model ORDER BY SUM(" AMBREL_TOKENS
    ") DESC LIMIT 1),\n"
    "    (SELECT SUM(" AMBREL_TOKENS
    ") FROM usage_hourly u WHERE u.tool = s.tool AND u.session_id = s.session_id)\n"
    "FROM s ORDER BY s.last_activity_at DESC";

#undef AMBREL_TOKENS

constexpr const char* kAccountSessionsSql =
    "SELECT session_id, account_ref FROM sessions WHERE tool = ?1 AND account_ref IS NOT NULL";

// Session ids looked up by view, without a copy per row.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A column that must hold text; none for any other value.
std::optional<std::string_view> text_column(const sqlite::Stmt& st, int col) {
    if (st.type(col) != SQLITE_TEXT) return std::nullopt;
    return st.text(col);
}

// A sum that may be null: null and negative sums give 0, a value that is not
// an integer (a sum that left the 64-bit range turns into a float) none.
std::optional<uint64_t> sum_column(const sqlite::Stmt& st, int col) {
    if (st.is_null(col)) return 0;
    if (st.type(col) != SQLITE_INTEGER) return std::nullopt;
    const int64_t sum = st.int64(col);
    return sum < 0 ? 0 : static_cast<uint64_t>(sum);
}

// The instant `back_ms` before `now_ms` as a window start text; none when it
// is outside the years the texts can hold.
std::optional<std::string> start_before(int64_t now_ms, int64_t back_ms) {
    if (now_ms < utc::kMinMs + back_ms) return std::nullopt;
    return utc::format_seconds(now_ms - back_ms);
}

}  // namespace

std::vector<ToolCount> local_usage_by_tool(sqlite::Db& db, std::string_view start) {
    struct Sums {
        bool seen = false;
        std::unordered_set<std::string, TextHash, std::equal_to<>> sessions;
        int64_t tokens = 0;
    };
    std::array<Sums, Tool::kCount> sums;
    auto st = db.cached(kUsageSinceSql);
    if (!st.ok()) return {};
    (*st)->bind(1, start);
    for (;;) {
        auto more = (*st)->step();
        if (!more.ok()) return {};
        if (!*more) break;
        const sqlite::Stmt& row = **st;
        const auto key = text_column(row, 0);
        const auto tool = key ? Tool::from_key(*key) : std::nullopt;
        // The tokens of a row whose counters overflow are a float.
        if (!tool || row.type(2) != SQLITE_INTEGER) continue;
        Sums& s = sums[tool->index()];
        s.seen = true;
        // A null session id is no session, as COUNT(DISTINCT) has it.
        if (!row.is_null(1)) {
            const std::string_view session = row.text(1);
            if (!s.sessions.contains(session)) s.sessions.emplace(session);
        }
        s.tokens = sat_add(s.tokens, row.int64(2));
    }
    std::vector<ToolCount> counts;
    for (const Tool tool : Tool::all()) {
        const Sums& s = sums[tool.index()];
        if (s.seen) counts.push_back({tool, s.sessions.size(), static_cast<uint64_t>(clamp0(s.tokens))});
    }
    return counts;
}

std::array<ToolUsage, Tool::kCount> tool_usage(sqlite::Db& db, int64_t now_ms, const date::time_zone* zone) {
    std::array<ToolUsage, Tool::kCount> usage;
    for (const Tool tool : Tool::all()) usage[tool.index()].tool = tool;

    auto today = utc::format_seconds(insights::local_day_start(now_ms, zone));
    if (!today) today = start_before(now_ms, kDayMs);
    if (today)
        for (const ToolCount& c : local_usage_by_tool(db, *today)) {
            usage[c.tool.index()].sessions_today = c.sessions;
            usage[c.tool.index()].tokens_today = c.tokens;
        }
    if (const auto week = start_before(now_ms, kWeekMs))
        for (const ToolCount& c : local_usage_by_tool(db, *week)) {
            usage[c.tool.index()].sessions_7d = c.sessions;
            usage[c.tool.index()].tokens_7d = c.tokens;
        }
    return usage;
}

std::array<ToolUsage, Tool::kCount> tool_usage(sqlite::Db& db) {
    return tool_usage(db, utc::now_ms(), insights::local_zone());
}

Result<std::vector<RecentSession>> recent_rows(sqlite::Db& db) {
    TRY_ASSIGN(st, db.cached(kRecentSql));
    st->bind(1, kRecentLimit);
    std::vector<RecentSession> rows;
    for (;;) {
        TRY_ASSIGN(more, st->step());
        if (!more) break;
        const auto key = text_column(*st, 0);
        const auto tool = key ? Tool::from_key(*key) : std::nullopt;
        const auto project = text_column(*st, 1);
        const auto last_activity = text_column(*st, 2);
        const bool model_readable = st->is_null(3) || st->type(3) == SQLITE_TEXT;
        const auto tokens = sum_column(*st, 4);
        if (!tool || !project || !last_activity || !model_readable || !tokens) continue;
        rows.push_back({*tool, std::string(*project), std::string(st->text(3)), *tokens, std::string(*last_activity)});
    }
    return rows;
}

std::string recent_sessions_json(std::span<const RecentSession> rows) {
    std::string out;
    json::write_array(out, rows, [&](const RecentSession& row) {
        json::ObjectWriter object(out);
        object.text("tool", row.tool.key());
        object.text("project", row.project);
        object.text("model", row.model);
        object.count("tokens", row.tokens);
        object.text("last_activity_at", row.last_activity_at);
    });
    return out;
}

Result<std::string> recent_sessions(sqlite::Db& db) {
    TRY_ASSIGN(rows, recent_rows(db));
    return recent_sessions_json(rows);
}

Result<std::string> recent_sessions_read_only(const std::filesystem::path& data_dir, const args::Args&) {
    TRY_ASSIGN(db, insights::open_store(data_dir));
    return recent_sessions(db);
}

Result<std::set<std::string>> account_refs(sqlite::Db& db, Tool tool, const std::set<std::string>& refs) {
    std::set<std::string> sessions;
    if (refs.empty()) return sessions;
    TRY_ASSIGN(st, db.cached(kAccountSessionsSql));
    st->bind(1, tool.key());
    for (;;) {
        TRY_ASSIGN(more, st->step());
        if (!more) break;
        // Any stored value is taken as its text: a row left out here would
        // have its content uploaded.
        if (st->is_null(0)) continue;
        if (refs.contains(std::string(st->text(1)))) sessions.emplace(st->text(0));
    }
    return sessions;
}

}  // namespace ambrel::local_stats
