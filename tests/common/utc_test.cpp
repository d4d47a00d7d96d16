/*
 * Checks the conversions between timestamp text and milliseconds since 1970, in both directions.
 * Text is parsed to a number and formatted again, so a single table covers offsets, fractions and
 * refusals. The remaining tests cover the ends of the range and the guess between seconds and
 * milliseconds.
 */
#include "common/utc.hpp"

#include <gtest/gtest.h>

namespace ambrel::utc {

// The offset is subtracted to reach UTC: 03:04:05+02:00 becomes 01:04:05, and 23:59:59-00:30 on 29
// February moves into 1 March. Digits past the milliseconds are cut, not rounded, so .9999 gives
// .999.
TEST(Utc, ParsesAndFormats) {
    struct Case {
        const char* in;
        const char* out;  // stored text, or nullptr when it must not parse
    } cases[] = {
        {"2025-01-02T03:04:05.123456+02:00", "2025-01-02T01:04:05.123Z"},
        {"2025-03-01T08:15:02Z", "2025-03-01T08:15:02.000Z"},
        {"2024-02-29T23:59:59.9999-00:30", "2024-03-01T00:29:59.999Z"},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2025-01-02 03:04:05Z", "2025-01-02T03:04:05.000Z"},
        {"2025-01-02T03:04:05", nullptr},
        {"2025-01-02T03:04:05.Z", nullptr},
        {"2025-01-02T24:00:00Z", nullptr},
        {"2025-1-02T03:04:05Z", nullptr},
        {"2025-01-02T03:04:05Zjunk", nullptr},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        auto ms = parse_rfc3339(c.in);
        if (!c.out) {
            EXPECT_FALSE(ms.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(ms.has_value()) << c.in;
        EXPECT_EQ(format_ms(*ms), std::optional<std::string>(c.out)) << c.in;
    }
}

TEST(Utc, NegativeAndRange) {
    EXPECT_EQ(format_ms(-1), std::optional<std::string>("1969-12-31T23:59:59.999Z"));
    EXPECT_EQ(format_seconds(0), std::optional<std::string>("1970-01-01T00:00:00Z"));
    EXPECT_FALSE(format_ms(kMaxMs + 1).has_value());
    EXPECT_FALSE(format_ms(kMinMs - 1).has_value());
    EXPECT_EQ(format_ms(kMaxMs), std::optional<std::string>("9999-12-31T23:59:59.999Z"));
}

// The size of the number decides its unit: 99'999'999'999 is still read as seconds and multiplied
// by 1000, while 100'000'000'000 is already milliseconds. INT64_MIN / 999 times 1000 would not fit
// in 64 bits, so it gives no value.
TEST(Utc, SecondsOrMilliseconds) {
    struct Case {
        int64_t in;
        std::optional<int64_t> ms;
    };
    for (const Case c : {Case{1'700'000'000, 1'700'000'000'000}, Case{99'999'999'999, 99'999'999'999'000},
                         Case{100'000'000'000, 100'000'000'000}, Case{1'700'000'000'000, 1'700'000'000'000},
                         Case{-5, -5'000}, Case{INT64_MIN / 999, std::nullopt}})
        EXPECT_EQ(ms_from_seconds_or_ms(c.in), c.ms) << c.in;
}

}  // namespace ambrel::utc
