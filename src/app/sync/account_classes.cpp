// The tool-account classes: the list with each account's class, the set of
// personal account refs the content upload withholds, and the two commands.

#include <utility>

#include "app/sync/service.hpp"
#include "app/sync/wire.hpp"

namespace ambrel::sync {
namespace {

constexpr std::string_view kToolAccountsPath = "/v1/desktop/tool-accounts";
constexpr size_t kMaxAccountRef = 200;

bool valid_account_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > kMaxAccountRef) return false;
    for (const char c : ref) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '-') return false;
    }
    return true;
}

// A refusal with the status 403, as `api::map_response` words one: the
// workspace's admin fixed the class.
bool refused_by_admin(const api::ApiError& error) {
    const auto* attention = std::get_if<api::Attention>(&error);
    return attention && attention->message.starts_with("Quorvel refused the request (403 ");
}

Error command_error(std::string text) { return err(ErrorKind::Refused, std::move(text)); }

// The checks of a class change, in their order, and then the token.
Result<std::string> class_change_token(Engine& engine, std::string_view account_class, std::string_view account_ref) {
    if (account_class != "personal" && account_class != "work") return command_error("Unknown class");
    if (!valid_account_ref(account_ref)) return command_error("Unknown account");
    Result<std::string> token = require_token(engine);
    if (!token) return token;
    // The ref then is a path segment as it is; the base needs a host to take one.
    if (!engine.client.with([](const api::ClientConfig& c) { return c.ingest_base.host.has_value(); }))
        return command_error("Bad ingest URL.");
    return token;
}

asio::awaitable<Result<std::string>> answer_now(Error error) { co_return error; }

asio::awaitable<Result<std::string>> change_class(Engine& engine, std::string account_ref, std::string account_class,
                                                  std::string token) {
    const api::ClientConfig client = client_snapshot(engine);
    api::Request request = service_request(client, api::Method::Put, client.ingest_base,
                                           std::string(kToolAccountsPath) + "/" + account_ref, token);
    api::Json body = api::Json::object();
    body["class"] = account_class;
    request.set_json(body);
    const api::Sleeper sleep = sleeper(engine);
    api::ApiResult<api::Json> changed = co_await api::send_with_retry(std::move(request), sleep);

    // Whatever came of the change, the personal refs follow the service now.
    (void)co_await refresh_account_classes(engine, token);

    if (changed) co_return std::string("null");
    const api::ApiError& error = changed.error();
    if (std::holds_alternative<api::Unauthorized>(error)) sign_out(engine, kSignedOutByService);
    if (refused_by_admin(error))
        co_return command_error("Your admin set this account to work, so it can't be changed here.");
    co_return command_error(error_text(error));
}

}  // namespace

asio::awaitable<api::ApiResult<api::Json>> tool_accounts(const api::ClientConfig& client, const std::string& token,
                                                         const api::Sleeper& sleep) {
    api::Request request = service_request(client, api::Method::Get, client.ingest_base, kToolAccountsPath, token);
    CO_TRY_ASSIGN(value, co_await api::send_with_retry(std::move(request), sleep));
    if (value.is_object())
        if (const auto accounts = value.find("accounts"); accounts != value.end()) co_return std::move(*accounts);
    co_return std::move(value);
}

asio::awaitable<Done> refresh_account_classes(Engine& engine, const std::string& token) {
    const api::ClientConfig client = client_snapshot(engine);
    const api::Sleeper sleep = sleeper(engine);
    CO_TRY_ASSIGN(list, co_await tool_accounts(client, token, sleep));
    std::set<std::string> personal;
    if (list.is_array()) {
        for (const api::Json& account : list) {
            if (!account.is_object()) continue;
            const auto account_class = account.find("class");
            const auto ref = account.find("account_ref");
            if (account_class == account.end() || ref == account.end()) continue;
            if (*account_class == "personal" && ref->is_string()) personal.insert(ref->get<std::string>());
        }
    }
    engine.state.with([&](SyncState& state) { state.personal_refs = std::move(personal); });
    co_return std::monostate{};
}

asio::awaitable<Result<std::string>> tool_accounts_command(Engine& engine) {
    CO_TRY_ASSIGN(token, require_token(engine));
    const api::ClientConfig client = client_snapshot(engine);
    const api::Sleeper sleep = sleeper(engine);
    api::ApiResult<api::Json> list = co_await tool_accounts(client, token, sleep);
    if (list) co_return compact(list.value());
    if (std::holds_alternative<api::Unauthorized>(list.error())) sign_out(engine, kSignedOutByService);
    co_return command_error(error_text(list.error()));
}

asio::awaitable<Result<std::string>> set_account_class_command(Engine& engine, std::string account_ref,
                                                               std::string account_class) {
    Result<std::string> token = class_change_token(engine, account_class, account_ref);
    if (!token) return answer_now(std::move(token).error());
    return change_class(engine, std::move(account_ref), std::move(account_class), std::move(token).value());
}

}  // namespace ambrel::sync
