// The development service through a real HTTPS client (libcurl trusting only
// the service's own authority): its usual answers, overrides, dropped and
// hanging connections, the record, and the program with its control route.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "devservice/routes.hpp"
#include "devservice/service.hpp"
#include "support/fetch.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::devservice {
namespace AMBREL_TEST_LOCAL {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using test::Fetch;
using test::fetch;
using test::Fetched;

// Gives each test a running service of its own in a fresh directory, so overrides, counters and
// the record start empty. Tests reach it over HTTPS with get and send, and steer it directly
// through the service pointer. A test may end the service early by resetting that pointer.
class DevServiceTest : public ::testing::Test {
protected:
    // libcurl's global set-up should be done before several threads use the library, and one test
    // below fetches from a second thread.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        // The "service" folder does not exist yet; starting the service has to make it. The prefix
        // is left at its default, which the tests expect to be "/ingest".
        auto started = Service::start(Options{dir.path() / "service"});
        ASSERT_TRUE(started.ok()) << started.error().message;
        service = std::move(started).value();
    }

    // Trusts the service's own authority file. Tests that need request headers, a time-out or
    // another authority call fetch themselves.
    Fetched get(const std::string& url) { return fetch(service->ca_file(), {"GET", url}); }
    Fetched send(const std::string& method, const std::string& url, const std::string& body = "") {
        return fetch(service->ca_file(), {method, url, body});
    }
    // Takes a route without the prefix, the same spelling that service->answer expects:
    // "/v1/desktop/me" names the route in both, while the address sent is "/ingest/v1/desktop/me".
    std::string ingest(const std::string& route) { return service->ingest_base() + route; }
    std::string dashboard(const std::string& route) { return service->dashboard_base() + route; }

    // Declared before the service, so it is destroyed after it: the service stops while its
    // directory still exists.
    test::TempDir dir;
    std::unique_ptr<Service> service;
};

