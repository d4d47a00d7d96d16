// The workspace's content-capture policy as the user acts on it: the
// member's own choice (`set_content_preference`), and asking the workspace
// admin for an exemption or withdrawing it. Each command sends one request
// on the ingest base, applies the policy the answer carries (collector
// capture flag, state, tray), refreshes the account from /v1/desktop/me
// whatever the request's outcome (a 401 there signs the device out), and
// answers null or a text for the user.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/sync/sync.hpp"
#include "common/result.hpp"
#include "infra/api.hpp"

namespace ambrel::sync {

inline constexpr std::string_view kContentPreferencePath = "/v1/desktop/content-preference";
inline constexpr std::string_view kContentExemptionPath = "/v1/desktop/content-exemption";
inline constexpr size_t kMaxReasonCharacters = 500;

inline constexpr std::string_view kNoReason = "Add a short reason for your admin.";
inline constexpr std::string_view kPolicyLocked =
    "Your workspace admin changed the policy, so this setting can't be changed here. It's been refreshed.";
inline constexpr std::string_view kAlreadyRequested = "There is already a request or exemption. It's been refreshed.";

// The reason as sent: white space trimmed at both ends, then at most the
// first 500 characters; none when nothing is left.
std::optional<std::string> exemption_reason(std::string_view reason);

// The policy an answer carries: its member "content_capture", or the whole
// answer when it has none (or is not an object).
api::Json policy_of(api::Json answer);

// Sends a prepared policy request and gives the policy of its answer.
asio::awaitable<api::ApiResult<api::Json>> send_policy_change(api::Request request, const api::Sleeper& sleep = {});

// Turns the collector's capture on exactly when the policy's "enabled" is
// the boolean true, then stores the policy as received and refreshes the
// tray. Errors: "reading local data crashed (details in ambrel.log)" when
// the collector thread is gone (nothing else changes then).
asio::awaitable<Status> apply_content_capture(Engine& engine, api::Json policy);

// The commands. `request_exemption` refuses a blank reason (kNoReason)
// before anything is sent. Errors: "You're signed out." without a token
// (also when the device was signed out meanwhile), kPolicyLocked for a
// refusal naming "policy_locked", kAlreadyRequested for any other 409,
// "This device was signed out of Quorvel." for a 401, the service's message
// otherwise.
asio::awaitable<Result<std::string>> set_content_preference_command(Engine& engine, bool enabled);
asio::awaitable<Result<std::string>> request_exemption_command(Engine& engine, std::string reason);
asio::awaitable<Result<std::string>> withdraw_exemption_command(Engine& engine);

}  // namespace ambrel::sync
