#include "app/shell/auth.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <iterator>
#include <list>
#include <memory>
#include <system_error>
#include <utility>

#include "app/sync/me.hpp"
#include "app/sync/service.hpp"
#include "common/base64.hpp"
#include "common/file.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/task.hpp"
#include "platform/machine.hpp"
#include "platform/opener.hpp"

namespace ambrel::auth {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kExpired = "This sign-in link has expired. Start again from the app.";

// The start of every page the sign-in shows in the browser.
constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>Quorvel Ambrel</title><style>body{font:15px/1.5 "
    "-apple-system,'Segoe UI',sans-serif;max-width:32rem;margin:20vh auto;padding:0 1rem;color:#15191e}"
    "@media(prefers-color-scheme:dark){body{background:#161616;color:#ededed}}</style>";

// A pause after a failed accept (say, out of descriptors), so that a
// failure that repeats does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

std::string digest_text(const Digest& digest) {
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// application/x-www-form-urlencoded: "*-._", digits and ASCII letters as
// they are, a blank as "+", every other byte as "%XX".
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
                           c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The bytes of a form-encoded text: "+" is a blank ("%2B" a plus), then
// percent-decoding ("%" without two hexadecimal digits stays as it is).
std::string form_decode(std::string_view text) {
    std::string plus_as_blank(text);
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    return address::percent_decode(plus_as_blank);
}

// Equal texts, looking at every byte whatever the outcome.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Callback reply_only(std::string_view status, std::string_view heading) {
    Callback callback;
    callback.status = std::string(status);
    callback.heading = std::string(heading);
    return callback;
}

// The text of a failed token request.
std::string exchange_error(const api::ApiError& error) {
    if (std::holds_alternative<api::Unauthorized>(error)) return std::string(sync::kDeviceSignedOut);
    if (const auto* retry = std::get_if<api::Retryable>(&error)) return retry->message;
    return std::string(kCodeRefused);
}

Error failure(std::string text) { return err(ErrorKind::Refused, std::move(text)); }

void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

// ---- the loopback listener --------------------------------------------------------

// How the browser came back.
struct BrowserAnswer {
    bool cancelled = false;  // "error" on the callback
    std::string code;
};

// One read of at most kMaxRequestBytes, given kReadWait on `clock`; none
// when it fails or the time runs out first.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket, runtime::Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    std::string buffer(kMaxRequestBytes, '\0');
    // Built before the co_await (see docs/runtime.md on GCC 12).
    auto group = asio::experimental::make_parallel_group(
        socket.async_read_some(asio::buffer(buffer), asio::experimental::deferred),
        asio::co_spawn(executor, clock.sleep(kReadWait), asio::experimental::deferred));
    auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (std::get<0>(ended)[0] != 0) co_return std::nullopt;  // the time ran out first
    const std::error_code read_error = std::get<1>(ended);
    if (read_error) co_return std::nullopt;
    buffer.resize(std::get<2>(ended));
    co_return buffer;
}

// Writes the reply in one piece, then shuts the sending side and closes.
// Errors are of no use to anyone here.
asio::awaitable<void> send_reply(tcp::socket& socket, const std::string& reply) {
    auto written =
        co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
    (void)written;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// What the accept loop and the connections it serves share. Everything
// runs on the sign-in's strand, so no lock is needed.
struct Callbacks {
    explicit Callbacks(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}

    // Cancelled (so that the accept loop looks again) when a connection ends
    // or a callback ends the wait.
    asio::steady_timer wake;
    std::optional<BrowserAnswer> answer;
    // A callback that ends the wait was judged: it is the one, and every
    // later one gets the expired page. Set before its reply is written, so
    // that no other callback is taken while that reply is on its way.
    bool taken = false;
    bool ended = false;  // the wait is over: no later request counts
    // The connections being served; closed when the wait ends, which ends
    // their reads.
    std::list<tcp::socket> open;
};

// Serves one connection: its one read within kReadWait, then its reply.
// A callback that ends the wait leaves its answer in `shared`.
asio::awaitable<void> serve_connection(std::shared_ptr<Callbacks> shared, std::list<tcp::socket>::iterator socket,
                                       std::string state, runtime::Clock& clock) {
    try {
        const std::optional<std::string> request = co_await read_request(*socket, clock);
        if (request && !shared->ended) {
            Callback verdict = judge_callback(text::lossy_utf8(*request), state);
            // The first callback that ends the wait is the one that counts;
            // it is taken here, with no wait between the judging and this.
            if (verdict.outcome != Callback::Outcome::Continue) {
                if (shared->taken) verdict = expired_reply();
                shared->taken = true;
            }
            co_await send_reply(*socket, callback_reply(verdict.status, verdict.heading));
            if (!shared->ended) {
                if (verdict.outcome == Callback::Outcome::Code) shared->answer = BrowserAnswer{false, verdict.code};
                if (verdict.outcome == Callback::Outcome::CancelledInBrowser) shared->answer = BrowserAnswer{true, {}};
            }
        }
    } catch (const asio::system_error& error) {
        // The wait ended (its sockets were closed) or the runtime stops.
        if (error.code() != asio::error::operation_aborted) throw;
    }
    std::error_code ignored;
    socket->close(ignored);  // without a reply when the read failed or ran out of time
    shared->open.erase(socket);
    shared->wake.cancel();
}

// Closes the sockets still open when the wait ends, however it ends.
struct CloseOnExit {
    std::shared_ptr<Callbacks> shared;
    ~CloseOnExit() {
        std::error_code ignored;
        shared->ended = true;
        for (tcp::socket& socket : shared->open) socket.close(ignored);
        shared->wake.cancel();
    }
};

// Accepts connections and serves up to kMaxOpenConnections of them at once,
// each with its own kReadWait, until a callback ends the wait. At the bound
// further connections wait in the listen queue until one is done.
asio::awaitable<BrowserAnswer> accept_callbacks(tcp::acceptor& acceptor, std::string state, runtime::Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Callbacks>(executor);
    const CloseOnExit closer{shared};
    // A connection gone before it is taken must not block the accept below.
    std::error_code blocking_error;
    acceptor.native_non_blocking(true, blocking_error);
    for (;;) {
        if (shared->answer) co_return *shared->answer;
        if (shared->open.size() >= kMaxOpenConnections) {
            (void)co_await shared->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            continue;
        }
        // Built before the co_await (see docs/runtime.md on GCC 12).
        auto group = asio::experimental::make_parallel_group(
            acceptor.async_wait(tcp::acceptor::wait_read, asio::experimental::deferred),
            shared->wake.async_wait(asio::experimental::deferred));
        auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        // A connection that came just as the loop was woken waits in the
        // queue for the next turn.
        const std::error_code accept_error = std::get<1>(ended);
        const bool woken = std::get<0>(ended)[0] != 0;
        if (accept_error == asio::error::operation_aborted) {
            if (woken) continue;  // a connection ended or a callback came: look again
            throw asio::system_error(accept_error);
        }
        if (accept_error) {
            (void)co_await clock.sleep(kAcceptRetryPause);
            continue;
        }
        // Accepted here rather than by Asio, so that the connection is
        // close-on-exec from its first moment.
        Result<Fd> accepted = accept_cloexec(acceptor.native_handle());
        if (!accepted.ok()) {
            if (accepted.error().kind != ErrorKind::Busy) (void)co_await clock.sleep(kAcceptRetryPause);
            continue;
        }
        tcp::socket connection(executor);
        std::error_code assign_error;
        connection.assign(acceptor.local_endpoint().protocol(), accepted->get(), assign_error);
        if (assign_error) continue;  // `accepted` still owns it and closes it
        (void)accepted->release();
        shared->open.push_back(std::move(connection));
        // On this strand, like the loop: the shared state needs no lock. An
        // exception other than the end of the wait is a panic.
        asio::co_spawn(executor, serve_connection(shared, std::prev(shared->open.end()), state, clock),
                       [](const std::exception_ptr& thrown) {
                           if (thrown) std::rethrow_exception(thrown);
                       });
    }
}

enum class WaitEnd { Browser, Cancelled, TimedOut };

// The first of: `cancel` firing (or its sender dropped), the browser coming
// back, kSignInWait passing.
asio::awaitable<std::pair<WaitEnd, BrowserAnswer>> wait_for_browser(
    tcp::acceptor& acceptor, const std::string& state, runtime::Clock& clock,
    runtime::Oneshot<std::monostate>::Receiver& cancel) {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, cancel.wait(), asio::experimental::deferred),
        asio::co_spawn(executor, accept_callbacks(acceptor, state, clock), asio::experimental::deferred),
        asio::co_spawn(executor, clock.sleep(kSignInWait), asio::experimental::deferred));
    auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group ends normally when this coroutine itself is cancelled.
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    switch (std::get<0>(ended)[0]) {
        case 0: co_return std::pair(WaitEnd::Cancelled, BrowserAnswer{});
        case 1: {
            if (std::exception_ptr thrown = std::get<3>(ended)) std::rethrow_exception(thrown);
            co_return std::pair(WaitEnd::Browser, std::move(std::get<4>(ended)));
        }
        default: co_return std::pair(WaitEnd::TimedOut, BrowserAnswer{});
    }
}

