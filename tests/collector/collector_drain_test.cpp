// The collector from a scanned home to the last acknowledged batch: every
// uploadable row leaves exactly once and the sums that leave are the sums the
// logs hold; the status, the watch roots and the reset around that; Codex forks
// and compressed rollouts as the scan reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "collector/collector.hpp"
#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/collector_checks.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::status_of;
using test::store_reader;
using test::TempDir;

// The generators' logs end before this; the look-back reaches well past it.
constexpr const char* kNow = "2025-06-01T00:00:00Z";
constexpr uint32_t kLookback = 3650;

// ---------------------------------------------------------------------------
// Store helpers

int64_t scalar(sqlite::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    // A statement that cannot be prepared gives -1, which no COUNT returns, so the caller's own
    // comparison fails as well and the test still runs on.
    if (!st.ok()) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && row.value()) << sql;
    return st->int64(0);
}

// Every row of a query, columns joined by "|", NULL written as "~".
std::vector<std::string> rows(sqlite::Db& db, const std::string& sql) {
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return out;
    const int columns = sqlite3_column_count(st->handle());
    for (;;) {
        auto row = st->step();
        EXPECT_TRUE(row.ok()) << sql;
        // Ends on the last row and on a failed step alike. A failed step has already been recorded
        // by the check above, and the rows read so far are still returned.
        if (!row.ok() || !row.value()) break;
        std::string line;
        for (int i = 0; i < columns; ++i) {
            if (i) line += '|';
            line += st->is_null(i) ? std::string("~") : std::string(st->text(i));
        }
        out.push_back(std::move(line));
    }
    return out;
}

// A multiset drops the order the store returns rows in but keeps duplicates, so a row present
// twice still differs from a row present once.
std::multiset<std::string> row_set(sqlite::Db& db, const std::string& sql) {
    auto r = rows(db, sql);
    return {r.begin(), r.end()};
}

// Does not stop the test when a pass fails: the failure is recorded and the caller gets an empty
// report to go on with.
ScanReport scan_ok(Collector& c) {
    auto r = c.scan();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : ScanReport{};
}

// One pass may leave work over and says so through `more`, so passes repeat until it is unset. The
// limit of 1000 turns a scan that makes no progress into a failure instead of a hang.
void scan_until_done(Collector& c) {
    for (int pass = 0; pass < 1000; ++pass) {
        auto r = c.scan();
        ASSERT_TRUE(r.ok()) << r.error().message;
        if (!r->more) return;
    }
    FAIL() << "the scan never finished";
}

// Opens a store in `data`, or reopens the one already there; the status test relies on the second.
// Content capture is off unless asked for.
Collector open_collector(const fs::path& data, ToolHomes homes, bool capture = false) {
    CollectorOptions o;
    o.data_dir = data;
    o.homes = std::move(homes);
    o.lookback_days = kLookback;
    o.capture = capture;
    // A store locked on purpose fails the pass at once.
    o.busy_timeout = std::chrono::milliseconds(100);
    auto c = Collector::open(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().message;
    return std::move(c).value();
}

// Moves the capture window back so that every content item of the logs is
// captured.
void capture_everything(const fs::path& data) {
    // Written through a connection of its own. Callers open the collector first, so that the store
    // and its meta table exist, and call this before the first scan, whose capture window depends
    // on the value.
    sqlite::Db db = test::store_writer(data);
    ASSERT_TRUE(store::meta_set(db, "installed_at", "2015-01-01T00:00:00.000Z").ok());
}

// The homes of a fake user home, with an environment that says nothing.
ToolHomes homes_of(const fs::path& home) {
    // The lookup answers nothing for each variable asked, so the tool homes follow from `home`
    // alone and settings on the developer's machine cannot lead the scan to real logs.
    return ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, home);
}

// ---------------------------------------------------------------------------
// What left through the batches

struct Sums {
    // The defaulted comparison covers each field, so one wrong counter is enough to fail an
    // equality check on the totals. Aggregate initialisation elsewhere relies on this order of
    // fields.
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0, reasoning = 0;
    bool operator==(const Sums&) const = default;
    void add(const Sums& o) {
        requests += o.requests, input += o.input, output += o.output, cache_read += o.cache_read;
        cw5 += o.cw5, cw1h += o.cw1h, reasoning += o.reasoning;
    }
};

std::ostream& operator<<(std::ostream& os, const Sums& s) {
    return os << "{requests " << s.requests << ", input " << s.input << ", output " << s.output << ", cache_read "
              << s.cache_read << ", cw5 " << s.cw5 << ", cw1h " << s.cw1h << ", reasoning " << s.reasoning << "}";
}

// The values follow the order in which Sums declares its fields. `at` throws when a key is absent,
// so a totals file with another layout stops the set-up rather than counting as zero.
Sums sums_of(const nlohmann::json& j) {
    return Sums{j.at("requests").get<int64_t>(),   j.at("input").get<int64_t>(), j.at("output").get<int64_t>(),
                j.at("cache_read").get<int64_t>(), j.at("cw5").get<int64_t>(),   j.at("cw1h").get<int64_t>(),
                j.at("reasoning").get<int64_t>()};
}

// Builds the same "|" form that rows() gives, so keys from batches and from the store compare as
// plain strings. An empty part in the middle keeps its place: "codex", "" and "x" give "codex||x".
// The first part must not be empty, because the separator is added only once there is some text.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '|';
        out += p;
    }
    return out;
}
// The same mark that rows() writes for NULL, so an absent account field matches its stored
// counterpart.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "~"; }

// The rows of every batch, keyed as the store's rows are keyed (texts cut as
// the batches cut them), and the usage sums per tool.
struct Sent {
    // Multisets, so that a row sent in two batches stays visible as a duplicate instead of merging
    // into one entry.
    std::multiset<std::string> sessions, usage, commits, pr_links, accounts, content;
    std::map<std::string, Sums> sums;
    size_t usage_batches = 0, content_batches = 0;
};

