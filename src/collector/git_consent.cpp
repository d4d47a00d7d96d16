#include "collector/git_consent.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/file.hpp"
#include "common/text.hpp"

namespace ambrel::git {
namespace {

namespace fs = std::filesystem;

// Strips trailing separators (but not the root) after lexical normalisation.
Path normal(const Path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return Path(s);
}

bool inside(const Path& path, const Path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// user-dirs.dirs is often a link kept by a dotfile manager: it is followed
// (the link itself is resolved first, then its target read as a small
// regular file), so that a renamed Documents folder stays protected.
std::optional<std::string> read_user_dirs_file(const Path& path) {
    std::error_code ec;
    const Path target = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    auto text = read_small_file(target, 65536);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

// The assignments of xdg-user-dirs' user-dirs.dirs: NAME="$HOME/rel" or
// NAME="/abs", with backslash escapes; later lines win.
std::map<std::string, Path, std::less<>> read_user_dirs(const Path& file, const Path& home) {
    std::map<std::string, Path, std::less<>> out;
    auto text = read_user_dirs_file(file);
    if (!text) return out;
    text::for_each_line(*text, [&](std::string_view line) {
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
        if (line.empty() || line[0] == '#') return;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view name = line.substr(0, eq);
        std::string_view rest = line.substr(eq + 1);
        if (rest.empty() || rest[0] != '"') return;
        std::string value;
        bool closed = false;
        for (size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(rest[i]);
            }
        }
        if (!closed) return;
        Path dir;
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            std::string_view rel = std::string_view(value).substr(5);
            while (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
            dir = rel.empty() ? home : home / std::string(rel);
        } else if (!value.empty() && value[0] == '/') {
            dir = value;
        } else {
            return;
        }
        out[std::string(name)] = normal(dir);
    });
    return out;
}

}  // namespace

std::vector<Path> protected_places(const Path& home, const Env& env) {
    std::vector<Path> places;
    if (!home.empty() && home.is_absolute()) {
        const Path h = normal(home);
        Path config = h / ".config";
        if (auto c = homes::app_support(h, env); c && c->is_absolute()) config = *c;
        const auto dirs = read_user_dirs(config / "user-dirs.dirs", h);
        const std::array<std::pair<std::string_view, const char*>, 3> folders = {
            {{"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_DOWNLOAD_DIR", "Downloads"}}};
        for (const auto& [key, fallback] : folders) {
            auto it = dirs.find(key);
            // xdg-user-dirs disables a folder by setting it to the home
            // itself; such an entry (or one above the home) would protect
            // everything, so the usual folder is kept instead.
            if (it != dirs.end() && !inside(h, it->second)) places.push_back(it->second);
            else places.push_back(h / fallback);
        }
        places.push_back(h / "Library" / "Mobile Documents");
        places.push_back(h / "Library" / "CloudStorage");
    }
    places.emplace_back("/media");
    places.emplace_back("/mnt");
    places.emplace_back("/run/media");
    // Network and cloud drives of the desktop (GNOME's online accounts among
    // them) are mounted here.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/')
        places.push_back(normal(Path(*runtime) / "gvfs"));

    // A place reached through a link is also protected under its real path.
    const size_t written = places.size();
    for (size_t i = 0; i < written; ++i) {
        std::error_code ec;
        Path real = fs::canonical(places[i], ec);
        if (!ec && real != places[i]) places.push_back(normal(real));
    }
    return places;
}

bool consent_protected(const Path& path, const std::vector<Path>& places) {
    // The system would read such a path only up to its first NUL byte, which
    // may well lie inside a protected folder.
    if (path.native().find('\0') != std::string::npos) return true;
    if (!path.is_absolute()) return false;
    const Path lexical = normal(path);
    for (const auto& place : places)
        if (inside(lexical, place)) return true;
    std::error_code ec;
    const Path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const Path resolved = normal(real);
    if (resolved == lexical) return false;
    for (const auto& place : places)
        if (inside(resolved, place)) return true;
    return false;
}

bool consent_protected(const Path& path, const Path& home, const Env& env) {
    return consent_protected(path, protected_places(home, env));
}

bool consent_protected(const Path& path) { return consent_protected(path, homes::user_home(), homes::process_env); }

}  // namespace ambrel::git
