// One scan pass: discovery, the unchanged rule, incremental reads through the
// tool adapters, store writes, the usage rebuild and the git step, all in one
// transaction.
#include <algorithm>
#include <chrono>

#include "collector/accounts.hpp"
#include "collector/collector.hpp"
#include "collector/git.hpp"
#include "collector/line_read.hpp"
#include "collector/prefetch.hpp"
#include "collector/reader.hpp"
#include "collector/store.hpp"
#include "collector/tools/adapter.hpp"
#include "common/file.hpp"
#include "common/utc.hpp"

namespace ambrel {
namespace fs = std::filesystem;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kDeadline = std::chrono::seconds(2);
constexpr int64_t kWholeCap = 256ll << 20;
constexpr int64_t kDayMs = 86400000;
// The most reads queued ahead of a pass at once (beside the bytes they may
// hold, at most a pass's budget).
constexpr size_t kMaxReadsAhead = 256;
// How long, and how many passes, a bulk load's passes go on in one
// transaction before it is committed.
constexpr auto kGroupFor = std::chrono::seconds(1);
constexpr uint32_t kGroupPasses = 16;

// Newest first, so that recent activity lands in the first pass; equal
// times keep the discovery order.
std::vector<Candidate> newest_first(std::vector<Candidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });
    return candidates;
}

// The store's installation time, stored now when absent; a failed read is
// not taken for absent.
Result<std::string> installed_at(sqlite::Db& db, int64_t now_ms) {
    TRY_ASSIGN(stored, store::meta_get(db, "installed_at"));
    if (stored) return *stored;
    std::string now = *utc::format_ms(now_ms);
    TRY(store::meta_set(db, "installed_at", now));
    return now;
}

using Accounts = std::vector<std::pair<Tool, accounts::Account>>;

// Tool accounts, read before the transaction: the first home with one wins.
Accounts read_accounts(const ToolHomes& homes) {
    Accounts found;
    for (const auto& home : homes.claude) {
        if (auto a = accounts::claude(home, home == home.root_path() ? fs::path() : home.parent_path())) {
            found.emplace_back(Tool::ClaudeCode, std::move(*a));
            break;
        }
    }
    for (const auto& home : homes.codex) {
        if (auto a = accounts::codex(home)) {
            found.emplace_back(Tool::Codex, std::move(*a));
            break;
        }
    }
    for (const auto& home : homes.cursor) {
        if (auto a = accounts::cursor(home)) {
            found.emplace_back(Tool::Cursor, std::move(*a));
            break;
        }
    }
    return found;
}

using AccountRefs = std::map<Tool, std::optional<std::string>>;

Result<AccountRefs> store_accounts(sqlite::Db& db, const Accounts& found) {
    AccountRefs refs;
    for (const auto& [tool, account] : found) {
        TRY_ASSIGN(ref, store::upsert_account(db, tool.key(), account));
        refs[tool] = std::move(ref);
    }
    return refs;
}

struct Outcome {
    uint64_t bytes = 0;    // bytes read
    uint64_t charged = 0;  // bytes charged to the pass's budget
    uint64_t records = 0;
    uint64_t skipped_lines = 0;
    bool finished = true;
};

// What a pass knows while it reads its candidates, and what it gathers.
struct Pass {
    sqlite::Db& db;
    const MonotonicClock& clock;
    TimePoint deadline;
    uint64_t budget;
    SinkSettings settings;
    const store::FileStates& states;
    const AccountRefs& account_refs;
    std::unordered_map<std::string, UnreadableFile>& unreadable;
    TimePoint start;
    uint64_t number;  // of this pass, for `UnreadableFile::seen_in`
    bool listed;      // the candidates are an earlier pass's walk, not this pass's
    // Reads ahead of the pass on threads of their own (a first import, a
    // long catch-up): made when there is a file to queue, none otherwise.
    std::unique_ptr<Prefetch>& prefetch;
    unsigned ahead_threads;  // 0: the pass reads every file itself

