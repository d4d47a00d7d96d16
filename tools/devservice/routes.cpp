/*
 * Answers requests from a constant table: `answer` finds the row whose base, path and method fit,
 * takes the lock and calls that row's handler, so handlers use the shared state without locking.
 * Sign-in takes two steps in order: `authorize` issues a code bound to a challenge, and `token`
 * redeems it once. Ingested documents feed the account list, which is joined with the separately
 * stored classes only when it is read. The preference and exemption handlers edit one policy
 * document, which `me` also returns. The published release supplies both the manifest and the
 * download.
 */
#include "routes.hpp"

#include <cctype>
#include <optional>

#include "collector/accounts.hpp"
#include "collector/insights/prices.hpp"
#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace ambrel::devservice {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The closing "/" is significant here and in the prefix below: `matches` lets a table path that
// ends in one take a further segment. `set_account_class` also cuts the reference out of the route
// by this prefix's length.
constexpr std::string_view kAccountPrefix = "/v1/desktop/tool-accounts/";
constexpr std::string_view kDownloadsPrefix = "/downloads/";
constexpr size_t kMaxAccountRef = 200;

// Some answers echo text from requests. With the `replace` handler a byte sequence that is not
// valid UTF-8 becomes U+FFFD, where the default handler would throw. The -1 asks for compact
// output without line breaks.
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
    // With exceptions turned off, malformed text gives a discarded value. That is not an object
    // either, so it leaves by the same check as an array or a number.
    Json document = Json::parse(body, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    return document;
}

// When a name is repeated, the first pair wins. A call without a parameter list counts as one
// without the parameter.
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
        // A space (0x20) becomes "%20": the high four bits pick "2", the low four "0". Taking each
        // byte as unsigned keeps `c >> 4` within 0 to 15 for bytes above 0x7F as well.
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

// An absent member and one of another type, null included, both give none, so callers handle them
// alike.
std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Ordered user() { return Ordered{{"email", "dev@example.com"}, {"name", "Dev User"}}; }
Ordered workspace() { return Ordered{{"id", "ws-dev"}, {"name", "Development"}}; }

