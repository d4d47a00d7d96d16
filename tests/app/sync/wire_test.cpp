// The usage and content documents byte for byte from small batches made by
// hand: key order, nulls for absent values, escapes, character cuts of
// multi-byte text, times cut to seconds and invalid UTF-8 replaced.
#include "app/sync/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

// Checks the JSON that usage batches and content items turn into, both as finished text from
// `usage_body` and `content_body` and as a tree from `usage_document` and `content_document`. The
// builders stack: `empty_batch` fills only the header texts, `full_batch` adds rows of every kind
// to it, and tests overwrite single fields of a fresh copy before they build the document. Golden
// tests pin whole texts, so a moved key or a changed number format fails them. The narrower tests
// read single values back out of the tree. No state is shared between tests, so their order does
// not matter.
UsageBatch empty_batch() {
    UsageBatch b;
    b.batch_id = "0123456789abcdef0123456789abcdef";
    b.collector_version = "0.4.3";
    b.parser_version = "claude_code@1";
    b.tool = "claude_code";
    return b;
}

// Sets only the four texts below. The optional fields stay unset, which is what makes
// `tool_version`, the three project values, `parent_session_id` and `account_ref` come out as null
// in the golden text.
SessionRow bare_session() {
    SessionRow s;
    s.session_id = "s1";
    s.started_at = "2025-03-01T08:15:02Z";
    s.last_activity_at = "2025-03-01T09:00:00Z";
    s.entrypoint = "unknown";
    return s;
}

// Every list gets at least one row because later tests write to element 0 of each list without
// checking its size. Removing a row here would make those tests index an empty vector.
UsageBatch full_batch() {
    UsageBatch b = empty_batch();
    SessionRow full = bare_session();
    full.session_id = "s2";
    full.tool_version = "1.0.42";
    full.remote = "github.com/acme/widgets";
    full.name = "widgets";
    full.branch = "main";
    full.entrypoint = "cli";
    full.is_subagent = true;
    full.parent_session_id = "s1";
    full.account_ref = std::string(64, 'a');
    // The bare session comes first, so `sessions[0]` is the one with unset optionals. The golden
    // text then shows the null form and the filled form side by side.
    b.sessions = {bare_session(), full};

    UsageRow u;
    u.session_id = "s1";
    u.hour = "2025-03-01T08:00:00Z";
    u.model = "claude-sonnet-4";
    u.tier = "standard";
    u.route = "direct";
    u.funding = "subscription";
    u.requests = 3;
    u.input = 100;
    // A negative count has to pass through with its sign; the document neither clamps it to 0 nor
    // drops it.
    u.output = -5;
    // Larger than 4,294,967,295, the most an unsigned 32-bit integer holds, so a narrowing
    // anywhere on the way to the document would change the printed digits.
    u.cache_read = 9'000'000'000;
    u.cw5 = 7;
    u.cw1h = 8;
    u.reasoning = 2;
    b.usage_hourly = {u};

    CommitRow with_ai;
    with_ai.repo_remote = "github.com/acme/widgets";
    with_ai.sha = "abc123";
    with_ai.committed_at = "2025-03-01T10:00:00Z";
    with_ai.session_id = "s2";
    with_ai.additions = 10;
    with_ai.deletions = 4;
    with_ai.ai_additions = 6;
    with_ai.files_changed = 2;
    // A copy that differs only in its hash and the missing AI count, so the two commits in the
    // golden text isolate how an absent number is written: null, not 0.
    CommitRow without_ai = with_ai;
    without_ai.sha = "def456";
    without_ai.ai_additions.reset();
    b.commits = {with_ai, without_ai};

    PrRow pr;
    pr.session_id = "s2";
    pr.url = "https://github.com/acme/widgets/pull/7";
    pr.host = "github.com";
    pr.number = 7;
    pr.evidence = "gh_output";
    b.pr_links = {pr};

    // `account_id` and `org_id` stay unset, so this one row shows both filled and null values.
    AccountRow account;
    account.acct_tool = "claude_code";
    account.email = "dev@example.com";
    account.plan = "max";
    b.tool_accounts = {account};
    return b;
}

