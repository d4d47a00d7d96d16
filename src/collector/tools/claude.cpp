// Claude Code log parser.
//
// Every line is parsed once into simdjson's DOM by a parser reused per thread
// and then walked strictly: a listed key given twice or with the wrong
// type makes its object (and so the line) unreadable, except inside the
// content array, which is checked as a whole before any block is used. Most
// bytes of real logs are tool output inside user lines; with capture off that
// output is never copied out of the DOM unless it answers a pull-request
// command.
#include "collector/tools/claude.hpp"

#include <algorithm>
#include <vector>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::claude {

namespace {

namespace fs = std::filesystem;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// ---------------------------------------------------------------------------
// Small text helpers

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A lower-case copy of an ASCII text, on the stack when it is short.
class LowerCase {
public:
    // Texts of up to 128 bytes are written to small_, longer ones to large_, which is resized
    // first so that the loop can write by index. Bytes outside A to Z, UTF-8 sequences included,
    // pass unchanged, so offsets and length match the source.
    explicit LowerCase(std::string_view s) {
        char* out = s.size() <= sizeof(small_) ? small_ : (large_.resize(s.size()), large_.data());
        for (size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            out[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        view_ = std::string_view(out, s.size());
    }
    // view_ points into this object's own buffer; a copied object would hold a view of the other
    // one's bytes.
    LowerCase(const LowerCase&) = delete;
    LowerCase& operator=(const LowerCase&) = delete;

    std::string_view view() const { return view_; }

private:
    char small_[128];
    std::string large_;
    std::string_view view_;
};

// ---------------------------------------------------------------------------
// Where values stand as written. Only used on lines the DOM parser accepted,
// whose listed keys are known to be unique, so the first match is the match.

class RawWalker {
public:
    explicit RawWalker(std::string_view s) : s_(s) {}

    // The JSON text of `input` of each element of message.content, by index
    // (an empty view where there is none).
    void block_inputs(std::vector<std::string_view>& out) {
        out.clear();
        // Goes down through message, content, the array and each block. A callback must leave p_
        // just past its value, by walking it or by skip_value; otherwise the enclosing walk finds
        // no comma or bracket and the whole walk ends, with the inputs found so far left in `out`.
        // For {"message":{"content":[{"text":"a"},{"input":{"n": 1}}]}} the result is an empty
        // view and then {"n": 1}, inner space kept.
        each_member([&](std::string_view key) {
            if (done_ || !key_is(key, "message")) return skip_value();
            return each_member([&](std::string_view message_key) {
                if (done_ || !key_is(message_key, "content")) return skip_value();
                done_ = true;
                return each_element([&] {
                    // The slot is added before the element is looked at, so an index here is the
                    // index in the content array even after elements that are not objects.
                    out.emplace_back();
                    ws();
                    if (p_ >= s_.size() || s_[p_] != '{') return skip_value();
                    return each_member([&](std::string_view block_key) {
                        ws();
                        // Taken after the white space, so the view starts at the value's first
                        // byte; skip_value stops right behind its last one.
                        size_t start = p_;
                        if (!skip_value()) return false;
                        if (key_is(block_key, "input")) out.back() = s_.substr(start, p_ - start);
                        return true;
                    });
                });
            });
        });
    }

private:
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    bool at(char c) {
        // Skips white space but does not consume `c`: the caller moves p_ itself once it has
        // decided what the character means.
        ws();
        return p_ < s_.size() && s_[p_] == c;
    }

    // Calls member(key) with the position at each member's value; member
    // consumes the value.
    template <class F>
    bool each_member(F&& member) {
        if (!at('{')) return false;
        ++p_;
        // An empty object has no key to read, so it is closed here; the loop below expects a
        // string first.
        if (at('}')) return ++p_, true;
        while (true) {
            std::string_view key;
            if (!string_inside(key) || !at(':')) return false;
            ++p_;
            if (!member(key)) return false;
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            return true;
        }
    }

    template <class F>
    bool each_element(F&& element) {
        if (!at('[')) return false;
        ++p_;
        if (at(']')) return ++p_, true;
        while (true) {
            if (!element()) return false;
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at(']')) return false;
            ++p_;
            return true;
        }
    }

    bool string_inside(std::string_view& inside) {
        if (!at('"')) return false;
        // Gives the text between the quotes with its escapes as written. A backslash moves two
        // bytes, so in "a\"b" the inner quote does not end the string. A backslash as the last
        // byte takes p_ past the end, which the loop condition catches.
        size_t start = ++p_;
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '"') {
                inside = s_.substr(start, p_ - start);
                ++p_;
                return true;
            }
            p_ += c == '\\' ? 2 : 1;
        }
        return false;
    }

    static bool key_is(std::string_view raw, std::string_view want) {
        if (raw.find('\\') == std::string_view::npos) return raw == want;
        return json::unescape(raw) == want;
    }

