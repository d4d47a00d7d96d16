// The git step over 50 sessions in 10 repositories of 200 commits each: the
// time of a first pass (every session new), the number of git processes it
// and a second pass over the same data start, and, for one session, one
// `git show` per commit against one per group of commits.
//
//   git_bench [runs]      (default 5; prints medians)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collector/git.hpp"
#include "collector/records/records.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"

namespace fs = std::filesystem;
using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a synthetic set of repositories and a store whose sessions line up with their commits,
// then measures git::git_pass on it. make_repo and fill_sessions must agree on the directory
// names, commit times and assistant lines, which is why they share these constants and ai_text.
// forget returns the store to its unprocessed state before each measurement that needs a fresh
// start. The timed passes use the real git, and the process counts come from separate passes
// through a wrapper script. Everything lives in one temporary directory, removed after the results
// are printed.
constexpr int kRepos = 10;
constexpr int kCommits = 200;
constexpr int kSessionsPerRepo = 5;
constexpr int64_t kStartMs = 1709251200000;  // 2024-03-01T00:00:00Z
constexpr int64_t kStepMs = 60000;           // one commit a minute

// Makes one shell word. A quote inside closes the word, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The text of one assistant line, without its newline. The repositories contain it and the hashes
// are made from it, so all callers must pass the same numbers; otherwise the hashes no longer
// belong to committed lines.
std::string ai_text(int repo, int commit, int line) {
    return "ai line " + std::to_string(repo) + "/" + std::to_string(commit) + "/" + std::to_string(line);
}

// One repository made by fast-import: each commit appends 20 lines (5 of them
// an assistant's) to one of ten files.
void make_repo(const fs::path& dir, int repo) {
    sh("git init -q -b main " + quote(dir.string()));
    // The same address stands as author in the import stream and is passed to git::commits in
    // main, so the three must change together.
    sh("git -C " + quote(dir.string()) + " config user.email bob@example.com");
    sh("git -C " + quote(dir.string()) + " remote add origin git@example.com:team/repo" + std::to_string(repo) +
       ".git");
    // Holds the whole text of each file, because the stream gives full contents for a change and
    // not a patch. Each file is touched by 20 commits and ends with 400 lines.
    std::vector<std::string> files(10);
    std::ostringstream stream;
    for (int i = 0; i < kCommits; ++i) {
        std::string& content = files[static_cast<size_t>(i % 10)];
        for (int l = 0; l < 20; ++l)
            content +=
                (l % 4 == 0 ? ai_text(repo, i, l) : "human line " + std::to_string(i) + "/" + std::to_string(l)) + "\n";
        const int64_t seconds = (kStartMs + i * kStepMs) / 1000;
        const std::string message = "change " + std::to_string(i) + "\n";
        // Marks start at 1, so commit 5 has mark :6 and names :5 as its parent. The length after
        // "data" must be the exact byte count of what follows.
        stream << "commit refs/heads/main\nmark :" << i + 1 << "\n"
               << "author Bob <bob@example.com> " << seconds << " +0000\n"
               << "committer Bob <bob@example.com> " << seconds << " +0000\n"
               << "data " << message.size() << "\n"
               << message;
        // The first commit has no parent. The format wants this line after the message and before
        // the file changes.
        if (i > 0) stream << "from :" << i << "\n";
        stream << "M 644 inline f" << i % 10 << ".txt\ndata " << content.size() << "\n" << content << "\n";
    }
    const fs::path input = dir / ".." / ("import" + std::to_string(repo));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell reads it.
    std::ofstream(input) << stream.str();
    // fast-import writes objects and the branch but leaves the working tree alone; the reset fills
    // it in.
    sh("git -C " + quote(dir.string()) + " fast-import --quiet < " + quote(input.string()) + " && git -C " +
       quote(dir.string()) + " reset -q --hard main");
}

std::string at(int64_t ms) { return *utc::format_ms(ms); }

