/*
 * Turns the text of an absolute URL into a normalised Url, and holds service base addresses to a
 * stricter https rule on top. parse cleans the text, reads the scheme, cuts fragment and query off
 * the end and hands the rest to the authority and path helpers, with rules that depend on the
 * scheme. A special scheme's domain is decoded and converted before it is tested for being an IPv4
 * address, so it is judged by its final spelling. The helpers share no state; a refusal from one
 * of them ends the parse. validate_server_address then judges the parsed fields, not the raw text.
 */
#include "infra/address.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace ambrel::address {
namespace {

Error refused(std::string what) { return err(ErrorKind::Invalid, "not a URL: " + std::move(what)); }

// ASCII tests written by hand: the <cctype> functions depend on the locale and are undefined for
// negative values, which bytes from 0x80 up become where char is signed.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs is_hex(c) to hold. Setting bit 0x20 lowers a letter: 'B' (0x42) becomes 'b' (0x62), which
// gives 1 + 10 = 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Changes A to Z byte by byte, so the bytes of UTF-8 sequences stay as they are.
std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The prefix must be given in lower case, because just the front of `s` is lowered before the
// comparison.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lowered(s.substr(0, prefix.size())) == prefix;
}

// The schemes with the special parsing rules, and their default ports (0: none).
std::optional<uint16_t> special_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // 0 and not nullopt: parse takes the presence of a value as the sign of a special scheme, and
    // "file" has to count as one.
    if (scheme == "file") return 0;
    return std::nullopt;
}

