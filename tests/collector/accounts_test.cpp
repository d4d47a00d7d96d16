#include "collector/accounts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::accounts {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using Opt = std::optional<std::string>;

// Independent of the code under test: base64url without padding through OpenSSL.
std::string b64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string jwt(std::string_view claims) { return b64url(R"({"alg":"RS256"})") + "." + b64url(claims) + ".c2ln"; }

Account acct(std::string tool, Opt email, Opt id, Opt org, Opt plan) {
    return Account{std::move(tool), std::move(email), std::move(id), std::move(org), std::move(plan)};
}

// ---- account reference -----------------------------------------------------------

TEST(AccountRef, HashesToolAndIdElseEmail) {
    EXPECT_EQ(acct("codex", std::nullopt, "A1", std::nullopt, std::nullopt).account_ref(),
              "12af404857bc9fcabd507591564f37398bf68a4e5e53d924d25ff1b0365e1d2f");
    EXPECT_EQ(acct("claude_code", "E", "U", "O", "p").account_ref(),
              "5fcefbbc26f2448789ac8f11c3c0cf9a5f52d9c9e21789510bf8f48e1f320d60");
    EXPECT_EQ(acct("claude_code", "E", std::nullopt, "O", std::nullopt).account_ref(),
              "46d354ab45c3be53a04f4c1c50a8fea9aaff7ab761001991a0e29e3c95b897e1");
    // A present but empty id is still the id.
    EXPECT_EQ(acct("codex", "e@x.io", "", std::nullopt, std::nullopt).account_ref(),
              "b6311fc1f44d1cf7da84753b319db6376641d15c0a0c5a05a75a10e1207b58bf");
    EXPECT_EQ(acct("cursor", std::nullopt, std::nullopt, "O", "pro").account_ref(), std::nullopt);
}

// ---- strict account files ----------------------------------------------------------

TEST(ReadJson, AcceptsOnlyTheFileFormat) {
    struct {
        const char* name;
        std::string text;
        bool readable;
        Opt email;  // oauthAccount.emailAddress when readable
    } cases[] = {
        {"plain", R"({"oauthAccount":{"emailAddress":"a@b.c"}})", true, "a@b.c"},
        {"unlisted keys of any type, repeated",
         R"({"x":1,"x":[{}],"oauthAccount":{"emailAddress":"a@b.c","y":{},"y":2}})", true, "a@b.c"},
        {"white space after the document", "{\"oauthAccount\":null} \n\t\r\n", true, std::nullopt},
        {"null leaves the key absent", R"({"oauthAccount":{"emailAddress":null}})", true, std::nullopt},
        {"no listed key", R"({"projects":{}})", true, std::nullopt},
        {"listed key twice", R"({"oauthAccount":{"emailAddress":"a@b.c"},"oauthAccount":null})", false, {}},
        {"nested listed key twice", R"({"oauthAccount":{"emailAddress":"a@b.c","emailAddress":"d@e.f"}})", false, {}},
        {"nested listed key twice, once null", R"({"oauthAccount":{"accountUuid":null,"accountUuid":"U"}})", false, {}},
        {"listed key of another type", R"({"oauthAccount":"a@b.c"})", false, {}},
        {"nested key of another type", R"({"oauthAccount":{"accountUuid":7}})", false, {}},
        {"nested key as boolean", R"({"oauthAccount":{"billingType":true}})", false, {}},
        {"trailing garbage", R"({"oauthAccount":null} x)", false, {}},
        {"second document", R"({} {})", false, {}},
        {"not an object", R"([{"oauthAccount":null}])", false, {}},
        {"cut off", R"({"oauthAccount":{"emailAddress":"a@b)", false, {}},
        {"empty", "", false, {}},
        {"not UTF-8", "{\"oauthAccount\":{\"emailAddress\":\"a\xff\"}}", false, {}},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / "f.json", c.text);
        auto file = read_json<ClaudeFile>(tmp / "f.json");
        ASSERT_EQ(file.has_value(), c.readable);
        if (!c.readable) continue;
        EXPECT_EQ(file->oauth_account ? file->oauth_account->email_address : std::nullopt, c.email);
    }
}

