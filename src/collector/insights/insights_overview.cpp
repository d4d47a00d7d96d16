#include "collector/insights/insights_overview.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/utc.hpp"

namespace ambrel::insights {

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kHourlyUpToMs = 172'800'000;              // two days
constexpr int64_t kFromWindowStartUpToMs = 34'560'000'000;  // 400 days
constexpr size_t kMaxPremadeBuckets = 2000;

// The distinct root sessions of a tool, by the addresses of their texts
// (the data set keeps every text once, so within one `Data` a text's address
// stands for the text). The roots are appended as they are met and made
// distinct whenever the list has about doubled since it last was: a
// session's rows mostly come together, so a hash set's probe and growth per
// session would cost more than a sort of pointers now and then.
class RootList {
public:
    void insert(const char* root) {
        if (!roots_.empty() && roots_.back() == root) return;
        roots_.push_back(root);
        if (roots_.size() >= 2 * distinct_ + 1024) settle();
    }
    size_t count() {
        settle();
        return roots_.size();
    }

private:
    void settle() {
        std::sort(roots_.begin(), roots_.end(), std::less<const char*>{});
        roots_.erase(std::unique(roots_.begin(), roots_.end()), roots_.end());
        distinct_ = roots_.size();
    }
    std::vector<const char*> roots_;
    size_t distinct_ = 0;
};

// A set of hours by the dense numbers `CalendarMemo` gives them.
class HourSet {
public:
    void insert(uint32_t id) {
        if (id >= seen_.size()) seen_.resize(id + 1, 0);
        count_ += seen_[id] == 0;
        seen_[id] = 1;
    }
    size_t size() const { return count_; }

private:
    std::vector<uint8_t> seen_;
    size_t count_ = 0;
};

struct ToolAcc {
    prices::Money money;
    int64_t tokens = 0, requests = 0, cache_read = 0;
    RootList roots;
    HourSet hours;
    std::optional<uint32_t> last_hour;  // the hour last put in `hours`
};

// The rates of a (tool, model) pair by the addresses of the data set's
// texts, asked of the pricer once per pair; consecutive rows mostly repeat
// the last pair.
class RatesMemo {
public:
    explicit RatesMemo(prices::Pricer& pricer) : pricer_(pricer) {}

    std::optional<double> cost(const Row& row, const prices::Usage& usage) {
        const std::pair key{row.tool.data(), row.model.data()};
        if (!last_ || key != last_key_) {
            auto it = memo_.find(key);
            if (it == memo_.end()) {
                const std::optional<prices::ProviderRates>& rates = pricer_.rates(row.tool, row.model);
                it = memo_.emplace(key, Priced{&rates, rates && rates->provider == "anthropic"}).first;
            }
            last_key_ = key;
            last_ = &it->second;
        }
        if (!*last_->rates) return std::nullopt;
        return prices::cost_at(last_->anthropic, (*last_->rates)->rates, usage);
    }

private:
    struct PairHash {
        size_t operator()(const std::pair<const char*, const char*>& p) const noexcept {
            const size_t h = std::hash<const void*>{}(p.first);
            return h ^ (std::hash<const void*>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        }
    };
    // The pair's rates as the pricer keeps them, and whether their provider
    // is "anthropic" (told once, not per row).
    struct Priced {
        const std::optional<prices::ProviderRates>* rates = nullptr;
        bool anthropic = false;
    };
    prices::Pricer& pricer_;
    std::unordered_map<std::pair<const char*, const char*>, Priced, PairHash> memo_;
    std::pair<const char*, const char*> last_key_{};
    const Priced* last_ = nullptr;
};

// The hour and day of a bucket start, asked of the calendar once per
// distinct start: a month holds about 3000 of them against millions of rows.
// Each distinct hour gets a number, 0 on, so that sets of hours are arrays.
// Starts on the window's 15-minute grid (as the engine writes them) are
// found by their place on it, others by a map.
class CalendarMemo {
public:
    struct Entry {
        int64_t hour = 0, day = 0;
        uint32_t hour_id = 0;
        bool known = false;
    };

