// A program's command line as every Linux program reads it: a table of its
// options, "--help" and "--version" answered from it, anything else refused
// before the program starts anything.
//
// An option is a switch ("--minimized"), takes a value ("--name VALUE" or
// "--name=VALUE"), or is a mode: allowed only as the first argument, it owns
// the rest of the line ("--claude-statusline PATH", which Claude Code runs
// and which must never be refused). "-h" and "--help" ask for the usage,
// "--version" for the version line; the first of them on the line wins,
// unless an unknown option or an argument comes before it. The programs
// take no plain arguments: one is refused like an unknown option.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::command_line {

struct Option {
    std::string_view name;   // "--minimized"
    std::string_view value;  // the value's name in the usage ("PATH"); empty for a switch
    std::string_view help;   // one line
    bool mode = false;       // first argument only; the rest of the line is its own
};

struct Program {
    std::string_view name;      // "ambrel"
    std::string_view synopsis;  // what follows the name in the usage line ("[OPTION]...")
    std::string_view summary;   // one sentence under it
    std::span<const Option> options;
};

struct Given {
    std::string_view name;
    std::string value;  // empty for a switch
};

struct Parsed {
    enum class Outcome { Run, Help, Version, Refused };
    Outcome outcome = Outcome::Run;
    std::vector<Given> given;  // in command-line order (Run)
    // After a mode: the arguments that follow it (a view of the parsed ones).
    std::span<const std::string> rest;
    std::string refusal;  // why (Refused): "unknown option '--x'"

    bool has(std::string_view name) const;
    // The last value given for `name`.
    std::optional<std::string> value(std::string_view name) const;
};

Parsed parse(const Program& program, std::span<const std::string> args);

// The usage text: the usage line, the summary and one line per option
// (the program's own, then --help and --version), ending in a newline.
std::string usage(const Program& program);

// "<name> <version>\n".
std::string version_line(const Program& program);

// Answers what `parsed` asks for: the usage on standard output (Help), the
// version line (Version), or "<name>: <refusal>" and the usage on standard
// error (Refused). Gives the exit status (0, 0, 2), or none when the
// program is to run.
std::optional<int> answer(const Program& program, const Parsed& parsed);

}  // namespace ambrel::command_line
