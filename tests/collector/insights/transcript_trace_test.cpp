#include "collector/insights/transcript_trace.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "collector/insights/transcript.hpp"
#include "collector/store.hpp"
#include "collector/tools/claude.hpp"
#include "collector/tools/codex.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::transcript {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Dollars per million: "claude-a" input 1, output 2, cache reads 0.5, cache
// writes 1; "gpt-x" input 10, output 20, cache reads 1.
prices::PriceCard card() {
    prices::Wire wire;
    wire.prices.push_back({"anthropic", "claude-a", prices::Rates{1.0, 2.0, 0.5, 1.0}});
    wire.prices.push_back({"openai", "gpt-x", prices::Rates{10.0, 20.0, 1.0, {}}});
    return prices::PriceCard::from_wire(wire);
}

std::string compressed(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    out.resize(n);
    return out;
}

class TraceTest : public ::testing::Test {
protected:
    // The transcript of a log with the usage the store counts for it: the
    // log read by the tool's parser and written to a store, as a scan does,
    // and the session's owned records read back.
    Trace read(std::string_view tool, const std::string& log, const std::string& name = "log.jsonl") {
        test::write_file(dir / name, log);
        records::Sink sink = records::Sink::make("2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00.000Z", false);
        std::string session = "S";
        size_t start = 0;
        const std::string_view all = log;
        if (tool == "codex") {
            codex::State state;
            for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
                codex::parse_line(all.substr(start, end - start), state, sink);
            session = state.session.value_or("");
        } else {
            claude::State state;
            for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
                claude::parse_line(all.substr(start, end - start), session, state, sink);
        }
        auto db = store::open(dir / "data");
        EXPECT_TRUE(db.ok()) << db.error().message;
        if (!db.ok()) return Trace{};
        EXPECT_TRUE(db->exec("DELETE FROM recs; DELETE FROM sessions;").ok());
        EXPECT_TRUE(store::write_sink(*db, tool, sink, std::nullopt).ok());
        auto owned = store::owned_records(*db, tool, session);
        EXPECT_TRUE(owned.ok()) << owned.error().message;
        return read_with(tool, log, owned.ok() ? *owned : store::OwnedRecords{}, session, name);
    }

    // The same with the records given.
    Trace read_with(std::string_view tool, const std::string& log, const store::OwnedRecords& owned,
                    const std::string& session = "S", const std::string& name = "log.jsonl") {
        test::write_file(dir / name, log);
        auto got = trace(tool, session, dir / name, prices_, owned);
        EXPECT_TRUE(got.ok()) << got.error().message;
        return got.ok() ? std::move(got).value() : Trace{};
    }

    test::TempDir dir;
    prices::PriceCard prices_ = card();
};

// A compact view of a turn: kind, text, model, tool name, tokens.
std::string show(const Turn& t) {
    std::string out =
        std::string(t.kind) + "|" + t.text + "|" + t.model.value_or("-") + "|" + t.tool_name.value_or("-");
    if (t.tokens)
        out += "|" + std::to_string(t.tokens->input) + "," + std::to_string(t.tokens->output) + "," +
               std::to_string(t.tokens->cache_read) + "," + std::to_string(t.tokens->cache_write);
    return out;
}

std::vector<std::string> shown(const Trace& trace) {
    std::vector<std::string> out;
    for (const Turn& t : trace.turns) out.push_back(show(t));
    return out;
}

using Strings = std::vector<std::string>;

std::string assistant(const std::string& id, const std::string& blocks, const std::string& usage,
                      const std::string& ts = "2024-05-01T10:00:00Z") {
    return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":")" + id +
           R"(","model":"claude-a","content":)" + blocks + (usage.empty() ? "" : R"(,"usage":)" + usage) + "}}\n";
}

