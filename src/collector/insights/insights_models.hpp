// The model and project tables of the local statistics: the usage rows a
// caller selects, totalled by (model, tool) and by project, priced with one
// price card. Both functions only read the data set and the card, which must
// outlive the call; they keep nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/insights/insights.hpp"
#include "collector/insights/prices.hpp"
#include "common/counters.hpp"

namespace ambrel::insights {

// Whether a row counts: the caller's filter (tool, window, project).
using RowMatch = std::function<bool(const Row&)>;

// The counts of a row that are priced.
inline prices::Usage usage_of(const Row& row) { return {row.input, row.output, row.cache_read, row.cw5, row.cw1h}; }

// Adds a row's cost (priced through `pricer`), tokens and requests to a
// total with the members `money`, `tokens` and `requests`; gives the row's
// tokens.
template <class Total>
int64_t add_row(Total& total, const Row& row, prices::Pricer& pricer) {
    const prices::Usage usage = usage_of(row);
    const int64_t tokens = prices::billed_tokens(usage);
    total.money.add(pricer.cost(row.tool, row.model, usage), tokens);
    total.tokens = sat_add(total.tokens, tokens);
    total.requests = sat_add(total.requests, row.requests);
    return tokens;
}

// One (model, tool) line. "unknown" stands for an empty model name; other
// names are kept exactly as stored, so dated and undated names stay apart.
struct ModelRow {
    std::string model;
    std::string tool;
    std::optional<double> cost_usd;  // none when its tokens had no price
    int64_t tokens = 0;
    int64_t requests = 0;
    // The line's part of the whole: of the cost while anything has a cost,
    // else of the tokens, else 0. Taken from unrounded costs.
    double share = 0;
};

// The lines of the matching rows, by share and then tokens, both descending;
// lines equal in both keep the order in which their first rows came.
std::vector<ModelRow> models(const Data& data, const prices::PriceCard& card, const RowMatch& match);

inline constexpr const char* kNoProject = "(no project)";

// One project line; rows of a sub-agent count under its root's project and
// root session.
struct ProjectRow {
    std::string project;             // the project key, or kNoProject
    std::vector<std::string> tools;  // distinct, ascending by bytes
    std::optional<double> cost_usd;
    uint64_t sessions = 0;  // distinct root session ids, whatever their tool
    int64_t requests = 0;
    int64_t tokens = 0;
    // Epoch ms: the latest row end (its bucket end, or its session's last
    // activity when that is earlier), never later than `to`.
    int64_t last_active = 0;
};

// The lines of the matching rows, by cost descending (a null cost below
// every real one) and then tokens descending; full ties keep the order of
// their first rows. `to` is the end of the caller's window.
std::vector<ProjectRow> projects(const Data& data, const prices::PriceCard& card, const RowMatch& match, int64_t to);

}  // namespace ambrel::insights