    bool skip_value() {
        ws();
        if (p_ >= s_.size()) return false;
        char c = s_[p_];
        if (c == '"') {
            std::string_view ignored;
            return string_inside(ignored);
        }
        if (c == '{' || c == '[') {
            // One depth serves both kinds of bracket, which is enough because the DOM parser has
            // already accepted the nesting. Strings are jumped as a whole so that brackets inside
            // them do not count: {"a":[1,"]"]} goes 1, 2, 1, 0 and ends at the last brace.
            size_t depth = 0;
            while (p_ < s_.size()) {
                c = s_[p_];
                if (c == '"') {
                    std::string_view ignored;
                    if (!string_inside(ignored)) return false;
                    continue;
                }
                ++p_;
                if (c == '{' || c == '[') ++depth;
                else if ((c == '}' || c == ']') && --depth == 0) return true;
            }
            return false;
        }
        // A number, true, false or null runs up to a comma, a closing bracket or white space.
        // Taking no byte at all is a failure, so a missing value does not pass as an empty one.
        size_t start = p_;
        while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ']' && s_[p_] != ' ' && s_[p_] != '\t' &&
               s_[p_] != '\n' && s_[p_] != '\r')
            ++p_;
        return p_ > start;
    }

    std::string_view s_;
    size_t p_ = 0;
    bool done_ = false;  // message.content was walked
};

// ---------------------------------------------------------------------------
// The strict line model

std::optional<std::string_view> as_str(element e) {
    // The view points into the parser's DOM, so it must be copied if it is to outlast the parser's
    // next parse.
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

// A "text or null" member: false on any other type.
bool text_or_null(element e, std::optional<std::string_view>& out) {
    if (e.type() == element_type::STRING) {
        out = as_str(e);
        return true;
    }
    if (e.is_null()) {
        out.reset();
        return true;
    }
    return false;
}

// A counter: a JSON integer within signed 64 bits, nothing else.
bool counter(element e, int64_t& out) {
    // The DOM types 9223372036854775808 as UINT64 and 1.0 as DOUBLE, so both are refused. Negative
    // values pass here and go through clamp0 in usage_record.
    if (e.type() != element_type::INT64) return false;
    return e.get_int64().get(out) == simdjson::SUCCESS;
}

// Marks a listed key as seen; false when it was seen before.
bool first_time(uint32_t& seen, int key) {
    // `key` is a bit position and must be below 32. A nonnegative result from one of the *_key
    // functions fits; their -1 for an unlisted key has to be filtered out before this call.
    uint32_t bit = uint32_t(1) << key;
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

// The values double as bit positions in the `seen` mask of read_line, so each listed key needs its
// own value below 32.
enum LineKey {
    kType,
    kTimestamp,
    kUuid,
    kRequestId,
    kCwd,
    kGitBranch,
    kVersion,
    kEntrypoint,
    kIsMeta,
    kPrUrl,
    kMessage
};

// Chosen by length first, so most unlisted keys cost no text comparison. A new key has to go under
// the case of its own length: "requestId" has 9 characters and would not be found under any other
// case.
int line_key(std::string_view k) {
    switch (k.size()) {
        case 3: return k == "cwd" ? kCwd : -1;
        case 4: return k == "type" ? kType : k == "uuid" ? kUuid : -1;
        case 5: return k == "prUrl" ? kPrUrl : -1;
        case 6: return k == "isMeta" ? kIsMeta : -1;
        case 7: return k == "version" ? kVersion : k == "message" ? kMessage : -1;
        case 9:
            return k == "timestamp" ? kTimestamp : k == "requestId" ? kRequestId : k == "gitBranch" ? kGitBranch : -1;
        case 10: return k == "entrypoint" ? kEntrypoint : -1;
        default: return -1;
    }
}

enum MessageKey { kMsgId, kModel, kUsage, kContent };

int message_key(std::string_view k) {
    if (k == "id") return kMsgId;
    if (k == "model") return kModel;
    if (k == "usage") return kUsage;
    if (k == "content") return kContent;
    return -1;
}

// kCacheCreationTokens is the flat counter and kCacheCreation the object that splits it by
// lifetime. A usage object may carry both; usage_record decides between them.
enum UsageKey { kInput, kOutput, kCacheRead, kCacheCreationTokens, kCacheCreation, kServiceTier, kSpeed };

int usage_key(std::string_view k) {
    if (k == "input_tokens") return kInput;
    if (k == "output_tokens") return kOutput;
    if (k == "cache_read_input_tokens") return kCacheRead;
    if (k == "cache_creation_input_tokens") return kCacheCreationTokens;
    if (k == "cache_creation") return kCacheCreation;
    if (k == "service_tier") return kServiceTier;
    if (k == "speed") return kSpeed;
    return -1;
}

enum BlockKey { kBlockType, kText, kId, kName, kInputValue, kToolUseId, kBlockContent, kIsError };

int block_key(std::string_view k) {
    if (k == "type") return kBlockType;
    if (k == "text") return kText;
    if (k == "id") return kId;
    if (k == "name") return kName;
    if (k == "input") return kInputValue;
    if (k == "tool_use_id") return kToolUseId;
    if (k == "content") return kBlockContent;
    if (k == "is_error") return kIsError;
    return -1;
}

// What read_line found on one line. Its views and elements point into the DOM of the parser that
// read the line, so it must not outlive that parse. An empty optional stands for an absent key and
// for a null one alike, since later steps treat the two the same.
struct LineView {
    std::string_view type;
    std::optional<std::string_view> timestamp, uuid, request_id, cwd, branch, version, entry, pr_url;
    bool is_meta = false;
    // Read leniently: another type or a repeated key changes nothing else.
    bool is_sidechain = false;
    std::optional<std::string_view> session_ref;  // "sessionId"
    bool has_message = false;
    std::optional<std::string_view> message_id, model;
    bool has_usage = false;
    Usage usage;
    std::optional<element> content;
};

// Unlisted names are passed over, but a repeated or non-integer listed one fails. Counters read
// before the failure stay in `u`, which does no harm because false makes the whole line
// unreadable.
bool read_cache_creation(element e, Usage& u) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    bool seen5 = false, seen1h = false;
    for (auto field : o) {
        if (field.key == "ephemeral_5m_input_tokens") {
            if (seen5 || !counter(field.value, u.ephemeral_5m_input_tokens)) return false;
            seen5 = true;
        } else if (field.key == "ephemeral_1h_input_tokens") {
            if (seen1h || !counter(field.value, u.ephemeral_1h_input_tokens)) return false;
            seen1h = true;
        }
    }
    // Set even when neither counter was present, so usage_record also tests that their sum is
    // above zero before it uses the split.
    u.has_cache_creation = true;
    return true;
}

bool read_usage(element e, Usage& u) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    uint32_t seen = 0;
    for (auto field : o) {
        int k = usage_key(field.key);
        if (k < 0) continue;
        if (!first_time(seen, k)) return false;
        element v = field.value;
        bool good = true;
        switch (k) {
            case kInput: good = counter(v, u.input_tokens); break;
            case kOutput: good = counter(v, u.output_tokens); break;
            case kCacheRead: good = counter(v, u.cache_read_input_tokens); break;
            case kCacheCreationTokens: good = counter(v, u.cache_creation_input_tokens); break;
            // A null object leaves has_cache_creation false, and the flat counter then stands for
            // the whole amount.
            case kCacheCreation: good = v.is_null() || read_cache_creation(v, u); break;
            case kServiceTier: good = text_or_null(v, u.service_tier); break;
            case kSpeed: good = text_or_null(v, u.speed); break;
        }
        if (!good) return false;
    }
    return true;
}

