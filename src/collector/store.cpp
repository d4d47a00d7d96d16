#include "collector/store.hpp"

#include "collector/agent_logs.hpp"
#include "collector/insights/insights_packed.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/counters.hpp"
#include "common/file.hpp"

namespace ambrel::store {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, tool TEXT NOT NULL, file_id TEXT, size INTEGER,
  offset INTEGER, tail_hash TEXT, parser TEXT);
CREATE TABLE IF NOT EXISTS recs (tool TEXT, key TEXT, session_id TEXT, ts TEXT, hour TEXT, model TEXT, tier TEXT,
  route TEXT, input INTEGER, output INTEGER, cache_read INTEGER, cw5 INTEGER, cw1h INTEGER, reasoning INTEGER,
  ordinal INTEGER, fp TEXT, skip INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tool, key, session_id));
CREATE INDEX IF NOT EXISTS recs_session ON recs (tool, session_id);
CREATE TABLE IF NOT EXISTS sessions (tool TEXT, session_id TEXT, started_at TEXT, last_activity_at TEXT,
  tool_version TEXT, cwd TEXT, branch TEXT, entrypoint TEXT, is_subagent INTEGER, parent_session_id TEXT,
  account_ref TEXT, remote TEXT, name TEXT, git_branch TEXT, git_checked TEXT,
  version INTEGER NOT NULL DEFAULT 1, sent_version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tool, session_id));
CREATE TABLE IF NOT EXISTS usage_hourly (tool TEXT, session_id TEXT, hour TEXT, model TEXT, tier TEXT, route TEXT,
  funding TEXT, requests INTEGER, input INTEGER, output INTEGER, cache_read INTEGER, cw5 INTEGER, cw1h INTEGER,
  reasoning INTEGER, version INTEGER NOT NULL, sent_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tool, session_id, hour, model, tier, route));
CREATE TABLE IF NOT EXISTS usage_q (tool TEXT, session_id TEXT, q TEXT, model TEXT, tier TEXT, route TEXT,
  requests INTEGER, input INTEGER, output INTEGER, cache_read INTEGER, cw5 INTEGER, cw1h INTEGER, reasoning INTEGER,
  PRIMARY KEY (tool, session_id, q, model, tier, route));
-- By time, covering every column the statistics read: a window's rows are
-- read from the index alone instead of one table lookup per row (the table
-- keeps rows by session). Replaces usage_q_q (q), dropped on open.
CREATE INDEX IF NOT EXISTS usage_q_time ON usage_q (q, tool, session_id, model, requests, input, output, cache_read,
  cw5, cw1h, reasoning);
-- A packed copy of each session's usage_q rows (insights_packed.hpp), read
-- by the statistics instead of a long window's rows. The triggers list every
-- session whose rows change; the copy of those is rewritten in the same
-- transaction (write_quarters) or, for writes from elsewhere, on the next
-- open, and a reader takes a listed session's rows from usage_q meanwhile.
CREATE TABLE IF NOT EXISTS usage_packed (tool TEXT, session_id TEXT, first_q TEXT, last_q TEXT, lo_rowid INTEGER,
  hi_rowid INTEGER, data BLOB, PRIMARY KEY (tool, session_id));
CREATE INDEX IF NOT EXISTS usage_packed_first ON usage_packed (first_q);
CREATE INDEX IF NOT EXISTS usage_packed_last ON usage_packed (last_q);
CREATE TABLE IF NOT EXISTS usage_stale (tool TEXT, session_id TEXT, PRIMARY KEY (tool, session_id)) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS usage_q_added AFTER INSERT ON usage_q BEGIN
  INSERT OR IGNORE INTO usage_stale VALUES (new.tool, new.session_id); END;
CREATE TRIGGER IF NOT EXISTS usage_q_removed AFTER DELETE ON usage_q BEGIN
  INSERT OR IGNORE INTO usage_stale VALUES (old.tool, old.session_id); END;
CREATE TRIGGER IF NOT EXISTS usage_q_changed AFTER UPDATE ON usage_q BEGIN
  INSERT OR IGNORE INTO usage_stale VALUES (old.tool, old.session_id);
  INSERT OR IGNORE INTO usage_stale VALUES (new.tool, new.session_id); END;
CREATE TABLE IF NOT EXISTS commits (tool TEXT, repo_remote TEXT, sha TEXT, session_id TEXT, committed_at TEXT,
  additions INTEGER, deletions INTEGER, ai_additions INTEGER, files_changed INTEGER,
  version INTEGER NOT NULL DEFAULT 1, sent_version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tool, repo_remote, sha));
CREATE TABLE IF NOT EXISTS pr_links (tool TEXT, session_id TEXT, url TEXT, host TEXT, number INTEGER, evidence TEXT,
  version INTEGER NOT NULL DEFAULT 1, sent_version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tool, session_id, url));
CREATE TABLE IF NOT EXISTS accounts (tool TEXT, account_ref TEXT, acct_tool TEXT, email TEXT, account_id TEXT,
  org_id TEXT, plan TEXT, version INTEGER NOT NULL DEFAULT 1, sent_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (tool, account_ref));
