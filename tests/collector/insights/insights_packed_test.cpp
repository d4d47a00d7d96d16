#include "collector/insights/insights_packed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "collector/insights/insights.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

using test::TempDir;

constexpr int64_t kDay = 86'400'000;
const int64_t kStart = utc::parse_rfc3339("2025-03-01T00:00:00Z").value();

int64_t scalar(sqlite::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st->int64(0);
}

void exec(sqlite::Db& db, const std::string& sql) {
    ASSERT_TRUE(db.exec(sql.c_str()).ok()) << sql << ": " << db.errmsg();
}

std::string q_text(int64_t t) { return utc::format_seconds(t).value(); }

// A store of a few hundred sessions written the way the engine writes them
// (each session's rows together, by q), plus what the engine never writes
// but a store may hold: q texts with an offset, rows the loader skips, two
// sessions whose rows interleave in rowid order, extreme counters.
void fill(sqlite::Db& db, uint32_t seed) {
    std::mt19937 rnd(seed);
    const char* tools[] = {"claude_code", "codex", "gemini_cli"};
    const char* models[] = {"claude-sonnet-4-5", "gpt-5", "", "gemini-2.5-pro"};
    exec(db, "BEGIN");
    for (int s = 0; s < 300; ++s) {
        const std::string tool = tools[rnd() % 3];
        const std::string sid = "s" + std::to_string(s);
        const int64_t start = kStart + static_cast<int64_t>(rnd() % (40 * 96)) * 900'000;
        const int length = 1 + static_cast<int>(rnd() % 120);
        exec(db, "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,parent_session_id) VALUES('" +
                     tool + "','" + sid + "','" + q_text(start) + "','" + q_text(start + length * 900'000) +
                     "','/src/p" + std::to_string(s % 7) + "'," +
                     (s % 5 == 4 ? "'s" + std::to_string(s - 1) + "'" : "NULL") + ")");
        for (int b = 0; b < length; ++b) {
            if (rnd() % 4 == 0) continue;
            const std::string model = models[rnd() % 4];
            exec(db, "INSERT OR IGNORE INTO usage_q VALUES('" + tool + "','" + sid + "','" +
                         q_text(start + b * 900'000) + "','" + model + "','standard','api'," +
                         std::to_string(rnd() % 30) + "," + std::to_string(rnd() % 100000) + "," +
                         std::to_string(rnd() % 9000) + "," + std::to_string(rnd() % 200000) + "," +
                         std::to_string(rnd() % 3000) + "," + std::to_string(rnd() % 500) + "," +
                         std::to_string(rnd() % 70) + ")");
        }
    }
    exec(db,
         "INSERT INTO usage_q "
         "VALUES('codex','offset','2025-03-10T23:45:00-02:00','gpt-5','standard','api',1,5,0,0,0,0,0);"
         "INSERT INTO usage_q VALUES('codex','offset','2025-03-11T00:15:00Z','gpt-5','standard','api',1,6,0,0,0,0,0);"
         "INSERT INTO usage_q "
         "VALUES('codex','odd','2025-03-12T00:15:00Z',NULL,'standard','api',NULL,NULL,NULL,NULL,NULL,NULL,NULL);"
         "INSERT INTO usage_q VALUES('codex','odd','2025-03-12T00:30:00Z','gpt-5','standard','api',1,1.5,0,0,0,0,0);"
         "INSERT INTO usage_q VALUES('codex','odd','not a time','gpt-5','standard','api',1,1,0,0,0,0,0);"
         "INSERT INTO usage_q VALUES('codex','odd','2025-03-12T00:45:00Z',X'41','standard','api',1,1,0,0,0,0,0);"
         "INSERT INTO usage_q VALUES('codex','huge','2025-03-13T00:00:00Z','gpt-5','standard','api',"
         "9223372036854775807,9223372036854775807,-9223372036854775808,1,1,1,1);");
    for (int b = 0; b < 20; ++b)
        for (const char* sid : {"weave-a", "weave-b"})
            exec(db, "INSERT INTO usage_q VALUES('claude_code','" + std::string(sid) + "','" +
                         q_text(kStart + 5 * kDay + b * 900'000) + "','claude-sonnet-4-5','standard','api',1," +
                         std::to_string(b + 1) + ",2,3,4,5,6)");
    exec(db, "COMMIT");
}

struct Loaded {
    std::vector<std::tuple<std::string, std::string, std::string, int64_t, std::vector<int64_t>>> rows;
    std::string from_q, to_q;
    std::vector<std::string> tools;
};

Loaded load(sqlite::Db& reader, std::optional<Span> span) {
    auto data = Data::load(reader, span);
    EXPECT_TRUE(data.ok()) << data.error().message;
    Loaded out;
    if (!data.ok()) return out;
    for (const Row& r : data->rows.list())
        out.rows.emplace_back(
            std::string(r.tool), std::string(r.session_id), std::string(r.model), r.t,
            std::vector<int64_t>{r.requests, r.input, r.output, r.cache_read, r.cw5, r.cw1h, r.reasoning});
    out.from_q = data->rows_from_q;
    out.to_q = data->rows_to_q;
    out.tools = data->tools;
    return out;
}

bool operator==(const Loaded& a, const Loaded& b) {
    return a.rows == b.rows && a.from_q == b.from_q && a.to_q == b.to_q && a.tools == b.tools;
}

std::vector<std::optional<Span>> spans() {
    std::vector<std::optional<Span>> out{std::nullopt};
    for (const auto& [from, to] : std::vector<std::pair<int64_t, int64_t>>{
             {kStart, kStart + kDay},                                  // the first day
             {kStart + 5 * kDay, kStart + 5 * kDay + 1},               // one instant, where the two sessions interleave
             {kStart + 9 * kDay + 3'600'000, kStart + 12 * kDay - 1},  // around the offset texts
             {kStart + 10 * kDay, kStart + 40 * kDay},
             {kStart - 30 * kDay, kStart + 100 * kDay},   // every row
             {0, kDay},                                   // 1970: none
             {kStart + 200 * kDay, kStart + 201 * kDay},  // after every row
             {-(int64_t{1} << 62), (int64_t{1} << 62) - 1},
         })
        out.push_back(Span{from, to});
    return out;
}

// Each span's load, in the order of spans().
std::vector<Loaded> load_spans(sqlite::Db& reader) {
    std::vector<Loaded> out;
    for (const auto& span : spans()) out.push_back(load(reader, span));
    return out;
}

// Turns the packed copy off in the store at `dir` and checks that every span
// reads from the table as `expected` says.
void expect_plain_reads(const std::filesystem::path& dir, sqlite::Db& reader, const std::vector<Loaded>& expected) {
    {
        sqlite::Db writer = test::store_writer(dir);
        exec(writer, "UPDATE meta SET v = '0' WHERE k = 'usage_packed'");
    }
    size_t i = 0;
    for (const auto& span : spans()) {
        SCOPED_TRACE(span ? std::to_string(span->from) + ".." + std::to_string(span->to) : "no span");
        EXPECT_TRUE(expected[i++] == load(reader, span));
    }
}

// The packed copy gives the same data set as usage_q read row by row, for
// windows at every place in the rows' time and none.
TEST(PackedUsage, ReadsTheSameRowsInTheSameOrderAsTheTable) {
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok()) << db.error().message;
        fill(*db, 7);
    }
    {
        // The next open packs the sessions written from outside.
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM usage_stale"), 0);
        EXPECT_GT(scalar(*db, "SELECT count(*) FROM usage_packed WHERE data IS NOT NULL"), 250);
        // The session with an offset text is kept unpacked.
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM usage_packed WHERE data IS NULL"), 1);
    }
    sqlite::Db reader = test::store_reader(dir.path());
    const std::vector<Loaded> packed = load_spans(reader);

    // Then changes from outside the engine, not packed yet: the listed
    // sessions are read from the table.
    {
        sqlite::Db writer = test::store_writer(dir.path());
        exec(writer,
             "UPDATE usage_q SET input = input + 1 WHERE session_id = 's3';"
             "DELETE FROM usage_q WHERE session_id = 's4';"
             "INSERT INTO usage_q VALUES('codex','fresh','2025-03-20T10:00:00Z','gpt-5','standard','api',"
             "1,2,3,4,5,6,7);");
    }
    const std::vector<Loaded> changed = load_spans(reader);

    // The plain reading: the store as if the copy had never been built.
    expect_plain_reads(dir.path(), reader, changed);
    // The rows before the changes, read plainly from a store without them.
    {
        TempDir other;
        {
            auto db = store::open(other.path());
            ASSERT_TRUE(db.ok());
            fill(*db, 7);
            exec(*db, "UPDATE meta SET v = '0' WHERE k = 'usage_packed'");
        }
        sqlite::Db plain_reader = test::store_reader(other.path());
        size_t i = 0;
        for (const auto& span : spans()) {
            SCOPED_TRACE(span ? std::to_string(span->from) + ".." + std::to_string(span->to) : "no span");
            EXPECT_TRUE(packed[i++] == load(plain_reader, span));
        }
    }
}

// Sessions whose rows interleave in rowid order, several at once and with
// runs of different lengths, some packed and one listed as changed (read
// from the table), walk in the store's order as the table gives them.
TEST(PackedUsage, InterleavedSessionsWalkInRowidOrder) {
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok()) << db.error().message;
        std::mt19937 rnd(3);
        exec(*db, "BEGIN");
        int b[6] = {};
        for (int i = 0; i < 1200; ++i) {
            // Runs of one to five rows of a session chosen at random.
            const int s = static_cast<int>(rnd() % 6);
            for (uint32_t run = 1 + rnd() % 5; run > 0; --run, ++b[s])
                exec(*db, "INSERT INTO usage_q(rowid,tool,session_id,q,model,requests,input) VALUES(" +
                              std::to_string(10 * i + static_cast<int>(run)) + ",'codex','w" + std::to_string(s) +
                              "','" + q_text(kStart + (b[s] % 3000) * 900'000) + "','m" + std::to_string(s % 2) +
                              "',1," + std::to_string(i) + ")");
        }
        exec(*db, "COMMIT");
    }
    ASSERT_TRUE(store::open(dir.path()).ok());  // packs what was written from outside
    {
        sqlite::Db writer = test::store_writer(dir.path());
        exec(writer, "UPDATE usage_q SET output = 1 WHERE session_id = 'w2'");
    }
    sqlite::Db reader = test::store_reader(dir.path());
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM usage_stale"), 1);
    const std::vector<Loaded> walked = load_spans(reader);
    expect_plain_reads(dir.path(), reader, walked);
    EXPECT_GT(walked.front().rows.size(), 3000u);
}