// The comparison covers the whole body, so it also pins what is left out: the `batch_id` set in
// `empty_batch` does not appear in the text. Adding, renaming or reordering a key means changing
// this string too.
TEST(UsageDocument, GoldenWithEveryRowKind) {
    EXPECT_EQ(
        usage_body(full_batch()),
        R"({"schema":1,"collector_version":"0.4.3","parser_version":"claude_code@1","tool":"claude_code",)"
        R"("sessions":[)"
        R"({"session_id":"s1","started_at":"2025-03-01T08:15:02Z","last_activity_at":"2025-03-01T09:00:00Z",)"
        R"("tool_version":null,"project":{"remote":null,"name":null,"branch":null},"entrypoint":"unknown",)"
        R"("is_subagent":false,"parent_session_id":null,"account_ref":null},)"
        R"({"session_id":"s2","started_at":"2025-03-01T08:15:02Z","last_activity_at":"2025-03-01T09:00:00Z",)"
        R"("tool_version":"1.0.42","project":{"remote":"github.com/acme/widgets","name":"widgets","branch":"main"},)"
        R"("entrypoint":"cli","is_subagent":true,"parent_session_id":"s1",)"
        R"("account_ref":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],)"
        R"("usage_hourly":[{"session_id":"s1","hour":"2025-03-01T08:00:00Z","model":"claude-sonnet-4",)"
        R"("tier":"standard","route":"direct","funding":"subscription","requests":3,"input_tokens":100,)"
        R"("output_tokens":-5,"cache_read_tokens":9000000000,"cache_write_5m_tokens":7,)"
        R"("cache_write_1h_tokens":8,"reasoning_tokens":2}],)"
        R"("commits":[{"repo_remote":"github.com/acme/widgets","sha":"abc123","committed_at":"2025-03-01T10:00:00Z",)"
        R"("session_id":"s2","additions":10,"deletions":4,"ai_additions":6,"files_changed":2},)"
        R"({"repo_remote":"github.com/acme/widgets","sha":"def456","committed_at":"2025-03-01T10:00:00Z",)"
        R"("session_id":"s2","additions":10,"deletions":4,"ai_additions":null,"files_changed":2}],)"
        R"("pr_links":[{"session_id":"s2","url":"https://github.com/acme/widgets/pull/7","host":"github.com",)"
        R"("number":7,"evidence":"gh_output"}],)"
        R"("tool_accounts":[{"tool":"claude_code","email":"dev@example.com","account_id":null,"org_id":null,)"
        R"("plan":"max"}]})");
}

// Lists without rows are still written, as `[]`, so a reader finds all five keys whatever the
// batch holds. The account has only its tool set, which makes its other four values null.
TEST(UsageDocument, OnlyAccountsGiveFourEmptyLists) {
    UsageBatch b = empty_batch();
    b.tool = "codex";
    b.parser_version = "codex@1";
    AccountRow account;
    account.acct_tool = "codex";
    b.tool_accounts = {account};
    EXPECT_EQ(usage_body(b),
              R"({"schema":1,"collector_version":"0.4.3","parser_version":"codex@1","tool":"codex",)"
              R"("sessions":[],"usage_hourly":[],"commits":[],"pr_links":[],)"
              R"("tool_accounts":[{"tool":"codex","email":null,"account_id":null,"org_id":null,"plan":null}]})");
}

TEST(UsageDocument, TextsAreEscapedAndNonAsciiWrittenAsUtf8) {
    UsageBatch b = empty_batch();
    SessionRow s = bare_session();
    s.name = "q\"b\\t\tn\nr\rb\bf\fc\x01/d\x7F caf\xC3\xA9";
    b.sessions = {s};
    const std::string body = usage_body(b);
    // The expected text is in two pieces because a raw literal does not interpret `\x7F` or
    // `\xC3`; those bytes need an ordinary literal, which the compiler joins to the raw one.
    EXPECT_NE(body.find(R"("name":"q\"b\\t\tn\nr\rb\bf\fc\u0001/d)"
                        "\x7F caf\xC3\xA9\""),
              std::string::npos)
        << body;
}

