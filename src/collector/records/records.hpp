// The record sink that every tool parser fills and the store writer empties,
// the stored time texts, the line hash and pull-request recognition.
//
// A `Sink` lives for one file within one scan pass. Parsers only ever write
// into the sink they are given, and only through its methods, so that its
// rules hold for every tool; its lists are read-only to everyone else. No
// method fails: what breaks a rule is dropped, and the false answer of
// `touch`/`usage`/`add_record` is the only signal.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace ambrel::records {

// A stored time text ("%Y-%m-%dT%H:%M:%S.mmmZ") and its hour text
// ("%Y-%m-%dT%H:00:00Z").
struct Times {
    std::string ts;
    std::string hour;
};

// RFC 3339 with an offset, converted to UTC; none when it does not parse.
std::optional<Times> norm_ts(std::string_view text);
// Epoch milliseconds (may be negative); none outside years 0000..9999.
std::optional<Times> ms_ts(int64_t epoch_ms);

struct SessInfo {
    std::string started_at;
    std::string last_activity_at;
    std::optional<std::string> tool_version;
    std::optional<std::string> cwd;
    std::optional<std::string> branch;
    std::optional<std::string> parent_session_id;
    std::optional<std::string> entrypoint;  // a fixed word chosen by the parser
    bool is_subagent = false;

    bool operator==(const SessInfo&) const = default;
};

struct Rec {
    std::string key;
    std::string session_id;
    std::string ts;
    std::string hour;
    std::string model;
    std::string tier = "standard";
    std::string route;
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cw5 = 0;
    int64_t cw1h = 0;
    int64_t reasoning = 0;
    int64_t ordinal = 0;
    std::string fp;

    bool operator==(const Rec&) const = default;
};

// The token counts of one plain usage record.
struct TokenCounts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cache_write = 0;  // stored as cw5
    int64_t reasoning = 0;

    bool operator==(const TokenCounts&) const = default;
};

// The hash of one line an assistant wrote: 24 lower-case hexadecimal digits
// (see `line_hash`), held without an allocation of its own.
struct LineHash {
    std::array<char, 24> digits{};

    std::string_view text() const { return {digits.data(), digits.size()}; }
    auto operator<=>(const LineHash&) const = default;
};

// The line hashes of one session, in the order they were written (repeats
// kept).
struct AiLines {
    std::string session_id;
    std::vector<LineHash> hashes;

    bool operator==(const AiLines&) const = default;
};

struct Content {
    std::string session_id;
    std::string item_id;  // sha256 hex of the parser's item key
    std::string ts;
    std::string text;  // redacted and capped
    std::optional<std::string> tool_name;
    std::string kind;  // user_prompt, assistant_text, tool_call, tool_result, file_content
    uint32_t redactions = 0;
};

struct Pr {
    std::string session_id;
    std::string url;
    std::string host;  // github, gitlab, bitbucket, azure, other
    int64_t number = 0;
    std::string evidence;  // exact or strong
};

// One of the sink's lists: filled only by the sink's methods, read by the
// store writer and by tests.
template <class Items>
class Filled {
public:
    using value_type = typename Items::value_type;
    using const_iterator = typename Items::const_iterator;

    operator const Items&() const { return items_; }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const value_type& front() const { return *items_.begin(); }
    const value_type& back() const { return items_.back(); }
    template <class Key>
    decltype(auto) operator[](const Key& key) const {
        return items_[key];
    }
    template <class Key>
    decltype(auto) at(const Key& key) const {
        return items_.at(key);
    }
    template <class Key>
    const_iterator find(const Key& key) const {
        return items_.find(key);
    }
    template <class Key>
    size_t count(const Key& key) const {
        return items_.count(key);
    }

    bool operator==(const Filled&) const = default;
    friend bool operator==(const Filled& a, const Items& b) { return a.items_ == b; }

private:
    friend class Sink;
    Items items_;
};

class Sink {
public:
    std::string cutoff;  // look-back limit; anything earlier is ignored
    std::string installed_at;
    std::string backfill_from;  // installed_at minus 14 days
    bool capture = false;

    Filled<std::vector<Rec>> recs;
    Filled<std::vector<Content>> contents;
    Filled<std::vector<Pr>> prs;
    Filled<std::vector<AiLines>> ai_lines;  // one entry per session, in the order first written
    // Sessions whose stored records are deleted before this sink's are written.
    Filled<std::vector<std::string>> reset;
    Filled<std::map<std::string, SessInfo, std::less<>>> sessions;

    // A sink with the three times and the capture flag set; backfill_from is
    // derived from installed_at.
    static Sink make(std::string cutoff, std::string installed_at, bool capture);

    // The session's facts, created empty when absent.
    SessInfo& session(std::string_view id);
    // Whether the session has facts in this sink (was touched or asked for).
    bool touched(std::string_view session_id) const;
    // False (and nothing happens) when ts is before cutoff; otherwise widens
    // the session's span and gives true.
    bool touch(std::string_view session_id, std::string_view ts);
    // Adds one plain usage record (cache write counts as cw5); false when the
    // model is blank, no counter but reasoning is positive, or ts is too old.
    bool usage(std::string_view session_id, std::string key, const Times& times, std::string_view model,
               std::string_view route, const TokenCounts& tokens);
    // Adds a record the parser built whole, touching its session; false (and
    // nothing added) when it has no model or its time is before cutoff.
    // Negative counters are taken as 0 and reasoning is capped at output.
    bool add_record(Rec record);
    // Adds a pull-request link; the store keeps it only for a stored session.
    void add_pr(Pr link);
    // Marks the session's stored records for deletion before this sink's
    // records are written: the file that holds them is being read again.
    void reset_session(std::string_view session_id);
    // Adds at most one captured content item under the capture rules.
    void add_content(std::string_view session_id, std::string_view item_key, std::string_view ts, std::string_view kind,
                     std::optional<std::string> tool_name, std::string_view text);
    // Records the line hashes of text the assistant wrote.
    void add_ai_text(std::string_view session_id, std::string_view text);

    // Counts a line of a log that the parser could not read (not JSON, or
    // not the object its format requires). A blank line is no record at all
    // and is not counted.
    void unreadable_line(std::string_view line);
    uint64_t skipped_lines() const { return skipped_lines_; }

private:
    uint64_t skipped_lines_ = 0;
};

// Words joined by single spaces, SHA-256, first 12 bytes as 24 hex digits;
// none for a line of only white space.
std::optional<std::string> line_hash(std::string_view line);
// The same hash held as its digits, without an allocation.
std::optional<LineHash> line_hash_digits(std::string_view line);

// Lower-case hex of bytes.
std::string sha256_hex(std::string_view bytes);

struct PrUrl {
    std::string url;
    std::string host;
    int64_t number;
};

// True when the command creates a pull or merge request (gh, glab, az, tea, bb).
bool is_pr_create(std::string_view command);
// Every distinct pull-request URL in the text, in order of first appearance.
std::vector<PrUrl> pr_urls(std::string_view text);
// The one PR URL in a create command's output, as evidence "exact".
std::optional<Pr> exact_pr(std::string_view session_id, std::string_view output);

using text::trim;
using text::white_space_at;

}  // namespace ambrel::records
