#include "collector/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "collector/accounts.hpp"
#include "collector/records/records.hpp"
#include "collector/store.hpp"
#include "common/counters.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::git {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxOutput = size_t{4} << 20;

// Settings given on every command line; they outrank the repository's own
// configuration, which could otherwise make a read-only command start an
// fsmonitor hook or a signature-verification program it names.
constexpr std::array<const char*, 4> kHardening = {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false"};

// Variables that relocate or redirect the repository (git's own list of
// repository-local variables): inherited from a parent git (a hook, say) they
// would point every command at the wrong repository.
constexpr std::array<std::string_view, 15> kRepositoryVariables = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                                   "GIT_CONFIG",
                                                                   "GIT_CONFIG_PARAMETERS",
                                                                   "GIT_CONFIG_COUNT",
                                                                   "GIT_OBJECT_DIRECTORY",
                                                                   "GIT_DIR",
                                                                   "GIT_WORK_TREE",
                                                                   "GIT_IMPLICIT_WORK_TREE",
                                                                   "GIT_GRAFT_FILE",
                                                                   "GIT_INDEX_FILE",
                                                                   "GIT_NO_REPLACE_OBJECTS",
                                                                   "GIT_REPLACE_REF_BASE",
                                                                   "GIT_PREFIX",
                                                                   "GIT_SHALLOW_FILE",
                                                                   "GIT_COMMON_DIR"};

// Our settings. An empty GIT_ALLOW_PROTOCOL allows no transport at all, so a
// partial clone whose promisor remote names a command ("ext::...") cannot make
// a log or show fetch (and run it); GIT_NO_LAZY_FETCH says the same to newer gits.
constexpr std::array<std::string_view, 5> kOwnVariables = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C",
                                                           "GIT_ALLOW_PROTOCOL=", "GIT_NO_LAZY_FETCH=1"};

// The last component of a path text, as a path's file name: "." components
// and trailing separators ignored; none for the root, ".." or no component.
std::optional<std::string> last_component(std::string_view path) {
    std::string_view last;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return text::lossy_utf8(last);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// `git show` without colour, external diff programs or the repository's
// text-conversion drivers; the format goes after "show".
std::vector<std::string> show_args(std::string format) {
    return {"show", std::move(format), "--unified=0", "--no-color", "--no-ext-diff", "--no-renames", "--no-textconv"};
}

// "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00": the fraction only when it is not zero.
std::optional<std::string> rfc3339_offset(int64_t ms) {
    auto seconds = utc::format_seconds(ms);
    if (!seconds) return std::nullopt;
    std::string out = seconds->substr(0, 19);
    const int64_t fraction = ((ms % 1000) + 1000) % 1000;
    if (fraction != 0) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(fraction));
        out += buffer;
    }
    out += "+00:00";
    return out;
}

// Commits are inserted or updated; the version rises only when a value changed.
constexpr const char* kUpsertCommit =
    "INSERT INTO commits(tool,repo_remote,sha,session_id,committed_at,additions,deletions,ai_additions,"
    "files_changed) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(tool,repo_remote,sha) DO UPDATE SET "
    "session_id=?4,committed_at=?5,additions=?6,deletions=?7,ai_additions=?8,files_changed=?9,"
    "version=version+1 WHERE (session_id,committed_at,additions,deletions,IFNULL(ai_additions,-1),"
    "files_changed) IS NOT (?4,?5,?6,?7,IFNULL(?8,-1),?9)";

constexpr const char* kUpdateSession =
    "UPDATE sessions SET remote=?3, name=?4, git_branch=?5, git_checked=?6, "
    "version = version + ((remote, name, git_branch) IS NOT (?3, ?4, ?5)) WHERE tool=?1 AND session_id=?2";

constexpr const char* kSelectSessions =
    "SELECT tool, session_id, cwd, branch, started_at, last_activity_at, is_subagent, IFNULL(git_checked,'') "
    "FROM sessions WHERE IFNULL(git_checked,'') <> last_activity_at ORDER BY last_activity_at DESC";

