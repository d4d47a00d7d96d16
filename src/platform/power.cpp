#include "platform/power.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file.hpp"

namespace ambrel::platform {

namespace {

// A supply's attribute without its line end, or none when it cannot be read.
// The kernel's attribute files are one page at most.
std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
    auto bytes = read_small_file(supply / name, 4096);
    if (!bytes.ok()) return std::nullopt;
    std::string text = std::move(*bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool on_battery(const std::filesystem::path& supplies) {
    bool discharging = false;
    std::error_code ec;
    // The kernel's entries are links to the devices: they are followed.
    for (std::filesystem::directory_iterator it(supplies, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& supply = it->path();
        const auto type = attribute(supply, "type");
        if (!type) continue;
        if (*type == "Battery") {
            if (attribute(supply, "scope") == "Device") continue;
            if (attribute(supply, "status") == "Discharging") discharging = true;
        } else if (attribute(supply, "online") == "1") {
            return false;  // powered from outside
        }
    }
    return discharging;
}

}  // namespace ambrel::platform