    CalendarMemo(const LocalCalendar& calendar, int64_t from, int64_t to) : calendar_(calendar) {
        constexpr int64_t kMaxSlots = 40'000;       // about 417 days
        constexpr int64_t kFar = int64_t{1} << 61;  // no overflow below
        if (from > -kFar && to < kFar && to > from && (to - from) / kBucketMs < kMaxSlots) {
            base_ = from - ((from % kBucketMs) + kBucketMs) % kBucketMs;
            grid_.resize(static_cast<size_t>((to - base_) / kBucketMs + 1));
        }
    }

    const Entry& at(int64_t t) {
        // The distance in unsigned arithmetic: exact for any t from the base on.
        const uint64_t past = static_cast<uint64_t>(t) - static_cast<uint64_t>(base_);
        if (t >= base_ && past % kBucketMs == 0) {
            const uint64_t slot = past / kBucketMs;
            if (slot < grid_.size()) {
                Entry& e = grid_[slot];
                if (!e.known) fill(e, t);
                return e;
            }
        }
        auto [it, fresh] = memo_.try_emplace(t);
        if (fresh) fill(it->second, t);
        return it->second;
    }

private:
    void fill(Entry& e, int64_t t) {
        e.hour = calendar_.hour_start(t);
        e.day = calendar_.day_start(t);
        e.hour_id = hour_ids_.try_emplace(e.hour, static_cast<uint32_t>(hour_ids_.size())).first->second;
        e.known = true;
    }

    const LocalCalendar& calendar_;
    int64_t base_ = 0;
    std::vector<Entry> grid_;
    std::unordered_map<int64_t, Entry> memo_;
    std::unordered_map<int64_t, uint32_t> hour_ids_;
};

// The time a day's date as written gives: any instant written with that
// date (at any offset) lies before the end of the next day.
std::optional<int64_t> dated_before(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    const auto day = bucket_start(std::string(text.substr(0, 10)) + "T00:00:00Z");
    if (!day) return std::nullopt;
    return *day + 2 * 86'400'000;
}

// Whether a sessions row's columns from `first` on (six of them: started,
// last activity, name, cwd, branch, parent) are all texts or nulls, as the
// data set reads them; another type leaves the session out.
bool readable_session(const sqlite::Stmt& st, int first) {
    for (int c = first; c < first + 6; ++c)
        if (st.type(c) != SQLITE_TEXT && st.type(c) != SQLITE_NULL) return false;
    return true;
}

// The latest activity of a tool's sessions as the data set counts it (the
// last activity when it reads as a time, else the start), found through the
// indexes by tool and each time: the newest texts first, until the texts
// left are dated too early to be later.
Result<std::optional<int64_t>> latest_session(sqlite::Db& db, std::string_view tool) {
    constexpr const char* kColumns =
        "SELECT session_id, started_at, last_activity_at, name, cwd, IFNULL(git_branch, branch), "
        "parent_session_id FROM sessions WHERE tool = ?1 ";
    std::optional<int64_t> best;
    const auto settled = [&](std::string_view text) {
        const auto until = dated_before(text);
        return best && until && *until <= *best;
    };
    {
        // Sessions whose last activity reads as a time.
        TRY_ASSIGN(
            st, db.cached(std::string(kColumns) + "AND last_activity_at IS NOT NULL ORDER BY last_activity_at DESC"));
        st->bind(1, tool);
        for (;;) {
            TRY_ASSIGN(more, st->step());
            if (!more) break;
            if (st->type(0) != SQLITE_TEXT || st->type(2) != SQLITE_TEXT) continue;
            if (settled(st->text(2))) break;
            if (!readable_session(*st, 1)) continue;
            if (const auto t = utc::parse_rfc3339(st->text(2))) best = std::max(best.value_or(*t), *t);
        }
        sqlite3_reset(st->handle());
    }
    {
        // The others, by their start.
        TRY_ASSIGN(st, db.cached(std::string(kColumns) + "AND started_at IS NOT NULL ORDER BY started_at DESC"));
        st->bind(1, tool);
        for (;;) {
            TRY_ASSIGN(more, st->step());
            if (!more) break;
            if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
            if (settled(st->text(1))) break;
            if (!readable_session(*st, 1)) continue;
            if (st->type(2) == SQLITE_TEXT && utc::parse_rfc3339(st->text(2))) continue;
            if (const auto t = utc::parse_rfc3339(st->text(1))) best = std::max(best.value_or(*t), *t);
        }
        sqlite3_reset(st->handle());
    }
    return best;
}

// The search behind `last_active`, in its steps: the sessions' times, the
// rows the data set read, the rows after its window and the rows before it.
// Each step raises a tool's latest time in `latest_`.
class LastActiveSearch {
public:
    LastActiveSearch(sqlite::Db& db, const Data& data, std::optional<std::string_view> tool,
                     std::optional<std::string_view> project)
        : db_(db), data_(data), tool_(tool), project_(project) {}

