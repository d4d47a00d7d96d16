// The data set of the local statistics: every usage_q row and every session
// of the store, read in one read transaction so that the rows and sessions
// come from the same commit, and the session functions the statistics share
// (the root of a sub-agent chain, the project a session counts under).
//
// A `Data` is built by one thread and then only read; it is never copied,
// because its rows and sessions point into texts the data set itself holds
// (the same tool, session and model texts repeat over many rows and are kept
// once). Moving it keeps those texts where they are.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// The length of one usage_q bucket.
inline constexpr int64_t kBucketMs = 900'000;

// A window of epoch milliseconds [from, to).
struct Span {
    int64_t from = 0;
    int64_t to = 0;
};

// One usage_q row: the usage of one session and model in the 15-minute bucket
// [t, t + kBucketMs). The texts live as long as the `Data` that holds the row.
struct Row {
    std::string_view tool;
    std::string_view session_id;
    std::string_view model;  // empty when the store has none
    int64_t t = 0;           // epoch ms of the bucket start
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0, reasoning = 0;

    // What the statistics count as tokens; cache reads and reasoning apart.
    int64_t tokens() const { return input + output + cw5 + cw1h; }
};

// One sessions row, with the project derived from its name or cwd.
struct Sess {
    std::string_view tool;
    std::string_view session_id;
    std::optional<int64_t> started;  // epoch ms
    std::optional<int64_t> last;     // epoch ms
    std::optional<std::string> project;
    std::optional<std::string> branch;
    std::optional<std::string_view> parent;
};

// The project a session's name and working directory give: the name when it
// is not empty, else the last component of the cwd when that is valid UTF-8
// and not empty (a trailing "/" or "/." is ignored; the root, an empty path
// or one ending in ".." gives none). A Windows cwd (c:\Users\me\app,
// C:/Users/me/app, \\server\share\app) gives its last folder the same way,
// with either slash as separator.
std::optional<std::string> project_from(std::optional<std::string_view> name, std::optional<std::string_view> cwd);

// The q texts that bound the rows whose bucket may overlap the span: rows
// with from <= q < to (an empty text is no bound). The rows inside are a
// superset: each row's instant is still tested.
std::pair<std::string, std::string> q_bounds(Span span);

// Bytes copied into large blocks that stay where they are until the arena
// goes (also when it moves): many small records without an allocation each.
// After a first block of 256 KiB, the blocks are mapped whole and asked to be
// backed by large pages, so that a window of many records costs few page
// faults.
class ByteArena {
public:
    ByteArena() = default;
    ByteArena(ByteArena&& other) noexcept;
    ByteArena& operator=(ByteArena&& other) noexcept;
    ByteArena(const ByteArena&) = delete;
    ByteArena& operator=(const ByteArena&) = delete;
    ~ByteArena();

    // `size` bytes aligned to `align` (at most 4 KiB), or a copy of `bytes`,
    // in the arena. Throw std::bad_alloc when no block can be mapped, as an
    // allocation would.
    void* allocate(size_t size, size_t align);
    std::string_view copy(std::string_view bytes);
    void clear();

private:
    struct Block {
        char* base = nullptr;
        size_t size = 0;
    };
    std::vector<Block> blocks_;
    size_t used_ = 0;  // bytes used of the last block
};

// The rows of a data set, in the store's order (rowid). The rows of a
// session's packed record (insights_packed.hpp) stay as the record's bytes
// and are decoded each time the rows are walked: a window of a million rows
// then holds about 20 bytes a row rather than a `Row` each. Walking merges
// the sessions' records by rowid, so sessions whose rows interleave in the
// store come in the same order as rows read from usage_q.
class Rows {
public:
    // Calls `f(const Row&)` for each row in order. The `Row` lives for the
    // call only; its texts live as long as the data set.
    template <class F>
    void for_each(F&& f) const;
    // Every row, in order (a `Row` each: for callers that need them at hand).
    std::vector<Row> list() const;
    // Calls `f(tool, session_id, t)` for each session with rows, at least
    // once, with the latest bucket start of those rows (for a session called
    // more than once, the latest of the calls' times).
    template <class F>
    void for_each_session(F&& f) const {
        for (uint32_t at : order_) f(parts_[at].tool, parts_[at].session, parts_[at].latest);
        for (const Row& row : plain_) f(row.tool, row.session_id, row.t);
    }
    size_t size() const { return counted_ + plain_.size(); }
    bool empty() const { return size() == 0; }
    // Appends a row after every row held.
    void push_back(const Row& row) { plain_.push_back(row); }
    void clear();

