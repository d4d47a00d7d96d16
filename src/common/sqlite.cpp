/*
 * Wraps SQLite connections, statements and transactions, and translates SQLite's result codes into
 * `Error` kinds. A failed bind is parked in its statement and comes out of the next `step`, on
 * which `run` is built. `Transaction` sends its BEGIN, COMMIT and ROLLBACK through `Db::exec` and
 * asks SQLite's autocommit flag whether a transaction is still open. It keeps a bare pointer to
 * the `Db`, which must therefore outlive it and not be moved meanwhile.
 */
#include "common/sqlite.hpp"

#include <cerrno>

namespace ambrel::sqlite {

Error error_of(int code, std::string message) {
    ErrorKind kind = ErrorKind::Internal;
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: kind = ErrorKind::Busy; break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT: kind = ErrorKind::Corrupt; break;
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH: kind = ErrorKind::Io; break;
        default: break;
    }
    return err(kind, std::move(message));
}

Error Db::error() const {
    if (!db_) return err(ErrorKind::Internal, "no connection");
    return error_of(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Stmt::note_bind_error(int rc, int parameter) {
    if (bind_error_) return;
    bind_error_ = error_of(rc, "cannot bind parameter " + std::to_string(parameter) + ": " + sqlite3_errstr(rc));
}

void Stmt::clear() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    bind_error_.reset();
}

Result<bool> Stmt::step() {
    if (bind_error_) [[unlikely]]
        return *bind_error_;
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_of(rc, sqlite3_errmsg(sqlite3_db_handle(s_)));
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r.ok()) {
            clear();
            return std::move(r).error();
        }
        if (!r.value()) break;
    }
    sqlite3_reset(s_);
    return {};
}

Db::~Db() {
    // The cached statements are finalized before the close. `sqlite3_close_v2` puts off the real
    // close while a statement is left, so a `CachedStmt` still alive here keeps a valid handle.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        o.db_ = nullptr;
    }
    return *this;
}

Result<Db> Db::open(const std::string& filename, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
    Db db;
    // Owned before the check: SQLite usually hands back a handle even when the open fails, and
    // `db` closes it on the error return.
    db.db_ = raw;
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        Error e = error_of(raw ? sqlite3_extended_errcode(raw) : rc, std::move(msg));
        if (raw) e.sys_errno = sqlite3_system_errno(raw);
        // A file (or directory) that is not there, told apart from one that
        // cannot be opened.
        if ((rc & 0xff) == SQLITE_CANTOPEN && (e.sys_errno == ENOENT || e.sys_errno == ENOTDIR))
            e.kind = ErrorKind::NotFound;
        return e;
    }
    return db;
}

Status Db::exec(const char* sql) {
    char* msg = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
        std::string text = msg ? msg : errmsg();
        sqlite3_free(msg);
        return error_of(sqlite3_extended_errcode(db_), std::move(text));
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return error();
    }
    // Text holding only white space or comments compiles without an error, but to no statement.
    if (!s) return err(ErrorKind::Internal, "empty statement");
    return Stmt(s);
}

Result<CachedStmt> Db::cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first != sql) continue;
        if (it != cache_.begin()) cache_.splice(cache_.begin(), cache_, it);
        // Held only by the cache: no use of it is alive.
        if (cache_.front().second.use_count() == 1) return CachedStmt(cache_.front().second);
        TRY_ASSIGN(fresh, prepare(sql));
        return CachedStmt(std::make_shared<Stmt>(std::move(fresh)));
    }
    TRY_ASSIGN(stmt, prepare(sql));
    auto shared = std::make_shared<Stmt>(std::move(stmt));
    cache_.emplace_front(std::string(sql), shared);
    // A 17th text brings the size to 17 and drops the least recently used entry, at the back.
    if (cache_.size() > kCacheSize) cache_.pop_back();
    return CachedStmt(std::move(shared));
}

Result<Transaction> Transaction::begin(Db& db) {
    // A deferred BEGIN takes no lock yet, so a Busy error may first appear at a later read or
    // write.
    TRY(db.exec("BEGIN DEFERRED"));
    return Transaction(&db);
}

Transaction::~Transaction() {
    // SQLite rolls back by itself after some errors, a full disk for one; autocommit is then on
    // again and a ROLLBACK would fail.
    if (db_ && !sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    Db* db = db_;
    // Cleared first, so the destructor leaves the transaction alone. Call `commit` or `rollback`
    // once at most: `db_` is null afterwards.
    db_ = nullptr;
    auto r = db->exec("COMMIT");
    // A busy COMMIT leaves the transaction open. It is rolled back here, so a retry must start
    // again from `begin`; `r` keeps the COMMIT's own error.
    if (!r.ok() && !sqlite3_get_autocommit(db->handle())) (void)db->exec("ROLLBACK");
    return r;
}

Status Transaction::rollback() {
    Db* db = db_;
    db_ = nullptr;
    if (!sqlite3_get_autocommit(db->handle())) return db->exec("ROLLBACK");
    return {};
}

std::string uri_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        // One pass over the input, so an escape's own percent sign is not escaped again: "a%b?"
        // becomes "a%25b%3f".
        switch (c) {
            case '%': out += "%25"; break;
            case '?': out += "%3f"; break;
            case '#': out += "%23"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string file_uri(std::string_view path) { return (path.starts_with('/') ? "file://" : "file:") + uri_path(path); }

}  // namespace ambrel::sqlite
