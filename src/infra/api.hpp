// The HTTP client of the Quorvel service: one shared client with fixed
// settings, the two base addresses, one send operation that retries a
// throttled request, and the mapping of every answer into a JSON value or an
// `ApiError`.
//
// The client is libcurl: HTTP/1.1 only, the User-Agent "QuorvelDesktop/0.4.3"
// on every request, one time-out for the whole request (60 s unless the
// options say otherwise), redirects and proxies as libcurl does by default.
// TLS trusts only the root certificates built into the program (Debian's
// ca-certificates at build time) plus, for development and tests, the PEM
// file named by AMBREL_EXTRA_CA_FILE; nothing else widens trust.
//
// Threads: a `Client` is a cheap handle; copies share one connection pool
// (connections and name look-ups) and may be used from any thread at once. The transfers run on the blocking
// pool given to `build_client` (the client keeps its executor; the pool must
// outlive every copy of the client and every request in flight). The
// coroutines below run on any executor.
//
// Cancellation: `map_response` and `send_with_retry` honour the awaiting
// coroutine's Asio cancellation slot (terminal cancellation, the default
// filter). A cancelled call ends at once by throwing std::system_error with
// asio::error::operation_aborted, as Asio's own awaitables do; a transfer in
// flight is then stopped at libcurl's next progress call and its answer
// discarded. Emit the cancellation on the coroutine's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "infra/address.hpp"

namespace ambrel::api {

using Json = nlohmann::ordered_json;

// The member of an object when it is a text; none when it is missing or of
// another type.
inline std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline constexpr std::string_view kUserAgent = "QuorvelDesktop/0.4.3";
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

// ---- failures ---------------------------------------------------------------

// The service said 401: the caller signs the device out.
struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
};
// Try again later: transport failures, time-outs, 429, 5xx and the rest.
struct Retryable {
    std::string message;
    // The delay the service asked for, in whole seconds, as it sent it (any
    // 64-bit value); `scheduling_delay` bounds it before a timer uses it.
    std::optional<uint64_t> retry_after;
    bool operator==(const Retryable&) const = default;
};
// Needs the user: 413 and every other 4xx but 401 and 429.
struct Attention {
    std::string message;
    bool operator==(const Attention&) const = default;
};
using ApiError = std::variant<Unauthorized, Retryable, Attention>;

// A value of a service call, or its `ApiError`. Default-constructed it holds
// a value-initialised T (Asio's co_spawn needs a default).
template <class T>
class [[nodiscard]] ApiResult {
public:
    ApiResult() : v_(std::in_place_index<0>) {}
    ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}
    ApiResult(Unauthorized e) : ApiResult(ApiError(e)) {}
    ApiResult(Retryable e) : ApiResult(ApiError(std::move(e))) {}
    ApiResult(Attention e) : ApiResult(ApiError(std::move(e))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const ApiError& error() const& { return std::get<1>(v_); }
    ApiError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ApiError> v_;
};

// The longest delay a timer is set for from a Retry-After: one day.
inline constexpr uint64_t kMaxScheduledDelaySeconds = 86'400;

// `retry_after` bounded to one day, for timers and time sums.
uint64_t scheduling_delay(uint64_t retry_after);
// `now_ms` plus the bounded delay in milliseconds, saturating at UINT64_MAX.
uint64_t retry_at_ms(uint64_t now_ms, uint64_t retry_after);

// ---- the client ---------------------------------------------------------------

struct ClientOptions {
    // The time-out of a whole request, from sending to the last body byte.
    std::chrono::milliseconds timeout = kRequestTimeout;
    // A PEM file whose certificates are trusted besides the built-in ones;
    // empty: none.
    std::filesystem::path extra_ca_file;

    // The application's options: the 60 s time-out and AMBREL_EXTRA_CA_FILE
    // from the environment (unset or empty: none).
    static ClientOptions from_environment();
};

// The shared handle of one HTTP client. Made only by `build_client`.
class Client {
public:
    struct State;  // the connection pool, the trusted roots, the settings
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    State& state() const { return *state_; }

private:
    std::shared_ptr<State> state_;
};

struct ClientConfig {
    address::Url dashboard_base;  // browser pages, token exchange, revocation
    address::Url ingest_base;     // every "/v1/desktop/" request
    Client client;
};

