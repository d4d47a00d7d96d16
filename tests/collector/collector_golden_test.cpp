// A small hand-written Claude Code home whose hourly usage is compared with
// tests/fixtures/claude_golden_usage.tsv (written by hand from the rules).
// AMBREL_REBASELINE=1 rewrites the expected file from the current output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "collector/collector.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/golden.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

void write_home(const fs::path& claude) {
    const fs::path p = claude / "projects" / "-work-project";
    // Session A: a prompt, one response written as two streamed blocks, a
    // response with the one-hour cache split, one without requestId on a
    // Bedrock model without a service tier, and a pull-request link.
    test::write_file(
        p / "A.jsonl",
        test::user_line("2025-06-01T10:00:00Z", "ua", "hi") +
            test::assistant_line("2025-06-01T10:00:05Z", "m1", "r1", 100, 20, 0, 10) +
            test::assistant_line("2025-06-01T10:00:06Z", "m1", "r1", 100, 20, 0, 10) +
            R"({"type":"assistant","timestamp":"2025-06-01T10:20:00Z","uuid":"u2","requestId":"r2","message":{"id":"m2","model":"claude-sonnet-4","usage":{"input_tokens":200,"output_tokens":30,"cache_read_input_tokens":50,"cache_creation_input_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":40},"service_tier":"standard"},"content":[{"type":"text","text":"ok"}]}})"
            "\n"
            R"({"type":"assistant","timestamp":"2025-06-01T11:05:00Z","uuid":"u3","message":{"id":"m3","model":"anthropic.claude-opus-4","usage":{"input_tokens":5,"output_tokens":5}}})"
            "\n"
            R"({"type":"pr-link","timestamp":"2025-06-01T11:06:00Z","prUrl":"https://github.com/o/r/pull/5"})"
            "\n");
    // Its sub-agent.
    test::write_file(p / "A" / "subagents" / "agent-1.jsonl",
                     test::assistant_line("2025-06-01T10:30:00Z", "s1", "r9", 7, 3));
    // Session B resumes A: it repeats A's first response (counted in A, which
    // started first), adds its own on Vertex with priority tier, and a
    // synthetic response that is not usage.
    test::write_file(
        p / "B.jsonl",
        test::assistant_line("2025-06-01T10:00:05Z", "m1", "r1", 100, 20, 0, 10) +
            R"({"type":"assistant","timestamp":"2025-06-01T12:00:00Z","uuid":"u4","requestId":"r4","message":{"id":"msg_vrtx_4","model":"claude-sonnet-4","usage":{"input_tokens":1000,"output_tokens":100,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"service_tier":"priority"}}})"
            "\n"
            R"({"type":"assistant","timestamp":"2025-06-01T12:01:00Z","uuid":"u5","requestId":"r5","message":{"id":"m5","model":"<synthetic>","usage":{"input_tokens":9,"output_tokens":9}}})"
            "\n");
}

std::string dump_hourly(sqlite::Db& db) {
    auto st = db.prepare(
        "SELECT session_id, hour, model, tier, route, requests, input, output, cache_read, cw5, cw1h, reasoning "
        "FROM usage_hourly WHERE tool='claude_code' ORDER BY session_id, hour, model");
    EXPECT_TRUE(st.ok());
    std::string out =
        "# session\thour\tmodel\ttier\troute\trequests\tinput\toutput\tcache_read\tcw5\tcw1h\treasoning\n";
    while (st->step().value()) {
        for (int c = 0; c < 12; ++c) {
            out += c < 5 ? std::string(st->text(c)) : std::to_string(st->int64(c));
            out += c == 11 ? "\n" : "\t";
        }
    }
    return out;
}

TEST(Golden, ClaudeHomeHourlyUsage) {
    test::TempDir dir;
    write_home(dir / "home/.claude");
    CollectorOptions o;
    o.data_dir = dir / "data";
    o.homes = ToolHomes{};
    o.homes->claude = {dir / "home/.claude"};
    o.lookback_days = 3650;
    auto c = Collector::open(std::move(o));
    ASSERT_TRUE(c.ok());
    auto r = c->scan();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->files_failed, 0u);

    const fs::path expected_file = test::source_dir() / "tests/fixtures/claude_golden_usage.tsv";
    sqlite::Db db = test::store_reader(dir / "data");
    const std::string actual = dump_hourly(db);
    EXPECT_GOLDEN(actual, expected_file);

    auto q = db.prepare("SELECT SUM(input), SUM(output), SUM(cw5), SUM(cw1h), SUM(requests) FROM usage_q");
    ASSERT_TRUE(q.ok() && q->step().value());
    EXPECT_EQ(q->int64(0), 1312);
    EXPECT_EQ(q->int64(1), 158);
    EXPECT_EQ(q->int64(2), 310);
    EXPECT_EQ(q->int64(3), 40);
    EXPECT_EQ(q->int64(4), 5);
    auto pr = db.prepare("SELECT session_id, number, evidence FROM pr_links");
    ASSERT_TRUE(pr.ok() && pr->step().value());
    EXPECT_EQ(pr->text(0), "A");
    EXPECT_EQ(pr->int64(1), 5);
    EXPECT_EQ(pr->text(2), "strong");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
