#include "service.hpp"

#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "certs.hpp"
#include "common/base64.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "routes.hpp"

namespace ambrel::devservice {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// `handle` tests for this prefix before the ingest prefix, which is why `check_prefix` refuses an
// ingest prefix that begins with it.
constexpr std::string_view kControl = "/__devservice/";
constexpr size_t kHandlerThreads = 32;  // hanging answers each hold one
// A day in milliseconds, 86,400,000, which fits an int; the upper bound for a rule's "delay_ms".
constexpr int kMaxDelayMs = 24 * 60 * 60 * 1000;

// Headers the server library adds to a request of its own accord.
bool added_by_server(const std::string& name) {
    // Left in, they would appear in the record as if the client had sent them.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// JSON texts must be UTF-8. The request line and headers are converted with loss, but the body is
// kept exactly: as text when it is valid UTF-8, else in base64 under another key. Headers form a
// list of pairs, so a repeated name keeps each of its values.
Ordered request_json(const Request& request) {
    Ordered headers = Ordered::array();
    for (const auto& [name, value] : request.headers)
        headers.push_back(Ordered::array({text::lossy_utf8(name), text::lossy_utf8(value)}));
    Ordered out{{"method", text::lossy_utf8(request.method)},
                {"path", text::lossy_utf8(request.path)},
                {"route", text::lossy_utf8(request.route)},
                {"query", text::lossy_utf8(request.query)},
                {"headers", std::move(headers)}};
    if (text::valid_utf8(request.body)) out["body"] = request.body;
    else out["body_base64"] = base64(request.body);
    return out;
}

// The sizes are compared first because `std::equal` is given no end for the second range. The
// bytes are taken as unsigned because `std::tolower` is undefined for negative values other than
// EOF.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool is_success(int status) { return status >= 200 && status < 300; }

// "/ingest" passes; "ingest", "/ingest/" and "/" do not, the last because its only character is
// also a trailing slash. The excluded characters would end or alter a path in an address, and
// request paths are compared with the prefix undecoded.
Status check_prefix(const std::string& prefix) {
    if (prefix.empty()) return ok_status();
    const bool ok = prefix.front() == '/' && prefix.back() != '/' &&
                    prefix.find_first_of("?#% ") == std::string::npos && prefix.rfind(kControl, 0) != 0;
    if (!ok)
        return err(ErrorKind::Invalid,
                   "the ingest prefix must be empty or a path like \"/ingest\" without a trailing \"/\": " + prefix);
    return ok_status();
}

}  // namespace

// Must stay at one address while the server runs: the request handler and the listener thread hold
// references to it. Moving the owning pointer into the `Service` leaves the object in place.
struct Service::Impl {
    // At most one exists for a pair of method and path, since `set_override` erases the old one
    // first.
    struct Override {
        std::string method, path;
        Answer answer;
        int times;  // -1: until replaced
    };

    // Members are initialised in the order of their declaration, and this relies on it: `ingest`
    // is built from `dashboard`, and `routes` from both.
    Impl(const Options& opts, int port, std::unique_ptr<httplib::SSLServer> ssl_server)
        : options(opts),
          dashboard("https://127.0.0.1:" + std::to_string(port)),
          ingest(dashboard + opts.ingest_prefix),
          server(std::move(ssl_server)),
          routes(dashboard, ingest) {}

    const Options options;
    const std::string dashboard, ingest;
    std::unique_ptr<httplib::SSLServer> server;  // its TLS context holds its own references to the keys
    Routes routes;
    std::thread listener;
    // Set once listening has ended for whatever reason. `start` reads it to tell a server that
    // failed from one that is not running yet.
    std::atomic<bool> listener_done{false};

    mutable std::mutex mutex;  // guards what follows
    std::condition_variable stop_signal;
    bool stopping = false;
    std::vector<Override> overrides;
    // Grows with each recorded request until `clear`.
    std::vector<Request> record;
    std::ofstream record_file;
    bool record_file_failed = false;

    fs::path record_path() const { return options.dir / "requests.jsonl"; }

    void serve() {
        // A write to a connection the client has closed raises SIGPIPE in
        // the writing thread; blocked here, it leaves the write to fail with
        // EPIPE. The handler threads, made by `listen_after_bind`, inherit
        // the mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Returns only when the server stops or fails to listen.
        server->listen_after_bind();
        listener_done = true;
    }

