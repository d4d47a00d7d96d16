// Web addresses: a parser after the WHATWG URL rules (absolute URLs only)
// and the rule every service base address must pass.
//
// `address::parse` lowers the scheme, normalises the host (percent-decoding,
// IDNA through libidn2's UTS #46 non-transitional mapping for the special
// schemes, IPv4 and IPv6 forms), drops a scheme's default port, resolves "."
// and ".." path segments and percent-encodes what the rules encode.
// Known difference: libidn2 follows IDNA2008, so a few labels that browsers
// accept (emoji, "_" next to non-ASCII letters) are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::address {

// A parsed absolute URL. Every part is held in its serialised form.
struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // percent-encoded; empty when none
    std::string password;                 // percent-encoded; empty when none
    std::optional<std::string> host;      // "example.com", "127.0.0.1", "[::1]"; none for "mailto:x"
    std::optional<uint16_t> port;         // none when absent or the scheme's default
    std::string path;                     // "/" at least for http(s); an opaque path as written
    std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was written
    std::optional<std::string> fragment;  // without "#"; present when "#" was written

    // The normalised serialisation: "https://example.com/" for a bare host.
    std::string text() const;

    bool operator==(const Url&) const = default;
};

// `text` as an absolute URL, or an error of kind Invalid (no message meant
// for users) when the rules refuse it. Leading and trailing C0 controls and
// blanks are ignored and tabs and line breaks inside are dropped, as the
// rules say.
Result<Url> parse(std::string_view text);

// The bytes of a percent-encoded text; a "%" without two hexadecimal digits
// after it stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace ambrel::address

namespace ambrel::settings {

// The rule of every service base address. Trims white space at both ends,
// then: not an absolute URL -> "That is not a valid URL."; scheme http ->
// "Only https:// addresses are allowed."; another scheme, or https without a
// host -> "The address must start with https://"; a user name, a password, a
// query or a fragment (even an empty "?" or "#") -> "The address must not
// contain credentials, a query or a fragment.". Otherwise the parsed address;
// a path is allowed. The error's kind is Invalid and its message that text.
Result<address::Url> validate_server_address(std::string_view text);

}  // namespace ambrel::settings
