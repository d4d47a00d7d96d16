// The upload preview on the collector thread over homes the tests write:
// nothing to show, a Claude Code history it has to scan first, the first
// tool in order with something pending, and a collector thread that is gone.
#include <gtest/gtest.h>

#include <string>

#include "app/service_fixture.hpp"
#include "app/sync/preview.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/clock.hpp"
#include "support/fixtures_gemini.hpp"
#include "support/local.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using test::Json;
using test::ServiceWorld;

std::string answer_text(const Result<std::string>& answer) { return answer.ok() ? *answer : answer.error().message; }

TEST(Preview, NothingToShowOnAnEmptyHome) {
    ServiceWorld w;
    EXPECT_EQ(answer_text(w.run(sync::preview_command(*w.engine))), R"({"json":"","tool":null,"sessions":0,"rows":0})");
    // Needs no sign-in: it only reads.
    EXPECT_TRUE(w.service->requests().empty());
}

TEST(Preview, TheFirstBatchAfterScanningWithTwoRowsOfEachList) {
    ServiceWorld w;
    // Seven sessions with 30 hourly rows: four hours each, the last six.
    for (int s = 0; s < 7; ++s)
        for (int hour = 0; hour < (s < 6 ? 4 : 6); ++hour)
            w.claude_session("session-" + std::to_string(s), 0, 90 + 60 * hour);
    const Json answer = Json::parse(answer_text(w.run(sync::preview_command(*w.engine))));
    EXPECT_EQ(answer["tool"], "claude_code");
    EXPECT_EQ(answer["sessions"], 7);
    EXPECT_EQ(answer["rows"], 30);
    const std::string text = answer["json"];
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,")) << text.substr(0, 40);
    const Json document = Json::parse(text);
    EXPECT_EQ(document["tool"], "claude_code");
    EXPECT_EQ(document["sessions"].size(), 2u);
    EXPECT_EQ(document["usage_hourly"].size(), 2u);
    EXPECT_TRUE(document["commits"].is_array());
    EXPECT_TRUE(document["pr_links"].is_array());
    EXPECT_TRUE(document["tool_accounts"].is_array());
    // The scan's work stays: the rows are still pending for the upload.
    EXPECT_EQ(w.store_count("SELECT COUNT(*) FROM usage_hourly WHERE version > sent_version"), 30);
}

TEST(Preview, TheFirstToolInOrderWithRowsPending) {
    // The other tools' homes exist from the start; their files come later.
    ServiceWorld w(runtime::ManualClock::Sleeps::Instant, [](const std::filesystem::path& home) {
        for (const char* dir : {".copilot/session-state", ".gemini/tmp", ".qwen/projects"})
            std::filesystem::create_directories(home / dir);
    });
    w.claude_session("claude-1");
    w.scan();
    w.policy_and_classes();
    ASSERT_TRUE(w.upload().ok());  // Claude Code's rows are sent and acknowledged
    test::write_gemini_qwen_copilot_fixtures(w.home());
    const Json answer = Json::parse(answer_text(w.run(sync::preview_command(*w.engine))));
    // GitHub Copilot comes before Gemini CLI and Qwen Code.
    EXPECT_EQ(answer["tool"], "copilot");
    EXPECT_EQ(Json::parse(answer["json"].get<std::string>())["tool"], "copilot");
}

TEST(Preview, WithoutTheCollectorThreadItSaysSo) {
    ServiceWorld w;
    (void)w.run(sync::with_collector(w.engine->jobs, [](Collector&) { main::panic("test: collector ends"); }));
    EXPECT_EQ(answer_text(w.run(sync::preview_command(*w.engine))), sync::kCollectorCrashed);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
