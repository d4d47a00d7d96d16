/*
 * Sends HTTP requests through a libcurl loaded at run time and gives coroutines a classified
 * answer. build_client checks the addresses and sets up the state that copies of a client share:
 * connection pool, locks, roots and time limit. map_response wraps the request in a Transfer and
 * waits while PendingTransfer runs it on the blocking pool; the callbacks fill an Exchange, which
 * map_exchange turns into success or an error category. send_with_retry repeats that for
 * rate-limited answers. Cancelling resumes the coroutine at once, while the pool thread stops
 * later, so both sides hold the transfer by shared ownership.
 */
#include "infra/api.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/file.hpp"
#include "infra/ca_bundle.hpp"
#include "platform/shared_library.hpp"

namespace ambrel::api {

// ---- scheduling ---------------------------------------------------------------

uint64_t scheduling_delay(uint64_t retry_after) { return std::min(retry_after, kMaxScheduledDelaySeconds); }

// Saturates at the largest value instead of wrapping to a time in the past. The multiplication is
// not checked, so it relies on kMaxScheduledDelaySeconds staying below 2^64 / 1000.
uint64_t retry_at_ms(uint64_t now_ms, uint64_t retry_after) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(now_ms, scheduling_delay(retry_after) * 1000, &sum))
        return std::numeric_limits<uint64_t>::max();
    return sum;
}

// ---- the client ---------------------------------------------------------------

namespace {

// The part of libcurl the client uses. The program does not name libcurl
// among its libraries: a run that makes no request (a statistics call of
// collectorctl) then never loads it and the thirty libraries it names.
// Each function as `X(name)` for libcurl's `curl_<name>`: one list for the
// table's members and for the symbols looked up.
// clang-format off
#define AMBREL_CURL_FUNCTIONS(X) \
    X(global_init) \
    X(easy_strerror) \
    X(share_init) \
    X(share_setopt) \
    X(share_strerror) \
    X(share_cleanup) \
    X(easy_init) \
    X(easy_setopt) \
    X(easy_perform) \
    X(easy_getinfo) \
    X(easy_cleanup) \
    X(slist_append) \
    X(slist_free_all)
// clang-format on

struct Curl {
// Takes the exact function type from the header. The operand of decltype is not evaluated, so
// naming the function here creates no link dependency.
#define AMBREL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    AMBREL_CURL_FUNCTIONS(AMBREL_CURL_MEMBER)
#undef AMBREL_CURL_MEMBER
};

}  // namespace

// Not copyable: libcurl holds the object's address as user data for the lock callbacks, and the
// share handle has one owner.
struct Client::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // Null when make_state failed before making the share. The cleanup may still call the lock
        // callbacks, which works because members are destroyed after this body.
        if (share != nullptr) curl->share_cleanup(share);
    }

    // Borrowed from the static in curl_api, which is not freed by clients.
    const Curl* curl = nullptr;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by libcurl's own enumerator.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string roots;  // PEM: the built-in bundle, then the extra file
    std::chrono::milliseconds timeout{};
    // Filled by make_state before a client exists; map_response dereferences it without a check.
    std::optional<asio::thread_pool::executor_type> blocking;
};

namespace {

// The access kind is ignored, so a shared read takes the mutex exclusively too. libcurl calls this
// from whichever pool thread runs a transfer, as those share one handle.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client::State*>(user)->locks.at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::State*>(user)->locks.at(data).unlock();
}

// libcurl makes its sockets without close-on-exec: a connection kept in the
// pool passed into every program started meanwhile, and the web view's
// processes held the service's connections (in CLOSE-WAIT) long after.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    auto fd = open_socket_cloexec(address->family, address->socktype, address->protocol);
    // release() hands the descriptor over to libcurl, which closes it. A failure is reported as a
    // bad socket, which fails this connection attempt.
    return fd.ok() ? fd->release() : CURL_SOCKET_BAD;
}

// The function pointers lead into the library, so both are kept together and the pointers must not
// outlive it.
struct LoadedCurl {
    platform::SharedLibrary library;
    Curl api;
};

