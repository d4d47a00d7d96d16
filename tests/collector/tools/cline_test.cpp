/*
 * Feeds hand-built chat logs, one JSON array of messages per task, to the parser shared by Cline,
 * Roo Code and Kilo Code, and checks the usage records and session spans that land in a sink. The
 * small builders at the top nest into each other: a counters object becomes an escaped string
 * inside a message, and the message becomes a one-element array. Most tests hand over bytes with a
 * made-up path, from which the parser takes the task folder's name as session id. Tests that need
 * a metadata file or the fixture home write real files to a temporary directory first.
 */
#include "collector/tools/cline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "collector/tools/adapter.hpp"
#include "common/utc.hpp"
#include "support/fixtures_cline.hpp"
#include "support/local.hpp"
#include "support/routed.hpp"
#include "support/sink_checks.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// 2025-03-01T08:15:02.500Z
constexpr int64_t kT = 1740816902500;
// These folders need not exist, since the tests pass the file's bytes themselves. What counts is
// the folder above ui_messages.json, which becomes the session id and the first half of each
// record key.
const fs::path kClineTasks = "/h/.config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks";
const fs::path kRooTasks = "/h/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/tasks";

// Sets the cutoff to the start of 2025. kT lies two months after it, while the 1700000000000 used
// further down falls in November 2023 and must be dropped.
records::Sink fresh_sink() {
    return records::Sink::make("2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z", false);
}

// Through the tool's adapter: Cline, Roo Code and Kilo Code share the parser.
records::Sink parse(std::string_view bytes, const fs::path& file = kClineTasks / "task1" / "ui_messages.json",
                    Tool tool = Tool::Cline) {
    records::Sink sink = fresh_sink();
    // Fills the sink in place. The path still matters beside the bytes: it gives the task id and
    // the folder in which task_metadata.json is looked up.
    adapter::of(tool)->whole(file, bytes, sink);
    return sink;
}

// Quotes text as a JSON string, so that {"a":1} becomes "{\"a\":1}". It escapes quotes and
// backslashes but not control characters, so input with a raw newline would make the whole
// document invalid.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

constexpr const char* kAnthropic = R"({"providerId":"anthropic","modelId":"claude-sonnet-4"})";
// Four different values, so that two counters swapped by the parser cannot go unnoticed.
constexpr const char* kCounts = R"({"tokensIn":10,"tokensOut":5,"cacheReads":100,"cacheWrites":20})";

// One chat message; `extra` is appended inside the object (with its comma).
std::string message(int64_t ts, std::string_view say, std::string_view request, std::string_view model_info,
                    std::string_view extra = "") {
    // The request text goes in as an escaped string because the log stores the counters as JSON
    // within JSON. The say value is pasted unescaped and must hold no quotes.
    std::string m = "{\"ts\":" + std::to_string(ts) + ",\"type\":\"say\",\"say\":\"" + std::string(say) +
                    "\",\"text\":" + json_string(request);
    // An empty model_info leaves the key out altogether, which is how the tests express a message
    // without a model. Anything else is inserted as raw JSON, so wrongly typed values can be tried
    // too.
    if (!model_info.empty()) m += ",\"modelInfo\":" + std::string(model_info);
    return m + std::string(extra) + "}";
}

// A complete file holding one request at kT, so a test that varies one part gets either one record
// or none.
std::string request(std::string_view request_text, std::string_view model_info = kAnthropic,
                    std::string_view extra = "") {
    return "[" + message(kT, "api_req_started", request_text, model_info, extra) + "]";
}

