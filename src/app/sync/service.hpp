// The service requests and the sign-out that the sync cycle, the sync driver
// and the commands share. Every request takes a fresh client snapshot and
// goes through `api::send_with_retry`, waiting Retry-After on the engine's
// clock. Every await honours the awaiting coroutine's cancellation (sign-out
// aborts a running cycle at its current wait).
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/sync/sync.hpp"
#include "infra/api.hpp"

namespace ambrel::sync {

using Done = api::ApiResult<std::monostate>;

inline constexpr std::string_view kSignedOut = "You're signed out.";
// A command's answer when the service said 401 to it.
inline constexpr std::string_view kDeviceSignedOut = "This device was signed out of Quorvel.";
// Why the device is signed out when the service said 401 (to a sync cycle, an
// upload or a command): the window's welcome screen shows it.
inline constexpr std::string_view kSignedOutByService =
    "You were signed out: Quorvel no longer accepts this device's sign-in (it may have been removed from your "
    "workspace). Log in again to keep syncing.";

// The current device token, or the error "You're signed out.".
Result<std::string> require_token(Engine& engine);

// The sleeper of `api::send_with_retry` on the engine's clock (tests give the
// engine a `runtime::ManualClock`). A cancelled sleep throws operation_aborted.
api::Sleeper sleeper(Engine& engine);

// A request to `path` on `base` (a base of `client`) with the bearer token.
api::Request service_request(const api::ClientConfig& client, api::Method method, const address::Url& base,
                             std::string_view path, const std::string& token);

// The text a command answers for a failure: the message, or "You're signed
// out." for a 401.
std::string error_text(const api::ApiError& error);

// One scan-and-upload pass's uploads: for each tool in order all its usage
// batches; after one of them was acknowledged, the content items the service
// asked for again; and, once a content policy was received and the account
// classes are known, all its content batches without the items of personal
// accounts. Each batch is acknowledged only when the answer accounts for all
// of it; the first failure ends the call (the batches acknowledged stay so).
// A lost collector reply or a collector error is Attention "Local data
// error: {}".
asio::awaitable<Done> upload_batches(Engine& engine, const std::string& token);

// The counts of the ingest answer's "accepted": none when the answer is not
// an object with an object "accepted" whose four counts are non-negative
// integers (other members are ignored).
struct Accepted {
    uint64_t sessions = 0;
    uint64_t usage_hourly = 0;
    uint64_t commits = 0;
    uint64_t pr_links = 0;
    bool operator==(const Accepted&) const = default;
};
std::optional<Accepted> read_accepted(const api::Json& answer);

// The content answer: the string elements of "retry_item_ids" (none when it
// is not an array) and handled = "accepted" + "not_captured" (0 unless a
// non-negative integer), saturating. Attention "Unexpected answer." when the
// body is not an object or "accepted" is not a non-negative integer.
struct ContentAnswer {
    std::vector<std::string> retry_item_ids;
    uint64_t handled = 0;
};
api::ApiResult<ContentAnswer> content_answer(const api::Json& body);

// Retry queue bounds: the longest list after a queuing, the age at which an
// entry is dropped instead of sent, the most items of one re-send.
inline constexpr size_t kRetryCap = 2000;
inline constexpr uint64_t kRetryMaxAgeMs = 86'400'000;
inline constexpr size_t kResendChunk = 200;

// POST /v1/desktop/heartbeat with the document (compact); the answer's body
// is not read.
asio::awaitable<Done> heartbeat(const api::ClientConfig& client, const std::string& token, const api::Json& document,
                                const api::Sleeper& sleep = {});
// The heartbeat document of the engine now: its tool rows, the process's
// start, the event, the catch-up object and the limit entries.
api::Json heartbeat_body(Engine& engine, std::string_view event, std::optional<api::Json> catch_up,
                         std::vector<api::Json> limits);
// The last heartbeat ("stop") before the process exits, when signed in;
// waits for it at most 2 s on the engine's clock, then abandons it. Reports
// nothing.
asio::awaitable<void> send_stop_heartbeat(Engine& engine);

// GET /v1/desktop/tool-accounts: the answer's "accounts" when it is an
// object with that member, else the whole answer.
asio::awaitable<api::ApiResult<api::Json>> tool_accounts(const api::ClientConfig& client, const std::string& token,
                                                         const api::Sleeper& sleep = {});
// Refreshes `personal_refs` from the tool-account list: the text
// "account_ref" of every element whose "class" is "personal" (a list that is
// not an array gives an empty set). A failed request changes nothing.
asio::awaitable<Done> refresh_account_classes(Engine& engine, const std::string& token);

// POST /api/desktop/revoke on the dashboard base, without a body.
asio::awaitable<Done> revoke(const api::ClientConfig& client, const std::string& token, const api::Sleeper& sleep = {});

// The local sign-out: forgets the token, the device id, the account and the
// consent, deletes the keyring item, clears the policy, personal refs, error
// and retry time, turns content capture off and aborts the running cycle.
// `reason` says why, while the device stays signed out (kSignedOutByService
// after a 401); the user's own sign-out gives none, which also forgets an
// earlier reason. Never fails; a second sign-out finds nothing left to take
// but still refreshes the window.
void sign_out(Engine& engine, std::optional<std::string_view> reason = std::nullopt);

// A collector job without a reply that turns content capture off.
CollectorJob job_capture_off();

// The window's commands of the service connection (answers as JSON text, or
// an error text). `logout` revokes the token, then always signs out locally;
// it answers null, or a text when the service could not be reached. The two
// tool-account commands sign out on a 401 and answer "You're signed out.".
asio::awaitable<Result<std::string>> logout_command(Engine& engine);
asio::awaitable<Result<std::string>> tool_accounts_command(Engine& engine);
asio::awaitable<Result<std::string>> set_account_class_command(Engine& engine, std::string account_ref,
                                                               std::string account_class);

}  // namespace ambrel::sync
