// Usage and content batches: pending rows gathered per tool, recorded in
// `batches` by rowid and version so that an acknowledgement marks exactly
// what was sent.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "collector/collector.hpp"
#include "common/sha256.hpp"
#include "common/version.hpp"

namespace ambrel {
namespace {

// Rows of each kind in one usage batch.
constexpr size_t kMaxRows = 500;
constexpr int64_t kMaxItems = 200;
constexpr size_t kMaxContentBytes = 4194304;

std::atomic<uint64_t> g_batch_counter{0};

std::string new_batch_id() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string seed = std::to_string(ns > 0 ? static_cast<uint64_t>(ns) : 0) + ":" +
                             std::to_string(g_batch_counter.fetch_add(1)) + ":" +
                             std::to_string(static_cast<uint64_t>(::getpid()));
    return sha256_hex(seed).substr(0, 32);
}

// Lets the set of batch sessions be searched with a column's text as it is.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

std::optional<std::string> cut_opt(const std::optional<std::string>& s, size_t n) {
    if (!s) return std::nullopt;
    return cut_chars(*s, n);
}

// Replaces the outstanding record of the kind; `items` is compact JSON.
Status record_batch(sqlite::Db& db, const std::string& id, const char* kind, std::string_view items) {
    TRY_ASSIGN(del, db.cached("DELETE FROM batches WHERE kind=?1"));
    TRY(del->bind(1, std::string_view(kind)).run());
    TRY_ASSIGN(ins, db.cached("INSERT INTO batches(batch_id, kind, items) VALUES(?1, ?2, ?3)"));
    return ins->bind_all(id, std::string_view(kind), items).run();
}

// A usage batch while its pending rows are read: the rows, the batch record's
// items and the full (uncut) ids of the sessions it sends.
struct UsageGathering {
    UsageBatch batch;
    // The record's [table, rowid, version] entries, an open compact JSON
    // array written as text: table names need no escaping, and a JSON value
    // per row would cost three allocations.
    std::string items = "[";
    std::unordered_set<std::string, TextHash, std::equal_to<>> batch_sessions;

    bool empty() const { return items.size() == 1; }
    void add_item(std::string_view table, int64_t rowid, int64_t version) {
        items += empty() ? "[\"" : ",[\"";
        items += table;
        items += "\",";
        append_decimal(rowid);
        items += ',';
        append_decimal(version);
        items += ']';
    }
    void append_decimal(int64_t n) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        items.append(digits, end);
    }
};

// How the rows of a table depend on the sessions of the batch.
enum class SessionRule : uint8_t {
    // The rows are sessions: each one's id joins the batch sessions.
    Opens,
    // A row goes only with or after its session: when the session was
    // acknowledged before (its sent_version, the last column, is above 0) or
    // is in this batch. A row left out does not count towards the limit.
    Follows,
    // Every row is taken.
    None,
};

// One kind of pending row. Every select gives the row's rowid and version
// first; ?1 is the tool key and ?2, when `limit_in_select`, the limit.
struct PendingRows {
    const char* table;  // as named in the batch record
    const char* select;
    bool limit_in_select;
    size_t limit;
    SessionRule rule;
    int session_column;  // the session id, for the session rules
    // Appends the row to its list in the batch.
    void (*read)(const sqlite::Stmt& st, UsageBatch& batch);
};

void read_session(const sqlite::Stmt& st, UsageBatch& batch) {
    SessionRow r;
    r.session_id = cut_chars(st.text(2), 200);
    r.started_at = cut_time(st.text(3));
    r.last_activity_at = cut_time(st.text(4));
    r.tool_version = cut_opt(st.opt_text(5), 100);
    r.remote = cut_opt(st.opt_text(6), 500);
    r.name = cut_opt(st.opt_text(7), 200);
    r.branch = cut_opt(st.opt_text(8), 200);
    r.entrypoint = st.is_null(9) ? "unknown" : std::string(st.text(9));
    r.is_subagent = st.int64(10) != 0;
    r.parent_session_id = cut_opt(st.opt_text(11), 200);
    r.account_ref = st.opt_text(12);
    batch.sessions.push_back(std::move(r));
}

void read_usage(const sqlite::Stmt& st, UsageBatch& batch) {
    UsageRow r;
    r.session_id = cut_chars(st.text(2), 200);
    r.hour = st.text(3);
    r.model = cut_chars(st.text(4), 100);
    r.tier = st.text(5);
    r.route = st.text(6);
    r.funding = st.text(7);
    r.requests = st.int64(8);
    r.input = st.int64(9);
    r.output = st.int64(10);
    r.cache_read = st.int64(11);
    r.cw5 = st.int64(12);
    r.cw1h = st.int64(13);
    r.reasoning = st.int64(14);
    batch.usage_hourly.push_back(std::move(r));
}