// The engine's own rewrite of usage_q packs the sessions it wrote in the
// same transaction, leaving none listed.
TEST(PackedUsage, TheRebuildPacksWhatItWrote) {
    TempDir dir;
    auto db = store::open(dir.path()).value();
    records::Sink sink = records::Sink::make("2000-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z", false);
    for (int i = 0; i < 3; ++i) {
        records::Rec r;
        r.key = "k" + std::to_string(i);
        r.session_id = "s";
        const auto t = records::norm_ts("2025-06-01T10:0" + std::to_string(i * 3) + ":00Z").value();
        r.ts = t.ts;
        r.hour = t.hour;
        r.model = "m";
        r.route = "api";
        r.input = 10 + i;
        ASSERT_TRUE(sink.add_record(std::move(r)));
    }
    ASSERT_TRUE(store::write_sink(db, "claude_code", sink, std::nullopt).ok());
    auto rebuilt = store::rebuild_usage(db, "claude_code");
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM usage_stale"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM usage_packed WHERE session_id = 's' AND data IS NOT NULL"), 1);
    auto data = Data::load(db, Span{0, int64_t{1} << 62});
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data->rows.size(), 1u);
    EXPECT_EQ(data->rows.list()[0].input, 33);
    EXPECT_EQ(data->rows.list()[0].requests, 3);
}

