// The application's own settings: one record, kept in settings.json in the
// data directory, read once at start and written whole after every change.
//
// Reading never fails: a missing, unreadable or damaged file (not one JSON
// object, a wrong type, a number out of range, a duplicate key, an account
// without its required keys) gives the defaults, silently. Keys a file lacks
// take their defaults; unknown keys are skipped. The base addresses are kept
// as stored texts; checking them is left to whoever uses them.
//
// Writing goes to settings.json.tmp, which is flushed to disk and then renamed
// over settings.json, so a failed write leaves the previous file intact (and
// may leave the temporary file behind). A link in place of settings.json is
// kept: the file it leads to is replaced, through "<its name>.tmp" beside it.
// A document nested deeper than json::kMaxDepth is damaged. Callers serialise writes themselves
// (the engine holds its settings lock while it saves).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::settings {

inline constexpr std::string_view kDefaultDashboardUrl = "https://app.quorvel.com";
inline constexpr std::string_view kDefaultIngestUrl = "https://ingest.quorvel.com";
inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kTempFileName = "settings.json.tmp";

// The signed-in identity as the service reported it.
struct Account {
    std::string email;
    std::optional<std::string> name;
    std::string workspace_id;
    std::string workspace_name;

    bool operator==(const Account&) const = default;
};

// Fields in file order; a default-constructed record holds the defaults.
struct Settings {
    std::optional<std::string> device_id;
    std::optional<Account> account;
    std::string dashboard_url{kDefaultDashboardUrl};
    std::string ingest_url{kDefaultIngestUrl};
    bool paused = false;
    bool consent_given = false;
    std::string theme = "system";  // "system", "light" or "dark"
    bool autostart_initialized = false;
    uint32_t lookback_days = 90;
    std::optional<uint64_t> last_sync_at;  // epoch milliseconds
    bool auto_update = true;
    std::optional<std::string> sent_device;  // the device the store's sent marks belong to

    bool operator==(const Settings&) const = default;
};

// The account as the JSON object both the file and the state document hold:
// {"email", "name" (null when none), "workspace_id", "workspace_name"}, in
// that order; null when there is no account.
nlohmann::ordered_json account_json(const std::optional<Account>& account);

// The record in a settings file's text, or none when the text is damaged.
std::optional<Settings> decode_settings(std::string_view text);

// The file's text: two-space indented JSON in file order, absent values as
// null, no newline after the closing brace; invalid UTF-8 in a text is
// written as U+FFFD.
std::string encode_settings(const Settings& settings);

// The settings of `data_dir`/settings.json; the defaults when the file is
// missing, unreadable or damaged.
Settings read_settings_file(const std::filesystem::path& data_dir);

// Writes the whole record to `data_dir`/settings.json (creating the
// directory) and makes it durable. Errors: Io from the step that failed; a
// failure before the rename leaves settings.json as it was.
Status write_settings_file(const Settings& settings, const std::filesystem::path& data_dir);

// The same write for callers that do not report its failure.
void save_settings_file(const Settings& settings, const std::filesystem::path& data_dir);

}  // namespace ambrel::settings
