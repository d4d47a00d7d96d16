// Small readings of the local store: each tool's sessions and tokens since
// local midnight and over the last 7 days (the state document's tool rows),
// the most recently active sessions (the Activity view's `recent_sessions`),
// and the sessions that ran under given tool accounts (the content upload).
//
// Each reading runs plain SELECT statements on the connection it is given. In
// the application that is the collector's own connection, used only on the
// collector thread, so the readings never overlap a scan pass. Nothing is kept
// between calls. Tokens count input, output and both cache writes; cache
// reads and reasoning tokens are not counted.
#pragma once

#include <date/tz.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/args.hpp"
#include "collector/records/tool.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::local_stats {

// One tool's count of distinct sessions and sum of tokens since a start.
struct ToolCount {
    Tool tool = Tool::ClaudeCode;
    uint64_t sessions = 0;
    uint64_t tokens = 0;
};

// The quarter-hour usage of every tool whose key `q` is at or after `start`, a
// UTC text to the second such as "2026-03-01T23:00:00Z": one entry per tool
// that has such rows, in `Tool` order. Never fails: a read that fails gives
// no entries, and a row of an unknown tool or whose tokens are not an integer
// is left out. Sums saturate; a negative sum counts as 0.
std::vector<ToolCount> local_usage_by_tool(sqlite::Db& db, std::string_view start);

struct ToolUsage {
    Tool tool = Tool::ClaudeCode;
    uint64_t sessions_today = 0;
    uint64_t tokens_today = 0;
    uint64_t sessions_7d = 0;
    uint64_t tokens_7d = 0;
};

// Every tool, in `Tool` order, with its usage since the local midnight of
// `now_ms` in `zone` (null meaning UTC) and since `now_ms` minus 7 days, taken
// to the second. A quarter hour counts when it starts at or after the window's
// start. Zeros where a tool has no rows; never fails.
std::array<ToolUsage, Tool::kCount> tool_usage(sqlite::Db& db, int64_t now_ms, const date::time_zone* zone);
// The same at the current time in the local zone (`insights::local_zone`).
std::array<ToolUsage, Tool::kCount> tool_usage(sqlite::Db& db);

// One row of the `recent_sessions` answer.
struct RecentSession {
    Tool tool = Tool::ClaudeCode;
    std::string project;           // the stored project name, or "(no project)"
    std::string model;             // the model with most tokens, "" when none
    uint64_t tokens = 0;           // the session's hourly usage
    std::string last_activity_at;  // as stored
};

inline constexpr int64_t kRecentLimit = 50;

// The top-level sessions with a last activity, newest first by its stored
// text, at most kRecentLimit; sub-agents (a null flag is not one) and rows of
// an unknown tool or with unreadable columns are left out after the limit is
// taken. Fails with the database's error text when the statement fails.
Result<std::vector<RecentSession>> recent_rows(sqlite::Db& db);

// The `recent_sessions` answer: a compact JSON array of objects {"tool",
// "project", "model", "tokens", "last_activity_at"}, in the given order.
std::string recent_sessions_json(std::span<const RecentSession> rows);
// `recent_rows` and its answer: the whole work of the command's collector job.
Result<std::string> recent_sessions(sqlite::Db& db);
// The same answer from a read-only connection to DIR/collector.sqlite, for
// tools that run the command without the application's collector; the
// arguments are not used. Fails with "Ambrel's local data couldn't be opened."
// when the store cannot be opened.
Result<std::string> recent_sessions_read_only(const std::filesystem::path& data_dir, const args::Args& args);

// The session ids of `tool` whose account reference is one of `refs`; an
// empty `refs` gives an empty set without touching the store. The content
// upload leaves these sessions out, so a failed read is an error, never an
// empty set: reading nothing would let their content through.
Result<std::set<std::string>> account_refs(sqlite::Db& db, Tool tool, const std::set<std::string>& refs);

}  // namespace ambrel::local_stats
