#include "collector/tools/copilot.hpp"

#include <cstdint>
#include <limits>

#include "collector/tools/gemini.hpp"
#include "common/counters.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::copilot {
namespace fs = std::filesystem;
namespace {

// workspace.json names one folder; anything larger is not one.
constexpr size_t kWorkspaceFileCap = size_t{1} << 20;

// The command-line log's counter rule: integers, negatives counted as 0.
int64_t counter(const json::element& usage, std::string_view key) { return clamp0(json::get_count(usage, key)); }

// The key that identifies one usage record wherever it is logged: the source
// session and sequence number when the log gives them.
std::string usage_key(const json::element& usage, const json::element& event, const std::string& session,
                      const records::Times& t) {
    if (auto accounting = json::get(usage, "accounting")) {
        auto source = json::get_str(*accounting, "sourceSessionId");
        auto sequence = json::get(*accounting, "sequence");
        if (source && sequence) {
            std::string number;
            if (auto v = json::int64(*sequence); v && *v > 0) number = std::to_string(*v);
            else if (sequence->type() == simdjson::dom::element_type::UINT64)
                number = std::to_string(uint64_t(*sequence));
            if (!number.empty()) return std::string(*source) + ":" + number;
        }
    }
    if (auto id = json::get_str(event, "id")) return session + ":" + std::string(*id);
    return session + ":" + t.ts;
}

// What a chat session file has told so far.
struct ChatSession {
    std::string id;
    std::optional<int64_t> created_ms;
};

void touch_requests(const json::element& requests, const ChatSession& chat, records::Sink& sink) {
    json::array list;
    if (requests.get_array().get(list) != simdjson::SUCCESS) return;
    for (auto request : list) {
        auto stamp = json::get(request, "timestamp");
        if (!stamp) continue;
        auto ms = json::int64(*stamp);
        if (!ms) continue;
        if (auto t = records::ms_ts(*ms)) sink.touch(chat.id, t->ts);
    }
}

void session_header(const json::element& snapshot, ChatSession& chat, records::Sink& sink) {
    if (!snapshot.is_object()) return;
    if (auto id = json::get_str(snapshot, "sessionId")) chat.id = std::string(*id);
    if (auto created = json::get(snapshot, "creationDate")) {
        if (auto ms = json::int64(*created)) chat.created_ms = *ms;
        else if (created->type() == simdjson::dom::element_type::UINT64)
            chat.created_ms = std::numeric_limits<int64_t>::max();  // an integer, but no time
    }
    if (auto requests = json::get(snapshot, "requests")) touch_requests(*requests, chat, sink);
}

// A change whose key path is exactly ["requests"] replaces the request list.
bool is_requests_path(const json::element& path) {
    json::array keys;
    json::element first;
    if (path.get_array().get(keys) != simdjson::SUCCESS || keys.size() != 1 ||
        keys.at(0).get(first) != simdjson::SUCCESS)
        return false;
    return json::str(first) == "requests";
}

void read_change_log(std::string_view bytes, json::Parser& parser, ChatSession& chat, records::Sink& sink) {
    size_t start = 0;
    for (;;) {
        const size_t end = bytes.find('\n', start);
        const std::string_view piece = bytes.substr(start, end == std::string_view::npos ? bytes.npos : end - start);
        if (auto root = parser.parse(piece); root && root->is_object()) {
            auto kind = json::get(*root, "kind");
            auto number = kind ? json::int64(*kind) : std::nullopt;
            auto value = json::get(*root, "v");
            if (number == 0) {
                if (value) session_header(*value, chat, sink);
            } else if (number == 2) {
                auto path = json::get(*root, "k");
                if (path && is_requests_path(*path) && value) touch_requests(*value, chat, sink);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool is_session(const fs::path& path) {
    const fs::path extension = path.extension();
    if (extension != ".json" && extension != ".jsonl") return false;
    const fs::path folder = path.parent_path().filename();
    return folder == "chatSessions" || folder == "emptyWindowChatSessions";
}

void parse_cli_line(std::string_view line, const fs::path& path, records::Sink& sink) {
    const bool parsed = json::with_document(line, [&](const json::element& event) {
        if (!event.is_object()) {
            sink.unreadable_line(line);
            return;
        }
        auto stamp = json::get_str(event, "timestamp");
        auto t = stamp ? records::norm_ts(*stamp) : std::nullopt;
        if (!t) return;
        const std::string session = text::utf8_or_empty(path.parent_path().filename().native());
        if (!sink.touch(session, t->ts)) return;
        sink.session(session).entrypoint = "cli";
        auto type = json::get_str(event, "type");
        auto data = json::get(event, "data");
        if (!type || !data) return;
        if (*type == "session.start") {
            std::optional<json::element> cwd;
            if (auto context = json::get(*data, "context")) cwd = json::get(*context, "cwd");
            if (!cwd) cwd = json::get(*data, "cwd");
            if (auto text = cwd ? json::str(*cwd) : std::nullopt) sink.session(session).cwd = std::string(*text);
        } else if (*type == "session.usage_record") {
            auto usage = json::get(*data, "usage");
            if (!usage) return;
            const int64_t cache_read = counter(*usage, "cacheReadTokens");
            const int64_t cache_write = counter(*usage, "cacheWriteTokens");
            // The input count includes both cache parts.
            const int64_t input = clamp0(sat_sub(sat_sub(counter(*usage, "inputTokens"), cache_read), cache_write));
            sink.usage(session, usage_key(*usage, event, session, *t), *t, json::get_str(*usage, "model").value_or(""),
                       "other",
                       {.input = input,
                        .output = counter(*usage, "outputTokens"),
                        .cache_read = cache_read,
                        .cache_write = cache_write,
                        .reasoning = counter(*usage, "reasoningTokens")});
        }
    });
    if (!parsed) sink.unreadable_line(line);
}

void parse_file(const fs::path& path, std::string_view bytes, records::Sink& sink) {
    ChatSession chat{gemini::file_stem(path), std::nullopt};
    {
        // A file of its own parser: these files are read whole and can be
        // large, and their buffers should not outlive the call.
        json::Parser parser;
        if (path.extension() == ".jsonl") {
            read_change_log(bytes, parser, chat, sink);
        } else if (auto root = parser.parse(bytes)) {
            session_header(*root, chat, sink);
        }
    }
    // Only activity inside the look-back window makes a session; its creation
    // date alone does not.
    if (!sink.touched(chat.id)) return;
    if (chat.created_ms)
        if (auto t = records::ms_ts(*chat.created_ms)) sink.touch(chat.id, t->ts);
    records::SessInfo& info = sink.session(chat.id);
    info.entrypoint = "vscode";
    info.cwd = workspace_folder(path);
}

std::optional<std::string> workspace_folder(const fs::path& session_file) {
    const fs::path folder = session_file.parent_path();
    if (folder.empty() || !folder.has_relative_path()) return std::nullopt;
    const fs::path storage = folder.parent_path();
    if (storage.empty()) return std::nullopt;
    // Whatever keeps the file from being read means no folder: the session
    // is still kept, only without its working directory.
    auto bytes = read_small_file(storage / "workspace.json", kWorkspaceFileCap);
    if (!bytes.ok()) return std::nullopt;
    json::Parser parser;
    auto root = parser.parse(*bytes);
    auto uri = root ? json::get_str(*root, "folder") : std::nullopt;
    return uri ? file_uri_path(*uri) : std::nullopt;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (!uri.starts_with(kScheme)) return std::nullopt;
    const std::string_view rest = uri.substr(kScheme.size());
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // "file://" alone names no folder; an empty path would stand for the
    // process's own working directory wherever it is used.
    if (path.empty() || !text::valid_utf8(path)) return std::nullopt;
    // "/c:/src" is a Windows drive path: drop the slash before the drive.
    if (path[0] == '/' && path.size() > 1) {
        const size_t third = 1 + text::utf8_length(static_cast<unsigned char>(path[1]));
        if (third < path.size() && path[third] == ':' && third + 1 < path.size()) path.erase(0, 1);
    }
    return path;
}

}  // namespace ambrel::copilot