// Stores identity, model and usage but looks into no content block. The caller's line is filled as
// it goes, so after false its fields must not be used.
bool read_message(element e, LineView& line) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    uint32_t seen = 0;
    for (auto field : o) {
        int k = message_key(field.key);
        if (k < 0) continue;
        if (!first_time(seen, k)) return false;
        element v = field.value;
        switch (k) {
            case kMsgId:
                if (!text_or_null(v, line.message_id)) return false;
                break;
            case kModel:
                if (!text_or_null(v, line.model)) return false;
                break;
            case kUsage:
                // A null usage is the same as none: has_usage stays false and the line is still
                // readable.
                if (v.is_null()) break;
                if (!read_usage(v, line.usage)) return false;
                line.has_usage = true;
                break;
            case kContent:
                // Kept as an element without a check of its type or blocks. content() examines it
                // later, so a malformed block costs the line its content but not its usage or
                // session facts.
                if (!v.is_null()) line.content = v;
                break;
        }
    }
    line.has_message = true;
    return true;
}

bool read_line(element root, LineView& line) {
    object o;
    if (root.get_object().get(o) != simdjson::SUCCESS) return false;
    uint32_t seen = 0;
    for (auto field : o) {
        int k = line_key(field.key);
        if (k < 0) {
            // These two keys have no LineKey and so skip first_time: on a repeat the last one
            // counts. A value of another type reads as false or as absent instead of failing the
            // line.
            if (field.key == "isSidechain") {
                line.is_sidechain = field.value.type() == element_type::BOOL && bool(field.value);
            } else if (field.key == "sessionId") {
                line.session_ref = as_str(field.value);
            }
            continue;
        }
        if (!first_time(seen, k)) return false;
        element v = field.value;
        bool good = true;
        switch (k) {
            // The type has to be a string, so null makes the line unreadable. When the key is
            // missing, line.type stays empty and parse_line passes over the line without reporting
            // it.
            case kType: {
                auto s = as_str(v);
                good = s.has_value();
                if (good) line.type = *s;
                break;
            }
            case kTimestamp: good = text_or_null(v, line.timestamp); break;
            case kUuid: good = text_or_null(v, line.uuid); break;
            case kRequestId: good = text_or_null(v, line.request_id); break;
            case kCwd: good = text_or_null(v, line.cwd); break;
            case kGitBranch: good = text_or_null(v, line.branch); break;
            case kVersion: good = text_or_null(v, line.version); break;
            case kEntrypoint: good = text_or_null(v, line.entry); break;
            case kPrUrl: good = text_or_null(v, line.pr_url); break;
            // Unlike the text members, this one does not accept null: anything but true or false
            // makes the line unreadable.
            case kIsMeta: good = v.get_bool().get(line.is_meta) == simdjson::SUCCESS; break;
            case kMessage: good = v.is_null() || read_message(v, line); break;
        }
        if (!good) return false;
    }
    return true;
}

// One element of a content array. Like LineView it holds views into the DOM; `input` and `content`
// stay undecoded because their shape depends on the tool and is looked at only when it is needed.
struct Block {
    std::string_view type;
    std::optional<std::string_view> text, id, name, tool_use_id;
    std::optional<element> input, content;
    bool is_error = false;
};

