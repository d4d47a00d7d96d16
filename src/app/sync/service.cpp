#include "app/sync/service.hpp"

#include <chrono>
#include <utility>

#include "app/sync/heartbeat.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/task.hpp"

namespace ambrel::sync {
namespace {

using namespace std::chrono_literals;

// How long the last heartbeat may hold up quitting.
constexpr std::chrono::milliseconds kStopHeartbeatWait = 2s;

// The stop heartbeat's request and its deadline, each a task of its own that
// reports on `first` when it ends: true for the request, false for the
// deadline.
asio::awaitable<void> stop_request(api::ClientConfig client, std::string token, api::Json document, api::Sleeper sleep,
                                   runtime::Channel<bool>::Sender first) {
    // The outcome is not looked at: quitting goes on either way.
    (void)co_await heartbeat(client, token, document, sleep);
    first.send(true);
}

asio::awaitable<void> stop_deadline(runtime::Clock& clock, runtime::Channel<bool>::Sender first) {
    const std::error_code cut_short = co_await clock.sleep(kStopHeartbeatWait);
    if (!cut_short) first.send(false);
}

}  // namespace

Result<std::string> require_token(Engine& engine) {
    std::optional<std::string> token = engine.token.copy();
    if (!token) return err(ErrorKind::NotFound, std::string(kSignedOut));
    return std::move(*token);
}

api::Sleeper sleeper(Engine& engine) {
    runtime::Clock& clock = engine.clock;
    return [&clock](std::chrono::seconds duration) { return runtime::sleep_on(clock, duration); };
}

api::Request service_request(const api::ClientConfig& client, api::Method method, const address::Url& base,
                             std::string_view path, const std::string& token) {
    api::Request request(client.client, method, api::url(base, path));
    request.bearer_token = token;
    return request;
}

std::string error_text(const api::ApiError& error) {
    if (const auto* retry = std::get_if<api::Retryable>(&error)) return retry->message;
    if (const auto* attention = std::get_if<api::Attention>(&error)) return attention->message;
    return std::string(kSignedOut);
}

asio::awaitable<Done> heartbeat(const api::ClientConfig& client, const std::string& token, const api::Json& document,
                                const api::Sleeper& sleep) {
    api::Request request = service_request(client, api::Method::Post, client.ingest_base, kHeartbeatPath, token);
    request.set_json(document);
    CO_TRY(co_await api::send_with_retry(std::move(request), sleep));
    co_return std::monostate{};
}

api::Json heartbeat_body(Engine& engine, std::string_view event, std::optional<api::Json> catch_up,
                         std::vector<api::Json> limits) {
    return engine.state.with([&](const SyncState& state) {
        // The builder names the event from a fixed set; the caller's text
        // takes its place, which keeps the key's position.
        api::Json document = heartbeat_body(HeartbeatEvent::Interval, app_started_at(), state.tools,
                                            std::move(catch_up), std::move(limits));
        document["event"] = std::string(event);
        return document;
    });
}

asio::awaitable<void> send_stop_heartbeat(Engine& engine) {
    const std::optional<std::string> token = engine.token.copy();
    if (!token) co_return;
    api::Json document = heartbeat_body(engine, event_name(HeartbeatEvent::Stop), std::nullopt, {});
    // (No structured binding here: GCC 12 mishandles them in coroutines.)
    std::pair<runtime::Channel<bool>::Sender, runtime::Channel<bool>::Receiver> first =
        runtime::Channel<bool>::create();
    auto request = runtime::spawn(
        engine.runtime.executor(),
        stop_request(client_snapshot(engine), *token, std::move(document), sleeper(engine), first.first));
    auto deadline = runtime::spawn(engine.runtime.executor(), stop_deadline(engine.clock, std::move(first.first)));
    // Whichever ends first (or this coroutine's own cancellation) ends the
    // wait; the other is abandoned.
    (void)co_await first.second.receive();
    request.abort();
    deadline.abort();
}

}  // namespace ambrel::sync
