/*
 * Turns usage rows into the session entries that the list and single-session views show, and
 * writes them as JSON. `grouped` adds rows up per session, files the sessions under their roots
 * and keeps the groups active in the window; `build` then merges one group into an entry with its
 * members as subagents. `list_sessions` builds, filters, sorts and pages all kept groups, while
 * `session_item` looks up one session over its whole history. The sums and group keys hold views
 * of the data set's texts, so the `Data` must outlive them; the finished entries own copies.
 */
#include "collector/insights/insights_sessions.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <compare>
#include <memory>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::insights {

namespace {

void add_counts(Counts& into, const Counts& from) {
    into.input = sat_add(into.input, from.input);
    into.output = sat_add(into.output, from.output);
    into.cache_read = sat_add(into.cache_read, from.cache_read);
    into.cache_write = sat_add(into.cache_write, from.cache_write);
}

// Adds one row to its session's sums. `first` uses 0 for "no row yet", and `last` is the end of
// the latest bucket, not its start: with 15-minute buckets, rows at 900000 and 2700000 give first
// 900000 and last 3600000. The `models` keys are views of the row's text, not copies.
void add_to(SAcc& acc, const Row& row, prices::Pricer& pricer) {
    const int64_t tokens = add_row(acc, row, pricer);
    add_counts(acc.counts, Counts{row.input, row.output, row.cache_read, sat_add(row.cw5, row.cw1h)});
    acc.first = acc.first == 0 ? row.t : std::min(acc.first, row.t);
    acc.last = std::max(acc.last, row.t + kBucketMs);
    auto& model = acc.models[row.model];
    model = sat_add(model, tokens);
}

// Adds one session's sums to another's, so that a group shows the usage of its root and subagents
// together. Both price flags are ORed: one member with unpriced tokens marks the whole group as
// having some.
void merge(SAcc& into, const SAcc& from) {
    into.money.usd += from.money.usd;
    into.money.unpriced_tokens = sat_add(into.money.unpriced_tokens, from.money.unpriced_tokens);
    into.money.priced = into.money.priced || from.money.priced;
    into.money.unpriced = into.money.unpriced || from.money.unpriced;
    into.tokens = sat_add(into.tokens, from.tokens);
    into.requests = sat_add(into.requests, from.requests);
    add_counts(into.counts, from.counts);
    // An empty `from` has first 0, which a plain minimum would take as the earliest time; it is
    // passed over instead.
    if (from.first != 0) into.first = into.first == 0 ? from.first : std::min(into.first, from.first);
    into.last = std::max(into.last, from.last);
    for (const auto& [model, tokens] : from.models) {
        auto& sum = into.models[model];
        sum = sat_add(sum, tokens);
    }
}

// The model of the most tokens (the first name by bytes among equals);
// none when that is the empty name.
std::optional<std::string> top_model(const SAcc& acc) {
    const std::pair<const std::string_view, int64_t>* top = nullptr;
    for (const auto& entry : acc.models)  // ascending by name: a later name must have more
        if (!top || entry.second > top->second) top = &entry;
    // The empty name still competes: with 10 tokens under "" and 4 under "x" the answer is none,
    // not "x".
    if (!top || top->first.empty()) return std::nullopt;
    return std::string(top->first);
}

std::optional<std::string> optional_copy(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

bool sorts_first(const SubItem& a, const SubItem& b) {
    if (a.tool != b.tool) return a.tool < b.tool;
    return a.id < b.id;
}

// Costs descending, a null cost as -1, in the IEEE total order.
std::strong_ordering cost_order(const SubItem& a, const SubItem& b) {
    // The arguments are swapped to get descending order: 2.5, then 0, then a null cost. A total
    // order also ranks NaN, which a plain `<` would not, and `std::sort` needs a consistent order.
    return std::strong_order(b.cost_usd.value_or(-1.0), a.cost_usd.value_or(-1.0));
}

// The query must already be in lower case, as only the fields are lowered here. Subagents are not
// searched, and the title must have been filled in before.
bool contains_query(const SessionItem& entry, const std::string& query) {
    auto has = [&](const std::optional<std::string>& field) {
        return field && lower_case(*field).find(query) != std::string::npos;
    };
    return lower_case(entry.id).find(query) != std::string::npos || has(entry.title) || has(entry.project) ||
           has(entry.model) || has(entry.git_branch);
}

// The glibc locale whose case mapping covers Unicode; none when the system
// has none, and then only ASCII letters are lowered.
locale_t unicode_locale() {
    // Created once, on the first call, and kept for the life of the process, so nobody may free
    // it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

char32_t lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    const locale_t locale = unicode_locale();
    // `towlower_l` maps one character to one character; the cases that need more than that are
    // handled in `lower_case`.
    return locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c;
}

// A letter with case: one that has another case form.
bool cased(char32_t c) {
    const locale_t locale = unicode_locale();
    if (c < 0x80 || !locale) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const auto w = static_cast<wint_t>(c);
    // Either mapping changing the character is enough; a digit maps to itself both ways and so is
    // not cased.
    return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

}  // namespace

// Both spans are half-open: a bucket that ends exactly where the window starts does not overlap
// it. This must stay the same test as the SQL function `in_window`, or the two would disagree on
// which sessions are active.
bool overlaps(const Row& row, Span window) { return window.from < row.t + kBucketMs && row.t < window.to; }

// Replaces invalid UTF-8 first, then decodes the whole text before lowering, because the sigma
// rule has to look at the characters on both sides.
std::string lower_case(std::string_view text) {
    const std::string valid = text::lossy_utf8(text);
    std::vector<char32_t> chars;
    for (size_t i = 0; i < valid.size();) {
        const auto [c, length] = text::decode_utf8(valid, i);  // valid: never 0
        chars.push_back(c);
        i += length ? length : 1;
    }
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == 0x130) {
            out += "i\xCC\x87";  // capital I with dot: "i" and a combining dot above
        } else if (c == 0x3A3) {
            // Capital sigma ending a word (a cased letter before it, none after) is the final sigma.
            const bool final = i > 0 && cased(chars[i - 1]) && (i + 1 == chars.size() || !cased(chars[i + 1]));
            // With the Unicode locale, ΣΑΣ becomes σας: the first sigma has nothing before it, the
            // last follows a cased letter and ends the text.
            out += final ? "\xCF\x82" : "\xCF\x83";
        } else {
            text::put_utf8(out, lower(c));
        }
    }
    return out;
}