Result<LoadedCurl> load_curl() {
    TRY_ASSIGN(library, platform::SharedLibrary::open("libcurl.so.4"));
    Curl api;
    Status bound = ok_status();
    // Remembers the first symbol that is missing and skips the rest, so the list macro below can
    // expand to plain calls without a check after each.
    auto bind = [&](auto& function, const char* name) {
        if (!bound.ok()) return;
        auto address = library.symbol(name);
        if (!address.ok()) {
            bound = address.error();
            return;
        }
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(*address);
    };
#define AMBREL_CURL_BIND(name) bind(api.name, "curl_" #name);
    AMBREL_CURL_FUNCTIONS(AMBREL_CURL_BIND)
#undef AMBREL_CURL_BIND
    TRY(bound);
    // Has to come before other libcurl calls, and after the bindings are known to be complete,
    // because it goes through one of them.
    const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return err(ErrorKind::Internal, api.easy_strerror(code));
    return LoadedCurl{std::move(library), api};
}

// libcurl, loaded and set up once, when the first client is made; it stays
// loaded until the process ends.
Result<const Curl*> curl_api() {
    // A local static is initialised once even when several threads arrive together. A failure is
    // kept as well: later calls return the same error without another attempt.
    static const Result<LoadedCurl> loaded = load_curl();
    if (!loaded.ok()) return loaded.error();
    return &loaded->api;
}

Result<std::string> read_extra_roots(const std::filesystem::path& file) {
    auto fail = [&file](const std::string& why) {
        return err(ErrorKind::Invalid, "AMBREL_EXTRA_CA_FILE " + file.string() + ": " + why);
    };
    std::error_code ec;
    // Resolves symbolic links and fails for a missing file, so that case is reported with the
    // system's own message.
    auto real = std::filesystem::canonical(file, ec);
    if (ec) return fail(ec.message());
    // The limit is 16 * 2^20 = 16777216 bytes.
    auto text = read_small_file(real, size_t{16} << 20);
    if (!text) return fail(text.error().message);
    // A look for the marker, not a parse: it catches a wrong file or a binary certificate early,
    // with a message that names the setting.
    if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return fail("holds no PEM certificate");
    return std::move(*text);
}

Result<std::shared_ptr<Client::State>> make_state(asio::thread_pool& blocking, const ClientOptions& options) {
    TRY_ASSIGN(curl, curl_api());
    auto state = std::make_shared<Client::State>();
    state->curl = curl;
    state->roots = built_in_roots();
    if (!options.extra_ca_file.empty()) {
        TRY_ASSIGN(extra, read_extra_roots(options.extra_ca_file));
        // Keeps the last line of the bundle and the first of the extra file apart when the bundle
        // does not end in a line break.
        state->roots += "\n";
        state->roots += extra;
    }
    state->timeout = options.timeout;
    state->blocking = blocking.get_executor();

    state->share = curl->share_init();
    if (state->share == nullptr) return err(ErrorKind::Internal, "libcurl could not make a connection pool");
    // Connections and name look-ups are pooled. TLS sessions are not: a
    // reused connection needs none, and OpenSSL's shared session objects
    // live by reference counts that the thread sanitizer cannot follow.
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS}) {
        CURLSHcode code = curl->share_setopt(state->share, CURLSHOPT_SHARE, data);
        if (code != CURLSHE_OK) return err(ErrorKind::Internal, curl->share_strerror(code));
    }
    // The lock callbacks must be in place before a transfer uses the share, since several pool
    // threads may be in it at once.
    curl->share_setopt(state->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl->share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    // A raw pointer is enough: the state stays at this address, and its destructor cleans up the
    // share.
    curl->share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
    return state;
}

}  // namespace

ClientOptions ClientOptions::from_environment() {
    ClientOptions options;
    // A variable set to the empty text gives an empty path, which make_state treats like no extra
    // file.
    if (const char* file = std::getenv("AMBREL_EXTRA_CA_FILE"); file != nullptr) options.extra_ca_file = file;
    return options;
}

Result<ClientConfig> build_client(std::string_view dashboard, std::string_view ingest, asio::thread_pool& blocking,
                                  const ClientOptions& options) {
    // Comes before the addresses are checked, so a missing library or a bad certificate file is
    // reported first.
    TRY_ASSIGN(state, make_state(blocking, options));
    TRY_ASSIGN(dashboard_base, settings::validate_server_address(dashboard));
    TRY_ASSIGN(ingest_base, settings::validate_server_address(ingest));
    return ClientConfig{std::move(dashboard_base), std::move(ingest_base), Client(std::move(state))};
}

std::string url(const address::Url& base, std::string_view path) {
    std::string text = base.text();
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += path;
    return text;
}