    // One session's rows: a packed record (its bytes in `arena`, its model
    // names `models[models_at, models_at + models_count)` as the data set
    // holds them), or the rows read from usage_q with their rowids in
    // ascending order when `bytes` is empty.
    struct Part {
        int64_t lo = 0;      // the least rowid
        int64_t latest = 0;  // the latest bucket start of the rows walked
        std::string_view tool, session;
        uint32_t models_at = 0, models_count = 0;
        std::string_view bytes;
        std::vector<std::pair<int64_t, Row>> read;
    };
    // Replaces the parts (any order) and what they point into; `counted` is
    // the number of their rows walked: the read rows and the packed rows in
    // [from_t, to_t).
    void assign(std::vector<Part> parts, std::vector<std::string_view> models, ByteArena arena, int64_t from_t,
                int64_t to_t, size_t counted);

private:
    friend class Data;
    friend class RowWalk;
    std::vector<Part> parts_;
    std::vector<uint32_t> order_;  // the parts by ascending `lo`
    std::vector<std::string_view> models_;
    ByteArena arena_;
    // The packed rows whose bucket start lies outside [from_t_, to_t_) are
    // passed over.
    int64_t from_t_ = 0, to_t_ = 0;
    size_t counted_ = 0;  // the parts' rows that are walked
    std::deque<Row> plain_;
};

// Walks the parts of a `Rows` in rowid order, one row per `next`.
class RowWalk {
public:
    explicit RowWalk(const Rows& rows);
    // The next row, or null after the last; valid until the next call.
    const Row* next();

private:
    struct Cursor {
        const Rows::Part* part = nullptr;
        const unsigned char *p = nullptr, *end = nullptr;
        uint64_t left = 0;  // packed rows not decoded yet, or read rows not given
        int64_t rowid = 0, t = 0;
        Row row;
    };
    bool advance(Cursor& c) const;

    const Rows& rows_;
    size_t opened_ = 0;           // parts opened so far
    std::vector<Cursor> pool_;    // open cursors, reused
    std::vector<uint32_t> free_;  // free slots of the pool
    std::vector<uint32_t> heap_;  // open cursors, least rowid on top
    int64_t bound_ = 0;           // the current cursor serves rows below
    std::optional<uint32_t> current_;
    size_t plain_at_ = 0;
};

template <class F>
void Rows::for_each(F&& f) const {
    RowWalk walk(*this);
    while (const Row* row = walk.next()) f(*row);
}

