#include "collector/records/redact.hpp"

#include "common/text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ambrel::redact {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kMarkerOpen = "[REDACTED:";
constexpr std::string_view kTruncated = "\xE2\x80\xA6[truncated]";
static_assert(kTruncated.size() == 14);

// The patterns below are written with \s, \S and \d meaning the Unicode
// classes (White_Space and Nd). RE2 reads those escapes as ASCII only, so
// `spell` writes the sets out before compiling.
//
// \b stays RE2's ASCII word boundary on purpose: a character outside ASCII
// next to a token counts as a boundary. Chinese and Japanese prose puts a
// token straight after an ideograph ("令牌ghp_..."), and under the Unicode
// boundary such a token would not be redacted at all.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string spell(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            if (e == 's') {
                if (in_class) {
                    out += kWhiteSpace;
                } else {
                    out += '[';
                    out += kWhiteSpace;
                    out += ']';
                }
            } else if (e == 'S' && !in_class) {
                out += "[^";
                out += kWhiteSpace;
                out += ']';
            } else if (e == 'd') {
                out += "\\p{Nd}";
            } else {
                out += c;
                out += e;
            }
            continue;
        }
        out += c;
        if (c == '[' && !in_class) {
            in_class = true;
            // A ']' right after the opening bracket (or "[^") is a member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (c == ']' && in_class) {
            in_class = false;
        }
    }
    return out;
}

enum class Check { none, env_value, assignment_value };

// Where a match can start, relative to an occurrence of one of the rule's
// literals. Every match contains an occurrence, so trying only these starts,
// in order, finds the same matches as searching the whole text.
enum class Start {
    at_literal,  // the match begins with the literal
    scheme_run,  // the URL scheme (letters, digits, "+.-") just before "://"
    word_run,    // the run of ASCII word characters that holds the keyword
    line,        // the start of the line that holds the keyword
};

constexpr size_t kMaxLiterals = 5;

struct RuleText {
    std::string_view name;
    std::string_view pattern;
    int group;
    Check check;
    Start start;
    bool fold;  // literals match regardless of ASCII case
    std::array<std::string_view, kMaxLiterals> literals;
};

