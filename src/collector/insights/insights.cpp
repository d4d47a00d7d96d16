#include "collector/insights/insights.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <tuple>

#include "collector/insights/insights_packed.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::insights {

namespace {

constexpr const char* kRowColumns =
    "SELECT rowid, tool, session_id, q, IFNULL(model,''), IFNULL(requests,0), IFNULL(input,0), IFNULL(output,0),\n"
    "                        IFNULL(cache_read,0), IFNULL(cw5,0), IFNULL(cw1h,0), IFNULL(reasoning,0) FROM usage_q";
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

// A column's text, as sqlite3_column_value gives it (used on the reading
// thread before the next step only).
std::string_view value_text(sqlite3_value* value) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view();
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

// Texts hashed as views, so that a map keyed by strings is asked without
// making one.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Reads a packed record whole as `unpack` does (false where it would be),
// giving its model names (views into `record`), the number of its rows
// whose bucket start lies in [from_t, to_t) and the latest of those starts
// (`latest` is left as it is without such rows). Of a row's values only the
// bucket start and the model are worked out; the others are passed over,
// each checked to end within the varint's ten bytes.
bool check_record(std::string_view record, int64_t from_t, int64_t to_t, std::vector<std::string_view>& names,
                  size_t& in_window, int64_t& latest) {
    using namespace packed_detail;
    const auto* p = reinterpret_cast<const unsigned char*>(record.data());
    const unsigned char* const end = p + record.size();
    names.clear();
    uint64_t models, rows;
    if (!varint(p, end, models) || models > record.size()) return false;
    for (uint64_t m = 0; m < models; ++m) {
        uint64_t size;
        if (!varint(p, end, size) || size > static_cast<uint64_t>(end - p)) return false;
        names.emplace_back(reinterpret_cast<const char*>(p), size);
        p += size;
    }
    if (!varint(p, end, rows) || rows > static_cast<uint64_t>(end - p)) return false;
    // A varint passed over where at least kMaxVarint bytes are left.
    const auto skip = [](const unsigned char*& at) {
        for (size_t i = 0; i < kMaxVarint; ++i)
            if (*at++ < 0x80) return true;
        return false;
    };
    size_t count = 0;
    int64_t t = 0, last = latest;
    for (uint64_t i = 0; i < rows; ++i) {
        int64_t dt;
        uint64_t m;
        if (static_cast<size_t>(end - p) >= kMaxRow) {
            if (!skip(p) || !zigzag_unbounded(p, dt) || !varint_unbounded(p, m)) return false;
            for (int c = 0; c < 7; ++c)
                if (!skip(p)) return false;
        } else {
            int64_t drowid, counters[7];
            if (!row_fields(p, end, drowid, dt, m, counters)) return false;
        }
        if (m >= models) return false;
        t = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(dt));
        if (t < from_t || t >= to_t) continue;
        ++count;
        last = std::max(last, t);
    }
    if (p != end) return false;
    in_window = count;
    latest = last;
    return true;
}

