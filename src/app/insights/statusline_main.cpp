// The program `ambrel-statusline`: the status-line mode of `ambrel` on its
// own, for the Claude Code hook. Claude Code starts it on every redraw of its
// status line, so it links nothing of the desktop.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "app/insights/statusline.hpp"

int main(int argc, char** argv) {
    using namespace ambrel;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty() || args.front() != statusline::kFlag) {
        std::fprintf(stderr, "usage: ambrel-statusline --claude-statusline [PATH]\n");
        return 2;
    }
    return statusline::run(std::span(args).subspan(1), statusline::options_from_environment());
}
