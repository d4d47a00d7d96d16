// Syncing paused, in the real window: a reply that Claude Code appends to its
// log still reaches the local store, the state document's "data_revision"
// moves, and the Overview shows it (equal to the statistics the page asks
// the dispatcher for); nothing is uploaded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/claude_lines.hpp"
#include "window_world.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_until;

constexpr const char* kReadFigures = R"(
(() => {
  const root = document.querySelector('.overview');
  if (!root || root.getAttribute('aria-busy') !== 'false' || !root.dataset.filter) return null;
  const tokens = document.querySelector('[data-testid="overview-tokens"]')?.dataset.value ?? null;
  return { filter: JSON.parse(root.dataset.filter), tokens };
})()
)";

// Picks a range in the filter bar as a user would.
std::string pick_range(const std::string& range) {
    return "(() => { const select = document.querySelector('select.range-select'); if (!select) return false; "
           "select.value = " +
           Json(range).dump() + "; select.dispatchEvent(new Event('change', { bubbles: true })); return true; })()";
}

// A command called through the page's native bridge, as the page calls it;
// its answer, or {"error": text}.
std::optional<Json> invoke(test::WindowWorld& world, const std::string& command, const Json& args) {
    const std::string start = "(() => { window.__answer = undefined; window.__AMBREL_NATIVE__.invoke(" +
                              Json(command).dump() + ", " + args.dump() +
                              ").then(v => { window.__answer = { value: v }; }, "
                              "e => { window.__answer = { value: { error: String(e) } }; }); return true; })()";
    if (!world.in_page(start)) return std::nullopt;
    std::optional<Json> answer = world.until_page("window.__answer ?? null");
    if (!answer || !answer->is_object()) return std::nullopt;
    return (*answer)["value"];
}

uint64_t data_revision(test::WindowWorld& world) {
    const std::optional<Json> state = invoke(world, "get_state", Json::object());
    if (!state || !state->contains("data_revision")) return 0;
    return (*state)["data_revision"].get<uint64_t>();
}

// An assistant reply of Claude Code with usage, a second ago.
std::string reply_line(const std::string& id, int64_t input, int64_t output) {
    return test::assistant_line(*utc::format_ms(utc::now_ms() - 1000), "msg-" + id, "req-" + id, input, output);
}

// The Overview's token figure once it settled for the range `range`, after
// picking another range first (so that the page asks again).
std::optional<Json> figures_for(test::WindowWorld& world, const std::string& range) {
    if (!world.until_page(pick_range(range == "today" ? "7d" : "today"))) return std::nullopt;
    if (!world.until_page(pick_range(range))) return std::nullopt;
    std::optional<Json> shown;
    const bool settled = run_until([&] {
        shown = world.in_page(kReadFigures);
        return shown && shown->is_object() && (*shown)["tokens"].is_string();
    });
    if (!settled) return std::nullopt;
    return shown;
}

TEST(PausedWindow, ANewLogLineReachesTheOverviewFigures) {
    test::WindowWorld world;
    const fs::path log = world.home() / ".claude" / "projects" / "-work-project" / "s1.jsonl";
    test::write_file(log, reply_line("1", 15'000, 456));
    settings::Settings s = world.settings();
    s.paused = true;
    ASSERT_NO_FATAL_FAILURE(world.sign_in(s));
    ASSERT_NO_FATAL_FAILURE(world.start());

    // The first cycle reads the log although syncing is paused.
    ASSERT_TRUE(run_until([&] { return data_revision(world) >= 1; })) << "the log was never read";
    std::optional<Json> shown = figures_for(world, "today");
    ASSERT_TRUE(shown) << "the overview never settled";
    EXPECT_EQ(std::stod((*shown)["tokens"].get<std::string>()), 15'456);
    const uint64_t revision = data_revision(world);

    // Claude Code appends a reply while the window is open.
    test::append_file(log, reply_line("2", 2'000, 34));
    ASSERT_TRUE(run_until([&] { return data_revision(world) > revision; }))
        << "the state document never told of the new rows";

    // The Overview's figures count it, and equal the dispatcher's statistics
    // for the filter the page asked with.
    shown = figures_for(world, "today");
    ASSERT_TRUE(shown);
    EXPECT_EQ(std::stod((*shown)["tokens"].get<std::string>()), 17'490);
    const std::optional<Json> stats = invoke(world, "stats_overview", Json{{"filter", (*shown)["filter"]}});
    ASSERT_TRUE(stats && stats->is_object() && stats->contains("tokens")) << (stats ? stats->dump() : "none");
    const Json& t = (*stats)["tokens"];
    EXPECT_EQ(t["input"].get<int64_t>() + t["output"].get<int64_t>() + t["cache_read"].get<int64_t>() +
                  t["cache_write"].get<int64_t>(),
              17'490);
    world.screenshot("paused-overview");

    // Paused: nothing went to the service.
    for (const auto& request : world.service().requests()) EXPECT_NE(request.route, "/v1/desktop/ingest");
    EXPECT_EQ(invoke(world, "get_state", Json::object()).value_or(Json())["phase"], "paused");
}

}  // namespace
}  // namespace ambrel::main