// Writes the document without line breaks or indentation. Invalid UTF-8 in a string is replaced by
// U+FFFD, where the default handler would throw.
void Request::set_json(const Json& document) { body = document.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- answers ---------------------------------------------------------------

std::optional<uint64_t> parse_retry_after(std::optional<std::string_view> value) {
    // Understands a number of seconds; an HTTP date gives none. " 120 " gives 120 and "+30" gives
    // 30, while "+" alone, a fraction or a number above 64 bits gives none.
    if (!value) return std::nullopt;
    for (char c : *value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
    }
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t seconds = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, so a long row of digits is refused and cannot wrap to a short
        // wait.
        if (__builtin_mul_overflow(seconds, 10, &seconds) || __builtin_add_overflow(seconds, c - '0', &seconds))
            return std::nullopt;
    }
    return seconds;
}

// Gives null for text that is not JSON and for an object that repeats a key, so callers cannot
// tell these from a body that is "null".
Json parse_answer(std::string_view body) {
    // One set of keys per open object; a repeated key marks the answer.
    std::vector<std::unordered_set<std::string>> open;
    bool repeated = false;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                // Compares with the keys of the innermost open object alone: {"a":1,"a":2} is
                // marked, {"a":{"b":1},"b":2} is not. The key arrives decoded, so an escaped
                // spelling counts as the same key.
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
                break;
            default: break;
        }
        // Returning true keeps the value; the callback watches and filters nothing.
        return true;
    };
    Json value = Json::parse(body.begin(), body.end(), watch, false);
    if (value.is_discarded() || repeated) return nullptr;
    return value;
}

// {"error":"bad_value","field":"name"} gives "bad_value (name)". A null body or members that are
// not strings fall back to plain "error", so it can be called on unreadable answers.
std::string error_detail(const Json& body) {
    auto member = [&body](const char* key) -> const std::string* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* error = member("error");
    std::string detail = error != nullptr ? *error : "error";
    if (const std::string* field = member("field")) detail += " (" + *field + ")";
    return detail;
}

// ---- one transfer ---------------------------------------------------------------

namespace {

// What one transfer brought back.
struct Exchange {
    CURLcode code = CURLE_OK;
    // Set by on_header from each status line, so that on_body can tell a 2xx answer while the
    // transfer runs, and taken from libcurl once more at the end.
    long status = 0;
    bool headers_done = false;               // the final header block was complete
    std::optional<std::string> retry_after;  // of the final header block
    std::string body;
    bool body_cut = false;  // more than kMaxAnswerBytes
    bool streamed = false;  // a 2xx body goes to the request's sink
};

std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds case by setting bit 0x20: 'R' (0x52) becomes 'r' (0x72). The lengths are compared first
// because std::equal reads `b` as far as `a` goes.
bool equals_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// One request being sent on the blocking pool. Shared between the waiting
// coroutine and the pool thread; `abort` stops it at libcurl's next
// progress call.
class Transfer {
public:
    // Owns the request, and with it the client's state: libcurl gets pointers into both that must
    // stay valid until easy_perform returns.
    explicit Transfer(Request request) : request_(std::move(request)) {}

    std::atomic<bool> abort{false};

