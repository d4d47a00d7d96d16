#include "platform/keyring.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"

namespace ambrel::platform {

namespace {

constexpr std::string_view kFileName = "keyring.json";
constexpr std::string_view kTempFileName = "keyring.json.tmp";
constexpr size_t kMaxFileBytes = 1 << 20;

struct Item {
    std::string service, account, secret;
};

// The file: a JSON array of {"service", "account", "secret"} objects.
class FileKeyring final : public Keyring {
public:
    explicit FileKeyring(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        TRY_ASSIGN(items, load());
        for (const Item& item : items)
            if (item.service == service && item.account == account) return std::optional<std::string>(item.secret);
        return std::optional<std::string>();
    }

    Status write(std::string_view service, std::string_view account, std::string_view secret) override {
        TRY_ASSIGN(items, load());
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
        TRY_ASSIGN(items, load());
        const auto before = items.size();
        std::erase_if(items, [&](const Item& item) { return item.service == service && item.account == account; });
        if (items.size() == before) return ok_status();
        return save(items);
    }

private:
    Result<std::vector<Item>> load() const {
        auto bytes = read_small_file(dir_ / kFileName, kMaxFileBytes);
        if (!bytes.ok()) {
            if (bytes.error().kind == ErrorKind::NotFound) return std::vector<Item>();
            return std::move(bytes).error();
        }
        if (json::nested_deeper_than(*bytes)) return err(ErrorKind::Corrupt, "the keyring file is damaged");
        const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
        if (!doc.is_array()) return err(ErrorKind::Corrupt, "the keyring file is damaged");
        std::vector<Item> items;
        for (const auto& entry : doc) {
            if (!entry.is_object()) return err(ErrorKind::Corrupt, "the keyring file is damaged");
            const auto text = [&](const char* key) -> const std::string* {
                auto it = entry.find(key);
                return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
            };
            const std::string *service = text("service"), *account = text("account"), *secret = text("secret");
            if (!service || !account || !secret) return err(ErrorKind::Corrupt, "the keyring file is damaged");
            items.push_back(Item{*service, *account, *secret});
        }
        return items;
    }

    Status save(const std::vector<Item>& items) const {
        nlohmann::json doc = nlohmann::json::array();
        for (const Item& item : items)
            doc.push_back({{"service", item.service}, {"account", item.account}, {"secret", item.secret}});
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);  // a failure shows in the write
        return replace_file_durably(dir_, kTempFileName, kFileName,
                                    doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    }

    std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<Keyring> file_keyring(std::filesystem::path dir) {
    return std::make_unique<FileKeyring>(std::move(dir));
}

}  // namespace ambrel::platform