    Result<std::map<std::string_view, int64_t>> run() {
        // With a project, the sessions counted under it are found among every
        // session (the data set may hold only its rows' sessions).
        if (project_ && !data_.every_session) {
            TRY_ASSIGN(all, Data::load(db_, Span{0, 0}));
            every_.emplace(std::move(all));
        }
        TRY(raise_sessions());
        std::swap(sessions_latest_, latest_);
        entry_ = latest_.end();
        // The rows read: each session's latest, kept by the data set.
        data_.rows.for_each_session([&](std::string_view row_tool, std::string_view session_id, int64_t t) {
            if (counted_row(row_tool, session_id)) raise(row_tool, t);
        });
        // The data set may hold only the rows of a window: the rows after it
        // are read here, and a tool whose latest row may lie before it has its
        // rows read through the primary key (which begins with the tool).
        if (!data_.rows_to_q.empty()) TRY(raise_rows_after_window());
        if (!data_.rows_from_q.empty()) TRY(raise_rows_before_window());
        entry_ = latest_.end();
        for (const auto& [key, t] : sessions_latest_) raise(key, t);
        return std::move(latest_);
    }

private:
    const Data& sessions_of() const { return every_ ? *every_ : data_; }
    bool wanted(std::string_view name) const { return !tool_ || name == *tool_; }

    // Rows pass here grouped by session: the last tool's entry is kept at hand.
    void raise(std::string_view key, int64_t t) {
        if (entry_ == latest_.end() || entry_->first.data() != key.data()) {
            bool fresh;
            std::tie(entry_, fresh) = latest_.try_emplace(key, t);
            if (fresh) return;
        }
        entry_->second = std::max(entry_->second, t);
    }

    bool counted(std::string_view row_tool, std::string_view session_id) const {
        if (tool_ && row_tool != *tool_) return false;
        if (!project_) return true;
        const auto key = sessions_of().project_key(row_tool, session_id);
        return key && *key == *project_;
    }

    // Whether a session of `name` is counted under the project.
    bool any_counted_session(std::string_view name) const {
        for (const auto& [key, s] : sessions_of().sessions)
            if (key.tool == name && counted(key.tool, key.session_id)) return true;
        return false;
    }

    // The tool key as the data set holds it, so that the answer's texts
    // point into the data set.
    std::optional<std::string_view> tool_key(std::string_view text) const {
        auto it = std::lower_bound(data_.tools.begin(), data_.tools.end(), text);
        if (it == data_.tools.end() || *it != text) return std::nullopt;
        return std::string_view(*it);
    }

    // One session's verdict, kept while the rows of that session go by.
    bool counted_row(std::string_view row_tool, std::string_view session_id) {
        if (!verdict_.known || verdict_.tool != row_tool || verdict_.session != session_id) {
            verdict_.tool.assign(row_tool);
            verdict_.session.assign(session_id);
            verdict_.counted = counted(row_tool, session_id);
            verdict_.known = true;
        }
        return verdict_.counted;
    }

    // The answer is the later of the rows' and the sessions' times, so a tool
    // is settled once either is later than any row still to come.
    bool settled_at(std::string_view name, int64_t until) const {
        auto row = latest_.find(name);
        if (row != latest_.end() && row->second >= until) return true;
        auto sess = sessions_latest_.find(name);
        return sess != sessions_latest_.end() && sess->second >= until;
    }

    // The sessions' times: with a project, of the sessions counted under it;
    // else each tool's latest through the sessions' indexes.
    Status raise_sessions() {
        if (project_) {
            for (const auto& [key, s] : sessions_of().sessions) {
                const auto when = s.last ? s.last : s.started;
                if (!when || !counted(s.tool, s.session_id)) continue;
                if (const auto name = tool_key(s.tool)) raise(*name, *when);
            }
            return {};
        }
        for (const std::string& name : data_.tools) {
            if (!wanted(name)) continue;
            TRY_ASSIGN(when, latest_session(db_, name));
            if (when) raise(name, *when);
        }
        return {};
    }

