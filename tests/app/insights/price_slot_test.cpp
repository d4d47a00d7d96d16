#include "app/insights/price_slot.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

// A card of one entry whose input rate tells the cards apart.
std::shared_ptr<const prices::PriceCard> card_with_input(int input) {
    prices::Wire wire;
    wire.prices.push_back(prices::WirePrice{"openai", "gpt-5", prices::Rates{double(input), {}, {}, {}}});
    return std::make_shared<const prices::PriceCard>(prices::PriceCard::from_wire(wire));
}

double input_rate(const prices::PriceCard& card) {
    const prices::Rates* rates = card.price("openai", "gpt-5");
    return rates && rates->input ? *rates->input : -1;
}

TEST(InsightsPrices, StartsWithTheBuiltInList) {
    PriceSlot slot;
    auto card = slot.current();
    ASSERT_NE(card, nullptr);
    const prices::PriceCard built_in = prices::PriceCard::bundled();
    EXPECT_EQ(card->price_count(), built_in.price_count());
    EXPECT_EQ(card->alias_count(), built_in.alias_count());
}

TEST(InsightsPrices, ReaderKeepsItsCardAcrossASwap) {
    PriceSlot slot(card_with_input(1));
    auto held = slot.current();
    std::weak_ptr<const prices::PriceCard> watch = held;

    slot.set(card_with_input(2));
    EXPECT_EQ(input_rate(*slot.current()), 2.0);
    // The reader's card is neither changed nor freed by the swap...
    EXPECT_EQ(input_rate(*held), 1.0);
    EXPECT_FALSE(watch.expired());
    // ...and goes with its last handle.
    held.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(InsightsPrices, NullCardIsIgnored) {
    PriceSlot slot(card_with_input(3));
    slot.set(nullptr);
    ASSERT_NE(slot.current(), nullptr);
    EXPECT_EQ(input_rate(*slot.current()), 3.0);
    PriceSlot from_null(nullptr);
    ASSERT_NE(from_null.current(), nullptr);
    EXPECT_EQ(from_null.current()->price_count(), prices::PriceCard::bundled().price_count());
}

TEST(InsightsPrices, ReadersAndAWriterAtOnce) {
    // Readers only ever see whole cards of the ones installed, and the last
    // one installed is current at the end. ThreadSanitizer checks the rest.
    constexpr int kSwaps = 500;
    PriceSlot slot(card_with_input(0));
    std::vector<std::shared_ptr<const prices::PriceCard>> cards;
    for (int i = 1; i <= kSwaps; ++i) cards.push_back(card_with_input(i));

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            double last = 0;
            while (!done.load()) {
                auto card = slot.current();
                const double rate = input_rate(*card);
                // Swaps go up one by one, so a reader never sees one go back.
                if (rate < last || rate > kSwaps) ++bad;
                last = rate;
            }
        });
    }
    for (const auto& card : cards) slot.set(card);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(input_rate(*slot.current()), double{kSwaps});
}

TEST(InsightsPrices, TheProcessCard) {
    const size_t built_in = prices::PriceCard::bundled().price_count();
    auto before = current_prices();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->price_count(), built_in);
    set_current_prices(card_with_input(7));
    EXPECT_EQ(input_rate(*current_prices()), 7.0);
    EXPECT_EQ(before->price_count(), built_in);
    set_current_prices(before);
    EXPECT_EQ(current_prices(), before);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