// Sums rows by session, then gathers the sessions by root. The window picks groups but does not
// limit their totals: an in-scope row outside it still counts, and one session in range keeps its
// whole group. The groups come out in no useful order, so callers sort.
Grouped grouped(const Data& data, const prices::PriceCard& card, const SessionScope& scope) {
    Grouped result;
    prices::Pricer pricer(card);
    data.rows.for_each([&](const Row& row) {
        if (!scope.in_scope(row)) return;
        SAcc& acc = result.accs[Data::Key{row.tool, row.session_id}];
        add_to(acc, row, pricer);
        if (overlaps(row, scope.window)) acc.in_range = true;
    });
    // Holds positions in `all` rather than pointers, since `all` may reallocate as it grows.
    std::unordered_map<Data::Key, size_t, Data::KeyHash> by_root;
    std::vector<Group> all;
    for (const auto& [key, acc] : result.accs) {
        const Data::Key root{key.tool, data.root(key.tool, key.session_id)};
        auto [it, added] = by_root.try_emplace(root, all.size());
        if (added) all.push_back(Group{root, {}});
        // The root is not listed among its members. It may have no sums at all when just its
        // subagents have rows in scope, whereas a listed member has an entry in `accs`.
        if (root.session_id != key.session_id) all[it->second].members.push_back(key);
    }
    for (Group& group : all) {
        auto in_range = [&](const Data::Key& key) {
            auto it = result.accs.find(key);
            return it != result.accs.end() && it->second.in_range;
        };
        if (in_range(group.root) || std::any_of(group.members.begin(), group.members.end(), in_range))
            result.groups.push_back(std::move(group));
    }
    return result;
}