    // The rows after the window, newest first through the index on time,
    // until every tool that can count a row is settled. With a project, a
    // tool without a session counted under it counts no row.
    Status raise_rows_after_window() {
        std::vector<std::string_view> open_tools;
        for (const std::string& name : data_.tools) {
            if (!wanted(name)) continue;
            if (project_ && !sessions_latest_.contains(name) && !any_counted_session(name)) continue;
            open_tools.push_back(name);
        }
        TRY_ASSIGN(st, db_.prepare("SELECT tool, session_id, q FROM usage_q WHERE q >= ?1 ORDER BY q DESC"));
        st.bind(1, data_.rows_to_q);
        std::string date;
        std::optional<int64_t> dated_until;
        while (!open_tools.empty()) {
            TRY_ASSIGN(more, st.step());
            if (!more) break;
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT) continue;
            const std::string_view q = st.text(2);
            if (q.size() >= 10 && q.substr(0, 10) != date) {
                date.assign(q.substr(0, 10));
                dated_until = bucket_start(date + "T00:00:00Z");
                if (dated_until) *dated_until += 2 * 86'400'000;
                if (dated_until)
                    std::erase_if(open_tools, [&](std::string_view name) { return settled_at(name, *dated_until); });
                if (open_tools.empty()) break;
            }
            const auto t = bucket_start(q);
            const auto key = tool_key(st.text(0));
            if (t && key && counted_row(*key, st.text(1))) raise(*key, *t);
        }
        return {};
    }

    // The rows before the window of each tool not yet settled. A row below
    // the bound was written on an earlier date, so it began before the
    // bound's day was over.
    Status raise_rows_before_window() {
        const int64_t settled = *bucket_start(data_.rows_from_q + "T00:00:00Z") + 86'400'000;
        for (const std::string& name : data_.tools) {
            if (!wanted(name) || settled_at(name, settled)) continue;
            entry_ = latest_.end();
            if (project_) {
                TRY(raise_project_rows(name));
            } else {
                TRY(raise_tool_rows_before(name));
            }
        }
        return {};
    }

    // Only the rows of the sessions counted under the project can count: each
    // session's rows through the primary key.
    Status raise_project_rows(std::string_view name) {
        for (const auto& [key, s] : sessions_of().sessions) {
            if (key.tool != name || !counted(key.tool, key.session_id)) continue;
            TRY(raise_session_rows(name, key.session_id));
        }
        return {};
    }

    Status raise_session_rows(std::string_view name, std::string_view session_id) {
        // Cached: the project's sessions run the same statement one by one.
        TRY_ASSIGN(cached, db_.cached("SELECT tool, session_id, q FROM usage_q WHERE tool = ?1 AND session_id = ?2"));
        sqlite::Stmt& st = *cached;
        st.bind(1, name);
        st.bind(2, session_id);
        for (;;) {
            TRY_ASSIGN(more, st.step());
            if (!more) return {};
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT) continue;
            const auto t = bucket_start(st.text(2));
            const auto key = tool_key(st.text(0));
            if (t && key && counted_row(*key, st.text(1))) raise(*key, *t);
        }
    }

    // Every row of the tool counts: the newest first through the index on q,
    // until the rows left are dated too early to be later than the latest
    // found. A row dated D (as written, any offset) began before the end of
    // the day after D.
    Status raise_tool_rows_before(std::string_view name) {
        TRY_ASSIGN(st, db_.prepare("SELECT q FROM usage_q WHERE +tool = ?1 AND q < ?2 ORDER BY q DESC"));
        st.bind(1, name);
        st.bind(2, data_.rows_from_q);
        const auto key = tool_key(name);
        if (!key) return {};
        std::string date;
        std::optional<int64_t> dated_until;
        for (;;) {
            TRY_ASSIGN(more, st.step());
            if (!more || st.type(0) != SQLITE_TEXT) break;
            const std::string_view q = st.text(0);
            if (q.size() >= 10 && q.substr(0, 10) != date) {
                date.assign(q.substr(0, 10));
                dated_until = bucket_start(date + "T00:00:00Z");
                if (dated_until) *dated_until += 2 * 86'400'000;
            }
            if (dated_until && settled_at(*key, *dated_until)) break;
            if (const auto t = bucket_start(q)) raise(*key, *t);
        }
        return {};
    }

