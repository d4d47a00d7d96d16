/*
 * Pins the list of tools, whose order gives each its index, and checks that a tool's key leads
 * back to the same tool.
 */
#include "collector/records/tool.hpp"

#include <gtest/gtest.h>

namespace ambrel {

TEST(Tool, KeysRoundTripInOrder) {
    const auto all = Tool::all();
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all[0].key(), "claude_code");
    EXPECT_EQ(all[12].key(), "kiro");
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].index(), i);
        auto back = Tool::from_key(all[i].key());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, all[i]);
    }
}

TEST(Tool, FromKeyIsExact) {
    // Only the full key matches: other case, a trailing space or just the start, as in "claude",
    // finds nothing.
    struct Case {
        const char* text;
        std::optional<Tool> want;
    } cases[] = {
        {"roo_code", Tool::RooCode}, {"Codex", std::nullopt},         {"codex ", std::nullopt},
        {"", std::nullopt},          {"gemini_cli", Tool::GeminiCli}, {"claude", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Tool::from_key(c.text), c.want) << c.text;
}

}  // namespace ambrel
