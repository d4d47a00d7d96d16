#include "collector/insights/insights_session_rows.hpp"

#include <algorithm>
#include <utility>

namespace ambrel::insights {

namespace {

constexpr const char* kUnreadable = "Ambrel's local data couldn't be read.";
// Above this many sessions one pass over the whole table is cheaper than a
// primary-key probe per session.
constexpr size_t kScanAbove = 4000;

// The columns of a row after its key, read as `Data::load` reads them.
constexpr const char* kRowColumns =
    "rowid, q, IFNULL(model,''), IFNULL(requests,0), IFNULL(input,0), IFNULL(output,0), IFNULL(cache_read,0), "
    "IFNULL(cw5,0), IFNULL(cw1h,0), IFNULL(reasoning,0)";

Error unreadable(const Error& cause) { return err(cause.kind, kUnreadable); }

// A row's columns from `first` on (see kRowColumns) as a `Row` of the given
// texts; none when a value has the wrong type or q is not a time.
struct ReadRow {
    int64_t rowid;
    Row row;
};
std::optional<ReadRow> read_row(const sqlite::Stmt& st, int first, std::string_view tool, std::string_view session) {
    if (st.type(first + 1) != SQLITE_TEXT || st.type(first + 2) != SQLITE_TEXT) return std::nullopt;
    for (int c = first + 3; c < first + 10; ++c)
        if (st.type(c) != SQLITE_INTEGER) return std::nullopt;
    const auto t = bucket_start(st.text(first + 1));
    if (!t) return std::nullopt;
    Row row{tool,
            session,
            {},
            *t,
            st.int64(first + 3),
            st.int64(first + 4),
            st.int64(first + 5),
            st.int64(first + 6),
            st.int64(first + 7),
            st.int64(first + 8),
            st.int64(first + 9)};
    return ReadRow{st.int64(first), row};
}

// The SQL function in_window(q): whether the bucket of a q text overlaps the
// window given as its user data.
void in_window(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* window = static_cast<const Span*>(sqlite3_user_data(context));
    bool inside = false;
    if (sqlite3_value_type(values[0]) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
        const auto t = bucket_start(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(values[0]))));
        inside = t && window->from < *t + kBucketMs && *t < window->to;
    }
    sqlite3_result_int(context, inside ? 1 : 0);
}

