#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::sqlite {
namespace AMBREL_TEST_LOCAL {

using test::TempDir;

// A file database in the default (rollback journal) mode, where a reader's
// shared lock keeps every other connection from committing a write.
Db open_file(const std::filesystem::path& file) {
    auto db = Db::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db.ok()) throw std::runtime_error(db.error().message);
    return std::move(db).value();
}

Db with_rows(const std::filesystem::path& file) {
    Db db = open_file(file);
    EXPECT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);").ok());
    return db;
}

std::vector<int64_t> all_x(Db& db) {
    std::vector<int64_t> out;
    auto st = db.prepare("SELECT x FROM t ORDER BY rowid");
    EXPECT_TRUE(st.ok());
    while (st->step().value()) out.push_back(st->is_null(0) ? -1 : st->int64(0));
    return out;
}

// A read left half-stepped by an early return holds its lock only until the
// end of its use.
TEST(Sqlite, CachedReadReleasesItsLockWhenItsUseEnds) {
    TempDir dir;
    Db db = with_rows(dir / "a.db");
    Db other = open_file(dir / "a.db");
    auto first_row = [&db]() -> Result<int64_t> {
        TRY_ASSIGN(st, db.cached("SELECT x FROM t ORDER BY x"));
        TRY_ASSIGN(row, st->step());
        if (row) return st->int64(0);  // leaves the rest unread
        return err(ErrorKind::NotFound, "no row");
    };
    {
        auto st = db.cached("SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE((*st)->step().value());
        const Status blocked = other.exec("INSERT INTO t VALUES (4)");
        ASSERT_FALSE(blocked.ok()) << "a half-stepped read holds the shared lock while in use";
        EXPECT_EQ(blocked.error().kind, ErrorKind::Busy);
    }
    EXPECT_TRUE(other.exec("INSERT INTO t VALUES (4)").ok());
    ASSERT_EQ(first_row().value(), 1);
    EXPECT_TRUE(other.exec("INSERT INTO t VALUES (5)").ok());
}

TEST(Sqlite, CachedStatementComesBackWithoutBindings) {
    TempDir dir;
    Db db = open_file(dir / "a.db");
    {
        auto st = db.cached("SELECT ?1");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE((*st)->bind(1, int64_t{7}).step().value());
        EXPECT_EQ((*st)->int64(0), 7);
    }
    auto again = db.cached("SELECT ?1");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE((*again)->step().value());
    EXPECT_TRUE((*again)->is_null(0));
}

// Taken again while its first use is alive, a statement is not shared: each
// use steps through its own rows.
TEST(Sqlite, StatementTakenTwiceGivesTwoIndependentUses) {
    TempDir dir;
    Db db = with_rows(dir / "a.db");
    const char* sql = "SELECT x FROM t ORDER BY x";
    sqlite3_stmt* cached_handle = nullptr;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    {
        auto outer = db.cached(sql);
        ASSERT_TRUE(outer.ok());
        cached_handle = (*outer)->handle();
        while ((*outer)->step().value()) {
            auto inner = db.cached(sql);
            ASSERT_TRUE(inner.ok());
            EXPECT_NE((*inner)->handle(), cached_handle);
            while ((*inner)->step().value()) pairs.emplace_back((*outer)->int64(0), (*inner)->int64(0));
        }
    }
    EXPECT_EQ(pairs.size(), 9u);
    EXPECT_EQ(pairs.front(), std::make_pair(int64_t{1}, int64_t{1}));
    EXPECT_EQ(pairs.back(), std::make_pair(int64_t{3}, int64_t{3}));
    // Once no use is alive the cached statement serves again.
    auto later = db.cached(sql);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ((*later)->handle(), cached_handle);
}

// A statement pushed out of the cache while in use stays valid for that use.
TEST(Sqlite, StatementEvictedWhileInUseStaysUsable) {
    TempDir dir;
    Db db = with_rows(dir / "a.db");
    auto kept = db.cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE((*kept)->step().value());
    for (int i = 0; i < 40; ++i) {
        auto other = db.cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE((*other)->step().value());
    }
    ASSERT_TRUE((*kept)->step().value());
    EXPECT_EQ((*kept)->int64(0), 2);
}

// A failed bind is not dropped: the statement does not run with a parameter
// left unbound (NULL) or with an older value.
TEST(Sqlite, FailedBindFailsTheNextStepAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(Stmt&)> bind;
        const char* parameter;  // the parameter the error names: the first failure
    };
    const std::string too_long(64, 'x');
    const Case cases[] = {
        {"parameter out of range", [](Stmt& s) { s.bind(2, int64_t{9}); }, "parameter 2"},
        {"text over the length limit", [&too_long](Stmt& s) { s.bind(1, too_long); }, "parameter 1"},
        {"first failure wins", [&too_long](Stmt& s) { s.bind(3, int64_t{9}).bind(1, too_long).bind(1, int64_t{9}); },
         "parameter 3"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        Db db = with_rows(dir / "a.db");
        sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 32);
        {
            auto st = db.cached("INSERT INTO t VALUES (?1)");
            ASSERT_TRUE(st.ok());
            k.bind(**st);
            const Status run = (*st)->run();
            ASSERT_FALSE(run.ok());
            EXPECT_NE(run.error().message.find(k.parameter), std::string::npos) << run.error().message;
        }
        {
            auto st = db.prepare("INSERT INTO t VALUES (?1)");
            ASSERT_TRUE(st.ok());
            k.bind(*st);
            EXPECT_FALSE(st->step().ok());
            EXPECT_FALSE(st->step().ok()) << "the error stays until the statement is reset";
        }
        EXPECT_EQ(all_x(db), (std::vector<int64_t>{1, 2, 3}));
        // The next use of the cached statement starts clean.
        auto st = db.cached("INSERT INTO t VALUES (?1)");
        ASSERT_TRUE(st.ok());
        EXPECT_TRUE((*st)->bind(1, int64_t{4}).run().ok());
        EXPECT_EQ(all_x(db), (std::vector<int64_t>{1, 2, 3, 4}));
    }
}

TEST(Sqlite, BindOnAHalfSteppedStatementIsReported) {
    TempDir dir;
    Db db = with_rows(dir / "a.db");
    auto st = db.prepare("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, int64_t{2}).step().value());
    EXPECT_EQ(st->int64(0), 2);
    auto next = st->bind(1, int64_t{3}).step();
    ASSERT_FALSE(next.ok()) << "the second binding never took effect";
}

TEST(Sqlite, MissingFileOpenedWithoutCreateIsNotFound) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path file;
        int flags;
    } cases[] = {
        {"read-only", dir / "absent.db", SQLITE_OPEN_READONLY},
        {"read-write", dir / "absent.db", SQLITE_OPEN_READWRITE},
        {"missing directory", dir / "no/such/dir/a.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE},
    };
    for (const auto& k : cases) {
        auto db = Db::open(k.file.string(), k.flags);
        ASSERT_FALSE(db.ok()) << k.name;
        EXPECT_EQ(db.error().kind, ErrorKind::NotFound) << k.name << ": " << db.error().message;
        EXPECT_FALSE(std::filesystem::exists(k.file)) << k.name;
    }
    // A file that is there but is no database is another failure.
    test::write_file(dir / "text.db", std::string(4096, 'x'));
    auto text = Db::open((dir / "text.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(text.ok()) << "SQLite reads the header only at the first statement";
    const Status read = text->exec("SELECT * FROM sqlite_master");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::Corrupt);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sqlite
