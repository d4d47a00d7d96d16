// Browser sign-in: connects this device to the user's Quorvel account
// without the application seeing a password.
//
// `sign_in` opens the service's sign-in page in the user's browser with a
// PKCE challenge (S256) and a one-time state, waits on a loopback listener
// (127.0.0.1, a port the system chooses, path "/callback") for the browser
// to come back with a code, exchanges the code and the verifier for a device
// token, stores the token in the keyring, records the account, the device
// and the upload consent in the settings, resets the sent marks for the new
// device and asks the sync driver to start (code 2). Nothing is stored
// before the keyring write; a failure or a cancellation up to then leaves
// the device as it was.
//
// The authorize address carries the state and the challenge, which would let
// anyone who has them complete or cancel this sign-in: it never goes on a
// command line (every local user reads those). The browser is given a page
// in a directory of the data directory that only the user can enter, which
// forwards it there (`forwarding_page`); the page goes when the wait ends.
// The listener takes one callback with the right state and no other.
//
// The wait lasts at most kSignInWait and each callback connection gets
// kReadWait for its request, both on the engine's clock; `cancel_login` (the
// engine's `login_cancel`) or a newer sign-in ends the wait with "cancelled".
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"
#include "common/result.hpp"
#include "infra/address.hpp"
#include "infra/api.hpp"

namespace ambrel::auth {

inline constexpr std::chrono::seconds kSignInWait{300};
inline constexpr std::chrono::seconds kReadWait{5};
inline constexpr size_t kMaxRequestBytes = 8192;
// Connections the listener serves at once; more wait to be accepted.
inline constexpr size_t kMaxOpenConnections = 32;
inline constexpr size_t kMaxCodeBytes = 512;
inline constexpr size_t kMaxDeviceNameCharacters = 200;

inline constexpr std::string_view kClientId = "quorvel-desktop";
inline constexpr std::string_view kAuthorizePath = "/desktop/authorize";
inline constexpr std::string_view kTokenPath = "/api/desktop/token";
inline constexpr std::string_view kCallbackPath = "/callback";
// The forwarding page's file name (in a directory of its own).
inline constexpr std::string_view kForwardingPageName = "sign-in.html";

// The `login` command's error texts.
inline constexpr std::string_view kListenerFailed = "Couldn't start the sign-in listener.";
inline constexpr std::string_view kBrowserFailed = "Couldn't open your browser.";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimedOut = "Sign-in timed out after 5 minutes. Try again.";
inline constexpr std::string_view kCancelledInBrowser = "Sign-in was cancelled in the browser.";
inline constexpr std::string_view kCodeRefused = "That sign-in link expired or was already used. Try again.";
inline constexpr std::string_view kKeyringFailed = "Couldn't save the sign-in to the system keychain: ";

// 32 bytes of the system's secure random source as URL-safe base64 without
// padding: 43 characters. Throws (a panic) when no random bytes can be had.
std::string random_token();
// The S256 challenge of a verifier: its SHA-256 as URL-safe base64 without
// padding (43 characters).
std::string code_challenge(std::string_view verifier);

// The value of the first query pair of `url` named `name`, decoded by the
// application/x-www-form-urlencoded rules ("+" is a blank, "%XX" a byte,
// invalid UTF-8 replaced); none when no pair has that name.
std::optional<std::string> query_param(const address::Url& url, std::string_view name);

// The device name sent at sign-in: the computer's name (invalid UTF-8
// replaced, white space trimmed), "This computer" when there is none or
// it is blank, cut to its first 200 characters.
std::string device_name(std::optional<std::string> computer_name);
// The system version sent at sign-in: trimmed, "unknown" when none or blank.
std::string os_version_text(std::optional<std::string> version);

// The sign-in page's address: the dashboard base with its path replaced by
// kAuthorizePath and the query response_type, client_id, redirect_uri,
// state, code_challenge, code_challenge_method ("S256"), device_name, in
// that order, form-encoded.
std::string authorize_url(address::Url dashboard_base, std::string_view redirect_uri, std::string_view state,
                          std::string_view challenge, std::string_view device);

// The token request's body: grant_type, code, code_verifier, redirect_uri
// and the device {name, os, os_version, arch, app_version}.
api::Json token_request(std::string_view code, std::string_view verifier, std::string_view redirect_uri,
                        std::string_view device, std::string_view os_version);

// One whole answer of the loopback listener: the status line with
// `status` ("200 OK", "400 Bad Request", "404 Not Found"), the headers
// (Content-Type, Content-Length, Cache-Control: no-store, Connection:
// close) and the page with `heading`; only a 200 page closes its tab.
std::string callback_reply(std::string_view status, std::string_view heading);

// The page that sends the browser on to `address` at once: a refresh to it,
// and a link to it for a browser that does not follow refreshes. The
// address is HTML-escaped; the page runs no script.
std::string forwarding_page(std::string_view address);

// What the listener makes of one request (the bytes of its one read).
struct Callback {
    enum class Outcome { Continue, Code, CancelledInBrowser };
    Outcome outcome = Outcome::Continue;
    std::string status;   // of the reply
    std::string heading;  // of the reply
    std::string code;     // with Outcome::Code
};
// Only "GET /callback?..." with the right `state` (compared in constant
// time) ends the wait: with "error" present as cancelled in the browser,
// else with a "code" of 1 to kMaxCodeBytes bytes. Everything else gets its
// 400 or 404 reply and the wait goes on. The listener takes only the first
// callback that ends the wait: one that comes while or after it is served
// gets the "expired" page (`expired_reply`) and changes nothing.
Callback judge_callback(std::string_view request, std::string_view state);
// The 400 reply to a callback with the wrong state, or to a second one.
Callback expired_reply();

// The token answer.
struct TokenResponse {
    std::string token;
    std::string device_id;
    std::string email;
    std::optional<std::string> name;
    std::string workspace_id;
    std::string workspace_name;
    std::optional<std::string> ingest_url;  // none when missing or null
};
// An object with the texts "token" and "device_id" (neither empty), "user"
// and "workspace" as the account refresh reads them, and "ingest_url" a
// text, null or missing; other keys skipped. None otherwise.
std::optional<TokenResponse> decode_token_response(const api::Json& answer);

// Where the sign-in finds the machine's facts; empty members read the
// system's (platform/machine.hpp).
struct MachineFacts {
    std::function<std::optional<std::string>()> computer_name;
    std::function<std::optional<std::string>()> os_version;
};

// The whole sign-in for the application (its engine and its desktop).
// Errors carry the `login` command's texts above, `sync::kDeviceSignedOut`
// when the exchange is answered 401, or the service's `Retryable` message.
asio::awaitable<Status> sign_in(main::App& app, MachineFacts facts = {});

// The `login` command: null, or the sign-in's error text.
asio::awaitable<Result<std::string>> login_command(main::App& app);

}  // namespace ambrel::auth
