// Reading an assistant tool's own session log for transcripts and titles:
// a line source over a plain or zstd-compressed log, the tail of a plain
// log, and the small text and JSON helpers the transcript and the titles
// share (times, one-line texts, the first usable prompt, Codex thread names).
//
// Nothing here keeps state between calls; every function may be called from
// any thread. Missing or unreadable files give no lines, no prompt, no names:
// only `Lines::open` reports its failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "collector/reader.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ambrel::transcript {

// The lines of one log, read from its start through one 256 KiB buffer; a
// path ending in ".zst" is decompressed as a zstd stream (never held whole).
class Lines {
public:
    // A line longer than this is passed over whole.
    static constexpr size_t kMaxLine = reader::kMaxLineLength;
    // Decompressed bytes read from one compressed log at most.
    static constexpr uint64_t kMaxDecompressed = uint64_t{4} << 30;

    // Opens a regular file without following a link. Errors: the file cannot
    // be opened, or no zstd decoder can be made.
    static Result<Lines> open(const std::filesystem::path& path);

    // The next line without its line feed (the last line needs none); none at
    // the end of the data and after the first read or decompression error.
    // The view is valid until the next call.
    std::optional<std::string_view> next();
    // Whether the lines ended at an error rather than the end of the data.
    bool failed() const { return failed_; }

private:
    Lines() = default;
    bool fill();

    Fd file_;
    std::unique_ptr<reader::Source> source_;
    std::unique_ptr<char[]> buffer_;
    size_t head_ = 0, tail_ = 0, scanned_ = 0;
    std::string long_line_;
    uint64_t long_length_ = 0;  // bytes of the current over-long line so far
    bool ended_ = false, failed_ = false;
};

// The lines of the last 1 MiB of a plain file, newest first; a first line cut
// by the 1 MiB start is left out. No lines when the file cannot be read.
struct Tail {
    std::string bytes;
    std::vector<std::string_view> lines;  // views into `bytes`
    bool whole = false;                   // the file's every line is here
};
Tail tail_lines(const std::filesystem::path& path);

// Whether `literal` occurs in the raw bytes of `line`.
bool has_literal(std::string_view line, std::string_view literal);

// The member "timestamp" of an object in epoch ms: an integer as it is, an
// RFC 3339 text with its offset applied; none for anything else.
std::optional<int64_t> timestamp_ms(const json::element& value);

// The text on one line: runs of Unicode white space become one space and the
// ends are trimmed; beyond `n` characters, the first `n` and "…".
std::string one_line(std::string_view text, size_t n);

// The text trimmed of white space; none when that is empty or starts with
// "<" or "Caveat:" (text the tools insert, not the user's).
std::optional<std::string> prompt_text(std::string_view text);

// A rule that picks a prompt from one parsed log line.
using PromptRule = std::optional<std::string> (*)(const json::element& line);
// Claude Code: the first usable text of the line's message, whoever wrote it.
std::optional<std::string> claude_prompt(const json::element& line);
// Codex: the text of a "user_message" event.
std::optional<std::string> codex_prompt(const json::element& line);
// The first text `rule` picks among the first 400 lines of the log.
std::optional<std::string> first_prompt(const std::filesystem::path& path, PromptRule rule);

// Codex thread names by thread id, from each home's session_index.jsonl in
// order; later lines and later homes replace earlier names. Blank names are
// left out; the names are kept as written.
using ThreadNames = std::map<std::string, std::string, std::less<>>;
ThreadNames codex_thread_names(const std::vector<std::filesystem::path>& codex_homes);

}  // namespace ambrel::transcript