// A store written before the copy (no tables, triggers, meta key or the
// sessions' indexes by tool and time) gets them on open, the copy built from
// its rows; the data set read from it is the table's.
TEST(PackedUsage, AnEarlierStoreIsPackedOnOpen) {
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        // The layout the earlier schema wrote.
        exec(*db,
             "DROP TRIGGER usage_q_added; DROP TRIGGER usage_q_removed; DROP TRIGGER usage_q_changed;"
             "DROP TABLE usage_packed; DROP TABLE usage_stale; DELETE FROM meta WHERE k = 'usage_packed';"
             "DROP INDEX sessions_tool_last; DROP INDEX sessions_tool_started;");
        fill(*db, 11);
    }
    Loaded before;
    {
        sqlite::Db reader = test::store_reader(dir.path());
        before = load(reader, std::nullopt);  // no copy: read from the table
    }
    ASSERT_GT(before.rows.size(), 1000u);
    auto db = store::open(dir.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(store::meta_get(*db, "usage_packed").value(), std::optional<std::string>("1"));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
    // The indexes of the sessions' latest activity as well.
    EXPECT_EQ(scalar(*db,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('sessions_tool_last', "
                     "'sessions_tool_started')"),
              2);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM usage_stale"), 0);
    EXPECT_EQ(scalar(*db, "SELECT count(DISTINCT tool || '/' || session_id) FROM usage_q"),
              scalar(*db, "SELECT count(*) FROM usage_packed"));
    sqlite::Db reader = test::store_reader(dir.path());
    EXPECT_TRUE(load(reader, std::nullopt) == before);
}

// Puts `bytes` in place of session "s"'s packed record, with `also` (more
// assignments of the same UPDATE) when given.
void write_record(const std::filesystem::path& dir, std::string_view bytes, const std::string& also = "") {
    auto db = store::open(dir);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("UPDATE usage_packed SET data = ?1" + (also.empty() ? "" : ", " + also) +
                          " WHERE session_id = 's'");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(sqlite3_bind_blob(st->handle(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC),
              SQLITE_OK);
    ASSERT_TRUE(st->run().ok());
}

// A damaged record fails the load instead of giving part of its rows.
TEST(PackedUsage, ADamagedRecordFailsTheLoad) {
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        fill(*db, 3);
    }
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        exec(*db, "UPDATE usage_packed SET data = substr(data, 1, length(data) - 3) WHERE session_id = 's1'");
    }
    sqlite::Db reader = test::store_reader(dir.path());
    auto data = Data::load(reader, std::nullopt);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message, "Ambrel's local data couldn't be read.");
}

