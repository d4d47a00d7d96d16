// Reading the store for the session list and the transcript view without
// reading all of its usage: every session record, which sessions were active
// in a window, and all the usage rows of only the sessions an answer shows.
// A group's totals cover its whole history, so a session is read whole or
// not at all.
//
// All reads of one answer should run in one read transaction of the
// caller's, so that they see one state of the store. A `SessionData` is
// built and read by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collector/insights/insights.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// A data set of every stored session and of the usage rows of the sessions
// read into it so far (each session's rows in the store's order).
class SessionData {
public:
    // Every session, no rows. Errors: as `Data::load`.
    static Result<SessionData> load(sqlite::Db& db);

    const Data& data() const { return data_; }
    // Reads every usage row of each of the sessions not read yet; rows that
    // cannot be read are passed over, as `Data::load` does. Errors: "Ambrel's
    // local data couldn't be read." when the query cannot run.
    Status read_rows(sqlite::Db& db, const std::vector<Data::Key>& sessions);

private:
    std::string_view intern(std::string_view text);
    Status read_one(sqlite::CachedStmt& st, const Data::Key& key);
    Status read_all(sqlite::Db& db, const std::unordered_set<Data::Key, Data::KeyHash>& wanted);

    Data data_;
    // Texts the rows point to that the data set does not hold; node-based,
    // so a text stays where it is when the set grows or moves.
    std::unordered_set<std::string> texts_;
    std::unordered_set<Data::Key, Data::KeyHash> read_;
};

// The recorded sessions (of `tool` when given) that have a usage row whose
// 15-minute bucket overlaps `window`, as the data set holds them. Found
// through the usage table's primary key, one probe per session, whatever the
// window's length.
Result<std::vector<const Sess*>> sessions_in_window(sqlite::Db& db, const Data& data,
                                                    const std::optional<std::string>& tool, Span window);

// The recorded sessions below each root, found from the root down through
// the sessions' parents. The data set must outlive it.
class SessionTree {
public:
    explicit SessionTree(const Data& data);
    // The root and then every recorded session of its tool whose root
    // (`Data::root`) it is.
    std::vector<Data::Key> group(const Data::Key& root) const;

private:
    const Data& data_;
    std::unordered_map<Data::Key, std::vector<Data::Key>, Data::KeyHash> children_;
};

}  // namespace ambrel::insights
