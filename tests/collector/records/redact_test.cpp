#include "collector/records/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::redact {
namespace AMBREL_TEST_LOCAL {

// Real-looking secrets of every kind the rules know.
const std::string kAnthropic =
    "sk-ant-api03-"
    "Xq7vB2nL9kR4tY6uP1sD8fG3hJ5wZ0cVaB_cD3eF4gH5iJ6kL7mN8oP9qR0sT1uV2wX3yZ4-AA";
const std::string kOpenAi = "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7cDe0fGh3iJk";
const std::string kGithubClassic = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
const std::string kGithubFine = "github_pat_11ABCDEFG0aBcDeFgHiJkLmN_oPqRsTuVwXyZ0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kGitlab = "glpat-xK3mP9qR2sT5vW8yZ1bC";
const std::string kSlack = "xoxb-2048123456-4096123456789-aBcDeFgHiJkLmNoPqRsTuVwX";
const std::string kAwsId = "AKIAIOSFODNN7EXAMPLE";
const std::string kAwsTempId = "ASIAY34FZKBOKMUTVV7A";
const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kGoogle = "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIy"
    "fQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kRsaBlock =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi\nZ1BfHHuYbrz0fFqZ8wq3DAQAB\n"
    "-----END RSA PRIVATE KEY-----";

const std::string kNbsp = "\xC2\xA0";

struct Case {
    const char* what;
    std::string input;
    std::string want;
    uint32_t count;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Redacted r = redact(c.input);
        EXPECT_EQ(r.text, c.want) << c.what;
        EXPECT_EQ(r.count, c.count) << c.what;
        const Redacted plain = redact_unfiltered(c.input);
        EXPECT_EQ(plain.text, r.text) << "prefilter differs: " << c.what;
        EXPECT_EQ(plain.count, r.count) << "prefilter differs: " << c.what;
    }
}

