#include "platform/keyring.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/utc.hpp"

namespace ambrel::platform {

namespace {

constexpr std::string_view kFileName = "keyring.json";
constexpr std::string_view kTempFileName = "keyring.json.tmp";
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr std::string_view kDamaged = "the keyring file is damaged";

namespace fs = std::filesystem;

bool taken(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first of "NAME.json", "NAME-2.json"... that is free in `dir`, NAME
// being damaged_keyring_name's stem.
fs::path free_damaged_name(const fs::path& dir, int64_t now_ms) {
    const std::string name = damaged_keyring_name(now_ms);
    const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
    for (int n = 1;; ++n) {
        const fs::path candidate = dir / (n == 1 ? name : stem + "-" + std::to_string(n) + ".json");
        if (!taken(candidate)) return candidate;
    }
}

struct Item {
    std::string service, account, secret;
};

// The file: a JSON array of {"service", "account", "secret"} objects.
// A file that cannot be read as such (cut short, not JSON, not a regular
// file) holds nothing that can be used: the calls that change the keyring
// move it aside under a dated name and start a new file. A read reports it
// (Corrupt), as it does a file the system refuses to read (Io), which is
// never moved.
class FileKeyring final : public Keyring {
public:
    FileKeyring(fs::path dir, std::function<int64_t()> now_ms) : dir_(std::move(dir)), now_ms_(std::move(now_ms)) {}

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        TRY_ASSIGN(items, load());
        for (const Item& item : items)
            if (item.service == service && item.account == account) return std::optional<std::string>(item.secret);
        return std::optional<std::string>();
    }

    Status write(std::string_view service, std::string_view account, std::string_view secret) override {
        TRY_ASSIGN(items, load_or_set_aside());
        bool found = false;
        for (Item& item : items) {
            if (item.service == service && item.account == account) {
                item.secret = secret;
                found = true;
            }
        }
        if (!found) items.push_back(Item{std::string(service), std::string(account), std::string(secret)});
        return save(items);
    }

    Status remove(std::string_view service, std::string_view account) override {
        TRY_ASSIGN(items, load_or_set_aside());
        const auto before = items.size();
        std::erase_if(items, [&](const Item& item) { return item.service == service && item.account == account; });
        if (items.size() == before) return ok_status();
        return save(items);
    }

private:
    // The items, or none once a damaged file is moved aside.
    Result<std::vector<Item>> load_or_set_aside() const {
        auto items = load();
        if (items.ok() || items.error().kind != ErrorKind::Corrupt) return items;
        TRY(set_aside());
        return std::vector<Item>();
    }

    // Moves the damaged file to a free dated name beside it, never over
    // another file.
    Status set_aside() const {
        const fs::path from = dir_ / kFileName;
        for (;;) {
            const fs::path to = free_damaged_name(dir_, now_ms_ ? now_ms_() : utc::now_ms());
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
                std::fprintf(stderr, "%s: moved to %s\n", std::string(kDamaged).c_str(), to.c_str());
                return ok_status();
            }
            if (errno == EEXIST) continue;            // taken meanwhile: the next name
            if (errno == ENOENT) return ok_status();  // moved by another call meanwhile
            return from_errno("moving the damaged " + from.string() + " aside", errno);
        }
    }

    Result<std::vector<Item>> load() const {
        auto bytes = read_small_file(dir_ / kFileName, kMaxFileBytes);
        if (!bytes.ok()) {
            if (bytes.error().kind == ErrorKind::NotFound) return std::vector<Item>();
            return std::move(bytes).error();
        }
        if (json::nested_deeper_than(*bytes)) return err(ErrorKind::Corrupt, std::string(kDamaged));
        const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
        if (!doc.is_array()) return err(ErrorKind::Corrupt, std::string(kDamaged));
        std::vector<Item> items;
        for (const auto& entry : doc) {
            if (!entry.is_object()) return err(ErrorKind::Corrupt, std::string(kDamaged));
            const auto text = [&](const char* key) -> const std::string* {
                auto it = entry.find(key);
                return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
            };
            const std::string *service = text("service"), *account = text("account"), *secret = text("secret");
            if (!service || !account || !secret) return err(ErrorKind::Corrupt, std::string(kDamaged));
            items.push_back(Item{*service, *account, *secret});
        }
        return items;
    }

    Status save(const std::vector<Item>& items) const {
        nlohmann::json doc = nlohmann::json::array();
        for (const Item& item : items)
            doc.push_back({{"service", item.service}, {"account", item.account}, {"secret", item.secret}});
        return replace_private_file(dir_, kTempFileName, kFileName,
                                    doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    fs::path dir_;
    std::function<int64_t()> now_ms_;
};

}  // namespace

std::string damaged_keyring_name(int64_t now_ms) {
    // "2026-12-13T09:15:00Z" -> "20261213T091500Z"
    std::string stamp;
    for (char c : utc::format_seconds(now_ms).value_or("0000-00-00T00:00:00Z"))
        if (c != '-' && c != ':') stamp += c;
    return "keyring.damaged-" + stamp + ".json";
}

std::unique_ptr<Keyring> file_keyring(std::filesystem::path dir, std::function<int64_t()> now_ms) {
    return std::make_unique<FileKeyring>(std::move(dir), std::move(now_ms));
}

}  // namespace ambrel::platform
