// The browser's part of a sign-in, played by the test: it reads the page
// whose file address the application gave the link opener, follows it to
// the development service's sign-in page, answers it, and follows the
// redirect to the application's loopback listener. Raw requests reach the listener as any local program
// could send them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/fake_shell.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/auth.hpp"
#include "app/sync_harness.hpp"
#include "common/file.hpp"
#include "infra/address.hpp"
#include "support/fetch.hpp"
#include "support/forwarded.hpp"

namespace ambrel::test {

// A `login` call in flight; `answer` waits for its reply (a hang guard of a
// minute, not a timing).
class LoginCall {
public:
    explicit LoginCall(main::App& app) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        future_ = promise->get_future();
        main::dispatch_command(app, "login", "{}",
                               [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    }
    bool answered() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // "null", or the error text.
    std::string answer() {
        if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(no answer)";
        Result<std::string> r = future_.get();
        return r.ok() ? *r : r.error().message;
    }

private:
    std::future<Result<std::string>> future_;
};

// The sign-in address that the `count`-th page given to the opener (1 for
// the first) forwards to, once it is there.
inline address::Url opened_address(const FakeShell& shell, size_t count = 1) {
    eventually([&] { return shell.opened().size() >= count; }, "the browser to be opened");
    auto opened = shell.opened();
    if (opened.size() < count) return {};
    const std::string forwarded = forwarded_address(opened[count - 1]);
    auto url = address::parse(forwarded);
    EXPECT_TRUE(url.ok()) << forwarded;
    return url.ok() ? *url : address::Url{};
}

inline std::string param(const address::Url& url, std::string_view name) {
    return auth::query_param(url, name).value_or("(none)");
}

// The listener's port, from the redirect address.
inline uint16_t listener_port(const address::Url& authorize) {
    auto redirect = address::parse(param(authorize, "redirect_uri"));
    return redirect.ok() && redirect->port ? *redirect->port : 0;
}

// A connection to the loopback listener that sends nothing, as any local
// program could open one; invalid when it cannot connect.
inline Fd idle_connection(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval guard{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return Fd();
    return fd;
}

// Sends all of `bytes` on a connection; false when the listener cut it off.
inline bool send_all(const Fd& fd, std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads a connection until the listener closes it ("" when it closed
// without a reply).
inline std::string read_reply(const Fd& fd) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

// Sends `bytes` to the loopback listener and reads until it closes. Gives
// what came back ("" when it closed without a reply).
inline std::string raw_request(uint16_t port, std::string_view bytes) {
    Fd fd = idle_connection(port);
    if (!fd.is_open()) return "(connect failed)";
    if (!send_all(fd, bytes)) return "(send failed)";
    return read_reply(fd);
}

// Whether the listener closed the connection without a byte of reply.
inline bool closed_without_reply(const Fd& fd) {
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, 0) == 0;
}

// A GET of the callback with these query pairs (already encoded).
inline std::string callback_get(std::string_view query) {
    return "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The status line of a listener reply.
inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The browser, given the page's file address: follows it to the sign-in
// page (it must be the consent page), then answers it ("allow" or "deny")
// and follows the redirect to the listener. Gives the listener's reply (its
// body), or what went wrong.
inline Fetched browse_sign_in(const devservice::Service& service, const std::string& opened,
                              std::string_view decision = "allow") {
    const std::string authorize = forwarded_address(opened);
    const Fetched page = fetch(service.ca_file(), {"GET", authorize});
    EXPECT_EQ(page.status, 200) << page.body;
    const Fetched decided = fetch(service.ca_file(), {"GET", authorize + "&decision=" + std::string(decision)});
    EXPECT_EQ(decided.status, 302) << decided.body;
    if (decided.status != 302) return decided;
    return fetch({}, {"GET", decided.headers.at("location")});
}

}  // namespace ambrel::test
