#include "collector/accounts.hpp"

#include "common/text.hpp"

#include <sys/stat.h>

#include <simdjson.h>

#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"

namespace ambrel::accounts {
namespace {

namespace fs = std::filesystem;
using json::element;
using json::object;

// Claims of the token issuer's identity tokens that describe the account sit
// under this member (or are flattened as "<member>.<claim>").
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
constexpr size_t kMaxPayload = 65536;
constexpr size_t kMaxPlanChars = 100;

// ---- UTF-8 text helpers ---------------------------------------------------

using text::trim;

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < s.size() && seen < count; ++seen) {
        const size_t n = text::decode_utf8(s, i).second;
        i += n ? n : 1;
    }
    return std::string(s.substr(0, i));
}

// ---- strict account-file decoding -------------------------------------------

// A listed text member: null leaves it absent, any other non-text fails.
bool text_member(const element& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    auto s = json::str(v);
    if (!s) return false;
    out = std::string(*s);
    return true;
}

struct TextField {
    std::string_view key;
    std::optional<std::string>* slot;
    bool seen = false;
};

// Fills the listed text members of an object; fails on a non-object, a listed
// key given twice or a listed key of another type.
bool text_members(const element& e, std::initializer_list<TextField> listed) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    std::vector<TextField> fields(listed);
    for (auto member : o) {
        for (auto& f : fields) {
            if (member.key != f.key) continue;
            if (f.seen || !text_member(member.value, *f.slot)) return false;
            f.seen = true;
        }
    }
    return true;
}

// A listed object member (null: absent) decoded by `decode_inner`; the same
// duplicate and type rules as above.
template <class Inner, class Decode>
bool object_member(const element& root, std::string_view key, std::optional<Inner>& out, Decode decode_inner) {
    object o;
    if (root.get_object().get(o) != simdjson::SUCCESS) return false;
    bool seen = false;
    for (auto member : o) {
        if (member.key != key) continue;
        if (seen) return false;
        seen = true;
        if (member.value.is_null()) continue;
        Inner inner;
        if (!decode_inner(member.value, inner)) return false;
        out = std::move(inner);
    }
    return true;
}

bool decode(const element& root, ClaudeFile& file) {
    return object_member(root, "oauthAccount", file.oauth_account, [](const element& e, ClaudeOauth& a) {
        return text_members(e, {{"emailAddress", &a.email_address},
                                {"accountUuid", &a.account_uuid},
                                {"organizationUuid", &a.organization_uuid},
                                {"billingType", &a.billing_type},
                                {"organizationType", &a.organization_type},
                                {"seatTier", &a.seat_tier},
                                {"userRateLimitTier", &a.user_rate_limit_tier}});
    });
}

bool decode(const element& root, CodexFile& file) {
    return object_member(root, "tokens", file.tokens, [](const element& e, CodexTokens& t) {
        return text_members(e, {{"id_token", &t.id_token}});
    });
}

// ---- Codex identity token ----------------------------------------------------

// URL-safe base64 that also takes "+" and "/"; stops at the first "=", drops
// leftover bits; none on any other character.
std::optional<std::string> base64url(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4 + 1);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        uint32_t v;
        if (c >= 'A' && c <= 'Z') v = static_cast<uint32_t>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<uint32_t>(c - 'a') + 26;
        else if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0') + 52;
        else if (c == '-' || c == '+') v = 62;
        else if (c == '_' || c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        buffer = (buffer << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
            buffer &= (1u << bits) - 1;
        }
    }
    return out;
}

// The claim's text from the first of: the issuer's auth member, the top level,
// the flattened "<auth member>.<name>". The first place holding the name
// decides, even when its value is not a text.
std::optional<std::string> claim(const element& claims, std::string_view name) {
    std::optional<element> decider;
    if (auto auth = json::get(claims, kAuthClaim); auth && auth->is_object()) decider = json::get(*auth, name);
    if (!decider) decider = json::get(claims, name);
    if (!decider) {
        std::string flat(kAuthClaim);
        flat += '.';
        flat += name;
        decider = json::get(claims, flat);
    }
    if (!decider) return std::nullopt;
    auto s = json::str(*decider);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

std::optional<Account> if_referable(Account a) {
    if (!a.account_id && !a.email) return std::nullopt;
    return a;
}

// ---- Cursor state database ------------------------------------------------

// Immutable: Cursor's own use of the file neither blocks nor is blocked.
std::string database_uri(const fs::path& path) { return sqlite::file_uri(path.native()) + "?immutable=1"; }

}  // namespace

