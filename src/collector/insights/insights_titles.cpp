#include "collector/insights/insights_titles.hpp"

#include <sys/stat.h>

#include <set>

#include "collector/homes.hpp"
#include "collector/records/redact.hpp"
#include "collector/tools/claude.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace ambrel::insights {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTitleLength = 80;
constexpr size_t kMaxMetaFile = 1 << 20;
// Summary lines of one log looked at for its title, newest first.
constexpr size_t kMaxSummaries = 64;

bool same_file(const std::optional<int64_t>& mtime_a, uint64_t size_a, const std::optional<int64_t>& mtime_b,
               uint64_t size_b) {
    return size_a == size_b && mtime_a == mtime_b;
}

// A non-blank text member of a JSON object.
std::optional<std::string> text_member(const json::element& value, std::string_view key) {
    const auto text = json::get_str(value, key);
    if (!text || text::trim(*text).empty()) return std::nullopt;
    return std::string(*text);
}

// The parsed line's non-blank text member `key`, when the line is JSON.
std::optional<std::string> member_of_line(std::string_view line, std::string_view key,
                                          std::optional<std::string_view> type = std::nullopt) {
    std::optional<std::string> found;
    json::with_document(line, [&](const json::element& root) {
        if (type && json::get_str(root, "type") != type) return;
        found = text_member(root, key);
    });
    return found;
}

bool below_subagents(const fs::path& log) {
    const fs::path dir = log.parent_path();
    for (const auto& part : dir)
        if (part == "subagents") return true;
    return false;
}

// A sub-agent's task, from the meta.json file beside its log.
std::optional<std::string> subagent_description(const fs::path& log) {
    fs::path meta = log;
    meta.replace_extension("meta.json");
    auto bytes = read_small_file(meta, kMaxMetaFile);
    if (!bytes.ok()) return std::nullopt;
    std::optional<std::string> found;
    json::with_document(*bytes, [&](const json::element& root) { found = text_member(root, "description"); });
    return found;
}

// A summary line: its text and the uuid of the message it summarises.
struct Summary {
    std::string text;
    std::string leaf;
};

std::optional<Summary> summary_of_line(std::string_view line) {
    std::optional<Summary> found;
    json::with_document(line, [&](const json::element& root) {
        if (json::get_str(root, "type") != std::optional<std::string_view>("summary")) return;
        auto text = text_member(root, "summary");
        if (!text) return;
        found = Summary{std::move(*text), std::string(json::get_str(root, "leafUuid").value_or(""))};
    });
    return found;
}

// Whether the line is the log entry whose "uuid" is `uuid`. The raw bytes are
// searched first, so only lines that hold the text are parsed.
bool line_has_uuid(std::string_view line, std::string_view uuid) {
    if (uuid.empty() || !transcript::has_literal(line, uuid)) return false;
    bool found = false;
    json::with_document(line, [&](const json::element& root) { found = json::get_str(root, "uuid") == uuid; });
    return found;
}

// The newest summary of this session. Claude Code also writes summaries of
// earlier sessions into a new session's log; a summary is this log's own
// only when its "leafUuid" is the "uuid" of a line of this log. The tail is
// searched first, the whole file only when that cannot decide.
std::optional<std::string> own_summary(const fs::path& log, const transcript::Tail& tail,
                                       const std::vector<Summary>& summaries) {
    if (summaries.empty()) return std::nullopt;
    std::set<std::string_view> found;
    auto look = [&](std::string_view line) {
        for (const Summary& s : summaries)
            if (!found.contains(s.leaf) && line_has_uuid(line, s.leaf)) found.insert(s.leaf);
    };
    auto newest_found = [&]() -> std::optional<std::string> {
        for (const Summary& s : summaries)
            if (found.contains(s.leaf)) return s.text;
        return std::nullopt;
    };
    for (std::string_view line : tail.lines) look(line);
    if (found.contains(summaries.front().leaf) || tail.whole) return newest_found();
    auto lines = transcript::Lines::open(log);
    if (!lines.ok()) return newest_found();
    while (const auto line = lines->next()) look(*line);
    return newest_found();
}