TEST_F(DevServiceTest, BasesAreHttpsOnLoopbackWithTheIngestBaseUnderItsPrefix) {
    const std::string dash = service->dashboard_base();
    ASSERT_TRUE(dash.starts_with("https://127.0.0.1:")) << dash;
    EXPECT_EQ(service->ingest_base(), dash + "/ingest");
    EXPECT_EQ(service->ca_file(), dir.path() / "service" / "ca.pem");
    EXPECT_NE(test::read_file(service->ca_file()).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(DevServiceTest, TheCertificateNamesLocalhostToo) {
    const std::string port = service->dashboard_base().substr(std::string("https://127.0.0.1:").size());
    // The same port under another host name. libcurl compares the host of the address with the
    // names in the certificate, so this fails unless localhost is among them.
    const Fetched by_name = get("https://localhost:" + port + "/ingest/v1/desktop/me");
    EXPECT_EQ(by_name.code, CURLE_OK) << curl_easy_strerror(by_name.code);
    EXPECT_EQ(by_name.status, 200);
}

TEST_F(DevServiceTest, AnotherServicesAuthorityIsNotTrusted) {
    test::TempDir other_dir;
    auto other = Service::start(Options{other_dir.path()});
    ASSERT_TRUE(other.ok()) << other.error().message;
    // Asks this test's service while trusting the other one's authority. The exact error code
    // matters: a refused connection would fail too, but would say nothing about the certificate.
    const Fetched crossed = fetch((*other)->ca_file(), {"GET", ingest("/v1/desktop/me")});
    EXPECT_EQ(crossed.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(crossed.code);
}

TEST_F(DevServiceTest, MeNamesTheAccountWorkspaceAndPolicy) {
    // Calls fetch directly because get has no place for the Authorization header.
    const Fetched me = fetch(service->ca_file(), {"GET", ingest("/v1/desktop/me"), "", {"Authorization: Bearer t"}});
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.headers.at("content-type"), "application/json");
    const Json answer = me.json();
    EXPECT_TRUE(answer["user"]["email"].is_string());
    EXPECT_TRUE(answer["user"]["name"].is_string());
    EXPECT_TRUE(answer["workspace"]["id"].is_string());
    EXPECT_TRUE(answer["workspace"]["name"].is_string());
    EXPECT_EQ(answer["content_capture"]["enabled"], false);
    EXPECT_EQ(answer["content_capture"]["policy"], "optional");
    EXPECT_EQ(answer["lookback_days"], 90);
}

// A verifier and its S256 challenge (worked out with Python's hashlib and
// base64.urlsafe_b64encode).
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mJ92K50ubG0WXDu2Sxf8jakpUOUMFQ";
// Goes out in the authorize step, while the verifier follows in the token exchange. The two belong
// together: changing one without the other makes the good exchanges below fail.
constexpr std::string_view kChallenge = "gdh5JovXMZ2nCiDFXw3VxDwrb1DgXEn9pmDkUE5uYK4";

// Builds the sign-in route with its query. The redirect must come already percent-encoded, and
// `extra` is appended as it is, so it has to start with '&'. The state stands for "a+b/=" and the
// device name for "Ada's <laptop>", both chosen for characters that need escaping.
std::string authorize_query(std::string_view extra = "",
                            std::string_view redirect = "http%3A%2F%2F127.0.0.1%3A4711%2Fcallback",
                            std::string_view challenge = kChallenge) {
    return "/desktop/authorize?response_type=code&client_id=quorvel-desktop&redirect_uri=" + std::string(redirect) +
           "&state=a%2Bb%2F%3D&code_challenge=" + std::string(challenge) +
           "&code_challenge_method=S256&device_name=Ada%27s+%3Claptop%3E" + std::string(extra);
}

// Builds the JSON body that trades a code for a token. Here the redirect is plain text, not
// percent-encoded, and the default is the decoded form of the one in authorize_query, since both
// steps have to name the same address.
std::string exchange(std::string_view code, std::string_view verifier = kVerifier,
                     std::string_view redirect = "http://127.0.0.1:4711/callback") {
    Json body{{"grant_type", "authorization_code"},
              {"code", code},
              {"code_verifier", verifier},
              {"redirect_uri", redirect},
              {"device",
               {{"name", "n"}, {"os", "linux"}, {"os_version", "12"}, {"arch", "x86_64"}, {"app_version", "0.4.3"}}}};
    return body.dump();
}

TEST_F(DevServiceTest, SignInAsksForTheUsersOkThenRedirectsWithCodeAndState) {
    const Fetched page = get(dashboard(authorize_query()));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    // The device name comes from the query and lands in HTML, so its quote and angle brackets must
    // arrive as entities.
    EXPECT_NE(page.body.find("Ada&#39;s &lt;laptop&gt;"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("name=decision value=allow"), std::string::npos);
    // The form carries the decoded state: "a%2Bb%2F%3D" in the query is "a+b/=" here.
    EXPECT_NE(page.body.find("name=\"state\" value=\"a+b/=\""), std::string::npos) << page.body;

    const Fetched allowed = get(dashboard(authorize_query("&decision=allow")));
    ASSERT_EQ(allowed.status, 302);
    // The page shown before gave out no code, so this is the first one. The state is encoded again
    // on its way back; a bare '+' in a query would be read as a blank.
    EXPECT_EQ(allowed.headers.at("location"), "http://127.0.0.1:4711/callback?code=devcode-1&state=a%2Bb%2F%3D");
    const Fetched denied = get(dashboard(authorize_query("&decision=deny")));
    ASSERT_EQ(denied.status, 302);
    // A refusal also goes back to the application, with an error in place of the code and the same
    // state.
    EXPECT_EQ(denied.headers.at("location"), "http://127.0.0.1:4711/callback?error=access_denied&state=a%2Bb%2F%3D");

    // Parameters the application always sends are checked.
    const std::vector<std::string> refused = {
        "/desktop/authorize?state=x",
        authorize_query("", "https%3A%2F%2Fexample.com%2Fcallback"),
        authorize_query("", "http%3A%2F%2F127.0.0.1%3A4711%2Fother"),
        authorize_query("", "http%3A%2F%2F127.0.0.1%3A4711%2Fcallback", "short"),
    };
    // In turn: the other parameters missing, a redirect that leaves the computer, a redirect to
    // another path than /callback, and a challenge of the wrong length. The answer is 400 and not
    // a redirect, as the address to redirect to is itself in doubt.
    for (const std::string& query : refused) {
        SCOPED_TRACE(query);
        EXPECT_EQ(get(dashboard(query)).status, 400);
    }
}

TEST_F(DevServiceTest, ACodeIsTradedOnceForATokenWithItsVerifier) {
    // Runs an allowed sign-in and cuts the code out of the redirect. Each call uses up one number
    // of the service's code counter.
    auto code_of = [&] {
        const std::string location = get(dashboard(authorize_query("&decision=allow"))).headers.at("location");
        // Skips the five characters of "code=", so "...?code=devcode-1&state=..." gives
        // "devcode-1".
        const size_t at = location.find("code=") + 5;
        return location.substr(at, location.find('&', at) - at);
    };
    const std::string token = dashboard("/api/desktop/token");

    const std::string first_code = code_of();
    const Fetched first_answer = send("POST", token, exchange(first_code));
    const Json first = first_answer.json();
    ASSERT_EQ(first_answer.status, 200) << first_answer.body;
    EXPECT_EQ(first["token"], "devtoken-1");
    EXPECT_EQ(first["device_id"], "device-1");
    EXPECT_TRUE(first["user"]["email"].is_string());
    EXPECT_TRUE(first["workspace"]["id"].is_string());
    // The application learns the ingest base from this answer, so it has to be the one the service
    // listens on.
    EXPECT_EQ(first["ingest_url"], service->ingest_base());
    // Used once: the same code again is refused.
    const Fetched again = send("POST", token, exchange(first_code));
    EXPECT_EQ(again.status, 400);
    // The error name tells a spent code apart from the other reasons for a 400.
    EXPECT_EQ(again.json()["error"], "invalid_grant");

    struct Case {
        std::string name, body;
    };
    // Has the 43 characters of a real verifier, so that the refusal comes from the mismatch and
    // not from the length.
    const std::string wrong_verifier(43, 'A');
    // The rows that test another field than the code each sign in anew. With a code already spent
    // they would be refused for that reason, and the field under test would go unchecked.
    const Case refused[] = {
        {"another verifier", exchange(code_of(), wrong_verifier)},
        {"another redirect", exchange(code_of(), kVerifier, "http://127.0.0.1:4712/callback")},
        {"an unknown code", exchange("devcode-99")},
        {"no device", Json{{"grant_type", "authorization_code"},
                           {"code", code_of()},
                           {"code_verifier", kVerifier},
                           {"redirect_uri", "http://127.0.0.1:4711/callback"}}
                          .dump()},
        {"no code", R"({"grant_type":"authorization_code"})"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send("POST", token, c.body).status, 400);
    }
    // The second token, not a later one: the refused exchanges above did not move the token
    // counter.
    EXPECT_EQ(send("POST", token, exchange(code_of())).json()["token"], "devtoken-2");
}

TEST_F(DevServiceTest, IngestAcceptsEveryRowItWasSent) {
    // The rows are mostly empty objects, because the service counts them without looking inside.
    // The account row is filled in, as it is read back below.
    const std::string document =
        R"({"schema":1,"collector_version":"0.4.3","parser_version":"codex@1","tool":"codex",)"
        R"("sessions":[{},{}],"usage_hourly":[{},{},{}],"commits":[],"pr_links":[{}],)"
        R"("tool_accounts":[{"tool":"codex","email":"a@example.com","account_id":"acct-1","org_id":null,"plan":"pro"}]})";
    const Fetched answer = send("POST", ingest("/v1/desktop/ingest"), document);
    ASSERT_EQ(answer.status, 200);
    // The counts are the lengths of the arrays sent: two sessions, three hours, no commits, one
    // link, one account.
    EXPECT_EQ(answer.json()["accepted"],
              Json::parse(R"({"sessions":2,"usage_hourly":3,"commits":0,"pr_links":1,"tool_accounts":1})"));

    const Json accounts = get(ingest("/v1/desktop/tool-accounts")).json()["accounts"];
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["tool"], "codex");
    EXPECT_EQ(accounts[0]["email"], "a@example.com");
    // The document names no class, so this is the one a newly seen account starts with.
    EXPECT_EQ(accounts[0]["class"], "work");
    EXPECT_EQ(accounts[0]["account_ref"].get<std::string>().size(), 64u);

    // The service makes this reference; the document sent has none. It serves as the last segment
    // of the account's route.
    const std::string ref = accounts[0]["account_ref"];
    EXPECT_EQ(send("PUT", ingest("/v1/desktop/tool-accounts/" + ref), R"({"class":"personal"})").status, 200);
    // Read back through a second request, which shows that the PUT changed the stored account.
    EXPECT_EQ(get(ingest("/v1/desktop/tool-accounts")).json()["accounts"][0]["class"], "personal");
    // The class is compared with its case: "Work" is not "work".
    EXPECT_EQ(send("PUT", ingest("/v1/desktop/tool-accounts/" + ref), R"({"class":"Work"})").status, 400);
}

TEST_F(DevServiceTest, ContentAnswersEveryItemTaken) {
    const Fetched answer =
        send("POST", ingest("/v1/desktop/content"), R"({"schema":1,"tool":"claude_code","items":[{},{},{}]})");
    ASSERT_EQ(answer.status, 200);
    // Compares the whole answer, so an extra or missing member fails too. Three items were sent
    // and three are accepted, with none to retry.
    EXPECT_EQ(answer.json(), Json::parse(R"({"accepted":3,"retry_item_ids":[],"not_captured":0})"));
}

TEST_F(DevServiceTest, PolicyFollowsThePreferenceAndTheExemption) {
    const Json on = send("PUT", ingest("/v1/desktop/content-preference"), R"({"enabled":true})").json();
    EXPECT_EQ(on["content_capture"]["enabled"], true);
    // The PUT's own answer could echo the request; asking again shows that the preference was
    // kept.
    EXPECT_EQ(get(ingest("/v1/desktop/me")).json()["content_capture"]["enabled"], true);

    const std::string request = R"({"reason":"client work"})";
    EXPECT_EQ(
        send("POST", ingest("/v1/desktop/content-exemption"), request).json()["content_capture"]["exemption"]["status"],
        "pending");
    // One request is pending already, so the same one again is a conflict.
    EXPECT_EQ(send("POST", ingest("/v1/desktop/content-exemption"), request).status, 409);
    const Json withdrawn = send("DELETE", ingest("/v1/desktop/content-exemption")).json();
    // Withdrawing removes the member itself; it does not leave an exemption with another status.
    EXPECT_FALSE(withdrawn["content_capture"].contains("exemption"));
}

TEST_F(DevServiceTest, PricesAreTheBundledList) {
    const Fetched prices = get(ingest("/v1/desktop/prices"));
    ASSERT_EQ(prices.status, 200);
    // Compared byte for byte with the checked-in list, so even a change of white space on the way
    // would show.
    EXPECT_EQ(prices.body, test::read_file(test::source_dir() / "src/collector/insights/prices.json"));
}

TEST_F(DevServiceTest, TheManifestNamesThePublishedReleaseAndItsPackage) {
    // At first: the application's own version, so no update.
    const Fetched first = get(dashboard("/downloads/Quorvel-Ambrel-latest.json"));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json()["version"], "0.4.3");
    EXPECT_EQ(get(ingest("/downloads/Quorvel-Ambrel-latest.json")).status, 404);  // a dashboard route

    Release release;
    release.version = "0.4.4";
    release.notes = "Faster.";
    // 1000 bytes in chunks of 300 leave a last one of 100, so a lost or padded tail would show
    // when the body is compared.
    release.package = test::repeat("p", 1000);
    // Need not be a real signature: the test checks how the text is carried, not what it signs.
    release.signature = "untrusted comment: s\nRWQ=\ntrusted comment: t\nRWQ=\n";
    release.chunk_size = 300;
    service->publish(release);
    const Json manifest = get(dashboard("/downloads/Quorvel-Ambrel-latest.json")).json();
    const std::string url = dashboard("/downloads/Quorvel-Ambrel-0.4.4-linux-x86_64");
    EXPECT_EQ(manifest["version"], "0.4.4");
    EXPECT_EQ(manifest["notes"], "Faster.");
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], url);
    // The manifest holds the base64 of the whole signature file, line feeds included.
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["signature"], base64(release.signature));

    const Fetched package = get(url);
    ASSERT_EQ(package.status, 200);
    EXPECT_EQ(package.body, release.package);
    EXPECT_EQ(package.headers.at("content-length"), "1000");
    // After publishing, the address with the earlier version in it leads nowhere.
    EXPECT_EQ(get(dashboard("/downloads/Quorvel-Ambrel-0.4.3-linux-x86_64")).status, 404);

    // Without a length the package goes chunked.
    release.content_length = false;
    service->publish(release);
    const Fetched chunked = get(url);
    EXPECT_EQ(chunked.body, release.package);
    // An HTTP/1.1 answer either announces its length or goes in chunks, so the two headers are
    // checked as a pair.
    EXPECT_EQ(chunked.headers.count("content-length"), 0u);
    EXPECT_EQ(chunked.headers.at("transfer-encoding"), "chunked");

    service->reset();
    EXPECT_EQ(get(dashboard("/downloads/Quorvel-Ambrel-latest.json")).json()["version"], "0.4.3");
    // Reset takes back the published package as well as the manifest that named it.
    EXPECT_EQ(get(url).status, 404);
}