// The dashboard and ingest addresses with the client that already runs:
// the client's connections and trust do not depend on the addresses.
Result<api::ClientConfig> with_bases(const api::ClientConfig& current, std::string_view dashboard,
                                     std::string_view ingest) {
    TRY_ASSIGN(dashboard_base, settings::validate_server_address(dashboard));
    TRY_ASSIGN(ingest_base, settings::validate_server_address(ingest));
    return api::ClientConfig{std::move(dashboard_base), std::move(ingest_base), current.client};
}

// Records the signed-in account and device (settings, then the client).
void store_sign_in(sync::Engine& engine, const TokenResponse& answer) {
    engine.settings.with([&](settings::Settings& s) {
        s.device_id = answer.device_id;
        s.account = settings::Account{answer.email, answer.name, answer.workspace_id, answer.workspace_name};
        s.consent_given = true;
        if (answer.ingest_url && settings::validate_server_address(*answer.ingest_url).ok())
            s.ingest_url = *answer.ingest_url;
        // Settings, then client: the one order in which these two are held.
        engine.client.with([&](api::ClientConfig& client) {
            auto rebuilt = with_bases(client, s.dashboard_url, s.ingest_url);
            if (rebuilt.ok()) client = std::move(rebuilt).value();
        });
    });
}

// Revokes a token that is no longer used; the outcome changes nothing.
asio::awaitable<void> revoke_quietly(api::ClientConfig client, std::string token, api::Sleeper sleep) {
    (void)co_await sync::revoke(client, token, sleep);
}

}  // namespace

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) main::panic("no secure random bytes for the sign-in");
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