    store::FileStates saved = {};    // rows written by this pass, for the cache after commit
    std::vector<Tool> touched = {};  // tools with bytes read, in the order first touched
    bool stop = false;               // a file stopped early, or the budget or deadline ran out
    bool read_one = false;           // a file was read (or tried): the deadline counts from then on
    bool store_failed = false;       // the last failure was the store's, not the file's

    size_t ahead_from = 0;  // the next candidate to consider queueing
    // What the pass foresees of its reads from the sizes of the files it
    // will read (each read whole until the budget runs out): the file it
    // will stop in, read ahead within the budget foreseen left for it.
    struct Foresight {
        int64_t left = 0;                                  // after the files counted
        std::unordered_map<std::string, int64_t> counted;  // bytes foreseen of each file before the stop
        std::optional<size_t> stop;                        // the candidate foreseen to stop the pass
        int64_t stop_budget = 0;                           // the budget foreseen left for it
        bool lost = false;  // a compressed log (counted decompressed) or a miss: nothing more foreseen
    } foresight{static_cast<int64_t>(budget)};
    records::Sink sink() const { return settings.sink(); }

    const FileState* stored(const Candidate& c) const {
        auto it = states.find(c.path);
        return it == states.end() ? nullptr : &it->second;
    }

    // The unchanged rule: a file read to its end whose size and identity
    // hold is not opened.
    static bool unchanged(const FileState* s, const Candidate& c) {
        return s && s->size == c.size && s->offset != 0 && s->file_id == c.file_id;
    }
    bool unchanged(const Candidate& c) const { return unchanged(stored(c), c); }

    // Nothing for a pass to do with this file now, counting what this pass
    // wrote: unchanged, or unreadable and left alone as it stays.
    bool settled(const Candidate& c) {
        auto it = saved.find(c.path);
        return unchanged(it == saved.end() ? stored(c) : &it->second, c) || still_unreadable(c);
    }

    // The pass deadline on the reader's own clock: the time left, from now.
    TimePoint reader_deadline() const { return std::chrono::steady_clock::now() + (deadline - clock()); }

    // An unreadable file that stays as it was when it failed, not yet due
    // for another try; null for any other file (also one due again).
    const UnreadableFile* still_unreadable(const Candidate& c) {
        auto it = unreadable.find(c.path);
        if (it == unreadable.end()) return nullptr;
        UnreadableFile& u = it->second;
        u.seen_in = number;
        const bool same =
            u.file_id == c.file_id && u.size == c.size && u.mtime_ns == c.mtime_ns && u.ctime_ns == c.ctime_ns;
        return same && start - u.failed_at < kUnreadableRetry ? &u : nullptr;
    }

    void failed_to_read(const Candidate& c, std::string error) {
        unreadable[c.path] = UnreadableFile{c.file_id, c.size, c.mtime_ns, c.ctime_ns, start, std::move(error), number};
    }

    Status write(const Candidate& c, const records::Sink& sink, const FileState& row) {
        auto ref = account_refs.find(c.tool);
        Status written =
            store::write_sink(db, c.tool.key(), sink, ref == account_refs.end() ? std::nullopt : ref->second);
        if (written.ok()) written = store::save_file_state(db, c.path, c.tool.key(), row);
        if (!written.ok()) {
            store_failed = true;
            return written;
        }
        saved[c.path] = row;
        return {};
    }

    // The bytes a read of the line log from its stored state may charge.
    int64_t left_in(const Candidate& c) const {
        const FileState* s = stored(c);
        return std::max<int64_t>(c.size - (s ? s->offset : 0), 0);
    }

    void queue_ahead(const Candidate& c, uint64_t read_budget, bool next = false) {
        if (!prefetch) prefetch = std::make_unique<Prefetch>(ahead_threads);
        const FileState* s = stored(c);
        prefetch->queue(c, s ? std::optional<FileState>(*s) : std::nullopt, settings, read_budget, next);
    }

