// The argument object of a command as the page sends it (JSON), decoded one
// key at a time by the rule every command shares: a missing key or null is
// "none" for an optional argument and an error for a required one; a value
// of another type, a negative number or a fraction is refused. A refusal is
// an error of kind Invalid whose text names the argument and the command,
// and the command must not run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::args {

using Json = nlohmann::json;

class Args {
public:
    // The arguments of `command` from their JSON text: an object, or nothing
    // at all (no arguments). Anything else is refused.
    static Result<Args> parse(std::string_view command, std::string_view text);
    Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

    const std::string& command() const { return command_; }

    Result<std::optional<std::string>> text(std::string_view key) const;
    Result<std::string> required_text(std::string_view key) const;
    // A non-negative integer that fits 64 bits ("limit", "offset").
    Result<std::optional<uint64_t>> count(std::string_view key) const;
    Result<std::optional<bool>> flag(std::string_view key) const;
    Result<bool> required_flag(std::string_view key) const;

    // The value under `key` for a decoder of its own (the filter); null when
    // the key is missing or holds null.
    const Json* value(std::string_view key) const;
    // The refusal of the value under `key`: "expected" says what was wanted.
    Error invalid(std::string_view key, std::string_view expected) const;
    Error missing(std::string_view key) const;

private:
    std::string command_;
    Json object_;
};

}  // namespace ambrel::args
