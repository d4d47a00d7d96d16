// Secret items kept for the application: generic items named by a service
// (the bundle identifier) and an account (the device id), each holding one
// secret text (the device token).
//
// `file_keyring` keeps them in one file of mode 0600 in a directory of the
// application's own; it serves where no Secret Service answers. A failed or
// damaged read is an error, never an absent item.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::platform {

class Keyring {
public:
    virtual ~Keyring() = default;
    // The secret of the item, or none when there is no such item.
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its secret.
    virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; deleting an absent item succeeds.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The items in `dir`/keyring.json (mode 0600), written durably.
std::unique_ptr<Keyring> file_keyring(std::filesystem::path dir);

}  // namespace ambrel::platform
