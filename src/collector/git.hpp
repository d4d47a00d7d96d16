// Git attribution: ties sessions to the repository of their working directory
// and to the commits their user made while they ran, with the number of added
// lines an assistant wrote (matched through `records::line_hash`).
//
// Only read-only git commands run, each bounded to 5 seconds and 4 MiB of
// output, never inside the user's Desktop, Documents and Downloads folders,
// cloud-storage folders or mounted volumes, and never running a program that
// the repository's own configuration names. Everything runs on the calling
// (collector) thread; at most one git child exists at a time per caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector/homes.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::git {

using Path = std::filesystem::path;
using Env = homes::Env;
using Hashes = std::unordered_set<std::string>;

// What one working directory resolves to.
struct Repo {
    std::string toplevel;
    std::optional<std::string> remote;  // normalised "host/path"
    std::string name;                   // last segment of remote, else of toplevel
    std::optional<std::string> branch;  // none on a detached head
    std::optional<std::string> email;   // user.email, trimmed; none when empty
    bool operator==(const Repo&) const = default;
};

// One commit of the log.
struct Commit {
    std::string sha;           // 40 hex digits
    std::string committed_at;  // as git prints %cI
    int64_t additions = 0;
    int64_t deletions = 0;
    int64_t files_changed = 0;
    bool operator==(const Commit&) const = default;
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
// 5 seconds and the output (at most its first 4 MiB) is valid UTF-8; a git
// still running at the deadline is killed with its process group.
std::optional<std::string> run(const Path& git, const Path& dir, const std::vector<std::string>& args);

// Top level, remote (origin, else the first remote), name, branch, e-mail;
// none when the directory is not in a work tree or git fails.
std::optional<Repo> repo_for(const Path& git, const Path& dir);
// The same, but none when the top level git names (a repository's
// core.worktree can name any folder) is a protected place.
std::optional<Repo> repo_for(const Path& git, const Path& dir, const std::vector<Path>& protected_places);

// "host/path" of a remote URL (scp-like or URL form), user, port and a
// trailing ".git" removed, host lower-cased; none for local paths and URLs
// without host or path.
std::optional<std::string> normalize_remote(std::string_view url);

// The places where git never runs: the Desktop, Documents and Downloads
// folders (their xdg-user-dirs names when set, found through
// $XDG_CONFIG_HOME or home/.config), the cloud-storage folders, and the
// mount roots /media, /mnt and /run/media (plus gvfs under
// $XDG_RUNTIME_DIR). Without a home only the mount places remain.
std::vector<Path> protected_places(const Path& home, const Env& env);
// True when the path, as written or with its links resolved, lies inside
// (component-wise) one of the places, or holds a NUL byte.
bool consent_protected(const Path& path, const std::vector<Path>& places);
bool consent_protected(const Path& path, const Path& home, const Env& env);
// With the user's home and the process environment.
bool consent_protected(const Path& path);

// The commits of the author e-mail (case-insensitive, literal) between since
// and until, at most 200, with their numstat; empty when git fails.
std::vector<Commit> commits(const Path& git, const Path& toplevel, std::string_view email, std::string_view since,
                            std::string_view until);
// Parses "%x1e%H%x09%cI%x09%ae" records with numstat lines; keeps only
// commits whose author e-mail equals `email` ignoring ASCII case.
std::vector<Commit> parse_log(std::string_view text, std::string_view email);

// Added lines of the commit whose hash is in the set; none when git fails.
std::optional<int64_t> ai_additions(const Path& git, const Path& toplevel, std::string_view sha,
                                    const Hashes& hashes);
// The same for several commits, shown by one git process; when their diffs
// pass the output cap the commits not yet answered are asked again, and a
// commit over the cap on its own gets no answer. In the order of `shas`.
std::vector<std::optional<int64_t>> ai_additions_many(const Path& git, const Path& toplevel,
                                                      const std::vector<std::string>& shas, const Hashes& hashes);
// Counts the added lines of a unified diff whose line hash is in the set.
// Hunks are followed by their line counts, so an added line that itself
// begins with "++" counts and a removed "--- x" is no file header.
int64_t count_ai_lines(std::string_view diff, const Hashes& hashes);

// The line hashes recorded for one session.
Result<Hashes> ai_set(sqlite::Db& db, std::string_view tool, std::string_view session_id);

// The git step of a scan pass, inside the caller's open transaction: every
// session whose last activity changed since it was last checked gets its
// remote, name and branch, the git user's e-mail as an account, and the
// user's commits of its time window. Gives true when every session was
// processed, false when the deadline stopped it first; a database error fails.
Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git,
                      std::chrono::steady_clock::time_point deadline);
// The same with the protected places given.
Result<bool> git_pass(sqlite::Db& db, const std::optional<Path>& git, std::chrono::steady_clock::time_point deadline,
                      const std::vector<Path>& protected_places);

}  // namespace ambrel::git
