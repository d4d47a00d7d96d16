/*
 * Checks how URLs are parsed and normalised, and which of them are accepted as a server address.
 * The parser is compared through its serialised text, then through its separate parts, and then by
 * parsing its own output again, which must change nothing. The server address rule is tested on
 * top of that: its result is either the normalised text or one of a few fixed messages, so both
 * outcomes fit in one string column.
 */
#include "infra/address.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

struct ParseCase {
    const char* input;
    const char* text;  // nullptr: refused
};

// Several rows rest on arithmetic. In 0x7f.1 the first part is the byte 127 and the last part
// fills the remaining three bytes, giving 127.0.0.1. 2130706433 is 127 * 2^24 + 1, the same
// address, while 0x100000000 is 2^32 and no longer fits. The port 08443 is read as decimal despite
// its leading zero, and a port equal to the scheme's default is dropped.
TEST(AddressParse, NormalisesAsTheRulesSay) {
    const ParseCase cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTPS://EXAMPLE.com:443/", "https://example.com/"},
        {"https://example.com:08443", "https://example.com:8443/"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"https://example.com:", "https://example.com/"},
        {"https:example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {" \t https://exa\tmple.com/\n ", "https://example.com/"},
        // International and mixed-case hosts go through IDNA.
        {"https://BÜCHER.example/Path", "https://xn--bcher-kva.example/Path"},
        {"https://Bücher.Example", "https://xn--bcher-kva.example/"},
        {"https://ｅｘａｍｐｌｅ．ｃｏｍ", "https://example.com/"},
        {"https://Faß.de", "https://xn--fa-hia.de/"},
        {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example/"},
        {"https://ex%41mple.com", "https://example.com/"},
        {"https://b%C3%BCcher.example", "https://xn--bcher-kva.example/"},
        // Addresses.
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://127.0.0.1.", "https://127.0.0.1/"},
        {"https://2130706433", "https://127.0.0.1/"},
        {"https://[0:0::1]:8080/a", "https://[::1]:8080/a"},
        {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
        {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
        {"https://[0:0:0:0:0:0:0:0]", "https://[::]/"},
        // A lone zero piece is not a run; of two equal runs the first is "::".
        {"https://[1:0:2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]/"},
        {"https://[1:0:0:2:3:0:0:4]", "https://[1::2:3:0:0:4]/"},
        // Paths, queries, fragments and credentials.
        {"https://h/a/./b/../c", "https://h/a/c"},
        {"https://h/a/%2E%2e/b/.", "https://h/b/"},
        {"https://h/../..", "https://h/"},
        {"https://h/a b/ü", "https://h/a%20b/%C3%BC"},
        {"https://h/?", "https://h/?"},
        {"https://h#", "https://h/#"},
        {"https://h/p?a b'#c d", "https://h/p?a%20b%27#c%20d"},
        {"https://us er:p@ss@h/", "https://us%20er:p%40ss@h/"},
        {"https://:@h/", "https://h/"},
        // Other schemes.
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"foo://Host:99/x/../y", "foo://Host:99/y"},
        {"foo://h", "foo://h"},
        {"foo:/a//b", "foo:/a//b"},
        {"foo:/.//b", "foo:/.//b"},
        {"file:///tmp/x", "file:///tmp/x"},
        {"file://localhost/tmp", "file:///tmp"},
        // Refused.
        {"word", nullptr},
        {"", nullptr},
        {"1http://h", nullptr},
        {"https://", nullptr},
        {"https:", nullptr},
        {"https://user@", nullptr},
        {"https://:443", nullptr},
        {"https://a b", nullptr},
        {"https://a<b", nullptr},
        {"https://a%20b", nullptr},
        {"https://h:65536", nullptr},
        {"https://h:8a", nullptr},
        {"https://[::1", nullptr},
        {"https://[1::2::3]", nullptr},
        {"https://[::1.2.3]", nullptr},
        {"https://1.2.3.256", nullptr},
        {"https://1.2.3.4.5", nullptr},
        {"https://0x100000000", nullptr},
        {"https://xn--zz.com", nullptr},
        {"https://a\xE2\x80\x8D"
         "b.com",
         nullptr},  // a zero-width joiner out of context
        {"https://b\xFF.com", nullptr},
        {"foo://a b/", nullptr},
        {"foo://:1", nullptr},
    };
    for (const auto& c : cases) {
        auto url = address::parse(c.input);
        if (c.text == nullptr) {
            // The text is asked for only when parsing succeeded, since a refused input has no URL
            // to print.
            EXPECT_FALSE(url.ok()) << c.input << " -> " << (url ? url->text() : "");
        } else if (!url) {
            // A failure is recorded without leaving the loop, so one bad row doesn't hide the rows
            // after it.
            ADD_FAILURE() << c.input << ": " << url.error().message;
        } else {
            EXPECT_EQ(url->text(), c.text) << c.input;
        }
    }
}

// Each part comes without its delimiter: the query has no "?" and the fragment no "#". The host is
// already lower-cased here, not just in the serialised text.
TEST(AddressParse, KeepsThePartsApart) {
    auto url = address::parse("https://u:p@Host.example:8443/a/b?q=1#f");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "f");

    auto mail = address::parse("mailto:x@y");
    ASSERT_TRUE(mail.ok());
    // Without "//" there is no authority, so the host is absent rather than empty and the rest of
    // the address is the path.
    EXPECT_FALSE(mail->host.has_value());
    EXPECT_EQ(mail->path, "x@y");
}

// Every prefix of a URL full of parts, and every byte in the host: no crash,
// no hang, and what parses serialises to text that parses to itself.
TEST(AddressParse, PrefixesAndOddBytesAreSafe) {
    // Packs credentials, an IPv6 host with an embedded IPv4 address, a port, dot segments, a
    // backslash, a query and a non-ASCII fragment into one URL, so that its prefixes end inside
    // many different parser states.
    const std::string full = "https://us:pw@[::ffff:1.2.3.4]:8443/a/../%2e/b\\c?q='x'#frag ü";
    // Runs up to and including full.size(), so both the empty text and the whole URL are tried.
    // Some cuts fall inside a multi-byte character and leave invalid UTF-8.
    for (size_t n = 0; n <= full.size(); ++n) {
        auto url = address::parse(full.substr(0, n));
        // A refusal is a fine outcome here; just the accepted inputs have to meet the round-trip
        // rule.
        if (url) {
            auto again = address::parse(url->text());
            ASSERT_TRUE(again.ok()) << url->text();
            EXPECT_EQ(again->text(), url->text());
        }
    }
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        // Built from a count and a char, so the zero byte is kept in the middle of the text
        // instead of ending it.
        std::string text = "https://a" + std::string(1, char(b)) + "b.example/";
        auto url = address::parse(text);
        if (url) {
            auto again = address::parse(url->text());
            ASSERT_TRUE(again.ok()) << b;
            EXPECT_EQ(again->text(), url->text()) << b;
        }
    }
}