    // Queues reads of the line logs from candidate `from` on that this pass
    // or the next ones will read, up to a pass's budget of bytes ahead. The
    // file this pass is foreseen to stop in is read within the budget
    // foreseen left for it; every other within a whole pass's budget.
    void read_ahead(const std::vector<Candidate>& candidates, size_t from) {
        if (ahead_threads == 0) return;
        ahead_from = std::max(ahead_from, from);
        while (ahead_from < candidates.size()) {
            if (prefetch && (prefetch->bytes_ahead() >= budget || prefetch->reads_ahead() >= kMaxReadsAhead)) return;
            const Candidate& c = candidates[ahead_from++];
            if (c.kind != FileKind::Lines && c.kind != FileKind::ZstdLines) continue;
            if (unchanged(c) || unreadable.contains(c.path)) continue;
            uint64_t read_budget = budget;
            Foresight& f = foresight;
            if (!f.lost && !f.stop) {
                const int64_t left = left_in(c);
                if (c.kind == FileKind::ZstdLines) {
                    f.lost = true;  // its bytes are counted decompressed
                } else if (left < f.left) {
                    f.left -= left;
                    f.counted[c.path] = left;
                } else {
                    f.stop = ahead_from - 1;
                    f.stop_budget = f.left;
                    read_budget = static_cast<uint64_t>(f.left);
                }
            }
            queue_ahead(c, read_budget);
        }
    }

    // Corrects the foresight with what reading `c` charged (a log whose last
    // line was unfinished charges less than its size, a failed read
    // nothing): the file foreseen to stop the pass is queued again within
    // the budget now foreseen for it, or, read whole now, foreseen on from.
    void foresee_again(const std::vector<Candidate>& candidates, const Candidate& c, uint64_t charged) {
        Foresight& f = foresight;
        if (ahead_threads == 0 || f.lost) return;
        if (f.stop && candidates[*f.stop].path == c.path) return;
        auto it = f.counted.find(c.path);
        const int64_t foreseen = it == f.counted.end() ? 0 : it->second;
        if (it != f.counted.end()) f.counted.erase(it);
        const int64_t off = foreseen - static_cast<int64_t>(charged);
        if (off == 0) return;
        if (!f.stop) {
            f.left += off;
            f.lost = f.left <= 0;
            return;
        }
        f.stop_budget += off;
        if (f.stop_budget <= 0) {
            f.lost = true;  // the pass stops before that file
            return;
        }
        const Candidate& s = candidates[*f.stop];
        const int64_t left = left_in(s);
        if (left >= f.stop_budget) {
            queue_ahead(s, static_cast<uint64_t>(f.stop_budget), true);
            return;
        }
        queue_ahead(s, budget, true);
        f.counted[s.path] = left;
        f.left = f.stop_budget - left;
        ahead_from = *f.stop + 1;
        f.stop.reset();
    }

    // Queues the rest of a line log this pass stopped in, from the state it
    // just saved: a thread reads it while the pass ends, for the next pass.
    void read_rest_ahead(const Candidate& c) {
        auto it = saved.find(c.path);
        if (prefetch && it != saved.end() && (c.kind == FileKind::Lines || c.kind == FileKind::ZstdLines))
            prefetch->queue(c, it->second, settings, budget, true);
    }

    Outcome whole_file(const Candidate& c, const records::Sink& sink) const {
        return Outcome{static_cast<uint64_t>(c.size), 0, sink.recs.size(), sink.skipped_lines(), true};
    }
};

Error no_parser(const Candidate& c, std::string_view kind) {
    return err(ErrorKind::Internal, "no " + std::string(kind) + " parser for " + std::string(c.tool.key()));
}

