// One scan pass: discovery, the unchanged rule, incremental reads through the
// tool parsers, store writes, the usage rebuild and the git step, all in one
// transaction.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "collector/accounts.hpp"
#include "collector/tools/amp.hpp"
#include "collector/tools/claude.hpp"
#include "collector/tools/cline.hpp"
#include "collector/tools/codex.hpp"
#include "collector/collector.hpp"
#include "collector/tools/copilot.hpp"
#include "collector/tools/gemini.hpp"
#include "collector/git.hpp"
#include "collector/tools/opencode.hpp"
#include "collector/reader.hpp"
#include "collector/store.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(2);
constexpr uint64_t kBudget = 64ull << 20;
constexpr int64_t kWholeCap = 256ll << 20;
constexpr int64_t kDayMs = 86400000;

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// One regular file met by the walk. Its status is read relative to an open
// directory above it (`rel` from `at_fd`), which spares the kernel a lookup of
// the whole path per file.
struct Entry {
    int at_fd;
    const char* rel;
    const char* name;
    const std::string& dir;
    int depth;  // 1 = a direct child of the walk's root

    std::string path() const {
        std::string p;
        p.reserve(dir.size() + 1 + std::strlen(name));
        p += dir;
        p += '/';
        p += name;
        return p;
    }
};

// getdents64 straight into one buffer: no DIR stream and its extra calls.
// A directory's entries are used up before its subdirectories are walked, so
// one buffer serves every level.
struct DirBuffer {
    std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kSize);
    static constexpr size_t kSize = 32768;
};

// One walk over the homes. Directory listings of the last walk are reused
// for directories whose modification time has not changed: creating,
// removing or renaming an entry moves that time. A listing is kept only when
// the directory's time lies a second or more before the walk started, so a
// change within the file system's timestamp granularity cannot hide.
struct Walk {
    DirBuffer buffer;
    DirListings previous;
    DirListings current;
    int64_t trust_before_ns;
};

void list_dir(int fd, DirBuffer& buf, DirListing& out) {
    char* buffer = buf.bytes.get();
    for (;;) {
        const ssize_t n = getdents64(fd, buffer, DirBuffer::kSize);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) out.dirs.emplace_back(name);
            else if (type == DT_REG) out.files.emplace_back(name);
        }
    }
}

