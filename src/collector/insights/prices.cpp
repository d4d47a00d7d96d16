/*
 * Turns a JSON price list into a card of rates and uses it to put a dollar cost on token usage.
 * Reading is strict: `read_wire` refuses the whole list at the first malformed entry, and
 * `from_wire` then fills two tables keyed by provider and name, one of rates and one of aliases. A
 * lookup runs the other way: `normalize` works out the provider and a canonical model name, an
 * alias may replace that name, and the result is looked up among the rates. A model without a
 * price gives no value, which is kept distinct from a cost of zero. `Pricer` remembers lookups, so
 * rows that repeat a model skip the pattern matching.
 */
#include "collector/insights/prices.hpp"

#include <re2/re2.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::prices {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

Error corrupt(std::string message) { return err(ErrorKind::Corrupt, std::move(message)); }

Error json_error(simdjson::error_code code) { return corrupt(simdjson::error_message(code)); }

// Refuses an object that names one key twice: the DOM keeps both, and which
// one a lookup finds is not something a price should depend on.
Status unique_keys(const object& obj, std::string_view what) {
    // The views point into the parsed document, which outlives this call, so no key is copied.
    std::set<std::string_view> seen;
    for (auto field : obj) {
        if (!seen.insert(field.key).second)
            return corrupt(std::string(what) + ": duplicate key \"" + std::string(field.key) + "\"");
    }
    return {};
}

// The text is copied out because the document's strings die with the parser in `read_wire`.
Result<std::string> required_string(const object& obj, std::string_view key, std::string_view what) {
    element value;
    if (auto e = obj.at_key(key).get(value)) {
        if (e == simdjson::NO_SUCH_FIELD) return corrupt(std::string(what) + ": missing \"" + std::string(key) + "\"");
        return json_error(e);
    }
    std::string_view text;
    if (value.get(text)) return corrupt(std::string(what) + ": \"" + std::string(key) + "\" is not a string");
    return std::string(text);
}

// A missing key and an explicit null both mean "no rate", which is not a rate of 0. Whole numbers
// are accepted as well, so 3 reads as 3.0; a number in quotes is an error.
Result<std::optional<double>> optional_rate(const object& obj, std::string_view key, std::string_view what) {
    element value;
    if (auto e = obj.at_key(key).get(value)) {
        if (e == simdjson::NO_SUCH_FIELD) return std::optional<double>{};
        return json_error(e);
    }
    if (value.is_null()) return std::optional<double>{};
    double rate = 0;
    if (value.get(rate)) return corrupt(std::string(what) + ": \"" + std::string(key) + "\" is not a number");
    return std::optional<double>{rate};
}

// Entries and the top level all pass through here, so the duplicate-key check holds for every
// object a price or alias is read from.
Result<object> object_of(const element& value, std::string_view what) {
    object obj;
    if (value.get(obj)) return corrupt(std::string(what) + " is not an object");
    TRY(unique_keys(obj, what));
    return obj;
}

Result<WirePrice> read_price(const element& value) {
    TRY_ASSIGN(obj, object_of(value, "price entry"));
    WirePrice price;
    TRY_ASSIGN(provider, required_string(obj, "provider", "price entry"));
    TRY_ASSIGN(model_id, required_string(obj, "model_id", "price entry"));
    TRY_ASSIGN(input, optional_rate(obj, "input", "price entry"));
    TRY_ASSIGN(output, optional_rate(obj, "output", "price entry"));
    TRY_ASSIGN(cache_read, optional_rate(obj, "cache_read", "price entry"));
    TRY_ASSIGN(cache_write, optional_rate(obj, "cache_write", "price entry"));
    price.provider = std::move(provider);
    price.model_id = std::move(model_id);
    // An entry whose four rates are all absent is still kept, so its model is found on the card,
    // only without rates.
    price.rates = Rates{input, output, cache_read, cache_write};
    return price;
}

Result<WireAlias> read_alias(const element& value) {
    TRY_ASSIGN(obj, object_of(value, "alias entry"));
    TRY_ASSIGN(provider, required_string(obj, "provider", "alias entry"));
    TRY_ASSIGN(model_raw, required_string(obj, "model_raw", "alias entry"));
    TRY_ASSIGN(model_id, required_string(obj, "model_id", "alias entry"));
    return WireAlias{std::move(provider), std::move(model_raw), std::move(model_id)};
}