// ---- percent-encoding -------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be written as "%XX" in the given part of a URL. "%" itself is in none
// of the sets, so text that is already encoded stays as it is: "%20" does not become "%2520".
bool in_set(unsigned char b, EncodeSet set) {
    // Controls, DEL and the bytes of non-ASCII characters are encoded whatever the set, which
    // leaves C0Control nothing to add below.
    if (b < 0x20 || b > 0x7e) return true;
    auto any = [b](std::string_view chars) { return chars.find(char(b)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return any(" \"<>`");
        case EncodeSet::Query: return any(" \"#<>");
        case EncodeSet::SpecialQuery: return any(" \"#<>'");
        case EncodeSet::Path: return any(" \"#<>?`{}");
        case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Unsigned, so that b >> 4 is a valid index from 0 to 15 for high bytes too: the UTF-8
        // bytes C3 A9 come out as "%C3%A9".
        auto b = static_cast<unsigned char>(c);
        if (in_set(b, set)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the "%": for "%41" at i = 0 the test is 2 < 3, and the byte
        // is 4 * 16 + 1 = 65, "A". The result is not decoded again, so "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {

// ---- hosts -------------------------------------------------------------------

bool forbidden_host_char(char c) {
    // The length is given because the list starts with a zero byte; without it the view would be
    // built as an empty C string.
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

// Stricter than the test for opaque hosts. Domains come here after percent-decoding, so a "%"
// still present stands for itself and is refused.
bool forbidden_domain_char(char c) {
    auto b = static_cast<unsigned char>(c);
    return forbidden_host_char(c) || b <= 0x1f || c == '%' || b == 0x7f;
}

// Gives at least one part: "" yields one empty part and "1.2." yields "1", "2" and "". The parts
// are views into `s` and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal
// ("0x" prefix); none when it is not a number. Values saturate above 2^32,
// which every caller refuses anyway.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        // "0x" with nothing after it leaves an empty part, which the loop below turns into 0, not
        // into a refusal.
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        // The radix test refuses '8' and '9' in octal, so "08" is not a number, while "010" is 8.
        bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && hex_value(c) < radix);
        if (!ok) return std::nullopt;
        // The cap also keeps the arithmetic in range: at most 2^40 * 16 plus a digit, far below
        // 2^64, however long the part is.
        value = std::min<uint64_t>(value * radix + hex_value(c), uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a domain must be read as IPv4; one trailing dot is ignored. A last part of plain
// digits is enough even when it is no valid number: "host.09" counts here, and parse_ipv4 then
// refuses it.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills the bytes the others leave free, and writes
// the usual dotted form.
Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return refused("IPv4 address with more than four parts");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return refused("bad IPv4 number");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return refused("IPv4 part above 255");
    // The bound for the last part: with four parts 2^8, with two parts 2^24, with a single part
    // 2^32.
    uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return refused("IPv4 address out of range");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 255);
    }
    return out;
}

// Reads the text between the brackets into eight 16-bit pieces, then writes them back in short
// lower-case form with the brackets added.
Result<std::string> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> address{};
    // `piece` is the next slot to fill; `compress` is the slot just after the "::", unset until
    // one is seen.
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end gives a zero byte, so looking ahead needs no bounds check of its own.
    auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto end = [&] { return p >= in.size(); };
    const Error bad = refused("bad IPv6 address");

    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        // The "::" uses up one slot itself, so it stands for at least one zero piece.
        compress = ++piece;
    }
    while (!end()) {
        if (piece == 8) return bad;
        if (at(p) == ':') {
            if (compress) return bad;
            ++p;
            // The first ":" of this "::" was consumed with the piece before it, so a ":" at the
            // start of a round is the second one. A second "::" would be ambiguous and is refused
            // above.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && !end() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !end()) {
            if (length == 0 || piece > 6) return bad;
            // The digits were read as hexadecimal; step back and read them again as the first
            // decimal part of an embedded IPv4 address. It fills two slots, hence the limit of 6
            // above.
            p -= length;
            int seen = 0;
            while (!end()) {
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return bad;
                }
                if (end() || !is_digit(at(p))) return bad;
                std::optional<unsigned> part;
                while (!end() && is_digit(at(p))) {
                    unsigned digit = at(p) - '0';
                    // A further digit after a leading 0 is refused, so "0" passes and "01" does
                    // not.
                    if (!part) part = digit;
                    else if (*part == 0) return bad;
                    else part = *part * 10 + digit;
                    if (*part > 255) return bad;
                    ++p;
                }
                // Two decimal parts share a piece: "192.168" gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
                // The slot moves on after the second and the fourth part.
                address[piece] = uint16_t(address[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return bad;
            break;
        }
        if (!end() && at(p) == ':') {
            ++p;
            // A single ":" must be followed by something; "1:" is refused, while "1::" goes on to
            // the compression branch.
            if (end()) return bad;
        } else if (!end()) {
            return bad;
        }
        address[piece++] = uint16_t(value);
    }
    // Moves the pieces read after the "::" to the end of the address. For "::1" the 1 sits in slot
    // 1 with compress = 1 and piece = 2, so one swap puts it in slot 7 and leaves zeros before it.
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }

    // The first longest run of two or more zero pieces is written "::".
    size_t best_start = 8, best_length = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        // When the inner loop did not move, this piece is not zero and is stepped over; otherwise
        // the scan goes on after the run.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::": "1:" and ":" and "8" give "1::8".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece_text;
        // The test for an empty text makes a zero piece come out as "0".
        for (unsigned v = address[i]; v != 0 || piece_text.empty(); v >>= 4) piece_text.insert(0, 1, kHex[v & 15]);
        out += piece_text;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The domain in ASCII: lowered as it is when it is plain ASCII without a
// punycode label, else through UTS #46 (libidn2).
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain) {
        // A punycode label is plain ASCII but still has to be checked by the library, so it takes
        // the longer way.
        for (auto label : split(domain, '.'))
            if (starts_with_ci(label, "xn--")) plain = false;
    }
    if (plain) return lowered(domain);
    if (!text::valid_utf8(domain)) return refused("host is not UTF-8");
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result code is looked at, so the early return frees the text as
    // well.
    std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
    if (rc != IDN2_OK || converted == nullptr) return refused(std::string("host: ") + idn2_strerror(rc));
    return std::string(converted);
}

