// Incremental reading of tool log files. A file is opened without following
// links and identified by device and inode; `plan` compares it with its
// stored `FileState` and says whether to skip it, resume at the stored offset
// or read it again from the start; `read_lines` hands complete lines to a
// callback within a byte budget and a deadline and reports where it stopped.
// Nothing is kept between calls: the caller stores the returned offset, the
// file's size and `tail_hash` at that offset, and passes them back to `plan`.
// Compressed (zstd) files are always read whole from their start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "collector/file_state.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"

namespace ambrel::reader {

inline constexpr int64_t kMaxFileSize = 536'870'912;       // larger files are refused
inline constexpr uint64_t kMaxLineLength = 8'388'608;      // content bytes handed over
inline constexpr size_t kBufferSize = 262'144;             // the one read buffer
inline constexpr uint64_t kMaxDecompressed = 536'870'912;  // output read from one zstd file
inline constexpr int64_t kTailLength = 4096;               // bytes hashed before an offset
// Readable bytes that follow every line handed over (their values are
// unspecified): a JSON parser that reads past a document's end parses the
// line where it lies instead of copying it out first.
inline constexpr size_t kLinePadding = json::kPadding;
inline constexpr auto kCompressedDeadline = std::chrono::hours(1);

// The opened file's own status.
struct Meta {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;  // nanoseconds since the epoch
};

struct Opened {
    Fd file;
    Meta meta;
};

// Opens a regular file read-only without following a link. Errors: "not a
// regular file", "file changed while opening" (the path was swapped between
// the look and the open), "file over size cap" (over kMaxFileSize), or the
// system's text for the failure (e.g. "No such file or directory").
Result<Opened> open_regular(const std::filesystem::path& path);

// The status of an open file, read now. The size to store after a read is
// the one `open_regular` gave: a later size may count bytes appended after
// the read reached the end, and `plan` would then skip them as unchanged.
Result<Meta> status(const Fd& file);

// "<device>:<inode>", both unsigned decimal.
std::string file_id(const Meta& meta);

enum class ReadPlan { Unchanged = 0, Resume = 1, Reread = 2 };

// What to do with an opened file given its stored state (null when none).
// A compressed file is judged by identity and size only. May move the file
// position; `read_lines` seeks to its own start.
ReadPlan plan(Fd& file, const Meta& meta, const FileState* stored, bool compressed);

// Short hash of the up to kTailLength bytes just before `offset`; an error
// when they cannot all be read.
Result<std::string> tail_hash(Fd& file, int64_t offset);

// The first 12 bytes of a digest as 24 lower-case hexadecimal digits.
std::string short_hash(const Digest& digest);

struct ReadProgress {
    int64_t offset = 0;     // just after the last consumed line
    uint64_t bytes = 0;     // consumed by this call (decompressed bytes for zstd)
    bool finished = false;  // reached the end of the data, not stopped by budget or deadline
};

// A non-owning reference to a line callback; it must outlive the call it is
// passed to, which is what a lambda written in the call's argument list does.
class LineFn {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, LineFn> && std::is_invocable_v<F&, std::string_view>) LineFn(F&& f)
    noexcept  // implicit, so that call sites pass a lambda as it is
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_(
              [](void* object, std::string_view line) { (*static_cast<std::remove_reference_t<F>*>(object))(line); }) {}
    // A plain function and the object it is called with: the line parsers of
    // the tool adapters bind their own per-line call this way.
    LineFn(void* object, void (*call)(void* object, std::string_view line)) noexcept : object_(object), call_(call) {}

    void operator()(std::string_view line) const { call_(object_, line); }

private:
    void* object_;
    void (*call_)(void*, std::string_view);
};

// Reads from `offset` (plain) or the whole file (compressed, which ignores
// offset, budget and deadline: it stops at kMaxDecompressed or after
// kCompressedDeadline). Each complete line goes to `on_line` without its line
// feed and a carriage return before it, followed in memory by at least
// kLinePadding readable bytes; a line longer than kMaxLineLength is
// consumed without being handed over, and an unfinished last line is left
// for the next read (in a compressed file it is dropped). The budget is
// tested after every line, the deadline after every 64th. For a compressed
// file the returned offset is the file's size and `finished` is always set.
// A line view is valid only during its callback. Errors: the system's text,
// or the decoder's for invalid or truncated zstd data.
Result<ReadProgress> read_lines(Fd& file, int64_t offset, bool compressed, uint64_t budget,
                                std::chrono::steady_clock::time_point deadline, LineFn on_line);

// A stream of bytes for `pump`: `read` fills up to `capacity` bytes and gives
// how many it wrote, 0 at the end of the data.
class Source {
public:
    virtual ~Source() = default;
    virtual Result<size_t> read(char* destination, size_t capacity) = 0;
};

// A source over `file` from its current position: its bytes as they are,
// or (compressed) the output of its zstd frames, at most `limit` bytes. The
// file must outlive the source. Errors: Corrupt when no zstd decoder can be
// made.
Result<std::unique_ptr<Source>> open_source(const Fd& file, bool compressed, uint64_t limit);

// The line loop under `read_lines`: consumes lines from `source`, counting
// the offset from `offset`, until the data ends, `budget` bytes were consumed
// or the deadline passed.
Result<ReadProgress> pump(Source& source, int64_t offset, uint64_t budget,
                          std::chrono::steady_clock::time_point deadline, LineFn on_line);

}  // namespace ambrel::reader
