// The account as the service describes it: the answer of GET
// /v1/desktop/me (the user, the workspace, its content-capture policy and
// look-back), read by strict decoders. The cycle refreshes it (cycle.hpp);
// sign-in reads the user and the workspace of its own answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/api.hpp"

namespace ambrel::sync {

inline constexpr std::string_view kMePath = "/v1/desktop/me";
inline constexpr std::string_view kUnreadableAnswer = "Quorvel sent an answer this version can't read.";

struct User {
    std::string email;
    std::optional<std::string> name;  // none when missing or null
};
struct Workspace {
    std::string id;
    std::string name;
};
// The answer of GET /v1/desktop/me.
struct Me {
    User user;
    Workspace workspace;
    api::Json content_capture;  // the workspace's policy as sent (null is a value)
    uint32_t lookback_days = 0;
};

// Strict decoders: an object with every required key of the right type;
// other keys are skipped. (A repeated key never gets here: the client makes
// such an answer null.)
std::optional<User> decode_user(const api::Json& value);
std::optional<Workspace> decode_workspace(const api::Json& value);
std::optional<Me> decode_me(const api::Json& value);

// Whether a content-capture policy turns capture on: an object whose
// "enabled" is the boolean true.
bool capture_enabled(const api::Json& policy);

}  // namespace ambrel::sync