CREATE TABLE IF NOT EXISTS ai_lines (tool TEXT, session_id TEXT, h TEXT, PRIMARY KEY (tool, session_id, h)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS content (tool TEXT, item_id TEXT, session_id TEXT, ts TEXT, kind TEXT, tool_name TEXT,
  text TEXT, redactions INTEGER, PRIMARY KEY (tool, item_id));
CREATE TABLE IF NOT EXISTS batches (batch_id TEXT PRIMARY KEY, kind TEXT, items TEXT);
CREATE TEMP TABLE IF NOT EXISTS dirty (tool TEXT, session_id TEXT, PRIMARY KEY (tool, session_id));
-- Batches and status counts walk only the rows not yet acknowledged: each
-- partial index holds exactly those, in the order a batch takes them, so a
-- batch neither sorts nor skips over the sent history.
CREATE INDEX IF NOT EXISTS sessions_pending ON sessions (tool, started_at) WHERE version > sent_version;
CREATE INDEX IF NOT EXISTS usage_hourly_pending ON usage_hourly (tool, hour) WHERE version > sent_version;
CREATE INDEX IF NOT EXISTS commits_pending ON commits (tool, committed_at) WHERE version > sent_version;
CREATE INDEX IF NOT EXISTS pr_links_pending ON pr_links (tool) WHERE version > sent_version;
CREATE INDEX IF NOT EXISTS content_tool_ts ON content (tool, ts);
-- The recent-sessions list takes the newest top-level sessions from here.
CREATE INDEX IF NOT EXISTS sessions_recent ON sessions (last_activity_at) WHERE IFNULL(is_subagent, 0) = 0;
-- The statistics' latest activity of a tool: its newest sessions by last
-- activity and by start, without a walk of every session. A store from
-- before gets them on open; a reader of one without them sorts instead.
CREATE INDEX IF NOT EXISTS sessions_tool_last ON sessions (tool, last_activity_at);
CREATE INDEX IF NOT EXISTS sessions_tool_started ON sessions (tool, started_at);
)SQL";

Status ensure_dir(const fs::path& dir) {
    return with_context(make_private_dir(dir), "cannot create the data directory " + dir.string());
}

// The store is made 0600 before SQLite opens it (SQLite would make it as the
// umask says), so that its -wal and -shm, which SQLite makes with the
// store's own mode, are the user's alone too.
Status make_store_private(const fs::path& file) {
    auto opened = open_private_file(file, O_RDWR);
    if (!opened.ok()) return with_context(Status(std::move(opened).error()), "cannot open " + file.string());
    return {};
}

Status pragma(Db& db, const char* sql) { return with_context(db.exec(sql), sql); }

Status set_busy_timeout(Db& db, std::chrono::milliseconds timeout) {
    const int64_t ms = std::clamp<int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
    if (sqlite3_busy_timeout(db.handle(), static_cast<int>(ms)) != SQLITE_OK) return db.error();
    return {};
}

Status migrate_usage_q(Db& db) {
    TRY_ASSIGN(built, meta_get(db, "usage_q"));
    if (built) return {};
    TRY_ASSIGN(tx, sqlite::Transaction::begin(db));
    TRY(db.exec("DROP TABLE IF EXISTS temp.aff; CREATE TEMP TABLE aff AS SELECT DISTINCT session_id FROM recs;"));
    std::vector<std::string> tools;
    {
        TRY_ASSIGN(st, db.prepare("SELECT DISTINCT tool FROM recs"));
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            tools.emplace_back(st.text(0));
        }
    }
    for (const auto& t : tools) TRY(rebuild_usage_q(db, t));
    TRY(meta_set(db, "usage_q", "1"));
    return tx.commit();
}

// Stores written before usage_q_time have the narrower index on q alone,
// which the covering one replaces.
Status migrate_time_index(Db& db) { return db.exec("DROP INDEX IF EXISTS usage_q_q"); }

// Stores written before the packed copy get it built from their rows; a
// session listed as changed by a write from elsewhere (a tool of the
// developers, a test) gets its copy rewritten.
Status migrate_packed(Db& db) {
    TRY_ASSIGN(tx, sqlite::Transaction::begin(db));
    TRY(insights::build_packed(db));
    TRY(insights::refresh_packed(db));
    return tx.commit();
}

Status migrate_parser_version(Db& db) {
    TRY_ASSIGN(version, meta_get(db, "parser_version"));
    if (version == std::optional<std::string>("1")) return {};
    TRY(db.exec("DELETE FROM files; DELETE FROM recs;"));
    return meta_set(db, "parser_version", "1");
}

// The readers of Copilot and of the Cline family once refused what they now
// keep (usage only in Copilot CLI's shutdowns, a Cline request without a
// model): their files are read again once from the start, so that what was
// refused before shows too. Keys are stable, so what was stored is written
// again unchanged and only the new records are new.
Status migrate_reread(Db& db) {
    TRY_ASSIGN(done, meta_get(db, "reread"));
    if (done == std::optional<std::string>("1")) return {};
    TRY(db.exec("DELETE FROM files WHERE tool IN ('copilot','cline','roo_code','kilo_code')"));
    return meta_set(db, "reread", "1");
}

}  // namespace

Status set_bulk_load(Db& db, bool bulk) {
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(bulk ? kBulkCacheKiB : kCacheKiB);
    TRY(pragma(db, cache.c_str()));
    TRY_ASSIGN(page_size, db.prepare("PRAGMA page_size"));
    TRY_ASSIGN(has_size, page_size.step());
    const int64_t page = has_size ? std::max<int64_t>(page_size.int64(0), 512) : 4096;
    const std::string checkpoint =
        "PRAGMA wal_autocheckpoint=" +
        std::to_string(std::max<int64_t>((bulk ? kBulkCheckpointBytes : kCheckpointBytes) / page, 1));
    TRY(pragma(db, checkpoint.c_str()));
    // While the bulk load lasts the log keeps its size between restarts
    // rather than being cut back and grown again every few passes.
    const std::string keep = "PRAGMA journal_size_limit=" + std::to_string(bulk ? int64_t{-1} : kWalKeepBytes);
    return pragma(db, keep.c_str());
}

