// Time of `list_sessions` over a store written by gen_stats_store.py, with a
// log file per Claude Code and Codex session so that titles are read.
//
//   sessions_bench logs DATA_DIR LOG_DIR [--log-kb K]
//       writes a log of about K KiB (default 64) for every Claude Code and
//       Codex session of the store under LOG_DIR (a quarter of the Codex
//       logs zstd-compressed) and records them in the store's files table:
//       most Claude Code logs end with an AI title, some carry a custom
//       title, the rest and the Codex logs are titled by their first prompt.
//       A sub-agent's parent is made a session of its own tool (the
//       generator picks it among all tools').
//   sessions_bench list DATA_DIR [--runs N] [--days D] [--now TIME]
//                       [--query Q] [--sort S] [--cold]
//       times the command's first page (limit 50) over the D days (default
//       30) before TIME (default 2026-12-12T00:00:00Z), N runs (default 9)
//       after one warm-up call; --cold gives every run an empty title cache.
//       Prints min, median and max ms (elapsed and CPU), the answer's total,
//       and the bytes the process read per run (read(2) and friends, from
//       /proc/self/io).
//
//   bench/gen_stats_store.py --data-dir D --rows 610000 --now 2026-12-12T00:00:00Z   (20,000 sessions)
//   build/release/sessions_bench logs D /tmp/logs
//   taskset -c 2 build/release/sessions_bench list D --days 365
//   taskset -c 2 build/release/sessions_bench list D --days 365 --query "fix the" --cold
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <zstd.h>

#include "app/insights/session_commands.hpp"
#include "bench_util.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"

namespace {

using namespace ambrel;
namespace fs = std::filesystem;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: sessions_bench logs DATA_DIR LOG_DIR [--log-kb K]\n"
                 "       sessions_bench list DATA_DIR [--runs N] [--days D] [--now TIME] [--query Q] [--sort S] "
                 "[--cold]\n");
    std::exit(2);
}

// Bytes this process has read so far ("rchar" of /proc/self/io).
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Deterministic filler prose.
class Words {
public:
    explicit Words(unsigned seed) : rng_(seed) {}
    std::string text(size_t bytes) {
        static const char* words[] = {"the",    "parser", "reads",  "each",   "line",   "and",   "keeps",
                                      "offset", "token",  "buffer", "cache",  "result", "index", "value",
                                      "state",  "model",  "hour",   "record", "writer", "test"};
        std::string out;
        while (out.size() < bytes) {
            out += words[rng_() % 20];
            out += (rng_() % 12 == 0) ? ". " : " ";
        }
        return out;
    }
    unsigned next(unsigned n) { return static_cast<unsigned>(rng_() % n); }

private:
    std::mt19937 rng_;
};

std::string compressed(const std::string& bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
}

std::string claude_log(Words& words, size_t bytes, const std::string& id) {
    std::string log = R"({"type":"user","sessionId":")" + id + R"(","message":{"role":"user","content":"Fix the )" +
                      words.text(40) +
                      R"("}})"
                      "\n";
    while (log.size() < bytes) {
        log +=
            R"({"type":"assistant","message":{"id":"m","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" +
            words.text(200) +
            R"("}],"usage":{"input_tokens":10,"output_tokens":5}}})"
            "\n";
        log += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" +
               words.text(4000) +
               R"("}]}})"
               "\n";
    }
    const unsigned kind = words.next(10);
    if (kind < 7)
        log += R"({"type":"ai-title","aiTitle":"Refactor the )" + words.text(30) +
               R"("})"
               "\n";
    if (kind == 7)
        log += R"({"type":"custom-title","customTitle":"My )" + words.text(20) +
               R"("})"
               "\n";
    return log;
}

std::string codex_log(Words& words, size_t bytes) {
    std::string log = R"({"type":"session_meta","payload":{"id":"x"}})"
                      "\n"
                      R"({"type":"event_msg","payload":{"type":"user_message","message":"<environment_context>"}})"
                      "\n"
                      R"({"type":"event_msg","payload":{"type":"user_message","message":"Fix the )" +
                      words.text(40) +
                      R"("}})"
                      "\n";
    while (log.size() < bytes)
        log += R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")" +
               words.text(4000) +
               R"("}})"
               "\n";
    return log;
}

