/*
 * Decodes a command's JSON arguments. parse guarantees an object, and the typed readers then look
 * up their key through value, which merges a missing key and null into one null pointer. The
 * required readers build on the optional ones and turn "none" into an error.
 */
#include "app/base/args.hpp"

namespace ambrel::args {

Result<Args> Args::parse(std::string_view command, std::string_view text) {
    const std::string name(command);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Args(name, Json::object());
    // With exceptions off, malformed text comes back as a discarded value, so one check covers it
    // and valid JSON of another type.
    Json object = Json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return err(ErrorKind::Invalid, "the arguments of command `" + name + "` are not a JSON object");
    return Args(name, std::move(object));
}

// The pointer leads into object_, so it must not outlive this Args.
const Json* Args::value(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

Error Args::invalid(std::string_view key, std::string_view expected) const {
    return err(ErrorKind::Invalid, "invalid argument `" + std::string(key) + "` of command `" + command_ +
                                       "`: expected " + std::string(expected));
}

Error Args::missing(std::string_view key) const {
    return err(ErrorKind::Invalid, "missing argument `" + std::string(key) + "` of command `" + command_ + "`");
}

Result<std::optional<std::string>> Args::text(std::string_view key) const {
    const Json* v = value(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

// A value of the wrong type is reported by text before the check for none; an empty string counts
// as present.
Result<std::string> Args::required_text(std::string_view key) const {
    TRY_ASSIGN(v, text(key));
    if (!v) return missing(key);
    return std::move(*v);
}

Result<std::optional<uint64_t>> Args::count(std::string_view key) const {
    const Json* v = value(key);
    if (!v) return std::optional<uint64_t>();
    // A float is refused even when whole: the page sends counts as integers.
    if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
    // Takes signed values such as a parsed "-0". The unsigned test must come first, since
    // is_number_integer also holds for unsigned numbers and one above INT64_MAX would not fit
    // int64_t.
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return std::optional<uint64_t>(static_cast<uint64_t>(v->get<int64_t>()));
    return invalid(key, "a non-negative integer");
}

Result<std::optional<bool>> Args::flag(std::string_view key) const {
    const Json* v = value(key);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean()) return invalid(key, "true or false");
    return std::optional<bool>(v->get<bool>());
}

Result<bool> Args::required_flag(std::string_view key) const {
    TRY_ASSIGN(v, flag(key));
    if (!v) return missing(key);
    return *v;
}

}  // namespace ambrel::args
