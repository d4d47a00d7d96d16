#include "collector/insights/insights_packed.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/insights/insights.hpp"
#include "collector/insights/insights_usage_q.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"

namespace ambrel::insights {

namespace {

void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_zigzag(std::string& out, int64_t v) {
    put_varint(out, (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : uint64_t{0}));
}

int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The session's rows as the statistics read them (usage_q's columns, with
// the loader's IFNULLs), in rowid order.
constexpr const char* kSessionRows =
    "SELECT rowid, q, IFNULL(model,''), IFNULL(requests,0), IFNULL(input,0), IFNULL(output,0), "
    "IFNULL(cache_read,0), IFNULL(cw5,0), IFNULL(cw1h,0), IFNULL(reasoning,0) FROM usage_q "
    "WHERE tool=?1 AND session_id=?2 ORDER BY rowid";

// Rewrites one session's record from its rows.
Status repack(sqlite::Db& db, std::string_view tool, std::string_view session) {
    {
        TRY_ASSIGN(del, db.cached("DELETE FROM usage_packed WHERE tool=?1 AND session_id=?2"));
        TRY(del->bind_all(tool, session).run());
    }
    std::vector<std::string> models;
    std::vector<PackedRow> rows;
    std::optional<std::string> first_q, last_q;
    bool canonical = true;
    {
        TRY_ASSIGN(st, db.cached(kSessionRows));
        st->bind_all(tool, session);
        for (;;) {
            TRY_ASSIGN(more, st->step());
            if (!more) break;
            if (st->type(1) != SQLITE_TEXT) continue;
            const std::string_view q = st->text(1);
            if (!first_q || q < *first_q) first_q = std::string(q);
            if (!last_q || q > *last_q) last_q = std::string(q);
            // The loader's rule: a row with a value of another type, or a q
            // that is not a time, is not read.
            if (st->type(2) != SQLITE_TEXT) continue;
            bool readable = true;
            for (int c = 3; c < 10 && readable; ++c) readable = st->type(c) == SQLITE_INTEGER;
            if (!readable) continue;
            const auto t = bucket_start(q);
            if (!t) continue;
            // Only in the engine's own form does the text order of q follow
            // its time, which the reader's bounds rely on.
            if (canonical && (q.size() != 20 || *t % 1000 != 0 || utc::format_seconds(*t) != q)) canonical = false;
            if (!canonical) continue;
            const std::string_view model = st->text(2);
            auto it = std::find(models.begin(), models.end(), model);
            const auto index = static_cast<uint32_t>(it - models.begin());
            if (it == models.end()) models.emplace_back(model);
            rows.push_back(PackedRow{st->int64(0), *t, index, st->int64(3), st->int64(4), st->int64(5), st->int64(6),
                                     st->int64(7), st->int64(8), st->int64(9)});
        }
    }
    if (!first_q) return {};  // no row with a q text: nothing to read
    TRY_ASSIGN(ins, db.cached("INSERT INTO usage_packed(tool,session_id,first_q,last_q,lo_rowid,hi_rowid,data) "
                              "VALUES(?1,?2,?3,?4,?5,?6,?7)"));
    ins->bind_all(tool, session, *first_q, *last_q);
    std::string bytes;
    if (canonical) {
        // The rows' rowid span lets a reader put whole sessions in rowid order.
        if (!rows.empty()) ins->bind(5, rows.front().rowid).bind(6, rows.back().rowid);
        bytes = pack(models, rows);
        if (sqlite3_bind_blob(ins->handle(), 7, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC) !=
            SQLITE_OK)
            return db.error();
    }
    return ins->run();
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

}  // namespace

std::string pack(const std::vector<std::string>& models, const std::vector<PackedRow>& rows) {
    std::string out;
    out.reserve(16 + rows.size() * 24);
    put_varint(out, models.size());
    for (const std::string& model : models) {
        put_varint(out, model.size());
        out += model;
    }
    put_varint(out, rows.size());
    int64_t rowid = 0, t = 0;
    for (const PackedRow& r : rows) {
        put_zigzag(out, wrapping_sub(r.rowid, rowid));
        put_zigzag(out, wrapping_sub(r.t, t));
        put_varint(out, r.model);
        rowid = r.rowid;
        t = r.t;
        for (int64_t v : {r.requests, r.input, r.output, r.cache_read, r.cw5, r.cw1h, r.reasoning}) put_zigzag(out, v);
    }
    return out;
}

Status refresh_packed(sqlite::Db& db) {
    std::vector<std::pair<std::string, std::string>> stale;
    {
        TRY_ASSIGN(st, db.cached("SELECT tool, session_id FROM usage_stale"));
        for (;;) {
            TRY_ASSIGN(more, st->step());
            if (!more) break;
            // Rows whose keys are not texts are never read.
            if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
            stale.emplace_back(std::string(st->text(0)), std::string(st->text(1)));
        }
    }
    if (stale.empty()) return {};
    for (const auto& [tool, session] : stale) TRY(repack(db, tool, session));
    return db.exec("DELETE FROM usage_stale");
}

Status build_packed(sqlite::Db& db) {
    TRY_ASSIGN(built, store::meta_get(db, "usage_packed"));
    if (built == std::optional<std::string>("1")) return {};
    TRY(
        db.exec("DELETE FROM usage_packed; INSERT OR IGNORE INTO usage_stale SELECT DISTINCT tool, session_id FROM "
                "usage_q;"));
    TRY(refresh_packed(db));
    return store::meta_set(db, "usage_packed", "1");
}

// ---- Reading ------------------------------------------------------------------

// The copy's reader (insights_packed.hpp), beside its writer above.
Result<bool> read_packed(sqlite::Db& db, Data& data, const std::function<std::string_view(std::string_view)>& intern) {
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
                return err(ErrorKind::Corrupt, "a packed usage record is damaged");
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
        std::string sql = std::string(kUsageQColumns) + " WHERE tool = ?3 AND session_id = ?4";
        if (!from_q.empty()) sql += " AND q >= ?1";
        if (!to_q.empty()) sql += " AND q < ?2";
        TRY_ASSIGN(st, db.prepare(sql));
        for (const Data::Key& key : from_table) {
            if (!from_q.empty()) st.bind(1, from_q);
            if (!to_q.empty()) st.bind(2, to_q);
            st.bind(3, key.tool).bind(4, key.session_id);
            Rows::Part part;
            std::string_view model;
            ReadRow r;
            for (;;) {
                TRY_ASSIGN(more, st.step());
                if (!more) break;
                if (!read_row(st.handle(), r)) continue;
                if (r.model != model || model.data() == nullptr) model = intern(r.model);
                r.row.tool = key.tool;
                r.row.session_id = key.session_id;
                r.row.model = model;
                part.read.emplace_back(r.rowid, r.row);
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

}  // namespace ambrel::insights
