/*
 * Turns values read out of tool logs into the normalised rows a `Sink` gathers: sessions, token
 * usage, pull request links, captured text and hashes of generated lines. Timestamps are compared
 * as plain text throughout, so callers must pass them in one fixed-width form, such as `norm_ts`
 * and `ms_ts` give, and the same goes for the sink's cutoff. Usage passes through `touch`, which
 * applies the cutoff and widens the session's time span. Captured text has its own time gates and
 * is redacted before it is stored, while links and line hashes are stored without a time check.
 */
#include "collector/records/records.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "collector/records/redact.hpp"
#include "common/counters.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::records {
namespace {

// 1,209,600 seconds are 14 days of 86,400 seconds, here in milliseconds.
constexpr int64_t kBackfillMs = 1209600LL * 1000;
// Limit for user prompts and assistant text; other kinds of content get the smaller one below.
constexpr size_t kLongCap = 65536;
constexpr size_t kShortCap = 2048;

// \s in the patterns below means Unicode white space; RE2's \s is ASCII only.
#define WS "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// RE2's \b is the ASCII word boundary: a non-ASCII letter or digit next to a
// command or URL counts as a boundary here. Only such neighbours differ.
const RE2& create_pattern() {
    static const RE2 re("\\b(gh" WS "+pr" WS "+create|glab" WS "+mr" WS "+create|az" WS "+repos" WS "+pr" WS
                        "+create|tea" WS "+pulls?" WS "+create|bb" WS "+pr" WS "+create)\\b");
    return re;
}

const RE2& url_pattern() {
    // The path part is lazy, so the first request number in a longer path is the one taken:
    // `/a/b/pull/12/files` ends the match after 12. The closing boundary refuses `/pull/12abc`
    // altogether.
    static const RE2 re(
        "https?://[A-Za-z0-9.\\-]+(?::\\p{Nd}+)?/[A-Za-z0-9._~%/\\-]*?/"
        "(pull|-/merge_requests|pull-requests|pullrequest)/(\\p{Nd}+)\\b");
    return re;
}

#undef WS

}  // namespace

std::optional<Times> ms_ts(int64_t epoch_ms) {
    Times t;
    // The writer gets bare pointers, so both strings must have their full length before the call.
    t.ts.resize(24);
    t.hour.resize(20);
    if (!utc::write_ms_and_hour(epoch_ms, t.ts.data(), t.hour.data())) return std::nullopt;
    return t;
}

std::optional<Times> norm_ts(std::string_view text) {
    auto ms = utc::parse_rfc3339(text);
    if (!ms) return std::nullopt;
    return ms_ts(*ms);
}

namespace {

// What a byte can be in a line being joined: part of a word, ASCII white
// space (a space apart), or the lead byte of a character that may be white
// space beyond ASCII (text::white_space_at decides).
enum ByteClass : uint8_t { kWord = 0, kSpace = 1, kAsciiWhite = 2, kMaybeWhite = 3 };

constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> t{};
    t[' '] = kSpace;
    for (int c = 0x09; c <= 0x0D; ++c) t[c] = kAsciiWhite;
    // The UTF-8 lead bytes of the white space beyond ASCII: C2 for U+0085 and U+00A0, E1 for
    // U+1680, E2 for the U+2000 block, E3 for U+3000. Other characters share these bytes, so a hit
    // here still needs the full check.
    for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = kMaybeWhite;
    return t;
}();

// Without the cast a byte over 0x7F could be a negative index where char is signed.
uint8_t byte_class(std::string_view line, size_t i) { return kByteClass[static_cast<unsigned char>(line[i])]; }

// Whether the line is its own joined form: no white space but single
// spaces between words. Most lines of code are not (indentation), most
// lines of prose are.
bool already_joined(std::string_view line) {
    // An empty line takes the slow path, which gives no hash for it instead of the hash of
    // nothing.
    if (line.empty()) return false;
    bool after_space = true;  // a space first is not kept
    for (size_t i = 0; i < line.size(); ++i) {
        const uint8_t k = byte_class(line, i);
        if (k == kWord) {
            after_space = false;
        } else if (k == kSpace) {
            if (after_space) return false;
            after_space = true;
        } else if (k == kAsciiWhite || text::white_space_at(line, i) != 0) {
            return false;
        } else {
            after_space = false;
        }
    }
    // A space at the end would be dropped by joining, so `a b ` is not its own joined form.
    return !after_space;
}

LineHash hash_digits(const Digest& d) {
    constexpr char kDigits[] = "0123456789abcdef";
    LineHash h;
    // Two digits per byte, high half first, so only as many leading digest bytes are used as fill
    // `digits`.
    for (size_t i = 0; i < h.digits.size() / 2; ++i) {
        h.digits[2 * i] = kDigits[d[i] >> 4];
        h.digits[2 * i + 1] = kDigits[d[i] & 0xF];
    }
    return h;
}

}  // namespace