// False for an element that is not an object, for a listed key given twice and for one of the
// wrong type. content() then drops the whole array, so a single bad block is enough.
bool read_block(element e, Block& b) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    uint32_t seen = 0;
    for (auto field : o) {
        int k = block_key(field.key);
        if (k < 0) continue;
        if (!first_time(seen, k)) return false;
        element v = field.value;
        bool good = true;
        switch (k) {
            case kBlockType: {
                auto s = as_str(v);
                good = s.has_value();
                if (good) b.type = *s;
                break;
            }
            case kText: good = text_or_null(v, b.text); break;
            case kId: good = text_or_null(v, b.id); break;
            case kName: good = text_or_null(v, b.name); break;
            case kToolUseId: good = text_or_null(v, b.tool_use_id); break;
            case kInputValue:
                if (!v.is_null()) b.input = v;
                break;
            case kBlockContent:
                if (!v.is_null()) b.content = v;
                break;
            case kIsError: good = v.get_bool().get(b.is_error) == simdjson::SUCCESS; break;
        }
        if (!good) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tool texts over DOM values

// A string result as a view; an array's texts joined into `buffer`.
std::string_view result_view(const std::optional<element>& content, std::string& buffer) {
    // The view points either into the DOM or into `buffer`, so it ends with the next use of
    // either. Items that are not objects or have no "text" string are left out with no blank line
    // in their place: texts "a" and "b" around an image item give "a\nb".
    if (!content) return {};
    if (auto s = as_str(*content)) return *s;
    array items;
    if (content->get_array().get(items) != simdjson::SUCCESS) return {};
    buffer.clear();
    // A flag and not a test for an empty buffer, because an empty first text still needs its line
    // break: "" and "b" give "\nb".
    bool first = true;
    for (element item : items) {
        if (item.type() != element_type::OBJECT) continue;
        auto text = json::get_str(item, "text");
        if (!text) continue;
        if (!first) buffer += '\n';
        buffer.append(*text);
        first = false;
    }
    return buffer;
}

std::optional<std::string_view> edit_view(std::string_view tool, const std::optional<element>& input,
                                          std::string& buffer) {
    // No value means that the tool is not an editing one or its input lacks the expected member;
    // an empty text is a real answer. A MultiEdit whose "edits" array holds no "new_string" gives
    // the empty text, while one without the array gives no value.
    if (!input || input->type() != element_type::OBJECT) return std::nullopt;
    if (tool == "Edit") return json::get_str(*input, "new_string");
    if (tool == "Write") return json::get_str(*input, "content");
    if (tool != "MultiEdit") return std::nullopt;
    auto edits = json::get(*input, "edits");
    array items;
    if (!edits || edits->get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
    buffer.clear();
    bool first = true;
    for (element item : items) {
        if (item.type() != element_type::OBJECT) continue;
        auto text = json::get_str(item, "new_string");
        if (!text) continue;
        if (!first) buffer += '\n';
        buffer.append(*text);
        first = false;
    }
    return std::string_view(buffer);
}

bool creates_pr(std::string_view tool, const std::optional<element>& input) {
    // Only a Bash call whose input has a "command" string can qualify; the wording of the command
    // is judged by records::is_pr_create.
    if (tool != "Bash" || !input || input->type() != element_type::OBJECT) return false;
    auto command = json::get_str(*input, "command");
    return command && records::is_pr_create(*command);
}

// A "pr-link" line has no value of its own: parse_line leaves it at System and returns before the
// type is used.
enum class LineType { User, Assistant, System };

}  // namespace

// ---------------------------------------------------------------------------
// State

namespace {

// What one line's parse needs; one per thread, reused for every line.
struct Scratch {
    // Kept between lines: enough for nearly every real line. A longer line
    // is parsed in memory taken for it and given back afterwards.
    json::Parser parser;
    // Both vectors keep their capacity from line to line, but what they hold points into an
    // earlier line or its DOM. content() clears `blocks` and resets inputs_ready before anything
    // is read from them.
    std::vector<Block> blocks;
    std::vector<std::string_view> inputs;  // raw `input` texts of the line's blocks
    bool inputs_ready = false;
    std::string text;

    // Runs after each use through ReleaseLarge. Without it one huge line would pin its memory for
    // as long as the thread lives.
    void release_if_large() {
        parser.release_if_large();
        if (text.capacity() > json::Parser::kKeepBytes) std::string().swap(text);
    }
};

// Gives back what an unusually long line took, once the line is done with.
struct ReleaseLarge {
    // The release sits in a destructor so that every return of the function gives the memory back,
    // early ones included. Views into the parser must not be used past the end of that function.
    Scratch& scratch;
    ~ReleaseLarge() { scratch.release_if_large(); }
};

// State::from_json and parse_line share this one object on a thread, and each parse replaces the
// DOM of the one before. Whatever has to last beyond that, such as the state's strings, is copied
// out.
Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

}  // namespace

std::string State::to_json() const {
    std::vector<const std::pair<const std::string, Pending>*> entries;
    entries.reserve(pending.size());
    for (const auto& entry : pending) entries.push_back(&entry);
    // Sorted by id so that equal states give equal text whatever order the map is walked in.
    // Pointers are sorted, which avoids copying the entries.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{\"pending\":{";
    bool first = true;
    for (const auto* entry : entries) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, entry->first);
        out += ":[";
        json::write_string(out, entry->second.tool);
        out += entry->second.pr ? ",true]" : ",false]";
    }
    out += '}';
    // Left out when empty. One pending call and one held link give
    // {"pending":{"t1":["Bash",true]},"held":[["u","h",7]]}, the shape from_json expects back.
    if (!held.empty()) {
        out += ",\"held\":[";
        for (size_t i = 0; i < held.size(); ++i) {
            if (i) out += ',';
            out += '[';
            json::write_string(out, held[i].url);
            out += ',';
            json::write_string(out, held[i].host);
            out += ',';
            out += std::to_string(held[i].number);
            out += ']';
        }
        out += ']';
    }
    out += '}';
    return out;
}