TEST_F(TraceTest, ClaudeCodeResponseSplitOverLinesShowsItsUsageOnceOnItsFirstTurn) {
    const std::string log =
        assistant("m1", R"([{"type":"text","text":"Looking."}])", R"({"input_tokens":10,"output_tokens":1})") +
        assistant("m1", R"([{"type":"tool_use","id":"c1","name":"Read","input":{"file_path":"/a/b.txt","limit":5}}])",
                  R"({"input_tokens":10,"output_tokens":2})") +
        assistant("m1", R"([{"type":"tool_use","id":"c2","name":"Bash","input":{"command":["git","status"]}}])",
                  R"({"input_tokens":1000000,"output_tokens":3,"cache_read_input_tokens":4,)"
                  R"("cache_creation":{"ephemeral_5m_input_tokens":5,"ephemeral_1h_input_tokens":6}})");
    const Trace t = read("claude_code", log);
    EXPECT_EQ(shown(t), (Strings{"assistant|Looking.|claude-a|-|1000000,3,4,11", "tool_call|/a/b.txt|claude-a|Read",
                                 "tool_call|git status|claude-a|Bash"}));
    // 1,000,000 input at 1, 3 output at 2, 4 cache reads at 0.5, 5 + 6 cache
    // writes at 1 and 2 (one-hour writes cost twice the input rate).
    ASSERT_TRUE(t.turns[0].cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*t.turns[0].cost_usd, (1'000'000 * 1.0 + 3 * 2.0 + 4 * 0.5 + 5 * 1.0 + 6 * 2.0) / 1e6);
    EXPECT_FALSE(t.turns[1].cost_usd.has_value());
    EXPECT_EQ(t.turns[0].at, 1714557600000);
    EXPECT_FALSE(t.truncated);
}

TEST_F(TraceTest, ClaudeCodeUsageWaitsForTheFirstLineOfItsMessageThatMakesATurn) {
    const std::string log =
        assistant("m1", R"([{"type":"thinking","thinking":"hmm"}])", R"({"input_tokens":7})") +
        assistant("m1", R"([{"type":"text","text":"  "}])", R"({"input_tokens":8})") +
        assistant("m1", R"([{"type":"text","text":"Done"}])", R"({"input_tokens":9,"cache_creation_input_tokens":2})") +
        // Lines the collector makes no record of show no usage: a usage that
        // is no object, a line without a time, a synthetic response.
        assistant("m2", R"([{"type":"text","text":"x"}])", R"("lots")") +
        R"({"type":"assistant","message":{"id":"m3","model":"claude-a","content":[{"type":"text","text":"y"}],"usage":{"input_tokens":4}}})"
        "\n" +
        R"({"type":"assistant","timestamp":"2024-05-01T10:00:00Z","message":{"id":"m4","model":"<synthetic>","content":[{"type":"text","text":"z"}],"usage":{"input_tokens":4}}})"
        "\n" +
        // A model without a price: tokens without a cost.
        R"({"type":"assistant","timestamp":"2024-05-01T10:00:00Z","message":{"id":"m5","model":"other","content":[{"type":"text","text":"w"}],"usage":{"input_tokens":1,"output_tokens":-4,"cache_read_input_tokens":3}}})"
        "\n";
    const Trace t = read("claude_code", log);
    EXPECT_EQ(shown(t),
              (Strings{"assistant|Done|claude-a|-|9,0,0,2", "assistant|x|claude-a|-", "assistant|y|claude-a|-",
                       "assistant|z|<synthetic>|-", "assistant|w|other|-|1,0,3,0"}));
    ASSERT_TRUE(t.turns[0].cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*t.turns[0].cost_usd, (9 * 1.0 + 2 * 1.0) / 1e6);
    EXPECT_EQ(t.turns[4].cost_usd, std::nullopt);
}

