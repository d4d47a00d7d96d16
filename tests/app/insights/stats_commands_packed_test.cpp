// The statistics commands answer the same, byte for byte, whether the rows
// come from the packed copy of usage_q or from the table itself, in zones
// whose hours and days begin on the hour, the half and the quarter hour.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "app/insights/stats_commands.hpp"
#include "app/insights/local_time.hpp"
#include "app/insights/session_commands.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using nlohmann::json;

// Both lengths are in milliseconds. A day has 96 quarters, the step in which fill() places its
// rows.
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kQuarter = 900'000;

// ASSERT returns from this helper and not from its caller, so after a failed statement the test is
// marked as failed but the caller runs on.
void exec(sqlite::Db& db, const std::string& sql) {
    ASSERT_TRUE(db.exec(sql.c_str()).ok()) << sql << ": " << db.errmsg();
}

// Whole seconds, as in 2024-05-01T10:00:00Z, the form in which usage_q holds its quarter hours.
std::string q_text(int64_t t) { return utc::format_seconds(t).value(); }

// Sessions of a few tools and projects over 60 days, sub-agents among them,
// rows in the engine's own form.
void fill(const fs::path& data_dir, int64_t end) {
    auto db = store::open(data_dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // A fixed seed gives a build the same rows on every run, so a failing answer can be found
    // again.
    std::mt19937 rnd(5);
    const char* tools[] = {"claude_code", "codex", "gemini_cli"};
    const char* models[] = {"claude-sonnet-4-5-20250929", "gpt-5", "gemini-2.5-pro", "no-such-model"};
    // One transaction for up to 400 * 80 = 32000 rows; otherwise each insert would be committed by
    // itself.
    exec(*db, "BEGIN");
    for (int s = 0; s < 400; ++s) {
        const std::string tool = tools[rnd() % 3];
        const std::string sid = "s" + std::to_string(s);
        // The start is one of 5760 quarter hours, the last of them 15 minutes before end. With a
        // length of up to 80 quarters, rows can start as late as 19.5 hours after end, which is
        // why one window below reaches a day further.
        const int64_t start = end - 60 * kDay + static_cast<int64_t>(rnd() % (60 * 96)) * kQuarter;
        const int length = 1 + static_cast<int>(rnd() % 80);
        // The test for s > 0 also guards the rnd() % s below, which would divide by zero. A parent
        // has a lower number than its child, so no chain of parents can form a loop.
        const bool sub = s > 0 && rnd() % 5 == 0;
        // A third of the sessions have a name besides their folder, and the two can differ:
        // session 9 runs in project-3 and is named project-1.
        exec(*db,
             "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,name,parent_session_id,"
             "is_subagent) VALUES('" +
                 tool + "','" + sid + "','" + q_text(start) + "','" + q_text(start + length * kQuarter) +
                 "','/src/project-" + std::to_string(s % 6) + "'," +
                 (s % 3 == 0 ? "'project-" + std::to_string(s % 4) + "'" : "NULL") + "," +
                 (sub ? "'s" + std::to_string(rnd() % s) + "'" : "NULL") + "," + (sub ? "1" : "0") + ")");
        for (int b = 0; b < length; ++b) {
            // About a third of the quarters stay empty, so sessions have gaps.
            if (rnd() % 3 == 0) continue;
            // The values have no column list, so they have to follow the table's own column order.
            // Requests start at 1; the token counts may be zero.
            exec(*db, "INSERT OR IGNORE INTO usage_q VALUES('" + tool + "','" + sid + "','" +
                          q_text(start + b * kQuarter) + "','" + models[rnd() % 4] + "','standard','api'," +
                          std::to_string(1 + rnd() % 30) + "," + std::to_string(rnd() % 100000) + "," +
                          std::to_string(rnd() % 9000) + "," + std::to_string(rnd() % 200000) + "," +
                          std::to_string(rnd() % 3000) + "," + std::to_string(rnd() % 500) + "," +
                          std::to_string(rnd() % 70) + ")");
        }
    }
    exec(*db, "COMMIT");
}

TEST(StatsPacked, AnswersAreThoseOfTheTableInEveryZoneWindowAndFilter) {
    test::TempDir dir;
    const int64_t end = utc::parse_rfc3339("2026-03-10T00:00:00Z").value();  // Sao Paulo: no DST now
    fill(dir.path(), end);
    {
        // The next open packs what was written from outside the engine.
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok()) << db.error().message;
    }
    const std::vector<std::pair<int64_t, int64_t>> windows = {
        {end - kDay, end},                  // hour buckets
        {end - 2 * kDay - 1800'000, end},   // hour buckets, off the hour
        {end - 7 * kDay, end},              // day buckets
        {end - 30 * kDay + 2700'000, end},  // off the quarter hour of a half-hour zone
        {end - 90 * kDay, end + kDay},
        {0, kDay},  // nothing
    };
    const std::vector<std::pair<json, json>> filters = {
        {nullptr, nullptr}, {"codex", nullptr}, {nullptr, "project-1"}, {"claude_code", "project-3"}};
    const std::vector<const char*> zones = {"UTC", "Asia/Kolkata", "Asia/Kathmandu", "America/Sao_Paulo",
                                            "America/St_Johns"};

    // Asks every question in a fixed order, so that one index means the same question in both
    // passes. There are 6 windows * 4 filters * 8 answers = 192: five zones of the overview, then
    // models, projects and sessions.
    auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& [from, to] : windows)
            for (const auto& [tool, project] : filters) {
                const json filter = {{"tool", tool}, {"from", from}, {"to", to}, {"project", project}};
                const std::string arguments = json{{"filter", filter}}.dump();
                for (const char* name : zones) {
                    auto a = args::Args::parse("stats_overview", arguments);
                    EXPECT_TRUE(a.ok());
                    auto answer = stats_overview(dir.path(), *a, zone_named(name));
                    out.push_back(answer.ok() ? *answer : "error: " + answer.error().message);
                }
                using Command = Result<std::string> (*)(const fs::path&, const args::Args&);
                // These two take no zone, so they are asked once per filter. The shared function
                // type lets one loop call both.
                for (Command command : {Command(&stats_models), Command(&stats_projects)}) {
                    auto a = args::Args::parse("stats", arguments);
                    EXPECT_TRUE(a.ok());
                    auto answer = command(dir.path(), *a);
                    out.push_back(answer.ok() ? *answer : "error: " + answer.error().message);
                }
                // The limit lies above the 400 sessions of the store, so none is cut off and the
                // whole list is compared.
                auto a = args::Args::parse("list_sessions",
                                           json{{"filter", filter}, {"sort", "cost"}, {"limit", 500}}.dump());
                EXPECT_TRUE(a.ok());
                auto answer = list_sessions(dir.path(), *a);
                out.push_back(answer.ok() ? *answer : "error: " + answer.error().message);
            }
        return out;
    };
    // Has to run before the flag below is cleared, while the packed copy still counts as current.
    const std::vector<std::string> packed = answers();
    {
        // The store as if the copy had never been built: the table is read.
        sqlite::Db writer = test::store_writer(dir.path());
        // No store::open may come between this and the second pass: it could pack the rows again,
        // and both passes would then read the copy.
        exec(writer, "UPDATE meta SET v = '0' WHERE k = 'usage_packed'");
    }
    const std::vector<std::string> plain = answers();
    // Stops here on a difference, as the loop indexes both lists by the same i.
    ASSERT_EQ(packed.size(), plain.size());
    size_t with_rows = 0;
    for (size_t i = 0; i < packed.size(); ++i) {
        // The index leads back to the question: answer 45 is window 45 / 32 = 1, filter 13 / 8 = 1
        // (codex) and place 13 % 8 = 5, the models.
        EXPECT_EQ(packed[i], plain[i]) << "answer " << i;
        // Parsed without exceptions: an "error: ..." text becomes a discarded value, neither array
        // nor object, and is not counted. Two passes that fail alike therefore can't satisfy the
        // count below.
        const json answer = json::parse(packed[i], nullptr, false);
        if ((answer.is_array() && !answer.empty()) || (answer.is_object() && answer.value("requests", 0) > 0) ||
            (answer.is_object() && answer.value("total", 0) > 0))
            ++with_rows;
    }
    EXPECT_GT(with_rows, packed.size() / 2);  // the cases hold rows, not only empty answers
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