// The rules in the order they run. A later rule sees the text as the earlier
// ones left it, so a key that fits both "anthropic_key" and "openai_key" is
// replaced once, by the first.
constexpr RuleText kRules[] = {
    {"private_key",
     R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))re",
     0,
     Check::none,
     Start::at_literal,
     false,
     {"-----BEGIN "}},
    // The user name may be empty: "redis://:password@host" carries a
    // password all the same.
    {"connection_string",
     R"re(\b[a-zA-Z][a-zA-Z0-9+.\-]*://([^\s:/@]*:[^\s@/]+)@)re",
     1,
     Check::none,
     Start::scheme_run,
     false,
     {"://"}},
    // Every JSON Web Token starts with the base64url of '{"' and a letter.
    {"jwt",
     R"re(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re",
     0,
     Check::none,
     Start::at_literal,
     false,
     {"eyJ"}},
    {"anthropic_key", R"re(\bsk-ant-[A-Za-z0-9_\-]{20,})re", 0, Check::none, Start::at_literal, false, {"sk-ant-"}},
    {"openai_key", R"re(\bsk-[A-Za-z0-9_\-]{20,})re", 0, Check::none, Start::at_literal, false, {"sk-"}},
    // Personal access, OAuth, user-to-server, server-to-server and refresh.
    {"github_token", R"re(\bgh[pousr]_[A-Za-z0-9]{30,})re", 0, Check::none, Start::at_literal, false, {"gh?_"}},
    {"github_token",
     R"re(\bgithub_pat_[A-Za-z0-9_]{20,})re",
     0,
     Check::none,
     Start::at_literal,
     false,
     {"github_pat_"}},
    {"gitlab_token", R"re(\bglpat-[A-Za-z0-9_\-]{20,})re", 0, Check::none, Start::at_literal, false, {"glpat-"}},
    // Bot, user, workspace-app access, workspace-app refresh and session tokens.
    {"slack_token", R"re(\bxox[baprs]-[A-Za-z0-9\-]{10,})re", 0, Check::none, Start::at_literal, false, {"xox"}},
    // Long-term and temporary (STS) access-key ids.
    {"aws_access_key", R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re", 0, Check::none, Start::at_literal, false, {"A?IA"}},
    {"aws_secret",
     R"re((?i)aws_?secret[a-z_]*["']?\s*[:=]\s*["']?([A-Za-z0-9/+=]{40}))re",
     1,
     Check::none,
     Start::at_literal,
     true,
     {"aws"}},
    {"google_api_key", R"re(\bAIza[0-9A-Za-z_\-]{35})re", 0, Check::none, Start::at_literal, false, {"AIza"}},
    {"bearer",
     R"re((?i)\bBearer\s+([A-Za-z0-9._~+/\-]{16,}=*))re",
     1,
     Check::none,
     Start::at_literal,
     true,
     {"bearer"}},
    // A line that ends in CR LF is an assignment like any other: the CR
    // stays outside the value.
    {"env",
     R"re((?m)^[ \t]*(?:export[ \t]+)?([A-Z0-9_]*(?:KEY|SECRET|TOKEN|PASSWORD)[A-Z0-9_]*)[ \t]*=[ \t]*(\S[^\r\n]*)\r?$)re",
     2,
     Check::env_value,
     Start::line,
     false,
     {"KEY", "SECRET", "TOKEN", "PASSWORD"}},
    {"assignment",
     R"re((?i)\b([a-z0-9_]*(?:password|passwd|secret|token|api_?key|apikey)[a-z0-9_]*)["']?[ \t]*[:=]([=>]?[ \t]*)("[^"\n]*"|'[^'\n]*'|[^\s"',;()\[\]{}.]+))re",
     3,
     Check::assignment_value,
     Start::word_run,
     true,
     {"pass", "secret", "token", "apikey", "api_key"}},
};

struct Rule {
    std::string_view name;
    std::unique_ptr<RE2> regex;
    int group;
    int captures;  // how many groups a match must report (0 through the highest read)
    Check check;
    Start start;
    bool fold;
    // Under (?i) RE2 also folds U+017F (long s) to "s" and U+212A (Kelvin
    // sign) to "k"; a literal holding either letter cannot stand in for the
    // pattern in a text that holds those characters.
    bool unicode_folds;
    bool word_start;  // the pattern opens with \b and the literal with a word character
    std::vector<std::string_view> literals;
};

[[noreturn]] void bad_rule(std::string_view name, const std::string& why) {
    std::fprintf(stderr, "redact regex: %.*s: %s\n", static_cast<int>(name.size()), name.data(), why.c_str());
    std::abort();
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = [] {
        std::vector<Rule> out;
        out.reserve(std::size(kRules));
        for (const RuleText& t : kRules) {
            Rule r;
            r.name = t.name;
            RE2::Options options;
            options.set_log_errors(false);
            r.regex = std::make_unique<RE2>(spell(t.pattern), options);
            if (!r.regex->ok()) bad_rule(t.name, r.regex->error());
            r.group = t.group;
            r.captures = t.check == Check::none ? t.group + 1 : 1 + r.regex->NumberOfCapturingGroups();
            r.check = t.check;
            r.start = t.start;
            r.fold = t.fold;
            r.unicode_folds = false;
            std::string_view body = t.pattern;
            if (body.substr(0, 2) == "(?") body.remove_prefix(body.find(')') + 1);
            r.word_start = body.substr(0, 2) == "\\b";
            for (std::string_view lit : t.literals) {
                if (lit.empty()) continue;
                // The literal search compares a literal's first and last
                // bytes exactly (or as lower-case letters when folding).
                if (lit.front() == '?' || lit.back() == '?' ||
                    (t.fold && !(is_lower_letter(lit.front()) && is_lower_letter(lit.back()))))
                    bad_rule(t.name, "literal " + std::string(lit));
                r.literals.push_back(lit);
                if (t.fold && lit.find_first_of("sk") != npos) r.unicode_folds = true;
            }
            out.push_back(std::move(r));
        }
        return out;
    }();
    return all;
}

// --- Unicode white space and the validators --------------------------------

using text::white_space_at;

std::string_view trim_white_space(std::string_view s) { return text::trim(s); }

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
    return s;
}