    // The order matters. Handlers asleep in a delay or a hang are woken first, because the
    // server's shutdown waits for its handler threads. The flag is set under the mutex, so a
    // handler about to sleep cannot miss the notification.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stop_signal.notify_all();
        server->stop();
        if (listener.joinable()) listener.join();
    }

    // True after `delay`; false at once when the service stops first.
    bool wait(std::chrono::milliseconds delay) {
        // `wait_for` returns the predicate's value, true when stopping, hence the negation. The
        // mutex is released during the sleep, so other requests go on meanwhile.
        std::unique_lock lock(mutex);
        return !stop_signal.wait_for(lock, delay, [&] { return stopping; });
    }

    void wait_for_stop() {
        std::unique_lock lock(mutex);
        stop_signal.wait(lock, [&] { return stopping; });
    }

    // Ends the connection without an answer: the client reads the end of the
    // stream where it waits for the status line. The library's own attempt
    // to answer afterwards fails and closes the socket.
    static void drop(const httplib::Request& req, httplib::Response& res) {
        // The socket is shut down but not closed: the descriptor still belongs to the library, and
        // closing it here would let its number be reused while the library holds it.
        if (req.ssl)
            if (const int fd = SSL_get_fd(req.ssl); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        res.set_header("Connection", "close");
    }

    // Called with the mutex held. The request goes into memory before the file is tried, so a
    // failed write loses nothing from `requests()`. The flush lets a reader of the file find the
    // line before the client has its answer. A failure is reported once, until `clear` reopens the
    // file.
    void remember(const Request& request) {
        record.push_back(request);
        if (!record_file.is_open()) return;
        record_file << request_json(request).dump() << '\n';
        record_file.flush();
        if (!record_file && !record_file_failed) {
            record_file_failed = true;
            std::fprintf(stderr, "devservice: cannot write %s; requests() still holds every request\n",
                         record_path().c_str());
        }
    }

    // The override for a request, counted; none when the route has none.
    std::optional<Answer> take_override(const Request& request, Base base) {
        auto applies = [&](const Override& o, bool exact) {
            if (o.method != request.method) return false;
            const bool wildcard = o.path.ends_with('*');
            if (exact) return !wildcard && o.path == request.route && Routes::base_of(o.path).value_or(base) == base;
            return wildcard && request.route.starts_with(std::string_view(o.path).substr(0, o.path.size() - 1));
        };
        for (bool exact : {true, false}) {
            for (auto it = overrides.begin(); it != overrides.end(); ++it) {
                if (!applies(*it, exact)) continue;
                // Copied before the erase below destroys the entry. With `times` at 2, the first
                // use leaves 1 and the second removes the override; -1 is not above zero and is
                // never counted down.
                Answer answer = it->answer;
                if (it->times > 0 && --it->times == 0) overrides.erase(it);
                return answer;
            }
        }
        return std::nullopt;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Request request;
        request.method = req.method;
        // The path and query are cut from the request's raw target, so the record shows them as
        // sent, and routes are compared without percent-decoding.
        const size_t question = req.target.find('?');
        request.path = req.target.substr(0, question);
        if (question != std::string::npos) request.query = req.target.substr(question + 1);
        for (const auto& [name, value] : req.headers)
            if (!added_by_server(name)) request.headers.emplace_back(name, value);
        request.body = req.body;
        // Leaves before the request is recorded or matched, so control calls neither appear in the
        // record nor use up an override.
        if (request.path.starts_with(kControl)) return control(request, res);

        Base base = Base::Dashboard;
        request.route = request.path;
        const std::string& prefix = options.ingest_prefix;
        // The prefix must end at a segment boundary: with "/ingest", the path
        // "/ingest/v1/desktop/me" belongs to the ingest base with the route "/v1/desktop/me",
        // while "/ingestion" stays on the dashboard base.
        if (prefix.empty() || (request.path.starts_with(prefix) &&
                               (request.path.size() == prefix.size() || request.path[prefix.size()] == '/'))) {
            base = Base::Ingest;
            request.route = request.path.substr(prefix.size());
        }

        std::optional<Answer> answer;
        {
            // Recording and counting happen under one lock, so requests use up a counted override
            // in the order of the record. The lock ends before any delay; held through it, one
            // slow answer would stall the other requests.
            std::lock_guard lock(mutex);
            remember(request);
            answer = take_override(request, base);
        }
        if (answer) {
            // A false result means that the service is stopping, so the connection is ended
            // instead of answered.
            if (answer->delay.count() > 0 && !wait(answer->delay)) return drop(req, res);
            if (answer->hang) wait_for_stop();
            if (answer->hang || answer->drop) return drop(req, res);
            // An override with an error status or a body replaces the answer, and `Routes` never
            // sees the request, so its state stays as it was. One with a success status and no
            // body lets the regular answer through after its delay; then its own status is not
            // used, and its headers and rate are added below.
            if (!is_success(answer->status) || !answer->body.empty()) {
                res.status = answer->status;
                fill(res, answer->headers, answer->body, "application/json");
                return;
            }
        }
        Pairs params(req.params.begin(), req.params.end());
        // The call holds only views and a pointer into `request` and `params`, both of which
        // outlive it here.
        Reply reply = routes.answer(Call{base, request.method, request.route, &params, request.body});
        if (answer) {
            reply.headers.insert(reply.headers.end(), answer->headers.begin(), answer->headers.end());
            reply.bytes_per_second = answer->bytes_per_second;
        }
        res.status = reply.status;
        // These three cases need a content provider. `fill` then gets neither body nor type from
        // the reply, and `stream` supplies both.
        if (reply.chunk_size > 0 || !reply.content_length || reply.bytes_per_second > 0) {
            fill(res, reply.headers, "", "");
            stream(res, reply);
        } else {
            fill(res, reply.headers, reply.body, reply.content_type);
        }
    }

    // The body in writes of the reply's chunk size (each its own TLS
    // record), with a Content-Length or chunked without one. A paced body
    // goes in writes of at most a tenth of its rate (at least one byte),
    // each followed by the pause that keeps the average at the rate; the
    // service stopping ends it.
    void stream(httplib::Response& res, const Reply& reply) {
        // The library asks for the body after `handle` has returned and its reply is gone, so the
        // provider shares ownership of a copy.
        auto body = std::make_shared<const std::string>(reply.body);
        const uint64_t rate = reply.bytes_per_second;
        // At 1000 bytes a second, a body of 5000 bytes without a chunk size goes in writes of 100
        // bytes, each followed by 100 ms. At 5 bytes a second, a tenth rounds down to 0, so one
        // byte goes every 200 ms.
        size_t chunk = reply.chunk_size > 0 ? reply.chunk_size : std::max<size_t>(body->size(), 1);
        if (rate > 0) chunk = std::min<size_t>(chunk, std::max<uint64_t>(1, rate / 10));
        auto write = [this, body, chunk, rate](size_t offset, httplib::DataSink& sink) {
            // The last piece is whatever remains.
            const size_t length = std::min(chunk, body->size() - offset);
            if (!sink.write(body->data() + offset, length)) return false;
            // Returning false makes the library give up the transfer, which happens when the
            // client is gone or the service stops during the pause.
            return rate == 0 || wait(std::chrono::milliseconds(length * 1000 / rate));
        };
        if (reply.content_length) {
            // The library calls again with the offset moved on until the announced size is sent.
            // The length it offers is ignored, because the chunk size decides how much one call
            // writes.
            res.set_content_provider(
                body->size(), reply.content_type,
                [write](size_t offset, size_t, httplib::DataSink& sink) { return write(offset, sink); });
        } else {
            // Here the library knows no total, so the provider has to declare the end itself, in
            // one more call once the offset reaches the size. An empty body ends in the first
            // call.
            res.set_chunked_content_provider(reply.content_type, [write, body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return write(offset, sink);
            });
        }
    }

    // Headers and body of an answer; a Content-Type among the headers wins
    // over `content_type`, and the library writes Content-Length itself.
    static void fill(httplib::Response& res, const Pairs& headers, const std::string& body, std::string content_type) {
        // When several headers name the content type, the last one wins, so on a regular answer
        // sent whole an override's type beats the reply's.
        for (const auto& [name, value] : headers) {
            if (same_name(name, "Content-Type")) content_type = value;
            else if (!same_name(name, "Content-Length")) res.set_header(name, value);
        }
        // Skipped when both are empty, as for a redirect or a body that `stream` will provide.
        if (!body.empty() || !content_type.empty()) res.set_content(body, content_type);
    }

    // The rest of the path after the prefix names the action. A known action with another method
    // falls through to the same 404 as an unknown one.
    void control(const Request& request, httplib::Response& res) {
        const std::string_view what = std::string_view(request.path).substr(kControl.size());
        auto reply = [&](int status, const Ordered& document) {
            res.status = status;
            res.set_content(document.dump(-1, ' ', false, Ordered::error_handler_t::replace), "application/json");
        };
        if (what == "answer" && request.method == "POST") {
            auto rule = rule_from_json(request.body);
            if (!rule) return reply(400, Ordered{{"error", rule.error().message}});
            // In force before the 200 goes out, so the client's next request already meets the new
            // rule.
            set_override(rule->method, rule->path, std::move(rule->answer), rule->times);
            return reply(200, Ordered::object());
        }
        if (what == "release" && request.method == "POST") {
            auto release = release_from_json(request.body);
            if (!release) return reply(400, Ordered{{"error", release.error().message}});
            routes.publish(std::move(release).value());
            return reply(200, Ordered::object());
        }
        if (what == "reset" && request.method == "POST") {
            clear();
            return reply(200, Ordered::object());
        }
        if (what == "requests" && request.method == "GET") {
            Ordered list = Ordered::array();
            // Held while the list is built, so it shows the record at one moment. Nothing called
            // under it takes this mutex again.
            std::lock_guard lock(mutex);
            for (const Request& r : record) list.push_back(request_json(r));
            return reply(200, list);
        }
        reply(404, Ordered{{"error", "no such control route"}});
    }

    // The old override for the same method and path goes first, whatever its remaining count. With
    // `times` 0 nothing takes its place, which makes 0 the way to remove one; any negative number
    // is stored as -1.
    void set_override(const std::string& method, const std::string& path, Answer answer, int times) {
        std::lock_guard lock(mutex);
        std::erase_if(overrides, [&](const Override& o) { return o.method == method && o.path == path; });
        if (times != 0) overrides.push_back(Override{method, path, std::move(answer), times < 0 ? -1 : times});
    }

    // Takes the lock of `Routes` while holding this mutex. `Routes` never calls back into this
    // class, so the two are not taken in the opposite order. Requests already hanging are not
    // released; only `stop` does that.
    void clear() {
        std::lock_guard lock(mutex);
        overrides.clear();
        record.clear();
        record_file.close();
        // A successful open also clears the stream's error state, so writing resumes after an
        // earlier failure. If it fails, the file is not open and `remember` keeps requests in
        // memory only.
        record_file.open(record_path(), std::ios::binary | std::ios::trunc);
        record_file_failed = false;
        routes.reset();
    }
};

Result<std::unique_ptr<Service>> Service::start(const Options& options) {
    TRY(check_prefix(options.ingest_prefix));
    if (options.dir.empty()) return err(ErrorKind::Invalid, "the service needs a directory for its files");
    // With an error code the call does not throw, and a directory that already exists is no error.
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return err(ErrorKind::Io, "cannot create " + options.dir.string() + ": " + ec.message());

    TRY_ASSIGN(credentials, make_credentials());
    TRY_ASSIGN(authority_pem, certificate_pem(credentials.authority.get()));
    TRY_ASSIGN(server_pem, certificate_pem(credentials.server.get()));
    TRY_ASSIGN(key_pem, private_key_pem(credentials.server_key.get()));
    // The files are in place before the server listens, so a client can read the authority's
    // certificate as soon as `start` returns.
    TRY(replace_file_durably(options.dir, "ca.pem.tmp", "ca.pem", authority_pem, 0644));
    TRY(replace_file_durably(options.dir, "server.pem.tmp", "server.pem", server_pem, 0644));
    TRY(replace_file_durably(options.dir, "server.key.tmp", "server.key", key_pem, 0600));  // never readable by others

    auto server = std::make_unique<httplib::SSLServer>(credentials.server.get(), credentials.server_key.get());
    if (!server->is_valid()) return err(ErrorKind::Internal, "cannot set up the TLS server");
    // Headers and body leave in separate writes; without this the body would
    // wait for the client's delayed acknowledgement of the headers.
    server->set_tcp_nodelay(true);
    int port = options.port;
    // Port 0 lets the system pick a free one. Its number is part of both base addresses, so
    // binding has to come before `Impl` is built.
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port < 0) return err(ErrorKind::Io, "cannot listen on 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        return err(ErrorKind::Io, "cannot listen on 127.0.0.1:" + std::to_string(port));
    }