    // Blocks the calling thread until the transfer ends. The callbacks run on that same thread
    // inside easy_perform and reach this call's exchange through exchange_.
    Exchange run() {
        Exchange exchange;
        Client::State& state = request_.client.state();
        const Curl& curl = *state.curl;
        curl_ = &curl;
        std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
        if (!easy) {
            exchange.code = CURLE_OUT_OF_MEMORY;
            return exchange;
        }
        std::unique_ptr<curl_slist, decltype(curl.slist_free_all)> headers(nullptr, curl.slist_free_all);
        auto add_header = [&headers, &curl](const std::string& line) {
            // On failure the old list stays valid and the header is left out. On success the head
            // is usually the same pointer, so it is released before the reset, which would
            // otherwise free the list just extended.
            curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
            if (grown != nullptr) {
                (void)headers.release();
                headers.reset(grown);
            }
        };
        CURL* h = easy.get();
        exchange_ = &exchange;
        easy_ = h;
        exchange.streamed = static_cast<bool>(request_.body_sink);

        // easy_setopt is variadic and converts nothing, so numbers must be passed as exactly long
        // or curl_off_t; that is why the suffixes and casts appear below.
        curl.easy_setopt(h, CURLOPT_URL, request_.url.c_str());
        curl.easy_setopt(h, CURLOPT_SHARE, state.share);
        curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        // Makes this request open a new connection instead of taking one from the pool.
        if (request_.fresh_connection) curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        // Keeps libcurl from using signals for its time limits, which would not work with
        // transfers on several threads.
        curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl.easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl reads up to a zero byte, so kUserAgent must view a whole string literal.
        curl.easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data());
        if (request_.body_sink) {
            // A download may take long; it only must not stall.
            curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(state.timeout.count()));
            // The transfer fails when it stays below 1 byte per second for the time set next.
            curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // Rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2. The lower bound of 1
            // matters because 0 would switch the check off.
            curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             long(std::max<int64_t>(1, (state.timeout.count() + 999) / 1000)));
        } else {
            curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, long(state.timeout.count()));
        }
        // Keeps a proxy's reply to CONNECT away from on_header, where its status line would pass
        // for the server's answer.
        curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        // Trust: the program's own roots and nothing else.
        curl.easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl.easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        // The roots are not copied, so this memory must last for the whole transfer; the state
        // held by the request's client sees to that.
        curl_blob roots{state.roots.data(), state.roots.size(), CURL_BLOB_NOCOPY};
        curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 demands that the certificate names the host being contacted.
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

        switch (request_.method) {
            case Method::Get:
                curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
                // Setting POSTFIELDS below turns the handle into a POST; this keeps the method on
                // the wire as GET.
                if (request_.body) curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
                break;
            case Method::Post: curl.easy_setopt(h, CURLOPT_POST, 1L); break;
            // Replaces just the method name; whether a body is sent depends on the POSTFIELDS set
            // below.
            case Method::Put: curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"); break;
            case Method::Delete: curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        }
        if (request_.body) {
            curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body->size()));
            // Read in place, not copied; request_ keeps it alive. The size is set separately, so a
            // zero byte would not end the body.
            curl.easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
            add_header("Content-Type: application/json");
        } else if (request_.method == Method::Post || request_.method == Method::Put) {
            curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
            // Without an explicit empty body libcurl would ask its read callback for data, which
            // by default reads standard input.
            curl.easy_setopt(h, CURLOPT_POSTFIELDS, "");
            // A name with nothing after the colon removes the form content type that libcurl adds
            // to a POST by itself.
            add_header("Content-Type:");
        }
        // Removes "Expect: 100-continue", which would make larger bodies wait for an interim
        // answer first.
        add_header("Expect:");
        if (request_.bearer_token) add_header("Authorization: Bearer " + *request_.bearer_token);
        // Comes after the last add_header, because the list's head does not exist before the first
        // one.
        curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl.easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl.easy_setopt(h, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default; without this on_progress would not run and `abort`
        // would go unnoticed.
        curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl.easy_setopt(h, CURLOPT_XFERINFODATA, this);

        exchange.code = curl.easy_perform(h);
        // Read after a failure too: a transfer stopped in the middle of the body still has a
        // status, and map_exchange uses it.
        curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
        exchange_ = nullptr;
        return exchange;
    }

private:
    // Header lines arrive one by one, with their line break; a status line
    // opens a block (1xx answers come before the final one), an empty line
    // closes it.
    static size_t on_header(char* data, size_t, size_t length, void* user) {
        Exchange& exchange = *static_cast<Transfer*>(user)->exchange_;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new block starts afresh, so a value from an interim answer does not leak into the
            // final one.
            exchange.retry_after.reset();
            exchange.headers_done = false;
            // "HTTP/1.1 429 Too Many Requests" leaves "429 Too Many Requests", of which three
            // characters are read. A line without a blank gives an empty text and status 0.
            auto code = strip_blanks(line.substr(std::min(line.find(' '), line.size())));
            exchange.status = code.size() >= 3 ? std::atol(std::string(code.substr(0, 3)).c_str()) : 0;
        } else if (line.empty()) {
            // The empty line after a 1xx block leaves this false, so an answer that ends there
            // counts as no answer.
            exchange.headers_done = exchange.status >= 200;
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos && !exchange.retry_after &&
                                                  equals_ci(line.substr(0, colon), "Retry-After")) {
            // The first Retry-After of a block wins; the condition above skips later ones.
            exchange.retry_after = std::string(strip_blanks(line.substr(colon + 1)));
        }
        // Returning another number would make libcurl end the transfer with an error.
        return length;
    }

    static size_t on_body(char* data, size_t, size_t length, void* user) {
        Transfer& self = *static_cast<Transfer*>(user);
        Exchange& exchange = *self.exchange_;
        exchange.headers_done = true;
        // With a sink, just 2xx data goes there; an error answer is collected below so that its
        // detail can be shown.
        if (self.request_.body_sink && exchange.status >= 200 && exchange.status <= 299) {
            // libcurl reports -1 when the server gave no length; the sink then receives none.
            curl_off_t declared = -1;
            self.curl_->easy_getinfo(self.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            std::optional<uint64_t> content_length;
            if (declared >= 0) content_length = static_cast<uint64_t>(declared);
            // A sink that returns false stops the download: 0 bytes taken is a write error to
            // libcurl, and map_exchange reports the answer as retryable.
            return self.request_.body_sink(std::string_view(data, length), content_length) ? length : 0;
        }
        // Tested before appending, so the body held in memory stays within kMaxAnswerBytes;
        // exactly that size is still accepted.
        if (exchange.body.size() + length > kMaxAnswerBytes) {
            exchange.body_cut = true;
            return 0;  // stops the transfer: the body counts as unreadable
        }
        exchange.body.append(data, length);
        return length;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A non-zero result makes easy_perform return with an error; the abort therefore takes
        // effect at the next progress call, not at once.
        return static_cast<Transfer*>(user)->abort.load() ? 1 : 0;
    }

    Request request_;
    const Curl* curl_ = nullptr;
    Exchange* exchange_ = nullptr;
    CURL* easy_ = nullptr;
};