// All or nothing: a wrong shape anywhere in "pending" or "held", or either key given twice,
// returns the initial state and not the part read so far. Other keys are ignored.
State State::from_json(std::string_view text) {
    State state;
    if (text.empty()) return state;
    Scratch& scratch = thread_scratch();
    const ReleaseLarge release{scratch};
    auto root = scratch.parser.parse(text);
    object o;
    if (!root || root->get_object().get(o) != simdjson::SUCCESS) return State{};
    bool seen = false;
    bool seen_held = false;
    for (auto field : o) {
        if (field.key == "held") {
            array links;
            if (seen_held || field.value.get_array().get(links) != simdjson::SUCCESS) return State{};
            seen_held = true;
            for (auto link : links) {
                array parts;
                // The size is checked first because value_unsafe() below does not test whether the
                // element exists.
                if (link.get_array().get(parts) != simdjson::SUCCESS || parts.size() != 3) return State{};
                auto url = as_str(parts.at(0).value_unsafe());
                auto host = as_str(parts.at(1).value_unsafe());
                int64_t number = 0;
                if (!url || !host || parts.at(2).value_unsafe().get_int64().get(number) != simdjson::SUCCESS)
                    return State{};
                state.held.push_back(HeldLink{std::string(*url), std::string(*host), number});
            }
            // Links are stored oldest first, so the surplus is cut from the front and the newest
            // kMaxHeld stay.
            if (state.held.size() > kMaxHeld) state.held.erase(state.held.begin(), state.held.end() - kMaxHeld);
            continue;
        }
        if (field.key != "pending") continue;
        object entries;
        if (seen || field.value.get_object().get(entries) != simdjson::SUCCESS) return State{};
        seen = true;
        for (auto entry : entries) {
            array pair;
            if (entry.value.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2) return State{};
            auto tool = as_str(pair.at(0).value_unsafe());
            bool pr = false;
            if (!tool || pair.at(1).value_unsafe().get_bool().get(pr) != simdjson::SUCCESS) return State{};
            state.pending.insert_or_assign(std::string(entry.key), Pending{std::string(*tool), pr});
        }
    }
    return state;
}

// ---------------------------------------------------------------------------
// Session files

bool agent_log_name(std::string_view file_name) {
    constexpr std::string_view kPrefix = "agent-", kExt = ".jsonl";
    // The length must exceed both parts together, 12 characters, so "agent-.jsonl" is refused for
    // having nothing between them and "agent-a.jsonl" passes.
    return file_name.size() > kPrefix.size() + kExt.size() && file_name.starts_with(kPrefix) &&
           file_name.ends_with(kExt);
}

namespace {

// A path's last component and the path above it, as the standard library
// splits a path (separators repeated or at the end of the parent dropped):
// "a/b//c" gives "c" and "a/b", "/a" gives "a" and "/", "/" gives "" and "/".
std::string_view last_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // Steps back over a run of slashes to the last byte of the parent's name. In "a/b//c" the last
    // slash is at 4 and the byte found at 2, so three bytes are kept. When nothing but slashes
    // comes before, the root "/" is the parent.
    const size_t kept = path.find_last_not_of('/', slash);
    return kept == std::string_view::npos ? path.substr(0, 1) : path.substr(0, kept + 1);
}

}  // namespace

std::optional<SessionRef> session_for(const fs::path& path) { return session_for_text(path.native()); }

