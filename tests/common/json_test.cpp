#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Json, RepairChangesOnlyWhatTheParserRefuses) {
    struct Case {
        const char* in;
        const char* out;  // null: nothing to repair
    } cases[] = {
        {R"({"a":1,"b":-2.5e3,"c":"x"})", nullptr},
        {R"([18446744073709551615,-9223372036854775808,1e308])", nullptr},
        {R"([18446744073709551616])", "[0.0]"},
        {R"([-9223372036854775809, 7])", "[0.0, 7]"},
        {R"([1e999,-1e400,2.5])", "[0.0,0.0,2.5]"},
        {R"({"n":123456789012345678901234567890,"s":"123456789012345678901234567890"})",
         R"({"n":0.0,"s":"123456789012345678901234567890"})"},
        // Surrogates: a pair stays, either half alone becomes U+FFFD.
        {R"(["\ud83d\ude00"])", nullptr},
        {R"(["cut \ud83d"])", R"(["cut \ufffd"])"},
        {R"(["\udfff\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        {R"(["\uD83D\u0041"])", R"(["\ufffd\u0041"])"},
        {R"({"\ud800":1e999})", R"({"\ufffd":0.0})"},
        // Escaped quotes and backslashes do not end a string early.
        {R"(["\"99999999999999999999\\", 99999999999999999999])", R"(["\"99999999999999999999\\", 0.0])"},
        {R"(["\\ud800"])", nullptr},
        {R"(["\u12"])", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool changed = repair(c.in, out);
        EXPECT_EQ(changed, c.out != nullptr) << c.in;
        if (changed && c.out) { EXPECT_EQ(out, c.out) << c.in; }
    }

    // The parser repairs on its own: the rest of the document stays readable.
    Parser p;
    auto root = p.parse(R"({"t":"cut \ud83d","n":99999999999999999999,"k":3})");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(get_str(*root, "t"), "cut \xEF\xBF\xBD");
    EXPECT_EQ(get_count(*root, "n"), 0);
    EXPECT_EQ(get_count(*root, "k"), 3);
}