enum class Presence { Required, Optional };

// A named array of the top-level object, read entry by entry.
template <class T>
Result<std::vector<T>> read_array(const object& root, std::string_view key, Presence presence,
                                  Result<T> (*read_one)(const element&)) {
    std::vector<T> out;
    element value;
    if (auto e = root.at_key(key).get(value)) {
        // Only absence is excused for an optional array; a key that is present but null still
        // fails below as not an array.
        if (e == simdjson::NO_SUCH_FIELD && presence == Presence::Optional) return out;
        if (e == simdjson::NO_SUCH_FIELD) return corrupt("missing \"" + std::string(key) + "\"");
        return json_error(e);
    }
    simdjson::dom::array array;
    if (value.get(array)) return corrupt("\"" + std::string(key) + "\" is not an array");
    // Only a sizing hint: simdjson caps the count it reports for very large arrays.
    out.reserve(array.size());
    for (element item : array) {
        TRY_ASSIGN(entry, read_one(item));
        out.push_back(std::move(entry));
    }
    return out;
}

// The patterns of `normalize`, compiled together on first use and shared by
// every thread afterwards (matching with RE2 is safe from many threads). A
// pattern that does not compile is a defect of this file.
struct Patterns {
    RE2 provider_prefix{"^(models|anthropic|openai|google)/"};
    RE2 openai_name{"^(gpt|chatgpt|codex|o[0-9])"};
    RE2 digit_dot_digit{"([0-9])\\.([0-9])"};
    // Eight digits at the very end, as in "-20250929" or "@20250929".
    RE2 compact_date{"[@-][0-9]{8}$"};
    RE2 dashed_date{"-[0-9]{4}-[0-9]{2}-[0-9]{2}$"};
    RE2 google_suffix{"(-(preview|exp)(-[a-z0-9-]+)?|-[0-9]{3})$"};
    // A Claude model named by its cloud platform, whole names only: on Bedrock
    // "[path/][region.]anthropic.<model>[-vN[:M...]]" (a cross-region profile
    // such as "us." or "global.", a route such as "converse/" or an ARN's
    // "inference-profile/"), on Vertex "[path/]<model>[-vN]@<date>". The
    // group is the model as Anthropic names it; a Bedrock id keeps its
    // "-YYYYMMDD", which the date rule below then drops.
    RE2 bedrock_claude{"(?:.*/)?(?:[a-z][a-z0-9-]*\\.)?anthropic\\.(claude-[^/@]*?)(?:-v[0-9]+(?::[0-9a-z]+)*)?"};
    // The lazy group leaves a version to the part after it: "claude-3-5-sonnet-v2@20241022" gives
    // "claude-3-5-sonnet". A greedy group would keep the "-v2", and the name would miss its price.
    RE2 vertex_claude{"(?:.*/)?(claude-[^/@]*?)(?:-v[0-9]+)?@[0-9]{8}"};

    Patterns() {
        for (const RE2* pattern : {&provider_prefix, &openai_name, &digit_dot_digit, &compact_date, &dashed_date,
                                   &google_suffix, &bedrock_claude, &vertex_claude}) {
            // An RE2 that failed to compile merely never matches, which would quietly change how
            // models are priced, so the process stops instead.
            if (!pattern->ok()) {
                std::fputs("static regex\n", stderr);
                std::abort();
            }
        }
    }
};

const Patterns& re() {
    static const Patterns patterns;
    return patterns;
}

// The model's name outranks the tool: a "claude" model used through codex is still Anthropic's.
// The tool decides only for names that match no family, and null means that neither settles it.
// Expects a lower-cased name without its prefix.
const char* provider_of(std::string_view tool, std::string_view name) {
    if (name.starts_with("claude")) return "anthropic";
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re().openai_name)) return "openai";
    if (name.starts_with("gemini")) return "google";
    if (tool == "codex") return "openai";
    if (tool == "gemini_cli") return "google";
    if (tool == "claude_code" || tool == "claude_chat") return "anthropic";
    return nullptr;
}

}  // namespace

