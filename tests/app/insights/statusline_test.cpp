// The status-line mode as Claude Code runs it: the programs `ambrel` and
// `ambrel-statusline` started with "--claude-statusline", the status JSON on
// standard input, no display at all (the mode must not touch the desktop),
// and what they print and record in claude-rate-limits.json.
#include "app/insights/statusline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::statusline {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The -1 stays when `run` could not complete the process, because it then returns an empty `Ran`;
// a caller that expects status 0 therefore fails as well.
struct Ran {
    int exit_status = -1;
    std::string output;
};

// Each test here runs once for each program name given in the instantiation below, and gtest makes
// a new fixture each time, so tests share no files. Cases looped inside one test do share `dir_`.
class StatuslineTest : public ::testing::TestWithParam<const char*> {
protected:
    // Goes through string_view because comparing the `const char*` parameter directly would
    // compare addresses, not text.
    fs::path program_path() const {
        return std::string_view(GetParam()) == "ambrel" ? test::program("ambrel") : test::program("ambrel-statusline");
    }
    // The program is told this path alone; the tests expect the readings beside it. The fixture
    // does not make `data` itself, so a run without `save_previous` also shows that the mode
    // creates the directory.
    fs::path saved() const { return dir_ / "data" / "claude-statusline.json"; }
    fs::path readings() const { return dir_ / "data" / "claude-rate-limits.json"; }
    // `previous` is pasted in as raw JSON, so a text needs its own quotes: `null` gives
    // {"previous":null}, `"echo hi"` with its quotes gives a JSON string.
    void save_previous(std::string_view previous) {
        test::write_file(saved(), std::string(R"({"previous":)") + std::string(previous) + "}");
    }

    // Runs the program with `args` and `input`, without a display, in `dir_`.
    Ran run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = {}) {
        process::Invocation invocation;
        invocation.program = program_path().string();
        invocation.arguments = std::move(args);
        // Beside the display variables, the limit and the nesting mark are dropped, so that a
        // value set around the test run can't shorten the limit or make the mode skip the previous
        // command. A test that wants one passes it in `env`, which is appended after the dropping.
        static constexpr std::string_view kDrop[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                                     "AMBREL_STATUSLINE_LIMIT_MS", kNestedVariable};
        env.push_back("HOME=" + (dir_ / "home").string());
        invocation.environment = process::inherited_environment(kDrop, {});
        invocation.environment.insert(invocation.environment.end(), env.begin(), env.end());
        invocation.input = input;
        // The deadline only bounds a hanging test. It lies far above the mode's own default limit
        // of 5000 ms, so the mode's limit acts first.
        const auto finished = process::run(invocation, process::Clock::now() + 60s);
        // EXPECT with a return of its own, since gtest's ASSERT macros can't be used in a function
        // that returns a value.
        EXPECT_TRUE(finished.ok()) << (finished.ok() ? "" : finished.error().message);
        if (!finished.ok()) return {};
        // An exit status means something only for a process that exited by itself, so any other
        // ending is reported here and not left to the caller's status check.
        EXPECT_EQ(finished->ending, process::Ending::Exited);
        return Ran{finished->exit_status, finished->output};
    }
    Ran run_mode(const std::string& input, std::vector<std::string> env = {}) {
        return run({"--claude-statusline", saved().string()}, input, std::move(env));
    }

    // The readings file without its final "at", which must lie in [from, to].
    std::optional<std::string> readings_without_at(int64_t from, int64_t to) {
        if (!fs::exists(readings())) return std::nullopt;
        const std::string text = test::read_file(readings());
        // The opening quote belongs to the pattern: it keeps "resets_at": from matching, and the
        // search from the end finds the last member.
        const size_t at = text.rfind("\"at\":");
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos) return text;
        const int64_t ms = std::stoll(text.substr(at + 5));
        EXPECT_GE(ms, from);
        EXPECT_LE(ms, to);
        // Rebuilding the tail from the parsed number proves that "at" is a plain integer and the
        // last member, with nothing after the closing brace, not even a newline.
        EXPECT_EQ(text.substr(at), "\"at\":" + std::to_string(ms) + "}");
        // The comma before "at" stays in the result, which is why expected texts end in "," and a
        // file that holds nothing but "at" comes back as "{".
        return text.substr(0, at);
    }

    test::TempDir dir_;
};