// Completes the waiting coroutine exactly once: with the exchange when the
// transfer ends, or with operation_aborted as soon as the coroutine's
// cancellation slot fires, whichever comes first.
template <class Handler>
class PendingTransfer : public std::enable_shared_from_this<PendingTransfer<Handler>> {
public:
    PendingTransfer(Handler handler, std::shared_ptr<Transfer> transfer)
        : handler_(std::move(handler)),
          work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
          transfer_(std::move(transfer)) {}

    void start(const asio::thread_pool::executor_type& blocking) {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            // The slot is set before the work is posted, so a cancellation is noticed while the
            // request still waits for a free thread. The captured pointer keeps this object alive
            // until complete clears the slot.
            slot.assign([self = this->shared_from_this()](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) self->cancel();
            });
        }
        asio::post(blocking, [self = this->shared_from_this()] { self->run(); });
    }

private:
    void run() {
        Exchange exchange = transfer_->run();
        // Cancelled in the meantime: the coroutine has its answer already, so this exchange is
        // dropped.
        if (done_.exchange(true)) return;
        // Counted work of our own keeps the awaiting side's context from
        // running out of work (and being destroyed) while this thread is
        // still inside it, handing the completion over.
        auto keep = asio::make_work_guard(work_.get_executor());
        asio::dispatch(work_.get_executor(),
                       [self = this->shared_from_this(), exchange = std::move(exchange)]() mutable {
                           self->complete({}, std::move(exchange));
                       });
    }

    // The flag is claimed before the transfer is told to stop, so that a
    // transfer ended by that stop never completes the coroutine.
    void cancel() {
        if (done_.exchange(true)) return;
        transfer_->abort.store(true);
        // Posted and not dispatched, because this runs inside the slot's own handler: completing
        // in place would clear that handler while it is running and resume the coroutine within
        // the caller's emit.
        asio::post(work_.get_executor(),
                   [self = this->shared_from_this()] { self->complete(asio::error::operation_aborted, Exchange{}); });
    }

    void complete(std::error_code ec, Exchange exchange) {
        // Cleared first, so that a later cancellation does not reach an operation that is over.
        asio::get_associated_cancellation_slot(handler_).clear();
        // Declared before the handler's local copy and so destroyed after it: the context keeps
        // its work until the handler has returned.
        auto work = std::move(work_);
        Handler handler = std::move(handler_);
        std::move(handler)(ec, std::move(exchange));
    }

    // Must stay declared before work_, whose initialiser reads the executor from the handler
    // already moved in here.
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    std::shared_ptr<Transfer> transfer_;
    // Whoever changes this to true first, pool thread or cancellation, is the one that completes.
    std::atomic<bool> done_{false};
};

template <class Token>
auto async_transfer(asio::thread_pool::executor_type blocking, std::shared_ptr<Transfer> transfer, Token&& token) {
    // The handler takes an error code first; with use_awaitable a non-zero code becomes a thrown
    // system_error, and the exchange becomes the result of the co_await.
    return asio::async_initiate<Token, void(std::error_code, Exchange)>(
        [blocking, transfer](auto handler) {
            using Handler = decltype(handler);
            auto pending = std::make_shared<PendingTransfer<Handler>>(std::move(handler), transfer);
            pending->start(blocking);
        },
        token);
}