// The same keys read from the store.
struct Stored {
    std::multiset<std::string> sessions, usage, commits, pr_links, accounts, content;
};

// The column order of each query must match the order of the parts that the drain functions pass
// to join(). Take this snapshot before draining content, because acknowledged content rows are
// deleted from the store.
Stored stored_keys(sqlite::Db& db) {
    Stored s;
    s.sessions = row_set(db, "SELECT tool, substr(session_id,1,200) FROM sessions");
    s.usage = row_set(db,
                      "SELECT tool, substr(session_id,1,200), hour, substr(model,1,100), tier, route FROM "
                      "usage_hourly");
    s.commits = row_set(db, "SELECT tool, substr(repo_remote,1,500), sha FROM commits");
    s.pr_links = row_set(db, "SELECT tool, substr(session_id,1,200), url FROM pr_links");
    s.accounts = row_set(db,
                         "SELECT tool, acct_tool, substr(email,1,200), substr(account_id,1,200), "
                         "substr(org_id,1,200), substr(plan,1,200) FROM accounts");
    s.content = row_set(db, "SELECT tool, item_id FROM content");
    return s;
}

// Makes and acknowledges usage batches of every tool until none is left.
// Checks on the way that the rows of a session never leave before it.
void drain_usage(Collector& c, Sent& sent) {
    // Grows over the batches of the whole drain, so a row may follow its session in a later batch.
    // Only a row that arrives ahead of its session fails.
    std::set<std::string> sessions_out;
    for (Tool tool : Tool::all()) {
        const std::string key(tool.key());
        for (int guard = 0;; ++guard) {
            ASSERT_LT(guard, 500) << "usage batches of " << key << " never end";
            auto made = c.next_usage_batch(tool);
            ASSERT_TRUE(made.ok()) << made.error().message;
            // An empty result means that this tool has nothing left to send, and the loop goes on
            // with the next tool.
            if (!made.value()) break;
            const UsageBatch& b = **made;
            ++sent.usage_batches;
            EXPECT_EQ(b.tool, key);
            // Sessions are noted before the other rows of the batch are checked, so a session
            // travelling in the same batch as its rows counts as having gone first.
            for (const auto& s : b.sessions) {
                sent.sessions.insert(join({key, s.session_id}));
                sessions_out.insert(join({key, s.session_id}));
            }
            auto session_went = [&](const std::string& sid) { return sessions_out.count(join({key, sid})) > 0; };
            for (const auto& u : b.usage_hourly) {
                sent.usage.insert(join({key, u.session_id, u.hour, u.model, u.tier, u.route}));
                EXPECT_TRUE(session_went(u.session_id)) << "hourly row before its session " << u.session_id;
                // Adds up what really left, per tool, to be held against totals that were worked
                // out from the logs without the collector.
                sent.sums[key].add(Sums{u.requests, u.input, u.output, u.cache_read, u.cw5, u.cw1h, u.reasoning});
            }
            for (const auto& m : b.commits) {
                sent.commits.insert(join({key, m.repo_remote, m.sha}));
                EXPECT_TRUE(session_went(m.session_id)) << "commit before its session " << m.session_id;
            }
            for (const auto& p : b.pr_links) {
                sent.pr_links.insert(join({key, p.session_id, p.url}));
                EXPECT_TRUE(session_went(p.session_id)) << "link before its session " << p.session_id;
            }
            for (const auto& a : b.tool_accounts)
                sent.accounts.insert(
                    join({key, a.acct_tool, opt(a.email), opt(a.account_id), opt(a.org_id), opt(a.plan)}));
            // Each batch is acknowledged before the next is requested; this is what moves the
            // queue on. The id comes from the batch itself, so `made` must still be alive here.
            ASSERT_TRUE(c.ack(b.batch_id).ok());
        }
    }
}

// The content counterpart of drain_usage, without the order check: items are matched only by tool
// and item id. With capture off the first request for each tool gives nothing and the function
// leaves `sent` unchanged.
void drain_content(Collector& c, Sent& sent) {
    for (Tool tool : Tool::all()) {
        for (int guard = 0;; ++guard) {
            ASSERT_LT(guard, 500) << "content batches never end";
            auto made = c.next_content_batch(tool);
            ASSERT_TRUE(made.ok()) << made.error().message;
            if (!made.value()) break;
            ++sent.content_batches;
            for (const auto& item : (*made)->items) sent.content.insert(join({tool.key(), item.item_id}));
            ASSERT_TRUE(c.ack((*made)->batch_id).ok());
        }
    }
}

// No key twice, and exactly the keys the store holds.
void expect_once(const std::multiset<std::string>& sent, const std::multiset<std::string>& stored, const char* what) {
    // Both checks are needed. Comparing the multisets finds lost, extra and doubled rows, but it
    // would pass if the store's own keys held the same duplicate; comparing the distinct count
    // with the total catches that case.
    const std::set<std::string> distinct(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), sent.size()) << what << ": a row left twice";
    EXPECT_EQ(sent, stored) << what;
}

// ---------------------------------------------------------------------------
// The generated home, made once for the suite

std::string claude_in(const std::string& line, const fs::path& cwd) {
    // Swaps only the first match of the fixed working directory and returns a line without it
    // unchanged. The path goes in without JSON escaping, so it must not contain quotes or
    // backslashes.
    std::string out = line;
    const std::string from = "\"cwd\":\"/work/project\"";
    const size_t at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), "\"cwd\":\"" + cwd.string() + "\"");
    return out;
}

int git(const fs::path& repo, const std::string& args, const std::string& date = "") {
    // Skipping the system configuration and pointing HOME at the temporary directory keeps the
    // machine's own git settings, such as signing or hooks, out of the test commits.
    std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + test::shell_quote(repo.parent_path().string()) + " ";
    // Both dates are set because git stores them separately and would take the current time for
    // the one left out.
    if (!date.empty()) env += "GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date + " ";
    return test::run(env + "git -C " + test::shell_quote(repo.string()) + " " + args + " >/dev/null 2>&1");
}

