/*
 * Tests the steps beneath the statistics commands one at a time. decode_filter turns arguments
 * into a Filter and clamps its instants, check_range refuses one that holds no time, load_data
 * reads the store, and matches decides whether a row counts under the filter. The local time
 * functions find where hours, days and midnights begin in a zone, also where clocks change or the
 * instant lies at the edge of the integer range. Cases are mostly tables of input and expected
 * result, with SCOPED_TRACE naming the one that failed.
 */
#include "app/insights/filter.hpp"
#include "app/insights/stats_commands.hpp"
#include "app/insights/load_share.hpp"
#include "app/insights/local_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

// The raw limits of the type, wider than kEarliestInstant to kLatestInstant. Subtracting kMin from
// kMax would overflow, which is what these values are used to provoke.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kHour = 3'600'000;
// Always 24 hours, unlike a local day: 31 March 2024 lasts 23 hours in Berlin.
constexpr int64_t kDay = 86'400'000;

// Milliseconds are kept and instants before 1970 are negative: 1969-12-31T23:59:59.500Z gives
// -500.
int64_t at(const char* text) { return utc::parse_rfc3339(text).value(); }

const date::time_zone* zone(const char* name) {
    const auto* z = zone_named(name);
    EXPECT_NE(z, nullptr) << name;
    return z;
}

// The filter is spliced in as raw text, so that numbers such as 1e3 or 9223372036854775808 reach
// the parser exactly as written. Building a json value first could change them before the decoder
// sees them.
Result<Filter> decode(const std::string& filter) {
    auto args = args::Args::parse("stats_overview", R"({"filter":)" + filter + "}");
    if (!args.ok()) return std::move(args).error();
    return decode_filter(*args);
}

TEST(InsightsFilter, DecodesObjectsAndArraysStrictly) {
    // The fields after ok are the expected filter and matter just for accepted cases; a refused
    // case leaves them at their defaults.
    struct Case {
        const char* json;
        bool ok;
        std::optional<std::string> tool = std::nullopt;
        int64_t from = 0, to = 0;
        std::optional<std::string> project = std::nullopt;
    };
    // An object may leave out tool and project and may carry unknown keys, while an array needs
    // exactly four elements in the order tool, from, to, project. Bounds must be written as
    // integers: 2.0 and 1e3 are refused although their values are whole. An empty string stays an
    // empty string and does not turn into "no tool".
    const std::vector<Case> cases = {
        {R"({"tool":"codex","from":1,"to":2,"project":"app"})", true, "codex", 1, 2, "app"},
        {R"({"tool":null,"from":-5,"to":7,"project":null,"extra":[1]})", true, std::nullopt, -5, 7},
        {R"({"from":0,"to":10})", true, std::nullopt, 0, 10},
        {R"(["codex",1,2,null])", true, "codex", 1, 2},
        {R"([null,3,4,"app"])", true, std::nullopt, 3, 4, "app"},
        {R"({"tool":"","from":1,"to":2,"project":""})", true, "", 1, 2, ""},
        // Extreme instants decode, clamped to the span whose differences fit.
        {R"({"from":-9223372036854775808,"to":9223372036854775807})", true, std::nullopt, kEarliestInstant,
         kLatestInstant},
        {R"({"from":1.5,"to":2})", false},
        {R"({"from":1,"to":2.0})", false},
        {R"({"from":1e3,"to":2000})", false},
        {R"({"from":"1","to":2})", false},
        {R"({"from":null,"to":2})", false},
        {R"({"from":1})", false},
        {R"({"to":1})", false},
        {R"({"from":1,"to":9223372036854775808})", false},
        {R"({"from":-9223372036854775809,"to":1})", false},
        {R"({"tool":5,"from":1,"to":2})", false},
        {R"({"from":1,"to":2,"project":true})", false},
        {R"(["codex",1,2])", false},
        {R"(["codex",1,2,null,null])", false},
        {R"([1,2,3,4])", false},
        {R"("filter")", false},
        {"null", false},
        {"{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto f = decode(c.json);
        ASSERT_EQ(f.ok(), c.ok) << (f.ok() ? "" : f.error().message);
        if (!c.ok) {
            EXPECT_EQ(f.error().kind, ErrorKind::Invalid);
            // The text has to name both the argument and the command, so a caller can tell which
            // input was wrong.
            EXPECT_NE(f.error().message.find("argument `filter` of command `stats_overview`"), std::string::npos)
                << f.error().message;
            // A refused filter has no value, so the comparisons below must not be reached.
            continue;
        }
        EXPECT_EQ(f->tool, c.tool);
        EXPECT_EQ(f->from, c.from);
        EXPECT_EQ(f->to, c.to);
        EXPECT_EQ(f->project, c.project);
    }
}

TEST(InsightsFilter, RangeCheckAndExtremeBounds) {
    struct Case {
        int64_t from, to;
        bool ok;
    };
    // The end is exclusive, so equal bounds hold no time and are refused just like reversed ones.
    for (const auto& c : std::vector<Case>{{1, 2, true},
                                           {2, 2, false},
                                           {3, 2, false},
                                           {kMin, kMax, true},
                                           {kMax, kMin, false},
                                           {kMax, kMax, false}}) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        // The Filter is built directly, without the clamping of decode_filter. The check therefore
        // has to compare the bounds and not their difference, which would overflow for kMin and
        // kMax.
        auto checked = check_range(Filter{std::nullopt, c.from, c.to, std::nullopt});
        ASSERT_EQ(checked.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error().message, "The date range is empty.");
            EXPECT_EQ(checked.error().kind, ErrorKind::Refused);
        }
    }
    // The widest decodable filter passes the check, and its length and the
    // local boundaries of its ends are defined (the sanitizer builds run this).
    auto f = decode(R"({"from":-9223372036854775808,"to":9223372036854775807})");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(check_range(*f).ok());
    // The clamped span is as wide as it can be: its length is exactly the largest int64_t, so from
    // and to of any decoded filter can be subtracted without overflow.
    EXPECT_EQ(f->to - f->from, kMax);
    const auto* berlin = zone("Europe/Berlin");
    for (int64_t t : {kMin, kMax, f->from, f->to, kMin + 1, kMax - 1}) {
        SCOPED_TRACE(t);
        // Instants beyond the supported span are expected to behave like its nearest end, so the
        // results are measured against the clamped value and not against t.
        const int64_t clamped = std::clamp(t, kEarliestInstant, kLatestInstant);
        const int64_t hour = local_hour_start(t, berlin);
        const int64_t day = local_day_start(t, berlin);
        EXPECT_LE(hour, clamped);
        EXPECT_GT(hour, clamped - kHour);
        // At these far ends the boundaries are whole UTC hours and, below, whole UTC days,
        // although Berlin's midnight otherwise falls at 22:00 or 23:00 UTC.
        EXPECT_EQ(hour % kHour, 0);
        EXPECT_LE(day, clamped);
        EXPECT_GT(day, clamped - kDay);
        EXPECT_EQ(day % kDay, 0);
    }
}