Status create_schema(Db& db) { return with_context(db.exec(kSchema), "schema"); }

Result<Db> open(const fs::path& data_dir, std::chrono::milliseconds busy_timeout) {
    TRY(ensure_dir(data_dir));
    const fs::path file = data_dir / "collector.sqlite";
    TRY(make_store_private(file));
    // Read-write, create, URI names, no connection mutex (0x8046).
    TRY_ASSIGN(db, with_context(Db::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                            SQLITE_OPEN_NOMUTEX),
                                "cannot open " + file.string()));
    // Before the first statement: switching to write-ahead logging already
    // takes the file's lock, and a store briefly locked by another
    // connection is waited for rather than refused.
    TRY(with_context(set_busy_timeout(db, busy_timeout), "cannot set the busy timeout of " + file.string()));
    // Only a store without tables takes it; one made before keeps its own.
    TRY(pragma(db, ("PRAGMA page_size=" + std::to_string(kPageSize)).c_str()));
    {
        TRY_ASSIGN(st, db.prepare("PRAGMA journal_mode=WAL"));
        TRY_ASSIGN(row, st.step());
        if (!row || st.text(0) != "wal")
            return err(ErrorKind::Io, "cannot switch " + file.string() +
                                          " to write-ahead logging (journal_mode answered \"" +
                                          std::string(row ? st.text(0) : "") + "\")");
    }
    TRY(pragma(db, "PRAGMA synchronous=NORMAL"));
    TRY(set_bulk_load(db, false));
    TRY(pragma(db, "PRAGMA temp_store=MEMORY"));
    TRY(create_schema(db));
    TRY(with_context(migrate_usage_q(db), "usage_q migration"));
    TRY(with_context(migrate_parser_version(db), "parser_version migration"));
    TRY(with_context(migrate_time_index(db), "usage_q index migration"));
    TRY(with_context(link_agent_logs(db), "sub-agent log migration"));
    TRY(with_context(migrate_packed(db), "packed usage migration"));
    TRY(with_context(migrate_reread(db), "re-read migration"));
    return db;
}

Result<Db> open_read_only(const fs::path& data_dir, std::chrono::milliseconds busy_timeout) {
    const fs::path file = data_dir / "collector.sqlite";
    TRY_ASSIGN(db, with_context(Db::open(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX),
                                "cannot open " + file.string()));
    TRY(with_context(set_busy_timeout(db, busy_timeout), "cannot set the busy timeout of " + file.string()));
    // The file is opened read-only already; this also refuses writes to the
    // connection's temporary tables.
    TRY(pragma(db, "PRAGMA query_only=ON"));
    return db;
}

Result<std::optional<std::string>> meta_get(Db& db, std::string_view key) {
    TRY_ASSIGN(st, db.cached("SELECT v FROM meta WHERE k=?1"));
    TRY_ASSIGN(row, st->bind(1, key).step());
    if (!row) return std::optional<std::string>();
    if (st->type(0) != SQLITE_TEXT)
        return err(ErrorKind::Corrupt, "the stored value of \"" + std::string(key) + "\" is not text");
    return std::optional<std::string>(st->text(0));
}

Status meta_set(Db& db, std::string_view key, std::string_view value) {
    TRY_ASSIGN(st, db.cached("INSERT INTO meta(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v"));
    return st->bind_all(key, value).run();
}

Result<FileStates> file_states(Db& db) {
    TRY_ASSIGN(st, db.cached("SELECT path, file_id, size, offset, tail_hash, parser FROM files"));
    FileStates out;
    for (;;) {
        TRY_ASSIGN(row, st->step());
        if (!row) break;
        for (int c : {0, 1, 2, 3, 4, 5})
            if (st->is_null(c)) return err(ErrorKind::Corrupt, "files table holds a NULL");
        FileState f;
        f.file_id = st->text(1);
        f.size = st->int64(2);
        f.offset = st->int64(3);
        f.tail_hash = st->text(4);
        f.parser = st->text(5);
        out.emplace(std::string(st->text(0)), std::move(f));
    }
    return out;
}

Status save_file_state(Db& db, std::string_view path, std::string_view tool, const FileState& f) {
    TRY_ASSIGN(
        st, db.cached("INSERT INTO files(path,tool,file_id,size,offset,tail_hash,parser) VALUES(?1,?2,?3,?4,?5,?6,?7) "
                      "ON CONFLICT(path) DO UPDATE SET file_id=excluded.file_id, size=excluded.size, "
                      "offset=excluded.offset, tail_hash=excluded.tail_hash, parser=excluded.parser"));
    return st->bind_all(path, tool, f.file_id, f.size, f.offset, f.tail_hash, f.parser).run();
}

int evidence_rank(std::string_view e) {
    if (e == "exact") return 3;
    if (e == "strong") return 2;
    return 1;
}

Result<std::optional<std::string>> upsert_account(Db& db, std::string_view tool, const accounts::Account& a) {
    std::optional<std::string> ref = a.account_ref();
    if (!ref) return std::optional<std::string>();
    std::optional<bool> same;  // none: no stored row
    {
        TRY_ASSIGN(sel,
                   db.cached("SELECT email, account_id, org_id, plan FROM accounts WHERE tool=?1 AND account_ref=?2"));
        TRY_ASSIGN(row, sel->bind_all(tool, *ref).step());
        if (row)
            same = sel->opt_text(0) == a.email && sel->opt_text(1) == a.account_id && sel->opt_text(2) == a.org_id &&
                   sel->opt_text(3) == a.plan;
    }
    if (!same) {
        TRY_ASSIGN(ins,
                   db.cached("INSERT INTO accounts(tool,account_ref,acct_tool,email,account_id,org_id,plan,version) "
                             "VALUES(?1,?2,?3,?4,?5,?6,?7,1)"));
        TRY(ins->bind_all(tool, *ref, a.acct_tool, a.email, a.account_id, a.org_id, a.plan).run());
        return ref;
    }
    if (!*same) {
        TRY_ASSIGN(up, db.cached("UPDATE accounts SET email=?3, account_id=?4, org_id=?5, plan=?6, version=version+1 "
                                 "WHERE tool=?1 AND account_ref=?2"));
        TRY(up->bind_all(tool, *ref, a.email, a.account_id, a.org_id, a.plan).run());
    }
    return ref;
}