// "http://127.0.0.1:PORT/callback": the application's loopback listener.
bool loopback_callback(std::string_view uri) {
    constexpr std::string_view kHost = "http://127.0.0.1:";
    constexpr std::string_view kPath = "/callback";
    if (!uri.starts_with(kHost) || !uri.ends_with(kPath)) return false;
    // No tail of `kHost` is also a head of `kPath`, so the two cannot overlap and the length
    // cannot go below zero. A port of 8123 leaves "8123"; with nothing between the two parts the
    // result is empty and is refused next.
    const std::string_view port = uri.substr(kHost.size(), uri.size() - kHost.size() - kPath.size());
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A PKCE value: 43 to 128 characters of A-Z a-z 0-9 - . _ ~.
bool pkce_text(std::string_view text) {
    // The lower bound is also the length of a SHA-256 digest in unpadded base64url (256 bits at 6
    // a character, rounded up), so the same test serves for the verifier and for its S256
    // challenge.
    if (text.size() < 43 || text.size() > 128) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

Reply redirect_to(std::string location) {
    Reply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", std::move(location));
    // With neither a body nor a content type, the service's `fill` sets no content, and the
    // redirect goes out without a Content-Type.
    reply.content_type.clear();
    return reply;
}

// The page where the user agrees to connect the device: a form that sends
// the sign-in's parameters back with "decision" set to "allow" or "deny".
Reply consent_page(const Call& call) {
    std::string hidden;
    std::string device = "this computer";
    // Gives the loop an empty list to walk when the call has no parameters.
    const Pairs none;
    for (const auto& [key, value] : call.params ? *call.params : none) {
        // The pressed button supplies the decision. One carried over in a hidden field would
        // precede it in the form's query, and `first_param` would take that one.
        if (key == "decision") continue;
        if (key == "device_name") device = value;
        // Names and values come from the query and land inside quoted attributes, so both are
        // escaped. The device name is carried on like the others, besides being shown in the text.
        hidden +=
            "<input type=hidden name=\"" + text::html_escape(key) + "\" value=\"" + text::html_escape(value) + "\">";
    }
    Reply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.body =
        "<!doctype html><meta charset=utf-8><title>Sign in to Quorvel (development)</title>"
        "<style>body{font:15px/1.5 system-ui,sans-serif;max-width:32rem;margin:15vh auto;padding:0 1rem}"
        "button{font:inherit;padding:.4rem 1.2rem;margin-right:.5rem}</style>"
        "<h1>Connect Quorvel Ambrel</h1>"
        "<p>Signed in as <b>Dev User</b> (dev@example.com), workspace <b>Development</b>.</p>"
        "<p>Quorvel Ambrel on <b>" +
        text::html_escape(device) +
        "</b> asks to upload your coding assistants' usage "
        "to this workspace. This is the local development stand-in of the Quorvel service.</p>"
        "<form method=get action=\"/desktop/authorize\">" +
        hidden +
        "<button name=decision value=allow>Allow</button><button name=decision value=deny>Cancel</button></form>";
    return reply;
}

// The reference is tested as it stands in the route, which is not percent-decoded: one containing
// "%" is refused.
bool valid_account_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > kMaxAccountRef) return false;
    for (unsigned char c : ref)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

// A row of the table. The views point at string literals and constants, which last as long as the
// program. The handler is a member pointer without an object; `answer` applies it to `this`.
struct Routes::Route {
    Base base;
    std::string_view method;
    std::string_view path;  // a path ending in "/" takes one more segment
    Reply (Routes::*handler)(const Call&);
};

// The search takes the first row that fits, so order matters where paths overlap: the manifest's
// path also fits the downloads prefix, and its row has to stay ahead of the package row. A new
// handler needs a row here to be reachable.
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

// The lock is not needed yet, because no other thread can know the object. The call is what gives
// `policy_` its first content.
Routes::Routes(std::string dashboard_base, std::string ingest_base)
    : dashboard_base_(std::move(dashboard_base)), ingest_base_(std::move(ingest_base)) {
    reset_locked();
}

// For a path such as "/downloads/", "/downloads/a" fits, while "/downloads/" itself and
// "/downloads/a/b" do not. Other table paths must be equal to the request's.
bool Routes::matches(const Route& route, std::string_view path) {
    if (!route.path.ends_with('/')) return path == route.path;
    if (!path.starts_with(route.path)) return false;
    const std::string_view segment = path.substr(route.path.size());
    return !segment.empty() && segment.find('/') == std::string_view::npos;
}

// The method plays no part: a path that several rows share has the same base in each of them.
std::optional<Base> Routes::base_of(std::string_view route) {
    for (const Route& known : kRoutes)
        if (matches(known, route)) return known.base;
    return std::nullopt;
}

// A fitting path with the wrong method does not end the search, since another row may hold the
// same path: the exemption has one row for POST and one for DELETE. Only after the last row does
// `path_known` decide between 405 and 404. A path asked for on the other base counts as unknown.
Reply Routes::answer(const Call& call) {
    bool path_known = false;
    for (const Route& route : kRoutes) {
        if (route.base != call.base || !matches(route, call.route)) continue;
        path_known = true;
        if (route.method != call.method) continue;
        // Held until the handler has built its reply, so each request sees and changes the state
        // as one step. The mutex is not recursive: a handler that called `answer`, `reset` or
        // `publish` would block on itself.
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

// Callers hold the lock, except the constructor. The counters start over, so the next code is
// "devcode-1" again; the old grants go with them. The policy starts without an "exemption" member,
// which is how the handlers know that none was requested.
void Routes::reset_locked() {
    codes_ = 0;
    tokens_ = 0;
    grants_.clear();
    policy_ =
        Ordered{{"enabled", false}, {"policy", "optional"}, {"reason", "workspace_default"}, {"can_change", true}};
    accounts_.clear();
    classes_.clear();
    release_ = Release{};
}

// The manifest and the download read the release under the same lock, so neither sees half of a
// change. Once another version or platform is published, the address from an earlier manifest is
// answered 404.
void Routes::publish(Release release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
}

// The sign-in page. In reality the user signs in there; here it only asks
// for the user's OK. With "decision" it sends the browser back to the
// application: "allow" with a fresh code and the state, "deny" with
// error=access_denied and the state. The code remembers its PKCE challenge
// and redirect address for the exchange.
Reply Routes::authorize(const Call& call) {
    // A missing parameter reads as empty text, which fails each of the checks below.
    auto param = [&](std::string_view name) { return first_param(call, name).value_or(""); };
    const std::string redirect = param("redirect_uri");
    // Checked first, since the browser is sent to this address later. The accepted form has no
    // query of its own, so "?code=" or "?error=" can simply be appended.
    if (!loopback_callback(redirect)) return bad_document("redirect_uri is not http://127.0.0.1:PORT/callback.");
    if (param("response_type") != "code") return bad_document("response_type is not code.");
    if (param("client_id") != "quorvel-desktop") return bad_document("client_id is not quorvel-desktop.");
    if (param("code_challenge_method") != "S256") return bad_document("code_challenge_method is not S256.");
    if (!pkce_text(param("code_challenge"))) return bad_document("code_challenge is missing or malformed.");
    if (param("state").empty()) return bad_document("state is missing.");

    const auto decision = first_param(call, "decision");
    // The checks above run twice in one sign-in: for the page, and again when its form returns the
    // same parameters with a decision.
    if (!decision) return consent_page(call);
    const std::string state = "&state=" + query_escape(param("state"));
    if (*decision == "deny") return redirect_to(redirect + "?error=access_denied" + state);
    if (*decision != "allow") return bad_document("decision is not allow or deny.");
    // The first code is "devcode-1". With the state "a b" the browser is sent to the callback with
    // "?code=devcode-1&state=a%20b".
    const std::string code = "devcode-" + std::to_string(++codes_);
    grants_[code] = Grant{param("code_challenge"), redirect};
    return redirect_to(redirect + "?code=" + code + state);
}

// The exchange of a code: once per code, with the verifier of its challenge,
// the same redirect address and the device described.
Reply Routes::token(const Call& call) {
    const auto request = object_body(call.body);
    if (!request) return bad_document("The body is not a JSON object.");
    if (text_member(*request, "grant_type").value_or("") != "authorization_code")
        return refusal(400, "unsupported_grant_type", "grant_type is not authorization_code.");
    const auto code = text_member(*request, "code");
    if (!code || code->empty()) return refusal(400, "invalid_request", "The code is missing.");
    auto grant = grants_.find(*code);
    if (grant == grants_.end() || grant->second.used)
        return refusal(400, "invalid_grant", "The code is unknown or was already used.");
    // The code is spent before the remaining checks, so a wrong verifier, redirect address or
    // device uses it up and the sign-in must start again. A request refused above this line leaves
    // it usable. The entry stays until a reset.
    grant->second.used = true;
    const auto verifier = text_member(*request, "code_verifier");
    if (!verifier || !pkce_text(*verifier)) return refusal(400, "invalid_grant", "The code verifier is malformed.");
    const Digest digest = sha256(*verifier);
    // The S256 rule: the challenge is the base64url text of the verifier's SHA-256 digest. The
    // cast only views the digest's bytes as characters.
    const std::string challenge =
        base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (challenge != grant->second.challenge)
        return refusal(400, "invalid_grant", "The code verifier does not match the challenge.");
    if (text_member(*request, "redirect_uri").value_or("") != grant->second.redirect_uri)
        return refusal(400, "invalid_grant", "redirect_uri differs from the sign-in's.");
    auto device = request->find("device");
    if (device == request->end() || !device->is_object()) return bad_document("The device is not described.");
    // The five members must be texts, but an empty one passes, and nothing of the device is
    // stored.
    for (const char* key : {"name", "os", "os_version", "arch", "app_version"})
        if (!text_member(*device, key)) return bad_document(std::string("The device's \"") + key + "\" is not a text.");

    // Only a completed exchange counts, and the token and the device share its number. If
    // "devcode-1" was spent in vain, "devcode-2" still yields "devtoken-1" and "device-1".
    const std::string number = std::to_string(++tokens_);
    return json_reply(200, Ordered{{"token", "devtoken-" + number},
                                   {"device_id", "device-" + number},
                                   {"user", user()},
                                   {"workspace", workspace()},
                                   {"ingest_url", ingest_base_}});
}

Reply Routes::revoke(const Call&) { return json_reply(200, Ordered::object()); }

// The policy goes out as it stands, with its "exemption" member once one was requested.
Reply Routes::me(const Call&) {
    return json_reply(
        200,
        Ordered{{"user", user()}, {"workspace", workspace()}, {"content_capture", policy_}, {"lookback_days", 90}});
}

// Only the shape of the body is checked; no state changes.
Reply Routes::heartbeat(const Call& call) {
    if (!object_body(call.body)) return bad_document("The heartbeat is not a JSON object.");
    return json_reply(200, Ordered::object());
}

// Every row is taken: "accepted" counts each array of the document.
Reply Routes::ingest(const Call& call) {
    const auto document = object_body(call.body);
    if (!document) return bad_document("The document is not a JSON object.");
    Ordered accepted = Ordered::object();
    // All five lists are checked before an account is remembered, so a refused document leaves the
    // state alone. An empty list is accepted and counts 0.
    for (const char* key : {"sessions", "usage_hourly", "commits", "pr_links", "tool_accounts"}) {
        auto it = document->find(key);
        if (it == document->end() || !it->is_array())
            return bad_document(std::string("\"") + key + "\" is not a list.");
        accepted[key] = it->size();
    }
    remember_accounts(document->at("tool_accounts"));
    return json_reply(200, Ordered{{"accepted", std::move(accepted)}});
}

Reply Routes::content(const Call& call) {
    const auto document = object_body(call.body);
    // The default iterator only gives the conditional a second value; without a document the next
    // test stops before comparing it.
    auto items = document ? document->find("items") : Json::const_iterator();
    if (!document || items == document->end() || !items->is_array())
        return bad_document("The document has no list of items.");
    return json_reply(200,
                      Ordered{{"accepted", items->size()}, {"retry_item_ids", Ordered::array()}, {"not_captured", 0}});
}

Reply Routes::prices(const Call&) {
    Reply reply;
    reply.body = std::string(prices::bundled_json());
    return reply;
}

// Accounts come in the order in which they were first reported. The class is looked up at each
// call, so a change shows without touching the account's entry.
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
    // `matches` has already made sure that the route begins with the prefix and has one non-empty
    // segment after it.
    const std::string_view ref = call.route.substr(kAccountPrefix.size());
    if (!valid_account_ref(ref)) return refusal(404, "not_found", "No such account.");
    const auto request = object_body(call.body);
    const auto cls = request ? text_member(*request, "class") : std::nullopt;
    if (!cls || (*cls != "personal" && *cls != "work"))
        return bad_document("The class is not \"personal\" or \"work\".");
    classes_[std::string(ref)] = *cls;
    return json_reply(200, Ordered{{"account_ref", ref}, {"class", *cls}});
}

Reply Routes::content_preference(const Call& call) {
    const auto request = object_body(call.body);
    auto enabled = request ? request->find("enabled") : Json::const_iterator();
    if (!request || enabled == request->end() || !enabled->is_boolean())
        return bad_document("\"enabled\" is not true or false.");
    // The reason becomes "member_choice" even when the value stays the same, and only a reset
    // brings the first reason back.
    policy_["enabled"] = enabled->get<bool>();
    policy_["reason"] = "member_choice";
    return json_reply(200, Ordered{{"content_capture", policy_}});
}

Reply Routes::request_exemption(const Call& call) {
    const auto request = object_body(call.body);
    const auto reason = request ? text_member(*request, "reason") : std::nullopt;
    if (!reason || reason->empty()) return bad_document("The reason is missing.");
    // The member's presence is the whole record of a request: a second one gets 409 until
    // `withdraw_exemption` removes it.
    if (policy_.contains("exemption")) return refusal(409, "conflict", "An exemption was already requested.");
    policy_["exemption"] = Ordered{{"status", "pending"}};
    return json_reply(200, Ordered{{"content_capture", policy_}});
}

Reply Routes::withdraw_exemption(const Call&) {
    // Erasing a key that is absent does nothing, so withdrawing without a request is answered 200
    // too.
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
        // A reference seen before keeps its place and tool and takes the newest e-mail, which is
        // null when this row has none. Each reference thus stays in the list once.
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

// The manifest builds its address from this and `package` compares the route with it, so the two
// agree by construction. Version "1.2.0" and platform "p" give
// "/downloads/Quorvel-Ambrel-1.2.0-p".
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

// The table row accepts any single segment under the prefix, so the exact name is checked here.
// The chunk size and length flag travel in the reply, and the service shapes the transfer by them.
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