void fill_sessions(sqlite::Db& db, const fs::path& root) {
    auto session = db.prepare(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,branch,is_subagent) "
        "VALUES('claude_code',?1,?2,?3,?4,NULL,0)");
    auto line = db.prepare("INSERT OR IGNORE INTO ai_lines VALUES('claude_code',?1,?2)");
    const int span = kCommits / kSessionsPerRepo;
    for (int r = 0; r < kRepos; ++r) {
        for (int s = 0; s < kSessionsPerRepo; ++s) {
            const std::string id = "r" + std::to_string(r) + "s" + std::to_string(s);
            // Each session covers 40 commits, from 30 s before its first to 30 s after its last.
            // Session 0 ends 2370 s after the start, just where session 1 begins, and the commits
            // at 2340 s and 2400 s fall clearly on one side.
            const int first = s * span, last = first + span - 1;
            session->bind_all(id, at(kStartMs + first * kStepMs - 30000), at(kStartMs + last * kStepMs + 30000),
                              (root / ("repo" + std::to_string(r))).string());
            if (!session->run().ok()) std::exit(1);
            for (int c = first; c <= last; ++c) {
                for (int l = 0; l < 20; l += 4) {
                    line->bind_all(id, *records::line_hash(ai_text(r, c, l)));
                    if (!line->run().ok()) std::exit(1);
                }
            }
        }
    }
}

// Clears the results of earlier passes but keeps the sessions and their ai_lines, so that a pass
// can do its full work again on the same input.
void forget(sqlite::Db& db) {
    if (!db.exec("UPDATE sessions SET git_checked=NULL, remote=NULL, name=NULL, git_branch=NULL, version=1; "
                 "DELETE FROM commits; DELETE FROM accounts;")
             .ok())
        std::exit(1);
}

