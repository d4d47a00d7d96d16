// Time of `session_detail` on large logs: a 30 MB Claude Code log whose 2,000
// turns run to its end (500 exchanges of a prompt, a reply and a tool call
// with a 58 KB result), and two Codex rollouts of about 100 MB compressed:
// one as Codex writes them (reasoning, tool calls and outputs, messages and
// token counts), where the transcript is full after its first few MB, and
// one of 440 exchanges with 100 reasoning items each, read to its end.
//
//   transcript_bench DIR [--runs N]
//
// The store holds the records behind each step (500 Claude Code responses,
// a record per token count of the Codex rollouts) among a million other
// records of 20,000 sessions, and a later session repeats every Claude Code
// record, as a resumed session does.
//
// Writes the logs and a store under DIR on the first run, then calls the
// command N times (default 7) for each session after one warm-up call, and
// prints min, median and max ms (elapsed and CPU), the turns and the
// answer's size; then the time of reading each session's owned records
// alone (store::owned_records on a read-only connection).
//
//   taskset -c 2 build/release/transcript_bench /tmp/transcripts
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/insights/session_commands.hpp"
#include "bench_util.hpp"
#include "collector/store.hpp"
#include "collector/tools/codex.hpp"

namespace {

using namespace ambrel;
namespace fs = std::filesystem;

// The same id goes into the rollout's file name, its sessions row and the keys of its records, so
// a changed id has to reach all three.
constexpr const char* kSparseId = "01990000-0000-7000-8000-00000000000b";
constexpr const char* kCodexId = "01990000-0000-7000-8000-00000000000a";

// Makes the filler text of the logs. Each call draws on the one generator, so the order of calls
// decides the content: another order of writes gives other logs.
class Text {
public:
    // Prose-like words (compressible), with escaped line breaks unless flat.
    std::string words(size_t bytes, bool flat = false) {
        // The list has 16 words to match the modulo below; a longer list would leave its last
        // words unused and a shorter one would be read past its end.
        static const char* list[] = {"the",   "parser", "reads", "each",  "line",   "and",   "keeps", "offset",
                                     "token", "buffer", "cache", "value", "result", "index", "state", "model"};
        std::string out;
        // Stops at the first word that reaches the size, so the result may run over by up to 7
        // bytes: from one byte short, a six-letter word and a two-character break add 8.
        while (out.size() < bytes) {
            out += list[rng_() % 16];
            // The break is a backslash and an n, not a real newline, which would cut the JSON line
            // in two. Flat text goes inside JSON that is itself a JSON string: there the outer
            // decoding would turn the escape into a raw newline, which the inner JSON may not
            // hold.
            out += !flat && rng_() % 9 == 0 ? "\\n" : " ";
        }
        return out;
    }
    // Base64 noise, as encrypted reasoning is (incompressible).
    std::string noise(size_t bytes) {
        // 64 characters, so the modulo below never reaches the terminating zero. Each carries 6
        // random bits in an 8-bit byte, so compression can save about a quarter at best: 3,000
        // characters stay near 2,250 bytes.
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out(bytes, 'A');
        for (char& c : out) c = alphabet[rng_() % 64];
        return out;
    }

private:
    // A fixed seed, so that every fresh directory gets the same text and times can be compared
    // between machines.
    std::mt19937_64 rng_{42};
};

// Writes a zstd stream of what `add` appends, chunk by chunk.
class ZstdWriter {
public:
    explicit ZstdWriter(const fs::path& path) : out_(path, std::ios::binary), ctx_(ZSTD_createCCtx()) {}
    ~ZstdWriter() { ZSTD_freeCCtx(ctx_); }
    // The context is owned through a plain pointer; a copy would free it a second time.
    ZstdWriter(const ZstdWriter&) = delete;
    ZstdWriter& operator=(const ZstdWriter&) = delete;
    // Feeds one piece to the stream and writes out whatever the compressor gives back. In the
    // default mode zstd may keep data inside for later, so the file can lag behind the text added.
    void add(const std::string& text, ZSTD_EndDirective mode = ZSTD_e_continue) {
        ZSTD_inBuffer in{text.data(), text.size(), 0};
        std::string buffer(ZSTD_CStreamOutSize(), '\0');
        for (;;) {
            ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
            const size_t left = ZSTD_compressStream2(ctx_, &out, &in, mode);
            out_.write(buffer.data(), static_cast<std::streamsize>(out.pos));
            // While continuing, it is enough that the input was taken in. At the end the input is
            // empty from the start, so the test has to be zstd's return value, the bytes still to
            // flush: the tail may need more than one buffer.
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
        // Counts the text before compression, which gives the decompressed size printed by
        // prepare.
        raw_ += text.size();
    }
    // Closes the zstd frame. The destructor only frees the context, so this must be called after
    // the last add or the file ends in an incomplete frame.
    void finish() { add("", ZSTD_e_end); }
    uint64_t raw() const { return raw_; }

private:
    std::ofstream out_;
    ZSTD_CCtx* ctx_;
    uint64_t raw_ = 0;
};

// Turns a count of seconds into a time in March 2026, the day wrapping after 28. For example 90061
// gives day 1 + 1, hour 25 % 24 = 1, minute 1 and second 1: 2026-03-02T01:01:01.000Z. The logs
// stay below 30,000 seconds, so they end before the 09:00 last activity stored for their sessions.
std::string ts(int i) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2026-03-%02dT%02d:%02d:%02d.000Z", 1 + i / 86400 % 28, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    return buffer;
}

// Writes four lines per exchange, with exchanges a minute apart. The tool results make up nearly
// all of the size: 500 times 58,000 bytes is 29 MB.
void write_claude(const fs::path& path, Text& text) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 500; ++i) {
        const std::string id = "msg_" + std::to_string(i);
        // Both assistant lines of an exchange carry this usage and the same message id, as parts
        // of one response, and write_records stores one record for the pair with the same numbers:
        // 1200, 300, 40000 and 900.
        const std::string usage =
            R"("usage":{"input_tokens":1200,"output_tokens":300,"cache_read_input_tokens":40000,)"
            R"("cache_creation":{"ephemeral_5m_input_tokens":900,"ephemeral_1h_input_tokens":0}})";
        out << R"({"type":"user","timestamp":")" << ts(i * 60) << R"(","message":{"role":"user","content":")"
            << text.words(300) << "\"}}\n";
        out << R"({"type":"assistant","timestamp":")" << ts(i * 60 + 5) << R"(","message":{"id":")" << id
            << R"(","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":")" << text.words(1000)
            << "\"}]," << usage << "}}\n";
        out << R"({"type":"assistant","timestamp":")" << ts(i * 60 + 6) << R"(","message":{"id":")" << id
            << R"(","model":"claude-sonnet-4-5-20250929","content":[{"type":"tool_use","id":"tu_)" << i
            << R"(","name":"Read","input":{"file_path":"/home/dev/src/file)" << i << ".cpp\"}}]," << usage << "}}\n";
        // The tool_use_id repeats the id of the call written just before, which ties the result to
        // it.
        out << R"({"type":"user","timestamp":")" << ts(i * 60 + 9)
            << R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_)" << i
            << R"(","content":")" << text.words(58'000) << "\"}]}}\n";
    }
}

