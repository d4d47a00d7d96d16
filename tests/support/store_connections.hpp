// A test's own connections to a collector's store, beside the collector's
// connection: read-only to look at what the engine stored, read-write only
// to set up, damage or lock what the engine will find. Each throws (failing
// the test) when the store cannot be opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "collector/store.hpp"
#include "common/sqlite.hpp"

namespace ambrel::test {

// Long enough to ride out a checkpoint of the collector's connection.
inline constexpr std::chrono::milliseconds kTestBusyTimeout{2000};

inline sqlite::Db store_reader(const std::filesystem::path& data_dir) {
    auto db = store::open_read_only(data_dir, kTestBusyTimeout);
    if (!db.ok()) throw std::runtime_error("cannot read the store: " + db.error().message);
    return std::move(db).value();
}

inline sqlite::Db store_writer(const std::filesystem::path& data_dir) {
    const std::string file = (data_dir / "collector.sqlite").string();
    auto db = sqlite::Db::open(file, SQLITE_OPEN_READWRITE);
    if (!db.ok()) throw std::runtime_error("cannot write the store: " + db.error().message);
    if (sqlite3_busy_timeout(db->handle(), static_cast<int>(kTestBusyTimeout.count())) != SQLITE_OK)
        throw std::runtime_error("cannot set a busy timeout on " + file);
    return std::move(db).value();
}

// A connection that holds the whole store locked until it is closed, as
// another process with the store open exclusively would: every other
// connection's reads and writes wait, then fail with a Busy error. It can
// take the lock only while no other connection has the store open.
inline sqlite::Db store_locker(const std::filesystem::path& data_dir) {
    sqlite::Db db = store_writer(data_dir);
    if (!db.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;").ok())
        throw std::runtime_error("cannot lock the store: " + db.errmsg());
    return db;
}

}  // namespace ambrel::test