void read_commit(const sqlite::Stmt& st, UsageBatch& batch) {
    CommitRow r;
    r.repo_remote = cut_chars(st.text(2), 500);
    r.sha = st.text(3);
    r.committed_at = cut_time(st.text(4));
    r.session_id = cut_chars(st.text(5), 200);
    r.additions = st.int64(6);
    r.deletions = st.int64(7);
    if (!st.is_null(8)) r.ai_additions = st.int64(8);
    r.files_changed = st.int64(9);
    batch.commits.push_back(std::move(r));
}

void read_pr_link(const sqlite::Stmt& st, UsageBatch& batch) {
    batch.pr_links.push_back(PrRow{cut_chars(st.text(2), 200), std::string(st.text(3)), std::string(st.text(4)),
                                   st.int64(5), std::string(st.text(6))});
}

void read_account(const sqlite::Stmt& st, UsageBatch& batch) {
    batch.tool_accounts.push_back(AccountRow{std::string(st.text(2)), cut_opt(st.opt_text(3), 200),
                                             cut_opt(st.opt_text(4), 200), cut_opt(st.opt_text(5), 200),
                                             cut_opt(st.opt_text(6), 200)});
}

// The five kinds in the order of a batch record: sessions first, so that the
// rows that follow a session see whether it is in the batch.
constexpr PendingRows kPendingRows[] = {
    {.table = "sessions",
     .select = "SELECT rowid, version, session_id, started_at, last_activity_at, tool_version, remote, name, "
               "IFNULL(git_branch, branch), entrypoint, is_subagent, parent_session_id, account_ref FROM sessions "
               "WHERE tool=?1 AND version > sent_version ORDER BY started_at LIMIT ?2",
     .limit_in_select = true,
     .limit = kMaxRows,
     .rule = SessionRule::Opens,
     .session_column = 2,
     .read = read_session},
    {.table = "usage_hourly",
     .select = "SELECT u.rowid, u.version, u.session_id, u.hour, u.model, u.tier, u.route, u.funding, u.requests, "
               "u.input, u.output, u.cache_read, u.cw5, u.cw1h, u.reasoning, s.sent_version FROM usage_hourly u "
               "JOIN sessions s ON s.tool=u.tool AND s.session_id=u.session_id WHERE u.tool=?1 AND u.version > "
               "u.sent_version ORDER BY u.hour",
     .limit_in_select = false,
     .limit = kMaxRows,
     .rule = SessionRule::Follows,
     .session_column = 2,
     .read = read_usage},
    {.table = "commits",
     .select = "SELECT c.rowid, c.version, c.repo_remote, c.sha, c.committed_at, c.session_id, c.additions, "
               "c.deletions, c.ai_additions, c.files_changed, s.sent_version FROM commits c JOIN sessions s ON "
               "s.tool=c.tool AND s.session_id=c.session_id WHERE c.tool=?1 AND c.version > c.sent_version "
               "ORDER BY c.committed_at",
     .limit_in_select = false,
     .limit = kMaxRows,
     .rule = SessionRule::Follows,
     .session_column = 5,
     .read = read_commit},
    // No order: the store's.
    {.table = "pr_links",
     .select = "SELECT p.rowid, p.version, p.session_id, p.url, p.host, p.number, p.evidence, s.sent_version FROM "
               "pr_links p JOIN sessions s ON s.tool=p.tool AND s.session_id=p.session_id WHERE p.tool=?1 AND "
               "p.version > p.sent_version",
     .limit_in_select = false,
     .limit = kMaxRows,
     .rule = SessionRule::Follows,
     .session_column = 2,
     .read = read_pr_link},
    {.table = "accounts",
     .select = "SELECT rowid, version, acct_tool, email, account_id, org_id, plan FROM accounts WHERE tool=?1 AND "
               "version > sent_version LIMIT ?2",
     .limit_in_select = true,
     .limit = kMaxRows,
     .rule = SessionRule::None,
     .session_column = -1,
     .read = read_account},
};

// Reads one kind of pending row of the tool into the batch, up to its limit.
Status gather(sqlite::Db& db, std::string_view tool, const PendingRows& rows, UsageGathering& gathering) {
    TRY_ASSIGN(st, db.cached(rows.select));
    st->bind(1, tool);
    if (rows.limit_in_select) st->bind(2, static_cast<int64_t>(rows.limit));
    const int sent_column = sqlite3_column_count(st->handle()) - 1;
    size_t taken = 0;
    while (taken < rows.limit) {
        TRY_ASSIGN(row, st->step());
        if (!row) break;
        if (rows.rule == SessionRule::Follows && st->int64(sent_column) <= 0 &&
            !gathering.batch_sessions.contains(st->text(rows.session_column)))
            continue;
        if (rows.rule == SessionRule::Opens) gathering.batch_sessions.emplace(st->text(rows.session_column));
        gathering.add_item(rows.table, st->int64(0), st->int64(1));
        rows.read(*st, gathering.batch);
        ++taken;
    }
    return {};
}

}  // namespace