namespace {

int64_t total(const records::Rec& r) {
    return sat_add(sat_add(sat_add(sat_add(r.input, r.output), r.cache_read), r.cw5), r.cw1h);
}

Status mark_dirty(Db& db, std::string_view tool, std::string_view session) {
    TRY_ASSIGN(st, db.cached("INSERT OR IGNORE INTO dirty VALUES(?1,?2)"));
    return st->bind_all(tool, session).run();
}

Status write_recs(Db& db, std::string_view tool, const std::vector<records::Rec>& recs) {
    const bool codex = tool == "codex";
    // Streaming repeats of one response carry the same key: fold them here,
    // with the same rule the upsert applies, so each key costs one statement.
    // The records go in key order (the primary key's), so that the inserts
    // walk the key index's pages in order instead of all over it; a stable
    // sort keeps the repeats of a key in the order they were read.
    std::vector<const records::Rec*> sorted;
    sorted.reserve(recs.size());
    for (const auto& r : recs) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(), [](const records::Rec* a, const records::Rec* b) {
        if (const int c = a->key.compare(b->key); c != 0) return c < 0;
        return a->session_id < b->session_id;
    });
    std::vector<const records::Rec*> order;
    order.reserve(sorted.size());
    for (const records::Rec* r : sorted) {
        if (order.empty() || order.back()->key != r->key || order.back()->session_id != r->session_id) {
            order.push_back(r);
        } else if (codex || total(*r) > total(*order.back())) {
            order.back() = r;
        }
    }
    TRY_ASSIGN(
        st, db.cached("INSERT INTO recs(tool,key,session_id,ts,hour,model,tier,route,input,output,cache_read,cw5,cw1h,"
                      "reasoning,ordinal,fp) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) "
                      "ON CONFLICT(tool,key,session_id) DO UPDATE SET ts=excluded.ts, hour=excluded.hour, "
                      "model=excluded.model, tier=excluded.tier, route=excluded.route, input=excluded.input, "
                      "output=excluded.output, cache_read=excluded.cache_read, cw5=excluded.cw5, cw1h=excluded.cw1h, "
                      "reasoning=excluded.reasoning, ordinal=excluded.ordinal, fp=excluded.fp "
                      "WHERE excluded.tool='codex' OR ?17 > "
                      "MIN(9223372036854775807, recs.input + recs.output + recs.cache_read + recs.cw5 + recs.cw1h)"));
    for (const records::Rec* r : order) {
        using sqlite::Uncopied;
        st->bind_all(Uncopied{tool}, Uncopied{r->key}, Uncopied{r->session_id}, Uncopied{r->ts}, Uncopied{r->hour},
                     Uncopied{r->model}, Uncopied{r->tier}, Uncopied{r->route}, r->input, r->output, r->cache_read,
                     r->cw5, r->cw1h, r->reasoning, r->ordinal, Uncopied{r->fp}, total(*r));
        TRY(st->run());
    }
    return {};
}

Status write_session(Db& db, std::string_view tool, const std::string& id, const records::SessInfo& s,
                     const std::optional<std::string>& account_ref) {
    TRY(mark_dirty(db, tool, id));
    struct Stored {
        std::optional<std::string> start, last, version, cwd, branch, entry, parent;
        int64_t sub = 0;  // a NULL is_subagent reads as 0
    };
    std::optional<Stored> old;
    {
        TRY_ASSIGN(sel, db.cached("SELECT started_at, last_activity_at, tool_version, cwd, branch, entrypoint, "
                                  "is_subagent, parent_session_id FROM sessions WHERE tool=?1 AND session_id=?2"));
        TRY_ASSIGN(row, sel->bind_all(tool, id).step());
        if (row)
            old = Stored{sel->opt_text(0), sel->opt_text(1), sel->opt_text(2), sel->opt_text(3),
                         sel->opt_text(4), sel->opt_text(5), sel->opt_text(7), sel->int64(6)};
    }
    if (!old) {
        TRY_ASSIGN(ins, db.cached("INSERT INTO sessions(tool,session_id,started_at,last_activity_at,tool_version,cwd,"
                                  "branch,entrypoint,is_subagent,parent_session_id,account_ref,version) "
                                  "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,1)"));
        return ins
            ->bind_all(tool, id, s.started_at, s.last_activity_at, s.tool_version, s.cwd, s.branch, s.entrypoint,
                       int64_t(s.is_subagent ? 1 : 0), s.parent_session_id, account_ref)
            .run();
    }

    auto smaller = [](const std::optional<std::string>& a, const std::string& b) {
        return (!a || b < *a) ? std::optional<std::string>(b) : a;
    };
    auto larger = [](const std::optional<std::string>& a, const std::string& b) {
        return (!a || b > *a) ? std::optional<std::string>(b) : a;
    };
    auto pick = [](const std::optional<std::string>& stored, const std::optional<std::string>& fresh) {
        return fresh ? fresh : stored;
    };
    const auto start = smaller(old->start, s.started_at);
    const auto last = larger(old->last, s.last_activity_at);
    const auto version = pick(old->version, s.tool_version);
    const auto cwd = pick(old->cwd, s.cwd);
    const auto branch = pick(old->branch, s.branch);
    const auto entry = pick(old->entry, s.entrypoint);
    const auto parent = pick(old->parent, s.parent_session_id);
    const int64_t sub = s.is_subagent ? 1 : old->sub;
    if (start == old->start && last == old->last && version == old->version && cwd == old->cwd &&
        branch == old->branch && entry == old->entry && sub == old->sub && parent == old->parent)
        return {};
    TRY_ASSIGN(up, db.cached("UPDATE sessions SET started_at=?3, last_activity_at=?4, tool_version=?5, cwd=?6, "
                             "branch=?7, entrypoint=?8, is_subagent=?9, parent_session_id=?10, version=version+1 "
                             "WHERE tool=?1 AND session_id=?2"));
    return up->bind_all(tool, id, start, last, version, cwd, branch, entry, sub, parent).run();
}

