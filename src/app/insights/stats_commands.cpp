#include "app/insights/stats_commands.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/insights/filter.hpp"
#include "app/insights/local_time.hpp"
#include "app/insights/price_slot.hpp"
#include "collector/insights/insights_models.hpp"
#include "collector/insights/insights_overview.hpp"
#include "common/json.hpp"

namespace ambrel::insights {

namespace {

// The sessions a call reads: with a project, every session (the overview's
// latest activity counts each session under its project, and the calls of
// one refresh ask the same so that they share the read).
Data::SessionSet sessions_for(const Filter& filter) {
    return filter.project ? Data::SessionSet::all : Data::SessionSet::of_rows;
}

}  // namespace

// ---- stats_overview ---------------------------------------------------------------

Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone) {
    TRY_ASSIGN(filter, decode_filter(args));
    TRY(check_range(filter));
    TRY_ASSIGN(snapshot, loads.load(data_dir, Span{filter.from, filter.to}, sessions_for(filter)));
    const Data& data = snapshot->data;
    std::map<std::string_view, int64_t> latest;
    {
        // The window's rows and the latest activity of all history come from
        // one snapshot of the store.
        std::lock_guard guard(snapshot->db_lock);
        std::optional<std::string_view> tool, project;
        if (filter.tool) tool = *filter.tool;
        if (filter.project) project = *filter.project;
        auto found = last_active(snapshot->db, data, tool, project);
        if (!found.ok()) return err(found.error().kind, "Ambrel's local data couldn't be read.");
        latest = std::move(found).value();
    }
    const auto card = current_prices();
    prices::Pricer pricer(*card);
    OverviewScope scope;
    if (filter.tool) scope.tool = *filter.tool;
    // The tool and window are the scope's own tests; a project is the filter's.
    if (filter.project) scope.matches = [&](const Row& row) { return matches(data, row, filter); };
    scope.from = filter.from;
    scope.to = filter.to;
    const ZoneCalendar calendar(zone);
    Overview answer = overview(data, scope, pricer, calendar);
    answer.last_active = std::move(latest);
    return overview_json(answer, data.tools);
}

Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone) {
    LoadShare own;
    return stats_overview(own, data_dir, args, zone);
}

Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return stats_overview(loads, data_dir, args, local_zone());
}

Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args) {
    return stats_overview(data_dir, args, local_zone());
}

// ---- stats_models and stats_projects ----------------------------------------------

namespace {

// A models or projects answer: the filter decoded and checked before the
// store is read, one data set and one handle to the current card, the lines
// that `compute` gives, each written as an object by `write_line`.
template <class Compute, class WriteLine>
Result<std::string> table_answer(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                 Compute compute, WriteLine write_line) {
    TRY_ASSIGN(filter, decode_filter(args));
    TRY(check_range(filter));
    TRY_ASSIGN(snapshot, loads.load(data_dir, Span{filter.from, filter.to}, sessions_for(filter)));
    const auto card = current_prices();
    const Data& data = snapshot->data;
    const RowMatch match = [&](const Row& row) { return matches(data, row, filter); };
    const auto lines = compute(data, *card, match, filter);
    std::string out;
    json::write_array(out, lines, [&](const auto& line) {
        json::ObjectWriter object(out);
        write_line(object, line);
    });
    return out;
}

}  // namespace

Result<std::string> stats_models(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return table_answer(
        loads, data_dir, args,
        [](const Data& data, const prices::PriceCard& card, const RowMatch& match, const Filter&) {
            return models(data, card, match);
        },
        [](json::ObjectWriter& object, const ModelRow& line) {
            object.text("model", line.model);
            object.text("tool", line.tool);
            prices::write_cost(object.key("cost_usd"), line.cost_usd);
            object.integer("tokens", line.tokens);
            object.integer("requests", line.requests);
            // A share is written by the rule of a cost: shortest form, null
            // when not finite.
            prices::write_cost(object.key("share"), line.share);
        });
}

Result<std::string> stats_projects(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return table_answer(
        loads, data_dir, args,
        [](const Data& data, const prices::PriceCard& card, const RowMatch& match, const Filter& filter) {
            return projects(data, card, match, filter.to);
        },
        [](json::ObjectWriter& object, const ProjectRow& line) {
            object.text("project", line.project);
            std::string& out = object.key("tools");
            json::write_array(out, line.tools, [&](const std::string& tool) { json::write_string(out, tool); });
            prices::write_cost(object.key("cost_usd"), line.cost_usd);
            object.count("sessions", line.sessions);
            object.integer("requests", line.requests);
            object.integer("tokens", line.tokens);
            object.integer("last_active", line.last_active);
        });
}

Result<std::string> stats_models(const std::filesystem::path& data_dir, const args::Args& args) {
    LoadShare own;
    return stats_models(own, data_dir, args);
}

Result<std::string> stats_projects(const std::filesystem::path& data_dir, const args::Args& args) {
    LoadShare own;
    return stats_projects(own, data_dir, args);
}

}  // namespace ambrel::insights