TEST(Cline, RequestCountersMapOntoTheRecord) {
    const records::Sink sink = parse(request(kCounts));
    ASSERT_EQ(sink.recs.size(), 1u);
    // The key joins task folder and message time with a colon, the hour is that time cut down to
    // the full hour, and cacheWrites arrives in cw5.
    EXPECT_EQ(sink.recs[0], (records::Rec{.key = "task1:2025-03-01T08:15:02.500Z",
                                          .session_id = "task1",
                                          .ts = "2025-03-01T08:15:02.500Z",
                                          .hour = "2025-03-01T08:00:00Z",
                                          .model = "claude-sonnet-4",
                                          .route = "anthropic",
                                          .input = 10,
                                          .output = 5,
                                          .cache_read = 100,
                                          .cw5 = 20,
                                          .fp = ""}));
    // With a single message in the file, the session starts and ends at the same instant.
    const records::SessInfo& s = sink.sessions.at("task1");
    EXPECT_EQ(s.entrypoint, "vscode");
    EXPECT_EQ(s.started_at, "2025-03-01T08:15:02.500Z");
    EXPECT_EQ(s.last_activity_at, "2025-03-01T08:15:02.500Z");
}

TEST(Cline, RequestsThatGiveNoRecord) {
    // Each file holds one message at kT that must not count. A counter is accepted only as a JSON
    // integer within signed 64 bits: 10.0 and "10" are refused although their value is whole, and
    // 18446744073709551615 is refused rather than wrapped. With no positive counter left there is
    // nothing to record, whether or not a model is named.
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"empty request object", request("{}")},
        {"request text is not JSON", request("{\"tokensIn\":10")},
        {"request text is an array", request("[10,5]")},
        {"only zero counters", request(R"({"tokensIn":0,"tokensOut":0,"cacheReads":0,"cacheWrites":0})")},
        {"negative counters", request(R"({"tokensIn":-10,"tokensOut":-1})")},
        {"float counters", request(R"({"tokensIn":10.0,"tokensOut":5.5})")},
        {"string counters", request(R"({"tokensIn":"10","tokensOut":"5"})")},
        {"counter above signed 64 bits", request(R"({"tokensIn":18446744073709551615})")},
        {"text is not a string", "[{\"ts\":" + std::to_string(kT) +
                                     R"(,"say":"api_req_started","text":{"tokensIn":10},"modelInfo":)" + kAnthropic +
                                     "}]"},
        {"no model and zero counters", request(R"({"tokensIn":0,"tokensOut":0})", "")},
        {"no model and no counters", request(R"({"request":"[read_file]","cost":0})", "")},
        {"another say kind", "[" + message(kT, "api_req_finished", kCounts, kAnthropic) + "]"},
        {"say in other case", "[" + message(kT, "API_REQ_STARTED", kCounts, kAnthropic) + "]"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse(c.file);
        EXPECT_TRUE(sink.recs.empty()) << c.name;
        // The message still lies in the window: span and entry point are set.
        ASSERT_EQ(sink.sessions.count("task1"), 1u) << c.name;
        EXPECT_EQ(sink.sessions.at("task1").entrypoint, "vscode") << c.name;
        EXPECT_EQ(sink.sessions.at("task1").last_activity_at, "2025-03-01T08:15:02.500Z") << c.name;
    }
}