Status write_pr(Db& db, std::string_view tool, const records::Pr& p) {
    std::optional<int> stored;  // the stored link's evidence rank; none: no link
    {
        TRY_ASSIGN(sel, db.cached("SELECT evidence FROM pr_links WHERE tool=?1 AND session_id=?2 AND url=?3"));
        TRY_ASSIGN(row, sel->bind_all(tool, p.session_id, p.url).step());
        if (row) stored = evidence_rank(sel->text(0));
    }
    if (!stored) {
        TRY_ASSIGN(ins, db.cached("INSERT INTO pr_links(tool,session_id,url,host,number,evidence,version) "
                                  "VALUES(?1,?2,?3,?4,?5,?6,1)"));
        return ins->bind_all(tool, p.session_id, p.url, p.host, p.number, p.evidence).run();
    }
    if (*stored >= evidence_rank(p.evidence)) return {};
    TRY_ASSIGN(up, db.cached("UPDATE pr_links SET evidence=?4, version=version+1 "
                             "WHERE tool=?1 AND session_id=?2 AND url=?3"));
    return up->bind_all(tool, p.session_id, p.url, p.evidence).run();
}

Result<bool> session_exists(Db& db, std::string_view tool, std::string_view id) {
    TRY_ASSIGN(st, db.cached("SELECT 1 FROM sessions WHERE tool=?1 AND session_id=?2"));
    return st->bind_all(tool, id).step();
}

// Rows per statement of the line-hash inserts: a statement's own cost (its
// start, reset and end) is shared by this many rows.
constexpr size_t kAiLinesPerInsert = 64;

const std::string& ai_lines_insert() {
    static const std::string sql = [] {
        std::string text = "INSERT OR IGNORE INTO ai_lines VALUES";
        for (size_t i = 0; i < kAiLinesPerInsert; ++i) {
            text += i ? ",(?1,?2,?" : "(?1,?2,?";
            text += std::to_string(i + 3);
            text += ')';
        }
        return text;
    }();
    return sql;
}

// The same line is often written more than once in a file: each distinct
// (session, hash) pair is inserted once, in the table's key order, so that
// the inserts walk its pages in order, and up to kAiLinesPerInsert of them
// per statement.
Status write_ai_lines(Db& db, std::string_view tool, const std::vector<records::AiLines>& lines) {
    std::vector<const records::AiLines*> sessions;
    sessions.reserve(lines.size());
    for (const auto& s : lines)
        if (!s.hashes.empty()) sessions.push_back(&s);
    std::sort(sessions.begin(), sessions.end(),
              [](const records::AiLines* a, const records::AiLines* b) { return a->session_id < b->session_id; });
    std::vector<records::LineHash> hashes;
    for (const records::AiLines* s : sessions) {
        const std::string_view session = s->session_id;
        hashes.assign(s->hashes.begin(), s->hashes.end());
        // Byte order, as the table's key compares them, eight bytes at a time.
        std::sort(hashes.begin(), hashes.end(), [](const records::LineHash& a, const records::LineHash& b) {
            for (size_t at = 0; at < a.digits.size(); at += 8) {
                uint64_t x, y;
                std::memcpy(&x, a.digits.data() + at, 8);
                std::memcpy(&y, b.digits.data() + at, 8);
                if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
            }
            return false;
        });
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        size_t i = 0;
        if (hashes.size() >= kAiLinesPerInsert) {
            TRY_ASSIGN(many, db.cached(ai_lines_insert()));
            for (; hashes.size() - i >= kAiLinesPerInsert; i += kAiLinesPerInsert) {
                many->bind(1, sqlite::Uncopied{tool}).bind(2, sqlite::Uncopied{session});
                for (size_t k = 0; k < kAiLinesPerInsert; ++k)
                    many->bind(static_cast<int>(k + 3), sqlite::Uncopied{hashes[i + k].text()});
                TRY(many->run());
            }
        }
        if (i == hashes.size()) continue;
        TRY_ASSIGN(one, db.cached("INSERT OR IGNORE INTO ai_lines VALUES(?1,?2,?3)"));
        for (; i < hashes.size(); ++i)
            TRY(one->bind_all(sqlite::Uncopied{tool}, sqlite::Uncopied{session}, sqlite::Uncopied{hashes[i].text()})
                    .run());
    }
    return {};
}

}  // namespace