std::string code_challenge(std::string_view verifier) { return digest_text(sha256(verifier)); }

std::optional<std::string> query_param(const address::Url& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    std::string_view rest = *url.query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            const size_t equals = pair.find('=');
            const std::string key = form_decode(pair.substr(0, equals));
            if (key == name) {
                const std::string_view value =
                    equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
                return text::lossy_utf8(form_decode(value));
            }
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::string device_name(std::optional<std::string> computer_name) {
    const std::string name = computer_name ? std::string(text::trim(text::lossy_utf8(*computer_name))) : std::string();
    if (name.empty()) return "This computer";
    return cut_chars(name, kMaxDeviceNameCharacters);
}

std::string os_version_text(std::optional<std::string> version) {
    const std::string text = version ? std::string(text::trim(text::lossy_utf8(*version))) : std::string();
    return text.empty() ? "unknown" : text;
}

std::string authorize_url(address::Url dashboard_base, std::string_view redirect_uri, std::string_view state,
                          std::string_view challenge, std::string_view device) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"response_type", "code"}, {"client_id", kClientId},      {"redirect_uri", redirect_uri},
        {"state", state},          {"code_challenge", challenge}, {"code_challenge_method", "S256"},
        {"device_name", device},
    };
    std::string query;
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) query += '&';
        query += form_encode(key) + "=" + form_encode(value);
    }
    dashboard_base.path = std::string(kAuthorizePath);
    dashboard_base.query = std::move(query);
    dashboard_base.fragment.reset();
    return dashboard_base.text();
}

api::Json token_request(std::string_view code, std::string_view verifier, std::string_view redirect_uri,
                        std::string_view device, std::string_view os_version) {
    api::Json body = api::Json::object();
    body["grant_type"] = "authorization_code";
    body["code"] = code;
    body["code_verifier"] = verifier;
    body["redirect_uri"] = redirect_uri;
    api::Json machine = api::Json::object();
    machine["name"] = device;
    machine["os"] = platform::os_name();
    machine["os_version"] = os_version;
    machine["arch"] = platform::arch_name();
    machine["app_version"] = kVersion;
    body["device"] = std::move(machine);
    return body;
}

std::string callback_reply(std::string_view status, std::string_view heading) {
    std::string page(kPageHead);
    page += "<h1 style='font-size:18px'>";
    page += heading;
    page += "</h1><p>You can close this tab.</p>";
    if (status.starts_with("200")) page += "<script>window.close()</script>";
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return reply + page;
}

std::string forwarding_page(std::string_view address) {
    const std::string escaped = text::html_escape(address);
    std::string page(kPageHead);
    page += "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">";
    page += "<h1 style='font-size:18px'>Opening the Quorvel sign-in page</h1>";
    page += "<p><a href=\"" + escaped + "\">Continue to Quorvel</a></p>";
    return page;
}