struct SessionRow {
    std::string tool;
    std::string session_id;
    std::optional<std::string> cwd;
    std::optional<std::string> branch;
    std::optional<std::string> started_at;
    std::string last_activity_at;
    bool is_subagent = false;
    std::string git_checked;
};

Result<std::vector<SessionRow>> changed_sessions(sqlite::Db& db) {
    TRY_ASSIGN(stmt, db.cached(kSelectSessions));
    std::vector<SessionRow> out;
    for (;;) {
        TRY_ASSIGN(row, stmt->step());
        if (!row) break;
        SessionRow s;
        s.tool = std::string(stmt->text(0));
        s.session_id = std::string(stmt->text(1));
        s.cwd = stmt->opt_text(2);
        s.branch = stmt->opt_text(3);
        s.started_at = stmt->opt_text(4);
        s.last_activity_at = std::string(stmt->text(5));
        s.is_subagent = stmt->int64(6) != 0;
        s.git_checked = std::string(stmt->text(7));
        out.push_back(std::move(s));
    }
    return out;
}

Status store_commits(sqlite::Db& db, const SessionRow& s, const Repo& repo, const Path& git) {
    const std::string& email = *repo.email;
    const std::string since = s.started_at.value_or("");
    std::string until = s.last_activity_at;
    if (auto ms = utc::parse_rfc3339(s.last_activity_at)) {
        if (auto text = rfc3339_offset(sat_add(*ms, 900000))) until = *text;
    }
    const std::vector<Commit> found = commits(git, repo.toplevel, email, since, until);
    if (found.empty()) return {};
    TRY_ASSIGN(hashes, ai_set(db, s.tool, s.session_id));
    std::vector<std::optional<int64_t>> ai(found.size());
    if (!hashes.empty()) {
        std::vector<std::string> shas;
        shas.reserve(found.size());
        for (const auto& c : found) shas.push_back(c.sha);
        ai = ai_additions_many(git, repo.toplevel, shas, hashes);
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const Commit& c = found[i];
        auto norm = records::norm_ts(c.committed_at);
        const std::string committed_at = norm ? norm->ts : c.committed_at;
        TRY_ASSIGN(stmt, db.cached(kUpsertCommit));
        stmt->bind_all(s.tool, *repo.remote, c.sha, s.session_id, committed_at, c.additions, c.deletions, ai[i],
                       c.files_changed);
        TRY(stmt->run());
    }
    return {};
}

// Runs one git command to its end, its time limit or its output cap.
Result<process::Finished> capture(const Path& git, const Path& dir, const std::vector<std::string>& args,
                                  std::chrono::milliseconds run_limit) {
    process::Invocation invocation;
    invocation.program = git.string();
    invocation.arguments.assign(kHardening.begin(), kHardening.end());
    invocation.arguments.emplace_back("-C");
    invocation.arguments.push_back(dir.string());
    invocation.arguments.insert(invocation.arguments.end(), args.begin(), args.end());
    invocation.environment = process::inherited_environment(kRepositoryVariables, kOwnVariables);
    invocation.output_cap = kMaxOutput;
    return process::run(invocation, Clock::now() + run_limit);
}

}  // namespace