// Builds one home of logs and shares it among the tests, which only read it. Each test opens its
// own data directory, so the state of one store never reaches another test.
class GeneratedHome : public testing::Test {
protected:
    struct Home {
        // Declared first because the paths below are initialised from it, and members are
        // initialised in the order of declaration.
        TempDir dir;
        fs::path home = dir / "home";
        fs::path repo = dir / "repo";
        Sums claude, codex;  // what the usage rows of each tool must add up to
        size_t claude_sessions = 0, commits = 0;
        // Set only at the very end of the set-up, so each early return leaves it false and SetUp
        // then fails the tests with a clear message.
        bool ok = false;
    };

    // Made once for every suite of this file; removed at exit.
    static void SetUpTestSuite() {
        // Both the plain fixture and the parameterised suite derived from it run this function,
        // and the second call finds the home ready. An attempt that failed is not repeated either,
        // since the pointer is already set.
        if (home_) return;
        home_ = std::make_unique<Home>();
        Home& h = *home_;
        const fs::path bench = test::source_dir() / "bench";
        // The fixed seed and the fixed "now" make the generators write the same logs on each run.
        // A non-zero exit, for instance because python3 is not installed, ends the set-up with
        // `ok` still false.
        for (const char* gen : {"gen_claude_home.py", "gen_codex_home.py"}) {
            const std::string cmd = "python3 " + test::shell_quote((bench / gen).string()) + " --out " +
                                    test::shell_quote(h.home.string()) + " --size-mb 3 --seed 11 --now " + kNow +
                                    " >/dev/null";
            if (test::run(cmd) != 0) return;
        }
        // The generators write their own totals beside the logs. The expected sums therefore do
        // not come from the collector that is being tested.
        const auto claude_totals = nlohmann::json::parse(test::read_file(h.home / "claude_totals.json"));
        const auto codex_totals = nlohmann::json::parse(test::read_file(h.home / "codex_totals.json"));
        h.claude = sums_of(claude_totals.at("totals"));
        h.codex = sums_of(codex_totals.at("totals"));
        h.claude_sessions = claude_totals.at("sessions").get<size_t>();

        // More sessions than one batch takes. They start in order in March,
        // but the later a session starts the earlier its first record: the
        // hourly rows of the sessions left for the second batch come first by
        // hour and must wait for their sessions.
        const fs::path many = h.home / ".claude/projects/-many";
        for (int i = 0; i < 620; ++i) {
            char start[40], first[40], second[40];
            // Session 0 starts on 1 March at 00:00 and session 619 on 26 March at 19:19, so the
            // start times rise with `i`.
            snprintf(start, sizeof start, "2025-03-%02dT%02d:%02d:00Z", 1 + i / 24, i % 24, i % 60);
            // Turns the order round for the first records: session 0 gets 26 April at 19:10, while
            // session 619 gets 1 April at 00:10.
            const int back = 619 - i;
            snprintf(first, sizeof first, "2025-04-%02dT%02d:10:00Z", 1 + back / 24, back % 24);
            snprintf(second, sizeof second, "2025-05-%02dT%02d:30:00Z", 1 + (i * 7) % 28, (i * 5) % 24);
            const std::string n = std::to_string(i);
            test::write_file(many / ("extra-" + n + ".jsonl"),
                             test::user_line(start, "u" + n, "hello") +
                                 test::assistant_line(first, "xa" + n, "ra" + n, 10 + i % 50, 3, 7, 2) +
                                 test::assistant_line(second, "xb" + n, "rb" + n, 20, 4 + i % 3, 0, 0));
            // The sum of the two assistant lines above. For i = 4 the input is 14 + 20 = 34 and
            // the output 3 + 5 = 8; cache reads and five-minute cache writes come from the first
            // line alone. Change both places together.
            h.claude.add(Sums{2, 30 + i % 50, 7 + i % 3, 7, 2, 0, 0});
        }
        h.claude_sessions += 620;

        // A session that ran in a repository with a remote, and the commits of
        // its user made while it ran (and one long after).
        fs::create_directories(h.repo);
        if (git(h.repo, "init -q") != 0 || git(h.repo, "config user.email dev@example.com") != 0 ||
            git(h.repo, "config user.name Dev") != 0 ||
            git(h.repo, "remote add origin https://github.com/quorvel/drain.git") != 0)
            return;
        int n = 0;
        // The session below runs from 10:00 to 12:00 on 20 May. The first two commits fall inside
        // it, the third comes ten minutes after its last record and still counts, and the one on
        // the next day must be left out.
        for (const char* date :
             {"2025-05-20T10:30:00Z", "2025-05-20T11:00:00Z", "2025-05-20T12:10:00Z", "2025-05-21T09:00:00Z"}) {
            ++n;
            test::write_file(h.repo / ("f" + std::to_string(n) + ".txt"), "line " + std::to_string(n) + "\n");
            if (git(h.repo, "add -A") != 0 || git(h.repo, "commit -q -m c" + std::to_string(n), date) != 0) return;
        }
        // Three of the four commits made above; the test compares this number with the whole
        // commits table, so a fourth row there is an error.
        h.commits = 3;
        test::write_file(h.home / ".claude/projects/-repo/in-repo.jsonl",
                         claude_in(test::user_line("2025-05-20T10:00:00Z", "g0", "work"), h.repo) +
                             claude_in(test::assistant_line("2025-05-20T12:00:00Z", "g1", "rg1", 5, 5), h.repo));
        h.claude.add(Sums{1, 5, 5, 0, 0, 0, 0});
        h.claude_sessions += 1;

        // Signed-in accounts of both tools.
        test::write_file(h.home / ".claude.json",
                         R"({"oauthAccount":{"emailAddress":"a@example.com","accountUuid":"acc-1",)"
                         R"("organizationUuid":"org-1","billingType":"pro"}})");
        test::write_file(h.home / ".codex/auth.json",
                         R"({"tokens":{"id_token":"h.eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20iLCJjaGF0Z3B0X2FjY291bnRf)"
                         R"(aWQiOiJjYS0xIiwiY2hhdGdwdF9wbGFuX3R5cGUiOiJwbHVzIn0.s"}})");
        h.ok = true;
    }

    // The check sits here rather than in the suite set-up so that each test reports the missing
    // home itself and does not run on half-made logs.
    void SetUp() override { ASSERT_TRUE(home_ && home_->ok) << "the generated home could not be made"; }

    static Home& home() { return *home_; }

    // A collector on a fresh data directory, with every content item of the
    // logs inside the capture window when capture is on.
    Collector open(const fs::path& data, bool capture) {
        Collector c = open_collector(data, homes_of(home().home), capture);
        capture_everything(data);
        return c;
    }

    static std::unique_ptr<Home> home_;
};

