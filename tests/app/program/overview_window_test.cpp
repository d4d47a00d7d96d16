// The overview in the real window: the program's set-up over a store made
// from a generated Claude Code home, signed in and consenting against the
// development service, shows the page's main screen; the headline figures
// the page draws equal the statistics command's answer for the filter the
// page asked with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "app/insights/commands.hpp"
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
  const value = (id) => document.querySelector(`[data-testid="${id}"]`)?.dataset.value ?? null;
  return { filter: JSON.parse(root.dataset.filter), spend: value('overview-spend'), tokens: value('overview-tokens'),
           sessions: value('overview-sessions'), requests: value('overview-requests'),
           hours: value('overview-active-hours') };
})()
)";

constexpr const char* kPickSevenDays = R"(
(() => {
  const select = document.querySelector('select.range-select');
  if (!select) return false;
  select.value = '7d';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
})()
)";

TEST(OverviewWindow, HeadlineFiguresEqualTheStatistics) {
    test::WindowWorld world;
    ASSERT_NO_FATAL_FAILURE(world.generate_and_scan());
    settings::Settings s = world.settings();
    s.lookback_days = 3650;
    ASSERT_NO_FATAL_FAILURE(world.sign_in(s));
    ASSERT_NO_FATAL_FAILURE(world.start());

    // The last seven days, as a user would pick them.
    ASSERT_TRUE(world.until_page(kPickSevenDays)) << "no range to pick";
    std::optional<Json> shown;
    ASSERT_TRUE(run_until([&] {
        shown = world.in_page(kReadFigures);
        return shown && shown->is_object() &&
               (*shown)["filter"]["to"].get<int64_t>() - (*shown)["filter"]["from"].get<int64_t>() > 86'400'000;
    })) << "the overview never settled";

    // The same question asked of the statistics directly.
    const commands::Command* overview = commands::find("stats_overview");
    ASSERT_NE(overview, nullptr);
    const Json asked = {{"filter", (*shown)["filter"]}};
    auto answer = overview->run(world.data_dir(), *args::Args::parse("stats_overview", asked.dump()));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const Json expected = Json::parse(*answer);
    const Json& t = expected["tokens"];
    const auto number = [&](const char* key) { return std::stod((*shown)[key].get<std::string>()); };
    ASSERT_FALSE((*shown)["spend"].get<std::string>().empty());
    EXPECT_DOUBLE_EQ(number("spend"), expected["cost_usd"].get<double>());
    EXPECT_EQ(number("tokens"), t["input"].get<double>() + t["output"].get<double>() + t["cache_read"].get<double>() +
                                    t["cache_write"].get<double>());
    EXPECT_EQ(number("sessions"), expected["sessions"].get<double>());
    EXPECT_EQ(number("requests"), expected["requests"].get<double>());
    EXPECT_EQ(number("hours"), expected["active_hours"].get<double>());
    EXPECT_GT(expected["requests"].get<double>(), 0) << "nothing to show: " << shown->dump() << " " << expected.dump();

    // The page settled again (a sync that ends asks it to refetch).
    test::run_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(world.until_page(kReadFigures));
    world.screenshot("overview");
}

}  // namespace
}  // namespace ambrel::main
