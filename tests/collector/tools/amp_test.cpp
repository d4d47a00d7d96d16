/*
 * Feeds amp::parse_file whole thread documents built from small JSON pieces and checks what lands
 * in the records::Sink. The pieces nest: with_usage makes an assistant message around a usage
 * object, thread wraps messages and an id into a document, and parse hands the bytes and a file
 * path to a fresh sink, so no test sees another's records. The path matters as well as the bytes,
 * since its stem can stand in for an id. The last test turns to fixture files on disk, read whole
 * and then cut short at every byte.
 */
#include "collector/tools/amp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utc.hpp"
#include "support/fixtures_cline.hpp"
#include "support/local.hpp"
#include "support/routed.hpp"
#include "support/sink_checks.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// The stem T-abc differs from the id T-1 that `thread` writes by default, so a session id shows
// which of the two it came from.
const fs::path kThread = "/h/.local/share/amp/threads/T-abc.json";

records::Sink parse(std::string_view bytes, const fs::path& file = kThread) {
    // The first time is the cutoff that usage timestamps are held against; the last argument turns
    // content capture off, as these tests look at records and sessions alone.
    records::Sink sink = records::Sink::make("2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z", false);
    amp::parse_file(file, bytes, sink);
    return sink;
}

// The offset and the half second are there to be normalised: 09:15:02.5+01:00 must come out as
// 08:15:02.500Z, in the hour that starts at 08:00.
constexpr const char* kUsage =
    R"({"model":"claude-sonnet-4","inputTokens":10,"outputTokens":5,"cacheReadInputTokens":100,)"
    R"("cacheCreationInputTokens":20,"timestamp":"2025-03-01T09:15:02.5+01:00"})";

// Both arguments are pasted in as raw JSON: `id` is either left out or ends in its own comma,
// while `messages` is a list already joined by commas, with none at the end.
std::string thread(std::string_view messages, std::string_view id = R"("id":"T-1",)") {
    return "{" + std::string(id) + "\"messages\":[" + std::string(messages) + "]}";
}

// `before` holds further members for the front of the message and must bring its trailing comma,
// because "role" follows it directly.
std::string with_usage(std::string_view before, std::string_view usage = kUsage) {
    return "{" + std::string(before) + "\"role\":\"assistant\",\"usage\":" + std::string(usage) + "}";
}

TEST(Amp, UsageMapsOntoTheRecord) {
    const records::Sink sink = parse(thread(with_usage(R"("messageId":1,)")));
    ASSERT_EQ(sink.recs.size(), 1u);
    // The whole record is compared, so a field not named here must still have its default. The
    // cache creation count goes to cw5, and the four counters differ from each other so that a
    // swap would show.
    EXPECT_EQ(sink.recs[0], (records::Rec{.key = "T-1:1",
                                          .session_id = "T-1",
                                          .ts = "2025-03-01T08:15:02.500Z",
                                          .hour = "2025-03-01T08:00:00Z",
                                          .model = "claude-sonnet-4",
                                          .route = "other",
                                          .input = 10,
                                          .output = 5,
                                          .cache_read = 100,
                                          .cw5 = 20,
                                          .fp = ""}));
    EXPECT_EQ(sink.sessions.at("T-1").entrypoint, "cli");
}

TEST(Amp, KeyIsTheMessageIdElseThePosition) {
    // Positions count every element, objects or not.
    const std::string messages = std::string(R"({"role":"user","messageId":0},)") +     // 0: no usage
                                 "7,"                                                   // 1: not an object
                                 + with_usage(R"("messageId":7,)") + ","                // 2: id 7
                                 + with_usage("") + ","                                 // 3: no id
                                 + with_usage(R"("messageId":-4,)") + ","               // 4: negative id
                                 + with_usage(R"("messageId":"9",)") + ","              // 5: id is a string
                                 + with_usage(R"("messageId":2.0,)") + ","              // 6: id is a float
                                 + with_usage(R"("messageId":18446744073709551615,)");  // 7: unsigned id
    const records::Sink sink = parse(thread(messages));
    std::vector<std::string> keys;
    for (const records::Rec& r : sink.recs) keys.push_back(r.key);
    // Eight elements give six keys: 0 has no usage and 1 is no object, yet both use up a position,
    // which is why the message without an id at index 3 gets T-1:3. A string or float id is passed
    // over for the position (5 and 6), while negative and large unsigned integers are kept digit
    // for digit.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"T-1:7", "T-1:3", "T-1:-4", "T-1:5", "T-1:6", "T-1:18446744073709551615"}));

    // The same message keeps its key wherever it stands.
    const records::Sink moved =
        parse(thread(with_usage("") + "," + with_usage("") + "," + with_usage(R"("messageId":7,)")));
    // The message with id 7 now stands at index 2, where a key made from its position would read
    // T-1:2.
    ASSERT_EQ(moved.recs.size(), 3u);
    EXPECT_EQ(moved.recs[2].key, "T-1:7");
}