Result<Outcome> read_database(Pass& pass, const adapter::Adapter& a, const Candidate& c) {
    if (c.size > kWholeCap) return err(ErrorKind::Corrupt, "file over size cap");
    if (!a.database) return no_parser(c, "database");
    records::Sink sink = pass.sink();
    TRY(a.database(c.path, sink));
    TRY(pass.write(c, sink, FileState{c.file_id, c.size, c.size, "", ""}));
    // A database is read whole and is not charged to the byte budget: a
    // database that changes on every pass must not starve the line logs.
    return pass.whole_file(c, sink);
}

Result<Outcome> read_whole_json(Pass& pass, const adapter::Adapter& a, const Candidate& c) {
    if (c.size > kWholeCap) return err(ErrorKind::Corrupt, "file over size cap");
    if (!a.whole) return no_parser(c, "whole-file");
    TRY_ASSIGN(opened, reader::open_regular(c.path));
    if (reader::plan(opened.file, opened.meta, pass.stored(c), true) == reader::ReadPlan::Unchanged) return Outcome{};
    TRY_ASSIGN(bytes, read_prefix(opened.file, static_cast<size_t>(opened.meta.size)));
    records::Sink sink = pass.sink();
    a.whole(c.path, bytes, sink);
    TRY(pass.write(c, sink, FileState{c.file_id, c.size, c.size, "", ""}));
    return pass.whole_file(c, sink);
}

// A line log, read here or taken from the reads queued ahead.
Result<Outcome> read_lines_file(Pass& pass, const Candidate& c, uint64_t budget) {
    const FileState* stored = pass.stored(c);
    std::optional<Result<LineRead>> ahead;
    if (pass.prefetch) ahead = pass.prefetch->take(c, stored, pass.settings, budget, pass.reader_deadline());
    Result<LineRead> result =
        ahead ? std::move(*ahead) : read_line_log(c, stored, pass.settings, budget, pass.reader_deadline());
    if (!result.ok()) return result.error();
    LineRead& read = result.value();
    if (!read.row) return Outcome{};
    TRY(pass.write(c, read.sink, *read.row));
    const Outcome outcome{read.bytes, read.bytes, read.sink.recs.size(), read.sink.skipped_lines(), read.finished};
    if (pass.prefetch) pass.prefetch->discard(std::move(read));
    return outcome;
}

Result<Outcome> read_file(Pass& pass, const Candidate& c, uint64_t budget) {
    // Discovery routes a file only through its tool's adapter.
    const adapter::Adapter* a = adapter::of(c.tool);
    if (!a) return no_parser(c, "file");
    switch (c.kind) {
        case FileKind::Database: return read_database(pass, *a, c);
        case FileKind::WholeJson: return read_whole_json(pass, *a, c);
        case FileKind::Lines:
        case FileKind::ZstdLines: return read_lines_file(pass, c, budget);
        case FileKind::None: break;
    }
    return no_parser(c, "file");
}

// Counts a file that could not be read in its tool's run: done (nothing can
// be read of it now), an error, and listed.
void count_unreadable(ToolRun& run, const Candidate& c, std::string error) {
    ++run.done;
    ++run.errors;
    if (run.unreadable.size() < kListedUnreadable) run.unreadable.push_back(c.path);
    run.last_error = std::move(error);
}

