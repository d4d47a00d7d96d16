// A local stand-in of the Quorvel service for tests and development: a real
// HTTPS server on 127.0.0.1 serving the dashboard base at its root and the
// ingest base under a path prefix, with a certificate authority of its own
// made at start. It answers every route the application calls as the service
// does when it accepts the request (see routes.hpp), records every request,
// and can be told per route to answer otherwise: another status, headers and
// body, after a delay, never (a hang, until the service stops), or not at all
// (the connection is dropped).
//
// Files in `Options::dir`: ca.pem (the authority, the only certificate a
// client needs to trust), server.pem and server.key (the server's
// certificate and key), requests.jsonl (the record, one JSON object a line).
//
// Control routes, neither recorded nor overridable, for use from a shell:
// POST /__devservice/answer (one rule as `rule_from_json` reads it),
// POST /__devservice/release (as `release_from_json` reads it),
// POST /__devservice/reset, GET /__devservice/requests (the record as a JSON
// array). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ambrel::devservice {

// How to answer a route instead of the usual way. A 2xx status with an empty
// body gives the route's usual answer (its status, headers and body) with
// `headers` added, after `delay`; `hang` answers never (the connection is
// dropped when the service stops) and `drop` closes the connection without a
// byte of answer, both after `delay`. `bytes_per_second` paces the body of
// the usual answer (a crawling download): it goes out in small writes, at
// most that many bytes a second on average, headers first at once.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;
    bool drop = false;
    uint64_t bytes_per_second = 0;  // 0: as fast as it goes

    // Shorthands, spelled without brace initialisation (which -Wextra wants
    // complete): a status with body and headers, the usual answer after a
    // delay, a dropped connection, a hang.
    static Answer reply(int status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        Answer answer;
        answer.status = status;
        answer.body = std::move(body);
        answer.headers = std::move(headers);
        return answer;
    }
    static Answer delayed(std::chrono::milliseconds delay) {
        Answer answer;
        answer.delay = delay;
        return answer;
    }
    static Answer dropped() {
        Answer answer;
        answer.drop = true;
        return answer;
    }
    static Answer hanging() {
        Answer answer;
        answer.hang = true;
        return answer;
    }
    static Answer crawling(uint64_t bytes_per_second) {
        Answer answer;
        answer.bytes_per_second = bytes_per_second;
        return answer;
    }
};

// One request as received. `path` is the whole path (with the ingest prefix),
// `route` the name that `Service::answer` takes (without it), `query` the raw
// text after "?". Headers are in name order; a body that is not UTF-8 is kept
// as bytes here and written to requests.jsonl as "body_base64".
struct Request {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string route;
};

// The release the update manifest names ("/downloads/Quorvel-Ambrel-latest.json"
// on the dashboard base) and its package, served at the address the
// manifest gives ("/downloads/Quorvel-Ambrel-VERSION-PLATFORM").
struct Release {
    std::string version = "0.4.3";
    std::optional<std::string> notes;
    std::string package;    // the package's bytes
    std::string signature;  // its minisign signature file (the manifest carries the base64 of it)
    std::string platform = "linux-x86_64";
    // The package goes out in writes of this many bytes (0: one write), with
    // a Content-Length or, when false, chunked without one.
    size_t chunk_size = 0;
    bool content_length = true;
};

struct Options {
    std::filesystem::path dir;              // created when missing
    std::string ingest_prefix = "/ingest";  // "" or "/" followed by a path without a trailing "/"
    uint16_t port = 0;                      // 0: the system chooses
};

// An override for a route, as the control route and rules files give it: a
// JSON object {"method", "path" (both required), "status", "headers" (an
// object of texts), "body" (a text, or any JSON value, which is sent
// serialised), "delay_ms", "hang", "drop", "bytes_per_second", "times"}.
// Absent members take the defaults of `Answer` and times -1.
struct Rule {
    std::string method, path;
    Answer answer;
    int times = -1;
};
Result<Rule> rule_from_json(std::string_view text);
// A JSON array of rules. Errors: Invalid, naming the first bad rule.
Result<std::vector<Rule>> rules_from_json(std::string_view text);

// A release as the control route takes it: a JSON object {"version",
// "package_file", "signature_file" (required; the files are read at once),
// "notes", "platform", "chunk_size", "content_length"}.
Result<Release> release_from_json(std::string_view text);

class Service {
public:
    // Makes the certificates, writes the files and starts serving. Errors:
    // Invalid (a bad prefix), Io (a file or the port), Internal (OpenSSL).
    static Result<std::unique_ptr<Service>> start(const Options& options);
    ~Service();  // stops; hanging and delayed answers end with a dropped connection
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::string dashboard_base() const;  // "https://127.0.0.1:PORT"
    std::string ingest_base() const;     // "https://127.0.0.1:PORT/ingest"
    std::filesystem::path ca_file() const;
    std::filesystem::path requests_file() const;

    // Answers `method` on `path` with `answer` from the next request on:
    // for the next `times` requests, then as usual again, or until replaced
    // when `times` is -1 (0 removes the override). Ingest routes are named
    // without the prefix ("/v1/desktop/heartbeat"); a path ending in "*"
    // names every route that starts with the rest, and is looked at only when
    // no override names the route exactly.
    void answer(const std::string& method, const std::string& path, Answer answer, int times = -1);
    // Forgets the overrides, the record (requests.jsonl is emptied) and the
    // routes' state (counters, sign-in codes, policy, tool accounts, the release).
    void reset();
    // The update manifest names this release from now on (at start: the
    // application's own version, without a package).
    void publish(Release release);
    // Every request received since the start or the last reset, in order of
    // arrival.
    std::vector<Request> requests() const;

    struct Impl;
    class Key {  // only `start` makes a Service
        friend class Service;
        Key() = default;
    };
    Service(Key, std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrel::devservice
