/*
 * Checks the rules that turn environment variables and a home directory into the list of homes for
 * each tool, using throwaway directory trees instead of the real machine. A table of cases drives
 * the main test: it builds a tree, wraps the variables in a lookup function, runs detection and
 * compares the ordered result tool by tool. The same inputs then go through the candidate listing,
 * which has to contain each detected home. Further tests cover candidates with nothing on disk,
 * detection limited to two tools, an empty home path, and the helpers for tilde expansion, blank
 * variables and duplicate paths.
 */
#include "collector/homes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;

// Fake trees use "$T" for the test's directory and "~" for the fake home
// ($T/home) in every path and variable value below.
std::string fill(std::string_view text, const fs::path& root) {
    // At the last character substr yields a single character, so a trailing "$" is copied as it
    // stands. After a match the extra increment skips the "T": "$T/b" becomes the root followed by
    // "/b".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "$T") {
            out += root.string();
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The two characters "~/" are dropped before joining, because appending a path that starts with
// "/" would discard the left side and escape the temporary tree. "~/a" gives root/home/a, while a
// lone "~" has nothing after it and joins an empty remainder. Anything without a leading tilde is
// returned as filled in.
fs::path place(std::string_view rel, const fs::path& root) {
    std::string p = fill(rel, root);
    if (!p.empty() && p[0] == '~') return root / "home" / p.substr(p.size() > 1 ? 2 : 1);
    return p;
}

// The lambda holds its own copy of the map, so the returned function stays valid when the argument
// is a temporary, as in env_of({}). A missing name gives nullopt and a present but blank one gives
// its string, which lets the tests tell unset from empty.
homes::Env env_of(const std::map<std::string, std::string>& vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// One fake machine and the homes expected on it. Directories are made first, then files, then
// links, so a link may point at something made earlier in the same case.
struct Case {
    const char* name;
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    // The target does not have to exist; that is how the dangling link case is built.
    std::vector<std::pair<const char*, const char*>> links;  // link, target
    // These values have only "$T" replaced. A leading "~" reaches the code under test unchanged,
    // since expanding it is part of what is being tested.
    std::map<std::string, std::string> env;
    std::map<Tool, std::vector<const char*>> want;  // every tool not named: no homes
};

// Each row gives name, dirs, files, links, env and want, in that order. In the first row the list
// " ,  ~/a ,$T/b,," splits at its commas into three blank pieces and two real ones; the blanks
// vanish, the spaces around "~/a" are trimmed, and ~/.claude is ignored although it has a projects
// folder. Expected lists are ordered, so moving an entry changes the meaning of the row. Where two
// names reach one directory, the expected name is the earlier candidate, as with $T/kd, which
// links to an editor's task folder and is therefore not listed.
const Case kCases[] = {
    {"claude dir list replaces the defaults; blank pieces skipped",
     {"~/a/projects", "$T/b/projects", "~/.claude/projects"},
     {},
     {},
     {{"CLAUDE_CONFIG_DIR", " ,  ~/a ,$T/b,,"}},
     {{Tool::ClaudeCode, {"~/a", "$T/b"}}}},
    {"claude dir list of white space counts as unset",
     {"~/.claude/projects"},
     {},
     {},
     {{"CLAUDE_CONFIG_DIR", " \t "}},
     {{Tool::ClaudeCode, {"~/.claude"}}}},
    {"claude dir reached twice through a link is listed once, first name kept",
     {"~/.config/claude/projects"},
     {},
     {{"~/.claude", "~/.config/claude"}},
     {{"XDG_CONFIG_HOME", "$T/home/.config"}},
     {{Tool::ClaudeCode, {"~/.claude"}}}},
    {"claude defaults in order: ~/.claude, $XDG_CONFIG_HOME/claude, ~/.config/claude",
     {"~/.claude/projects", "$T/xdg/claude/projects", "~/.config/claude/projects"},
     {},
     {},
     {{"XDG_CONFIG_HOME", "$T/xdg"}},
     {{Tool::ClaudeCode, {"~/.claude", "$T/xdg/claude", "~/.config/claude"}}}},
    {"claude dir without projects and a codex file are no homes",
     {"~/.claude/sessions"},
     {"~/.codex", "~/.claude/projects.txt"},
     {},
     {},
     {}},
    {"projects as a file is no claude home", {"~/.claude"}, {"~/.claude/projects"}, {}, {}, {}},
    {"CODEX_HOME replaces ~/.codex", {"~/cx", "~/.codex"}, {}, {}, {{"CODEX_HOME", "~/cx"}}, {{Tool::Codex, {"~/cx"}}}},
    {"CODEX_HOME that is not UTF-8 counts as unset",
     {"~/.codex"},
     {},
     {},
     {{"CODEX_HOME", "\xff/x"}},
     {{Tool::Codex, {"~/.codex"}}}},
    {"codex home reached through a link is kept as named",
     {"$T/real"},
     {},
     {{"~/.codex", "$T/real"}},
     {},
     {{Tool::Codex, {"~/.codex"}}}},
    {"cursor: the configuration folder first, then ~/.cursor",
     {"~/.config/Cursor", "~/.cursor"},
     {},
     {},
     {},
     {{Tool::Cursor, {"~/.config/Cursor", "~/.cursor"}}}},
    {"cursor follows XDG_CONFIG_HOME",
     {"$T/cfg/Cursor", "~/.config/Cursor"},
     {},
     {},
     {{"XDG_CONFIG_HOME", "$T/cfg"}},
     {{Tool::Cursor, {"$T/cfg/Cursor"}}}},
    {"OPENCODE_DB file is a home of its own",
     {},
     {"$T/db/opencode.db"},
     {},
     {{"OPENCODE_DB", "$T/db/opencode.db"}},
     {{Tool::OpenCode, {"$T/db/opencode.db"}}}},
    {"OPENCODE_DB pointing nowhere leaves opencode out", {}, {}, {}, {{"OPENCODE_DB", "$T/none.db"}}, {}},
    {"XDG_DATA_HOME moves opencode, kilo and amp",
     {"$T/data/opencode", "$T/data/kilo", "$T/data/amp/threads", "~/.local/share/opencode"},
     {},
     {},
     {{"XDG_DATA_HOME", "$T/data"}, {"OPENCODE_DB", "$T/none.db"}},
     {{Tool::OpenCode, {"$T/data/opencode"}},
      {Tool::KiloCode, {"$T/data/kilo"}},
      {Tool::Amp, {"$T/data/amp/threads"}}}},
    {"default data folder",
     {"~/.local/share/opencode", "~/.local/share/amp/threads"},
     {},
     {},
     {},
     {{Tool::OpenCode, {"~/.local/share/opencode"}}, {Tool::Amp, {"~/.local/share/amp/threads"}}}},
    {"KILO_DATA_DIR replaces data/kilo but keeps the editors' task folders",
     {"~/.config/Code/User/globalStorage/kilocode.kilo-code/tasks",
      "~/.config/Kiro/User/globalStorage/kilocode.kilo-code/tasks", "~/.local/share/kilo", "$T/kd"},
     {},
     {},
     {{"KILO_DATA_DIR", "$T/kd"}},
     {{Tool::KiloCode,
       {"~/.config/Code/User/globalStorage/kilocode.kilo-code/tasks",
        "~/.config/Kiro/User/globalStorage/kilocode.kilo-code/tasks", "$T/kd"}}}},
    {"copilot looks only in Code and Code - Insiders; the Cline family in all six editors",
     {"~/.config/VSCodium/User/workspaceStorage", "~/.config/Cursor/User/workspaceStorage",
      "~/.config/Code/User/workspaceStorage", "~/.config/Code - Insiders/User/globalStorage/emptyWindowChatSessions",
      "~/.copilot/session-state", "~/.config/Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks",
      "~/.config/Windsurf/User/globalStorage/saoudrizwan.claude-dev/tasks",
      "~/.config/Kiro/User/globalStorage/saoudrizwan.claude-dev/tasks", "~/.cline/data/tasks",
      "~/.config/VSCodium/User/globalStorage/rooveterinaryinc.roo-cline/tasks",
      "~/.config/Kiro/User/globalStorage/rooveterinaryinc.roo-cline/tasks"},
     {},
     {},
     {},
     {{Tool::Cursor, {"~/.config/Cursor"}},
      {Tool::Copilot,
       {"~/.config/Code/User/workspaceStorage", "~/.config/Code - Insiders/User/globalStorage/emptyWindowChatSessions",
        "~/.copilot/session-state"}},
      {Tool::Cline,
       {"~/.config/Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks",
        "~/.config/Windsurf/User/globalStorage/saoudrizwan.claude-dev/tasks",
        "~/.config/Kiro/User/globalStorage/saoudrizwan.claude-dev/tasks", "~/.cline/data/tasks"}},
      {Tool::RooCode,
       {"~/.config/VSCodium/User/globalStorage/rooveterinaryinc.roo-cline/tasks",
        "~/.config/Kiro/User/globalStorage/rooveterinaryinc.roo-cline/tasks"}}}},
    {"COPILOT_HOME moves the session-state folder",
     {"~/.copilot/session-state", "$T/cp/session-state"},
     {},
     {},
     {{"COPILOT_HOME", "$T/cp"}},
     {{Tool::Copilot, {"$T/cp/session-state"}}}},
    {"windsurf and kiro by their single directory",
     {"~/.codeium/windsurf", "~/.kiro"},
     {},
     {},
     {},
     {{Tool::Windsurf, {"~/.codeium/windsurf"}}, {Tool::Kiro, {"~/.kiro"}}}},
    {"a home that is a file still exists", {}, {"~/.kiro"}, {}, {}, {{Tool::Kiro, {"~/.kiro"}}}},
    {"QWEN_HOME as a lone tilde",
     {"~/projects", "~/.qwen/projects"},
     {},
     {},
     {{"QWEN_HOME", "~"}},
     {{Tool::QwenCode, {"~/projects"}}}},
    {"gemini under GEMINI_CLI_HOME",
     {"$T/g/.gemini/tmp", "~/.gemini/tmp"},
     {},
     {},
     {{"GEMINI_CLI_HOME", "$T/g"}},
     {{Tool::GeminiCli, {"$T/g/.gemini/tmp"}}}},
    {"blank variables fall back to the defaults",
     {"~/.gemini/tmp", "~/.local/share/kilo"},
     {},
     {},
     {{"GEMINI_CLI_HOME", "  "}, {"KILO_DATA_DIR", ""}, {"XDG_DATA_HOME", "\t"}},
     {{Tool::GeminiCli, {"~/.gemini/tmp"}}, {Tool::KiloCode, {"~/.local/share/kilo"}}}},
    {"candidates naming one directory give one home, the first in order",
     {"~/.config/Code/User/globalStorage/kilocode.kilo-code/tasks", "$T/oc"},
     {},
     {{"$T/kd", "~/.config/Code/User/globalStorage/kilocode.kilo-code/tasks"}, {"~/.local/share/opencode", "$T/oc"}},
     {{"KILO_DATA_DIR", "$T/kd"}, {"OPENCODE_DB", "$T/oc/"}},
     {{Tool::KiloCode, {"~/.config/Code/User/globalStorage/kilocode.kilo-code/tasks"}},
      {Tool::OpenCode, {"~/.local/share/opencode"}}}},
    {"a dangling link is not a home", {}, {}, {{"~/.kiro", "$T/gone"}}, {}, {}},
    {"nothing on disk", {"~"}, {}, {}, {}, {}},
};

TEST(ToolHomes, DetectsEachToolOverFakeTrees) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop so that no case sees the directories or links of the one before.
        TempDir tmp;
        const fs::path root = tmp.path();
        // The home exists even when a case lists no directories, so an empty result comes from the
        // missing tool folders and not from a missing home.
        fs::create_directories(root / "home");
        for (const char* d : c.dirs) fs::create_directories(place(d, root));
        for (const char* f : c.files) test::write_file(place(f, root), "x");
        for (auto [link, target] : c.links) {
            // Only the parent is created, because making a symlink fails if the link's own name is
            // already taken.
            fs::create_directories(place(link, root).parent_path());
            fs::create_symlink(place(target, root), place(link, root));
        }
        std::map<std::string, std::string> vars;
        // Uses fill and not place, which would expand the tilde here and hide a failure to expand
        // it in detection.
        for (const auto& [k, v] : c.env) vars[k] = fill(v, root);

        const ToolHomes h = ToolHomes::detect(env_of(vars), root / "home");
        for (Tool tool : Tool::all()) {
            // Stays empty for a tool the case does not name, so an unexpected home fails the
            // comparison just as a missing one does.
            std::vector<fs::path> want;
            if (auto it = c.want.find(tool); it != c.want.end())
                for (const char* p : it->second) want.push_back(place(p, root));
            // Path equality compares the text and does not follow links. A home reached through
            // ~/.codex but reported as $T/real would fail, which is how the rows on kept names
            // work.
            EXPECT_EQ(h.of(tool), want) << tool.key();
        }
        // Only the ten other tools live in the map, and never with an empty list.
        for (const auto& [tool, list] : h.other) {
            EXPECT_FALSE(list.empty()) << tool.key();
            EXPECT_TRUE(tool != Tool::ClaudeCode && tool != Tool::Codex && tool != Tool::Cursor) << tool.key();
        }
        // Every home found is one of the places the candidates name, so a
        // watcher over the candidates sees each home appear.
        const ToolHomes candidates = ToolHomes::candidates(env_of(vars), root / "home");
        for (Tool tool : Tool::all())
            for (const fs::path& home : h.of(tool)) {
                // Bound once so that begin and end below come from the same list.
                const auto& listed = candidates.of(tool);
                EXPECT_NE(std::find(listed.begin(), listed.end(), home), listed.end()) << tool.key() << " " << home;
            }
    }
}

