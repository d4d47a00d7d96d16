// The daily price-list refresh against the development service: when a
// download is due, what is kept of a good and of a refused list, and that
// prices.json is replaced whole or not at all.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include "app/insights/price_slot.hpp"
#include "app/sync/price_refresh.hpp"
#include "app/sync_harness.hpp"
#include "collector/insights/prices.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/task.hpp"
#include "support/local.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

using insights::current_prices;
using test::SyncHarness;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86'400;

class PriceRefreshTest : public ::testing::Test {
protected:
    explicit PriceRefreshTest(SyncHarness::Options options = {}) : world_(options) {
        std::filesystem::create_directories(world_.data_dir());
    }

    std::filesystem::path file() const { return world_.data_dir() / "prices.json"; }
    int64_t now_seconds() { return world_.clock().now_ms() / 1000; }
    // prices.json with `text`, last changed `age` seconds before the clock's now.
    void stored(std::string_view text, int64_t age) {
        test::write_file(file(), text);
        test::set_mtime(file(), now_seconds() - age);
    }
    int64_t file_mtime() {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    PriceRefresh refresh() { return world_.run(refresh_price_list_once(world_.engine())); }
    size_t downloads() {
        size_t n = 0;
        for (const std::string& route : world_.routes()) n += route == "GET /v1/desktop/prices";
        return n;
    }

    SyncHarness world_;
};

TEST_F(PriceRefreshTest, AMissingFileIsDownloadedAtOnceWithoutCredentials) {
    const auto before = current_prices();
    ASSERT_EQ(refresh(), PriceRefresh::Downloaded);
    EXPECT_EQ(world_.routes(), (std::vector<std::string>{"GET /v1/desktop/prices"}));
    // Sent while signed in, yet without the device token.
    const auto requests = world_.service().requests();
    for (const auto& header : requests.at(0).headers) EXPECT_NE(strcasecmp(header.first.c_str(), "Authorization"), 0);

    // The list as received, compact, keys in their order; and it is the card now.
    EXPECT_EQ(test::read_file(file()), api::Json::parse(prices::bundled_json()).dump());
    EXPECT_TRUE(prices::PriceCard::from_json(test::read_file(file())).ok());
    EXPECT_NE(current_prices(), before);
    EXPECT_FALSE(std::filesystem::exists(world_.data_dir() / "prices.json.tmp"));
}

TEST_F(PriceRefreshTest, AFileIsDownloadedAgainOnceADayOld) {
    struct Case {
        int64_t age;
        PriceRefresh outcome;
    };
    const Case cases[] = {
        {0, PriceRefresh::Fresh},         {kDay - 1, PriceRefresh::Fresh},
        {kDay, PriceRefresh::Downloaded}, {kDay + 1, PriceRefresh::Downloaded},
        {-10, PriceRefresh::Downloaded},  // changed in the future
    };
    size_t expected_downloads = 0;
    for (const Case& c : cases) {
        stored(R"({"prices":[{"provider":"openai","model_id":"old","input":1}]})", c.age);
        EXPECT_EQ(refresh(), c.outcome) << c.age;
        expected_downloads += c.outcome == PriceRefresh::Downloaded;
        EXPECT_EQ(downloads(), expected_downloads) << c.age;
    }
    // (A file written by the refresh has the real time, not the test clock's.)
    EXPECT_FALSE(price_list_due(file(), utc::now_ms(), 86'400s));
    EXPECT_TRUE(price_list_due(world_.data_dir() / "none.json", world_.clock().now_ms(), 86'400s));
}

TEST_F(PriceRefreshTest, ARefusedOrFailedDownloadKeepsFileAndCard) {
    const std::string old = R"({"prices":[{"provider":"openai","model_id":"old","input":1}]})";
    struct Case {
        const char* what;
        devservice::Answer answer;
        PriceRefresh outcome;
    };
    const Case cases[] = {
        {"an empty list", devservice::Answer::reply(200, R"({"prices":[]})"), PriceRefresh::Refused},
        {"no list", devservice::Answer::reply(200, R"({"aliases":[]})"), PriceRefresh::Refused},
        {"not JSON", devservice::Answer::reply(200, "prices"), PriceRefresh::Refused},
        {"a repeated key", devservice::Answer::reply(200, R"({"prices":[],"prices":[]})"), PriceRefresh::Refused},
        {"a failure", devservice::Answer::reply(500, R"({"error":"down"})"), PriceRefresh::Failed},
        {"no answer", devservice::Answer::dropped(), PriceRefresh::Failed},
        {"a 401", devservice::Answer::reply(401, "{}"), PriceRefresh::Failed},
    };
    for (const Case& c : cases) {
        stored(old, kDay + 5);
        const int64_t mtime = file_mtime();
        const auto card = current_prices();
        world_.service().answer("GET", "/v1/desktop/prices", c.answer, 1);
        EXPECT_EQ(refresh(), c.outcome) << c.what;
        EXPECT_EQ(test::read_file(file()), old) << c.what;
        EXPECT_EQ(file_mtime(), mtime) << c.what;
        EXPECT_EQ(current_prices(), card) << c.what;
    }
    // Still stale, so the next look asks again.
    EXPECT_EQ(refresh(), PriceRefresh::Downloaded);
    EXPECT_EQ(downloads(), std::size(cases) + 1);
    EXPECT_TRUE(world_.engine().token.copy());  // a 401 here signs nobody out
}

TEST_F(PriceRefreshTest, AWriteThatFailsLeavesTheOldFileWholeButTheCardIsUsed) {
    const std::string old = R"({"prices":[{"provider":"openai","model_id":"old","input":1}]})";
    stored(old, kDay);
    const int64_t mtime = file_mtime();
    // The temporary file's place is taken by a folder: the write fails.
    test::write_file(world_.data_dir() / "prices.json.tmp" / "x", "x");
    const auto card = current_prices();
    EXPECT_EQ(refresh(), PriceRefresh::Downloaded);
    EXPECT_EQ(test::read_file(file()), old);
    EXPECT_EQ(file_mtime(), mtime);
    EXPECT_NE(current_prices(), card);
    // So the next look downloads again.
    EXPECT_EQ(refresh(), PriceRefresh::Downloaded);
}

TEST_F(PriceRefreshTest, ThrottledRequestsAreWaitedOutOnTheEnginesClock) {
    world_.service().answer("GET", "/v1/desktop/prices", devservice::Answer::reply(429, "{}", {{"Retry-After", "30"}}),
                            1);
    EXPECT_EQ(refresh(), PriceRefresh::Downloaded);
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(world_.clock().sleeps(), (std::vector<std::chrono::milliseconds>{30s}));
}

class PriceRefreshLoopTest : public PriceRefreshTest {
protected:
    PriceRefreshLoopTest()
        : PriceRefreshTest(SyncHarness::Options{.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced}) {}
};

TEST_F(PriceRefreshLoopTest, TheTaskLooksAtOnceAndThenEverySixHours) {
    auto task = runtime::spawn(world_.runtime().executor(), refresh_price_list(world_.engine()));
    auto& clock = world_.clock();
    auto asleep = [&clock](size_t n) { return test::asleep_for_the_nth_time(clock, n); };
    ASSERT_TRUE(asleep(1));
    EXPECT_EQ(downloads(), 1u);
    test::set_mtime(file(), now_seconds());  // written now by the test's clock
    clock.advance(6h);                       // a quarter of a day: still fresh
    ASSERT_TRUE(asleep(2));
    EXPECT_EQ(downloads(), 1u);
    clock.advance(6h * 3);  // the third look after the download finds it a day old
    ASSERT_TRUE(asleep(3));
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{6h, 6h, 6h}));
    task.abort();
    EXPECT_TRUE(world_.run(task.join()).panic.empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