// Builds a status document from raw JSON fragments; an empty one leaves its key out, while
// "rate_limits" stays even when it has no windows. `{"used_percentage":12}` as the first argument
// alone gives {"session_id":"s","rate_limits":{"five_hour":{"used_percentage":12}}}.
std::string status(std::string_view five_hour, std::string_view seven_day, std::string_view model = "") {
    std::string limits;
    if (!five_hour.empty()) limits += std::string(R"("five_hour":)") + std::string(five_hour);
    if (!seven_day.empty())
        limits += (limits.empty() ? "" : ",") + std::string(R"("seven_day":)") + std::string(seven_day);
    std::string out = R"({"session_id":"s","rate_limits":{)" + limits + "}";
    if (!model.empty()) out += R"(,"model":{"id":"claude-x","display_name":)" + std::string(model) + "}";
    return out + "}";
}

TEST_P(StatuslineTest, RecordsTheReadingAndPrintsItsOwnLine) {
    struct Case {
        const char* name;
        std::string input;
        std::string file;  // without "at"; empty: no file
        std::string line;
    };
    // Two kinds of bad input differ: an object without usable values still writes a file, with
    // "at" alone, whereas input that is no JSON object writes none. Percentages are clamped to
    // 0..100 before they are recorded, but rounded just for the printed line: 42.5 is recorded as
    // 42.5 and printed as 43, where rounding halves to even would print 42.
    const Case cases[] = {
        {"both windows and a model",
         status(R"({"used_percentage":12,"resets_at":1760000000})", R"({"used_percentage":40,"resets_at":1760400000})",
                R"("Opus 4")"),
         R"({"five_hour":{"used_percentage":12.0,"resets_at":1760000000000},)"
         R"("seven_day":{"used_percentage":40.0,"resets_at":1760400000000},"model":"Opus 4",)",
         "Opus 4 · 5h 12% · week 40%"},
        {"the 5-hour window alone", status(R"({"used_percentage":12})", ""),
         R"({"five_hour":{"used_percentage":12.0,"resets_at":null},)", "5h 12%"},
        {"clamped and rounded", status(R"({"used_percentage":120})", R"({"used_percentage":-5})", R"("M")"),
         R"({"five_hour":{"used_percentage":100.0,"resets_at":null},)"
         R"("seven_day":{"used_percentage":0.0,"resets_at":null},"model":"M",)",
         "M · 5h 100% · week 0%"},
        {"halves round away from zero", status(R"({"used_percentage":42.5})", R"({"used_percentage":41.5})"),
         R"({"five_hour":{"used_percentage":42.5,"resets_at":null},"seven_day":{"used_percentage":41.5,"resets_at":null},)",
         "5h 43% · week 42%"},
        {"no rate limits", R"({"model":{"display_name":"Sonnet"}})", R"({"model":"Sonnet",)", "Sonnet"},
        {"a percentage that is no number", status(R"({"used_percentage":"12"})", ""), "{", ""},
        {"a model name that is no text", R"({"model":{"display_name":7}})", "{", ""},
        {"not an object", "[1,2]", "", ""},
        {"not JSON", "{\"rate_limits\":", "", ""},
        {"empty input", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a file left by the case before would be found in the cases that expect
        // none.
        fs::remove_all(dir_ / "data");
        const int64_t before = utc::now_ms();
        const Ran ran = run_mode(c.input);
        EXPECT_EQ(ran.exit_status, 0);
        EXPECT_EQ(ran.output, c.line);
        const auto file = readings_without_at(before, utc::now_ms());
        // `*file` is evaluated just when the expectation fails, and then the file exists, so the
        // empty optional is not dereferenced.
        if (c.file.empty()) EXPECT_FALSE(file) << *file;
        else EXPECT_EQ(file.value_or("(no file)"), c.file);
    }
}

TEST_P(StatuslineTest, ResetTimes) {
    struct Case {
        const char* resets_at;
        const char* recorded;
    };
    // Both columns are raw JSON, so `null` is the JSON value. The magnitude picks the unit: -5
    // counts as seconds and becomes -5000, and -1e17 does too, so its product -1e20 no longer fits
    // and null is recorded. 9.3e18 is already taken as milliseconds but exceeds the largest signed
    // value, about 9.22e18, while 9.2e18 still fits. The time with offset +02:00 and the one in
    // UTC name the same instant.
    const Case cases[] = {
        {"99999999999", "99999999999000"},    // just below 10^11: seconds
        {"100000000000", "100000000000"},     // 10^11 and above: milliseconds
        {"1.7e9", "1700000000000"},           // a float, truncated
        {"1700000000.999", "1700000000000"},  // truncated, not rounded
        {"-5", "-5000"},
        {R"("2026-01-01T02:00:00+02:00")", "1767225600000"},
        {R"("2026-01-01T00:00:00Z")", "1767225600000"},
        {R"("2026-01-01T00:00:00.1239Z")", "1767225600123"},
        {R"("tomorrow")", "null"},
        {"null", "null"},
        {"true", "null"},
        {"{}", "null"},
        // Values whose milliseconds do not fit 64 bits.
        {"-1e17", "null"},
        {"1e300", "null"},
        {"-9223372036854775808", "null"},
        {"18446744073709551615", "null"},
        {"9.3e18", "null"},
        {"9.2e18", "9200000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resets_at);
        // The file is not removed between cases; this lower bound is what tells a new reading from
        // the one the previous case left.
        const int64_t before = utc::now_ms();
        // The percentage is valid in each case, so the result also shows that an unusable reset
        // time costs just itself and not the whole window.
        const Ran ran = run_mode(status(std::string(R"({"used_percentage":1,"resets_at":)") + c.resets_at + "}", ""));
        EXPECT_EQ(ran.exit_status, 0);
        EXPECT_EQ(readings_without_at(before, utc::now_ms()).value_or("(no file)"),
                  std::string(R"({"five_hour":{"used_percentage":1.0,"resets_at":)") + c.recorded + "},");
    }
}

TEST_P(StatuslineTest, InputBeyondOneMebibyteIsCutBeforeItIsRead) {
    // The padding alone fills the limit, so the cut falls inside the "pad" string and leaves it
    // unclosed. The model name stands before the cut, so an empty output shows that the truncated
    // document is rejected as a whole and not partly used.
    const std::string input = R"({"model":{"display_name":"X"},"pad":")" + std::string(kMaxInput, 'a') + "\"}";
    const Ran ran = run_mode(input);
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(readings()));

    // Exactly at the limit it is still read whole.
    std::string fits = R"({"model":{"display_name":"X"},"pad":")";
    // The 2 is the closing quote and brace appended after the padding.
    fits += std::string(kMaxInput - fits.size() - 2, 'a') + "\"}";
    ASSERT_EQ(fits.size(), kMaxInput);
    EXPECT_EQ(run_mode(fits).output, "X");
    EXPECT_TRUE(fs::exists(readings()));
}

