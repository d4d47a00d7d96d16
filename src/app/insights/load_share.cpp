/*
 * Opens the local store read-only and lets calls with equal keys share one read while it is in
 * progress or in use. The first caller registers an entry in a map of weak pointers, reads without
 * holding the map's lock, then marks the entry done and wakes the callers waiting on it. Each
 * pointer handed out owns the whole entry, so its connection and transaction last until the final
 * user lets go.
 */
#include "app/insights/load_share.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <utility>

#include "collector/store.hpp"

namespace ambrel::insights {

Result<sqlite::Db> open_store(const std::filesystem::path& data_dir) {
    auto db = store::open_read_only(data_dir, std::chrono::seconds(2));
    if (!db.ok()) return err(db.error().kind, "Ambrel's local data couldn't be opened.");
    return db;
}

Result<Loaded> load_data(const std::filesystem::path& data_dir, std::optional<Span> span) {
    TRY_ASSIGN(db, open_store(data_dir));
    TRY_ASSIGN(data, Data::load(db, span));
    return Loaded{std::move(db), std::move(data)};
}

// ---- Shared loads ------------------------------------------------------------------

struct LoadShare::Entry {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    std::optional<Error> failed;
    Snapshot snapshot;
};

namespace {

// Opens the store and reads the span's rows in a read transaction that stays
// open with the snapshot.
Status read_snapshot(const std::filesystem::path& data_dir, Span span, Data::SessionSet which, Snapshot& snapshot) {
    TRY_ASSIGN(db, open_store(data_dir));
    snapshot.db = std::move(db);
    // Begun before the load, so the rows and any later query on this connection see the same state
    // of the store.
    auto reading = sqlite::Transaction::begin(snapshot.db);
    if (!reading.ok()) return err(reading.error().kind, "Ambrel's local data couldn't be read.");
    snapshot.reading.emplace(std::move(reading).value());
    TRY_ASSIGN(data, Data::load(snapshot.db, span, which));
    snapshot.data = std::move(data);
    return {};
}

}  // namespace

Result<std::shared_ptr<Snapshot>> LoadShare::load(const std::filesystem::path& data_dir, Span span,
                                                  Data::SessionSet which) {
    const auto [from_q, to_q] = q_bounds(span);
    std::string key = data_dir.string();
    // The NUL separators keep neighbouring parts apart: without them "a" then "bc" would give the
    // same key as "ab" then "c".
    key.append(1, '\0').append(from_q).append(1, '\0').append(to_q);
    key.append(1, which == Data::SessionSet::all ? 'a' : 'r');
    std::shared_ptr<Entry> entry;
    bool reads = false;
    {
        std::lock_guard guard(lock_);
        std::erase_if(entries_, [](const auto& item) { return item.second.expired(); });
        std::weak_ptr<Entry>& slot = entries_[key];
        // Taking ownership under the map's lock keeps a found entry alive through the wait below.
        entry = slot.lock();
        if (!entry) {
            entry = std::make_shared<Entry>();
            slot = entry;
            reads = true;
        }
    }
    if (reads) {
        Status read;
        std::exception_ptr thrown;
        try {
            read = read_snapshot(data_dir, span, which, entry->snapshot);
        } catch (...) {
            // Callers waiting for this read must not wait forever.
            thrown = std::current_exception();
            read = err(ErrorKind::Internal, "Ambrel's local data couldn't be read.");
        }
        {
            // Setting the flag under the lock means a waiter can't miss the wake-up between its
            // check and its sleep.
            std::lock_guard guard(entry->lock);
            if (!read.ok()) entry->failed = read.error();
            entry->done = true;
        }
        entry->ready.notify_all();
        if (thrown) std::rethrow_exception(thrown);
    } else {
        std::unique_lock guard(entry->lock);
        entry->ready.wait(guard, [&] { return entry->done; });
    }
    if (entry->failed) {
        // A failure is not kept: the next call reads again.
        std::lock_guard guard(lock_);
        // Another waiter may already have erased this entry and a new call registered its own
        // under the key, so only the same entry is removed.
        if (auto it = entries_.find(key); it != entries_.end() && it->second.lock() == entry) entries_.erase(it);
        return *entry->failed;
    }
    // The snapshot lives as long as its entry.
    return std::shared_ptr<Snapshot>(entry, &entry->snapshot);
}

}  // namespace ambrel::insights