TEST_F(TraceTest, ClaudeCodeResponseWithoutTextOrToolCallIsAThinkingStep) {
    const std::string usage = R"({"input_tokens":3,"output_tokens":40,"cache_read_input_tokens":1000})";
    const std::string log =
        R"({"type":"user","timestamp":"2024-05-01T10:00:00Z","message":{"content":"go"}})"
        "\n" +
        // Thinking alone, over two lines, then the next response.
        assistant("m1", R"([{"type":"thinking","thinking":"a"}])", usage, "2024-05-01T10:00:01Z") +
        assistant("m1", R"([{"type":"thinking","thinking":"b"}])", usage, "2024-05-01T10:00:02Z") +
        assistant("m2", R"([{"type":"text","text":"Here"}])", R"({"input_tokens":5,"output_tokens":6})",
                  "2024-05-01T10:00:03Z") +
        // Thinking alone before a user line, and at the end of the log.
        assistant("m3", R"([{"type":"thinking","thinking":"c"}])", R"({"output_tokens":7})", "2024-05-01T10:00:04Z") +
        R"({"type":"user","timestamp":"2024-05-01T10:00:05Z","message":{"content":"more"}})"
        "\n" +
        assistant("m4", R"([{"type":"redacted_thinking","data":"x"}])", R"({"output_tokens":8})",
                  "2024-05-01T10:00:06Z");
    const Trace t = read("claude_code", log);
    EXPECT_EQ(shown(t), (Strings{"user|go|-|-", "thinking||claude-a|-|3,40,1000,0", "assistant|Here|claude-a|-|5,6,0,0",
                                 "thinking||claude-a|-|0,7,0,0", "user|more|-|-", "thinking||claude-a|-|0,8,0,0"}));
    EXPECT_EQ(t.turns[1].at, 1714557601000);  // its response's first line
    ASSERT_TRUE(t.turns[1].cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*t.turns[1].cost_usd, (3 * 1.0 + 40 * 2.0 + 1000 * 0.5) / 1e6);
    EXPECT_FALSE(t.truncated);
}

TEST_F(TraceTest, ClaudeCodeLineShowsTheStoresRecordOfItsKey) {
    // A key is message id and request id. Another session owns "m1:r1" (the
    // session this one repeats): its lines show no usage, although they
    // carry some. The record of "m1:r2" is the store's copy, whatever the
    // line says.
    auto line = [](const std::string& request, const std::string& text, int output) {
        return R"({"type":"assistant","timestamp":"2024-05-01T10:00:00Z","requestId":")" + request +
               R"(","message":{"id":"m1","model":"claude-a","content":[{"type":"text","text":")" + text +
               R"("}],"usage":{"output_tokens":)" + std::to_string(output) + "}}}\n";
    };
    const std::string log = line("r1", "repeated", 50) + line("r2", "own", 1) + line("r2", "own again", 2);
    store::OwnedRecords owned;
    owned["m1:r2"] = store::OwnedRecord{"claude-a", 0, 30, 0, 0, 0};
    owned["m9:"] = store::OwnedRecord{"claude-a", 1, 1, 1, 1, 1};  // a line the log no longer has
    const Trace t = read_with("claude_code", log, owned);
    EXPECT_EQ(shown(t), (Strings{"assistant|repeated|claude-a|-", "assistant|own|claude-a|-|0,30,0,0",
                                 "assistant|own again|claude-a|-"}));
}

