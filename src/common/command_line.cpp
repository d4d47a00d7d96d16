/*
 * Checks a program's arguments against its table of options and words the help, version and
 * refusal texts. parse prints nothing and only returns a Parsed value; answer then prints what
 * that outcome calls for and gives the exit code, or none when the program should go on and run.
 * After that, has and value look up what was given.
 */
#include "common/command_line.hpp"

#include <algorithm>
#include <cstdio>

#include "common/version.hpp"

namespace ambrel::command_line {
namespace {

// These two stand outside the program's table: parse tests them before the lookup, and usage lists
// them after the program's own options.
constexpr Option kHelp{"--help", "", "show this help and exit"};
constexpr Option kVersionOption{"--version", "", "show the version and exit"};

// The pointer refers into the program's own options and is null for an unknown name.
const Option* find(const Program& program, std::string_view name) {
    for (const Option& o : program.options)
        if (o.name == name) return &o;
    return nullptr;
}

// Starts from a fresh Parsed, so options accepted before the bad argument are dropped.
Parsed refused(std::string why) {
    Parsed p;
    p.outcome = Parsed::Outcome::Refused;
    p.refusal = std::move(why);
    return p;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

bool Parsed::has(std::string_view name) const {
    return std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.name == name; });
}

std::optional<std::string> Parsed::value(std::string_view name) const {
    // Searched from the back, so the last one wins: "--port 1 --port 2" gives "2".
    for (auto it = given.rbegin(); it != given.rend(); ++it)
        if (it->name == name) return it->value;
    return std::nullopt;
}

Parsed parse(const Program& program, std::span<const std::string> args) {
    Parsed parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are judged from left to right: help wins over whatever follows it, but an
        // unknown option ahead of it is refused first.
        if (arg == "-h" || arg == kHelp.name) return Parsed{Parsed::Outcome::Help, {}, {}, {}};
        if (arg == kVersionOption.name) return Parsed{Parsed::Outcome::Version, {}, {}, {}};
        if (!arg.starts_with("-") || arg == "-") return refused("unexpected argument " + quoted(arg));
        // Only the first "=" splits: "--out=a=b" gives the name "--out" and the value "a=b".
        // Without one, the whole argument is the name.
        const size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, equals);
        const Option* option = find(program, name);
        if (!option) return refused("unknown option " + quoted(name));
        // A mode option ends the parsing: the arguments after it go unchecked into rest, which
        // refers to the caller's strings, so those must outlive the result.
        if (option->mode) {
            if (i != 0 || equals != std::string::npos)
                return refused("option " + quoted(name) + " must come first, alone");
            parsed.given.push_back(Given{option->name, {}});
            parsed.rest = args.subspan(1);
            return parsed;
        }
        if (option->value.empty()) {
            if (equals != std::string::npos) return refused("option " + quoted(name) + " takes no value");
            parsed.given.push_back(Given{option->name, {}});
        } else if (equals != std::string::npos) {
            parsed.given.push_back(Given{option->name, arg.substr(equals + 1)});
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--name --help" sets the value
            // "--help". Moving i on keeps it from being read as an option.
            parsed.given.push_back(Given{option->name, args[++i]});
        } else {
            return refused("option " + quoted(name) + " needs a value (" + std::string(option->value) + ")");
        }
    }
    return parsed;
}

std::string usage(const Program& program) {
    std::string out = "usage: " + std::string(program.name) + " " + std::string(program.synopsis) + "\n" +
                      std::string(program.summary) + "\n\noptions:\n";
    std::vector<std::pair<std::string, std::string_view>> lines;
    for (const Option& o : program.options)
        lines.emplace_back(std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)), o.help);
    lines.emplace_back("-h, --help", kHelp.help);
    lines.emplace_back(std::string(kVersionOption.name), kVersionOption.help);
    // The widest left part is found first so that the help texts line up. At width 10, "--version"
    // (9 characters) gets 3 spaces; the subtraction cannot go below zero.
    size_t width = 0;
    for (const auto& [left, help] : lines) width = std::max(width, left.size());
    for (const auto& [left, help] : lines)
        out += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(help) + "\n";
    return out;
}

std::string version_line(const Program& program) {
    return std::string(program.name) + " " + std::string(kVersion) + "\n";
}

std::optional<int> answer(const Program& program, const Parsed& parsed) {
    switch (parsed.outcome) {
        case Parsed::Outcome::Run: return std::nullopt;
        case Parsed::Outcome::Help: std::fputs(usage(program).c_str(), stdout); return 0;
        case Parsed::Outcome::Version: std::fputs(version_line(program).c_str(), stdout); return 0;
        case Parsed::Outcome::Refused:
            // A refusal goes to stderr with code 2, leaving stdout for the help and version texts
            // that were asked for.
            std::fprintf(stderr, "%s: %s\n%s", std::string(program.name).c_str(), parsed.refusal.c_str(),
                         usage(program).c_str());
            return 2;
    }
    return 2;
}

}  // namespace ambrel::command_line
