// Reading what git prints: log records with their numstat, unified diffs
// measured against the line hashes an assistant wrote, and remote URLs. Text
// only: nothing here runs git.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ambrel::git {

using Hashes = std::unordered_set<std::string>;

// One commit of the log.
struct Commit {
    std::string sha;           // 40 hex digits
    std::string committed_at;  // as git prints %cI
    int64_t additions = 0;
    int64_t deletions = 0;
    int64_t files_changed = 0;
    bool operator==(const Commit&) const = default;
};

// 40 hexadecimal digits: the only form of a hash handed to a git command.
bool is_commit_hash(std::string_view s);

// Parses "%x1e%H%x09%cI%x09%ae" records with numstat lines; keeps only
// commits whose author e-mail equals `email` ignoring ASCII case.
std::vector<Commit> parse_log(std::string_view text, std::string_view email);

// Counts the added lines of a unified diff whose line hash is in the set.
// Hunks are followed by their line counts, so an added line that itself
// begins with "++" counts and a removed "--- x" is no file header.
int64_t count_ai_lines(std::string_view diff, const Hashes& hashes);

// One commit's part of the output of `git show --format=%x1e%H` for several
// commits: from its separator line to the next one (or the end).
struct ShownCommit {
    std::string sha;        // as written after the separator
    std::string_view text;  // into the output
    int64_t ai_lines = 0;   // `count_ai_lines` of its diff
};
// The commits of such an output in order; its part before the first
// separator belongs to none.
std::vector<ShownCommit> split_shown(std::string_view output, const Hashes& hashes);

// "host/path" of a remote URL (scp-like or URL form), user, port and a
// trailing ".git" removed, host lower-cased; none for local paths and URLs
// without host or path.
std::optional<std::string> normalize_remote(std::string_view url);

}  // namespace ambrel::git