// Walks a directory tree without following links (the root itself may be
// one); unreadable directories are skipped. `visit(Entry)` gets every regular
// file; a directory's files come before its subdirectories.
//
// The directory is `rel` below the open `base_fd` (or `base_fd` itself when
// `rel` is empty). A directory whose kept listing still holds is not opened:
// it and its files are looked at through `rel`. Each level was checked to be
// a directory (links not followed) before its entries are used.
template <class Visit>
void walk_dir(int base_fd, const std::string& rel, const std::string& dir, Visit& visit, int depth, Walk& w) {
    struct stat st;
    if (rel.empty()) {
        if (::fstat(base_fd, &st) != 0) return;
    } else if (fstatat(base_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    const int64_t mtime = mtime_ns(st);
    DirListing listing;
    int fd = base_fd;
    std::string prefix = rel;  // of this directory's entries, relative to fd
    int opened = -1;
    auto old = w.previous.find(dir);
    // Relative paths stay far below the system's limit.
    if (old != w.previous.end() && old->second.mtime_ns == mtime && mtime < w.trust_before_ns && rel.size() < 2048) {
        listing = std::move(old->second);
    } else {
        if (!rel.empty()) {
            opened = openat(base_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened < 0) return;
            fd = opened;
            prefix.clear();
        }
        listing.mtime_ns = mtime;
        list_dir(fd, w.buffer, listing);
    }
    auto below = [&](const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; };
    for (const auto& name : listing.files) {
        const std::string r = below(name);
        visit(Entry{fd, r.c_str(), name.c_str(), dir, depth});
    }
    for (const auto& sub : listing.dirs) walk_dir(fd, below(sub), dir + "/" + sub, visit, depth + 1, w);
    if (opened >= 0) ::close(opened);
    if (mtime < w.trust_before_ns) w.current[dir] = std::move(listing);
}

template <class Visit>
void walk(Walk& w, const fs::path& root, Visit&& visit) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk_dir(fd, std::string(), root.native(), visit, 1, w);
    ::close(fd);
}

// File-system identity of a database: its own identity and both
// modification times, so that a write-ahead log rewritten at the same size
// after a checkpoint still reads as a change.
std::string stat_id(const struct stat& st) {
    std::string id = std::to_string(static_cast<uint64_t>(st.st_dev));
    id += ':';
    id += std::to_string(static_cast<uint64_t>(st.st_ino));
    return id;
}

std::string database_id(const struct stat& own, const struct stat* wal) {
    std::string id = stat_id(own);
    id += ':';
    id += std::to_string(mtime_ns(own));
    if (wal) {
        id += ':';
        id += std::to_string(mtime_ns(*wal));
    }
    return id;
}

struct Discovery {
    int64_t file_cutoff_ns;
    std::vector<Candidate>* out;

    void push(const Entry& e, FileKind kind, Tool tool) const { push(e.at_fd, e.path(), e.rel, kind, tool); }

    // `rel` is the file's path relative to `at_fd` (or its whole path with AT_FDCWD).
    void push(int at_fd, std::string path, const char* rel, FileKind kind, Tool tool) const {
        struct stat st;
        if (fstatat(at_fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        Candidate c;
        c.path = std::move(path);
        c.kind = kind;
        c.tool = tool;
        c.size = st.st_size;
        c.mtime_ns = mtime_ns(st);
        if (kind == FileKind::Database) {
            struct stat wal;
            const bool has_wal = ::stat(opencode::wal_path(c.path).c_str(), &wal) == 0;
            if (has_wal) {
                c.size += wal.st_size;
                c.mtime_ns = std::max(c.mtime_ns, mtime_ns(wal));
            }
            c.file_id = database_id(st, has_wal ? &wal : nullptr);
        } else {
            c.file_id = stat_id(st);
        }
        if (c.mtime_ns < file_cutoff_ns) return;
        out->push_back(std::move(c));
    }
};

std::string file_name(const std::string& s) {
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::optional<FileKind> route_file(Tool tool, const fs::path& path) {
    const std::string name = file_name(path);
    if (name.empty() || !text::valid_utf8(name)) return std::nullopt;
    switch (tool) {
        case Tool::Copilot:
            if (name == "events.jsonl") return FileKind::Lines;
            if (copilot::is_session(path)) return FileKind::WholeJson;
            return std::nullopt;
        case Tool::GeminiCli:
            switch (gemini::is_gemini_session(path)) {
                case 0: return FileKind::WholeJson;
                case 1: return FileKind::Lines;
                default: return std::nullopt;
            }
        case Tool::QwenCode:
            return gemini::is_qwen_session(path) ? std::optional(FileKind::Lines) : std::nullopt;
        case Tool::OpenCode:
            if (opencode::is_db(path)) return FileKind::Database;
            if (opencode::is_message_file(path)) return FileKind::WholeJson;
            return std::nullopt;
        case Tool::KiloCode:
            if (opencode::is_db(path)) return FileKind::Database;
            [[fallthrough]];
        case Tool::Cline:
        case Tool::RooCode:
            return name == "ui_messages.json" ? std::optional(FileKind::WholeJson) : std::nullopt;
        case Tool::Amp:
            if (name.size() >= 7 && name.rfind("T-", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
                return FileKind::WholeJson;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::vector<Candidate> Collector::discover() {
    const int64_t days = std::max<uint32_t>(options_.lookback_days, 1);
    std::vector<Candidate> out;
    Walk w;
    w.previous = std::move(listings_);
    w.trust_before_ns = (utc::now_ms() - 1000) * 1000000;
    Discovery d{(utc::now_ms() - days * kDayMs) * 1000000, &out};
    for (const auto& home : homes_.claude) {
        walk(w, home / "projects", [&](const Entry& e) {
            const std::string_view n(e.name);
            if (n.size() <= 6 || n.substr(n.size() - 6) != ".jsonl") return;
            if (e.depth == 2) {
                d.push(e, FileKind::Lines, Tool::ClaudeCode);
            } else if (auto s = claude::session_for(e.path()); s && s->parent) {
                d.push(e, FileKind::Lines, Tool::ClaudeCode);
            }
        });
    }
    for (const auto& home : homes_.codex) {
        for (const char* sub : {"sessions", "archived_sessions"}) {
            walk(w, home / sub, [&](const Entry& e) {
                std::string p = e.path();
                const int r = codex::is_rollout(p);
                if (r == 0) d.push(e.at_fd, std::move(p), e.rel, FileKind::Lines, Tool::Codex);
                else if (r == 1) d.push(e.at_fd, std::move(p), e.rel, FileKind::ZstdLines, Tool::Codex);
            });
        }
    }
    for (const auto& entry : homes_.other) {
        const Tool tool = entry.first;  // a named copy: lambdas below capture it
        for (const auto& home : entry.second) {
            struct stat st;
            if (::stat(home.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (auto kind = route_file(tool, home)) d.push(AT_FDCWD, home.native(), home.c_str(), *kind, tool);
            } else if (S_ISDIR(st.st_mode) && tool != Tool::Cursor && tool != Tool::Windsurf && tool != Tool::Kiro) {
                walk(w, home, [&](const Entry& e) {
                    std::string p = e.path();
                    if (auto kind = route_file(tool, p)) d.push(e.at_fd, std::move(p), e.rel, *kind, tool);
                });
            }
        }
    }
    listings_ = std::move(w.current);
    return out;
}

namespace {

struct Outcome {
    uint64_t bytes = 0;       // bytes read
    uint64_t charged = 0;     // bytes charged to the pass's budget
    uint64_t records = 0;
    bool finished = true;
};

struct PassContext {
    sqlite::Db& db;
    std::string cutoff;
    std::string installed_at;
    bool capture;
    Clock::time_point deadline;
    const store::FileStates& states;
    store::FileStates& saved;  // rows written by this pass, for the cache after commit
    const std::map<Tool, std::optional<std::string>>& account_refs;

    records::Sink sink() const { return records::Sink::make(cutoff, installed_at, capture); }

    std::optional<std::string> account_ref(Tool tool) const {
        auto it = account_refs.find(tool);
        return it == account_refs.end() ? std::nullopt : it->second;
    }

    Status write(const Candidate& c, const records::Sink& sink, const FileState& row) {
        TRY(store::write_sink(db, c.tool.key(), sink, account_ref(c.tool)));
        TRY(store::save_file_state(db, c.path, c.tool.key(), row));
        saved[c.path] = row;
        return {};
    }
};

Result<Outcome> read_database(PassContext& ctx, const Candidate& c) {
    if (c.size > kWholeCap) return err(ErrorKind::Corrupt, "file over size cap");
    records::Sink sink = ctx.sink();
    TRY(opencode::parse_db(c.path, sink));
    TRY(ctx.write(c, sink, FileState{c.file_id, c.size, c.size, "", ""}));
    // A database is read whole and is not charged to the byte budget: a
    // database that changes on every pass must not starve the line logs.
    return Outcome{static_cast<uint64_t>(c.size), 0, sink.recs.size(), true};
}

Result<Outcome> read_whole_json(PassContext& ctx, const Candidate& c) {
    if (c.size > kWholeCap) return err(ErrorKind::Corrupt, "file over size cap");
    TRY_ASSIGN(opened, reader::open_regular(c.path));
    const FileState* stored = nullptr;
    if (auto it = ctx.states.find(c.path); it != ctx.states.end()) stored = &it->second;
    if (reader::plan(opened.file, opened.meta, stored, true) == reader::ReadPlan::Unchanged) return Outcome{};
    TRY_ASSIGN(bytes, read_prefix(opened.file, static_cast<size_t>(opened.meta.size)));
    records::Sink sink = ctx.sink();
    switch (c.tool) {
        case Tool::Copilot: copilot::parse_file(c.path, bytes, sink); break;
        case Tool::GeminiCli: gemini::parse_gemini_json(c.path, bytes, sink); break;
        case Tool::OpenCode: opencode::parse_message_file(bytes, sink); break;
        case Tool::Amp: amp::parse_file(c.path, bytes, sink); break;
        default: cline::parse_file(c.tool, c.path, bytes, sink); break;
    }
    TRY(ctx.write(c, sink, FileState{c.file_id, c.size, c.size, "", ""}));
    return Outcome{static_cast<uint64_t>(c.size), 0, sink.recs.size(), true};
}

// Runs the tool's line parser over the file with its decoded state; gives the
// progress and the encoded state to store.
template <class State, class Parse>
Result<std::pair<reader::ReadProgress, std::string>> read_with(Fd& file, int64_t offset, bool compressed,
                                                               uint64_t budget, Clock::time_point deadline,
                                                               const std::string& stored_state, Parse&& parse) {
    State state = State::from_json(stored_state);
    TRY_ASSIGN(progress, reader::read_lines(file, offset, compressed, budget, deadline,
                                            [&](std::string_view line) { parse(line, state); }));
    return std::make_pair(progress, state.to_json());
}

Result<Outcome> read_lines_file(PassContext& ctx, const Candidate& c, uint64_t budget) {
    const bool compressed = c.kind == FileKind::ZstdLines;
    TRY_ASSIGN(opened, reader::open_regular(c.path));
    const FileState* stored = nullptr;
    if (auto it = ctx.states.find(c.path); it != ctx.states.end()) stored = &it->second;
    const reader::ReadPlan plan = reader::plan(opened.file, opened.meta, stored, compressed);
    if (plan == reader::ReadPlan::Unchanged) return Outcome{};
    const int64_t offset = plan == reader::ReadPlan::Resume ? stored->offset : 0;
    static const std::string kNoState;
    const std::string& state_text = plan == reader::ReadPlan::Resume ? stored->parser : kNoState;

    std::optional<claude::SessionRef> claude_ref;
    if (c.tool == Tool::ClaudeCode) {
        claude_ref = claude::session_for(c.path);
        if (!claude_ref) return Outcome{};
    }
    records::Sink sink = ctx.sink();
    Result<std::pair<reader::ReadProgress, std::string>> read = err(ErrorKind::Internal, "no parser");
    const fs::path path(c.path);
    switch (c.tool) {
        case Tool::ClaudeCode:
            read = read_with<claude::State>(opened.file, offset, compressed, budget, ctx.deadline, state_text,
                                            [&](std::string_view line, claude::State& st) {
                                                claude::parse_line(line, claude_ref->id, st, sink);
                                            });
            break;
        case Tool::Codex:
            read = read_with<codex::State>(opened.file, offset, compressed, budget, ctx.deadline, state_text,
                                           [&](std::string_view line, codex::State& st) { codex::parse_line(line, st, sink); });
            break;
        case Tool::GeminiCli:
            read = read_with<gemini::State>(opened.file, offset, compressed, budget, ctx.deadline, state_text,
                                            [&](std::string_view line, gemini::State& st) {
                                                gemini::parse_gemini_line(line, path, st, sink);
                                            });
            break;
        case Tool::QwenCode:
            read = read_with<gemini::State>(opened.file, offset, compressed, budget, ctx.deadline, state_text,
                                            [&](std::string_view line, gemini::State&) {
                                                gemini::parse_qwen_line(line, path, sink);
                                            });
            break;
        case Tool::Copilot:
            read = read_with<gemini::State>(opened.file, offset, compressed, budget, ctx.deadline, state_text,
                                            [&](std::string_view line, gemini::State&) {
                                                copilot::parse_cli_line(line, path, sink);
                                            });
            break;
        default:
            return err(ErrorKind::Internal, "no line parser for " + std::string(c.tool.key()));
    }
    if (!read.ok()) return std::move(read).error();
    auto& [progress, state_json] = read.value();
    if (c.tool == Tool::ClaudeCode) {
        if (auto it = sink.sessions.find(claude_ref->id); it != sink.sessions.end()) {
            it->second.parent_session_id = claude_ref->parent;
            it->second.is_subagent = claude_ref->parent.has_value();
        }
    }
    FileState row;
    row.file_id = reader::file_id(opened.meta);
    // The size seen at open, not now: lines appended during the read would
    // otherwise make the stored size match a file with unread lines.
    if (progress.finished) row.size = opened.meta.size;
    row.offset = progress.offset;
    if (progress.offset != 0 && !compressed) {
        TRY_ASSIGN(tail, reader::tail_hash(opened.file, progress.offset));
        row.tail_hash = std::move(tail);
    }
    row.parser = std::move(state_json);
    TRY(ctx.write(c, sink, row));
    return Outcome{progress.bytes, progress.bytes, sink.recs.size(), progress.finished};
}

}  // namespace

Result<ScanReport> Collector::scan() {
    const auto start = Clock::now();
    const auto deadline = start + kDeadline;
    const int64_t days = std::max<uint32_t>(options_.lookback_days, 1);
    const int64_t now = utc::now_ms();
    const std::string cutoff = utc::format_ms(std::max(now - days * kDayMs, utc::kMinMs)).value();

    std::vector<Candidate> candidates = discover();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });

    if (!files_) {
        TRY_ASSIGN(loaded, store::file_states(db_));
        files_ = std::move(loaded);
    }
    const store::FileStates& states = *files_;
    std::string installed_at;
    TRY_ASSIGN(stored_installed_at, store::meta_get(db_, "installed_at"));
    if (stored_installed_at) {
        installed_at = *stored_installed_at;
    } else {
        installed_at = *utc::format_ms(now);
        TRY(store::meta_set(db_, "installed_at", installed_at));
    }

    // Tool accounts, read before the transaction: the first home with one wins.
    std::vector<std::pair<Tool, accounts::Account>> found;
    for (const auto& home : homes_.claude) {
        if (auto a = accounts::claude(home, home == home.root_path() ? fs::path() : home.parent_path())) {
            found.emplace_back(Tool::ClaudeCode, std::move(*a));
            break;
        }
    }
    for (const auto& home : homes_.codex) {
        if (auto a = accounts::codex(home)) {
            found.emplace_back(Tool::Codex, std::move(*a));
            break;
        }
    }
    for (const auto& home : homes_.cursor) {
        if (auto a = accounts::cursor(home)) {
            found.emplace_back(Tool::Cursor, std::move(*a));
            break;
        }
    }
    if (!git_) git_ = git::find_git();

    TRY_ASSIGN(tx, sqlite::Transaction::begin(db_));
    std::map<Tool, std::optional<std::string>> account_refs;
    for (const auto& [tool, account] : found) {
        TRY_ASSIGN(ref, store::upsert_account(db_, tool.key(), account));
        account_refs[tool] = std::move(ref);
    }

    store::FileStates saved;
    PassContext ctx{db_, cutoff, installed_at, options_.capture, deadline, states, saved, account_refs};
    ScanReport report;
    std::map<Tool, ToolRun> runs;
    std::vector<Tool> touched;
    uint64_t budget = kBudget;
    bool stop = false;
    for (const Candidate& c : candidates) {
        ToolRun& run = runs[c.tool];
        ++run.seen;
        if (auto it = states.find(c.path); it != states.end() && it->second.size == c.size &&
                                                     it->second.offset != 0 && it->second.file_id == c.file_id) {
            ++run.done;
            continue;
        }
        if (stop || budget == 0 || Clock::now() >= deadline) {
            stop = true;
            continue;
        }
        Result<Outcome> outcome = err(ErrorKind::Internal, "");
        switch (c.kind) {
            case FileKind::Database: outcome = read_database(ctx, c); break;
            case FileKind::WholeJson: outcome = read_whole_json(ctx, c); break;
            default: outcome = read_lines_file(ctx, c, budget); break;
        }
        if (!outcome.ok()) {
            ++run.errors;
            run.last_error = file_name(c.path) + ": " + outcome.error().message;
            ++report.files_failed;
            stop = false;
            continue;
        }
        const Outcome& o = outcome.value();
        report.bytes += o.bytes;
        report.records += o.records;
        if (o.bytes > 0) {
            ++report.files_new;
            if (std::find(touched.begin(), touched.end(), c.tool) == touched.end()) touched.push_back(c.tool);
        }
        budget = o.charged >= budget ? 0 : budget - o.charged;
        if (o.finished) {
            ++run.done;
            stop = false;
        } else {
            stop = true;
        }
    }

    for (Tool tool : touched) {
        if (tool == Tool::Codex) TRY(store::codex_fork_step(db_));
        TRY_ASSIGN(rewritten, store::rebuild_usage(db_, tool.key()));
        report.rows_rewritten += rewritten;
    }

    report.more = stop;
    if (!stop) {
        TRY_ASSIGN(finished, git::git_pass(db_, *git_, Clock::now() + kDeadline));
        report.more = !finished;
    }
    TRY(store::meta_set(db_, "last_scan", *utc::format_seconds(utc::now_ms())));
    TRY(tx.commit());
    for (auto& [path, row] : saved) (*files_)[path] = std::move(row);

    runs_.clear();
    for (Tool tool : Tool::all()) {
        auto it = runs.find(tool);
        runs_[tool] = it == runs.end() ? ToolRun{} : it->second;
        report.files_done += runs_[tool].done;
        report.files_seen += runs_[tool].seen;
    }
    report.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return report;
}

}  // namespace ambrel