// The order matters: decoding first, then the conversion, then the tests on the result. "a%2Fb"
// decodes to "a/b" and is refused, and encoded digits are still recognised as an IPv4 address.
Result<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return refused("unclosed IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    TRY_ASSIGN(ascii, domain_to_ascii(percent_decode(input)));
    if (ascii.empty()) return refused("empty host");
    if (std::any_of(ascii.begin(), ascii.end(), forbidden_domain_char)) return refused("forbidden character in host");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// For schemes without special rules: the host is neither decoded nor lowered, and "127.1" stays a
// name. Brackets still mean IPv6.
Result<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return refused("unclosed IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (std::any_of(input.begin(), input.end(), forbidden_host_char)) return refused("forbidden character in host");
    return percent_encode(input, EncodeSet::C0Control);
}

// ---- the parts after the scheme ---------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
// An encoded dot counts as a dot, otherwise "%2e%2e" would stay in the path as an ordinary
// segment.
bool is_double_dot(std::string_view s) {
    std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path list of a hierarchical path, as text ("/a/b"). `path` is what
// follows the authority (or the scheme), up to "?" or "#".
std::string parse_path(std::string_view path, bool special) {
    auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (!path.empty() && separator(path.front())) path.remove_prefix(1);
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < path.size() && !separator(path[end])) ++end;
        std::string_view segment = path.substr(start, end - start);
        bool last = end >= path.size();
        // ".." drops the segment before it and does nothing at the root. As the last segment it
        // leaves an empty one, which keeps the final slash: "/a/b/.." gives "/a/".
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Empty segments are kept, so "/a//b" is unchanged and an empty path becomes "/".
            segments.push_back(percent_encode(segment, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

// Splits "user:pass@host:port" into the URL's fields. `authority` is the text
// between the slashes and the path.
Status parse_authority(std::string_view authority, bool special, Url& url) {
    // The last "@" ends the credentials; earlier ones belong to them and are encoded, so "a@b@h"
    // has the user name "a%40b" and the host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return refused("credentials without a host");
    }
    // The port starts at the first ":" outside the brackets of an IPv6 address.
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host = authority.substr(0, colon);
    if (special && host.empty()) return refused("no host");
    if (colon == 0) return refused("no host");
    TRY_ASSIGN(parsed, special ? parse_special_host(host) : parse_opaque_host(host));
    url.host = std::move(parsed);
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c)) return refused("bad port");
            port = port * 10 + uint32_t(c - '0');
            // Tested after every digit, so the number cannot overflow however many digits follow.
            if (port > 65535) return refused("port out of range");
        }
        auto default_port = special_default_port(url.scheme);
        if (!digits.empty() && !(default_port && *default_port == port)) url.port = uint16_t(port);
    }
    return ok_status();
}

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

std::string strip_and_clean(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

Result<Url> parse(std::string_view text) {
    // The views below point into this string, so it has to live until the end of the function.
    const std::string input = strip_and_clean(text);
    Url url;

    size_t colon = input.find(':');
    if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos) return refused("no scheme");
    for (size_t i = 1; i < colon; ++i) {
        char c = input[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return refused("no scheme");
    }
    url.scheme = lowered(std::string_view(input).substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);
    const bool special = special_default_port(url.scheme).has_value();

    // The fragment and the query come off the end first: nothing before them
    // looks at "?" or "#" any more.
    std::optional<std::string_view> query, fragment;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    auto authority_end = [&](std::string_view s) {
        size_t i = 0;
        while (i < s.size() && !slash(s[i])) ++i;
        return i;
    };

    if (url.scheme == "file") {
        if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
            rest.remove_prefix(2);
            size_t end = authority_end(rest);
            std::string_view host = rest.substr(0, end);
            if (windows_drive_letter(host)) {
                url.host = "";
            } else {
                rest.remove_prefix(end);
                if (host.empty()) {
                    url.host = "";
                } else {
                    TRY_ASSIGN(parsed, parse_special_host(host));
                    url.host = parsed == "localhost" ? "" : parsed;
                }
            }
        } else {
            url.host = "";
        }
        url.path = parse_path(rest, true);
    } else if (special) {
        while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
        size_t end = authority_end(rest);
        TRY(parse_authority(rest.substr(0, end), true, url));
        url.path = parse_path(rest.substr(end), true);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        size_t end = authority_end(rest);
        TRY(parse_authority(rest.substr(0, end), false, url));
        rest.remove_prefix(end);
        if (!rest.empty()) url.path = parse_path(rest, false);
    } else if (!rest.empty() && rest[0] == '/') {
        url.path = parse_path(rest, false);
    } else {
        url.path = percent_encode(rest, EncodeSet::C0Control);
    }

    if (query) url.query = percent_encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    if (fragment) url.fragment = percent_encode(*fragment, EncodeSet::Fragment);
    return url;
}

std::string Url::text() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // A path starting with "//" and no host would be read back as an authority. "/." in front
        // prevents that, and parse drops the "." segment again: "foo:/.//x" keeps the path "//x".
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace ambrel::address

namespace ambrel::settings {

Result<address::Url> validate_server_address(std::string_view text) {
    auto invalid = [](const char* message) { return err(ErrorKind::Invalid, message); };
    auto url = address::parse(ambrel::text::trim(text));
    // The parser's own reason is dropped here in favour of the text meant for users.
    if (!url) return invalid("That is not a valid URL.");
    if (url->scheme == "http") return invalid("Only https:// addresses are allowed.");
    if (url->scheme != "https" || !url->host || url->host->empty())
        return invalid("The address must start with https://");
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
        return invalid("The address must not contain credentials, a query or a fragment.");
    return url;
}

}  // namespace ambrel::settings