// A request that names no model (older versions wrote no "modelInfo") is
// kept: under the model the task's metadata says was in use at its time,
// else under "unknown". The same for every member of the family.
TEST(Cline, RequestsWithoutAModelAreKept) {
    // Two models in use: one from a minute before kT, one from 5 s after it.
    const std::string model_usage =
        R"({"files_in_context":[],"model_usage":[{"ts":)" + std::to_string(kT - 60000) +
        R"(,"model_id":"claude-3-7-sonnet-20250219","model_provider_id":"anthropic","mode":"act"},{"ts":)" +
        std::to_string(kT + 5000) +
        R"(,"model_id":"deepseek-chat","model_provider_id":"deepseek","mode":"act"},{"ts":"soon","model_id":"x"},)"
        R"({"ts":)" +
        std::to_string(kT + 1000) + R"(,"model_id":"  "},{"model_id":"y"},7]})";
    // The expected model is that of the last valid entry whose ts is not after the request. At kT
    // that is the entry from kT - 60000; at kT + 5000 the second entry already applies, as its
    // start is inclusive. A request at kT - 61000 precedes both and falls back to the first.
    // Entries with a text ts, a blank model id, no ts, or that are no object are passed over. When
    // the metadata supplies the model it supplies the route as well; otherwise the message's own
    // providerId still decides the route.
    struct Case {
        const char* name;
        std::optional<std::string> metadata;  // task_metadata.json; none: no file
        int64_t ts;
        std::string model_info;  // "" for none
        const char* model;
        const char* route;
    } cases[] = {
        {"no modelInfo, no metadata", std::nullopt, kT, "", "unknown", "unknown"},
        {"a provider but no model id", std::nullopt, kT, R"({"providerId":"anthropic"})", "unknown", "anthropic"},
        {"a blank model id", std::nullopt, kT, R"({"providerId":"anthropic","modelId":"  "})", "unknown", "anthropic"},
        {"a model id that is no string", std::nullopt, kT, R"({"providerId":"vertex","modelId":7})", "unknown",
         "vertex"},
        {"the model in use at the time", model_usage, kT, "", "claude-3-7-sonnet-20250219", "anthropic"},
        {"from the moment the next begins", model_usage, kT + 5000, "", "deepseek-chat", "other"},
        {"after the last entry", model_usage, kT + 90000, "", "deepseek-chat", "other"},
        {"logged just before the first entry", model_usage, kT - 61000, "", "claude-3-7-sonnet-20250219", "anthropic"},
        {"the metadata's model, not the message's provider", model_usage, kT, R"({"providerId":"openai"})",
         "claude-3-7-sonnet-20250219", "anthropic"},
        {"a model named in the message wins", model_usage, kT, kAnthropic, "claude-sonnet-4", "anthropic"},
        {"metadata without model_usage", R"({"files_in_context":[]})", kT, "", "unknown", "unknown"},
        {"model_usage not a list", R"({"model_usage":{"ts":1,"model_id":"m"}})", kT, "", "unknown", "unknown"},
        {"metadata that is not JSON", R"({"model_usage":[)", kT, "", "unknown", "unknown"},
        {"an entry without a provider", R"({"model_usage":[{"ts":1,"model_id":"m"}]})", kT, "", "m", "unknown"},
    };
    const Tool tools[] = {Tool::Cline, Tool::RooCode, Tool::KiloCode};
    for (const auto& c : cases) {
        for (const Tool tool : tools) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::string(tool.key()));
            // A new directory for each pair of case and tool, so that no run finds the metadata
            // written by an earlier one.
            test::TempDir dir;
            const fs::path task = dir / "tasks" / "task1";
            fs::create_directories(task);
            // The metadata has to be on disk before the parse, because the parser reads it from
            // beside the message file and only the messages are passed as bytes.
            if (c.metadata) test::write_file(task / "task_metadata.json", *c.metadata);
            const records::Sink sink = parse("[" + message(c.ts, "api_req_started", kCounts, c.model_info) + "]",
                                             task / "ui_messages.json", tool);
            ASSERT_EQ(sink.recs.size(), 1u);
            EXPECT_EQ(sink.recs[0].model, c.model);
            EXPECT_EQ(sink.recs[0].route, c.route);
            EXPECT_EQ(sink.recs[0].key, "task1:" + *utc::format_ms(c.ts));
            // A missing model must not cost any counts, so the four counters are compared in every
            // case.
            EXPECT_EQ(std::tie(sink.recs[0].input, sink.recs[0].output, sink.recs[0].cache_read, sink.recs[0].cw5),
                      std::tuple(int64_t{10}, int64_t{5}, int64_t{100}, int64_t{20}));
        }
    }
    // Metadata that is not a regular file names no model.
    test::TempDir dir;
    // Creates a directory under the metadata file's name, so the path exists but cannot be read as
    // a file.
    fs::create_directories(dir / "task1" / "task_metadata.json");
    const records::Sink sink = parse(request(kCounts, ""), dir / "task1" / "ui_messages.json");
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].model, "unknown");
}