// About 100 MB compressed. `sparse`: few turns, the whole file is read.
uint64_t write_codex(const fs::path& path, Text& text, bool sparse) {
    ZstdWriter out(path);
    out.add(R"({"timestamp":")" + ts(0) +
            R"(","type":"session_meta","payload":{"id":"x","cwd":"/home/dev"}})"
            "\n");
    out.add(R"({"timestamp":")" + ts(0) +
            R"(","type":"turn_context","payload":{"model":"gpt-5-codex"}})"
            "\n");
    // These counts must equal those in write_records, which adds one record for each token count
    // written here.
    const int exchanges = sparse ? 440 : 24'000;
    for (int i = 0; i < exchanges; ++i) {
        std::string lines = R"({"timestamp":")" + ts(i) +
                            R"(","type":"event_msg","payload":{"type":"user_message","message":")" + text.words(200) +
                            "\"}}\n";
        // In the sparse log the reasoning makes up the size: 440 times 100 items of 3,000
        // characters is 132 MB of noise, which compresses to about 99 MB.
        for (int r = 0, n = sparse ? 100 : 1; r < n; ++r)
            lines += R"({"timestamp":")" + ts(i) +
                     R"(","type":"response_item","payload":{"type":"reasoning","summary":[],"encrypted_content":")" +
                     text.noise(3000) + "\"}}\n";
        lines += R"({"timestamp":")" + ts(i) +
                 R"(","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c)" +
                 std::to_string(i) +
                 R"(","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n token src\"]}"}})"
                 "\n";
        // The output is a JSON object written as a string, hence the escaped quotes and the flat
        // text. The call_id is that of the function call above.
        lines += R"({"timestamp":")" + ts(i) +
                 R"(","type":"response_item","payload":{"type":"function_call_output",)"
                 R"("call_id":"c)" +
                 std::to_string(i) + R"(","output":"{\"output\":\")" + text.words(10'000, true) +
                 R"(\",\"metadata\":{\"exit_code\":0}}"}})"
                 "\n";
        lines += R"({"timestamp":")" + ts(i) + R"(","type":"event_msg","payload":{"type":"agent_message","message":")" +
                 text.words(600) + "\"}}\n";
        // The 9000 input tokens include the 7000 cached ones; the matching record holds them
        // apart, as 2000 and 7000.
        lines += R"({"timestamp":")" + ts(i) +
                 R"(","type":"event_msg","payload":{"type":"token_count","info":)"
                 R"({"last_token_usage":{"input_tokens":9000,"cached_input_tokens":7000,"output_tokens":400,)"
                 R"("reasoning_output_tokens":200}}}})"
                 "\n";
        // Hands over one exchange at a time, so the whole log is never held in memory.
        out.add(lines);
    }
    out.finish();
    return out.raw();
}

