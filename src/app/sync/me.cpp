/*
 * Turns parsed JSON into the account types, giving either a complete value or none. The decoder of
 * the whole answer builds on those for the user and the workspace, so one bad part rejects
 * everything. The policy need only be present: it is carried over unchecked and interpreted by
 * capture_enabled.
 */
#include "app/sync/me.hpp"

namespace ambrel::sync {

std::optional<User> decode_user(const api::Json& value) {
    if (!value.is_object()) return std::nullopt;
    User user;
    std::optional<std::string> email = api::text_member(value, "email");
    if (!email) return std::nullopt;
    user.email = std::move(*email);
    auto name = value.find("name");
    // A missing or null name leaves the field empty, but any other type, such as the number 5,
    // rejects the user.
    if (name != value.end() && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        user.name = name->get<std::string>();
    }
    return user;
}

std::optional<Workspace> decode_workspace(const api::Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::optional<std::string> id = api::text_member(value, "id");
    std::optional<std::string> name = api::text_member(value, "name");
    if (!id || !name) return std::nullopt;
    return Workspace{std::move(*id), std::move(*name)};
}

std::optional<Me> decode_me(const api::Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto user = value.find("user");
    auto workspace = value.find("workspace");
    auto policy = value.find("content_capture");
    auto days = value.find("lookback_days");
    if (user == value.end() || workspace == value.end() || policy == value.end() || days == value.end())
        return std::nullopt;
    Me me;
    std::optional<User> u = decode_user(*user);
    std::optional<Workspace> w = decode_workspace(*workspace);
    if (!u || !w) return std::nullopt;
    // Non-negative integers parse as unsigned; negative ones and fractions do not.
    if (!days->is_number_unsigned() || days->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    me.user = std::move(*u);
    me.workspace = std::move(*w);
    me.content_capture = *policy;
    // The range check above makes this cast lossless: 4294967295 passes, 4294967296 has been
    // refused.
    me.lookback_days = static_cast<uint32_t>(days->get<uint64_t>());
    return me;
}

bool capture_enabled(const api::Json& policy) {
    if (!policy.is_object()) return false;
    auto enabled = policy.find("enabled");
    // The type test must precede get<bool>, which throws on other types; 1 or the string "true"
    // therefore gives false.
    return enabled != policy.end() && enabled->is_boolean() && enabled->get<bool>();
}

}  // namespace ambrel::sync