Callback expired_reply() { return reply_only(kBadRequest, kExpired); }

Callback judge_callback(std::string_view request, std::string_view state) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("GET ")) return reply_only(kBadRequest, "Bad request");
    std::string_view target = line.substr(4);
    target = target.substr(0, target.find(' '));
    auto url = address::parse("http://127.0.0.1" + std::string(target));
    if (!url.ok()) return reply_only(kBadRequest, "Bad request");
    if (url->path != kCallbackPath) return reply_only(kNotFound, "Not found");
    if (!same_secret(query_param(*url, "state").value_or(""), state)) return expired_reply();
    if (query_param(*url, "error")) {
        Callback cancelled = reply_only(kOk, "Sign-in cancelled");
        cancelled.outcome = Callback::Outcome::CancelledInBrowser;
        return cancelled;
    }
    std::optional<std::string> code = query_param(*url, "code");
    if (!code || code->empty() || code->size() > kMaxCodeBytes) return reply_only(kBadRequest, "Bad request");
    Callback signed_in = reply_only(kOk, "Ambrel is signed in.");
    signed_in.outcome = Callback::Outcome::Code;
    signed_in.code = std::move(*code);
    return signed_in;
}

std::optional<TokenResponse> decode_token_response(const api::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    TokenResponse out;
    auto token = api::text_member(answer, "token");
    auto device_id = api::text_member(answer, "device_id");
    if (!token || token->empty() || !device_id || device_id->empty()) return std::nullopt;
    auto user = answer.find("user");
    auto workspace = answer.find("workspace");
    if (user == answer.end() || workspace == answer.end()) return std::nullopt;
    std::optional<sync::User> decoded_user = sync::decode_user(*user);
    std::optional<sync::Workspace> decoded_workspace = sync::decode_workspace(*workspace);
    if (!decoded_user || !decoded_workspace) return std::nullopt;
    auto ingest = answer.find("ingest_url");
    if (ingest != answer.end() && !ingest->is_null()) {
        if (!ingest->is_string()) return std::nullopt;
        out.ingest_url = ingest->get<std::string>();
    }
    out.token = std::move(*token);
    out.device_id = std::move(*device_id);
    out.email = std::move(decoded_user->email);
    out.name = std::move(decoded_user->name);
    out.workspace_id = std::move(decoded_workspace->id);
    out.workspace_name = std::move(decoded_workspace->name);
    return out;
}