TEST(ReadJson, CodexFileHasItsOwnListedKeys) {
    TempDir tmp;
    struct {
        std::string text;
        bool readable;
        Opt id_token;
    } cases[] = {
        {R"({"tokens":{"id_token":"t","access_token":1},"OPENAI_API_KEY":null})", true, "t"},
        {R"({"tokens":null})", true, std::nullopt},
        {R"({"tokens":{"id_token":null}})", true, std::nullopt},
        {R"({"tokens":{"id_token":5}})", false, {}},
        {R"({"tokens":[]})", false, {}},
        {R"({"tokens":{"id_token":"t","id_token":"u"}})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(tmp / "auth.json", c.text);
        auto file = read_json<CodexFile>(tmp / "auth.json");
        ASSERT_EQ(file.has_value(), c.readable);
        if (c.readable) { EXPECT_EQ(file->tokens ? file->tokens->id_token : std::nullopt, c.id_token); }
    }
}

TEST(ReadJson, ReadsOnlyRegularFilesWithinTheCap) {
    TempDir tmp;
    write_file(tmp / "real.json", "{}");
    fs::create_symlink(tmp / "real.json", tmp / "link.json");
    fs::create_directory(tmp / "dir.json");
    ASSERT_EQ(mkfifo((tmp / "fifo.json").c_str(), 0600), 0);

    EXPECT_TRUE(read_json<ClaudeFile>(tmp / "real.json").has_value());
    for (const char* name : {"link.json", "dir.json", "fifo.json", "missing.json"})
        EXPECT_FALSE(read_json<ClaudeFile>(tmp / name).has_value()) << name;

    // A document padded with white space up to the cap is read; one byte more is refused.
    std::string padded = "{}";
    padded.resize(kMaxAccountFile, ' ');
    write_file(tmp / "padded.json", padded);
    EXPECT_TRUE(read_json<ClaudeFile>(tmp / "padded.json").has_value());
    test::append_file(tmp / "padded.json", " ");
    EXPECT_FALSE(read_json<ClaudeFile>(tmp / "padded.json").has_value());
}

TEST(ReadJson, EveryTruncationIsRefused) {
    const std::string text =
        R"({"numStartups":3,"oauthAccount":{"accountUuid":"U","emailAddress":"e@x.io","seatTier":"s"},"x":[1,2.5e3,null]})";
    TempDir tmp;
    for (size_t n = 0; n <= text.size(); ++n) {
        write_file(tmp / ".claude.json", text.substr(0, n));
        EXPECT_EQ(read_json<ClaudeFile>(tmp / ".claude.json").has_value(), n == text.size()) << n;
        EXPECT_EQ(claude(tmp.path(), tmp / "none").has_value(), n == text.size()) << n;
    }
}

// ---- Claude Code -------------------------------------------------------------------

TEST(ClaudeAccount, HomeFileFirstThenTheContainingFolder) {
    const std::string account_a = R"({"oauthAccount":{"accountUuid":"A","emailAddress":"a@x.io"}})";
    const std::string account_b = R"({"oauthAccount":{"accountUuid":"B"}})";
    struct {
        const char* name;
        std::optional<std::string> in_home;    // home/.claude.json
        std::optional<std::string> in_parent;  // parent/.claude.json
        bool home_is_link = false;
        bool parent_is_link = false;
        Opt want_id;
    } cases[] = {
        {"home file wins", account_a, account_b, false, false, "A"},
        {"missing home file: the parent's", std::nullopt, account_b, false, false, "B"},
        {"home file without oauthAccount ends the search", R"({"numStartups":3})", account_b, false, false,
         std::nullopt},
        {"home file with null oauthAccount ends the search", R"({"oauthAccount":null})", account_b, false, false,
         std::nullopt},
        {"unreadable home file: the parent's", R"({"oauthAccount":{}} trailing)", account_b, false, false, "B"},
        {"linked home file is not read: the parent's", account_a, account_b, true, false, "B"},
        {"linked parent file is not read either", std::nullopt, account_b, false, true, std::nullopt},
        {"account without id or e-mail is none", R"({"oauthAccount":{"organizationUuid":"O"}})", account_b, false,
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path parent = tmp / "user";
        const fs::path home = parent / ".claude";
        fs::create_directories(home);
        auto put = [&](const fs::path& where, const std::optional<std::string>& text, bool as_link) {
            if (!text) return;
            const fs::path target = as_link ? tmp / ("elsewhere" + where.parent_path().filename().string()) : where;
            write_file(target, *text);
            if (as_link) fs::create_symlink(target, where);
        };
        put(home / ".claude.json", c.in_home, c.home_is_link);
        put(parent / ".claude.json", c.in_parent, c.parent_is_link);
        auto a = claude(home, parent);
        EXPECT_EQ(a ? a->account_id : std::nullopt, c.want_id);
    }
}

TEST(ClaudeAccount, FieldsAndPlan) {
    const std::string long_tier(120, 'x');
    std::string wide_tier;  // 120 two-byte characters
    for (int i = 0; i < 120; ++i) wide_tier += "\xc3\xa9";
    struct {
        const char* name;
        std::string oauth;
        Opt plan;
    } cases[] = {
        {"billing type only, as written", R"("billingType":" B ")", " B "},
        {"no plan at all", R"("billingType":null)", std::nullopt},
        {"tiers trimmed and joined", R"("billingType":"B","organizationType":" T ","userRateLimitTier":"R")", "T||R"},
        {"Unicode white space trimmed", "\"seatTier\":\"\xe3\x80\x80S\xc2\xa0\"", "|S|"},
        {"an empty tier still counts", R"("organizationType":"")", "||"},
        {"cut to 100 characters", R"("organizationType":")" + long_tier + "\"", std::string(100, 'x')},
        {"cut in characters, not bytes", "\"seatTier\":\"" + wide_tier + "\"", "|" + wide_tier.substr(0, 2 * 99)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(
            tmp / "h/.claude.json",
            R"({"oauthAccount":{"emailAddress":"e@x.io","accountUuid":"U","organizationUuid":"O",)" + c.oauth + "}}");
        auto a = claude(tmp / "h", tmp.path());
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, acct("claude_code", "e@x.io", "U", "O", c.plan));
        EXPECT_EQ(a->account_ref(), "5fcefbbc26f2448789ac8f11c3c0cf9a5f52d9c9e21789510bf8f48e1f320d60");
    }
}

TEST(ClaudeAccount, NoContainingFolderMeansNoSecondFile) {
    TempDir tmp;
    // The empty parent stands for "none": the second path is the relative
    // ".claude.json", which does not exist in the test's working directory.
    ASSERT_FALSE(fs::exists(".claude.json"));
    EXPECT_EQ(claude(tmp / "missing", ""), std::nullopt);
}

// ---- Codex -------------------------------------------------------------------------

TEST(CodexClaims, DecodesTheTokenPayload) {
    const std::string ns = "https://api.openai.com/auth";
    const std::string full = R"({"email":"e@x.io",")" + ns +
                             R"(":{"chatgpt_account_id":"A1","chatgpt_workspace_id":"W","chatgpt_plan_type":"plus"}})";
    struct {
        const char* name;
        std::string token;
        std::optional<Account> want;
    } cases[] = {
        {"three parts", jwt(full), acct("codex", "e@x.io", "A1", "W", "plus")},
        {"header.payload", b64url("{}") + "." + b64url(full), acct("codex", "e@x.io", "A1", "W", "plus")},
        {"no dot", b64url(full), std::nullopt},
        {"decoding stops at the first =", "h." + b64url(R"({"email":"p@x.io"})") + "==*junk.sig",
         acct("codex", "p@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"a character outside the alphabet",
         [&] {
             std::string t = jwt(full);
             t[30] = '*';  // inside the payload
             return t;
         }(),
         std::nullopt},
        {"+ and / are taken as - and _",
         [] {
             std::string p = b64url(R"({"email":"a???>>>@x.io"})");
             for (char& c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
             return "h." + p;
         }(),
         acct("codex", "a?\?\?>>>@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"payload not JSON", "h." + b64url("{nope") + ".s", std::nullopt},
        {"payload with trailing bytes", "h." + b64url(R"({"email":"e@x.io"} x)") + ".s", std::nullopt},
        {"empty payload", "h..s", std::nullopt},
        {"e-mail only: referenced by e-mail", jwt(R"({"email":"e@x.io"})"),
         acct("codex", "e@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"e-mail of another type", jwt(R"({"email":5,"chatgpt_account_id":"A1"})"),
         acct("codex", std::nullopt, "A1", std::nullopt, std::nullopt)},
        {"e-mail only at the top level", jwt(R"({")" + ns + R"(":{"email":"e@x.io"}})"), std::nullopt},
        {"neither id nor e-mail", jwt(R"({"chatgpt_plan_type":"pro"})"), std::nullopt},
        {"the namespaced claim wins over the top level",
         jwt(R"({"chatgpt_workspace_id":"TOP","chatgpt_account_id":"A1",")" + ns +
             R"(":{"chatgpt_workspace_id":"NS"}})"),
         acct("codex", std::nullopt, "A1", "NS", std::nullopt)},
        {"a namespaced number decides: no value, top level not consulted",
         jwt(R"({"chatgpt_account_id":"TOP","email":"e@x.io",")" + ns + R"(":{"chatgpt_account_id":7}})"),
         acct("codex", "e@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"organization_id when no workspace id", jwt(R"({"chatgpt_account_id":"A1","organization_id":"ORG"})"),
         acct("codex", std::nullopt, "A1", "ORG", std::nullopt)},
        {"a workspace id of another type falls back to organization_id",
         jwt(R"({"chatgpt_account_id":"A1","chatgpt_workspace_id":[],"organization_id":"ORG"})"),
         acct("codex", std::nullopt, "A1", "ORG", std::nullopt)},
        {"namespace that is not an object is passed over", jwt(R"({")" + ns + R"(":"x","chatgpt_account_id":"A1"})"),
         acct("codex", std::nullopt, "A1", std::nullopt, std::nullopt)},
        {"flattened claim names",
         jwt(R"({")" + ns + R"(.chatgpt_account_id":"A1",")" + ns + R"(.chatgpt_plan_type":"team"})"),
         acct("codex", std::nullopt, "A1", std::nullopt, "team")},
        {"the plan is not cut",
         jwt(R"({"chatgpt_account_id":"A1","chatgpt_plan_type":")" + std::string(300, 'p') + "\"}"),
         acct("codex", std::nullopt, "A1", std::nullopt, std::string(300, 'p'))},
        {"claims that are not an object", jwt(R"(["e@x.io"])"), std::nullopt},
        {"payload over 64 KiB", "h." + b64url(R"({"email":"e@x.io","pad":")" + std::string(50000, 'z') + "\"}") + ".s",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codex_claims(c.token), c.want);
    }
    // Just within the payload limit.
    std::string claims = R"({"email":"e@x.io","pad":")";
    claims += std::string(49152 - claims.size() - 2, 'z') + "\"}";
    ASSERT_EQ(b64url(claims).size(), 65536u);
    EXPECT_TRUE(codex_claims("h." + b64url(claims)).has_value());
}

TEST(CodexAccount, ReadsAuthJson) {
    TempDir tmp;
    const std::string token = jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"A1"}})");
    write_file(tmp / "cx/auth.json", R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + token + R"("}})");
    auto a = codex(tmp / "cx");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->account_ref(), "12af404857bc9fcabd507591564f37398bf68a4e5e53d924d25ff1b0365e1d2f");

    // The same file through a link is never read.
    fs::create_directories(tmp / "linked");
    fs::create_symlink(tmp / "cx/auth.json", tmp / "linked/auth.json");
    EXPECT_EQ(codex(tmp / "linked"), std::nullopt);

    for (const char* text : {R"({"tokens":null})", R"({"tokens":{}})", R"({"tokens":{"id_token":null}})",
                             R"({"tokens":{"id_token":"no-dot"}})"}) {
        write_file(tmp / "bad/auth.json", text);
        EXPECT_EQ(codex(tmp / "bad"), std::nullopt) << text;
    }
    EXPECT_EQ(codex(tmp / "missing"), std::nullopt);
}

