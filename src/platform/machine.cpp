/*
 * Reports the computer's name, the system's version and the build's platform names. The file-based
 * answers take one path: read_config_file loads the text, env_file_value finds the key's line, and
 * unquote decodes the value. A file that cannot be read becomes "none" for the caller, not an
 * error. Nothing is kept between calls, so each answer reflects the files and host name of that
 * moment.
 */
#include "platform/machine.hpp"

#include <limits.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/text.hpp"

namespace ambrel::platform {

namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;

// A value as the file writes it: bare (up to trailing blanks), or quoted.
std::optional<std::string> unquote(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    // KEY= with nothing after it is an empty text, not a missing one; front() below also needs at
    // least one character.
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote != '"' && quote != '\'') return std::string(raw);
    // The size test keeps a lone quote from serving as its own closing quote.
    if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Between double quotes a\$b gives a$b, while a\nb keeps its backslash because n is not in
        // the list. Between single quotes every backslash is literal.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            if (next == '$' || next == '"' || next == '\\' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        // An unescaped quote of the same kind inside ends nothing we accept.
        if (c == quote) return std::nullopt;
        out += c;
    }
    return out;
}

// The file's text; these files are often links (/etc/os-release names
// /usr/lib/os-release), which are followed here.
Result<std::string> read_config_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) return err(ErrorKind::NotFound, path.string() + ": " + error.message());
    return read_small_file(target, kMaxFileBytes);
}

std::optional<std::string> file_value(const std::filesystem::path& path, std::string_view key) {
    auto text = read_config_file(path);
    if (!text.ok()) return std::nullopt;
    return env_file_value(*text, key);
}

std::optional<std::string> host_name() {
    // The zeroed array is one byte longer than the size passed on, so the text ends in NUL even if
    // gethostname cuts a long name without ending it.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "unknown architecture"
#endif
}

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    text::for_each_line(text, [&](std::string_view line) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') return;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != key) return;
        // Overwriting `found` makes the last assignment win, even a broken one: A=1 followed by
        // A="x gives none. The split is at the first "=", so A=b=c gives b=c.
        found = unquote(line.substr(equals + 1));
    });
    return found;
}

std::optional<std::string> computer_name(const std::filesystem::path& machine_info) {
    std::optional<std::string> pretty = file_value(machine_info, "PRETTY_HOSTNAME");
    // The trim is for the test alone: a name of blanks falls through to the host name.
    if (pretty && !text::trim(*pretty).empty()) return pretty;
    return host_name();
}

std::optional<std::string> computer_name() { return computer_name("/etc/machine-info"); }

std::optional<std::string> os_version(std::initializer_list<std::filesystem::path> os_release_files) {
    for (const std::filesystem::path& path : os_release_files) {
        auto text = read_config_file(path);
        if (!text.ok()) continue;  // the next file stands in for a missing one
        // The first readable file settles the answer: if it has no VERSION_ID, the result is none
        // and later files are not consulted.
        return env_file_value(*text, "VERSION_ID");
    }
    return std::nullopt;
}

std::optional<std::string> os_version() { return os_version({"/etc/os-release", "/usr/lib/os-release"}); }

}  // namespace ambrel::platform
