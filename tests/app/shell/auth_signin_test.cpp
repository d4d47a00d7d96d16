// Browser sign-in through the `login` command, against the development
// service over TLS, with the test as the browser (tests/app/signin_browser.hpp)
// and a clock the test moves: the page the browser is given, the loopback
// listener's answers, the token exchange, what is stored and what is not,
// and what another local user can see of it all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/signin_browser.hpp"
#include "support/descriptors.hpp"
#include "app/sync/service.hpp"
#include "infra/runtime/clock.hpp"
#include "platform/machine.hpp"
#include "platform/opener.hpp"
#include "support/local.hpp"
#include "support/other_user.hpp"

namespace ambrel::test {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using devservice::Answer;

constexpr std::string_view kTokenRoute = "/api/desktop/token";

// The forwarding page of the `count`-th address given to the browser.
fs::path page_of(const FakeShell& shell, size_t count = 1) {
    eventually([&] { return shell.opened().size() >= count; }, "the browser to be opened");
    const auto opened = shell.opened();
    return opened.size() < count ? fs::path() : fs::path(file_address_path(opened[count - 1]));
}

// The permission bits and owner of a path; none when it is not there.
std::optional<std::pair<mode_t, uid_t>> mode_and_owner(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_mode & 07777, st.st_uid);
}

class SignIn : public ::testing::Test {
protected:
    static SyncHarness::Options signed_out() {
        SyncHarness::Options options;
        options.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
        options.consent = false;
        options.signed_in = false;
        return options;
    }

    explicit SignIn(SyncHarness::Options options = signed_out()) : world_(options), app_(world_.engine(), shell_) {}
    // Nothing may outlive the App but the harness: the driver is stopped,
    // and every test waits for the answers of its sign-ins.
    ~SignIn() override { world_.stop_driver(); }

    sync::Engine& engine() { return world_.engine(); }
    settings::Settings stored() { return settings::read_settings_file(world_.data_dir()); }
    std::optional<std::string> in_keyring(std::string_view device) {
        return engine().keyring->read(sync::kKeyringService, device).value();
    }
    bool cancel_installed() {
        return engine().login_cancel.with([](const auto& slot) { return slot.has_value(); });
    }
    std::string cancel_login() {
        std::string answer;
        main::dispatch_command(app_, "cancel_login", "{}", [&](Result<std::string> r) { answer = r.ok() ? *r : "?"; });
        return answer;
    }
    // The device, account and consent as before any sign-in.
    void expect_nothing_stored() {
        const settings::Settings s = stored();
        EXPECT_EQ(s.device_id, std::nullopt);
        EXPECT_EQ(s.account, std::nullopt);
        EXPECT_FALSE(s.consent_given);
        EXPECT_EQ(engine().token.copy(), std::nullopt);
        EXPECT_EQ(in_keyring("device-1"), std::nullopt);
        EXPECT_TRUE(world_.take_triggers().empty());
    }

    SyncHarness world_;
    FakeShell shell_;
    main::App app_;
};