TEST(DevServiceReleaseTest, TheControlRoutesReleaseIsReadWithItsFiles) {
    test::TempDir dir;
    test::write_file(dir / "ambrel", "package");
    test::write_file(dir / "ambrel.minisig", "signature");
    // Two members without braces or outer commas, to be set into the documents below. The paths go
    // in unescaped, which holds as long as the temporary directory's path has no quote or
    // backslash.
    const std::string files = R"("package_file":")" + (dir / "ambrel").string() + R"(","signature_file":")" +
                              (dir / "ambrel.minisig").string() + "\"";
    auto release = release_from_json(R"({"version":"0.4.4",)" + files + R"(,"chunk_size":300,"content_length":false})");
    ASSERT_TRUE(release.ok()) << release.error().message;
    // The rule names files, but the release holds their contents.
    EXPECT_EQ(release->package, "package");
    EXPECT_EQ(release->signature, "signature");
    EXPECT_EQ(release->chunk_size, 300u);
    EXPECT_FALSE(release->content_length);
    // In turn: not an object, no version, no files, files that do not exist, and a negative chunk
    // size.
    const std::string refused[] = {
        "[]",
        "{" + files + "}",
        R"({"version":"0.4.4"})",
        R"({"version":"0.4.4","package_file":"/nonexistent","signature_file":"/nonexistent"})",
        R"({"version":"0.4.4",)" + files + R"(,"chunk_size":-1})",
    };
    for (const std::string& bad : refused) EXPECT_FALSE(release_from_json(bad).ok()) << bad;
}

