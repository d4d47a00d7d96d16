// A scan killed at any point loses and doubles nothing: the whole pass is one
// transaction, and the next complete scan gives the uninterrupted totals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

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
                   "\"content\":\"" +
                   padding + "\"}]}}\n";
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
        if (f % 4 == 3) { ASSERT_EQ(test::run("zstd -q --rm " + test::shell_quote(path.string())), 0); }
    }
}

// The bytes a process has read so far ("rchar" of /proc/PID/io): a measure of
// how far a scan has gone that does not depend on the speed of the machine.
std::optional<uint64_t> bytes_read(pid_t pid) {
    const std::string io = test::read_file("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("rchar: ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

uint64_t bytes_under(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

enum class Ending { Finished, Killed, Failed };

std::ostream& operator<<(std::ostream& os, Ending ending) {
    return os << (ending == Ending::Finished ? "finished" : ending == Ending::Killed ? "killed" : "failed");
}

// Runs collectorctl scan --until-done; when `kill_at` is given, kills it with
// SIGKILL once it is seen (every 0.1 ms) to have read that many bytes. A run
// that ends before reading that far is Finished (exit status 0) or Failed;
// Killed means it really died by the signal.
Ending run_scan(const fs::path& home, const fs::path& data, std::optional<uint64_t> kill_at) {
    const std::string ctl = test::program("collectorctl").string();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        unsetenv("CLAUDE_CONFIG_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("CODEX_HOME");
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execl(ctl.c_str(), ctl.c_str(), "scan", "--data-dir", data.c_str(), "--lookback-days", "3650", "--until-done",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const auto ending = [&status] {
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ending::Killed;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ending::Finished : Ending::Failed;
    };
    if (!kill_at) {
        waitpid(pid, &status, 0);
        return ending();
    }
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return ending();
        const auto so_far = bytes_read(pid);
        if (!so_far) {
            // The run may have ended between the two looks.
            if (waitpid(pid, &status, WNOHANG) == pid) return ending();
            ADD_FAILURE() << "/proc/" << pid << "/io is not readable: the test cannot tell how far the scan went";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return Ending::Failed;
        }
        if (*so_far >= *kill_at) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return ending();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// What a store holds, in a form two stores can be compared by. Hourly rows
// whose counters are all zero are left out: usage rows are never deleted, so
// a key whose records moved elsewhere (here: a Claude Code message that two
// logs share, owned by the log read last, after a pass committed between the
// two) stays as a row of zeros that the next batch carries to the service. Which such rows exist depends on where the
// passes ended; every non-zero row, key and counters, must be the same.
std::string totals(const fs::path& data) {
    auto db = store::open(data);
    EXPECT_TRUE(db.ok());
    auto st = db->prepare(
        "WITH nonzero AS (SELECT * FROM usage_hourly WHERE requests OR input OR output OR cache_read OR cw5 OR "
        "cw1h OR reasoning) "
        "SELECT (SELECT COUNT(*) || ':' || SUM(requests) || ':' || SUM(input) || ':' || SUM(output) || ':' || "
        "SUM(cache_read) || ':' || SUM(cw5) FROM nonzero), (SELECT SUM(requests) || ':' || SUM(input) FROM "
        "usage_q), (SELECT COUNT(*) || ':' || MIN(started_at) FROM sessions), (SELECT group_concat(t, ',') FROM "
        "(SELECT tool || ':' || SUM(requests) || ':' || SUM(input) AS t FROM nonzero GROUP BY tool ORDER BY "
        "tool)), (SELECT COUNT(*) || ':' || SUM(skip) FROM recs)");
    EXPECT_TRUE(st.ok() && st->step().value());
    std::string out;
    for (int i = 0; i < 5; ++i) out += std::string(st->text(i)) + "|";
    // Every non-zero row, key and counters, as one digest.
    auto rows = db->prepare(
        "SELECT tool, session_id, hour, model, tier, route, requests, input, output, cache_read, cw5, cw1h, "
        "reasoning FROM usage_hourly WHERE requests OR input OR output OR cache_read OR cw5 OR cw1h OR reasoning "
        "ORDER BY tool, session_id, hour, model, tier, route");
    EXPECT_TRUE(rows.ok());
    std::string dump;
    while (rows.ok() && rows->step().value()) {
        for (int i = 0; i < 13; ++i) dump += std::string(rows->text(i)) + (i == 12 ? "\n" : "\t");
    }
    out += std::to_string(std::hash<std::string>{}(dump));
    return out;
}

TEST(KillSafety, KilledScansLoseAndDoubleNothing) {
    test::TempDir dir;
    write_home(dir / "home");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(run_scan(dir / "home", dir / "reference", std::nullopt), Ending::Finished);
    const std::string expected = totals(dir / "reference");
    {
        // The reference read every rollout and skipped what the forks repeat.
        auto db = store::open(dir / "reference");
        ASSERT_TRUE(db.ok());
        auto st = db->prepare("SELECT COUNT(*) || ':' || SUM(skip) FROM recs WHERE tool='codex'");
        ASSERT_TRUE(st.ok() && st->step().value());
        EXPECT_EQ(st->text(0), "1600:480");
    }

    // Kill points from the store's creation to well into the last files, as
    // shares of the logs' bytes (a complete scan reads all of them). Each
    // point kills three runs in a row on one store, then a complete scan must
    // give the uninterrupted totals. Only runs that really died by the signal
    // count: later runs on a store that kept a committed pass may finish first.
    const uint64_t logs = bytes_under(dir / "home");
    int killed = 0, runs = 0;
    for (double share : {0.002, 0.02, 0.1, 0.25, 0.45, 0.65, 0.85}) {
        const auto kill_at = static_cast<uint64_t>(share * static_cast<double>(logs));
        const fs::path data = dir / ("killed-" + std::to_string(kill_at));
        for (int k = 0; k < 3; ++k) {
            const Ending ending = run_scan(dir / "home", data, kill_at);
            ASSERT_NE(ending, Ending::Failed) << "killed after reading " << kill_at << " bytes";
            if (k == 0) {
                // A fresh store: the run reads every log before it can end.
                EXPECT_EQ(ending, Ending::Killed) << "the scan ended before reading " << kill_at << " bytes";
            }
            killed += ending == Ending::Killed;
            ++runs;
        }
        ASSERT_EQ(run_scan(dir / "home", data, std::nullopt), Ending::Finished);
        EXPECT_EQ(totals(data), expected) << "killed after reading " << kill_at << " bytes";
    }
    RecordProperty("killed_runs", killed);
    EXPECT_GE(killed, 7) << "of " << runs << " runs";
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
