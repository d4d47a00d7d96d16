/*
 * Writes small session logs of three coding tools under a home folder and, beside each write,
 * notes what a scan should get from it. One Clock turns minute offsets from a base time into the
 * text and number forms the logs use, so file contents and expectations stay in step. Five writers
 * run in turn and append to one shared result: session files with their read mode, expected
 * records and sessions, and decoys a scan must pass over. The expected token counts are literals,
 * so changing a count in a log means changing its record by hand. Two converters turn the
 * expectations into the collector's own types for comparison.
 */
#include "support/fixtures_gemini.hpp"

#include <string_view>

#include "common/utc.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {
namespace fs = std::filesystem;
namespace {

// Milliseconds, since Clock and the base time count in them.
constexpr int64_t kMinute = 60000;
// 2001-01-01T00:00:00Z: before any look-back window.
constexpr int64_t kAncientMs = 978307200000LL;
// The same instant as kAncientMs, for logs that store times as text; the editor chats store
// numbers and use the other constant. The two must be changed together.
constexpr std::string_view kAncient = "2001-01-01T00:00:00Z";

// Maps a minute number to a time after the base. A log line and its expected record name the same
// minute, so they agree whatever base the test picks.
class Clock {
public:
    explicit Clock(int64_t base_ms) : base_(base_ms) {}
    int64_t ms(int64_t minute) const { return base_ + minute * kMinute; }
    // The stored time text of a minute (also a valid RFC 3339 text).
    std::string at(int64_t minute) const { return *utc::format_ms(ms(minute)); }
    // The same instant written with a +02:00 offset.
    std::string at_plus2(int64_t minute) const {
        // Moves the clock reading forward two hours, then replaces the zone, so the instant stays
        // the same: 10:03:00Z becomes 12:03:00+02:00. The first 19 characters are the date and
        // time down to the second, which cuts off the old zone.
        return utc::format_seconds(ms(minute) + 2 * 60 * kMinute)->substr(0, 19) + "+02:00";
    }
    // The instant plus 123.456 ms, written with microseconds.
    std::string at_micro(int64_t minute) const {
        // The digits go in before the final "Z", so a text ending in ".123Z" becomes ".123456Z".
        std::string text = *utc::format_ms(ms(minute) + 123);
        return text.insert(text.size() - 1, "456");
    }
    // What a record should hold after a log line written with at_micro for the same minute: the
    // last three digits are dropped and 123 ms remain.
    std::string stored_micro(int64_t minute) const { return *utc::format_ms(ms(minute) + 123); }
    // Epoch milliseconds as bare digits, for JSON fields that hold a number; it must not be passed
    // through q.
    std::string num(int64_t minute) const { return std::to_string(ms(minute)); }

private:
    int64_t base_;
};

// Adds the quotes but escapes nothing, so the text must hold no quote, backslash or control
// character or the JSON breaks.
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Writes three chat sessions and four decoys. After each session file come its files entry, its
// records and its session; messages that should count for nothing simply get no record.
void write_gemini(const fs::path& home, const Clock& c, GeminiQwenCopilotFixtures& f) {
    const fs::path project = home / ".gemini/tmp/5d41402abc4b2a76b9719d911017c592";
    const fs::path chats = project / "chats";

    // Whole JSON session: the 100/40/10/20/5 arithmetic, cached above input,
    // a message before any look-back window, a user message without tokens.
    const fs::path whole = chats / "session-2025-06-01T08-00-aaaa1111.json";
    // Message g2 carries its time with a +02:00 offset, which checks that a reader converts to UTC
    // before storing. User message u1 has no tokens and g0 is too old, so only g1 and g2 yield
    // records.
    write_file(whole,
               "{\n  \"sessionId\": \"gem-json-1\",\n  \"projectHash\": \"5d41402abc4b2a76b9719d911017c592\",\n"
               "  \"startTime\": " +
                   q(c.at(0)) + ",\n  \"lastUpdated\": " + q(c.at(3)) +
                   ",\n  \"messages\": [\n"
                   "    {\"id\": \"u1\", \"timestamp\": " +
                   q(c.at(1)) +
                   ", \"type\": \"user\", \"content\": \"fix the build\"},\n"
                   "    {\"id\": \"g1\", \"timestamp\": " +
                   q(c.at(2)) +
                   ", \"type\": \"gemini\", \"content\": \"done\","
                   " \"tokens\": {\"input\": 100, \"output\": 20, \"cached\": 40, \"thoughts\": 5, \"tool\": 10, "
                   "\"total\": 135},"
                   " \"model\": \"gemini-2.5-pro\"},\n"
                   "    {\"id\": \"g2\", \"timestamp\": " +
                   q(c.at_plus2(3)) +
                   ", \"type\": \"gemini\","
                   " \"tokens\": {\"input\": 30, \"output\": 7, \"cached\": 50, \"thoughts\": 0, \"tool\": 0},"
                   " \"model\": \"gemini-2.5-flash\"},\n"
                   "    {\"id\": \"g0\", \"timestamp\": " +
                   q(kAncient) +
                   ", \"type\": \"gemini\","
                   " \"tokens\": {\"input\": 9, \"output\": 9}, \"model\": \"gemini-2.5-pro\"}\n  ]\n}\n");
    f.files.push_back({"gemini_cli", whole, false});
    // Cached tokens are part of the input and tool tokens come on top: 100 - 40 + 10 = 70.
    // Thoughts count as output, 20 + 5 = 25, and are also kept apart as reasoning 5.
    f.records.push_back({"gemini_cli", "gem-json-1:g1", "gem-json-1", c.at(2), "gemini-2.5-pro", 70, 25, 40, 0, 5});
    // Cached 50 exceeds input 30, so the cache read is capped at 30 and the fresh input is 0, not
    // -20. The time is minute 3 in UTC, though the file wrote it with an offset.
    f.records.push_back({"gemini_cli", "gem-json-1:g2", "gem-json-1", c.at(3), "gemini-2.5-flash", 0, 7, 30, 0, 0});
    // The three empty values are working directory, branch and tool version, none of which this
    // log names.
    f.sessions.push_back({"gemini_cli", "gem-json-1", c.at(0), c.at(3), {}, {}, {}, "cli", false});

    // JSON-lines session whose first line is a message: the file stem is the
    // session even though a later header names another id; a snapshot repeats
    // the messages; a patch is ignored; the last line is unfinished.
    const std::string message1 = "{\"id\":\"m1\",\"timestamp\":" + q(c.at(5)) +
                                 ",\"type\":\"gemini\",\"tokens\":{\"input\":10,\"output\":4,\"cached\":0,"
                                 "\"thoughts\":1,\"tool\":0},\"model\":\"gemini-2.5-pro\"}";
    // A user message without tokens: it yields no record but is still part of the snapshot below.
    const std::string message2 =
        "{\"id\":\"m2\",\"timestamp\":" + q(c.at(6)) + ",\"type\":\"user\",\"content\":\"thanks\"}";
    const std::string message3 = "{\"id\":\"m3\",\"timestamp\":" + q(c.at(7)) +
                                 ",\"type\":\"gemini\",\"tokens\":{\"input\":12,\"output\":3,\"cached\":2,"
                                 "\"thoughts\":0,\"tool\":1},\"model\":\"gemini-2.5-pro\"}";
    const fs::path lines = chats / "session-2025-06-01T08-05-bbbb2222.jsonl";
    const std::string stem = "session-2025-06-01T08-05-bbbb2222";
    // The order matters: the message must come before the header for the file stem to become the
    // session id. The snapshot reuses the same strings, so its messages repeat ids already seen.
    // The last line lacks its closing braces and newline, as if the tool were still writing it.
    write_file(lines, message1 + "\n" + "{\"sessionId\":\"named-elsewhere\",\"projectHash\":\"5d41\",\"startTime\":" +
                          q(c.at(4)) + ",\"kind\":\"subagent\"}\n" + message2 + "\n" + message3 + "\n" +
                          "{\"$set\":{\"messages\":[" + message1 + "," + message2 + "," + message3 + "]}}\n" +
                          "{\"$patch\":{\"messages\":[{\"id\":\"m9\"}]},\"id\":\"p1\"}\n" +
                          "{\"id\":\"m4\",\"timestamp\":" + q(c.at(8)) + ",\"tokens\":{\"input\":5");
    f.files.push_back({"gemini_cli", lines, true});
    // Listed once though the snapshot repeats m1, because both copies give the same key. Output is
    // 4 + 1 thought = 5.
    f.records.push_back({"gemini_cli", stem + ":m1", stem, c.at(5), "gemini-2.5-pro", 10, 5, 0, 0, 1});
    // Input is 12 - 2 cached + 1 tool = 11.
    f.records.push_back({"gemini_cli", stem + ":m3", stem, c.at(7), "gemini-2.5-pro", 11, 3, 2, 0, 0});
    // The header's id is passed over, but its start time, minute 4, and its "subagent" kind still
    // count. Activity ends at minute 7, since m4 at minute 8 sits on the unfinished line.
    f.sessions.push_back({"gemini_cli", stem, c.at(4), c.at(7), {}, {}, {}, "cli", true});

    // JSON-lines session that starts with its header.
    const fs::path headed =
        home / ".gemini/tmp/7e1af2b3c4d5e6f708192a3b4c5d6e7f/chats/session-2025-06-01T08-10-cccc3333.jsonl";
    write_file(headed, "{\"sessionId\":\"gem-lines-2\",\"projectHash\":\"7e1a\",\"startTime\":" + q(c.at(10)) + "}\n" +
                           "{\"id\":\"x1\",\"timestamp\":" + q(c.at(11)) +
                           ",\"type\":\"gemini\",\"tokens\":{\"input\":1000,\"output\":50,\"cached\":200,"
                           "\"thoughts\":20,\"tool\":0},\"model\":\"gemini-2.5-flash\"}\n");
    f.files.push_back({"gemini_cli", headed, true});
    // Input is 1000 - 200 cached = 800 and output 50 + 20 thoughts = 70. With the header first,
    // its session id forms the key instead of the file stem.
    f.records.push_back(
        {"gemini_cli", "gem-lines-2:x1", "gem-lines-2", c.at(11), "gemini-2.5-flash", 800, 70, 200, 0, 20});
    // The session starts at the header's minute 10, not at the first message a minute later.
    f.sessions.push_back({"gemini_cli", "gem-lines-2", c.at(10), c.at(11), {}, {}, {}, "cli", false});

    // The content is a well-formed session, so only the name or place of the file can rule it out;
    // a scan that takes one in shows a session called "decoy".
    const std::string decoy = "{\"sessionId\":\"decoy\",\"startTime\":" + q(c.at(12)) + ",\"messages\":[]}\n";
    // Each path misses the pattern in one way: outside "chats", a wrong extension, a wrong name
    // prefix, and a folder called "chat" instead of "chats".
    for (const fs::path& p : {project / "logs.json", chats / "session-x.txt", chats / "log-abc.json",
                              project / "chat" / "session-abc.json"}) {
        write_file(p, decoy);
        f.ignored.push_back(p);
    }
}

// Writes two sessions and three decoys. Here the prompt count includes cached tokens, and output
// is taken from the total where that is usable.
void write_qwen(const fs::path& home, const Clock& c, GeminiQwenCopilotFixtures& f) {
    const fs::path project = home / ".qwen/projects/-home-dev-qwen-proj";
    const fs::path chats = project / "chats";

    // Facts from a user line, the 100/150/30/10/20 arithmetic, a total not
    // above the prompt, a branch that changes, a line before the look-back.
    const fs::path first = chats / "qwen-1.jsonl";
    // The last line is too old to count, yet it stands last and names branch "old", so a reader
    // that took facts from it would report the wrong branch.
    write_file(first,
               "{\"uuid\":\"q-u1\",\"parentUuid\":null,\"sessionId\":\"qwen-1\",\"timestamp\":" + q(c.at(15)) +
                   ",\"type\":\"user\",\"cwd\":\"/home/dev/qwen-proj\",\"version\":\"0.0.14\",\"gitBranch\":\"main\","
                   "\"message\":{\"role\":\"user\",\"parts\":[{\"text\":\"hi\"}]}}\n"
                   "{\"uuid\":\"q-a1\",\"parentUuid\":\"q-u1\",\"sessionId\":\"qwen-1\",\"timestamp\":" +
                   q(c.at_micro(16)) +
                   ",\"type\":\"assistant\",\"cwd\":\"/home/dev/qwen-proj\",\"model\":\"qwen3-coder-plus\","
                   "\"usageMetadata\":{\"promptTokenCount\":100,\"candidatesTokenCount\":30,\"thoughtsTokenCount\":10,"
                   "\"totalTokenCount\":150,\"cachedContentTokenCount\":20}}\n"
                   "{\"uuid\":\"q-a2\",\"sessionId\":\"qwen-1\",\"timestamp\":" +
                   q(c.at(17)) +
                   ",\"type\":\"assistant\",\"gitBranch\":\"feature/x\",\"model\":\"qwen3-coder-plus\","
                   "\"usageMetadata\":{\"promptTokenCount\":100,\"candidatesTokenCount\":30,\"thoughtsTokenCount\":10,"
                   "\"totalTokenCount\":90}}\n"
                   "{\"uuid\":\"q-t1\",\"sessionId\":\"qwen-1\",\"timestamp\":" +
                   q(kAncient) +
                   ",\"type\":\"assistant\",\"model\":\"qwen3-coder-plus\",\"gitBranch\":\"old\","
                   "\"usageMetadata\":{\"promptTokenCount\":5,\"totalTokenCount\":9}}\n");
    f.files.push_back({"qwen_code", first, true});
    // Output is total minus prompt, 150 - 100 = 50, rather than 30 + 10 = 40 from the parts. Fresh
    // input is 100 - 20 cached = 80.
    f.records.push_back(
        {"qwen_code", "qwen-1:q-a1", "qwen-1", c.stored_micro(16), "qwen3-coder-plus", 80, 50, 20, 0, 10});
    // The total of 90 is below the prompt of 100, so a difference would be negative; output falls
    // back to candidates plus thoughts, 30 + 10 = 40.
    f.records.push_back({"qwen_code", "qwen-1:q-a2", "qwen-1", c.at(17), "qwen3-coder-plus", 100, 40, 0, 0, 10});
    // Directory and version come from the user line, while the later branch replaces "main". The
    // user line also opens the span at minute 15, though it yields no record.
    f.sessions.push_back(
        {"qwen_code", "qwen-1", c.at(15), c.at(17), "/home/dev/qwen-proj", "feature/x", "0.0.14", "cli", false});

    // One level below "chats", without a session id: the file stem stands in;
    // cached above the prompt.
    const fs::path nested = chats / "checkpoints" / "qwen-2.jsonl";
    write_file(nested, "{\"uuid\":\"q2-a1\",\"timestamp\":" + q(c.at(18)) +
                           ",\"type\":\"assistant\",\"model\":\"qwen3-coder-flash\",\"usageMetadata\":"
                           "{\"promptTokenCount\":40,\"candidatesTokenCount\":8,\"totalTokenCount\":48,"
                           "\"cachedContentTokenCount\":60}}\n");
    f.files.push_back({"qwen_code", nested, true});
    // Cached 60 is capped at the prompt of 40, leaving fresh input 0; output is 48 - 40 = 8.
    f.records.push_back({"qwen_code", "qwen-2:q2-a1", "qwen-2", c.at(18), "qwen3-coder-flash", 0, 8, 40, 0, 0});
    // A single line gives the session the same start and last activity.
    f.sessions.push_back({"qwen_code", "qwen-2", c.at(18), c.at(18), {}, {}, {}, "cli", false});

    // This line would yield a usable record, since its total of 2 is above its prompt of 1, so a
    // wrongly read decoy would show up in the results.
    const std::string decoy = "{\"uuid\":\"d1\",\"sessionId\":\"decoy\",\"timestamp\":" + q(c.at(19)) +
                              ",\"type\":\"assistant\",\"model\":\"m\",\"usageMetadata\":{\"promptTokenCount\":1,"
                              "\"totalTokenCount\":2}}\n";
    // One file lies two folders below "chats" where one is the limit, one has the wrong extension,
    // and one lies outside "chats".
    for (const fs::path& p : {chats / "a" / "b" / "deep.jsonl", chats / "s.json", project / "notes.jsonl"}) {
        write_file(p, decoy);
        f.ignored.push_back(p);
    }
}

// Writes one log whose usage records each test a different way of forming the key, plus two decoys
// in the same folder.
void write_copilot_cli(const fs::path& home, const Clock& c, GeminiQwenCopilotFixtures& f) {
    const std::string session = "0c3e8f5a-1111-4222-8333-944455556666";
    const fs::path folder = home / ".copilot/session-state" / session;
    const fs::path log = folder / "events.jsonl";
    // The start event names two directories; the one inside "context" is expected, not
    // "/elsewhere". The shutdown repeats token totals that the usage records already cover, so
    // counting it too would double them.
    write_file(log, "{\"type\":\"session.start\",\"id\":\"e1\",\"timestamp\":" + q(c.at(20)) +
                        ",\"data\":{\"sessionId\":\"" + session +
                        "\",\"context\":{\"cwd\":\"/home/dev/cli-proj\",\"gitRoot\":\"/home/dev/cli-proj\"},"
                        "\"cwd\":\"/elsewhere\"}}\n"
                        "{\"type\":\"user.message\",\"id\":\"e2\",\"timestamp\":" +
                        q(c.at(21)) +
                        ",\"data\":{\"content\":\"hi\"}}\n"
                        "{\"type\":\"session.usage_record\",\"id\":\"e3\",\"timestamp\":" +
                        q(c.at(22)) +
                        ",\"data\":{\"usage\":{\"model\":\"gpt-5\",\"inputTokens\":1000,\"outputTokens\":40,"
                        "\"cacheReadTokens\":600,\"cacheWriteTokens\":500,\"reasoningTokens\":12,"
                        "\"accounting\":{\"sourceSessionId\":\"src-1\",\"sequence\":1}}}}\n"
                        "{\"type\":\"session.usage_record\",\"id\":\"e4\",\"timestamp\":" +
                        q(c.at(23)) +
                        ",\"data\":{\"usage\":{\"model\":\"claude-sonnet-4.5\",\"inputTokens\":50,\"outputTokens\":10,"
                        "\"accounting\":{\"sourceSessionId\":\"src-1\",\"sequence\":0}}}}\n"
                        "{\"type\":\"session.usage_record\",\"timestamp\":" +
                        q(c.at(24)) +
                        ",\"data\":{\"usage\":{\"model\":\"gpt-5\",\"inputTokens\":7,\"outputTokens\":-3,"
                        "\"reasoningTokens\":2.5}}}\n"
                        "{\"type\":\"session.usage_record\",\"id\":\"e0\",\"timestamp\":" +
                        q(kAncient) +
                        ",\"data\":{\"usage\":{\"model\":\"gpt-5\",\"inputTokens\":9,\"outputTokens\":9}}}\n"
                        // A log with usage records takes its usage from them alone.
                        "{\"type\":\"session.shutdown\",\"id\":\"e5\",\"timestamp\":" +
                        q(c.at(24)) +
                        ",\"data\":{\"shutdownType\":\"routine\",\"modelMetrics\":{\"gpt-5\":{\"requests\":"
                        "{\"count\":2,\"cost\":2},\"usage\":{\"inputTokens\":1007,\"outputTokens\":40,"
                        "\"cacheReadTokens\":600,\"cacheWriteTokens\":500,\"reasoningTokens\":12}}}}}\n");
    f.files.push_back({"copilot", log, true});
    // The key joins the accounting source and its sequence. Cache reads and writes are part of the
    // input, and 1000 - 600 - 500 is below zero, so fresh input is 0. Reasoning 12 is not added to
    // output, unlike for the other two tools.
    f.records.push_back({"copilot", "src-1:1", session, c.at(22), "gpt-5", 0, 40, 600, 500, 12});
    // A sequence of 0 does not serve as a key, so the session and the event id are used instead.
    f.records.push_back({"copilot", session + ":e4", session, c.at(23), "claude-sonnet-4.5", 50, 10, 0, 0, 0});
    // With neither accounting nor event id, the time completes the key. The negative output and
    // the fractional reasoning count both become 0.
    f.records.push_back({"copilot", session + ":" + c.at(24), session, c.at(24), "gpt-5", 7, 0, 0, 0, 0});
    f.sessions.push_back({"copilot", session, c.at(20), c.at(24), "/home/dev/cli-proj", {}, {}, "cli", false});

    // "events.json" differs from the real log name by one letter, which checks that the name is
    // matched in full.
    for (const fs::path& p : {folder / "plan.md", folder / "events.json"}) {
        write_file(p, "{\"type\":\"session.start\",\"timestamp\":" + q(c.at(25)) + "}\n");
        f.ignored.push_back(p);
    }
}

// A session of Copilot CLI 1.0: no usage records, a shutdown with the
// metrics of the run, a resume, and a second shutdown whose figures include
// the first's.
void write_copilot_resumed(const fs::path& home, const Clock& c, GeminiQwenCopilotFixtures& f) {
    // Serves as both folder name and session id inside the log, and as the first part of each
    // record key.
    const std::string session = "b7e2c9d4-5a31-4f0e-9c6d-2e8f1a7b3c55";
    const fs::path log = home / ".copilot/session-state" / session / "events.jsonl";
    // Builds one log line with its newline. The data goes in as it is, so it must already be a
    // complete JSON value.
    const auto event = [&](std::string_view type, std::string_view id, int64_t minute, const std::string& data) {
        return "{\"type\":" + q(type) + ",\"data\":" + data + ",\"id\":" + q(id) + ",\"timestamp\":" + q(c.at(minute)) +
               ",\"parentId\":null}\n";
    };
    // Returns a single "model":{...} member without outer braces, so that several can be joined
    // with commas inside one shutdown.
    const auto metrics = [](std::string_view model, int64_t requests, int64_t input, int64_t output, int64_t cache_read,
                            int64_t cache_write, int64_t reasoning) {
        return q(model) + ":{\"requests\":{\"count\":" + std::to_string(requests) +
               ",\"cost\":1},\"usage\":{\"inputTokens\":" + std::to_string(input) +
               ",\"outputTokens\":" + std::to_string(output) + ",\"cacheReadTokens\":" + std::to_string(cache_read) +
               ",\"cacheWriteTokens\":" + std::to_string(cache_write) +
               ",\"reasoningTokens\":" + std::to_string(reasoning) + "}}";
    };
    // Takes one or more members made by metrics and puts the braces around them.
    const auto shutdown = [](const std::string& models) {
        return "{\"shutdownType\":\"routine\",\"totalPremiumRequests\":1,\"totalApiDurationMs\":9000,"
               "\"codeChanges\":{\"linesAdded\":3,\"linesRemoved\":1,\"filesModified\":[]},\"modelMetrics\":{" +
               models + "},\"currentModel\":\"claude-sonnet-4.5\"}";
    };
    // The second shutdown must follow the first and carry totals no smaller, because its records
    // are the increase since the first. The resume between them resets nothing.
    write_file(
        log, event("session.start", "7c1d0e2f-0001-4a3b-9c4d-000000000001", 34,
                   "{\"sessionId\":" + q(session) +
                       ",\"version\":1,\"producer\":\"copilot-agent\",\"copilotVersion\":\"1.0.36\","
                       "\"context\":{\"cwd\":\"/home/dev/shop\",\"gitRoot\":\"/home/dev/shop\",\"branch\":\"main\"}}") +
                 event("user.message", "7c1d0e2f-0002-4a3b-9c4d-000000000002", 34,
                       "{\"content\":\"add a test\",\"attachments\":[],\"interactionId\":\"i-1\"}") +
                 event("assistant.message", "7c1d0e2f-0003-4a3b-9c4d-000000000003", 35,
                       "{\"messageId\":\"m-1\",\"content\":\"Added.\",\"toolRequests\":[],\"interactionId\":\"i-1\"}") +
                 event("session.shutdown", "7c1d0e2f-0004-4a3b-9c4d-000000000004", 36,
                       shutdown(metrics("claude-sonnet-4.5", 3, 41000, 900, 30000, 2000, 0))) +
                 event("session.resume", "7c1d0e2f-0005-4a3b-9c4d-000000000005", 38,
                       "{\"eventCount\":4,\"context\":{\"cwd\":\"/home/dev/shop\"}}") +
                 event("session.shutdown", "7c1d0e2f-0006-4a3b-9c4d-000000000006", 39,
                       shutdown(metrics("claude-sonnet-4.5", 5, 52000, 1400, 38000, 2500, 0) + "," +
                                metrics("gpt-5-mini", 2, 8000, 300, 5000, 0, 120))));
    f.files.push_back({"copilot", log, true});
    // Nothing precedes the first shutdown, so its figures count in full: input 41000 - 30000 -
    // 2000 = 9000. The model ends the key because one shutdown can yield several records.
    f.records.push_back({"copilot", session + ":7c1d0e2f-0004-4a3b-9c4d-000000000004:claude-sonnet-4.5", session,
                         c.at(36), "claude-sonnet-4.5", 9000, 900, 30000, 2000, 0});
    // Only the growth counts: input 52000 - 41000 = 11000, cache read 8000 and cache write 500,
    // which leaves 11000 - 8000 - 500 = 2500 fresh. Output grows by 1400 - 900 = 500.
    f.records.push_back({"copilot", session + ":7c1d0e2f-0006-4a3b-9c4d-000000000006:claude-sonnet-4.5", session,
                         c.at(39), "claude-sonnet-4.5", 2500, 500, 8000, 500, 0});
    // This model was not in the first shutdown, so its whole usage is new: 8000 - 5000 = 3000
    // fresh input.
    f.records.push_back({"copilot", session + ":7c1d0e2f-0006-4a3b-9c4d-000000000006:gpt-5-mini", session, c.at(39),
                         "gpt-5-mini", 3000, 300, 5000, 0, 120});
    // Branch and tool version stay empty even though the start event carries both a branch and a
    // version.
    f.sessions.push_back({"copilot", session, c.at(34), c.at(39), "/home/dev/shop", {}, {}, "cli", false});
}

// Writes four chats that carry no token counts, so they add files and sessions but no records.
void write_copilot_editor(const fs::path& home, const Clock& c, GeminiQwenCopilotFixtures& f) {
    const fs::path user = home / ".config/Code/User";
    const fs::path storage = user / "workspaceStorage/1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d";
    // The folder is a percent-encoded URI; the sessions below expect it decoded to a plain path
    // with a space. The file counts as ignored because it is not itself a session, though it
    // supplies their directory.
    write_file(storage / "workspace.json", "{\"folder\":\"file:///home/dev/My%20Project\"}");
    f.ignored.push_back(storage / "workspace.json");
    write_file(storage / "state.vscdb", "not a chat");
    f.ignored.push_back(storage / "state.vscdb");
    const std::string folder = "/home/dev/My Project";

    // Snapshot form: the creation date opens the span once a request is recent.
    const fs::path snapshot = storage / "chatSessions/6f1e2d3c-chat-a.json";
    write_file(
        snapshot,
        "{\"version\":3,\"requesterUsername\":\"dev\",\"sessionId\":\"vs-chat-1\",\"creationDate\":" + c.num(25) +
            ",\"lastMessageDate\":" + c.num(27) + ",\"requests\":[{\"requestId\":\"r1\",\"timestamp\":" + c.num(26) +
            ",\"message\":{\"text\":\"hi\"}},{\"requestId\":\"r2\",\"timestamp\":" + c.num(27) + "}]}");
    f.files.push_back({"copilot", snapshot, false});
    f.sessions.push_back({"copilot", "vs-chat-1", c.at(25), c.at(27), folder, {}, {}, "vscode", false});

    // Change-log form: a snapshot, a title change, the request list replaced,
    // and a change deeper inside a request that adds nothing.
    const fs::path changes = storage / "chatSessions/7a8b9c0d-chat-b.jsonl";
    // The last change holds a time at minute 44 inside a response. It is no request time, so it
    // must not extend the session.
    write_file(changes, "{\"kind\":0,\"v\":{\"version\":3,\"sessionId\":\"vs-chat-2\",\"creationDate\":" + c.num(30) +
                            ",\"requests\":[]}}\n"
                            "{\"kind\":1,\"k\":[\"customTitle\"],\"v\":\"Fix the build\"}\n"
                            "{\"kind\":2,\"k\":[\"requests\"],\"v\":[{\"requestId\":\"r1\",\"timestamp\":" +
                            c.num(31) + "},{\"requestId\":\"r2\",\"timestamp\":" + c.num(32) +
                            "}]}\n"
                            "{\"kind\":2,\"k\":[\"requests\",1,\"response\"],\"v\":[{\"timestamp\":" +
                            c.num(44) + "}]}\n");
    // Marked as read whole despite the .jsonl name, since later lines change what earlier ones
    // set.
    f.files.push_back({"copilot", changes, false});
    // The span runs from the creation date to the last request at minute 32, not to the nested
    // time at minute 44.
    f.sessions.push_back({"copilot", "vs-chat-2", c.at(30), c.at(32), folder, {}, {}, "vscode", false});

    // Every request before the look-back window: no session, however recent
    // the creation date.
    const fs::path old = storage / "chatSessions/8c9d0e1f-chat-old.json";
    write_file(old, "{\"sessionId\":\"vs-old\",\"creationDate\":" + c.num(33) +
                        ",\"requests\":[{\"timestamp\":" + std::to_string(kAncientMs) + "}]}");
    // Listed as a session file without a matching session, so the number of files is not the
    // number of sessions.
    f.files.push_back({"copilot", old, false});

    // An empty-window chat: no session id inside, no workspace.
    const fs::path empty = user / "globalStorage/emptyWindowChatSessions/empty-1.json";
    write_file(empty,
               "{\"version\":3,\"creationDate\":" + c.num(40) + ",\"requests\":[{\"timestamp\":" + c.num(41) + "}]}");
    f.files.push_back({"copilot", empty, false});
    // The file stem becomes the id, and the directory stays empty as no workspace.json belongs to
    // this chat.
    f.sessions.push_back({"copilot", "empty-1", c.at(40), c.at(41), {}, {}, {}, "vscode", false});
}

}  // namespace