// ---- Cursor ------------------------------------------------------------------------

// A state database made with the sqlite3 command; `rows` is SQL of VALUES tuples.
void make_state_db(const fs::path& home, const std::string& rows) {
    const fs::path db = home / "User/globalStorage/state.vscdb";
    fs::create_directories(db.parent_path());
    const std::string sql = "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);" +
                            (rows.empty() ? std::string() : "INSERT INTO ItemTable VALUES " + rows + ";");
    ASSERT_EQ(test::run("sqlite3 " + test::shell_quote(db.string()) + " " + test::shell_quote(sql)), 0);
}

TEST(CursorAccount, ReadsTheStateDatabase) {
    struct {
        const char* name;
        std::string rows;
        std::optional<Account> want;
    } cases[] = {
        {"plain", R"(('cursorAuth/cachedEmail','c@x.io'),('cursorAuth/stripeMembershipType','pro'),('other','x'))",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, "pro")},
        {"quotes and white space around the stored text",
         "('cursorAuth/cachedEmail',' \"\"c@x.io\" '||char(10)),('cursorAuth/stripeMembershipType','\" free_trial \"')",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, "free_trial")},
        {"no plan", "('cursorAuth/cachedEmail','c@x.io')",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"plan cut to 100 characters",
         "('cursorAuth/cachedEmail','c@x.io'),('cursorAuth/stripeMembershipType','" + std::string(150, 'p') + "')",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, std::string(100, 'p'))},
        {"plan stored as a blob", "('cursorAuth/cachedEmail','c@x.io'),('cursorAuth/stripeMembershipType',X'70726f')",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"plan as a number", "('cursorAuth/cachedEmail','c@x.io'),('cursorAuth/stripeMembershipType',3)",
         acct("cursor", "c@x.io", std::nullopt, std::nullopt, std::nullopt)},
        {"e-mail without @", "('cursorAuth/cachedEmail','nobody')", std::nullopt},
        {"e-mail blob", "('cursorAuth/cachedEmail',CAST('c@x.io' AS BLOB))", std::nullopt},
        {"e-mail only quotes", "('cursorAuth/cachedEmail','\"\" \"')", std::nullopt},
        {"e-mail NULL", "('cursorAuth/cachedEmail',NULL)", std::nullopt},
        {"no rows", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        make_state_db(tmp / "Cursor", c.rows);
        auto a = cursor(tmp / "Cursor");
        EXPECT_EQ(a, c.want);
        if (a) { EXPECT_EQ(a->account_ref(), "713f1e1d32b4ffed5cdb7a3e08e07d68a15d5437fb2abcf06c9b0ffcefe37c33"); }
    }
}

