#include "app/shell/setup.hpp"

#include "app/insights/claude_hook.hpp"
#include "app/insights/price_slot.hpp"
#include "app/sync/jobs.hpp"
#include "common/file.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"

#include <cstdio>

namespace ambrel::main {

namespace {

// The base addresses must both pass the address rule, else both go back to
// their defaults.
void repair_addresses(settings::Settings& s) {
    if (settings::validate_server_address(s.dashboard_url).ok() && settings::validate_server_address(s.ingest_url).ok())
        return;
    s.dashboard_url = std::string(settings::kDefaultDashboardUrl);
    s.ingest_url = std::string(settings::kDefaultIngestUrl);
}

// The device token, when a device id is stored and its item can be read.
std::optional<std::string> read_token(platform::Keyring& keyring, const settings::Settings& s) {
    if (!s.device_id) return std::nullopt;
    auto secret = keyring.read(sync::kKeyringService, *s.device_id);
    if (!secret.ok()) return std::nullopt;
    return std::move(secret).value();
}

// prices.json in the data directory replaces the built-in card when it
// parses; anything else keeps the current card.
void load_price_card(const std::filesystem::path& data_dir) {
    auto text = read_small_file(data_dir / "prices.json", 16 << 20);
    if (!text.ok()) return;
    auto card = prices::PriceCard::from_json(text.value());
    if (card.ok()) insights::set_current_prices(std::make_shared<const prices::PriceCard>(std::move(card).value()));
}

// The start-up refresh of the Claude Code status-line hook, as a job of the
// blocking pool (it reads and may write Claude Code's settings).
asio::awaitable<void> refresh_claude_hook(runtime::Runtime& runtime, std::filesystem::path data_dir) {
    auto job = [dir = std::move(data_dir)] { claude_hook::refresh(dir); };
    (void)co_await runtime::run_blocking(runtime.blocking(), std::move(job));
}

}  // namespace

Result<std::unique_ptr<Running>> setup(runtime::Runtime& runtime, Shell& shell, SetupOptions options) {
    const std::filesystem::path& data_dir = options.data_dir;
    // It holds captured prompts: the directory 0700, its files 0600, also
    // when an earlier version made them readable by others. A failure shows
    // where the directory is used.
    (void)restrict_to_owner(data_dir);
    install_crash_log(data_dir);

    settings::Settings s = settings::read_settings_file(data_dir);
    repair_addresses(s);
    if (!s.autostart_initialized) {
        (void)shell.set_login_item(true);
        s.autostart_initialized = true;
    }
    if (s.account) s.consent_given = true;
    settings::save_settings_file(s, data_dir);

    auto client = api::build_client(s.dashboard_url, s.ingest_url, runtime.blocking(), options.client);
    if (!client.ok())
        client = api::build_client(settings::kDefaultDashboardUrl, settings::kDefaultIngestUrl, runtime.blocking(),
                                   options.client);
    if (!client.ok()) return client.error();

    std::unique_ptr<platform::Keyring> keyring =
        options.keyring ? options.keyring(data_dir) : platform::file_keyring(data_dir);
    std::optional<std::string> token = read_token(*keyring, s);

    // A store that cannot be opened does not stop the start: it is left as
    // it is, the application says so and offers to rebuild it, and the sync
    // driver waits until it is readable (app/sync/local_data.hpp).
    auto opened = sync::open_collector(data_dir, s.lookback_days, false);
    sync::CollectorJobs jobs;
    std::shared_ptr<LocalData> local_data;
    auto [readable, when_readable] = runtime::Oneshot<std::monostate>::create();
    if (opened.ok()) {
        Collector collector = std::move(opened).value();
        if (s.device_id && s.sent_device != s.device_id && collector.reset_sent().ok()) {
            s.sent_device = s.device_id;
            s.last_sync_at.reset();
            settings::save_settings_file(s, data_dir);
        }
        jobs = sync::spawn_collector(std::move(collector));
        local_data = std::make_shared<LocalData>();
        readable.send(std::monostate{});
    } else {
        std::fprintf(stderr, "ambrel: the local data can't be read: %s\n", opened.error().message.c_str());
        LocalDataProblem problem{opened.error().message, data_dir / kStoreFile};
        local_data =
            std::make_shared<LocalData>(std::move(problem), WaitingCollector::spawn(jobs), std::move(readable));
    }

    auto [trigger, triggers] = runtime::Channel<uint8_t>::create();

    auto running = std::make_unique<Running>();
    runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
    running->engine = std::make_unique<sync::Engine>(runtime, clock, data_dir, std::move(jobs), std::move(trigger), s,
                                                     std::move(client).value(), std::move(keyring));
    sync::Engine& engine = *running->engine;
    engine.token.set(std::move(token));
    running->app = std::make_unique<App>(engine, shell);
    App& app = *running->app;
    app.set_local_data(std::move(local_data));

    engine.updater = std::make_shared<const updater::Options>(std::move(options.updater));

    load_price_card(data_dir);

    TRY(shell.create_tray([&app](std::string_view id) { app.handle_tray_menu(id); }));

    // The background tasks start once nothing can fail any more: a failed
    // start drops the engine they use.
    running->price_refresh = runtime::spawn(runtime.executor(), sync::refresh_price_list(engine, options.prices));
    (void)runtime::spawn(runtime.executor(), refresh_claude_hook(runtime, data_dir));  // not awaited
    running->update_checks = runtime::spawn(runtime.executor(), updater::update_check_loop(engine));

    running->driver =
        runtime::spawn(runtime.executor(), drive_when_readable(engine, std::move(when_readable), std::move(triggers)));

    if (!options.minimized) app.show_main_window();
    return running;
}

asio::awaitable<void> Running::stop_tasks() {
    std::optional<runtime::Task<void>>* tasks[] = {&driver, &price_refresh, &update_checks};
    for (std::optional<runtime::Task<void>>* task : tasks) {
        if (!*task) continue;
        (*task)->abort();
        auto end = (*task)->join();
        (void)co_await std::move(end);
        task->reset();
    }
    // The driver runs each sync cycle as a task of its own, which outlives
    // the driver's abort: it is aborted too, and the engine may go once its
    // frame is gone.
    if (!engine) co_return;
    std::optional<runtime::Task<void>> cycle = engine->cycle.with(
        [](std::optional<runtime::Task<void>>& running) { return std::exchange(running, std::nullopt); });
    std::optional<runtime::Oneshot<std::monostate>::Receiver> gone = engine->cycle_gone.with(
        [](std::optional<runtime::Oneshot<std::monostate>::Receiver>& r) { return std::exchange(r, std::nullopt); });
    if (cycle) cycle->abort();
    if (gone) (void)co_await gone->wait();
}

}  // namespace ambrel::main