class Data {
    // The memory of the sessions and the texts, given back whole with the
    // data set; declared first, so that it outlives them.
    struct Memory final : std::pmr::memory_resource {
        ByteArena arena;
        void* do_allocate(size_t size, size_t align) override { return arena.allocate(size, align); }
        void do_deallocate(void*, size_t, size_t) override {}
        bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    };
    std::unique_ptr<Memory> memory_ = std::make_unique<Memory>();

public:
    struct Key {
        std::string_view tool, session_id;
        bool operator==(const Key&) const = default;
    };
    // Not noexcept on purpose: libstdc++ then keeps each entry's hash beside
    // it, so that a lookup compares the texts of an entry only when the hashes
    // agree and growing the table hashes no text again.
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };

    // Reads usage_q and sessions through `db`, both in one read transaction
    // (or in the caller's, when one is open). With a span, only the rows
    // whose bucket may overlap it are read (from the packed copy of the
    // rows, insights_packed.hpp, when the store has one, else through the
    // index on q; with a day's margin on each side for texts with an
    // offset), in the store's order all the same; the sessions `which` names are read. Rows that cannot be read are
    // skipped. A query that cannot be prepared or a step that fails (a
    // damaged page part-way through a table) is an error with the text
    // "Ambrel's local data couldn't be read." and the kind of the underlying
    // failure: part of a table never passes for all of it.
    //
    // `SessionSet::of_rows` reads the sessions of the rows read and those
    // their parents lead to (what `root`, `project_of` and `project_key`
    // look up for those rows), when that is a small share of all, and every
    // session otherwise; `tools` is the same either way.
    enum class SessionSet { all, of_rows };
    static Result<Data> load(sqlite::Db& db, std::optional<Span> span = std::nullopt,
                             SessionSet which = SessionSet::all);

    Data() = default;
    // The containers keep the memory they were given, which moves along.
    Data(Data&&) noexcept = default;
    Data& operator=(Data&& other) noexcept;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // In the store's order (rowid).
    Rows rows;
    // The q texts that bound the rows read: rows with from_q <= q < to_q
    // were read; an empty text is no bound (no span gives neither).
    std::string rows_from_q, rows_to_q;
    // Whether `sessions` holds every session of the store.
    bool every_session = true;
    // By (tool, session_id); a later sessions row with the same key wins.
    // Every session, or those of `SessionSet::of_rows`.
    std::pmr::unordered_map<Key, Sess, KeyHash> sessions{memory_.get()};
    // The distinct tool keys of every usage_q row (of all history, also when
    // a span narrowed the rows read) and of the sessions, ascending by bytes.
    std::vector<std::string> tools;

    const Sess* session(std::string_view tool, std::string_view session_id) const;
    // The session reached by following parents from `session_id`, at most 8
    // links up: a longer chain or a cycle stops after the 8th link.
    std::string_view root(std::string_view tool, std::string_view session_id) const;
    std::optional<std::string_view> project_of(std::string_view tool, std::string_view session_id) const;
    // The project a session is counted under: its root session's, else its own.
    std::optional<std::string_view> project_key(std::string_view tool, std::string_view session_id) const;

private:
    // Not noexcept, as KeyHash: each text's hash is kept beside it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Node-based, so a text keeps its address while the set grows or moves.
    std::pmr::unordered_set<std::string, TextHash, std::equal_to<>> texts_{memory_.get()};

    std::string_view intern(std::string_view text);

    // The parts of `load`.
    static Status read_table_rows(sqlite::Db& db, Data& data, bool windowed);
    void take_session(sqlite3_stmt* raw, std::string_view& session_tool);
    static Result<bool> wants_every_session(sqlite::Db& db, const Data& data, SessionSet which,
                                            std::unordered_set<Key, KeyHash>& wanted);
    static Status read_every_session(sqlite::Db& db, Data& data, std::vector<std::string_view>& tools);
    static Status read_sessions_of_rows(sqlite::Db& db, Data& data, const std::unordered_set<Key, KeyHash>& wanted,
                                        std::vector<std::string_view>& tools);

    // The keys of the sessions that name a parent (a few of all, so the
    // set stays in the cache): `root` looks up only these in `sessions`.
    // Kept by `load` as it fills `sessions`; a data set whose sessions were
    // put in by hand (a test's) is looked up in full.
    std::unordered_set<Key, KeyHash> parented_;
    bool parents_known_ = false;
};

// The tool keys of every usage_q row and session, ascending by bytes, read
// through the tables' primary keys without reading their rows: the keys of
// `Data::tools` for a caller that needs nothing else. Fails with the text
// "Ambrel's local data couldn't be read." when a query cannot be run.
Result<std::vector<std::string>> tool_keys(sqlite::Db& db);

// The bucket start of a q text; none when it does not read as a time.
std::optional<int64_t> bucket_start(std::string_view q);

}  // namespace ambrel::insights
