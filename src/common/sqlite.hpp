// A small RAII wrapper over the SQLite C API: a connection that owns its
// handle, statements that finalize themselves, typed binding, and a cache of
// the 16 most recently used prepared statements. One thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace ambrel::sqlite {

class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters are numbered from 1.
    Stmt& bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
    Stmt& bind(int i, int v) { sqlite3_bind_int64(s_, i, v); return *this; }
    Stmt& bind(int i, uint32_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
    Stmt& bind(int i, double v) { sqlite3_bind_double(s_, i, v); return *this; }
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullopt_t) { sqlite3_bind_null(s_, i); return *this; }
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        if (v) return bind(i, *v);
        sqlite3_bind_null(s_, i);
        return *this;
    }
    // Binds the arguments to parameters 1..n.
    template <class... A>
    Stmt& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // One step: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, then resets.
    Status run();
    // Resets the statement and clears its bindings.
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

    int type(int col) const { return sqlite3_column_type(s_, col); }
    bool is_null(int col) const { return type(col) == SQLITE_NULL; }
    int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
    std::string_view text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
    }
    std::optional<std::string> opt_text(int col) const {
        if (is_null(col)) return std::nullopt;
        return std::string(text(col));
    }
    sqlite3_stmt* handle() const { return s_; }

private:
    sqlite3_stmt* s_;
};

using StmtRef = std::shared_ptr<Stmt>;

class Db {
public:
    Db() = default;
    ~Db();
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    static Result<Db> open(const std::string& filename, int flags);

    Status exec(const char* sql);
    Result<Stmt> prepare(std::string_view sql);
    // A prepared statement from the cache, reset and with cleared bindings.
    Result<StmtRef> cached(std::string_view sql);

    int64_t changes() const { return sqlite3_changes64(db_); }
    std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
    // The connection's last error, with its kind.
    Error error() const;
    sqlite3* handle() const { return db_; }

private:
    static constexpr size_t kCacheSize = 16;
    sqlite3* db_ = nullptr;
    // Most recently used at the front.
    std::list<std::pair<std::string, StmtRef>> cache_;
};

// A transaction that rolls back when dropped without `commit`.
class Transaction {
public:
    static Result<Transaction> begin(Db& db);
    ~Transaction();
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Status commit();
    Status rollback();

private:
    explicit Transaction(Db* db) : db_(db) {}
    Db* db_;
};

// An error of the SQLite result code `code` (primary or extended): busy and
// locked are Busy, a damaged or foreign file Corrupt, open and I/O failures Io.
Error error_of(int code, std::string message);

// Escapes a file-system path for a "file:" URI: "%" first, then "?" and "#".
std::string uri_path(std::string_view path);

}  // namespace ambrel::sqlite