TEST_F(SignIn, ThroughTheBrowserTheDeviceIsSignedInAndStartsSyncing) {
    world_.start_driver();
    ASSERT_TRUE(world_.parked(0));  // signed out: the driver waits
    // A page left by a sign-in that a killed process never ended.
    write_file(world_.data_dir() / "sign-in-Left00" / "sign-in.html", "an old state");

    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    EXPECT_FALSE(fs::exists(world_.data_dir() / "sign-in-Left00"));
    // The browser is given a page in a directory of its own in the data
    // directory, both only the user's, and not the address: that carries
    // the state and the challenge.
    const std::string opened = shell_.opened()[0];
    const fs::path page = page_of(shell_);
    EXPECT_EQ(page.filename(), "sign-in.html");
    EXPECT_EQ(page.parent_path().parent_path(), world_.data_dir());
    EXPECT_EQ(mode_and_owner(page), std::pair(mode_t{0600}, ::geteuid()));
    EXPECT_EQ(mode_and_owner(page.parent_path()), std::pair(mode_t{0700}, ::geteuid()));
    EXPECT_EQ(opened.find(param(authorize, "state")), std::string::npos) << opened;
    EXPECT_EQ(opened.find(param(authorize, "code_challenge")), std::string::npos) << opened;
    const address::Url dashboard = *address::parse(world_.service().dashboard_base());
    EXPECT_EQ(authorize.scheme, "https");
    EXPECT_EQ(authorize.host, dashboard.host);
    EXPECT_EQ(authorize.port, dashboard.port);
    EXPECT_EQ(authorize.path, "/desktop/authorize");
    std::vector<std::string> keys;
    for (std::string_view rest = *authorize.query; !rest.empty();) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        keys.emplace_back(pair.substr(0, pair.find('=')));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                                              "code_challenge_method", "device_name"}));
    EXPECT_EQ(param(authorize, "response_type"), "code");
    EXPECT_EQ(param(authorize, "client_id"), "quorvel-desktop");
    const uint16_t port = listener_port(authorize);
    ASSERT_NE(port, 0);
    EXPECT_EQ(param(authorize, "redirect_uri"), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    const std::string state = param(authorize, "state");
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(param(authorize, "code_challenge").size(), 43u);
    EXPECT_NE(param(authorize, "code_challenge"), state);
    EXPECT_EQ(param(authorize, "code_challenge_method"), "S256");
    EXPECT_EQ(param(authorize, "device_name"), auth::device_name(platform::computer_name()));

    // Stray requests get their answers and the wait goes on.
    EXPECT_EQ(status_line(raw_request(port, "GET /favicon.ico HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
    const std::string stale = raw_request(port, callback_get("state=" + std::string(43, 'x') + "&code=devcode-9"));
    EXPECT_EQ(status_line(stale), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(stale.find("This sign-in link has expired. Start again from the app."), std::string::npos);
    EXPECT_FALSE(login.answered());

    const Fetched back = browse_sign_in(world_.service(), shell_.opened()[0]);
    EXPECT_EQ(back.status, 200);
    EXPECT_NE(back.body.find("Ambrel is signed in."), std::string::npos);
    EXPECT_NE(back.body.find("<script>window.close()</script>"), std::string::npos);
    EXPECT_EQ(back.headers.at("cache-control"), "no-store");
    ASSERT_EQ(login.answer(), "null");
    EXPECT_FALSE(fs::exists(page.parent_path())) << "the page goes with the wait";

    // The stand-in took the verifier of the challenge (it checks it too).
    const auto exchanges = world_.bodies("POST", kTokenRoute);
    ASSERT_EQ(exchanges.size(), 1u);
    const Json& body = exchanges[0];
    EXPECT_EQ(body["grant_type"], "authorization_code");
    EXPECT_EQ(body["code"], "devcode-1");
    EXPECT_EQ(auth::code_challenge(body["code_verifier"].get<std::string>()), param(authorize, "code_challenge"));
    EXPECT_EQ(body["redirect_uri"], param(authorize, "redirect_uri"));
    EXPECT_EQ(body["device"]["name"], param(authorize, "device_name"));
    EXPECT_EQ(body["device"]["os"], "linux");
    EXPECT_EQ(body["device"]["app_version"], "0.4.3");
    for (const auto& request : world_.service().requests()) {
        if (request.route != kTokenRoute) continue;
        for (const auto& header : request.headers) EXPECT_NE(header.first, "Authorization");
    }

    // What is stored.
    EXPECT_EQ(in_keyring("device-1"), "devtoken-1");
    EXPECT_EQ(engine().token.copy(), "devtoken-1");
    const settings::Settings s = stored();
    EXPECT_EQ(s.device_id, "device-1");
    EXPECT_EQ(s.account, (settings::Account{"dev@example.com", "Dev User", "ws-dev", "Development"}));
    EXPECT_TRUE(s.consent_given);
    EXPECT_EQ(s.sent_device, "device-1");
    EXPECT_EQ(s.last_sync_at, std::nullopt);
    EXPECT_EQ(s.ingest_url, world_.service().ingest_base());
    // The window comes forward.
    shell_.run_posted();
    EXPECT_TRUE(shell_.window);

    // The driver runs a cycle with the reason "start".
    ASSERT_TRUE(world_.parked(1));
    const auto beats = world_.heartbeats();
    EXPECT_EQ(std::count(beats.begin(), beats.end(), "start"), 1) << ::testing::PrintToString(beats);
}

TEST_F(SignIn, TheListenerAnswersEveryRequestAndOnlyTheCallbackEndsTheWait) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const uint16_t port = listener_port(authorize);
    const std::string state = param(authorize, "state");
    struct Case {
        std::string request;
        std::string status_line;
        std::string heading;
    };
    const Case strays[] = {
        {"POST /callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
        {"get /callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
        {callback_get("state=" + state + "&code=" + std::string(513, 'c')), "HTTP/1.1 400 Bad Request", "Bad request"},
        {callback_get("state=" + state), "HTTP/1.1 400 Bad Request", "Bad request"},
        {callback_get("code=c"), "HTTP/1.1 400 Bad Request",
         "This sign-in link has expired. Start again from the app."},
        {"\xff\xfe\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad request"},
    };
    for (const Case& c : strays) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string reply = raw_request(port, c.request);
        EXPECT_EQ(status_line(reply), c.status_line);
        EXPECT_NE(reply.find("<h1 style='font-size:18px'>" + c.heading + "</h1>"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("window.close"), std::string::npos);
    }

    // A client that sends nothing is cut off after its 5 s, without a reply.
    const size_t asked = world_.clock().sleeps().size();
    auto silent = std::async(std::launch::async, [port] { return raw_request(port, ""); });
    ASSERT_TRUE(eventually([&] { return world_.clock().sleeps().size() > asked; }, "the read's time limit"));
    EXPECT_EQ(world_.clock().sleeps().back(), std::chrono::milliseconds(auth::kReadWait));
    world_.clock().advance(auth::kReadWait);
    EXPECT_EQ(silent.get(), "");
    EXPECT_FALSE(login.answered());

    // "error" with a code: cancelled in the browser.
    const std::string cancelled = raw_request(port, callback_get("state=" + state + "&error=access_denied&code=c"));
    EXPECT_EQ(status_line(cancelled), "HTTP/1.1 200 OK");
    EXPECT_NE(cancelled.find("Sign-in cancelled</h1>"), std::string::npos);
    EXPECT_NE(cancelled.find("<script>window.close()</script>"), std::string::npos);
    EXPECT_EQ(login.answer(), auth::kCancelledInBrowser);
    EXPECT_TRUE(world_.bodies("POST", kTokenRoute).empty());
    expect_nothing_stored();
    shell_.run_posted();
    EXPECT_TRUE(shell_.window);  // the browser came back
    // The listener is gone.
    EXPECT_EQ(raw_request(port, callback_get("state=" + state + "&code=c")), "(connect failed)");
}

// Idle local connections are served side by side, each with its own time
// limit: they do not hold up the browser's callback, and they are closed
// when the wait ends.
TEST_F(SignIn, IdleLocalConnectionsDoNotDelayTheCallback) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const uint16_t port = listener_port(authorize);
    world_.clock().wait_for_sleepers(1);  // the wait's 300 s
    std::vector<Fd> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(idle_connection(port));
        ASSERT_TRUE(idle.back().is_open());
    }
    // Each is being read, within its own 5 s.
    ASSERT_TRUE(eventually([&] { return world_.clock().sleepers() == 1 + idle.size(); }, "every connection read"));

    // The callback comes through while the clock stands still.
    const Fetched back = browse_sign_in(world_.service(), shell_.opened()[0]);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(login.answer(), "null");
    for (const Fd& fd : idle) EXPECT_TRUE(closed_without_reply(fd));
}

// Beyond the bound, connections wait to be accepted until the ones served
// are done: here, when their 5 s have passed.
TEST_F(SignIn, ConnectionsBeyondTheBoundWaitForAServedOneToEnd) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const uint16_t port = listener_port(authorize);
    world_.clock().wait_for_sleepers(1);
    std::vector<Fd> idle;
    for (size_t i = 0; i < auth::kMaxOpenConnections + 3; ++i) idle.push_back(idle_connection(port));
    ASSERT_TRUE(eventually([&] { return world_.clock().sleepers() == 1 + auth::kMaxOpenConnections; },
                           "the bound of connections read"));
    auto callback = std::async(std::launch::async, [&] {
        return raw_request(port, callback_get("state=" + param(authorize, "state") + "&code=devcode-1"));
    });
    EXPECT_EQ(world_.clock().sleepers(), 1 + auth::kMaxOpenConnections) << "no more served at once";
    EXPECT_FALSE(login.answered());

    world_.clock().advance(auth::kReadWait);
    EXPECT_EQ(status_line(callback.get()), "HTTP/1.1 200 OK");
    // The stand-in never gave out that code; the point is that it came through.
    EXPECT_EQ(login.answer(), auth::kCodeRefused);
    for (size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(closed_without_reply(idle[i])) << i;
}

// The code is good for one exchange. On a pooled connection that the server
// closes without an answer, libcurl would send the POST again by itself;
// the exchange uses a connection of its own, so the one failure is final.
TEST_F(SignIn, TheTokenExchangeIsSentOnceOverAFreshConnection) {
    // A connection in the client's pool, to the same server.
    api::Request warm(sync::client_snapshot(engine()).client, api::Method::Get,
                      world_.service().dashboard_base() + "/api/desktop/nothing-here");
    (void)world_.run(api::send_with_retry(std::move(warm)));
    world_.service().answer("POST", std::string(kTokenRoute), Answer::dropped(), 1);

    LoginCall login(app_);
    opened_address(shell_);
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    EXPECT_EQ(login.answer(), "Can't reach Quorvel.");
    EXPECT_EQ(world_.bodies("POST", kTokenRoute).size(), 1u) << "sent once";
    expect_nothing_stored();
}

TEST_F(SignIn, TheLongestCodeIsTakenAndARefusedExchangeStoresNothing) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const std::string code(auth::kMaxCodeBytes, 'c');
    const std::string reply =
        raw_request(listener_port(authorize), callback_get("state=" + param(authorize, "state") + "&code=" + code));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    // The stand-in never gave out that code.
    EXPECT_EQ(login.answer(), auth::kCodeRefused);
    const auto exchanges = world_.bodies("POST", kTokenRoute);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0]["code"], code);
    expect_nothing_stored();
}