// Each row: what is sent, and the status that comes back.
TEST_F(DevServiceTest, StatusOfEachKindOfRequest) {
    struct Case {
        const char* method;
        bool on_ingest;
        const char* route;
        const char* body;
        long status;
    };
    // Three groups: good requests, bodies that parse wrongly or lack what the route needs, and
    // addresses. A known route with the wrong method gives 405, an unknown one 404. A number such
    // as 1 does not pass for a boolean.
    const Case cases[] = {
        {"POST", true, "/v1/desktop/heartbeat", R"({"event":"start"})", 200},
        {"POST", true, "/v1/desktop/heartbeat", "not json", 400},
        {"POST", false, "/api/desktop/revoke", "", 200},
        {"POST", true, "/v1/desktop/ingest", R"({"sessions":[]})", 400},
        {"POST", true, "/v1/desktop/content", "[]", 400},
        {"PUT", true, "/v1/desktop/content-preference", R"({"enabled":1})", 400},
        {"POST", true, "/v1/desktop/content-exemption", R"({"reason":""})", 400},
        {"PUT", true, "/v1/desktop/tool-accounts/a.b", R"({"class":"work"})", 404},
        {"GET", true, "/v1/desktop/ingest", "", 405},
        {"GET", true, "/v1/desktop/nothing", "", 404},
        {"GET", false, "/v1/desktop/me", "", 404},        // an ingest route at the dashboard base
        {"GET", true, "/desktop/authorize", "", 404},     // a dashboard route at the ingest base
        {"GET", false, "/ingestv1/desktop/me", "", 404},  // the prefix is a whole segment
    };
    for (const Case& c : cases) {
        const std::string url = c.on_ingest ? ingest(c.route) : dashboard(c.route);
        const Fetched answer = send(c.method, url, c.body);
        // libcurl reports CURLE_OK for a 4xx answer too; another code would mean that the exchange
        // itself failed.
        EXPECT_EQ(answer.code, CURLE_OK) << c.method << " " << url;
        EXPECT_EQ(answer.status, c.status) << c.method << " " << url << " " << answer.body;
    }
}