std::unique_ptr<GeneratedHome::Home> GeneratedHome::home_;

// Runs the same drain with capture off and on. The shared home is the same for both; only the data
// directory and the capture option differ.
class Drain : public GeneratedHome, public testing::WithParamInterface<bool> {};

TEST_P(Drain, EveryRowLeavesOnceAndTheSumsMatchTheLogs) {
    const bool capture = GetParam();
    TempDir data;
    Collector c = open(data.path(), capture);
    sqlite::Db db = store_reader(data.path());
    scan_until_done(c);
    // An ASSERT inside a helper returns from that helper only, so the test has to look for a fatal
    // failure itself before it uses the result. The same check follows the other helpers that
    // assert.
    ASSERT_FALSE(HasFatalFailure());

    // Taken between the scan and the first batch. It is the reference for what must leave, and the
    // content part of it would be gone after the drain.
    const Stored before = stored_keys(db);
    // The expected number is the generator's own count plus the 620 extra sessions and the one
    // that ran in the repository.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sessions WHERE tool='claude_code'"),
              static_cast<int64_t>(home().claude_sessions));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM commits"), static_cast<int64_t>(home().commits));
    EXPECT_GT(before.pr_links.size(), 0u);
    // The two signed-in accounts and the repository's e-mail.
    EXPECT_EQ(before.accounts.size(), 3u);
    // Content rows must exist exactly when capture is on: captured text with capture off fails
    // here, and so does an empty queue with capture on.
    EXPECT_EQ(before.content.empty(), !capture);

    Sent sent;
    drain_usage(c, sent);
    ASSERT_FALSE(HasFatalFailure());
    expect_once(sent.sessions, before.sessions, "sessions");
    expect_once(sent.usage, before.usage, "usage_hourly");
    expect_once(sent.commits, before.commits, "commits");
    expect_once(sent.pr_links, before.pr_links, "pr_links");
    expect_once(sent.accounts, before.accounts, "accounts");
    // The key comparison above cannot see wrong numbers inside a row that was sent once. This one
    // does, by holding the sums of the batches against those of the logs.
    EXPECT_EQ(sent.sums["claude_code"], home().claude);
    EXPECT_EQ(sent.sums["codex"], home().codex);

    // With the usage side acknowledged, the pending figure of each tool must equal its content
    // rows alone, which is zero when capture is off.
    for (const ToolStatus& s : status_of(c).tools) {
        const uint64_t content = static_cast<uint64_t>(
            scalar(db, "SELECT COUNT(*) FROM content WHERE tool='" + std::string(s.tool.key()) + "'"));
        EXPECT_EQ(s.pending, content) << s.tool.key();
    }

    drain_content(c, sent);
    ASSERT_FALSE(HasFatalFailure());
    expect_once(sent.content, before.content, "content");
    // Acknowledging a content batch removes its rows from the store, so a full drain leaves the
    // table empty, and no record of a batch may remain either.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM content"), 0);
    for (const ToolStatus& s : status_of(c).tools) EXPECT_EQ(s.pending, 0u) << s.tool.key();
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM batches"), 0);
}

