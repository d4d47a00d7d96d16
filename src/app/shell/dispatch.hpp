// The page's commands: 30 names, each called with one JSON object of
// arguments and answered with a JSON value or an error text.
//
// Ten general commands are answered at once on the calling thread (the
// main thread); every other one runs as a task of its own on the runtime and
// answers when done. Arguments are decoded by the shared rules of
// app/base/args.hpp: a missing or mistyped argument answers its refusal text and
// the command does nothing else.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/shell.hpp"
#include "common/result.hpp"

namespace ambrel::main {

// The answer to one call: JSON text, or the error text the page shows.
// Called once, from any thread.
using Reply = std::function<void(Result<std::string>)>;

// Takes the call `name` with its arguments (JSON text; empty for none).
// False when `name` is none of the commands (names are exact and
// case-sensitive): the reply is then unused.
bool dispatch_command(App& app, std::string_view name, std::string_view args_json, Reply reply);

// The commands' names, in the order of the page's grant.
std::span<const std::string_view> command_names();

// The answer of the commands that later versions of this build serve.
inline constexpr std::string_view kNotAvailable = "Not available in this build.";

}  // namespace ambrel::main