TEST(Redact, RulesAndTheirEdges) {
    expect_cases({
        // private_key
        {"rsa block inside text", "key:\n" + kRsaBlock + "\ndone", "key:\n[REDACTED:private_key]\ndone", 1},
        {"pkcs8 and encrypted labels",
         "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY----- / -----BEGIN ENCRYPTED PRIVATE "
         "KEY-----\nMIIF\n"
         "-----END ENCRYPTED PRIVATE KEY-----",
         "[REDACTED:private_key] / [REDACTED:private_key]", 2},
        {"pgp key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n",
         "[REDACTED:private_key]\n", 1},
        {"block without an end line runs to the end of the text",
         "cat id_ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\nAAAAA",
         "cat id_ed25519\n[REDACTED:private_key]", 1},
        {"stops at the first end line",
         "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\nmiddle\n-----END EC PRIVATE KEY-----",
         "[REDACTED:private_key]\nmiddle\n-----END EC PRIVATE KEY-----", 1},

        // connection_string
        {"url credentials", "postgres://admin:s3cr3tP4ss@db.example.com:5432/app",
         "postgres://[REDACTED:connection_string]@db.example.com:5432/app", 1},
        {"scheme with plus", "uri = mongodb+srv://app_user:Zx9%40pw@cluster0.ab1cd.mongodb.net/prod?retryWrites=true",
         "uri = mongodb+srv://[REDACTED:connection_string]@cluster0.ab1cd.mongodb.net/prod?retryWrites=true", 1},
        {"empty user name still hides the password", "REDIS_URL redis://:p4ssw0rdXYZ@cache.internal:6379/0",
         "REDIS_URL redis://[REDACTED:connection_string]@cache.internal:6379/0", 1},
        {"user without password is left", "ssh://git@github.com:22/org/repo.git",
         "ssh://git@github.com:22/org/repo.git", 0},

        // jwt: tokens begin with eyJ, the base64url of '{"' and a letter
        {"json web token", "id_token " + kJwt + " end", "id_token [REDACTED:jwt] end", 1},
        {"jwt after Bearer is replaced once", "Authorization: Bearer " + kJwt, "Authorization: Bearer [REDACTED:jwt]",
         1},
        {"short jwt parts are left", "eyJhbGciOiJ.eyJzdWIi.abc", "eyJhbGciOiJ.eyJzdWIi.abc", 0},

        // anthropic_key, openai_key
        {"anthropic key wins over openai", "key " + kAnthropic, "key [REDACTED:anthropic_key]", 1},
        {"anthropic key with 30 characters", "sk-ant-" + std::string("a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5"),
         "[REDACTED:anthropic_key]", 1},
        {"openai key", "OPENAI " + kOpenAi + ".", "OPENAI [REDACTED:openai_key].", 1},
        {"openai prefix with 19 characters is left", "sk-abcdefghij123456789", "sk-abcdefghij123456789", 0},
        {"prefix inside a word is left", "task-abcdefghijklmnopqrstuvwxyz", "task-abcdefghijklmnopqrstuvwxyz", 0},

        // github_token (both forms), gitlab_token, slack_token
        {"both github forms", kGithubClassic + " and " + kGithubFine,
         "[REDACTED:github_token] and [REDACTED:github_token]", 2},
        {"github oauth and refresh",
         "gho_16C7e42F292c6912E7710c838347Ae178B4a,ghr_16C7e42F292c6912E7710c838347Ae178B4a",
         "[REDACTED:github_token],[REDACTED:github_token]", 2},
        {"classic prefix with 29 characters is left", "ghp_16C7e42F292c6912E7710c838347A",
         "ghp_16C7e42F292c6912E7710c838347A", 0},
        {"gitlab", "git clone https://oauth2:" + kGitlab + "@gitlab.com/g/p.git",
         "git clone https://[REDACTED:connection_string]@gitlab.com/g/p.git", 1},
        {"gitlab alone", "token " + kGitlab, "token [REDACTED:gitlab_token]", 1},
        {"slack", "SLACK " + kSlack, "SLACK [REDACTED:slack_token]", 1},
        {"slack user token", "xoxp-1234567890-abcdef", "[REDACTED:slack_token]", 1},

        // aws_access_key, aws_secret
        {"aws ids", kAwsId + " " + kAwsTempId, "[REDACTED:aws_access_key] [REDACTED:aws_access_key]", 2},
        {"aws id needs a boundary at its end", kAwsId + "X", kAwsId + "X", 0},
        {"aws credentials file",
         "[default]\naws_access_key_id = " + kAwsId + "\naws_secret_access_key = " + kAwsSecret + "\n",
         "[default]\naws_access_key_id = [REDACTED:aws_access_key]\naws_secret_access_key = [REDACTED:aws_secret]\n",
         2},
        {"aws secret in json", R"({"AwsSecretAccessKey": ")" + kAwsSecret + R"("})",
         R"({"AwsSecretAccessKey": "[REDACTED:aws_secret]"})", 1},
        {"aws secret as env line", "AWS_SECRET_ACCESS_KEY=" + kAwsSecret, "AWS_SECRET_ACCESS_KEY=[REDACTED:aws_secret]",
         1},

        // google_api_key
        {"google key", "key=" + kGoogle + "&q=1", "key=[REDACTED:google_api_key]&q=1", 1},
        {"google key takes exactly 35", kGoogle + "ZZ", "[REDACTED:google_api_key]ZZ", 1},

        // bearer
        {"bearer with 26 letters", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz",
         "Authorization: Bearer [REDACTED:bearer]", 1},
        {"bearer with 15 letters is left", "Authorization: Bearer abcdefghijklmno",
         "Authorization: Bearer abcdefghijklmno", 0},
        {"bearer in any case with padding",
         "authorization: bearer dGhpcyBpcyBhIHRva2VuIHZhbHVl==", "authorization: bearer [REDACTED:bearer]", 1},

        // env
        {"export with a mixed value", "export API_KEY=abc123def456\n", "export API_KEY=[REDACTED:env]\n", 1},
        {"digits only are left", "export API_KEY=123456\n", "export API_KEY=123456\n", 0},
        {"a variable reference is left", "export API_KEY=${OTHER_KEY}\n", "export API_KEY=${OTHER_KEY}\n", 0},
        {"quoted reference is left", "DB_PASSWORD=\"${VAULT_DB_PASSWORD}\"", "DB_PASSWORD=\"${VAULT_DB_PASSWORD}\"", 0},
        {"quoted value with spaces", "  SESSION_SECRET = \"long enough phrase\"\nNEXT=1",
         "  SESSION_SECRET = [REDACTED:env]\nNEXT=1", 1},
        {"dotenv lines", "PORT=8080\nSTRIPE_SECRET_KEY=whsec_live_51Habc\nDEBUG=true\n",
         "PORT=8080\nSTRIPE_SECRET_KEY=[REDACTED:env]\nDEBUG=true\n", 1},
        {"a line ending in CR LF", "DB_PASSWORD=hunterhunter\r\nUSER=app\r\n",
         "DB_PASSWORD=[REDACTED:env]\r\nUSER=app\r\n", 1},
        {"lower-case names are not env lines", "export api_key=abc\n", "export api_key=abc\n", 0},

        // assignment
        {"unquoted letters and digits", "token=abc12345 rest", "token=[REDACTED:assignment] rest", 1},
        {"quoted value with its quotes", "client_secret: 'k3y-Value_9'", "client_secret: [REDACTED:assignment]", 1},
        {"quoted eight bytes", "password = \"abcdefgh\";", "password = [REDACTED:assignment];", 1},
        {"json key", R"({"password": "correcthorsebattery", "user": "amy"})",
         R"({"password": [REDACTED:assignment], "user": "amy"})", 1},
        {"unquoted letters only are left", "token=abcdefghijk", "token=abcdefghijk", 0},
        {"quoted seven bytes are left", "token = \"abc1234\"", "token = \"abc1234\"", 0},
        {"quoted value with a space is left", "token = \"abc 12345\"", "token = \"abc 12345\"", 0},
        {"a comparison is left", "if token == \"abcdef123456\":", "if token == \"abcdef123456\":", 0},
        {"walrus and arrow are left", "token := \"abcdef123456\" // apikey => \"abcdef123456\"",
         "token := \"abcdef123456\" // apikey => \"abcdef123456\"", 0},
        {"placeholders are left", "password=<your-password-1> apiKey: {{ .Values.key1 }} secret=${SECRET_1}",
         "password=<your-password-1> apiKey: {{ .Values.key1 }} secret=${SECRET_1}", 0},
        {"unquoted value stops at punctuation", "passwd=hunter2hunter2;next", "passwd=[REDACTED:assignment];next", 1},

        // Unicode neighbours. \b is the ASCII boundary: a non-ASCII letter
        // next to a token is a boundary, so tokens in CJK prose are found.
        {"token right after ideographs", "令牌ghp_16C7e42F292c6912E7710c838347Ae178B4a。",
         "令牌[REDACTED:github_token]。", 1},
        {"accented letter before a key", "clé" + kOpenAi, "clé[REDACTED:openai_key]", 1},
        {"aws id before a non-ASCII letter", kAwsId + "é", "[REDACTED:aws_access_key]é", 1},
        {"url right after an ideograph", "点击https://u:pw12345@example.com",
         "点击https://[REDACTED:connection_string]@example.com", 1},
        // \s and \S are Unicode white space.
        {"non-breaking space after Bearer", "Authorization: Bearer" + kNbsp + "abcdefghijklmnopqrstuvwxyz",
         "Authorization: Bearer" + kNbsp + "[REDACTED:bearer]", 1},
        {"ideographic space before an aws secret", "aws_secret_access_key =\xE3\x80\x80" + kAwsSecret,
         "aws_secret_access_key =\xE3\x80\x80[REDACTED:aws_secret]", 1},
        {"non-breaking space inside a quoted value is white space", "token = \"abcd" + kNbsp + "efgh1234\"",
         "token = \"abcd" + kNbsp + "efgh1234\"", 0},
        {"non-breaking space ends an unquoted value", "token=abcd1234" + kNbsp + "rest",
         "token=[REDACTED:assignment]" + kNbsp + "rest", 1},
        {"non-breaking space ends a url password", "ftp://user:pw" + kNbsp + "x@host",
         "ftp://user:pw" + kNbsp + "x@host", 0},
        {"trailing non-breaking space is trimmed before the check", "API_KEY=1234" + kNbsp, "API_KEY=1234" + kNbsp, 0},
        // RE2 folds long s and the Kelvin sign into "s" and "k" under (?i).
        {"case folding beyond ASCII",
         "pa\xC5\xBFsword=abcd1234 api\xE2\x84\xAA"
         "ey: abcd1234",
         "pa\xC5\xBFsword=[REDACTED:assignment] api\xE2\x84\xAA"
         "ey: [REDACTED:assignment]",
         2},

        // Text that already holds markers.
        {"env marker is kept", "export API_KEY=[REDACTED:env]\n", "export API_KEY=[REDACTED:env]\n", 0},
        {"url marker is kept", "postgres://[REDACTED:connection_string]@db:5432",
         "postgres://[REDACTED:connection_string]@db:5432", 0},
        {"a marker and a new secret", "[REDACTED:openai_key] then " + kOpenAi,
         "[REDACTED:openai_key] then [REDACTED:openai_key]", 1},

        // Several rules in one text, each replaced once, in rule order.
        {"mixed",
         "curl -H \"Authorization: Bearer abcdefghijklmnopqrstuvwxyz012\" https://api.example.com\n"
         "export GITHUB_TOKEN=" +
             kGithubClassic + "\nconfig = {\"api_key\": \"" + kOpenAi + "\", \"retries\": 3}\n",
         "curl -H \"Authorization: Bearer [REDACTED:bearer]\" https://api.example.com\n"
         "export GITHUB_TOKEN=[REDACTED:github_token]\nconfig = {\"api_key\": \"[REDACTED:openai_key]\", \"retries\": "
         "3}\n",
         3},
        {"empty text", "", "", 0},
    });
}