TEST_F(SignIn, CancelLoginAndANewerSignInEndTheWait) {
    LoginCall first(app_);
    const uint16_t first_port = listener_port(opened_address(shell_, 1));
    ASSERT_TRUE(eventually([&] { return cancel_installed(); }, "the first sign-in to wait"));
    EXPECT_EQ(cancel_login(), "null");
    EXPECT_EQ(first.answer(), auth::kCancelled);
    EXPECT_EQ(raw_request(first_port, "GET /callback HTTP/1.1\r\n\r\n"), "(connect failed)");
    EXPECT_FALSE(fs::exists(page_of(shell_, 1).parent_path()));

    LoginCall second(app_);
    opened_address(shell_, 2);
    ASSERT_TRUE(eventually([&] { return cancel_installed(); }, "the second sign-in to wait"));
    LoginCall third(app_);
    EXPECT_EQ(second.answer(), auth::kCancelled);
    opened_address(shell_, 3);
    EXPECT_FALSE(fs::exists(page_of(shell_, 2).parent_path()));
    EXPECT_TRUE(fs::exists(page_of(shell_, 3)));
    EXPECT_FALSE(third.answered());
    // The newest one still completes.
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[2]).status, 200);
    EXPECT_EQ(third.answer(), "null");
    EXPECT_EQ(in_keyring("device-1"), "devtoken-1");
    EXPECT_EQ(world_.take_triggers(), (std::vector<uint8_t>{sync::kRunAfterSignIn}));
}

