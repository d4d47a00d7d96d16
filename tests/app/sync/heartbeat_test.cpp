// The heartbeat document in each of its forms, its collectors and catch-up
// object, byte for byte.
#include "app/sync/heartbeat.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/sync/wire.hpp"
#include "support/local.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

using J = nlohmann::ordered_json;

// The trailing 123 ms is there to be dropped: the expected text for this instant ends in ":20Z",
// so a formatter that kept or rounded up fractions would fail the byte comparison.
constexpr int64_t kStarted = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z

// Every row gets the same scan time, so tests that need it absent must reset the field afterwards.
ToolRow row(const char* tool, bool detected, uint32_t done, uint32_t seen, uint32_t errors = 0) {
    ToolRow r;
    r.tool = tool;
    r.detected = detected;
    r.files_done = done;
    r.files_seen = seen;
    r.errors = errors;
    r.last_scan_at = "2023-11-14T22:00:00Z";
    return r;
}

// Parsing into an ordered_json keeps the members in written order, which lets the expected text
// repeat this entry verbatim.
J limit_entry() {
    return J::parse(R"({"tool":"claude_code","plan":null,"as_of":"2023-11-14T22:10:00Z",)"
                    R"("windows":[{"kind":"five_hour","used_pct":42.5,"resets_at":"2023-11-15T01:00:00Z"}]})");
}

TEST(Heartbeat, FormsPerEvent) {
    // The rows cover a detected tool with work left, an undetected one with work left, and a
    // detected one that is finished. Only the detected two appear under collectors, where "files"
    // is files_seen (5 and 2), not the remainder.
    const std::vector<ToolRow> tools = {row("claude_code", true, 3, 5, 1), row("codex", false, 0, 9),
                                        row("gemini", true, 2, 2)};
    const std::string head = R"({"event":")";
    const std::string started = R"(","app_started_at":"2023-11-14T22:13:20Z","app_version":"0.4.3",)";
    const std::string collectors =
        R"("collectors":{"claude_code":{"last_scan_at":"2023-11-14T22:00:00Z","files":5,"errors":1},)"
        R"("gemini":{"last_scan_at":"2023-11-14T22:00:00Z","files":2,"errors":0}},"queue_depth":0)";
    const std::string limits =
        R"(,"limits":[{"tool":"claude_code","plan":null,"as_of":"2023-11-14T22:10:00Z",)"
        R"("windows":[{"kind":"five_hour","used_pct":42.5,"resets_at":"2023-11-15T01:00:00Z"}]}])";
    // Undetected rows count towards the catch-up files too: 2 + 9 + 0.
    const std::string catch_up = R"("catch_up":{"from":"2023-11-14T20:00:00Z","files":11},)";
    const std::string no_catch_up = R"("catch_up":null,)";

    struct Case {
        HeartbeatEvent event;
        bool with_catch_up;
        bool with_limits;
        std::string expected;
    };
    // Interval appears twice because the limits member depends on whether entries were passed, not
    // on the event. Likewise, an absent catch-up value is written as null rather than left out.
    const Case cases[] = {
        {HeartbeatEvent::Start, true, false, head + "start" + started + catch_up + collectors + "}"},
        {HeartbeatEvent::Resume, true, true, head + "resume" + started + catch_up + collectors + limits + "}"},
        {HeartbeatEvent::Interval, false, true, head + "interval" + started + no_catch_up + collectors + limits + "}"},
        {HeartbeatEvent::Interval, false, false, head + "interval" + started + no_catch_up + collectors + "}"},
        {HeartbeatEvent::Stop, false, false, head + "stop" + started + no_catch_up + collectors + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::optional<J> catch_up_value;
        // 1'699'992'000'999 is 2023-11-14T20:00:00.999Z, so this also checks that milliseconds are
        // cut off, not rounded to 20:00:01.
        if (c.with_catch_up) catch_up_value = catch_up_object(1'699'992'000'999, tools);
        std::vector<J> entries;
        if (c.with_limits) entries.push_back(limit_entry());
        const J doc = heartbeat_body(c.event, kStarted, tools, catch_up_value, entries);
        EXPECT_EQ(compact(doc), c.expected);
        // Six members are always present; limits is the seventh and is omitted when there are no
        // entries.
        EXPECT_EQ(doc.size(), c.with_limits ? 7u : 6u);
    }
}