INSTANTIATE_TEST_SUITE_P(Capture, Drain, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// Brings the store into a mixed state before the reset: usage fully sent, content partly sent, and
// one batch handed out without an answer. It then checks that the reset queues the stored rows
// again and that a new scan does not double them.
TEST_F(GeneratedHome, ResetSendsEverythingOnceMore) {
    TempDir data;
    Collector c = open(data.path(), true);
    sqlite::Db db = store_reader(data.path());
    scan_until_done(c);
    ASSERT_FALSE(HasFatalFailure());
    const Stored first = stored_keys(db);
    Sent sent;
    drain_usage(c, sent);
    ASSERT_FALSE(HasFatalFailure());
    // A half-drained content queue: the rest stays pending through the reset.
    auto part = c.next_content_batch(Tool::Codex);
    ASSERT_TRUE(part.ok() && part.value());
    ASSERT_TRUE(c.ack((*part)->batch_id).ok());
    // An outstanding batch that the reset must forget.
    auto outstanding = c.next_content_batch(Tool::ClaudeCode);
    ASSERT_TRUE(outstanding.ok() && outstanding.value());

    // Counted after one Codex batch was acknowledged, so these are the rows still waiting. Those
    // in the unanswered Claude batch are included, since handing out a batch does not make its
    // rows any less pending.
    std::map<std::string, int64_t> content;
    for (Tool tool : Tool::all()) {
        const std::string where = " WHERE tool='" + std::string(tool.key()) + "'";
        content[std::string(tool.key())] = scalar(db, "SELECT COUNT(*) FROM content" + where);
    }
    for (const ToolStatus& s : status_of(c).tools)
        EXPECT_EQ(s.pending, static_cast<uint64_t>(content[std::string(s.tool.key())])) << s.tool.key();

    ASSERT_TRUE(c.reset_sent().ok());
    for (const ToolStatus& s : status_of(c).tools) {
        const std::string where = " WHERE tool='" + std::string(s.tool.key()) + "'";
        // After the reset, pending has to be the waiting content plus each stored row of the five
        // usage tables, whether or not it had been sent before.
        int64_t all = content[std::string(s.tool.key())];
        for (const char* table : {"sessions", "usage_hourly", "commits", "pr_links", "accounts"})
            all += scalar(db, std::string("SELECT COUNT(*) FROM ") + table + where);
        EXPECT_EQ(s.pending, static_cast<uint64_t>(all)) << s.tool.key();
    }
    // With no file remembered, the next scan has no read positions to resume from and starts each
    // log at its beginning.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM batches"), 0);
    // The forgotten batch's acknowledgement deletes nothing.
    const int64_t content_rows = scalar(db, "SELECT COUNT(*) FROM content");
    // A late acknowledgement is accepted without an error but must not touch the rows, because the
    // batch it names no longer exists in the store.
    ASSERT_TRUE(c.ack((*outstanding)->batch_id).ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM content"), content_rows);

    // Every log is read again from its start: the same rows, nothing doubled,
    // and each leaves once more.
    scan_until_done(c);
    ASSERT_FALSE(HasFatalFailure());
    const Stored second = stored_keys(db);
    EXPECT_EQ(second.sessions, first.sessions);
    EXPECT_EQ(second.usage, first.usage);
    Sent again;
    drain_usage(c, again);
    ASSERT_FALSE(HasFatalFailure());
    // Compared with the snapshot from before the reset, so this shows both that each row leaves a
    // second time and that reading the logs again produced the same keys.
    expect_once(again.sessions, first.sessions, "sessions");
    expect_once(again.usage, first.usage, "usage_hourly");
    expect_once(again.commits, first.commits, "commits");
    expect_once(again.pr_links, first.pr_links, "pr_links");
    expect_once(again.accounts, first.accounts, "accounts");
    // `again` starts from zero, so the totals equal those of the logs only if the second read
    // replaced the hourly values. Adding to them would double the sums.
    EXPECT_EQ(again.sums["claude_code"], home().claude);
    EXPECT_EQ(again.sums["codex"], home().codex);
}

// ---------------------------------------------------------------------------
// Status and watch roots

struct SmallHome {
    // Two small Claude sessions, named after their files. The name "bad" matters: a trigger in a
    // later test refuses exactly that session id.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path data = dir / "data";
    SmallHome() {
        test::write_file(home / ".claude/projects/p/good.jsonl",
                         test::user_line("2025-05-01T10:00:00Z", "u", "hi") +
                             test::assistant_line("2025-05-01T10:00:01Z", "m", "r", 100, 10));
        test::write_file(home / ".claude/projects/p/bad.jsonl",
                         test::assistant_line("2025-05-01T11:00:00Z", "m2", "r2", 1, 1));
    }
};

TEST(Status, ToolWithoutHomesStillCountsItsStoredRows) {
    SmallHome h;
    {
        // Closed at the end of this block, so the second collector opens a store that already
        // holds rows and has no other collector on it.
        Collector c = open_collector(h.data, homes_of(h.home));
        scan_until_done(c);
        ASSERT_FALSE(HasFatalFailure());
    }
    Collector bare = open_collector(h.data, ToolHomes{});
    sqlite::Db db = store_reader(h.data);
    const int64_t sessions = scalar(db, "SELECT COUNT(*) FROM sessions WHERE tool='claude_code'");
    int64_t pending = 0;
    for (const char* table : {"sessions", "usage_hourly", "commits", "pr_links", "accounts"})
        pending += scalar(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE tool='claude_code'");
    // Makes sure that the first collector stored both sessions. Otherwise the comparisons below
    // could pass with zero on each side.
    ASSERT_EQ(sessions, 2);
    for (int round = 0; round < 2; ++round) {  // before and after a pass that sees no file
        const ToolStatus s = status_of(bare).tools[Tool(Tool::ClaudeCode).index()];
        EXPECT_FALSE(s.detected);
        EXPECT_FALSE(s.home);
        EXPECT_EQ(s.sessions, sessions);
        EXPECT_EQ(s.pending, static_cast<uint64_t>(pending));
        // The time of the last scan is already there in the first round, before this collector has
        // scanned, so it must come from the store.
        EXPECT_TRUE(s.last_scan);
        scan_ok(bare);
    }
}

// A pass that fails as a whole must leave the status as if it had never run. The second half
// undoes the obstacle and shows that the same collector then scans normally and does report the
// error of a single file.
TEST(Status, FirstPassThatFailsLeavesNoCountsAndNoError) {
    struct Case {
        const char* name;
        // Makes the next pass fail; gives what undoes it.
        std::function<std::function<void()>(Collector&, const fs::path& data)> break_pass;
    };
    const Case cases[] = {
        {"the store is locked by another writer past the busy time-out",
         [](Collector&, const fs::path& data) -> std::function<void()> {
             // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. The
             // undo function shares ownership of the connection, which keeps the lock held until
             // the rollback; std::function also needs a callable that can be copied.
             auto opened = sqlite::Db::open((data / "collector.sqlite").string(), SQLITE_OPEN_READWRITE);
             EXPECT_TRUE(opened.ok());
             auto other = std::make_shared<sqlite::Db>(std::move(opened).value());
             EXPECT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
             return [other] { EXPECT_TRUE(other->exec("ROLLBACK").ok()); };
         }},
        {"the usage rebuild fails after the files were read",
         [](Collector&, const fs::path& data) -> std::function<void()> {
             // A trigger belongs to the database, so one created through this connection also acts
             // on the collector's inserts. It refuses the hourly rows, which makes the pass fail
             // after session rows may already have been written, and those must be rolled back
             // too.
             auto other = std::make_shared<sqlite::Db>(test::store_writer(data));
             EXPECT_TRUE(other
                             ->exec("CREATE TRIGGER refuse_usage BEFORE INSERT ON usage_hourly "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                             .ok());
             return [other] { EXPECT_TRUE(other->exec("DROP TRIGGER refuse_usage").ok()); };
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SmallHome h;
        Collector c = open_collector(h.data, homes_of(h.home));
        // One file fails on its own, so a committed pass would report an error.
        ASSERT_TRUE(test::store_writer(h.data)
                        .exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sessions WHEN "
                              "NEW.session_id='bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .ok());
        auto undo = k.break_pass(c, h.data);
        EXPECT_FALSE(c.scan().ok());
        // The session count of zero shows that nothing from the failed pass was kept, and the
        // missing error shows that the trouble with the one bad file was not reported on its own.
        for (const ToolStatus& s : status_of(c).tools) {
            EXPECT_FALSE(s.last_error) << s.tool.key();
            EXPECT_FALSE(s.last_scan) << s.tool.key();
            EXPECT_EQ(s.sessions, 0) << s.tool.key();
            EXPECT_EQ(s.pending, 0u) << s.tool.key();
            EXPECT_EQ(s.done + s.seen + s.errors, 0u) << s.tool.key();
        }
        // Whether a tool is present comes from its home directory, so it holds even when no pass
        // has succeeded.
        EXPECT_TRUE(status_of(c).tools[0].detected);

        undo();
        scan_ok(c);
        const ToolStatus s = status_of(c).tools[0];
        // Two files were seen, one was stored and one was refused by the trigger still in place. A
        // failing file therefore costs only its own session, not the pass.
        EXPECT_EQ(s.seen, 2u);
        EXPECT_EQ(s.done, 1u);
        EXPECT_EQ(s.errors, 1u);
        ASSERT_TRUE(s.last_error);
        // Searching backwards from position 0 is a prefix test: the message has to begin with the
        // bare file name, without its directory.
        EXPECT_EQ(s.last_error->rfind("bad.jsonl: ", 0), 0u) << *s.last_error;
        EXPECT_EQ(s.sessions, 1);
    }
}

// The expected roots are compared as a list, so their order counts: sessions comes before
// archived_sessions. The home holds no Claude folder, so an extra root from another tool would
// fail too.
TEST(WatchRoots, CodexHomeContributesOnlyTheFoldersItHas) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs, files;
        std::vector<std::string> roots;
    } cases[] = {
        {"both folders", {"sessions", "archived_sessions"}, {}, {"sessions", "archived_sessions"}},
        {"no archived_sessions", {"sessions"}, {}, {"sessions"}},
        {"archived_sessions is a file", {"sessions"}, {"archived_sessions"}, {"sessions"}},
        {"only archived_sessions", {"archived_sessions"}, {}, {"archived_sessions"}},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const fs::path codex = dir / "home/.codex";
        fs::create_directories(codex);
        for (const auto& d : k.dirs) fs::create_directories(codex / d);
        // Puts an ordinary file where a folder is expected; a check for mere existence would
        // wrongly list it as a root.
        for (const auto& f : k.files) test::write_file(codex / f, "x");
        Collector c = open_collector(dir / "data", homes_of(dir / "home"));
        std::vector<fs::path> want;
        for (const auto& r : k.roots) want.push_back(codex / r);
        EXPECT_EQ(c.watch_roots(), want) << k.name;
    }
}

// ---------------------------------------------------------------------------
// Codex through the scan

std::string ev(const std::string& ts, const std::string& type, const std::string& payload) {
    // The payload must already be valid JSON and is inserted as it stands. The newline at the end
    // makes each event one complete line of the log.
    return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
}

// Counts minutes from 08:00, so 61 gives 09:01. `m` has to stay below 960, or the hour would reach
// 24.
std::string minute(int day, int m) {
    char ts[40];
    snprintf(ts, sizeof ts, "2025-05-%02dT%02d:%02d:00.000Z", day, 8 + m / 60, m % 60);
    return ts;
}

// `cached` is a part of `input`, not an addition to it, and the sums below separate the two again.
struct Usage {
    int64_t input, cached, output, reasoning;
};

std::string token_count(const std::string& ts, const Usage& u) {
    // The total adds input and output only, because cached tokens are already within the input and
    // reasoning tokens within the output.
    return ev(ts, "event_msg",
              "{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":" + std::to_string(u.input) +
                  ",\"cached_input_tokens\":" + std::to_string(u.cached) + ",\"output_tokens\":" +
                  std::to_string(u.output) + ",\"reasoning_output_tokens\":" + std::to_string(u.reasoning) +
                  ",\"total_tokens\":" + std::to_string(u.input + u.output) + "}}}");
}

// A rollout: its session header (with `parent_json` spliced in), a turn
// context, then one token-count event per usage.
std::string rollout(const std::string& id, int day, const std::string& parent_json, const std::vector<Usage>& usage) {
    // `parent_json` follows the last field directly, so it must be empty or begin with a comma.
    std::string out = ev(minute(day, 0), "session_meta",
                         "{\"id\":\"" + id + "\",\"timestamp\":\"" + minute(day, 0) +
                             "\",\"cwd\":\"/nowhere\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.50.0\","
                             "\"model_provider\":\"openai\"" +
                             parent_json + "}");
    out += ev(minute(day, 0), "turn_context", "{\"model\":\"gpt-5\",\"cwd\":\"/nowhere\"}");
    // Two minutes apart: the first 30 events fall in one hour, the rest in the next.
    for (size_t i = 0; i < usage.size(); ++i) out += token_count(minute(day, 1 + 2 * static_cast<int>(i)), usage[i]);
    return out;
}

fs::path rollout_path(const fs::path& home, const std::string& id, int day) {
    char dir[32];
    // The folder pads the day to two digits while the file name does not, so the two agree only
    // for days from 10 on, such as the 10 and 11 used here.
    snprintf(dir, sizeof dir, "2025/05/%02d", day);
    return home / ".codex/sessions" / dir / ("rollout-2025-05-" + std::to_string(day) + "T08-00-00-" + id + ".jsonl");
}

// Input, output and request sums of a session's hourly rows.
std::string session_usage(sqlite::Db& db, const std::string& id) {
    // A sum over no rows is NULL, and IFNULL turns it into 0, so an unknown session reads
    // "0|0|0|0|0". The column order is the one sum_of() writes.
    auto r = rows(db,
                  "SELECT IFNULL(SUM(requests),0), IFNULL(SUM(input),0), IFNULL(SUM(cache_read),0), "
                  "IFNULL(SUM(output),0), IFNULL(SUM(reasoning),0) FROM usage_hourly WHERE tool='codex' AND "
                  "session_id='" +
                      id + "'");
    return r.empty() ? "" : r[0];
}

// Works out what the store should hold when the first `from` events are skipped. Cached tokens are
// taken out of the input and counted as cache reads: 1000 input with 100 cached gives 900 and 100.
std::string sum_of(const std::vector<Usage>& usage, size_t from) {
    int64_t n = 0, in = 0, cr = 0, out = 0, rs = 0;
    for (size_t i = from; i < usage.size(); ++i) {
        ++n, in += usage[i].input - usage[i].cached, cr += usage[i].cached, out += usage[i].output;
        rs += usage[i].reasoning;
    }
    return join({std::to_string(n), std::to_string(in), std::to_string(cr), std::to_string(out), std::to_string(rs)});
}

TEST(CodexScan, ForkCountsOnlyAfterItsParentsHistory) {
    std::vector<Usage> parent;
    for (int i = 0; i < 45; ++i) parent.push_back({1000 + i, 100, 10 + i, 1});
    // The first 40 records repeat the parent's, then the fork goes its own way.
    std::vector<Usage> child(parent.begin(), parent.begin() + 40);
    // These five are all that a recognised fork may count. With the cached part taken out of the
    // input they give "5|24010|1000|260|10".
    for (int i = 0; i < 5; ++i) child.push_back({5000 + i, 200, 50 + i, 2});
    std::vector<Usage> strange = child;  // differs from the parent's first record on
    // One token more in the first record is enough: the log no longer begins with the parent's
    // history, so the whole of it counts although 39 later records match.
    strange[0].input += 1;

    struct Case {
        const char* name;
        std::string parent_json;
        const std::vector<Usage>* child;
        bool parent_later;  // the parent's log appears only after the fork was read
        size_t counted_from;
    } cases[] = {
        {"forked_from_id", ",\"forked_from_id\":\"P\"", &child, false, 40},
        {"parent_thread_id", ",\"parent_thread_id\":\"P\"", &child, false, 40},
        {"spawned sub-agent", ",\"source\":{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"P\"}}}", &child,
         false, 40},
        {"parent read in a later pass", ",\"forked_from_id\":\"P\"", &child, true, 40},
        {"first record differs", ",\"forked_from_id\":\"P\"", &strange, false, 0},
        {"no parent named", "", &child, false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const fs::path home = dir / "home";
        test::write_file(rollout_path(home, "C", 11), rollout("C", 11, k.parent_json, *k.child));
        if (!k.parent_later) test::write_file(rollout_path(home, "P", 10), rollout("P", 10, "", parent));
        Collector c = open_collector(dir / "data", homes_of(home));
        sqlite::Db db = store_reader(dir / "data");
        scan_until_done(c);
        if (k.parent_later) {
            // While the parent is unknown there is nothing to compare the fork with, so its copied
            // history is counted for now.
            EXPECT_EQ(session_usage(db, "C"), sum_of(*k.child, 0));
            test::write_file(rollout_path(home, "P", 10), rollout("P", 10, "", parent));
            // The fork's own file has not changed since the first pass, yet its figures must be
            // corrected once the parent's log turns up.
            scan_until_done(c);
        }
        // The parent keeps its full count in each case; only the fork gives up the records they
        // share.
        EXPECT_EQ(session_usage(db, "P"), sum_of(parent, 0));
        EXPECT_EQ(session_usage(db, "C"), sum_of(*k.child, k.counted_from));
        // The skipped hours of a fork read in an earlier pass are zeroed, not deleted.
        if (k.parent_later) {
            // Records 0 to 29 fall in the 08 hour and 30 to 44 in the 09 hour. Skipping the first
            // 40 leaves nothing for 08 but five records for 09, so exactly one row drops to zero.
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM usage_hourly WHERE session_id='C' AND requests=0"), 1);
        }
    }
}

// Everything a scan of one rollout stores.
std::vector<std::string> stored_everything(sqlite::Db& db) {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT tool, key, session_id, ts, hour, model, tier, route, input, output, cache_read, cw5, cw1h, "
          "reasoning, ordinal, fp, skip FROM recs ORDER BY key",
          "SELECT tool, session_id, started_at, last_activity_at, tool_version, cwd, branch, entrypoint, is_subagent, "
          "parent_session_id, version FROM sessions ORDER BY session_id",
          "SELECT tool, session_id, hour, model, tier, route, requests, input, output, cache_read, reasoning, version "
          "FROM usage_hourly ORDER BY hour",
          "SELECT * FROM usage_q ORDER BY q", "SELECT tool, session_id, url, host, number, evidence FROM pr_links",
          "SELECT tool, item_id, session_id, ts, kind, tool_name, text, redactions FROM content ORDER BY item_id",
          "SELECT * FROM ai_lines ORDER BY h"}) {
        // The query itself goes in ahead of its rows, so a mismatch shows which table it belongs
        // to and a row cannot be mistaken for one of the next table.
        out.push_back(std::string("-- ") + sql);
        for (auto& r : rows(db, sql)) out.push_back(std::move(r));
    }
    return out;
}

// A rollout of a few MiB: usage, prompts, a patch, a pull request created by
// a shell call, and long reasoning items between them.
std::string rich_rollout() {
    // Repeated in each of the 400 rounds below, this makes up about 2.4 million bytes, which is
    // most of the log.
    const std::string pad(6000, 'r');
    std::string out = ev(minute(3, 0), "session_meta",
                         "{\"id\":\"Z\",\"cwd\":\"/nowhere\",\"originator\":\"codex_vscode\","
                         "\"cli_version\":\"0.50.0\","
                         "\"model_provider\":\"openai\",\"git\":{\"branch\":\"main\"}}");
    out += ev(minute(3, 0), "turn_context", "{\"model\":\"gpt-5\",\"service_tier\":\"fast\"}");
    for (int i = 0; i < 400; ++i) {
        const std::string ts = minute(3, i);
        const std::string n = std::to_string(i);
        out += ev(ts, "event_msg", "{\"type\":\"user_message\",\"message\":\"question " + n + "\"}");
        out += ev(ts, "response_item", "{\"type\":\"reasoning\",\"summary\":[],\"text\":\"" + pad + "\"}");
        // The numbers vary with `i` so that a lost or repeated record changes the sums. Cached
        // tokens reach at most 40 and so stay below the input, which is at least 100.
        out += token_count(ts, Usage{100 + i, 10 * (i % 5), 20 + i % 7, i % 3});
        out += ev(ts, "event_msg", "{\"type\":\"agent_message\",\"message\":\"answer " + n + "\"}");
        // True for i = 7, 57 and so on up to 357, which makes eight patches. The call and its
        // output share one call id, and that is what ties the result to the patch.
        if (i % 50 == 7) {
            out += ev(ts, "response_item",
                      "{\"type\":\"custom_tool_call\",\"call_id\":\"p" + n +
                          "\",\"name\":\"apply_patch\",\"input\":\"*** Begin Patch\\n*** Add File: f" + n +
                          ".txt\\n+added line " + n + "\\n*** End Patch\"}");
            out += ev(ts, "response_item",
                      "{\"type\":\"custom_tool_call_output\",\"call_id\":\"p" + n + "\",\"output\":\"Done\"}");
        }
    }
    out += ev(minute(3, 400), "response_item",
              "{\"type\":\"function_call\",\"call_id\":\"pr\",\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":"
              "[\\\"gh\\\",\\\"pr\\\",\\\"create\\\",\\\"--fill\\\"]}\"}");
    // The output is JSON held in a JSON string, hence the layers of escaping: the newline after
    // the link appears only once both have been decoded. The exit code of 0 marks the call as
    // having succeeded.
    out += ev(minute(3, 401), "response_item",
              "{\"type\":\"function_call_output\",\"call_id\":\"pr\",\"output\":\"{\\\"output\\\":\\\"https://"
              "github.com/quorvel/app/pull/42\\\\n\\\",\\\"metadata\\\":{\\\"exit_code\\\":0}}\"}");
    return out;
}

TEST(CodexScan, CompressedRolloutGivesTheSameRecordsAsThePlainOne) {
    const std::string text = rich_rollout();
    // The first newline after the middle, plus one, so the second frame starts with the first byte
    // of a line.
    const size_t between_lines = text.find('\n', text.size() / 2) + 1;
    const size_t inside_line = text.size() / 3;
    // Guards the test's own set-up: if the byte before the cut were a newline, this case would
    // only repeat the cut between lines.
    ASSERT_NE(text[inside_line - 1], '\n');

    TempDir dir;
    const fs::path plain_home = dir / "plain";
    const fs::path plain = plain_home / ".codex/sessions/2025/05/03/rollout-2025-05-03T08-00-00-Z.jsonl";
    test::write_file(plain, text);
    Collector reference = open_collector(dir / "plain-data", homes_of(plain_home), true);
    capture_everything(dir / "plain-data");
    scan_until_done(reference);
    sqlite::Db reference_db = store_reader(dir / "plain-data");
    const std::vector<std::string> expected = stored_everything(reference_db);
    // One record for each of the 400 token counts, one link and some patch lines. Without these
    // checks a reader that stored nothing in either form would pass the comparison.
    ASSERT_EQ(scalar(reference_db, "SELECT COUNT(*) FROM recs"), 400);
    ASSERT_EQ(scalar(reference_db, "SELECT COUNT(*) FROM pr_links"), 1);
    ASSERT_GT(scalar(reference_db, "SELECT COUNT(*) FROM ai_lines"), 0);

    struct Case {
        const char* name;
        std::vector<size_t> cuts;  // where one zstd frame ends and the next begins
    } cases[] = {{"one frame", {}},
                 {"two frames cut between lines", {between_lines}},
                 {"two frames cut inside a line", {inside_line}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path home = dir / "zstd";
        // The cases share this directory and the shell command below appends to the file, so the
        // frames of the previous case have to go first.
        fs::remove_all(home);
        const fs::path zst = home / ".codex/sessions/2025/05/03/rollout-2025-05-03T08-00-00-Z.jsonl.zst";
        fs::create_directories(zst.parent_path());
        size_t start = 0;
        std::vector<size_t> ends = k.cuts;
        ends.push_back(text.size());
        // Compresses each piece on its own and appends it. Frames set one after another form a
        // valid zstd file, and a reader that stops after the first would lose the rest of the log.
        for (size_t end : ends) {
            const fs::path part = dir / "part";
            test::write_file(part, std::string_view(text).substr(start, end - start));
            ASSERT_EQ(
                test::run("zstd -q -c " + test::shell_quote(part.string()) + " >> " + test::shell_quote(zst.string())),
                0);
            start = end;
        }
        const fs::path data = dir / "zstd-data";
        // Starts from an empty store, since rows left by the previous case could hide records that
        // this one fails to read.
        fs::remove_all(data);
        Collector c = open_collector(data, homes_of(home), true);
        capture_everything(data);
        scan_until_done(c);
        EXPECT_EQ(status_of(c).tools[Tool(Tool::Codex).index()].errors, 0u);
        sqlite::Db db = store_reader(data);
        // Compares text, order and values of each listed column, so a line broken at a frame
        // boundary shows up even when the number of rows is right.
        EXPECT_EQ(stored_everything(db), expected);
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
