#include "collector/insights/insights.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <tuple>

#include "collector/insights/insights_packed.hpp"
#include "collector/insights/insights_usage_q.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::insights {

namespace {

constexpr const char* kSessionsSql =
    "SELECT tool, session_id, started_at, last_activity_at, name, cwd, IFNULL(git_branch, branch),\n"
    "                        parent_session_id FROM sessions";

constexpr const char* kUnreadable = "Ambrel's local data couldn't be read.";

bool two_digits(std::string_view s, size_t at, unsigned& out) {
    const unsigned a = static_cast<unsigned char>(s[at]) - '0';
    const unsigned b = static_cast<unsigned char>(s[at + 1]) - '0';
    out = a * 10 + b;
    return a <= 9 && b <= 9;
}

// A column read as optional text: none for NULL, false for any other
// non-text value (the row is then skipped).
bool optional_text(sqlite3_value* value, std::optional<std::string_view>& out) {
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) {
        out.reset();
        return true;
    }
    if (type != SQLITE_TEXT) return false;
    out = value_text(value);
    return true;
}

std::optional<std::string> non_empty(std::optional<std::string_view> s) {
    if (!s || s->empty()) return std::nullopt;
    return std::string(*s);
}

Error unreadable(const Error& cause) { return err(cause.kind, kUnreadable); }