Result<Wire> read_wire(std::string_view text) {
    // Owns the memory behind every element below, so it must live until the entries have been
    // copied into `wire`.
    simdjson::dom::parser parser;
    element root;
    // Checked on the raw text, before the parser sees it.
    if (json::nested_deeper_than(text)) return corrupt("the price list is nested too deeply");
    if (auto e = parser.parse(text.data(), text.size()).get(root)) return json_error(e);
    TRY_ASSIGN(top, object_of(root, "price list"));
    Wire wire;
    TRY_ASSIGN(price_entries, read_array<WirePrice>(top, "prices", Presence::Required, read_price));
    TRY_ASSIGN(alias_entries, read_array<WireAlias>(top, "aliases", Presence::Optional, read_alias));
    wire.prices = std::move(price_entries);
    wire.aliases = std::move(alias_entries);
    return wire;
}

// Cache reads are not counted; both cache-write durations are.
int64_t billed_tokens(const Usage& usage) {
    return sat_add(sat_add(sat_add(usage.input, usage.output), usage.cw5), usage.cw1h);
}

// The steps depend on their order, since most patterns expect lower case and the suffix rules are
// anchored at the end. For example, "us.anthropic.claude-sonnet-4-5-20250929-v1:0" first becomes
// "claude-sonnet-4-5-20250929", then loses its date and ends as "claude-sonnet-4-5" under
// "anthropic".
std::optional<Model> normalize(std::string_view tool, std::string_view model) {
    std::string name(text::trim(model));
    RE2::Replace(&name, re().provider_prefix, "");
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Claude on Bedrock or Vertex is priced as Anthropic's own model, at the
    // list price (a regional profile costs its user about a tenth more).
    std::string platform_model;
    // Must come before `provider_of`, which tests how the name starts: "us.anthropic.claude-…"
    // does not begin with "claude".
    if (RE2::FullMatch(name, re().bedrock_claude, &platform_model) ||
        RE2::FullMatch(name, re().vertex_claude, &platform_model))
        name = std::move(platform_model);
    const char* provider = provider_of(tool, name);
    if (!provider) return std::nullopt;
    const std::string_view chosen(provider);
    // Anthropic names only: "claude-3.5-sonnet" becomes "claude-3-5-sonnet", while "gpt-4.1" keeps
    // its dot.
    if (chosen == "anthropic") RE2::GlobalReplace(&name, re().digit_dot_digit, "\\1-\\2");
    RE2::Replace(&name, re().compact_date, "");
    RE2::Replace(&name, re().dashed_date, "");
    constexpr std::string_view latest = "-latest";
    if (name.size() >= latest.size() && std::string_view(name).ends_with(latest))
        name.resize(name.size() - latest.size());
    // Runs after "-latest" is gone, so a version before it is at the end by now.
    // "gemini-1.5-pro-002" becomes "gemini-1.5-pro", and "gemini-2.5-flash-preview-09-2025"
    // becomes "gemini-2.5-flash".
    if (chosen == "google") RE2::Replace(&name, re().google_suffix, "");
    return Model{std::string(chosen), std::move(name)};
}

std::optional<double> cost_with(std::string_view provider, const Rates& rates, const Usage& usage) {
    return cost_at(provider == "anthropic", rates, usage);
}