TEST_F(SignIn, TheWaitEndsAfterFiveMinutesWithoutBringingTheWindowForward) {
    LoginCall login(app_);
    opened_address(shell_);
    world_.clock().wait_for_sleepers(1);
    EXPECT_EQ(world_.clock().sleeps().back(), std::chrono::milliseconds(300'000));
    world_.clock().advance(std::chrono::seconds(299));
    EXPECT_FALSE(login.answered());
    world_.clock().advance(std::chrono::seconds(1));
    EXPECT_EQ(login.answer(), auth::kTimedOut);
    EXPECT_FALSE(fs::exists(page_of(shell_).parent_path()));
    shell_.run_posted();
    EXPECT_EQ(shell_.shows, 0);
    expect_nothing_stored();
}

TEST_F(SignIn, ABrowserThatCannotBeOpenedEndsAtOnce) {
    shell_.open_url_fails = true;
    LoginCall login(app_);
    EXPECT_EQ(login.answer(), auth::kBrowserFailed);
    EXPECT_FALSE(cancel_installed());
    expect_nothing_stored();
    // Its page went too: the data directory holds what it held before.
    for (const auto& entry : fs::directory_iterator(world_.data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("sign-in")) << entry.path();
}

// A data directory that others may write is no place for the page: another
// user could put a page of their own where the browser looks.
TEST_F(SignIn, NoPageInADirectoryOthersMayWrite) {
    fs::permissions(world_.data_dir(), fs::perms::others_write, fs::perm_options::add);
    LoginCall login(app_);
    EXPECT_EQ(login.answer(), auth::kBrowserFailed);
    EXPECT_TRUE(shell_.opened().empty());
    fs::permissions(world_.data_dir(), fs::perms::others_write, fs::perm_options::remove);
    expect_nothing_stored();
}

// Only the state shows that a callback comes from the browser this sign-in
// sent: without it a callback neither completes nor cancels the sign-in.
TEST_F(SignIn, ACallbackWithoutTheStateNeitherCompletesNorCancels) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const uint16_t port = listener_port(authorize);
    const std::string state = param(authorize, "state");
    std::string other_case = state;
    const size_t letter = other_case.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_NE(letter, std::string::npos);
    other_case[letter] ^= 0x20;
    const std::string wrong(43, 'x');
    const std::string queries[] = {
        "error=access_denied",
        "state=&error=access_denied",
        "state=" + wrong + "&error=access_denied",
        "state=" + state.substr(0, 42) + "&error=access_denied",
        "state=" + state + "x&error=access_denied",
        "state=" + other_case + "&error=access_denied",
        "state=" + wrong + "&state=" + state + "&error=access_denied",  // the first pair is the one
        "State=" + state + "&error=access_denied",
        "code=devcode-1",
        "state=" + wrong + "&code=devcode-1",
        "state=" + other_case + "&code=devcode-1",
    };
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const std::string reply = raw_request(port, callback_get(query));
        EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(reply.find("This sign-in link has expired. Start again from the app."), std::string::npos);
    }
    EXPECT_FALSE(login.answered());
    EXPECT_TRUE(world_.bodies("POST", kTokenRoute).empty());
    shell_.run_posted();
    EXPECT_FALSE(shell_.window) << "the browser did not come back";

    // The browser's own callback still signs in.
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    EXPECT_EQ(login.answer(), "null");
    EXPECT_EQ(world_.bodies("POST", kTokenRoute).size(), 1u);
}

// The listener takes one callback with the state. Several sent at once:
// one is answered as taken, the others get the expired page (or are cut off
// when the wait ends first), and only the one taken is exchanged. Later the
// listener is gone.
TEST_F(SignIn, OnlyOneCallbackWithTheStateIsTaken) {
    LoginCall login(app_);
    const address::Url authorize = opened_address(shell_);
    const uint16_t port = listener_port(authorize);
    const std::string state = param(authorize, "state");
    world_.clock().wait_for_sleepers(1);  // the wait's 300 s
    constexpr size_t kCallers = 4;
    std::vector<Fd> callers;
    for (size_t i = 0; i < kCallers; ++i) callers.push_back(idle_connection(port));
    // Each is being read, so the requests are judged as they come.
    ASSERT_TRUE(eventually([&] { return world_.clock().sleepers() == 1 + kCallers; }, "every connection read"));
    for (size_t i = 0; i < kCallers; ++i)
        EXPECT_TRUE(send_all(callers[i], callback_get("state=" + state + "&code=code-" + std::to_string(i))));
    std::vector<std::string> taken;
    for (size_t i = 0; i < kCallers; ++i) {
        const std::string reply = read_reply(callers[i]);
        if (status_line(reply) == "HTTP/1.1 200 OK") {
            taken.push_back("code-" + std::to_string(i));
        } else if (!reply.empty()) {
            EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << reply;
            EXPECT_NE(reply.find("This sign-in link has expired."), std::string::npos) << reply;
        }
    }
    ASSERT_EQ(taken.size(), 1u) << ::testing::PrintToString(taken);
    EXPECT_EQ(login.answer(), auth::kCodeRefused);  // the stand-in never gave out these codes
    const auto exchanges = world_.bodies("POST", kTokenRoute);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0]["code"], taken[0]);
    EXPECT_EQ(raw_request(port, callback_get("state=" + state + "&code=late")), "(connect failed)");
}

