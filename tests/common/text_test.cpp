/*
 * Checks the UTF-8 helpers and the line splitter against tables of input and expected output.
 * Encoding is tested in both directions, from code point to bytes and from lead byte back to
 * length. Validation then serves as a cross-check: what the encoder and the lossy conversion
 * produce must itself be valid.
 */
#include "common/text.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ambrel::text {
namespace AMBREL_TEST_LOCAL {

TEST(Utf8, EncodesEveryLengthAndReadsTheLengthBack) {
    // The code points sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000, up to the last one, 0x10FFFF.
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
        // The leading "x" shows that put_utf8 appends and leaves earlier text alone. The encoded
        // bytes therefore start at index 1, and out[1] is the lead byte from which the length is
        // read back.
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
        // One bad byte empties the whole string: "cut \xC3" gives "", not "cut ".
        EXPECT_EQ(utf8_or_empty(std::string(c.text)), c.valid ? c.text : "") << c.text;
    }
}

// A truncated but so far well-formed sequence counts as one part, so E2 82 gives one replacement.
// In E0 80 80 the second byte can't follow E0, so each of the three bytes is replaced by itself.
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
        {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // cut before a whole character
        {"\x80", r},                                       // lone continuation byte
        {"\x80\x80", r + r},
        {"\xFF\xFE", r + r},
        {"\xC0\x80", r + r},                       // overlong NUL
        {"\xE0\x80\x80", r + r + r},               // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},               // a surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // the last code point before them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xF4\x90\x80\x80", r + r + r + r},       // above it
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, want] : cases) {
        const std::string got = lossy_utf8(in);
        EXPECT_EQ(got, want) << testing::PrintToString(in);
        // Holds for the invalid inputs too, so the result can go where valid UTF-8 is required.
        EXPECT_TRUE(valid_utf8(got));
    }
}

// A final line feed ends the last line and doesn't start an empty one: "a\n" is one line, "\n" is
// one empty line and "" is none. A carriage return stays part of its line.
TEST(Lines, EachLineWithoutItsLineFeed) {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
        {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"\n", {""}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\nb\n", {"a\r", "b"}},
    };
    for (const auto& [text, want] : cases) {
        std::vector<std::string_view> got;
        for_each_line(text, [&got](std::string_view line) { got.push_back(line); });
        EXPECT_EQ(got, want) << testing::PrintToString(std::string(text));
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::text