// Needs at least one value, which main ensures by doing at least one run. An even count gives the
// upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU time (user and system) of this process, or of its reaped children.
double cpu_ms(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file that does not exist counts as 0 lines, which fits a pass that never started the wrapper.
size_t lines_of(const fs::path& p) {
    std::ifstream in(p);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/git-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    const auto git = git::find_git();
    if (!git) {
        std::fprintf(stderr, "no git\n");
        return 1;
    }
    for (int r = 0; r < kRepos; ++r) make_repo(root / ("repo" + std::to_string(r)), r);
    const fs::path counting = root / "bin" / "git";
    fs::create_directories(counting.parent_path());
    // The script adds one line per start to a file, not to its output, and then becomes the real
    // git through exec, so the caller gets git's own output and exit code. "$@" keeps arguments
    // with spaces whole.
    std::ofstream(counting) << "#!/bin/sh\necho x >> " << quote((root / "bin" / "count").string()) << "\nexec "
                            << quote(git->string()) << " \"$@\"\n";
    fs::permissions(counting, fs::perms::owner_all);

    auto opened = store::open(root / "data");
    if (!opened.ok()) return 1;
    sqlite::Db db = std::move(opened).value();
    fill_sessions(db, root);
    const std::vector<fs::path> places = git::protected_places("/nonexistent-home", homes::process_env);
    // A function and not a fixed time, so that each pass gets a full hour from its own start and
    // the deadline does not shape the timing.
    const auto far = [] { return Clock::now() + std::chrono::hours(1); };

    std::vector<double> first, second, own_cpu, child_cpu;
    for (int i = 0; i < runs; ++i) {
        forget(db);
        // Both readings are running totals of the process, so they are taken before the first pass
        // and subtracted after it. The second pass is not part of the CPU figures.
        const double own = cpu_ms(RUSAGE_SELF), children = cpu_ms(RUSAGE_CHILDREN);
        auto start = Clock::now();
        auto r = git::git_pass(db, *git, far(), places);
        first.push_back(ms_since(start));
        own_cpu.push_back(cpu_ms(RUSAGE_SELF) - own);
        child_cpu.push_back(cpu_ms(RUSAGE_CHILDREN) - children);
        // A false value means that work was left over, and the time of a partial pass would be no
        // measure of a first pass.
        if (!r.ok() || !r.value()) return 1;
        start = Clock::now();
        r = git::git_pass(db, *git, far(), places);
        second.push_back(ms_since(start));
    }

    // How many git processes each pass starts, through a counting wrapper.
    forget(db);
    fs::remove(root / "bin" / "count");
    if (!git::git_pass(db, counting, far(), places).ok()) return 1;
    const size_t first_processes = lines_of(root / "bin" / "count");
    if (!git::git_pass(db, counting, far(), places).ok()) return 1;
    // The file keeps growing over both passes, so the first count is subtracted: 120 lines after
    // the first and 125 after the second would mean 5 processes.
    const size_t second_processes = lines_of(root / "bin" / "count") - first_processes;

    // Within the scan's 2-second deadline: how many passes a fresh start needs.
    forget(db);
    int passes = 0;
    // The pass that finishes is counted too, since the increment runs before the condition is
    // tested again. The limit of 100 ends the loop if the work never completes.
    for (bool done = false; !done && passes < 100; ++passes) {
        auto r = git::git_pass(db, *git, Clock::now() + std::chrono::seconds(2), places);
        if (!r.ok()) return 1;
        done = r.value();
    }

    // Reads what the deadline passes above left in the store, though it is printed beside the
    // first pass. With each commit stored once and its five lines counted, it reads 2000 commits,
    // 10000 AI lines.
    const auto commits_stored = [&] {
        auto st = db.prepare("SELECT count(*), sum(ai_additions) FROM commits");
        (void)st->step();
        return std::to_string(st->int64(0)) + " commits, " + std::to_string(st->int64(1)) + " AI lines";
    }();

    // One session's commits: a process per commit against grouped processes.
    const fs::path repo0 = root / "repo0";
    // The window opens a minute before commit 0 and closes on the time of commit 60, so it is
    // wider than the 40 commits of one stored session.
    const auto commits =
        git::commits(*git, repo0, "bob@example.com", at(kStartMs - 60000), at(kStartMs + 60 * kStepMs));
    std::vector<std::string> shas;
    for (const auto& c : commits) shas.push_back(c.sha);
    git::Hashes hashes;
    // Covers all 200 commits of repository 0, 1000 hashes, and not just the commits in the window.
    // Both ways of counting get the same set.
    for (int c = 0; c < kCommits; ++c)
        for (int l = 0; l < 20; l += 4) hashes.insert(*records::line_hash(ai_text(0, c, l)));
    std::vector<double> single, grouped;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        for (const auto& sha : shas) (void)git::ai_additions(*git, repo0, sha, hashes);
        single.push_back(ms_since(start));
        start = Clock::now();
        (void)git::ai_additions_many(*git, repo0, shas, hashes);
        grouped.push_back(ms_since(start));
    }

    std::printf("git step, %d sessions in %d repositories of %d commits (median of %d):\n", kRepos * kSessionsPerRepo,
                kRepos, kCommits, runs);
    std::printf("  first pass:  %8.1f ms, %zu git processes (%s)\n", median(first), first_processes,
                commits_stored.c_str());
    std::printf("               CPU: %.1f ms in this process, %.1f ms in git\n", median(own_cpu), median(child_cpu));
    std::printf("  second pass: %8.3f ms, %zu git processes\n", median(second), second_processes);
    std::printf("  passes needed with the 2 s deadline from a fresh start: %d\n", passes);
    std::printf("  AI lines of %zu commits: one show per commit %.1f ms, grouped %.1f ms\n", shas.size(),
                median(single), median(grouped));
    // The store is still open here; on Unix its files can be unlinked all the same.
    fs::remove_all(root);
    return 0;
}