// nlohmann's default `dump` throws on invalid UTF-8, so the replacement has to happen while the
// tree is built and not only when it is written out. One text in each of the five lists is broken
// in a different way.
TEST(UsageDocument, TreeHoldsOnlyValidUtf8) {
    // The upload preview prints the tree with the strict default dump.
    UsageBatch b = full_batch();
    b.sessions[0].session_id = "bad\xFF";
    // A lead byte that announces two bytes, with nothing after it.
    b.usage_hourly[0].tier = "\xC3";
    b.commits[0].sha = "\xED\xA0\x80";  // an encoded surrogate
    // A continuation byte with no lead byte before it.
    b.pr_links[0].evidence = "\x80x";
    b.tool_accounts[0].acct_tool = "\xF4\x90\x80\x80";  // above U+10FFFF
    EXPECT_NO_THROW((void)usage_document(b).dump(2));
}

// How one text of a row reaches the document.
struct TextCase {
    const char* field;
    // Writes the text into the first row of its list. The test calls it twice on the same batch,
    // so it must overwrite and not append.
    std::function<void(UsageBatch&, const std::string&)> set;
    // Reads the same field back from the tree. `get<std::string>` throws on null, so a text that
    // was lost on the way fails the test instead of passing as empty.
    std::function<std::string(const nlohmann::ordered_json&)> get;
    size_t limit;  // 0: not cut
};

using test::repeat;

TEST(UsageDocument, TextsAreCutInCharacters) {
    using J = nlohmann::ordered_json;
    // Each entry pairs a setter with the getter for the same field and the limit expected there. A
    // new text field in the document needs its own entry, since nothing here finds fields by
    // itself.
    const std::vector<TextCase> cases = {
        {"session id", [](UsageBatch& b, const std::string& t) { b.sessions[0].session_id = t; },
         [](const J& d) { return d["sessions"][0]["session_id"].get<std::string>(); }, 200},
        {"tool version", [](UsageBatch& b, const std::string& t) { b.sessions[0].tool_version = t; },
         [](const J& d) { return d["sessions"][0]["tool_version"].get<std::string>(); }, 100},
        {"remote", [](UsageBatch& b, const std::string& t) { b.sessions[0].remote = t; },
         [](const J& d) { return d["sessions"][0]["project"]["remote"].get<std::string>(); }, 500},
        {"name", [](UsageBatch& b, const std::string& t) { b.sessions[0].name = t; },
         [](const J& d) { return d["sessions"][0]["project"]["name"].get<std::string>(); }, 200},
        {"branch", [](UsageBatch& b, const std::string& t) { b.sessions[0].branch = t; },
         [](const J& d) { return d["sessions"][0]["project"]["branch"].get<std::string>(); }, 200},
        {"parent session", [](UsageBatch& b, const std::string& t) { b.sessions[0].parent_session_id = t; },
         [](const J& d) { return d["sessions"][0]["parent_session_id"].get<std::string>(); }, 200},
        {"account ref", [](UsageBatch& b, const std::string& t) { b.sessions[0].account_ref = t; },
         [](const J& d) { return d["sessions"][0]["account_ref"].get<std::string>(); }, 0},
        {"usage session id", [](UsageBatch& b, const std::string& t) { b.usage_hourly[0].session_id = t; },
         [](const J& d) { return d["usage_hourly"][0]["session_id"].get<std::string>(); }, 200},
        {"model", [](UsageBatch& b, const std::string& t) { b.usage_hourly[0].model = t; },
         [](const J& d) { return d["usage_hourly"][0]["model"].get<std::string>(); }, 100},
        {"commit remote", [](UsageBatch& b, const std::string& t) { b.commits[0].repo_remote = t; },
         [](const J& d) { return d["commits"][0]["repo_remote"].get<std::string>(); }, 500},
        {"commit session id", [](UsageBatch& b, const std::string& t) { b.commits[0].session_id = t; },
         [](const J& d) { return d["commits"][0]["session_id"].get<std::string>(); }, 200},
        {"pr session id", [](UsageBatch& b, const std::string& t) { b.pr_links[0].session_id = t; },
         [](const J& d) { return d["pr_links"][0]["session_id"].get<std::string>(); }, 200},
        {"pr url", [](UsageBatch& b, const std::string& t) { b.pr_links[0].url = t; },
         [](const J& d) { return d["pr_links"][0]["url"].get<std::string>(); }, 0},
        {"email", [](UsageBatch& b, const std::string& t) { b.tool_accounts[0].email = t; },
         [](const J& d) { return d["tool_accounts"][0]["email"].get<std::string>(); }, 200},
        {"account id", [](UsageBatch& b, const std::string& t) { b.tool_accounts[0].account_id = t; },
         [](const J& d) { return d["tool_accounts"][0]["account_id"].get<std::string>(); }, 200},
        {"org id", [](UsageBatch& b, const std::string& t) { b.tool_accounts[0].org_id = t; },
         [](const J& d) { return d["tool_accounts"][0]["org_id"].get<std::string>(); }, 200},
        {"plan", [](UsageBatch& b, const std::string& t) { b.tool_accounts[0].plan = t; },
         [](const J& d) { return d["tool_accounts"][0]["plan"].get<std::string>(); }, 200},
    };
    // Two, three and four bytes per character, so that a byte cut would
    // show as a different length or as a broken last character.
    for (const char* unit : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (const TextCase& c : cases) {
            SCOPED_TRACE(std::string(c.field) + " of " + unit);
            // Fields that are not cut still need some length to test with, so they borrow 200.
            const size_t limit = c.limit == 0 ? 200 : c.limit;
            UsageBatch b = full_batch();
            // Seven characters over the limit. With é and a limit of 200, 207 characters (414
            // bytes) go in and 200 characters (400 bytes) must come out; an uncut field must
            // return all 207.
            c.set(b, repeat(unit, limit + 7));
            const std::string sent = c.get(usage_document(b));
            EXPECT_EQ(sent, repeat(unit, c.limit == 0 ? limit + 7 : limit));
            // At the limit exactly nothing is cut.
            c.set(b, repeat(unit, limit));
            EXPECT_EQ(c.get(usage_document(b)), repeat(unit, limit));
        }
    }
}

