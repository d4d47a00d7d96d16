/*
 * Decides from a found file's path how the file is to be read for a given tool, and binds each
 * tool to the functions that read it. `route` looks up the tool's row in a constant table and
 * calls its route function, which gives by lines, as whole JSON, as a database, or none. The rest
 * of the row holds the matching readers. Line readers are objects made per file, most of them
 * resuming from a saved state text; whole-file and database readers are plain functions. What is
 * read goes into the caller's sink, which line parsers hold by reference, so it must outlive them.
 */
#include "collector/tools/adapter.hpp"

#include <array>
#include <filesystem>

#include "collector/tools/amp.hpp"
#include "collector/tools/claude.hpp"
#include "collector/tools/cline.hpp"
#include "collector/tools/codex.hpp"
#include "collector/tools/copilot.hpp"
#include "collector/tools/gemini.hpp"
#include "collector/tools/opencode.hpp"
#include "common/text.hpp"

namespace ambrel::adapter {
namespace {

namespace fs = std::filesystem;

// The common test of the tools found by walking their homes: a file name
// that exists and is UTF-8.
bool usable_name(std::string_view name) { return !name.empty() && text::valid_utf8(name); }

// A line parser whose per-line call is `Self::read`, bound without a
// virtual call.
template <class Self>
class Parser : public LineParser {
protected:
    // The `void*` must have been made from a `LineParser*`, so it is cast back to that type first
    // and only then down to `Self`. The lambda lies outside `Self`, which is why `read` has to be
    // public in the derived classes.
    Parser()
        : LineParser([](void* self, std::string_view line) {
              static_cast<Self*>(static_cast<LineParser*>(self))->read(line);
          }) {}
};

// Claude Code: the session comes from the path. A sub-agent's log is known
// by where it lies, so the path decides the parent; only an older sub-agent
// log beside its session's takes its parent from its lines.
class ClaudeLines final : public Parser<ClaudeLines> {
public:
    // The saved state is taken up here and given back by `state_text`, so a log that has grown can
    // be read on from where the last pass stopped.
    ClaudeLines(claude::SessionRef ref, std::string_view state, records::Sink& sink)
        : ref_(std::move(ref)), state_(claude::State::from_json(state)), sink_(sink) {}

    void read(std::string_view line) { claude::parse_line(line, ref_.id, state_, sink_, ref_.agent_log, true); }
    std::string state_text() const override { return state_.to_json(); }
    void finish() override {
        // A session that got nothing in the sink is left alone. An older sub-agent log also stops
        // here, or the path would overwrite the parent its lines gave.
        if (!sink_.touched(ref_.id) || ref_.agent_log) return;
        records::SessInfo& info = sink_.session(ref_.id);
        info.parent_session_id = ref_.parent;
        // Written both ways: a path without a parent clears the flag as well as the parent,
        // whatever the lines had set.
        info.is_subagent = ref_.parent.has_value();
    }

private:
    claude::SessionRef ref_;
    claude::State state_;
    records::Sink& sink_;
};

class CodexLines final : public Parser<CodexLines> {
public:
    // Takes no path, so what the parser knows of the session can come only from the lines and the
    // saved state.
    CodexLines(std::string_view state, records::Sink& sink) : state_(codex::State::from_json(state)), sink_(sink) {}

    void read(std::string_view line) { codex::parse_line(line, state_, sink_, true); }
    std::string state_text() const override { return state_.to_json(); }

private:
    codex::State state_;
    records::Sink& sink_;
};

class GeminiLines final : public Parser<GeminiLines> {
public:
    GeminiLines(const std::string& path, std::string_view state, records::Sink& sink)
        : path_(path), state_(gemini::State::from_json(state)), sink_(sink) {}

    void read(std::string_view line) { gemini::parse_gemini_line(line, path_, state_, sink_); }
    std::string state_text() const override { return state_.to_json(); }

private:
    fs::path path_;
    gemini::State state_;
    records::Sink& sink_;
};

// Copilot CLI: the session is the log's folder; the state tells how the log
// gives its usage.
class CopilotLines final : public Parser<CopilotLines> {
public:
    CopilotLines(const std::string& path, std::string_view state, records::Sink& sink)
        : path_(path), state_(copilot::CliState::from_json(state)), sink_(sink) {}

