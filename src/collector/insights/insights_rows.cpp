// The data set's row container (`Rows`, walked in the store's order by
// `RowWalk`) and the byte arena that holds the packed records it reads
// (insights.hpp).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "collector/insights/insights.hpp"
#include "collector/insights/insights_packed.hpp"

namespace ambrel::insights {

// ---- ByteArena ------------------------------------------------------------------

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kFirstBlock = size_t{256} << 10;
constexpr size_t kArenaBlock = size_t{8} << 20;

}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})), used_(std::exchange(other.used_, 0)) {}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
    if (this != &other) {
        clear();
        blocks_ = std::exchange(other.blocks_, {});
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

ByteArena::~ByteArena() { clear(); }

void ByteArena::clear() {
    for (const Block& block : blocks_) munmap(block.base, block.size);
    blocks_.clear();
    used_ = 0;
}

void* ByteArena::allocate(size_t size, size_t align) {
    size_t at = blocks_.empty() ? 0 : (used_ + align - 1) / align * align;
    if (blocks_.empty() && size <= kFirstBlock) {
        // A small data set needs no more: small pages, none zeroed in vain.
        void* mapped = mmap(nullptr, kFirstBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<char*>(mapped), kFirstBlock});
        at = 0;
    } else if (blocks_.empty() || at > blocks_.back().size || blocks_.back().size - at < size) {
        // A block of whole large pages, on a large page's boundary (the
        // mapping is made a page larger and its ends trimmed): the kernel
        // backs it with large pages where it can, a fault for each 2 MiB
        // touched rather than each 4 KiB. Only pages touched are backed.
        const size_t block = std::max(kArenaBlock, (size + kLargePage - 1) / kLargePage * kLargePage);
        void* mapped = mmap(nullptr, block + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
        if (aligned > start) munmap(mapped, aligned - start);
        if (const size_t tail = start + kLargePage - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + block), tail);
        auto* base = reinterpret_cast<char*>(aligned);
        madvise(base, block, MADV_HUGEPAGE);  // a hint: without it, small pages
        blocks_.push_back(Block{base, block});
        at = 0;
    }
    used_ = at + size;
    return blocks_.back().base + at;
}

std::string_view ByteArena::copy(std::string_view bytes) {
    char* at = static_cast<char*>(allocate(bytes.size(), 1));
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
}

// ---- Rows -----------------------------------------------------------------------

void Rows::clear() {
    parts_.clear();
    order_.clear();
    models_.clear();
    arena_.clear();
    plain_.clear();
    counted_ = 0;
}

void Rows::assign(std::vector<Part> parts, std::vector<std::string_view> models, ByteArena arena, int64_t from_t,
                  int64_t to_t, size_t counted) {
    // Sorted through their keys: a part is too large to move cheaply.
    std::vector<std::pair<int64_t, uint32_t>> order(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) order[i] = {parts[i].lo, static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end());
    order_.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) order_[i] = order[i].second;
    parts_ = std::move(parts);
    models_ = std::move(models);
    arena_ = std::move(arena);
    from_t_ = from_t;
    to_t_ = to_t;
    counted_ = counted;
}

std::vector<Row> Rows::list() const {
    std::vector<Row> out;
    out.reserve(size());
    for_each([&](const Row& row) { out.push_back(row); });
    return out;
}

RowWalk::RowWalk(const Rows& rows) : rows_(rows) {}