// Fills the fields shared by sessions and subagents from the given sums. Times in the stored
// record win over those derived from the rows, which stand in when the record or its time is
// missing.
SubItem item(const Data& data, std::string_view tool, std::string_view session_id, const SAcc& acc,
             const TitleSource& titles) {
    const Sess* sess = data.session(tool, session_id);
    SubItem entry;
    entry.id = session_id;
    entry.tool = tool;
    entry.title = titles.title(tool, session_id);
    entry.project = optional_copy(data.project_key(tool, session_id));
    entry.model = top_model(acc);
    entry.started = sess && sess->started ? *sess->started : acc.first;
    entry.ended = sess && sess->last ? *sess->last : acc.last;
    entry.requests = acc.requests;
    entry.tokens = acc.tokens;
    entry.usage = acc.counts;
    entry.cost_usd = acc.money.cost_usd();
    if (sess) entry.git_branch = sess->branch;
    return entry;
}

SessionItem build(const Data& data, const AccMap& accs, const Group& group, const TitleSource& titles) {
    SAcc merged;
    // The root may have no rows of its own, so it is looked up with `find`; members come from
    // `accs` itself, so `at` finds them.
    if (auto it = accs.find(group.root); it != accs.end()) merge(merged, it->second);
    SessionItem entry;
    for (const Data::Key& member : group.members) {
        const SAcc& acc = accs.at(member);
        merge(merged, acc);
        entry.subagents.push_back(item(data, member.tool, member.session_id, acc, titles));
    }
    std::sort(entry.subagents.begin(), entry.subagents.end(), [](const SubItem& a, const SubItem& b) {
        if (a.started != b.started) return a.started < b.started;
        return a.id < b.id;
    });
    // Assigns the base part alone, which leaves the subagents already collected in place. The sums
    // are the merged ones, so the group's model is the one with the most tokens across root and
    // subagents.
    static_cast<SubItem&>(entry) = item(data, group.root.tool, group.root.session_id, merged, titles);
    return entry;
}

// Tries three cases in order: a root gives its whole group, a subagent with rows gives an entry of
// its own usage without subagents, and a stored session without rows gives an empty one. The scope
// takes all rows of the tool, because members are found through their roots.
std::optional<SessionItem> session_item(const Data& data, const prices::PriceCard& card, std::string_view tool,
                                        std::string_view session_id, const TitleSource& titles) {
    const std::string wanted_tool(tool);
    SessionScope scope{[&](const Row& row) { return row.tool == wanted_tool; },
                       Span{-(int64_t{1} << 62), (int64_t{1} << 62) - 1}};
    const Grouped all = grouped(data, card, scope);
    for (const Group& group : all.groups)
        if (group.root.session_id == session_id) return build(data, all.accs, group, titles);
    if (auto it = all.accs.find(Data::Key{tool, session_id}); it != all.accs.end()) {
        SessionItem alone;
        static_cast<SubItem&>(alone) = item(data, tool, session_id, it->second, titles);
        return alone;
    }
    // A stored session without usage rows (a Codex log with prompts and tool
    // calls but no token count) is still on this computer: its entry has
    // zero tokens, and its transcript can be read.
    if (data.session(tool, session_id)) {
        SessionItem alone;
        static_cast<SubItem&>(alone) = item(data, tool, session_id, SAcc{}, titles);
        return alone;
    }
    return std::nullopt;
}

// Any value other than "cost" sorts by recency. Equal costs fall back to more tokens, then tool
// and id; as a list has one entry per root, no two tie and pages stay stable.
void sort_items(std::vector<SessionItem>& items, std::string_view sort) {
    if (sort == "cost") {
        std::sort(items.begin(), items.end(), [](const SessionItem& a, const SessionItem& b) {
            if (const auto order = cost_order(a, b); order != 0) return order < 0;
            if (a.tokens != b.tokens) return a.tokens > b.tokens;
            return sorts_first(a, b);
        });
        return;
    }
    std::sort(items.begin(), items.end(),
              [](const SessionItem& a, const SessionItem& b) { return recency_key(a).before(recency_key(b)); });
}

// Latest end first, then latest start, then tool and id ascending. Equal keys give false, as
// `std::sort` requires.
bool RecencyKey::before(const RecencyKey& other) const {
    if (ended != other.ended) return ended > other.ended;
    if (started != other.started) return started > other.started;
    if (tool != other.tool) return tool < other.tool;
    return id < other.id;
}

