#include "app/insights/price_slot.hpp"

#include <mutex>
#include <utility>

namespace ambrel::insights {

namespace {

// The one current card of the process: the only state the statistics keep
// between calls, so it lives behind the slot's lock rather than in a caller.
PriceSlot& process_slot() {
    static PriceSlot slot;
    return slot;
}

}  // namespace

PriceSlot::PriceSlot() : card_(std::make_shared<const prices::PriceCard>(prices::PriceCard::bundled())) {}

PriceSlot::PriceSlot(std::shared_ptr<const prices::PriceCard> card) : card_(std::move(card)) {
    if (!card_) card_ = std::make_shared<const prices::PriceCard>(prices::PriceCard::bundled());
}

std::shared_ptr<const prices::PriceCard> PriceSlot::current() const {
    std::shared_lock guard(lock_);
    return card_;
}

void PriceSlot::set(std::shared_ptr<const prices::PriceCard> card) {
    if (!card) return;
    // The old card is released after the lock, so that freeing it (when this
    // was its last handle) never runs under the lock.
    {
        std::unique_lock guard(lock_);
        card_.swap(card);
    }
}

std::shared_ptr<const prices::PriceCard> current_prices() { return process_slot().current(); }

void set_current_prices(std::shared_ptr<const prices::PriceCard> card) { process_slot().set(std::move(card)); }

}  // namespace ambrel::insights
