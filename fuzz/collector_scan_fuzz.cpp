// libFuzzer target for the scan pass over one line-based log of any content:
// the log cut at any byte, scanned, completed and scanned again must leave
// the store as one scan of the whole log does (usage records, hourly usage,
// session facts, AI-line hashes; pull-request links: see `resumes_to`), and
// no pass may fail. The first byte picks the tool, the next two the cut; the
// rest is the log. Homes and stores live on /dev/shm (when present), so that
// SQLite's syncs cost nothing.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/collector.hpp"
#include "collector/store.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogs[] = {
    ".claude/projects/-mnt-p/0b6c1f7e-0000-4a3b-9c2d-000000000001.jsonl",
    ".codex/sessions/2025/06/01/rollout-2025-06-01T10-00-00-0197a0b1.jsonl",
    ".gemini/tmp/ab12/chats/session-2025-06-01T10-00-5f1c2d3e.jsonl",
    ".qwen/projects/-mnt-p/chats/9d8e7f60.jsonl",
    ".copilot/session-state/c0ffee00/events.jsonl",
};

// One folder per fuzzing process, removed when the process exits.
struct ScratchRoot {
    fs::path path;
    ScratchRoot() {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        path = base / ("ambrel-scan-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(path, ec);
        fs::create_directories(path);
    }
    ~ScratchRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& scratch_root() {
    static const ScratchRoot root;
    return root.path;
}

void write(const fs::path& path, std::string_view bytes, bool append) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(out.good(), "log written");
}

using Rows = std::vector<std::vector<std::string>>;

Rows rows(sqlite::Db& db, const char* sql) {
    Rows out;
    auto st = db.prepare(sql);
    check(st.ok(), "query prepared");
    for (;;) {
        auto more = st->step();
        check(more.ok(), "query stepped");
        if (!more.value()) break;
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st->handle()); ++c)
            row.push_back(st->is_null(c) ? "<null>" : std::string(st->text(c)));
        out.push_back(std::move(row));
    }
    return out;
}

struct Stored {
    Rows recs, usage, sessions, prs, ai_lines;
};

// A log read in several passes ends with exactly the rows of the whole log
// read in one (a link read before its session has a row is held by the parser
// until a line of the session arrives;
// fuzz/crashes/collector_scan-pr-link-before-session-row is such a log).
bool resumes_to(const Stored& resumed, const Stored& whole) {
    return resumed.recs == whole.recs && resumed.usage == whole.usage && resumed.sessions == whole.sessions &&
           resumed.ai_lines == whole.ai_lines && resumed.prs == whole.prs;
}

Stored stored(sqlite::Db& db) {
    return {
        rows(db,
             "SELECT tool, key, session_id, ts, hour, model, tier, route, input, output, cache_read, cw5, cw1h, "
             "reasoning, ordinal, fp, skip FROM recs ORDER BY 1, 2, 3"),
        rows(db,
             "SELECT tool, session_id, hour, model, tier, route, requests, input, output, cache_read, cw5, cw1h, "
             "reasoning FROM usage_hourly WHERE requests > 0 ORDER BY 1, 2, 3, 4, 5, 6"),
        rows(db,
             "SELECT tool, session_id, started_at, last_activity_at, tool_version, cwd, branch, entrypoint, "
             "is_subagent, parent_session_id FROM sessions ORDER BY 1, 2"),
        rows(db, "SELECT tool, session_id, url, host, number, evidence FROM pr_links ORDER BY 1, 2, 3"),
        rows(db, "SELECT tool, session_id, h FROM ai_lines ORDER BY 1, 2, 3"),
    };
}

void print(const char* title, const Stored& s) {
    std::fprintf(stderr, "%s\n", title);
    const std::pair<const char*, const Rows*> tables[] = {
        {"recs", &s.recs}, {"usage", &s.usage}, {"sessions", &s.sessions}, {"prs", &s.prs}, {"ai_lines", &s.ai_lines}};
    for (const auto& [name, table] : tables) {
        for (const auto& row : *table) {
            std::string line;
            for (const auto& cell : row) line += cell + " | ";
            std::fprintf(stderr, "  %s: %s\n", name, line.c_str());
        }
    }
}

class Home {
public:
    Home(const fs::path& dir, const char* log) : dir_(dir), log_(dir / "home" / log) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        write(log_, "", false);
        CollectorOptions options;
        options.data_dir = dir_ / "data";
        options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, dir_ / "home");
        options.lookback_days = 3650;
        auto opened = Collector::open(std::move(options));
        check(opened.ok(), "store opened");
        collector_.emplace(std::move(opened).value());
        auto reader = store::open_read_only(dir_ / "data", std::chrono::seconds(2));
        check(reader.ok(), "store opened for reading");
        reader_.emplace(std::move(reader).value());
    }
    ~Home() {
        reader_.reset();
        collector_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Stored append_and_scan(std::string_view bytes) {
        write(log_, bytes, true);
        auto report = collector_->scan();
        check(report.ok(), "the pass succeeds");
        check(report->files_failed == 0 && !report->more, "the log is read to its end");
        return stored(*reader_);
    }

private:
    fs::path dir_;
    fs::path log_;
    std::optional<Collector> collector_;
    std::optional<sqlite::Db> reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const char* log = kLogs[data[0] % std::size(kLogs)];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t cut = (size_t{data[1]} << 8 | data[2]) % (bytes.size() + 1);

    Stored whole;
    {
        Home home(scratch_root() / "whole", log);
        whole = home.append_and_scan(bytes);
    }
    Home home(scratch_root() / "cut", log);
    const Stored first = home.append_and_scan(bytes.substr(0, cut));
    const Stored resumed = home.append_and_scan(bytes.substr(cut));
    if (!resumes_to(resumed, whole)) {
        print("whole log:", whole);
        print("after the cut:", first);
        print("resumed:", resumed);
    }
    check(resumes_to(resumed, whole), "a cut log resumes to the whole log's store");
    return 0;
}
