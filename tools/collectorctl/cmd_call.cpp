/*
 * Finds a command by name, decodes its optional JSON arguments, runs it on the data directory and
 * prints the answer text unchanged. A bad count, an unknown name, undecodable arguments and an
 * `Invalid` error end with 2, other errors with 1; nothing goes to standard output in those cases.
 */
#include <iostream>

#include "app/insights/commands.hpp"
#include "app/base/args.hpp"
#include "cli.hpp"

namespace ambrel::cli {

int cmd_call(const Args& args) {
    if (args.positional.empty() || args.positional.size() > 2)
        return usage("usage: collectorctl call COMMAND [ARGS_JSON] [--data-dir D]");
    const std::string& name = args.positional[0];
    const commands::Command* command = commands::find(name);
    if (!command) return usage("unknown command \"" + name + "\"");
    auto decoded = args::Args::parse(name, args.positional.size() == 2 ? args.positional[1] : "");
    if (!decoded.ok()) return usage(decoded.error().message);
    auto answer = command->run(data_dir(args), *decoded);
    if (!answer.ok()) {
        // A refused argument stopped the command before it ran: a usage error.
        if (answer.error().kind == ErrorKind::Invalid) return usage(answer.error().message);
        return fail(answer.error().message);
    }
    std::cout << *answer << "\n";
    return 0;
}

}  // namespace ambrel::cli
