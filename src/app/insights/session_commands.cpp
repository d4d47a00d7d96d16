/*
 * Answers the session list and one session's detail from the local store, as JSON text. A call
 * opens a Reading, takes one price card and builds its items from the rows it has loaded. The list
 * has two routes: a search or cost sorting reads the groups of all active roots, while recency
 * sorts by the session records and reads little more than one page of groups. Rows must be read
 * through read_groups before grouped, build or session_item use them, and the Reading must outlive
 * the keys and pointers taken from its data.
 */
#include "app/insights/session_commands.hpp"

#include <chrono>
#include <system_error>
#include <unordered_set>

#include "app/insights/filter.hpp"
#include "app/insights/load_share.hpp"
#include "app/insights/price_slot.hpp"
#include "collector/homes.hpp"
#include "collector/insights/insights_session_rows.hpp"
#include "collector/insights/insights_sessions.hpp"
#include "collector/insights/transcript_trace.hpp"
#include "collector/store.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::insights {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultLimit = 50;
constexpr const char* kUnreadable = "Ambrel's local data couldn't be read.";

// The store read-only, its sessions, and one read transaction for all that
// the answer reads.
struct Reading {
    // Members are destroyed in reverse order, so the transaction ends while its connection is
    // still open. Keep this order.
    sqlite::Db db;
    std::optional<sqlite::Transaction> snapshot;
    SessionData sessions;
};

Result<std::unique_ptr<Reading>> open_reading(const fs::path& data_dir) {
    TRY_ASSIGN(db, open_store(data_dir));
    // On the heap from the start, so the connection keeps its address after the transaction is
    // begun on it and the result is handed to the caller.
    auto reading = std::make_unique<Reading>();
    reading->db = std::move(db);
    // Begun before the sessions are loaded, so that they and the rows read later through this
    // connection describe one state of the store.
    auto snapshot = sqlite::Transaction::begin(reading->db);
    if (!snapshot.ok()) return err(snapshot.error().kind, kUnreadable);
    reading->snapshot.emplace(std::move(snapshot).value());
    TRY_ASSIGN(sessions, SessionData::load(reading->db));
    reading->sessions = std::move(sessions);
    return reading;
}

// The filter's tool and project at any time; in range within its window.
SessionScope scope_of(const Data& data, const Filter& filter) {
    // Totals cover a session's whole history, so the row test gets an open window and the real one
    // goes along as the span. With a March filter, a January row of the same tool and project
    // still passes the match.
    Filter wide = filter;
    wide.from = kEarliestInstant;
    wide.to = kLatestInstant;
    return SessionScope{[&data, wide](const Row& row) { return matches(data, row, wide); },
                        Span{filter.from, filter.to}};
}

// A key of the data set's texts, hashed and compared by where the texts lie:
// the data set keeps each text once, so two of its texts are equal exactly
// when they are the same storage.
struct SameTexts {
    size_t operator()(const Data::Key& k) const noexcept {
        return std::hash<const void*>{}(k.tool.data()) * 31 + std::hash<const void*>{}(k.session_id.data());
    }
    bool operator()(const Data::Key& a, const Data::Key& b) const noexcept {
        return a.tool.data() == b.tool.data() && a.session_id.data() == b.session_id.data();
    }
};

// The roots of the groups with a session in range, each once.
Result<std::vector<Data::Key>> active_roots(Reading& reading, const Filter& filter) {
    const Data& data = reading.sessions.data();
    TRY_ASSIGN(active, sessions_in_window(reading.db, data, filter.tool, Span{filter.from, filter.to}));
    std::vector<Data::Key> roots;
    std::unordered_set<Data::Key, SameTexts, SameTexts> seen(active.size());
    for (const Sess* sess : active) {
        // The window query takes the tool but not the project, so the project is tested here; a
        // session without one is dropped when the filter names a project.
        if (filter.project) {
            const auto project = data.project_key(sess->tool, sess->session_id);
            if (!project || *project != *filter.project) continue;
        }
        // A session that names itself as its parent is its own root too. If A and its child B are
        // both active, B yields root A, one of the two inserts fails and A is listed once.
        const bool own_root = !sess->parent || *sess->parent == sess->session_id;
        const Data::Key root{sess->tool, own_root ? sess->session_id : data.root(sess->tool, sess->session_id)};
        if (seen.insert(root).second) roots.push_back(root);
    }
    return roots;
}

