/*
 * Checks how LoadShare hands out snapshots of the store. Calls that ask for the same days and
 * sessions get one snapshot while any caller still holds it, even if rows were added meanwhile;
 * once the last holder lets go, the next call reads anew. Different days or another set of
 * sessions are read apart. Concurrent calls must end up with a single data set, and a failed read
 * must not stand in the way of a later one.
 */
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/insights/load_share.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_test.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

const Span kMay{utc::parse_rfc3339("2024-05-01T00:00:00Z").value(), utc::parse_rfc3339("2024-06-01T00:00:00Z").value()};

class SharedStore : public test::StoreTest {
protected:
    // The base class goes first, since add_row needs the store it sets up.
    void SetUp() override {
        StoreTest::SetUp();
        add_row("a", "2024-05-02T10:00:00Z");
    }
    void add_row(const char* session, const char* q) {
        exec(std::string("INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests,input) VALUES"
                         "('claude_code','") +
             session + "','" + q + "','m','','',1,10)");
    }
    const fs::path& data_dir() const { return dir.path(); }
};

TEST_F(SharedStore, CallsWhileADataSetIsInUseShareItAndLaterCallsReadAgain) {
    LoadShare share;
    auto first = share.load(data_dir(), kMay);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ((*first)->data.rows.size(), 1u);

    add_row("b", "2024-05-03T10:00:00Z");
    // Same rows asked for with other bounds inside the same days: shared, and
    // the snapshot is the one the first call read.
    auto second = share.load(data_dir(), Span{kMay.from + 60'000, kMay.to - 60'000});
    ASSERT_TRUE(second.ok());
    // Compares addresses: equal contents would not prove that the snapshot is shared.
    EXPECT_EQ(second->get(), first->get());
    // The snapshot's connection still reads the first snapshot.
    {
        // Holders of a snapshot share its one connection, so queries on it are made under its
        // lock.
        std::lock_guard guard((*first)->db_lock);
        auto st = (*first)->db.prepare("SELECT count(*) FROM usage_q");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->step().ok());
        EXPECT_EQ(st->int64(0), 1);
    }
    // Other sessions asked for (every one, for a project) are read apart.
    auto every = share.load(data_dir(), kMay, Data::SessionSet::all);
    ASSERT_TRUE(every.ok());
    EXPECT_NE(every->get(), first->get());
    EXPECT_TRUE((*every)->data.every_session);
    every->reset();
    // Other rows are read on their own.
    auto june = share.load(data_dir(), Span{kMay.to, kMay.to + 86'400'000});
    ASSERT_TRUE(june.ok());
    EXPECT_NE(june->get(), first->get());

    // Both have to go: either one alone would keep the old snapshot in use, and the next call
    // would get its single row again.
    first->reset();
    second->reset();
    auto fresh = share.load(data_dir(), kMay);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ((*fresh)->data.rows.size(), 2u);
}

TEST_F(SharedStore, ConcurrentCallsGetOneDataSet) {
    LoadShare share;
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<Snapshot>> got(kThreads);
    std::latch all_loaded(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto snapshot = share.load(data_dir(), kMay);
            // Each thread writes only its own slot, so no lock is needed. A failed load leaves its
            // slot null but still reaches the latch, so the others don't wait forever.
            if (snapshot.ok()) got[i] = std::move(snapshot).value();
            // Every thread keeps its data set until all have one.
            all_loaded.arrive_and_wait();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(got[i], nullptr) << i;
        EXPECT_EQ(got[i].get(), got[0].get()) << i;
    }
    EXPECT_EQ(got[0]->data.rows.size(), 1u);
}

TEST(LoadShare, AFailedReadIsNotKept) {
    test::TempDir dir;
    LoadShare share;
    auto missing = share.load(dir.path(), kMay);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Ambrel's local data couldn't be opened.");

    // Opening creates the store, after which the same LoadShare must succeed, with no rows.
    ASSERT_TRUE(store::open(dir.path()).ok());
    auto present = share.load(dir.path(), kMay);
    ASSERT_TRUE(present.ok()) << present.error().message;
    EXPECT_TRUE((*present)->data.rows.empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
