#include "collector/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ambrel::reader {
namespace {

Meta meta_of(const struct stat& st) {
    Meta m;
    m.dev = static_cast<uint64_t>(st.st_dev);
    m.ino = static_cast<uint64_t>(st.st_ino);
    m.size = static_cast<int64_t>(st.st_size);
    m.mtime_ns = mtime_ns(st);
    return m;
}

// Reads a plain file from its current position.
class PlainSource final : public Source {
public:
    explicit PlainSource(int fd) : fd_(fd) {}

    Result<size_t> read(char* destination, size_t capacity) override {
        for (;;) {
            const ssize_t n = ::read(fd_, destination, capacity);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return from_errno("", errno);
        }
    }

private:
    int fd_;
};

struct DCtxFree {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Decompresses a file from its current position: any number of zstd frames,
// skippable frames among them, up to `limit` bytes of output. Data that ends
// inside a frame is an error, data that ends between frames is the end.
class ZstdSource final : public Source {
public:
    ZstdSource(int fd, uint64_t limit)
        : fd_(fd),
          limit_(limit),
          ctx_(ZSTD_createDCtx()),
          in_size_(ZSTD_DStreamInSize()),
          in_(std::make_unique_for_overwrite<char[]>(in_size_)) {}

    bool ready() const { return ctx_ != nullptr; }

    Result<size_t> read(char* destination, size_t capacity) override {
        if (produced_ >= limit_) return size_t{0};
        if (capacity > limit_ - produced_) capacity = static_cast<size_t>(limit_ - produced_);
        ZSTD_outBuffer out{destination, capacity, 0};
        while (out.pos == 0) {
            if (input_.pos == input_.size && !input_ended_) {
                TRY_ASSIGN(n, fill());
                if (n == 0) input_ended_ = true;
            }
            const bool no_input = input_.pos == input_.size;
            if (no_input && frame_done_) return size_t{0};
            // With no input left the decoder may still hold output to flush.
            const size_t hint = ZSTD_decompressStream(ctx_.get(), &out, &input_);
            if (ZSTD_isError(hint)) return err(ErrorKind::Corrupt, std::string("zstd: ") + ZSTD_getErrorName(hint));
            frame_done_ = hint == 0;
            if (no_input && out.pos == 0) {
                if (frame_done_) return size_t{0};
                return err(ErrorKind::Corrupt, "zstd: truncated data (the file ends inside a frame)");
            }
        }
        produced_ += out.pos;
        return out.pos;
    }

private:
    Result<size_t> fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, in_.get(), in_size_);
            if (n >= 0) {
                input_ = ZSTD_inBuffer{in_.get(), static_cast<size_t>(n), 0};
                return static_cast<size_t>(n);
            }
            if (errno != EINTR) return from_errno("", errno);
        }
    }

    int fd_;
    uint64_t limit_;
    uint64_t produced_ = 0;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx_;
    size_t in_size_;
    std::unique_ptr<char[]> in_;
    ZSTD_inBuffer input_{nullptr, 0, 0};
    bool input_ended_ = false;
    bool frame_done_ = true;  // no frame begun: an empty file is empty data
};

Status seek(const Fd& file, int64_t offset) {
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return from_errno("", errno);
    return ok_status();
}

}  // namespace

Result<Opened> open_regular(const std::filesystem::path& path) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return from_errno("", errno);
    if (!S_ISREG(before.st_mode)) return err(ErrorKind::Io, "not a regular file");
    // O_NONBLOCK keeps a pipe swapped in after the look from blocking the
    // open; the identity check below then refuses it. The flag is cleared
    // once the file is known to be the regular file that was looked at.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        // With O_NOFOLLOW this means the path became a link after the look.
        if (errno == ELOOP) return err(ErrorKind::Io, "file changed while opening");
        return from_errno("", errno);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) return from_errno("", errno);
    const Meta meta = meta_of(after);
    if (before.st_dev != after.st_dev || before.st_ino != after.st_ino || !S_ISREG(after.st_mode))
        return err(ErrorKind::Io, "file changed while opening");
    if (meta.size > kMaxFileSize) return err(ErrorKind::Corrupt, "file over size cap");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return from_errno("", errno);
    return Opened{std::move(file), meta};
}

Result<Meta> status(const Fd& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return from_errno("", errno);
    return meta_of(st);
}

std::string file_id(const Meta& meta) { return std::to_string(meta.dev) + ":" + std::to_string(meta.ino); }

ReadPlan plan(Fd& file, const Meta& meta, const FileState* stored, bool compressed) {
    if (stored == nullptr) return ReadPlan::Reread;
    if (file_id(meta) != stored->file_id) return ReadPlan::Reread;
    // Compared as unsigned numbers: a negative stored value is never a
    // position in the file.
    const auto size = static_cast<uint64_t>(meta.size);
    const auto stored_size = static_cast<uint64_t>(stored->size);
    const auto offset = static_cast<uint64_t>(stored->offset);
    if (compressed) return size == stored_size ? ReadPlan::Unchanged : ReadPlan::Reread;
    if (size < offset) return ReadPlan::Reread;
    auto tail = tail_hash(file, stored->offset);
    if (!tail.ok() || *tail != stored->tail_hash) return ReadPlan::Reread;
    if (size == offset) return ReadPlan::Unchanged;
    // A file holding only an unfinished first line is looked at every pass.
    if (offset == 0) return ReadPlan::Resume;
    // Still the same unfinished last line.
    if (size == stored_size) return ReadPlan::Unchanged;
    return ReadPlan::Resume;
}