// Reads every row of every session of the roots' groups.
Status read_groups(Reading& reading, const SessionTree& tree, const std::vector<Data::Key>& roots) {
    std::vector<Data::Key> sessions;
    for (const Data::Key& root : roots) {
        const auto group = tree.group(root);
        sessions.insert(sessions.end(), group.begin(), group.end());
    }
    return reading.sessions.read_rows(reading.db, sessions);
}

// The list by recency without reading every group: a root with its own start
// and end sorts by its record, so only the page's groups (and those of roots
// without both times) are read whole.
Result<SessionList> recent_list(Reading& reading, const SessionScope& scope, const std::vector<Data::Key>& roots,
                                const SessionTree& tree, uint64_t limit, uint64_t offset, const prices::PriceCard& card,
                                const TitleSource& titles) {
    const Data& data = reading.sessions.data();
    struct Entry {
        RecencyKey key;
        Data::Key root;
    };
    std::vector<Entry> entries;
    std::vector<Data::Key> untimed;
    for (const Data::Key& root : roots) {
        const Sess* sess = data.session(root.tool, root.session_id);
        if (!sess || !sess->started || !sess->last) {
            untimed.push_back(root);
            continue;
        }
        entries.push_back({RecencyKey{*sess->last, *sess->started, root.tool, root.session_id}, root});
    }
    // A root without both times sorts by its group's rows.
    std::vector<SessionItem> built;
    if (!untimed.empty()) {
        TRY(read_groups(reading, tree, untimed));
        // Hashed by Data::KeyHash rather than by address, because the lookup below uses an item's
        // tool and id, which need not lie in the data set's storage.
        const std::unordered_set<Data::Key, Data::KeyHash> wanted(untimed.begin(), untimed.end());
        const Grouped all = grouped(data, card, scope);
        // These items serve for their sort keys alone, hence no titles. A wanted root that gets no
        // group here is missing from the entries and from the total.
        for (const Group& group : all.groups)
            if (wanted.contains(group.root)) built.push_back(build(data, all.accs, group, NoTitles()));
        // Runs after built has stopped growing, so a key that views an item's texts stays valid.
        // The find is dereferenced unchecked because built holds wanted roots only.
        for (size_t i = 0; i < built.size(); ++i)
            entries.push_back({recency_key(built[i]), *wanted.find(Data::Key{built[i].tool, built[i].id})});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key.before(b.key); });
    SessionList list;
    list.total = entries.size();
    // Past the end the page is empty but the total stands. Returning here also keeps the
    // subtraction below from wrapping.
    if (offset >= entries.size()) return list;
    // With 120 entries, offset 100 and a page size of 50, min(20, 50) gives end 120. Taking the
    // minimum before adding keeps a huge limit from overflowing.
    const size_t end = offset + std::min<uint64_t>(entries.size() - offset, page_size(limit));
    std::vector<Data::Key> page;
    for (size_t i = offset; i < end; ++i) page.push_back(entries[i].root);
    TRY(read_groups(reading, tree, page));
    // Grouped anew because the page's rows have just been read. The map then lets the items follow
    // the page's order instead of the order of the groups.
    const Grouped all = grouped(data, card, scope);
    std::unordered_map<Data::Key, const Group*, Data::KeyHash> group_of;
    for (const Group& group : all.groups) group_of.emplace(group.root, &group);
    for (const Data::Key& root : page)
        if (auto it = group_of.find(root); it != group_of.end())
            list.items.push_back(build(data, all.accs, *it->second, titles));
    return list;
}

}  // namespace

TitleSetup detected_titles() { return TitleSetup{ToolHomes::detect().codex, &process_titles()}; }

