#include "collector/collector.hpp"

#include <sys/stat.h>

#include "collector/prefetch.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

// Canonical forms (links resolved, absolute); paths that cannot be resolved
// are dropped.
homes::Paths canonical_all(const homes::Paths& in) {
    homes::Paths out;
    for (const auto& p : in) {
        std::error_code ec;
        fs::path c = fs::canonical(p, ec);
        if (!ec) out.push_back(std::move(c));
    }
    return out;
}

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<int64_t> count(sqlite::Db& db, const std::string& sql, std::string_view tool) {
    TRY_ASSIGN(st, db.cached(sql));
    TRY_ASSIGN(row, st->bind(1, tool).step());
    if (!row) return err(ErrorKind::Internal, "a count gave no row: " + sql);
    return st->int64(0);
}

}  // namespace

ToolHomes canonical_homes(ToolHomes homes) {
    homes.claude = canonical_all(homes.claude);
    homes.codex = canonical_all(homes.codex);
    for (auto it = homes.other.begin(); it != homes.other.end();) {
        it->second = canonical_all(it->second);
        it = it->second.empty() ? homes.other.erase(it) : std::next(it);
    }
    return homes;
}

Collector::Collector(CollectorOptions options, ToolHomes homes, sqlite::Db db)
    : options_(std::move(options)), homes_(std::move(homes)), db_(std::move(db)) {}
Collector::~Collector() = default;
Collector::Collector(Collector&&) noexcept = default;
Collector& Collector::operator=(Collector&&) noexcept = default;

Result<Collector> Collector::open(CollectorOptions options) {
    TRY_ASSIGN(db, store::open(options.data_dir, options.busy_timeout));
    Collector collector(std::move(options), ToolHomes{}, std::move(db));
    collector.homes_ = collector.detect_homes();
    return collector;
}

namespace {

// The candidate or detected homes of the options' environment and home.
template <class Find>
ToolHomes from_options(const CollectorOptions& o, Find find) {
    const homes::Env& env = o.env ? o.env : homes::Env(homes::process_env);
    return find(env, o.home ? *o.home : homes::user_home());
}

}  // namespace

ToolHomes Collector::detect_homes() const {
    if (options_.homes) return canonical_homes(*options_.homes);
    return canonical_homes(from_options(
        options_, [](const homes::Env& env, const homes::Path& home) { return ToolHomes::detect(env, home); }));
}

Result<CollectorStatus> Collector::status() {
    return with_context(read_status(), "cannot read the collector's status");
}

Result<CollectorStatus> Collector::read_status() {
    CollectorStatus out;
    out.capture = options_.capture;
    TRY_ASSIGN(last_scan, store::meta_get(db_, "last_scan"));
    for (Tool tool : Tool::all()) {
        ToolStatus s;
        s.tool = tool;
        const auto& homes = homes_.of(tool);
        s.detected = !homes.empty();
        if (s.detected) s.home = homes.front();
        s.last_scan = last_scan;
        auto run = runs_.find(tool);
        if (run != runs_.end()) {
            s.last_error = run->second.last_error;
            s.done = run->second.done;
            s.seen = run->second.seen;
            s.errors = run->second.errors;
            s.skipped_lines = run->second.skipped_lines;
            s.unreadable = run->second.unreadable;
        }
        int64_t pending = 0;
        for (const char* table : {"sessions", "usage_hourly", "commits", "pr_links", "accounts"}) {
            TRY_ASSIGN(
                n,
                count(db_, std::string("SELECT COUNT(*) FROM ") + table + " WHERE tool=?1 AND version > sent_version",
                      tool.key()));
            pending += n;
        }
        TRY_ASSIGN(content, count(db_, "SELECT COUNT(*) FROM content WHERE tool=?1", tool.key()));
        s.pending = static_cast<uint64_t>(pending + content);
        TRY_ASSIGN(sessions, count(db_, "SELECT COUNT(*) FROM sessions WHERE tool=?1", tool.key()));
        s.sessions = sessions;
        out.tools.push_back(std::move(s));
    }
    return out;
}

std::vector<fs::path> Collector::watch_roots() const { return ambrel::watch_roots(homes_); }

std::vector<fs::path> Collector::watch_paths() const {
    if (options_.homes) return ambrel::watch_paths(homes_);
    return ambrel::watch_paths(from_options(
        options_, [](const homes::Env& env, const homes::Path& home) { return ToolHomes::candidates(env, home); }));
}

std::vector<fs::path> watch_paths(const ToolHomes& homes) {
    std::vector<fs::path> paths;
    for (const auto& h : homes.claude) paths.push_back(h / "projects");
    for (const auto& h : homes.codex)
        for (const char* sub : {"sessions", "archived_sessions"}) paths.push_back(h / sub);
    for (const auto& [tool, list] : homes.other) {
        if (!adapter::of(tool)) continue;
        paths.insert(paths.end(), list.begin(), list.end());
    }
    return paths;
}

std::vector<fs::path> watch_roots(const ToolHomes& homes_) {
    std::vector<fs::path> roots;
    for (const auto& h : homes_.claude) roots.push_back(h / "projects");
    for (const auto& h : homes_.codex)
        for (const char* sub : {"sessions", "archived_sessions"})
            if (is_dir(h / sub)) roots.push_back(h / sub);
    // A tool without an adapter is never read, so there is nothing to watch.
    for (const auto& [tool, homes] : homes_.other) {
        if (!adapter::of(tool)) continue;
        roots.insert(roots.end(), homes.begin(), homes.end());
    }
    return roots;
}

fs::path default_data_dir(const homes::Env& env, const homes::Path& home) {
    constexpr const char* kBundle = "com.quorvel.ambrel";
    // XDG_DATA_HOME must be absolute; a relative value is ignored, as the
    // other XDG-aware programs do.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg) / kBundle;
    return home / ".local/share" / kBundle;
}

fs::path default_data_dir() { return default_data_dir(homes::process_env, homes::user_home()); }

Status Collector::reset_sent() {
    {
        TRY_ASSIGN(tx, sqlite::Transaction::begin(db_));
        TRY(
            db_.exec("UPDATE sessions SET sent_version=0; UPDATE usage_hourly SET sent_version=0; "
                     "UPDATE commits SET sent_version=0; UPDATE pr_links SET sent_version=0; "
                     "UPDATE accounts SET sent_version=0; DELETE FROM batches; DELETE FROM files;"));
        TRY(tx.commit());
    }
    files_.reset();
    return store::meta_set(db_, "installed_at", *utc::format_ms(utc::now_ms()));
}

}  // namespace ambrel