// Reads the window's rows from the packed copy (insights_packed.hpp): the
// records of the sessions whose q span meets the window, the rows of the
// sessions listed as changed or kept unpacked from usage_q, all put in rowid
// order. False (nothing read) when the store has no complete copy; the caller
// then reads usage_q.
template <class Intern>
Result<bool> read_packed(sqlite::Db& db, Data& data, Intern&& intern) {
    {
        auto st = db.prepare("SELECT v FROM meta WHERE k='usage_packed'");
        if (!st.ok()) return false;
        TRY_ASSIGN(row, st->step());
        if (!row || st->type(0) != SQLITE_TEXT || st->text(0) != "1") return false;
    }
    const std::string& from_q = data.rows_from_q;
    const std::string& to_q = data.rows_to_q;
    // A packed q text is in the engine's form, so it lies within the bounds
    // exactly when its time lies within their days.
    const int64_t from_t = from_q.empty() ? std::numeric_limits<int64_t>::min() : *bucket_start(from_q + "T00:00:00Z");
    const int64_t to_t = to_q.empty() ? std::numeric_limits<int64_t>::max() : *bucket_start(to_q + "T00:00:00Z");

    std::unordered_set<Data::Key, Data::KeyHash> stale;
    {
        TRY_ASSIGN(st, db.prepare("SELECT tool, session_id FROM usage_stale"));
        for (;;) {
            TRY_ASSIGN(more, st.step());
            if (!more) break;
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT) continue;
            stale.insert(Data::Key{intern(st.text(0)), intern(st.text(1))});
        }
    }
    // The sessions whose rows come from usage_q: those listed as changed
    // (their records are stale) and those kept unpacked.
    std::unordered_set<Data::Key, Data::KeyHash> from_table = stale;
    std::vector<Rows::Part> parts;
    {
        // Room for every record at once: only what is used is touched.
        TRY_ASSIGN(st, db.prepare("SELECT count(*) FROM usage_packed"));
        TRY_ASSIGN(row, st.step());
        if (row && st.type(0) == SQLITE_INTEGER) parts.reserve(static_cast<size_t>(std::max<int64_t>(st.int64(0), 0)));
    }
    std::vector<std::string_view> models;
    ByteArena arena;
    size_t counted = 0;
    {
        // Through the index that holds fewer of the window's sessions, or the
        // whole table when both hold many.
        std::string where;
        if (!from_q.empty()) where += " AND last_q >= ?1";
        if (!to_q.empty()) where += " AND first_q < ?2";
        std::string how = " NOT INDEXED";
        {
            TRY_ASSIGN(lo_st, db.prepare("SELECT min(first_q) FROM usage_packed"));
            TRY_ASSIGN(hi_st, db.prepare("SELECT max(last_q) FROM usage_packed"));
            TRY_ASSIGN(lo_row, lo_st.step());
            TRY_ASSIGN(hi_row, hi_st.step());
            if (lo_row && hi_row && lo_st.type(0) == SQLITE_TEXT && hi_st.type(0) == SQLITE_TEXT) {
                const auto lo = bucket_start(lo_st.text(0)), hi = bucket_start(hi_st.text(0));
                if (lo && hi && *hi > *lo) {
                    const double span = static_cast<double>(*hi - *lo);
                    const double after = from_q.empty() ? 1.0 : static_cast<double>(*hi - from_t) / span;
                    const double before = to_q.empty() ? 1.0 : static_cast<double>(to_t - *lo) / span;
                    if (std::min(after, before) < 0.3)
                        how = after <= before ? " INDEXED BY usage_packed_last" : " INDEXED BY usage_packed_first";
                }
            }
        }
        TRY_ASSIGN(st,
                   db.prepare("SELECT tool, session_id, lo_rowid, data FROM usage_packed" + how + " WHERE 1" + where));
        if (!from_q.empty()) st.bind(1, from_q);
        if (!to_q.empty()) st.bind(2, to_q);
        std::string_view tool;
        // A record's model names as the data set holds them, and each
        // distinct list's place in `models`.
        std::vector<std::string_view> names, list;
        std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> lists;
        for (;;) {
            TRY_ASSIGN(more, st.step());
            if (!more) break;
            sqlite3_stmt* raw = st.handle();
            sqlite3_value* v[4];
            for (int c = 0; c < 4; ++c) v[c] = sqlite3_column_value(raw, c);
            if (sqlite3_value_type(v[0]) != SQLITE_TEXT || sqlite3_value_type(v[1]) != SQLITE_TEXT) continue;
            const std::string_view tool_text = value_text(v[0]);
            if (tool_text != tool || tool.data() == nullptr) tool = intern(tool_text);
            const std::string_view session_text = value_text(v[1]);
            if (sqlite3_value_type(v[3]) != SQLITE_BLOB) {
                // Kept unpacked: its rows come from usage_q.
                from_table.insert(Data::Key{tool, intern(session_text)});
                continue;
            }
            if (sqlite3_value_type(v[2]) != SQLITE_INTEGER) continue;  // no rows
            // A listed session's own record is stale: only its rows from
            // usage_q count.
            if (!stale.empty() && stale.contains(Data::Key{tool, session_text})) continue;
            // Each record is read whole here, so that a damaged one fails the
            // load rather than a later walk, and its rows in the window are
            // counted; only a record with such rows is kept, its bytes
            // copied into the arena (the walks merge the sessions by rowid).
            const std::string_view record(static_cast<const char*>(sqlite3_value_blob(v[3])),
                                          static_cast<size_t>(sqlite3_value_bytes(v[3])));
            Rows::Part part;
            part.lo = sqlite3_value_int64(v[2]);
            part.tool = tool;
            part.latest = std::numeric_limits<int64_t>::min();
            size_t in_window = 0;
            if (!check_record(record, from_t, to_t, names, in_window, part.latest))
                return err(ErrorKind::Corrupt, kUnreadable);
            if (in_window == 0) continue;
            list.clear();
            for (const std::string_view name : names) list.push_back(intern(name));
            // Records share their lists of model names (a few models over
            // many sessions): each list is kept once, found by its texts'
            // addresses.
            const std::string_view list_key(reinterpret_cast<const char*>(list.data()),
                                            list.size() * sizeof(std::string_view));
            auto known = lists.find(list_key);
            if (known == lists.end()) {
                known = lists.emplace(std::string(list_key), static_cast<uint32_t>(models.size())).first;
                models.insert(models.end(), list.begin(), list.end());
            }
            part.models_at = known->second;
            part.models_count = static_cast<uint32_t>(list.size());
            part.session = intern(session_text);
            part.bytes = arena.copy(record);
            counted += in_window;
            parts.push_back(std::move(part));
        }
    }
    if (!from_table.empty()) {
        std::string sql = std::string(kRowColumns) + " WHERE tool = ?3 AND session_id = ?4";
        if (!from_q.empty()) sql += " AND q >= ?1";
        if (!to_q.empty()) sql += " AND q < ?2";
        TRY_ASSIGN(st, db.prepare(sql));
        for (const Data::Key& key : from_table) {
            if (!from_q.empty()) st.bind(1, from_q);
            if (!to_q.empty()) st.bind(2, to_q);
            st.bind(3, key.tool).bind(4, key.session_id);
            Rows::Part part;
            std::string_view model;
            for (;;) {
                TRY_ASSIGN(more, st.step());
                if (!more) break;
                sqlite3_stmt* raw = st.handle();
                sqlite3_value* v[12];
                for (int c = 0; c < 12; ++c) v[c] = sqlite3_column_value(raw, c);
                bool readable = true;
                for (int c = 1; c < 5 && readable; ++c) readable = sqlite3_value_type(v[c]) == SQLITE_TEXT;
                for (int c = 5; c < 12 && readable; ++c) readable = sqlite3_value_type(v[c]) == SQLITE_INTEGER;
                if (!readable) continue;
                const auto t = bucket_start(value_text(v[3]));
                if (!t) continue;
                const std::string_view model_text = value_text(v[4]);
                if (model_text != model || model.data() == nullptr) model = intern(model_text);
                part.read.emplace_back(
                    sqlite3_value_int64(v[0]),
                    Row{key.tool, key.session_id, model, *t, sqlite3_value_int64(v[5]), sqlite3_value_int64(v[6]),
                        sqlite3_value_int64(v[7]), sqlite3_value_int64(v[8]), sqlite3_value_int64(v[9]),
                        sqlite3_value_int64(v[10]), sqlite3_value_int64(v[11])});
            }
            sqlite3_reset(st.handle());
            if (part.read.empty()) continue;
            std::sort(part.read.begin(), part.read.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            part.lo = part.read.front().first;
            part.tool = key.tool;
            part.session = key.session_id;
            part.latest = std::numeric_limits<int64_t>::min();
            for (const auto& [rowid, row] : part.read) part.latest = std::max(part.latest, row.t);
            counted += part.read.size();
            parts.push_back(std::move(part));
        }
    }
    data.rows.assign(std::move(parts), std::move(models), std::move(arena), from_t, to_t, counted);
    return true;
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
    if (!packed) {
        std::string sql = kRowColumns;
        std::string where;
        if (span) {
            if (!data.rows_from_q.empty())
                where = data.rows_to_q.empty() ? " WHERE q >= ?1" : " WHERE q >= ?1 AND q < ?2";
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
        for (;;) {
            auto stepped = st->step();
            if (!stepped.ok()) return unreadable(stepped.error());
            if (!stepped.value()) break;
            // Each column in one call (its type, then its value, would take
            // two, each through the statement's checks). The values are used
            // on this thread before the next step only.
            sqlite3_stmt* raw = st->handle();
            sqlite3_value* v[12];
            for (int c = 0; c < 12; ++c) v[c] = sqlite3_column_value(raw, c);
            bool readable = true;
            for (int c = 1; c < 5 && readable; ++c) readable = sqlite3_value_type(v[c]) == SQLITE_TEXT;
            for (int c = 5; c < 12 && readable; ++c) readable = sqlite3_value_type(v[c]) == SQLITE_INTEGER;
            if (!readable) continue;
            const auto t = bucket_start(value_text(v[3]));
            if (!t) continue;
            const std::string_view tool_text = value_text(v[1]), session_text = value_text(v[2]),
                                   model_text = value_text(v[4]);
            if (tool_text != tool || tool.data() == nullptr) tool = data.intern(tool_text);
            if (session_text != session || session.data() == nullptr) session = data.intern(session_text);
            if (model_text != model || model.data() == nullptr) model = data.intern(model_text);
            const int64_t rowid = sqlite3_value_int64(v[0]);
            if (!order.empty() && rowid < order.back().first) in_order = false;
            order.emplace_back(rowid, read.size());
            read.push_back(Row{tool, session, model, *t, sqlite3_value_int64(v[5]), sqlite3_value_int64(v[6]),
                               sqlite3_value_int64(v[7]), sqlite3_value_int64(v[8]), sqlite3_value_int64(v[9]),
                               sqlite3_value_int64(v[10]), sqlite3_value_int64(v[11])});
        }
        if (!in_order) {
            sort_by_rowid(order);
            std::deque<Row> sorted;
            for (const auto& [rowid, at] : order) sorted.push_back(read[at]);
            read = std::move(sorted);
        }
        data.rows.plain_ = std::move(read);
    }
    // A statement's current sessions row into the data set, unless one of
    // its columns is of another type than text (or null).
    std::string_view session_tool;
    auto take_session = [&](sqlite3_stmt* raw) {
        sqlite3_value* v[8];
        for (int c = 0; c < 8; ++c) v[c] = sqlite3_column_value(raw, c);
        if (sqlite3_value_type(v[0]) != SQLITE_TEXT || sqlite3_value_type(v[1]) != SQLITE_TEXT) return;
        std::optional<std::string_view> started, last, name, cwd, branch, parent;
        if (!optional_text(v[2], started) || !optional_text(v[3], last) || !optional_text(v[4], name) ||
            !optional_text(v[5], cwd) || !optional_text(v[6], branch) || !optional_text(v[7], parent))
            return;
        Sess s;
        // Sessions come by tool (the primary key's first column).
        const std::string_view tool_text = value_text(v[0]);
        if (tool_text != session_tool || session_tool.data() == nullptr) session_tool = data.intern(tool_text);
        s.tool = session_tool;
        s.session_id = data.intern(value_text(v[1]));
        if (started) s.started = utc::parse_rfc3339(*started);
        if (last) s.last = utc::parse_rfc3339(*last);
        s.project = project_from(name, cwd);
        s.branch = non_empty(branch);
        if (parent && !parent->empty()) s.parent = data.intern(*parent);
        const Key key{s.tool, s.session_id};
        if (s.parent) data.parented_.insert(key);
        else data.parented_.erase(key);
        data.sessions.insert_or_assign(key, std::move(s));
    };
    bool every_session = which == SessionSet::all;
    std::unordered_set<Key, KeyHash> wanted;
    if (!every_session) {
        // Probes pay while the rows' sessions are a small share of all.
        auto st = db.prepare("SELECT max(rowid) FROM sessions");
        if (!st.ok()) return unreadable(st.error());
        auto row = st->step();
        if (!row.ok()) return unreadable(row.error());
        const std::optional<int64_t> size =
            *row && st->type(0) == SQLITE_INTEGER ? std::optional<int64_t>(st->int64(0)) : std::nullopt;
        const auto many = [&](size_t sessions) {
            return size && sessions > 64 && static_cast<int64_t>(sessions) * 4 > *size;
        };
        // The parts of the packed copy are one session each (the copy's key,
        // and a session read from usage_q has no record read): with no other
        // rows, their number already answers.
        if (data.rows.plain_.empty() && many(data.rows.parts_.size())) {
            every_session = true;
        } else {
            data.rows.for_each_session([&](std::string_view tool, std::string_view session, int64_t) {
                wanted.insert(Key{tool, session});
            });
            every_session = many(wanted.size());
        }
    }
    if (every_session) {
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
            take_session(st->handle());
        }
        for (const auto& [key, sess] : data.sessions)
            if (std::find(tools.begin(), tools.end(), key.tool) == tools.end()) tools.push_back(key.tool);
    } else {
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
                if (*stepped) take_session(st->handle());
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
                take_session(any->handle());
                if (data.sessions.size() != before) {
                    tools.push_back(data.intern(name));
                    break;
                }
            }
            sqlite3_reset(any->handle());
        }
    }
    std::sort(tools.begin(), tools.end());
    data.tools.assign(tools.begin(), tools.end());
    data.parents_known_ = true;
    return data;
}