Status write_sink(Db& db, std::string_view tool, const records::Sink& sink,
                  const std::optional<std::string>& account_ref) {
    for (const auto& id : sink.reset) {
        TRY_ASSIGN(del, db.cached("DELETE FROM recs WHERE tool=?1 AND session_id=?2"));
        TRY(del->bind_all(tool, id).run());
        TRY(mark_dirty(db, tool, id));
    }
    TRY(write_recs(db, tool, sink.recs));
    for (const auto& [id, info] : sink.sessions) {
        if (info.started_at.empty()) continue;
        TRY(write_session(db, tool, id, info, account_ref));
    }
    if (!sink.contents.empty()) {
        TRY_ASSIGN(st,
                   db.cached("INSERT OR IGNORE INTO content(tool,item_id,session_id,ts,kind,tool_name,text,redactions) "
                             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
        for (const auto& c : sink.contents)
            TRY(st->bind_all(tool, c.item_id, c.session_id, c.ts, c.kind, c.tool_name, c.text, c.redactions).run());
    }
    // A link is kept only for a stored session: a link whose session never
    // got a row could never be uploaded, yet would count as pending forever.
    for (const auto& p : sink.prs) {
        TRY_ASSIGN(exists, session_exists(db, tool, p.session_id));
        if (!exists) continue;
        TRY(write_pr(db, tool, p));
    }
    return write_ai_lines(db, tool, sink.ai_lines);
}

Result<std::vector<std::pair<int64_t, std::string>>> codex_fork_prefixes(Db& db, std::string_view session_id) {
    TRY_ASSIGN(st, db.cached("SELECT ordinal, fp FROM recs WHERE tool='codex' AND session_id=?1 ORDER BY ordinal"));
    st->bind(1, session_id);
    std::vector<std::pair<int64_t, std::string>> out;
    for (;;) {
        TRY_ASSIGN(row, st->step());
        if (!row) break;
        out.emplace_back(st->int64(0), std::string(st->text(1)));
    }
    return out;
}

Status codex_fork_step(Db& db) {
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        TRY_ASSIGN(
            st, db.prepare("SELECT session_id, parent_session_id FROM sessions WHERE tool='codex' AND "
                           "parent_session_id IS NOT NULL AND (session_id IN (SELECT session_id FROM dirty WHERE "
                           "tool='codex') OR parent_session_id IN (SELECT session_id FROM dirty WHERE tool='codex'))"));
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            pairs.emplace_back(std::string(st.text(0)), std::string(st.text(1)));
        }
    }
    for (const auto& [child, parent] : pairs) {
        TRY_ASSIGN(c, codex_fork_prefixes(db, child));
        TRY_ASSIGN(p, codex_fork_prefixes(db, parent));
        size_t n = 0;
        while (n < c.size() && n < p.size() && c[n].second == p[n].second) ++n;
        const int64_t prefix = n > 0 ? c[n - 1].first : 0;
        TRY_ASSIGN(up, db.cached("UPDATE recs SET skip = (ordinal <= ?2) WHERE tool='codex' AND session_id=?1"));
        TRY(up->bind_all(child, prefix).run());
        TRY(mark_dirty(db, "codex", child));
    }
    return {};
}

namespace {

// Adds one record's counters (its `requests` is 1).
void add_to(Counters& c, const Counters& r) {
    c.requests = sat_add(c.requests, r.requests);
    c.input = sat_add(c.input, r.input);
    c.output = sat_add(c.output, r.output);
    c.cache_read = sat_add(c.cache_read, r.cache_read);
    c.cw5 = sat_add(c.cw5, r.cw5);
    c.cw1h = sat_add(c.cw1h, r.cw1h);
    c.reasoning = sat_add(c.reasoning, r.reasoning);
}

struct Aggregates {
    std::map<UsageKey, Counters> hourly;
    std::map<UsageKey, Counters> quarter;  // UsageKey::hour holds the quarter-hour text
};

// Whether session a comes before session b in the order that decides which
// of them owns a record key they share: a NULL start first, then the earlier
// start, then the smaller id.
bool starts_before(const std::optional<std::string>& a_start, std::string_view a_id,
                   const std::optional<std::string>& b_start, std::string_view b_id) {
    if (a_start.has_value() != b_start.has_value()) return !a_start.has_value();
    if (a_start && *a_start != *b_start) return *a_start < *b_start;
    return a_id < b_id;
}

// Whether a record's time (none: NULL) gives it a quarter-hour: usage_q
// counts only such records, usage_hourly every one.
bool has_quarter(bool has_ts, std::string_view ts) { return has_ts && ts.size() >= 16; }

// Texts read from statements, kept in large blocks rather than a string
// each: the views it hands out stay valid as long as it lives.
class TextBlocks {
public:
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > size_ - used_) {
            size_ = std::max(kBlock, text.size());
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }

private:
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t size_ = 0;
    size_t used_ = 0;
};