// Throws what a cancelled async_transfer gives its awaiter, so callers have one kind of exception
// to deal with.
[[noreturn]] void throw_aborted() { throw std::system_error(make_error_code(asio::error::operation_aborted)); }

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

Response map_exchange(const Exchange& exchange) {
    auto no_answer = [&exchange] {
        const char* message =
            exchange.code == CURLE_OPERATION_TIMEDOUT ? "Quorvel did not answer in time." : "Can't reach Quorvel.";
        return Retryable{message, std::nullopt};
    };
    // No complete final header block means nothing about the request is known. The answer gets
    // status 0 and counts as retryable, with its own text for a timeout.
    if (!exchange.headers_done || exchange.status <= 0) return Response{0, no_answer()};
    const auto status = static_cast<uint16_t>(std::clamp(exchange.status, 1L, 65535L));
    // A body that was cut or broke off is treated as null, while the status still decides the
    // category.
    const bool body_read = exchange.code == CURLE_OK && !exchange.body_cut;
    const Json body = body_read ? parse_answer(exchange.body) : Json(nullptr);
    auto retry_after = [&] { return parse_retry_after(exchange.retry_after); };
    const std::string code = std::to_string(status);

    // The sink has the data, so success carries null. A download that broke off is retryable
    // although its status is 2xx.
    if (status >= 200 && status <= 299 && exchange.streamed)
        return exchange.code == CURLE_OK ? Response{status, Json(nullptr)} : Response{status, no_answer()};
    // Success even when the body could not be read; the caller then finds null and has to check
    // for it.
    if (status >= 200 && status <= 299) return Response{status, body};
    // The specific codes must come before the general 4xx test, which would otherwise take them.
    if (status == 401) return Response{status, Unauthorized{}};
    if (status == 413) return Response{status, Attention{"A batch was too large for Quorvel."}};
    if (status == 429) return Response{status, Retryable{"Quorvel asked us to slow down.", retry_after()}};
    if (status >= 400 && status <= 499)
        return Response{status, Attention{"Quorvel refused the request (" + code + " " + error_detail(body) + ")."}};
    // Besides 5xx this takes 3xx, since no option here tells libcurl to follow redirects: a 302
    // ends as a retryable problem.
    return Response{status, Retryable{"Quorvel had a problem (" + code + ").", retry_after()}};
}

asio::awaitable<void> timer_sleep(std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Response> map_response(Request request) {
    // A coroutine that is already cancelled throws here, before a request is queued.
    co_await throw_if_cancelled();
    // Copied out before the next line moves the request away together with its client.
    auto blocking = *request.client.state().blocking;
    auto transfer = std::make_shared<Transfer>(std::move(request));
    Exchange exchange = co_await async_transfer(blocking, transfer, asio::use_awaitable);
    co_return map_exchange(exchange);
}

asio::awaitable<ApiResult<Json>> send_with_retry(Request request, Sleeper sleep) {
    // Six copies may be answered 429 and waited out; the prepared request
    // itself is the seventh send, and its answer is final.
    constexpr int kCopies = 6;
    // Seconds. A longer wait is left to the caller, who gets the 429 answer back. At worst the
    // waits add up to 6 * 120 = 720 seconds, plus the time of seven sends.
    constexpr uint64_t kLongestWait = 120;
    for (int copies = 0; copies < kCopies; ++copies) {
        Response response = co_await map_response(request);
        // Points into `response`, so it is valid for this round of the loop. Other retryable
        // answers, such as a 503 with a Retry-After, are returned at once.
        const auto* retryable = response.result.ok() ? nullptr : std::get_if<Retryable>(&response.result.error());
        if (response.status != 429 || retryable == nullptr || !retryable->retry_after ||
            *retryable->retry_after > kLongestWait)
            co_return std::move(response.result);
        const std::chrono::seconds delay(*retryable->retry_after);
        // A sleeper given by the caller replaces the timer, so the waits can be observed or
        // shortened.
        if (sleep) co_await sleep(delay);
        else co_await timer_sleep(delay);
        // Covers a sleeper that returns normally although the coroutine was cancelled during the
        // wait.
        co_await throw_if_cancelled();
    }
    // The request is moved, not copied, as no further send follows; a 429 here is returned like
    // other answers.
    Response last = co_await map_response(std::move(request));
    co_return std::move(last.result);
}

}  // namespace ambrel::api