TEST_F(DevServiceTest, AnOverrideForNRequestsThenTheUsualAnswer) {
    // The route is given without the ingest prefix, and the last argument limits the override to
    // two requests, as many as the loop sends.
    service->answer("POST", "/v1/desktop/heartbeat", Answer::reply(429, R"({"error":"slow"})", {{"Retry-After", "7"}}),
                    2);
    for (int i = 0; i < 2; ++i) {
        const Fetched throttled = send("POST", ingest("/v1/desktop/heartbeat"), "{}");
        EXPECT_EQ(throttled.status, 429);
        // Set as "Retry-After" and looked up in lower case, as the other header lookups here are.
        EXPECT_EQ(throttled.headers.at("retry-after"), "7");
        EXPECT_EQ(throttled.body, R"({"error":"slow"})");
    }
    const Fetched usual = send("POST", ingest("/v1/desktop/heartbeat"), "{}");
    EXPECT_EQ(usual.status, 200);
    EXPECT_EQ(usual.headers.count("retry-after"), 0u);
}

TEST_F(DevServiceTest, AnOverrideHoldsUntilReplacedAndTimesZeroRemovesIt) {
    // Without a count the override does not wear off, which the two equal requests show.
    service->answer("GET", "/v1/desktop/me", Answer::reply(401));
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 401);
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 401);
    // Replaces the 401 at once; it does not queue up behind it.
    service->answer("GET", "/v1/desktop/me", Answer::reply(500));
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 500);
    // With a count of zero the answer given does not matter, so an empty one will do.
    service->answer("GET", "/v1/desktop/me", Answer{}, 0);
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 200);
}

TEST_F(DevServiceTest, ACrawlingAnswerIsTheUsualAnswerPaced) {
    // Fetched before the override is set, to have the body that the slow answer must match.
    const Fetched usual = get(ingest("/v1/desktop/me"));
    // In writes of 100 bytes, 1,000 a second.
    service->answer("GET", "/v1/desktop/me", Answer::crawling(1000), 1);
    const Fetched crawled = get(ingest("/v1/desktop/me"));
    EXPECT_EQ(crawled.status, 200);
    EXPECT_EQ(crawled.body, usual.body);
    // The full length is announced although the body arrives in pieces.
    EXPECT_EQ(crawled.headers.at("content-length"), std::to_string(usual.body.size()));
}

TEST_F(DevServiceTest, ASuccessOverrideWithoutBodyKeepsTheUsualAnswerAndAddsItsHeaders) {
    // An empty body with status 200 stands for "keep the usual body"; the override adds its header
    // and delay around it.
    Answer slow_with_header = Answer::reply(200, "", {{"X-Extra", "1"}});
    slow_with_header.delay = 20ms;
    service->answer("GET", "/v1/desktop/me", slow_with_header, 1);
    const Fetched me = get(ingest("/v1/desktop/me"));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.headers.at("x-extra"), "1");
    EXPECT_TRUE(me.json()["user"].is_object());
}

