#include "common/json.hpp"

#include <gtest/gtest.h>

namespace ambrel::json {

TEST(Json, OutOfRangeNumbersReadAsZeroAndKeepTheDocument) {
    Parser p;
    struct Case {
        const char* doc;
        int64_t a;  // count of key "a"
        int64_t b;  // count of key "b"
    } cases[] = {
        {R"({"a":18446744073709551616,"b":7})", 0, 7},
        {R"({"a":-9223372036854775809,"b":7})", 0, 7},
        {R"({"a":9223372036854775807,"b":1e999})", INT64_MAX, 0},
        {R"({"s":"99999999999999999999999","a":1,"b":2})", 1, 2},
        {R"({"a":18446744073709551615,"b":3})", 0, 3},  // unsigned range: not a signed count
        {R"({"a":1.5,"b":"2"})", 0, 0},
    };
    for (const auto& c : cases) {
        auto root = p.parse(c.doc);
        ASSERT_TRUE(root.has_value()) << c.doc;
        EXPECT_EQ(get_count(*root, "a"), c.a) << c.doc;
        EXPECT_EQ(get_count(*root, "b"), c.b) << c.doc;
    }
    EXPECT_FALSE(p.parse(R"({"a":1)").has_value());
    EXPECT_FALSE(p.parse("").has_value());
    // The last of a repeated key wins.
    EXPECT_EQ(get_count(*p.parse(R"({"a":1,"a":2})"), "a"), 2);
}

}  // namespace ambrel::json