    auto impl = std::make_unique<Impl>(options, port, std::move(server));
    // A record left in the directory by an earlier run is emptied.
    impl->record_file.open(impl->record_path(), std::ios::binary | std::ios::trunc);
    if (!impl->record_file) return err(ErrorKind::Io, "cannot write " + impl->record_path().string());

    // The lambdas below capture the object rather than `impl`, which is a local variable and is
    // moved from at the end.
    Impl& self = *impl;
    // The library takes the queue over and deletes it.
    self.server->new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kHandlerThreads).release(); };
    auto handler = [&self](const httplib::Request& req, httplib::Response& res) { self.handle(req, res); };
    // One pattern takes every path for each of these methods, which leaves it to `Routes` to tell
    // 404 from 405.
    self.server->Get(".*", handler)
        .Post(".*", handler)
        .Put(".*", handler)
        .Patch(".*", handler)
        .Delete(".*", handler)
        .Options(".*", handler);
    // Started only after the task queue and the handlers are in place, as the listener uses both.
    self.listener = std::thread([&self] { self.serve(); });
    // `stop` does nothing before the server runs, so wait until it does.
    while (!self.server->is_running() && !self.listener_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (self.listener_done) {
        // The thread must be joined before `impl` is destroyed: destroying a `std::thread` that is
        // still joinable terminates the program.
        self.listener.join();
        return err(ErrorKind::Io, "the server did not start on 127.0.0.1:" + std::to_string(port));
    }
    return std::make_unique<Service>(Key{}, std::move(impl));
}

