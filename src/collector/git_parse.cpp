/*
 * Turns text that git printed into commits, line counts and repository names. `parse_log` cuts a
 * log into records at the byte 0x1e and sums the numstat lines of each record it keeps.
 * `count_ai_lines` and `split_shown` push each line of a diff through a `DiffCounter`, whose two
 * remaining-line counters decide whether the line is hunk content or may be a header or separator.
 * Lines must therefore reach it in order, with none left out. `normalize_remote` stands apart and
 * reduces the spellings of a remote to one comparable key.
 */
#include "collector/git_parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "collector/records/records.hpp"
#include "common/counters.hpp"
#include "common/text.hpp"

namespace ambrel::git {
namespace {

// Folds only A to Z, so bytes of non-ASCII characters must match exactly and the result does not
// depend on the locale.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A 64-bit signed decimal with an optional sign; none otherwise.
std::optional<int64_t> parse_count(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign, or a second one as in "+-5", gives none.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    // Parse the magnitude as unsigned so that the minimum value also reads.
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // Both an overflow of 64 bits and leftover characters are refused: "12x" parses as 12 but
    // stops before the "x".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }
    // The negative side reaches one further than the positive. The magnitude 9223372036854775808
    // has no positive int64_t, so it is mapped straight to INT64_MIN instead of being cast and
    // negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// Follows a unified diff line by line. A hunk is left only after as many
// removed/context and added/context lines as its header announced, so that
// its lines are never mistaken for file headers, and a line outside a hunk is
// never taken for an added line.
class DiffCounter {
public:
    explicit DiffCounter(const Hashes& hashes) : hashes_(hashes) {}

    // Gives true for a line outside any hunk (a header line), which the caller
    // may inspect; added lines inside hunks are counted here.
    bool feed(std::string_view line) {
        // While either counter is above zero the line belongs to the hunk. An empty line has no
        // marker, matches none of the cases below and so ends the hunk.
        if (old_left_ > 0 || new_left_ > 0) {
            const char c = line.empty() ? '\0' : line[0];
            if (c == '+' && new_left_ > 0) {
                --new_left_;
                // The hash covers the line without its "+". A line that yields no hash is not
                // counted, and a text added twice counts twice.
                if (auto h = records::line_hash(line.substr(1)); h && hashes_.count(*h)) ++count_;
                return false;
            }
            if (c == '-' && old_left_ > 0) {
                --old_left_;
                return false;
            }
            if (c == ' ' && old_left_ > 0 && new_left_ > 0) {
                --old_left_, --new_left_;
                return false;
            }
            // This marker is no line of either side, so it uses up neither counter.
            if (c == '\\') return false;  // "\ No newline at end of file"
            old_left_ = new_left_ = 0;    // a malformed hunk ends here
        }
        // The line that broke off a hunk is still tested here, so a new hunk header following a
        // cut-off hunk starts its own count.
        if (line.size() >= 3 && line.substr(0, 3) == "@@ ") start_hunk(line.substr(3));
        return true;
    }

    int64_t count() const { return count_; }
    // Clears only the tally. The hunk counters stay, so a reset does not disturb the place in the
    // diff.
    void reset_count() { count_ = 0; }

private:
    // "-a[,b] +c[,d] @@..." (a missing count is 1). Combined diffs ("@@@")
    // never get here: their lines are not followed.
    void start_hunk(std::string_view rest) {
        // The counts go to locals and reach the members only once the whole header has matched, so
        // a malformed header opens no hunk. "-3,2 +3,4 @@" sets 2 old and 4 new lines to expect.
        int64_t old_count = 0, new_count = 0;
        if (!range(rest, '-', old_count) || rest.empty() || rest[0] != ' ') return;
        rest.remove_prefix(1);
        if (!range(rest, '+', new_count)) return;
        if (rest.substr(0, 3) != " @@") return;
        old_left_ = old_count;
        new_left_ = new_count;
    }

    // Reads one side of the header and moves `s` past it: "-12,3 +12" gives 3 and leaves " +12",
    // while "-12 +12" gives 1. The start line is parsed only to step over it.
    static bool range(std::string_view& s, char sign, int64_t& count) {
        if (s.empty() || s[0] != sign) return false;
        s.remove_prefix(1);
        auto number = [&s](int64_t& v) {
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // The signed parse accepts a minus of its own, so "--5" gets this far and is refused
            // as negative.
            if (ec != std::errc() || v < 0) return false;
            s.remove_prefix(static_cast<size_t>(end - s.data()));
            return true;
        };
        int64_t start = 0;
        if (!number(start)) return false;
        count = 1;
        if (!s.empty() && s[0] == ',') {
            s.remove_prefix(1);
            if (!number(count)) return false;
        }
        return true;
    }

    // Held by reference: the set must outlive the counter.
    const Hashes& hashes_;
    // Lines of the old and the new side still to come in the current hunk; both are zero outside
    // one.
    int64_t old_left_ = 0;
    int64_t new_left_ = 0;
    int64_t count_ = 0;
};

}  // namespace

bool is_commit_hash(std::string_view s) {
    // Either letter case passes; an abbreviated hash or a 64-digit one does not.
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::vector<Commit> parse_log(std::string_view text, std::string_view email) {
    std::vector<Commit> out;
    size_t i = 0;
    // With `<=`, a separator at the very end yields one last empty record, which is skipped below.
    // Without a further separator `i` becomes size + 1 and the loop ends.
    while (i <= text.size()) {
        size_t j = text.find('\x1e', i);
        if (j == std::string_view::npos) j = text.size();
        const std::string_view record = text.substr(i, j - i);
        i = j + 1;
        if (text::trim(record).empty()) continue;

        const size_t eol = record.find('\n');
        const std::string_view header = record.substr(0, eol);
        std::array<std::string_view, 3> fields;
        size_t field_count = 0, at = 0;
        // Splits at the first two tabs. The third field also stops at a tab, so anything after a
        // third tab is ignored.
        while (field_count < 3) {
            const size_t tab = header.find('\t', at);
            fields[field_count++] = header.substr(at, tab == std::string_view::npos ? tab : tab - at);
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (field_count < 3) continue;
        // The hash is handed to later commands: only hexadecimal digits pass.
        if (!is_commit_hash(fields[0]) || !equal_ascii_nocase(fields[2], email)) continue;

        Commit c;
        c.sha = std::string(fields[0]);
        c.committed_at = std::string(fields[1]);
        // A record of a header alone is still kept, with all its counts at zero.
        if (eol != std::string_view::npos) {
            text::for_each_line(record.substr(eol + 1), [&c](std::string_view line) {
                // "12\t3\ta.cpp" has its tabs at 2 and 4, giving 12 additions and 3 deletions. A
                // line with fewer than two tabs, such as a blank one, is no file.
                const size_t t1 = line.find('\t');
                if (t1 == std::string_view::npos) return;
                const size_t t2 = line.find('\t', t1 + 1);
                if (t2 == std::string_view::npos) return;
                // Git prints "-" for the counts of a binary file. That parses to none and adds 0
                // lines, yet the file still counts as changed.
                c.additions = sat_add(c.additions, parse_count(line.substr(0, t1)).value_or(0));
                c.deletions = sat_add(c.deletions, parse_count(line.substr(t1 + 1, t2 - t1 - 1)).value_or(0));
                c.files_changed = sat_add(c.files_changed, 1);
            });
        }
        out.push_back(std::move(c));
    }
    return out;
}

int64_t count_ai_lines(std::string_view diff, const Hashes& hashes) {
    DiffCounter counter(hashes);
    text::for_each_line(diff, [&counter](std::string_view line) { counter.feed(line); });
    return counter.count();
}

std::vector<ShownCommit> split_shown(std::string_view output, const Hashes& hashes) {
    std::vector<ShownCommit> out;
    size_t begin = 0;
    DiffCounter counter(hashes);
    text::for_each_line(output, [&](std::string_view line) {
        // `feed` comes first because it has to see each line, separators included. A separator
        // that arrives inside a cut-off hunk ends that hunk and still opens the next commit.
        if (!counter.feed(line) || line.empty() || line[0] != '\x1e') return;
        // The offset is a pointer difference, which holds because `line` is a view into `output`.
        const auto at = static_cast<size_t>(line.data() - output.data());
        // A commit's text and count are known only when the next separator arrives; the last
        // commit is completed after the loop.
        if (!out.empty()) {
            out.back().text = output.substr(begin, at - begin);
            out.back().ai_lines = counter.count();
        }
        // Also drops whatever was counted before the first separator.
        counter.reset_count();
        out.push_back({std::string(line.substr(1)), {}, 0});
        begin = at;
    });
    if (!out.empty()) {
        out.back().text = output.substr(begin);
        out.back().ai_lines = counter.count();
    }
    return out;
}

// "git@Host:team/app.git" gives "host/team/app", and the URL form with a user and a port leads to
// the same key.
std::optional<std::string> normalize_remote(std::string_view url) {
    const std::string_view written = text::trim(url);
    if (written.empty()) return std::nullopt;
    if (written[0] == '/' || written[0] == '.') return std::nullopt;
    if (written.size() > 4 && written.substr(0, 5) == "file:") return std::nullopt;
    // A drive path such as "C:\work" would otherwise pass for the scp-like form with "C" as its
    // host.
    if (written.size() >= 3 && written[1] == ':' && (written[2] == '\\' || written[2] == '/')) return std::nullopt;

    std::string_view host_part, path;
    // The URL form is tried first, since its scheme also contains the colon that marks the
    // scp-like form.
    if (const size_t scheme = written.find("://"); scheme != std::string_view::npos) {
        const std::string_view rest = written.substr(scheme + 3);
        const size_t slash = rest.find('/');
        host_part = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    } else {
        const size_t colon = written.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host_part = written.substr(0, colon);
        path = written.substr(colon + 1);
        // A slash before the first colon, as in "dir/a:b", means a local path.
        if (host_part.find('/') != std::string_view::npos) return std::nullopt;
    }

    std::string_view host = host_part;
    // The last "@" is used, so one inside the user part does not cut the host short.
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // A bracketed IPv6 host has colons of its own: "[::1]" ends in "]" and stays whole, while
    // "[::1]:22" loses only ":22".
    if (host.find(':') != std::string_view::npos && host.back() != ']') host = host.substr(0, host.rfind(':'));
    // Only the host is lower-cased; the path keeps its case, so paths differing in case give
    // different keys.
    std::string host_lower(host);
    for (char& c : host_lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Slashes are stripped before and after this step: "app.git/" must lose its slash for the
    // suffix to show, and "app/.git" leaves one behind.
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);

    if (host_lower.empty() || path.empty()) return std::nullopt;
    return host_lower + "/" + std::string(path);
}

}  // namespace ambrel::git