// The candidates in order under the unchanged rule, the byte budget and the
// deadline. Once a file stops early, or the budget or the deadline runs out,
// later files are only counted, so the next pass resumes exactly there. The
// deadline counts only after the first file read: a pass that spent it
// before (a slow walk, a busy machine) still makes progress.
//
// A file that fails to be read is unreadable: it counts as done and not as
// work left (else every pass would begin again for it, for ever), and the
// next passes leave it alone while it stays as it was, for
// kUnreadableRetry. A failure of the store is not the file's: that file is
// tried again by the next pass.
void read_candidates(Pass& pass, const std::vector<Candidate>& candidates, std::map<Tool, ToolRun>& runs,
                     ScanReport& report) {
    uint64_t budget = pass.budget;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        ToolRun& run = runs[c.tool];
        ++run.seen;
        if (pass.unchanged(c)) {
            ++run.done;
            continue;
        }
        if (const UnreadableFile* u = pass.still_unreadable(c)) {
            count_unreadable(run, c, u->error);
            continue;
        }
        if (pass.stop || budget == 0 || (pass.read_one && pass.clock() >= pass.deadline)) {
            pass.stop = true;
            continue;
        }
        pass.read_ahead(candidates, i);
        pass.read_one = true;
        pass.store_failed = false;
        const Result<Outcome> outcome = read_file(pass, c, budget);
        pass.foresee_again(candidates, c, outcome.ok() ? outcome->charged : 0);
        if (!outcome.ok() && pass.listed && outcome.error().kind == ErrorKind::NotFound) {
            // Gone since the walk that listed it: a walk now would not find it.
            --run.seen;
            continue;
        }
        if (!outcome.ok()) {
            std::string error = std::string(adapter::file_name(c.path)) + ": " + outcome.error().message;
            ++report.files_failed;
            pass.stop = false;
            if (pass.store_failed) {
                ++run.errors;
                run.last_error = std::move(error);
                continue;
            }
            pass.failed_to_read(c, error);
            count_unreadable(run, c, std::move(error));
            continue;
        }
        pass.unreadable.erase(c.path);
        const Outcome& o = outcome.value();
        report.bytes += o.bytes;
        report.records += o.records;
        run.skipped_lines += o.skipped_lines;
        if (o.bytes > 0) {
            ++report.files_new;
            if (std::find(pass.touched.begin(), pass.touched.end(), c.tool) == pass.touched.end())
                pass.touched.push_back(c.tool);
        }
        budget = o.charged >= budget ? 0 : budget - o.charged;
        if (o.finished) ++run.done;
        pass.stop = !o.finished;
        if (pass.stop) pass.read_rest_ahead(c);
    }
}

// The Codex fork step and the usage rebuild of every tool with new bytes.
Status rebuild(sqlite::Db& db, const std::vector<Tool>& touched, ScanReport& report) {
    for (Tool tool : touched) {
        if (tool == Tool::Codex) TRY(store::codex_fork_step(db));
        TRY_ASSIGN(rewritten, store::rebuild_usage(db, tool.key()));
        report.rows_rewritten += rewritten;
    }
    return {};
}

}  // namespace

