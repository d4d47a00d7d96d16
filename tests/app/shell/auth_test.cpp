// The sign-in's values and texts, without a listener or a service.
#include "app/shell/auth.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/machine.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::auth {
namespace AMBREL_TEST_LOCAL {

// A text that doesn't parse is recorded as a failure without ending the test. The caller then gets
// an empty Url, because reading the value of a failed result would hide the real cause.
address::Url url(std::string_view text) {
    auto parsed = address::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : address::Url{};
}

// The query's keys in order.
std::vector<std::string> keys(const address::Url& u) {
    std::vector<std::string> out;
    // The query is copied into a named string because `rest` and `pair` are views into it. A view
    // of the temporary that value_or returns would dangle. No query and an empty query both give
    // an empty list.
    const std::string query = u.query.value_or("");
    std::string_view rest = query;
    while (!rest.empty()) {
        // The last pair has no '&', so find gives npos and substr takes all that is left. The key
        // is cut the same way, so a pair without '=' is all key.
        const std::string_view pair = rest.substr(0, rest.find('&'));
        out.emplace_back(pair.substr(0, pair.find('=')));
        // The extra 1 skips the '&'. With "a=1&b=2" the first round removes 4 characters and
        // leaves "b=2". The second would also remove 4, which min cuts to 3, since removing more
        // than the view holds is undefined.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    }
    return out;
}

// 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 per character,
// rounded up.
TEST(Pkce, TokensAreFortyThreeUrlSafeCharactersAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = random_token();
        ASSERT_EQ(token.size(), 43u);
        // The cast is needed because isalnum is undefined for a negative char. The '-' and '_' are
        // the two characters in which the URL-safe alphabet differs from plain base64.
        for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
        seen.insert(token);
    }
    // The set drops duplicates, so a single repeated token would leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
    // Worked out with Python's hashlib and base64.urlsafe_b64encode.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92K50ubG0WXDu2Sxf8jakpUOUMFQ"),
              "gdh5JovXMZ2nCiDFXw3VxDwrb1DgXEn9pmDkUE5uYK4");
}

// One address holds all the cases: a repeated key, both ways to write a space or plus, an empty
// and a missing value, and good and broken escapes. In "x+y%2Bz" the bare plus becomes a space and
// %2B becomes a plus, so the order of decoding matters: undoing %2B first would turn both into
// spaces.
TEST(QueryParam, TheFirstPairDecodedAsAForm) {
    const address::Url u =
        url("http://127.0.0.1/callback?a=1&b=x+y%2Bz&a=2&empty=&bare&pct=%E2%82%AC&bad=%FF%41&odd=%4");
    EXPECT_EQ(query_param(u, "a"), "1");
    EXPECT_EQ(query_param(u, "b"), "x y+z");
    // A key that is present without a value gives an empty string, with or without its '='. Only
    // an absent key gives nullopt, so callers can tell the two apart.
    EXPECT_EQ(query_param(u, "empty"), "");
    EXPECT_EQ(query_param(u, "bare"), "");
    EXPECT_EQ(query_param(u, "pct"), "€");
    // The byte FF can't occur in UTF-8 and becomes U+FFFD, while the %41 after it still decodes to
    // A. The literal is in two pieces because a hex escape takes every hex digit that follows, and
    // A is one.
    EXPECT_EQ(query_param(u, "bad"),
              "\xEF\xBF\xBD"
              "A");  // invalid UTF-8 replaced
    // An escape needs two hex digits, so this one stays as written and doesn't fail the whole
    // query.
    EXPECT_EQ(query_param(u, "odd"), "%4");
    EXPECT_EQ(query_param(u, "c"), std::nullopt);
    // Names are matched with their case: the address has "a" but no "A".
    EXPECT_EQ(query_param(u, "A"), std::nullopt);
    EXPECT_EQ(query_param(url("http://127.0.0.1/callback"), "a"), std::nullopt);
    // A name is decoded as well.
    EXPECT_EQ(query_param(url("http://127.0.0.1/?st%61te=s"), "state"), "s");
}

