#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::text {
namespace {

TEST(LossyUtf8, EachMaximalInvalidPartBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid: unchanged
        {"caf\xE9", "caf" + r},                                            // Latin-1
        {"\xE2\x82", r},                                                   // cut at the end
        {"\xE2\x82x", r + "x"},                                            // cut before ASCII
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},                  // cut before a whole character
        {"\x80", r},                                                       // lone continuation byte
        {"\x80\x80", r + r},
        {"\xFF\xFE", r + r},
        {"\xC0\x80", r + r},                                               // overlong NUL
        {"\xE0\x80\x80", r + r + r},                                       // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},                                       // a surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                                  // the last code point before them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                          // U+10FFFF
        {"\xF4\x90\x80\x80", r + r + r + r},                               // above it
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, want] : cases) {
        const std::string got = lossy_utf8(in);
        EXPECT_EQ(got, want) << testing::PrintToString(in);
        EXPECT_TRUE(valid_utf8(got));
    }
}

}  // namespace
}  // namespace ambrel::text
