// The routes of the Quorvel service that the application calls, answered as
// the service answers a request it accepts, with a small deterministic state
// behind them: sign-in codes, device tokens and device ids come from counters
// ("devcode-1", "devtoken-1", "device-1"); the account and workspace are
// fixed; the content-capture policy changes with the preference and
// exemption routes; the tool accounts are those that ingested documents
// reported, each with the class last put for it ("work" until then).
//
// Tokens are not checked: any request is answered as if its token were valid.
// A body that is not the JSON document a route takes is answered 400, a known
// path with another method 405, any other path 404; every answer is JSON
// except the sign-in page's redirect.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::devservice {

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Base { Dashboard, Ingest };

struct Call {
    Base base = Base::Dashboard;
    std::string_view method;
    std::string_view route;  // the path below the base, e.g. "/v1/desktop/me"
    const Pairs* params = nullptr;  // the decoded query pairs, in order
    std::string_view body;
};

struct Reply {
    int status = 200;
    Pairs headers;  // besides Content-Type
    std::string content_type = "application/json";
    std::string body;
};

class Routes {
public:
    // `ingest_base` is the address the token answer names as "ingest_url".
    explicit Routes(std::string ingest_base);

    // The answer to one request. Safe to call from several threads.
    Reply answer(const Call& call);

    // Back to the state of a fresh start.
    void reset();

    // The base of a route this service knows by `route`, or none.
    static std::optional<Base> base_of(std::string_view route);

private:
    struct ToolAccount {
        std::string ref, tool;
        nlohmann::ordered_json email;  // text or null
    };

    struct Route;
    static const Route kRoutes[];
    static bool matches(const Route& route, std::string_view path);

    // One handler per route, called with the lock held.
    Reply authorize(const Call& call);
    Reply token(const Call& call);
    Reply revoke(const Call& call);
    Reply me(const Call& call);
    Reply heartbeat(const Call& call);
    Reply ingest(const Call& call);
    Reply content(const Call& call);
    Reply prices(const Call& call);
    Reply tool_accounts(const Call& call);
    Reply set_account_class(const Call& call);
    Reply content_preference(const Call& call);
    Reply request_exemption(const Call& call);
    Reply withdraw_exemption(const Call& call);
    void remember_accounts(const nlohmann::json& rows);
    void reset_locked();

    const std::string ingest_base_;
    std::mutex mutex_;
    uint64_t codes_ = 0;
    uint64_t tokens_ = 0;
    nlohmann::ordered_json policy_;
    std::vector<ToolAccount> accounts_;
    std::map<std::string, std::string> classes_;  // account ref -> class
};

}  // namespace ambrel::devservice