std::vector<Path> git_candidates(const Env& env) {
    std::vector<Path> out = {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/usr/bin/git"};
    if (auto path = env("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            // An empty or relative entry would resolve against our own working
            // directory, which is no place to take a program from.
            if (!dir.empty() && dir[0] == '/') out.push_back(Path(std::string(dir)) / "git");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return out;
}

std::optional<Path> find_git_in(const std::vector<Path>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    }
    return std::nullopt;
}

std::optional<Path> find_git() { return find_git_in(git_candidates(homes::process_env)); }

std::optional<std::string> run(const Path& git, const Path& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds run_limit) {
    auto c = capture(git, dir, args, run_limit);
    if (!c.ok() || !c->succeeded() || !text::valid_utf8(c->output)) return std::nullopt;
    return std::move(c->output);
}

std::optional<Repo> repo_for(const Path& git, const Path& dir, const std::vector<Path>& places) {
    // A folder that is gone (a deleted project, a session of another
    // machine's paths) is in no repository: git would only fail to enter it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    auto top = run(git, dir, {"rev-parse", "--show-toplevel"});
    if (!top) return std::nullopt;
    // Only the line end goes: a top-level folder may end in a blank.
    std::string toplevel = *top;
    if (!toplevel.empty() && toplevel.back() == '\n') toplevel.pop_back();
    if (toplevel.empty() || toplevel.find('\n') != std::string::npos) return std::nullopt;
    // A repository's core.worktree can name any folder as its top level.
    if (consent_protected(Path(toplevel), places)) return std::nullopt;

    Repo repo;
    repo.toplevel = toplevel;
    std::optional<std::string> url = run(git, toplevel, {"remote", "get-url", "origin"});
    if (!url) {
        if (auto names = run(git, toplevel, {"remote"})) {
            const std::string first = names->substr(0, names->find('\n'));
            // A name that reads as an option would change the command.
            if (!first.empty() && first[0] != '-') url = run(git, toplevel, {"remote", "get-url", first});
        }
    }
    if (url) repo.remote = normalize_remote(*url);
    if (repo.remote) {
        repo.name = repo.remote->substr(repo.remote->rfind('/') + 1);
    } else {
        repo.name = last_component(toplevel).value_or("");
    }
    repo.branch = trimmed_nonempty(run(git, toplevel, {"branch", "--show-current"}));
    repo.email = trimmed_nonempty(run(git, toplevel, {"config", "user.email"}));
    return repo;
}

std::vector<Commit> commits(const Path& git, const Path& toplevel, std::string_view email, std::string_view since,
                            std::string_view until) {
    // The e-mail is matched as a literal text: as a pattern its "+" (GitHub's
    // no-reply addresses) or "{" would be read as operators, and the user's
    // grep.patternType could change which ones. The exact address is checked
    // again by parse_log.
    auto out = run(git, toplevel,
                   {"log", "--all", "--no-merges", "--regexp-ignore-case", "--fixed-strings",
                    "--author=" + std::string(email), "--since=" + std::string(since), "--until=" + std::string(until),
                    "--max-count=200", "--format=%x1e%H%x09%cI%x09%ae", "--numstat", "--no-renames"});
    if (!out) return {};
    return parse_log(*out, email);
}

std::optional<int64_t> ai_additions(const Path& git, const Path& toplevel, std::string_view sha, const Hashes& hashes,
                                    std::chrono::milliseconds run_limit) {
    if (!is_commit_hash(sha)) return std::nullopt;
    std::vector<std::string> args = show_args("--format=");
    args.emplace_back(sha);
    auto out = run(git, toplevel, args, run_limit);
    if (!out) return std::nullopt;
    return count_ai_lines(*out, hashes);
}

std::vector<std::optional<int64_t>> ai_additions_many(const Path& git, const Path& toplevel,
                                                      const std::vector<std::string>& shas, const Hashes& hashes,
                                                      std::chrono::milliseconds run_limit) {
    std::unordered_map<std::string, std::optional<int64_t>> answers;
    std::vector<std::string> pending;
    for (const auto& sha : shas) {
        if (is_commit_hash(sha) && std::find(pending.begin(), pending.end(), sha) == pending.end())
            pending.push_back(sha);
    }
    while (!pending.empty()) {
        // Each commit's diff follows a line of the record separator and its hash.
        std::vector<std::string> args = show_args("--format=%x1e%H");
        args.insert(args.end(), pending.begin(), pending.end());
        const auto c = capture(git, toplevel, args, run_limit);
        // Not started, lost or timed out: the commits stay without an answer.
        if (!c.ok() || (c->ending != process::Ending::Exited && c->ending != process::Ending::Signalled)) break;
        const bool whole = c->succeeded() && !c->capped;
        if (!whole && !c->capped) {
            // git refused the group: each commit on its own.
            for (const auto& sha : pending) answers[sha] = ai_additions(git, toplevel, sha, hashes, run_limit);
            break;
        }

        const std::vector<ShownCommit> shown = split_shown(c->output, hashes);
        // At the cap the last section was cut off: it is asked again.
        const size_t usable = c->capped && !shown.empty() ? shown.size() - 1 : shown.size();

        const auto is_pending = [&pending](const std::string& sha) {
            return std::find(pending.begin(), pending.end(), sha) != pending.end();
        };
        bool progress = false;
        for (size_t i = 0; i < usable; ++i) {
            const ShownCommit& commit = shown[i];
            if (!is_pending(commit.sha) || answers.count(commit.sha)) continue;
            // Each commit is held to what its own show would be: valid UTF-8.
            answers[commit.sha] =
                text::valid_utf8(commit.text) ? std::optional<int64_t>(commit.ai_lines) : std::nullopt;
            progress = true;
        }
        // The first commit alone is over the cap: no answer, as its own show.
        if (c->capped && !progress && !shown.empty() && is_pending(shown[0].sha)) {
            answers[shown[0].sha] = std::nullopt;
            progress = true;
        }
        std::erase_if(pending, [&answers](const std::string& sha) { return answers.count(sha) > 0; });
        if (whole) {
            // Not shown although asked for: each on its own.
            for (const auto& sha : pending) answers[sha] = ai_additions(git, toplevel, sha, hashes, run_limit);
            break;
        }
        if (!progress) break;
    }
    std::vector<std::optional<int64_t>> out(shas.size());
    for (size_t i = 0; i < shas.size(); ++i) {
        if (auto it = answers.find(shas[i]); it != answers.end()) out[i] = it->second;
    }
    return out;
}

Result<Hashes> ai_set(sqlite::Db& db, std::string_view tool, std::string_view session_id) {
    TRY_ASSIGN(stmt, db.cached("SELECT h FROM ai_lines WHERE tool=?1 AND session_id=?2"));
    stmt->bind_all(tool, session_id);
    Hashes out;
    for (;;) {
        TRY_ASSIGN(row, stmt->step());
        if (!row) break;
        out.emplace(stmt->text(0));
    }
    return out;
}

Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git, Clock::time_point deadline) {
    return git_pass(db, git, deadline, protected_places(homes::user_home(), homes::process_env));
}

Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git, Clock::time_point deadline,
                      const std::vector<Path>& places) {
    TRY_ASSIGN(sessions, changed_sessions(db));
    const std::string recent = utc::format_ms(utc::now_ms() - 600000).value_or("");
    // Each working directory is resolved once per pass; a protected one is
    // remembered as having no repository.
    std::unordered_map<std::string, std::optional<Repo>> repos;

    for (const SessionRow& s : sessions) {
        if (Clock::now() >= deadline) return false;
        // Still active and already looked at during this activity.
        if (!s.git_checked.empty() && s.last_activity_at > recent && s.git_checked > recent) continue;

        std::optional<std::string> remote;
        std::optional<std::string> git_branch = s.branch;
        std::optional<std::string> name = s.cwd ? last_component(*s.cwd) : std::nullopt;

        // A relative directory would be resolved against our own.
        if (s.cwd && git && !s.cwd->empty() && (*s.cwd)[0] == '/') {
            auto it = repos.find(*s.cwd);
            if (it == repos.end()) {
                std::optional<Repo> repo;
                if (!consent_protected(Path(*s.cwd), places)) repo = repo_for(*git, Path(*s.cwd), places);
                it = repos.emplace(*s.cwd, std::move(repo)).first;
            }
            if (const auto& repo = it->second) {
                remote = repo->remote;
                name = repo->name;
                if (!git_branch) git_branch = repo->branch;
                if (repo->email) {
                    accounts::Account account;
                    account.acct_tool = "git";
                    account.email = repo->email;
                    TRY(store::upsert_account(db, s.tool, account));
                    if (repo->remote && !s.is_subagent) TRY(store_commits(db, s, *repo, *git));
                }
            }
        }

        TRY_ASSIGN(stmt, db.cached(kUpdateSession));
        stmt->bind_all(s.tool, s.session_id, remote, name, git_branch, s.last_activity_at);
        TRY(stmt->run());
    }
    return true;
}

}  // namespace ambrel::git
