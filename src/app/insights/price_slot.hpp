// The process's current price card: the slot that every statistics call
// prices with, and the daily refresh replaces.
#pragma once

#include <memory>
#include <shared_mutex>

#include "collector/insights/prices.hpp"

namespace ambrel::insights {

// The price card every statistics call of the process prices with. A reader
// takes one handle per call and keeps computing with that card after a
// replacement; the card it holds is freed with its last handle. Replacing
// (start-up, the daily refresh) swaps the handle and never changes a card in
// place. The lock is held only to copy or swap the handle, so any thread may
// call these at any time. Before the first replacement the card is the
// built-in list.
class PriceSlot {
public:
    PriceSlot();
    explicit PriceSlot(std::shared_ptr<const prices::PriceCard> card);
    PriceSlot(const PriceSlot&) = delete;
    PriceSlot& operator=(const PriceSlot&) = delete;

    std::shared_ptr<const prices::PriceCard> current() const;
    // A null card is ignored: the slot always holds one.
    void set(std::shared_ptr<const prices::PriceCard> card);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const prices::PriceCard> card_;
};

// The process's one slot, made from the built-in list on first use.
std::shared_ptr<const prices::PriceCard> current_prices();
void set_current_prices(std::shared_ptr<const prices::PriceCard> card);

}  // namespace ambrel::insights
