/*
 * Reads session logs as lines and picks times, short texts, prompts and thread names out of them.
 * `Lines` moves bytes from a source into one fixed buffer through `fill`, and `next` cuts them at
 * line feeds, with a second store for lines that outgrow the buffer. `first_prompt` and
 * `codex_thread_names` pull lines from it and give them to a JSON callback, which copies its
 * findings into owned strings because a line view lasts only until the next call. `tail_lines`
 * goes another way: it reads the end of a plain file in one piece and lists its lines backwards.
 */
#include "collector/insights/transcript.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::transcript {

namespace {

// Lines are read through the reader's buffer size.
using reader::kBufferSize;
constexpr int64_t kTailBytes = 1'048'576;
constexpr int kPromptLines = 400;

// UTF-8 bytes of the form 10xxxxxx continue a character, so counting the other bytes counts
// characters: 0xE2 starts one, while 0x80 and 0xA6 after it do not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

using json::is_object;
using json::is_true;

}  // namespace

// ---- Lines ---------------------------------------------------------------------

Result<Lines> Lines::open(const std::filesystem::path& path) {
    TRY_ASSIGN(opened, reader::open_regular(path));
    Lines lines;
    lines.file_ = std::move(opened.file);
    const auto& name = path.native();
    // The path text alone asks for decompression. The size test leaves a path that is just ".zst"
    // to be read as plain.
    const bool compressed = name.size() > 4 && name.ends_with(".zst");
    TRY_ASSIGN(source, reader::open_source(lines.file_, compressed, kMaxDecompressed));
    lines.source_ = std::move(source);
    // Left uninitialised: `next` looks only at bytes between `head_` and `tail_`, which `fill` has
    // written.
    lines.buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return lines;
}

bool Lines::fill() {
    // There must be room behind `tail_`, since a read of no bytes would be taken for the end of
    // the data. `next` makes that room before it calls.
    auto got = source_->read(buffer_.get() + tail_, kBufferSize - tail_);
    if (!got.ok()) {
        ended_ = failed_ = true;
        return false;
    }
    if (*got == 0) {
        ended_ = true;
        return false;
    }
    tail_ += *got;
    return true;
}

// Lines that fit the buffer are handed out as views into it. A line that
// outgrows the buffer is gathered in `long_line_` while it is within
// kMaxLine; past that its bytes are only counted until its line feed.
std::optional<std::string_view> Lines::next() {
    if (!long_line_.empty() && long_length_ == 0) long_line_.clear();  // handed out by the last call
    for (;;) {
        char* const start = buffer_.get() + head_;
        if (head_ < tail_) {
            // `scanned_` counts the bytes after `head_` already searched in vain, so a line that
            // arrives over many reads is not searched from its start each time.
            const auto* feed = static_cast<const char*>(std::memchr(start + scanned_, '\n', tail_ - head_ - scanned_));
            if (feed) {
                const auto in_buffer = static_cast<size_t>(feed - start);
                head_ += in_buffer + 1;
                scanned_ = 0;
                if (long_length_ == 0) return std::string_view(start, in_buffer);
                const uint64_t length = long_length_ + in_buffer;
                long_length_ = 0;
                // A line over the limit is dropped and the loop goes on to the one after it; the
                // caller gets no sign of the gap.
                if (length > kMaxLine) {
                    long_line_.clear();
                    continue;
                }
                long_line_.append(start, in_buffer);
                return std::string_view(long_line_);
            }
            scanned_ = tail_ - head_;
        }
        if (ended_) {
            // A read error discards the unfinished line. Whole lines before it were handed out
            // already, because `fill` runs only when the buffer holds no further line feed.
            if (failed_ || (head_ == tail_ && long_length_ == 0)) return std::nullopt;
            // The last line, without a line feed.
            const size_t in_buffer = tail_ - head_;
            head_ = tail_;
            if (long_length_ == 0) return std::string_view(start, in_buffer);
            const uint64_t length = long_length_ + in_buffer;
            long_length_ = 0;
            if (length > kMaxLine) return std::nullopt;
            long_line_.append(start, in_buffer);
            return std::string_view(long_line_);
        }
        if (head_ == tail_) {
            head_ = tail_ = scanned_ = 0;
        } else if (tail_ == kBufferSize) {
            if (head_ > 0) {
                // Moving the unfinished line to the front makes room for the next read. `scanned_`
                // is relative to `head_`, so it stays right without a change.
                std::memmove(buffer_.get(), start, tail_ - head_);
                tail_ -= head_;
                head_ = 0;
            } else {
                // One line fills the whole buffer.
                long_length_ += tail_;
                if (long_length_ <= kMaxLine) long_line_.append(buffer_.get(), tail_);
                else long_line_.clear();
                head_ = tail_ = scanned_ = 0;
            }
        }
        fill();
    }
}

// ---- Tail ----------------------------------------------------------------------

