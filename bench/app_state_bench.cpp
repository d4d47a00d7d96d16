// Time of one state refresh as the tray and the window make it: the status
// snapshot of a signed-in state with all thirteen tools, an account, a
// content-capture object and a pending update, then the document's JSON
// text; and each half alone. The goal is well under 1 ms per refresh.
#include <benchmark/benchmark.h>

#include <string>

#include "app/base/app_state.hpp"
#include "app/sync/sync_state.hpp"
#include "collector/records/tool.hpp"

using namespace ambrel;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

settings::Settings busy_settings() {
    settings::Settings s;
    s.device_id = "3c1f0a6e-6a43-4a1e-9f55-0d3b2d7e9a10";
    s.account = settings::Account{"developer@example.com", "A. Developer", "ws_0123456789", "Platform team"};
    s.consent_given = true;
    s.last_sync_at = kNow - 120'000;
    return s;
}

sync::SyncState busy_state() {
    sync::SyncState st;
    st.last_sync_at = kNow - 120'000;
    st.content_capture = nlohmann::ordered_json::parse(
        R"({"mode":"prompts_and_responses","retention_days":30,"exempt":false,)"
        R"("tools":{"claude_code":true,"codex":true,"cursor":false},"updated_at":"2023-11-14T20:00:00Z"})");
    st.update = sync::UpdateOffer{"0.5.0", "Faster sync.\nFewer wake-ups on battery."};
    uint64_t n = 1;
    for (Tool t : Tool::all()) {
        sync::ToolRow r;
        r.last_scan_at = "2023-11-14T22:10:00Z";
        r.tool = std::string(t.key());
        r.detected = true;
        r.sessions_today = n;
        r.tokens_today = n * 123'457;
        r.sessions_7d = n * 7;
        r.tokens_7d = n * 987'654'321;
        r.files_done = static_cast<uint32_t>(n * 100);
        r.files_seen = static_cast<uint32_t>(n * 100 + 3);
        ++n;
        st.tools.push_back(std::move(r));
    }
    return st;
}

void BM_SnapshotAndJson(benchmark::State& state) {
    const settings::Settings s = busy_settings();
    const sync::SyncState st = busy_state();
    for (auto _ : state) {
        std::string text = main::serialize(sync::snapshot(s, st, true, true, kNow));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SnapshotAndJson)->Unit(benchmark::kMicrosecond);

void BM_SnapshotOnly(benchmark::State& state) {
    const settings::Settings s = busy_settings();
    const sync::SyncState st = busy_state();
    for (auto _ : state) {
        main::AppState doc = sync::snapshot(s, st, true, true, kNow);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMicrosecond);

void BM_JsonOnly(benchmark::State& state) {
    const main::AppState doc = sync::snapshot(busy_settings(), busy_state(), true, true, kNow);
    for (auto _ : state) {
        std::string text = main::serialize(doc);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_JsonOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
