#include "app/base/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"

namespace ambrel::settings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A settings file is a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

// The text as one JSON value followed only by white space, or none. A key
// that repeats in any object makes the text unreadable: which of the two
// values was meant cannot be told.
std::optional<Json> parse_strict(std::string_view text) {
    // The parser below would skip a byte-order mark, which is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (json::nested_deeper_than(text)) return std::nullopt;
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second) duplicate = true;
                break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            default: break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

// Each `read` takes a value of the matching JSON type into `out` and is
// false for any other type or a number out of range.
bool read(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

bool read(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    std::string text;
    if (!read(v, text)) return false;
    out = std::move(text);
    return true;
}

bool read(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// The parser stores every integer written without a sign as unsigned;
// negative numbers, "-0" and fractions are refused.
bool read_unsigned(const Json& v, uint64_t max, uint64_t& out) {
    if (!v.is_number_unsigned()) return false;
    out = v.get<uint64_t>();
    return out <= max;
}

bool read(const Json& v, uint32_t& out) {
    uint64_t n = 0;
    if (!read_unsigned(v, UINT32_MAX, n)) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

bool read(const Json& v, std::optional<uint64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    uint64_t n = 0;
    if (!read_unsigned(v, UINT64_MAX, n)) return false;
    out = n;
    return true;
}

bool read(const Json& v, std::optional<Account>& out);

// Reads the member `key` of `object` into `out` when it is there; true when
// it is absent (the default stays).
template <class T>
bool member(const Json& object, const char* key, T& out) {
    const auto it = object.find(key);
    return it == object.end() || read(*it, out);
}

bool required(const Json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    return it != object.end() && read(*it, out);
}

bool read(const Json& v, std::optional<Account>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_object()) return false;
    Account a;
    if (!required(v, "email", a.email) || !member(v, "name", a.name) || !required(v, "workspace_id", a.workspace_id) ||
        !required(v, "workspace_name", a.workspace_name))
        return false;
    out = std::move(a);
    return true;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<Settings> decode_settings(std::string_view text) {
    const std::optional<Json> root = parse_strict(text);
    if (!root || !root->is_object()) return std::nullopt;
    Settings s;
    const Json& o = *root;
    const bool ok = member(o, "device_id", s.device_id) && member(o, "account", s.account) &&
                    member(o, "dashboard_url", s.dashboard_url) && member(o, "ingest_url", s.ingest_url) &&
                    member(o, "paused", s.paused) && member(o, "consent_given", s.consent_given) &&
                    member(o, "theme", s.theme) && member(o, "autostart_initialized", s.autostart_initialized) &&
                    member(o, "lookback_days", s.lookback_days) && member(o, "last_sync_at", s.last_sync_at) &&
                    member(o, "auto_update", s.auto_update) && member(o, "sent_device", s.sent_device);
    if (!ok) return std::nullopt;
    return s;
}

nlohmann::ordered_json account_json(const std::optional<Account>& account) {
    if (!account) return nullptr;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["email"] = account->email;
    o["name"] = or_null(account->name);
    o["workspace_id"] = account->workspace_id;
    o["workspace_name"] = account->workspace_name;
    return o;
}

std::string encode_settings(const Settings& s) {
    using Ordered = nlohmann::ordered_json;
    Ordered o = Ordered::object();
    o["device_id"] = or_null(s.device_id);
    o["account"] = account_json(s.account);
    o["dashboard_url"] = s.dashboard_url;
    o["ingest_url"] = s.ingest_url;
    o["paused"] = s.paused;
    o["consent_given"] = s.consent_given;
    o["theme"] = s.theme;
    o["autostart_initialized"] = s.autostart_initialized;
    o["lookback_days"] = s.lookback_days;
    o["last_sync_at"] = or_null(s.last_sync_at);
    o["auto_update"] = s.auto_update;
    o["sent_device"] = or_null(s.sent_device);
    return o.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Settings read_settings_file(const fs::path& data_dir) {
    // A link is followed: a user may keep the file elsewhere. Whatever cannot
    // be read counts as no file at all.
    std::error_code ec;
    const fs::path path = fs::canonical(data_dir / kFileName, ec);
    if (ec) return Settings{};
    const Result<std::string> bytes = read_small_file(path, kMaxFileBytes);
    if (!bytes) return Settings{};
    return decode_settings(*bytes).value_or(Settings{});
}

Status write_settings_file(const Settings& settings, const fs::path& data_dir) {
    TRY(make_private_dir(data_dir));
    std::error_code ec;
    const std::string text = encode_settings(settings);
    // A link in place of settings.json stays, as it is read: the file it
    // leads to is replaced, through a temporary file beside that file (a
    // link that leads nowhere is replaced by the file).
    fs::path target = data_dir / kFileName;
    if (fs::is_symlink(target, ec)) {
        if (fs::path real = fs::canonical(target, ec); !ec) target = std::move(real);
    }
    const std::string name = target.filename().string();
    const std::string temp = target == data_dir / kFileName ? std::string(kTempFileName) : name + ".tmp";
    // The file holds the user's e-mail and device id: the user's alone (also
    // where a link leads, whose directory is the user's own choice).
    return replace_file_durably(target.parent_path(), temp, name, text, kPrivateFileMode);
}

void save_settings_file(const Settings& settings, const fs::path& data_dir) {
    // Nothing is reported or retried: the next change writes the whole file again.
    (void)write_settings_file(settings, data_dir);
}

}  // namespace ambrel::settings
