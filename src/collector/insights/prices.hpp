// The price card: US dollars per million tokens by (provider, model id),
// read from a price list document, and the cost of a set of token counts.
//
// A `PriceCard` is immutable once built and may be read by any number of
// threads at once. A `Pricer` borrows a card (which must outlive it) and
// belongs to one statistics call on one thread. `Money` sums the costs of a
// group of rows and decides what its "cost_usd" is. Nothing here touches the
// store.
#pragma once

#include "common/counters.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ambrel::prices {

// Dollars per 1,000,000 tokens; absent means the kind has no price.
struct Rates {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::optional<double> cache_write;

    friend bool operator==(const Rates&, const Rates&) = default;
};

// The price list document as read, before the card is built from it.
struct WirePrice {
    std::string provider;
    std::string model_id;
    Rates rates;
};

struct WireAlias {
    std::string provider;
    std::string model_raw;  // a model name as the tools report it
    std::string model_id;   // the list id it stands for
};

struct Wire {
    std::vector<WirePrice> prices;
    std::vector<WireAlias> aliases;
};

// Reads a price list document strictly: not JSON, trailing text, a missing
// required key, a key repeated within one object or a value of the wrong type
// gives a Corrupt error with the JSON reader's text. Keys the document may
// carry besides the known ones are ignored.
Result<Wire> read_wire(std::string_view text);

// The text of the price list compiled into the program.
std::string_view bundled_json();

// The five token counters that are priced; reasoning tokens never are.
struct Usage {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cw5 = 0;   // cache writes kept 5 minutes
    int64_t cw1h = 0;  // cache writes kept 1 hour
};

// The tokens a row contributes to `Money::unpriced_tokens`: everything but
// cache reads, summed without wrapping.
int64_t billed_tokens(const Usage& usage);

struct Model {
    std::string provider;  // "anthropic", "openai" or "google"
    std::string name;
};

// The provider and list name of a model as a tool reports it, or none when
// no provider can be told (then the model has no price). Claude named by its
// Bedrock or Vertex id ("us.anthropic.claude-sonnet-4-20250514-v1:0",
// "claude-sonnet-4-5@20250929") is Anthropic's model of that name.
std::optional<Model> normalize(std::string_view tool, std::string_view model);

struct ProviderRates {
    std::string provider;
    Rates rates;
};

// The cost in dollars, or none when a non-zero counter has no rate: a cost
// is never partial. One-hour cache writes of "anthropic" cost twice the input
// rate.
std::optional<double> cost_with(std::string_view provider, const Rates& rates, const Usage& usage);

// `cost_with` with the provider's rule already told: `anthropic` when the
// provider is "anthropic". The same operations in the same order, so the
// same bits; inline, for sums over many rows.
[[gnu::always_inline]] inline std::optional<double> cost_at(bool anthropic, const Rates& rates, const Usage& usage) {
    // One counter priced at one rate: a zero counter costs nothing even
    // without a rate, a non-zero one without a rate makes the cost unknown.
    const auto add_term = [](double& sum, int64_t count, const std::optional<double>& rate) {
        if (count == 0) return true;
        if (!rate) return false;
        sum += static_cast<double>(count) * *rate;
        return true;
    };
    double hour_writes = 0;
    if (anthropic && rates.input) {
        hour_writes = static_cast<double>(usage.cw1h) * *rates.input * 2.0;
    } else if (!add_term(hour_writes, usage.cw1h, rates.cache_write)) {
        return std::nullopt;
    }
    // The order of additions is part of the result: sums of the same rows
    // must come out the same to the last bit wherever they are computed.
    double rest = 0;
    if (!add_term(rest, usage.input, rates.input)) return std::nullopt;
    if (!add_term(rest, usage.output, rates.output)) return std::nullopt;
    if (!add_term(rest, usage.cache_read, rates.cache_read)) return std::nullopt;
    if (!add_term(rest, usage.cw5, rates.cache_write)) return std::nullopt;
    return (hour_writes + rest) / 1'000'000.0;
}

class PriceCard {
public:
    // Fails with the reader's text, or "price list is empty" when "prices"
    // has no entry. Later entries with the same key replace earlier ones.
    static Result<PriceCard> from_json(std::string_view text);
    static PriceCard from_wire(const Wire& wire);

    // The card of the list compiled into the program. Never fails: a list
    // that does not read is a defect of the build and aborts.
    static PriceCard bundled();

    // The provider and rates of a tool's model: the alias of the name as
    // given, else of the normalised name, else the normalised name itself.
    std::optional<ProviderRates> rates(std::string_view tool, std::string_view model) const;
    std::optional<double> cost(std::string_view tool, std::string_view model, const Usage& usage) const;

    // Lookups by keys exactly as written in the list.
    const Rates* price(std::string_view provider, std::string_view model_id) const;
    const std::string* alias(std::string_view provider, std::string_view model_raw) const;
    size_t price_count() const { return prices_.size(); }
    size_t alias_count() const { return aliases_.size(); }

    // Every alias as (provider, model_raw, model_id), in no set order.
    std::vector<WireAlias> alias_list() const;

private:
    struct Key {
        std::string provider;
        std::string model;
    };
    struct KeyView {
        std::string_view provider;
        std::string_view model;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const KeyView& k) const;
        size_t operator()(const Key& k) const { return (*this)(KeyView{k.provider, k.model}); }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.provider, k.model}; }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a).provider == view(b).provider && view(a).model == view(b).model;
        }
    };

    std::unordered_map<Key, Rates, KeyHash, KeyEqual> prices_;
    std::unordered_map<Key, std::string, KeyHash, KeyEqual> aliases_;
};

// Rates per (tool, model) remembered for one call, so that each distinct pair
// is normalised once however many rows carry it.
class Pricer {
public:
    explicit Pricer(const PriceCard& card) : card_(card) {}
    Pricer(const Pricer&) = delete;
    Pricer& operator=(const Pricer&) = delete;

    std::optional<double> cost(std::string_view tool, std::string_view model, const Usage& usage);
    // The pair's provider and rates as `cost` prices with them (none: no
    // price); the reference stays valid as long as the pricer.
    const std::optional<ProviderRates>& rates(std::string_view tool, std::string_view model);

private:
    const PriceCard& card_;
    std::unordered_map<std::string, std::optional<ProviderRates>> cache_;
    std::string key_;
};

// The cost of a group of rows or turns.
struct Money {
    double usd = 0;
    int64_t unpriced_tokens = 0;
    bool priced = false;
    bool unpriced = false;

    // A row's cost (none when it has no price) with its `billed_tokens`. A
    // row without a price counts only when it has tokens.
    void add(std::optional<double> cost, int64_t tokens) {
        if (cost) {
            usd += *cost;
            priced = true;
        } else if (tokens >= 1) {
            unpriced = true;
            unpriced_tokens = sat_add(unpriced_tokens, tokens);
        }
    }

    // None when tokens were seen and none of them had a price; otherwise the
    // sum rounded to millionths of a dollar, halves away from zero.
    std::optional<double> cost_usd() const;
};

// Appends a cost as JSON: the shortest number that reads back to the same
// value, or null when it is absent or not finite.
void write_cost(std::string& out, std::optional<double> cost);

}  // namespace ambrel::prices