// The Authorization headers of the revocations the service received.
std::vector<std::string> revoked_tokens(const devservice::Service& service) {
    std::vector<std::string> revoked;
    for (const auto& request : service.requests()) {
        if (request.route != "/api/desktop/revoke") continue;
        for (const auto& [name, value] : request.headers)
            if (strcasecmp(name.c_str(), "Authorization") == 0) revoked.push_back(value);
    }
    return revoked;
}

TEST_F(SignIn, AKeyringThatCannotBeWrittenStoresNothingAndRevokesTheToken) {
    // A keyring directory below a plain file cannot be made.
    write_file(world_.dir() / "plain", "x");
    engine().keyring = platform::file_keyring(world_.dir() / "plain" / "keys");
    LoginCall login(app_);
    opened_address(shell_);
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    const std::string answer = login.answer();
    EXPECT_TRUE(answer.starts_with(auth::kKeyringFailed)) << answer;
    EXPECT_GT(answer.size(), auth::kKeyringFailed.size());
    // The token that could not be kept was revoked before the answer came.
    EXPECT_EQ(revoked_tokens(world_.service()), std::vector<std::string>{"Bearer devtoken-1"});
    engine().keyring = platform::file_keyring(world_.dir() / "keys");
    expect_nothing_stored();
}

TEST_F(SignIn, TheTokenExchangesFailuresStoreNothing) {
    const std::string no_device_id =
        R"({"token":"t","user":{"email":"a@example.com","name":null},"workspace":{"id":"w","name":"W"}})";
    struct Case {
        Answer answer;
        std::string error;
    };
    const Case cases[] = {
        {Answer::reply(401), std::string(sync::kDeviceSignedOut)},
        {Answer::reply(403, R"({"error":"forbidden"})"), std::string(auth::kCodeRefused)},
        {Answer::reply(503), "Quorvel had a problem (503)."},
        {Answer::reply(200, no_device_id), std::string(auth::kCodeRefused)},
        {Answer::reply(200, "not json"), std::string(auth::kCodeRefused)},
    };
    size_t opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        world_.service().answer("POST", std::string(kTokenRoute), c.answer, 1);
        LoginCall login(app_);
        opened_address(shell_, ++opened);
        EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[opened - 1]).status, 200);
        EXPECT_EQ(login.answer(), c.error);
        expect_nothing_stored();
    }
}