std::string cut_chars(std::string_view text, size_t n) {
    size_t i = 0, chars = 0;
    while (i < text.size() && chars < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

std::string cut_time(std::string_view text) {
    if (text.size() < 19) return std::string(text);
    std::string out(text.substr(0, 19));
    out.push_back('Z');
    return out;
}

Result<std::optional<UsageBatch>> Collector::next_usage_batch(Tool tool) {
    UsageGathering gathering;
    for (const PendingRows& rows : kPendingRows) TRY(gather(db_, tool.key(), rows, gathering));
    // Nothing pending: the outstanding record, if any, stays.
    if (gathering.empty()) return std::optional<UsageBatch>();
    UsageBatch& b = gathering.batch;
    b.batch_id = new_batch_id();
    TRY(record_batch(db_, b.batch_id, "usage", gathering.items + ']'));
    b.schema = 1;
    b.collector_version = std::string(kVersion);
    b.parser_version = std::string(tool.key()) + "@1";
    b.tool = tool.key();
    return std::optional<UsageBatch>(std::move(b));
}

Result<std::optional<ContentBatch>> Collector::next_content_batch(Tool tool) {
    const std::string_view key = tool.key();
    nlohmann::json items = nlohmann::json::array();
    ContentBatch b;
    {
        TRY_ASSIGN(st, db_.prepare("SELECT rowid, session_id, item_id, ts, kind, tool_name, text, redactions FROM "
                                   "content WHERE tool=?1 ORDER BY ts LIMIT ?2"));
        st.bind_all(key, kMaxItems);
        size_t running = 0;
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            const std::string_view text = st.text(6);
            if (!b.items.empty() && running + text.size() > kMaxContentBytes) break;
            items.push_back({std::string(key), std::string(st.text(2))});
            ContentItem it;
            it.session_id = cut_chars(st.text(1), 200);
            it.item_id = st.text(2);
            it.ts = cut_time(st.text(3));
            it.kind = st.text(4);
            it.tool_name = st.opt_text(5);
            it.text = text;
            it.redactions = static_cast<uint32_t>(st.int64(7));
            b.items.push_back(std::move(it));
            running += text.size() + 300;
        }
    }
    if (b.items.empty()) return std::optional<ContentBatch>();
    b.batch_id = new_batch_id();
    TRY(record_batch(db_, b.batch_id, "content", items.dump()));
    b.tool = key;
    return std::optional<ContentBatch>(std::move(b));
}

Status Collector::ack(std::string_view batch_id) {
    TRY_ASSIGN(tx, sqlite::Transaction::begin(db_));
    std::string kind, items_text;
    {
        TRY_ASSIGN(st, db_.cached("SELECT kind, items FROM batches WHERE batch_id=?1"));
        st->bind(1, batch_id);
        TRY_ASSIGN(row, st->step());
        if (!row) return tx.rollback();
        kind = st->text(0);
        items_text = st->text(1);
    }
    const nlohmann::json items = nlohmann::json::parse(items_text, nullptr, false);
    if (items.is_discarded() || !items.is_array()) return err(ErrorKind::Corrupt, "the batch record does not parse");
    if (kind == "content") {
        TRY_ASSIGN(del, db_.cached("DELETE FROM content WHERE tool=?1 AND item_id=?2"));
        for (const auto& e : items) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
                return err(ErrorKind::Corrupt, "the batch record does not parse");
            TRY(del->bind_all(e[0].get<std::string>(), e[1].get<std::string>()).run());
        }
    } else {
        for (const auto& e : items) {
            if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_number_integer() ||
                !e[2].is_number_integer())
                return err(ErrorKind::Corrupt, "the batch record does not parse");
            const std::string table = e[0].get<std::string>();
            if (table != "sessions" && table != "usage_hourly" && table != "commits" && table != "pr_links" &&
                table != "accounts")
                continue;
            TRY_ASSIGN(up, db_.cached("UPDATE " + table + " SET sent_version=MAX(sent_version, ?2) WHERE rowid=?1"));
            TRY(up->bind_all(e[1].get<int64_t>(), e[2].get<int64_t>()).run());
        }
    }
    TRY_ASSIGN(del, db_.cached("DELETE FROM batches WHERE batch_id=?1"));
    TRY(del->bind(1, batch_id).run());
    return tx.commit();
}

}  // namespace ambrel