TEST(Cline, CountersAreSigned64BitAndNegativeOnesBecomeZero) {
    const records::Sink sink =
        parse(request(R"({"tokensIn":9223372036854775807,"tokensOut":-7,"cacheReads":3,"cacheWrites":1.5})"));
    // The record survives its two bad counters because input and cache_read are positive. The
    // negative output and the fractional cache write each become 0 without affecting the others.
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].input, INT64_MAX);
    EXPECT_EQ(sink.recs[0].output, 0);
    EXPECT_EQ(sink.recs[0].cache_read, 3);
    EXPECT_EQ(sink.recs[0].cw5, 0);
}

TEST(Cline, RepeatedKeysTakeTheLastValue) {
    // Keys repeat at three levels: in the message, in the request text and in modelInfo. If the
    // first value won, ts 1 would lie before the cutoff and say would be "text", so there would be
    // no record at all.
    const std::string file = "[{\"ts\":1,\"ts\":" + std::to_string(kT) +
                             R"(,"say":"text","say":"api_req_started","text":"{\"tokensIn\":1,\"tokensIn\":4}",)"
                             R"("modelInfo":{"modelId":"a","modelId":"b","providerId":"vertex"}})" +
                             "]";
    const records::Sink sink = parse(file);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].ts, "2025-03-01T08:15:02.500Z");
    EXPECT_EQ(sink.recs[0].input, 4);
    EXPECT_EQ(sink.recs[0].model, "b");
    EXPECT_EQ(sink.recs[0].route, "vertex");
}

TEST(Cline, PartialRequestCountsOnlyOnceWrittenInFull) {
    // A partial message gives no record but still opens the session, as its time is already known.
    const records::Sink streaming = parse(request(kCounts, kAnthropic, ",\"partial\":true"));
    EXPECT_TRUE(streaming.recs.empty());
    EXPECT_EQ(streaming.sessions.at("task1").entrypoint, "vscode");

    // The extension rewrites the file with the finished message.
    const records::Sink done = parse(request(kCounts, kAnthropic, ",\"partial\":false"));
    ASSERT_EQ(done.recs.size(), 1u);
    EXPECT_EQ(done.recs[0].key, "task1:2025-03-01T08:15:02.500Z");

    // Only the boolean true marks a partial message.
    EXPECT_EQ(parse(request(kCounts, kAnthropic, ",\"partial\":\"true\"")).recs.size(), 1u);
    EXPECT_EQ(parse(request(kCounts, kAnthropic, ",\"partial\":1")).recs.size(), 1u);
}

