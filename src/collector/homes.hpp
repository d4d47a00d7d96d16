// Where each assistant tool keeps its data: fixed places under the user's
// home, places an environment variable moves, and the editor family's folders
// under the configuration directory ($XDG_CONFIG_HOME or ~/.config, where the
// VS Code family keeps its "User" folder on Linux).
//
// Detection only tests paths for existence; it reads no file, creates nothing
// and never fails: what is missing or unreadable is simply left out. Every list
// keeps the order of the candidate rules, so a tool's first entry is its first
// home. The environment is reached only through an `Env` so tests can hand in
// their own.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/records/tool.hpp"

namespace ambrel {

namespace homes {

using Path = std::filesystem::path;
using Paths = std::vector<Path>;

// Reads one environment variable: its raw value when set, else none.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_env(std::string_view name);

// The user's home directory: $HOME when non-empty, else the password
// database's entry; the empty path when neither gives one.
Path user_home();

// The variable's value when it is set, is valid UTF-8 and is not blank after
// trimming (Unicode) white space. The value comes back untrimmed.
std::optional<std::string> env_nonempty(std::string_view name, const Env& env = process_env);

// Trims white space; empty gives the empty path; a leading "~" followed by any
// "/" or "\" characters is replaced by `home` ("~" alone is `home`, "~user/x"
// is home/user/x); anything else is the path as written.
Path expand_home(std::string_view value, const Path& home);

// Keeps the first of entries naming the same directory (canonical paths equal;
// an entry that cannot be canonicalised is compared as written), in order.
Paths dedup(const Paths& paths);

// The configuration folder standing in for the editors' application-support
// folder: $XDG_CONFIG_HOME (through `expand_home`) when set and non-blank,
// else home/.config; none when neither it nor the home is known.
std::optional<Path> app_support(const Path& home, const Env& env = process_env);

// Every place where the ten tools other than Claude Code, Codex and Cursor
// may keep their data, in order, before any test: each of the ten tools has
// its list. `lookup` gives the variables already filtered (the process's:
// `env_nonempty`).
std::map<Tool, Paths> other_candidates(const Path& home, const std::optional<Path>& app_support, const Env& lookup);

// The homes of the ten tools other than Claude Code, Codex and Cursor that
// survive their tests; a tool without any is absent. `lookup` as above.
std::map<Tool, Paths> other_homes(const Path& home, const std::optional<Path>& app_support, const Env& lookup);

}  // namespace homes

struct ToolHomes {
    homes::Paths claude;  // Claude Code data directories (each holds "projects")
    homes::Paths codex;
    homes::Paths cursor;
    std::map<Tool, homes::Paths> other;  // only tools with at least one home

    // Detection for the process: its environment and the user's home.
    static ToolHomes detect();
    // The same with a given environment and home (the empty path: unknown).
    static ToolHomes detect(const homes::Env& env, const homes::Path& home);
    // The Claude Code, Codex and Cursor lists only (`other` stays empty).
    // `claude_dirs` and `codex_home` are the non-blank values of
    // CLAUDE_CONFIG_DIR and CODEX_HOME; `env` supplies XDG_CONFIG_HOME.
    static ToolHomes detect_with(const homes::Path& home, const std::optional<std::string>& claude_dirs,
                                 const std::optional<std::string>& codex_home,
                                 const homes::Env& env = homes::process_env);

    // Every place where a home may be, whether or not it exists: the lists
    // that detection tests, in the same order (the Claude Code candidates
    // are the data directories, not their "projects" folders). A tool that
    // is installed after the detection makes its home in one of these.
    static ToolHomes candidates();
    static ToolHomes candidates(const homes::Env& env, const homes::Path& home);
    static ToolHomes candidates_with(const homes::Path& home, const std::optional<std::string>& claude_dirs,
                                     const std::optional<std::string>& codex_home,
                                     const homes::Env& env = homes::process_env);

    // The tool's homes; empty for a tool without any.
    const homes::Paths& of(Tool tool) const;
};

}  // namespace ambrel