std::optional<std::string> Account::account_ref() const {
    const std::optional<std::string>& key = account_id ? account_id : email;
    if (!key) return std::nullopt;
    std::string text = acct_tool;
    text += '|';
    text += *key;
    return sha256_hex(text);
}

template <class File>
std::optional<File> read_json(const fs::path& path) {
    // A missing, linked, oversized or unreadable file alike holds no account.
    auto bytes = read_small_file(path, kMaxAccountFile);
    if (!bytes.ok()) return std::nullopt;
    simdjson::dom::parser parser;
    element root;
    if (json::nested_deeper_than(*bytes) || parser.parse(*bytes).get(root) != simdjson::SUCCESS) return std::nullopt;
    File file;
    if (!decode(root, file)) return std::nullopt;
    return file;
}

template std::optional<ClaudeFile> read_json<ClaudeFile>(const fs::path&);
template std::optional<CodexFile> read_json<CodexFile>(const fs::path&);

std::optional<Account> claude(const fs::path& home, const fs::path& parent) {
    auto file = read_json<ClaudeFile>(home / ".claude.json");
    if (!file) file = read_json<ClaudeFile>(parent / ".claude.json");
    if (!file || !file->oauth_account) return std::nullopt;
    const ClaudeOauth& o = *file->oauth_account;

    Account a;
    a.acct_tool = "claude_code";
    a.email = o.email_address;
    a.account_id = o.account_uuid;
    a.org_id = o.organization_uuid;
    if (!o.organization_type && !o.seat_tier && !o.user_rate_limit_tier) {
        a.plan = o.billing_type;
    } else {
        std::string plan;
        plan += trim(o.organization_type.value_or(""));
        plan += '|';
        plan += trim(o.seat_tier.value_or(""));
        plan += '|';
        plan += trim(o.user_rate_limit_tier.value_or(""));
        a.plan = first_chars(plan, kMaxPlanChars);
    }
    return if_referable(std::move(a));
}

std::optional<Account> codex(const fs::path& codex_home) {
    auto file = read_json<CodexFile>(codex_home / "auth.json");
    if (!file || !file->tokens || !file->tokens->id_token) return std::nullopt;
    return codex_claims(*file->tokens->id_token);
}

std::optional<Account> codex_claims(std::string_view id_token) {
    const size_t dot = id_token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = id_token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    if (payload.size() > kMaxPayload) return std::nullopt;
    auto decoded = base64url(payload);
    if (!decoded) return std::nullopt;
    json::Parser parser;
    auto claims = parser.parse(*decoded);
    if (!claims) return std::nullopt;

    Account a;
    a.acct_tool = "codex";
    if (auto email = json::get_str(*claims, "email")) a.email = std::string(*email);
    a.account_id = claim(*claims, "chatgpt_account_id");
    a.org_id = claim(*claims, "chatgpt_workspace_id");
    if (!a.org_id) a.org_id = claim(*claims, "organization_id");
    a.plan = claim(*claims, "chatgpt_plan_type");
    return if_referable(std::move(a));
}

std::optional<std::string> cursor_value(sqlite::Db& db, std::string_view key) {
    auto stmt = db.prepare("SELECT value FROM ItemTable WHERE key = ?1");
    if (!stmt.ok()) return std::nullopt;
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row.ok() || !row.value() || stmt->type(0) != SQLITE_TEXT) return std::nullopt;
    const std::string_view text = stmt->text(0);
    if (!text::valid_utf8(text)) return std::nullopt;
    std::string_view v = trim(text);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    v = trim(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::optional<Account> cursor(const fs::path& cursor_home) {
    const fs::path path = cursor_home / "User" / "globalStorage" / "state.vscdb";
    struct stat own {};
    if (lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return std::nullopt;
    auto db = sqlite::Db::open(database_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db.ok()) return std::nullopt;

    auto email = cursor_value(*db, "cursorAuth/cachedEmail");
    if (!email || email->find('@') == std::string::npos) return std::nullopt;
    Account a;
    a.acct_tool = "cursor";
    a.email = std::move(email);
    if (auto plan = cursor_value(*db, "cursorAuth/stripeMembershipType")) a.plan = first_chars(*plan, kMaxPlanChars);
    return a;
}

}  // namespace ambrel::accounts
