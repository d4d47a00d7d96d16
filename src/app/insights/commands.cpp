/*
 * Maps command names to functions through one constant table, which the listing and the lookup
 * both read, so an entry added there shows up in both.
 */
#include "app/insights/commands.hpp"

#include "app/insights/claude_hook.hpp"
#include "app/insights/stats_commands.hpp"
#include "app/insights/session_commands.hpp"
#include "app/insights/limits.hpp"
#include "app/insights/local_stats.hpp"

namespace ambrel::commands {

namespace {

// An entry with two members leaves `run_shared` null, so a caller must test it before use and fall
// back to `run`.
constexpr Command kCommands[] = {
    {"stats_overview", insights::stats_overview, insights::stats_overview},
    {"stats_models", insights::stats_models, insights::stats_models},
    {"stats_projects", insights::stats_projects, insights::stats_projects},
    {"recent_sessions", local_stats::recent_sessions_read_only},
    {"list_sessions", insights::list_sessions},
    {"session_detail", insights::session_detail},
    {"usage_limits", limits::usage_limits},
    {"claude_hook", claude_hook::claude_hook_command},
    {"set_claude_hook", claude_hook::set_claude_hook_command},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

// Names must match exactly, including case. The pointer leads into the constant table and stays
// valid for the life of the process.
const Command* find(std::string_view name) {
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace ambrel::commands
