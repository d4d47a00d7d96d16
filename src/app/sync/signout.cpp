// The local sign-out and the logout command that revokes the token first.

#include <utility>

#include "app/sync/service.hpp"
#include "app/sync/wire.hpp"
#include "infra/runtime/task.hpp"

namespace ambrel::sync {
namespace {

constexpr std::string_view kRevokePath = "/api/desktop/revoke";
constexpr std::string_view kNotRevoked =
    "Signed out here. Quorvel couldn't be reached, so remove this device from the dashboard too.";

}  // namespace

CollectorJob job_capture_off() {
    return [](Collector& collector) { collector.set_capture(false); };
}

void sign_out(Engine& engine, std::optional<std::string_view> reason) {
    // Each lock only for its own step, one at a time.
    const std::optional<std::string> device_id =
        engine.settings.with([](settings::Settings& s) { return std::exchange(s.device_id, std::nullopt); });
    // A missing item or a keyring that does not answer changes nothing here.
    if (device_id && engine.keyring) (void)engine.keyring->remove(kKeyringService, *device_id);
    engine.token.set(std::nullopt);
    engine.settings.with([](settings::Settings& s) {
        s.account.reset();
        s.consent_given = false;
    });
    save_settings(engine);  // also stores the cleared device id
    engine.state.with([&reason](SyncState& state) {
        state.content_capture.reset();
        state.personal_refs.reset();
        state.error.reset();
        state.next_retry_at.reset();
        if (reason) state.signed_out_reason = std::string(*reason);
        else state.signed_out_reason.reset();
    });
    // Not awaited; dropped when the collector thread is gone.
    engine.jobs.send(job_capture_off());
    std::optional<runtime::Task<void>> cycle = engine.cycle.with(
        [](std::optional<runtime::Task<void>>& running) { return std::exchange(running, std::nullopt); });
    if (cycle) cycle->abort();
    refresh(engine);
}

asio::awaitable<Done> revoke(const api::ClientConfig& client, const std::string& token, const api::Sleeper& sleep) {
    api::Request request = service_request(client, api::Method::Post, client.dashboard_base, kRevokePath, token);
    CO_TRY(co_await api::send_with_retry(std::move(request), sleep));
    co_return std::monostate{};
}

asio::awaitable<Result<std::string>> logout_command(Engine& engine) {
    std::optional<std::string> message;
    if (const std::optional<std::string> token = engine.token.copy()) {
        const api::ClientConfig client = client_snapshot(engine);
        const api::Sleeper sleep = sleeper(engine);
        Done revoked = co_await revoke(client, *token, sleep);
        // A 401 means the token is already void: nothing for the user to do.
        if (!revoked && !std::holds_alternative<api::Unauthorized>(revoked.error())) message = kNotRevoked;
    }
    sign_out(engine);
    co_return message ? compact(api::Json(*message)) : std::string("null");
}

}  // namespace ambrel::sync
