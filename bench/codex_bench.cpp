// Parse-only throughput of the Codex rollout parser over a home made by
// gen_codex_home.py, and a check of the usage the parser yields against the
// generator's totals (with the store's fork rule applied in memory).
//
//   codex_bench HOME [--totals FILE] [--runs N] [--capture]
//
// Files are loaded (and decompressed) before timing; the timed part is only
// the line split and `codex::parse_line` into fresh sinks. Run it pinned to
// one core (taskset -c 0) for the single-core figure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "collector/tools/codex.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

namespace {

// Times codex::parse_line over rollout files held in memory, then rebuilds usage totals from what
// the parser yielded. walk, read_all and unzstd produce the text, and main cuts each file to
// complete lines before the clock starts. The sinks of the last run then feed the check: records
// are merged per session, the start a fork shares with its parent is left out, and the rest is
// summed per hour and overall. With a totals file the sums are compared, and a difference makes
// the exit code 1.
void walk(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symlinked directory is neither entered nor able to
        // lead the recursion into a loop.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) walk(path, out);
        else if (S_ISREG(st.st_mode) && codex::rollout_kind(path) != FileKind::None) out.push_back(path);
    }
    closedir(d);
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string unzstd(const std::string& in) {
    std::string out;
    ZSTD_DStream* z = ZSTD_createDStream();
    ZSTD_initDStream(z);
    std::vector<char> buf(ZSTD_DStreamOutSize());
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    // The library moves ib.pos forward, while ob starts empty in each round, so ob.pos is the
    // number of bytes just produced. A decoding error ends the loop and keeps the text of the
    // earlier rounds; main then cuts it back to its last complete line.
    while (ib.pos < ib.size) {
        ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(z, &ob, &ib))) break;
        out.append(buf.data(), ob.pos);
    }
    ZSTD_freeDStream(z);
    return out;
}

struct Loaded {
    std::string path;
    std::string bytes;  // complete lines only
};

template <class F>
void each_line(const std::string& bytes, F&& f) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) break;
        size_t n = static_cast<size_t>(nl - p);
        // Drops the carriage return of a CRLF line. The test of n keeps an empty line from reading
        // the byte before it; empty lines are still handed to f.
        if (n && p[n - 1] == '\r') --n;
        f(std::string_view(p, n));
        p = nl + 1;
    }
}

// Usage sums of one hour or of the whole home. The field order matters: main fills the struct by
// position from the totals file, so a reordering here must be repeated there.
struct Counters {
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, reasoning = 0;
    bool operator==(const Counters&) const = default;
};

