// A log the collector cannot open (mode 000, or root's after `sudo claude`):
// it is skipped and counted, never taken for work left, not opened again
// while it stays as it was, tried again when it changes (a chmod counts) or
// after a while, and it holds back no other file. The collector runs as a
// user the file's mode refuses (support/other_user.hpp), so the open fails
// for real, also when the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "collector/collector.hpp"
#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/other_user.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::assistant_line;

// Collects what did not hold, for the parent process to report.
struct Checks {
    std::vector<std::string>& complaints;

    template <class A, class B>
    void equal(const A& got, const B& want, const std::string& what) {
        if (!(got == want)) complaints.push_back(what + ": got " + text(got) + ", want " + text(want));
    }
    void that(bool holds, const std::string& what) {
        if (!holds) complaints.push_back(what);
    }

private:
    template <class T>
    static std::string text(const T& v) {
        if constexpr (std::is_arithmetic_v<T>) return std::to_string(v);
        else if constexpr (std::is_convertible_v<T, std::string>) return std::string(v);
        else return "(value)";
    }
};

// The sum of the input tokens stored, or -1 when it cannot be read.
int64_t stored_input(const fs::path& data) {
    auto db = store::open_read_only(data, std::chrono::seconds(5));
    if (!db.ok()) return -1;
    auto st = db->prepare("SELECT COALESCE(SUM(input), 0) FROM usage_hourly");
    if (!st.ok()) return -1;
    auto row = st->step();
    return row.ok() && *row ? st->int64(0) : -1;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}

TEST(UnreadableFiles, AreSkippedCountedAndTriedAgainWhenTheyChange) {
    const std::string complaints = test::in_unprivileged_child([](const fs::path& dir, std::vector<std::string>& c) {
        Checks check{c};
        const fs::path claude = dir / "home/.claude", data = dir / "data";
        const fs::path good = claude / "projects/-work/good.jsonl", other = claude / "projects/-work/other.jsonl";
        const fs::path bad = claude / "projects/-work/bad.jsonl";
        test::write_file(good, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
        test::write_file(other, assistant_line("2025-06-01T10:00:00Z", "b", "r", 2, 2));
        test::write_file(bad, assistant_line("2025-06-01T10:00:00Z", "c", "r", 4, 4));
        // The newest, so it comes first: the others are read all the same.
        test::set_mtime(good, 1'900'000'000);
        test::set_mtime(other, 1'900'000'000);
        fs::permissions(bad, fs::perms::none);
        {
            const int fd = ::open(bad.c_str(), O_RDONLY | O_CLOEXEC);
            check.that(fd < 0 && errno == EACCES, "the file of mode 000 opens");
            if (fd >= 0) ::close(fd);
        }

        auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        CollectorOptions o;
        o.data_dir = data;
        o.homes = ToolHomes{};
        o.homes->claude = {claude};
        o.lookback_days = 3650;
        o.clock = [now] { return *now; };
        auto opened = Collector::open(std::move(o));
        if (!opened.ok()) {
            c.push_back("open: " + opened.error().message);
            return;
        }
        Collector& collector = *opened;

        struct Pass {
            const char* what;
            std::function<void()> before;
            uint32_t failed;  // opens that failed in the pass
            uint32_t errors;  // the tool's unreadable files now
            int64_t input;    // stored
            std::vector<std::string> unreadable;
        };
        const std::vector<Pass> passes = {
            {"first pass: skipped and counted, the others read", [] {}, 1, 1, 3, {bad.string()}},
            {"unchanged: not opened again, still counted", [] {}, 0, 1, 3, {bad.string()}},
            {"a while later: tried again", [now] { *now += kUnreadableRetry; }, 1, 1, 3, {bad.string()}},
            {"made readable (only its change time moves): read",
             [bad] { fs::permissions(bad, fs::perms::owner_read | fs::perms::owner_write); },
             0,
             0,
             7,
             {}},
            {"unreadable again but unchanged: nothing to read",
             [bad] { fs::permissions(bad, fs::perms::none); },
             0,
             0,
             7,
             {}},
            {"grown while unreadable: skipped and counted",
             [bad] {
                 fs::permissions(bad, fs::perms::owner_write);
                 test::append_file(bad, assistant_line("2025-06-01T11:00:00Z", "d", "r", 8, 8));
                 fs::permissions(bad, fs::perms::none);
             },
             1,
             1,
             7,
             {bad.string()}},
            {"removed: forgotten", [bad] { fs::remove(bad); }, 0, 0, 7, {}},
        };
        for (const Pass& p : passes) {
            p.before();
            auto report = collector.scan();
            if (!report.ok()) {
                c.push_back(std::string(p.what) + ": scan: " + report.error().message);
                return;
            }
            auto status = collector.status();
            if (!status.ok()) {
                c.push_back(std::string(p.what) + ": status: " + status.error().message);
                return;
            }
            const ToolStatus& tool = status->tools[0];
            const std::string at = std::string(p.what) + ": ";
            check.equal(report->files_failed, p.failed, at + "files failed");
            check.equal(report->files_done, report->files_seen, at + "files done against seen");
            check.that(!report->more, at + "more work left");
            check.equal(tool.errors, p.errors, at + "errors");
            check.equal(joined(tool.unreadable), joined(p.unreadable), at + "unreadable");
            check.equal(stored_input(data), p.input, at + "stored input");
            if (p.errors > 0)
                check.that(tool.last_error && tool.last_error->starts_with("bad.jsonl: ") &&
                               tool.last_error->find("Permission denied") != std::string::npos,
                           at + "last error " + tool.last_error.value_or("(none)"));
        }
    });
    EXPECT_EQ(complaints, "");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
