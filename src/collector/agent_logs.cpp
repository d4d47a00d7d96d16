#include "collector/agent_logs.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "collector/insights/transcript.hpp"
#include "collector/store.hpp"
#include "collector/tools/claude.hpp"
#include "common/json.hpp"

namespace ambrel::store {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLines = 100;

// The session the first side-chain line among the log's first lines names,
// when it is not the log's own.
std::optional<std::string> parent_named(const fs::path& log, std::string_view own_id) {
    auto lines = transcript::Lines::open(log);
    if (!lines.ok()) return std::nullopt;
    std::optional<std::string> parent;
    for (int n = 0; n < kMaxLines && !parent; ++n) {
        const auto line = lines->next();
        if (!line) break;
        json::with_document(*line, [&](const json::element& root) {
            if (!json::is_true(json::get(root, "isSidechain"))) return;
            const auto named = json::get_str(root, "sessionId");
            if (named && !named->empty() && *named != own_id) parent = std::string(*named);
        });
    }
    return parent;
}

}  // namespace

Status link_agent_logs(sqlite::Db& db) {
    TRY_ASSIGN(done, meta_get(db, "agent_logs"));
    if (done) return {};
    std::vector<std::pair<std::string, std::string>> found;  // session id, log path
    {
        TRY_ASSIGN(st, db.prepare("SELECT f.path FROM files f WHERE f.tool = 'claude_code'"));
        for (;;) {
            TRY_ASSIGN(row, st.step());
            if (!row) break;
            if (st.type(0) != SQLITE_TEXT) continue;
            const std::string path(st.text(0));
            auto ref = claude::session_for(path);
            if (ref && ref->agent_log) found.emplace_back(std::move(ref->id), path);
        }
    }
    std::vector<std::pair<std::string, std::string>> links;  // session id, parent
    {
        TRY_ASSIGN(st, db.prepare("SELECT 1 FROM sessions WHERE tool = 'claude_code' AND session_id = ?1 AND "
                                  "parent_session_id IS NULL"));
        for (const auto& [id, path] : found) {
            st.bind(1, id);
            TRY_ASSIGN(row, st.step());
            sqlite3_reset(st.handle());
            if (!row) continue;
            if (auto parent = parent_named(path, id)) links.emplace_back(id, std::move(*parent));
        }
    }
    TRY_ASSIGN(tx, sqlite::Transaction::begin(db));
    {
        TRY_ASSIGN(up, db.prepare("UPDATE sessions SET parent_session_id = ?2, is_subagent = 1, version = version + 1 "
                                  "WHERE tool = 'claude_code' AND session_id = ?1 AND parent_session_id IS NULL"));
        for (const auto& [id, parent] : links) { TRY(up.bind(1, id).bind(2, parent).run()); }
    }
    TRY(meta_set(db, "agent_logs", "1"));
    return tx.commit();
}

}  // namespace ambrel::store
