// The usage_q rows as the data set reads them from the table (insights.cpp,
// for a window read from the table, and insights_packed.cpp, for the
// sessions the packed copy leaves to it): the columns selected and the one
// reading of a selected row. Used on the reading thread only, before the
// statement's next step.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "collector/insights/insights.hpp"

namespace ambrel::insights {

// The columns of a row, from rowid to reasoning; a statement appends its
// own WHERE.
inline constexpr const char* kUsageQColumns =
    "SELECT rowid, tool, session_id, q, IFNULL(model,''), IFNULL(requests,0), IFNULL(input,0), IFNULL(output,0),\n"
    "                        IFNULL(cache_read,0), IFNULL(cw5,0), IFNULL(cw1h,0), IFNULL(reasoning,0) FROM usage_q";

// A column's text, as sqlite3_column_value gives it (used on the reading
// thread before the next step only).
inline std::string_view value_text(sqlite3_value* value) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

// A row of kUsageQColumns: its rowid, its texts as the statement holds them
// (the caller keeps them in the data set), and the row with its time and
// counters (its texts left to the caller).
struct ReadRow {
    int64_t rowid = 0;
    std::string_view tool, session_id, model;
    Row row;
};

// Reads the statement's current row of kUsageQColumns into `out`; false (the
// row is left out) when tool, session, q or model is not text, a counter
// not an integer, or q not a quarter hour's time. Each column is taken in
// one call (its type, then its value, would take two, each through the
// statement's checks).
inline bool read_row(sqlite3_stmt* raw, ReadRow& out) {
    sqlite3_value* v[12];
    for (int c = 0; c < 12; ++c) v[c] = sqlite3_column_value(raw, c);
    for (int c = 1; c < 5; ++c)
        if (sqlite3_value_type(v[c]) != SQLITE_TEXT) return false;
    for (int c = 5; c < 12; ++c)
        if (sqlite3_value_type(v[c]) != SQLITE_INTEGER) return false;
    const std::optional<int64_t> t = bucket_start(value_text(v[3]));
    if (!t) return false;
    out.rowid = sqlite3_value_int64(v[0]);
    out.tool = value_text(v[1]);
    out.session_id = value_text(v[2]);
    out.model = value_text(v[4]);
    out.row = Row{{},
                  {},
                  {},
                  *t,
                  sqlite3_value_int64(v[5]),
                  sqlite3_value_int64(v[6]),
                  sqlite3_value_int64(v[7]),
                  sqlite3_value_int64(v[8]),
                  sqlite3_value_int64(v[9]),
                  sqlite3_value_int64(v[10]),
                  sqlite3_value_int64(v[11])};
    return true;
}

}  // namespace ambrel::insights
