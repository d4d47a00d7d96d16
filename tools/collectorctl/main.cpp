/*
 * Picks the subcommand from the first argument, sorts the remaining ones into values, switches and
 * positionals, and runs its handler. The table `kCommands` drives all of this: it holds the flags
 * each command accepts and the synopsis printed in help. The handler's return value becomes the
 * exit status, where 2 stands for wrong usage and 1 for a failure. The helpers at the top are
 * shared by the handlers.
 */
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli.hpp"
#include "collector/collector.hpp"

namespace ambrel::cli {

// Prints the message and returns the exit status, so that a handler can write `return usage(...)`.
int usage(const std::string& message) {
    std::cerr << "collectorctl: " << message << "\n";
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "collectorctl: " << message << "\n";
    return 1;
}

std::filesystem::path data_dir(const Args& args) {
    if (auto d = args.value("--data-dir")) return *d;
    return default_data_dir();
}

// Returns nothing both for an absent flag and for a malformed value; only the latter sets `bad`.
// As `bad` is never cleared here, a caller can read several flags and test it once.
std::optional<uint64_t> unsigned_value(const Args& args, const std::string& flag, bool& bad) {
    auto v = args.value(flag);
    if (!v) return std::nullopt;
    char* end = nullptr;
    // `strtoull` sets errno on overflow but never resets it, so an old value would look like an
    // error.
    errno = 0;
    const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    // An empty text, trailing characters as in `10k`, and overflow are refused. The minus sign
    // needs its own test because `strtoull` accepts `-1` and wraps it to the largest value.
    if (v->empty() || *end != '\0' || errno != 0 || (*v)[0] == '-') {
        bad = true;
        return std::nullopt;
    }
    return n;
}

namespace {

// A flag in `value_flags` consumes the argument after it; one in `switch_flags` stands alone. A
// flag in neither set is refused before the handler runs.
struct Command {
    const char* name;
    int (*run)(const Args&);
    std::set<std::string> value_flags;
    std::set<std::string> switch_flags;
    const char* synopsis;
};

const Command kCommands[] = {
    {"open", cmd_open, {"--data-dir"}, {}, "open --data-dir DIR"},
    {"homes", cmd_homes, {}, {"--json"}, "homes [--json]"},
    {"read", cmd_read, {"--offset", "--budget"}, {"--zstd"}, "read PATH [--offset N] [--budget BYTES] [--zstd]"},
    {"redact", cmd_redact, {"--cap"}, {}, "redact [--cap BYTES]"},
    {"accounts", cmd_accounts, {}, {"--json"}, "accounts [--json]"},
    {"scan",
     cmd_scan,
     {"--data-dir", "--lookback-days", "--import-threads"},
     {"--capture", "--until-done"},
     "scan [--data-dir D] [--lookback-days N] [--import-threads N] [--capture] [--until-done]"},
    {"status", cmd_status, {"--data-dir"}, {"--json"}, "status [--data-dir D] [--json]"},
    {"batch", cmd_batch, {"--data-dir"}, {}, "batch usage|content TOOL [--data-dir D]"},
    {"ack", cmd_ack, {"--data-dir"}, {}, "ack BATCH_ID [--data-dir D]"},
    {"reset-sent", cmd_reset_sent, {"--data-dir"}, {}, "reset-sent [--data-dir D]"},
    {"watch-roots", cmd_watch_roots, {}, {"--json"}, "watch-roots [--json]"},
    {"call", cmd_call, {"--data-dir"}, {}, "call COMMAND [ARGS_JSON] [--data-dir D]"},
};

int print_usage() {
    std::cerr << "usage: collectorctl COMMAND [ARGS]\n";
    for (const auto& c : kCommands) std::cerr << "  collectorctl " << c.synopsis << "\n";
    return 2;
}

}  // namespace
}  // namespace ambrel::cli

int main(int argc, char** argv) {
    using namespace ambrel::cli;
    if (argc < 2) return print_usage();
    const Command* cmd = nullptr;
    for (const auto& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) cmd = &c;
    if (!cmd) return usage(std::string("unknown command \"") + argv[1] + "\"");
    Args args;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // A lone `--` and words with a single dash, such as `-x`, don't count as options and
        // become positionals.
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            if (cmd->value_flags.count(a)) {
                if (i + 1 >= argc) return usage(a + " needs a value");
                // The next argument is taken as it is, even if it begins with `--`. When a flag is
                // repeated, the last value wins.
                args.values[a] = argv[++i];
            } else if (cmd->switch_flags.count(a)) {
                args.switches.insert(a);
            } else {
                return usage("unknown option " + a + "; usage: collectorctl " + cmd->synopsis);
            }
        } else {
            args.positional.push_back(a);
        }
    }
    return cmd->run(args);
}