// ---- Rows -----------------------------------------------------------------------

// ---- ByteArena ------------------------------------------------------------------

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kFirstBlock = size_t{256} << 10;
constexpr size_t kArenaBlock = size_t{8} << 20;

}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})), used_(std::exchange(other.used_, 0)) {}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
    if (this != &other) {
        clear();
        blocks_ = std::exchange(other.blocks_, {});
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

ByteArena::~ByteArena() { clear(); }

void ByteArena::clear() {
    for (const Block& block : blocks_) munmap(block.base, block.size);
    blocks_.clear();
    used_ = 0;
}

void* ByteArena::allocate(size_t size, size_t align) {
    size_t at = blocks_.empty() ? 0 : (used_ + align - 1) / align * align;
    if (blocks_.empty() && size <= kFirstBlock) {
        // A small data set needs no more: small pages, none zeroed in vain.
        void* mapped = mmap(nullptr, kFirstBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<char*>(mapped), kFirstBlock});
        at = 0;
    } else if (blocks_.empty() || at > blocks_.back().size || blocks_.back().size - at < size) {
        // A block of whole large pages, on a large page's boundary (the
        // mapping is made a page larger and its ends trimmed): the kernel
        // backs it with large pages where it can, a fault for each 2 MiB
        // touched rather than each 4 KiB. Only pages touched are backed.
        const size_t block = std::max(kArenaBlock, (size + kLargePage - 1) / kLargePage * kLargePage);
        void* mapped = mmap(nullptr, block + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
        if (aligned > start) munmap(mapped, aligned - start);
        if (const size_t tail = start + kLargePage - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + block), tail);
        auto* base = reinterpret_cast<char*>(aligned);
        madvise(base, block, MADV_HUGEPAGE);  // a hint: without it, small pages
        blocks_.push_back(Block{base, block});
        at = 0;
    }
    used_ = at + size;
    return blocks_.back().base + at;
}