// Ordinary tool output must come out byte for byte.
TEST(Redact, OrdinaryTextIsUnchanged) {
    const std::vector<std::string> texts = {
        // C++
        "#include <string>\n"
        "std::string token = lexer.next_token();\n"
        "if (token == \"=>\") return parse_arrow();\n"
        "auto api_key = config.get(\"api_key\");\n"
        "static constexpr char kSecretName[] = \"ambrel\";\n"
        "for (int i = 0; i < n; ++i) sum += values[i]; // O(n)\n"
        "std::unique_ptr<Token> tok = std::make_unique<Token>(TokenKind::Identifier);\n",
        // Python
        "def get_password(user: str) -> str:\n"
        "    token = os.environ.get(\"API_TOKEN\")\n"
        "    password = getpass.getpass(\"Password: \")\n"
        "    headers = {\"Authorization\": f\"Bearer {token}\"}\n"
        "    secret_name = \"prod/db\"\n"
        "    if password != confirm:\n"
        "        raise ValueError(\"passwords differ\")\n"
        "    return hashlib.sha256(password.encode()).hexdigest()\n",
        // JavaScript / TypeScript
        "const token = await getToken();\n"
        "fetch(url, { headers: { Authorization: `Bearer ${token}` } });\n"
        "const passwordInput = document.querySelector('#password');\n"
        "export function isTokenExpired(token: Token): boolean { return token.exp < Date.now() / 1000; }\n"
        "const apiKey = process.env.API_KEY ?? '';\n",
        // Shell
        "export PATH=\"$HOME/.local/bin:$PATH\"\n"
        "git log --oneline -n 5\n"
        "curl -sS https://api.example.com/v1/items?page=2 | jq '.items[] | .id'\n"
        "echo \"$API_KEY\" | docker login --username ci --password-stdin registry.example.com\n"
        "ssh-keygen -t ed25519 -C \"me@example.com\" -f ~/.ssh/id_ed25519\n"
        "read -rs PASSWORD\n"
        "export API_TIMEOUT=30\n",
        // JSON lines as the tools write them
        R"({"type":"assistant","model":"claude-3-5-sonnet-20241022","usage":{"input_tokens":1234,"output_tokens":567,"cache_read_input_tokens":0}})"
        "\n"
        R"({"id":"123e4567-e89b-12d3-a456-426614174000","token_count":42,"max_tokens":4096,"token_type":"bearer"})"
        "\n"
        R"({"cwd":"/home/amy/src/app","gitBranch":"feature/token-refresh","version":"1.0.43"})"
        "\n",
        // Logs
        "2024-05-01T12:00:00.123Z INFO  [auth] token refreshed for user_id=42 (expires_in=3600)\n"
        "2024-05-01T12:00:01.456Z WARN  [http] GET /api/v1/secrets/list 200 12ms\n"
        "[2024-05-01 12:00:02] DEBUG cache hit key=user:42:profile ttl=300\n"
        "E0501 12:00:03.000000  1234 client.go:88] password authentication failed for user \"app\"\n",
        // git
        "commit 9fceb02d0ae598e95dc970b74767f19372d61af8\n"
        "Author: Jane Doe <jane@example.com>\n"
        "Date:   Mon May 6 10:00:00 2024 +0200\n\n"
        "    Merge pull request #42 from org/feature/token-refresh\n\n"
        "diff --git a/src/auth.ts b/src/auth.ts\nindex 3b18e51..a4f2c9d 100644\n",
        // Base64 image data and certificates
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\n"
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUEXAMPLE\n-----END CERTIFICATE-----\n"
        "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n",
        // Prose, in several languages
        "Rotate the API key every 90 days and never commit secrets to the repository.\n"
        "The bearer of this letter is a friend. Set your password: it must be long.\n"
        "Tokens per minute: 40000. See https://docs.example.com/guide#section-2 or postgres://db:5432/app.\n"
        "Das Passwort für den Server ändern. Le mot de passe a expiré. 请不要把密钥提交到仓库。\n"
        "scikit-learn, risk-assessment-framework-v2 and task-runner-configuration-file.\n",
    };
    for (const std::string& t : texts) {
        const Redacted r = redact(t);
        EXPECT_EQ(r.text, t);
        EXPECT_EQ(r.count, 0u) << t;
    }
}

