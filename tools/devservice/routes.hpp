// The routes of the Quorvel service that the application calls, answered as
// the service answers a request it accepts, with a small deterministic state
// behind them: sign-in codes, device tokens and device ids come from counters
// ("devcode-1", "devtoken-1", "device-1"); the account and workspace are
// fixed; the update manifest names the published release (at first the
// application's own version, so no update is offered); the content-capture policy changes with the preference and
// exemption routes; the tool accounts are those that ingested documents
// reported, each with the class last put for it ("work" until then).
//
// Tokens are not checked: any request is answered as if its token were valid.
// A body that is not the JSON document a route takes is answered 400, a known
// path with another method 405, any other path 404; every answer is JSON
// except the sign-in page and its redirect. The sign-in checks its
// parameters, and the token exchange checks PKCE (S256), the redirect
// address and the device, as the service does.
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

#include "service.hpp"

namespace ambrel::devservice {

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Base { Dashboard, Ingest };

struct Call {
    Base base = Base::Dashboard;
    std::string_view method;
    std::string_view route;         // the path below the base, e.g. "/v1/desktop/me"
    const Pairs* params = nullptr;  // the decoded query pairs, in order
    std::string_view body;
};

struct Reply {
    int status = 200;
    Pairs headers;  // besides Content-Type
    std::string content_type = "application/json";
    std::string body;
    // How the body goes out: in writes of this many bytes (0: one write),
    // with a Content-Length or, when false, chunked without one.
    size_t chunk_size = 0;
    bool content_length = true;
    // At most this many bytes a second on average (0: no limit); set from an
    // override's `bytes_per_second`.
    uint64_t bytes_per_second = 0;
};

// The path of the update manifest on the dashboard base.
inline constexpr std::string_view kManifestRoute = "/downloads/Quorvel-Ambrel-latest.json";

class Routes {
public:
    // `ingest_base` is the address the token answer names as "ingest_url";
    // the manifest names the package on `dashboard_base`.
    Routes(std::string dashboard_base, std::string ingest_base);

    // The answer to one request. Safe to call from several threads.
    Reply answer(const Call& call);

    // Back to the state of a fresh start.
    void reset();

    // From now on the manifest names this release and its package is served.
    void publish(Release release);

    // The base of a route this service knows by `route`, or none.
    static std::optional<Base> base_of(std::string_view route);

private:
    // What a sign-in code was issued for.
    struct Grant {
        std::string challenge, redirect_uri;
        bool used = false;
    };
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
    Reply manifest(const Call& call);
    Reply package(const Call& call);
    std::string package_route() const;
    void remember_accounts(const nlohmann::json& rows);
    void reset_locked();

    const std::string dashboard_base_;
    const std::string ingest_base_;
    std::mutex mutex_;
    uint64_t codes_ = 0;
    uint64_t tokens_ = 0;
    std::map<std::string, Grant> grants_;  // by code
    nlohmann::ordered_json policy_;
    std::vector<ToolAccount> accounts_;
    std::map<std::string, std::string> classes_;  // account ref -> class
    Release release_;
};

}  // namespace ambrel::devservice