std::string_view ByteArena::copy(std::string_view bytes) {
    char* at = static_cast<char*>(allocate(bytes.size(), 1));
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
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

// ---- Rows -----------------------------------------------------------------------

void Rows::clear() {
    parts_.clear();
    order_.clear();
    models_.clear();
    arena_.clear();
    plain_.clear();
    counted_ = 0;
}

void Rows::assign(std::vector<Part> parts, std::vector<std::string_view> models, ByteArena arena, int64_t from_t,
                  int64_t to_t, size_t counted) {
    // Sorted through their keys: a part is too large to move cheaply.
    std::vector<std::pair<int64_t, uint32_t>> order(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) order[i] = {parts[i].lo, static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end());
    order_.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) order_[i] = order[i].second;
    parts_ = std::move(parts);
    models_ = std::move(models);
    arena_ = std::move(arena);
    from_t_ = from_t;
    to_t_ = to_t;
    counted_ = counted;
}

std::vector<Row> Rows::list() const {
    std::vector<Row> out;
    out.reserve(size());
    for_each([&](const Row& row) { out.push_back(row); });
    return out;
}

RowWalk::RowWalk(const Rows& rows) : rows_(rows) {}

// Moves the cursor to its part's next row in the window; false after the last.
bool RowWalk::advance(Cursor& c) const {
    const Rows::Part& part = *c.part;
    if (part.bytes.empty()) {
        if (c.left == 0) return false;
        const auto& [rowid, row] = part.read[part.read.size() - c.left--];
        c.rowid = rowid;
        c.row = row;
        return true;
    }
    // The record was read whole when the data set was loaded: it decodes.
    using namespace packed_detail;
    while (c.left > 0) {
        --c.left;
        int64_t drowid = 0, dt = 0;
        uint64_t m = 0;
        Row& r = c.row;
        // The counters go straight into the row (a row outside the window is
        // overwritten by the next); where a whole row fits before the end,
        // without a test of the end per byte.
        const bool read = static_cast<size_t>(c.end - c.p) >= kMaxRow
                              ? zigzag_unbounded(c.p, drowid) && zigzag_unbounded(c.p, dt) &&
                                    varint_unbounded(c.p, m) && zigzag_unbounded(c.p, r.requests) &&
                                    zigzag_unbounded(c.p, r.input) && zigzag_unbounded(c.p, r.output) &&
                                    zigzag_unbounded(c.p, r.cache_read) && zigzag_unbounded(c.p, r.cw5) &&
                                    zigzag_unbounded(c.p, r.cw1h) && zigzag_unbounded(c.p, r.reasoning)
                              : zigzag(c.p, c.end, drowid) && zigzag(c.p, c.end, dt) && varint(c.p, c.end, m) &&
                                    zigzag(c.p, c.end, r.requests) && zigzag(c.p, c.end, r.input) &&
                                    zigzag(c.p, c.end, r.output) && zigzag(c.p, c.end, r.cache_read) &&
                                    zigzag(c.p, c.end, r.cw5) && zigzag(c.p, c.end, r.cw1h) &&
                                    zigzag(c.p, c.end, r.reasoning);
        if (!read || m >= part.models_count) return false;
        c.rowid = static_cast<int64_t>(static_cast<uint64_t>(c.rowid) + static_cast<uint64_t>(drowid));
        c.t = static_cast<int64_t>(static_cast<uint64_t>(c.t) + static_cast<uint64_t>(dt));
        if (c.t < rows_.from_t_ || c.t >= rows_.to_t_) continue;
        r.t = c.t;
        r.model = rows_.models_[part.models_at + m];
        return true;
    }
    return false;
}