asio::awaitable<Status> sign_in(main::App& app, MachineFacts facts) {
    sync::Engine& engine = app.engine();
    const api::ClientConfig client = sync::client_snapshot(engine);
    const std::string verifier = random_token();
    const std::string challenge = code_challenge(verifier);
    const std::string state = random_token();

    // The listener first: the browser may come back at once.
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    std::error_code listen_error;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    // Close-on-exec, unlike Asio's own: no program started during the wait
    // (a web view's process) keeps the port.
    auto made =
        open_socket_cloexec(loopback.protocol().family(), loopback.protocol().type(), loopback.protocol().protocol());
    if (!made.ok()) {
        listen_error = std::make_error_code(std::errc::io_error);
    } else {
        acceptor.assign(loopback.protocol(), made->get(), listen_error);
        if (!listen_error) (void)made->release();  // the acceptor's now
    }
    if (!listen_error) acceptor.bind(loopback, listen_error);
    if (!listen_error) acceptor.listen(asio::socket_base::max_listen_connections, listen_error);
    const uint16_t port = listen_error ? 0 : acceptor.local_endpoint(listen_error).port();
    if (listen_error || port == 0) co_return failure(std::string(kListenerFailed));
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);

    const std::string device = device_name(facts.computer_name ? facts.computer_name() : platform::computer_name());
    const std::string os_version = os_version_text(facts.os_version ? facts.os_version() : platform::os_version());
    const std::string address = authorize_url(client.dashboard_base, redirect_uri, state, challenge, device);
    // Not the address itself (it would show on xdg-open's command line, and
    // the browser's): a page only the user can read that forwards there.
    // Pages of sign-ins that ended with the process go first (one still in
    // use is an older sign-in's, which this one ends).
    platform::PrivatePage::remove_left(engine.data_dir, kForwardingPageName);
    Result<platform::PrivatePage> page =
        platform::PrivatePage::create(engine.data_dir, kForwardingPageName, forwarding_page(address));
    if (!page.ok()) {
        std::fprintf(stderr, "sign-in page: %s\n", page.error().message.c_str());
        co_return failure(std::string(kBrowserFailed));
    }
    if (!app.shell().open_url(page->file_url()).ok()) co_return failure(std::string(kBrowserFailed));

    // A sender left by an earlier sign-in is dropped here, which ends that
    // sign-in's wait; this one's stays until `cancel_login` or the next
    // sign-in takes it.
    std::pair<runtime::Oneshot<std::monostate>::Sender, runtime::Oneshot<std::monostate>::Receiver> cancel =
        runtime::Oneshot<std::monostate>::create();
    engine.login_cancel.with([&](auto& slot) { slot = std::move(cancel.first); });

    std::pair<WaitEnd, BrowserAnswer> waited = co_await wait_for_browser(acceptor, state, engine.clock, cancel.second);
    std::error_code ignored;
    acceptor.close(ignored);
    // The browser has read the page or will not come back: it goes now.
    page->remove();
    if (waited.first == WaitEnd::Cancelled) co_return failure(std::string(kCancelled));
    if (waited.first == WaitEnd::TimedOut) co_return failure(std::string(kTimedOut));

    app.shell().post([&app] { app.show_main_window(); });
    if (waited.second.cancelled) co_return failure(std::string(kCancelledInBrowser));

    api::Request request(client.client, api::Method::Post, api::url(client.dashboard_base, kTokenPath));
    request.set_json(token_request(waited.second.code, verifier, redirect_uri, device, os_version));
    // The code is good for one exchange: never sent again behind our back.
    request.fresh_connection = true;
    api::ApiResult<api::Json> exchanged = co_await api::send_with_retry(std::move(request), sync::sleeper(engine));
    if (!exchanged.ok()) co_return failure(exchange_error(exchanged.error()));
    std::optional<TokenResponse> answer = decode_token_response(exchanged.value());
    if (!answer) co_return failure(std::string(kCodeRefused));

    // The keyring may block (a Secret Service may ask to unlock).
    auto write = [&engine, device_id = answer->device_id, token = answer->token]() -> Status {
        if (!engine.keyring) return err(ErrorKind::Internal, "there is no keyring");
        return engine.keyring->write(sync::kKeyringService, device_id, token);
    };
    Status stored = flatten(co_await runtime::run_blocking(engine.runtime.blocking(), std::move(write)));
    if (!stored.ok()) {
        // The service issued a token that nothing here keeps: revoked before
        // the answer, so that no device stays signed in unseen.
        co_await revoke_quietly(client, answer->token, sync::sleeper(engine));
        co_return failure(std::string(kKeyringFailed) + stored.error().message);
    }

    // From here on nothing fails.
    const std::optional<std::string> previous_device =
        engine.settings.with([](const settings::Settings& s) { return s.device_id; });
    const std::optional<std::string> previous_token = engine.token.copy();
    store_sign_in(engine, *answer);

    Status reset = flatten(
        co_await sync::with_collector(engine.jobs, [](Collector& collector) { return collector.reset_sent(); }));
    if (reset.ok()) {
        engine.settings.with([&](settings::Settings& s) { s.sent_device = answer->device_id; });
    } else {
        std::fprintf(stderr, "reset_sent after sign-in: %s\n", reset.error().message.c_str());
    }
    // This device has not synced yet, whatever the one before it did.
    engine.settings.with([](settings::Settings& s) { s.last_sync_at.reset(); });
    engine.state.with([](sync::SyncState& sync_state) { sync_state.last_sync_at.reset(); });
    sync::save_settings(engine);

    // The device signed in before is gone for good: its token is of no use.
    // It is revoked (best effort, not awaited) and its keyring item removed.
    if (previous_device && *previous_device != answer->device_id) {
        if (previous_token)
            runtime::spawn(engine.runtime.executor(),
                           revoke_quietly(sync::client_snapshot(engine), *previous_token, sync::sleeper(engine)));
        auto forget = [&engine, id = *previous_device]() -> Status {
            return engine.keyring->remove(sync::kKeyringService, id);
        };
        (void)co_await runtime::run_blocking(engine.runtime.blocking(), std::move(forget));
    }

    engine.token.set(answer->token);
    sync::refresh(engine);
    engine.trigger.send(sync::kRunAfterSignIn);
    co_return ok_status();
}

asio::awaitable<Result<std::string>> login_command(main::App& app) {
    CO_TRY(co_await sign_in(app));
    co_return std::string("null");
}

}  // namespace ambrel::auth