TEST(AuthorizeUrl, TheDashboardHostWithTheSignInPathAndItsQueryInOrder) {
    const std::string text = authorize_url(url("https://dash.example:8443/base/path/"),
                                           "http://127.0.0.1:4711/callback", "st-ate", "ch_all", "Ada's Mac & Pi");
    const address::Url u = url(text);
    EXPECT_EQ(u.host, "dash.example");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/desktop/authorize");  // the base's own path is dropped
    EXPECT_EQ(keys(u), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state",
                                                 "code_challenge", "code_challenge_method", "device_name"}));
    // The whole text is compared, so the escaping is pinned as well as the keys. The '&' in the
    // device name must become %26, or it would end the value there and start another pair.
    EXPECT_EQ(*u.query,
              "response_type=code&client_id=quorvel-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
              "&state=st-ate&code_challenge=ch_all&code_challenge_method=S256&device_name=Ada%27s+Mac+%26+Pi");
    // Reading the value back shows that query_param undoes the form encoding authorize_url
    // applies.
    EXPECT_EQ(query_param(u, "device_name"), "Ada's Mac & Pi");
    EXPECT_FALSE(u.fragment);
}

TEST(TokenRequest, KeysInOrderAndTheRealPlatform) {
    // The dumped text is compared, not the parsed document, so the order of the keys counts;
    // "grant_type" before "code" is not alphabetical. The arch is asked of the platform, so the
    // expected text isn't tied to one processor.
    const api::Json body = token_request("c", "v", "http://127.0.0.1:1/callback", "Pi", "12");
    EXPECT_EQ(body.dump(), R"({"grant_type":"authorization_code","code":"c","code_verifier":"v",)"
                           R"("redirect_uri":"http://127.0.0.1:1/callback","device":{"name":"Pi","os":"linux",)"
                           R"("os_version":"12","arch":")" +
                               std::string(platform::arch_name()) + R"(","app_version":"0.4.3"}})");
}

TEST(DeviceFacts, NamesAndVersionsWithTheirFallbacks) {
    // "é" takes two bytes in UTF-8, so this is 250 characters in 500 bytes. The expected cut keeps
    // 200 characters in 400 bytes; a limit counted in bytes would leave only 100 characters.
    const std::string long_name = test::repeat("é", 250);
    struct Case {
        std::optional<std::string> name;
        std::string expected;
    };
    // Trimming comes before the test for emptiness, so a name of blanks gets the same fallback as
    // an absent one. A byte that isn't UTF-8 is replaced and the rest of the name is kept.
    const Case names[] = {
        {"  Ada's laptop\n", "Ada's laptop"}, {std::nullopt, "This computer"},
        {" \t\n ", "This computer"},          {"", "This computer"},
        {long_name, test::repeat("é", 200)},  // characters, not bytes
        {"pc-\xff", "pc-\xEF\xBF\xBD"},
    };
    for (const Case& c : names) EXPECT_EQ(device_name(c.name), c.expected) << c.name.value_or("(none)");
    EXPECT_EQ(os_version_text(" 12 "), "12");
    EXPECT_EQ(os_version_text(std::nullopt), "unknown");
    EXPECT_EQ(os_version_text("  "), "unknown");
}