    void read(std::string_view line) { copilot::parse_cli_line(line, path_, state_, sink_); }
    std::string state_text() const override { return state_.to_json(); }

private:
    fs::path path_;
    copilot::CliState state_;
    records::Sink& sink_;
};

// A log whose lines stand alone; its session comes from each line or the path.
template <void (*Parse)(std::string_view, const fs::path&, records::Sink&)>
class StatelessLines final : public Parser<StatelessLines<Parse>> {
public:
    // There is no state to take up or give back, so `state_text` is not overridden here.
    StatelessLines(const std::string& path, records::Sink& sink) : path_(path), sink_(sink) {}

    void read(std::string_view line) { Parse(line, path_, sink_); }

private:
    fs::path path_;
    records::Sink& sink_;
};

// Takes the state text, unnamed and ignored, only to have the same signature as the other line
// factories in the table.
template <void (*Parse)(std::string_view, const fs::path&, records::Sink&)>
std::unique_ptr<LineParser> stateless(const std::string& path, std::string_view, records::Sink& sink) {
    return std::make_unique<StatelessLines<Parse>>(path, sink);
}

// A session log at projects/<folder>/, or a sub-agent's log deeper down. The
// name is looked at first: the path is parsed only for the few deeper files.
FileKind claude_route(const Found& f) {
    // ".jsonl" is itself 6 characters, so a name needs at least one more in front: "a.jsonl" has 7
    // and passes.
    if (f.name.size() <= 6 || !f.name.ends_with(".jsonl")) return FileKind::None;
    if (f.depth == 2) return FileKind::Lines;
    const auto ref = claude::session_for_text(f.path);
    // At any depth other than 2 the path must name a parent session, so a stray .jsonl file is not
    // taken for a session log.
    return ref && ref->parent ? FileKind::Lines : FileKind::None;
}

std::unique_ptr<LineParser> claude_lines(const std::string& path, std::string_view state, records::Sink& sink) {
    auto ref = claude::session_for(path);
    // The route accepts a file at depth 2 by its name and depth alone, so a path may still give no
    // session here; the caller has to expect a null parser.
    if (!ref) return nullptr;
    return std::make_unique<ClaudeLines>(std::move(*ref), state, sink);
}

FileKind codex_route(const Found& f) { return codex::rollout_kind(fs::path(f.path)); }

std::unique_ptr<LineParser> codex_lines(const std::string&, std::string_view state, records::Sink& sink) {
    return std::make_unique<CodexLines>(state, sink);
}

FileKind copilot_route(const Found& f) {
    if (!usable_name(f.name)) return FileKind::None;
    // This name is decided before `is_session` is asked, so an events.jsonl is always read by
    // lines, wherever it lies.
    if (f.name == "events.jsonl") return FileKind::Lines;
    return copilot::is_session(fs::path(f.path)) ? FileKind::WholeJson : FileKind::None;
}

std::unique_ptr<LineParser> copilot_lines(const std::string& path, std::string_view state, records::Sink& sink) {
    return std::make_unique<CopilotLines>(path, state, sink);
}

void copilot_whole(const std::string& path, std::string_view bytes, records::Sink& sink) {
    copilot::parse_file(path, bytes, sink);
}

// `session_kind` may choose between lines and whole JSON, which is why this tool's row fills both
// readers.
FileKind gemini_route(const Found& f) {
    return usable_name(f.name) ? gemini::session_kind(fs::path(f.path)) : FileKind::None;
}

std::unique_ptr<LineParser> gemini_lines(const std::string& path, std::string_view state, records::Sink& sink) {
    return std::make_unique<GeminiLines>(path, state, sink);
}

void gemini_whole(const std::string& path, std::string_view bytes, records::Sink& sink) {
    gemini::parse_gemini_json(path, bytes, sink);
}

FileKind qwen_route(const Found& f) {
    return usable_name(f.name) && gemini::is_qwen_session(fs::path(f.path)) ? FileKind::Lines : FileKind::None;
}

FileKind opencode_route(const Found& f) {
    if (!usable_name(f.name)) return FileKind::None;
    const fs::path p(f.path);
    // The database test comes first, so a path that passed both tests would be read as a database.
    if (opencode::is_db(p)) return FileKind::Database;
    return opencode::is_message_file(p) ? FileKind::WholeJson : FileKind::None;
}

void opencode_whole(const std::string&, std::string_view bytes, records::Sink& sink) {
    opencode::parse_message_file(bytes, sink);
}

Status opencode_database(const std::string& path, records::Sink& sink) { return opencode::parse_db(path, sink); }

// Cline, Roo Code and Kilo Code keep the same task files.
FileKind cline_route(const Found& f) { return f.name == "ui_messages.json" ? FileKind::WholeJson : FileKind::None; }

void cline_whole(const std::string& path, std::string_view bytes, records::Sink& sink) {
    cline::parse_file(path, bytes, sink);
}

// Kilo Code's command-line data directory holds an OpenCode database.
FileKind kilo_route(const Found& f) {
    // Anything that is not a database falls through to the task-file test, so one home may hold
    // both kinds.
    if (usable_name(f.name) && opencode::is_db(fs::path(f.path))) return FileKind::Database;
    return cline_route(f);
}

FileKind amp_route(const Found& f) {
    if (!usable_name(f.name)) return FileKind::None;
    // "T-" and ".json" make 2 + 5 = 7 characters, so the shortest name accepted is "T-.json".
    return f.name.size() >= 7 && f.name.starts_with("T-") && f.name.ends_with(".json") ? FileKind::WholeJson
                                                                                       : FileKind::None;
}

void amp_whole(const std::string& path, std::string_view bytes, records::Sink& sink) {
    amp::parse_file(path, bytes, sink);
}

constexpr std::string_view kHomeItself[] = {""};
constexpr std::string_view kClaudeFolders[] = {"projects"};
constexpr std::string_view kCodexFolders[] = {"sessions", "archived_sessions"};

// Each row gives the tool, its folders, its route, then the readers for lines, whole files and
// databases. A route should give only kinds whose reader is set in its row: `qwen_route` gives
// lines or none, so its other two are null. A new kind in a route needs its reader added here too.
const Adapter kAdapters[] = {
    {Tool::ClaudeCode, kClaudeFolders, claude_route, claude_lines, nullptr, nullptr},
    {Tool::Codex, kCodexFolders, codex_route, codex_lines, nullptr, nullptr},
    {Tool::Copilot, kHomeItself, copilot_route, copilot_lines, copilot_whole, nullptr},
    {Tool::GeminiCli, kHomeItself, gemini_route, gemini_lines, gemini_whole, nullptr},
    {Tool::QwenCode, kHomeItself, qwen_route, stateless<gemini::parse_qwen_line>, nullptr, nullptr},
    {Tool::OpenCode, kHomeItself, opencode_route, nullptr, opencode_whole, opencode_database},
    {Tool::Cline, kHomeItself, cline_route, nullptr, cline_whole, nullptr},
    {Tool::RooCode, kHomeItself, cline_route, nullptr, cline_whole, nullptr},
    {Tool::KiloCode, kHomeItself, kilo_route, nullptr, cline_whole, opencode_database},
    {Tool::Amp, kHomeItself, amp_route, nullptr, amp_whole, nullptr},
};

// The array starts out all null, so a tool without a row stays null. Were a tool listed twice, the
// later row would win.
std::array<const Adapter*, Tool::kCount> by_tool() {
    std::array<const Adapter*, Tool::kCount> out{};
    for (const Adapter& a : kAdapters) out[a.tool.index()] = &a;
    return out;
}

}  // namespace

std::span<const Adapter> all() { return kAdapters; }

// Gives null for a tool without a row. The index is built once, on the first call, and points into
// the constant table, so the pointers stay valid for the whole run.
const Adapter* of(Tool tool) {
    static const std::array<const Adapter*, Tool::kCount> table = by_tool();
    return table[tool.index()];
}

// Depth is taken as the caller gives it, and only `claude_route` looks at it: "a.jsonl" at depth 2
// is read by lines, while at depth 3 its path must also name a parent.
FileKind route(Tool tool, std::string_view path, int depth) {
    const Adapter* a = of(tool);
    return a ? a->route(Found{path, file_name(path), depth}) : FileKind::None;
}

// The result is a view into `path` and lives no longer than its text. A path without a slash comes
// back whole, and one ending in a slash gives an empty name, which `usable_name` refuses.
std::string_view file_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string wal_path(std::string_view database) {
    std::string wal(database);
    // SQLite appends the suffix to the full file name and keeps the extension: "a.db" has its log
    // in "a.db-wal".
    wal += "-wal";
    return wal;
}

}  // namespace ambrel::adapter
