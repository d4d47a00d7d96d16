/*
 * Checks how a caught or escaped exception becomes one line in ambrel.log and a report on standard
 * error. Some tests build a PanicInfo by hand and give append_crash_line a directory and a fixed
 * time, so that the whole line can be compared. Others go through write_crash_log, report_panic or
 * the terminate handler, which take no directory: install_crash_log has to come first, and all
 * threads then share the directory it set. The expected lines spell out the version and must
 * change along with it.
 */
#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "infra/crash_log.hpp"
#include "platform/thread.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::repeat;
using test::TempDir;

constexpr int64_t kNoon = 1'700'049'600'000;  // 2023-11-15T12:00:00Z

TEST(PanicText, Table) {
    struct Case {
        const char* name;
        std::exception_ptr payload;
        std::string text;
    };
    // 150 characters of two bytes, 150 of three and 200 of four: 500 characters in 1550 bytes. The
    // 300 that are kept take 750 bytes, so a limit counted in bytes would give another text.
    const std::string long_text =
        repeat("\xC3\xA9", 150) + repeat("\xE6\x97\xA5", 150) + repeat("\xF0\x9F\x98\x80", 200);
    // The text ends at the first backtick and then loses its trailing white space, which includes
    // U+3000 (the bytes E3 80 80). A null pointer needs a test of its own before the payload is
    // looked at, because rethrowing it is undefined.
    const Case cases[] = {
        {"std::exception", std::make_exception_ptr(std::runtime_error("database is gone")), "database is gone"},
        {"panic", std::make_exception_ptr(Panic("collector lost", std::source_location::current())), "collector lost"},
        {"const char*", std::make_exception_ptr("static text"), "static text"},
        {"std::string", std::make_exception_ptr(std::string("owned text")), "owned text"},
        {"an int", std::make_exception_ptr(42), "unknown panic"},
        {"a struct", std::make_exception_ptr(std::vector<int>{1}), "unknown panic"},
        {"no payload", std::exception_ptr(), "unknown panic"},
        {"cut at the backtick, blanks before it go",
         std::make_exception_ptr(std::string("called `Option::unwrap()` on a `None` value")), "called"},
        {"tab and blank before the backtick", std::make_exception_ptr(std::string("bad \t `x`")), "bad"},
        {"backtick first", std::make_exception_ptr(std::string("`x` failed")), ""},
        {"blanks at the start stay, at the end go", std::make_exception_ptr(std::string("  indented\xE3\x80\x80 \n")),
         "  indented"},
        {"invalid UTF-8", std::make_exception_ptr(std::string("bad \xFF byte")), "bad \xEF\xBF\xBD byte"},
        {"500 multi-byte characters keep 300", std::make_exception_ptr(long_text),
         repeat("\xC3\xA9", 150) + repeat("\xE6\x97\xA5", 150)},
        {"300 characters and then blanks", std::make_exception_ptr(repeat("x", 300) + "   "), repeat("x", 300)},
        // White space goes from the end of the whole text first: a blank that
        // is the 300th character stays when text follows it.
        {"a blank as the 300th character", std::make_exception_ptr(repeat("x", 299) + " y"), repeat("x", 299) + " "},
    };
    for (const Case& c : cases) {
        const std::string text = panic_text(c.payload);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_LE(test::utf8_characters(text), 300u) << c.name;
    }
}

class CrashLog : public ::testing::Test {
protected:
    fs::path log_path() const { return dir_ / "ambrel.log"; }
    // A missing log reads as an empty string, so a test in which nothing was written fails on its
    // comparison and not on opening the file.
    std::string log() const { return fs::exists(log_path()) ? test::read_file(log_path()) : ""; }
    TempDir dir_;
};

TEST_F(CrashLog, LineFormat) {
    const auto here = std::source_location::current();
    PanicInfo info{std::make_exception_ptr(std::runtime_error("no `space` left")), here, "collector"};
    // 999 ms past noon still prints as 12:00:00Z: the time is cut to whole seconds, not rounded.
    append_crash_line(dir_.path(), info, kNoon + 999);
    append_crash_line(dir_.path(), PanicInfo{std::make_exception_ptr(7), std::nullopt, "main"}, kNoon);
    EXPECT_EQ(log(), "2023-11-15T12:00:00Z v0.4.3 panic on thread 'collector' at tests/infra/crash_log_test.cpp:" +
                         std::to_string(here.line()) + ":" + std::to_string(here.column()) + ": no\n" +
                         "2023-11-15T12:00:00Z v0.4.3 panic on thread 'main' at unknown: unknown panic\n");
}

TEST_F(CrashLog, SizeLimit) {
    const PanicInfo info{std::make_exception_ptr(std::string("next")), std::nullopt, "main"};
    const std::string line = "2023-11-15T12:00:00Z v0.4.3 panic on thread 'main' at unknown: next\n";
    // At the limit the file stays; one byte over it, it is started afresh.
    for (size_t size : {size_t{1000000}, size_t{1000001}}) {
        // The filler has no line break, so the new line starts exactly at offset `size`. What
        // counts is the size before the append: a file of 1000000 bytes may grow past the limit by
        // one line.
        test::write_file(log_path(), std::string(size, 'o'));
        append_crash_line(dir_.path(), info, kNoon);
        const std::string after = log();
        if (size == 1000000) {
            EXPECT_EQ(after.size(), size + line.size());
            EXPECT_EQ(after.substr(size), line);
        } else {
            EXPECT_EQ(after, line);
        }
    }
}