std::optional<SessionRef> session_for_text(std::string_view whole) {
    // Walked on the path's text without a path object per folder: the walk
    // asks for every file of a home on every pass. A folder without a usable
    // name ends the search ("." and ".." name no folder, the root and the
    // start of a relative path have none).
    auto usable = [](std::string_view name) {
        return !name.empty() && name != "." && name != ".." && text::valid_utf8(name);
    };
    const std::string_view file = last_name(whole);
    constexpr std::string_view kExt = ".jsonl";
    if (!text::valid_utf8(file) || file.size() <= kExt.size() || !file.ends_with(kExt)) return std::nullopt;
    const std::string_view stem = file.substr(0, file.size() - kExt.size());
    // Filled while climbing, so it has to be read backwards to give the path from the deciding
    // folder down to the file.
    std::vector<std::string_view> below;  // folders between the deciding folder and the file, nearest first
    std::string_view dir = parent_of(whole);
    // Each round shortens `dir` by one component, and the root or the start of a relative path has
    // an empty name, so the climb ends even without a deciding folder. The nearest "subagents" or
    // "projects" decides, not the outermost.
    while (true) {
        const std::string_view name = last_name(dir);
        if (!usable(name)) return std::nullopt;
        if (name == "subagents") {
            const std::string_view parent = last_name(parent_of(dir));
            if (!usable(parent)) return std::nullopt;
            // For "projects/p/S/subagents/w/agent-1.jsonl" the climb collects "w" and stops at
            // "subagents": the id is "S:w/agent-1" and the parent "S". The folders are part of the
            // id so that equal file names in different ones stay apart.
            std::string rel;
            for (auto it = below.rbegin(); it != below.rend(); ++it) rel.append(*it).append("/");
            rel += stem;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            std::string id(parent);
            id += ':';
            id += rel;
            return SessionRef{std::move(id), std::string(parent)};
        }
        // The last member is true only for an agent log directly in a project's folder, as in
        // "projects/p/agent-1.jsonl", where `below` holds just "p". The path names no parent for
        // such a file, so none is given here.
        if (name == "projects")
            return SessionRef{std::string(stem), std::nullopt, below.size() == 1 && agent_log_name(file)};
        below.push_back(name);
        dir = parent_of(dir);
    }
}

// ---------------------------------------------------------------------------
// Words

std::string_view entrypoint(std::string_view value) {
    // The order matters: "cli" must match exactly, so "sdk-cli" falls through to "sdk", and the
    // contained words come before the prefix, so "sdk-vscode" gives "vscode". Case counts. The
    // result is a literal and stays valid after `value` is gone.
    if (value == "cli") return "cli";
    if (contains(value, "vscode") || contains(value, "cursor")) return "vscode";
    if (contains(value, "jetbrains") || contains(value, "intellij")) return "jetbrains";
    if (contains(value, "desktop")) return "desktop";
    if (value.starts_with("sdk")) return "sdk";
    return "unknown";
}

std::string_view tier_of(const Usage& usage) {
    // Speed outranks the service tier: "fast" with a tier of "batch" gives "fast". Any other speed
    // is ignored and the tier decides.
    if (usage.speed && *usage.speed == "fast") return "fast";
    if (!usage.service_tier) return "unknown";
    const std::string_view tier = *usage.service_tier;
    if (tier == "standard") return "standard";
    if (tier == "priority") return "priority";
    if (tier == "batch") return "batch";
    return "unknown";
}

std::string_view route(std::string_view model, std::string_view message_id) {
    const LowerCase lower(model);
    const std::string_view m = lower.view();
    // The first match wins, so a model with "@" is "vertex" even if it also names another route.
    // The model is compared in lower case, the message id as written. "us.anthropic.claude-x"
    // contains ".anthropic." and gives "bedrock"; a plain "claude-x" reaches the last line.
    if (contains(message_id, "_vrtx_") || contains(m, "@") || contains(m, "vertex")) return "vertex";
    if (contains(message_id, "_bdrk_") || contains(m, "bedrock") || m.starts_with("anthropic.") ||
        contains(m, ".anthropic.") || m.starts_with("arn:"))
        return "bedrock";
    if (contains(m, "foundry") || contains(m, "azure")) return "foundry";
    return "anthropic";
}

std::string result_text(std::optional<std::string_view> content_json) {
    if (!content_json) return {};
    // A parser of its own keeps the thread's scratch, which may hold the current line, untouched.
    // The text is copied on return because the view ends with this parser and buffer.
    json::Parser parser;
    auto root = parser.parse(*content_json);
    if (!root) return {};
    std::string buffer;
    return std::string(result_view(root, buffer));
}