TEST(Redact, Validators) {
    struct EnvCase {
        const char* value;
        bool want;
    } env_cases[] = {
        {"abc123", true},     {"123456", false}, {"\"123456\"", false}, {"${HOME}", false},
        {"'${HOME}'", false}, {"\"\"", false},   {"  ", false},         {"$", true},
        {"$HOME", true},      {"12 34", true},   {"x", true},           {"\"'abc'\"", true},
    };
    for (const auto& c : env_cases) EXPECT_EQ(env_value(c.value), c.want) << c.value;

    struct AssignCase {
        const char* separator;
        const char* value;
        bool want;
    } assign_cases[] = {
        {" ", "abc12345", true},
        {"", "abcd1234", true},
        {"=", "abc12345", false},
        {"> ", "abc12345", false},
        {" ", "abcdefgh", false},
        {" ", "12345678", false},
        {" ", "abc1234", false},
        {" ", "\"abcdefgh\"", true},
        {" ", "'abcdefg'", false},
        {" ", "\"abc defgh\"", false},
        {" ", "\"${ABCDEFGH}\"", false},
        {" ", "<password1>", false},
        {" ", "{abcdefgh12}", false},
        {" ",
         "\"\xC2\xA0"
         "abcdefgh\"",
         false},
    };
    for (const auto& c : assign_cases)
        EXPECT_EQ(assignment_value(c.separator, c.value), c.want) << c.separator << "|" << c.value;
}