// A record damaged anywhere fails the load, whether the damage lies in a row
// far from the record's end or in its last rows: a varint of eleven bytes,
// a model index past the record's names, a byte too many or too few.
TEST(PackedUsage, ARecordDamagedAnywhereFailsTheLoad) {
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        exec(*db, "INSERT INTO usage_q(tool,session_id,q,model,requests,input) VALUES('codex','s','" + q_text(kStart) +
                      "','gpt-5',1,1)");
    }
    // Rows of large values, so that the record is many rows long; the first
    // row's requests and the last row's are ten-byte varints.
    std::vector<PackedRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(PackedRow{1 + i, kStart + i * 900'000, 0, std::numeric_limits<int64_t>::min(), 1'000'000'007,
                                 123'456, 99, 5, 0, 3});
    const std::string good = pack({"gpt-5"}, rows);
    const std::string ten("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
    const size_t first = good.find(ten), last = good.rfind(ten);
    ASSERT_LT(first + packed_detail::kMaxRow, good.size());
    ASSERT_GT(last + packed_detail::kMaxRow, good.size());
    const auto overlong = [&](size_t at) {
        std::string bad = good;
        bad[at + 9] = '\x81';
        return bad.insert(at + 10, 1, '\x00');
    };
    std::vector<PackedRow> far_model = rows, last_model = rows;
    far_model[1].model = 1;
    last_model.back().model = 1;
    const std::vector<std::pair<const char*, std::string>> cases{
        {"as packed", good},
        {"an overlong varint in the first row", overlong(first)},
        {"an overlong varint in the last row", overlong(last)},
        {"a model index past the names, second row", pack({"gpt-5"}, far_model)},
        {"a model index past the names, last row", pack({"gpt-5"}, last_model)},
        {"a byte more", good + std::string(1, '\0')},
        {"a byte less", good.substr(0, good.size() - 1)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(write_record(dir.path(), bytes, "lo_rowid = 1"));
        sqlite::Db reader = test::store_reader(dir.path());
        for (const std::optional<Span> span :
             {std::optional<Span>(), std::optional<Span>(Span{kStart, kStart + kDay})}) {
            auto data = Data::load(reader, span);
            if (bytes == good) {
                ASSERT_TRUE(data.ok());
                EXPECT_EQ(data->rows.size(), rows.size());
                continue;
            }
            ASSERT_FALSE(data.ok());
            EXPECT_EQ(data.error().message, "Ambrel's local data couldn't be read.");
        }
    }
}

TEST(PackedUsage, RecordsReadBackWhatWasPacked) {
    const std::vector<std::string> models{"", "gpt-5"};
    const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    const std::vector<PackedRow> rows{{5, -kDay, 1, 0, 1, 2, 3, 4, 5, 6},
                                      {4, big, 0, big, small, -1, 127, 128, 16383, 16384},
                                      {small, small, 1, 1, 1, 1, 1, 1, 1, 1}};
    const std::string bytes = pack(models, rows);
    std::vector<std::string> read_models;
    std::vector<PackedRow> read_rows;
    ASSERT_TRUE(unpack(
        bytes, [&](uint32_t, std::string_view name) { read_models.emplace_back(name); },
        [&](const PackedRow& r) { read_rows.push_back(r); }));
    EXPECT_EQ(read_models, models);
    ASSERT_EQ(read_rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(read_rows[i].rowid, rows[i].rowid);
        EXPECT_EQ(read_rows[i].t, rows[i].t);
        EXPECT_EQ(read_rows[i].model, rows[i].model);
        EXPECT_EQ(read_rows[i].input, rows[i].input);
        EXPECT_EQ(read_rows[i].output, rows[i].output);
        EXPECT_EQ(read_rows[i].reasoning, rows[i].reasoning);
    }
    // Every cut of the record is refused.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(unpack(
            std::string_view(bytes).substr(0, cut), [](uint32_t, std::string_view) {}, [](const PackedRow&) {}))
            << cut;
}

// Values of every varint length, in a record long enough that most rows are
// read where a whole row fits before the end and the last ones where it does
// not, read back field by field by `unpack` and through a load's check and
// walk; every cut of the record is refused.
TEST(PackedUsage, EveryVarintLengthReadsBackWhereverTheRowLies) {
    const std::vector<std::string> models{"a", "b", "c"};
    std::vector<int64_t> values{0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    for (int bits = 6; bits < 63; bits += 7)
        for (const int64_t v : {(int64_t{1} << bits) - 1, int64_t{1} << bits}) {
            values.push_back(v);
            values.push_back(-v);
        }
    std::vector<PackedRow> rows;
    for (size_t i = 0; i < values.size() * 3; ++i) {
        const auto v = [&](size_t k) { return values[(i + k) % values.size()]; };
        // Bucket starts a day apart, some of them before the previous row's.
        const int64_t t = kStart + static_cast<int64_t>((i * 7) % 60) * kDay;
        rows.push_back(
            PackedRow{v(0), t, static_cast<uint32_t>(i % models.size()), v(2), v(3), v(4), v(5), v(6), v(7), v(8)});
    }
    const std::string bytes = pack(models, rows);
    ASSERT_GT(bytes.size(), 10 * packed_detail::kMaxRow);
    const auto fields = [](const PackedRow& r) {
        return std::vector<int64_t>{r.t,          r.model, r.requests, r.input,    r.output,
                                    r.cache_read, r.cw5,   r.cw1h,     r.reasoning};
    };
    std::vector<PackedRow> read;
    ASSERT_TRUE(unpack(
        bytes, [](uint32_t, std::string_view) {}, [&](const PackedRow& r) { read.push_back(r); }));
    ASSERT_EQ(read.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(read[i].rowid, rows[i].rowid) << i;
        EXPECT_EQ(fields(read[i]), fields(rows[i])) << i;
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        ASSERT_FALSE(unpack(
            std::string_view(bytes).substr(0, cut), [](uint32_t, std::string_view) {}, [](const PackedRow&) {}))
            << cut;

    // The same record as a session's in a store: every row back through the
    // load, and the rows of a window only through one that narrows it.
    TempDir dir;
    {
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        exec(*db, "INSERT INTO usage_q(tool,session_id,q,model,requests,input) VALUES('codex','s','" + q_text(kStart) +
                      "','a',1,1)");
    }
    ASSERT_NO_FATAL_FAILURE(write_record(dir.path(), bytes));
    sqlite::Db reader = test::store_reader(dir.path());
    for (const int64_t days : {60, 10}) {
        SCOPED_TRACE(days);
        const Span span{kStart, kStart + days * kDay};
        auto data = Data::load(reader, span);
        ASSERT_TRUE(data.ok());
        // The rows whose bucket start lies in the days of the window's q bounds.
        const int64_t to = bucket_start(q_bounds(span).second + "T00:00:00Z").value();
        std::vector<std::vector<int64_t>> want, got;
        for (const PackedRow& r : rows)
            if (r.t < to) want.push_back(fields(r));
        for (const Row& r : data->rows.list()) {
            const auto model = std::find(models.begin(), models.end(), r.model) - models.begin();
            got.push_back({r.t, model, r.requests, r.input, r.output, r.cache_read, r.cw5, r.cw1h, r.reasoning});
        }
        EXPECT_EQ(got, want);
    }
}

// A varint of more than ten bytes is refused, in a row far from the end of
// its record as in the last one.
TEST(PackedUsage, AVarintLongerThanTenBytesIsRefused) {
    const std::vector<PackedRow> rows(12, PackedRow{1, kDay, 0, std::numeric_limits<int64_t>::min(), 1, 1, 1, 1, 1, 1});
    const std::string good = pack({"m"}, rows);
    ASSERT_TRUE(unpack(
        good, [](uint32_t, std::string_view) {}, [](const PackedRow&) {}));
    // The first row's requests (int64 min: ten bytes, the last 0x01) and the
    // last row's: each made eleven bytes long by a continuation.
    const size_t first = good.find("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
    const size_t last = good.rfind("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
    ASSERT_NE(first, std::string::npos);
    ASSERT_LT(first + packed_detail::kMaxRow, good.size());
    ASSERT_GT(last + packed_detail::kMaxRow, good.size());
    for (const size_t at : {first, last}) {
        SCOPED_TRACE(at);
        std::string bad = good;
        bad[at + 9] = '\x81';
        bad.insert(at + 10, 1, '\x00');
        EXPECT_FALSE(unpack(
            bad, [](uint32_t, std::string_view) {}, [](const PackedRow&) {}));
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
