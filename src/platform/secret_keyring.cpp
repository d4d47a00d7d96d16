// The desktop keyring: generic items of the Secret Service (GNOME Keyring,
// KWallet) through libsecret, with the keyring file where none answers.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/keyring.hpp"

namespace ambrel::platform {

namespace {

// Items carry the attributes "service" and "account". Look-ups and removals
// go through this schema, which does not match its name, so an item stored
// by any program with these two attributes is found.
const SecretSchema& item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = SecretSchemaAttribute{"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// Owners of the library's objects, each freed by its own function.
template <auto free_fn>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        free_fn(object);
    }
};
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using PasswordPtr = std::unique_ptr<gchar, FreeWith<secret_password_free>>;
using HashPtr = std::unique_ptr<GHashTable, FreeWith<g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, FreeWith<secret_value_unref>>;

// How one call to the Secret Service ended.
enum class Answer { Done, Unavailable, Failed };

// No Secret Service answers: no session bus, none running or activatable,
// a call that timed out, or a locked collection that could not be unlocked.
bool unavailable(const GError& error) {
    if (error.domain == G_IO_ERROR || error.domain == G_DBUS_ERROR) return true;
    return error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED;
}

// Whether the session has a bus to ask at all. Without one GLib would try
// to start a bus of its own (and leave it running); there is nothing to ask.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) return false;
    struct stat st {};
    return ::stat((std::string(runtime_dir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Texts reach libsecret as C strings of UTF-8.
Status check_text(std::string_view what, std::string_view value) {
    if (value.find('\0') != std::string_view::npos || !g_utf8_validate(value.data(), value.size(), nullptr))
        return err(ErrorKind::Invalid, "the keyring's " + std::string(what) + " is not text");
    return ok_status();
}

Status check_texts(std::string_view service, std::string_view account) {
    TRY(check_text("service", service));
    return check_text("account", account);
}

Error keyring_error(const GError& error) {
    return err(ErrorKind::Refused, std::string("Secret Service: ") + error.message);
}

// The three calls on the Secret Service. Each answers how it ended, and on
// Failed sets `failure`.
class SecretService {
public:
    Answer lookup(const std::string& service, const std::string& account, std::optional<std::string>& secret,
                  Error& failure) {
        if (!session_bus_known()) return no_bus(failure);
        GError* raw = nullptr;
        PasswordPtr found(secret_password_lookup_sync(&item_schema(), nullptr, &raw, "service", service.c_str(),
                                                      "account", account.c_str(), nullptr));
        ErrorPtr error(raw);
        if (error) return classify(*error, failure);
        secret.reset();
        if (found) secret = std::string(found.get());
        return Answer::Done;
    }

    // Stores the item with only the two attributes, as `secret-tool store`
    // does, so that the Secret Service replaces an item that either wrote.
    Answer store(const std::string& service, const std::string& account, const std::string& secret, Error& failure) {
        if (!session_bus_known()) return no_bus(failure);
        const std::string label = "Quorvel Ambrel (" + account + ")";
        HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        ValuePtr value(secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* raw = nullptr;
        const gboolean stored = secret_service_store_sync(nullptr, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                          label.c_str(), value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) return classify(*error, failure);
        if (!stored) {
            failure = err(ErrorKind::Refused, "Secret Service: the item was not stored");
            return Answer::Failed;
        }
        return Answer::Done;
    }

    // Removes every item with these attributes; none there is no failure.
    Answer clear(const std::string& service, const std::string& account, Error& failure) {
        if (!session_bus_known()) return no_bus(failure);
        GError* raw = nullptr;
        (void)secret_password_clear_sync(&item_schema(), nullptr, &raw, "service", service.c_str(), "account",
                                         account.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error) return classify(*error, failure);
        return Answer::Done;
    }

private:
    static Answer no_bus(Error& failure) {
        failure = err(ErrorKind::Refused, "Secret Service: no session bus");
        return Answer::Unavailable;
    }

    static Answer classify(const GError& error, Error& failure) {
        failure = keyring_error(error);
        return unavailable(error) ? Answer::Unavailable : Answer::Failed;
    }
};

// The Secret Service alone: where none answers, the call fails.
class SecretServiceKeyring final : public Keyring {
public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        TRY(check_texts(service, account));
        std::optional<std::string> secret;
        Error failure;
        if (service_.lookup(std::string(service), std::string(account), secret, failure) != Answer::Done)
            return failure;
        return secret;
    }

    Status write(std::string_view service, std::string_view account, std::string_view secret) override {
        TRY(check_texts(service, account));
        TRY(check_text("secret", secret));
        Error failure;
        if (service_.store(std::string(service), std::string(account), std::string(secret), failure) != Answer::Done)
            return failure;
        return ok_status();
    }

    Status remove(std::string_view service, std::string_view account) override {
        TRY(check_texts(service, account));
        Error failure;
        if (service_.clear(std::string(service), std::string(account), failure) != Answer::Done) return failure;
        return ok_status();
    }

private:
    SecretService service_;
};

// The Secret Service where it answers, the file where it does not. An item
// lands in the file only while no Secret Service answers, and a later store
// in the Secret Service removes the file's copy, so a copy in the file is
// always the newer one: reads look there first.
class DesktopKeyring final : public Keyring {
public:
    explicit DesktopKeyring(std::filesystem::path dir) : file_(file_keyring(std::move(dir))) {}

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        TRY(check_texts(service, account));
        TRY_ASSIGN(in_file, file_->read(service, account));
        if (in_file) return in_file;
        std::optional<std::string> secret;
        Error failure;
        switch (service_.lookup(std::string(service), std::string(account), secret, failure)) {
            case Answer::Done: return secret;
            case Answer::Unavailable: return std::optional<std::string>();
            case Answer::Failed: return failure;
        }
        return failure;
    }

    Status write(std::string_view service, std::string_view account, std::string_view secret) override {
        TRY(check_texts(service, account));
        TRY(check_text("secret", secret));
        Error failure;
        switch (service_.store(std::string(service), std::string(account), std::string(secret), failure)) {
            case Answer::Done: return file_->remove(service, account);
            case Answer::Unavailable: return file_->write(service, account, secret);
            case Answer::Failed: return failure;
        }
        return failure;
    }

    Status remove(std::string_view service, std::string_view account) override {
        TRY(check_texts(service, account));
        Error failure;
        const Answer cleared = service_.clear(std::string(service), std::string(account), failure);
        TRY(file_->remove(service, account));
        if (cleared == Answer::Failed) return failure;
        return ok_status();
    }

private:
    SecretService service_;
    std::unique_ptr<Keyring> file_;
};

}  // namespace

std::unique_ptr<Keyring> secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

std::unique_ptr<Keyring> desktop_keyring(std::filesystem::path dir) {
    return std::make_unique<DesktopKeyring>(std::move(dir));
}

}  // namespace ambrel::platform
