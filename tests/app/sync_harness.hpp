// A signed-in application core for the sync tests: the development service
// over TLS, a real collector on its own thread over a Claude Code home, a
// real runtime, and a clock the test moves (`SuspendableClock`).
//
// The tool homes are detected from the process's environment, as in the
// application: the first harness points HOME at a temporary directory of its
// own (before any thread starts) and clears the variables that move tool
// data, and every harness empties that home.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/cycle.hpp"
#include "app/sync/driver.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync/sync.hpp"
#include "common/utc.hpp"
#include "devservice/service.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"
#include "support/async.hpp"
#include "support/claude_lines.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {

using namespace std::chrono_literals;

// The home directory every tool is detected in: set once per process.
inline const std::filesystem::path& test_home() {
    static TempDir home;
    static const bool pointed = [] {
        ::setenv("HOME", home.path().c_str(), 1);
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "COPILOT_HOME",
                                 "GEMINI_CLI_HOME", "QWEN_HOME", "OPENCODE_DB", "KILO_DATA_DIR"})
            ::unsetenv(name);
        return true;
    }();
    (void)pointed;
    return home.path();
}

// A Claude Code session log of the test home.
inline std::filesystem::path claude_log(std::string_view session) {
    return test_home() / ".claude" / "projects" / "-work-project" / (std::string(session) + ".jsonl");
}

// `count` assistant lines with usage, a second apart in the last whole hour
// (line i at second i); message ids start at `first`.
inline std::string claude_lines(int first, int count) {
    // Ten minutes into the last whole hour: every line falls in that hour.
    constexpr int64_t kHour = 3'600'000;
    const int64_t base = (utc::now_ms() / kHour - 1) * kHour + 600'000;
    std::string out;
    for (int i = first; i < first + count; ++i) {
        const std::string ts = *utc::format_ms(base + i * 1000);
        out += assistant_line(ts, "msg-" + std::to_string(i), "req-" + std::to_string(i), 100 + i, 10 + i);
    }
    return out;
}

// A manual clock whose wall clock can also move alone, as over a suspended
// computer (the monotonic clock stops while it sleeps).
class SuspendableClock final : public runtime::Clock {
public:
    explicit SuspendableClock(runtime::ManualClock::Sleeps sleeps) : manual_(1'700'000'000'000, sleeps) {}

    int64_t now_ms() const override {
        std::lock_guard lock(mutex_);
        return manual_.now_ms() + suspended_.count();
    }
    std::chrono::steady_clock::time_point monotonic() const override { return manual_.monotonic(); }
    asio::awaitable<std::error_code> sleep(std::chrono::milliseconds duration) override {
        return manual_.sleep(duration);
    }

    void advance(std::chrono::milliseconds duration) { manual_.advance(duration); }
    // The computer sleeps for `duration`: only the wall clock moves.
    void suspend(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        suspended_ += duration;
    }
    std::vector<std::chrono::milliseconds> sleeps() const { return manual_.sleeps(); }
    size_t sleepers() const { return manual_.sleepers(); }
    void wait_for_sleepers(size_t count) const { manual_.wait_for_sleepers(count); }

private:
    runtime::ManualClock manual_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds suspended_{0};
};

// Polls `done` until it holds; fails the test after a minute (a hang guard,
// not a timing).
inline bool eventually(const std::function<bool()>& done, const std::string& what) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "gave up waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until a task on `clock` has asked for its `count`th sleep and sleeps
// in it (a hang guard, not a timing).
inline bool asleep_for_the_nth_time(const SuspendableClock& clock, size_t count) {
    return eventually([&] { return clock.sleeps().size() == count && clock.sleepers() == 1; },
                      "sleep " + std::to_string(count));
}

class SyncHarness {
public:
    struct Options {
        runtime::ManualClock::Sleeps sleeps = runtime::ManualClock::Sleeps::Instant;
        bool consent = true;
        bool paused = false;
        bool signed_in = true;
        uint32_t lookback_days = 90;
    };

    static constexpr std::string_view kDeviceId = "device-1";
    static constexpr std::string_view kToken = "devtoken-1";

    explicit SyncHarness(Options options) : clock_(options.sleeps) {
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_ / ".claude" / "projects");
        auto started = devservice::Service::start(devservice::Options{dir_ / "service"});
        if (!started.ok()) throw std::runtime_error(started.error().message);
        service_ = std::move(started).value();

        auto collector = sync::open_collector(data_dir(), options.lookback_days, false);
        if (!collector.ok()) throw std::runtime_error(collector.error().message);
        sync::CollectorJobs jobs = sync::spawn_collector(std::move(collector).value());

        settings::Settings settings;
        settings.dashboard_url = service_->dashboard_base();
        settings.ingest_url = service_->ingest_base();
        settings.consent_given = options.consent;
        settings.paused = options.paused;
        settings.lookback_days = options.lookback_days;
        api::ClientOptions client_options;
        client_options.timeout = 30s;
        client_options.extra_ca_file = service_->ca_file();
        auto client =
            api::build_client(settings.dashboard_url, settings.ingest_url, runtime_.blocking(), client_options);
        if (!client.ok()) throw std::runtime_error(client.error().message);