// The candidates are the places tested, whether or not anything is there:
// on an empty machine every tool has its list.
TEST(ToolHomes, CandidatesNameEveryPlaceBeforeAnyTest) {
    // Nothing is created here; the lists must come from the variables and the home path alone.
    const fs::path home = "/nowhere/u";
    const ToolHomes none = ToolHomes::candidates(env_of({}), home);
    // With XDG_CONFIG_HOME unset, the second and third defaults are both ~/.config/claude, so
    // three places shrink to two even though none exists. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(none.claude, (homes::Paths{home / ".claude", home / ".config/claude"}));
    EXPECT_EQ(none.codex, homes::Paths{home / ".codex"});
    EXPECT_EQ(none.cursor, (homes::Paths{home / ".config/Cursor", home / ".cursor"}));
    // Claude, Codex and Cursor have fields of their own; the map holds the rest.
    EXPECT_EQ(none.other.size(), 10u);
    EXPECT_EQ(none.of(Tool::Amp), homes::Paths{home / ".local/share/amp/threads"});
    EXPECT_EQ(none.of(Tool::GeminiCli), homes::Paths{home / ".gemini/tmp"});
    // One task folder for each of the six editors, plus ~/.cline/data/tasks.
    EXPECT_EQ(none.of(Tool::Cline).size(), 7u);
    // A tool without homes has no entry at all, rather than an entry with an empty list.
    EXPECT_TRUE(ToolHomes::detect(env_of({}), home).other.empty());

    // The variables move them as they move the homes.
    const ToolHomes moved = ToolHomes::candidates(
        env_of({{"CLAUDE_CONFIG_DIR", "~/a,/b"}, {"CODEX_HOME", "/cx"}, {"OPENCODE_DB", "/db/o.db"}}), home);
    // The given list replaces both defaults, and only the piece with a tilde is joined to the
    // home.
    EXPECT_EQ(moved.claude, (homes::Paths{home / "a", "/b"}));
    EXPECT_EQ(moved.codex, homes::Paths{"/cx"});
    // OPENCODE_DB adds a place after the data folder instead of replacing it, unlike CODEX_HOME
    // above.
    EXPECT_EQ(moved.of(Tool::OpenCode), (homes::Paths{home / ".local/share/opencode", "/db/o.db"}));
}