TEST(CallbackReply, OnePieceWithItsHeadersAndPage) {
    // The start of the page is spelled out here, so a change to its text or style has to be made
    // in this test too.
    const std::string page_head =
        "<!doctype html><meta charset=utf-8><title>Quorvel Ambrel</title><style>body{font:15px/1.5 -apple-system,"
        "'Segoe UI',sans-serif;max-width:32rem;margin:20vh auto;padding:0 1rem;color:#15191e}@media(prefers-color-"
        "scheme:dark){body{background:#161616;color:#ededed}}</style><h1 style='font-size:18px'>";
    const std::string ok_page = page_head +
                                "Ambrel is signed in.</h1><p>You can close this tab.</p>"
                                "<script>window.close()</script>";
    // Content-Length counts the bytes of the page alone, without the headers. The blank line after
    // "Connection: close" separates the two.
    EXPECT_EQ(callback_reply("200 OK", "Ambrel is signed in."),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(ok_page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                  ok_page);
    // The error pages leave out the script, which would try to close the tab that shows the
    // message.
    for (std::string_view status : {"400 Bad Request", "404 Not Found"}) {
        const std::string reply = callback_reply(status, "Not found");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::string(status) + "\r\n"));
        EXPECT_EQ(reply.find("window.close"), std::string::npos);
        EXPECT_TRUE(reply.ends_with("Not found</h1><p>You can close this tab.</p>"));
    }
}

// The page the browser opens first: it must take the browser to the address
// exactly, whatever characters the address holds, and run nothing.
TEST(ForwardingPage, ARefreshAndALinkToTheAddressEscaped) {
    // The address holds each character with a meaning in HTML: both quotes, both angle brackets
    // and the ampersand. It also has a percent escape, which must come through unchanged or the
    // browser would open another address.
    const std::string address = "https://dash.example/p'a\"th<x>/desktop/authorize?a=1&b=%2B&state=S";
    const std::string escaped =
        "https://dash.example/p&#39;a&quot;th&lt;x&gt;/desktop/authorize?a=1&amp;b=%2B&amp;state=S";
    const std::string page = forwarding_page(address);
    EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=utf-8><title>Quorvel Ambrel</title>")) << page;
    // The browser turns the entities back into characters when it reads the attribute, so the
    // refresh and the link both lead to the original address.
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"" + escaped + "\">"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Nothing of the address is left unescaped where it could end the
    // attribute or the element.
    EXPECT_EQ(page.find("a=1&b"), std::string::npos);
    EXPECT_EQ(page.find("p'a"), std::string::npos);
}