TEST(Amp, SessionIsTheIdElseTheFileStem) {
    struct Case {
        const char* name;
        std::string bytes;
        fs::path file;
        const char* session;
    } cases[] = {
        {"id", thread(with_usage("")), kThread, "T-1"},
        {"no id", thread(with_usage(""), ""), kThread, "T-abc"},
        {"empty id", thread(with_usage(""), R"("id":"",)"), kThread, ""},
        {"id not a string", thread(with_usage(""), R"("id":12,)"), kThread, "T-abc"},
        {"stem not UTF-8", thread(with_usage(""), ""), "/h/threads/T-\xff.json", ""},
        {"repeated id, the last wins", thread(with_usage(""), R"("id":"T-a","id":"T-b",)"), kThread, "T-b"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse(c.bytes, c.file);
        // Each document holds one message without a messageId, so one record is due and its key is
        // the session id followed by position 0.
        ASSERT_EQ(sink.recs.size(), 1u) << c.name;
        EXPECT_EQ(sink.recs[0].session_id, c.session) << c.name;
        EXPECT_EQ(sink.recs[0].key, std::string(c.session) + ":0") << c.name;
        EXPECT_EQ(sink.sessions.at(c.session).entrypoint, "cli") << c.name;
    }
}

TEST(Amp, MessagesThatGiveNoRecordLeaveNoSession) {
    // Each usage has one flaw that must cost the whole record. The numeric timestamp 1740816902500
    // is the same instant as the one in kUsage, so it fails for its type and not for its value;
    // the cutoff case lies one millisecond too early. Counters that are fractions, texts or
    // negative count as if they were not there, which leaves the message with none.
    struct Case {
        const char* name;
        std::string usage;
    } cases[] = {
        {"no timestamp", R"({"model":"m","inputTokens":10})"},
        {"timestamp not RFC 3339", R"({"model":"m","inputTokens":10,"timestamp":"2025-03-01 09:15"})"},
        {"timestamp without offset", R"({"model":"m","inputTokens":10,"timestamp":"2025-03-01T09:15:00"})"},
        {"timestamp a number", R"({"model":"m","inputTokens":10,"timestamp":1740816902500})"},
        {"before the cutoff", R"({"model":"m","inputTokens":10,"timestamp":"2024-12-31T23:59:59.999Z"})"},
        {"no model", R"({"inputTokens":10,"timestamp":"2025-03-01T09:15:00Z"})"},
        {"blank model", R"({"model":" \t","inputTokens":10,"timestamp":"2025-03-01T09:15:00Z"})"},
        {"no counters", R"({"model":"m","timestamp":"2025-03-01T09:15:00Z"})"},
        {"float and string counters",
         R"({"model":"m","inputTokens":1.5,"outputTokens":"5","timestamp":"2025-03-01T09:15:00Z"})"},
        {"negative counters", R"({"model":"m","inputTokens":-3,"timestamp":"2025-03-01T09:15:00Z"})"},
        {"usage not an object", R"("tokens")"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse(thread(with_usage(R"("messageId":1,)", c.usage)));
        EXPECT_TRUE(sink.recs.empty()) << c.name;
        // The session must be created only along with a record; otherwise a thread without usable
        // usage would leave an empty session behind.
        EXPECT_TRUE(sink.sessions.empty()) << c.name;
    }
}

TEST(Amp, CountersAreSigned64Bit) {
    const records::Sink sink = parse(
        thread(with_usage("", R"({"model":"m","inputTokens":9223372036854775807,"outputTokens":18446744073709551615,)"
                              R"("cacheReadInputTokens":-1,"timestamp":"2025-03-01T09:15:00Z"})")));
    ASSERT_EQ(sink.recs.size(), 1u);
    // INT64_MAX is the largest count that is kept. 18446744073709551615 does not fit and -1 is
    // negative, so both become 0, but the record survives on its input count.
    EXPECT_EQ(sink.recs[0].input, INT64_MAX);
    EXPECT_EQ(sink.recs[0].output, 0);
    EXPECT_EQ(sink.recs[0].cache_read, 0);
}

TEST(Amp, DocumentsWithoutMessagesAddNothing) {
    // The last three come close to a thread: messages as an object, a message in a bare array, and
    // a good document that lost its opening brace.
    const std::vector<std::string> documents = {"",
                                                "not json",
                                                "[]",
                                                "null",
                                                R"({"id":"T-1"})",
                                                R"({"id":"T-1","messages":{"0":{}}})",
                                                "[" + with_usage("") + "]",
                                                thread(with_usage("")).substr(1)};
    for (const std::string& bytes : documents) {
        const records::Sink sink = parse(bytes);
        EXPECT_TRUE(sink.recs.empty()) << bytes;
        EXPECT_TRUE(sink.sessions.empty()) << bytes;
    }
}

TEST(Amp, FixtureThreadAndEveryPrefixOfIt) {
    test::TempDir home;
    const int64_t base = test::cline_amp_opencode_fixture_base();
    test::write_cline_amp_opencode_fixtures(home.path(), base);
    // The cutoff lies one day (86400000 ms) before the fixtures' base time.
    const std::string cutoff = *utc::format_ms(base - 86400000);

    std::vector<records::Rec> got;
    // The thread files as the scan routes them.
    for (const auto& [path, kind] : test::routed(Tool::Amp, home / ".local/share/amp/threads")) {
        ASSERT_EQ(kind, FileKind::WholeJson) << path;
        const std::string bytes = test::read_file(path);
        records::Sink whole = records::Sink::make(cutoff, cutoff, false);
        amp::parse_file(path, bytes, whole);
        got.insert(got.end(), whole.recs.begin(), whole.recs.end());
        // The loop stops one byte short of the full size, so each cut lacks at least the last
        // byte. A thread still being written must give no records, not the first few of them.
        for (size_t n = 0; n < bytes.size(); ++n) {
            records::Sink part = records::Sink::make(cutoff, cutoff, false);
            amp::parse_file(path, std::string_view(bytes).substr(0, n), part);
            EXPECT_TRUE(part.recs.empty()) << "prefix " << n;
        }
    }

    std::vector<test::ClineFixtureRecord> want;
    for (const auto& r : test::cline_amp_opencode_fixture_records(base))
        if (r.tool == "amp") want.push_back(r);
    // The sizes must agree before the loop below indexes both vectors. Records are compared
    // pairwise, so the routed files have to come in the same order as the expected records.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], test::as_rec(want[i]));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
