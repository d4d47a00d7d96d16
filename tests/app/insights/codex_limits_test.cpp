// Codex's limit readings: the window rules, the newest session log's last
// rate limits, and the app-server probe against small fake `codex` scripts
// (an answer, an immediate exit, a hang bounded by the limit, the cache).
#include "app/insights/codex_limits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/utc.hpp"
#include "common/version.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::codex_limits {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole second, 2025-10-09T08:53:20Z, so that a reset time of 1760000000 seconds equals it
// exactly.
constexpr int64_t kNow = 1'760'000'000'000;  // epoch ms

// `as_of` is when the reading was taken and `now` when it is looked at; by default both are the
// same moment. Text that isn't JSON fails the test here, so a typo in a case can't pass as "no
// reading".
std::optional<CodexLimits> rules(std::string_view rate_limits, int64_t as_of = kNow, int64_t now = kNow) {
    json::Parser parser;
    const auto root = parser.parse(rate_limits);
    EXPECT_TRUE(root) << rate_limits;
    return root ? parse_rate_limits(*root, as_of, now) : std::nullopt;
}

// Wraps one window object as the primary window and returns what the rules made of it. Fallback
// labels are therefore those of the primary slot, "5h" and not "Week".
std::optional<Window> primary(std::string_view window, int64_t as_of = kNow, int64_t now = kNow) {
    auto reading = rules(std::string(R"({"primary":)") + std::string(window) + "}", as_of, now);
    if (!reading) return std::nullopt;
    return reading->windows.at(0);
}

// The table calls window_label alone, with "X" as the fallback for zero, negative and absent
// lengths. A length takes a larger unit only when it divides evenly: 4320 / 1440 gives "3d", while
// 90 is no whole number of hours and stays "90m". Exactly one week is spelled "Week", two are
// "2w".
TEST(WindowRules, Labels) {
    const std::pair<std::optional<int64_t>, const char*> cases[] = {
        {300, "5h"}, {60, "1h"},   {1440, "1d"}, {4320, "3d"}, {10080, "Week"},     {20160, "2w"},
        {90, "90m"}, {2880, "2d"}, {0, "X"},     {-60, "X"},   {std::nullopt, "X"},
    };
    // An absent length is printed as -1 when its case fails.
    for (const auto& [minutes, label] : cases) EXPECT_EQ(window_label(minutes, "X"), label) << minutes.value_or(-1);

    // The label comes from a positive integer only.
    EXPECT_EQ(primary(R"({"used_percent":1,"window_minutes":300})")->label, "5h");
    EXPECT_EQ(primary(R"({"used_percent":1,"window_minutes":300.5})")->label, "5h");
    // If 90.0 or "90" were taken as 90 the label would be "90m", so "5h" shows that the fallback
    // was used.
    EXPECT_EQ(primary(R"({"used_percent":1,"window_minutes":90.0})")->label, "5h");
    EXPECT_EQ(primary(R"({"used_percent":1,"window_minutes":"90"})")->label, "5h");
    // The length decides the label even in the primary slot; the slot only supplies the fallback,
    // which is "Week" for the secondary one below.
    EXPECT_EQ(primary(R"({"used_percent":1,"window_minutes":1440})")->label, "1d");
    EXPECT_EQ(rules(R"({"secondary":{"used_percent":1,"window_minutes":0}})")->windows.at(0).label, "Week");
}