TEST_F(DevServiceTest, AWildcardOverrideCoversEveryAccountButYieldsToAnExactOne) {
    // The first override matches both accounts, the second just "b". Account "a" therefore gets
    // 403 and "b" gets 409.
    service->answer("PUT", "/v1/desktop/tool-accounts/*", Answer::reply(403, R"({"error":"locked"})"));
    service->answer("PUT", "/v1/desktop/tool-accounts/b", Answer::reply(409, "{}"));
    EXPECT_EQ(send("PUT", ingest("/v1/desktop/tool-accounts/a"), R"({"class":"work"})").status, 403);
    EXPECT_EQ(send("PUT", ingest("/v1/desktop/tool-accounts/b"), R"({"class":"work"})").status, 409);
    // The list route has another method and no last segment, so the wildcard leaves it alone.
    EXPECT_EQ(get(ingest("/v1/desktop/tool-accounts")).status, 200);
}

TEST_F(DevServiceTest, ADroppedConnectionIsATransportFailure) {
    service->answer("POST", "/v1/desktop/ingest", Answer::dropped(), 1);
    const Fetched dropped = send("POST", ingest("/v1/desktop/ingest"), "{}");
    // Three checks set a drop apart from its neighbours: the transfer failed, it did not merely
    // run out of time, and no HTTP status arrived.
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_NE(dropped.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(send("POST", ingest("/v1/desktop/ingest"), "{}").status, 400);  // back to the usual route
}

TEST_F(DevServiceTest, AHangOutlastsTheClientsTimeOut) {
    service->answer("GET", "/v1/desktop/me", Answer::hanging());
    // The client's time-out must run out while the answer hangs, not during
    // the TLS handshake of a loaded machine: longer each time until the
    // request arrived. A request sent just as the client gave up may be
    // recorded a little later, so each attempt waits for it a while.
    Fetched hung;
    // Doubles from 300 ms up to 38,400 ms, eight attempts at the most, as the next step would pass
    // 40,000.
    for (long timeout_ms = 300; timeout_ms <= 40'000; timeout_ms *= 2) {
        // Counted anew for each attempt, since a late request of an earlier attempt may already be
        // in the record.
        const size_t before = service->requests().size();
        hung = fetch(service->ca_file(), {"GET", ingest("/v1/desktop/me"), "", {}, timeout_ms});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (service->requests().size() == before && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The request arrived and the client still gave up, so `hung` now shows a time-out during
        // the answer.
        if (service->requests().size() > before) break;
    }
    ASSERT_FALSE(service->requests().empty());
    EXPECT_EQ(hung.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(hung.status, 0);
    // The override has no count, so it has to be taken away before the route answers again.
    service->answer("GET", "/v1/desktop/me", Answer{}, 0);
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 200);
}

TEST_F(DevServiceTest, StoppingEndsAHangingAnswerWithADroppedConnection) {
    service->answer("GET", "/v1/desktop/me", Answer::hanging());
    // The address and the authority file are copied into the task, because the service pointer is
    // reset while the task runs.
    auto waiting = std::async(std::launch::async, [ca = service->ca_file(), url = ingest("/v1/desktop/me")] {
        return fetch(ca, {"GET", url});
    });
    while (service->requests().empty()) std::this_thread::sleep_for(5ms);
    // Comes after the request is in the record. Stopping earlier could make the client fail to
    // connect, which is another case than a dropped answer.
    service.reset();
    const Fetched ended = waiting.get();
    EXPECT_NE(ended.code, CURLE_OK);
    // Shows that the stop ended the wait, and not the client's own time-out.
    EXPECT_NE(ended.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(ended.status, 0);
}

TEST_F(DevServiceTest, TheRecordHoldsEveryRequestInOrderAndInItsFile) {
    fetch(service->ca_file(),
          {"POST", ingest("/v1/desktop/heartbeat?x=1&y=%20"), R"({"event":"start"})", {"Authorization: Bearer tok"}});
    // The length is given because the text holds a NUL byte, at which a plain literal would end.
    // The bytes FF 00 7A are not valid UTF-8.
    send("PUT", ingest("/v1/desktop/content-preference"), std::string("\xff\x00z", 3));
    get(dashboard("/nowhere"));
    get(dashboard("/__devservice/requests"));  // control routes are not recorded

    const auto record = service->requests();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0].method, "POST");
    // The path is the one sent, prefix included; the route is what is left after the prefix. The
    // query is kept apart and not decoded.
    EXPECT_EQ(record[0].path, "/ingest/v1/desktop/heartbeat");
    EXPECT_EQ(record[0].route, "/v1/desktop/heartbeat");
    EXPECT_EQ(record[0].query, "x=1&y=%20");
    EXPECT_EQ(record[0].body, R"({"event":"start"})");
    EXPECT_NE(std::find(record[0].headers.begin(), record[0].headers.end(),
                        std::pair<std::string, std::string>{"Authorization", "Bearer tok"}),
              record[0].headers.end());
    // The client sent no such header, so the record must not show one that the serving side added.
    for (const auto& [name, value] : record[0].headers) EXPECT_NE(name, "REMOTE_ADDR");
    EXPECT_EQ(record[1].body, std::string("\xff\x00z", 3));
    // Requests that match no route are recorded too.
    EXPECT_EQ(record[2].path, "/nowhere");

    std::vector<Json> lines;
    // The file holds one JSON object a line, in the order of the record in memory.
    text::for_each_line(test::read_file(service->requests_file()),
                        [&](std::string_view line) { lines.push_back(Json::parse(line)); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["path"], "/ingest/v1/desktop/heartbeat");
    EXPECT_EQ(lines[0]["body"], R"({"event":"start"})");
    // FF 00 7A in base64. JSON text cannot hold these bytes, so this member takes the place of
    // "body".
    EXPECT_EQ(lines[1]["body_base64"], "/wB6");
    EXPECT_FALSE(lines[1].contains("body"));
}

TEST_F(DevServiceTest, ResetForgetsOverridesRecordAndState) {
    service->answer("GET", "/v1/desktop/me", Answer::reply(503));
    // Uses up the first code and, with the next line, the first token, so that reset has counters
    // and a code to forget.
    ASSERT_EQ(get(dashboard(authorize_query("&decision=allow"))).status, 302);  // devcode-1
    ASSERT_EQ(send("POST", dashboard("/api/desktop/token"), exchange("devcode-1")).status, 200);
    service->reset();
    EXPECT_TRUE(service->requests().empty());
    // The file is emptied along with the record in memory.
    EXPECT_EQ(test::read_file(service->requests_file()), "");
    EXPECT_EQ(get(ingest("/v1/desktop/me")).status, 200);
    // The codes given out before are forgotten, and the counters start again.
    EXPECT_EQ(send("POST", dashboard("/api/desktop/token"), exchange("devcode-1")).status, 400);
    // The code must be the first parameter, right after the '?'. The '&' in the search keeps a
    // number such as devcode-10 from matching.
    ASSERT_EQ(get(dashboard(authorize_query("&decision=allow"))).headers.at("location").find("code=devcode-1&"),
              std::string("http://127.0.0.1:4711/callback?").size());
    EXPECT_EQ(send("POST", dashboard("/api/desktop/token"), exchange("devcode-1")).json()["token"], "devtoken-1");
    // The requests since the reset: one to /me, two to the token route and one sign-in. Those
    // before it are gone.
    EXPECT_EQ(service->requests().size(), 4u);
}

TEST(DevServiceStart, AnEmptyPrefixServesBothBasesAtTheRoot) {
    test::TempDir dir;
    // An empty prefix is a valid choice, unlike leaving it out, which gives the default.
    auto service = Service::start(Options{dir.path(), ""});
    ASSERT_TRUE(service.ok()) << service.error().message;
    EXPECT_EQ((*service)->ingest_base(), (*service)->dashboard_base());
    EXPECT_EQ(fetch((*service)->ca_file(), {"GET", (*service)->ingest_base() + "/v1/desktop/me"}).status, 200);
}

TEST(DevServiceStart, ABadPrefixIsRefused) {
    test::TempDir dir;
    // In turn: no leading slash, a trailing slash, a '?' that would begin a query, and a prefix
    // inside the control routes' own space.
    for (const char* prefix : {"ingest", "/ingest/", "/in?gest", "/__devservice/x"}) {
        auto service = Service::start(Options{dir.path(), prefix});
        ASSERT_FALSE(service.ok()) << prefix;
        EXPECT_EQ(service.error().kind, ErrorKind::Invalid) << prefix;
    }
}

TEST(DevServiceRules, AWholeRuleIsRead) {
    auto rule = rule_from_json(
        R"({"method":"POST","path":"/v1/desktop/ingest","status":503,)"
        R"("headers":{"Retry-After":"2"},"body":{"error":"busy"},"delay_ms":5,"bytes_per_second":40,"times":3})");
    ASSERT_TRUE(rule.ok()) << rule.error().message;
    EXPECT_EQ(rule->method, "POST");
    EXPECT_EQ(rule->path, "/v1/desktop/ingest");
    EXPECT_EQ(rule->answer.status, 503);
    EXPECT_EQ(rule->answer.headers, (decltype(rule->answer.headers){{"Retry-After", "2"}}));
    // A body written as a JSON object in the rule is sent as its compact text.
    EXPECT_EQ(rule->answer.body, R"({"error":"busy"})");
    EXPECT_EQ(rule->answer.delay, 5ms);
    // The rule does not mention hanging, so this checks the default.
    EXPECT_FALSE(rule->answer.hang);
    EXPECT_EQ(rule->answer.bytes_per_second, 40u);
    EXPECT_EQ(rule->times, 3);
}

TEST(DevServiceRules, BadRulesAreRefused) {
    for (const char* text : {
             R"([])",
             R"({"path":"/x"})",
             R"({"method":"GET"})",
             R"({"method":"GET","path":"x"})",
             R"({"method":"GET","path":"/x","status":99})",
             R"({"method":"GET","path":"/x","status":"500"})",
             R"({"method":"GET","path":"/x","delay_ms":-1})",
             R"({"method":"GET","path":"/x","times":-2})",
             R"({"method":"GET","path":"/x","hang":1})",
             R"({"method":"GET","path":"/x","bytes_per_second":-1})",
             R"({"method":"GET","path":"/x","bytes_per_second":2.5})",
             R"({"method":"GET","path":"/x","headers":{"A":1}})",
         }) {
        // Each text has one thing wrong: the shape, a missing member, a path without its slash, a
        // value out of range or of the wrong type. The kind is checked as well, so that a failure
        // for another reason does not pass.
        auto rule = rule_from_json(text);
        ASSERT_FALSE(rule.ok()) << text;
        EXPECT_EQ(rule.error().kind, ErrorKind::Invalid) << text;
    }
    auto rules = rules_from_json(R"([{"method":"GET","path":"/a"},{"method":"GET"}])");
    ASSERT_FALSE(rules.ok());
    // Rules are counted from one in the message: the first is good, the second lacks its path.
    EXPECT_NE(rules.error().message.find("rule 2"), std::string::npos) << rules.error().message;
}

// The program: its lines, a rules file, the control route, and a clean end
// on SIGTERM with the record in its file.
TEST(DevServiceProgram, ServesUntilTermWithRulesAndTheControlRoute) {
    test::TempDir dir;
    // Holds for one request, so the program answers 503 once and then as usual.
    test::write_file(dir / "rules.json", R"([{"method":"GET","path":"/v1/desktop/me","status":503,"times":1}])");
    process::Invocation invocation;
    invocation.program = test::program("devservice").string();
    invocation.arguments = {"--dir",   (dir / "run").string(),       "--ingest-prefix", "/in",
                            "--rules", (dir / "rules.json").string()};
    invocation.environment = process::inherited_environment({}, {});
    auto child = process::spawn(invocation);
    ASSERT_TRUE(child.ok()) << child.error().message;
    std::map<std::string, std::string> lines;
    std::vector<long> statuses;
    bool done = false;
    // The requests are made inside the callback, because the program has to be running while they
    // are sent and wait does not return before it ends. The 60 seconds bound the whole run.
    auto finished = child->wait(process::Clock::now() + 60s, [&](std::string_view output) {
        // The program's lines may arrive in several pieces, so nothing happens until four are
        // complete. `done` keeps the steps from running again if more output follows.
        if (done || std::count(output.begin(), output.end(), '\n') < 4) return false;
        done = true;
        text::for_each_line(output, [&](std::string_view line) {
            // Each line is a name, a blank and a value. Cutting at the first blank keeps later
            // ones in the value, as a path may have them.
            const size_t blank = line.find(' ');
            lines[std::string(line.substr(0, blank))] = std::string(line.substr(blank + 1));
        });
        const std::filesystem::path ca = lines["ca"];
        const std::string me = lines["ingest"] + "/v1/desktop/me";
        statuses.push_back(fetch(ca, {"GET", me}).status);
        statuses.push_back(fetch(ca, {"GET", me}).status);
        // Sets an override from outside the process, through the control route at the dashboard
        // base. It has no count, so it would hold until the end.
        statuses.push_back(fetch(ca, {"POST", lines["dashboard"] + "/__devservice/answer",
                                      R"({"method":"GET","path":"/v1/desktop/me","status":418})"})
                               .status);
        statuses.push_back(fetch(ca, {"GET", me}).status);
        ::kill(child->pid(), SIGTERM);
        // The signal has just been sent; wait goes on until the program has ended by itself, so
        // its exit can be checked.
        return false;
    });
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    EXPECT_TRUE(finished->succeeded()) << finished->output;
    EXPECT_TRUE(lines["dashboard"].starts_with("https://127.0.0.1:")) << finished->output;
    EXPECT_EQ(lines["ingest"], lines["dashboard"] + "/in");
    EXPECT_EQ(lines["ca"], (dir / "run" / "ca.pem").string());
    // The rule from the file, the usual answer, the control route's own success, then the override
    // it set.
    EXPECT_EQ(statuses, (std::vector<long>{503, 200, 200, 418}));
    size_t recorded = 0;
    text::for_each_line(test::read_file(dir / "run" / "requests.jsonl"), [&](std::string_view) { ++recorded; });
    // The three requests to /me; the one to the control route is not counted. The file is read
    // after the program ended, so it shows what was left on disk.
    EXPECT_EQ(recorded, 3u);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::devservice
