#include "collector/git.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "collector/records/records.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::git {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::process_ended;
using test::read_file;
using test::shell_quote;
using test::TempDir;
using test::write_file;

Hashes hashes_of(std::initializer_list<const char*> lines) {
    Hashes out;
    for (const char* l : lines) out.insert(*records::line_hash(l));
    return out;
}

Env no_env() {
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Env env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

void sh(const std::string& command) { ASSERT_EQ(test::run(command), 0) << command; }

Path real_git() {
    auto g = find_git();
    if (!g) throw std::runtime_error("these tests need git");
    return *g;
}

// An executable shell script.
Path script(const Path& path, std::string_view body) {
    write_file(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A git that logs each command line and then runs the real git.
Path logging_git(const Path& dir) {
    return script(dir / "git", "echo \"$*\" >> " + shell_quote((dir / "git.log").string()) + "\nexec " +
                                   shell_quote(real_git().string()) + " \"$@\"\n");
}

std::vector<std::string> log_lines(const Path& dir) {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir / "git.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(GitRemote, Normalisation) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"git@GitHub.com:Owner/Repo.git", "github.com/Owner/Repo"},
        {"https://user:secret@GitHub.COM:443/Owner/Repo.git/", "github.com/Owner/Repo"},
        {"ssh://git@github.com/Owner/Repo", "github.com/Owner/Repo"},
        {"  https://h.example/o/r.git \n", "h.example/o/r"},
        {"https://h.example/o/r.GIT", "h.example/o/r.GIT"},
        {"https://h.example/o/r.git.git", "h.example/o/r.git"},
        {"https://h.example//group/sub/r.git//", "h.example/group/sub/r"},
        {"ssh://git@[::1]:22/o/r", "[::1]/o/r"},
        {"/srv/git/repo.git", std::nullopt},
        {"./repo", std::nullopt},
        {"../repo", std::nullopt},
        {"file:///srv/git/repo", std::nullopt},
        {"C:\\repos\\x", std::nullopt},
        {"C:/repos/x", std::nullopt},
        {"https://github.com", std::nullopt},
        {"https://github.com/", std::nullopt},
        {"https://github.com/.git", std::nullopt},
        {"justaname", std::nullopt},
        {"a/b:c/d", std::nullopt},
        {"git@:o/r", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(normalize_remote(url), want) << url;
}

TEST(GitLog, ParsesRecordsAndKeepsOnlyTheExactAuthor) {
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd'), e(40, 'e');
    const std::string text = "\x1e" + a +
                             "\t2025-01-02T03:04:05+01:00\tBob@Example.COM\n\n"
                             "3\t1\tsrc/x.cpp\n"
                             "-\t-\timage.png\n"
                             "+2\t-1\tweird\n"
                             "one\ttab only\n"
                             "99999999999999999999\t4\thuge\n"
                             "\x1e" +
                             b +
                             "\t2025-01-02T04:00:00Z\tnotbob@example.com\n\n1\t1\tx\n"  // pattern matched elsewhere
                             "\x1e" +
                             c.substr(0, 39) +
                             "\t2025-01-02T04:00:00Z\tbob@example.com\n"  // short hash
                             "\x1e" +
                             d +
                             "\t2025-01-02T04:00:00Z\n"  // two fields
                             "\x1e \n\t\x1e"
                             "\x1e" +
                             e + "\t2025-01-03T00:00:00Z\tbob@example.com\tmore\n";
    const auto got = parse_log(text, "bob@example.com");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Commit{a, "2025-01-02T03:04:05+01:00", 3 + 0 + 2 + 0, 1 + 0 - 1 + 4, 4}));
    EXPECT_EQ(got[1], (Commit{e, "2025-01-03T00:00:00Z", 0, 0, 0}));
    EXPECT_TRUE(parse_log("", "bob@example.com").empty());
    EXPECT_TRUE(parse_log("\x1e" + a + "\tx\tbob@example.com", "").empty());
}

TEST(GitDiff, CountsAddedLinesByHunkNotByPrefix) {
    const Hashes set = hashes_of({"++i;", "foo bar", "-- gone", "++ b/f", "++ b/g", "header"});
    const std::string diff =
        "diff --git a/f b/f\n"
        "index 1..2 100644\n"
        "--- a/f\n"
        "+++ b/f\n"  // file header: its text "++ b/f" is in the set but no added line
        "@@ -1,2 +1,3 @@\n"
        "-old\n"
        "--- gone\n"       // a removed line "-- gone", not a header
        "+++i;\n"          // the added line "++i;"
        "+  foo   bar \n"  // white space normalised
        "+unknown\n"
        "\\ No newline at end of file\n"
        "diff --git a/g b/g\n"
        "new file mode 100644\n"
        "--- /dev/null\n"
        "+++ b/g\n"
        "@@ -0,0 +1 @@\n"
        "+foo bar\n"
        "+header\n";  // beyond the hunk's one line: not counted
    EXPECT_EQ(count_ai_lines(diff, set), 3);
    EXPECT_EQ(count_ai_lines(diff, {}), 0);
    EXPECT_EQ(count_ai_lines("+foo bar\n+++i;\n", set), 0);          // no hunk: nothing is an added line
    EXPECT_EQ(count_ai_lines("@@ -1 +1 @@\n-x\n+foo bar", set), 1);  // last line without line feed
}

TEST(GitDiff, SplitsTheShowOfSeveralCommits) {
    const Hashes set = hashes_of({"foo bar"});
    const std::string a(40, 'a'), b(40, 'b');
    const std::string first = "\x1e" + a +
                              "\n"
                              "diff --git a/f b/f\n--- /dev/null\n+++ b/f\n@@ -0,0 +1,3 @@\n+foo bar\n+x\n"
                              "+foo   bar\n";
    const std::string second = "\x1e" + b + "\n@@ -1 +1,2 @@\n-x\n+foo bar\n+foo bar";
    const std::string output = "before any commit\n+foo bar\n" + first + second;
    const auto shown = split_shown(output, set);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].sha, a);
    EXPECT_EQ(shown[0].text, first);
    EXPECT_EQ(shown[0].ai_lines, 2);
    EXPECT_EQ(shown[1].sha, b);
    EXPECT_EQ(shown[1].text, second);  // the last line needs no line feed
    EXPECT_EQ(shown[1].ai_lines, 2);
    // A separator inside a hunk's announced lines is taken as the hunk's end.
    const std::string inside_hunk = "\x1e" + a + "\n@@ -0,0 +1,2 @@\n+foo bar\n\x1e" + b + "\n+foo bar\n";
    const auto cut = split_shown(inside_hunk, set);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].ai_lines, 1);
    EXPECT_EQ(cut[1].ai_lines, 0);
    EXPECT_TRUE(split_shown("", set).empty());
    EXPECT_TRUE(split_shown("no separator\n", set).empty());
}

