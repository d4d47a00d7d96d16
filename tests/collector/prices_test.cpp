/*
 * Checks the path from a tool's model name to a sum in dollars. A raw name is normalised to a
 * provider and a name, an alias or the name itself picks an entry of the price card, and that
 * entry's rates applied to the token counters give a cost or none. Money then adds up costs, known
 * and unknown, and the result is written out as a number or null. Lookups of bundled prices share
 * one card, while tests of single rules build small cards from JSON text or pass rates in
 * directly, so new bundled prices leave those alone.
 */
#include "collector/prices.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <algorithm>

namespace ambrel::prices {
namespace {

// Built by the first test that asks and kept until the process ends. It is const, so no test can
// change what a later one sees.
const PriceCard& builtin() {
    static const PriceCard card = PriceCard::bundled();
    return card;
}

// The name itself decides the provider where it can, so gpt-5 seen by claude_code belongs to
// openai. Otherwise the tool decides: codex gives grok-code to openai, while cursor stands for no
// provider and the same name gets no result.
TEST(PricesNormalize, TableOfNames) {
    struct Case {
        const char* tool;
        const char* model;
        const char* provider;  // nullptr: no provider
        const char* name;
    };
    // Two rows worth tracing: in claude-x-4.5.1 the match on 4.5 uses up the 5, so the second dot
    // has no digit left before it and stays. In gpt-4o-20240806-2024-08-06 the compact date is not
    // at the end when it is looked for, and is not looked for again once the dashed one is gone.
    const Case cases[] = {
        {"claude_code", "claude-sonnet-4-20250514", "anthropic", "claude-sonnet-4"},
        {"cursor", "Claude-Opus-4.5", "anthropic", "claude-opus-4-5"},
        {"codex", "Claude-Opus-4.5", "anthropic", "claude-opus-4-5"},
        {"cursor", "anthropic/claude-sonnet-4", "anthropic", "claude-sonnet-4"},
        // The prefix is removed before lower-casing, so a capitalised one stays.
        {"cursor", "Anthropic/claude-sonnet-4", nullptr, nullptr},
        {"claude_code", "Anthropic/claude-sonnet-4", "anthropic", "anthropic/claude-sonnet-4"},
        {"claude_code", "  claude-sonnet-4-5-20250929\t", "anthropic", "claude-sonnet-4-5"},
        {"claude_code", "claude-sonnet-4-5@20250929", "anthropic", "claude-sonnet-4-5"},
        // White space is Unicode's, at both ends only.
        {"cursor", "\u00a0\u3000claude-sonnet-4 \u2003\u0085", "anthropic", "claude-sonnet-4"},
        {"cursor", "\u2009gpt 5\u205f", "openai", "gpt 5"},
        {"cursor", "gpt-5\u00e9", "openai", "gpt-5\u00e9"},
        {"codex", "gpt-4o-2024-08-06", "openai", "gpt-4o"},
        {"codex", "o3-2025-04-16", "openai", "o3"},
        {"codex", "gpt-4.1-2025-04-14", "openai", "gpt-4.1"},
        {"claude_code", "claude-3-5-sonnet-latest", "anthropic", "claude-3-5-sonnet"},
        {"gemini_cli", "models/gemini-2.5-pro", "google", "gemini-2.5-pro"},
        {"gemini_cli", "gemini-2.5-pro-preview-05-06", "google", "gemini-2.5-pro"},
        {"gemini_cli", "gemini-2.0-flash-001", "google", "gemini-2.0-flash"},
        {"gemini_cli", "gemini-exp-1206", "google", "gemini"},
        {"gemini_cli", "gemini-3-flash-preview", "google", "gemini-3-flash"},
        {"claude_code", "gpt-5", "openai", "gpt-5"},
        {"cursor", "chatgpt-4o-latest", "openai", "chatgpt-4o"},
        {"cursor", "codex-mini", "openai", "codex-mini"},
        {"cursor", "o4-mini", "openai", "o4-mini"},
        {"cursor", "openai/gpt-5", "openai", "gpt-5"},
        {"cursor", "grok-code", nullptr, nullptr},
        {"codex", "grok-code", "openai", "grok-code"},
        {"gemini_cli", "some-model", "google", "some-model"},
        {"claude_chat", "some-model", "anthropic", "some-model"},
        {"cursor", "", nullptr, nullptr},
        {"claude_code", "", "anthropic", ""},
        // Dots become hyphens for Anthropic only, without overlapping matches.
        {"claude_code", "claude-x-4.5.1", "anthropic", "claude-x-4-5.1"},
        {"cursor", "claude-3.5-sonnet-v4.5", "anthropic", "claude-3-5-sonnet-v4-5"},
        {"gemini_cli", "gemini-2.5-flash", "google", "gemini-2.5-flash"},
        // "-latest" alone is long enough to be removed.
        {"codex", "-latest", "openai", ""},
        // The dashed date is removed once, after the compact one.
        {"codex", "gpt-4o-20240806-2024-08-06", "openai", "gpt-4o-20240806"},
    };
    for (const Case& c : cases) {
        // The quotes round the model make leading and trailing white space visible in a failure.
        SCOPED_TRACE(std::string(c.tool) + " / \"" + c.model + "\"");
        auto got = normalize(c.tool, c.model);
        // Rows without a provider have a null name as well, so they must leave the loop before the
        // comparisons below.
        if (!c.provider) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        // Ends the test on failure, since the next lines dereference the result.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->provider, c.provider);
        EXPECT_EQ(got->name, c.name);
    }
}

// The lookup goes in order: alias of the raw name, alias of the normalised name, then the
// normalised name as an entry id. Rows name the entry they expect and not its rates, so a price
// change in the bundled list does not touch this table.
TEST(PricesCard, RatesOfToolModels) {
    struct Case {
        const char* tool;
        const char* model;
        const char* provider;  // nullptr: no price
        const char* id;        // the entry whose rates are expected
    };
    // The row for gemini-3-flash-preview needs an alias: the name normalises to gemini-3-flash, as
    // the table of names shows, yet the entry expected is the one with the suffix.
    const Case cases[] = {
        // Found through the alias of the raw name.
        {"claude_code", "claude-sonnet-4-20250514", "anthropic", "claude-sonnet-4"},
        // The alias of the raw name wins over the entry of the very same id.
        {"claude_code", "claude-opus-4-5-20251101", "anthropic", "claude-opus-4-5"},
        {"cursor", "Claude-Opus-4.5", "anthropic", "claude-opus-4-5"},
        {"gemini_cli", "gemini-3-flash-preview", "google", "gemini-3-flash-preview"},
        {"gemini_cli", "models/gemini-2.5-pro", "google", "gemini-2.5-pro"},
        {"gemini_cli", "gemini-2.0-flash-001", "google", "gemini-2.0-flash"},
        {"claude_code", "gpt-5", "openai", "gpt-5"},
        {"codex", "gpt-4.1-2025-04-14", "openai", "gpt-4.1"},
        // A normalised name without alias is looked up as it stands.
        {"claude_code", "claude-fable-5-2", "anthropic", "claude-fable-5-2"},
        {"claude_code", "Anthropic/claude-sonnet-4", nullptr, nullptr},
        {"cursor", "grok-code", nullptr, nullptr},
        {"codex", "grok-code", nullptr, nullptr},
        {"claude_code", "", nullptr, nullptr},
        {"codex", "", nullptr, nullptr},
        {"gemini_cli", "", nullptr, nullptr},
        // Bedrock and Azure entries are loaded but never chosen locally.
        {"claude_code", "anthropic.claude-sonnet-4-5", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " / \"" + c.model + "\"");
        auto got = builtin().rates(c.tool, c.model);
        // No price has two causes here. For cursor, grok-code does not normalise at all; for codex
        // it normalises under openai but has no entry.
        if (!c.provider) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->provider, c.provider);
        // Fetched by exact provider and id, past normalisation and aliases, so the expectation
        // does not depend on the lookup under test.
        const Rates* expected = builtin().price(c.provider, c.id);
        // Catches an id in the table that the bundled list does not hold, before it is
        // dereferenced.
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(got->rates, *expected);
    }
}

// The card does hold gpt-5, so a fallback to the name would give an input rate of 1. Getting
// nothing proves that the alias to gpt-5-gone was final.
TEST(PricesCard, AliasTargetWithoutEntryHasNoPrice) {
    // No second try with the normalised name once an alias has spoken.
    auto card = PriceCard::from_json(R"({"prices": [
        {"provider": "openai", "model_id": "gpt-5", "input": 1, "output": 2}],
      "aliases": [{"provider": "openai", "model_raw": "gpt-5", "model_id": "gpt-5-gone"}]})");
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_FALSE(card->rates("codex", "gpt-5").has_value());
    // The same holds when the alias is found through the normalised name.
    auto by_normalized = card->rates("codex", " GPT-5 ");
    // With its spaces and capitals the raw name matches no alias. It becomes gpt-5 when
    // normalised, which is both an alias and an entry, and the alias is again the one followed.
    EXPECT_FALSE(by_normalized.has_value());
}