// The second hash is mixed with shifts of the first, so swapping provider and model does not
// simply give the same value, as a plain XOR would.
size_t PriceCard::KeyHash::operator()(const KeyView& k) const {
    const size_t a = std::hash<std::string_view>{}(k.provider);
    const size_t b = std::hash<std::string_view>{}(k.model);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// When a provider and name occur twice, the later entry wins. An empty list is accepted here;
// `from_json` is what refuses it.
PriceCard PriceCard::from_wire(const Wire& wire) {
    PriceCard card;
    for (const WirePrice& p : wire.prices) card.prices_.insert_or_assign(Key{p.provider, p.model_id}, p.rates);
    for (const WireAlias& a : wire.aliases) card.aliases_.insert_or_assign(Key{a.provider, a.model_raw}, a.model_id);
    return card;
}

Result<PriceCard> PriceCard::from_json(std::string_view text) {
    TRY_ASSIGN(wire, read_wire(text));
    if (wire.prices.empty()) return corrupt("price list is empty");
    return from_wire(wire);
}

// Parses the built-in list anew on each call. A failure there is a defect of the program rather
// than of its input, hence the abort.
PriceCard PriceCard::bundled() {
    auto card = from_json(bundled_json());
    if (!card) {
        std::fprintf(stderr, "the built-in price list does not read: %s\n", card.error().message.c_str());
        std::abort();
    }
    return std::move(*card);
}

// The pointer leads into the card and must not outlive it; null means no such price.
const Rates* PriceCard::price(std::string_view provider, std::string_view model_id) const {
    auto it = prices_.find(KeyView{provider, model_id});
    return it == prices_.end() ? nullptr : &it->second;
}

const std::string* PriceCard::alias(std::string_view provider, std::string_view model_raw) const {
    auto it = aliases_.find(KeyView{provider, model_raw});
    return it == aliases_.end() ? nullptr : &it->second;
}

std::vector<WireAlias> PriceCard::alias_list() const {
    std::vector<WireAlias> out;
    out.reserve(aliases_.size());
    for (const auto& [key, id] : aliases_) out.push_back(WireAlias{key.provider, key.model, id});
    return out;
}

// An alias for the model exactly as given is tried before one for its normalized name, so a
// particular raw spelling can be priced on its own. An alias is followed once: its target is
// neither normalized nor looked up as another alias.
std::optional<ProviderRates> PriceCard::rates(std::string_view tool, std::string_view model) const {
    auto normalized = normalize(tool, model);
    if (!normalized) return std::nullopt;
    std::string_view id = normalized->name;
    if (const std::string* raw = alias(normalized->provider, model)) {
        id = *raw;
    } else if (const std::string* norm = alias(normalized->provider, normalized->name)) {
        id = *norm;
    }
    // If an alias names a model without a price, the answer is none; the normalized name is not
    // tried as a fallback.
    const Rates* found = price(normalized->provider, id);
    if (!found) return std::nullopt;
    return ProviderRates{std::move(normalized->provider), *found};
}

std::optional<double> PriceCard::cost(std::string_view tool, std::string_view model, const Usage& usage) const {
    auto found = rates(tool, model);
    if (!found) return std::nullopt;
    return cost_with(found->provider, found->rates, usage);
}

// `key_` is a buffer reused between calls and the cache grows here, so one `Pricer` must not be
// used by two threads at once.
const std::optional<ProviderRates>& Pricer::rates(std::string_view tool, std::string_view model) {
    // The tool key never holds a NUL, so it ends the first half of the key.
    key_.assign(tool);
    // Without a separator, "ab" with "c" and "a" with "bc" would share one entry.
    key_.push_back('\0');
    key_.append(model);
    auto it = cache_.find(key_);
    // Models without a price are stored too, so an unknown name is normalized only once.
    if (it == cache_.end()) it = cache_.emplace(key_, card_.rates(tool, model)).first;
    return it->second;
}

std::optional<double> Pricer::cost(std::string_view tool, std::string_view model, const Usage& usage) {
    const auto& found = rates(tool, model);
    if (!found) return std::nullopt;
    return cost_with(found->provider, found->rates, usage);
}

// None only when there was usage and none of it had a price. With no usage at all the result is 0,
// and with a mix it is the sum of the priced part alone.
std::optional<double> Money::cost_usd() const {
    if (unpriced && !priced) return std::nullopt;
    // Rounds to millionths of a dollar, which hides the noise of adding many doubles: 0.12345678
    // becomes 0.123457.
    return std::round(usd * 1'000'000.0) / 1'000'000.0;
}

void write_cost(std::string& out, std::optional<double> cost) {
    // JSON has no form for infinity or NaN, so they are written as null, like a missing cost.
    if (!cost || !std::isfinite(*cost)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Writes the shortest digits that read back as the same double, whatever the locale; 32 bytes
    // hold any such text.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *cost);
    if (ec != std::errc{}) {
        out += "null";
        return;
    }
    out.append(buffer, end);
}

}  // namespace ambrel::prices