// The owned records of the sessions in temp.aff: each record key counts
// once, in the session that started first (NULL first, then smaller id),
// among the sessions that hold it unskipped and have a session row.
//
// The records of temp.aff's sessions are read once and their owners found
// in memory. When `dirty_closed`, temp.aff holds every session sharing a key
// with the tool's dirty sessions (rebuild_usage builds it so), so the dirty
// sessions' keys have all their holders in hand; only the keys of the other
// sessions of temp.aff are looked up in the records of sessions outside it.
Result<Aggregates> aggregate_owned(Db& db, std::string_view tool, bool dirty_closed) {
    struct Session {
        std::string id;
        std::optional<std::string> started_at;
    };
    struct Row {
        const Session* session;
        std::string_view key, hour, model, tier, route, ts;
        bool has_ts;
        Counters counters;
    };
    struct Holder {
        std::string_view session_id;
        const std::optional<std::string>* started_at;
    };
    std::deque<Session> sessions;  // stable addresses
    std::vector<Row> rows;
    TextBlocks texts;
    {
        // Session by session (each looked up once), then its records through
        // recs_session; the CROSS JOINs keep that order.
        TRY_ASSIGN(st, db.prepare("SELECT a.session_id, s.started_at, r.key, r.ts, r.hour, r.model, r.tier, r.route, "
                                  "r.input, r.output, r.cache_read, r.cw5, r.cw1h, r.reasoning FROM (SELECT DISTINCT "
                                  "session_id FROM temp.aff) a CROSS JOIN sessions s CROSS JOIN recs r INDEXED BY "
                                  "recs_session WHERE s.tool=?1 AND s.session_id=a.session_id AND r.tool=?1 AND "
                                  "r.session_id=a.session_id AND r.skip=0"));
        st.bind(1, tool);
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            if (sessions.empty() || sessions.back().id != st.text(0))
                sessions.push_back(Session{std::string(st.text(0)), st.opt_text(1)});
            Row& r = rows.emplace_back();
            r.session = &sessions.back();
            r.key = texts.keep(st.text(2));
            r.has_ts = !st.is_null(3);
            if (r.has_ts) r.ts = texts.keep(st.text(3));
            r.hour = texts.keep(st.text(4));
            r.model = texts.keep(st.text(5));
            r.tier = texts.keep(st.text(6));
            r.route = texts.keep(st.text(7));
            r.counters = Counters{1, st.int64(8), st.int64(9), st.int64(10), st.int64(11), st.int64(12), st.int64(13)};
        }
    }
    // The first holder of every key of these records.
    std::unordered_map<std::string_view, Holder> owner;
    owner.reserve(rows.size());
    auto offer = [&owner](std::string_view key, Holder h) {
        auto [it, inserted] = owner.try_emplace(key, h);
        if (!inserted && starts_before(*h.started_at, h.session_id, *it->second.started_at, it->second.session_id))
            it->second = h;
    };
    for (const Row& r : rows) offer(r.key, Holder{r.session->id, &r.session->started_at});
    // Holders outside temp.aff of the keys whose holders are not all in it.
    // CROSS JOIN keeps this order: from temp.aff's records to the holders
    // of each key, never the other way round (a walk of every record).
    std::vector<std::pair<std::string, std::string>> outside_keys;  // (key, session id)
    std::map<std::string, std::optional<std::string>, std::less<>> outside_starts;
    {
        TRY_ASSIGN(st, db.prepare("SELECT r2.key, r2.session_id, s2.started_at FROM recs r1 INDEXED BY recs_session "
                                  "CROSS JOIN recs r2 CROSS JOIN sessions s2 WHERE r1.tool=?1 AND r1.skip=0 AND "
                                  "r1.session_id IN temp.aff AND (?2=0 OR r1.session_id NOT IN (SELECT session_id "
                                  "FROM dirty WHERE tool=?1)) AND r2.tool=r1.tool AND r2.key=r1.key AND r2.skip=0 AND "
                                  "r2.session_id NOT IN temp.aff AND s2.tool=r2.tool AND s2.session_id=r2.session_id"));
        st.bind(1, tool);
        st.bind(2, int64_t(dirty_closed ? 1 : 0));
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            outside_keys.emplace_back(std::string(st.text(0)), std::string(st.text(1)));
            outside_starts.try_emplace(std::string(st.text(1)), st.opt_text(2));
        }
    }
    for (const auto& [key, session_id] : outside_keys) {
        auto s = outside_starts.find(session_id);
        offer(key, Holder{s->first, &s->second});
    }

    Aggregates agg;
    UsageKey key;
    for (const Row& r : rows) {
        if (owner.find(r.key)->second.session_id != r.session->id) continue;
        key.session_id = r.session->id;
        key.model = r.model;
        key.tier = r.tier;
        key.route = r.route;
        key.hour = r.hour;
        add_to(agg.hourly[key], r.counters);
        if (!has_quarter(r.has_ts, r.ts)) continue;
        const std::string_view ts = r.ts;
        const unsigned minute = static_cast<unsigned>((ts[14] - '0') * 10 + (ts[15] - '0'));
        const unsigned q = minute / 15 * 15;
        key.hour.assign(ts.substr(0, 14));
        key.hour.push_back(static_cast<char>('0' + q / 10));
        key.hour.push_back(static_cast<char>('0' + q % 10));
        key.hour += ":00Z";
        add_to(agg.quarter[key], r.counters);
    }
    return agg;
}

Status write_quarters(Db& db, std::string_view tool, const std::map<UsageKey, Counters>& quarter) {
    TRY_ASSIGN(del, db.cached("DELETE FROM usage_q WHERE tool=?1 AND session_id IN temp.aff"));
    TRY(del->bind(1, tool).run());
    TRY_ASSIGN(
        ins,
        db.cached("INSERT OR IGNORE INTO usage_q(tool,session_id,q,model,tier,route,requests,input,output,cache_read,"
                  "cw5,cw1h,reasoning) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"));
    // The keys outlive `ins`, whose drop clears the bindings: bound uncopied.
    using sqlite::Uncopied;
    for (const auto& [k, c] : quarter)
        TRY(ins->bind_all(Uncopied{tool}, Uncopied{k.session_id}, Uncopied{k.hour}, Uncopied{k.model}, Uncopied{k.tier},
                          Uncopied{k.route}, c.requests, c.input, c.output, c.cache_read, c.cw5, c.cw1h, c.reasoning)
                .run());
    // The packed copy of the sessions just rewritten, in the same transaction.
    return insights::refresh_packed(db);
}

}  // namespace