TEST(JudgeCallback, OnlyTheRightCallbackEndsTheWait) {
    const std::string state = "S1";
    // 512 characters is the longest code accepted and 513 the shortest refused for its length.
    const std::string code512(512, 'c'), code513(513, 'c');
    using O = Callback::Outcome;
    // The strings are owned, not views, because some requests are put together from temporaries
    // that are gone once the table is built.
    struct Case {
        std::string request;
        std::string status;
        std::string heading;
        O outcome;
    };
    const std::string expired = "This sign-in link has expired. Start again from the app.";
    // A right state comes before anything the query says: a code with another state gets the
    // expired page and the wait goes on. With the right state, `error` wins over `code`, even when
    // it is empty. "S" and "S1%00" check that the whole state is compared, since a prefix match or
    // a comparison that stops at a NUL would let one of them pass. Another path is a 404 whether
    // or not it has a state, so a browser asking for its icon doesn't end the sign-in.
    const Case cases[] = {
        {"GET /callback?state=S1&code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", "Ambrel is signed in.", O::Code},
        {"GET /callback?code=abc&state=S1", "200 OK", "Ambrel is signed in.", O::Code},  // no LF at all
        {"GET /callback?state=S1&code=" + code512 + " HTTP/1.1\r\n", "200 OK", "Ambrel is signed in.", O::Code},
        {"GET /callback?state=S1&code=" + code513 + " HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"GET /callback?state=S1&code= HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"GET /callback?state=S1 HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"GET /callback?state=S1&error=access_denied&code=abc HTTP/1.1\r\n", "200 OK", "Sign-in cancelled",
         O::CancelledInBrowser},
        {"GET /callback?state=S1&error= HTTP/1.1\r\n", "200 OK", "Sign-in cancelled", O::CancelledInBrowser},
        {"GET /callback?state=S2&code=abc HTTP/1.1\r\n", "400 Bad Request", expired, O::Continue},
        {"GET /callback?state=S&code=abc HTTP/1.1\r\n", "400 Bad Request", expired, O::Continue},
        {"GET /callback?code=abc HTTP/1.1\r\n", "400 Bad Request", expired, O::Continue},
        {"GET /callback?state=S1%00&code=abc HTTP/1.1\r\n", "400 Bad Request", expired, O::Continue},
        {"GET /favicon.ico HTTP/1.1\r\n", "404 Not Found", "Not found", O::Continue},
        {"GET /callback/?state=S1&code=abc HTTP/1.1\r\n", "404 Not Found", "Not found", O::Continue},
        {"GET / HTTP/1.1\r\n", "404 Not Found", "Not found", O::Continue},
        {"GET  HTTP/1.1\r\n", "404 Not Found", "Not found", O::Continue},
        {"POST /callback?state=S1&code=abc HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"get /callback?state=S1&code=abc HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"GET", "400 Bad Request", "Bad request", O::Continue},
        {"", "400 Bad Request", "Bad request", O::Continue},
        {"GET :99999/callback?state=S1&code=abc HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
        {"\r\nGET /callback?state=S1&code=abc HTTP/1.1\r\n", "400 Bad Request", "Bad request", O::Continue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Callback got = judge_callback(c.request, state);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.heading, c.heading);
        EXPECT_EQ(got.outcome, c.outcome);
    }
    // The code is form-decoded before it is handed on: %2B gives the plus and the bare plus gives
    // the space.
    EXPECT_EQ(judge_callback("GET /callback?state=S1&code=a%2Bb+c HTTP/1.1", state).code, "a+b c");
    EXPECT_EQ(judge_callback("GET /callback?state=S1&code=" + code512, state).code, code512);
}

TEST(TokenResponse, RequiredKeysAndTheIngestAddress) {
    const std::string user = R"("user":{"email":"a@example.com","name":null},"workspace":{"id":"w","name":"W"})";
    // Parsing and decoding are tested as one step, so a refusal may come from either: text that
    // isn't JSON and JSON of the wrong shape both end without a value.
    auto decode = [](const std::string& text) { return decode_token_response(api::parse_answer(text)); };
    // The unknown key "x" is ignored, so the service can add keys without breaking the sign-in.
    auto full = decode(R"({"token":"t","device_id":"d",)" + user + R"(,"ingest_url":"https://i.example","x":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->token, "t");
    EXPECT_EQ(full->device_id, "d");
    EXPECT_EQ(full->email, "a@example.com");
    EXPECT_EQ(full->name, std::nullopt);
    EXPECT_EQ(full->workspace_id, "w");
    EXPECT_EQ(full->workspace_name, "W");
    EXPECT_EQ(full->ingest_url, "https://i.example");
    // An absent ingest address and a null one mean the same; a value of another type is refused
    // below.
    EXPECT_EQ(decode(R"({"token":"t","device_id":"d",)" + user + "}")->ingest_url, std::nullopt);
    EXPECT_EQ(decode(R"({"token":"t","device_id":"d",)" + user + R"(,"ingest_url":null})")->ingest_url, std::nullopt);

    // In turn: a missing device_id, a missing token, an empty token, a number for a string, no
    // workspace, no email, and an ingest address of the wrong type. Then come a repeated key,
    // which many parsers settle silently by keeping one of the values, an array and an empty text.
    const std::string refused[] = {
        R"({"token":"t",)" + user + "}",
        R"({"device_id":"d",)" + user + "}",
        R"({"token":"","device_id":"d",)" + user + "}",
        R"({"token":"t","device_id":7,)" + user + "}",
        R"({"token":"t","device_id":"d","user":{"email":"a@example.com"}})",
        R"({"token":"t","device_id":"d","workspace":{"id":"w","name":"W"},"user":{"name":"n"}})",
        R"({"token":"t","device_id":"d",)" + user + R"(,"ingest_url":5})",
        R"({"token":"t","token":"u","device_id":"d",)" + user + "}",  // a repeated key
        "[]",
        "",
    };
    for (const std::string& text : refused) EXPECT_FALSE(decode(text)) << text;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::auth