// The order matters because replacing changes the length in bytes: one stray byte becomes a
// three-byte character, which then counts as one towards the limit.
TEST(UsageDocument, InvalidUtf8IsReplacedBeforeTheCut) {
    UsageBatch b = full_batch();
    // 199 letters, a stray byte and more: the replacement is character 200.
    b.sessions[0].session_id = std::string(199, 'x') + "\xFF" + "tail";
    // The two bytes are the start of one three-byte character, so they become a single U+FFFD, not
    // two, and the `z` that interrupted them is kept.
    b.tool_accounts[0].email = "a\xE2\x82z";  // a sequence broken off
    const auto doc = usage_document(b);
    const auto id = doc["sessions"][0]["session_id"].get<std::string>();
    // The cut keeps the 199 letters and the replacement and drops `tail`. The bytes EF BF BD are
    // U+FFFD in UTF-8.
    EXPECT_EQ(id, std::string(199, 'x') + "\xEF\xBF\xBD");
    // 200 characters but 202 bytes, which confirms that the limit counts characters.
    EXPECT_EQ(test::utf8_characters(id), 200u);
    EXPECT_EQ(doc["tool_accounts"][0]["email"].get<std::string>(), "a\xEF\xBF\xBDz");
}

// A longer text keeps its first 19 bytes, the length of `2025-03-01T08:15:02`, and gets a `Z`
// behind them. A text already in that form therefore comes out the same, and an empty one stays an
// empty string instead of turning into null.
TEST(UsageDocument, TimesAreCutToWholeSeconds) {
    struct Case {
        const char* stored;
        const char* sent;
    };
    const Case cases[] = {
        {"2025-03-01T08:15:02.500Z", "2025-03-01T08:15:02Z"},
        {"2025-03-01T08:15:02Z", "2025-03-01T08:15:02Z"},
        {"2025-03-01T08:15:02.123456+01:00", "2025-03-01T08:15:02Z"},
        {"2025-03-01", "2025-03-01"},  // shorter texts go as they are
        // The cut falls inside "é": cut first, then made valid, so the broken
        // sequence becomes U+FFFD in front of the "Z".
        {"2025-03-01T08:15:0\xC3\xA9.5Z", "2025-03-01T08:15:0\xEF\xBF\xBDZ"},
        {"", ""},
    };
    // One stored text goes into all four time fields at once, so a single document shows the three
    // that are cut next to the hour that is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        UsageBatch b = full_batch();
        b.sessions[0].started_at = c.stored;
        b.sessions[0].last_activity_at = c.stored;
        b.commits[0].committed_at = c.stored;
        b.usage_hourly[0].hour = c.stored;  // the hour text is sent as stored
        const auto doc = usage_document(b);
        EXPECT_EQ(doc["sessions"][0]["started_at"], c.sent);
        EXPECT_EQ(doc["sessions"][0]["last_activity_at"], c.sent);
        EXPECT_EQ(doc["commits"][0]["committed_at"], c.sent);
        EXPECT_EQ(doc["usage_hourly"][0]["hour"], c.stored);
    }
}