std::optional<std::string> edit_text(std::string_view tool_name, std::string_view input_json) {
    json::Parser parser;
    auto root = parser.parse(input_json);
    if (!root) return std::nullopt;
    std::string buffer;
    // The result may point into `parser` or `buffer`, both local, so it is copied below. No value
    // is passed on as such, apart from an empty text.
    auto text = edit_view(tool_name, root, buffer);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// ---------------------------------------------------------------------------
// The line parser

namespace {

void set_fact(std::optional<std::string>& field, std::string_view value) {
    // Compared first so that a fact repeated on line after line costs no new string. When it
    // changes, the later line wins.
    if (!field || *field != value) field = std::string(value);
}

void usage_record(const LineView& line, std::string_view session_id, const records::Times& times, records::Sink& sink) {
    if (!line.message_id || !line.has_usage || !line.model || line.model->empty() || *line.model == "<synthetic>")
        return;
    const Usage& u = line.usage;
    // Without a usable split the flat counter counts wholly as cw5. With a flat 100 and a split of
    // 30 and 70 the record gets 30 and 70; with a split of 0 and 0 it keeps 100 and 0, so the
    // tokens are not lost.
    int64_t cw5 = u.cache_creation_input_tokens;
    int64_t cw1h = 0;
    if (u.has_cache_creation && sat_add(u.ephemeral_5m_input_tokens, u.ephemeral_1h_input_tokens) > 0) {
        cw5 = u.ephemeral_5m_input_tokens;
        cw1h = u.ephemeral_1h_input_tokens;
    }
    records::Rec rec;
    rec.key.reserve(line.message_id->size() + 1 + (line.request_id ? line.request_id->size() : 0));
    // Message "m1" of request "r1" gives "m1:r1", and "m1:" without a request id. Lines that
    // repeat the pair therefore carry the same key.
    rec.key.append(*line.message_id).append(":").append(line.request_id.value_or(std::string_view{}));
    rec.session_id = std::string(session_id);
    rec.ts = times.ts;
    rec.hour = times.hour;
    rec.model = std::string(*line.model);
    rec.tier = std::string(tier_of(u));
    rec.route = std::string(route(*line.model, *line.message_id));
    rec.input = clamp0(u.input_tokens);
    rec.output = clamp0(u.output_tokens);
    rec.cache_read = clamp0(u.cache_read_input_tokens);
    rec.cw5 = clamp0(cw5);
    rec.cw1h = clamp0(cw1h);
    sink.add_record(std::move(rec));
}

// Bundles what the content steps share for one line. Apart from `type` it owns nothing, so it must
// not leave the parse_line call that built it.
struct LineContext {
    std::string_view line;  // the raw line, for values as written
    std::string_view session_id;
    LineType type = LineType::System;
    const LineView& view;
    const records::Times& times;
    State& state;
    Scratch& scratch;
    records::Sink& sink;
};

std::string item_key(std::string_view uuid, size_t index) {
    // The index is the block's place in the content array, counting blocks of every type, so
    // reading the same line again gives the same key: block 2 of "u1" is "u1#2".
    std::string key(uuid);
    key += '#';
    key += std::to_string(index);
    return key;
}

void tool_call(LineContext& c, size_t index, const Block& b) {
    // Both are read without a test: content() calls this only for blocks that have an id and a
    // name.
    const std::string_view id = *b.id;
    const std::string_view name = *b.name;
    if (name == "Edit" || name == "Write" || name == "MultiEdit") {
        // Done whatever the capture setting is, since the edit text is handed over apart from
        // captured content. The view may point into scratch.text, so it is used up before anything
        // writes there again.
        if (auto text = edit_view(name, b.input, c.scratch.text)) c.sink.add_ai_text(c.session_id, *text);
    }
    const bool pr = creates_pr(name, b.input);
    // A call is remembered only if its result will be wanted: with capture off that means a
    // pull-request command, which keeps the saved state small.
    if (pr || c.sink.capture) {
        auto& pending = c.state.pending;
        // Emptied as a whole at the limit, which bounds the text carried between passes. A result
        // whose call was dropped finds no entry in tool_result and is passed over.
        if (pending.size() >= State::kMaxPending) pending.clear();
        pending.insert_or_assign(std::string(id), Pending{std::string(name), pr});
    }
    if (!c.sink.capture) return;
    std::string_view raw;
    if (b.input) {
        // Done at most once per line and only when a captured call has an input, because it scans
        // the raw line a second time. The DOM cannot supply this text: the input is wanted as
        // written.
        if (!c.scratch.inputs_ready) RawWalker(c.line).block_inputs(c.scratch.inputs);
        c.scratch.inputs_ready = true;
        // A walk that ended early leaves fewer slots than blocks; the input is then handed over
        // empty.
        if (index < c.scratch.inputs.size()) raw = c.scratch.inputs[index];
    }
    c.sink.add_content(c.session_id, id, c.times.ts, "tool_call", std::string(name), raw);
}

void tool_result(LineContext& c, const Block& b) {
    auto& pending = c.state.pending;
    // A result block is matched by id alone, and the tool's name is known only from the remembered
    // call. The call may have been read in an earlier pass, which is why `pending` is part of the
    // state.
    auto it = pending.find(*b.tool_use_id);
    if (it == pending.end()) return;
    // Moved out before the erase, which destroys the entry. Erasing also means that a second
    // result with the same id is ignored.
    const Pending call = std::move(it->second);
    pending.erase(it);
    // A failed command has opened no pull request, so its output is not searched. With capture off
    // the return below then comes before the result text is built.
    const bool want_pr = call.pr && !b.is_error;
    if (!want_pr && !c.sink.capture) return;
    const std::string_view text = result_view(b.content, c.scratch.text);
    if (want_pr) {
        if (auto pr = records::exact_pr(c.session_id, text)) c.sink.add_pr(std::move(*pr));
    }
    if (!c.sink.capture) return;
    std::string key(*b.tool_use_id);
    // The call itself is stored under the bare id, so the suffix keeps "t1" and "t1#result" apart.
    key += "#result";
    c.sink.add_content(c.session_id, key, c.times.ts, call.tool == "Read" ? "file_content" : "tool_result", call.tool,
                       text);
}

void content(LineContext& c) {
    const element value = *c.view.content;
    // Lines marked as meta come under the user type without being prompts, so their texts are not
    // stored as such. Their tool results are still handled below.
    const bool prompt = c.type == LineType::User && !c.view.is_meta;
    const std::string_view uuid = c.view.uuid.value_or(std::string_view{});
    if (auto text = as_str(value)) {
        if (prompt) c.sink.add_content(c.session_id, uuid, c.times.ts, "user_prompt", std::nullopt, *text);
        return;
    }
    array items;
    if (value.get_array().get(items) != simdjson::SUCCESS) return;
    auto& blocks = c.scratch.blocks;
    blocks.clear();
    for (element item : items) {
        Block& b = blocks.emplace_back();
        // Nothing has reached the sink from this array yet, so a bad block leaves no half-used
        // content behind. The usage parse_line recorded before stays.
        if (!read_block(item, b)) return;
    }
    // The inputs of the previous line point into that line's bytes; without this reset tool_call
    // would take them for this line's.
    c.scratch.inputs_ready = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.type == "text") {
            if (!c.sink.capture) continue;
            const std::string_view text = b.text.value_or(std::string_view{});
            if (c.type == LineType::Assistant)
                c.sink.add_content(c.session_id, item_key(uuid, i), c.times.ts, "assistant_text", std::nullopt, text);
            else if (prompt)
                c.sink.add_content(c.session_id, item_key(uuid, i), c.times.ts, "user_prompt", std::nullopt, text);
        } else if (b.type == "tool_use") {
            // A call without an id could not be matched to its result, and one without a name
            // could not be classified, so either is skipped while the other blocks go on.
            if (b.id && b.name) tool_call(c, i, b);
        } else if (b.type == "tool_result") {
            if (b.tool_use_id) tool_result(c, b);
        }
    }
}

}  // namespace