bool has_white_space(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (white_space_at(s, i) != 0) return true;
    return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
bool is_scheme(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '.' || c == '-'; }
bool is_env_name(char c) { return (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_'; }

bool validate(Check check, const re2::StringPiece* groups) {
    switch (check) {
        case Check::none: return true;
        case Check::env_value: return env_value(std::string_view(groups[2].data(), groups[2].size()));
        case Check::assignment_value:
            return assignment_value(std::string_view(groups[2].data(), groups[2].size()),
                                    std::string_view(groups[3].data(), groups[3].size()));
    }
    return false;
}

// --- Literal search ---------------------------------------------------------

// A '?' in a literal stands for any byte. With `fold`, letters of the text
// compare regardless of ASCII case (the literal is written in lower case).
bool literal_at(const char* p, std::string_view literal, bool fold) {
    for (size_t k = 0; k < literal.size(); ++k) {
        const char want = literal[k];
        if (want == '?') continue;
        const char c = (fold && p[k] >= 'A' && p[k] <= 'Z') ? static_cast<char>(p[k] + 32) : p[k];
        if (c != want) return false;
    }
    return true;
}

// The first occurrence of `literal` at or after `from`. The first and last
// bytes of the literal (never '?'; letters when folding) are compared at
// sixteen positions at once; only positions where both agree are compared
// whole.
size_t find_literal(std::string_view text, size_t from, std::string_view literal, bool fold) {
    const size_t n = literal.size();
    if (n == 0 || text.size() < n || from > text.size() - n) return npos;
    const size_t last_start = text.size() - n;
    const char* base = text.data();
    const char case_bit = fold ? 0x20 : 0;
    size_t i = from;
#if defined(__SSE2__)
    const __m128i fold_mask = _mm_set1_epi8(case_bit);
    const __m128i first = _mm_set1_epi8(literal.front());
    const __m128i last = _mm_set1_epi8(literal.back());
    for (; i + 15 <= last_start; i += 16) {
        const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)), fold_mask);
        const __m128i tail =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1)), fold_mask);
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
        while (hits != 0) {
            const size_t at = i + static_cast<size_t>(std::countr_zero(hits));
            if (literal_at(base + at, literal, fold)) return at;
            hits &= hits - 1;
        }
    }
#endif
    for (; i <= last_start; ++i) {
        if ((base[i] | case_bit) == literal.front() && (base[i + n - 1] | case_bit) == literal.back() &&
            literal_at(base + i, literal, fold))
            return i;
    }
    return npos;
}

// The next occurrence of any of a rule's literals. Each literal's search only
// moves forward, so a whole text costs one scan per literal.
class Finder {
public:
    Finder(std::string_view text, const Rule& rule) : text_(text), rule_(rule) {}

    size_t next(size_t from) {
        size_t best = npos;
        for (size_t i = 0; i < rule_.literals.size(); ++i) {
            if (!known_[i] || (at_[i] != npos && at_[i] < from)) {
                at_[i] = find_literal(text_, from, rule_.literals[i], rule_.fold);
                known_[i] = true;
            }
            best = std::min(best, at_[i]);
        }
        return best;
    }

private:
    std::string_view text_;
    const Rule& rule_;
    std::array<size_t, kMaxLiterals> at_{};
    std::array<bool, kMaxLiterals> known_{};
};

// --- The walk ---------------------------------------------------------------

// One rule over the current text. The new text is built in `out` only when
// something is replaced.
class RulePass {
public:
    RulePass(const Rule& rule, std::string_view text, std::string& out) : rule_(rule), text_(text), out_(out) {}

    void run_unfiltered() {
        size_t pos = 0;
        while (pos <= text_.size() &&
               rule_.regex->Match(text_, pos, text_.size(), RE2::UNANCHORED, groups_, rule_.captures))
            pos = std::max(take(), pos + 1);
    }

