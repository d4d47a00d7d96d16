/*
 * Builds a pseudo-random store and checks the lazy, per-session way of reading it against plainer
 * readings of the same store. Each test first calls `fill`, which writes and commits through its
 * own connection, then opens a reader on the same directory. The expected side comes from
 * `Data::load`, a direct query on `usage_q` or a `root` call per session. Comparisons go through
 * sets or sorted tuples wherever the order of sessions is free.
 */
#include "collector/insights/insights_session_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

constexpr int64_t kMay1 = 1714521600000;  // 2024-05-01T00:00:00Z

using Key = std::pair<std::string, std::string>;

// A store of `sessions` sessions with a few rows each, some written with an
// offset or unreadable, parents among earlier sessions (and a cycle).
class SessionRowsTest : public ::testing::Test {
protected:
    // The generator has a fixed seed, so a given `sessions` count gives the same store on every
    // run. An added, removed or reordered `pick` call changes all the data drawn after it.
    void fill(int sessions) {
        auto opened = store::open(dir.path());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        sqlite::Db db = std::move(opened).value();
        std::mt19937 rng(3);
        // Gives 0 to n - 1, so n must be above zero; the parent draw below tests `i > 0` before it
        // calls `pick(i)`.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        ASSERT_TRUE(db.exec("BEGIN").ok());
        auto session = db.prepare("INSERT INTO sessions(tool, session_id, parent_session_id) VALUES(?1, ?2, ?3)");
        auto row = db.prepare(
            "INSERT OR IGNORE INTO usage_q(tool, session_id, q, model, requests, input) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        ASSERT_TRUE(session.ok() && row.ok());
        for (int i = 0; i < sessions; ++i) {
            const std::string tool = pick(4) ? "claude_code" : "codex";
            const std::string id = "s" + std::to_string(i);
            std::optional<std::string> parent;
            // Only the id is stored, and each session draws its tool separately, so a parent id
            // may belong to a session of the other tool.
            if (i > 0 && pick(4) == 0) parent = "s" + std::to_string(pick(i));
            if (i == 7) parent = "s8";  // s7 and s8 form a cycle
            if (i == 8) parent = "s7";
            session->bind(1, tool).bind(2, id).bind(3, parent);
            ASSERT_TRUE(session->run().ok());
            if (pick(10) == 0) continue;  // a session without rows
            const int64_t start = kMay1 + pick(20) * 3'600'000;
            for (int b = 0, n = 1 + pick(4); b < n; ++b) {
                std::string q = utc::format_seconds(start + b * 900'000).value();
                // The same instant written two hours behind UTC: 2024-05-01T00:15:00Z becomes
                // 2024-04-30T22:15:00-02:00. Such texts sort away from their instant, even under
                // another date, so comparing q as plain text is not enough to place them.
                if (pick(6) == 0) {
                    q = utc::format_seconds(start + b * 900'000 - 7'200'000).value();
                    q.replace(q.size() - 1, 1, "-02:00");
                }
                row->bind(1, tool).bind(2, id).bind(3, q).bind(4, pick(2) ? "m1" : "m2");
                // Both branches bind slot 5, as the statement is reused for every row.
                if (pick(15) == 0) row->bind(5, 1.5);  // unreadable: a count that is not an integer
                else row->bind(5, int64_t{1});
                row->bind(6, int64_t{pick(1000)});
                ASSERT_TRUE(row->run().ok());
            }
        }
        ASSERT_TRUE(db.exec("COMMIT").ok());
    }

    test::TempDir dir;
};

// The rows of a data set as comparable tuples.
std::vector<std::tuple<std::string, std::string, int64_t, std::string, int64_t, int64_t>> rows_of(const Data& data) {
    // Tool and session id come first because the sorts and the filter below use elements 0 and 1
    // as the session's key.
    std::vector<std::tuple<std::string, std::string, int64_t, std::string, int64_t, int64_t>> out;
    for (const Row& r : data.rows.list())
        out.emplace_back(std::string(r.tool), std::string(r.session_id), r.t, std::string(r.model), r.requests,
                         r.input);
    return out;
}

TEST_F(SessionRowsTest, RowsOfChosenSessionsEqualThoseOfTheWholeStore) {
    // More sessions than the larger `wanted`, so that the key loop reaches 4050 and still leaves
    // some sessions out.
    fill(4100);
    sqlite::Db db = test::store_reader(dir.path());
    auto whole = Data::load(db);
    ASSERT_TRUE(whole.ok());
    for (size_t wanted : {size_t{50}, size_t{4050}}) {  // one probe each, then one pass over the table
        auto data = SessionData::load(db);
        ASSERT_TRUE(data.ok());
        // Loading gives the sessions alone; rows arrive only through `read_rows`.
        EXPECT_TRUE(data->data().rows.empty());
        std::vector<Data::Key> keys;
        std::set<Key> chosen;
        for (const auto& [key, sess] : data->data().sessions) {
            if (keys.size() == wanted) break;
            keys.push_back(key);
            chosen.emplace(key.tool, key.session_id);
        }
        const std::string outside = "not-recorded";
        // A key with no session behind it must neither fail the read nor add rows.
        keys.push_back(Data::Key{"codex", outside});
        ASSERT_TRUE(data->read_rows(db, keys).ok());
        ASSERT_TRUE(data->read_rows(db, keys).ok()) << "a second read adds nothing";
        auto expected = rows_of(*whole);
        // Narrows the full load to the chosen sessions, which keeps the expectation independent of
        // `read_rows`.
        std::erase_if(expected, [&](const auto& r) { return !chosen.contains({std::get<0>(r), std::get<1>(r)}); });
        auto got = rows_of(data->data());
        // Each session's rows in the store's order; sessions in any order.
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        // Compares the key alone and sorts stably, so a wrong order of rows within a session still
        // shows up as a difference.
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        EXPECT_EQ(got, expected) << wanted;
    }
}

TEST_F(SessionRowsTest, SessionsInWindowAsEveryRowSays) {
    fill(600);
    sqlite::Db db = test::store_reader(dir.path());
    auto whole = Data::load(db);
    ASSERT_TRUE(whole.ok());
    auto data = SessionData::load(db);
    ASSERT_TRUE(data.ok());
    struct Case {
        Span window;
        std::optional<std::string> tool;
    };
    // The second window runs from 1 ms past 05:00 to 1 ms before 06:00: quarter-hour buckets
    // starting 05:00 to 05:45 overlap it, those at 04:45 and 06:00 do not. The last one lies in
    // 1970, where an empty result is expected, not an error.
    const std::vector<Case> cases = {
        {{kMay1 + 3'600'000 + 60'000, kMay1 + 3'600'000 + 120'000}, std::nullopt},  // few rows: through q
        {{kMay1 + 5 * 3'600'000 + 1, kMay1 + 6 * 3'600'000 - 1}, "codex"},
        {{kMay1 - 86'400'000, kMay1 + 2 * 86'400'000}, std::nullopt},  // every row: a probe per session
        {{kMay1 - 86'400'000, kMay1 + 2 * 86'400'000}, "claude_code"},
        {{-(int64_t{1} << 62), (int64_t{1} << 62) - 1}, std::nullopt},  // no bounds on q
        {{0, 1}, std::nullopt},
    };
    // Every row's bucket, also of rows whose counts do not read.
    std::vector<std::tuple<std::string, std::string, int64_t>> buckets;
    // Reads q straight from the table, since a full load would leave out rows with a count of 1.5,
    // and those still make a session active.
    auto all = db.prepare("SELECT tool, session_id, q FROM usage_q");
    ASSERT_TRUE(all.ok());
    while (*all->step()) buckets.emplace_back(all->text(0), all->text(1), bucket_start(all->text(2)).value());
    for (const Case& c : cases) {
        std::set<Key> expected;
        for (const auto& [tool, id, t] : buckets)
            if ((!c.tool || tool == *c.tool) && c.window.from < t + kBucketMs && t < c.window.to &&
                whole->session(tool, id))
                expected.emplace(tool, id);
        auto active = sessions_in_window(db, data->data(), c.tool, c.window);
        ASSERT_TRUE(active.ok()) << active.error().message;
        std::set<Key> got;
        // A session with several rows in the window must be returned once, hence the check that
        // each insertion is new.
        for (const Sess* sess : *active) EXPECT_TRUE(got.emplace(sess->tool, sess->session_id).second);
        EXPECT_EQ(got, expected) << c.window.from << ".." << c.window.to;
    }
}

TEST_F(SessionRowsTest, AGroupIsEverySessionWhoseRootItIs) {
    fill(600);
    sqlite::Db db = test::store_reader(dir.path());
    auto data = SessionData::load(db);
    ASSERT_TRUE(data.ok());
    // A reference into `data`, which has to stay alive while `d` is used.
    const Data& d = data->data();
    const SessionTree tree(d);
    std::set<Key> roots;
    for (const auto& [key, sess] : d.sessions) roots.emplace(key.tool, d.root(key.tool, key.session_id));
    // An id that no session has, whose group must be just itself.
    roots.emplace("codex", "no such session");
    for (const auto& [tool, root] : roots) {
        // Starts with the root itself, as it belongs to its group even when no session is recorded
        // under it.
        std::set<Key> expected{{tool, root}};
        for (const auto& [key, sess] : d.sessions)
            if (key.tool == tool && d.root(key.tool, key.session_id) == root)
                expected.emplace(key.tool, key.session_id);
        std::set<Key> got;
        for (const Data::Key& key : tree.group(Data::Key{tool, root})) got.emplace(key.tool, key.session_id);
        EXPECT_EQ(got, expected) << root;
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
