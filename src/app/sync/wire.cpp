#include "app/sync/wire.hpp"

#include "common/text.hpp"

namespace ambrel::sync {
namespace {

using Ordered = nlohmann::ordered_json;

// Texts are made valid UTF-8 before a character cut, so that a replaced
// sequence counts as the one character it becomes; a time is cut first (its
// cut is in bytes) and then made valid.
std::string whole(std::string_view s) { return text::lossy_utf8(s); }
std::string cut(std::string_view s, size_t n) { return cut_chars(text::lossy_utf8(s), n); }
std::string time_text(std::string_view s) { return text::lossy_utf8(cut_time(s)); }

Ordered whole_or_null(const std::optional<std::string>& s) { return s ? Ordered(whole(*s)) : Ordered(nullptr); }
Ordered cut_or_null(const std::optional<std::string>& s, size_t n) {
    return s ? Ordered(cut(*s, n)) : Ordered(nullptr);
}

Ordered session_value(const SessionRow& r) {
    Ordered project = Ordered::object();
    project["remote"] = cut_or_null(r.remote, 500);
    project["name"] = cut_or_null(r.name, 200);
    project["branch"] = cut_or_null(r.branch, 200);
    Ordered o = Ordered::object();
    o["session_id"] = cut(r.session_id, 200);
    o["started_at"] = time_text(r.started_at);
    o["last_activity_at"] = time_text(r.last_activity_at);
    o["tool_version"] = cut_or_null(r.tool_version, 100);
    o["project"] = std::move(project);
    o["entrypoint"] = whole(r.entrypoint);
    o["is_subagent"] = r.is_subagent;
    o["parent_session_id"] = cut_or_null(r.parent_session_id, 200);
    o["account_ref"] = whole_or_null(r.account_ref);
    return o;
}

Ordered usage_value(const UsageRow& r) {
    Ordered o = Ordered::object();
    o["session_id"] = cut(r.session_id, 200);
    o["hour"] = whole(r.hour);
    o["model"] = cut(r.model, 100);
    o["tier"] = whole(r.tier);
    o["route"] = whole(r.route);
    o["funding"] = whole(r.funding);
    o["requests"] = r.requests;
    o["input_tokens"] = r.input;
    o["output_tokens"] = r.output;
    o["cache_read_tokens"] = r.cache_read;
    o["cache_write_5m_tokens"] = r.cw5;
    o["cache_write_1h_tokens"] = r.cw1h;
    o["reasoning_tokens"] = r.reasoning;
    return o;
}

Ordered commit_value(const CommitRow& r) {
    Ordered o = Ordered::object();
    o["repo_remote"] = cut(r.repo_remote, 500);
    o["sha"] = whole(r.sha);
    o["committed_at"] = time_text(r.committed_at);
    o["session_id"] = cut(r.session_id, 200);
    o["additions"] = r.additions;
    o["deletions"] = r.deletions;
    o["ai_additions"] = r.ai_additions ? Ordered(*r.ai_additions) : Ordered(nullptr);
    o["files_changed"] = r.files_changed;
    return o;
}

Ordered pr_value(const PrRow& r) {
    Ordered o = Ordered::object();
    o["session_id"] = cut(r.session_id, 200);
    o["url"] = whole(r.url);
    o["host"] = whole(r.host);
    o["number"] = r.number;
    o["evidence"] = whole(r.evidence);
    return o;
}

Ordered account_value(const AccountRow& r) {
    Ordered o = Ordered::object();
    o["tool"] = whole(r.acct_tool);
    o["email"] = cut_or_null(r.email, 200);
    o["account_id"] = cut_or_null(r.account_id, 200);
    o["org_id"] = cut_or_null(r.org_id, 200);
    o["plan"] = cut_or_null(r.plan, 200);
    return o;
}

template <class Row>
Ordered array_of(const std::vector<Row>& rows, Ordered (*value)(const Row&)) {
    Ordered a = Ordered::array();
    for (const Row& r : rows) a.push_back(value(r));
    return a;
}

}  // namespace

Ordered usage_document(const UsageBatch& batch) {
    Ordered o = Ordered::object();
    o["schema"] = batch.schema;
    o["collector_version"] = whole(batch.collector_version);
    o["parser_version"] = whole(batch.parser_version);
    o["tool"] = whole(batch.tool);
    o["sessions"] = array_of(batch.sessions, session_value);
    o["usage_hourly"] = array_of(batch.usage_hourly, usage_value);
    o["commits"] = array_of(batch.commits, commit_value);
    o["pr_links"] = array_of(batch.pr_links, pr_value);
    o["tool_accounts"] = array_of(batch.tool_accounts, account_value);
    return o;
}

std::string usage_body(const UsageBatch& batch) { return compact(usage_document(batch)); }

Ordered content_item(const ContentItem& item) {
    Ordered o = Ordered::object();
    o["session_id"] = cut(item.session_id, 200);
    o["item_id"] = whole(item.item_id);
    o["ts"] = time_text(item.ts);
    o["kind"] = whole(item.kind);
    o["tool_name"] = whole_or_null(item.tool_name);
    o["text"] = whole(item.text);
    o["redactions"] = item.redactions;
    return o;
}

Ordered content_document(std::string_view tool, std::vector<Ordered> items) {
    Ordered o = Ordered::object();
    o["schema"] = 1;
    o["tool"] = whole(tool);
    o["items"] = Ordered(std::move(items));
    return o;
}

std::string content_body(std::string_view tool, const std::vector<ContentItem>& items) {
    std::vector<Ordered> values;
    values.reserve(items.size());
    for (const ContentItem& item : items) values.push_back(content_item(item));
    return compact(content_document(tool, std::move(values)));
}

std::string compact(const Ordered& document) {
    return document.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace ambrel::sync
