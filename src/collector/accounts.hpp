// The signed-in accounts of Claude Code (".claude.json"), Codex ("auth.json",
// the claims of its identity token) and Cursor (its editor state database).
//
// The readers only read, keep nothing between calls, and never report an
// error: a missing, linked, oversized, malformed or unreadable source gives no
// account. Any thread; each call opens and closes its own file or database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace ambrel::accounts {

// One tool account. `acct_tool` is the tool's key ("claude_code", "codex",
// "cursor"), or "git" for the git user's e-mail.
struct Account {
    std::string acct_tool;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    std::optional<std::string> org_id;
    std::optional<std::string> plan;

    // The stable reference that shows neither address nor id: SHA-256 as 64
    // lower-case hex of "<acct_tool>|<account_id, else email>"; none when both
    // are absent.
    std::optional<std::string> account_ref() const;

    bool operator==(const Account&) const = default;
};

// The listed parts of Claude Code's ".claude.json".
struct ClaudeOauth {
    std::optional<std::string> email_address;         // emailAddress
    std::optional<std::string> account_uuid;          // accountUuid
    std::optional<std::string> organization_uuid;     // organizationUuid
    std::optional<std::string> billing_type;          // billingType
    std::optional<std::string> organization_type;     // organizationType
    std::optional<std::string> seat_tier;             // seatTier
    std::optional<std::string> user_rate_limit_tier;  // userRateLimitTier
};
struct ClaudeFile {
    std::optional<ClaudeOauth> oauth_account;  // oauthAccount
};

// The listed parts of Codex's "auth.json".
struct CodexTokens {
    std::optional<std::string> id_token;
};
struct CodexFile {
    std::optional<CodexTokens> tokens;
};

// Files larger than this are not read, and no more than this is parsed.
inline constexpr uint64_t kMaxAccountFile = 64ull << 20;

// One account file, read strictly: the path itself (not a link) must be a
// regular file within the size cap; the document must be one object whose
// listed keys each appear at most once with their type (null meaning absent),
// followed by nothing but white space. Unlisted keys are ignored. `File` is
// `ClaudeFile` or `CodexFile`.
template <class File>
std::optional<File> read_json(const std::filesystem::path& path);

// Claude Code: home/.claude.json, or when that cannot be read,
// parent/.claude.json (a file that was read but has no account ends the search).
std::optional<Account> claude(const std::filesystem::path& home, const std::filesystem::path& parent);

// Codex: the identity token of codex_home/auth.json.
std::optional<Account> codex(const std::filesystem::path& codex_home);

// The account in the claims (the payload, base64url) of a Codex identity token.
std::optional<Account> codex_claims(std::string_view id_token);

// Cursor: cursor_home/User/globalStorage/state.vscdb, opened read-only and
// immutable so that Cursor's own use of it neither blocks nor is blocked.
std::optional<Account> cursor(const std::filesystem::path& cursor_home);

// One text value of the state database's `ItemTable`, trimmed of white space
// and surrounding double quotes; none when absent, not text, empty or on error.
std::optional<std::string> cursor_value(sqlite::Db& db, std::string_view key);

}  // namespace ambrel::accounts
