#include "routes.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <optional>

#include "collector/accounts.hpp"
#include "collector/prices.hpp"

namespace ambrel::devservice {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kAccountPrefix = "/v1/desktop/tool-accounts/";
constexpr std::string_view kDownloadsPrefix = "/downloads/";
constexpr size_t kMaxAccountRef = 200;

Reply json_reply(int status, const Ordered& document) {
    Reply reply;
    reply.status = status;
    reply.body = document.dump(-1, ' ', false, Ordered::error_handler_t::replace);
    return reply;
}

Reply refusal(int status, std::string_view code, std::string_view message) {
    return json_reply(status, Ordered{{"error", code}, {"message", message}});
}

Reply bad_document(std::string_view message) { return refusal(400, "invalid_request", message); }

// The body as a JSON object, or none when it is anything else.
std::optional<Json> object_body(std::string_view body) {
    Json document = Json::parse(body, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    return document;
}

std::optional<std::string> first_param(const Call& call, std::string_view name) {
    if (call.params)
        for (const auto& [key, value] : *call.params)
            if (key == name) return value;
    return std::nullopt;
}

// `text` as a query value: unreserved characters as they are, every other
// byte as %XX.
std::string query_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Ordered user() { return Ordered{{"email", "dev@example.com"}, {"name", "Dev User"}}; }
Ordered workspace() { return Ordered{{"id", "ws-dev"}, {"name", "Development"}}; }

bool valid_account_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > kMaxAccountRef) return false;
    for (unsigned char c : ref)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

struct Routes::Route {
    Base base;
    std::string_view method;
    std::string_view path;  // a path ending in "/" takes one more segment
    Reply (Routes::*handler)(const Call&);
};

const Routes::Route Routes::kRoutes[] = {
    {Base::Dashboard, "GET", "/desktop/authorize", &Routes::authorize},
    {Base::Dashboard, "POST", "/api/desktop/token", &Routes::token},
    {Base::Dashboard, "POST", "/api/desktop/revoke", &Routes::revoke},
    {Base::Ingest, "GET", "/v1/desktop/me", &Routes::me},
    {Base::Ingest, "POST", "/v1/desktop/heartbeat", &Routes::heartbeat},
    {Base::Ingest, "POST", "/v1/desktop/ingest", &Routes::ingest},
    {Base::Ingest, "POST", "/v1/desktop/content", &Routes::content},
    {Base::Ingest, "GET", "/v1/desktop/prices", &Routes::prices},
    {Base::Ingest, "GET", "/v1/desktop/tool-accounts", &Routes::tool_accounts},
    {Base::Ingest, "PUT", kAccountPrefix, &Routes::set_account_class},
    {Base::Ingest, "PUT", "/v1/desktop/content-preference", &Routes::content_preference},
    {Base::Ingest, "POST", "/v1/desktop/content-exemption", &Routes::request_exemption},
    {Base::Ingest, "DELETE", "/v1/desktop/content-exemption", &Routes::withdraw_exemption},
    {Base::Dashboard, "GET", kManifestRoute, &Routes::manifest},
    {Base::Dashboard, "GET", kDownloadsPrefix, &Routes::package},
};

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

Routes::Routes(std::string dashboard_base, std::string ingest_base)
    : dashboard_base_(std::move(dashboard_base)), ingest_base_(std::move(ingest_base)) {
    reset_locked();
}

bool Routes::matches(const Route& route, std::string_view path) {
    if (!route.path.ends_with('/')) return path == route.path;
    if (!path.starts_with(route.path)) return false;
    const std::string_view segment = path.substr(route.path.size());
    return !segment.empty() && segment.find('/') == std::string_view::npos;
}

std::optional<Base> Routes::base_of(std::string_view route) {
    for (const Route& known : kRoutes)
        if (matches(known, route)) return known.base;
    return std::nullopt;
}

Reply Routes::answer(const Call& call) {
    bool path_known = false;
    for (const Route& route : kRoutes) {
        if (route.base != call.base || !matches(route, call.route)) continue;
        path_known = true;
        if (route.method != call.method) continue;
        std::lock_guard lock(mutex_);
        return (this->*route.handler)(call);
    }
    if (path_known) return refusal(405, "method_not_allowed", "This method is not allowed here.");
    return refusal(404, "not_found", "No such route.");
}

void Routes::reset() {
    std::lock_guard lock(mutex_);
    reset_locked();
}

void Routes::reset_locked() {
    codes_ = 0;
    tokens_ = 0;
    policy_ = Ordered{{"enabled", false}, {"policy", "optional"}, {"reason", "workspace_default"}, {"can_change", true}};
    accounts_.clear();
    classes_.clear();
    release_ = Release{};
}

void Routes::publish(Release release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
}

// The sign-in page: in reality the user signs in there; here it sends the
// browser straight back to the application with a fresh code and the state.
Reply Routes::authorize(const Call& call) {
    const auto redirect = first_param(call, "redirect_uri");
    if (!redirect || redirect->empty()) return bad_document("redirect_uri is missing.");
    std::string location = *redirect;
    location += location.find('?') == std::string::npos ? '?' : '&';
    location += "code=devcode-" + std::to_string(++codes_);
    if (const auto state = first_param(call, "state")) location += "&state=" + query_escape(*state);
    Reply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", std::move(location));
    reply.content_type.clear();
    return reply;
}

Reply Routes::token(const Call& call) {
    const auto request = object_body(call.body);
    const auto code = request ? text_member(*request, "code") : std::nullopt;
    if (!code || code->empty()) return refusal(400, "invalid_grant", "The code is missing.");
    const std::string number = std::to_string(++tokens_);
    return json_reply(200, Ordered{{"token", "devtoken-" + number},
                                   {"device_id", "device-" + number},
                                   {"user", user()},
                                   {"workspace", workspace()},
                                   {"ingest_url", ingest_base_}});
}

Reply Routes::revoke(const Call&) { return json_reply(200, Ordered::object()); }

Reply Routes::me(const Call&) {
    return json_reply(200, Ordered{{"user", user()},
                                   {"workspace", workspace()},
                                   {"content_capture", policy_},
                                   {"lookback_days", 90}});
}

Reply Routes::heartbeat(const Call& call) {
    if (!object_body(call.body)) return bad_document("The heartbeat is not a JSON object.");
    return json_reply(200, Ordered::object());
}

// Every row is taken: "accepted" counts each array of the document.
Reply Routes::ingest(const Call& call) {
    const auto document = object_body(call.body);
    if (!document) return bad_document("The document is not a JSON object.");
    Ordered accepted = Ordered::object();
    for (const char* key : {"sessions", "usage_hourly", "commits", "pr_links", "tool_accounts"}) {
        auto it = document->find(key);
        if (it == document->end() || !it->is_array()) return bad_document(std::string("\"") + key + "\" is not a list.");
        accepted[key] = it->size();
    }
    remember_accounts(document->at("tool_accounts"));
    return json_reply(200, Ordered{{"accepted", std::move(accepted)}});
}

Reply Routes::content(const Call& call) {
    const auto document = object_body(call.body);
    auto items = document ? document->find("items") : Json::const_iterator();
    if (!document || items == document->end() || !items->is_array())
        return bad_document("The document has no list of items.");
    return json_reply(
        200, Ordered{{"accepted", items->size()}, {"retry_item_ids", Ordered::array()}, {"not_captured", 0}});
}

Reply Routes::prices(const Call&) {
    Reply reply;
    reply.body = std::string(prices::bundled_json());
    return reply;
}

Reply Routes::tool_accounts(const Call&) {
    Ordered list = Ordered::array();
    for (const ToolAccount& account : accounts_) {
        auto cls = classes_.find(account.ref);
        list.push_back(Ordered{{"account_ref", account.ref},
                               {"tool", account.tool},
                               {"email", account.email},
                               {"class", cls == classes_.end() ? "work" : cls->second},
                               {"locked_by_admin", false}});
    }
    return json_reply(200, Ordered{{"accounts", std::move(list)}});
}

// Any well-formed reference takes a class, also one that no document has
// reported yet: it applies once that account appears.
Reply Routes::set_account_class(const Call& call) {
    const std::string_view ref = call.route.substr(kAccountPrefix.size());
    if (!valid_account_ref(ref)) return refusal(404, "not_found", "No such account.");
    const auto request = object_body(call.body);
    const auto cls = request ? text_member(*request, "class") : std::nullopt;
    if (!cls || (*cls != "personal" && *cls != "work")) return bad_document("The class is not \"personal\" or \"work\".");
    classes_[std::string(ref)] = *cls;
    return json_reply(200, Ordered{{"account_ref", ref}, {"class", *cls}});
}

Reply Routes::content_preference(const Call& call) {
    const auto request = object_body(call.body);
    auto enabled = request ? request->find("enabled") : Json::const_iterator();
    if (!request || enabled == request->end() || !enabled->is_boolean())
        return bad_document("\"enabled\" is not true or false.");
    policy_["enabled"] = enabled->get<bool>();
    policy_["reason"] = "member_choice";
    return json_reply(200, Ordered{{"content_capture", policy_}});
}

Reply Routes::request_exemption(const Call& call) {
    const auto request = object_body(call.body);
    const auto reason = request ? text_member(*request, "reason") : std::nullopt;
    if (!reason || reason->empty()) return bad_document("The reason is missing.");
    if (policy_.contains("exemption")) return refusal(409, "conflict", "An exemption was already requested.");
    policy_["exemption"] = Ordered{{"status", "pending"}};
    return json_reply(200, Ordered{{"content_capture", policy_}});
}

Reply Routes::withdraw_exemption(const Call&) {
    policy_.erase("exemption");
    return json_reply(200, Ordered{{"content_capture", policy_}});
}

// Each row names its account the way the application's references do; a row
// without id and e-mail has no reference and is not listed.
void Routes::remember_accounts(const Json& rows) {
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        const auto tool = text_member(row, "tool");
        if (!tool) continue;
        accounts::Account account{*tool, text_member(row, "email"), text_member(row, "account_id"),
                                  text_member(row, "org_id"), text_member(row, "plan")};
        const auto ref = account.account_ref();
        if (!ref) continue;
        const Ordered email = account.email ? Ordered(*account.email) : Ordered(nullptr);
        bool known = false;
        for (ToolAccount& entry : accounts_) {
            if (entry.ref != *ref) continue;
            entry.email = email;
            known = true;
        }
        if (!known) accounts_.push_back(ToolAccount{*ref, *tool, email});
    }
}

}  // namespace ambrel::devservice

namespace ambrel::devservice {

std::string Routes::package_route() const {
    return std::string(kDownloadsPrefix) + "Quorvel-Ambrel-" + release_.version + "-" + release_.platform;
}

// The static manifest of the latest release: its version and notes, and
// for its platform the package's address and signature.
Reply Routes::manifest(const Call&) {
    const std::string signature = base64(release_.signature);
    const Ordered entry{{"signature", signature}, {"url", dashboard_base_ + package_route()}};
    return json_reply(200, Ordered{{"version", release_.version},
                                   {"notes", release_.notes ? Ordered(*release_.notes) : Ordered(nullptr)},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", Ordered{{release_.platform, entry}}}});
}

Reply Routes::package(const Call& call) {
    if (call.route != package_route()) return refusal(404, "not_found", "No such download.");
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.body = release_.package;
    reply.chunk_size = release_.chunk_size;
    reply.content_length = release_.content_length;
    return reply;
}

}  // namespace ambrel::devservice
