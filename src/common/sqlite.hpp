// A small RAII wrapper over the SQLite C API: a connection that owns its
// handle, statements that finalize themselves, typed binding whose failures
// surface at the next step, and a cache of the 16 most recently used prepared
// statements whose uses reset them when they end. One thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::sqlite {

// A text bound without a copy: it must stay alive and unchanged until the
// statement is bound again, reset or finalized (a cached statement's
// bindings are cleared when its `CachedStmt` is dropped). For the bulk
// inserts of the scan, where copying every key cost more than the insert's
// own work on the value.
struct Uncopied {
    std::string_view text;
};

// A prepared statement, finalized when dropped.
//
// Binding is fluent: a failed bind (a parameter out of range, a text over the
// length limit, a statement not reset) is remembered, and the next `step` or
// `run` fails with the first such error instead of stepping, until the
// statement is reset.
//
// A `text` view lives until the next step, reset or finalization of the
// statement (for a cached one: at the latest until its `CachedStmt` is
// dropped), or until a type conversion of that column by a raw
// `sqlite3_column_*` call on `handle()`: copy what must last longer.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(Stmt&& o) noexcept : s_(o.s_), bind_error_(std::move(o.bind_error_)) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters are numbered from 1.
    Stmt& bind(int i, int64_t v) { return checked(sqlite3_bind_int64(s_, i, v), i); }
    Stmt& bind(int i, int v) { return checked(sqlite3_bind_int64(s_, i, v), i); }
    Stmt& bind(int i, uint32_t v) { return checked(sqlite3_bind_int64(s_, i, v), i); }
    Stmt& bind(int i, double v) { return checked(sqlite3_bind_double(s_, i, v), i); }
    Stmt& bind(int i, std::string_view v) {
        // The length is checked here: a cast to int would wrap around.
        if (v.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return checked(SQLITE_TOOBIG, i);
        return checked(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), i);
    }
    Stmt& bind(int i, Uncopied v) {
        if (v.text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return checked(SQLITE_TOOBIG, i);
        return checked(sqlite3_bind_text(s_, i, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC), i);
    }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullopt_t) { return checked(sqlite3_bind_null(s_, i), i); }
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        if (v) return bind(i, *v);
        return bind(i, std::nullopt);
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
    // Steps to the end, then resets the statement; the bindings stay for a
    // statement run again with only some of them changed. A failed run also
    // clears them, so nothing of the failed attempt is run again unnoticed.
    Status run();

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
    friend class CachedStmt;

    Stmt& checked(int rc, int parameter) {
        if (rc != SQLITE_OK) [[unlikely]]
            note_bind_error(rc, parameter);
        return *this;
    }
    void note_bind_error(int rc, int parameter);
    // Back to the start with no bindings and no remembered binding error.
    void clear();

    sqlite3_stmt* s_;
    std::optional<Error> bind_error_;
};

// One use of a statement of the connection's cache, used through `->` like
// the statement itself. Dropping it resets the statement and clears its
// bindings: a read left half-stepped by an early return would otherwise keep
// its read transaction open, with the lock that holds up other connections'
// writes and checkpoints, until the statement's next use.
//
// A statement is shared by one use at a time: taking the same text again
// while a use of it is alive gives a freshly prepared statement of its own
// (finalized when that use ends), so two uses never step or reset each other.
class CachedStmt {
public:
    ~CachedStmt() {
        if (stmt_) stmt_->clear();
    }
    CachedStmt(CachedStmt&&) noexcept = default;
    CachedStmt& operator=(CachedStmt&&) = delete;
    CachedStmt(const CachedStmt&) = delete;
    CachedStmt& operator=(const CachedStmt&) = delete;

    Stmt* operator->() const { return stmt_.get(); }
    Stmt& operator*() const { return *stmt_; }

private:
    friend class Db;
    explicit CachedStmt(std::shared_ptr<Stmt> stmt) : stmt_(std::move(stmt)) {}

    std::shared_ptr<Stmt> stmt_;
};

class Db {
public:
    Db() = default;
    ~Db();
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // `flags` as for sqlite3_open_v2. A file or directory that does not
    // exist is a NotFound error; the error carries the system's errno.
    static Result<Db> open(const std::string& filename, int flags);

    Status exec(const char* sql);
    Result<Stmt> prepare(std::string_view sql);
    // A statement from the cache of the 16 most recently used, prepared on
    // first use, with no bindings; see `CachedStmt` for how long it is held.
    Result<CachedStmt> cached(std::string_view sql);

    int64_t changes() const { return sqlite3_changes64(db_); }
    std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
    // The connection's last error, with its kind.
    Error error() const;
    sqlite3* handle() const { return db_; }

private:
    static constexpr size_t kCacheSize = 16;
    sqlite3* db_ = nullptr;
    // Most recently used at the front. A statement in use stays alive past
    // its eviction: its `CachedStmt` holds it.
    std::list<std::pair<std::string, std::shared_ptr<Stmt>>> cache_;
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

// The "file:" URI that opens the database at `path` (with SQLITE_OPEN_URI).
// Only "%", "?" and "#" are escaped: a backslash is an ordinary character in
// a Linux file name, and a name that is not UTF-8 must still name the very
// same file. An absolute path gets an empty authority, so one starting with
// "//" is not read as a host name.
std::string file_uri(std::string_view path);

}  // namespace ambrel::sqlite
