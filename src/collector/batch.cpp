// Usage and content batches: pending rows gathered per tool, recorded in
// `batches` by rowid and version so that an acknowledgement marks exactly
// what was sent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "collector/collector.hpp"
#include "common/sha256.hpp"
#include "common/version.hpp"

namespace ambrel {
namespace {

constexpr int64_t kMaxSessions = 500;
constexpr size_t kMaxRows = 500;
constexpr int64_t kMaxItems = 200;
constexpr size_t kMaxContentBytes = 4194304;

std::atomic<uint64_t> g_batch_counter{0};

std::string new_batch_id() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string seed = std::to_string(ns > 0 ? static_cast<uint64_t>(ns) : 0) + ":" +
                             std::to_string(g_batch_counter.fetch_add(1)) + ":" +
                             std::to_string(static_cast<uint64_t>(::getpid()));
    return sha256_hex(seed).substr(0, 32);
}

std::optional<std::string> cut_opt(const std::optional<std::string>& s, size_t n) {
    if (!s) return std::nullopt;
    return cut_chars(*s, n);
}

Status record_batch(sqlite::Db& db, const std::string& id, const char* kind, const nlohmann::json& items) {
    TRY_ASSIGN(del, db.cached("DELETE FROM batches WHERE kind=?1"));
    TRY(del->bind(1, std::string_view(kind)).run());
    TRY_ASSIGN(ins, db.cached("INSERT INTO batches(batch_id, kind, items) VALUES(?1, ?2, ?3)"));
    return ins->bind_all(id, std::string_view(kind), items.dump()).run();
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
    const std::string_view key = tool.key();
    nlohmann::json items = nlohmann::json::array();
    std::unordered_set<std::string> batch_sessions;
    UsageBatch b;

    {
        TRY_ASSIGN(st, db_.prepare("SELECT rowid, version, session_id, started_at, last_activity_at, tool_version, "
                                   "remote, name, IFNULL(git_branch, branch), entrypoint, is_subagent, "
                                   "parent_session_id, account_ref FROM sessions WHERE tool=?1 AND version > "
                                   "sent_version ORDER BY started_at LIMIT ?2"));
        st.bind_all(key, kMaxSessions);
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            items.push_back({"sessions", st.int64(0), st.int64(1)});
            const std::string sid(st.text(2));
            batch_sessions.insert(sid);
            SessionRow r;
            r.session_id = cut_chars(sid, 200);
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
            b.sessions.push_back(std::move(r));
        }
    }
    // Rows of a session travel only with or after their session.
    auto session_ok = [&](const sqlite::Stmt& st, int sid_col, int sent_col) {
        return st.int64(sent_col) > 0 || batch_sessions.count(std::string(st.text(sid_col))) > 0;
    };
    {
        TRY_ASSIGN(st, db_.prepare(
                           "SELECT u.rowid, u.version, u.session_id, u.hour, u.model, u.tier, u.route, u.funding, "
                           "u.requests, u.input, u.output, u.cache_read, u.cw5, u.cw1h, u.reasoning, s.sent_version "
                           "FROM usage_hourly u JOIN sessions s ON s.tool=u.tool AND s.session_id=u.session_id "
                           "WHERE u.tool=?1 AND u.version > u.sent_version ORDER BY u.hour"));
        st.bind(1, key);
        while (b.usage_hourly.size() < kMaxRows) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            if (!session_ok(st, 2, 15)) continue;
            items.push_back({"usage_hourly", st.int64(0), st.int64(1)});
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
            b.usage_hourly.push_back(std::move(r));
        }
    }
    {
        TRY_ASSIGN(st, db_.prepare(
                           "SELECT c.rowid, c.version, c.repo_remote, c.sha, c.committed_at, c.session_id, "
                           "c.additions, c.deletions, c.ai_additions, c.files_changed, s.sent_version FROM commits c "
                           "JOIN sessions s ON s.tool=c.tool AND s.session_id=c.session_id WHERE c.tool=?1 AND "
                           "c.version > c.sent_version ORDER BY c.committed_at"));
        st.bind(1, key);
        while (b.commits.size() < kMaxRows) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            if (!session_ok(st, 5, 10)) continue;
            items.push_back({"commits", st.int64(0), st.int64(1)});
            CommitRow r;
            r.repo_remote = cut_chars(st.text(2), 500);
            r.sha = st.text(3);
            r.committed_at = cut_time(st.text(4));
            r.session_id = cut_chars(st.text(5), 200);
            r.additions = st.int64(6);
            r.deletions = st.int64(7);
            if (!st.is_null(8)) r.ai_additions = st.int64(8);
            r.files_changed = st.int64(9);
            b.commits.push_back(std::move(r));
        }
    }
    {
        TRY_ASSIGN(st, db_.prepare("SELECT p.rowid, p.version, p.session_id, p.url, p.host, p.number, p.evidence, "
                                   "s.sent_version FROM pr_links p JOIN sessions s ON s.tool=p.tool AND "
                                   "s.session_id=p.session_id WHERE p.tool=?1 AND p.version > p.sent_version"));
        st.bind(1, key);
        while (b.pr_links.size() < kMaxRows) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            if (!session_ok(st, 2, 7)) continue;
            items.push_back({"pr_links", st.int64(0), st.int64(1)});
            b.pr_links.push_back(PrRow{cut_chars(st.text(2), 200), std::string(st.text(3)), std::string(st.text(4)),
                                       st.int64(5), std::string(st.text(6))});
        }
    }
    {
        TRY_ASSIGN(st, db_.prepare("SELECT rowid, version, acct_tool, email, account_id, org_id, plan FROM accounts "
                                   "WHERE tool=?1 AND version > sent_version LIMIT ?2"));
        st.bind_all(key, kMaxSessions);
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            items.push_back({"accounts", st.int64(0), st.int64(1)});
            b.tool_accounts.push_back(AccountRow{std::string(st.text(2)), cut_opt(st.opt_text(3), 200),
                                                 cut_opt(st.opt_text(4), 200), cut_opt(st.opt_text(5), 200),
                                                 cut_opt(st.opt_text(6), 200)});
        }
    }
    if (items.empty()) return std::optional<UsageBatch>();
    b.batch_id = new_batch_id();
    TRY(record_batch(db_, b.batch_id, "usage", items));
    b.schema = 1;
    b.collector_version = std::string(kVersion);
    b.parser_version = std::string(key) + "@1";
    b.tool = key;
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
    TRY(record_batch(db_, b.batch_id, "content", items));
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
