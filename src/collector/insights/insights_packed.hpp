// A packed copy of each session's usage_q rows, kept beside the table so that
// the statistics read a long window without stepping through every row of it
// in SQLite: one record per session (table usage_packed) holds all of that
// session's readable rows, in rowid order, as varints.
//
// The copy is exact: a row read from it carries the same rowid, bucket start,
// model and counters as the row read from usage_q, so a data set read either
// way holds the same rows in the same order. A session whose q texts are not
// all in the engine's own form ("YYYY-MM-DDTHH:MM:SSZ", where text order is
// time order) is recorded without rows (data NULL): its rows are read from
// usage_q itself. Triggers on usage_q list every session whose rows change in
// usage_stale; `refresh_packed` rewrites their records and empties that list,
// and a reader takes the sessions still listed from usage_q as well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// One row of a packed record.
struct PackedRow {
    int64_t rowid = 0;
    int64_t t = 0;       // the bucket start, epoch ms
    uint32_t model = 0;  // index into the record's model names
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0, reasoning = 0;
};

// The record's bytes: the model names, then the rows (rowid ascending).
std::string pack(const std::vector<std::string>& models, const std::vector<PackedRow>& rows);

// Reads a record, calling `model(index, name)` for each model name and then
// `row(const PackedRow&)` for each row in the record's order. False when the
// bytes are not a record (then the caller reads the session from usage_q).
template <class ModelFn, class RowFn>
bool unpack(std::string_view bytes, ModelFn&& model, RowFn&& row);

// Rewrites the packed record of every session listed in usage_stale from its
// usage_q rows and empties the list. Runs in the caller's transaction.
Status refresh_packed(sqlite::Db& db);

class Data;

// Reads the rows of `data`'s window (its rows_from_q and rows_to_q) into
// data.rows from the packed copy: the records of the sessions whose q span
// meets the window, the rows of the sessions listed as changed or kept
// unpacked from usage_q, all put in rowid order; `intern` keeps a text in the
// data set for as long as it lives. False (nothing read) when the store has
// no complete copy; the caller then reads usage_q. Errors: a damaged record
// (Corrupt) or a failed read.
Result<bool> read_packed(sqlite::Db& db, Data& data, const std::function<std::string_view(std::string_view)>& intern);

// For a store written before the packed copy: lists every session of
// usage_q as stale and packs them all, then notes "usage_packed" = "1" in
// meta (a reader uses the copy only then). Runs in the caller's transaction.
Status build_packed(sqlite::Db& db);

// ---- Implementation of the template ------------------------------------------------

namespace packed_detail {

// The most bytes a varint may take (64 bits in 7-bit groups), and a row of a
// record (ten varints).
inline constexpr size_t kMaxVarint = 10;
inline constexpr size_t kMaxRow = 10 * kMaxVarint;

// A varint read from [p, end): one byte is the common case and tested first.
// `Bounded` false reads where at least kMaxVarint bytes are known to be left:
// the same value and the same refusal of a longer varint, without a test of
// the end per byte (`end` is then not looked at).
template <bool Bounded>
[[gnu::always_inline]] inline bool read_varint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
    if (Bounded && p == end) return false;
    uint64_t byte = *p++;
    if (byte < 0x80) {
        out = byte;
        return true;
    }
    uint64_t value = byte & 0x7f;
    for (int shift = 7; shift < 64; shift += 7) {
        if (Bounded && p == end) return false;
        byte = *p++;
        value |= (byte & 0x7f) << shift;
        if (byte < 0x80) {
            out = value;
            return true;
        }
    }
    return false;
}

template <bool Bounded>
[[gnu::always_inline]] inline bool read_zigzag(const unsigned char*& p, const unsigned char* end, int64_t& out) {
    uint64_t v;
    if (!read_varint<Bounded>(p, end, v)) return false;
    out = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    return true;
}

[[gnu::always_inline]] inline bool varint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
    return read_varint<true>(p, end, out);
}
[[gnu::always_inline]] inline bool zigzag(const unsigned char*& p, const unsigned char* end, int64_t& out) {
    return read_zigzag<true>(p, end, out);
}
[[gnu::always_inline]] inline bool varint_unbounded(const unsigned char*& p, uint64_t& out) {
    return read_varint<false>(p, nullptr, out);
}
[[gnu::always_inline]] inline bool zigzag_unbounded(const unsigned char*& p, int64_t& out) {
    return read_zigzag<false>(p, nullptr, out);
}

// One row's ten varints from [p, end): the rowid's and bucket start's
// deltas, the model's index and the seven counters. False where a varint
// does not read; `p` is then of no use.
[[gnu::always_inline]] inline bool row_fields(const unsigned char*& p, const unsigned char* end, int64_t& drowid,
                                              int64_t& dt, uint64_t& model, int64_t* counters) {
    if (static_cast<size_t>(end - p) >= kMaxRow) {
        // Ten varints of at most kMaxVarint bytes each stay inside.
        if (!zigzag_unbounded(p, drowid) || !zigzag_unbounded(p, dt) || !varint_unbounded(p, model)) return false;
        for (int i = 0; i < 7; ++i)
            if (!zigzag_unbounded(p, counters[i])) return false;
        return true;
    }
    if (!zigzag(p, end, drowid) || !zigzag(p, end, dt) || !varint(p, end, model)) return false;
    for (int i = 0; i < 7; ++i)
        if (!zigzag(p, end, counters[i])) return false;
    return true;
}

}  // namespace packed_detail

template <class ModelFn, class RowFn>
bool unpack(std::string_view bytes, ModelFn&& model, RowFn&& row) {
    using packed_detail::varint;
    using packed_detail::zigzag;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    uint64_t models, rows;
    if (!varint(p, end, models) || models > bytes.size()) return false;
    for (uint64_t m = 0; m < models; ++m) {
        uint64_t size;
        if (!varint(p, end, size) || size > static_cast<uint64_t>(end - p)) return false;
        model(static_cast<uint32_t>(m), std::string_view(reinterpret_cast<const char*>(p), size));
        p += size;
    }
    if (!varint(p, end, rows) || rows > static_cast<uint64_t>(end - p)) return false;
    PackedRow r;
    for (uint64_t i = 0; i < rows; ++i) {
        int64_t drowid, dt;
        uint64_t m;
        if (!zigzag(p, end, drowid) || !zigzag(p, end, dt) || !varint(p, end, m) || m >= models) return false;
        r.rowid = static_cast<int64_t>(static_cast<uint64_t>(r.rowid) + static_cast<uint64_t>(drowid));
        r.t = static_cast<int64_t>(static_cast<uint64_t>(r.t) + static_cast<uint64_t>(dt));
        r.model = static_cast<uint32_t>(m);
        if (!zigzag(p, end, r.requests) || !zigzag(p, end, r.input) || !zigzag(p, end, r.output) ||
            !zigzag(p, end, r.cache_read) || !zigzag(p, end, r.cw5) || !zigzag(p, end, r.cw1h) ||
            !zigzag(p, end, r.reasoning))
            return false;
        row(static_cast<const PackedRow&>(r));
    }
    return p == end;
}

}  // namespace ambrel::insights
