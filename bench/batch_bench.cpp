// Time of one usage batch round (next_usage_batch + ack) over a store with
// many pending rows.
//
//   batch_bench [hourly|sessions] [--pending N] [--history H] [--runs R]
//               [--hours forward|reverse] [--exec SQL] [--keep DIR]
//
//   hourly    N pending hourly rows of 200 sessions that were acknowledged
//             before, after H acknowledged hourly rows of older hours
//   sessions  N pending sessions, each with one pending hourly row, after H
//             acknowledged sessions with one acknowledged row each; with
//             --hours reverse (the default) the later a session starts the
//             earlier its row, so every batch walks past the rows of the
//             sessions left for later batches
//
// Each run fills a fresh store, then drains it one round at a time and
// prints the first round's time, the median and the slowest round. The last
// line gives the medians over the runs. --exec runs SQL on the filled store
// before timing (to try other indexes); --keep leaves the store in DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/collector.hpp"

namespace {

using namespace ambrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    bool sessions = false;
    int64_t pending = 20000;
    int64_t history = 0;
    int runs = 5;
    bool reverse = true;
    std::string exec;
    std::string keep;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: batch_bench [hourly|sessions] [--pending N] [--history H] [--runs R] "
                 "[--hours forward|reverse] [--exec SQL] [--keep DIR]\n");
    std::exit(2);
}

std::string hour_text(int64_t hour) {
    // Hours from 2020-01-01T00:00:00Z.
    const int64_t days = hour / 24;
    const int64_t secs = 1577836800 + days * 86400;
    const time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:00:00Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  static_cast<int>(hour % 24));
    return out;
}

void check(const Status& s, const char* what) {
    if (!s.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
        std::exit(1);
    }
}

void fill(sqlite::Db& db, const Options& o) {
    check(db.exec("BEGIN"), "begin");
    auto session = db.prepare(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,entrypoint,version,sent_version) "
        "VALUES('claude_code',?1,?2,?2,'cli',1,?3)");
    auto hourly = db.prepare(
        "INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,funding,requests,input,output,cache_read,cw5,"
        "cw1h,reasoning,version,sent_version) VALUES('claude_code',?1,?2,'claude-sonnet-4','standard','anthropic',"
        "'unknown',3,1000,200,5000,0,0,0,1,?3)");
    check(session.ok() ? Status{} : Status(session.error()), "prepare");
    check(hourly.ok() ? Status{} : Status(hourly.error()), "prepare");
    auto add_session = [&](const std::string& id, int64_t hour, int64_t sent) {
        check(session->bind_all(id, hour_text(hour), sent).run(), "session");
    };
    auto add_row = [&](const std::string& id, int64_t hour, int64_t sent) {
        check(hourly->bind_all(id, hour_text(hour), sent).run(), "hourly");
    };
    if (!o.sessions) {
        constexpr int64_t kSessions = 200;
        for (int64_t s = 0; s < kSessions; ++s) add_session("s" + std::to_string(s), 0, 1);
        for (int64_t i = 0; i < o.history; ++i) add_row("s" + std::to_string(i % kSessions), i / kSessions, 1);
        const int64_t first = o.history / kSessions + 1;
        for (int64_t i = 0; i < o.pending; ++i) add_row("s" + std::to_string(i % kSessions), first + i / kSessions, 0);
    } else {
        for (int64_t i = 0; i < o.history; ++i) {
            add_session("h" + std::to_string(i), i, 1);
            add_row("h" + std::to_string(i), i, 1);
        }
        for (int64_t i = 0; i < o.pending; ++i) {
            const std::string id = "p" + std::to_string(i);
            add_session(id, o.history + i, 0);
            add_row(id, o.history + (o.reverse ? 2 * o.pending - i : o.pending + i), 0);
        }
    }
    check(db.exec("COMMIT"), "commit");
    if (!o.exec.empty()) check(db.exec(o.exec.c_str()), "--exec");
    check(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "hourly") o.sessions = false;
        else if (a == "sessions") o.sessions = true;
        else if (a == "--pending") o.pending = std::atoll(value().c_str());
        else if (a == "--history") o.history = std::atoll(value().c_str());
        else if (a == "--runs") o.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--hours") o.reverse = value() == "reverse";
        else if (a == "--exec") o.exec = value();
        else if (a == "--keep") o.keep = value();
        else usage();
    }
    std::vector<double> firsts, medians, drains;
    for (int run = 0; run < o.runs; ++run) {
        const fs::path dir = o.keep.empty() ? fs::temp_directory_path() / ("batch_bench-" + std::to_string(::getpid()))
                                            : fs::path(o.keep);
        fs::remove_all(dir);
        std::vector<double> rounds;
        size_t rows = 0;
        {
            auto db = store::open(dir);
            if (!db.ok()) {
                std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
                return 1;
            }
            fill(*db, o);
        }
        {
            CollectorOptions co;
            co.data_dir = dir;
            co.homes = ToolHomes{};
            auto opened = Collector::open(co);
            if (!opened.ok()) {
                std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
                return 1;
            }
            Collector c = std::move(opened).value();
            for (;;) {
                const auto start = Clock::now();
                auto batch = c.next_usage_batch(Tool::ClaudeCode);
                if (!batch.ok()) {
                    std::fprintf(stderr, "batch: %s\n", batch.error().message.c_str());
                    return 1;
                }
                if (!batch.value()) break;
                check(c.ack((*batch)->batch_id), "ack");
                rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                rows += (*batch)->sessions.size() + (*batch)->usage_hourly.size();
            }
        }
        if (o.keep.empty()) fs::remove_all(dir);
        double drain = 0;
        for (double r : rounds) drain += r;
        std::printf("run %d: %zu rounds, %zu rows; first %.2f ms, median %.2f ms, slowest %.2f ms, drain %.1f ms\n",
                    run + 1, rounds.size(), rows, rounds.empty() ? 0 : rounds.front(), median(rounds),
                    rounds.empty() ? 0 : *std::max_element(rounds.begin(), rounds.end()), drain);
        firsts.push_back(rounds.empty() ? 0 : rounds.front());
        medians.push_back(median(rounds));
        drains.push_back(drain);
    }
    std::printf(
        "%s, %lld pending, %lld acknowledged: median over %d runs: first round %.2f ms, round %.2f ms, "
        "drain %.1f ms\n",
        o.sessions ? "sessions" : "hourly", static_cast<long long>(o.pending), static_cast<long long>(o.history),
        o.runs, median(firsts), median(medians), median(drains));
    return 0;
}
