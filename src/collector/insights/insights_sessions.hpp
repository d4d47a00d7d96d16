// The session list: every session grouped with the sub-agent sessions it
// spawned (at any depth, under its root by `Data::root`), each group totalled
// over the whole history of the rows in scope and priced with one card,
// searchable by text and sorted by recency or cost, one page at a time.
//
// These functions only read the data set, the card and the title source,
// which must outlive the call; they keep nothing between calls. A data set
// may hold the rows of only some sessions: the answers are those of the
// whole store as long as it holds every row of every session they touch
// (`session_rows` reads such a data set).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/insights/insights.hpp"
#include "collector/insights/insights_models.hpp"
#include "collector/insights/insights_titles.hpp"
#include "collector/insights/prices.hpp"

namespace ambrel::insights {

// Which rows count: `in_scope` decides a row by its tool and the project its
// session counts under, whatever its time; a row in scope is in range when
// its bucket also overlaps `window`.
struct SessionScope {
    RowMatch in_scope;
    Span window;
};

// Whether the row's 15-minute bucket overlaps the window.
bool overlaps(const Row& row, Span window);

// Token counts by kind; `cache_write` holds both cache-write durations.
struct Counts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cache_write = 0;
};

// One session's totals over all its rows in scope.
struct SAcc {
    std::map<std::string_view, int64_t> models;  // tokens by model name ("" without one)
    int64_t tokens = 0;
    int64_t requests = 0;
    Counts counts;      // by kind: `tokens` without cache reads
    int64_t first = 0;  // earliest bucket start; 0 when none yet
    int64_t last = 0;   // latest bucket end
    prices::Money money;
    bool in_range = false;  // a row is in the window as well
};

using AccMap = std::unordered_map<Data::Key, SAcc, Data::KeyHash>;

// A root session and the sessions with rows below it (not the root).
struct Group {
    Data::Key root;
    std::vector<Data::Key> members;
};

struct Grouped {
    AccMap accs;                // every session with a row in scope
    std::vector<Group> groups;  // those with a session in range
};

// Totals every session's rows in scope and groups them under their roots,
// keeping the groups in which the root or a member has a row in range.
Grouped grouped(const Data& data, const prices::PriceCard& card, const SessionScope& scope);

struct SubItem {
    std::string id;
    std::string tool;
    std::optional<std::string> title;
    std::optional<std::string> project;
    std::optional<std::string> model;  // of the most tokens; none when that is the empty name
    int64_t started = 0;               // the session's start, else its first row
    int64_t ended = 0;                 // the session's last activity, else its last row's end
    int64_t requests = 0;
    int64_t tokens = 0;
    Counts usage;  // the counts of the rows that `requests`, `tokens` and `cost_usd` count
    std::optional<double> cost_usd;
    std::optional<std::string> git_branch;
};

struct SessionItem : SubItem {
    std::vector<SubItem> subagents;  // by start, then id
};

// The entry of one session with the given totals.
SubItem item(const Data& data, std::string_view tool, std::string_view session_id, const SAcc& acc,
             const TitleSource& titles);
// A group's entry: totals of the root and all members, the root's own
// start, end and branch, and the members as sub-agents.
SessionItem build(const Data& data, const AccMap& accs, const Group& group, const TitleSource& titles);

// One session as the transcript view shows it: the group it heads, or a
// sub-agent alone, or a recorded session without usage rows alone with zero
// tokens; none when the store has neither rows nor a record of it.
std::optional<SessionItem> session_item(const Data& data, const prices::PriceCard& card, std::string_view tool,
                                        std::string_view session_id, const TitleSource& titles);

// How a list is ordered: "cost" (exactly) by cost and then tokens, anything
// else by end and then start, all descending; equal entries by tool and
// then id, ascending, so that pages neither repeat nor skip an entry.
void sort_items(std::vector<SessionItem>& items, std::string_view sort);

// An entry's place in the order by recency.
struct RecencyKey {
    int64_t ended = 0;
    int64_t started = 0;
    std::string_view tool, id;

    // Whether this entry comes before `other`.
    bool before(const RecencyKey& other) const;
};
RecencyKey recency_key(const SubItem& item);

// The effective page size: 1 for 0, at most 500.
uint64_t page_size(uint64_t limit);

struct SessionList {
    std::vector<SessionItem> items;  // the page
    uint64_t total = 0;              // entries before paging
};

// The list: groups with a session in range, narrowed by `query` (a
// case-insensitive substring of the root's id, title, project, model or
// branch; none or blank means no narrowing), sorted, and the page at
// `offset`. Only the page (and, with a query, every root) asks `titles`.
SessionList list_sessions(const Data& data, const prices::PriceCard& card, const SessionScope& scope,
                          std::optional<std::string_view> query, std::string_view sort, uint64_t limit, uint64_t offset,
                          const TitleSource& titles);

// The text lower-cased by the Unicode case mapping (invalid UTF-8 first
// made valid), as the query compares texts.
std::string lower_case(std::string_view text);

// Appends an entry as a JSON object: "id", "tool", "title", "project",
// "model", "started", "ended", "requests", "tokens", "cost_usd",
// "git_branch" and, for a `SessionItem`, "subagents".
void write_item(std::string& out, const SessionItem& item);
// {"total": …, "items": […]}
std::string list_json(const SessionList& list);

}  // namespace ambrel::insights
