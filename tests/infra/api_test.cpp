/*
 * Checks the HTTP client from its pure helpers up to real requests. The first tests cover header
 * parsing, retry arithmetic, lenient JSON, URL joining and client set-up without sending anything.
 * The later ones start a local TLS service, script its answers and compare the mapped result with
 * what the service recorded. Waiting between retries goes through a sleeper that the fixture
 * replaces with one that just notes the delay, so throttling is tested without real waits.
 * Cancellation, time-outs and concurrent use are driven through io_contexts that the tests run
 * themselves.
 */
#include "infra/api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "devservice/service.hpp"
#include "support/descriptors.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using namespace std::chrono_literals;
using api::ApiError;
using api::Attention;
using api::Json;
using api::Retryable;
using api::Unauthorized;
using devservice::Answer;

// The largest 64-bit value, used where reading or adding must stop at the limit instead of
// wrapping around.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// ---- the parts without the network ---------------------------------------------------

TEST(RetryAfter, ReadsWholeSecondsAndNothingElse) {
    // Spaces and tabs around the number are trimmed and a single plus sign is allowed, but a
    // trailing carriage return is not. 18446744073709551615 is 2^64 - 1 and still fits; the next
    // number up gives no value rather than a clamped one. The HTTP date form is not read either.
    const std::pair<std::optional<std::string_view>, std::optional<uint64_t>> cases[] = {
        {"120", 120},
        {"121", 121},
        {"0", 0},
        {"007", 7},
        {" +30 ", 30},
        {"\t30\t", 30},
        {"18446744073709551615", kMax64},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"++3", std::nullopt},
        {"-1", std::nullopt},
        {"120.5", std::nullopt},
        {"1e3", std::nullopt},
        {"3 0", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"30\x7f", std::nullopt},
        {"30\r", std::nullopt},
        {"\xc3\xa9"
         "30",
         std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(api::parse_retry_after(value), expected) << (value ? *value : "(none)");
}

// A delay is capped at one day, 86'400 seconds, before it is turned into milliseconds, so even the
// largest value gives 1'000 + 86'400'000. The addition saturates as well: kMax64 - 5 plus 1'000
// stays at kMax64 and doesn't wrap to a time in the past.
TEST(RetryAfter, SchedulingIsBoundedAndSaturates) {
    EXPECT_EQ(api::scheduling_delay(120), 120u);
    EXPECT_EQ(api::scheduling_delay(7200), 7200u);
    EXPECT_EQ(api::scheduling_delay(86'401), 86'400u);
    EXPECT_EQ(api::scheduling_delay(kMax64), 86'400u);
    EXPECT_EQ(api::retry_at_ms(1'000, 7200), 1'000u + 7'200'000u);
    EXPECT_EQ(api::retry_at_ms(1'000, kMax64), 1'000u + 86'400'000u);
    EXPECT_EQ(api::retry_at_ms(kMax64 - 5, 1), kMax64);
}

TEST(ErrorDetail, ErrorAndField) {
    // An error that is missing or not a string becomes the word "error", and the field is still
    // added to it when it is a string. A field of another type is dropped. Bodies that aren't
    // objects give plain "error".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"E","field":"F"})", "E (F)"},
        {R"({"error":"E"})", "E"},
        {R"({"error":"E","field":7})", "E"},
        {R"({"error":5,"field":"F"})", "error (F)"},
        {R"({"message":"x"})", "error"},
        {R"(["error"])", "error"},
        {R"("E")", "error"},
        {"not json", "error"},
        {"", "error"},
    };
    for (const auto& [body, detail] : cases) EXPECT_EQ(api::error_detail(api::parse_answer(body)), detail) << body;
}

TEST(ParseAnswer, LenientButNeverTwoValuesForOneKey) {
    EXPECT_EQ(api::parse_answer(R"( {"a":1,"b":[1,{"c":null}]} )"), Json::parse(R"({"a":1,"b":[1,{"c":null}]})"));
    EXPECT_EQ(api::parse_answer("[1,2]"), Json::parse("[1,2]"));
    // The same key in two sibling objects is no duplicate; uniqueness counts within one object.
    EXPECT_EQ(api::parse_answer(R"({"a":{"x":1},"b":{"x":2}})"), Json::parse(R"({"a":{"x":1},"b":{"x":2}})"));
    // A repeated key makes the whole answer null, even deep inside an array and even when both
    // values are equal. Trailing text, invalid UTF-8 and cut-off input give null too, so a caller
    // never sees half an answer.
    for (const char* body :
         {"", "   ", "not json", R"({"a":1} x)", R"({"a":1,"a":2})", R"({"a":[{"b":1,"b":1}]})", "\"\xff\"", "{\"a\":"})
        EXPECT_TRUE(api::parse_answer(body).is_null()) << body;
}

TEST(Url, JoinsPathsToBases) {
    // The base goes through the same validation as a user's setting, so it arrives normalised,
    // with a "/" as its path when none was given. Joining must not double that slash.
    auto joined = [](const char* base, const char* path) {
        auto url = settings::validate_server_address(base);
        EXPECT_TRUE(url.ok()) << base;
        return url ? api::url(*url, path) : std::string();
    };
    EXPECT_EQ(joined("https://ingest.quorvel.example", "/v1/desktop/heartbeat"),
              "https://ingest.quorvel.example/v1/desktop/heartbeat");
    EXPECT_EQ(joined("https://Ingest.Quorvel.example:8443/", "/v1/x"), "https://ingest.quorvel.example:8443/v1/x");
    EXPECT_EQ(joined("https://h.example/base", "/v1/x"), "https://h.example/base/v1/x");
    // However many slashes end the base, one is left between it and the path.
    EXPECT_EQ(joined("https://h.example/base///", "/v1/x"), "https://h.example/base/v1/x");
    EXPECT_EQ(joined("https://h.example/a/b/", "/api/desktop/token"), "https://h.example/a/b/api/desktop/token");
}

TEST(Request, JsonBodiesAreCompactAndReplaceBadText) {
    // The client needs an executor to be built on, though this test sends nothing.
    asio::thread_pool pool(1);
    auto config = api::build_client("https://h.example", "https://h.example", pool, api::ClientOptions{});
    ASSERT_TRUE(config.ok()) << config.error().message;
    api::Request request{config->client, api::Method::Post, "https://h.example/x"};
    Json document;
    // The byte E9 alone is Latin-1 and not valid UTF-8. It has to come out as the replacement
    // character EF BF BD instead of making the serialisation fail.
    document["name"] = "caf\xe9";
    document["n"] = 1;
    request.set_json(document);
    // The keys keep the order in which they were set: name comes before n, although sorting would
    // put n first.
    EXPECT_EQ(request.body, "{\"name\":\"caf\xef\xbf\xbd\",\"n\":1}");
}

TEST(BuildClient, RefusesBadAddressesAndUnreadableRoots) {
    asio::thread_pool pool(1);
    test::TempDir dir;
    // Gives "ok" or the error's message, so that each combination can be checked with one
    // comparison.
    auto message = [&](const char* dashboard, const char* ingest, api::ClientOptions options = {}) {
        auto config = api::build_client(dashboard, ingest, pool, options);
        return config ? std::string("ok") : config.error().message;
    };
    EXPECT_EQ(message("https://app.quorvel.example", "https://ingest.quorvel.example"), "ok");
    // Both addresses are bad here, and the dashboard's is the one reported.
    EXPECT_EQ(message("http://app.quorvel.example", "nonsense"), "Only https:// addresses are allowed.");
    EXPECT_EQ(message("https://app.quorvel.example", "https://ingest.quorvel.example?"),
              "The address must not contain credentials, a query or a fragment.");

    api::ClientOptions missing;
    missing.extra_ca_file = dir / "absent.pem";
    // rfind with position 0 tests for a prefix: the variable's name and the path are fixed, while
    // the reason after the colon is left open.
    EXPECT_EQ(message("https://a.example", "https://b.example", missing)
                  .rfind("AMBREL_EXTRA_CA_FILE " + missing.extra_ca_file.string() + ": ", 0),
              0u);
    api::ClientOptions empty;
    empty.extra_ca_file = dir / "empty.pem";
    // The file can be read but holds no certificate. That is an error as well, since otherwise the
    // extra roots would be missing without notice.
    test::write_file(empty.extra_ca_file, "not a certificate\n");
    EXPECT_EQ(message("https://a.example", "https://b.example", empty),
              "AMBREL_EXTRA_CA_FILE " + empty.extra_ca_file.string() + ": holds no PEM certificate");
}

TEST(BuildClient, TheEnvironmentNamesTheExtraRoots) {
    ::setenv("AMBREL_EXTRA_CA_FILE", "/some/dev/ca.pem", 1);
    EXPECT_EQ(api::ClientOptions::from_environment().extra_ca_file, "/some/dev/ca.pem");
    ::unsetenv("AMBREL_EXTRA_CA_FILE");
    // The variable is read again on each call, so unsetting it takes effect at once.
    EXPECT_TRUE(api::ClientOptions::from_environment().extra_ca_file.empty());
    EXPECT_EQ(api::ClientOptions::from_environment().timeout, 60s);
}

// ---- against the local stand-in of the service ----------------------------------------

const char* const kHeartbeat = "/v1/desktop/heartbeat";

// Gives the first header of that name, or "(none)", which keeps a missing header apart from one
// with an empty value. The lengths are compared first because std::equal reads as many characters
// of the name as the key has. Setting bit 0x20 makes ASCII letters compare without regard to case.
std::string header(const devservice::Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
            return value;
    return "(none)";
}

// Runs `task` on a fresh io_context on this thread and gives its result.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    // The context has run out of work by now, so the result is ready. An exception thrown in the
    // task comes out here and fails the test.
    return future.get();
}

// A sleeper that only notes the delays it was asked for.
asio::awaitable<void> note_delay(std::vector<std::chrono::seconds>* slept, std::chrono::seconds delay) {
    slept->push_back(delay);
    co_return;
}

// Starts a fresh service for each test and builds a client that trusts its certificate authority.
// Tests script the service's answers, send through send() and then look at the recorded requests
// and at the delays noted in slept_.
class ApiService : public ::testing::Test {
protected:
    void SetUp() override {
        // The service comes first because the client needs its certificate file and its two base
        // addresses.
        auto started = devservice::Service::start(devservice::Options{dir_.path()});
        ASSERT_TRUE(started.ok()) << started.error().message;
        service_ = std::move(*started);
        api::ClientOptions options;
        options.extra_ca_file = service_->ca_file();
        auto config = api::build_client(service_->dashboard_base(), service_->ingest_base(), pool_, options);
        ASSERT_TRUE(config.ok()) << config.error().message;
        config_.emplace(std::move(*config));
    }

    api::Request heartbeat() const {
        api::Request request{config_->client, api::Method::Post, api::url(config_->ingest_base, kHeartbeat)};
        request.bearer_token = "device-token";
        request.set_json(Json{{"reason", "interval"}});
        return request;
    }

    api::Sleeper noting() {
        // The lambda only calls note_delay and is no coroutine itself. The delay and the pointer
        // are copied into that coroutine's frame, so the wait doesn't depend on the lambda staying
        // alive.
        return [this](std::chrono::seconds delay) { return note_delay(&slept_, delay); };
    }

    // Takes the request by value, so a test can send the same one again.
    api::ApiResult<Json> send(api::Request request) { return run(api::send_with_retry(std::move(request), noting())); }

    // Members are destroyed from the bottom up: the client goes before the service and the pool it
    // was built on, and the directory is removed last, after the service that was started in it.
    test::TempDir dir_;
    asio::thread_pool pool_{2};
    std::unique_ptr<devservice::Service> service_;
    std::optional<api::ClientConfig> config_;
    std::vector<std::chrono::seconds> slept_;
};

TEST_F(ApiService, SendsTheFixedHeadersTheTokenAndTheBody) {
    api::Request request = heartbeat();
    Json document;
    document["reason"] = "interval";
    document["note"] = "bad \xff byte";
    request.set_json(document);
    auto result = send(request);
    ASSERT_TRUE(result.ok());

    // Has neither a token nor a body, to show that the Authorization header is left out and not
    // sent empty.
    api::Request anonymous{config_->client, api::Method::Get, api::url(config_->ingest_base, "/v1/desktop/me")};
    (void)send(anonymous);

    auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // The path is what went over the wire, including the base's /ingest prefix; the route is the
    // same without that prefix and is what answer() is keyed by.
    EXPECT_EQ(requests[0].path, std::string("/ingest") + kHeartbeat);
    EXPECT_EQ(requests[0].route, kHeartbeat);
    EXPECT_EQ(header(requests[0], "User-Agent"), "QuorvelDesktop/0.4.3");
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer device-token");
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{\"reason\":\"interval\",\"note\":\"bad \xef\xbf\xbd byte\"}");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(header(requests[1], "User-Agent"), "QuorvelDesktop/0.4.3");
    EXPECT_EQ(header(requests[1], "Authorization"), "(none)");
    EXPECT_EQ(requests[1].body, "");
}

// The client's connections stay in its pool after a request: none may pass
// into a program started meanwhile (the web view's processes kept them open
// in CLOSE-WAIT). The stand-in service's own (its end of the connections,
// its record of the requests) are not ours.
TEST_F(ApiService, ItsConnectionsAreClosedOnExec) {
    const std::string base = service_->dashboard_base();
    // The port follows the last colon, as the scheme has a colon of its own. stoi stops at the
    // first character that isn't a digit.
    const auto port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // One request may reuse a pooled connection and the other asks for a new one, so sockets from
    // both ways of connecting are looked at.
    for (const bool fresh : {false, true}) {
        api::Request request = heartbeat();
        request.fresh_connection = fresh;
        ASSERT_TRUE(send(request).ok());
    }
    // Matches on the local port: the service's end of a connection has the service's port there,
    // while the client's end has it as the remote port and therefore stays in the check.
    const auto foreign = [this, port](int fd) {
        return test::local_port_is(fd, port) || test::opens_file_under(fd, dir_.path());
    };
    EXPECT_EQ(test::inheritable_descriptors(foreign), std::vector<std::string>{});
}

struct StatusCase {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Holds either the JSON of a success or one of the three error types, so one column describes
    // both outcomes.
    api::ApiResult<Json> expected;
};

// A 2xx answer succeeds even when its body can't be read, and then gives null. 401 is Unauthorized
// whatever its body. Other 4xx answers here need attention, and a Retry-After on them is ignored,
// as the 404 row shows. 5xx answers may be retried, and so may a redirect, which is reported and
// not followed.
TEST_F(ApiService, MapsEveryStatus) {
    const StatusCase cases[] = {
        {200, {}, R"({"ok":true,"n":[1,2]})", Json::parse(R"({"ok":true,"n":[1,2]})")},
        {200, {}, "not json", Json(nullptr)},
        // An empty 2xx override means the route's usual answer to the
        // service, so a blank stands for the empty body here (the empty
        // text itself is in ParseAnswer).
        {200, {}, " ", Json(nullptr)},
        {201, {}, R"({"a":1,"a":2})", Json(nullptr)},
        {204, {}, " ", Json(nullptr)},
        {401, {}, R"({"error":"expired"})", Unauthorized{}},
        {401, {}, "", Unauthorized{}},
        {401, {}, "not json", Unauthorized{}},
        {403, {}, R"({"error":"device disabled"})", Attention{"Quorvel refused the request (403 device disabled)."}},
        {413, {}, R"({"error":"too big"})", Attention{"A batch was too large for Quorvel."}},
        {422,
         {},
         R"({"error":"invalid value","field":"tool"})",
         Attention{"Quorvel refused the request (422 invalid value (tool))."}},
        {400, {}, "<html>bad</html>", Attention{"Quorvel refused the request (400 error)."}},
        {404, {{"Retry-After", "5"}}, R"({"error":7})", Attention{"Quorvel refused the request (404 error)."}},
        {503, {{"Retry-After", "90"}}, "", Retryable{"Quorvel had a problem (503).", 90}},
        {500, {}, R"({"error":"boom"})", Retryable{"Quorvel had a problem (500).", std::nullopt}},
        {302,
         {{"Location", "https://elsewhere.example/"}},
         "",
         Retryable{"Quorvel had a problem (302).", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Clears what the previous row left behind, so the count of one request below belongs to
        // this row alone.
        service_->reset();
        slept_.clear();
        service_->answer("POST", kHeartbeat, Answer::reply(c.status, c.body, c.headers));
        auto result = send(heartbeat());
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Must stop the test on a mismatch, because value() and error() below are each valid for
        // just one of the two outcomes.
        ASSERT_EQ(result.ok(), c.expected.ok());
        if (result.ok()) {
            EXPECT_EQ(result.value(), c.expected.value());
        } else {
            EXPECT_EQ(result.error(), c.expected.error());
        }
        EXPECT_EQ(service_->requests().size(), 1u);  // nothing but 429 is sent again
        EXPECT_TRUE(slept_.empty());
    }
}

TEST_F(ApiService, MapResponseGivesTheStatus) {
    service_->answer("POST", kHeartbeat, Answer::reply(418, R"({"error":"teapot"})"));
    // Goes below send_with_retry: a single send whose result keeps the HTTP status next to the
    // mapped error.
    auto response = run(api::map_response(heartbeat()));
    EXPECT_EQ(response.status, 418);
    EXPECT_EQ(response.result.error(), ApiError(Attention{"Quorvel refused the request (418 teapot)."}));
}

struct ThrottleCase {
    const char* retry_after;  // nullptr: no header
    bool retried;
    std::optional<uint64_t> returned;  // the Retry-After of the answer returned at once
};

// The limit is inclusive: 120 seconds are waited out, 121 are handed back to the caller with the
// delay. A header that is missing or can't be read also ends the call at once, but without a
// delay, so the caller has to choose its own.
TEST_F(ApiService, A429IsWaitedOutOnlyUpTo120Seconds) {
    const ThrottleCase cases[] = {
        {"120", true, std::nullopt},
        {" +30 ", true, std::nullopt},
        {"0", true, std::nullopt},
        {"121", false, 121},
        {"7200", false, 7200},
        {"18446744073709551615", false, kMax64},
        {"120.5", false, std::nullopt},
        {"-1", false, std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", false, std::nullopt},
        {"+", false, std::nullopt},
        {nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after ? c.retry_after : "(no header)");
        service_->reset();
        slept_.clear();
        Answer throttled = Answer::reply(429);
        if (c.retry_after) throttled.headers = {{"Retry-After", c.retry_after}};
        // A limit of 1 throttles the first send alone; the second then gets the route's usual
        // answer, and the call succeeds.
        service_->answer("POST", kHeartbeat, throttled, c.retried ? 1 : -1);
        auto result = send(heartbeat());
        if (c.retried) {
            // Rows that are retried have a header, so the pointer isn't null here. The expected
            // delay comes from the parser: " +30 " gives one sleep of 30 seconds.
            auto delay = api::parse_retry_after(c.retry_after);
            EXPECT_TRUE(result.ok());
            EXPECT_EQ(slept_, std::vector<std::chrono::seconds>{std::chrono::seconds(*delay)});
            EXPECT_EQ(service_->requests().size(), 2u);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), ApiError(Retryable{"Quorvel asked us to slow down.", c.returned}));
            EXPECT_TRUE(slept_.empty());
            EXPECT_EQ(service_->requests().size(), 1u);
        }
    }
}

// The number of sends is bounded even when the service keeps asking for no wait at all. The last
// 429 is returned together with its own delay of 0.
TEST_F(ApiService, SevenThrottledAnswersMakeSevenSends) {
    service_->answer("POST", kHeartbeat, Answer::reply(429, R"({"error":"slow"})", {{"Retry-After", "0"}}));
    auto result = send(heartbeat());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ApiError(Retryable{"Quorvel asked us to slow down.", 0}));
    EXPECT_EQ(service_->requests().size(), 7u);
    // Six waits lie between seven sends; there is none after the last.
    EXPECT_EQ(slept_, std::vector<std::chrono::seconds>(6, 0s));
    // The body has to survive each send, so a retry must not find it moved away or already
    // consumed.
    for (const auto& request : service_->requests()) EXPECT_EQ(request.body, R"({"reason":"interval"})");
}

TEST_F(ApiService, TheTimeOutCoversTheWholeRequest) {
    api::ClientOptions options;
    options.extra_ca_file = service_->ca_file();
    // Short enough to keep the test quick. The service accepts the request and never answers, so
    // nothing but this limit ends the call.
    options.timeout = 300ms;
    auto quick = api::build_client(service_->dashboard_base(), service_->ingest_base(), pool_, options);
    ASSERT_TRUE(quick.ok());
    service_->answer("POST", kHeartbeat, Answer::hanging());
    api::Request request = heartbeat();
    // The heartbeat is built with the fixture's client and its longer limit, so the client is
    // swapped.
    request.client = quick->client;
    auto response = run(api::map_response(request));
    // Status 0 means that no HTTP answer arrived, which keeps a time-out apart from an error the
    // service sent.
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.result.error(), ApiError(Retryable{"Quorvel did not answer in time.", std::nullopt}));
}

TEST_F(ApiService, AClosedPortOrADroppedConnectionIsUnreachable) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one at bind; getsockname then reads back
    // which one it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);  // bound, never listened: the port refuses connections
    std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto config = api::build_client(closed, closed, pool_, api::ClientOptions{});
    // Building succeeds although nobody listens there: connecting is left to the first request.
    ASSERT_TRUE(config.ok());
    auto response =
        run(api::map_response(api::Request{config->client, api::Method::Get, api::url(config->ingest_base, "/x")}));
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.result.error(), ApiError(Retryable{"Can't reach Quorvel.", std::nullopt}));

    service_->answer("POST", kHeartbeat, Answer::dropped());
    // The connection breaks after the service took the request, yet it maps to the same error as a
    // refused one, since no answer came in either case.
    auto dropped = send(heartbeat());
    EXPECT_EQ(dropped.error(), ApiError(Retryable{"Can't reach Quorvel.", std::nullopt}));
}