// The log names the user's projects: readable by its owner only, whatever
// the umask.
TEST_F(CrashLog, CreatedPrivateWhateverTheUmask) {
    // A umask of 022 only takes write access from others, so the expected 0600 has to come from
    // how the file is created. The umask belongs to the whole process and is put back before the
    // check.
    const mode_t mask = ::umask(022);
    append_crash_line(dir_.path(), PanicInfo{std::make_exception_ptr(1), std::nullopt, "main"}, kNoon);
    ::umask(mask);
    EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CrashLog, UnwritableDirectoryStillReportsOnStandardError) {
    // A data directory that is a file cannot hold the log, even for root.
    const fs::path not_a_dir = dir_ / "file";
    test::write_file(not_a_dir, "x");
    install_crash_log(not_a_dir);
    testing::internal::CaptureStderr();
    write_crash_log(PanicInfo{std::make_exception_ptr(std::runtime_error("lost `it`")), std::nullopt, "worker"});
    const std::string report = testing::internal::GetCapturedStderr();
    // Standard error gets the whole message, backticks included, where a log line would stop after
    // "lost". The failed append must neither throw nor hold back this report.
    EXPECT_EQ(report, "thread 'worker' panicked at unknown:\nlost `it`\n");
    EXPECT_EQ(test::read_file(not_a_dir), "x");
}

TEST_F(CrashLog, ReportPanicNamesTheThreadAndThePlace) {
    install_crash_log(dir_.path());
    testing::internal::CaptureStderr();
    // Another exception is logged at the boundary that caught it; a Panic at
    // the place that raised it.
    std::source_location boundary;
    // These variables are written on other threads and read only after the joins, so they need no
    // lock.
    std::source_location raised;
    std::string text;
    std::thread([&] {
        platform::set_thread_name("collector");
        try {
            throw std::runtime_error("plain");
        } catch (...) {
            boundary = std::source_location::current();
            text = report_panic(std::current_exception(), boundary);
        }
        // Started from the thread named "collector" but expected as 'unnamed': a name must not
        // pass on to the threads its owner starts. Joining in here also fixes the order of the log
        // lines.
        std::thread([&] {
            try {
                // Has to stay on the line directly above the call of panic(), because the check
                // below expects raised.line() + 1.
                raised = std::source_location::current();
                panic("raised");
            } catch (...) { report_panic(std::current_exception()); }
        }).join();
    }).join();
    try {
        throw std::string("on main");
    } catch (...) { report_panic(std::current_exception()); }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "plain");

    const std::string file = "tests/infra/crash_log_test.cpp:";
    std::vector<std::string> lines;
    // Drops the 20 characters of the time and the blank after it, since these lines carry the real
    // clock.
    text::for_each_line(log(), [&](std::string_view l) { lines.emplace_back(l.substr(21)); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "v0.4.3 panic on thread 'collector' at " + file + std::to_string(boundary.line()) + ":" +
                            std::to_string(boundary.column()) + ": plain");
    EXPECT_TRUE(
        lines[1].starts_with("v0.4.3 panic on thread 'unnamed' at " + file + std::to_string(raised.line() + 1) + ":"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("v0.4.3 panic on thread 'main' at " + file)) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(": on main")) << lines[2];
}

TEST_F(CrashLog, ConcurrentPanicsAppendWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            const std::string message = "panic " + std::to_string(t) + " " + std::string(200, 'x');
            for (int i = 0; i < 50; ++i) {
                // A line is 269 bytes with its line break, so 400 of them make 107600 bytes, well
                // below the size at which the log is started afresh and lines would be lost. The
                // message has 208 characters, under the limit of 300, so its closing run of x
                // marks a whole line.
                append_crash_line(dir_.path(), PanicInfo{std::make_exception_ptr(message), std::nullopt, "w"}, kNoon);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    size_t count = 0;
    text::for_each_line(log(), [&](std::string_view l) {
        ++count;
        EXPECT_TRUE(l.starts_with("2023-11-15T12:00:00Z v0.4.3 panic on thread 'w' at unknown: panic ")) << l;
        EXPECT_TRUE(l.ends_with(std::string(200, 'x'))) << l;
    });
    EXPECT_EQ(count, 400u);
}

TEST_F(CrashLog, TerminateLogsTheEscapedExceptionAndRunsThePreviousHandler) {
    const fs::path dir = dir_.path();
    // The body runs in a child process, so the handler installed there does not reach this one,
    // while the log can be read from disk afterwards. An exception leaving the noexcept lambda
    // calls std::terminate. The expected output is what the default handler of libstdc++ prints,
    // which shows that it still ran after the line was logged.
    EXPECT_DEATH(
        {
            install_crash_log(dir);
            []() noexcept { panic("escaped `here`"); }();
        },
        "terminate called after throwing");
    const std::string line = log();
    EXPECT_NE(line.find(" v0.4.3 panic on thread 'main' at tests/infra/crash_log_test.cpp:"), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(": escaped\n")) << line;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