Tail tail_lines(const std::filesystem::path& path) {
    Tail tail;
    auto opened = reader::open_regular(path);
    if (!opened.ok()) return tail;
    const int64_t size = opened->meta.size;
    // A file of 3,145,728 bytes is read from offset 2,097,152, one of 1 MiB or less from 0.
    const int64_t start = size > kTailBytes ? size - kTailBytes : 0;
    tail.bytes.resize(static_cast<size_t>(size - start));
    auto got = read_at(opened->file, start, tail.bytes.data(), tail.bytes.size());
    if (!got.ok()) {
        tail.bytes.clear();
        return tail;
    }
    // Fewer bytes may arrive than the size taken at opening. The cut comes before any view is
    // made, since resizing `bytes` later could leave the segments dangling.
    tail.bytes.resize(*got);
    std::vector<std::string_view> segments;
    text::for_each_line(tail.bytes, [&](std::string_view line) { segments.push_back(line); });
    // A final line feed leaves an empty last segment.
    if (!tail.bytes.empty() && tail.bytes.back() == '\n') segments.emplace_back();
    // A start inside the file may fall in the middle of a line, so the first segment goes. If the
    // tail is one piece without a line feed, no lines remain.
    if (start != 0 && !segments.empty()) segments.erase(segments.begin());
    tail.lines.assign(segments.rbegin(), segments.rend());
    tail.whole = start == 0;
    return tail;
}

bool has_literal(std::string_view line, std::string_view literal) {
    return line.find(literal) != std::string_view::npos;
}

// ---- Text helpers ----------------------------------------------------------------

std::optional<int64_t> timestamp_ms(const json::element& value) {
    if (!is_object(value)) return std::nullopt;
    const auto member = json::get(value, "timestamp");
    if (!member) return std::nullopt;
    if (auto ms = json::int64(*member)) return ms;
    if (auto text = json::str(*member)) return utc::parse_rfc3339(*text);
    return std::nullopt;
}

std::string one_line(std::string_view text, size_t n) {
    std::string out;
    // At most 4 bytes for each UTF-8 character, and 3 for the ellipsis.
    out.reserve(std::min(text.size(), n * 4 + 3));
    size_t characters = 0;
    size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        if (const size_t w = text::white_space_at(text, i)) {
            // The space is only noted here and written before the next visible character, so space
            // at either end vanishes and cannot cause an ellipsis. With n = 3, "abc " gives "abc"
            // and "ab cd" gives "ab …".
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) {
            if (characters == n) return out + "\xE2\x80\xA6";
            out += ' ';
            ++characters;
            pending_space = false;
        }
        // The limit is tested at the first byte of a character only, so the cut does not split
        // one.
        if (!is_continuation(text[i])) {
            if (characters == n) return out + "\xE2\x80\xA6";
            ++characters;
        }
        out += text[i++];
    }
    return out;
}

std::optional<std::string> prompt_text(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty() || trimmed.starts_with('<') || trimmed.starts_with("Caveat:")) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> claude_prompt(const json::element& line) {
    if (!is_object(line) || is_true(json::get(line, "isMeta"))) return std::nullopt;
    const auto message = json::get(line, "message");
    if (!message || !is_object(*message)) return std::nullopt;
    const auto content = json::get(*message, "content");
    if (!content) return std::nullopt;
    // Content that is a single string settles the result, usable or not. Among blocks, an unusable
    // text is passed over for the next one.
    if (auto text = json::str(*content)) return prompt_text(*text);
    json::array blocks;
    if (content->get_array().get(blocks) != simdjson::SUCCESS) return std::nullopt;
    for (json::element block : blocks) {
        if (!is_object(block) || json::get_str(block, "type") != std::optional<std::string_view>("text")) continue;
        const auto text = json::get_str(block, "text");
        if (!text) continue;
        if (auto prompt = prompt_text(*text)) return prompt;
    }
    return std::nullopt;
}

std::optional<std::string> codex_prompt(const json::element& line) {
    if (!is_object(line) || json::get_str(line, "type") != std::optional<std::string_view>("event_msg"))
        return std::nullopt;
    const auto payload = json::get(line, "payload");
    if (!payload || !is_object(*payload) ||
        json::get_str(*payload, "type") != std::optional<std::string_view>("user_message"))
        return std::nullopt;
    const auto message = json::get_str(*payload, "message");
    if (!message) return std::nullopt;
    return prompt_text(*message);
}

std::optional<std::string> first_prompt(const std::filesystem::path& path, PromptRule rule) {
    auto lines = Lines::open(path);
    if (!lines.ok()) return std::nullopt;
    std::optional<std::string> found;
    // Each line read counts towards the limit, also one that does not parse or gives no prompt.
    for (int n = 0; n < kPromptLines && !found; ++n) {
        const auto line = lines->next();
        if (!line) break;
        json::with_document(*line, [&](const json::element& root) { found = rule(root); });
    }
    return found;
}

ThreadNames codex_thread_names(const std::vector<std::filesystem::path>& codex_homes) {
    ThreadNames names;
    for (const auto& home : codex_homes) {
        auto lines = Lines::open(home / "session_index.jsonl");
        if (!lines.ok()) continue;
        while (const auto line = lines->next()) {
            json::with_document(*line, [&](const json::element& root) {
                const auto id = json::get_str(root, "id");
                const auto name = json::get_str(root, "thread_name");
                // Returning before the insert keeps a blank name from replacing one read earlier
                // for the same id.
                if (!id || !name || text::trim(*name).empty()) return;
                names.insert_or_assign(std::string(*id), std::string(*name));
            });
        }
    }
    return names;
}

}  // namespace ambrel::transcript