RecencyKey recency_key(const SubItem& item) { return RecencyKey{item.ended, item.started, item.tool, item.id}; }

// Keeps a page between 1 and 500 entries: 0 becomes 1, 50 stays, 9999 becomes 500.
uint64_t page_size(uint64_t limit) { return limit == 0 ? 1 : std::min<uint64_t>(limit, 500); }

// Builds the entries twice: first untitled, to sort them all, then again with titles for the
// requested page. Titles are thus looked up for all entries only when there is a query to match.
SessionList list_sessions(const Data& data, const prices::PriceCard& card, const SessionScope& scope,
                          std::optional<std::string_view> query, std::string_view sort, uint64_t limit, uint64_t offset,
                          const TitleSource& titles) {
    const Grouped all = grouped(data, card, scope);
    const NoTitles untitled;
    std::vector<SessionItem> entries;
    // Points into `all.groups`, which stays unchanged while entries are erased and reordered; it
    // leads from a sorted entry back to its group.
    std::unordered_map<Data::Key, const Group*, Data::KeyHash> group_of;
    entries.reserve(all.groups.size());
    for (const Group& group : all.groups) {
        entries.push_back(build(data, all.accs, group, untitled));
        group_of.emplace(group.root, &group);
    }
    const std::string_view trimmed = query ? text::trim(*query) : std::string_view();
    if (!trimmed.empty()) {
        const std::string needle = lower_case(trimmed);
        std::erase_if(entries, [&](SessionItem& entry) {
            entry.title = titles.title(entry.tool, entry.id);
            return !contains_query(entry, needle);
        });
    }
    sort_items(entries, sort);
    SessionList list;
    // Counted after the filter but before paging, so a caller can tell how many pages there are.
    list.total = entries.size();
    // Besides answering a page past the end, this keeps the unsigned subtraction below from
    // wrapping.
    if (offset >= entries.size()) return list;
    // With 120 entries, offset 100 and limit 50, the end is min(20, 50) + 100 = 120.
    const auto end = entries.begin() +
                     static_cast<ptrdiff_t>(std::min<uint64_t>(entries.size() - offset, page_size(limit)) + offset);
    for (auto it = entries.begin() + static_cast<ptrdiff_t>(offset); it != end; ++it)
        list.items.push_back(build(data, all.accs, *group_of.at(Data::Key{it->tool, it->id}), titles));
    return list;
}

namespace {

void write_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) json::write_string(out, *text);
    else out += "null";
}

void write_fields(json::ObjectWriter& object, const SubItem& entry) {
    object.text("id", entry.id);
    object.text("tool", entry.tool);
    write_optional(object.key("title"), entry.title);
    write_optional(object.key("project"), entry.project);
    write_optional(object.key("model"), entry.model);
    object.integer("started", entry.started);
    object.integer("ended", entry.ended);
    object.integer("requests", entry.requests);
    object.integer("tokens", entry.tokens);
    prices::write_cost(object.key("cost_usd"), entry.cost_usd);
    write_optional(object.key("git_branch"), entry.git_branch);
    // Opened last, so that this nested writer is destroyed on return, before the caller writes the
    // next key.
    json::ObjectWriter usage(object.key("usage"));
    usage.integer("input", entry.usage.input);
    usage.integer("output", entry.usage.output);
    usage.integer("cache_read", entry.usage.cache_read);
    usage.integer("cache_write", entry.usage.cache_write);
}

}  // namespace

// Subagents are written with the shared fields alone, so the nesting is one level deep.
void write_item(std::string& out, const SessionItem& entry) {
    json::ObjectWriter object(out);
    write_fields(object, entry);
    std::string& subagents = object.key("subagents");
    json::write_array(subagents, entry.subagents, [&](const SubItem& sub) {
        json::ObjectWriter sub_object(subagents);
        write_fields(sub_object, sub);
    });
}

std::string list_json(const SessionList& list) {
    std::string out;
    {
        // The enclosing block destroys the writer before `out` is returned; no explicit call
        // closes the object.
        json::ObjectWriter object(out);
        object.count("total", list.total);
        std::string& items = object.key("items");
        json::write_array(items, list.items, [&](const SessionItem& entry) { write_item(items, entry); });
    }
    return out;
}

}  // namespace ambrel::insights