TEST_F(TraceTest, ClaudeCodeUserAndSystemLines) {
    const std::string log =
        assistant("m1", R"([{"type":"tool_use","id":"c1","name":"Grep","input":{"pattern":"TODO"}}])", "") +
        R"({"type":"user","timestamp":1714557600000,"message":{"content":[)"
        R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"other"},{"type":"text","text":"b"}]},)"
        R"({"type":"tool_result","tool_use_id":"unknown","content":{"k":1}},)"
        R"({"type":"tool_result","tool_use_id":"c1"},)"
        R"({"type":"image"},{"type":"text","text":"look"},{"type":"text","text":" \n"},{"type":"text"},{"type":7}]}})"
        "\n"
        R"({"type":"user","message":{"content":"   "}})"
        "\n"
        R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"
        "\n"
        R"({"type":"user","message":"not an object"})"
        "\n"
        R"({"type":"system","content":"Hook ran"})"
        "\n"
        R"({"type":"system","content":"  ","subtype":"compact_boundary"})"
        "\n"
        R"({"type":"system","subtype":"compact_boundary"})"
        "\n"
        R"({"type":"summary","summary":"not a turn"})"
        "\n"
        "not json\n"
        R"(["type":"user"])"
        "\n";
    const Trace t = read("claude_code", log);
    EXPECT_EQ(shown(t), (Strings{"tool_call|TODO|claude-a|Grep", "tool_result|a\n[image]\nb|-|Grep",
                                 "tool_result|{\"k\":1}|-|-", "tool_result||-|Grep", "user|[image]|-|-",
                                 "user|look|-|-", "system|Hook ran|-|-", "system|Conversation compacted|-|-"}));
    EXPECT_EQ(t.turns[1].at, 1714557600000);
    EXPECT_EQ(t.turns[6].at, std::nullopt);
}

std::string codex(const std::string& type, const std::string& payload) {
    return R"({"timestamp":"2024-05-01T10:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string token_count(int input, int cached, int output) {
    return codex("event_msg", R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                                  std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
                                  R"(,"output_tokens":)" + std::to_string(output) +
                                  R"(,"reasoning_output_tokens":9}}})");
}

// A token count with its running total, as Codex writes it.
std::string counted(int input, int cached, int output, int total_input, int total_output) {
    return codex("event_msg", R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                                  std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
                                  R"(,"output_tokens":)" + std::to_string(output) +
                                  R"(},"total_token_usage":{"input_tokens":)" + std::to_string(total_input) +
                                  R"(,"output_tokens":)" + std::to_string(total_output) + "}}}");
}

// The tokens (input + output + cache reads) of every step, and of every
// record the parser makes of the same log.
int64_t step_tokens(const Trace& t) {
    int64_t sum = 0;
    for (const Turn& turn : t.turns)
        if (turn.tokens) sum += int64_t(turn.tokens->input + turn.tokens->output + turn.tokens->cache_read);
    return sum;
}

int64_t parsed_tokens(const std::string& log) {
    codex::State state;
    records::Sink sink = records::Sink::make("2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00.000Z", false);
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        codex::parse_line(std::string_view(log).substr(start, end - start), state, sink);
    int64_t sum = 0;
    for (const records::Rec& r : sink.recs) sum += r.input + r.output + r.cache_read;
    return sum;
}

std::string codex_head(const std::string& version) {
    return R"({"timestamp":"2024-05-01T10:00:00Z","type":"session_meta","payload":{"id":"S","cli_version":")" +
           version +
           R"("}})"
           "\n" +
           codex("turn_context", R"({"model":"gpt-x"})");
}

std::string reasoning() { return codex("response_item", R"({"type":"reasoning","summary":[]})"); }

std::string call(const std::string& id, const std::string& command) {
    return codex("response_item", R"({"type":"function_call","name":"shell","call_id":")" + id +
                                      R"(","arguments":"{\"command\":[\")" + command + R"(\"]}"})");
}

std::string output(const std::string& id) {
    return codex("response_item", R"({"type":"function_call_output","call_id":")" + id + R"(","output":"ok"})");
}

std::string say(const std::string& type, const std::string& text) {
    return codex("event_msg", R"({"type":")" + type + R"(","message":")" + text + R"("})");
}

