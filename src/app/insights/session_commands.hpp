// The commands `list_sessions` and `session_detail` as functions of (data
// directory, arguments): the session list of a filter's range with whole-
// history totals, titles and search, and one session with the transcript
// rebuilt from its tool's log. Each call opens its own read-only connection
// and reads one state of the store; only the title cache outlives a call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/args.hpp"
#include "collector/insights/insights_titles.hpp"
#include "common/result.hpp"

namespace ambrel::insights {

// Where titles come from: the Codex homes whose thread names are read, and
// the cache that keeps titles between calls.
struct TitleSetup {
    std::vector<std::filesystem::path> codex_homes;
    Titles* cache = nullptr;
};
// The Codex homes detected now and the process's title cache.
TitleSetup detected_titles();

// {"total": …, "items": […]} for the arguments "filter", "query", "sort"
// (recency unless exactly "cost"), "limit" (50) and "offset" (0). Refused
// arguments are Invalid; "The date range is empty." and the store's texts
// ("Ambrel's local data couldn't be opened." / "… read.") fail the command.
Result<std::string> list_sessions(const std::filesystem::path& data_dir, const args::Args& args,
                                  const TitleSetup& titles);
Result<std::string> list_sessions(const std::filesystem::path& data_dir, const args::Args& args);

// {"session": …, "turns": […], "truncated": …, "turns_left_out": …} for the
// arguments "tool" and "id" ("truncated": a text was cut or turns were left
// out; "turns_left_out": turns were left out). Fails with "That session isn't
// on this computer." when the session has no usage rows, "This session's
// file couldn't be read." when its log exists but cannot be opened, or the
// store's texts. A log that no longer exists gives no turns. The steps' usage
// is that of the records the session's own usage rows count
// (store::owned_records), read in the same read transaction: the steps add up
// to the session without its sub-agents.
Result<std::string> session_detail(const std::filesystem::path& data_dir, std::string_view tool, std::string_view id,
                                   const TitleSetup& titles);
Result<std::string> session_detail(const std::filesystem::path& data_dir, const args::Args& args);

}  // namespace ambrel::insights