// "YYYY-MM-DD" of a day number; none outside the years 0000..9999.
std::optional<std::string> day_text(int64_t days) {
    int64_t year;
    unsigned month, day;
    utc::civil_from_days(days, year, month, day);
    if (year < 0 || year > 9999) return std::nullopt;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year), month, day);
    return std::string(buf, 10);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The tool keys of a table whose primary key begins with the tool (usage_q,
// sessions), one probe of that key each.
Result<std::vector<std::string>> table_tools(sqlite::Db& db, std::string_view table) {
    const std::string first_sql = "SELECT tool FROM " + std::string(table) + " WHERE tool >= '' ORDER BY tool LIMIT 1";
    const std::string next_sql = "SELECT tool FROM " + std::string(table) + " WHERE tool > ?1 ORDER BY tool LIMIT 1";
    std::vector<std::string> tools;
    for (;;) {
        const bool first = tools.empty();
        TRY_ASSIGN(st, db.prepare(first ? first_sql.c_str() : next_sql.c_str()));
        if (!first) st.bind(1, tools.back());
        TRY_ASSIGN(row, st.step());
        // Texts sort before blobs: the first value that is not a text ends them.
        if (!row || st.type(0) != SQLITE_TEXT) return tools;
        tools.emplace_back(st.text(0));
    }
}

// Whether a window's rows (`where` on q, with its bounds) are better read by
// one pass over the whole table than through the index on time: the index
// gives them without a table lookup, but by time, and they must then be
// sorted back into the store's order; past a third of the table, the pass in
// rowid order costs less. Either way the same rows are read (the pass still
// tests each row's q), so this only chooses the cheaper way. A window whose
// bounds hold the table's first and last q (two probes of the index) holds
// every row; one that spans little of their time holds few; otherwise the
// window's index entries are counted up to that share (max(rowid), one
// probe, stands for the table's size).
Result<bool> whole_table_cheaper(sqlite::Db& db, const std::string& where, const std::string& from_q,
                                 const std::string& to_q) {
    int64_t size = 0;
    {
        TRY_ASSIGN(st, db.prepare("SELECT max(rowid) FROM usage_q"));
        TRY_ASSIGN(row, st.step());
        if (row && st.type(0) == SQLITE_INTEGER) size = st.int64(0);
    }
    const int64_t share = size / 3;
    if (share < 1024) return false;
    {
        // Texts sort after numbers and before blobs: a first or last value
        // that is not a text leaves the question to the count.
        TRY_ASSIGN(first, db.prepare("SELECT min(q) FROM usage_q"));
        TRY_ASSIGN(last, db.prepare("SELECT max(q) FROM usage_q"));
        TRY_ASSIGN(first_row, first.step());
        TRY_ASSIGN(last_row, last.step());
        if (first_row && last_row && first.type(0) == SQLITE_TEXT && last.type(0) == SQLITE_TEXT) {
            const std::string_view lo_q = first.text(0), hi_q = last.text(0);
            if ((from_q.empty() || lo_q >= from_q) && (to_q.empty() || hi_q < to_q)) return true;
            // A window spanning under an eighth of the table's time is read
            // through the index uncounted: the count costs about a fifth of
            // reading the rows it counts. Rows crowded into a short time
            // only make that read slower, never different.
            const auto lo = bucket_start(lo_q), hi = bucket_start(hi_q);
            const auto from = from_q.empty() ? lo : bucket_start(from_q + "T00:00:00Z");
            const auto to = to_q.empty() ? hi : bucket_start(to_q + "T00:00:00Z");
            if (lo && hi && from && to && *hi > *lo) {
                const int64_t covered = std::max<int64_t>(0, std::min(*to, *hi) - std::max(*from, *lo));
                if (covered < (*hi - *lo) / 8) return false;
            }
        }
    }
    const std::string sql = "SELECT count(*) FROM (SELECT 1 FROM usage_q" + where + " LIMIT ?3)";
    TRY_ASSIGN(st, db.prepare(sql.c_str()));
    if (!from_q.empty()) st.bind(1, from_q);
    if (!to_q.empty()) st.bind(2, to_q);
    st.bind(3, share);
    TRY_ASSIGN(row, st.step());
    return row && st.int64(0) >= share;
}

// Sorts (rowid, index) pairs by rowid, a byte of the rowid at a time from
// the lowest (stable, so equal rowids keep their order; rowids are unique
// anyway). Bytes in which every rowid agrees are passed over: a store's
// rowids differ in their lowest three bytes or so. A window's rows come in
// tens of thousands, where this takes a few passes instead of a comparison
// sort's seventeen levels.
void sort_by_rowid(std::vector<std::pair<int64_t, size_t>>& order) {
    // The sign bit flipped, negative rowids sort first as unsigned keys.
    const auto key = [](int64_t rowid) { return static_cast<uint64_t>(rowid) ^ (uint64_t{1} << 63); };
    std::array<std::array<size_t, 256>, 8> counts{};
    for (const auto& entry : order) {
        const uint64_t k = key(entry.first);
        for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    std::vector<std::pair<int64_t, size_t>> spare(order.size());
    for (int b = 0; b < 8; ++b) {
        auto& count = counts[b];
        if (std::find(count.begin(), count.end(), order.size()) != count.end()) continue;  // all agree
        size_t at = 0;
        for (size_t& c : count) {
            const size_t n = c;
            c = at;
            at += n;
        }
        for (const auto& entry : order) spare[count[(key(entry.first) >> (8 * b)) & 0xff]++] = entry;
        order.swap(spare);
    }
}

}  // namespace

// A text that reads as a time begins with its date as written, and an offset
// moves that date at most one day from the UTC date, so a day's margin on each
// side holds every such row.
std::pair<std::string, std::string> q_bounds(Span span) {
    constexpr int64_t kDayMs = 86'400'000;
    constexpr int64_t kLimit = int64_t{1} << 62;
    std::pair<std::string, std::string> bounds;
    const int64_t from = std::clamp(span.from, -kLimit, kLimit) - kBucketMs;
    const int64_t to = std::clamp(span.to, -kLimit, kLimit) - 1;
    if (auto lo = day_text(floor_div(from, kDayMs) - 1)) bounds.first = std::move(*lo);
    if (auto hi = day_text(floor_div(to, kDayMs) + 2)) bounds.second = std::move(*hi);
    return bounds;
}

// The bucket start of a q text. The engine writes q as exactly
// "YYYY-MM-DDTHH:MM:00Z", read here without the general parser; any other
// form (an offset, a fraction, a day late in the month that needs the month's
// length) goes to the general RFC 3339 parser, which gives the same answers.
std::optional<int64_t> bucket_start(std::string_view q) {
    unsigned century, year2, month, day, hour, minute, second;
    if (q.size() == 20 && q[4] == '-' && q[7] == '-' && q[10] == 'T' && q[13] == ':' && q[16] == ':' && q[19] == 'Z' &&
        two_digits(q, 0, century) && two_digits(q, 2, year2) && two_digits(q, 5, month) && two_digits(q, 8, day) &&
        two_digits(q, 11, hour) && two_digits(q, 14, minute) && two_digits(q, 17, second) && month >= 1 &&
        month <= 12 && day >= 1 && day <= 28 && hour <= 23 && minute <= 59 && second <= 59) {
        const int64_t days = utc::days_from_civil(century * 100 + year2, month, day);
        return (days * 86400 + hour * 3600 + minute * 60 + second) * 1000;
    }
    return utc::parse_rfc3339(q);
}

std::optional<std::string> project_from(std::optional<std::string_view> name, std::optional<std::string_view> cwd) {
    if (name && !name->empty()) return std::string(*name);
    if (!cwd) return std::nullopt;
    std::string_view path = *cwd;
    // A Windows path, on a drive (c:\Users\me) or a network share
    // (\\server\share), separates its folders with either slash; elsewhere a
    // backslash belongs to the name.
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    const bool unc = path.starts_with("\\\\");
    const std::string_view separators = drive || unc ? std::string_view("/\\") : std::string_view("/");
    auto separator = [&](char c) { return separators.find(c) != std::string_view::npos; };
    // Trailing separators and trailing "." components name the same directory.
    for (;;) {
        while (!path.empty() && separator(path.back())) path.remove_suffix(1);
        if (path.size() >= 2 && path.back() == '.' && separator(path[path.size() - 2])) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const size_t cut = path.find_last_of(separators);
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // A drive alone (c: or c:\ ) is the root of its disk, and the server of a
    // share (\\server) is no folder.
    if (drive && cut == std::string_view::npos) last.remove_prefix(2);
    if (unc && cut <= 1) return std::nullopt;
    if (last.empty() || last == "." || last == ".." || !text::valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

size_t Data::KeyHash::operator()(const Key& k) const {
    const size_t h = std::hash<std::string_view>{}(k.tool);
    return h ^ (std::hash<std::string_view>{}(k.session_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string_view Data::intern(std::string_view text) {
    auto it = texts_.find(text);
    if (it == texts_.end()) it = texts_.emplace(text).first;
    return *it;
}

// The window's rows (all rows without one) from usage_q itself, in the
// store's order: a store without a complete packed copy.
Status Data::read_table_rows(sqlite::Db& db, Data& data, bool windowed) {
    std::string sql = kUsageQColumns;
    std::string where;
    if (windowed) {
        if (!data.rows_from_q.empty()) where = data.rows_to_q.empty() ? " WHERE q >= ?1" : " WHERE q >= ?1 AND q < ?2";
        else if (!data.rows_to_q.empty()) where = " WHERE q < ?2";
    }
    // The table read in rowid order needs no sort afterwards (the
    // planner would otherwise read all of it through the covering index).
    bool whole = where.empty();
    if (!whole) {
        auto cheaper = whole_table_cheaper(db, where, data.rows_from_q, data.rows_to_q);
        if (!cheaper.ok()) return unreadable(cheaper.error());
        whole = *cheaper;
    }
    if (whole) sql += " NOT INDEXED";
    sql += where;
    auto st = db.prepare(sql.c_str());
    if (!st.ok()) return unreadable(st.error());
    if (!data.rows_from_q.empty()) st->bind(1, data.rows_from_q);
    if (!data.rows_to_q.empty()) st->bind(2, data.rows_to_q);
    // The index gives the rows by q; they are put back in the store's
    // order below, so that sums add up in the same order either way.
    std::vector<std::pair<int64_t, size_t>> order;
    std::deque<Row> read;
    bool in_order = true;
    // Rows come grouped by session, so the previous row's texts are the
    // likely ones for the next.
    std::string_view tool, session, model;
    ReadRow r;
    for (;;) {
        auto stepped = st->step();
        if (!stepped.ok()) return unreadable(stepped.error());
        if (!stepped.value()) break;
        if (!read_row(st->handle(), r)) continue;
        if (r.tool != tool || tool.data() == nullptr) tool = data.intern(r.tool);
        if (r.session_id != session || session.data() == nullptr) session = data.intern(r.session_id);
        if (r.model != model || model.data() == nullptr) model = data.intern(r.model);
        if (!order.empty() && r.rowid < order.back().first) in_order = false;
        order.emplace_back(r.rowid, read.size());
        r.row.tool = tool;
        r.row.session_id = session;
        r.row.model = model;
        read.push_back(r.row);
    }
    if (!in_order) {
        sort_by_rowid(order);
        std::deque<Row> sorted;
        for (const auto& [rowid, at] : order) sorted.push_back(read[at]);
        read = std::move(sorted);
    }
    data.rows.plain_ = std::move(read);
    return ok_status();
}

// A statement's current sessions row into the data set, unless one of its
// columns is of another type than text (or null). Sessions come by tool (the
// primary key's first column): `session_tool` keeps the last tool's text.
void Data::take_session(sqlite3_stmt* raw, std::string_view& session_tool) {
    sqlite3_value* v[8];
    for (int c = 0; c < 8; ++c) v[c] = sqlite3_column_value(raw, c);
    if (sqlite3_value_type(v[0]) != SQLITE_TEXT || sqlite3_value_type(v[1]) != SQLITE_TEXT) return;
    std::optional<std::string_view> started, last, name, cwd, branch, parent;
    if (!optional_text(v[2], started) || !optional_text(v[3], last) || !optional_text(v[4], name) ||
        !optional_text(v[5], cwd) || !optional_text(v[6], branch) || !optional_text(v[7], parent))
        return;
    Sess s;
    const std::string_view tool_text = value_text(v[0]);
    if (tool_text != session_tool || session_tool.data() == nullptr) session_tool = intern(tool_text);
    s.tool = session_tool;
    s.session_id = intern(value_text(v[1]));
    if (started) s.started = utc::parse_rfc3339(*started);
    if (last) s.last = utc::parse_rfc3339(*last);
    s.project = project_from(name, cwd);
    s.branch = non_empty(branch);
    if (parent && !parent->empty()) s.parent = intern(*parent);
    const Key key{s.tool, s.session_id};
    if (s.parent) parented_.insert(key);
    else parented_.erase(key);
    sessions.insert_or_assign(key, std::move(s));
}

// Whether every session is to be read for `which` (else `wanted` holds the
// keys of the rows' sessions): probes pay while those are a small share of all.
Result<bool> Data::wants_every_session(sqlite::Db& db, const Data& data, SessionSet which,
                                       std::unordered_set<Key, KeyHash>& wanted) {
    if (which == SessionSet::all) return true;
    auto st = db.prepare("SELECT max(rowid) FROM sessions");
    if (!st.ok()) return unreadable(st.error());
    auto row = st->step();
    if (!row.ok()) return unreadable(row.error());
    // The table's largest rowid stands for its size (none: an empty table).
    const bool sized = *row && st->type(0) == SQLITE_INTEGER;
    const int64_t size = sized ? st->int64(0) : 0;
    const auto many = [&](size_t sessions) {
        return sized && sessions > 64 && static_cast<int64_t>(sessions) * 4 > size;
    };
    // The parts of the packed copy are one session each (the copy's key,
    // and a session read from usage_q has no record read): with no other
    // rows, their number already answers.
    if (data.rows.plain_.empty() && many(data.rows.parts_.size())) return true;
    data.rows.for_each_session([&](std::string_view tool, std::string_view session, int64_t) {
        wanted.insert(Key{tool, session});
    });
    return many(wanted.size());
}

// Every session of the store, and the tools of those without rows.
Status Data::read_every_session(sqlite::Db& db, Data& data, std::vector<std::string_view>& tools) {
    std::string_view session_tool;
    {
        // Room for every session at once (the table's largest rowid, one
        // probe, stands for its size): no growth of the tables on the way.
        auto size = db.prepare("SELECT max(rowid) FROM sessions");
        if (!size.ok()) return unreadable(size.error());
        auto row = size->step();
        if (!row.ok()) return unreadable(row.error());
        if (*row && size->type(0) == SQLITE_INTEGER) {
            const auto n = static_cast<size_t>(std::clamp<int64_t>(size->int64(0), 0, int64_t{1} << 20));
            data.sessions.reserve(n);
            data.texts_.reserve(data.texts_.size() + n);
        }
    }
    auto st = db.prepare(kSessionsSql);
    if (!st.ok()) return unreadable(st.error());
    for (;;) {
        auto stepped = st->step();
        if (!stepped.ok()) return unreadable(stepped.error());
        if (!stepped.value()) break;
        data.take_session(st->handle(), session_tool);
    }
    for (const auto& [key, sess] : data.sessions)
        if (std::find(tools.begin(), tools.end(), key.tool) == tools.end()) tools.push_back(key.tool);
    return ok_status();
}

// The sessions of the rows (`wanted`) and those their parents lead to, and
// the tools of the sessions without rows.
Status Data::read_sessions_of_rows(sqlite::Db& db, Data& data, const std::unordered_set<Key, KeyHash>& wanted,
                                   std::vector<std::string_view>& tools) {
    std::string_view session_tool;
    data.every_session = false;
    // The rows' sessions and the sessions their parents lead to, as far
    // as `root` and `project_key` look (the eighth parent's session).
    const std::string sql = std::string(kSessionsSql) + " WHERE tool = ?1 AND session_id = ?2";
    auto st = db.prepare(sql);
    if (!st.ok()) return unreadable(st.error());
    std::unordered_set<Key, KeyHash> probed;
    std::vector<Key> next(wanted.begin(), wanted.end());
    for (int hop = 0; hop < 10 && !next.empty(); ++hop) {
        std::vector<Key> keys;
        keys.swap(next);
        for (const Key& key : keys) {
            if (!probed.insert(key).second) continue;
            st->bind(1, key.tool).bind(2, key.session_id);
            auto stepped = st->step();
            if (!stepped.ok()) return unreadable(stepped.error());
            if (*stepped) data.take_session(st->handle(), session_tool);
            sqlite3_reset(st->handle());
            const Sess* s = data.session(key.tool, key.session_id);
            if (s && s->parent && *s->parent != key.session_id) next.push_back(Key{s->tool, *s->parent});
        }
    }
    // The tools of the sessions: those without rows are found by one
    // readable session each.
    auto session_tools = table_tools(db, "sessions");
    if (!session_tools.ok()) return unreadable(session_tools.error());
    auto any = db.prepare(std::string(kSessionsSql) + " WHERE tool = ?1");
    if (!any.ok()) return unreadable(any.error());
    for (const std::string& name : *session_tools) {
        if (std::find(tools.begin(), tools.end(), name) != tools.end()) continue;
        any->bind(1, name);
        for (;;) {
            auto stepped = any->step();
            if (!stepped.ok()) return unreadable(stepped.error());
            if (!*stepped) break;
            const size_t before = data.sessions.size();
            data.take_session(any->handle(), session_tool);
            if (data.sessions.size() != before) {
                tools.push_back(data.intern(name));
                break;
            }
        }
        sqlite3_reset(any->handle());
    }
    return ok_status();
}

Result<Data> Data::load(sqlite::Db& db, std::optional<Span> span, SessionSet which) {
    // Both tables are read in one snapshot: a scan pass that commits between
    // the queries would otherwise give rows whose sessions are missing.
    std::optional<sqlite::Transaction> snapshot;
    if (sqlite3_get_autocommit(db.handle())) {
        auto begun = sqlite::Transaction::begin(db);
        if (!begun.ok()) return unreadable(begun.error());
        snapshot.emplace(std::move(begun).value());
    }
    Data data;
    std::vector<std::string_view> tools;
    {
        auto found = table_tools(db, "usage_q");
        if (!found.ok()) return unreadable(found.error());
        for (const auto& tool : *found) tools.push_back(data.intern(tool));
    }
    if (span) std::tie(data.rows_from_q, data.rows_to_q) = q_bounds(*span);
    bool packed = false;
    {
        auto read = read_packed(db, data, [&](std::string_view text) { return data.intern(text); });
        if (!read.ok()) return unreadable(read.error());
        packed = *read;
    }
    if (!packed) TRY(read_table_rows(db, data, span.has_value()));
    std::unordered_set<Key, KeyHash> wanted;
    auto every = wants_every_session(db, data, which, wanted);
    if (!every.ok()) return unreadable(every.error());
    if (*every) TRY(read_every_session(db, data, tools));
    else TRY(read_sessions_of_rows(db, data, wanted, tools));
    std::sort(tools.begin(), tools.end());
    data.tools.assign(tools.begin(), tools.end());
    data.parents_known_ = true;
    return data;
}

Data& Data::operator=(Data&& other) noexcept {
    // Containers with memory of their own do not swap it: the data set is
    // made again in place from the other one instead.
    if (this != &other) {
        this->~Data();
        new (this) Data(std::move(other));
    }
    return *this;
}

Result<std::vector<std::string>> tool_keys(sqlite::Db& db) {
    auto rows = table_tools(db, "usage_q");
    if (!rows.ok()) return unreadable(rows.error());
    auto sessions = table_tools(db, "sessions");
    if (!sessions.ok()) return unreadable(sessions.error());
    std::vector<std::string> tools = std::move(rows).value();
    tools.insert(tools.end(), sessions->begin(), sessions->end());
    std::sort(tools.begin(), tools.end());
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    return tools;
}

const Sess* Data::session(std::string_view tool, std::string_view session_id) const {
    auto it = sessions.find(Key{tool, session_id});
    return it == sessions.end() ? nullptr : &it->second;
}

std::string_view Data::root(std::string_view tool, std::string_view session_id) const {
    constexpr int kMaxHops = 8;
    std::string_view cur = session_id;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        // A session without a parent (or not read) is its own root.
        if (parents_known_ && !parented_.contains(Key{tool, cur})) return cur;
        const Sess* s = session(tool, cur);
        if (!s || !s->parent || *s->parent == cur) return cur;
        cur = *s->parent;
    }
    return cur;
}

std::optional<std::string_view> Data::project_of(std::string_view tool, std::string_view session_id) const {
    const Sess* s = session(tool, session_id);
    if (!s || !s->project) return std::nullopt;
    return std::string_view(*s->project);
}

std::optional<std::string_view> Data::project_key(std::string_view tool, std::string_view session_id) const {
    if (auto p = project_of(tool, root(tool, session_id))) return p;
    return project_of(tool, session_id);
}

}  // namespace ambrel::insights
