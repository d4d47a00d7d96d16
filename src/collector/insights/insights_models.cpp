#include "collector/insights/insights_models.hpp"

#include <algorithm>
#include <compare>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/counters.hpp"

namespace ambrel::insights {

namespace {

// The data set keeps each text once, so rows of the same session or model
// mostly share their text's storage: a pointer check spares a hash lookup
// for runs of such rows, and equal texts held apart are still equal below.
bool same_text(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

// Lines and sessions are found by a pair of the data set's texts, hashed as
// the data set hashes its session keys: (tool, session id), and for a model
// line (tool, model).
using PairKey = Data::Key;
using PairHash = Data::KeyHash;

// Descending by the IEEE total order, so that no value (not even a NaN)
// breaks the sort's ordering.
bool greater(double a, double b) { return std::strong_order(a, b) > 0; }

struct ModelLine {
    std::string_view model, tool;
    prices::Money money;
    int64_t tokens = 0, requests = 0;
};

}  // namespace

std::vector<ModelRow> models(const Data& data, const prices::PriceCard& card, const RowMatch& match) {
    prices::Pricer pricer(card);
    // Lines in the order of their first rows; the map gives a pair's line.
    std::vector<ModelLine> lines;
    std::unordered_map<PairKey, size_t, PairHash> index;
    size_t last = 0;
    data.rows.for_each([&](const Row& row) {
        if (!match(row)) return;
        if (lines.empty() || !same_text(lines[last].model, row.model) || !same_text(lines[last].tool, row.tool)) {
            auto [it, added] = index.try_emplace(PairKey{row.tool, row.model}, lines.size());
            if (added) lines.push_back(ModelLine{row.model, row.tool, {}, 0, 0});
            last = it->second;
        }
        add_row(lines[last], row, pricer);
    });

    double total_usd = 0;
    int64_t total_tokens = 0;
    for (const auto& line : lines) {
        total_usd += line.money.usd;
        total_tokens = sat_add(total_tokens, line.tokens);
    }
    std::vector<ModelRow> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        ModelRow r;
        r.model = line.model.empty() ? "unknown" : std::string(line.model);
        r.tool = std::string(line.tool);
        r.cost_usd = line.money.cost_usd();
        r.tokens = line.tokens;
        r.requests = line.requests;
        if (total_usd > 0) r.share = line.money.usd / total_usd;
        else if (total_tokens >= 1) r.share = static_cast<double>(line.tokens) / static_cast<double>(total_tokens);
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const ModelRow& a, const ModelRow& b) {
        if (std::strong_order(a.share, b.share) != 0) return greater(a.share, b.share);
        return a.tokens > b.tokens;
    });
    return out;
}

namespace {

struct ProjectLine {
    std::string_view project;
    prices::Money money;
    int64_t tokens = 0, requests = 0, last_active = 0;
    std::unordered_set<std::string_view> roots;
    std::vector<std::string_view> tools;  // a handful at most: a list is enough
};

// What a row's session contributes, found once per run of its rows.
struct SessionFacts {
    std::string_view tool, session_id;
    size_t line = 0;
    std::optional<int64_t> last;  // the session's last activity
};

}  // namespace

std::vector<ProjectRow> projects(const Data& data, const prices::PriceCard& card, const RowMatch& match, int64_t to) {
    prices::Pricer pricer(card);
    std::vector<ProjectLine> lines;
    std::unordered_map<std::string_view, size_t> index;
    std::unordered_map<PairKey, SessionFacts, PairHash> sessions;
    const SessionFacts* current = nullptr;
    data.rows.for_each([&](const Row& row) {
        if (!match(row)) return;
        if (!current || !same_text(current->session_id, row.session_id) || !same_text(current->tool, row.tool)) {
            auto [it, added] = sessions.try_emplace(PairKey{row.tool, row.session_id});
            if (added) {
                const auto key = data.project_key(row.tool, row.session_id);
                const std::string_view project = key ? *key : std::string_view(kNoProject);
                auto [at, fresh] = index.try_emplace(project, lines.size());
                if (fresh) lines.push_back(ProjectLine{project, {}, 0, 0, 0, {}, {}});
                ProjectLine& line = lines[at->second];
                // Only the id counts: equal ids under two tools are one session.
                line.roots.insert(data.root(row.tool, row.session_id));
                if (std::find(line.tools.begin(), line.tools.end(), row.tool) == line.tools.end())
                    line.tools.push_back(row.tool);
                const Sess* sess = data.session(row.tool, row.session_id);
                it->second = SessionFacts{row.tool, row.session_id, at->second, sess ? sess->last : std::nullopt};
            }
            current = &it->second;
        }
        ProjectLine& line = lines[current->line];
        add_row(line, row, pricer);
        int64_t end = row.t + kBucketMs;
        if (current->last && *current->last < end) end = *current->last;
        line.last_active = std::max(line.last_active, std::min(end, to));
    });

    std::vector<ProjectRow> out;
    out.reserve(lines.size());
    for (auto& line : lines) {
        ProjectRow r;
        r.project = std::string(line.project);
        std::sort(line.tools.begin(), line.tools.end());
        r.tools.assign(line.tools.begin(), line.tools.end());
        r.cost_usd = line.money.cost_usd();
        r.sessions = line.roots.size();
        r.requests = line.requests;
        r.tokens = line.tokens;
        r.last_active = line.last_active;
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const ProjectRow& a, const ProjectRow& b) {
        const double ca = a.cost_usd.value_or(-1.0), cb = b.cost_usd.value_or(-1.0);
        if (std::strong_order(ca, cb) != 0) return greater(ca, cb);
        return a.tokens > b.tokens;
    });
    return out;
}

}  // namespace ambrel::insights