// GPT-5-2025-01-01 has no alias as written; it normalises to gpt-5, whose alias leads to
// gpt-5-main. The two input rates tell the routes apart: 7 by way of the alias, 1 from the entry
// gpt-5 itself.
TEST(PricesCard, AliasOfNormalizedName) {
    auto card = PriceCard::from_json(R"({"prices": [
        {"provider": "openai", "model_id": "gpt-5", "input": 1, "output": 2},
        {"provider": "openai", "model_id": "gpt-5-main", "input": 7}],
      "aliases": [{"provider": "openai", "model_raw": "gpt-5", "model_id": "gpt-5-main"}]})");
    ASSERT_TRUE(card) << card.error().message;
    auto got = card->rates("codex", "GPT-5-2025-01-01");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rates.input, 7.0);
}

// The arguments follow the field order of Usage, with 5-minute cache writes before 1-hour ones.
// They share one type, so a swapped pair would still compile.
Usage usage(int64_t input, int64_t output, int64_t cache_read, int64_t cw5, int64_t cw1h) {
    return Usage{input, output, cache_read, cw5, cw1h};
}

// Rates are dollars per million tokens, so a counter of 1'000'000 gives back the rate that was
// applied to it.
TEST(PricesCost, TableOfCosts) {
    // Rates go in the order input, output, cache read, cache write. Here twice the input rate is
    // 6.0 and the cache-write rate 3.75, so a 1-hour write shows which of the two was charged.
    const Rates sonnet{3.0, 15.0, 0.3, 3.75};
    const Rates no_cache_write{2.0, 8.0, 0.5, std::nullopt};
    const Rates no_input{std::nullopt, 8.0, 0.5, 1.0};
    struct Case {
        const char* what;
        const char* provider;
        Rates rates;
        Usage counts;
        // Absent means the cost is unknown, which is not the same as a cost of 0.0.
        std::optional<double> expected;
    };
    // One counter without a rate makes the whole cost unknown. 500'000 input tokens at 2.0 cost
    // 1.0, but a single 5-minute write added to them, with no cache-write rate, leaves no result
    // instead of a sum that is too low.
    const Case cases[] = {
        {"1h writes at twice the input rate", "anthropic", sonnet, usage(0, 0, 0, 0, 1'000'000), 6.0},
        {"5m writes at the cache-write rate", "anthropic", sonnet, usage(0, 0, 0, 1'000'000, 0), 3.75},
        {"1h writes at the cache-write rate elsewhere", "google", sonnet, usage(0, 0, 0, 0, 1'000'000), 3.75},
        {"provider must be exactly anthropic", "Anthropic", sonnet, usage(0, 0, 0, 0, 1'000'000), 3.75},
        {"every counter", "anthropic", sonnet, usage(1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000),
         3.0 + 15.0 + 0.3 + 3.75 + 6.0},
        {"nothing", "openai", no_cache_write, usage(0, 0, 0, 0, 0), 0.0},
        {"zero counter needs no rate", "openai", no_cache_write, usage(500'000, 0, 0, 0, 0), 1.0},
        {"non-zero counter without rate", "openai", no_cache_write, usage(500'000, 0, 0, 1, 0), std::nullopt},
        {"1h writes without cache-write rate", "openai", no_cache_write, usage(0, 0, 0, 0, 1), std::nullopt},
        {"anthropic 1h writes without input rate fall back", "anthropic", no_input, usage(0, 0, 0, 0, 1'000'000), 1.0},
        {"anthropic without input rate, input counted", "anthropic", no_input, usage(1, 0, 0, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = cost_with(c.provider, c.rates, c.counts);
        // Compares presence both ways; past this line an expected value implies a computed one, so
        // both can be dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_DOUBLE_EQ(*got, *c.expected);
        }
    }
}

TEST(PricesCost, OrderOfAdditionIsFixed) {
    // (cw1h term) + (((input + output) + cache_read) + cw5), then / 1e6: other
    // orders give other last bits for these values.
    const Rates rates{0.1, 0.2, 0.3, 0.7};
    const Usage counts = usage(1, 3, 7, 11, 13);
    // Keep these parentheses in step with cost_with. The 1-hour writes give 2.6 at twice the input
    // rate, the other terms 0.1, 0.6, 2.1 and 7.7: about 13.1 in all, or 0.0000131 dollars.
    const double expected = (13 * 0.1 * 2.0 + (((1 * 0.1 + 3 * 0.2) + 7 * 0.3) + 11 * 0.7)) / 1'000'000.0;
    auto got = cost_with("anthropic", rates, counts);
    ASSERT_TRUE(got.has_value());
    // Exact equality on purpose: EXPECT_DOUBLE_EQ allows a few units in the last place and would
    // let another order of addition pass.
    EXPECT_EQ(*got, expected);
}

// Runs name lookup and arithmetic together on bundled prices. The 6.0 is a million 1-hour writes
// at twice the input rate of 3.0.
TEST(PricesCost, BuiltInCardCosts) {
    const PriceCard& card = builtin();
    auto sonnet = card.cost("claude_code", "claude-sonnet-4-5", usage(0, 0, 0, 0, 1'000'000));
    ASSERT_TRUE(sonnet.has_value());
    EXPECT_DOUBLE_EQ(*sonnet, 6.0);
    // gpt-5-pro has no cache-read rate.
    EXPECT_FALSE(card.cost("codex", "gpt-5-pro", usage(1000, 1000, 10, 0, 0)).has_value());
    // The same model has a cost once the cache reads are zero; a million tokens each way make it
    // the sum of its input and output rates.
    auto pro = card.cost("codex", "gpt-5-pro", usage(1'000'000, 1'000'000, 0, 0, 0));
    ASSERT_TRUE(pro.has_value());
    EXPECT_DOUBLE_EQ(*pro, 135.0);
    EXPECT_FALSE(card.cost("cursor", "grok-code", usage(1, 1, 0, 0, 0)).has_value());
}

// Each counter fills its own decimal place, so the total shows what was added: 54021 lacks the 3
// of the cache reads, which would have made it 54321.
TEST(PricesMoney, BilledTokens) {
    // Cache reads are not counted; the sum saturates instead of wrapping.
    EXPECT_EQ(billed_tokens(usage(1, 20, 300, 4000, 50000)), 54021);
    EXPECT_EQ(billed_tokens(usage(0, 0, 7, 0, 0)), 0);
    // One more than the largest value would overflow a signed integer, which is undefined
    // behaviour in C++, so the addition has to stop at the limit.
    EXPECT_EQ(billed_tokens(usage(std::numeric_limits<int64_t>::max(), 1, 0, 0, 0)), std::numeric_limits<int64_t>::max());
}

TEST(PricesPricer, CachesAndAgreesWithTheCard) {
    const PriceCard& card = builtin();
    Pricer pricer(card);
    // The last two pairs repeat earlier ones, so the pricer is asked again for models it has
    // already looked up.
    const std::pair<const char*, const char*> models[] = {
        {"claude_code", "claude-sonnet-4-20250514"}, {"codex", "gpt-5"}, {"cursor", "grok-code"},
        {"gemini_cli", "gemini-2.5-pro"},           {"codex", "gpt-5"}, {"claude_code", "claude-sonnet-4-20250514"},
    };
    // Cache writes stay at zero because gemini-2.5-pro has no cache-write rate; any count there
    // would turn its cost into none and weaken the comparison.
    const Usage counts = usage(1200, 340, 5000, 0, 0);
    for (const auto& [tool, model] : models) {
        SCOPED_TRACE(std::string(tool) + " / " + model);
        // Two absent costs also compare equal, so this alone would pass if nothing had a price.
        // The checks after the loop pin down one model with a cost and one without.
        EXPECT_EQ(pricer.cost(tool, model, counts), card.cost(tool, model, counts));
    }
    // The key keeps tool and model apart.
    EXPECT_NE(pricer.cost("codex", "gpt-5", counts), std::nullopt);
    // Asked for a second time after the loop: a model without a price must stay without one on a
    // repeated lookup.
    EXPECT_EQ(pricer.cost("cursor", "grok-code", counts), std::nullopt);
}

// A group's cost is absent only when unpriced tokens were added and nothing priced was. An empty
// group, or one whose unpriced rows have no tokens, costs 0.0.
TEST(PricesMoney, Groups) {
    struct Add {
        std::optional<double> cost;
        int64_t tokens;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::optional<double> expected;
        // Counts the tokens of rows without a cost. In "unpriced then priced" that is 5 of the 6
        // added, which tells a reader that the 1.5 is a partial sum.
        int64_t unpriced_tokens;
    };
    const Case cases[] = {
        {"nothing", {}, 0.0, 0},
        {"one priced, one unpriced", {{0.25, 10}, {std::nullopt, 40}}, 0.25, 40},
        {"only unpriced with tokens", {{std::nullopt, 40}, {std::nullopt, 2}}, std::nullopt, 42},
        {"only zero-token rows", {{std::nullopt, 0}, {std::nullopt, 0}}, 0.0, 0},
        {"unpriced then priced", {{std::nullopt, 5}, {1.5, 1}}, 1.5, 5},
        {"rounded to millionths", {{0.1234564, 1}}, 0.123456, 0},
        {"unpriced tokens saturate", {{std::nullopt, std::numeric_limits<int64_t>::max()}, {std::nullopt, 5}},
         std::nullopt, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Money money;
        for (const Add& a : c.adds) money.add(a.cost, a.tokens);
        EXPECT_EQ(money.cost_usd(), c.expected);
        EXPECT_EQ(money.unpriced_tokens, c.unpriced_tokens);
    }
}

// Rounding belongs to cost_usd() and not to add(). Rounded one by one, the two amounts of
// 0.0000004 would each vanish; summed first they make 0.0000008, which rounds to 0.000001.
TEST(PricesMoney, UnroundedSumIsKept) {
    Money money;
    money.add(0.0000004, 1);
    money.add(0.0000004, 1);
    EXPECT_DOUBLE_EQ(money.usd, 0.0000008);
    EXPECT_EQ(money.cost_usd(), 0.000001);
    EXPECT_TRUE(money.priced);
    EXPECT_FALSE(money.unpriced);
}

TEST(PricesMoney, RoundingAndWrittenForm) {
    struct Case {
        std::optional<double> usd;
        const char* written;
    };
    // Halves round up: 0.0000025 is written as 3e-06, where rounding to even would give 2e-06.
    // Whole amounts carry no decimal point.
    const Case cases[] = {
        {0.0000004, "0"},
        {0.0000005, "1e-06"},
        {0.0000025, "3e-06"},
        {6.0, "6"},
        {0.123456, "0.123456"},
        {1234.5, "1234.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Money money;
        money.add(c.usd, 1);
        std::string out;
        write_cost(out, money.cost_usd());
        EXPECT_EQ(out, c.written);
        // The written number reads back to the same value.
        EXPECT_EQ(std::stod(out), *money.cost_usd());
    }
    // JSON has no form for infinity or NaN, so both are written like an unknown cost.
    const std::optional<double> absent[] = {std::nullopt, std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::quiet_NaN()};
    for (auto cost : absent) {
        // The text already there shows that write_cost appends to the string and does not replace
        // it.
        std::string out = "x=";
        write_cost(out, cost);
        EXPECT_EQ(out, "x=null");
    }
}

// Pins the bundled list as loaded into a card. Adding or removing an entry or alias there means
// changing the totals and the counts per provider here and in the next test.
TEST(PricesBundled, CountsAndTellingEntries) {
    const PriceCard& card = builtin();
    EXPECT_EQ(card.price_count(), 96u);
    EXPECT_EQ(card.alias_count(), 115u);

    std::map<std::string, int> aliases_by_provider;
    for (const WireAlias& a : card.alias_list()) {
        SCOPED_TRACE(a.provider + " / " + a.model_raw);
        ++aliases_by_provider[a.provider];
        // rates() makes no second try once an alias is found, so an alias to a missing entry would
        // leave its model without a price.
        EXPECT_NE(card.price(a.provider, a.model_id), nullptr) << "alias to a missing entry " << a.model_id;
    }
    const std::map<std::string, int> expected_aliases = {
        {"anthropic", 30}, {"openai", 42}, {"google", 24}, {"bedrock", 17}, {"azure_openai", 2}};
    EXPECT_EQ(aliases_by_provider, expected_aliases);

    struct Telling {
        const char* provider;
        const char* id;
        Rates rates;
    };
    // Exact rates of chosen entries, where an absent one must stay absent and not turn into zero.
    const Telling telling[] = {
        {"openai", "text-embedding-3-small", {0.02, std::nullopt, std::nullopt, std::nullopt}},
        {"openai", "gpt-5-nano", {0.05, 0.4, 0.005, std::nullopt}},
        {"anthropic", "claude-sonnet-4-5", {3.0, 15.0, 0.3, 3.75}},
        {"google", "gemini-2.5-pro", {1.25, 10.0, 0.125, std::nullopt}},
        {"bedrock", "anthropic.claude-3-5-sonnet-v2", {3.0, 15.0, std::nullopt, std::nullopt}},
        {"openai", "o1-pro", {150.0, 600.0, std::nullopt, std::nullopt}},
    };
    for (const Telling& t : telling) {
        SCOPED_TRACE(t.id);
        const Rates* got = card.price(t.provider, t.id);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, t.rates);
    }

    const std::tuple<const char*, const char*, const char*> aliases[] = {
        {"anthropic", "claude-sonnet-4-20250514", "claude-sonnet-4"},
        {"bedrock", "anthropic.claude-3-5-sonnet-20241022-v2:0", "anthropic.claude-3-5-sonnet-v2"},
        {"google", "gemini-2.0-flash-001", "gemini-2.0-flash"},
        {"anthropic", "claude-opus-4-5-20251101", "claude-opus-4-5"},
    };
    for (const auto& [provider, raw, id] : aliases) {
        const std::string* got = card.alias(provider, raw);
        ASSERT_NE(got, nullptr) << raw;
        EXPECT_EQ(*got, id);
    }
    // The two ids without an alias of their own.
    EXPECT_EQ(card.alias("anthropic", "claude-fable-5-2"), nullptr);
    // This id is also an alias, checked above, that leads to claude-opus-4-5, and rates() follows
    // the alias first. Its own entry exists all the same and is reached by exact id.
    EXPECT_NE(card.price("anthropic", "claude-opus-4-5-20251101"), nullptr);
}

// Reads the list before a card is made of it. A card keeps one entry per key, so a key listed
// twice could not be seen there.
TEST(PricesBundled, DocumentAsWritten) {
    // The cheapest and the most expensive entries are the telling ones, no
    // Gemini entry has a cache-write rate, and no key is listed twice.
    auto wire = read_wire(bundled_json());
    ASSERT_TRUE(wire) << wire.error().message;
    ASSERT_EQ(wire->prices.size(), 96u);
    ASSERT_EQ(wire->aliases.size(), 115u);
    std::map<std::string, int> entries_by_provider;
    std::set<std::pair<std::string, std::string>> keys;
    // Start values that the first price replaces on both sides.
    double lowest = std::numeric_limits<double>::infinity();
    double highest = 0;
    for (const WirePrice& p : wire->prices) {
        SCOPED_TRACE(p.provider + " / " + p.model_id);
        ++entries_by_provider[p.provider];
        EXPECT_TRUE(keys.emplace(p.provider, p.model_id).second);
        // Each bundled entry must have an input rate, and the two lines below dereference it.
        ASSERT_TRUE(p.rates.input.has_value());
        lowest = std::min(lowest, *p.rates.input);
        highest = std::max(highest, *p.rates.input);
        if (p.provider == "google" && p.model_id.starts_with("gemini")) {
            EXPECT_FALSE(p.rates.cache_write.has_value());
        }
    }
    // These are the input rates of text-embedding-3-small and o1-pro from the test above. A
    // slipped decimal point at either end of the list would move one of them.
    EXPECT_EQ(lowest, 0.02);
    EXPECT_EQ(highest, 150.0);
    const std::map<std::string, int> expected = {
        {"anthropic", 21}, {"openai", 34}, {"google", 23}, {"bedrock", 16}, {"azure_openai", 2}};
    EXPECT_EQ(entries_by_provider, expected);
    std::set<std::pair<std::string, std::string>> alias_keys;
    // In a card a later alias silently replaces an earlier one with the same provider and raw
    // name, so repeats have to be caught here.
    for (const WireAlias& a : wire->aliases) EXPECT_TRUE(alias_keys.emplace(a.provider, a.model_raw).second) << a.model_raw;
}

// One flaw of syntax or shape is enough to refuse the whole list: the result is an error of kind
// Corrupt with a message, not a card of the entries that could be read.
TEST(PricesFromJson, Refusals) {
    struct Case {
        const char* what;
        const char* text;
    };
    // Some rows are stricter than they look. A repeated key is refused even when both values
    // agree, as with the alias's provider, and an integer beyond 64 bits is refused and not
    // rounded, although rates are doubles.
    const Case cases[] = {
        {"not JSON", "prices"},
        {"empty text", ""},
        {"trailing text", R"({"prices": [{"provider": "a", "model_id": "b"}]} x)"},
        {"not an object", R"([1, 2])"},
        {"missing prices", R"({"aliases": []})"},
        {"prices not an array", R"({"prices": {}})"},
        {"entry not an object", R"({"prices": [1]})"},
        {"missing provider", R"({"prices": [{"model_id": "b"}]})"},
        {"missing model_id", R"({"prices": [{"provider": "a"}]})"},
        {"provider not a string", R"({"prices": [{"provider": 1, "model_id": "b"}]})"},
        {"rate as text", R"({"prices": [{"provider": "a", "model_id": "b", "input": "3"}]})"},
        {"rate as bool", R"({"prices": [{"provider": "a", "model_id": "b", "output": true}]})"},
        {"key repeated in an entry", R"({"prices": [{"provider": "a", "model_id": "b", "input": 1, "input": 2}]})"},
        {"key repeated at the top", R"({"prices": [{"provider": "a", "model_id": "b"}], "prices": []})"},
        {"aliases not an array", R"({"prices": [{"provider": "a", "model_id": "b"}], "aliases": 3})"},
        {"alias missing model_id", R"({"prices": [{"provider": "a", "model_id": "b"}],
            "aliases": [{"provider": "a", "model_raw": "c"}]})"},
        {"alias key repeated", R"({"prices": [{"provider": "a", "model_id": "b"}],
            "aliases": [{"provider": "a", "model_raw": "c", "model_id": "b", "provider": "a"}]})"},
        {"integer beyond 64 bits", R"({"prices": [{"provider": "a", "model_id": "b", "input": 123456789012345678901234567890}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = PriceCard::from_json(c.text);
        ASSERT_FALSE(card.ok());
        EXPECT_EQ(card.error().kind, ErrorKind::Corrupt);
        EXPECT_FALSE(card.error().message.empty());
    }
    // Well-formed but without a single price: refused too, with a message of its own.
    auto empty = PriceCard::from_json(R"({"prices": [], "aliases": []})");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "price list is empty");

    // Nesting beyond json::kMaxDepth in an otherwise good list (an unknown
    // key is skipped at any depth it is read at).
    const auto nested = [](size_t depth) {
        // The outer object is the first level, so depth - 1 brackets reach the depth asked for; a
        // depth of 3 gives x the value [[]].
        return R"({"prices": [{"provider": "a", "model_id": "b"}], "x": )" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // The limit itself is still accepted; one level more, below, is refused.
    EXPECT_TRUE(PriceCard::from_json(nested(json::kMaxDepth)).ok());
    auto deep = PriceCard::from_json(nested(json::kMaxDepth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind, ErrorKind::Corrupt);
}

TEST(PricesFromJson, Acceptances) {
    // No aliases, extra keys, integers as rates, null and missing rates.
    auto card = PriceCard::from_json(R"({"schema": 1, "prices": [
        {"provider": "openai", "model_id": "gpt-5", "input": 1, "output": null, "reasoning": 9, "extra": {"x": 1}},
        {"provider": "openai", "model_id": "gpt-5", "input": 2.5, "cache_read": 0.25},
        {"provider": "openai", "model_id": "o3", "input": -1}
      ], "generated_at": "2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(card) << card.error().message;
    // Three entries make two prices, because the two for gpt-5 share a key.
    EXPECT_EQ(card->price_count(), 2u);
    EXPECT_EQ(card->alias_count(), 0u);
    const Rates* later = card->price("openai", "gpt-5");
    ASSERT_NE(later, nullptr);
    // The later entry's input of 2.5 stands, not the earlier 1. Rates that are null or left out
    // both end up absent.
    EXPECT_EQ(*later, (Rates{2.5, std::nullopt, 0.25, std::nullopt}));
    const Rates* negative = card->price("openai", "o3");
    ASSERT_NE(negative, nullptr);
    // A negative rate is loaded as it stands; reading the list does no range check.
    EXPECT_EQ(negative->input, -1.0);

    auto aliased = PriceCard::from_json(R"({"prices": [{"provider": "p", "model_id": "m"}],
        "aliases": [{"provider": "p", "model_raw": "r", "model_id": "m", "note": 1},
                    {"provider": "p", "model_raw": "r", "model_id": "n"}]})");
    ASSERT_TRUE(aliased) << aliased.error().message;
    ASSERT_NE(aliased->alias("p", "r"), nullptr);
    // The later of two aliases with one key wins. Its target n has no entry, which loading
    // accepts; the gap would show only when a price is looked up.
    EXPECT_EQ(*aliased->alias("p", "r"), "n");
}

}  // namespace
}  // namespace ambrel::prices