TEST(ToolHomes, DetectWithLeavesTheOtherToolsEmpty) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home / ".claude/projects");
    fs::create_directories(home / ".kiro");
    fs::create_directories(tmp / "codex");
    // The Claude and Codex settings are passed as values here. nullopt acts like an unset variable
    // and leads to ~/.claude, while the Codex value points outside the home, so the result can
    // only have come from the argument.
    const ToolHomes h = ToolHomes::detect_with(home, std::nullopt, (tmp / "codex").string(), env_of({}));
    EXPECT_EQ(h.claude, homes::Paths{home / ".claude"});
    EXPECT_EQ(h.codex, homes::Paths{tmp / "codex"});
    EXPECT_TRUE(h.other.empty());
    // The ~/.kiro folder exists, yet it is not reported, and asking for a tool absent from the map
    // gives an empty list.
    EXPECT_TRUE(h.of(Tool::Kiro).empty());
}

TEST(ToolHomes, UnknownHomeLeavesTheConfigurationFolderUnknown) {
    // Without a home there is no base for the default .config folder, so the answer is nullopt
    // rather than a relative path. An explicit XDG_CONFIG_HOME needs no home, and a blank one
    // falls back to the default.
    EXPECT_EQ(homes::app_support("", env_of({})), std::nullopt);
    EXPECT_EQ(homes::app_support("", env_of({{"XDG_CONFIG_HOME", "/cfg"}})), fs::path("/cfg"));
    EXPECT_EQ(homes::app_support("/h", env_of({{"XDG_CONFIG_HOME", " "}})), fs::path("/h/.config"));

    TempDir tmp;
    fs::create_directories(tmp / "c/projects");
    // An absolute CLAUDE_CONFIG_DIR still yields its home when the home path is empty.
    const ToolHomes h = ToolHomes::detect(env_of({{"CLAUDE_CONFIG_DIR", (tmp / "c").string()}}), "");
    EXPECT_EQ(h.claude, homes::Paths{tmp / "c"});
}