// A Claude Code log's custom title (anywhere in its last 1 MiB, winning at
// once), else its newest AI title, else its newest summary of its own.
std::optional<std::string> claude_recorded_title(const fs::path& log) {
    const transcript::Tail tail = transcript::tail_lines(log);
    std::optional<std::string> ai;
    std::vector<Summary> summaries;  // newest first
    for (std::string_view line : tail.lines) {
        if (transcript::has_literal(line, "\"custom-title\"")) {
            if (auto custom = member_of_line(line, "customTitle")) return custom;
        } else if (!ai && transcript::has_literal(line, "\"ai-title\"")) {
            ai = member_of_line(line, "aiTitle");
        } else if (!ai && summaries.size() < kMaxSummaries && transcript::has_literal(line, "\"summary\"")) {
            if (auto summary = summary_of_line(line)) summaries.push_back(std::move(*summary));
        }
    }
    if (ai) return ai;
    return own_summary(log, tail, summaries);
}

// The text a title is made of, before it is shortened.
std::optional<std::string> title_source(std::string_view tool, std::string_view session_id, const fs::path& log,
                                        const transcript::ThreadNames& thread_names) {
    if (tool == "claude_code") {
        if (below_subagents(log)) {
            if (auto description = subagent_description(log)) return description;
        } else if (auto recorded = claude_recorded_title(log)) {
            return recorded;
        }
        return transcript::first_prompt(log, transcript::claude_prompt);
    }
    if (tool == "codex") {
        if (auto it = thread_names.find(session_id); it != thread_names.end()) return it->second;
        return transcript::first_prompt(log, transcript::codex_prompt);
    }
    return std::nullopt;
}

// The session id a non-Claude log file's name gives.
std::optional<std::string> id_from_name(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || !text::valid_utf8(name)) return std::nullopt;
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    constexpr size_t kIdLength = 36;
    if (stem.size() > kIdLength && stem[stem.size() - kIdLength - 1] == '-')
        return std::string(stem.substr(stem.size() - kIdLength));
    return std::string(stem);
}

}  // namespace

std::optional<std::string> Titles::get(std::string_view tool, std::string_view session_id, const fs::path& log,
                                       const transcript::ThreadNames& thread_names) {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::optional<int64_t> mtime = mtime_ns(st);
    {
        std::lock_guard guard(lock_);
        auto it = entries_.find(log.native());
        if (it != entries_.end() && same_file(it->second.mtime_ns, it->second.size, mtime, size))
            return it->second.title;
    }
    std::optional<std::string> title;
    if (auto source = title_source(tool, session_id, log, thread_names))
        title = transcript::one_line(redact::redact(*source).text, kTitleLength);
    {
        std::lock_guard guard(lock_);
        entries_.insert_or_assign(log.native(), Entry{mtime, size, title});
    }
    return title;
}

Titles& process_titles() {
    static Titles titles;
    return titles;
}

SessionPaths session_paths(sqlite::Db& db) {
    SessionPaths paths;
    auto st = db.prepare("SELECT tool, path FROM files");
    if (!st.ok()) return paths;
    for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        if (st->type(0) != SQLITE_TEXT || st->type(1) != SQLITE_TEXT) continue;
        const std::string_view tool = st->text(0);
        const fs::path path(std::string(st->text(1)));
        std::optional<std::string> id;
        if (tool == "claude_code") {
            if (auto ref = claude::session_for(path)) id = std::move(ref->id);
        } else {
            id = id_from_name(path);
        }
        if (!id) continue;
        auto& of_tool = paths[std::string(tool)];
        of_tool.insert_or_assign(std::move(*id), path.native());
    }
    return paths;
}

const std::string* TranscriptIndex::path(std::string_view tool, std::string_view session_id) const {
    auto of_tool = paths_.find(tool);
    if (of_tool == paths_.end()) return nullptr;
    auto it = of_tool->second.find(session_id);
    return it == of_tool->second.end() ? nullptr : &it->second;
}

std::optional<std::string> TranscriptIndex::title(std::string_view tool, std::string_view session_id) const {
    const std::string* log = path(tool, session_id);
    if (!log) return std::nullopt;
    return titles_->get(tool, session_id, *log, thread_names_);
}

TranscriptIndex transcript_index(sqlite::Db& db, const std::vector<fs::path>& codex_homes, Titles& titles) {
    return TranscriptIndex(session_paths(db), transcript::codex_thread_names(codex_homes), titles);
}

TranscriptIndex transcript_index(sqlite::Db& db) {
    return transcript_index(db, ToolHomes::detect().codex, process_titles());
}

}  // namespace ambrel::insights