// Bytes a tool's log should not hold inside a string, but a log written by
// hand or cut from other text can: the document stays readable, each
// invalid UTF-8 sequence read as U+FFFD and each raw control character as
// itself.
TEST(Json, RepairMakesRawBytesInsideStringsReadable) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
        std::string text;  // the string's text once parsed
    } cases[] = {
        {"[\"a\xff"
         "b\"]",
         "[\"a\xEF\xBF\xBD"
         "b\"]",
         "a\xEF\xBF\xBD"
         "b"},
        // A sequence cut short is one replacement; a whole one stays.
        {"[\"caf\xc3 \xe2\x82 \xe2\x82\xac\"]", "[\"caf\xEF\xBF\xBD \xEF\xBF\xBD \xe2\x82\xac\"]",
         "caf\xEF\xBF\xBD \xEF\xBF\xBD \xe2\x82\xac"},
        // An encoded surrogate and an overlong form are no UTF-8.
        {"[\"\xed\xa0\x80|\xc0\xaf\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"]",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"[\"a\0b\"]"s, R"(["a\u0000b"])", "a\0b"s},
        {"[\"tab\there\x1f\nline\"]", R"(["tab\u0009here\u001f\u000aline"])", "tab\there\x1f\nline"},
        // Beside a lone surrogate escape and an escaped quote.
        {"[\"\\\"\xff\\ud800\"]", "[\"\\\"\xEF\xBF\xBD\\ufffd\"]", "\"\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    Parser p;
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(repair(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        auto root = p.parse(c.in);
        ASSERT_TRUE(root.has_value()) << c.in;
        simdjson::dom::array items;
        ASSERT_EQ(root->get_array().get(items), simdjson::SUCCESS) << c.in;
        std::string_view text;
        ASSERT_EQ(items.at(0).get_string().get(text), simdjson::SUCCESS) << c.in;
        EXPECT_EQ(text, c.text) << c.in;
    }
    // Outside a string such bytes are no JSON, repaired or not.
    std::string out;
    EXPECT_FALSE(repair("[1,\xff]", out));
    EXPECT_FALSE(p.parse("[1,\xff]").has_value());
    EXPECT_FALSE(p.parse("{\"a\":1}\0"s).has_value());
}

TEST(Json, UnescapeReadsEveryEscape) {
    struct Case {
        std::string_view inside;
        std::string_view text;
    } cases[] = {
        {"plain", "plain"},
        {R"(a\"b\\c\/d)", "a\"b\\c/d"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\u0041\u00e9\u20ac)", "A\xC3\xA9\xE2\x82\xAC"},
        {R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!"},
        {R"(\ud83d!)", "\xEF\xBF\xBD!"},
        {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"(x\u12)", "x12"},  // too short an escape is dropped, its digits kept
        {R"(end\)", "end\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.inside), c.text) << c.inside;
}

TEST(Json, WrittenStringsReadBackAsTheSameText) {
    struct Case {
        std::string text;
        std::string_view written;
    } cases[] = {
        {"", R"("")"},
        {R"(say "hi" \ /)", R"("say \"hi\" \\ /")"},
        {std::string("\n\t\x01\x1f\0", 5), R"("\u000a\u0009\u0001\u001f\u0000")"},
        {"caf\xC3\xA9 \x7f", "\"caf\xC3\xA9 \x7f\""},
    };
    Parser p;
    for (const auto& c : cases) {
        std::string out = "[";
        write_string(out, c.text);
        EXPECT_EQ(out.substr(1), c.written);
        out += "]";
        auto root = p.parse(out);
        ASSERT_TRUE(root.has_value()) << out;
        EXPECT_EQ(str(root->at(0).value()), c.text) << out;
    }
}

// Buffers grow, are given back after a long document and grow again.
TEST(Json, ParserReadsDocumentsOfEverySize) {
    Parser p;
    for (size_t size : {size_t{10}, size_t{100'000}, Parser::kKeepBytes * 2, size_t{10}, size_t{3'000'000}}) {
        const std::string doc = R"({"k":7,"pad":")" + std::string(size, 'x') + R"("})";
        auto root = p.parse(doc);
        ASSERT_TRUE(root.has_value()) << size;
        EXPECT_EQ(get_count(*root, "k"), 7);
        EXPECT_EQ(get_str(*root, "pad")->size(), size);
        p.release_if_large();
    }
}

std::string nested(size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Json, NestingIsCountedOutsideStringsOnly) {
    const struct {
        std::string text;
        size_t deepest;
    } cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}],"c":{}})", 4},
        {R"(["[[[[", "\"[[[", {"k]]]": "{{{"}])", 2},  // brackets in strings, escaped quotes
        {R"(["\\", [[]]])", 3},                        // an escaped backslash ends before the quote
        {"]]]][[", 2},                                 // unbalanced: still no deeper than 2
        {nested(20'000), 20'000},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(nested_deeper_than(c.text, c.deepest)) << c.text.substr(0, 40);
        if (c.deepest > 0) { EXPECT_TRUE(nested_deeper_than(c.text, c.deepest - 1)) << c.text.substr(0, 40); }
    }
}

// Every reader built on Parser (the tools' logs and files) refuses a
// document nested beyond kMaxDepth, however the parser's buffers were grown
// or given back before.
TEST(Json, DocumentsNestedBeyondTheLimitAreUnreadable) {
    Parser p;
    for (size_t pad : {size_t{0}, Parser::kKeepBytes * 2, size_t{0}}) {
        const std::string padding = "\"" + std::string(pad, 'x') + "\"";
        EXPECT_TRUE(p.parse(nested(kMaxDepth, padding)).has_value()) << pad;
        EXPECT_FALSE(p.parse(nested(kMaxDepth + 1, padding)).has_value()) << pad;
        // The same where the bytes lie (the reader's lines), also when that
        // parse is the one that sizes the parser.
        for (size_t depth : {kMaxDepth, kMaxDepth + 1}) {
            const std::string doc = nested(depth, padding);
            const std::string padded = doc + std::string(simdjson::SIMDJSON_PADDING, '\0');
            Parser fresh;
            for (Parser* parser : {&fresh, &p}) {
                EXPECT_EQ(parser->parse_padded(std::string_view(padded).substr(0, doc.size())).has_value(),
                          depth == kMaxDepth)
                    << pad << " " << depth;
            }
        }
        p.release_if_large();
    }
    EXPECT_FALSE(with_document(nested(20'000), [](element) {}));
    EXPECT_TRUE(with_document(nested(kMaxDepth), [](element) {}));
}

// Bytes parsed where they lie read as the same documents as bytes copied
// first: the repair of what the parser refuses, a document cut short, one
// followed by other bytes (a later line in the reader's buffer), sizes past
// the parser's capacity.
TEST(Json, PaddedBytesReadAsTheirCopyWould) {
    const std::string big = R"({"a":3,"pad":")" + std::string(3'000'000, 'x') + R"("})";
    const std::vector<std::string> docs = {
        R"({"a":18446744073709551616,"b":7})",  // repaired
        R"({"a":1,"b":2})",
        R"({"a":1)",
        "",
        R"({"a":5,"b":"\ud800"})",  // a lone surrogate: repaired
        big,
    };
    Parser copied, in_place;
    for (const std::string& doc : docs) {
        // The document, then what follows it in a buffer: other text, the
        // padding included.
        const std::string buffer = doc + "\n{\"a\":99}" + std::string(simdjson::SIMDJSON_PADDING, ' ');
        const std::string_view bytes(buffer.data(), doc.size());
        auto want = copied.parse(doc);
        auto got = in_place.parse_padded(bytes);
        ASSERT_EQ(got.has_value(), want.has_value()) << doc.substr(0, 40);
        if (!want) continue;
        EXPECT_EQ(get_count(*got, "a"), get_count(*want, "a")) << doc.substr(0, 40);
        EXPECT_EQ(get_count(*got, "b"), get_count(*want, "b")) << doc.substr(0, 40);
        EXPECT_EQ(simdjson::to_string(*got), simdjson::to_string(*want));
    }
}

}  // namespace ambrel::json
