/*
 * Keeps the price card current through a loop of single looks. Each look goes through the file's
 * age, the request, the parsing, the write and the card swap in that order, and an early return
 * leaves file and card untouched. The loop keeps no state between looks: the next one judges by
 * the file again.
 */
#include "app/sync/price_refresh.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "app/insights/price_slot.hpp"
#include "app/sync/service.hpp"
#include "collector/insights/prices.hpp"
#include "common/file.hpp"

namespace ambrel::sync {

bool price_list_due(const std::filesystem::path& path, int64_t now_ms, std::chrono::seconds max_age) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    const int64_t modified_ns = mtime_ns(st);
    int64_t now_ns = 0;
    // A time that does not fit in nanoseconds counts as due, like every other doubtful case here.
    if (__builtin_mul_overflow(now_ms, int64_t{1'000'000}, &now_ns)) return true;
    // Otherwise a file stamped in the future would pass as fresh until the clock caught up.
    if (modified_ns > now_ns) return true;
    // Whole seconds since the change (both lie within 64 bits of nanoseconds).
    int64_t elapsed_ns = 0;
    if (__builtin_sub_overflow(now_ns, modified_ns, &elapsed_ns)) return true;
    // Division drops the fraction: with a limit of 86,400, an age of 86,399.9 s is still fresh.
    return elapsed_ns / 1'000'000'000 >= max_age.count();
}

asio::awaitable<PriceRefresh> refresh_price_list_once(sync::Engine& engine, PriceRefreshTiming timing) {
    const std::filesystem::path file = engine.data_dir / kPricesFile;
    if (!price_list_due(file, engine.clock.now_ms(), timing.max_age)) co_return PriceRefresh::Fresh;

    const api::ClientConfig client = sync::client_snapshot(engine);
    // Built directly, since service_request would add the bearer token.
    api::Request request(client.client, api::Method::Get, api::url(client.ingest_base, kPricesPath));
    api::ApiResult<api::Json> answer = co_await api::send_with_retry(std::move(request), sync::sleeper(engine));
    if (!answer.ok()) co_return PriceRefresh::Failed;

    const std::string text = answer.value().dump(-1, ' ', false, api::Json::error_handler_t::replace);
    // Parsed before anything is written, so a refused list cannot replace a good file or renew its
    // time.
    auto card = prices::PriceCard::from_json(text);
    if (!card.ok()) co_return PriceRefresh::Refused;

    // Written whole or not at all: a failed write leaves the old list, and
    // its old time, so the next look downloads again.
    std::error_code ec;
    const std::string temp = std::string(kPricesFile) + ".tmp";
    if (!replace_private_file(engine.data_dir, temp, kPricesFile, text).ok())
        std::filesystem::remove(engine.data_dir / temp, ec);
    // Reached after a failed write too: the process then uses the new prices while the file stays
    // old.
    insights::set_current_prices(std::make_shared<const prices::PriceCard>(std::move(card).value()));
    co_return PriceRefresh::Downloaded;
}

asio::awaitable<void> refresh_price_list(sync::Engine& engine, PriceRefreshTiming timing) {
    for (;;) {
        PriceRefresh outcome = co_await refresh_price_list_once(engine, timing);
        (void)outcome;
        // Every outcome waits the same period, so by default a failed download is tried again
        // after six hours. An error from the sleep means it was cut short, which ends the loop.
        std::error_code waited = co_await engine.clock.sleep(timing.period);
        if (waited) co_return;
    }
}

}  // namespace ambrel::sync