TEST(Cline, RouteFollowsTheProviderExactly) {
    // The comparison is exact, so capitals or a trailing space turn a known provider into "other".
    // That route means a non-empty name that is not recognised, while "unknown" means there is no
    // usable name: empty, null, not a string or absent.
    struct Case {
        const char* model_info;
        const char* route;
    } cases[] = {
        {R"({"providerId":"anthropic","modelId":"m"})", "anthropic"},
        {R"({"providerId":"openai","modelId":"m"})", "openai"},
        {R"({"providerId":"openai-native","modelId":"m"})", "openai"},
        {R"({"providerId":"bedrock","modelId":"m"})", "bedrock"},
        {R"({"providerId":"vertex","modelId":"m"})", "vertex"},
        {R"({"providerId":"OpenAI","modelId":"m"})", "other"},
        {R"({"providerId":"gemini","modelId":"m"})", "other"},
        {R"({"providerId":"anthropic ","modelId":"m"})", "other"},
        {R"({"providerId":"aws-bedrock","modelId":"m"})", "other"},
        {R"({"providerId":"","modelId":"m"})", "unknown"},
        {R"({"providerId":null,"modelId":"m"})", "unknown"},
        {R"({"providerId":["anthropic"],"modelId":"m"})", "unknown"},
        {R"({"modelId":"m"})", "unknown"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse(request(kCounts, c.model_info));
        ASSERT_EQ(sink.recs.size(), 1u) << c.model_info;
        EXPECT_EQ(sink.recs[0].route, c.route) << c.model_info;
    }
}

TEST(Cline, MessagesWithoutAUsableTimeAreSkipped) {
    const std::string req = json_string(kCounts);
    // Everything after the ts of a countable request. Each element built with it would give a
    // record if its time were accepted, so the empty result below depends on the ts alone.
    const std::string tail = std::string(R"(,"say":"api_req_started","text":)") + req + ",\"modelInfo\":" + kAnthropic;
    const std::string file =
        "[{\"say\":\"text\",\"text\":\"no ts\"},"  // no time at all
        "{\"ts\":\"1740816902500\"" +
        tail +
        "},"  // a string
        "{\"ts\":1740816902500.0" +
        tail +
        "},"  // a float
        "{\"ts\":18446744073709551615" +
        tail +
        "},"  // above signed 64 bits
        "{\"ts\":253402300800000" +
        tail +
        "},"  // year 10000
        "{\"ts\":1700000000000" +
        tail +
        "},"  // before the cutoff
        "7,null,[1],\"x\"]";
    const records::Sink sink = parse(file);
    EXPECT_TRUE(sink.recs.empty());
    // A message without a usable time must not open a session either, unlike the rejected requests
    // above, which still set the span.
    EXPECT_TRUE(sink.sessions.empty());
}

TEST(Cline, SpanCoversEveryMessageInTheWindow) {
    // The later message comes first, so the span has to be the minimum and maximum rather than the
    // first and last element. The 2023 message must not pull the start back.
    const std::string file = "[" + message(kT + 5000, "text", "later", "") + "," +
                             message(kT, "api_req_started", kCounts, kAnthropic) + "," +
                             message(1700000000000, "text", "before the cutoff", "") + "]";
    const records::Sink sink = parse(file);
    ASSERT_EQ(sink.recs.size(), 1u);
    const records::SessInfo& s = sink.sessions.at("task1");
    EXPECT_EQ(s.started_at, "2025-03-01T08:15:02.500Z");
    EXPECT_EQ(s.last_activity_at, "2025-03-01T08:15:07.500Z");
}

TEST(Cline, DocumentsThatAreNotAMessageArrayAddNothing) {
    // The last document holds a valid request followed by a stray comma. It must give nothing,
    // since a file that does not parse as a whole is not salvaged message by message.
    const std::vector<std::string> documents = {
        "",  "null",     "{}",         R"({"messages":[]})",
        "[", "not json", "\xff\xfe[]", "[" + message(kT, "api_req_started", kCounts, kAnthropic) + ",]"};
    for (const std::string& bytes : documents) {
        const records::Sink sink = parse(bytes);
        EXPECT_TRUE(sink.recs.empty()) << bytes;
        EXPECT_TRUE(sink.sessions.empty()) << bytes;
    }
}

TEST(Cline, SameTaskFolderGivesTheSameKeysUnderEveryFamilyMember) {
    const std::string file = "[" + message(kT, "api_req_started", kCounts, kAnthropic) + "," +
                             message(kT + 1000, "api_req_started", kCounts, kAnthropic) + "]";
    // The tool is not part of the key, so a task folder found under two members of the family
    // yields identical keys, whatever editor folder it sits in.
    const records::Sink cline = parse(file, kClineTasks / "1740001000000/ui_messages.json", Tool::Cline);
    const records::Sink roo = parse(file, kRooTasks / "1740001000000/ui_messages.json", Tool::RooCode);
    const records::Sink kilo =
        parse(file, "/h/.config/Kiro/User/globalStorage/kilocode.kilo-code/tasks/1740001000000/ui_messages.json",
              Tool::KiloCode);
    ASSERT_EQ(cline.recs.size(), 2u);
    for (const records::Sink* other : {&roo, &kilo}) {
        // Has to stop the test on a mismatch, as the loop below indexes both lists with the same
        // i.
        ASSERT_EQ(other->recs.size(), cline.recs.size());
        for (size_t i = 0; i < cline.recs.size(); ++i) {
            EXPECT_EQ(other->recs[i].key, cline.recs[i].key);
            EXPECT_EQ(other->recs[i].session_id, "1740001000000");
        }
    }
    EXPECT_EQ(cline.recs[0].key, "1740001000000:2025-03-01T08:15:02.500Z");
    EXPECT_EQ(cline.recs[1].key, "1740001000000:2025-03-01T08:15:03.500Z");
}

TEST(Cline, TaskFolderNameThatIsNotUtf8GivesTheEmptySession) {
    // The byte 0xff never occurs in UTF-8, so the folder name cannot serve as an id. The usage is
    // kept under an empty session id, and the key then begins with the colon.
    const records::Sink sink = parse(request(kCounts), kClineTasks / "task\xff" / "ui_messages.json");
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].session_id, "");
    EXPECT_EQ(sink.recs[0].key, ":2025-03-01T08:15:02.500Z");
}

