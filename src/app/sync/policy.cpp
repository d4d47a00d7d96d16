/*
 * Sends the user's policy choices to the service and brings the local state in line with the
 * answer. The three commands differ only in method, path and body; a shared coroutine takes the
 * token, sends the request, applies the returned policy to the collector and then to the state,
 * and refreshes the account. Because a sign-out can happen while it is suspended, it reads the
 * token again after the request.
 */
#include "app/sync/policy.hpp"

#include <utility>

#include "app/sync/cycle.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync/me.hpp"
#include "app/sync/service.hpp"
#include "common/text.hpp"

namespace ambrel::sync {

namespace {

Error refused(std::string_view text) { return err(ErrorKind::Refused, std::string(text)); }

// The text for a request that failed, told after the account refresh.
std::string failure_text(const api::ApiError& error) {
    if (std::holds_alternative<api::Unauthorized>(error)) return std::string(kDeviceSignedOut);
    const std::string message = error_text(error);
    // Both cases are recognised by text inside the message, and the order decides: a message
    // holding "policy_locked" as well as "409" gets the locked text.
    if (std::holds_alternative<api::Attention>(error)) {
        if (message.find("policy_locked") != std::string::npos) return std::string(kPolicyLocked);
        if (message.find("409") != std::string::npos) return std::string(kAlreadyRequested);
    }
    return message;
}

// The sequence the three commands share.
asio::awaitable<Result<std::string>> change_policy(Engine& engine, api::Method method, std::string_view path,
                                                   std::optional<api::Json> body) {
    CO_TRY_ASSIGN(token, require_token(engine));
    const api::ClientConfig client = client_snapshot(engine);
    api::Request request = service_request(client, method, client.ingest_base, path, token);
    if (body) request.set_json(*body);
    api::ApiResult<api::Json> sent = co_await send_policy_change(std::move(request), sleeper(engine));

    // Signed out while the request ran: nothing to apply or refresh.
    const std::optional<std::string> current = engine.token.copy();
    if (!current) co_return refused(kSignedOut);
    if (sent.ok()) { CO_TRY(co_await apply_content_capture(engine, std::move(sent.value()))); }
    // Whatever the outcome, the account refresh shows the service's policy
    // now; only its 401 matters here.
    Done refreshed = co_await refresh_me(engine, *current);
    if (!refreshed.ok() && std::holds_alternative<api::Unauthorized>(refreshed.error()))
        sign_out(engine, kSignedOutByService);
    else refresh(engine);
    // The request's own failure is told last, because two of its texts say the setting has been
    // refreshed, which the steps above must have attempted first.
    if (!sent.ok()) co_return refused(failure_text(sent.error()));
    co_return std::string("null");
}

}  // namespace

std::optional<std::string> exemption_reason(std::string_view reason) {
    const std::string_view trimmed = text::trim(reason);
    if (trimmed.empty()) return std::nullopt;
    // Cutting after the trim means 20 leading spaces before 500 characters cost none of them.
    return cut_chars(trimmed, kMaxReasonCharacters);
}

api::Json policy_of(api::Json answer) {
    if (answer.is_object()) {
        auto member = answer.find("content_capture");
        // A null member is returned as null, not replaced by the whole answer: {"content_capture":
        // null} gives null, while {"enabled": true} comes back whole.
        if (member != answer.end()) return std::move(*member);
    }
    return answer;
}

asio::awaitable<api::ApiResult<api::Json>> send_policy_change(api::Request request, const api::Sleeper& sleep) {
    CO_TRY_ASSIGN(answer, co_await api::send_with_retry(std::move(request), sleep));
    co_return policy_of(std::move(answer));
}

asio::awaitable<Status> apply_content_capture(Engine& engine, api::Json policy) {
    // Worked out before the policy is moved into the state. The job captures only this flag by
    // value, so it needs nothing from the coroutine while it runs on the collector thread.
    const bool enabled = capture_enabled(policy);
    Status set =
        co_await with_collector(engine.jobs, [enabled](Collector& collector) { job_set_capture(collector, enabled); });
    if (!set.ok()) co_return set;
    engine.state.with([&](SyncState& state) { state.content_capture = std::move(policy); });
    refresh(engine);
    co_return ok_status();
}

asio::awaitable<Result<std::string>> set_content_preference_command(Engine& engine, bool enabled) {
    std::optional<api::Json> body = api::Json::object();
    (*body)["enabled"] = enabled;
    co_return co_await change_policy(engine, api::Method::Put, kContentPreferencePath, std::move(body));
}

asio::awaitable<Result<std::string>> request_exemption_command(Engine& engine, std::string reason) {
    const std::optional<std::string> sent = exemption_reason(reason);
    if (!sent) co_return refused(kNoReason);
    std::optional<api::Json> body = api::Json::object();
    (*body)["reason"] = *sent;
    co_return co_await change_policy(engine, api::Method::Post, kContentExemptionPath, std::move(body));
}

asio::awaitable<Result<std::string>> withdraw_exemption_command(Engine& engine) {
    co_return co_await change_policy(engine, api::Method::Delete, kContentExemptionPath, std::nullopt);
}

}  // namespace ambrel::sync