// Builds the client, then checks the dashboard address and then the ingest
// address with `settings::validate_server_address`. Errors: the client's
// build failure (libcurl's text, or the extra CA file that cannot be read or
// holds no certificate), else the first address's rule message, kind Invalid.
Result<ClientConfig> build_client(std::string_view dashboard, std::string_view ingest, asio::thread_pool& blocking,
                                  const ClientOptions& options = ClientOptions::from_environment());

// The base's text without its trailing "/"s, then `path` unchanged
// ("https://h/" + "/v1/x" -> "https://h/v1/x"; "https://h/p/" -> "https://h/p/v1/x").
std::string url(const address::Url& base, std::string_view path);

// ---- requests ---------------------------------------------------------------

enum class Method { Get, Post, Put, Delete };

// A prepared request. Copies are independent and cheap but for the body.
struct Request {
    Request(Client client_, Method method_, std::string url_)
        : client(std::move(client_)), method(method_), url(std::move(url_)) {}

    Client client;
    Method method;
    std::string url;
    // Sends "Authorization: Bearer <token>" when present.
    std::optional<std::string> bearer_token;
    // JSON text sent with "Content-Type: application/json" when present.
    std::optional<std::string> body;
    // When set, the body of a 2xx answer is not read as JSON but handed to
    // this function piece by piece as it arrives, with the answer's
    // Content-Length (none when it has none); answering false stops the
    // transfer. It runs on the blocking pool. The answer's value is then
    // null, and a body that ends early is Retryable. Such a request has no
    // time-out as a whole: it fails when nothing arrives for as long as the
    // client's time-out.
    std::function<bool(std::string_view chunk, std::optional<uint64_t> content_length)> body_sink;
    // Sends over a new connection rather than one from the pool. For a
    // request that must not be sent twice: on a pooled connection that the
    // server closed, libcurl sends the request again without telling.
    bool fresh_connection = false;

    // Sets the body to `document` as compact JSON; invalid UTF-8 in its
    // texts is replaced by U+FFFD.
    void set_json(const Json& document);
};

// One answer: the status (0 when none arrived) and its mapped result.
struct Response {
    uint16_t status = 0;
    ApiResult<Json> result;
};

// Sends one request, reads the whole answer and maps it:
//   no answer                -> Retryable "Quorvel did not answer in time." (the
//                               time-out) or "Can't reach Quorvel."
//   2xx                      -> the body as JSON (`parse_answer`; null when none)
//   401                      -> Unauthorized
//   413                      -> Attention "A batch was too large for Quorvel."
//   429                      -> Retryable "Quorvel asked us to slow down." + Retry-After
//   other 4xx                -> Attention "Quorvel refused the request ({status} {detail})."
//   anything else            -> Retryable "Quorvel had a problem ({status})." + Retry-After
// A body that cannot be read (the time-out after the headers, or more than
// kMaxAnswerBytes) counts as null.
asio::awaitable<Response> map_response(Request request);

inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

// Waits the given time; cancellable through the awaiting coroutine's slot.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// Sends with the 429 rule: an answer 429 whose Retry-After is at most 120 s
// is waited out on `sleep` (default: a steady timer on the current executor)
// and sent again, up to six times; the seventh send's answer is final. Any
// other answer, a 429 without a Retry-After or with one above 120 s included,
// is returned at once.
asio::awaitable<ApiResult<Json>> send_with_retry(Request request, Sleeper sleep = {});

// The detail of a refused request: the body's "error" member when it is a
// text, else "error"; followed by " (<field>)" when the body's "field" is a
// text.
std::string error_detail(const Json& body);

// An answer's body as JSON: null when it is empty or not one JSON document,
// and also when an object in it repeats a key (every decoder of an answer
// refuses one, and null makes them say so).
Json parse_answer(std::string_view body);

// A Retry-After header value in whole seconds: only tab and visible ASCII,
// trimmed, then decimal digits with at most one leading "+" that fit 64 bits.
// Anything else (none, "-1", an HTTP-date, "1.5", overflow) gives none.
std::optional<uint64_t> parse_retry_after(std::optional<std::string_view> value);

}  // namespace ambrel::api
