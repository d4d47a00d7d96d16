// A scan killed at any point loses and doubles nothing: the whole pass is one
// transaction, and the next complete scan gives the uninterrupted totals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

void write_home(const fs::path& home) {
    const std::string padding(4000, 'p');
    for (int f = 0; f < 60; ++f) {
        std::string log;
        for (int i = 0; i < 120; ++i) {
            char ts[64];
            snprintf(ts, sizeof ts, "2025-06-%02dT%02d:%02d:00Z", 1 + f % 28, i / 60, i % 60);
            log += "{\"type\":\"user\",\"timestamp\":\"" + std::string(ts) +
                   "\",\"uuid\":\"x\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t\","
                   "\"content\":\"" + padding + "\"}]}}\n";
            const std::string msg = "m" + std::to_string(f % 40) + "-" + std::to_string(i);  // shared across files
            log += test::assistant_line(ts, msg, "r", 10 + i, 1 + f, 3, 2);
        }
        test::write_file(home / ".claude/projects/p" / ("s" + std::to_string(f) + ".jsonl"), log);
    }
    // Codex rollouts: every second one a fork that repeats the first 60 usage
    // events of the one before, every fourth one compressed.
    const std::string reasoning(3000, 'q');
    for (int f = 0; f < 16; ++f) {
        const bool fork = f % 2 == 1;
        const std::string id = "cx" + std::to_string(f);
        char day[32];
        snprintf(day, sizeof day, "2025-06-%02d", 1 + f);
        auto line = [&](int minute, const std::string& type, const std::string& payload) {
            char ts[64];
            snprintf(ts, sizeof ts, "%sT%02d:%02d:00Z", day, 8 + minute / 60, minute % 60);
            return "{\"timestamp\":\"" + std::string(ts) + "\",\"type\":\"" + type + "\",\"payload\":" + payload +
                   "}\n";
        };
        std::string log = line(0, "session_meta",
                               "{\"id\":\"" + id + "\",\"model_provider\":\"openai\"" +
                                   (fork ? ",\"forked_from_id\":\"cx" + std::to_string(f - 1) + "\"" : "") + "}");
        log += line(0, "turn_context", "{\"model\":\"gpt-5\"}");
        for (int i = 0; i < 100; ++i) {
            const int source = fork && i < 60 ? f - 1 : f;
            log += line(i, "response_item", "{\"type\":\"reasoning\",\"text\":\"" + reasoning + "\"}");
            log += line(i, "event_msg",
                        "{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":" +
                            std::to_string(100 * source + i) + ",\"cached_input_tokens\":" + std::to_string(i % 7) +
                            ",\"output_tokens\":" + std::to_string(10 + i) + ",\"reasoning_output_tokens\":1}}}");
        }
        const fs::path path =
            home / ".codex/sessions/2025/06" / ("rollout-" + std::string(day) + "T08-00-00-" + id + ".jsonl");
        test::write_file(path, log);
        if (f % 4 == 3) {
            ASSERT_EQ(test::run("zstd -q --rm " + test::shell_quote(path.string())), 0);
        }
    }
}

// Runs collectorctl scan --until-done; kills it after `kill_after` when given.
int run_scan(const fs::path& home, const fs::path& data, std::optional<std::chrono::milliseconds> kill_after) {
    const std::string ctl = test::program("collectorctl").string();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        unsetenv("CLAUDE_CONFIG_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("CODEX_HOME");
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execl(ctl.c_str(), ctl.c_str(), "scan", "--data-dir", data.c_str(), "--lookback-days", "3650",
              "--until-done", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string totals(const fs::path& data) {
    auto db = store::open(data);
    EXPECT_TRUE(db.ok());
    auto st = db->prepare(
        "SELECT (SELECT COUNT(*) || ':' || SUM(requests) || ':' || SUM(input) || ':' || SUM(output) || ':' || "
        "SUM(cache_read) || ':' || SUM(cw5) FROM usage_hourly), (SELECT SUM(requests) || ':' || SUM(input) FROM "
        "usage_q), (SELECT COUNT(*) || ':' || MIN(started_at) FROM sessions), (SELECT group_concat(t, ',') FROM "
        "(SELECT tool || ':' || SUM(requests) || ':' || SUM(input) AS t FROM usage_hourly GROUP BY tool ORDER BY "
        "tool)), (SELECT COUNT(*) || ':' || SUM(skip) FROM recs)");
    EXPECT_TRUE(st.ok() && st->step().value());
    std::string out;
    for (int i = 0; i < 5; ++i) out += std::string(st->text(i)) + "|";
    return out;
}

TEST(KillSafety, KilledScansLoseAndDoubleNothing) {
    test::TempDir dir;
    write_home(dir / "home");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(run_scan(dir / "home", dir / "reference", std::nullopt), 0);
    const std::string expected = totals(dir / "reference");
    {
        // The reference read every rollout and skipped what the forks repeat.
        auto db = store::open(dir / "reference");
        ASSERT_TRUE(db.ok());
        auto st = db->prepare("SELECT COUNT(*) || ':' || SUM(skip) FROM recs WHERE tool='codex'");
        ASSERT_TRUE(st.ok() && st->step().value());
        EXPECT_EQ(st->text(0), "1600:480");
    }

    for (int delay : {5, 20, 40, 80, 120, 200, 300, 500}) {
        const fs::path data = dir / ("killed-" + std::to_string(delay));
        // Several kills in a row at the same point, then a complete scan.
        for (int k = 0; k < 3; ++k) run_scan(dir / "home", data, std::chrono::milliseconds(delay * (k + 1)));
        ASSERT_EQ(run_scan(dir / "home", data, std::nullopt), 0);
        EXPECT_EQ(totals(data), expected) << "killed after " << delay << " ms";
    }
}

}  // namespace
}  // namespace ambrel