TEST_P(StatuslineTest, WithoutAPathNothingIsRecordedOrRun) {
    const std::string input = status(R"({"used_percentage":12})", "", R"("Opus")");
    const Ran alone = run({"--claude-statusline"}, input);
    EXPECT_EQ(alone.exit_status, 0);
    EXPECT_EQ(alone.output, "Opus · 5h 12%");

    // A path without a directory part names no place for the readings.
    const Ran bare = run({"--claude-statusline", "claude-statusline.json", "ignored"}, input);
    // The extra third argument changes nothing.
    EXPECT_EQ(bare.output, "Opus · 5h 12%");
    EXPECT_FALSE(fs::exists(fs::current_path() / "claude-rate-limits.json"));
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_P(StatuslineTest, ThePreviousCommandGetsTheSameInputAndItsOutputIsPrintedAsItIs) {
    // The `\n` is a JSON escape, so the shell gets a real line break inside the single quotes, and
    // printf writes it out.
    save_previous(R"({"type":"command","command":"cat; printf 'tail\n'","padding":0})");
    const std::string input = status(R"({"used_percentage":12})", "", R"("Opus")");
    const Ran ran = run_mode(input);
    EXPECT_EQ(ran.exit_status, 0);
    // Our own line "Opus · 5h 12%" is absent: the command's output replaces it. The input has no
    // final newline, so "tail" follows it directly.
    EXPECT_EQ(ran.output, input + "tail\n");
    EXPECT_TRUE(fs::exists(readings()));

    // Input that is no JSON still reaches it; nothing is recorded.
    fs::remove(readings());
    EXPECT_EQ(run_mode("plain text").output, "plain texttail\n");
    EXPECT_FALSE(fs::exists(readings()));

    // A command that fails prints what it printed: nothing.
    save_previous(R"({"type":"command","command":"exit 3"})");
    const Ran failed = run_mode(input);
    // The command's status 3 is not passed on, and its failure doesn't bring back our own line
    // either.
    EXPECT_EQ(failed.exit_status, 0);
    EXPECT_EQ(failed.output, "");
}

TEST_P(StatuslineTest, ASavedStatusLineWithoutACommandTextGivesOurOwnLine) {
    const std::string input = status(R"({"used_percentage":12})", "");
    // In turn: a string in place of an object, an object without "command", a "command" that is no
    // string, and null.
    for (const char* previous :
         {R"("echo hi")", R"({"type":"static","text":"x"})", R"({"command":["echo"]})", "null"}) {
        SCOPED_TRACE(previous);
        save_previous(previous);
        EXPECT_EQ(run_mode(input).output, "5h 12%");
    }
    test::write_file(saved(), "not json");
    EXPECT_EQ(run_mode(input).output, "5h 12%");
}

TEST_P(StatuslineTest, ACommandPastTheLimitIsKilledWithItsBackgroundJobsAndPrintsNothing) {
    const fs::path pid_file = dir_ / "pid", job_file = dir_ / "job";
    // `exec` keeps the shell's process id, so `$$` names the very process that sleeps on; `$!`
    // names the background job.
    save_previous(R"({"type":"command","command":"sleep 30 & echo $! > )" + job_file.string() +
                  R"(; echo early; echo $$ > )" + pid_file.string() + R"(; exec sleep 30"})");
    const Ran ran = run_mode("{}", {"AMBREL_STATUSLINE_LIMIT_MS=300"});
    EXPECT_EQ(ran.exit_status, 0);
    // "early" was written before the limit but is dropped, because the command still held its
    // output open when it was killed. The test with the closed output below is the counterpart.
    EXPECT_EQ(ran.output, "");
    for (const fs::path& file : {pid_file, job_file}) {
        const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(file)));
        EXPECT_TRUE(test::process_ended(pid)) << file;
    }
}

