// The daily refresh of the price list: a background task that downloads the
// service's list when prices.json in the data directory is missing or a day
// old, keeps it there (written whole: a temporary file renamed over the old
// one) and makes it the process's current price card. prices.json's
// modification time is the only record of the last download. The request
// carries no device token; every failure is silent and leaves both the file
// and the card as they were. A request to the service, so it lives with the
// others in sync; the card it sets is app/insights/price_slot.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "app/sync/sync.hpp"

namespace ambrel::sync {

inline constexpr std::string_view kPricesPath = "/v1/desktop/prices";
inline constexpr std::string_view kPricesFile = "prices.json";

struct PriceRefreshTiming {
    std::chrono::seconds period{21'600};   // between two looks at the file
    std::chrono::seconds max_age{86'400};  // a file this old is downloaded again
};

// Whether the file at `path` calls for a download at `now_ms`: it (or its
// modification time) cannot be read, that time lies after `now_ms`, or at
// least `max_age` whole seconds have passed since.
bool price_list_due(const std::filesystem::path& path, int64_t now_ms, std::chrono::seconds max_age);

enum class PriceRefresh { Fresh, Downloaded, Failed, Refused };

// One look: nothing when the file is fresh (on the engine's clock); else
// GET kPricesPath on the ingest base (429s waited out on the engine's
// clock); a list `PriceCard::from_json` accepts is written to prices.json
// (a failed write is ignored) and becomes the current card.
asio::awaitable<PriceRefresh> refresh_price_list_once(sync::Engine& engine, PriceRefreshTiming timing = {});

// A look at once and then one every `period`; never ends (but when
// cancelled).
asio::awaitable<void> refresh_price_list(sync::Engine& engine, PriceRefreshTiming timing = {});

}  // namespace ambrel::sync
