// Times a first drain: one sync cycle that scans a home and uploads every
// row to the development service (in this process, over TLS on loopback),
// each batch acknowledged, until nothing is left.
//
//   drain_bench HOME DATA_DIR [--capture]
//
// The pauses between passes are skipped (the engine's clock is a manual
// one): their total is printed apart. Prints the cycle's time split into the
// scan jobs and the uploads (serialisation, requests, acknowledgements), the
// requests sent and the peak memory. Then check the uploads:
//   python3 bench/check_uploads.py --allow-resends
//       --requests DATA_DIR/service/requests.jsonl --totals HOME/claude_totals.json
// HOME is a fake home (gen_claude_home.py); DATA_DIR must be new.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "app/sync/cycle.hpp"
#include "bench_util.hpp"
#include "common/utc.hpp"
#include "devservice/service.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"

using namespace ambrel;
using bench::Clock;

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "drain_bench: %s\n", what.c_str());
    return 1;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const auto process_start = Clock::now();
    if (argc < 3) {
        std::fprintf(stderr, "usage: drain_bench HOME DATA_DIR [--capture]\n");
        return 2;
    }
    const bool capture = argc > 3 && !std::strcmp(argv[3], "--capture");
    const std::filesystem::path data_dir = argv[2];

    auto service = devservice::Service::start(devservice::Options{data_dir / "service"});
    if (!service.ok()) return fail(service.error().message);
    runtime::Runtime runtime;
    runtime::ManualClock clock(utc::now_ms());

    CollectorOptions options;
    options.data_dir = data_dir;
    options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, argv[1]);
    options.lookback_days = 3650;
    options.capture = capture;
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);

    settings::Settings settings;
    settings.device_id = "bench";
    settings.consent_given = true;
    settings.dashboard_url = (*service)->dashboard_base();
    settings.ingest_url = (*service)->ingest_base();
    api::ClientOptions client_options;
    client_options.extra_ca_file = (*service)->ca_file();
    auto client = api::build_client(settings.dashboard_url, settings.ingest_url, runtime.blocking(), client_options);
    if (!client.ok()) return fail(client.error().message);
    auto [trigger, triggers] = runtime::Channel<uint8_t>::create();
    sync::Engine engine(runtime, clock, data_dir, sync::spawn_collector(std::move(collector).value()), trigger,
                        settings, std::move(client).value(), platform::file_keyring(data_dir / "keys"));
    engine.token.set("bench-token");
    // The policy and the account classes are known, so the cycle runs the
    // passes alone.
    engine.state.with([&](sync::SyncState& s) {
        s.content_capture = api::Json{{"enabled", capture}};
        s.personal_refs.emplace();
    });

    sync::Pacing pacing;
    pacing.on_battery = [] { return false; };
    std::chrono::nanoseconds scan{0}, upload{0};
    int passes = 0;
    pacing.on_pass = [&](const sync::PassTiming& pass) {
        scan += pass.scan;
        upload += pass.upload;
        ++passes;
    };
    const sync::Instant later = clock.monotonic() + std::chrono::hours(1);
    const sync::CycleTimers nothing_due{std::nullopt, later, later};
    const auto cycle_start = Clock::now();
    auto [done, timers] = asio::co_spawn(asio::make_strand(runtime.executor()),
                                         sync::run_cycle(engine, "bench-token", nothing_due, pacing), asio::use_future)
                              .get();
    const auto cycle_end = Clock::now();
    if (!done.ok()) return fail(sync::error_text(done.error()));

    std::map<std::string, int> routes;
    for (const auto& request : (*service)->requests()) ++routes[request.method + " " + request.route];
    std::chrono::milliseconds paused{0};
    for (auto pause : clock.sleeps()) paused += pause;

    const double cycle = seconds(cycle_end - cycle_start);
    std::printf("cycle %.2f s in %d passes: scan %.2f s (%.0f%%), uploads %.2f s (%.0f%%); pauses skipped %.1f s\n",
                cycle, passes, seconds(scan), 100 * seconds(scan) / cycle, seconds(upload),
                100 * seconds(upload) / cycle, std::chrono::duration<double>(paused).count());
    for (const auto& [route, n] : routes) std::printf("%8d  %s\n", n, route.c_str());
    std::printf("whole process %.2f s, peak RSS %ld MiB\n", seconds(Clock::now() - process_start),
                bench::peak_rss_kib() / 1024);
    return 0;
}
