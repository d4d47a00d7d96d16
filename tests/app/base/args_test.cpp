/*
 * Checks how a command's argument text becomes an Args and is read back through typed getters.
 * Parsing takes one JSON object or blank text and refuses anything else tried here. The getters
 * then keep two cases apart: a missing or null argument gives none, or an error where it is
 * required, while a wrongly typed one is an Invalid error. Messages name both the argument and the
 * command, which is why the expected ones carry the `list_sessions` that the helper parses with.
 */
#include "app/base/args.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

namespace ambrel::args {
namespace AMBREL_TEST_LOCAL {

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that gives
// one.
Args of(std::string_view text) {
    auto a = Args::parse("list_sessions", text);
    EXPECT_TRUE(a.ok()) << text;
    return std::move(a).value();
}

TEST(Args, ParsesAnObjectOrNothing) {
    EXPECT_TRUE(Args::parse("get_state", "").ok());
    EXPECT_TRUE(Args::parse("get_state", " \n").ok());
    EXPECT_TRUE(Args::parse("get_state", "{}").ok());
    // The first four are valid JSON of another type; the last two are an unclosed object and two
    // values in a row.
    for (const char* bad : {"[]", "5", "\"x\"", "null", "{", "{} {}"}) {
        auto a = Args::parse("get_state", bad);
        ASSERT_FALSE(a.ok()) << bad;
        EXPECT_EQ(a.error().kind, ErrorKind::Invalid);
    }
}

TEST(Args, CountsAreNonNegativeIntegersThatFit64Bits) {
    struct Case {
        const char* json;
        std::optional<uint64_t> value;
        bool ok;
    };
    const Case cases[] = {
        {R"({})", std::nullopt, true},
        {R"({"limit":null})", std::nullopt, true},
        {R"({"limit":0})", 0, true},
        {R"({"limit":40})", 40, true},
        {R"({"limit":18446744073709551615})", UINT64_MAX, true},
        {R"({"limit":18446744073709551616})", std::nullopt, false},
        {R"({"limit":-1})", std::nullopt, false},
        {R"({"limit":1.5})", std::nullopt, false},
        {R"({"limit":2.0})", std::nullopt, false},
        {R"({"limit":"4"})", std::nullopt, false},
        {R"({"limit":true})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = of(c.json).count("limit");
        ASSERT_EQ(r.ok(), c.ok) << c.json;
        if (c.ok) {
            // `*r` is itself an optional: the result tells of errors, the optional of absence.
            EXPECT_EQ(*r, c.value) << c.json;
        } else {
            EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
            EXPECT_EQ(r.error().message,
                      "invalid argument `limit` of command `list_sessions`: expected a non-negative integer");
        }
    }
}

TEST(Args, TextsAndFlags) {
    const Args a = of(R"({"query":"fix","sort":null,"enabled":false,"id":7})");
    EXPECT_EQ(*a.text("query"), std::optional<std::string>("fix"));
    EXPECT_EQ(*a.text("sort"), std::nullopt);
    EXPECT_EQ(*a.text("tool"), std::nullopt);
    EXPECT_FALSE(a.text("id").ok());
    EXPECT_EQ(*a.required_flag("enabled"), false);
    EXPECT_FALSE(a.flag("query").ok());
    auto missing = a.required_text("tool");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing argument `tool` of command `list_sessions`");
    EXPECT_EQ(a.required_flag("paused").error().kind, ErrorKind::Invalid);
}

TEST(Args, ValueGivesNoneForMissingAndNull) {
    const Args a = of(R"({"filter":null,"other":{"from":1}})");
    EXPECT_EQ(a.value("filter"), nullptr);
    EXPECT_EQ(a.value("absent"), nullptr);
    // Stops here on null, as the next line dereferences the pointer.
    ASSERT_NE(a.value("other"), nullptr);
    EXPECT_TRUE(a.value("other")->is_object());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::args