// Hashes a line so that indentation and spacing don't matter: a tab, `foo`, two spaces and `bar`
// hash like `foo bar`. The shortcut for joined lines must accept only lines the loop below would
// rebuild byte for byte, or equal lines would get different hashes.
std::optional<LineHash> line_hash_digits(std::string_view line) {
    if (already_joined(line)) return hash_digits(sha256(line));
    // Each run of bytes without white space is copied whole, one space
    // before it when a word came before.
    std::string joined;
    // Joining never lengthens a line, since each space added stands for white space left out.
    joined.reserve(line.size());
    const size_t size = line.size();
    size_t i = 0;
    while (i < size) {
        size_t end = i;
        while (end < size) {
            const uint8_t k = byte_class(line, end);
            if (k != kWord && (k != kMaybeWhite || text::white_space_at(line, end) != 0)) break;
            ++end;
        }
        if (end > i) {
            if (!joined.empty()) joined.push_back(' ');
            joined.append(line.data() + i, end - i);
            i = end;
            continue;
        }
        // Reached only with white space at `i`, so the step is that character's length in bytes; a
        // step of zero would never end the loop.
        i += text::white_space_at(line, i);
    }
    // Only white space: there is nothing to compare, so no hash.
    if (joined.empty()) return std::nullopt;
    return hash_digits(sha256(joined));
}

std::optional<std::string> line_hash(std::string_view line) {
    auto h = line_hash_digits(line);
    if (!h) return std::nullopt;
    return std::string(h->text());
}

std::string sha256_hex(std::string_view bytes) {
    return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A partial match, so the command is also found inside a longer one, as in `cd app && gh pr create
// --fill`.
bool is_pr_create(std::string_view command) {
    return RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), create_pattern());
}

std::vector<PrUrl> pr_urls(std::string_view text) {
    std::vector<PrUrl> out;
    const RE2& re = url_pattern();
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[3];
    size_t pos = 0;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        // The search goes on after the match, and by at least one byte, so the loop always moves
        // forward.
        pos = end > start ? end : start + 1;
        const std::string_view whole(groups[0].data(), groups[0].size());
        const std::string_view kind(groups[1].data(), groups[1].size());
        const std::string_view digits(groups[2].data(), groups[2].size());
        std::string host;
        if (kind == "pull") host = whole.find("github") != std::string_view::npos ? "github" : "other";
        else if (kind == "-/merge_requests") host = "gitlab";
        else if (kind == "pull-requests") host = "bitbucket";
        else host = "azure";
        int64_t number = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The pattern takes any Unicode decimal digit and any length, but from_chars reads ASCII
        // digits only and reports overflow; a URL whose number doesn't convert whole is skipped.
        if (ec != std::errc() || p != digits.data() + digits.size()) continue;
        if (whole.size() > 500) continue;
        bool seen = false;
        for (const auto& u : out) seen = seen || u.url == whole;
        if (seen) continue;
        out.push_back(PrUrl{std::string(whole), std::move(host), number});
    }
    return out;
}

// Repeats of one URL count once, because `pr_urls` drops duplicates; two different URLs leave it
// open which one belongs to the session, so there is no result.
std::optional<Pr> exact_pr(std::string_view session_id, std::string_view output) {
    auto urls = pr_urls(output);
    if (urls.size() != 1) return std::nullopt;
    return Pr{std::string(session_id), std::move(urls[0].url), std::move(urls[0].host), urls[0].number, "exact"};
}

Sink Sink::make(std::string cutoff, std::string installed_at, bool capture) {
    Sink s;
    s.cutoff = std::move(cutoff);
    s.installed_at = std::move(installed_at);
    s.capture = capture;
    // The range test comes before formatting because the formatted result is dereferenced
    // unchecked. An install time on the 15th of a month gives a start on the 1st.
    if (auto ms = utc::parse_rfc3339(s.installed_at); ms && *ms - kBackfillMs >= utc::kMinMs) {
        s.backfill_from = *utc::format_ms(*ms - kBackfillMs);
    } else {
        // With both limits equal, `add_content` finds no window before the install time, so
        // nothing older is captured.
        s.backfill_from = s.installed_at;
    }
    return s;
}

// Looks up by view first, so an id string is built only for a new session. It creates missing
// entries, which is why `touch` tests the cutoff before calling it.
SessInfo& Sink::session(std::string_view id) {
    auto& all = sessions.items_;
    auto it = all.find(id);
    if (it == all.end()) it = all.emplace(std::string(id), SessInfo{}).first;
    return it->second;
}

bool Sink::touched(std::string_view session_id) const { return sessions.find(session_id) != sessions.end(); }