nlohmann::ordered_json to_json(const Counters& c) {
    return {{"requests", c.requests},
            {"input", c.input},
            {"output", c.output},
            {"cache_read", c.cache_read},
            {"reasoning", c.reasoning}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: codex_bench HOME [--totals FILE] [--runs N] [--capture]\n");
        return 2;
    }
    std::string home = argv[1], totals_path;
    int runs = 5;
    bool capture = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--totals" && i + 1 < argc) totals_path = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--capture") capture = true;
    }
    std::vector<std::string> paths;
    walk(home + "/.codex/sessions", paths);
    walk(home + "/.codex/archived_sessions", paths);
    // readdir gives no fixed order, and the merge below lets later files win, so the order must be
    // settled. Sorted by path, archived_sessions comes before sessions, and a record found in both
    // is taken from sessions.
    std::sort(paths.begin(), paths.end());

    std::vector<Loaded> files;
    size_t total_bytes = 0;
    for (const auto& p : paths) {
        std::string bytes = read_all(p);
        if (codex::rollout_kind(p) == FileKind::ZstdLines) bytes = unzstd(bytes);
        const size_t last = bytes.rfind('\n');
        // Keeps the text up to and including the last newline: "a\nbc" becomes "a\n", and text
        // without a newline becomes empty. The MiB figure therefore counts decompressed, complete
        // lines.
        bytes.resize(last == std::string::npos ? 0 : last + 1);
        total_bytes += bytes.size();
        files.push_back({p, std::move(bytes)});
    }

    std::vector<double> seconds;
    std::vector<records::Sink> sinks;
    size_t lines = 0;
    for (int r = 0; r < runs; ++r) {
        // Freeing the previous run's sinks and reserving room happen before the clock starts.
        // Since every run starts over, the sinks left after the loop belong to the last run and
        // the check counts each file once.
        sinks.clear();
        sinks.reserve(files.size());
        lines = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& f : files) {
            sinks.push_back(records::Sink::make("0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00.000Z", capture));
            codex::State state = codex::State::from_json("");
            each_line(f.bytes, [&](std::string_view line) {
                codex::parse_line(line, state, sinks.back());
                ++lines;
            });
            (void)state.to_json();
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("%zu files, %zu lines, %.1f MiB; parse median %.3f s (min %.3f, max %.3f) = %.0f MiB/s\n", files.size(),
                lines, total_bytes / 1048576.0, median, seconds.front(), seconds.back(),
                total_bytes / 1048576.0 / median);

    // The store's view: records by (session, key), the last file read wins
    // after a reset; forks skip the records their parent has in order.
    std::map<std::string, std::map<std::string, records::Rec>> recs;
    std::map<std::string, std::string> parent;
    for (auto& sink : sinks) {
        // Resets come before this sink's own records, so a file that resets a session drops what
        // earlier files gave for it and keeps what it brings itself.
        for (const auto& s : sink.reset) recs[s].clear();
        for (auto& r : sink.recs) recs[r.session_id][r.key] = r;
        for (const auto& [id, info] : sink.sessions)
            if (info.parent_session_id) parent[id] = *info.parent_session_id;
    }
    // The inner map is ordered by key, so the records are sorted by ordinal here to compare two
    // sessions in sequence. The pointers lead into recs, which must not change while a list is in
    // use. An unknown session gives an empty list.
    auto prefix_list = [&](const std::string& id) {
        std::vector<const records::Rec*> v;
        if (auto it = recs.find(id); it != recs.end())
            for (const auto& [k, r] : it->second) v.push_back(&r);
        std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->ordinal < b->ordinal; });
        return v;
    };
    std::map<std::string, int64_t> skip;
    for (const auto& [child, par] : parent) {
        const auto a = prefix_list(child), b = prefix_list(par);
        // Counts how many leading records have equal fingerprints. If the child has A B C and the
        // parent A B D, n is 2 and the ordinal of the child's B becomes the limit. The parent's
        // list is taken whole, including what it shares with its own parent, so chains of forks
        // match too.
        size_t n = 0;
        while (n < std::min(a.size(), b.size()) && a[n]->fp == b[n]->fp) ++n;
        skip[child] = n ? a[n - 1]->ordinal : 0;
    }
    std::map<std::string, Counters> hourly;
    Counters grand;
    for (const auto& [id, by_key] : recs)
        for (const auto& [k, r] : by_key) {
            // The limit itself is left out as well, being the last shared record. Sessions without
            // a parent get the default limit of 0.
            if (r.ordinal <= skip[id]) continue;
            for (Counters* c : {&hourly[r.hour], &grand}) {
                c->requests += 1;
                c->input += r.input;
                c->output += r.output;
                c->cache_read += r.cache_read;
                c->reasoning += r.reasoning;
            }
        }
    std::printf("requests %lld input %lld output %lld cache_read %lld reasoning %lld\n", (long long)grand.requests,
                (long long)grand.input, (long long)grand.output, (long long)grand.cache_read,
                (long long)grand.reasoning);
    if (totals_path.empty()) return 0;

    const auto want = nlohmann::json::parse(read_all(totals_path));
    auto counters = [](const nlohmann::json& j) {
        return Counters{j["requests"], j["input"], j["output"], j["cache_read"], j["reasoning"]};
    };
    int bad = 0;
    if (counters(want["totals"]) != grand) {
        std::printf("totals differ: want %s\n", want["totals"].dump().c_str());
        ++bad;
    }
    // The union of both sides, so that an hour known to only one of them is compared with zeros
    // instead of being passed over.
    std::set<std::string> hours;
    for (const auto& [h, _] : want["usage_hourly"].items()) hours.insert(h);
    for (const auto& [h, _] : hourly) hours.insert(h);
    for (const auto& h : hours) {
        const Counters got = hourly.count(h) ? hourly[h] : Counters{};
        const Counters exp = want["usage_hourly"].contains(h) ? counters(want["usage_hourly"][h]) : Counters{};
        if (got != exp) {
            // The count goes on after the printing stops. A difference in the totals has already
            // taken one place, so at most ten differences are printed in all.
            if (bad++ < 10)
                std::printf("hour %s differs: got %s want %s\n", h.c_str(), to_json(got).dump().c_str(),
                            to_json(exp).dump().c_str());
        }
    }
    std::printf(bad ? "MISMATCH\n" : "totals match\n");
    return bad ? 1 : 0;
}