// The kind follows from the tool name: with one the item is a `tool_call`, without one a `prompt`.
// The time has a fraction and the text has a newline, quotes, a tab, a backslash and é, so each
// item built here exercises the time cut and the escapes.
ContentItem item(const char* id, std::optional<std::string> tool_name) {
    ContentItem it;
    it.session_id = "s1";
    it.item_id = id;
    it.ts = "2025-03-01T08:15:02.500Z";
    it.kind = tool_name ? "tool_call" : "prompt";
    it.tool_name = std::move(tool_name);
    it.text = "line one\nsaid \"hi\"\t\\ caf\xC3\xA9";
    it.redactions = 2;
    return it;
}

// Covers both kinds of item, with `tool_name` null for the prompt. The é stands in ordinary
// literals between the raw ones because raw literals would print `\xC3` as four characters.
TEST(ContentDocument, Golden) {
    EXPECT_EQ(content_body("claude_code", {item("i1", std::nullopt), item("i2", "Bash")}),
              R"({"schema":1,"tool":"claude_code","items":[)"
              R"({"session_id":"s1","item_id":"i1","ts":"2025-03-01T08:15:02Z","kind":"prompt","tool_name":null,)"
              R"("text":"line one\nsaid \"hi\"\t\\ caf)"
              "\xC3\xA9"
              R"(","redactions":2},)"
              R"({"session_id":"s1","item_id":"i2","ts":"2025-03-01T08:15:02Z","kind":"tool_call","tool_name":"Bash",)"
              R"("text":"line one\nsaid \"hi\"\t\\ caf)"
              "\xC3\xA9"
              R"(","redactions":2}]})");
    // Without items the list is still written, as `[]`.
    EXPECT_EQ(content_body("codex", {}), R"({"schema":1,"tool":"codex","items":[]})");
}

TEST(ContentDocument, ReSentItemsGoAsTheyWereSent) {
    // The retry queue keeps item objects; a later document carries them unchanged.
    ContentItem first = item("i1", std::nullopt);
    // 250 three-byte characters, 50 over the limit, so this item really is changed when it is
    // turned into JSON.
    first.session_id = repeat("\xE2\x82\xAC", 250);
    // Ends in the first two bytes of a four-byte character, which must come back as one U+FFFD.
    first.text = "broken \xF0\x9F";
    const std::vector<ContentItem> items = {first, item("i2", "Read")};
    std::vector<nlohmann::ordered_json> kept;
    // The cut and the replacement are applied here, once, so the kept objects already hold the
    // final texts.
    for (const ContentItem& it : items) kept.push_back(content_item(it));
    // Both routes must give the same bytes: items converted first and wrapped later, and items
    // turned into a body in one step. If wrapping changed the objects again, a repeated upload
    // would differ from the first.
    EXPECT_EQ(compact(content_document("claude_code", kept)), content_body("claude_code", items));
    EXPECT_EQ(kept[0]["session_id"], repeat("\xE2\x82\xAC", 200));
    EXPECT_EQ(kept[0]["text"], "broken \xEF\xBF\xBD");
}

// This tree is made directly, without the row conversion that repairs texts, so `compact` has to
// do the replacing itself. It must do so in keys as well as in values.
TEST(Compact, ReplacesInvalidUtf8InsteadOfThrowing) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["a\xFF"] = "b\xC3";
    EXPECT_EQ(compact(doc), "{\"a\xEF\xBF\xBD\":\"b\xEF\xBF\xBD\"}");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
