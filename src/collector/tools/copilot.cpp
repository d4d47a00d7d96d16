#include "collector/tools/copilot.hpp"

#include <cstdint>
#include <limits>
#include <vector>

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

// The input count includes both cache parts.
int64_t net_input(int64_t input, int64_t cache_read, int64_t cache_write) {
    return clamp0(sat_sub(sat_sub(input, cache_read), cache_write));
}

// One model's metrics in a shutdown event, by the counter rule.
CliState::Figures metrics_figures(const json::element& metrics) {
    CliState::Figures f;
    if (auto requests = json::get(metrics, "requests")) f.requests = counter(*requests, "count");
    if (auto usage = json::get(metrics, "usage")) {
        f.input = counter(*usage, "inputTokens");
        f.output = counter(*usage, "outputTokens");
        f.cache_read = counter(*usage, "cacheReadTokens");
        f.cache_write = counter(*usage, "cacheWriteTokens");
        f.reasoning = counter(*usage, "reasoningTokens");
    }
    return f;
}

bool at_least(const CliState::Figures& a, const CliState::Figures& b) {
    return a.requests >= b.requests && a.input >= b.input && a.output >= b.output && a.cache_read >= b.cache_read &&
           a.cache_write >= b.cache_write && a.reasoning >= b.reasoning;
}

CliState::Figures minus(const CliState::Figures& a, const CliState::Figures& b) {
    return {a.requests - b.requests,       a.input - b.input,        a.output - b.output, a.cache_read - b.cache_read,
            a.cache_write - b.cache_write, a.reasoning - b.reasoning};
}

// What one shutdown adds for one model.
struct ShutdownUsage {
    std::string model;
    CliState::Figures added;
};

// The usage a shutdown event's data adds to the shutdowns before it, by
// model, and the state moved on to its figures. A shutdown without metrics
// tells nothing and changes nothing.
std::vector<ShutdownUsage> shutdown_usage(const json::element& data, CliState& state) {
    auto metrics = json::get(data, "modelMetrics");
    json::object models;
    if (!metrics || metrics->get_object().get(models) != simdjson::SUCCESS) return {};
    std::map<std::string, CliState::Figures, std::less<>> now;
    for (auto model : models)
        if (model.value.is_object()) now[std::string(model.key)] = metrics_figures(model.value);
    // The figures go on from the last shutdown's unless one of them fell.
    bool goes_on = true;
    for (const auto& [model, before] : state.shutdown) {
        auto it = now.find(model);
        if (it == now.end() || !at_least(it->second, before)) goes_on = false;
    }
    std::vector<ShutdownUsage> out;
    for (const auto& [model, figures] : now) {
        auto before = goes_on ? state.shutdown.find(model) : state.shutdown.end();
        out.push_back({model, before == state.shutdown.end() ? figures : minus(figures, before->second)});
    }
    state.shutdown = std::move(now);
    return out;
}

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

std::string CliState::to_json() const {
    if (!usage_records && shutdown.empty()) return {};
    std::string out;
    {
        json::ObjectWriter o(out);
        if (usage_records) o.key("usage_records") += "true";
        if (!shutdown.empty()) {
            json::ObjectWriter models(o.key("shutdown"));
            for (const auto& [model, f] : shutdown) {
                const int64_t figures[] = {f.requests, f.input, f.output, f.cache_read, f.cache_write, f.reasoning};
                std::string& value = models.key(model);
                json::write_array(value, figures, [&value](int64_t n) { value += std::to_string(n); });
            }
        }
    }
    return out;
}

CliState CliState::from_json(std::string_view text) {
    json::Parser parser;
    auto root = parser.parse(text);
    json::object fields;
    if (!root || root->get_object().get(fields) != simdjson::SUCCESS) return {};
    CliState state;
    for (auto field : fields) {
        if (field.key == "usage_records") {
            if (field.value.type() != simdjson::dom::element_type::BOOL) return {};
            state.usage_records = bool(field.value);
        } else if (field.key == "shutdown") {
            json::object models;
            if (field.value.get_object().get(models) != simdjson::SUCCESS) return {};
            state.shutdown.clear();
            for (auto model : models) {
                json::array list;
                if (model.value.get_array().get(list) != simdjson::SUCCESS || list.size() != 6) return {};
                int64_t n[6];
                size_t i = 0;
                for (auto item : list) {
                    auto v = json::int64(item);
                    if (!v) return {};
                    n[i++] = *v;
                }
                state.shutdown[std::string(model.key)] = Figures{n[0], n[1], n[2], n[3], n[4], n[5]};
            }
        } else {
            return {};
        }
    }
    return state;
}

void parse_cli_line(std::string_view line, const fs::path& path, CliState& state, records::Sink& sink) {
    const bool parsed = json::with_document(line, [&](const json::element& event) {
        if (!event.is_object()) {
            sink.unreadable_line(line);
            return;
        }
        auto stamp = json::get_str(event, "timestamp");
        auto t = stamp ? records::norm_ts(*stamp) : std::nullopt;
        if (!t) return;
        const std::string session = text::utf8_or_empty(path.parent_path().filename().native());
        auto type = json::get_str(event, "type");
        auto data = json::get(event, "data");
        // How the log counts its usage is settled by every such event, also
        // one before the look-back: the later ones depend on it.
        std::optional<json::element> usage;
        std::vector<ShutdownUsage> shutdown;
        if (type && data) {
            if (*type == "session.usage_record") {
                usage = json::get(*data, "usage");
                if (usage && usage->is_object()) {
                    state.usage_records = true;
                    state.shutdown.clear();  // no longer needed
                }
            } else if (*type == "session.shutdown" && !state.usage_records) {
                shutdown = shutdown_usage(*data, state);
            }
        }
        if (!sink.touch(session, t->ts)) return;
        sink.session(session).entrypoint = "cli";
        if (!type || !data) return;
        if (*type == "session.start") {
            std::optional<json::element> cwd;
            if (auto context = json::get(*data, "context")) cwd = json::get(*context, "cwd");
            if (!cwd) cwd = json::get(*data, "cwd");
            if (auto text = cwd ? json::str(*cwd) : std::nullopt) sink.session(session).cwd = std::string(*text);
        } else if (usage) {
            const int64_t cache_read = counter(*usage, "cacheReadTokens");
            const int64_t cache_write = counter(*usage, "cacheWriteTokens");
            sink.usage(session, usage_key(*usage, event, session, *t), *t, json::get_str(*usage, "model").value_or(""),
                       "other",
                       {.input = net_input(counter(*usage, "inputTokens"), cache_read, cache_write),
                        .output = counter(*usage, "outputTokens"),
                        .cache_read = cache_read,
                        .cache_write = cache_write,
                        .reasoning = counter(*usage, "reasoningTokens")});
        } else if (!shutdown.empty()) {
            // Keyed by the shutdown's own identity, never by its place in the
            // file: the same shutdown gives the same keys on every read.
            auto id = json::get_str(event, "id");
            const std::string prefix = session + ":" + (id ? std::string(*id) : t->ts) + ":";
            for (const ShutdownUsage& u : shutdown) {
                const CliState::Figures& f = u.added;
                sink.usage(session, prefix + u.model, *t, u.model, "other",
                           {.input = net_input(f.input, f.cache_read, f.cache_write),
                            .output = f.output,
                            .cache_read = f.cache_read,
                            .cache_write = f.cache_write,
                            .reasoning = f.reasoning});
            }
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