// Moves the cursor to its part's next row in the window; false after the last.
bool RowWalk::advance(Cursor& c) const {
    const Rows::Part& part = *c.part;
    if (part.bytes.empty()) {
        if (c.left == 0) return false;
        const auto& [rowid, row] = part.read[part.read.size() - c.left--];
        c.rowid = rowid;
        c.row = row;
        return true;
    }
    // The record was read whole when the data set was loaded: it decodes.
    using namespace packed_detail;
    while (c.left > 0) {
        --c.left;
        int64_t drowid = 0, dt = 0;
        uint64_t m = 0;
        Row& r = c.row;
        // The counters go straight into the row (a row outside the window is
        // overwritten by the next); where a whole row fits before the end,
        // without a test of the end per byte.
        const bool read = static_cast<size_t>(c.end - c.p) >= kMaxRow
                              ? zigzag_unbounded(c.p, drowid) && zigzag_unbounded(c.p, dt) &&
                                    varint_unbounded(c.p, m) && zigzag_unbounded(c.p, r.requests) &&
                                    zigzag_unbounded(c.p, r.input) && zigzag_unbounded(c.p, r.output) &&
                                    zigzag_unbounded(c.p, r.cache_read) && zigzag_unbounded(c.p, r.cw5) &&
                                    zigzag_unbounded(c.p, r.cw1h) && zigzag_unbounded(c.p, r.reasoning)
                              : zigzag(c.p, c.end, drowid) && zigzag(c.p, c.end, dt) && varint(c.p, c.end, m) &&
                                    zigzag(c.p, c.end, r.requests) && zigzag(c.p, c.end, r.input) &&
                                    zigzag(c.p, c.end, r.output) && zigzag(c.p, c.end, r.cache_read) &&
                                    zigzag(c.p, c.end, r.cw5) && zigzag(c.p, c.end, r.cw1h) &&
                                    zigzag(c.p, c.end, r.reasoning);
        if (!read || m >= part.models_count) return false;
        c.rowid = static_cast<int64_t>(static_cast<uint64_t>(c.rowid) + static_cast<uint64_t>(drowid));
        c.t = static_cast<int64_t>(static_cast<uint64_t>(c.t) + static_cast<uint64_t>(dt));
        if (c.t < rows_.from_t_ || c.t >= rows_.to_t_) continue;
        r.t = c.t;
        r.model = rows_.models_[part.models_at + m];
        return true;
    }
    return false;
}

const Row* RowWalk::next() {
    const auto later = [&](uint32_t a, uint32_t b) { return pool_[a].rowid > pool_[b].rowid; };
    const auto& parts = rows_.parts_;
    const auto& order = rows_.order_;
    if (current_) {
        Cursor& c = pool_[*current_];
        if (advance(c)) {
            if (c.rowid < bound_) return &c.row;
            heap_.push_back(*current_);
            std::push_heap(heap_.begin(), heap_.end(), later);
        } else {
            free_.push_back(*current_);
        }
        current_.reset();
    }
    // Every part that may hold a row before the least open one is opened.
    while (opened_ < order.size() && (heap_.empty() || parts[order[opened_]].lo <= pool_[heap_.front()].rowid)) {
        const Rows::Part& part = parts[order[opened_++]];
        uint32_t at;
        if (free_.empty()) {
            at = static_cast<uint32_t>(pool_.size());
            pool_.emplace_back();
        } else {
            at = free_.back();
            free_.pop_back();
        }
        Cursor& c = pool_[at];
        c = Cursor{};
        c.part = &part;
        c.row.tool = part.tool;
        c.row.session_id = part.session;
        if (part.bytes.empty()) {
            c.left = part.read.size();
        } else {
            // Past the model names to the rows.
            using packed_detail::varint;
            c.p = reinterpret_cast<const unsigned char*>(part.bytes.data());
            c.end = c.p + part.bytes.size();
            uint64_t models = 0, size = 0;
            bool ok = varint(c.p, c.end, models);
            for (uint64_t m = 0; ok && m < models; ++m) {
                ok = varint(c.p, c.end, size) && size <= static_cast<uint64_t>(c.end - c.p);
                if (ok) c.p += size;
            }
            if (!ok || !varint(c.p, c.end, c.left)) c.left = 0;
        }
        if (advance(c)) {
            heap_.push_back(at);
            std::push_heap(heap_.begin(), heap_.end(), later);
        } else {
            free_.push_back(at);
        }
    }
    if (heap_.empty()) {
        if (plain_at_ < rows_.plain_.size()) return &rows_.plain_[plain_at_++];
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    current_ = heap_.back();
    heap_.pop_back();
    // The current part's rows come one after the other until another open
    // part or one still to open may hold an earlier row.
    bound_ = std::numeric_limits<int64_t>::max();
    if (!heap_.empty()) bound_ = pool_[heap_.front()].rowid;
    if (opened_ < order.size()) bound_ = std::min(bound_, parts[order[opened_]].lo);
    return &pool_[*current_].row;
}

}  // namespace ambrel::insights