// A time equal to the cutoff is kept. An earlier one is refused without leaving a session entry
// behind, and callers drop their record on false.
bool Sink::touch(std::string_view session_id, std::string_view ts) {
    if (ts < std::string_view(cutoff)) return false;
    SessInfo& s = session(session_id);
    // An empty start sorts before every time and would never be replaced, hence the extra test; an
    // empty last activity needs none, as any time sorts after it.
    if (s.started_at.empty() || ts < std::string_view(s.started_at)) s.started_at = ts;
    if (ts > std::string_view(s.last_activity_at)) s.last_activity_at = ts;
    return true;
}

bool Sink::usage(std::string_view session_id, std::string key, const Times& times, std::string_view model,
                 std::string_view route, const TokenCounts& tokens) {
    const std::string_view m = text::trim(model);
    if (m.empty()) return false;
    // Reasoning tokens alone don't make a record. This and the model test come before `touch`, so
    // a refused record neither creates a session nor stretches its times.
    if (tokens.input <= 0 && tokens.output <= 0 && tokens.cache_read <= 0 && tokens.cache_write <= 0) return false;
    if (!touch(session_id, times.ts)) return false;
    Rec r;
    r.key = std::move(key);
    r.session_id = session_id;
    r.ts = times.ts;
    r.hour = times.hour;
    r.model = m;
    r.route = route;
    r.input = clamp0(tokens.input);
    r.output = clamp0(tokens.output);
    r.cache_read = clamp0(tokens.cache_read);
    r.cw5 = clamp0(tokens.cache_write);
    // Reasoning is kept as a part of output: 120 reasoning tokens with 100 output tokens are
    // stored as 100.
    r.reasoning = std::min(clamp0(tokens.reasoning), r.output);
    recs.items_.push_back(std::move(r));
    return true;
}

// For records the caller has filled in itself: counts are clamped as in `usage`, but the model is
// not trimmed and a record without tokens is accepted.
bool Sink::add_record(Rec r) {
    if (r.model.empty() || !touch(r.session_id, r.ts)) return false;
    r.input = clamp0(r.input);
    r.output = clamp0(r.output);
    r.cache_read = clamp0(r.cache_read);
    r.cw5 = clamp0(r.cw5);
    r.cw1h = clamp0(r.cw1h);
    r.reasoning = std::min(clamp0(r.reasoning), r.output);
    recs.items_.push_back(std::move(r));
    return true;
}

void Sink::add_pr(Pr link) { prs.items_.push_back(std::move(link)); }

// Only notes the id; rows already gathered for the session stay in the sink.
void Sink::reset_session(std::string_view session_id) { reset.items_.emplace_back(session_id); }

void Sink::unreadable_line(std::string_view line) {
    // JSON's own white space: a line of it holds no value at all.
    if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) ++skipped_lines_;
}

void Sink::add_content(std::string_view session_id, std::string_view item_key, std::string_view ts,
                       std::string_view kind, std::optional<std::string> tool_name, std::string_view text) {
    if (!capture || text::trim(text).empty()) return;
    if (ts < std::string_view(cutoff)) return;
    const bool long_kind = kind == "user_prompt" || kind == "assistant_text";
    // Before the install time only prompts and assistant text are kept, and only from the backfill
    // start on: a prompt 10 days older passes, one 20 days older doesn't, and a tool's text passes
    // in neither case.
    if (ts < std::string_view(installed_at) && (!long_kind || ts < std::string_view(backfill_from))) return;
    redact::Redacted r = redact::redact_and_cap_to(text, long_kind ? kLongCap : kShortCap);
    Content c;
    c.session_id = session_id;
    // Hashing gives ids of one length whatever the key holds, and the same key gives the same id
    // again.
    c.item_id = hex(sha256(item_key));
    c.ts = ts;
    c.text = std::move(r.text);
    c.tool_name = std::move(tool_name);
    c.kind = kind;
    c.redactions = r.count;
    contents.items_.push_back(std::move(c));
}

// Adds one hash per line that isn't blank, in text order and with repeats kept, so `a`, a blank
// line and `b` add two. A carriage return before the line feed counts as white space and doesn't
// change the hash.
void Sink::add_ai_text(std::string_view session_id, std::string_view text) {
    std::vector<LineHash>* hashes = nullptr;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (auto h = line_hash_digits(line)) {
            // The session's entry is looked up at the first hash, so blank text creates none. The
            // pointer stays valid because nothing is added to `ai_lines` again during this call.
            if (!hashes) {
                // A sink nearly always holds one session: look from the last.
                auto& all = ai_lines.items_;
                auto it = std::find_if(all.rbegin(), all.rend(),
                                       [&](const AiLines& a) { return a.session_id == session_id; });
                hashes =
                    it != all.rend() ? &it->hashes : &all.emplace_back(AiLines{std::string(session_id), {}}).hashes;
            }
            hashes->push_back(*h);
        }
        // Tested after hashing, so a last line without a line feed is counted too.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace ambrel::records
