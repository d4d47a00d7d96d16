// The program `ambrel-statusline`: the status-line mode of `ambrel` on its
// own, for the Claude Code hook. Claude Code starts it on every redraw of its
// status line, so it links nothing of the desktop.
#include <optional>
#include <string>
#include <vector>

#include "app/insights/statusline.hpp"
#include "common/command_line.hpp"

namespace {

using namespace ambrel;

constexpr command_line::Option kOptions[] = {
    {statusline::kFlag, "[PATH]",
     "read Claude Code's status JSON on standard input, print its status line (PATH: the hook's saved entry)", true},
};
constexpr command_line::Program kProgram{
    "ambrel-statusline", "--claude-statusline [PATH]",
    "Quorvel Ambrel's status line for Claude Code: records the plan limits and prints the line.", kOptions};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    command_line::Parsed parsed = command_line::parse(kProgram, args);
    // Without its mode there is nothing to do: a usage error.
    if (parsed.outcome == command_line::Parsed::Outcome::Run && !parsed.has(statusline::kFlag)) {
        parsed.outcome = command_line::Parsed::Outcome::Refused;
        parsed.refusal = "missing option '" + std::string(statusline::kFlag) + "'";
    }
    if (std::optional<int> status = command_line::answer(kProgram, parsed)) return *status;
    return statusline::run(parsed.rest, statusline::options_from_environment());
}