Result<std::string> tail_hash(Fd& file, int64_t offset) {
    if (offset < 0) return err(ErrorKind::Internal, "negative file offset");
    const int64_t start = offset > kTailLength ? offset - kTailLength : 0;
    char buffer[kTailLength];
    const auto length = static_cast<size_t>(offset - start);
    TRY_ASSIGN(got, read_at(file, start, buffer, length));
    if (got < length) return err(ErrorKind::Io, "file ends before the stored offset");
    return short_hash(sha256(std::string_view(buffer, length)));
}

std::string short_hash(const Digest& digest) { return hex(digest.data(), 12); }

Result<std::unique_ptr<Source>> open_source(const Fd& file, bool compressed, uint64_t limit) {
    if (!compressed) return std::unique_ptr<Source>(std::make_unique<PlainSource>(file.get()));
    auto source = std::make_unique<ZstdSource>(file.get(), limit);
    if (!source->ready()) return err(ErrorKind::Corrupt, "zstd: cannot create a decoder");
    return std::unique_ptr<Source>(std::move(source));
}

Result<ReadProgress> read_lines(Fd& file, int64_t offset, bool compressed, uint64_t budget,
                                std::chrono::steady_clock::time_point deadline, LineFn on_line) {
    if (!compressed) {
        TRY(seek(file, offset));
        PlainSource source(file.get());
        return pump(source, offset, budget, deadline, on_line);
    }
    // A compressed file cannot be resumed inside its stream: it is read whole
    // in one call, whatever the caller's budget and deadline.
    TRY(seek(file, 0));
    ZstdSource source(file.get(), kMaxDecompressed);
    if (!source.ready()) return err(ErrorKind::Corrupt, "zstd: cannot create a decoder");
    TRY_ASSIGN(progress, pump(source, 0, std::numeric_limits<uint64_t>::max(),
                              std::chrono::steady_clock::now() + kCompressedDeadline, on_line));
    TRY_ASSIGN(meta, status(file));
    return ReadProgress{meta.size, progress.bytes, true};
}

// Every line is handed over as a view into the one buffer. A line that
// outgrows the buffer makes it grow (by doubling, up to the longest line
// handed over plus its line feed), so a long line is read into place once
// instead of being gathered piece by piece in a second copy; past the cap its
// bytes are only counted until its line feed. Reads stay at most
// kBufferSize bytes, whatever the buffer has grown to.
Result<ReadProgress> pump(Source& source, int64_t offset, uint64_t budget,
                          std::chrono::steady_clock::time_point deadline, LineFn on_line) {
    static_assert(kBufferSize <= kMaxLineLength, "a line held in the buffer is never over the cap");
    // The raw bytes of the longest line handed over: its content, a carriage
    // return dropped before the line feed counted in, and the line feed.
    constexpr size_t kMaxCapacity = kMaxLineLength + 1;
    // kLinePadding bytes past the buffer's end, and those past the data
    // zeroed after each read, so that every line in the buffer is followed
    // by that many set bytes.
    size_t capacity = kBufferSize;
    auto storage = std::make_unique_for_overwrite<char[]>(capacity + kLinePadding);
    char* buffer = storage.get();
    size_t head = 0;       // first unconsumed byte
    size_t tail = 0;       // end of the data in the buffer
    size_t scanned = 0;    // bytes from head on known to hold no line feed
    uint64_t dropped = 0;  // bytes of an overlong line already dropped from the buffer
    uint64_t consumed = 0;
    uint32_t lines = 0;

    for (;;) {
        for (;;) {
            char* const start = buffer + head;
            const auto* feed = static_cast<const char*>(std::memchr(start + scanned, '\n', tail - head - scanned));
            if (feed == nullptr) break;
            const auto part = static_cast<size_t>(feed - start);
            const uint64_t length = dropped + part + 1;
            if (dropped == 0) {
                size_t n = part;
                if (n > 0 && start[n - 1] == '\r') --n;
                on_line(std::string_view(start, n));
            }
            dropped = 0;
            head += part + 1;
            scanned = 0;
            offset += static_cast<int64_t>(length);
            consumed += length;
            if (consumed >= budget) return ReadProgress{offset, consumed, false};
            if (++lines % 64 == 0 && std::chrono::steady_clock::now() >= deadline)
                return ReadProgress{offset, consumed, false};
        }

        if (head == tail) {
            head = tail = 0;
        } else if (tail == capacity) {
            if (head > 0) {
                std::memmove(buffer, buffer + head, tail - head);
                tail -= head;
                head = 0;
            } else if (dropped == 0 && capacity < kMaxCapacity) {
                // One line fills the whole buffer: room for more of it.
                const size_t grown = std::min(capacity * 2, kMaxCapacity);
                auto larger = std::make_unique_for_overwrite<char[]>(grown + kLinePadding);
                std::memcpy(larger.get(), buffer, tail);
                storage = std::move(larger);
                buffer = storage.get();
                capacity = grown;
            } else {
                // Longer than any line handed over: counted, not kept.
                dropped += tail;
                tail = 0;
            }
        }
        scanned = tail - head;

        TRY_ASSIGN(n, source.read(buffer + tail, std::min(capacity - tail, kBufferSize)));
        // At the end an unfinished line stays unconsumed for the next read.
        if (n == 0) return ReadProgress{offset, consumed, true};
        tail += n;
        std::memset(buffer + tail, 0, kLinePadding);
    }
}

}  // namespace ambrel::reader