TEST_F(TraceTest, CodexCountAfterItsItemsGoesOnTheLatestStepOfItsResponse) {
    // As recent Codex writes a turn: each response's items, then its count.
    const std::string log =
        codex_head("0.118.0") + say("user_message", "go") + reasoning() + say("agent_message", "On it") +
        call("k1", "ls") + token_count(100, 30, 5) + output("k1") +
        codex("response_item", R"({"type":"custom_tool_call","call_id":"k2","input":"*** Begin Patch\n  x"})") +
        token_count(200, 150, 6) + output("k2") +
        // A response of reasoning alone; counts that do not read count for nothing.
        reasoning() + token_count(10, 0, 7) + codex("event_msg", R"({"type":"token_count","info":null})") +
        codex("event_msg", R"({"type":"token_count","info":{"last_token_usage":5}})") + say("agent_message", "Done") +
        token_count(1, 1, 1);
    const Trace t = read("codex", log);
    // A second count no longer goes back to a step of an earlier response.
    EXPECT_EQ(shown(t),
              (Strings{"user|go|-|-", "assistant|On it|gpt-x|-", "tool_call|ls|gpt-x|shell|70,5,30,0",
                       "tool_result|ok|-|shell", "tool_call|*** Begin Patch x|gpt-x|tool|50,6,150,0",
                       "tool_result|ok|-|tool", "thinking||gpt-x|-|10,7,0,0", "assistant|Done|gpt-x|-|0,1,1,0"}));
    ASSERT_TRUE(t.turns[2].cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*t.turns[2].cost_usd, (70 * 10.0 + 5 * 20.0 + 30 * 1.0) / 1e6);
    EXPECT_EQ(step_tokens(t), parsed_tokens(log));
}

TEST_F(TraceTest, CodexCountBeforeItsItemsWaitsForTheNextStep) {
    // As Codex 0.63 writes a turn: each count before the items it counts.
    const std::string log =
        codex_head("0.63.0") + say("user_message", "go") + token_count(100, 30, 5) + reasoning() + call("k1", "ls") +
        output("k1") + token_count(200, 150, 6) + reasoning() + say("agent_message", "Listed") +
        // Responses of reasoning alone: before a prompt, before another
        // count, and at the end of the log.
        say("user_message", "again") + token_count(10, 0, 7) + reasoning() + say("user_message", "and again") +
        token_count(20, 0, 8) + reasoning() + token_count(30, 0, 9) + call("k2", "pwd") + output("k2") +
        token_count(40, 0, 10) + reasoning();
    const Trace t = read("codex", log);
    EXPECT_EQ(shown(t),
              (Strings{"user|go|-|-", "tool_call|ls|gpt-x|shell|70,5,30,0", "tool_result|ok|-|shell",
                       "assistant|Listed|gpt-x|-|50,6,150,0", "user|again|-|-", "thinking||gpt-x|-|10,7,0,0",
                       "user|and again|-|-", "thinking||gpt-x|-|20,8,0,0", "tool_call|pwd|gpt-x|shell|30,9,0,0",
                       "tool_result|ok|-|shell", "thinking||gpt-x|-|40,10,0,0"}));
    EXPECT_EQ(step_tokens(t), parsed_tokens(log));
}

TEST_F(TraceTest, CodexCountsTheSessionDoesNotOwnShowNowhereYetKeepTheirNumbers) {
    // A fork's first counts repeat its parent's and the store skips their
    // records; a count without a readable time is not counted at all.
    const std::string log =
        codex_head("0.118.0") + say("user_message", "go") + call("k1", "ls") + token_count(100, 0, 5) +
        call("k2", "pwd") +
        R"({"timestamp":null,"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":9}}}})"
        "\n" +
        token_count(200, 0, 6) + call("k3", "id") + token_count(300, 0, 7);
    store::OwnedRecords owned;
    owned[codex::record_key("S", 2)] = store::OwnedRecord{"gpt-x", 200, 6, 0, 0, 0};
    owned[codex::record_key("S", 3)] = store::OwnedRecord{"gpt-x", 300, 7, 0, 0, 0};
    const Trace t = read_with("codex", log, owned);
    EXPECT_EQ(shown(t), (Strings{"user|go|-|-", "tool_call|ls|gpt-x|shell", "tool_call|pwd|gpt-x|shell|200,6,0,0",
                                 "tool_call|id|gpt-x|shell|300,7,0,0"}));
}

