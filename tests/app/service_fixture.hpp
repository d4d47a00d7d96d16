// A signed-in application against the development service: the service over
// TLS, a real runtime, a manual clock, a Claude Code home whose logs the test
// writes, a real collector on its own thread and an engine built from them.
// The service's recorded requests are what the tests look at.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/sync/service.hpp"
#include "app/sync/sync.hpp"
#include "collector/accounts.hpp"
#include "common/utc.hpp"
#include "devservice/service.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/claude_lines.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {

using api::Json;
using devservice::Answer;

inline constexpr std::string_view kToken = "devtoken-1";
inline constexpr std::string_view kDeviceId = "device-1";

class ServiceWorld {
public:
    // `prepare_home`, when given, writes into the home before the tools'
    // homes are detected.
    explicit ServiceWorld(runtime::ManualClock::Sleeps sleeps = runtime::ManualClock::Sleeps::Instant,
                          const std::function<void(const std::filesystem::path& home)>& prepare_home = {})
        : clock(1'700'000'000'000, sleeps) {
        auto started = devservice::Service::start(devservice::Options{dir / "service"});
        if (!started.ok()) throw std::runtime_error(started.error().message);
        service = std::move(*started);

        // Claude Code counts as installed when its projects folder exists.
        std::filesystem::create_directories(home() / ".claude" / "projects");
        if (prepare_home) prepare_home(home());
        CollectorOptions options;
        options.data_dir = data_dir();
        options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, home());
        options.lookback_days = 30;
        options.capture = true;
        auto collector = Collector::open(std::move(options));
        if (!collector.ok()) throw std::runtime_error(collector.error().message);
        auto [triggers, receiver] = runtime::Channel<uint8_t>::create();
        triggers_ = std::move(receiver);

        api::ClientOptions client_options;
        client_options.extra_ca_file = service->ca_file();
        auto client =
            api::build_client(service->dashboard_base(), service->ingest_base(), rt.blocking(), client_options);
        if (!client.ok()) throw std::runtime_error(client.error().message);

        settings::Settings initial;
        initial.device_id = std::string(kDeviceId);
        initial.account = settings::Account{"dev@example.com", "Dev User", "ws-dev", "Development"};
        initial.dashboard_url = service->dashboard_base();
        initial.ingest_url = service->ingest_base();
        initial.consent_given = true;
        auto keyring = platform::file_keyring(dir / "keyring");
        if (!keyring->write(sync::kKeyringService, kDeviceId, kToken).ok()) throw std::runtime_error("keyring write");

        engine = std::make_unique<sync::Engine>(rt, clock, data_dir(), sync::spawn_collector(std::move(*collector)),
                                                std::move(triggers), initial, std::move(*client), std::move(keyring));
        engine->token.set(std::string(kToken));
        engine->on_change = [this] { ++refreshes; };
    }

    ServiceWorld(const ServiceWorld&) = delete;
    ServiceWorld& operator=(const ServiceWorld&) = delete;

    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path data_dir() const { return dir / "data"; }

    // Runs a coroutine on the runtime and waits for its value.
    template <class T>
    T run(asio::awaitable<T> work) {
        return block_on(rt, std::move(work));
    }

    // ---- the Claude Code home ----------------------------------------------------

    // A time `minutes_ago` before the real now as the logs write it; the
    // collector looks back from the real clock.
    static std::string log_time(int64_t minutes_ago) { return *utc::format_ms(utc::now_ms() - minutes_ago * 60'000); }

    // Signs Claude Code in as the account with this id: sessions scanned from
    // now on carry its reference.
    void claude_account(const std::string& uuid) {
        write_file(home() / ".claude" / ".claude.json", R"({"oauthAccount":{"emailAddress":")" + uuid +
                                                            R"(@example.com","accountUuid":")" + uuid + R"("}})");
    }
    static std::string account_ref(const std::string& uuid) {
        accounts::Account account{"claude_code", uuid + "@example.com", uuid, std::nullopt, std::nullopt};
        return *account.account_ref();
    }

    // Appends a usage line to the session's log; with `prompts`, that many
    // user prompts before it ("<session> prompt <n>").
    void claude_session(const std::string& session, int prompts = 0, int64_t minutes_ago = 60) {
        std::string lines;
        const int turn = turns_++;
        for (int i = 0; i < prompts; ++i)
            lines += user_line(log_time(minutes_ago), session + "-u" + std::to_string(turn) + "-" + std::to_string(i),
                               session + " prompt " + std::to_string(i));
        const std::string id = session + "-m" + std::to_string(turn);
        lines += assistant_line(log_time(minutes_ago), id, "r-" + id, 10, 5);
        append_file(home() / ".claude" / "projects" / "-work-project" / (session + ".jsonl"), lines);
    }

    // Scans on the collector thread until nothing is left to read.
    void scan() {
        for (int pass = 0; pass < 1000; ++pass) {
            auto report = run(sync::with_collector(engine->jobs, [](Collector& c) { return c.scan(); }));
            if (!report.ok() || !report->ok()) throw std::runtime_error("scan failed");
            if (!report->value().more) return;
        }
        throw std::runtime_error("the scan did not finish");
    }

    // ---- the store -----------------------------------------------------------------

    int64_t store_count(const std::string& sql) {
        sqlite::Db db = store_reader(data_dir());
        auto st = db.prepare(sql);
        if (!st.ok()) throw std::runtime_error("bad query: " + sql);
        auto row = st->step();
        if (!row.ok() || !*row) throw std::runtime_error("no row: " + sql);
        return st->int64(0);
    }
    int64_t pending_usage() {
        return store_count(
            "SELECT (SELECT COUNT(*) FROM sessions WHERE version > sent_version) + "
            "(SELECT COUNT(*) FROM usage_hourly WHERE version > sent_version) + "
            "(SELECT COUNT(*) FROM accounts WHERE version > sent_version)");
    }
    int64_t content_rows() { return store_count("SELECT COUNT(*) FROM content"); }

    // ---- the service -------------------------------------------------------------

    // The recorded requests of one route ("/v1/desktop/ingest"), in order.
    std::vector<devservice::Request> requests(const std::string& method, const std::string& route) const {
        std::vector<devservice::Request> found;
        for (devservice::Request& r : service->requests())
            if (r.method == method && r.route == route) found.push_back(std::move(r));
        return found;
    }
    std::vector<Json> bodies(const std::string& method, const std::string& route) const {
        std::vector<Json> found;
        for (const devservice::Request& r : requests(method, route)) found.push_back(Json::parse(r.body));
        return found;
    }
    static std::string header(const devservice::Request& request, std::string_view name) {
        for (const auto& [key, value] : request.headers)
            if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
        return "";
    }

    // ---- the engine ----------------------------------------------------------------

    // What the service has said about content: a policy and the classes.
    void policy_and_classes(std::set<std::string> personal = {}) {
        engine->state.with([&](sync::SyncState& s) {
            s.content_capture = Json{{"enabled", true}};
            s.personal_refs = std::move(personal);
        });
    }
    sync::Done upload() { return run(sync::upload_batches(*engine, std::string(kToken))); }

    TempDir dir;
    std::unique_ptr<devservice::Service> service;
    runtime::ManualClock clock;
    runtime::Runtime rt{2};
    std::unique_ptr<sync::Engine> engine;
    std::atomic<int> refreshes{0};

private:
    runtime::Channel<uint8_t>::Receiver triggers_;
    int turns_ = 0;
};

}  // namespace ambrel::test