TEST(CursorAccount, OpensTheNamedFileWhateverItsPathHolds) {
    // Each home gets its own account; a wrongly escaped URI would open
    // another file (or none) and give another account (or none).
    TempDir tmp;
    const char* names[] = {"a#b",         "q?x=1",  "p%41q",       "s%2Fz",   "per%",
                           "back\\slash", "sp ace", "caf\xc3\xa9", "raw\xff", "x?immutable=0#"};
    // The decoys a URI that decodes "%41" or "%2F" (or drops the rest after
    // "?" or "#") would reach instead.
    make_state_db(tmp / "pAq", "('cursorAuth/cachedEmail','decoy@x.io')");
    make_state_db(tmp / "a", "('cursorAuth/cachedEmail','decoy@x.io')");
    int n = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string email = "u";
        email += std::to_string(n++);
        email += "@x.io";
        make_state_db(tmp / name, "('cursorAuth/cachedEmail','" + email + "')");
        auto a = cursor(tmp / name);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->email, email);
    }
    // A leading "//" is still a path, not a host name.
    auto a = cursor("/" + (tmp / "a#b").string());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->email, "u0@x.io");
}

TEST(CursorAccount, RefusesWhatIsNotARegularDatabaseFile) {
    TempDir tmp;
    make_state_db(tmp / "real", "('cursorAuth/cachedEmail','c@x.io')");
    fs::create_directories(tmp / "link/User/globalStorage");
    fs::create_symlink(tmp / "real/User/globalStorage/state.vscdb", tmp / "link/User/globalStorage/state.vscdb");
    fs::create_directories(tmp / "dir/User/globalStorage/state.vscdb");
    write_file(tmp / "text/User/globalStorage/state.vscdb", "not a database");
    make_state_db(tmp / "notable", "");
    ASSERT_EQ(test::run("sqlite3 " + test::shell_quote((tmp / "notable/User/globalStorage/state.vscdb").string()) +
                        " 'DROP TABLE ItemTable; CREATE TABLE t(x)'"),
              0);
    for (const char* home : {"link", "dir", "text", "notable", "missing"})
        EXPECT_EQ(cursor(tmp / home), std::nullopt) << home;

    // A linked home folder is fine: only the database file itself must not be a link.
    fs::create_directory_symlink(tmp / "real", tmp / "home-link");
    EXPECT_TRUE(cursor(tmp / "home-link").has_value());
}

TEST(CursorAccount, ReadsWhileAnotherConnectionHoldsTheDatabase) {
    TempDir tmp;
    make_state_db(tmp / "c", "('cursorAuth/cachedEmail','c@x.io')");
    auto writer = sqlite::Db::open((tmp / "c/User/globalStorage/state.vscdb").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE; UPDATE ItemTable SET value = value;").ok());
    auto a = cursor(tmp / "c");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->email, "c@x.io");
    ASSERT_TRUE(writer->exec("ROLLBACK").ok());
}

TEST(CursorAccount, ValueLookupOnAnOpenConnection) {
    TempDir tmp;
    make_state_db(tmp / "c", "('k','  \"v\"  '),('blob',X'00'),('int',1),('empty',' \"\" ')");
    auto db = sqlite::Db::open((tmp / "c/User/globalStorage/state.vscdb").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(cursor_value(*db, "k"), "v");
    for (const char* key : {"blob", "int", "empty", "missing"}) EXPECT_EQ(cursor_value(*db, key), std::nullopt) << key;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::accounts