// A status-line script that refreshes a cache in the background: the job
// must outlive the command (and the mode), which ended in time.
TEST_P(StatuslineTest, ABackgroundJobOfACommandThatEndsInTimeRunsOn) {
    const fs::path go = dir_ / "go", cache = dir_ / "cache";
    // The job waits for the test's word (at most about 20 s), so that it
    // certainly runs on after the mode has printed its line.
    const std::string job = "(i=0; while [ ! -e " + go.string() +
                            R"( ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done; )" + "[ -e " + go.string() +
                            " ] && touch " + cache.string() + ") &";
    // The job inherits the command's standard output and keeps it open, so the mode must go by the
    // end of the command; waiting for the end of the output would last until the job is done.
    save_previous(nlohmann::json{{"type", "command"}, {"command", job + " printf 'cached line'"}}.dump());
    const Ran ran = run_mode("{}");
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "cached line");
    // Written after the mode has returned. The job touches the cache only if it sees this file, so
    // the cache can't appear unless the job survived.
    test::write_file(go, "");
    bool refreshed = false;
    // 4000 waits of 5 ms make about 20 s, as long as the job itself is prepared to wait.
    for (int i = 0; i < 4000 && !refreshed; ++i) {
        refreshed = fs::exists(cache);
        if (!refreshed) ::usleep(5000);
    }
    EXPECT_TRUE(refreshed) << "the background job was killed with the command";
}

