// Git attribution: ties sessions to the repository of their working directory
// and to the commits their user made while they ran, with the number of added
// lines an assistant wrote (matched through `records::line_hash`).
//
// Only read-only git commands run, each bounded to 5 seconds and 4 MiB of
// output, never inside the user's Desktop, Documents and Downloads folders,
// cloud-storage folders or mounted volumes, and never running a program that
// the repository's own configuration names. Everything runs on the calling
// (collector) thread; at most one git child exists at a time per caller.
// The consent rules (git_consent.hpp) and the reading of git's output
// (git_parse.hpp) come with this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/git_consent.hpp"
#include "collector/git_parse.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::git {

// What one working directory resolves to.
struct Repo {
    std::string toplevel;
    std::optional<std::string> remote;  // normalised "host/path"
    std::string name;                   // last segment of remote, else of toplevel
    std::optional<std::string> branch;  // none on a detached head
    std::optional<std::string> email;   // user.email, trimmed; none when empty
    bool operator==(const Repo&) const = default;
};

// The places git is looked for, in order: fixed installation paths, then each
// absolute directory of PATH joined with "git".
std::vector<Path> git_candidates(const Env& env);
// The first candidate that is an executable regular file (links followed).
std::optional<Path> find_git_in(const std::vector<Path>& candidates);
// `find_git_in(git_candidates(process environment))`.
std::optional<Path> find_git();

// Runs `git -c <hardening> -C dir args...` with standard input and error on
// /dev/null, none of our descriptors, the inherited environment with
// GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0, LC_ALL=C and transports
// disabled. Gives standard output only when git exited with status 0 within
// `run_limit` (5 seconds) and the output (at most its first 4 MiB) is valid
// UTF-8; a git still running at the deadline is killed with its process
// group. (Only tests that pass large outputs through a loaded machine give
// a longer limit.)
inline constexpr std::chrono::milliseconds kRunLimit{5000};
std::optional<std::string> run(const Path& git, const Path& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds run_limit = kRunLimit);

// Top level, remote (origin, else the first remote), name, branch, e-mail;
// none when the directory is not in a work tree, git fails, or the top level
// git names (a repository's core.worktree can name any folder) is a
// protected place.
std::optional<Repo> repo_for(const Path& git, const Path& dir, const std::vector<Path>& protected_places);

// The commits of the author e-mail (case-insensitive, literal) between since
// and until, at most 200, with their numstat; empty when git fails.
std::vector<Commit> commits(const Path& git, const Path& toplevel, std::string_view email, std::string_view since,
                            std::string_view until);

// Added lines of the commit whose hash is in the set; none when git fails.
std::optional<int64_t> ai_additions(const Path& git, const Path& toplevel, std::string_view sha, const Hashes& hashes,
                                    std::chrono::milliseconds run_limit = kRunLimit);
// The same for several commits, shown by one git process; when their diffs
// pass the output cap the commits not yet answered are asked again, and a
// commit over the cap on its own gets no answer. In the order of `shas`.
std::vector<std::optional<int64_t>> ai_additions_many(const Path& git, const Path& toplevel,
                                                      const std::vector<std::string>& shas, const Hashes& hashes,
                                                      std::chrono::milliseconds run_limit = kRunLimit);

// The line hashes recorded for one session.
Result<Hashes> ai_set(sqlite::Db& db, std::string_view tool, std::string_view session_id);

// The git step of a scan pass, inside the caller's open transaction: every
// session whose last activity changed since it was last checked gets its
// remote, name and branch, the git user's e-mail as an account, and the
// user's commits of its time window. Gives true when every session was
// processed, false when the deadline stopped it first; a database error fails.
Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git, std::chrono::steady_clock::time_point deadline);
// The same with the protected places given.
Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git, std::chrono::steady_clock::time_point deadline,
                      const std::vector<Path>& protected_places);

}  // namespace ambrel::git