        auto keyring = platform::file_keyring(dir_ / "keys");
        if (options.signed_in) {
            settings.device_id = std::string(kDeviceId);
            if (!keyring->write(sync::kKeyringService, kDeviceId, kToken).ok()) throw std::runtime_error("keyring");
        }
        auto [trigger, triggers] = runtime::Channel<uint8_t>::create();
        triggers_ = std::move(triggers);
        engine_ = std::make_unique<sync::Engine>(runtime_, clock_, data_dir(), std::move(jobs), std::move(trigger),
                                                 settings, std::move(client).value(), std::move(keyring));
        if (options.signed_in) engine_->token.set(std::string(kToken));
        engine_->on_change = [this] {
            ++refreshes_;
            if (panic_on_refresh_.exchange(false)) main::panic("boom");
        };
    }

    ~SyncHarness() {
        stop_driver();
        engine_.reset();
    }

    SyncHarness(const SyncHarness&) = delete;
    SyncHarness& operator=(const SyncHarness&) = delete;

    std::filesystem::path data_dir() const { return dir_ / "data"; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    sync::Engine& engine() { return *engine_; }
    devservice::Service& service() { return *service_; }
    SuspendableClock& clock() { return clock_; }
    runtime::Runtime& runtime() { return runtime_; }
    int refreshes() const { return refreshes_; }
    // The next tray refresh raises a panic.
    void panic_on_next_refresh() { panic_on_refresh_ = true; }

    // Runs `work` on the runtime and waits for its value.
    template <class T>
    T run(asio::awaitable<T> work) {
        return block_on(runtime_, std::move(work));
    }

    // Runs `fn` on the collector thread and gives its value.
    template <class F>
    auto on_collector(F fn) {
        auto answer = run(sync::with_collector(engine_->jobs, std::move(fn)));
        if (!answer.ok()) throw std::runtime_error(answer.error().message);
        return std::move(answer).value();
    }

    // "METHOD route" of every request the service received, in order.
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& request : service_->requests()) out.push_back(request.method + " " + request.route);
        return out;
    }
    // The bodies of the requests on one route, as JSON.
    std::vector<nlohmann::json> bodies(std::string_view method, std::string_view route) const {
        std::vector<nlohmann::json> out;
        for (const auto& request : service_->requests())
            if (request.method == method && request.route == route) out.push_back(nlohmann::json::parse(request.body));
        return out;
    }
    // The events of the heartbeats sent, in order.
    std::vector<std::string> heartbeats() const {
        std::vector<std::string> out;
        for (const auto& body : bodies("POST", "/v1/desktop/heartbeat")) out.push_back(body["event"]);
        return out;
    }

    // ---- the driver ----

    void start_driver(sync::Pacing pacing = {}) {
        if (!pacing.on_battery) pacing.on_battery = [this] { return on_battery_.load(); };
        sync::DriverOptions options;
        options.pacing = std::move(pacing);
        options.observe = [this](sync::DriverEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
        driver_.emplace(runtime::spawn(runtime_.executor(), sync::run_driver(*engine_, std::move(triggers_), options)));
    }
    // Ends the driver; call it while the driver waits (not during a cycle).
    void stop_driver() {
        if (!driver_) return;
        driver_->abort();
        run(driver_->join());
        driver_.reset();
    }
    void set_on_battery(bool on) { on_battery_ = on; }
    // The trigger codes sent so far and not yet taken (before the driver
    // starts; it takes them itself).
    std::vector<uint8_t> take_triggers() {
        std::vector<uint8_t> out;
        while (auto code = triggers_.try_receive()) out.push_back(*code);
        return out;
    }

    size_t count(sync::DriverEvent kind) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), kind));
    }
    // Waits until the driver waits for its timers (no cycle running) after
    // `cycles` cycles have ended.
    bool parked(size_t cycles) {
        const bool done = eventually([&] { return waiting() && count(sync::DriverEvent::CycleEnded) >= cycles; },
                                     "the driver to wait after " + std::to_string(cycles) + " cycles");
        if (!done) ADD_FAILURE() << "driver steps: " << trace() << "; sleepers " << clock_.sleepers();
        return done;
    }
    // The driver's steps so far, for failure messages.
    std::string trace() const {
        static constexpr const char* kNames[] = {"turn", "waiting", "tick", "files", "cycle", "ended", "scan"};
        std::lock_guard lock(mutex_);
        std::string out;
        for (sync::DriverEvent e : events_) out += std::string(out.empty() ? "" : " ") + kNames[static_cast<int>(e)];
        return out;
    }
    // Moves the clock on while the driver waits; when that ends its wait,
    // waits until it waits again.
    bool advance(std::chrono::milliseconds duration) {
        const size_t asked = clock_.sleeps().size();
        clock_.advance(duration);
        // The sleeps that are over are gone when `advance` returns.
        if (clock_.sleepers() >= 1) return true;
        return eventually([&] { return clock_.sleeps().size() > asked && waiting(); }, "the driver to wait again");
    }

private:
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return !events_.empty() && events_.back() == sync::DriverEvent::Waiting && clock_.sleepers() >= 1;
    }

    const std::filesystem::path home_ = test_home();  // first: before any thread
    TempDir dir_;
    std::unique_ptr<devservice::Service> service_;
    SuspendableClock clock_;
    runtime::Runtime runtime_;
    std::unique_ptr<sync::Engine> engine_;
    runtime::Channel<uint8_t>::Receiver triggers_;
    std::optional<runtime::Task<void>> driver_;
    std::atomic<int> refreshes_{0};
    std::atomic<bool> panic_on_refresh_{false};
    std::atomic<bool> on_battery_{false};
    mutable std::mutex mutex_;
    std::vector<sync::DriverEvent> events_;
};

}  // namespace ambrel::test
