/*
 * Works out where each tool's data may lie and, for detection, which of those places exist. The
 * `candidates` functions build ordered path lists from the home directory and environment
 * variables without touching the disk. The `detect` functions take the same lists and drop entries
 * that fail a file system test, so a new location belongs in the candidate rules. Claude Code,
 * Codex and Cursor go through `candidates_with` and `detect_with`, the other tools through
 * `other_candidates` and `other_homes`. Most variables pass `env_nonempty` first and `expand_home`
 * afterwards.
 */
#include "collector/homes.hpp"

#include "common/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <set>
#include <system_error>

namespace ambrel {
namespace homes {
namespace {

using text::trim;

// The error_code overload turns a failure, such as a folder that may not be searched, into false
// instead of an exception. Files count as well as directories.
bool path_exists(const Path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

bool is_dir(const Path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// The editors that share the VS Code layout, in the order their folders are tried.
constexpr std::array<const char*, 6> kEditors = {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf", "Kiro"};

// With "/home/u/.config" the first entry is "/home/u/.config/Code/User". Without a configuration
// folder the list is empty, and so are the lists built from it.
Paths editor_user_folders(const std::optional<Path>& app_support) {
    Paths out;
    if (!app_support) return out;
    for (const char* editor : kEditors) out.push_back(*app_support / editor / "User");
    return out;
}

// A variable through `expand_home`, or the fallback when the lookup has none.
Path var_or(const Env& lookup, std::string_view name, const Path& home, Path fallback) {
    // A blank value would become the empty path here, not the fallback, so `lookup` has to leave
    // blank values out.
    if (auto v = lookup(name)) return expand_home(*v, home);
    return fallback;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing gives an empty string, not none.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

Path user_home() {
    if (auto h = process_env("HOME"); h && !h->empty()) return Path(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the buffer then has 16384 bytes.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only `found` tells the two apart.
    // `pw_dir` points into `buffer`, so the path is copied out before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return Path(found->pw_dir);
    return Path();
}

std::optional<std::string> env_nonempty(std::string_view name, const Env& env) {
    auto v = env(name);
    if (!v || !text::valid_utf8(*v) || trim(*v).empty()) return std::nullopt;
    return v;
}

Path expand_home(std::string_view value, const Path& home) {
    std::string_view v = trim(value);
    if (v.empty()) return Path();
    if (v.front() != '~') return Path(std::string(v));
    v.remove_prefix(1);
    while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
    // Joining an empty piece would add a trailing separator.
    if (v.empty()) return home;
    // The slashes had to go first: joining an absolute path replaces the left side, so home /
    // "/data" would be just "/data".
    return home / std::string(v);
}

Paths dedup(const Paths& paths) {
    Paths out;
    std::set<Path> seen;
    for (const auto& p : paths) {
        std::error_code ec;
        Path key = std::filesystem::canonical(p, ec);
        // Canonical paths resolve links, so a link and its target share one key. The entry is
        // returned as it was given, not in its resolved form.
        if (ec) key = p;
        if (seen.insert(std::move(key)).second) out.push_back(p);
    }
    return out;
}

std::optional<Path> app_support(const Path& home, const Env& env) {
    // This comes before the home test, so a set variable gives a folder even when the home is
    // unknown.
    if (auto v = env_nonempty("XDG_CONFIG_HOME", env)) return expand_home(*v, home);
    if (home.empty()) return std::nullopt;
    return home / ".config";
}

std::map<Tool, Paths> other_candidates(const Path& home, const std::optional<Path>& app_support, const Env& lookup) {
    // Base of the OpenCode, Amp and default Kilo Code folders: XDG_DATA_HOME moves all three.
    const Path data = var_or(lookup, "XDG_DATA_HOME", home, home / ".local" / "share");
    const Paths editors = editor_user_folders(app_support);
    // Gives one "tasks" folder per editor for an extension, in the order of `kEditors`.
    auto task_folders = [&](const char* extension) {
        Paths out;
        for (const auto& folder : editors) out.push_back(folder / "globalStorage" / extension / "tasks");
        return out;
    };

    std::map<Tool, Paths> candidates;

    // References into a std::map stay valid while other keys are inserted, so the lists can be
    // filled in place.
    Paths& copilot = candidates[Tool::Copilot];
    // Takes only the first two editors, "Code" and "Code - Insiders", so this relies on the order
    // of `kEditors`. The size test covers the empty list.
    for (size_t i = 0; i < editors.size() && i < 2; ++i) {
        copilot.push_back(editors[i] / "workspaceStorage");
        copilot.push_back(editors[i] / "globalStorage" / "emptyWindowChatSessions");
    }
    copilot.push_back(var_or(lookup, "COPILOT_HOME", home, home / ".copilot") / "session-state");

    // GEMINI_CLI_HOME replaces the home directory, and ".gemini" is still appended: "/g" gives
    // "/g/.gemini/tmp". QWEN_HOME below replaces the ".qwen" folder itself: "/q" gives
    // "/q/projects".
    candidates[Tool::GeminiCli] = {var_or(lookup, "GEMINI_CLI_HOME", home, home) / ".gemini" / "tmp"};
    candidates[Tool::QwenCode] = {var_or(lookup, "QWEN_HOME", home, home / ".qwen") / "projects"};

    Paths& opencode = candidates[Tool::OpenCode];
    opencode.push_back(data / "opencode");
    // An additional place, tried after the default folder rather than replacing it.
    if (auto db = lookup("OPENCODE_DB")) opencode.push_back(expand_home(*db, home));

    Paths& cline = candidates[Tool::Cline];
    // The assignment replaces the whole list, so it must come before the push_back.
    cline = task_folders("saoudrizwan.claude-dev");
    cline.push_back(home / ".cline" / "data" / "tasks");

    candidates[Tool::RooCode] = task_folders("rooveterinaryinc.roo-cline");

    Paths& kilo = candidates[Tool::KiloCode];
    kilo = task_folders("kilocode.kilo-code");
    kilo.push_back(var_or(lookup, "KILO_DATA_DIR", home, data / "kilo"));

    candidates[Tool::Amp] = {data / "amp" / "threads"};
    candidates[Tool::Windsurf] = {home / ".codeium" / "windsurf"};
    candidates[Tool::Kiro] = {home / ".kiro"};
    return candidates;
}

std::map<Tool, Paths> other_homes(const Path& home, const std::optional<Path>& app_support, const Env& lookup) {
    std::map<Tool, Paths> found;
    // The loop keeps the returned map alive until it ends, and `auto&` gives mutable lists whose
    // paths can be moved out.
    for (auto& [tool, paths] : other_candidates(home, app_support, lookup)) {
        Paths existing;
        for (auto& p : paths)
            if (path_exists(p)) existing.push_back(std::move(p));
        // Runs after the existence test, so that links among the remaining paths can be resolved.
        // A tool left with no path gets no entry.
        existing = dedup(existing);
        if (!existing.empty()) found.emplace(tool, std::move(existing));
    }
    return found;
}

}  // namespace homes

ToolHomes ToolHomes::detect() { return detect(homes::process_env, homes::user_home()); }

// `env` goes on unfiltered because `candidates_with` reads XDG_CONFIG_HOME raw for one entry. The
// other tools get `lookup`, which hides blank and invalid values.
ToolHomes ToolHomes::detect(const homes::Env& env, const homes::Path& home) {
    ToolHomes h =
        detect_with(home, homes::env_nonempty("CLAUDE_CONFIG_DIR", env), homes::env_nonempty("CODEX_HOME", env), env);
    const homes::Env lookup = [&env](std::string_view name) { return homes::env_nonempty(name, env); };
    h.other = homes::other_homes(home, homes::app_support(home, env), lookup);
    return h;
}

ToolHomes ToolHomes::candidates() { return candidates(homes::process_env, homes::user_home()); }

// Mirrors `detect` without the tests; the two must keep using the same variables and filters, or
// detection would look in other places than those listed here.
ToolHomes ToolHomes::candidates(const homes::Env& env, const homes::Path& home) {
    ToolHomes h = candidates_with(home, homes::env_nonempty("CLAUDE_CONFIG_DIR", env),
                                  homes::env_nonempty("CODEX_HOME", env), env);
    const homes::Env lookup = [&env](std::string_view name) { return homes::env_nonempty(name, env); };
    h.other = homes::other_candidates(home, homes::app_support(home, env), lookup);
    return h;
}

ToolHomes ToolHomes::candidates_with(const homes::Path& home, const std::optional<std::string>& claude_dirs,
                                     const std::optional<std::string>& codex_home, const homes::Env& env) {
    using homes::Path;
    ToolHomes h;
    // A set variable replaces the default places altogether. "~/a, ,/b" gives home/a and /b; the
    // blank piece is skipped because it would expand to the empty path. A value of commas alone
    // leaves the list empty.
    if (claude_dirs) {
        std::string_view rest = *claude_dirs;
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!text::trim(piece).empty()) h.claude.push_back(homes::expand_home(piece, home));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else {
        h.claude.push_back(home / ".claude");
        // Taken exactly as set, untrimmed and even when blank: unlike the other variables, this one is not filtered.
        if (auto xdg = env("XDG_CONFIG_HOME")) h.claude.push_back(Path(*xdg) / "claude");
        h.claude.push_back(home / ".config" / "claude");
    }
    // Codex has exactly one candidate: the variable's folder or the default.
    h.codex.push_back(codex_home ? homes::expand_home(*codex_home, home) : home / ".codex");
    if (auto support = homes::app_support(home, env)) h.cursor.push_back(*support / "Cursor");
    h.cursor.push_back(home / ".cursor");
    return h;
}

ToolHomes ToolHomes::detect_with(const homes::Path& home, const std::optional<std::string>& claude_dirs,
                                 const std::optional<std::string>& codex_home, const homes::Env& env) {
    const ToolHomes candidates = candidates_with(home, claude_dirs, codex_home, env);
    ToolHomes h;
    // The folder must hold "projects" to count, but the folder itself is what gets listed.
    for (const auto& c : candidates.claude)
        if (homes::is_dir(c / "projects")) h.claude.push_back(c);
    // Two rules can name one folder: with XDG_CONFIG_HOME set to ~/.config in full, both give
    // ~/.config/claude. Without this step it would be listed twice.
    h.claude = homes::dedup(h.claude);
    for (const auto& c : candidates.codex)
        if (homes::is_dir(c)) h.codex.push_back(c);
    for (const auto& c : candidates.cursor)
        if (homes::is_dir(c)) h.cursor.push_back(c);
    return h;
}

const homes::Paths& ToolHomes::of(Tool tool) const {
    // Gives a tool without homes something lasting to refer to. The other results refer into this
    // object and are valid only as long as it is.
    static const homes::Paths kNone;
    switch (tool) {
        case Tool::ClaudeCode: return claude;
        case Tool::Codex: return codex;
        case Tool::Cursor: return cursor;
        default: break;
    }
    auto it = other.find(tool);
    return it == other.end() ? kNone : it->second;
}

}  // namespace ambrel