TEST_F(SignIn, AnIngestAddressThatFailsTheRuleIsIgnored) {
    const std::string answer = R"({"token":"tok","device_id":"dev-x","user":{"email":"a@example.com","name":null},)"
                               R"("workspace":{"id":"w","name":"W"},"ingest_url":"http://plain.example"})";
    world_.service().answer("POST", std::string(kTokenRoute), Answer::reply(200, answer), 1);
    LoginCall login(app_);
    opened_address(shell_);
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    ASSERT_EQ(login.answer(), "null");
    const settings::Settings s = stored();
    EXPECT_EQ(s.ingest_url, world_.service().ingest_base());
    EXPECT_EQ(s.account, (settings::Account{"a@example.com", std::nullopt, "w", "W"}));
    EXPECT_EQ(sync::client_snapshot(engine()).ingest_base.text(),
              address::parse(world_.service().ingest_base())->text());
    EXPECT_EQ(in_keyring("dev-x"), "tok");
}

class SignInAgain : public SignIn {
protected:
    static SyncHarness::Options signed_in() {
        SyncHarness::Options options = signed_out();
        options.signed_in = true;
        options.consent = true;
        return options;
    }
    SignInAgain() : SignIn(signed_in()) {}

    void sign_in(size_t count) {
        LoginCall login(app_);
        opened_address(shell_, count);
        EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[count - 1]).status, 200);
        ASSERT_EQ(login.answer(), "null");
    }
};

// The device signed in before is replaced for good: its keyring item goes
// once the new token is stored.
TEST_F(SignInAgain, TheOldDevicesKeyringItemIsRemoved) {
    ASSERT_EQ(in_keyring(SyncHarness::kDeviceId), SyncHarness::kToken);
    sign_in(1);  // the service gives out device-1 again: the item is replaced
    EXPECT_EQ(in_keyring("device-1"), "devtoken-1");
    sign_in(2);
    EXPECT_EQ(in_keyring("device-1"), std::nullopt);
    EXPECT_EQ(in_keyring("device-2"), "devtoken-2");
    const settings::Settings s = stored();
    EXPECT_EQ(s.device_id, "device-2");
    EXPECT_EQ(s.sent_device, "device-2");
    EXPECT_EQ(engine().token.copy(), "devtoken-2");
    EXPECT_EQ(world_.take_triggers(), (std::vector<uint8_t>{sync::kRunAfterSignIn, sync::kRunAfterSignIn}));
}