Result<ScanReport> Collector::scan() {
    const TimePoint start = options_.clock();
    // A tool installed since the last pass is read by this one.
    if (!options_.homes) homes_ = detect_homes();
    if (!files_) {
        TRY_ASSIGN(loaded, store::file_states(db_));
        files_ = std::move(loaded);
    }
    TRY_ASSIGN(installed, installed_at(db_, utc::now_ms()));
    const Accounts found = read_accounts(homes_);
    if (!git_) git_ = git::find_git();

    TRY_ASSIGN(tx, sqlite::Transaction::begin(db_));
    TRY_ASSIGN(account_refs, store_accounts(db_, found));

    // One pass in the open transaction. What it saved goes into the files
    // cache at once, for the next pass of this call; a failure empties the
    // cache and the list, which the next call reads and walks again.
    std::map<Tool, ToolRun> runs;
    auto one_pass = [&](ScanReport& report) -> Status {
        const TimePoint pass_start = options_.clock();
        const int64_t now = utc::now_ms();
        const int64_t days = std::max<uint32_t>(options_.lookback_days, 1);
        const std::string cutoff = utc::format_ms(std::max(now - days * kDayMs, utc::kMinMs)).value();
        // A bulk load works through the list of the walk that began it.
        const bool listed = bulk_load_ && walked_;
        if (!listed) walked_ = newest_first(discover());
        const std::vector<Candidate>& candidates = *walked_;
        // Reads go ahead of the pass while a bulk load runs, or the store
        // has never read a file (the first pass of a first import); every
        // other pass reads on its own thread alone.
        const bool ahead = bulk_load_ || files_->empty();
        Pass pass{db_,
                  options_.clock,
                  pass_start + kDeadline,
                  std::max<uint64_t>(options_.pass_budget, 1),
                  SinkSettings{cutoff, installed, options_.capture},
                  *files_,
                  account_refs,
                  unreadable_,
                  pass_start,
                  ++passes_,
                  listed,
                  prefetch_,
                  ahead ? options_.import_threads : 0u};
        runs.clear();
        read_candidates(pass, candidates, runs, report);
        TRY(rebuild(db_, pass.touched, report));
        // A pass that stopped early leaves the git step to the pass that
        // ends. A pass that used up an earlier walk's list walks now: a file
        // changed or added since is left to the next pass, which walks
        // afresh.
        report.more = pass.stop;
        if (listed && !pass.stop) {
            const std::vector<Candidate> now_found = discover();
            report.more =
                !std::all_of(now_found.begin(), now_found.end(), [&](const Candidate& c) { return pass.settled(c); });
        }
        if (!report.more) {
            TRY_ASSIGN(finished, git::git_pass(db_, *git_, std::chrono::steady_clock::now() + kDeadline));
            report.more = !finished;
        }
        for (auto& [path, row] : pass.saved) (*files_)[path] = std::move(row);
        // The list is kept only while it has files left to read.
        if (!pass.stop) walked_.reset();
        // Unreadable files no longer found (removed, moved, older than the
        // look-back, or their home gone) are forgotten.
        std::erase_if(unreadable_, [&](const auto& entry) { return entry.second.seen_in != passes_; });
        return {};
    };

    // While a bulk load lasts, passes follow one another in this one
    // transaction for up to kGroupFor (and kGroupPasses): a commit writes
    // every page it changed to the log, and the passes of a bulk load change
    // much the same pages (the key indexes) one after another. The passes,
    // and so the store, are those of a commit per pass.
    ScanReport report;
    std::map<Tool, uint64_t> skipped;  // lines, over this call's passes
    for (;;) {
        const bool bulk = bulk_load_;
        ScanReport one;
        if (Status done = one_pass(one); !done.ok()) {
            files_.reset();
            walked_.reset();
            return done.error();
        }
        one.passes = 1;
        report.add(one);
        for (const auto& [tool, run] : runs) skipped[tool] += run.skipped_lines;
        if (!report.more || !bulk || report.passes >= kGroupPasses || options_.clock() - start >= kGroupFor) break;
    }
    TRY(store::meta_set(db_, "last_scan", *utc::format_seconds(utc::now_ms())));
    if (Status committed = tx.commit(); !committed.ok()) {
        files_.reset();
        walked_.reset();
        return committed.error();
    }

    // While passes end with more left to read (a first import, a long
    // catch-up), the next ones run with the page cache of a bulk load; the
    // first pass that ends gives its pages back. The passes are committed
    // either way: a failure here is reported, and tried again next call.
    // The threads reading ahead stop with the bulk load.
    if (!report.more) prefetch_.reset();
    if (report.more != bulk_load_) {
        TRY(store::set_bulk_load(db_, report.more));
        bulk_load_ = report.more;
    }
    // The tools' results are the last pass's, with the lines skipped over
    // every pass of the call.
    runs_.clear();
    for (Tool tool : Tool::all()) {
        auto it = runs.find(tool);
        runs_[tool] = it == runs.end() ? ToolRun{} : it->second;
        runs_[tool].skipped_lines = skipped[tool];
        report.files_done += runs_[tool].done;
        report.files_seen += runs_[tool].seen;
    }
    report.elapsed_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - start).count());
    return report;
}

}  // namespace ambrel
