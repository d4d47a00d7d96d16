// Reading the store for the statistics: a read-only connection, the data
// set of a span, and the share of reads between calls that run at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collector/insights/insights.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// A read-only connection to the store and the data set read through it;
// callers that run no further query drop the connection at once.
struct Loaded {
    sqlite::Db db;
    Data data;
};

// The rows of a span read in one snapshot of the store, with the connection
// that keeps that snapshot open for further queries (the latest activity of
// the overview). The data set is read-only and may be used by several
// threads at once; the connection serves one query at a time, under
// `db_lock`.
struct Snapshot {
    sqlite::Db db;
    std::optional<sqlite::Transaction> reading;
    Data data;
    std::mutex db_lock;
};

// Statistics calls that run at the same time share their reads: a call whose
// rows are those of a data set that another call of the same store is still
// reading or using gets that data set rather than reading its own (a refresh
// of the overview asks for the current period's overview, models and
// projects at once). Nothing outlives its last user, so no call ever sees
// data older than the moment it was asked for plus the time of a read in
// progress. Any thread may call `load`; a failed read fails every call that
// waited for it and is not kept.
class LoadShare {
public:
    LoadShare() = default;
    LoadShare(const LoadShare&) = delete;
    LoadShare& operator=(const LoadShare&) = delete;

    // The snapshot of the rows that may fall in the span. Fails with the
    // texts of `load_data` ("Ambrel's local data couldn't be opened." or
    // "... couldn't be read.").
    // The sessions read are those `which` names (`Data::load`); calls share
    // a read only when they ask the same.
    Result<std::shared_ptr<Snapshot>> load(const std::filesystem::path& data_dir, Span span,
                                           Data::SessionSet which = Data::SessionSet::of_rows);

private:
    struct Entry;
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<Entry>> entries_;
};

// A read-only connection to the store of the data directory. Fails with
// "Ambrel's local data couldn't be opened."; a locked store is waited for 2 s.
Result<sqlite::Db> open_store(const std::filesystem::path& data_dir);
// Fails with "Ambrel's local data couldn't be opened." when the store cannot
// be opened, or with the loader's error; a locked store is waited for 2 s.
// With a span, only the rows that may fall in it are read (`Data::load`).
Result<Loaded> load_data(const std::filesystem::path& data_dir, std::optional<Span> span = std::nullopt);

}  // namespace ambrel::insights