    sqlite::Db& db_;
    const Data& data_;
    std::optional<std::string_view> tool_, project_;
    std::optional<Data> every_;
    std::map<std::string_view, int64_t> latest_, sessions_latest_;
    std::map<std::string_view, int64_t>::iterator entry_ = latest_.end();
    struct {
        std::string tool, session;
        bool counted = false;
        bool known = false;
    } verdict_;
};

}  // namespace

Overview overview(const Data& data, const OverviewScope& scope, prices::Pricer& pricer, const LocalCalendar& calendar) {
    // The scope's tool and window are tested here; `matches`, a call through
    // a pointer, only where it is given.
    const auto counted = [&](const Row& row) {
        if (scope.tool && row.tool != *scope.tool) return false;
        if (!(scope.from < row.t + kBucketMs && row.t < scope.to)) return false;
        return !scope.matches || scope.matches(row);
    };
    Overview out;
    const int64_t span = scope.to - scope.from;
    out.hourly = span <= kHourlyUpToMs;
    int64_t start;
    if (span <= kFromWindowStartUpToMs) {
        start = out.hourly ? calendar.hour_start(scope.from) : calendar.day_start(scope.from);
    } else {
        // The buckets of a long window begin at its first row: one walk of
        // the rows before the one that sums them.
        int64_t first_t = scope.to;
        data.rows.for_each([&](const Row& row) {
            if (counted(row)) first_t = std::min(first_t, row.t);
        });
        start = calendar.day_start(std::max(scope.from, first_t));
    }

    std::map<int64_t, OverviewBucket> buckets;
    for (size_t made = 0; start < scope.to && made < kMaxPremadeBuckets; ++made) {
        buckets[start].start = start;
        start = out.hourly ? start + kHourMs : calendar.next_day(start);
    }
    const bool premade = !buckets.empty();
    const int64_t first_bucket = premade ? buckets.begin()->first : 0;

    HourSet hours;
    std::optional<uint32_t> last_hour;  // the hour last put in `hours`
    std::map<std::string_view, ToolAcc> tools;
    CalendarMemo memo(calendar, scope.from, scope.to);
    RatesMemo rates(pricer);
    // Rows come grouped by session and often by bucket, so the last root,
    // tool and bucket are kept at hand instead of being looked up again.
    // The texts of the last row's tool and session (their addresses: the
    // data set keeps each text once).
    const char* last_tool = nullptr;
    const char* last_session = nullptr;
    const char* root = nullptr;
    std::pair<const std::string_view, ToolAcc>* tool_acc = nullptr;
    OverviewBucket* bucket = nullptr;
    // The bucket's sum for the row's tool (map entries stay where they are).
    double* by_tool = nullptr;
    const char* by_tool_of = nullptr;

    data.rows.for_each([&](const Row& matched) {
        if (!counted(matched)) return;
        const Row* row = &matched;
        const prices::Usage usage{row->input, row->output, row->cache_read, row->cw5, row->cw1h};
        const auto cost = rates.cost(*row, usage);
        const int64_t tokens = prices::billed_tokens(usage);

        out.money.add(cost, tokens);
        out.input = sat_add(out.input, row->input);
        out.output = sat_add(out.output, row->output);
        out.cache_read = sat_add(out.cache_read, row->cache_read);
        out.cache_write = sat_add(out.cache_write, sat_add(row->cw5, row->cw1h));
        out.reasoning = sat_add(out.reasoning, row->reasoning);
        out.requests = sat_add(out.requests, row->requests);

        const CalendarMemo::Entry& when = memo.at(row->t);
        const int64_t hour = when.hour, day = when.day;
        // Sets: a value just put in need not be put in again.
        if (when.hour_id != last_hour) {
            hours.insert(when.hour_id);
            last_hour = when.hour_id;
        }

        if (!last_tool || last_tool != row->tool.data() || last_session != row->session_id.data()) {
            root = data.root(row->tool, row->session_id).data();
            if (!tool_acc || tool_acc->first.data() != row->tool.data())
                tool_acc = &*tools.try_emplace(row->tool).first;
            tool_acc->second.roots.insert(root);
        }
        last_tool = row->tool.data();
        last_session = row->session_id.data();

        int64_t key = out.hourly ? hour : day;
        if (premade && key < first_bucket) key = first_bucket;
        if (!bucket || bucket->start != key) {
            bucket = &buckets[key];
            bucket->start = key;
            by_tool = nullptr;
        }
        bucket->money.add(cost, tokens);
        bucket->tokens = sat_add(bucket->tokens, tokens);
        bucket->requests = sat_add(bucket->requests, row->requests);
        if (!by_tool || by_tool_of != row->tool.data()) {
            by_tool = &bucket->by_tool[row->tool];
            by_tool_of = row->tool.data();
        }
        *by_tool += cost.value_or(0.0);

        ToolAcc& acc = tool_acc->second;
        acc.money.add(cost, tokens);
        acc.tokens = sat_add(acc.tokens, tokens);
        acc.requests = sat_add(acc.requests, row->requests);
        acc.cache_read = sat_add(acc.cache_read, row->cache_read);
        if (when.hour_id != acc.last_hour) {
            acc.hours.insert(when.hour_id);
            acc.last_hour = when.hour_id;
        }
    });

    out.active_hours = hours.size();
    out.buckets.reserve(buckets.size());
    for (auto& [key, b] : buckets) out.buckets.push_back(std::move(b));
    out.tools.reserve(tools.size());
    for (auto& [name, acc] : tools) {
        const size_t sessions = acc.roots.count();
        out.sessions += sessions;
        out.tools.push_back(
            OverviewTool{name, acc.money, acc.tokens, sessions, acc.requests, acc.hours.size(), acc.cache_read});
    }
    return out;
}