Result<std::string> list_sessions(const fs::path& data_dir, const args::Args& args, const TitleSetup& titles) {
    TRY_ASSIGN(filter, decode_filter(args));
    TRY_ASSIGN(query, args.text("query"));
    TRY_ASSIGN(sort_arg, args.text("sort"));
    TRY_ASSIGN(limit_arg, args.count("limit"));
    TRY_ASSIGN(offset_arg, args.count("offset"));
    TRY(check_range(filter));
    const std::string sort = sort_arg.value_or("recent");
    const uint64_t limit = limit_arg.value_or(kDefaultLimit);
    const uint64_t offset = offset_arg.value_or(0);

    TRY_ASSIGN(reading, open_reading(data_dir));
    const Data& data = reading->sessions.data();
    // The cache pointer is followed without a test, so a caller's TitleSetup must have it set; its
    // default is null.
    const TranscriptIndex index = transcript_index(reading->db, titles.codex_homes, *titles.cache);
    // One handle for the whole call, so a card replaced meanwhile can't mix two price lists in one
    // answer.
    const auto card = current_prices();
    const SessionScope scope = scope_of(data, filter);
    TRY_ASSIGN(roots, active_roots(*reading, filter));
    const SessionTree tree(data);

    // Sorting by cost or searching needs every group's totals (and, to
    // search, every root's title): then every group is read whole.
    const bool searching = query && !text::trim(*query).empty();
    if (searching || sort == "cost") {
        TRY(read_groups(*reading, tree, roots));
        // The needle views the text held by query, which lives until the answer is returned. With
        // cost sorting, a blank query is passed on as well.
        std::optional<std::string_view> needle;
        if (query) needle = *query;
        return list_json(list_sessions(data, *card, scope, needle, sort, limit, offset, index));
    }
    TRY_ASSIGN(list, recent_list(*reading, scope, roots, tree, limit, offset, *card, index));
    return list_json(list);
}

Result<std::string> list_sessions(const fs::path& data_dir, const args::Args& args) {
    return list_sessions(data_dir, args, detected_titles());
}

Result<std::string> session_detail(const fs::path& data_dir, std::string_view tool, std::string_view id,
                                   const TitleSetup& titles) {
    TRY_ASSIGN(reading, open_reading(data_dir));
    const Data& data = reading->sessions.data();
    const TranscriptIndex index = transcript_index(reading->db, titles.codex_homes, *titles.cache);
    const auto card = current_prices();
    TRY(read_groups(*reading, SessionTree(data), {Data::Key{tool, id}}));
    const auto session = session_item(data, *card, tool, id, index);
    if (!session) return err(ErrorKind::NotFound, "That session isn't on this computer.");

    // Stays as constructed when the index knows no log or the log is gone; the session itself is
    // still answered.
    transcript::Trace trace;
    if (const std::string* log = index.path(tool, id)) {
        std::error_code unreadable;
        if (fs::exists(fs::status(*log, unreadable))) {
            // The steps show the records the session's usage rows count.
            auto records = store::owned_records(reading->db, tool, id);
            if (!records.ok()) return err(records.error().kind, kUnreadable);
            TRY_ASSIGN(read, transcript::trace(tool, id, *log, *card, *records));
            trace = std::move(read);
        }
    }
    std::string out;
    {
        // The writer appends to out and is destroyed at the end of this block, before out is
        // returned.
        json::ObjectWriter answer(out);
        write_item(answer.key("session"), *session);
        std::string& turns = answer.key("turns");
        json::write_array(turns, trace.turns,
                          [&](const transcript::Turn& turn) { transcript::write_turn(turns, turn); });
        answer.key("truncated") += trace.truncated ? "true" : "false";
        answer.key("turns_left_out") += trace.turns_left_out ? "true" : "false";
    }
    return out;
}

Result<std::string> session_detail(const fs::path& data_dir, const args::Args& args) {
    TRY_ASSIGN(tool, args.required_text("tool"));
    TRY_ASSIGN(id, args.required_text("id"));
    return session_detail(data_dir, tool, id, detected_titles());
}

}  // namespace ambrel::insights