TEST(GitFind, CandidatesAndChoice) {
    const auto c = git_candidates(env_of({{"PATH", "/x/bin::rel/bin:/y"}}));
    const std::vector<Path> want = {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/usr/bin/git", "/x/bin/git",
                                    "/y/git"};
    EXPECT_EQ(c, want);
    EXPECT_EQ(git_candidates(no_env()).size(), 3u);

    TempDir t;
    fs::create_directories(t / "dir/git");
    write_file(t / "plain/git", "not executable");
    const Path exe = script(t / "real/git", "exit 0\n");
    fs::create_directories(t / "link");
    fs::create_symlink(exe, t / "link/git");
    EXPECT_EQ(find_git_in({t / "missing/git", t / "dir/git", t / "plain/git", t / "link/git", exe}), t / "link/git");
    EXPECT_EQ(find_git_in({t / "missing/git", t / "dir/git", t / "plain/git"}), std::nullopt);
    EXPECT_EQ(find_git_in({}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Protected places

TEST(GitConsent, DefaultFoldersAndMounts) {
    TempDir t;
    const Path home = t / "home";
    fs::create_directories(home);
    const auto places = protected_places(home, env_of({{"XDG_RUNTIME_DIR", "/run/user/4242"}}));
    const std::vector<std::pair<Path, bool>> cases = {
        {home / "Documents/proj", true},
        {home / "Documents", true},
        {home / "Desktop/a/b", true},
        {home / "Downloads/x", true},
        {home / "Documentsx/proj", false},
        {home / "proj", false},
        {home, false},
        {home / "src/../Documents/p", true},
        {home / "Library/CloudStorage/GoogleDrive/x", true},
        {home / "Library/Mobile Documents/x", true},
        {"/media/usb/repo", true},
        {"/mnt/data", true},
        {"/run/media/u/stick", true},
        {"/run/user/4242/gvfs/google-drive:host=x/p", true},
        {"/run/user/4242/other", false},
        {"/mediax/repo", false},
        {"relative/Documents", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(consent_protected(path, places), want) << path;

    // Reached through a link, a protected folder is still protected.
    fs::create_directories(home / "Documents/deep/proj");
    fs::create_symlink(home / "Documents/deep", home / "shortcut");
    EXPECT_TRUE(consent_protected(home / "shortcut/proj", places));

    // Without a home only the mounts remain.
    EXPECT_TRUE(consent_protected("/media/usb", Path(), no_env()));
    EXPECT_FALSE(consent_protected(home / "Documents/proj", Path(), no_env()));
}

TEST(GitConsent, XdgUserDirsHonourConfigHome) {
    TempDir t;
    const Path home = t / "home";
    const Path config = t / "elsewhere";
    write_file(config / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DESKTOP_DIR=\"$HOME/\"\n"
               "  XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
               "XDG_DOWNLOAD_DIR=\"" +
                   (t / "dl").string() +
                   "\"\n"
                   "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Meine \\\"Akten\\\"\"\n");
    // Ignored: XDG_CONFIG_HOME points elsewhere.
    write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Wrong\"\n");
    const auto places = protected_places(home, env_of({{"XDG_CONFIG_HOME", config.string()}}));
    const std::vector<std::pair<Path, bool>> cases = {
        {home / "Meine \"Akten\"/p", true},  // the last assignment wins, escapes read
        {home / "Dokumente/p", false},
        {home / "Documents/p", false},  // renamed: the usual name is not protected
        {home / "Wrong/p", false},
        {home / "Desktop/p", true},  // disabled (set to the home): the usual folder
        {home / "p", false},
        {t / "dl/p", true},
        {home / "Downloads/p", false},
        {home / "Musik/p", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(consent_protected(path, places), want) << path;

    // Found under home/.config when XDG_CONFIG_HOME is not set.
    const auto usual = protected_places(home, no_env());
    EXPECT_TRUE(consent_protected(home / "Wrong/p", usual));
    EXPECT_FALSE(consent_protected(home / "Documents/p", usual));

    // Read through a link too, as dotfile managers keep it.
    const Path linked = t / "linked";
    fs::create_directories(linked / ".config");
    fs::create_symlink(config / "user-dirs.dirs", linked / ".config/user-dirs.dirs");
    const auto through_link = protected_places(linked, no_env());
    EXPECT_TRUE(consent_protected(linked / "Meine \"Akten\"/p", through_link));
    EXPECT_FALSE(consent_protected(linked / "Documents/p", through_link));
}

// ---------------------------------------------------------------------------
// Running git

TEST(GitRun, EnvironmentArgumentsAndDescriptors) {
    TempDir t;
    const Path fake = script(t / "git",
                             "printf 'args:'; printf '%s|' \"$@\"; echo\n"
                             "env | grep -E '^(GIT_[A-Z_]*|LC_ALL|HOME|PATH)=' | sort\n"
                             "for f in /proc/$$/fd/*; do echo \"fd:${f##*/}:$(readlink $f)\"; done\n");
    // Descriptors of ours that are not close-on-exec, and a database.
    const int leak = ::open((t / "leak-marker").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leak, 0);
    auto db = store::open(t / "data");
    ASSERT_TRUE(db.ok());

    const auto out = run(fake, t / "some dir", {"log", "--x=a b"});
    ::close(leak);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("args:-c|core.fsmonitor=false|-c|log.showSignature=false|-C|" + (t / "some dir").string() +
                        "|log|--x=a b|"),
              std::string::npos)
        << *out;
    for (const char* line : {"\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_OPTIONAL_LOCKS=0\n", "\nLC_ALL=C\n",
                             "\nGIT_ALLOW_PROTOCOL=\n", "\nHOME=", "\nPATH="})
        EXPECT_NE(out->find(line), std::string::npos) << line << " in " << *out;
    EXPECT_NE(out->find("fd:0:/dev/null\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("fd:2:/dev/null\n"), std::string::npos) << *out;
    EXPECT_EQ(out->find("leak-marker"), std::string::npos) << *out;
    EXPECT_EQ(out->find("collector.sqlite"), std::string::npos) << *out;
}

TEST(GitRun, FailuresGiveNoAnswer) {
    TempDir t;
    EXPECT_EQ(run(script(t / "a/git", "echo fine\n"), t.path(), {}), "fine\n");
    EXPECT_EQ(run(script(t / "b/git", "echo partial; exit 1\n"), t.path(), {}), std::nullopt);
    EXPECT_EQ(run(script(t / "c/git", "printf 'ok\\377\\n'\n"), t.path(), {}), std::nullopt);
    EXPECT_EQ(run(script(t / "d/git", "kill -TERM $$\n"), t.path(), {}), std::nullopt);
    EXPECT_EQ(run(t / "missing/git", t.path(), {}), std::nullopt);
    fs::create_directories(t / "e");
    EXPECT_EQ(run(t / "e", t.path(), {}), std::nullopt);  // not a file
}

TEST(GitRun, OutputIsCappedAtFourMebibytes) {
    TempDir t;
    // What is measured is the cap: 6 MB through a pipe of a shell script,
    // on a machine that may be busy (and under a sanitizer), with time to
    // spare.
    const std::chrono::milliseconds limit = std::chrono::minutes(2);
    // Exit status 0 despite the closed pipe: the first 4 MiB are the answer.
    const auto capped =
        run(script(t / "a/git", "head -c 6000000 /dev/zero | tr '\\0' a\nexit 0\n"), t.path(), {}, limit);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), size_t{4} << 20);
    EXPECT_EQ(capped->find_first_not_of('a'), std::string::npos);
    // A git that fails on the closed pipe gives nothing.
    EXPECT_EQ(run(script(t / "b/git", "head -c 6000000 /dev/zero | tr '\\0' a\n"), t.path(), {}, limit), std::nullopt);
}

TEST(GitRun, AGitSlowerThanTheDefaultLimitAnswersWithinALongerOneGiven) {
    TempDir t;
    // One second past the default limit, which would have killed it.
    const Path fake = script(t / "git", "sleep 6\necho late\n");
    EXPECT_EQ(run(fake, t.path(), {}, std::chrono::minutes(2)), "late\n");
}

TEST(GitRun, HangingGitIsKilledWithWhatItStarted) {
    TempDir t;
    const Path pids = t / "pids";
    const Path fake = script(t / "git", "echo $$ > " + shell_quote(pids.string()) + "\nsleep 120 &\necho $! >> " +
                                            shell_quote(pids.string()) + "\necho started\nwait\n");
    EXPECT_EQ(run(fake, t.path(), {"log"}), std::nullopt);
    std::istringstream in(read_file(pids));
    pid_t shell = 0, child = 0;
    in >> shell >> child;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_ended(shell));
    EXPECT_TRUE(process_ended(child));
}

TEST(GitRun, DescendantHoldingThePipeDoesNotHoldTheAnswer) {
    TempDir t;
    const Path pid_file = t / "pid";
    const Path fake = script(t / "git", "sleep 120 &\necho $! > " + shell_quote(pid_file.string()) + "\necho done\n");
    EXPECT_EQ(run(fake, t.path(), {}), "done\n");
    const pid_t child = std::stoi(read_file(pid_file));
    EXPECT_TRUE(process_ended(child));
}

// ---------------------------------------------------------------------------
// The pass over real repositories

constexpr const char* kBob = "12345+Bob@users.noreply.github.com";

class GitPass : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = t_ / "home";
        fs::create_directories(home_);
        fs::create_directories(t_ / "bin");
        git_ = logging_git(t_ / "bin");
        auto db = store::open(t_ / "data");
        ASSERT_TRUE(db.ok()) << db.error().message;
        db_ = std::move(db).value();
        places_ = protected_places(home_, no_env());
    }

    Path repo(const std::string& rel, const std::string& email) {
        const Path dir = t_ / rel;
        fs::create_directories(dir);
        sh("git init -q -b main " + shell_quote(dir.string()));
        if (!email.empty()) sh("git -C " + shell_quote(dir.string()) + " config user.email " + shell_quote(email));
        return dir;
    }

    void commit(const Path& dir, const std::string& email, const std::string& date, const std::string& file,
                const std::string& content) {
        write_file(dir / file, content);
        sh("cd " + shell_quote(dir.string()) + " && git add -A && GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" +
           date + " git -c user.name=T -c user.email=" + shell_quote(email) + " commit -q -m change");
    }

    std::string head(const Path& dir) {
        std::string s = test::run_output("git -C " + shell_quote(dir.string()) + " rev-parse HEAD");
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    void session(const std::string& tool, const std::string& id, const std::optional<std::string>& cwd,
                 const std::string& started, const std::string& last, bool subagent = false,
                 const std::optional<std::string>& branch = std::nullopt) {
        auto st = db_.prepare(
            "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,branch,is_subagent) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7)");
        ASSERT_TRUE(st.ok());
        st->bind_all(tool, id, started, last, cwd, branch, subagent ? 1 : 0);
        ASSERT_TRUE(st->run().ok());
    }

    void ai_line(const std::string& tool, const std::string& id, const char* line) {
        auto st = db_.prepare("INSERT OR IGNORE INTO ai_lines VALUES(?1,?2,?3)");
        ASSERT_TRUE(st.ok());
        st->bind_all(tool, id, *records::line_hash(line));
        ASSERT_TRUE(st->run().ok());
    }

    // The first column of each row, NULL as "<null>", joined by "|".
    std::string query(const std::string& sql) {
        auto st = db_.prepare(sql);
        if (!st.ok()) return "error: " + st.error().message;
        std::string out;
        for (;;) {
            auto row = st->step();
            if (!row.ok() || !row.value()) break;
            if (!out.empty()) out += "|";
            out += st->is_null(0) ? "<null>" : std::string(st->text(0));
        }
        return out;
    }

    Result<bool> pass(const std::optional<Path>& git) {
        return git_pass(db_, git, std::chrono::steady_clock::now() + std::chrono::hours(1), places_);
    }

    TempDir t_;
    Path home_;
    Path git_;
    sqlite::Db db_;
    std::vector<Path> places_;
};

TEST_F(GitPass, AttributesSessionsCommitsAndAccounts) {
    // A repository whose only remote is not "origin", with a GitHub no-reply
    // address (a "+" in it) as its user.
    const Path alpha = repo("alpha", kBob);
    sh("git -C " + shell_quote(alpha.string()) + " remote add upstream git@GitHub.com:Team/Alpha.git");
    // A user's choice of pattern syntax must not change how the address matches.
    sh("git -C " + shell_quote(alpha.string()) + " config grep.patternType extended");
    commit(alpha, "12345+bob@users.noreply.github.com", "2024-03-01T08:00:00Z", "early.txt", "before\n");
    commit(alpha, "12345+bob@users.noreply.github.com", "2024-03-01T10:10:00Z", "src/main.c",
           "int x = 1;\n++i;\n    return   x;\nplain\n");
    const std::string mine = head(alpha);
    commit(alpha, "alice@example.com", "2024-03-01T10:20:00Z", "a.txt", "alice\n");
    commit(alpha, "x12345+bob@users.noreply.github.com", "2024-03-01T10:25:00Z", "b.txt", "lookalike\n");
    commit(alpha, kBob, "2024-03-01T11:40:00Z", "late.txt", "within the quarter hour after\n");
    const std::string late = head(alpha);
    fs::create_directories(alpha / "sub/dir");

    session("claude_code", "s1", (alpha / "sub/dir").string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:30:00.500Z");
    ai_line("claude_code", "s1", "++i;");
    ai_line("claude_code", "s1", "return x;");
    ai_line("claude_code", "s1", "never committed");
    // Same repository, another tool, no line hashes; and a sub-agent.
    session("gemini_cli", "g1", alpha.string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");
    session("codex", "sub", alpha.string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:30:00.000Z", true,
            std::string("feature/own"));

    // An e-mail with "{" in it, origin over HTTPS.
    const Path beta = repo("beta", "we{ird}@example.org");
    sh("git -C " + shell_quote(beta.string()) + " remote add origin https://Host.Example/o/beta.git");
    commit(beta, "we{ird}@example.org", "2024-03-02T10:00:00+02:00", "f.txt", "x\n");
    session("claude_code", "s2", beta.string(), "2024-03-02T07:00:00.000Z", "2024-03-02T09:00:00.000Z");

    // No remote at all.
    const Path gamma = repo("gamma", "g@example.org");
    commit(gamma, "g@example.org", "2024-03-03T10:00:00Z", "f.txt", "x\n");
    session("claude_code", "s3", gamma.string(), "2024-03-03T09:00:00.000Z", "2024-03-03T11:00:00.000Z");

    // Not a repository; no working directory at all.
    fs::create_directories(t_ / "plain/folder");
    session("claude_code", "s4", (t_ / "plain/folder/").string(), "2024-03-04T09:00:00.000Z",
            "2024-03-04T10:00:00.000Z");
    session("claude_code", "s5", std::nullopt, "2024-03-04T09:00:00.000Z", "2024-03-04T10:00:00.000Z");

    auto r = pass(git_);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r.value());

    const auto row = [&](const char* id) {
        return query(std::string("SELECT IFNULL(remote,'<null>')||' '||IFNULL(name,'<null>')||' '||"
                                 "IFNULL(git_branch,'<null>')||' '||git_checked||' v'||version FROM sessions "
                                 "WHERE session_id='") +
                     id + "'");
    };
    EXPECT_EQ(row("s1"), "github.com/Team/Alpha Alpha main 2024-03-01T11:30:00.500Z v2");
    EXPECT_EQ(row("sub"), "github.com/Team/Alpha Alpha feature/own 2024-03-01T11:30:00.000Z v2");
    EXPECT_EQ(row("s2"), "host.example/o/beta beta main 2024-03-02T09:00:00.000Z v2");
    EXPECT_EQ(row("s3"), "<null> gamma main 2024-03-03T11:00:00.000Z v2");
    EXPECT_EQ(row("s4"), "<null> folder <null> 2024-03-04T10:00:00.000Z v2");
    EXPECT_EQ(row("s5"), "<null> <null> <null> 2024-03-04T10:00:00.000Z v1");

    // Only the user's own commits of each window; the AI-written lines of the
    // first one counted, "++i;" among them.
    EXPECT_EQ(query("SELECT tool||' '||repo_remote||' '||sha||' '||session_id||' '||committed_at||' '||additions||' '||"
                    "deletions||' '||IFNULL(ai_additions,'<null>')||' '||files_changed||' v'||version FROM commits "
                    "ORDER BY tool, committed_at"),
              "claude_code github.com/Team/Alpha " + mine +
                  " s1 2024-03-01T10:10:00.000Z 4 0 2 1 v1|"
                  "claude_code github.com/Team/Alpha " +
                  late +
                  " s1 2024-03-01T11:40:00.000Z 1 0 0 1 v1|"
                  "claude_code host.example/o/beta " +
                  head(beta) +
                  " s2 2024-03-02T08:00:00.000Z 1 0 <null> 1 v1|"
                  "gemini_cli github.com/Team/Alpha " +
                  mine + " g1 2024-03-01T10:10:00.000Z 4 0 <null> 1 v1");

    EXPECT_EQ(query("SELECT tool||' '||acct_tool||' '||email||' v'||version FROM accounts ORDER BY tool, email"),
              std::string("claude_code git ") + kBob +
                  " v1|claude_code git g@example.org v1|"
                  "claude_code git we{ird}@example.org v1|codex git " +
                  kBob + " v1|gemini_cli git " + kBob + " v1");
    const accounts::Account bob{"git", std::string(kBob), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(query("SELECT account_ref FROM accounts WHERE tool='codex'"), *bob.account_ref());

    // Nothing changed: no git command runs and no version rises.
    const std::string versions =
        "SELECT group_concat(v) FROM (SELECT version AS v FROM sessions UNION ALL "
        "SELECT version FROM commits UNION ALL SELECT version FROM accounts)";
    const std::string before = query(versions);
    const size_t commands = log_lines(t_ / "bin").size();
    r = pass(git_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(log_lines(t_ / "bin").size(), commands);
    EXPECT_EQ(query(versions), before);

    // Activity moved but nothing it finds differs: git runs, versions stay.
    ASSERT_TRUE(db_.exec("UPDATE sessions SET last_activity_at='2024-03-01T11:31:00.000Z' WHERE session_id='s1'").ok());
    r = pass(git_);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(log_lines(t_ / "bin").size(), commands);
    EXPECT_EQ(query(versions), before);
}

TEST_F(GitPass, ProtectedFolderRunsNoGit) {
    const Path delta = repo("home/Documents/delta", kBob);
    sh("git -C " + shell_quote(delta.string()) + " remote add origin git@github.com:o/delta.git");
    commit(delta, kBob, "2024-03-01T10:00:00Z", "f.txt", "x\n");
    session("claude_code", "p", (delta / "src").string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z", false,
            std::string("topic"));

    // A path that the system would cut at its NUL byte, inside Documents.
    session("claude_code", "nul", (delta / "src").string() + std::string(1, '\0') + "/../../../../../x",
            "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");
    // A repository outside whose core.worktree names a protected folder.
    const Path outside = repo("outside", kBob);
    sh("git -C " + shell_quote(outside.string()) + " config core.worktree " + shell_quote(delta.string()));
    session("claude_code", "wt", outside.string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");

    auto r = pass(git_);
    ASSERT_TRUE(r.ok());
    const auto commands = log_lines(t_ / "bin");
    ASSERT_EQ(commands.size(), 1u);  // the outside repository's top level, found protected
    EXPECT_EQ(commands[0].find("Documents"), std::string::npos) << commands[0];
    EXPECT_EQ(query("SELECT IFNULL(remote,'<null>')||' '||name||' '||git_branch||' '||git_checked FROM sessions "
                    "WHERE session_id='p'"),
              "<null> src topic 2024-03-01T11:00:00.000Z");
    EXPECT_EQ(query("SELECT IFNULL(remote,'<null>')||' '||name FROM sessions WHERE session_id='wt'"), "<null> outside");
    EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE git_checked IS NULL"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM accounts"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM commits"), "0");
}

// A folder that is gone, or a file where a folder was, starts no git; a
// folder that is there but in no repository still asks git.
TEST_F(GitPass, FoldersThatAreGoneRunNoGit) {
    fs::create_directories(t_ / "plain/dir");
    test::write_file(t_ / "plain/file", "x");
    session("claude_code", "gone", (t_ / "deleted/project").string(), "2024-03-01T09:00:00.000Z",
            "2024-03-01T11:00:00.000Z");
    session("claude_code", "file", (t_ / "plain/file/sub").string(), "2024-03-01T09:00:00.000Z",
            "2024-03-01T11:00:00.000Z");
    session("claude_code", "plain", (t_ / "plain/dir").string(), "2024-03-01T09:00:00.000Z",
            "2024-03-01T11:00:00.000Z");
    auto r = pass(git_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    const auto commands = log_lines(t_ / "bin");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find("plain/dir"), std::string::npos) << commands[0];
    EXPECT_EQ(query("SELECT session_id||' '||IFNULL(remote,'<null>')||' '||name||' '||git_checked FROM sessions "
                    "ORDER BY session_id"),
              "file <null> sub 2024-03-01T11:00:00.000Z|gone <null> project 2024-03-01T11:00:00.000Z|"
              "plain <null> dir 2024-03-01T11:00:00.000Z");
}

TEST_F(GitPass, WithoutGitSessionsStillGetTheirNames) {
    session("claude_code", "a", "/nowhere/at/all/project", "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");
    auto r = pass(std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(query("SELECT name||' '||git_checked FROM sessions"), "project 2024-03-01T11:00:00.000Z");
}

TEST_F(GitPass, RecentlyCheckedActiveSessionsWaitAndTheDeadlineStops) {
    const auto at = [](int64_t minutes_ago) { return *utc::format_ms(utc::now_ms() - minutes_ago * 60000); };
    const Path repo_dir = repo("eps", kBob);
    session("claude_code", "busy", repo_dir.string(), at(60), at(1));
    session("claude_code", "stale", repo_dir.string(), at(60), at(1));
    ASSERT_TRUE(db_.exec(("UPDATE sessions SET git_checked='" + at(2) + "' WHERE session_id='busy'").c_str()).ok());
    ASSERT_TRUE(db_.exec(("UPDATE sessions SET git_checked='" + at(20) + "' WHERE session_id='stale'").c_str()).ok());
    const std::string busy_checked = query("SELECT git_checked FROM sessions WHERE session_id='busy'");

    // A deadline already passed: nothing is looked at.
    auto stopped = git_pass(db_, git_, std::chrono::steady_clock::now(), places_);
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(stopped.value());
    EXPECT_TRUE(log_lines(t_ / "bin").empty());

    auto r = pass(git_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(query("SELECT git_checked FROM sessions WHERE session_id='busy'"), busy_checked);
    EXPECT_EQ(query("SELECT git_checked = last_activity_at FROM sessions WHERE session_id='stale'"), "1");
    EXPECT_EQ(query("SELECT name FROM sessions WHERE session_id='stale'"), "eps");
}

TEST_F(GitPass, RepositoryConfigurationRunsNothing) {
    const Path marker = t_ / "marker";
    const Path evil = script(t_ / "evil.sh", "echo \"$0 $*\" >> " + shell_quote(marker.string()) + "\ncat \"$1\"\n");

    // Text conversion, fsmonitor and signature verification named by the
    // repository's own configuration, and a signed commit in the window.
    const Path hostile = repo("hostile", kBob);
    const std::string q = shell_quote(hostile.string());
    sh("git -C " + q + " remote add origin https://example.com/o/hostile.git");
    write_file(hostile / ".gitattributes", "*.txt diff=evil\n");
    commit(hostile, kBob, "2024-03-01T10:00:00Z", "a.txt", "hello\n");
    write_file(hostile / "a.txt", "hello\nadded by the assistant\n");
    sh("cd " + q +
       " && git add -A && GIT_AUTHOR_DATE=2024-03-01T10:05:00Z GIT_COMMITTER_DATE=2024-03-01T10:05:00Z "
       "git -c user.name=T -c user.email=" +
       shell_quote(kBob) + " commit -q -m second");
    // A signature header makes `git log` verify it when log.showSignature is on.
    sh("cd " + q + " && printf 'tree %s\\nparent %s\\nauthor T <" + std::string(kBob) +
       "> 1709287800 +0000\\ncommitter T <" + kBob +
       "> 1709287800 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQEz\\n -----END PGP SIGNATURE-----"
       "\\n\\nsigned\\n' $(git rev-parse HEAD^{tree}) $(git rev-parse HEAD) > ../signed.txt && "
       "git update-ref refs/heads/main $(git hash-object -t commit -w ../signed.txt)");
    const std::string e = shell_quote(evil.string());
    sh("git -C " + q + " config diff.evil.textconv " + e + " && git -C " + q + " config core.fsmonitor " + e +
       " && git -C " + q + " config log.showSignature true && git -C " + q + " config gpg.program " + e);

    // A partial clone whose promisor remote is a command, with a blob missing.
    const Path partial = repo("partial", kBob);
    const std::string p = shell_quote(partial.string());
    sh("git -C " + p + " remote add origin https://example.com/o/partial.git");
    commit(partial, kBob, "2024-03-01T10:00:00Z", "s.txt", "secret\n");
    sh("cd " + p +
       " && b=$(git rev-parse HEAD:s.txt) && rm -f .git/objects/$(echo $b | cut -c1-2)/$(echo $b | cut -c3-)"
       " && git config core.repositoryformatversion 1 && git config extensions.partialClone origin"
       " && git config remote.origin.promisor true && git config protocol.ext.allow always"
       " && git config remote.origin.url " +
       shell_quote("ext::sh -c touch% " + marker.string()));

    // Each of them is armed: plain git commands run the repository's programs.
    for (const std::string& command : {"git -C " + q + " show HEAD~1", "git -C " + q + " status",
                                       "git -C " + q + " log -1", "git -C " + p + " log --numstat"}) {
        fs::remove(marker);
        test::run(command + " >/dev/null 2>&1");
        EXPECT_TRUE(fs::exists(marker)) << command;
    }
    fs::remove(marker);

    for (const char* id : {"h", "p"}) ai_line("claude_code", id, "added by the assistant");
    session("claude_code", "h", hostile.string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");
    session("claude_code", "p", partial.string(), "2024-03-01T09:00:00.000Z", "2024-03-01T11:00:00.000Z");
    auto r = pass(git_);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
    // The repository still answers: its commits with the raw lines counted.
    EXPECT_EQ(query("SELECT group_concat(IFNULL(ai_additions,'<null>')) FROM (SELECT ai_additions FROM commits "
                    "WHERE session_id='h' ORDER BY committed_at)"),
              "0,1,0");
}

TEST_F(GitPass, AiAdditionsOfOneAndOfManyCommitsAgree) {
    const Path dir = repo("many", kBob);
    std::vector<std::string> shas;
    for (int i = 0; i < 60; ++i) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of "+".
        std::string file = "f", content = "++i;\n--j;\nline ";
        file += std::to_string(i % 7);
        file += ".txt";
        content += std::to_string(i);
        content += "\n";
        content += std::string(static_cast<size_t>(i % 3), '+');
        content += "x\n";
        commit(dir, kBob, "2024-03-01T10:00:00Z", file, content);
        shas.push_back(head(dir));
    }
    shas.push_back(shas[3]);  // asked twice
    const Hashes set = hashes_of({"++i;", "+x", "line 7", "++x"});
    const auto many = ai_additions_many(real_git(), dir, shas, set);
    ASSERT_EQ(many.size(), shas.size());
    for (size_t i = 0; i < shas.size(); ++i) EXPECT_EQ(many[i], ai_additions(real_git(), dir, shas[i], set)) << i;
    EXPECT_EQ(many[2], 2);  // a new file: "++i;" and "++x"
    EXPECT_EQ(many[7], 2);  // a rewritten file: "line 7" and "+x"
    EXPECT_EQ(ai_additions(real_git(), dir, "--output=/tmp/x", set), std::nullopt);
}

TEST_F(GitPass, AiAdditionsPastTheOutputCap) {
    const Path dir = repo("big", kBob);
    const std::string q = shell_quote(dir.string());
    std::vector<std::string> shas;
    // About 1.3 MiB, 4.8 MiB (over the cap on its own), 3.1 MiB of diff, then
    // a commit whose diff is not UTF-8 and a small one.
    for (const auto& [count, name] :
         std::vector<std::pair<int, std::string>>{{200000, "a"}, {700000, "b"}, {450000, "c"}}) {
        sh("cd " + q + " && { seq 1 " + std::to_string(count) + "; echo 'ai wrote this'; } > " + name +
           ".txt && git add -A && git commit -q -m " + name);
        shas.push_back(head(dir));
    }
    sh("cd " + q + " && printf 'caf\351\nai wrote this\n' > latin.txt && git add -A && git commit -q -m latin");
    shas.push_back(head(dir));
    sh("cd " + q + " && echo 'ai wrote this' > small.txt && git add -A && git commit -q -m small");
    shas.push_back(head(dir));

    const Hashes set = hashes_of({"ai wrote this"});
    // What is measured is the output cap: the diffs pass through git under
    // a sanitizer, on a machine that may be busy, with time to spare.
    const std::chrono::milliseconds limit = std::chrono::minutes(2);
    const auto many = ai_additions_many(real_git(), dir, shas, set, limit);
    const std::vector<std::optional<int64_t>> want = {1, std::nullopt, 1, std::nullopt, 1};
    EXPECT_EQ(many, want);
    for (size_t i = 0; i < shas.size(); ++i)
        EXPECT_EQ(ai_additions(real_git(), dir, shas[i], set, limit), want[i]) << i;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::git