    void run_filtered() {
        Finder finder(text_, rule_);
        size_t cursor = 0;  // matches never overlap: the next one starts here or later
        size_t from = 0;    // where to look for the next literal
        for (size_t at = finder.next(from); at != npos; at = finder.next(from)) {
            size_t skip_to = at + 1;
            size_t limit = text_.size();
            const size_t start = candidate(at, cursor, skip_to, limit);
            if (start != npos && rule_.regex->Match(text_, start, limit, RE2::ANCHOR_START, groups_, rule_.captures)) {
                cursor = take();
                from = cursor;
            } else {
                from = skip_to;
            }
        }
    }

    // The number of replacements; when there were any, the new text is
    // complete in `out`.
    uint32_t finish() {
        if (replaced_ > 0) out_.append(text_.data() + copied_, text_.size() - copied_);
        return replaced_;
    }

private:
    size_t offset(const re2::StringPiece& piece) const { return static_cast<size_t>(piece.data() - text_.data()); }

    bool word_at(size_t p) const { return p < text_.size() && is_word(text_[p]); }
    bool blank_at(size_t p) const { return p < text_.size() && (text_[p] == ' ' || text_[p] == '\t'); }

    size_t line_end(size_t from) const {
        const void* nl = std::memchr(text_.data() + from, '\n', text_.size() - from);
        return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
    }

    // Where a match holding the literal at `at` can start (no match starts
    // before `cursor`), or npos when the text around the literal already
    // rules a match out. Each check below only refuses what the pattern
    // itself cannot match. `skip_to` is set past every other occurrence that
    // the same answer covers; `limit` to where the match must end, when that
    // is known (the engine then works on a short text).
    size_t candidate(size_t at, size_t cursor, size_t& skip_to, size_t& limit) const {
        switch (rule_.start) {
            case Start::at_literal:
                // Patterns opening with \b before a word character.
                if (rule_.word_start && at > 0 && is_word(text_[at - 1])) return npos;
                return at;
            case Start::scheme_run: {
                // user:password ends at an '@' before any '/' or blank.
                size_t p = at + 3;
                while (p < text_.size() && text_[p] != '@' && text_[p] != '/' && white_space_at(text_, p) == 0) ++p;
                if (p >= text_.size() || text_[p] != '@') return npos;
                limit = p + 1;  // no class before the '@' admits an '@'
                // The scheme cannot hold ':', so it ends at this "://"; it
                // starts at the first letter of the run that follows a word
                // boundary. Later starts in the run would match the same
                // rest, so one try answers for all of them.
                size_t run = at;
                while (run > cursor && is_scheme(text_[run - 1])) --run;
                for (size_t q = run; q < at; ++q)
                    if (is_ascii_letter(text_[q]) && (q == 0 || !is_word(text_[q - 1]))) return q;
                return npos;
            }
            case Start::word_run: {
                // Inside a run of word characters only its first one follows
                // a word boundary, and the name must take the whole run: a
                // word character cannot come before the separator.
                size_t run = at;
                while (run > cursor && is_word(text_[run - 1])) --run;
                size_t end = at;
                while (word_at(end)) ++end;
                skip_to = end;
                size_t p = end;
                if (p < text_.size() && is_quote(text_[p])) ++p;
                while (blank_at(p)) ++p;
                if (p >= text_.size() || (text_[p] != ':' && text_[p] != '=')) return npos;
                limit = line_end(p);  // no part of the pattern admits a line feed
                return run;
            }
            case Start::line: {
                size_t line = at;
                while (line > 0 && text_[line - 1] != '\n') --line;
                limit = line_end(at);
                skip_to = limit < text_.size() ? limit + 1 : limit;
                if (line < cursor) return npos;
                // Blanks, "export" and blanks, then the name: a run of
                // upper-case letters, digits and '_' that holds the keyword
                // (the first keyword of the line), then blanks and '='.
                size_t p = line;
                while (blank_at(p)) ++p;
                if (text_.compare(p, 6, "export") == 0 && blank_at(p + 6)) {
                    p += 6;
                    while (blank_at(p)) ++p;
                }
                size_t end = p;
                while (end < text_.size() && is_env_name(text_[end])) ++end;
                if (at < p || at >= end) return npos;
                while (blank_at(end)) ++end;
                if (end >= text_.size() || text_[end] != '=') return npos;
                return line;
            }
        }
        return npos;
    }