// Signing in again as another device: the time of the last sync was the
// other device's, so it goes; the other device's token is revoked (without
// holding up the sign-in) and its keyring item removed.
TEST_F(SignInAgain, TheLastSyncIsClearedAndTheOldTokenRevoked) {
    const int64_t synced = world_.clock().now_ms() - 120'000;
    engine().state.with([&](sync::SyncState& s) { s.last_sync_at = synced; });
    engine().settings.with([&](settings::Settings& s) { s.last_sync_at = static_cast<uint64_t>(synced); });
    ASSERT_EQ(sync::status_snapshot(engine()).status_line, "Synced 2 min ago");

    sign_in(1);  // device-1 again: its new token stays good
    EXPECT_FALSE(engine().state.copy().last_sync_at);
    EXPECT_FALSE(stored().last_sync_at);
    EXPECT_EQ(sync::status_snapshot(engine()).status_line, "Not synced yet");

    sign_in(2);
    auto revoked_any = [&] {
        for (const auto& request : world_.service().requests())
            if (request.route == "/api/desktop/revoke") return true;
        return false;
    };
    ASSERT_TRUE(eventually(revoked_any, "the old token's revocation"));
    EXPECT_EQ(revoked_tokens(world_.service()), std::vector<std::string>{"Bearer devtoken-1"})
        << "only the replaced device's token";
    EXPECT_EQ(engine().token.copy(), "devtoken-2");
    EXPECT_EQ(in_keyring("device-1"), std::nullopt);
}

// A keyring file cut short (as a crash may leave it) no longer blocks the
// sign-in: it is kept aside and a new one holds the token.
TEST_F(SignIn, ADamagedKeyringFileIsSetAsideAndTheSignInGoesOn) {
    const std::filesystem::path keys = world_.dir() / "damaged-keys";
    write_file(keys / "keyring.json", R"([{"service":"com.quorvel.ambrel","account":"device-0","sec)");
    engine().keyring = platform::file_keyring(keys);
    LoginCall login(app_);
    opened_address(shell_);
    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    ASSERT_EQ(login.answer(), "null");
    EXPECT_EQ(in_keyring("device-1"), "devtoken-1");
    EXPECT_EQ(engine().token.copy(), "devtoken-1");
    EXPECT_EQ(revoked_tokens(world_.service()), std::vector<std::string>{});
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keys)) {
        if (!entry.path().filename().string().starts_with("keyring.damaged-")) continue;
        ++kept;
        EXPECT_EQ(read_file(entry.path()), R"([{"service":"com.quorvel.ambrel","account":"device-0","sec)");
    }
    EXPECT_EQ(kept, 1u);
}

// Nothing the sign-in opens passes into a program started meanwhile (the
// web view's processes, started with every descriptor that lacks
// close-on-exec): not the listener, not a connection it accepted, not the
// service's connections, the store or the keyring file. The stand-in
// service's own (its end of the connections, its record of the requests)
// are not ours.
TEST_F(SignIn, ItsDescriptorsAreClosedOnExec) {
    const std::string base = world_.service().dashboard_base();
    const auto service_port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    const std::filesystem::path service_dir = world_.dir() / "service";
    const auto foreign = [service_port, service_dir](int fd) {
        return local_port_is(fd, service_port) || opens_file_under(fd, service_dir);
    };

    LoginCall login(app_);
    const uint16_t port = listener_port(opened_address(shell_));
    ASSERT_NE(port, 0);
    const Fd idle = idle_connection(port);
    ASSERT_TRUE(idle.is_open());
    // The listener's end of that connection: bound to its port, with a peer.
    const auto accepted = [port] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (local_port_is(fd, port) && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(accepted, "the idle connection accepted"));
    EXPECT_EQ(inheritable_descriptors(foreign), std::vector<std::string>{}) << "while waiting";

    EXPECT_EQ(browse_sign_in(world_.service(), shell_.opened()[0]).status, 200);
    ASSERT_EQ(login.answer(), "null");
    EXPECT_EQ(inheritable_descriptors(foreign), std::vector<std::string>{}) << "signed in";
}

// The application's shell with the real link opener: the browser is a
// stand-in xdg-open (in `bin`) that stays running until it is released, so
// that its command line can be looked at; the rest is the FakeShell's.
class OpeningShell final : public main::Shell {
public:
    OpeningShell(FakeShell& fake, fs::path bin) : fake_(fake), bin_(std::move(bin)) {
        write_file(bin_ / "xdg-open",
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "echo $$ > \"$here/pid.tmp\" && mv \"$here/pid.tmp\" \"$here/pid\"\n"
                   "i=0\n"
                   "while [ ! -e \"$here/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n");
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    }
    ~OpeningShell() override { write_file(bin_ / "release", ""); }

