// The state document's own texts: the time since the last sync, an
// update's notes, and the JSON form of texts that are not valid UTF-8.
#include "app/base/app_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "support/local.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

// Fixed so that every expected text follows from the elapsed time alone and not from the clock.
constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Each row's last sync is kNow minus `elapsed`. The rows pin both sides of each unit change, and
// units are cut, not rounded: 86'399'999 ms is still 23 h. Days are the largest unit.
TEST(SyncedAgo, Boundaries) {
    const struct {
        int64_t elapsed;
        const char* text;
    } cases[] = {
        {0, "Synced just now"},
        {59'999, "Synced just now"},
        {60'000, "Synced 1 min ago"},
        {3'599'999, "Synced 59 min ago"},
        {3'600'000, "Synced 1 h ago"},
        {86'399'999, "Synced 23 h ago"},
        {86'400'000, "Synced 1 days ago"},
        {10 * 86'400'000LL + 5, "Synced 10 days ago"},
        {-1, "Synced just now"},  // a last sync in the future
        {-kNow, "Synced just now"},
    };
    for (const auto& c : cases) EXPECT_EQ(synced_ago(kNow - c.elapsed, "Not synced yet", kNow), c.text) << c.elapsed;
    EXPECT_EQ(synced_ago(std::nullopt, "Not synced yet", kNow), "Not synced yet");
    // The true distance, 2^64 - 1 ms, does not fit int64_t. The expected days are the largest
    // int64_t, 9223372036854775807, divided by 86'400'000, so the difference has to stop at that
    // limit and not wrap to a negative one.
    EXPECT_EQ(synced_ago(std::numeric_limits<int64_t>::min(), "-", std::numeric_limits<int64_t>::max()),
              "Synced 106751991167 days ago");
}

TEST(UpdateInfo, BlankNotesAreNone) {
    EXPECT_EQ(update_info("1.0.0", std::nullopt).notes, std::nullopt);
    EXPECT_EQ(update_info("1.0.0", "").notes, std::nullopt);
    EXPECT_EQ(update_info("1.0.0", " \n\t\r\n ").notes, std::nullopt);
    // The no-break and ideographic spaces count as blank too, so an ASCII-only test would not do.
    EXPECT_EQ(update_info("1.0.0", "\u00a0\u3000").notes, std::nullopt);
    EXPECT_EQ(update_info("1.0.0", "  Fixes.\n").notes, "  Fixes.\n");
    EXPECT_EQ(update_info("1.0.0", "x").version, "1.0.0");
}

TEST(AppStateJson, InvalidUtf8IsReplaced) {
    AppState doc;
    doc.error = "bad \xff byte";
    doc.content_capture = nlohmann::ordered_json{{"note", "\xc3"}};
    const std::string text = serialize(doc);
    // EF BF BD is U+FFFD in UTF-8. By default nlohmann's dump throws on such bytes.
    EXPECT_NE(text.find("\"error\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"note\":\"\xEF\xBF\xBD\"}"), std::string::npos) << text;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
