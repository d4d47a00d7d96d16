// The service requests and the sign-out that the sync cycle, the sync driver
// and the commands share. Every request takes a fresh client snapshot and
// goes through `api::send_with_retry`, waiting Retry-After on the engine's
// clock.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/api.hpp"
#include "app/sync.hpp"

namespace ambrel::sync {

using Done = api::ApiResult<std::monostate>;

// The current device token, or the error "You're signed out.".
Result<std::string> require_token(Engine& engine);

// One scan-and-upload pass's uploads: for each tool in order its usage batch
// and, while content capture is on, its content batch (with the retry queue),
// each acknowledged when the service took all of it.
asio::awaitable<Done> upload_batches(Engine& engine, const std::string& token);

// POST /v1/desktop/heartbeat with the document (compact).
asio::awaitable<Done> heartbeat(const api::ClientConfig& client, const std::string& token, const api::Json& document,
                                const api::Sleeper& sleep = {});
// The heartbeat document of the engine now: its tool rows, the process's
// start, the event, the catch-up object and the limit entries.
api::Json heartbeat_body(Engine& engine, std::string_view event, std::optional<api::Json> catch_up,
                         std::vector<api::Json> limits);
// The last heartbeat ("stop") before the process exits, when signed in;
// waits for it at most 2 s.
asio::awaitable<void> send_stop_heartbeat(Engine& engine);

// GET /v1/desktop/tool-accounts.
asio::awaitable<api::ApiResult<api::Json>> tool_accounts(const api::ClientConfig& client, const std::string& token,
                                                        const api::Sleeper& sleep = {});
// Refreshes `personal_refs` from the tool-account list.
asio::awaitable<Done> refresh_account_classes(Engine& engine, const std::string& token);

// The local sign-out: forgets the token, the device id, the account and the
// consent, deletes the keyring item, clears the policy, personal refs, error
// and retry time, turns content capture off and aborts the running cycle.
// Never fails.
void sign_out(Engine& engine);

// The window's commands of the service connection (answers as JSON text, or
// an error text).
asio::awaitable<Result<std::string>> logout_command(Engine& engine);
asio::awaitable<Result<std::string>> tool_accounts_command(Engine& engine);
asio::awaitable<Result<std::string>> set_account_class_command(Engine& engine, std::string account_ref,
                                                               std::string account_class);

}  // namespace ambrel::sync