TEST_F(TraceTest, CodexEventWrittenTwiceCountsOnceAsTheParserCountsIt) {
    // Codex 0.104 writes each token count twice, the copy after the tool
    // outputs with the same total. The copy must not be pinned on the
    // earlier step that has no usage yet.
    const std::string head = R"({"timestamp":"2024-05-01T10:00:00Z","type":"session_meta","payload":{"id":"S"}})"
                             "\n" +
                             codex("turn_context", R"({"model":"gpt-x"})") +
                             codex("event_msg", R"({"type":"user_message","message":"go"})");
    const std::string doubled =
        head + codex("event_msg", R"({"type":"agent_message","message":"Looking"})") +
        codex("response_item",
              R"({"type":"function_call","name":"shell","call_id":"k1","arguments":"{\"cmd\":\"ls\"}"})") +
        counted(100, 40, 10, 100, 10) +
        codex("response_item", R"({"type":"function_call_output","call_id":"k1","output":"a b"})") +
        counted(100, 40, 10, 100, 10) +
        codex("response_item",
              R"({"type":"function_call","name":"shell","call_id":"k2","arguments":"{\"cmd\":\"pwd\"}"})") +
        counted(200, 150, 20, 300, 30) +
        codex("response_item", R"({"type":"function_call_output","call_id":"k2","output":"/"})") +
        counted(200, 150, 20, 300, 30);
    const Trace t = read("codex", doubled);
    EXPECT_EQ(shown(t),
              (Strings{"user|go|-|-", "assistant|Looking|gpt-x|-", "tool_call|ls|gpt-x|shell|60,10,40,0",
                       "tool_result|a b|-|shell", "tool_call|pwd|gpt-x|shell|50,20,150,0", "tool_result|/|-|shell"}));
    EXPECT_EQ(step_tokens(t), 330);
    EXPECT_EQ(step_tokens(t), parsed_tokens(doubled));

    // Codex 0.125 writes each once: every count has a step of its own.
    const std::string single =
        head + codex("event_msg", R"({"type":"agent_message","message":"Looking"})") +
        codex("response_item",
              R"({"type":"function_call","name":"shell","call_id":"k1","arguments":"{\"cmd\":\"ls\"}"})") +
        counted(100, 40, 10, 100, 10) +
        codex("response_item", R"({"type":"function_call_output","call_id":"k1","output":"a b"})") +
        codex("event_msg", R"({"type":"agent_message","message":"Done"})") + counted(200, 150, 20, 300, 30);
    const Trace once = read("codex", single);
    EXPECT_EQ(shown(once), (Strings{"user|go|-|-", "assistant|Looking|gpt-x|-", "tool_call|ls|gpt-x|shell|60,10,40,0",
                                    "tool_result|a b|-|shell", "assistant|Done|gpt-x|-|50,20,150,0"}));
    EXPECT_EQ(step_tokens(once), parsed_tokens(single));
}

TEST_F(TraceTest, CodexToolOutputsAndModelChanges) {
    const std::string log =
        codex("response_item",
              R"({"type":"local_shell_call","call_id":"s1","action":{"type":"exec","command":["pwd"]}})") +
        codex(
            "response_item",
            R"({"type":"function_call_output","call_id":"s1","output":"{\"output\":\"/home/me\\n\",\"metadata\":{\"exit_code\":0}}"})") +
        codex("response_item", R"({"type":"custom_tool_call_output","call_id":"nope","output":"plain text out"})") +
        codex("response_item",
              R"({"type":"function_call_output","call_id":"s1","output":[{"type":"text","text":"arr"}]})") +
        codex("response_item", R"({"type":"function_call_output","output":"{\"output\":5}"})") +
        codex("turn_context", R"({"model":""})") +
        codex("event_msg", R"({"type":"agent_message","message":"no model"})") +
        codex("response_item", R"({"type":"reasoning","summary":[]})") +
        R"({"type":"event_msg"})"
        "\n";
    const Trace t = read("codex", log);
    EXPECT_EQ(shown(t),
              (Strings{"tool_call|pwd|-|shell", "tool_result|/home/me\n|-|shell", "tool_result|plain text out|-|-",
                       "tool_result|arr|-|shell", "tool_result|{\"output\":5}|-|-", "assistant|no model|-|-"}));
}