// A tilde counts only at the start, after trimming. "~user/x" is not looked up as another
// account's home but becomes user/x below the given one. In "~//\\x/y" the whole run of slashes
// and backslashes after the tilde is dropped, since a leftover "/" would make the rest absolute
// and lose the home.
TEST(Homes, ExpandHome) {
    const fs::path home = "/u/me";
    struct {
        const char* value;
        fs::path want;
    } cases[] = {
        {"~", "/u/me"},
        {"~/x", "/u/me/x"},
        {"~user/x", "/u/me/user/x"},
        {"~//\\x/y", "/u/me/x/y"},
        {"  ~/a  ", "/u/me/a"},
        {"\xe2\x80\x83/abs\xc2\xa0", "/abs"},  // Unicode spaces trimmed too
        {"/abs/p", "/abs/p"},
        {"rel/p", "rel/p"},
        {"a~/b", "a~/b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(homes::expand_home(c.value, home), c.want) << c.value;
    // With an empty home the remainder stays relative, and a lone tilde gives an empty path.
    EXPECT_EQ(homes::expand_home("~/x", ""), fs::path("x"));
    EXPECT_EQ(homes::expand_home("~", ""), fs::path(""));
}

TEST(Homes, EnvNonemptyDropsUnsetBlankAndNonUtf8) {
    // The byte 0xff never occurs in valid UTF-8. In "a\xffz" the escape ends before "z" because
    // that is not a hex digit; a letter from a to f there would be read as part of the escape.
    const auto env = env_of(
        {{"SET", " v "}, {"BLANK", " \t\n"}, {"NBSP", "\xc2\xa0"}, {"BAD", "a\xffz"}, {"EMPTY", ""}, {"TILDE", "~"}});
    EXPECT_EQ(homes::env_nonempty("SET", env), " v ");  // untrimmed
    EXPECT_EQ(homes::env_nonempty("TILDE", env), "~");
    // UNSET is missing from the map while the other four are present, and callers get the same
    // nullopt for all of them.
    for (const char* name : {"BLANK", "NBSP", "BAD", "EMPTY", "UNSET"})
        EXPECT_EQ(homes::env_nonempty(name, env), std::nullopt) << name;
}

TEST(Homes, DedupComparesCanonicalPathsAndKeepsOrder) {
    TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    fs::create_directory_symlink(tmp / "a", tmp / "link");
    // "link", "a" and "b/../a" all resolve to directory a, so only "link", the first, survives.
    // The missing paths cannot be told apart by what is on disk, yet the repeated "gone" is still
    // merged and "gone2" is kept as a separate entry.
    const homes::Paths in = {tmp / "link", tmp / "b",    tmp / "a",    tmp / "b/../a",
                             tmp / "gone", tmp / "gone", tmp / "gone2"};
    EXPECT_EQ(homes::dedup(in), (homes::Paths{tmp / "link", tmp / "b", tmp / "gone", tmp / "gone2"}));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
