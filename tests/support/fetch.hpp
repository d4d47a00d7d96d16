// One HTTP(S) request through libcurl, as the application or a browser sends
// it: HTTP/1.1, no redirects followed, TLS trusting only the given authority.
// Link libcurl.
#pragma once

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ambrel::test {

// What came back from one transfer. `code` tells whether the transfer itself worked; an HTTP error
// such as 404 still leaves it at CURLE_OK and shows only in `status`.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;                             // 0 when no answer came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Parsing runs with exceptions off, so a body that is not JSON, or is empty, gives a discarded
    // value to be tested with is_discarded().
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct Fetch {
    std::string method = "GET";
    std::string url;
    std::string body = {};
    std::vector<std::string> headers = {};
    long timeout_ms = 30000;
};

namespace detail {

// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// was offered would make it abort the transfer.
inline size_t take_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Gets one header line per call, the status line and the closing blank line included; those have
// no colon and are passed over. "Content-Type: text/html\r\n" is stored as "content-type" with
// "text/html". When a name repeats, the last value replaces the earlier one.
inline size_t take_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For a value of nothing but line-end characters the search gives npos, and npos + 1 wraps
        // to 0, so the whole value is erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

}  // namespace detail

// Sends `request`; an https address is trusted only through `ca`.
inline Fetched fetch(const std::filesystem::path& ca, const Fetch& request) {
    Fetched out;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // POST and PUT take this path even with an empty body, so that they announce a length of zero.
    // libcurl keeps only the pointer to the body, which `request` holds until the transfer is
    // over.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Clears the default certificate directory, which could otherwise vouch for a server besides
    // `ca`.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // An empty string switches proxies off, including those named in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::take_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    out.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

}  // namespace ambrel::test