// A user's status-line script that wraps the hook, itself saved as the
// previous command: the inner call prints our own line instead of running
// the script again. The script counts its own depth, so that a failure
// ends after a few levels instead of nesting for ever.
TEST_P(StatuslineTest, ANestedCallSkipsThePreviousCommand) {
    // The script doesn't read its standard input, so the inner call inherits the status JSON
    // untouched and can print a line from it.
    const std::string wrapper = R"(d=${WRAP_DEPTH:-0}; if [ $d -lt 3 ]; then WRAP_DEPTH=$((d+1)) )" +
                                program_path().string() + " --claude-statusline " + saved().string() +
                                R"(; fi; printf ' wrapped')";
    save_previous(nlohmann::json{{"type", "command"}, {"command", wrapper}}.dump());
    const Ran ran = run_mode(status(R"({"used_percentage":12})", "", R"("Opus")"));
    EXPECT_EQ(ran.exit_status, 0);
    // One " wrapped" means one run of the script. Were it run again at each level, depths 0 to 3
    // would each add one, and our own line would not appear at all.
    EXPECT_EQ(ran.output, "Opus · 5h 12% wrapped");
    EXPECT_TRUE(fs::exists(readings()));

    // Marked in its own environment, the outer call skips it too.
    EXPECT_EQ(run_mode(status(R"({"used_percentage":12})", ""), {std::string(kNestedVariable) + "=1"}).output,
              "5h 12%");
}

TEST_P(StatuslineTest, ACommandThatClosedItsOutputButRunsOnPrintsWhatItGave) {
    const fs::path pid_file = dir_ / "pid";
    // `exec >&-` closes the shell's standard output, so the reader sees its end while the process
    // lives on as `sleep`.
    save_previous(R"({"type":"command","command":"echo early; exec >&-; echo $$ > )" + pid_file.string() +
                  R"(; exec sleep 30"})");
    const Ran ran = run_mode("{}", {"AMBREL_STATUSLINE_LIMIT_MS=300"});
    EXPECT_EQ(ran.exit_status, 0);
    // The output was complete before the limit, so it counts although the process is killed at the
    // limit.
    EXPECT_EQ(ran.output, "early\n");
    const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
    EXPECT_TRUE(test::process_ended(pid));
}

TEST_P(StatuslineTest, ACommandThatNeverReadsItsInputDoesNotHoldTheMode) {
    save_previous(R"({"type":"command","command":"echo done"})");
    // One mebibyte is more than a Linux pipe holds by default, so a plain blocking write could
    // stall, or end the mode with SIGPIPE once the command has gone.
    const Ran ran = run_mode(std::string(kMaxInput, ' '), {"AMBREL_STATUSLINE_LIMIT_MS=2000"});
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "done\n");
}

// Index 6 is the hyphen in "ambrel-statusline" and the terminating zero in "ambrel", so it stays
// in bounds for both. The names are mapped because gtest doesn't allow a hyphen in them.
INSTANTIATE_TEST_SUITE_P(Programs, StatuslineTest, ::testing::Values("ambrel-statusline", "ambrel"),
                         [](const auto& info) { return std::string(info.param[6] == '-' ? "Statusline" : "Ambrel"); });

// The pieces in process.
TEST(StatuslineParts, OptionsFromTheEnvironment) {
    struct Case {
        const char* value;
        int64_t ms;
    };
    // Accepted are whole numbers from 1 to 60000; 0, 60001, trailing text, an empty value and a
    // negative number fall back to the default and are not clamped to the nearest bound.
    for (const Case c : {Case{"250", 250}, Case{"60000", 60000}, Case{"0", 5000}, Case{"60001", 5000},
                         Case{"12x", 5000}, Case{"", 5000}, Case{"-3", 5000}}) {
        ::setenv("AMBREL_STATUSLINE_LIMIT_MS", c.value, 1);
        EXPECT_EQ(options_from_environment().command_limit.count(), c.ms) << c.value;
    }
    ::unsetenv("AMBREL_STATUSLINE_LIMIT_MS");
    EXPECT_EQ(options_from_environment().command_limit, kCommandLimit);

    ::unsetenv(std::string(kNestedVariable).c_str());
    EXPECT_FALSE(options_from_environment().nested);
    ::setenv(std::string(kNestedVariable).c_str(), "", 1);
    // Being set is what counts: an empty value marks the call as nested too.
    EXPECT_TRUE(options_from_environment().nested);
    ::unsetenv(std::string(kNestedVariable).c_str());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::statusline