const Row* RowWalk::next() {
    const auto later = [&](uint32_t a, uint32_t b) { return pool_[a].rowid > pool_[b].rowid; };
    const auto& parts = rows_.parts_;
    const auto& order = rows_.order_;
    if (current_) {
        Cursor& c = pool_[*current_];
        if (advance(c)) {
            if (c.rowid < bound_) return &c.row;
            heap_.push_back(*current_);
            std::push_heap(heap_.begin(), heap_.end(), later);
        } else {
            free_.push_back(*current_);
        }
        current_.reset();
    }
    // Every part that may hold a row before the least open one is opened.
    while (opened_ < order.size() && (heap_.empty() || parts[order[opened_]].lo <= pool_[heap_.front()].rowid)) {
        const Rows::Part& part = parts[order[opened_++]];
        uint32_t at;
        if (free_.empty()) {
            at = static_cast<uint32_t>(pool_.size());
            pool_.emplace_back();
        } else {
            at = free_.back();
            free_.pop_back();
        }
        Cursor& c = pool_[at];
        c = Cursor{};
        c.part = &part;
        c.row.tool = part.tool;
        c.row.session_id = part.session;
        if (part.bytes.empty()) {
            c.left = part.read.size();
        } else {
            // Past the model names to the rows.
            using packed_detail::varint;
            c.p = reinterpret_cast<const unsigned char*>(part.bytes.data());
            c.end = c.p + part.bytes.size();
            uint64_t models = 0, size = 0;
            bool ok = varint(c.p, c.end, models);
            for (uint64_t m = 0; ok && m < models; ++m) {
                ok = varint(c.p, c.end, size) && size <= static_cast<uint64_t>(c.end - c.p);
                if (ok) c.p += size;
            }
            if (!ok || !varint(c.p, c.end, c.left)) c.left = 0;
        }
        if (advance(c)) {
            heap_.push_back(at);
            std::push_heap(heap_.begin(), heap_.end(), later);
        } else {
            free_.push_back(at);
        }
    }
    if (heap_.empty()) {
        if (plain_at_ < rows_.plain_.size()) return &rows_.plain_[plain_at_++];
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    current_ = heap_.back();
    heap_.pop_back();
    // The current part's rows come one after the other until another open
    // part or one still to open may hold an earlier row.
    bound_ = std::numeric_limits<int64_t>::max();
    if (!heap_.empty()) bound_ = pool_[heap_.front()].rowid;
    if (opened_ < order.size()) bound_ = std::min(bound_, parts[order[opened_]].lo);
    return &pool_[*current_].row;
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