    // The stand-in's process id, once it runs; 0 when it never does.
    pid_t opener_pid() const {
        eventually([&] { return fs::exists(bin_ / "pid"); }, "xdg-open to start");
        return fs::exists(bin_ / "pid") ? std::stoi(read_file(bin_ / "pid")) : 0;
    }

    void post(std::function<void()> task) override { fake_.post(std::move(task)); }
    void show_window(std::string_view theme) override { fake_.show_window(theme); }
    bool has_window() const override { return fake_.has_window(); }
    void apply_theme(std::string_view theme) override { fake_.apply_theme(theme); }
    void emit(std::string_view event, const std::string& payload) override { fake_.emit(event, payload); }
    Status create_tray(std::function<void(std::string_view)> on_item) override {
        return fake_.create_tray(std::move(on_item));
    }
    void set_tray_status(const std::string& text, const std::string& tooltip) override {
        fake_.set_tray_status(text, tooltip);
    }
    void set_tray_icon(main::TrayIcon icon) override { fake_.set_tray_icon(icon); }
    void set_tray_pause(bool checked, bool enabled) override { fake_.set_tray_pause(checked, enabled); }
    Status set_login_item(bool enabled) override { return fake_.set_login_item(enabled); }
    bool login_item_enabled() override { return fake_.login_item_enabled(); }
    Status open_url(const std::string& url) override {
        TRY(platform::open_url(url, bin_.string()));
        return fake_.open_url(url);
    }
    void exit(int code) override { fake_.exit(code); }

private:
    FakeShell& fake_;
    fs::path bin_;
};

// What another local user could try: read the command line of the program
// that opens the browser, and the files it names, while the sign-in waits.
// That user finds the page's address, but neither the page nor the state or
// the challenge, so can neither complete nor cancel the sign-in.
TEST(SignInOtherUser, CannotLearnTheStateFromTheOpenerOrThePage) {
    if (!can_become_other_user()) GTEST_SKIP() << "only root can run a process as another user";
    SyncHarness::Options options;
    options.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
    options.consent = false;
    options.signed_in = false;
    SyncHarness world(options);
    // The directories above the page are open to others, as a home often
    // is: only the sign-in's own modes keep the page to the user. A file
    // beside it that others may read shows that the other user gets there.
    fs::permissions(world.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(world.data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    write_file(world.data_dir() / "readable", "anyone");
    fs::permissions(world.data_dir() / "readable",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    FakeShell fake;
    OpeningShell shell(fake, world.dir() / "bin");
    main::App app(world.engine(), shell);

    LoginCall login(app);
    const pid_t opener = shell.opener_pid();
    ASSERT_NE(opener, 0);
    const std::string opened = fake.opened().at(0);
    const fs::path page = file_address_path(opened);
    const address::Url authorize = opened_address(fake);
    const std::string state = param(authorize, "state");
    const std::string challenge = param(authorize, "code_challenge");
    ASSERT_EQ(state.size(), 43u);

    const std::string proc = "/proc/" + std::to_string(opener);
    const std::optional<std::vector<Seen>> seen =
        read_as_other_user({proc + "/cmdline", proc + "/environ", page.string(), page.parent_path().string(),
                            (world.data_dir() / "readable").string()});
    ASSERT_TRUE(seen);
    const Seen& cmdline = (*seen)[0];
    ASSERT_EQ(cmdline.error, 0) << std::strerror(cmdline.error);
    EXPECT_NE(cmdline.bytes.find(std::string("xdg-open") + '\0' + opened + '\0'), std::string::npos)
        << "the command line, as the other user sees it: " << cmdline.bytes;
    for (const Seen& one : *seen) {
        EXPECT_EQ(one.bytes.find(state), std::string::npos) << one.bytes;
        EXPECT_EQ(one.bytes.find(challenge), std::string::npos) << one.bytes;
    }
    EXPECT_EQ((*seen)[2].error, EACCES) << "the page";
    EXPECT_EQ((*seen)[3].error, EACCES) << "its directory";
    EXPECT_EQ((*seen)[4].error, 0) << "a file beside it that others may read";
    EXPECT_EQ((*seen)[4].bytes, "anyone");

    // The user's browser, which reads the page, still signs in.
    EXPECT_EQ(browse_sign_in(world.service(), opened).status, 200);
    EXPECT_EQ(login.answer(), "null");
    EXPECT_FALSE(fs::exists(page.parent_path()));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::test