Service::Service(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops while the members still exist, because handler threads use the mutex, the record and the
// routes until `stop` returns.
Service::~Service() { impl_->stop(); }

std::string Service::dashboard_base() const { return impl_->dashboard; }
std::string Service::ingest_base() const { return impl_->ingest; }
std::filesystem::path Service::ca_file() const { return impl_->options.dir / "ca.pem"; }
std::filesystem::path Service::requests_file() const { return impl_->record_path(); }

void Service::answer(const std::string& method, const std::string& path, Answer answer, int times) {
    impl_->set_override(method, path, std::move(answer), times);
}

void Service::reset() { impl_->clear(); }

void Service::publish(Release release) { impl_->routes.publish(std::move(release)); }

// Returns a copy made under the lock, so later requests do not change what the caller holds.
std::vector<Request> Service::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->record;
}

// Serves the control route and, through `rules_from_json`, the rules file. Checks run in a fixed
// order and the first failure is the one reported. Members it does not know are ignored, and
// absent optional ones keep the defaults of `Rule`.
Result<Rule> rule_from_json(std::string_view text) {
    const Json document = Json::parse(text, nullptr, false);
    if (!document.is_object()) return err(ErrorKind::Invalid, "a rule is a JSON object");
    Rule rule;
    // False for a missing member, one of another type and an empty text alike.
    auto text_of = [&](const char* key, std::string& out) {
        auto it = document.find(key);
        if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
        out = it->get<std::string>();
        return true;
    };
    // An integer member within [low, high]; absent leaves `out` as it is.
    auto integer_of = [&](const char* key, int64_t low, int64_t high, auto& out) {
        auto it = document.find(key);
        if (it == document.end()) return true;
        // A number written with a fraction, such as 3.0, is not an integer to the parser and is
        // refused. The range is checked in 64 bits, before the cast narrows the value to the type
        // of `out`.
        if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(it->get<int64_t>());
        return true;
    };
    auto flag_of = [&](const char* key, bool& out) {
        auto it = document.find(key);
        if (it == document.end()) return true;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    if (!text_of("method", rule.method)) return err(ErrorKind::Invalid, "\"method\" is missing");
    if (!text_of("path", rule.path) || rule.path.front() != '/')
        return err(ErrorKind::Invalid, "\"path\" is missing or does not start with \"/\"");
    if (!integer_of("status", 100, 599, rule.answer.status))
        return err(ErrorKind::Invalid, "\"status\" is not an integer from 100 to 599");
    // Read as a plain integer first, since the helper's cast is meant for numbers; the line after
    // the check turns it into a duration.
    int64_t delay_ms = 0;
    if (!integer_of("delay_ms", 0, kMaxDelayMs, delay_ms))
        return err(ErrorKind::Invalid, "\"delay_ms\" is not an integer from 0 to " + std::to_string(kMaxDelayMs));
    rule.answer.delay = std::chrono::milliseconds(delay_ms);
    // A count is used up by that many requests, -1 lasts until replaced, and 0 only removes an
    // existing override.
    if (!integer_of("times", -1, INT32_MAX, rule.times))
        return err(ErrorKind::Invalid, "\"times\" is not an integer of at least -1");
    if (!flag_of("hang", rule.answer.hang) || !flag_of("drop", rule.answer.drop))
        return err(ErrorKind::Invalid, "\"hang\" and \"drop\" are true or false");
    if (!integer_of("bytes_per_second", 0, INT64_MAX, rule.answer.bytes_per_second))
        return err(ErrorKind::Invalid, "\"bytes_per_second\" is not an integer of at least 0");
    if (auto headers = document.find("headers"); headers != document.end()) {
        if (!headers->is_object()) return err(ErrorKind::Invalid, "\"headers\" is not an object");
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) return err(ErrorKind::Invalid, "the header \"" + name + "\" is not a text");
            rule.answer.headers.emplace_back(name, value.get<std::string>());
        }
    }
    // A text is sent as it is; any other value is written out again as compact JSON with its keys
    // sorted, so {"b": 1, "a": 2} goes out as {"a":2,"b":1}. An empty text equals no body, which
    // on a success status lets the regular answer through.
    if (auto body = document.find("body"); body != document.end())
        rule.answer.body = body->is_string() ? body->get<std::string>() : body->dump();
    return rule;
}

