#include "collector/insights/insights_packed.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "collector/insights/insights.hpp"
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

}  // namespace ambrel::insights