TEST(InsightsFilter, MatchesToolWindowAndProject) {
    Data data;
    // Sessions are keyed by tool and id together. The values of Sess go by position: the fifth is
    // the project's folder and the seventh the parent's id, so a changed field order would alter
    // the meaning of both entries.
    data.sessions.insert_or_assign(
        Data::Key{"claude_code", "main"},
        Sess{"claude_code", "main", std::nullopt, std::nullopt, "app", std::nullopt, std::nullopt});
    // A sub-agent whose own cwd names another directory.
    data.sessions.insert_or_assign(
        Data::Key{"claude_code", "sub"},
        Sess{"claude_code", "sub", std::nullopt, std::nullopt, "elsewhere", std::nullopt, "main"});
    // Sets just the fields that the filter looks at; the counts of the row keep their defaults.
    auto row = [](const char* tool, const char* session, const char* q) {
        Row r;
        r.tool = tool;
        r.session_id = session;
        r.t = at(q);
        return r;
    };
    // `from` lies inside a quarter hour on purpose. The row of 10:00 lasts until 10:15 and so
    // overlaps 10:05, while the row of 09:45 is over by 10:00. At the other end the row of 11:00
    // starts when the window is already closed.
    const Filter window{std::nullopt, at("2024-05-01T10:05:00Z"), at("2024-05-01T11:00:00Z"), std::nullopt};
    // Copies the window and changes tool and project, so these cases differ from the plain ones in
    // nothing else.
    auto with = [&](std::optional<std::string> tool, std::optional<std::string> project) {
        Filter f = window;
        f.tool = std::move(tool);
        f.project = std::move(project);
        return f;
    };
    struct Case {
        const char* label;
        Row row;
        Filter filter;
        bool match;
    };
    // An empty tool or project is a value that no row here has, not a wildcard. A sub-agent counts
    // for the project of its root session, never for its own folder. Session x of codex is not in
    // the data, so it has no project to match. The last case passes unclamped limits: kMin less a
    // quarter hour would not fit the type.
    const std::vector<Case> cases = {
        {"ends at from", row("codex", "x", "2024-05-01T09:45:00Z"), window, false},
        {"overlaps from", row("codex", "x", "2024-05-01T10:00:00Z"), window, true},
        {"inside", row("codex", "x", "2024-05-01T10:45:00Z"), window, true},
        {"starts at to", row("codex", "x", "2024-05-01T11:00:00Z"), window, false},
        {"tool", row("codex", "x", "2024-05-01T10:15:00Z"), with("codex", std::nullopt), true},
        {"other tool", row("codex", "x", "2024-05-01T10:15:00Z"), with("claude_code", std::nullopt), false},
        {"empty tool", row("codex", "x", "2024-05-01T10:15:00Z"), with("", std::nullopt), false},
        {"project", row("claude_code", "main", "2024-05-01T10:15:00Z"), with(std::nullopt, "app"), true},
        {"sub-agent under its root", row("claude_code", "sub", "2024-05-01T10:15:00Z"), with(std::nullopt, "app"),
         true},
        {"sub-agent's own cwd", row("claude_code", "sub", "2024-05-01T10:15:00Z"), with(std::nullopt, "elsewhere"),
         false},
        {"no project", row("codex", "x", "2024-05-01T10:15:00Z"), with(std::nullopt, "app"), false},
        {"empty project", row("claude_code", "main", "2024-05-01T10:15:00Z"), with(std::nullopt, ""), false},
        {"widest", row("codex", "x", "2024-05-01T10:15:00Z"), Filter{std::nullopt, kMin, kMax, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(matches(data, c.row, c.filter), c.match);
    }
}

TEST(InsightsLoadData, OpensTheStoreReadOnly) {
    test::TempDir dir;
    auto missing = load_data(dir.path() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Ambrel's local data couldn't be opened.");
    {
        // The writing connection is closed at the end of this block, before load_data opens the
        // store for reading.
        auto db = store::open(dir.path());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(
            db->exec("INSERT INTO usage_q(tool,session_id,q,requests) VALUES('codex','s','2024-05-01T10:15:00Z',1);"
                     "INSERT INTO sessions(tool,session_id,cwd) VALUES('codex','s','/w/app')")
                .ok());
    }
    auto loaded = load_data(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    ASSERT_EQ(loaded->data.rows.size(), 1u);
    // The session has no name, so its key is the last part of its folder: /w/app gives app.
    EXPECT_EQ(loaded->data.project_key("codex", "s"), "app");
    // The connection stays open for further reads, and refuses writes.
    EXPECT_TRUE(loaded->db.exec("SELECT 1").ok());
    // The DELETE is valid SQL on an existing table, so its failure shows that the connection is
    // read-only.
    EXPECT_FALSE(loaded->db.exec("DELETE FROM usage_q").ok());
}

TEST(InsightsLocalTime, ZonesByName) {
    // The TZ variable may have a colon before the name, so both spellings must give the same zone.
    // Comparing pointers is enough, as the database holds one object for each zone.
    EXPECT_EQ(zone_named("Asia/Kolkata"), zone_named(":Asia/Kolkata"));
    EXPECT_NE(zone_named("Asia/Kolkata"), nullptr);
    EXPECT_EQ(zone_named("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(zone_named(""), nullptr);
    const char* saved = std::getenv("TZ");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "America/Sao_Paulo", 1);
    // EXPECT lets the test run on after a failure, so the variable is still put back at the end;
    // an ASSERT would return before that.
    EXPECT_EQ(local_zone(), zone_named("America/Sao_Paulo"));
    // A name the database does not know leaves the system's zone.
    ::setenv("TZ", "Nowhere/Atlantis", 1);
    EXPECT_EQ(local_zone(), date::current_zone());
    // The environment belongs to the whole process, so a zone left behind would reach later tests.
    // A variable that was not set has to be removed, since an empty one is not the same.
    if (before) ::setenv("TZ", before->c_str(), 1);
    else ::unsetenv("TZ");
}

TEST(InsightsLocalTime, HourStarts) {
    struct Case {
        const char* zone;
        const char* instant;
        const char* hour_start;
    };
    // In Kolkata 10:05 UTC is 15:35, so the hour began at 15:00, which is 09:30 UTC. The last case
    // is negative: -500 ms must round down to -3600000, where plain integer division would cut
    // towards zero and give 1970.
    const std::vector<Case> cases = {
        {"Asia/Kolkata", "2024-05-01T10:05:00Z", "2024-05-01T09:30:00Z"},
        {"Asia/Kolkata", "2024-05-01T10:30:00Z", "2024-05-01T10:30:00Z"},
        {"Asia/Kolkata", "2024-05-01T10:29:59.999Z", "2024-05-01T09:30:00Z"},
        {"Europe/Berlin", "2024-05-01T10:59:59.999Z", "2024-05-01T10:00:00Z"},
        // 02:30 comes twice in Berlin on 27 October 2024; each has its own hour.
        {"Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-27T00:00:00Z"},
        {"Europe/Berlin", "2024-10-27T01:30:00Z", "2024-10-27T01:00:00Z"},
        {"America/Sao_Paulo", "2018-11-04T03:10:00Z", "2018-11-04T03:00:00Z"},
        {"UTC", "1969-12-31T23:59:59.500Z", "1969-12-31T23:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
        EXPECT_EQ(local_hour_start(at(c.instant), zone(c.zone)), at(c.hour_start));
    }
    // A null zone counts as UTC, here and in local_day_start.
    EXPECT_EQ(local_hour_start(at("2024-05-01T10:05:00Z"), nullptr), at("2024-05-01T10:00:00Z"));
}

TEST(InsightsLocalTime, MidnightsAndDayStarts) {
    using date::year;
    // The two results differ where clocks skip midnight: the day has no 00:00, but it still has a
    // first instant.
    struct Case {
        const char* zone;
        date::year_month_day day;
        std::optional<const char*> midnight;  // none: skipped
        const char* day_start;                // the first instant of the local day
    };
    const std::vector<Case> cases = {
        {"Asia/Kolkata", year{2024} / 5 / 1, "2024-04-30T18:30:00Z", "2024-04-30T18:30:00Z"},
        // Sao Paulo skipped midnight on 4 November 2018: its day starts at 01:00.
        {"America/Sao_Paulo", year{2018} / 11 / 3, "2018-11-03T03:00:00Z", "2018-11-03T03:00:00Z"},
        {"America/Sao_Paulo", year{2018} / 11 / 4, std::nullopt, "2018-11-04T03:00:00Z"},
        {"America/Sao_Paulo", year{2018} / 11 / 5, "2018-11-05T02:00:00Z", "2018-11-05T02:00:00Z"},
        // Havana repeats 00:00-01:00 on 5 November 2023: the earlier midnight.
        {"America/Havana", year{2023} / 11 / 5, "2023-11-05T04:00:00Z", "2023-11-05T04:00:00Z"},
        // A week across each of Berlin's changes in 2024.
        {"Europe/Berlin", year{2024} / 3 / 28, "2024-03-27T23:00:00Z", "2024-03-27T23:00:00Z"},
        {"Europe/Berlin", year{2024} / 3 / 30, "2024-03-29T23:00:00Z", "2024-03-29T23:00:00Z"},
        {"Europe/Berlin", year{2024} / 3 / 31, "2024-03-30T23:00:00Z", "2024-03-30T23:00:00Z"},
        {"Europe/Berlin", year{2024} / 4 / 1, "2024-03-31T22:00:00Z", "2024-03-31T22:00:00Z"},
        {"Europe/Berlin", year{2024} / 4 / 3, "2024-04-02T22:00:00Z", "2024-04-02T22:00:00Z"},
        {"Europe/Berlin", year{2024} / 10 / 26, "2024-10-25T22:00:00Z", "2024-10-25T22:00:00Z"},
        {"Europe/Berlin", year{2024} / 10 / 27, "2024-10-26T22:00:00Z", "2024-10-26T22:00:00Z"},
        {"Europe/Berlin", year{2024} / 10 / 28, "2024-10-27T23:00:00Z", "2024-10-27T23:00:00Z"},
        {"UTC", year{1969} / 12 / 31, "1969-12-31T00:00:00Z", "1969-12-31T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + date::format("%F", c.day));
        const auto* z = zone(c.zone);
        const auto midnight = local_midnight(c.day, z);
        if (c.midnight) {
            // Compares an optional with an instant, so a midnight reported as skipped fails here
            // too.
            EXPECT_EQ(midnight, at(*c.midnight));
        } else {
            EXPECT_EQ(midnight, std::nullopt);
        }
        // Every instant of the local day, from its first to its last, gives
        // the same day start; the instant before belongs to the day before.
        const int64_t start = at(c.day_start);
        // Local days in these cases last 23 to 25 hours, so 30 hours after the start is within the
        // next day, even after the longest one, and before its end. The start of that day is where
        // the current one stops.
        const int64_t next = local_day_start(start + 30 * kHour, z);
        // The shortest day here has 23 hours, as on 31 March 2024 in Berlin, from 23:00 to 22:00
        // UTC. A next start within 22 hours would mean the day was split.
        EXPECT_GT(next, start + 22 * kHour);
        for (int64_t t : {start, start + 1, start + 12 * kHour, next - 1}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(local_day_start(t, z), start);
        }
        EXPECT_LT(local_day_start(start - 1, z), start);
    }
    // 2023 is no leap year, so this date does not exist and has no midnight either.
    EXPECT_EQ(local_midnight(year{2023} / 2 / 29, zone("UTC")), std::nullopt);
    EXPECT_EQ(local_day_start(at("2024-05-01T23:59:59.999Z"), nullptr), at("2024-05-01T00:00:00Z"));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