int write_logs(const fs::path& data_dir, const fs::path& log_dir, size_t log_kb) {
    auto db = store::open(data_dir);
    if (!db.ok()) {
        std::fprintf(stderr, "%s\n", db.error().message.c_str());
        return 1;
    }
    // The generator picks a sub-agent's parent among the sessions of all
    // tools; a sub-agent's parent is a session of its own tool.
    if (!db->exec("UPDATE sessions SET parent_session_id = (SELECT max(p.session_id) FROM sessions p WHERE "
                  "p.tool = 'claude_code' AND p.session_id < sessions.parent_session_id) WHERE tool = 'claude_code' "
                  "AND parent_session_id NOT IN (SELECT session_id FROM sessions WHERE tool = 'claude_code')")
             .ok())
        return 1;
    auto sessions = db->prepare(
        "SELECT tool, session_id FROM sessions WHERE tool IN "
        "('claude_code','codex') ORDER BY tool, session_id");
    if (!sessions.ok()) return 1;
    struct Log {
        std::string tool, path;
    };
    std::vector<Log> logs;
    Words words(11);
    uint64_t bytes = 0;
    int n = 0;
    std::vector<std::pair<std::string, std::string>> keys;
    while (*sessions->step()) keys.emplace_back(sessions->text(0), sessions->text(1));
    for (const auto& [tool, id] : keys) {
        fs::path path;
        std::string body;
        if (tool == "claude_code") {
            body = claude_log(words, log_kb * 1024, id);
            // Sub-agents too lie directly in a project folder, so that the
            // log's session is the store's id.
            path = log_dir / "projects" / ("-home-dev-p" + std::to_string(n % 40)) / (id + ".jsonl");
        } else {
            body = codex_log(words, log_kb * 1024);
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "00000000-0000-7000-8000-%012d", n);
            path = log_dir / "sessions" / ("rollout-2026-01-01T00-00-00-" + std::string(uuid) + ".jsonl");
            if (n % 4 == 0) {
                body = compressed(body);
                path += ".zst";
            }
            // The store's id for this log is the uuid: rename the session.
            auto rename = db->prepare("UPDATE sessions SET session_id = ?1 WHERE tool = 'codex' AND session_id = ?2");
            auto rename_rows =
                db->prepare("UPDATE usage_q SET session_id = ?1 WHERE tool = 'codex' AND session_id = ?2");
            if (!rename.ok() || !rename_rows.ok()) return 1;
            rename->bind(1, uuid).bind(2, id);
            rename_rows->bind(1, uuid).bind(2, id);
            if (!rename->run().ok() || !rename_rows->run().ok()) return 1;
        }
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << body;
        bytes += body.size();
        logs.push_back({tool, path.string()});
        ++n;
    }
    auto insert = db->prepare("INSERT OR REPLACE INTO files(path, tool) VALUES(?1, ?2)");
    if (!insert.ok()) return 1;
    for (const Log& log : logs)
        if (!insert->bind(1, log.path).bind(2, log.tool).run().ok()) return 1;
    std::printf("%d logs, %.1f MiB under %s\n", n, static_cast<double>(bytes) / 1048576.0, log_dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    const std::string mode = argv[1];
    const fs::path data_dir = argv[2];
    if (mode == "logs") {
        if (argc < 4) usage();
        size_t log_kb = 64;
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--log-kb") == 0 && i + 1 < argc) log_kb = std::strtoul(argv[++i], nullptr, 10);
            else usage();
        }
        return write_logs(data_dir, argv[3], log_kb);
    }
    if (mode != "list") usage();
    int runs = 9, days = 30;
    std::string now_text = "2026-12-12T00:00:00Z", query, sort = "recent";
    bool cold = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cold") {
            cold = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--days") days = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--now") now_text = argv[++i];
        else if (arg == "--query") query = argv[++i];
        else if (arg == "--sort") sort = argv[++i];
        else usage();
    }
    const auto now = utc::parse_rfc3339(now_text);
    if (!now) usage();
    const int64_t from = *now - int64_t{days} * 86'400'000;
    std::string text = R"({"filter":{"tool":null,"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(*now) +
                       R"(,"project":null},"sort":")" + sort + "\"";
    if (!query.empty()) text += R"(,"query":")" + query + "\"";
    text += "}";
    auto arguments = args::Args::parse("list_sessions", text);
    if (!arguments.ok()) usage();

    insights::TitleSetup setup = insights::detected_titles();
    std::vector<double> ms, cpu;
    uint64_t read_per_run = 0;
    std::string answer;
    for (int run = 0; run <= runs; ++run) {
        insights::Titles fresh;
        if (cold) setup.cache = &fresh;
        const uint64_t before = bytes_read();
        const double cpu_before = bench::thread_cpu_ms();
        const auto start = bench::Clock::now();
        auto got = insights::list_sessions(data_dir, *arguments, setup);
        const double elapsed = bench::ms_since(start);
        const double cpu_used = bench::thread_cpu_ms() - cpu_before;
        if (!got.ok()) {
            std::fprintf(stderr, "%s\n", got.error().message.c_str());
            return 1;
        }
        if (run == 0) continue;  // the warm-up
        ms.push_back(elapsed);
        cpu.push_back(cpu_used);
        read_per_run = bytes_read() - before;
        answer = std::move(got).value();
    }
    const size_t total_at = answer.find("\"total\":");
    bench::print_times("list_sessions", ms,
                       ", total " + answer.substr(total_at + 8, answer.find(',', total_at) - total_at - 8) + ", " +
                           std::to_string(answer.size()) + " bytes");
    bench::print_times("  CPU time", cpu);
    std::printf("read per run: %.1f MiB (%" PRIu64 " bytes)\n", static_cast<double>(read_per_run) / 1048576.0,
                read_per_run);
    std::printf("peak RSS %.1f MiB\n", bench::peak_rss_kib() / 1024.0);
    return 0;
}