TEST(Redact, CapCutsOnCharacterBoundaries) {
    const std::string ellipsis = "\xE2\x80\xA6[truncated]";

    const Redacted ascii = redact_and_cap_to(std::string(3000, 'a'), 2048);
    EXPECT_EQ(ascii.text, std::string(2034, 'a') + ellipsis);
    EXPECT_EQ(ascii.text.size(), 2048u);

    const std::string exact(2048, 'b');
    EXPECT_EQ(redact_and_cap_to(exact, 2048).text, exact);

    // "é" takes bytes 2033 and 2034: the cut moves back to byte 2033.
    const std::string accented = std::string(2033, 'c') + "é" + std::string(100, 'c');
    const Redacted cut = redact_and_cap_to(accented, 2048);
    EXPECT_EQ(cut.text, std::string(2033, 'c') + ellipsis);
    // A three-byte character straddling the cut.
    const std::string ideograph = std::string(2032, 'd') + "密" + std::string(100, 'd');
    EXPECT_EQ(redact_and_cap_to(ideograph, 2048).text, std::string(2032, 'd') + ellipsis);
    // A character that ends right at the cut stays.
    const std::string whole = std::string(2031, 'e') + "密" + std::string(100, 'e');
    EXPECT_EQ(redact_and_cap_to(whole, 2048).text, std::string(2031, 'e') + "密" + ellipsis);

    // Redaction runs first and its count survives a cut that removes the marker.
    const std::string tail_secret = std::string(3000, 'f') + " " + kOpenAi;
    const Redacted counted = redact_and_cap_to(tail_secret, 2048);
    EXPECT_EQ(counted.count, 1u);
    EXPECT_EQ(counted.text, std::string(2034, 'f') + ellipsis);
    // A secret that the cut would split is gone before the cut.
    const Redacted split = redact_and_cap_to(std::string(2020, 'g') + " " + kOpenAi, 2048);
    EXPECT_EQ(split.text, std::string(2020, 'g') + " [REDACTED:openai_key]");

    // Only continuation bytes: no boundary but 0.
    EXPECT_EQ(redact_and_cap_to(std::string(100, '\x80'), 20).text, ellipsis);
    // A cap below the marker never gives more than the cap.
    EXPECT_EQ(redact_and_cap_to("abcdefghijklmnopqrstuvwxyz", 10).text, "abcdefghij");
}