// The writers use separate paths and minutes, so none overwrites another's files. Their order sets
// the order of the returned lists.
GeminiQwenCopilotFixtures write_gemini_qwen_copilot_fixtures_at(const fs::path& home, int64_t base_ms) {
    const Clock clock(base_ms);
    GeminiQwenCopilotFixtures f;
    write_gemini(home, clock, f);
    write_qwen(home, clock, f);
    write_copilot_cli(home, clock, f);
    write_copilot_resumed(home, clock, f);
    write_copilot_editor(home, clock, f);
    return f;
}

int64_t fixture_base_ms() {
    constexpr int64_t kHour = 60 * kMinute;
    // Integer division cuts the current time to the full hour before two hours come off: at 14:37
    // the base is 12:00. As the minutes used stay below 60, all recent events fall into that one
    // hour.
    return utc::now_ms() / kHour * kHour - 2 * kHour;
}

void write_gemini_qwen_copilot_fixtures(const fs::path& home) {
    // The expectations are dropped here, and a later call of fixture_base_ms gives another base
    // once the hour has turned.
    write_gemini_qwen_copilot_fixtures_at(home, fixture_base_ms());
}

records::Rec as_rec(const FixtureRecord& r) {
    // The hour is the first 13 characters of the time, so "2025-06-01T08:05:00.000Z" gives
    // "2025-06-01T08:00:00Z". The tool is not carried over, so callers must pick the records of
    // one tool themselves.
    return records::Rec{.key = r.key,
                        .session_id = r.session_id,
                        .ts = r.ts,
                        .hour = r.ts.substr(0, 13) + ":00:00Z",
                        .model = r.model,
                        .route = "other",
                        .input = r.input,
                        .output = r.output,
                        .cache_read = r.cache_read,
                        .cw5 = r.cache_write,
                        .reasoning = r.reasoning,
                        .fp = ""};
}

records::SessInfo as_sess_info(const FixtureSession& s) {
    // Neither tool nor session id is part of the result; a test has to pair it with the right
    // session by the fixture's id.
    return records::SessInfo{.started_at = s.started_at,
                             .last_activity_at = s.last_activity_at,
                             .tool_version = s.tool_version,
                             .cwd = s.cwd,
                             .branch = s.branch,
                             .parent_session_id = std::nullopt,
                             .entrypoint = s.entrypoint,
                             .is_subagent = s.is_subagent};
}

}  // namespace ambrel::test