// The records behind the steps, and a million records of other sessions.
int write_records(sqlite::Db& db) {
    // Record i belongs to session i / 50, and the tool follows the parity of that number in both
    // inserts: record 75 goes to other-1, a claude_code session. As 1000003 is prime and above the
    // row count, i * 7919 % 1000003 gives distinct keys in scattered order: 127 gives 5710. The
    // BEGIN stays open until the COMMIT at the end, which spares a commit per row.
    const char* filler =
        "BEGIN;"
        "INSERT INTO sessions(tool, session_id, started_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 19999) SELECT CASE WHEN i % 2 THEN 'claude_code' ELSE 'codex' END, 'other-' || i, "
        "'2026-02-01T00:00:00.000Z' FROM n;"
        "INSERT INTO recs(tool, key, session_id, ts, hour, model, tier, route, input, output, cache_read, cw5, cw1h, "
        "reasoning) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) SELECT CASE WHEN "
        "i / 50 % 2 THEN 'claude_code' ELSE 'codex' END, 'msg_' || (i * 7919 % 1000003) || ':req', 'other-' || (i / "
        "50), '2026-02-01T00:00:00.000Z', '2026-02-01T00:00:00Z', 'claude-sonnet-4-5-20250929', 'standard', "
        "'anthropic', 9, 300, 40000, 900, 0, 0 FROM n;"
        "INSERT INTO sessions(tool, session_id, started_at) VALUES ('claude_code', 'resumed', "
        "'2026-03-02T00:00:00.000Z');";
    if (!db.exec(filler).ok()) return 1;
    auto rec = db.prepare(
        "INSERT INTO recs(tool, key, session_id, ts, hour, model, tier, route, input, output, cache_read, cw5, cw1h, "
        "reasoning) VALUES (?1, ?2, ?3, '2026-03-01T00:00:05.000Z', '2026-03-01T00:00:00Z', ?4, 'standard', "
        "'anthropic', ?5, ?6, ?7, ?8, 0, 0)");
    if (!rec.ok()) return 1;
    for (int i = 0; i < 500; ++i) {
        // Built from the message id in the log. The filler keys end in ":req", so msg_7: here
        // cannot clash with one of them.
        const std::string key = "msg_" + std::to_string(i) + ":";
        // Each key is stored under both sessions; resumed starts a day after big, on 2026-03-02.
        for (const char* session : {"big", "resumed"})
            if (!rec->bind_all("claude_code", key, session, "claude-sonnet-4-5-20250929", 1200, 300, 40000, 900)
                     .run()
                     .ok())
                return 1;
    }
    // Numbering starts at 1, so record n stands for the nth token count of the rollout.
    for (const auto& [id, counts] : {std::pair{kCodexId, 24'000}, std::pair{kSparseId, 440}})
        for (int n = 1; n <= counts; ++n)
            if (!rec->bind_all("codex", codex::record_key(id, n), id, "gpt-5-codex", 2000, 400, 7000, 0).run().ok())
                return 1;
    return db.exec("COMMIT").ok() ? 0 : 1;
}

int prepare(const fs::path& dir) {
    // An existing store means that the logs are kept as they are. After a change to the generated
    // data, start with an empty directory, or the old data is measured.
    if (fs::exists(dir / "data" / "collector.sqlite")) return 0;
    Text text;
    const fs::path claude = dir / "claude" / "projects" / "-home-dev-app" / "big.jsonl";
    fs::create_directories(claude.parent_path());
    write_claude(claude, text);
    const fs::path rollouts = dir / "codex" / "sessions";
    fs::create_directories(rollouts);
    const fs::path codex = rollouts / (std::string("rollout-2026-03-01T00-00-00-") + kCodexId + ".jsonl.zst");
    const fs::path sparse = rollouts / (std::string("rollout-2026-03-01T00-00-00-") + kSparseId + ".jsonl.zst");
    // The writer is gone when write_codex returns, so its file is closed and the sizes read below
    // are complete.
    const uint64_t codex_raw = write_codex(codex, text, false);
    const uint64_t sparse_raw = write_codex(sparse, text, true);
    std::printf("claude %.1f MB; codex %.1f MB (%.1f MB decompressed); sparse codex %.1f MB (%.1f MB decompressed)\n",
                fs::file_size(claude) / 1e6, fs::file_size(codex) / 1e6, codex_raw / 1e6, fs::file_size(sparse) / 1e6,
                sparse_raw / 1e6);
    // Opened only after the logs are written, so a run stopped while writing them leaves no store
    // behind and the next one starts over.
    auto db = store::open(dir / "data");
    if (!db.ok()) return 1;
    // The files rows lead from the store to the three logs. For big the usage row sums its
    // responses: 500 times 1200 input is 600000, and 500 times 300 output is 150000.
    const std::string sql =
        "INSERT INTO sessions(tool, session_id, started_at, last_activity_at, cwd) VALUES "
        "('claude_code','big','2026-03-01T00:00:00.000Z','2026-03-01T09:00:00.000Z','/home/dev/app'),"
        "('codex','" +
        std::string(kCodexId) +
        "','2026-03-01T00:00:00.000Z','2026-03-01T09:00:00.000Z','/home/dev'),"
        "('codex','" +
        std::string(kSparseId) +
        "','2026-03-01T00:00:00.000Z','2026-03-01T09:00:00.000Z','/home/dev');"
        "INSERT INTO usage_q(tool, session_id, q, model, requests, input, output) VALUES "
        "('claude_code','big','2026-03-01T00:00:00Z','claude-sonnet-4-5-20250929',500,600000,150000),"
        "('codex','" +
        std::string(kCodexId) +
        "','2026-03-01T00:00:00Z','gpt-5-codex',400,3600000,160000),"
        "('codex','" +
        std::string(kSparseId) +
        "','2026-03-01T00:00:00Z','gpt-5-codex',400,3600000,160000);"
        "INSERT INTO files(path, tool) VALUES ('" +
        claude.string() + "','claude_code'),('" + codex.string() + "','codex'),('" + sparse.string() + "','codex');";
    if (!db->exec(sql.c_str()).ok()) return 1;
    return write_records(*db);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<int> runs_given = bench::runs_option(argc, argv, 7, "transcript_bench DIR [--runs N]");
    if (!runs_given) return 2;
    const int runs = *runs_given;
    const fs::path dir = argv[1];
    if (prepare(dir) != 0) {
        std::fprintf(stderr, "cannot write the logs and the store under %s\n", dir.c_str());
        return 1;
    }
    // The setup keeps a pointer to this object, so it has to outlive all the calls below, which
    // share it.
    insights::Titles titles;
    const insights::TitleSetup setup{{dir / "codex"}, &titles};
    // One session to measure: the label is only printed, while tool and id must match a sessions
    // row written by prepare.
    struct Case {
        const char* label;
        const char* tool;
        const char* id;
    };
    for (const Case& c : {Case{"claude 30 MB", "claude_code", "big"}, Case{"codex 100 MB", "codex", kCodexId},
                          Case{"codex sparse", "codex", kSparseId}}) {
        std::vector<double> ms, cpu;
        std::string answer;
        // Runs 0 to N inclusive, so the default of 7 makes eight calls, of which the first is not
        // counted.
        for (int run = 0; run <= runs; ++run) {
            const double cpu_before = bench::thread_cpu_ms();
            const auto start = bench::Clock::now();
            auto got = insights::session_detail(dir / "data", c.tool, c.id, setup);
            // Read before the result is checked or moved, so that neither adds to the time.
            const double elapsed = bench::ms_since(start);
            if (!got.ok()) {
                std::fprintf(stderr, "%s: %s\n", c.label, got.error().message.c_str());
                return 1;
            }
            if (run == 0) continue;
            ms.push_back(elapsed);
            cpu.push_back(bench::thread_cpu_ms() - cpu_before);
            answer = std::move(got).value();
        }
        size_t turns = 0;
        // Counts turns without parsing the answer. A quote inside a JSON string is escaped, so the
        // same characters in a turn's text read \"kind\": and do not match.
        for (size_t at = answer.find("\"kind\":"); at != std::string::npos; at = answer.find("\"kind\":", at + 1))
            ++turns;
        // This relies on truncated being the last member of the answer; with another member after
        // it, the note would no longer be printed.
        const bool truncated = answer.ends_with("\"truncated\":true}");
        bench::print_times(c.label, ms,
                           ", " + std::to_string(turns) + " turns" + (truncated ? " (truncated)" : "") + ", " +
                               std::to_string(answer.size()) + " bytes");
        bench::print_times("  CPU time", cpu);
    }
    // The owned records alone, on a read-only connection in a read
    // transaction, as the command reads them.
    auto reader = store::open_read_only(dir / "data", std::chrono::milliseconds(5000));
    if (!reader.ok()) return 1;
    for (const Case& c : {Case{"owned records, claude (500, all repeated)", "claude_code", "big"},
                          Case{"owned records, codex (24,000)", "codex", kCodexId},
                          Case{"owned records, codex sparse (440)", "codex", kSparseId}}) {
        std::vector<double> ms;
        size_t owned = 0;
        for (int run = 0; run <= runs; ++run) {
            // A new transaction for each pass, begun before the clock starts, so the time covers
            // the query and not the opening of the snapshot.
            auto snapshot = sqlite::Transaction::begin(*reader);
            if (!snapshot.ok()) return 1;
            const auto start = bench::Clock::now();
            auto got = store::owned_records(*reader, c.tool, c.id);
            const double elapsed = bench::ms_since(start);
            if (!got.ok()) {
                std::fprintf(stderr, "%s: %s\n", c.label, got.error().message.c_str());
                return 1;
            }
            owned = got->size();
            if (run > 0) ms.push_back(elapsed);
        }
        bench::print_times(c.label, ms, ", " + std::to_string(owned) + " owned");
    }
    // The peak is that of the whole process. On a first run it includes writing the logs and the
    // store, so compare figures from runs that found them in place.
    std::printf("peak RSS %.1f MiB\n", bench::peak_rss_kib() / 1024.0);
    return 0;
}