TEST_F(TraceTest, CompressedCodexLogIsReadThroughZstd) {
    const std::string log = codex("event_msg", R"({"type":"user_message","message":"zipped"})");
    test::write_file(dir / "rollout.jsonl.zst", compressed(log));
    auto t = trace("codex", "S", dir / "rollout.jsonl.zst", prices_, {});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(shown(*t), (Strings{"user|zipped|-|-"}));
}

TEST_F(TraceTest, TurnAndSizeCaps) {
    const std::string user = codex("event_msg", R"({"type":"user_message","message":"u"})");
    std::string exactly;
    for (size_t i = 0; i < kMaxTurns; ++i) exactly += user;
    Trace t = read("codex", exactly);
    EXPECT_EQ(t.turns.size(), kMaxTurns);
    EXPECT_FALSE(t.truncated);
    EXPECT_FALSE(t.turns_left_out);
    // Reading stops at the first line that comes while the trace is full.
    t = read("codex", exactly + "\n");
    EXPECT_TRUE(t.truncated);
    EXPECT_TRUE(t.turns_left_out);
    t = read("codex", exactly + user);
    EXPECT_EQ(t.turns.size(), kMaxTurns);
    EXPECT_TRUE(t.truncated);
    EXPECT_TRUE(t.turns_left_out);

    // 30,000 bytes of "é" (two bytes each) with one byte before: byte 20,480
    // falls inside a character, so the cut goes one byte back.
    std::string text = "a";
    while (text.size() < 30'000) text += "\xC3\xA9";
    t = read("codex", codex("event_msg", R"({"type":"user_message","message":")" + text + R"("})"));
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_TRUE(t.truncated);
    EXPECT_FALSE(t.turns_left_out);  // only a text was cut
    EXPECT_EQ(t.turns[0].text, text.substr(0, 20'479) + "\xE2\x80\xA6");
}

TEST_F(TraceTest, SecretsAreRedactedInEveryText) {
    const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
    const std::string log =
        codex("turn_context", R"({"model":"gpt-x"})") +
        codex("event_msg", R"({"type":"user_message","message":"use )" + key + R"("})") +
        // The token straddles the summary's 300th character: it is redacted
        // before the summary is cut, so no part of it shows.
        codex("response_item", R"({"type":"function_call","name":"shell","call_id":"c","arguments":"{\"command\":\")" +
                                   std::string(280, 'a') + " Bearer " + std::string(40, 'T') + R"(\"}"})") +
        codex("response_item", R"({"type":"function_call_output","call_id":"c","output":"GITHUB_TOKEN=ghp_)" +
                                   std::string(36, 'z') + R"("})");
    const Trace t = read("codex", log);
    ASSERT_EQ(t.turns.size(), 3u);
    EXPECT_EQ(t.turns[0].text, "use [REDACTED:anthropic_key]");
    EXPECT_EQ(t.turns[1].text.find("TTTT"), std::string::npos) << t.turns[1].text;
    EXPECT_NE(t.turns[1].text.find("Bearer [REDACTED:"), std::string::npos) << t.turns[1].text;
    EXPECT_EQ(t.turns[2].text.find("zzzz"), std::string::npos) << t.turns[2].text;
}

TEST_F(TraceTest, OtherToolsHaveNoTranscriptAndAnUnreadableLogIsAnError) {
    auto t = trace("gemini_cli", "g", dir / "missing.json", prices_, {});
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->turns.empty());
    fs::create_directories(dir / "folder.jsonl");
    for (const fs::path& path : {dir / "folder.jsonl", dir / "missing.jsonl"}) {
        auto bad = trace("claude_code", "S", path, prices_, {});
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message, "This session's file couldn't be read.");
    }
}