Result<std::map<std::string_view, int64_t>> last_active(sqlite::Db& db, const Data& data,
                                                        std::optional<std::string_view> tool,
                                                        std::optional<std::string_view> project) {
    return LastActiveSearch(db, data, tool, project).run();
}

using json::ObjectWriter;
using json::write_array;

std::string overview_json(const Overview& o, const std::vector<std::string>& tools_detected) {
    std::string out;
    out.reserve(256 + o.buckets.size() * 96);
    {
        ObjectWriter answer(out);
        prices::write_cost(answer.key("cost_usd"), o.money.cost_usd());
        answer.integer("unpriced_tokens", o.money.unpriced_tokens);
        {
            answer.key("tokens");
            ObjectWriter tokens(out);
            tokens.integer("input", o.input);
            tokens.integer("output", o.output);
            tokens.integer("cache_read", o.cache_read);
            tokens.integer("cache_write", o.cache_write);
            tokens.integer("reasoning", o.reasoning);
        }
        answer.count("sessions", o.sessions);
        answer.integer("requests", o.requests);
        answer.count("active_hours", o.active_hours);
        answer.text("bucket", o.hourly ? "hour" : "day");
        write_array(answer.key("buckets"), o.buckets, [&](const OverviewBucket& b) {
            ObjectWriter bucket(out);
            bucket.integer("start", b.start);
            prices::write_cost(bucket.key("cost_usd"), b.money.cost_usd());
            bucket.integer("tokens", b.tokens);
            bucket.integer("requests", b.requests);
            bucket.key("by_tool");
            ObjectWriter by_tool(out);
            // Unrounded: the chart stacks these and rounds only what it shows.
            for (const auto& [tool, usd] : b.by_tool) prices::write_cost(by_tool.key(tool), usd);
        });
        write_array(answer.key("by_tool"), o.tools, [&](const OverviewTool& t) {
            ObjectWriter line(out);
            line.text("tool", t.tool);
            prices::write_cost(line.key("cost_usd"), t.money.cost_usd());
            line.integer("tokens", t.tokens);
            line.count("sessions", t.sessions);
            line.integer("requests", t.requests);
            line.count("active_hours", t.active_hours);
            line.integer("cache_read", t.cache_read);
        });
        write_array(answer.key("tools_detected"), tools_detected,
                    [&](const std::string& tool) { json::write_string(out, tool); });
        answer.key("tools_last_active");
        ObjectWriter latest(out);
        for (const auto& [tool, t] : o.last_active) latest.integer(tool, t);
    }
    return out;
}

}  // namespace ambrel::insights
