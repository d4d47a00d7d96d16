// collectorctl: drives the collection engine from a shell. Each subcommand
// lives in its own cmd_*.cpp. Exit status: 0 success, 1 failure, 2 usage.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ambrel::cli {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // --flag VALUE
    std::set<std::string> switches;             // --flag

    bool has(const std::string& flag) const { return switches.count(flag) > 0; }
    std::optional<std::string> value(const std::string& flag) const {
        auto it = values.find(flag);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// Reports a usage error on standard error; gives 2.
int usage(const std::string& message);
// Reports a failure as one sentence on standard error; gives 1.
int fail(const std::string& message);

// --data-dir, or the engine's default data directory.
std::filesystem::path data_dir(const Args& args);

// Parses an unsigned decimal flag value; none when absent, usage error flag set when invalid.
std::optional<uint64_t> unsigned_value(const Args& args, const std::string& flag, bool& bad);

int cmd_open(const Args&);
int cmd_homes(const Args&);
int cmd_read(const Args&);
int cmd_redact(const Args&);
int cmd_accounts(const Args&);
int cmd_scan(const Args&);
int cmd_status(const Args&);
int cmd_batch(const Args&);
int cmd_ack(const Args&);
int cmd_reset_sent(const Args&);
int cmd_watch_roots(const Args&);
int cmd_call(const Args&);

}  // namespace ambrel::cli