// The literal prefilter must find exactly what a search of the whole text
// finds. Texts built from fragments that sit near the rules' edges.
TEST(Redact, PrefilterAgreesWithWholeTextSearch) {
    const std::vector<std::string> pieces = {
        kAnthropic,
        kOpenAi,
        kGithubClassic,
        kGithubFine,
        kGitlab,
        kSlack,
        kAwsId,
        kAwsTempId,
        kAwsSecret,
        kGoogle,
        kJwt,
        kRsaBlock,
        "-----BEGIN PRIVATE KEY-----",
        "-----END PRIVATE KEY-----",
        "-----BEGIN ",
        "://",
        "https://",
        "u:p@",
        ":pw1@",
        "@",
        ":",
        "=",
        "==",
        ":=",
        "=>",
        " ",
        "\t",
        "\n",
        "\r\n",
        "\r",
        "\"",
        "'",
        "${",
        "<",
        "{",
        "export ",
        "API_KEY",
        "SECRET",
        "TOKEN",
        "PASSWORD",
        "_",
        "token",
        "Token",
        "PASSWD",
        "api_key",
        "ApiKey",
        "secret",
        "aws_secret",
        "AWS_SECRET_ACCESS_KEY",
        "aws",
        "Bearer ",
        "bearer\t",
        "abc123def456",
        "12345678",
        "abcdefgh",
        "eyJ",
        "eyJabcdefghij.",
        "sk-",
        "sk-ant-",
        "ghp_",
        "github_pat_",
        "glpat-",
        "xoxb-",
        "AKIA",
        "AIza",
        "é",
        "令",
        kNbsp,
        "\xE3\x80\x80",
        "\xC5\xBF",
        "\xE2\x84\xAA",
        "[REDACTED:env]",
        "[REDACTED:",
        "-",
        ".",
        "/",
        "+",
        "a",
        "Z",
        "0",
        "9",
        "\xFF",
        "\x80",
    };
    std::mt19937 rng(20240501);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) text += pieces[pick(rng)];
        const Redacted fast = redact(text);
        const Redacted plain = redact_unfiltered(text);
        ASSERT_EQ(fast.text, plain.text) << text;
        ASSERT_EQ(fast.count, plain.count) << text;
    }
}

TEST(Redact, ThreadsShareTheRules) {
    const std::string text = "export API_KEY=abc123def456\n" + kRsaBlock + "\n" + kJwt + " " + kGithubClassic;
    const Redacted want = redact(text);
    ASSERT_EQ(want.count, 4u);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const Redacted r = redact(text);
                if (r.text != want.text || r.count != want.count) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

// collectorctl redact: standard input to standard output exactly.
struct CliResult {
    int status;
    std::string out;
    std::string err;
};

CliResult run_redact(std::string_view input, const std::string& flags) {
    test::TempDir dir;
    test::write_file(dir / "in", input);
    const std::string tool = test::program("collectorctl").string();
    const int status =
        test::run(test::shell_quote(tool) + " redact " + flags + " <" + test::shell_quote((dir / "in").string()) +
                  " >" + test::shell_quote((dir / "out").string()) + " 2>" + test::shell_quote((dir / "err").string()));
    return {status, test::read_file(dir / "out"), test::read_file(dir / "err")};
}

TEST(CollectorctlRedact, WritesTheRedactedTextExactly) {
    const CliResult plain = run_redact("export API_KEY=abc123def456\n", "");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "export API_KEY=[REDACTED:env]\n");
    EXPECT_EQ(plain.err, "redactions=1\n");

    static const char kRaw[] = "no secret\0here\r\n\xFF";
    const std::string binary(kRaw, sizeof kRaw - 1);
    const CliResult raw = run_redact(binary, "");
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, binary);
    EXPECT_EQ(raw.err, "redactions=0\n");

    const CliResult capped = run_redact(std::string(40, 'x') + " " + kGithubClassic, "--cap 20");
    EXPECT_EQ(capped.status, 0);
    EXPECT_EQ(capped.out, "xxxxxx\xE2\x80\xA6[truncated]");
    EXPECT_EQ(capped.err, "redactions=1\n");

    EXPECT_EQ(run_redact("", "").out, "");
}

TEST(CollectorctlRedact, RejectsBadCaps) {
    for (const char* flags : {"--cap 14", "--cap 0", "--cap -5", "--cap x", "--cap", "extra"}) {
        const CliResult r = run_redact("text", flags);
        EXPECT_EQ(r.status, 2) << flags;
        EXPECT_EQ(r.out, "") << flags;
    }
    EXPECT_EQ(run_redact("abcdefghijklmnopqrstuvwxyz", "--cap 15").out, "a\xE2\x80\xA6[truncated]");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::redact