// Registers in_window on the connection for as long as it lives.
class WindowFunction {
public:
    WindowFunction(sqlite::Db& db, Span window) : db_(db), window_(window) {
        ok_ = sqlite3_create_function_v2(db_.handle(), "in_window", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &window_,
                                         in_window, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WindowFunction() {
        if (ok_)
            sqlite3_create_function_v2(db_.handle(), "in_window", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                       nullptr);
    }
    WindowFunction(const WindowFunction&) = delete;
    WindowFunction& operator=(const WindowFunction&) = delete;
    bool ok() const { return ok_; }

private:
    sqlite::Db& db_;
    Span window_;
    bool ok_ = false;
};

}  // namespace

Result<SessionData> SessionData::load(sqlite::Db& db) {
    // The loader reads the rows of a span with every session: a span at the
    // epoch's start, whose rows (if any) are dropped at once.
    TRY_ASSIGN(data, Data::load(db, Span{0, 0}));
    data.rows.clear();
    SessionData loaded;
    loaded.data_ = std::move(data);
    return loaded;
}

std::string_view SessionData::intern(std::string_view text) {
    auto it = texts_.find(std::string(text));
    if (it == texts_.end()) it = texts_.emplace(text).first;
    return *it;
}

Status SessionData::read_one(sqlite::CachedStmt& st, const Data::Key& key) {
    st->bind(1, key.tool).bind(2, key.session_id);
    std::vector<ReadRow> rows;
    std::string_view model;
    for (;;) {
        auto stepped = st->step();
        if (!stepped.ok()) return unreadable(stepped.error());
        if (!*stepped) break;
        auto read = read_row(*st, 0, key.tool, key.session_id);
        if (!read) continue;
        const std::string_view model_text = st->text(2);
        if (model.data() == nullptr || model != model_text) model = intern(model_text);
        read->row.model = model;
        rows.push_back(*read);
    }
    sqlite3_reset(st->handle());
    std::sort(rows.begin(), rows.end(), [](const ReadRow& a, const ReadRow& b) { return a.rowid < b.rowid; });
    for (const ReadRow& r : rows) data_.rows.push_back(r.row);
    return {};
}

Status SessionData::read_all(sqlite::Db& db, const std::unordered_set<Data::Key, Data::KeyHash>& wanted) {
    auto st = db.prepare(std::string("SELECT tool, session_id, ") + kRowColumns + " FROM usage_q NOT INDEXED");
    if (!st.ok()) return unreadable(st.error());
    std::string_view model;
    // Rows come mostly in runs of one session: the last key found serves
    // the run without a lookup.
    std::string last_tool, last_session;
    const Data::Key* key = nullptr;
    for (;;) {
        auto stepped = st->step();
        if (!stepped.ok()) return unreadable(stepped.error());
        if (!*stepped) break;
        if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
        if (st->text(0) != last_tool || st->text(1) != last_session) {
            last_tool = st->text(0);
            last_session = st->text(1);
            auto found = wanted.find(Data::Key{last_tool, last_session});
            key = found == wanted.end() ? nullptr : &*found;
        }
        if (!key) continue;
        auto read = read_row(*st, 2, key->tool, key->session_id);
        if (!read) continue;
        const std::string_view model_text = st->text(4);
        if (model.data() == nullptr || model != model_text) model = intern(model_text);
        read->row.model = model;
        data_.rows.push_back(read->row);
    }
    return {};
}

Status SessionData::read_rows(sqlite::Db& db, const std::vector<Data::Key>& sessions) {
    std::vector<Data::Key> fresh;
    for (const Data::Key& key : sessions) {
        // The rows point to the data set's own texts, or to copies kept here.
        Data::Key own = key;
        if (auto it = data_.sessions.find(key); it != data_.sessions.end()) {
            own = it->first;
        } else {
            own.tool = intern(key.tool);
            own.session_id = intern(key.session_id);
        }
        if (read_.insert(own).second) fresh.push_back(own);
    }
    if (fresh.size() > kScanAbove)
        return read_all(db, std::unordered_set<Data::Key, Data::KeyHash>(fresh.begin(), fresh.end()));
    if (fresh.empty()) return {};
    auto st = db.cached(std::string("SELECT ") + kRowColumns + " FROM usage_q WHERE tool = ?1 AND session_id = ?2");
    if (!st.ok()) return unreadable(st.error());
    for (const Data::Key& key : fresh) TRY(read_one(*st, key));
    return {};
}

Result<std::vector<const Sess*>> sessions_in_window(sqlite::Db& db, const Data& data,
                                                    const std::optional<std::string>& tool, Span window) {
    WindowFunction function(db, window);
    if (!function.ok()) return err(db.error().kind, kUnreadable);
    const auto [from_q, to_q] = q_bounds(window);
    std::string range;
    if (!from_q.empty()) range += " AND u.q >= ?1";
    if (!to_q.empty()) range += " AND u.q < ?2";
    // A window of fewer rows than there are sessions is read through the
    // index on q (a row lookup each); a longer one costs a probe of the
    // primary key per session. Counting up to that many index entries is
    // cheap either way.
    bool by_rows = false;
    if (!from_q.empty() && !to_q.empty()) {
        auto count = db.prepare("SELECT count(*) FROM (SELECT 1 FROM usage_q u WHERE 1" + range + " LIMIT ?3)");
        if (!count.ok()) return unreadable(count.error());
        count->bind(1, from_q).bind(2, to_q).bind(3, static_cast<int64_t>(data.sessions.size()));
        auto counted = count->step();
        if (!counted.ok()) return unreadable(counted.error());
        by_rows = *counted && count->int64(0) < static_cast<int64_t>(data.sessions.size());
    }
    std::string sql = by_rows ? "SELECT DISTINCT u.tool, u.session_id FROM usage_q u WHERE in_window(u.q)" + range
                              : "SELECT s.tool, s.session_id FROM sessions s WHERE EXISTS (SELECT 1 FROM usage_q u "
                                "WHERE u.tool = s.tool AND u.session_id = s.session_id" +
                                    range + " AND in_window(u.q))";
    if (tool) sql += by_rows ? " AND u.tool = ?3" : " AND s.tool = ?3";
    auto st = db.prepare(sql);
    if (!st.ok()) return unreadable(st.error());
    if (!from_q.empty()) st->bind(1, from_q);
    if (!to_q.empty()) st->bind(2, to_q);
    if (tool) st->bind(3, *tool);
    std::vector<const Sess*> active;
    for (;;) {
        auto stepped = st->step();
        if (!stepped.ok()) return unreadable(stepped.error());
        if (!*stepped) break;
        if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
        if (const Sess* sess = data.session(st->text(0), st->text(1))) active.push_back(sess);
    }
    return active;
}

SessionTree::SessionTree(const Data& data) : data_(data) {
    for (const auto& [key, sess] : data.sessions)
        if (sess.parent && *sess.parent != key.session_id) children_[Data::Key{key.tool, *sess.parent}].push_back(key);
}

// A session whose root is `root` lies at most 8 links below it (the length
// of the walk up), so the search goes 8 levels down and keeps those whose
// walk up ends there: below a root that has a parent of its own, only the
// sessions exactly 8 links down.
std::vector<Data::Key> SessionTree::group(const Data::Key& root) const {
    constexpr int kMaxDepth = 8;
    std::vector<Data::Key> found{root};
    std::unordered_set<Data::Key, Data::KeyHash> seen{root};
    std::vector<Data::Key> level{root}, next;
    for (int depth = 1; depth <= kMaxDepth && !level.empty(); ++depth) {
        next.clear();
        for (const Data::Key& parent : level) {
            auto it = children_.find(parent);
            if (it == children_.end()) continue;
            for (const Data::Key& child : it->second) {
                if (!seen.insert(child).second) continue;
                if (data_.root(child.tool, child.session_id) == root.session_id) found.push_back(child);
                next.push_back(child);
            }
        }
        std::swap(level, next);
    }
    return found;
}

}  // namespace ambrel::insights