// The fixture home's Cline family: its files give the documented records and
// every prefix of them gives nothing that the whole file does not.
TEST(Cline, FixtureHomeAndEveryPrefixOfItsFiles) {
    test::TempDir home;
    const int64_t base = test::cline_amp_opencode_fixture_base();
    test::write_cline_amp_opencode_fixtures(home.path(), base);

    struct Home {
        Tool tool;
        fs::path tasks;
    } homes[] = {
        {Tool::Cline, home / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks"},
        {Tool::RooCode, home / ".config/Code/User/globalStorage/rooveterinaryinc.roo-cline/tasks"},
        {Tool::KiloCode, home / ".config/VSCodium/User/globalStorage/kilocode.kilo-code/tasks"},
    };
    std::vector<std::pair<std::string, records::Rec>> got;  // tool key, record
    // One day, 86400000 ms, before the fixtures' base time.
    const std::string cutoff = *utc::format_ms(base - 86400000);
    for (const Home& h : homes) {
        for (const auto& [path, kind] : test::routed(h.tool, h.tasks)) {
            ASSERT_EQ(kind, FileKind::WholeJson) << path;
            const std::string bytes = test::read_file(path);
            records::Sink whole = records::Sink::make(cutoff, cutoff, false);
            cline::parse_file(path, bytes, whole);
            // Records are stored with their tool key because the record itself does not tell which
            // member it came from, and the expected list is matched on both.
            for (const records::Rec& r : whole.recs) got.emplace_back(h.tool.key(), r);
            for (const auto& [id, info] : whole.sessions) EXPECT_EQ(info.entrypoint, "vscode") << id;

            // Cuts the file at each byte length from 0 to one short of the whole, as if it were
            // read while still being written. The cost grows with the square of the file size, so
            // the fixtures need to stay small.
            for (size_t n = 0; n < bytes.size(); ++n) {
                records::Sink part = records::Sink::make(cutoff, cutoff, false);
                cline::parse_file(path, std::string_view(bytes).substr(0, n), part);
                // A prefix may give fewer records, but each one must equal a record of the whole
                // file, so a number cut off in the middle cannot pass as a smaller count.
                for (const records::Rec& r : part.recs)
                    EXPECT_NE(std::find(whole.recs.begin(), whole.recs.end(), r), whole.recs.end())
                        << path << " prefix " << n << " invented " << r.key;
            }
        }
    }

    // The fixture list also covers other tools and sessions whose id starts with "ses_". Both are
    // left out, as only the three tasks folders were read above.
    std::vector<test::ClineFixtureRecord> want;
    for (const auto& r : test::cline_amp_opencode_fixture_records(base))
        if ((r.tool == "cline" || r.tool == "roo_code" || r.tool == "kilo_code") && !r.session_id.starts_with("ses_"))
            want.push_back(r);
    // Equal sizes together with the search below rule out surplus records as well as missing ones,
    // without relying on the order in which files were visited.
    ASSERT_EQ(got.size(), want.size());
    for (const test::ClineFixtureRecord& w : want)
        EXPECT_NE(std::find(got.begin(), got.end(), std::pair(w.tool, test::as_rec(w))), got.end())
            << w.tool << " " << w.key;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
