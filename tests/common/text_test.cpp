#include "common/text.hpp"

#include <gtest/gtest.h>

namespace ambrel::text {
namespace {

TEST(Utf8, EncodesEveryLengthAndReadsTheLengthBack) {
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    } cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        put_utf8(out, c.code_point);
        EXPECT_EQ(out.substr(1), c.bytes) << uint32_t(c.code_point);
        EXPECT_TRUE(valid_utf8(out)) << uint32_t(c.code_point);
        EXPECT_EQ(utf8_length(static_cast<unsigned char>(out[1])), c.bytes.size()) << uint32_t(c.code_point);
    }
}

TEST(Utf8, OnlyValidTextIsKept) {
    struct Case {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"session-1", true},
        {"caf\xC3\xA9", true},
        {"\xFF", false},
        {"cut \xC3", false},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_or_empty(std::string(c.text)), c.valid ? c.text : "") << c.text;
    }
}

}  // namespace
}  // namespace ambrel::text