// Percentages are clamped to 0 to 100. A window whose reset time has passed shows 0 used and no
// reset time, since the old percentage says nothing about the new window.
TEST(WindowRules, PercentagesAndResetTimes) {
    struct Case {
        const char* window;
        double used;
        std::optional<int64_t> resets_at;
    };
    // The unit is told by size: 99999999999 is below 10^11 and is multiplied by 1000, while
    // 100000000000 is already milliseconds, lies in 1973 and so counts as reset. The two overflow
    // cases keep their 5 percent: a time that can't be represented is unknown, not past.
    // 18446744073709551615 doesn't fit a signed 64-bit integer, so it is passed over and
    // "resets_in_seconds" is used.
    const Case cases[] = {
        {R"({"used_percent":42})", 42, std::nullopt},
        {R"({"used_percent":150.5})", 100, std::nullopt},
        {R"({"used_percent":-3})", 0, std::nullopt},
        // Below 10^11 a reset time is in seconds, from it on in milliseconds.
        {R"({"used_percent":5,"resets_at":1770000000})", 5, 1'770'000'000'000},
        {R"({"used_percent":5,"resets_at":99999999999})", 5, 99'999'999'999'000},
        {R"({"used_percent":5,"resets_at":1770000000000})", 5, 1'770'000'000'000},
        {R"({"used_percent":5,"resets_at":100000000000})", 0, std::nullopt},  // ms, long past
        // A reset time equal to now has passed.
        {R"({"used_percent":5,"resets_at":1760000000})", 0, std::nullopt},
        {R"({"used_percent":5,"resets_at":1760000001})", 5, 1'760'000'001'000},
        // Otherwise "resets_in_seconds" from the reading's time; fractions count as no value.
        {R"({"used_percent":5,"resets_in_seconds":60})", 5, kNow + 60'000},
        {R"({"used_percent":5,"resets_at":1770000000.5,"resets_in_seconds":60})", 5, kNow + 60'000},
        {R"({"used_percent":5,"resets_at":null,"resets_in_seconds":60.5})", 5, std::nullopt},
        {R"({"used_percent":5,"resets_at":18446744073709551615,"resets_in_seconds":60})", 5, kNow + 60'000},
        // Times whose milliseconds don't fit 64 bits are no times.
        {R"({"used_percent":5,"resets_at":-100000000000000000})", 5, std::nullopt},
        {R"({"used_percent":5,"resets_in_seconds":9223372036854775807})", 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        const auto window = primary(c.window);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->used_pct, c.used);
        EXPECT_EQ(window->resets_at, c.resets_at);
    }
    // As seen later the same reading has reset, and says which windows did.
    EXPECT_EQ(rules(R"({"primary":{"used_percent":5,"resets_in_seconds":60},"secondary":{"used_percent":5}})", kNow,
                    kNow + 60'000)
                  ->reset,
              std::vector<std::string>{"5h"});
    // Seen at the moment it was taken, the window still has 60 seconds to run, so none is listed
    // as reset.
    EXPECT_EQ(rules(R"({"primary":{"used_percent":5,"resets_in_seconds":60}})")->reset, std::vector<std::string>{});
    // The 60 seconds count from `as_of`, not from `now`; 60'000 ms later the reset time equals now
    // and the 5 percent become 0.
    EXPECT_EQ(primary(R"({"used_percent":5,"resets_in_seconds":60})", kNow, kNow + 60'000)->used_pct, 0);
}

TEST(WindowRules, AReadingNeedsAWindowWithANumericPercentage) {
    EXPECT_FALSE(rules("{}"));
    // A string is no percentage and null is no window, so nothing is left; the plan alone does not
    // make a reading.
    EXPECT_FALSE(rules(R"({"primary":{"used_percent":"5"},"secondary":null,"plan_type":"plus"})"));
    EXPECT_FALSE(rules("[]"));
    // An unusable primary window is dropped without taking the secondary one with it, which moves
    // up to index 0.
    const auto reading = rules(R"({"primary":{"used_percent":"5"},"secondary":{"used_percent":7},"plan_type":"plus"})");
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->windows, (std::vector<Window>{{"Week", 7, std::nullopt}}));
    EXPECT_EQ(reading->plan, "plus");
    EXPECT_EQ(reading->as_of, kNow);
    // A plan that is no string is left out while the reading itself stands.
    EXPECT_FALSE(rules(R"({"primary":{"used_percent":1},"plan_type":7})")->plan);
}

// ---- The session logs --------------------------------------------------------------

std::string token_count(std::string_view timestamp, int used) {
    // `timestamp` is spliced in as raw JSON: callers pass a quoted RFC 3339 string or a bare
    // number, and an empty one leaves the member out. The line ends with its newline, so calls can
    // be joined into a log.
    std::string line = "{";
    if (!timestamp.empty()) line += R"("timestamp":)" + std::string(timestamp) + ",";
    return line + R"("type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
           std::to_string(used) + R"(,"window_minutes":300},"plan_type":"pro"}}})" + "\n";
}

// Lays out a Codex home under a temporary directory and reads it back with from_session_logs. A
// test can rewrite a log between two reads.
class SessionLogTest : public ::testing::Test {
protected:
    // The modification time is set explicitly, in seconds, because it decides which log is read;
    // files written moments apart would not give a dependable order.
    fs::path rollout(const std::string& relative, const std::string& content, int64_t mtime) {
        const fs::path path = dir_ / "codex" / "sessions" / relative;
        test::write_file(path, content);
        test::set_mtime(path, mtime);
        return path;
    }
    std::optional<CodexLimits> read() { return from_session_logs({dir_ / "codex"}, kNow); }
    test::TempDir dir_;
};

// From the end backwards the lines are: no JSON, a reading without a time, "rate_limits" only
// inside a text, and then the usable one with 20 percent.
TEST_F(SessionLogTest, TheNewestLineWithATimeWins) {
    rollout("2025/10/01/rollout-2025-10-01T10-00-00-a.jsonl",
            token_count(R"("2025-10-01T10:00:00Z")", 10) + token_count(R"("2025-10-01T10:05:00.250+02:00")", 20) +
                R"({"timestamp":"2025-10-01T10:06:00Z","payload":{"note":"\"rate_limits\" in a text"}})"
                "\n" +
                token_count("", 30) + "not json \"rate_limits\"\n",
            1'700'000'100);
    const auto reading = read();
    ASSERT_TRUE(reading);
    // 10:05:00.250+02:00 is 08:05:00.250Z, which is earlier than the first line's 10:00:00Z. The
    // later place in the log wins, not the later time.
    EXPECT_EQ(reading->as_of, *utc::parse_rfc3339("2025-10-01T08:05:00.250Z"));
    EXPECT_EQ(reading->windows, (std::vector<Window>{{"5h", 20, std::nullopt}}));
    EXPECT_EQ(reading->plan, "pro");
}

// The numeric timestamps are taken as epoch milliseconds, so `as_of` tells which file was read.
TEST_F(SessionLogTest, TheLogModifiedLastIsRead) {
    rollout("2025/10/01/rollout-old.jsonl", token_count("1", 10), 1'700'000'200);
    rollout("2025/10/02/rollout-new.jsonl", token_count("2", 20), 1'700'000'300);
    rollout("2025/10/02/rollout-newer.jsonl.zst", token_count("3", 30), 1'700'000'400);  // not read here
    rollout("2025/10/02/notes-newer.jsonl", token_count("4", 40), 1'700'000'400);
    // Five directories below "sessions" is too deep, though this log is the most recent. The next
    // one, four deep, is within reach but older than rollout-new, so it doesn't win either.
    rollout("1/2/3/4/5/rollout-too-deep.jsonl", token_count("5", 50), 1'700'000'500);
    rollout("1/2/3/4/rollout-deepest.jsonl", token_count("6", 60), 1'700'000'250);
    EXPECT_EQ(newest_rollout({dir_ / "codex"}), dir_ / "codex" / "sessions" / "2025/10/02/rollout-new.jsonl");
    EXPECT_EQ(read()->as_of, 2);

    // A later home's newer log wins; a home without sessions is passed over.
    test::write_file(dir_ / "second" / "sessions" / "rollout-x.jsonl", token_count("7", 70));
    test::set_mtime(dir_ / "second" / "sessions" / "rollout-x.jsonl", 1'700'000'600);
    // The homes are compared with each other by modification time: 1'700'000'600 in the last beats
    // 1'700'000'300 in the second, whatever their order in the list.
    EXPECT_EQ(from_session_logs({dir_ / "none", dir_ / "codex", dir_ / "second"}, kNow)->as_of, 7);
    EXPECT_FALSE(from_session_logs({dir_ / "none"}, kNow));
}

TEST_F(SessionLogTest, OnlyTheLastMebibyteIsRead) {
    const std::string early = token_count("1", 10);
    const std::string filler = "{\"type\":\"filler\"}\n";
    // The filler takes the log at least 100 bytes past 1 MiB but by less than the early line's
    // length. The last mebibyte thus begins inside that line, and its cut-off rest must not count
    // as a reading.
    std::string log = early;
    while (log.size() < (size_t{1} << 20) + 100) log += filler;
    rollout("rollout-big.jsonl", log, 1'700'000'000);
    EXPECT_FALSE(read());
    // The same log with a reading at its end, which is inside the part that is read.
    rollout("rollout-big.jsonl", log + token_count("2", 20), 1'700'000'000);
    EXPECT_EQ(read()->as_of, 2);
}

// ---- The app-server probe ------------------------------------------------------------

constexpr const char* kAnswer =
    R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300,"resetsAt":1770000000},)"
    R"("secondary":{"usedPercent":null,"used_percent":8.5,"windowDurationMins":10080,"resetsAt":null,"resets_at":1770500000000,"resets_in_seconds":5},)"
    R"("planType":"plus"}}})";

// Runs Probe against real child processes, with a shell script standing for `codex`. The cache's
// clock is `elapsed_`, which moves only when a test moves it, so fifteen minutes pass without
// waiting.
class ProbeTest : public ::testing::Test {
protected:
    // A fake `codex` in `dir` that logs its arguments, reads the three
    // requests and runs `body`.
    fs::path fake(const fs::path& dir, const std::string& body) {
        const fs::path path = dir / "codex";
        // Arguments are appended, one line for each start, so the log counts the runs. The PATH
        // file is overwritten and holds the last run's value. Both are written before `body`, so
        // even a run that exits at once is recorded.
        test::write_file(path, "#!/bin/sh\necho \"$*\" >> " + test::shell_quote(log().string()) +
                                   "\necho \"$PATH\" > " + test::shell_quote((dir_ / "path").string()) + "\n" + body);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // `lines` are words already quoted for the shell, and printf repeats its format for each,
    // giving one output line per word. After answering the process stays alive, so the probe has
    // to return on the answer and not on the exit. With exec the sleep takes the shell's process
    // id, and killing that leaves no child behind.
    std::string answering(const std::string& lines) {
        return "read a; read b; read c\nprintf '%s\\n' " + lines + "\nexec sleep 30\n";
    }
    fs::path log() const { return dir_ / "runs"; }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        // No log file means that no fake was started.
        if (!fs::exists(log())) return out;
        text_lines(test::read_file(log()), out);
        return out;
    }
    // Appends to `out`. A newline at the end makes no empty last entry, and a last line without
    // one is kept: "a\nb" gives "a" and "b".
    static void text_lines(const std::string& text, std::vector<std::string>& out) {
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    ProbeOptions options(std::vector<fs::path> dirs) {
        ProbeOptions o;
        o.search_dirs = std::move(dirs);
        o.path = "/usr/bin:/bin";
        o.answer_limit = 5s;
        // Captures the fixture, which outlives the probes the tests create as locals.
        o.monotonic = [this] { return std::chrono::steady_clock::time_point(elapsed_.load() * 1ms); };
        return o;
    }

    test::TempDir dir_;
    // Atomic because the test with several threads may have the clock read from more than one of
    // them.
    std::atomic<int64_t> elapsed_{1000};
};

TEST_F(ProbeTest, TheAnswerIsTakenPastEverythingBeforeIt) {
    // The reply to request 1, a notification, a line that isn't JSON and a reply whose id is 2.0
    // instead of the integer 2 all have to be passed over.
    fake(dir_ / "bin", answering(R"('{"id":1,"result":{}}' '{"method":"note","params":{}}' 'not json' )"
                                 R"('{"id":2.0,"result":{}}' ')" +
                                 std::string(kAnswer) + "'"));
    Probe probe(options({dir_ / "bin"}));
    const auto reading = probe.limits(kNow);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->as_of, kNow);
    EXPECT_EQ(reading->plan, "plus");
    // The camelCase members are read too. In the second window null members give way to their
    // snake_case twins, 8.5 and 1770500000000, and that reset time goes before the
    // "resets_in_seconds" of 5.
    EXPECT_EQ(reading->windows, (std::vector<Window>{{"5h", 42, 1'770'000'000'000}, {"Week", 8.5, 1'770'500'000'000}}));
    EXPECT_EQ(runs(), (std::vector<std::string>{"app-server --stdio"}));
    // Codex finds what lies beside it first; relative entries are not passed on.
    EXPECT_EQ(test::read_file(dir_ / "path"),
              (dir_ / "bin").string() + ":/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin\n");
}

TEST_F(ProbeTest, ACodexThatRefusesStdioEndsTheFirstAttemptAtOnce) {
    // Only the first attempt passes --stdio as its second argument, so only that run exits with 2;
    // the second one goes on to answer.
    fake(dir_ / "bin", "[ \"$2\" = --stdio ] && exit 2\n" + answering("'" + std::string(kAnswer) + "'"));
    ProbeOptions o = options({dir_ / "bin"});
    o.answer_limit = 60s;  // an attempt that waited for it would hold the test
    Probe probe(std::move(o));
    ASSERT_TRUE(probe.limits(kNow));
    EXPECT_EQ(runs(), (std::vector<std::string>{"app-server --stdio", "app-server"}));
}

TEST_F(ProbeTest, AHangingCodexIsKilledAtTheLimitAndBothAttemptsFail) {
    // `$$` is still the process id after exec, so the logged ids are those of the sleeping
    // processes themselves. The sleep far outlasts the limit, so the processes can end in time
    // only by being killed.
    fake(dir_ / "bin", "echo $$ >> " + test::shell_quote((dir_ / "pids").string()) + "\nexec sleep 30\n");
    ProbeOptions o = options({dir_ / "bin"});
    o.answer_limit = 200ms;
    Probe probe(std::move(o));
    EXPECT_FALSE(probe.limits(kNow));
    EXPECT_EQ(runs().size(), 2u);
    std::vector<std::string> pids;
    text_lines(test::read_file(dir_ / "pids"), pids);
    ASSERT_EQ(pids.size(), 2u);
    for (const auto& pid : pids) EXPECT_TRUE(test::process_ended(static_cast<pid_t>(std::stol(pid))));
}

TEST_F(ProbeTest, AnswersWithoutRateLimitsAreFailedAttemptsAndNoWindowsIsNoReading) {
    // A reply without "rateLimits" doesn't count as an answer, so the second attempt is made as
    // well.
    fake(dir_ / "bin", answering(R"('{"id":2,"result":{"other":1}}')"));
    Probe refused(options({dir_ / "bin"}));
    EXPECT_FALSE(refused.limits(kNow));
    EXPECT_EQ(runs().size(), 2u);

    // Clears the run count for the second half, which also needs a new Probe, as the first one
    // keeps its failed result.
    fs::remove(log());
    fake(dir_ / "bin", answering(R"('{"id":2,"result":{"rateLimits":{"primary":null}}}')"));
    Probe empty(options({dir_ / "bin"}));
    EXPECT_FALSE(empty.limits(kNow));
    EXPECT_EQ(runs().size(), 1u);  // an answer ends the probe, reading or not
}

TEST_F(ProbeTest, AResultIsKeptForFifteenMinutes) {
    fake(dir_ / "bin", answering("'" + std::string(kAnswer) + "'"));
    Probe probe(options({dir_ / "bin"}));
    const auto first = probe.limits(kNow);
    ASSERT_TRUE(first);
    // One millisecond short of 15 minutes (900'000 ms): still the kept result.
    elapsed_ += 899'999;
    EXPECT_EQ(probe.limits(kNow + 899'999), first);  // with the first one's as_of
    EXPECT_EQ(runs().size(), 1u);
    // At exactly 900'000 ms the result has expired and codex is started again.
    elapsed_ += 1;
    EXPECT_EQ(probe.limits(kNow + 900'000)->as_of, kNow + 900'000);
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ProbeTest, WithoutCodexNothingStartsAndTheAnswerIsKeptToo) {
    Probe probe(options({dir_ / "bin"}));
    EXPECT_FALSE(probe.limits(kNow));
    fake(dir_ / "bin", answering("'" + std::string(kAnswer) + "'"));  // installed meanwhile
    EXPECT_FALSE(probe.limits(kNow));
    EXPECT_TRUE(runs().empty());
    // Only the injected clock moves; the next call passes the same kNow and still looks for codex
    // again.
    elapsed_ += 900'000;
    EXPECT_TRUE(probe.limits(kNow));
}

TEST_F(ProbeTest, CallersAtOnceStartCodexOnce) {
    fake(dir_ / "bin", answering("'" + std::string(kAnswer) + "'"));
    Probe probe(options({dir_ / "bin"}));
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    // Each caller adds 1 if it got a reading. Whether a call overlaps the running probe or comes
    // after it, it must share that one result.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { answered += probe.limits(kNow).has_value(); });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(runs().size(), 1u);
}

TEST(ProbeSearch, AbsolutePathEntriesFirstThenTheKnownPlaces) {
    // Empty and relative PATH entries are dropped, which leaves /usr/bin and /opt/y. The relative
    // XDG_DATA_HOME is ignored as well, so the npm directory falls back to /h/.local/share.
    const std::map<std::string, std::string> vars = {{"PATH", "bin::/usr/bin:./x:/opt/y:"}, {"XDG_DATA_HOME", "rel"}};
    const homes::Env env = [&vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(search_dirs(env, "/h"),
              (std::vector<fs::path>{"/usr/bin", "/opt/y", "/opt/homebrew/bin", "/usr/local/bin", "/h/.local/bin",
                                     "/h/.npm-global/bin", "/h/.bun/bin", "/h/.volta/bin", "/h/.cargo/bin",
                                     "/h/.local/share/npm"}));
    // Without PATH and with an empty home, the places below the home are left out instead of
    // becoming paths such as "/.cargo/bin".
    const homes::Env bare = [](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return "/data";
        return std::nullopt;
    };
    EXPECT_EQ(search_dirs(bare, ""), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/data/npm"}));
}

TEST(ProbeSearch, TheFirstDirectoryWithARegularFileWins) {
    test::TempDir dir;
    fs::create_directories(dir / "a" / "codex");  // a directory is no program
    test::write_file(dir / "b" / "codex", "");
    test::write_file(dir / "c" / "codex", "");
    fs::create_directories(dir / "l");
    fs::create_symlink(dir / "c" / "codex", dir / "l" / "codex");
    // A missing directory and one where "codex" is itself a directory are skipped; "b" then wins
    // over "c" by its place in the list.
    EXPECT_EQ(find_codex({dir / "none", dir / "a", dir / "b", dir / "c"}), dir / "b" / "codex");
    EXPECT_EQ(find_codex({dir / "l", dir / "b"}), dir / "l" / "codex");  // links are followed
    EXPECT_FALSE(find_codex({dir / "a"}));
}

// The order and the ids matter to the probe: the answer it waits for carries id 2, and
// "initialized" has no id because it is a notification. Each request ends with a newline, the last
// one too, since they are read line by line.
TEST(ProbeRequests, ThreeLinesInOrder) {
    EXPECT_EQ(
        requests(),
        std::string(
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorvel-ambrel","title":"Quorvel Ambrel","version":")") +
            std::string(kVersion) + "\"}}}\n" +
            R"({"method":"initialized"})"
            "\n" +
            R"({"id":2,"method":"account/rateLimits/read"})"
            "\n");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::codex_limits