Result<Release> release_from_json(std::string_view text) {
    const Json document = Json::parse(text, nullptr, false);
    if (!document.is_object()) return err(ErrorKind::Invalid, "a release is a JSON object");
    auto text_of = [&document](const char* key) -> std::optional<std::string> {
        auto it = document.find(key);
        if (it == document.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Release release;
    auto version = text_of("version");
    if (!version || version->empty()) return err(ErrorKind::Invalid, "\"version\" is missing");
    release.version = *version;
    // Optional: without a text here the manifest's notes are null. A missing platform likewise
    // keeps the default of `Release`.
    release.notes = text_of("notes");
    if (auto platform = text_of("platform")) release.platform = *platform;
    // Both files go through the same steps, each pair joining a member's name to the field that
    // takes the bytes. They are read now, so the release holds their content and not their paths.
    // The limit is 1 GiB for each.
    for (auto [key, out] :
         {std::pair{"package_file", &release.package}, std::pair{"signature_file", &release.signature}}) {
        auto path = text_of(key);
        if (!path) return err(ErrorKind::Invalid, std::string("\"") + key + "\" is missing");
        TRY_ASSIGN(bytes, read_small_file(*path, size_t{1} << 30));
        *out = std::move(bytes);
    }
    if (auto chunk = document.find("chunk_size"); chunk != document.end()) {
        // The parser marks non-negative integers as unsigned, so -1 and 1.5 are refused. 0 is
        // accepted and means one write.
        if (!chunk->is_number_unsigned()) return err(ErrorKind::Invalid, "\"chunk_size\" is not a count");
        release.chunk_size = chunk->get<size_t>();
    }
    if (auto length = document.find("content_length"); length != document.end()) {
        if (!length->is_boolean()) return err(ErrorKind::Invalid, "\"content_length\" is not true or false");
        release.content_length = length->get<bool>();
    }
    return release;
}

Result<std::vector<Rule>> rules_from_json(std::string_view text) {
    const Json document = Json::parse(text, nullptr, false);
    if (!document.is_array()) return err(ErrorKind::Invalid, "the rules are not a JSON array");
    std::vector<Rule> rules;
    for (size_t i = 0; i < document.size(); ++i) {
        // Each element is written out and parsed again, so a rule in the file obeys the same
        // checks as one sent to the control route. The first bad rule fails the whole list and is
        // named by its position counted from 1; an empty array gives no rules.
        auto rule = rule_from_json(document[i].dump());
        if (!rule) return err(ErrorKind::Invalid, "rule " + std::to_string(i + 1) + ": " + rule.error().message);
        rules.push_back(std::move(rule).value());
    }
    return rules;
}

}  // namespace ambrel::devservice