Status rebuild_usage_q(Db& db, std::string_view tool) {
    TRY_ASSIGN(agg, aggregate_owned(db, tool, false));
    return write_quarters(db, tool, agg.quarter);
}

Result<OwnedRecords> owned_records(Db& db, std::string_view tool, std::string_view session_id) {
    OwnedRecords owned;
    std::optional<std::string> started_at;
    {
        TRY_ASSIGN(st, db.cached("SELECT started_at FROM sessions WHERE tool=?1 AND session_id=?2"));
        TRY_ASSIGN(row, st->bind_all(tool, session_id).step());
        if (!row) return owned;
        started_at = st->opt_text(0);
    }
    // Each of the session's records with every other recorded session that
    // holds its key unskipped (a row with no holder when none does): one
    // pass over the session's records, one key lookup each.
    TRY_ASSIGN(st, db.cached("SELECT r1.key, r1.ts, r1.model, r1.input, r1.output, r1.cache_read, r1.cw5, r1.cw1h, "
                             "s2.session_id, s2.started_at FROM recs r1 INDEXED BY recs_session LEFT JOIN recs r2 ON "
                             "r2.tool=r1.tool AND r2.key=r1.key AND r2.session_id<>r1.session_id AND r2.skip=0 "
                             "LEFT JOIN sessions s2 ON s2.tool=r2.tool AND s2.session_id=r2.session_id "
                             "WHERE r1.tool=?1 AND r1.session_id=?2 AND r1.skip=0"));
    st->bind_all(tool, session_id);
    std::string key;  // the record of the rows read last (a session holds a key once)
    auto record = owned.end();
    for (;;) {
        TRY_ASSIGN(row, st->step());
        if (!row) break;
        if (st->text(0) != key) {
            key.assign(st->text(0));
            record = owned.end();
            if (has_quarter(!st->is_null(1), st->text(1)))
                record = owned
                             .emplace(key, OwnedRecord{std::string(st->text(2)), st->int64(3), st->int64(4),
                                                       st->int64(5), st->int64(6), st->int64(7)})
                             .first;
        }
        if (record == owned.end() || st->is_null(8)) continue;
        if (starts_before(st->opt_text(9), st->text(8), started_at, session_id)) {
            owned.erase(record);
            record = owned.end();
        }
    }
    return owned;
}

Status upsert_usage_hourly(Db& db, std::string_view tool, const UsageKey& k, const Counters& c) {
    TRY_ASSIGN(st,
               db.cached("INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,funding,requests,input,output,"
                         "cache_read,cw5,cw1h,reasoning,version) VALUES(?1,?2,?3,?4,?5,?6,'unknown',?7,?8,?9,?10,"
                         "?11,?12,?13,1) ON CONFLICT(tool,session_id,hour,model,tier,route) DO UPDATE SET "
                         "requests=excluded.requests, input=excluded.input, output=excluded.output, "
                         "cache_read=excluded.cache_read, cw5=excluded.cw5, cw1h=excluded.cw1h, "
                         "reasoning=excluded.reasoning, version=usage_hourly.version+1"));
    return st
        ->bind_all(tool, k.session_id, k.hour, k.model, k.tier, k.route, c.requests, c.input, c.output, c.cache_read,
                   c.cw5, c.cw1h, c.reasoning)
        .run();
}

Result<uint64_t> rebuild_usage(Db& db, std::string_view tool) {
    TRY(db.exec("DROP TABLE IF EXISTS temp.aff"));
    // The dirty sessions' records are found through recs_session: left to
    // itself, SQLite walks every record of the tool in the covering key
    // index instead, so that each pass of a first import cost more than the
    // one before.
    {
        TRY_ASSIGN(st,
                   db.prepare("CREATE TEMP TABLE aff AS SELECT session_id FROM dirty WHERE tool=?1 UNION "
                              "SELECT r2.session_id FROM recs r1 INDEXED BY recs_session JOIN recs r2 ON "
                              "r2.tool=r1.tool AND r2.key=r1.key "
                              "WHERE r1.tool=?1 AND r1.session_id IN (SELECT session_id FROM dirty WHERE tool=?1)"));
        st.bind(1, tool);
        TRY(st.run());
    }
    TRY_ASSIGN(agg, aggregate_owned(db, tool, true));
    TRY(write_quarters(db, tool, agg.quarter));

    std::map<UsageKey, Counters> stored;
    {
        TRY_ASSIGN(st, db.prepare("SELECT session_id, hour, model, tier, route, requests, input, output, cache_read, "
                                  "cw5, cw1h, reasoning FROM usage_hourly WHERE tool=?1 AND session_id IN temp.aff"));
        st.bind(1, tool);
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            UsageKey k{std::string(st.text(0)), std::string(st.text(1)), std::string(st.text(2)),
                       std::string(st.text(3)), std::string(st.text(4))};
            Counters c{st.int64(5), st.int64(6), st.int64(7), st.int64(8), st.int64(9), st.int64(10), st.int64(11)};
            stored.emplace(std::move(k), c);
        }
    }
    uint64_t written = 0;
    for (const auto& [k, c] : agg.hourly) {
        auto it = stored.find(k);
        if (it != stored.end() && it->second == c) continue;
        TRY(upsert_usage_hourly(db, tool, k, c));
        ++written;
    }
    const Counters zero{};
    for (const auto& [k, c] : stored) {
        if (agg.hourly.count(k) || c == zero) continue;
        TRY(upsert_usage_hourly(db, tool, k, zero));
        ++written;
    }
    TRY_ASSIGN(clear, db.cached("DELETE FROM dirty WHERE tool=?1"));
    TRY(clear->bind(1, tool).run());
    return written;
}

}  // namespace ambrel::store