    // Replaces the rule's group of the match in groups_ when it is a secret;
    // gives the end of the match.
    size_t take() {
        const size_t end = offset(groups_[0]) + groups_[0].size();
        const re2::StringPiece& g = groups_[rule_.group];
        if (g.data() == nullptr) return end;
        const std::string_view value(g.data(), g.size());
        if (value.find(kMarkerOpen) != npos) return end;
        if (!validate(rule_.check, groups_)) return end;
        const size_t begin = offset(g);
        if (replaced_ == 0) {
            // Room for markers longer than what they replace, so that the
            // buffer, reused by later rules, is seldom allocated again.
            out_.clear();
            out_.reserve(text_.size() + text_.size() / 16 + 256);
        }
        out_.append(text_.data() + copied_, begin - copied_);
        out_ += kMarkerOpen;
        out_ += rule_.name;
        out_ += ']';
        copied_ = begin + value.size();
        ++replaced_;
        return end;
    }

    const Rule& rule_;
    std::string_view text_;
    re2::StringPiece groups_[4];
    std::string& out_;
    size_t copied_ = 0;
    uint32_t replaced_ = 0;
};

bool holds_unicode_fold(std::string_view text) {
    return text.find("\xC5\xBF") != npos || text.find("\xE2\x84\xAA") != npos;
}

Redacted run_rules(std::string_view input, bool filtered) {
    // Replacements only remove text and insert ASCII, so what the input lacks
    // no later text can hold.
    const bool folds = filtered && holds_unicode_fold(input);
    // The text is copied only once a rule replaces something; then each
    // replacing rule writes the next text into the other of two buffers.
    std::string buffers[2];
    int holder = -1;  // the buffer that holds the current text, or -1 for the input
    std::string_view current = input;
    uint32_t count = 0;
    for (const Rule& rule : rules()) {
        const int target = holder == 0 ? 1 : 0;
        RulePass pass(rule, current, buffers[target]);
        if (filtered && !(rule.unicode_folds && folds)) pass.run_filtered();
        else pass.run_unfiltered();
        if (const uint32_t replaced = pass.finish(); replaced > 0) {
            count += replaced;
            holder = target;
            current = buffers[target];
        }
    }
    return {holder < 0 ? std::string(input) : std::move(buffers[holder]), count};
}

}  // namespace

bool env_value(std::string_view value) {
    const std::string_view v = trim_quotes(trim_white_space(value));
    if (v.empty()) return false;
    if (std::all_of(v.begin(), v.end(), is_ascii_digit)) return false;
    if (v.size() >= 2 && v.substr(0, 2) == "${") return false;
    return true;
}

bool assignment_value(std::string_view separator, std::string_view value) {
    if (!separator.empty() && (separator.front() == '=' || separator.front() == '>')) return false;
    const bool quoted = !value.empty() && is_quote(value.front());
    const std::string_view v = trim_quotes(value);
    if (v.substr(0, 2) == "${" || (!v.empty() && (v.front() == '<' || v.front() == '{'))) return false;
    if (v.size() <= 7) return false;
    if (quoted) return !has_white_space(v);
    return std::any_of(v.begin(), v.end(), is_ascii_digit) && std::any_of(v.begin(), v.end(), is_ascii_letter);
}

Redacted redact(std::string_view text) { return run_rules(text, true); }

Redacted redact_unfiltered(std::string_view text) { return run_rules(text, false); }

Redacted redact_and_cap_to(std::string_view text, size_t cap) {
    Redacted r = redact(text);
    if (r.text.size() <= cap) return r;
    const bool marked = cap > kTruncated.size();
    size_t cut = marked ? cap - kTruncated.size() : cap;
    while (cut > 0 && (static_cast<unsigned char>(r.text[cut]) & 0xC0) == 0x80) --cut;
    r.text.resize(cut);
    if (marked) r.text += kTruncated;
    return r;
}

}  // namespace ambrel::redact
