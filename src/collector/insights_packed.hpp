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

// For a store written before the packed copy: lists every session of
// usage_q as stale and packs them all, then notes "usage_packed" = "1" in
// meta (a reader uses the copy only then). Runs in the caller's transaction.
Status build_packed(sqlite::Db& db);

// ---- Implementation of the template ------------------------------------------------

namespace packed_detail {

// Most values fit one byte: that case is tested first and inlined.
[[gnu::always_inline]] inline bool varint(std::string_view& in, uint64_t& out) {
    if (!in.empty() && !(static_cast<unsigned char>(in.front()) & 0x80)) {
        out = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        return true;
    }
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        out |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

[[gnu::always_inline]] inline bool zigzag(std::string_view& in, int64_t& out) {
    uint64_t v;
    if (!varint(in, v)) return false;
    out = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    return true;
}

}  // namespace packed_detail

template <class ModelFn, class RowFn>
bool unpack(std::string_view in, ModelFn&& model, RowFn&& row) {
    using packed_detail::varint;
    using packed_detail::zigzag;
    uint64_t models, rows;
    if (!varint(in, models) || models > in.size()) return false;
    for (uint64_t m = 0; m < models; ++m) {
        uint64_t size;
        if (!varint(in, size) || size > in.size()) return false;
        model(static_cast<uint32_t>(m), in.substr(0, size));
        in.remove_prefix(size);
    }
    if (!varint(in, rows) || rows > in.size()) return false;
    PackedRow r;
    for (uint64_t i = 0; i < rows; ++i) {
        int64_t drowid, dt;
        uint64_t m;
        if (!zigzag(in, drowid) || !zigzag(in, dt) || !varint(in, m) || m >= models) return false;
        r.rowid = static_cast<int64_t>(static_cast<uint64_t>(r.rowid) + static_cast<uint64_t>(drowid));
        r.t = static_cast<int64_t>(static_cast<uint64_t>(r.t) + static_cast<uint64_t>(dt));
        r.model = static_cast<uint32_t>(m);
        if (!zigzag(in, r.requests) || !zigzag(in, r.input) || !zigzag(in, r.output) || !zigzag(in, r.cache_read) ||
            !zigzag(in, r.cw5) || !zigzag(in, r.cw1h) || !zigzag(in, r.reasoning))
            return false;
        row(static_cast<const PackedRow&>(r));
    }
    return in.empty();
}

}  // namespace ambrel::insights