// A certificate that no known root vouches for ends the attempt during the TLS handshake. The
// caller sees the same error as for an unreachable host.
TEST_F(ApiService, OnlyTheBuiltInRootsAreTrustedWithoutTheExtraFile) {
    auto plain = api::build_client(service_->dashboard_base(), service_->ingest_base(), pool_, api::ClientOptions{});
    ASSERT_TRUE(plain.ok());
    api::Request request = heartbeat();
    request.client = plain->client;
    auto result = send(request);
    EXPECT_EQ(result.error(), ApiError(Retryable{"Can't reach Quorvel.", std::nullopt}));

    // OpenSSL's default places, pointed at the service's authority, are not
    // looked at either.
    ::setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    ::setenv("SSL_CERT_DIR", service_->ca_file().parent_path().c_str(), 1);
    // Sent while both variables point at an authority that would make the handshake succeed, so a
    // failure shows that they are ignored.
    auto with_defaults = send(request);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(with_defaults.error(), ApiError(Retryable{"Can't reach Quorvel.", std::nullopt}));
    // Neither attempt got as far as HTTP, so the token never left the client.
    EXPECT_TRUE(service_->requests().empty());
}

// Cancels the awaiting coroutine once the service has seen `requests`
// requests, and gives how the call ended.
std::string cancel_after_requests(devservice::Service& service, size_t requests,
                                  asio::awaitable<api::ApiResult<Json>> call) {
    // Both coroutines run on this one context and thread, so the signal is emitted on the thread
    // that also runs the call and needs no lock.
    asio::io_context io;
    asio::cancellation_signal signal;
    // Stays like this only if the context runs dry without the call's handler having been invoked.
    std::string outcome = "still running";
    asio::co_spawn(io, std::move(call),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, api::ApiResult<Json>) {
                       outcome = "finished";
                       // No exception means that the call ended by itself before the cancellation
                       // reached it.
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::system_error& e) {
                           // An abort is the expected way out. The text of another system error is
                           // returned, so that it shows in the failed comparison.
                           outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                       }
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            // Polls every 10 ms because the requests are recorded outside this context. Waiting on
            // a timer rather than blocking lets the call make progress on the same thread.
            while (service.requests().size() < requests) {
                poll.expires_after(10ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    // Returns once both the call and the polling coroutine are done, so the locals they refer to
    // are no longer in use.
    io.run();
    return outcome;
}

TEST_F(ApiService, CancellationEndsATransferInFlight) {
    service_->answer("POST", kHeartbeat, Answer::hanging());
    // The request has been recorded but is never answered, so the cancellation has to break off a
    // transfer that is waiting for its reply.
    EXPECT_EQ(cancel_after_requests(*service_, 1, api::send_with_retry(heartbeat(), noting())), "aborted");
}

TEST_F(ApiService, CancellationEndsTheWaitForRetryAfter) {
    // The default sleeper: a real two-minute timer, cut short.
    service_->answer("POST", kHeartbeat, Answer::reply(429, "", {{"Retry-After", "120"}}));
    EXPECT_EQ(cancel_after_requests(*service_, 1, api::send_with_retry(heartbeat())), "aborted");
    // The cancelled wait must not be followed by a second send.
    EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(ApiService, OneClientServesManyCallsAtOnce) {
    asio::io_context io;
    constexpr int kCalls = 16;
    // Atomic because two threads run the context, and completion handlers may therefore run at the
    // same time.
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kCalls; ++i) {
        // Each call has its own request, but the copies refer to the one client, whose connections
        // and state are shared by calls on two threads.
        asio::co_spawn(io, api::send_with_retry(heartbeat()),
                       [&](std::exception_ptr error, api::ApiResult<Json> result) {
                           if (!error && result.ok()) ++succeeded;
                       });
    }
    std::thread second([&] { io.run(); });
    io.run();
    // The join comes before the counter is read, since handlers may still be running on the second
    // thread when run() returns here.
    second.join();
    EXPECT_EQ(succeeded.load(), kCalls);
    // One request per call: none was lost, and none was sent twice.
    EXPECT_EQ(service_->requests().size(), size_t(kCalls));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