std::string summary_of_json(const std::string& json_text) {
    std::string out;
    EXPECT_TRUE(json::with_document(json_text, [&](const json::element& v) { out = tool_summary(v); })) << json_text;
    return out;
}

TEST(TranscriptSummary, ToolInputs) {
    struct Case {
        const char* input;  // as JSON
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"old_string":"x","file_path":"/src/a.cpp","content":"y"})", "/src/a.cpp"},
        {R"({"command":["git","status"]})", "git status"},
        {R"({"command":[1,2],"path":"p"})", "p"},
        {R"({"command":[],"cmd":"make"})", "make"},
        {R"({"command":5,"description":"  run\n tests "})", "run tests"},
        {R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
        {R"("{\"query\":\"q\"}")", "q"},
        {R"("not json   at all")", "not json at all"},
        {R"("[1,2]")", "[1,2]"},
        {R"(null)", "null"},
        {R"(42)", "42"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary_of_json(c.input), c.want) << c.input;
    const std::string longer = summary_of_json("{\"prompt\":\"" + std::string(400, 'p') + "\"}");
    EXPECT_EQ(longer, std::string(300, 'p') + "\xE2\x80\xA6");
}

TEST(TranscriptSummary, ResultText) {
    struct Case {
        const char* value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"null", ""},
        {R"("text")", "text"},
        {R"([{"type":"text","text":"a"},{"type":"image","source":{}},"s",{"type":"text","text":"b"},{"type":"text","text":1}])",
         "a\n[image]\nb"},
        {"[]", ""},
        {"true", "true"},
        {"1.5", "1.5"},
        {R"({"x":[1]})", R"({"x":[1]})"},
    };
    for (const Case& c : cases) {
        std::string got;
        json::with_document(std::string(c.value), [&](const json::element& v) { got = result_text(v); });
        EXPECT_EQ(got, c.want) << c.value;
    }
}

TEST(TranscriptSummary, CapCutsOnACharacterBoundary) {
    std::string fits(10, 'a');
    EXPECT_FALSE(cap(fits, 10));
    EXPECT_EQ(fits, std::string(10, 'a'));
    std::string cut =
        "ab\xE2\x82\xAC"
        "cd";  // "ab€cd"
    EXPECT_TRUE(cap(cut, 4));
    EXPECT_EQ(cut, "ab\xE2\x80\xA6");
    std::string exact =
        "ab\xE2\x82\xAC"
        "cd";
    EXPECT_TRUE(cap(exact, 5));
    EXPECT_EQ(exact, "ab\xE2\x82\xAC\xE2\x80\xA6");
}

TEST(TranscriptSummary, TurnAsJson) {
    Turn turn;
    turn.at = 5;
    turn.kind = "assistant";
    turn.text = "say \"hi\"\n";
    turn.model = "m";
    turn.tokens = Tokens{1, 2, 3, 4};
    turn.cost_usd = 0.25;
    std::string out;
    write_turn(out, turn);
    EXPECT_EQ(out, R"({"at":5,"kind":"assistant","text":"say \"hi\"\u000a","model":"m","tool_name":null,)"
                   R"("tokens":{"input":1,"output":2,"cache_read":3,"cache_write":4},"cost_usd":0.25})");
    Turn bare;
    bare.kind = "user";
    bare.cost_usd = std::numeric_limits<double>::infinity();
    out.clear();
    write_turn(out, bare);
    EXPECT_EQ(out,
              R"({"at":null,"kind":"user","text":"","model":null,"tool_name":null,"tokens":null,"cost_usd":null})");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::transcript