// A catch-up object built without a start time is still an object, with a null "from" and zero
// files, unlike the plain null that results from passing no catch-up value.
TEST(Heartbeat, NoToolsGiveEmptyCollectorsAndNoFiles) {
    const J doc = heartbeat_body(HeartbeatEvent::Start, kStarted, {}, catch_up_object(std::nullopt, {}), {});
    EXPECT_EQ(compact(doc), R"({"event":"start","app_started_at":"2023-11-14T22:13:20Z","app_version":"0.4.3",)"
                            R"("catch_up":{"from":null,"files":0},"collectors":{},"queue_depth":0})");
    // Tools known but none detected: still no member.
    const J undetected = heartbeat_body(HeartbeatEvent::Resume, kStarted, {row("codex", false, 1, 4)},
                                        catch_up_object(std::nullopt, {row("codex", false, 1, 4)}), {});
    EXPECT_EQ(undetected["collectors"], J::object());
    // The undetected row still contributes 4 - 1 = 3 files.
    EXPECT_EQ(undetected["catch_up"]["files"], 3);
}

TEST(Heartbeat, CatchUpFilesNeverGoNegative) {
    struct Case {
        uint32_t done, seen;
        uint64_t files;
    };
    // With 7 done and 5 seen, a plain uint32_t subtraction would wrap to 4294967294; the result
    // must be 0 instead.
    const Case cases[] = {{7, 5, 0}, {5, 5, 0}, {0, 0, 0}, {1, 4, 3}, {0, UINT32_MAX, UINT32_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.seen));
        EXPECT_EQ(catch_up_object(std::nullopt, {row("claude_code", true, c.done, c.seen)})["files"], c.files);
    }
    // Rows add up beyond 32 bits.
    const std::vector<ToolRow> full = {row("claude_code", true, 0, UINT32_MAX), row("codex", true, 0, UINT32_MAX)};
    // The uint64_t factor makes the expected value 8589934590; a 32-bit product or sum would wrap
    // to 4294967294.
    EXPECT_EQ(catch_up_object(std::nullopt, full)["files"], uint64_t{2} * UINT32_MAX);
}

TEST(Heartbeat, TimesOutsideTheFormattableYearsAreNull) {
    // Milliseconds at 10000-01-01T00:00:00Z, the first instant whose year needs five digits.
    constexpr int64_t kYear10000 = 253'402'300'800'000;
    const J doc = heartbeat_body(HeartbeatEvent::Interval, kYear10000, {}, catch_up_object(kYear10000, {}), {});
    EXPECT_TRUE(doc["app_started_at"].is_null());
    EXPECT_TRUE(doc["catch_up"]["from"].is_null());
    // Zero is a real time, the epoch, and must not be treated as missing.
    EXPECT_EQ(heartbeat_body(HeartbeatEvent::Interval, 0, {}, std::nullopt, {})["app_started_at"],
              "1970-01-01T00:00:00Z");
}

// A detected tool without a scan time keeps its collector entry, and the member stays present as
// null.
TEST(Heartbeat, MissingScanTimeIsNull) {
    std::vector<ToolRow> tools = {row("amp", true, 0, 1)};
    tools[0].last_scan_at.reset();
    EXPECT_EQ(compact(heartbeat_body(HeartbeatEvent::Interval, kStarted, tools, std::nullopt, {})["collectors"]),
              R"({"amp":{"last_scan_at":null,"files":1,"errors":0}})");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