void parse_line(std::string_view line, std::string_view session_id, State& state, records::Sink& sink, bool agent_log,
                bool padded) {
    // Only an object can be a line; this also passes over blank lines.
    size_t start = 0;
    while (start < line.size() &&
           (line[start] == ' ' || line[start] == '\t' || line[start] == '\r' || line[start] == '\n'))
        ++start;
    if (start == line.size()) return;
    if (line[start] != '{') {
        sink.unreadable_line(line);
        return;
    }

    Scratch& scratch = thread_scratch();
    const ReleaseLarge release{scratch};
    // parse_padded reads beyond the end of the line, so `padded` may be true only when the caller
    // guarantees json::kPadding readable bytes there.
    auto root = padded ? scratch.parser.parse_padded(line) : scratch.parser.parse(line);
    LineView view;
    // The whole line is checked before anything is written, so an unreadable one changes neither
    // the state nor a session.
    if (!root || !read_line(*root, view)) {
        sink.unreadable_line(line);
        return;
    }

    LineType type = LineType::System;
    if (view.type == "user") type = LineType::User;
    else if (view.type == "assistant") type = LineType::Assistant;
    else if (view.type == "system") type = LineType::System;
    else if (view.type != "pr-link") return;

    // A known type without a usable timestamp is passed over silently, not reported as unreadable:
    // the steps below need a time to file their data under.
    if (!view.timestamp) return;
    auto times = records::norm_ts(*view.timestamp);
    if (!times) return;

    if (view.type == "pr-link") {
        if (!view.pr_url) return;
        auto urls = records::pr_urls(*view.pr_url);
        if (urls.empty()) return;
        records::PrUrl& first = urls.front();
        // The link is added to the sink below in either case. Before the session has been touched
        // it is also held in the state, so that it can be added again once a normal line arrives,
        // even in a later pass. The strings are copied here because the call below moves them
        // away.
        if (!sink.touched(session_id)) {
            // At the limit the oldest link makes room for the new one.
            if (state.held.size() >= State::kMaxHeld) state.held.erase(state.held.begin());
            state.held.push_back(HeldLink{first.url, first.host, first.number});
        }
        sink.add_pr(
            records::Pr{std::string(session_id), std::move(first.url), std::move(first.host), first.number, "strong"});
        return;
    }

    // Held links wait until the touch succeeds. When it returns false they stay in the state and
    // nothing else of this line is used.
    if (!sink.touch(session_id, times->ts)) return;
    for (HeldLink& h : state.held)
        sink.add_pr(records::Pr{std::string(session_id), std::move(h.url), std::move(h.host), h.number, "strong"});
    // The loop has moved the strings out, so the emptied entries must go before the state is
    // saved.
    state.held.clear();
    records::SessInfo& session = sink.session(session_id);
    if (view.version && !view.version->empty()) set_fact(session.tool_version, *view.version);
    if (view.cwd && !view.cwd->empty()) set_fact(session.cwd, *view.cwd);
    // "HEAD" names no branch, so it must not replace a real one from an earlier line.
    if (view.branch && !view.branch->empty() && *view.branch != "HEAD") set_fact(session.branch, *view.branch);
    if (view.entry && !view.entry->empty()) set_fact(session.entrypoint, entrypoint(*view.entry));
    // An agent log's path gives no parent, so the line has to. In "agent-1.jsonl" a sidechain line
    // whose "sessionId" is "S" makes "S" the parent of session "agent-1". A line that names this
    // same session is left out, or the session would become its own parent.
    if (agent_log && view.is_sidechain && view.session_ref && !view.session_ref->empty() &&
        *view.session_ref != session_id) {
        set_fact(session.parent_session_id, *view.session_ref);
        session.is_subagent = true;
    }

    if (!view.has_message) return;
    // Recorded before the content is looked at, so a missing or malformed content does not cost
    // the line its tokens.
    if (type == LineType::Assistant) usage_record(view, session_id, *times, sink);
    if (!view.content) return;
    LineContext context{line, session_id, type, view, *times, state, scratch, sink};
    content(context);
}

}  // namespace ambrel::claude
