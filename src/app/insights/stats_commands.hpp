// The statistics commands as functions of (data directory, arguments): the
// overview, and the models and projects tables.
#pragma once

#include <date/tz.h>

#include <filesystem>
#include <string>

#include "app/insights/load_share.hpp"
#include "app/base/args.hpp"
#include "common/result.hpp"

namespace ambrel::insights {

// ---- stats_overview ---------------------------------------------------------------

// The overview of the argument "filter": totals, hour or day buckets in the
// zone's local time (null meaning UTC), one line per tool, the tools with
// data and each tool's latest activity, as compact JSON. Fails with the
// range check's or the loader's text.
Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone);
// The same reading through the share.
Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone);
Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);
// The same in the local zone.
Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args);

// ---- stats_models and stats_projects ----------------------------------------------

// The models and projects tables of the filter's range, as compact JSON
// arrays. The argument "filter" is decoded (Invalid when refused) and its
// range checked before the store is opened; the store's errors come with the
// texts of `load_data`.
Result<std::string> stats_models(const std::filesystem::path& data_dir, const args::Args& args);
Result<std::string> stats_projects(const std::filesystem::path& data_dir, const args::Args& args);
// The same reading through the share.
Result<std::string> stats_models(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);
Result<std::string> stats_projects(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);

}  // namespace ambrel::insights