struct RuleCase {
    const char* input;
    const char* result;  // the address's text, or the rule's message
};

TEST(ServerAddress, TheRuleAndItsMessages) {
    const char* const kInvalid = "That is not a valid URL.";
    const char* const kHttp = "Only https:// addresses are allowed.";
    const char* const kScheme = "The address must start with https://";
    const char* const kParts = "The address must not contain credentials, a query or a fragment.";
    const RuleCase cases[] = {
        {"https://quorvel.example", "https://quorvel.example/"},
        {"  https://quorvel.example \n", "https://quorvel.example/"},
        {"\u3000https://quorvel.example\u00a0", "https://quorvel.example/"},
        {"https://quorvel.example/base/", "https://quorvel.example/base/"},
        {"https://Quorvel.EXAMPLE:443", "https://quorvel.example/"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"},
        {"https://Bücher.Example/x", "https://xn--bcher-kva.example/x"},
        {"https:quorvel.example", "https://quorvel.example/"},
        {"https://quorvel.example?", kParts},
        {"https://quorvel.example/#", kParts},
        {"https://quorvel.example/?a=1", kParts},
        {"https://user@quorvel.example", kParts},
        {"https://:secret@quorvel.example", kParts},
        {"http://quorvel.example", kHttp},
        {"HTTP://Quorvel.example/x?y", kHttp},
        {"ftp://quorvel.example", kScheme},
        {"wss://quorvel.example", kScheme},
        {"mailto:a@quorvel.example", kScheme},
        {"quorvel.example:443", kScheme},
        {"quorvel", kInvalid},
        {"quorvel.example", kInvalid},
        {"", kInvalid},
        {"https://", kInvalid},
        {"https://quorvel example", kInvalid},
        {"https://quorvel.example:99999", kInvalid},
    };
    for (const auto& c : cases) {
        auto url = settings::validate_server_address(c.input);
        std::string got = url ? url->text() : url.error().message;
        EXPECT_EQ(got, c.result) << c.input;
        // The kind is the same for each refusal, so callers can tell the reasons apart by the
        // message alone.
        if (!url) { EXPECT_EQ(url.error().kind, ErrorKind::Invalid); }
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
