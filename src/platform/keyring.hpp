// Secret items kept for the application: generic items named by a service
// (the bundle identifier) and an account (the device id), each holding one
// secret text (the device token).
//
// `desktop_keyring` is the application's: the desktop's Secret Service
// (GNOME Keyring, KWallet) through libsecret, and `file_keyring` where none
// answers. `file_keyring` keeps items in one file of mode 0600 in a
// directory of the application's own. A failed or damaged read is an error,
// never an absent item; a damaged file is kept aside, under a dated name,
// by the next write or removal, which then starts a new file.
//
// The calls block (a Secret Service may ask the user to unlock a
// collection): keep them off threads that must stay responsive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The items in `dir`/keyring.json (mode 0600), written durably. A file that
// is damaged (cut short, not the keyring's JSON, nested too deep, too large,
// not a regular file) makes a read fail (Corrupt); a write or a removal
// moves it aside as `damaged_keyring_name(now)` ("-2", "-3"... before
// ".json" when that name is taken; never over a file) and goes on with an
// empty keyring, so a new sign-in is never blocked by it. A file the system
// refuses to read (Io) is never moved: the call fails. `now_ms` gives the
// time of the name (default: the system clock).
std::unique_ptr<Keyring> file_keyring(std::filesystem::path dir, std::function<int64_t()> now_ms = {});

// "keyring.damaged-<UTC %Y%m%dT%H%M%SZ>.json": the name a damaged keyring
// file is kept under, dated as the damaged local store is.
std::string damaged_keyring_name(int64_t now_ms);

// Generic items of the Secret Service with the attributes "service" and
// "account" (the schema name is not matched, so an item that `secret-tool
// store --label=... service S account A` made is found). Where no Secret
// Service answers (no session bus, none running, a call that times out, a
// locked collection that cannot be unlocked) every call fails (kind
// Refused, "Secret Service: ..."). Service, account and secret must be
// UTF-8 text without NUL (else Invalid).
std::unique_ptr<Keyring> secret_service_keyring();

// The Secret Service while one answers, else the file keyring of `dir`:
// a write goes to the Secret Service (and removes the file's copy of the
// item), or to the file when none answers; a read takes the file's copy
// first (it is newer: it exists only while no Secret Service answered),
// then the Secret Service's; a removal clears both. A damaged file fails a
// read, and is moved aside by a write or a removal (see `file_keyring`):
// with a Secret Service answering, a write stores the item there and then
// removes the file's copy, which moves the damaged file aside.
std::unique_ptr<Keyring> desktop_keyring(std::filesystem::path dir);

}  // namespace ambrel::platform
