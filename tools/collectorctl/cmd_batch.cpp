#include "cli.hpp"
#include "collector/collector.hpp"
#include "output.hpp"

namespace ambrel::cli {
namespace {

Json usage_json(const UsageBatch& b) {
    Json out;
    out["batch_id"] = b.batch_id;
    out["schema"] = b.schema;
    out["collector_version"] = b.collector_version;
    out["parser_version"] = b.parser_version;
    out["tool"] = b.tool;
    Json sessions = Json::array();
    for (const auto& s : b.sessions) {
        Json j;
        j["session_id"] = s.session_id;
        j["started_at"] = s.started_at;
        j["last_activity_at"] = s.last_activity_at;
        j["tool_version"] = opt(s.tool_version);
        j["remote"] = opt(s.remote);
        j["name"] = opt(s.name);
        j["branch"] = opt(s.branch);
        j["entrypoint"] = s.entrypoint;
        j["is_subagent"] = s.is_subagent;
        j["parent_session_id"] = opt(s.parent_session_id);
        j["account_ref"] = opt(s.account_ref);
        sessions.push_back(std::move(j));
    }
    out["sessions"] = std::move(sessions);
    Json usage = Json::array();
    for (const auto& u : b.usage_hourly) {
        Json j;
        j["session_id"] = u.session_id;
        j["hour"] = u.hour;
        j["model"] = u.model;
        j["tier"] = u.tier;
        j["route"] = u.route;
        j["funding"] = u.funding;
        j["requests"] = u.requests;
        j["input"] = u.input;
        j["output"] = u.output;
        j["cache_read"] = u.cache_read;
        j["cw5"] = u.cw5;
        j["cw1h"] = u.cw1h;
        j["reasoning"] = u.reasoning;
        usage.push_back(std::move(j));
    }
    out["usage_hourly"] = std::move(usage);
    Json commits = Json::array();
    for (const auto& c : b.commits) {
        Json j;
        j["repo_remote"] = c.repo_remote;
        j["sha"] = c.sha;
        j["committed_at"] = c.committed_at;
        j["session_id"] = c.session_id;
        j["additions"] = c.additions;
        j["deletions"] = c.deletions;
        j["ai_additions"] = opt(c.ai_additions);
        j["files_changed"] = c.files_changed;
        commits.push_back(std::move(j));
    }
    out["commits"] = std::move(commits);
    Json prs = Json::array();
    for (const auto& p : b.pr_links) {
        Json j;
        j["session_id"] = p.session_id;
        j["url"] = p.url;
        j["host"] = p.host;
        j["number"] = p.number;
        j["evidence"] = p.evidence;
        prs.push_back(std::move(j));
    }
    out["pr_links"] = std::move(prs);
    Json accounts = Json::array();
    for (const auto& a : b.tool_accounts) {
        Json j;
        j["acct_tool"] = a.acct_tool;
        j["email"] = opt(a.email);
        j["account_id"] = opt(a.account_id);
        j["org_id"] = opt(a.org_id);
        j["plan"] = opt(a.plan);
        accounts.push_back(std::move(j));
    }
    out["tool_accounts"] = std::move(accounts);
    return out;
}

Json content_json(const ContentBatch& b) {
    Json out;
    out["batch_id"] = b.batch_id;
    out["schema"] = b.schema;
    out["tool"] = b.tool;
    Json items = Json::array();
    for (const auto& i : b.items) {
        Json j;
        j["session_id"] = i.session_id;
        j["item_id"] = i.item_id;
        j["ts"] = i.ts;
        j["kind"] = i.kind;
        j["tool_name"] = opt(i.tool_name);
        j["text"] = i.text;
        j["redactions"] = i.redactions;
        items.push_back(std::move(j));
    }
    out["items"] = std::move(items);
    return out;
}

}  // namespace

int cmd_batch(const Args& args) {
    if (args.positional.size() != 2 || (args.positional[0] != "usage" && args.positional[0] != "content"))
        return usage("usage: collectorctl batch usage|content TOOL [--data-dir D]");
    const auto tool = Tool::from_key(args.positional[1]);
    if (!tool) return usage("unknown tool \"" + args.positional[1] + "\"");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    options.homes = ToolHomes{};
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);
    if (args.positional[0] == "usage") {
        auto b = collector->next_usage_batch(*tool);
        if (!b.ok()) return fail(b.error().message);
        print_json(b.value() ? usage_json(*b.value()) : Json(nullptr));
    } else {
        auto b = collector->next_content_batch(*tool);
        if (!b.ok()) return fail(b.error().message);
        print_json(b.value() ? content_json(*b.value()) : Json(nullptr));
    }
    return 0;
}

}  // namespace ambrel::cli
