/*
 * Exercises the log reader against temporary files, in-memory pieces and the collectorctl program:
 * opening, hashing, planning, splitting into lines and zstd decoding. Most of the line tests go
 * through a helper that opens a path, reads from an offset and copies out the lines, and then
 * compare them with literals or with an independent splitter. Tests of repeated reading carry an
 * optional FileState from pass to pass; each pass opens, plans, reads and then hashes the tail at
 * the offset it reached, because the next plan depends on that stored result. Tests that need
 * compressed input call the zstd command and fail when it is absent.
 */
#include "collector/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::reader {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// The largest 64-bit count, so no file within the size cap can use it up.
constexpr uint64_t kNoBudget = ~uint64_t{0};
// Fixed once, when the test program starts, at 365 days ahead; every test that isn't about
// deadlines shares this value.
const Clock::time_point kFarAway = Clock::now() + std::chrono::hours(24 * 365);

struct Read {
    // Keeps its default values when the read fails, while lines still holds whatever was handed
    // over before the failure.
    ReadProgress progress;
    std::vector<std::string> lines;
};

// Opens the file anew on each call, so nothing carries over between two reads except the offset
// the caller passes in. Errors are recorded as test failures here, which lets callers look at the
// lines and progress directly.
Read read_file_lines(const fs::path& path, int64_t offset, bool compressed = false, uint64_t budget = kNoBudget,
                     Clock::time_point deadline = kFarAway) {
    auto opened = open_regular(path);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    Read out;
    // The callback gets views that own nothing, so each line is copied into its own string before
    // the result is returned.
    auto progress = read_lines(opened->file, offset, compressed, budget, deadline,
                               [&](std::string_view line) { out.lines.emplace_back(line); });
    EXPECT_TRUE(progress.ok()) << progress.error().message;
    if (progress.ok()) out.progress = *progress;
    return out;
}

// Tells the two stages apart: a failure to open comes back with the prefix "open: ", a failure to
// read comes back as the bare message, and success is the empty string. Lines are discarded.
std::string read_error(const fs::path& path, bool compressed) {
    auto opened = open_regular(path);
    if (!opened.ok()) return "open: " + opened.error().message;
    auto progress = read_lines(opened->file, 0, compressed, kNoBudget, kFarAway, [](std::string_view) {});
    return progress.ok() ? "" : progress.error().message;
}

std::string open_error(const fs::path& path) {
    auto opened = open_regular(path);
    return opened.ok() ? "" : opened.error().message;
}

// The lines a reader must hand over for `data`, written from the rules
// rather than from the reader: split at line feeds, drop the unfinished
// rest, drop lines whose content and line feed exceed the cap, strip one
// carriage return before the line feed.
std::vector<std::string> expected_lines(std::string_view data) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The step start = feed + 1 also runs after continue, so a line that is too long is passed
    // over as a whole. When no line feed is left the loop ends, which is what drops an unfinished
    // rest.
    for (size_t feed; (feed = data.find('\n', start)) != std::string_view::npos; start = feed + 1) {
        std::string_view line = data.substr(start, feed - start);
        // Tested before the carriage return is stripped, so that byte counts towards the cap:
        // kMaxLineLength characters followed by "\r\n" are dropped, although the stripped line
        // would fit.
        if (line.size() + 1 > kMaxLineLength + 1) continue;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

// Serves a text in pieces of the given sizes, in turn.
class PieceSource final : public Source {
public:
    // Keeps a view of the text, not a copy, so the caller's string must outlive the source. The
    // list of pieces must not be empty, since its size is used as a divisor.
    PieceSource(std::string_view data, std::vector<size_t> pieces) : data_(data), pieces_(std::move(pieces)) {}

    Result<size_t> read(char* destination, size_t capacity) override {
        // The smallest of the room offered, the planned piece and the bytes left. With pieces 1,
        // 7, 4096 and 65537 the fifth call starts again at 1. Once the text is used up the result
        // is 0, which marks the end.
        const size_t n = std::min({capacity, pieces_[turn_++ % pieces_.size()], data_.size() - at_});
        std::copy_n(data_.data() + at_, n, destination);
        at_ += n;
        return n;
    }

private:
    std::string_view data_;
    std::vector<size_t> pieces_;
    // Counts calls and never resets; the remainder by the number of pieces picks the next size.
    size_t turn_ = 0;
    size_t at_ = 0;
};

// ---- opening ----------------------------------------------------------------

TEST(ReaderOpen, RegularFileGivesItsOwnStatus) {
    TempDir dir;
    test::write_file(dir / "log.jsonl", "abc\n");
    auto opened = open_regular(dir / "log.jsonl");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "log.jsonl").c_str(), &st), 0);
    EXPECT_EQ(opened->meta.size, 4);
    EXPECT_EQ(file_id(opened->meta), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    // The seconds are widened to 64 bits before the multiplication, and the nanoseconds are then
    // added, so two changes within the same second still give different values.
    EXPECT_EQ(opened->meta.mtime_ns, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
    EXPECT_TRUE(opened->file.is_open());
    // The descriptor moves with the handle and is closed exactly once.
    Fd moved = std::move(opened->file);
    EXPECT_FALSE(opened->file.is_open());
    EXPECT_TRUE(moved.is_open());
}

// Symbolic links are judged themselves and not followed: one that leads to a regular file is
// refused, and a dangling one gives this message instead of a missing-file error. The pipe has no
// writer, so an ordinary blocking open for reading would hang here.
TEST(ReaderOpen, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    test::write_file(dir / "target.jsonl", "abc\n");
    fs::create_symlink(dir / "target.jsonl", dir / "link.jsonl");
    fs::create_symlink(dir / "missing.jsonl", dir / "dangling.jsonl");
    fs::create_directory(dir / "folder.jsonl");
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(open_error(dir / "link.jsonl"), "not a regular file");
    EXPECT_EQ(open_error(dir / "dangling.jsonl"), "not a regular file");
    EXPECT_EQ(open_error(dir / "folder.jsonl"), "not a regular file");
    EXPECT_EQ(open_error(dir / "pipe.jsonl"), "not a regular file");
    EXPECT_EQ(open_error("/dev/null"), "not a regular file");
}

TEST(ReaderOpen, FileSystemFailuresGiveTheSystemText) {
    TempDir dir;
    test::write_file(dir / "plain", "abc\n");
    EXPECT_EQ(open_error(dir / "missing.jsonl"), "No such file or directory");
    // "plain" is a regular file used as a directory, which the system reports differently from a
    // name that doesn't exist.
    EXPECT_EQ(open_error(dir / "plain" / "child.jsonl"), "Not a directory");
    // A single name of 300 bytes is over the 255 that common Linux file systems allow.
    EXPECT_EQ(open_error(dir / std::string(300, 'n')), "File name too long");
}

TEST(ReaderOpen, SizeCapIsFiveHundredTwelveMebibytes) {
    TempDir dir;
    // Sparse files: no disk space is used.
    for (const int64_t size : {kMaxFileSize, kMaxFileSize + 1}) {
        const fs::path path = dir / ("sparse-" + std::to_string(size));
        test::write_file(path, "");
        fs::resize_file(path, static_cast<uintmax_t>(size));
        // The cap is inclusive: a file of exactly kMaxFileSize bytes opens, and one byte more is
        // refused. The empty string from open_error stands for success.
        EXPECT_EQ(open_error(path), size > kMaxFileSize ? "file over size cap" : "") << size;
    }
}

TEST(ReaderIdentity, DeviceAndInodeAsUnsignedDecimals) {
    EXPECT_EQ(file_id(Meta{.dev = 2049, .ino = 131074}), "2049:131074");
    // All bits set must print as the largest unsigned number; a signed conversion would give -1
    // for both halves.
    EXPECT_EQ(file_id(Meta{.dev = ~uint64_t{0}, .ino = ~uint64_t{0}}), "18446744073709551615:18446744073709551615");
    EXPECT_EQ(file_id(Meta{}), "0:0");
}

// ---- hashes -------------------------------------------------------------------

TEST(ReaderHash, ShortHashIsTheFirstTwelveBytes) {
    // Twelve bytes print as 24 lower-case hexadecimal digits, which is the length of the hashes
    // kept in FileState.
    EXPECT_EQ(short_hash(sha256("")), "e3b0c44298fc1c149afbf4c8");
    EXPECT_EQ(short_hash(sha256("abc")), "ba7816bf8f01cfea414140de");
}

TEST(ReaderHash, TailHashCoversUpTo4096BytesBeforeTheOffset) {
    TempDir dir;
    std::string data;
    // Numbered lines make the windows differ from one another, so a hash taken a few bytes too
    // early or too late doesn't match by chance.
    for (int i = 0; data.size() < 10000; ++i) data += "line " + std::to_string(i) + "\n";
    test::write_file(dir / "log", data);
    auto opened = open_regular(dir / "log");
    ASSERT_TRUE(opened.ok());
    // The hashed window ends at the offset and starts 4096 bytes earlier, or at 0 when there are
    // fewer. Offset 4096 covers bytes 0 to 4095; offset 4097 is the first to leave out byte 0.
    struct Case {
        int64_t offset;
        std::string_view hashed;
    } cases[] = {
        {0, ""},
        {1, std::string_view(data).substr(0, 1)},
        {4096, std::string_view(data).substr(0, 4096)},
        {4097, std::string_view(data).substr(1, 4096)},
        {9000, std::string_view(data).substr(9000 - 4096, 4096)},
        {static_cast<int64_t>(data.size()), std::string_view(data).substr(data.size() - 4096)},
    };
    for (const auto& c : cases) {
        auto hash = tail_hash(opened->file, c.offset);
        ASSERT_TRUE(hash.ok()) << c.offset;
        EXPECT_EQ(*hash, short_hash(sha256(c.hashed))) << c.offset;
    }
    // An offset one past the end is an error and not a shorter hash, so a file that shrank can't
    // be mistaken for one that still matches.
    EXPECT_FALSE(tail_hash(opened->file, static_cast<int64_t>(data.size()) + 1).ok());
    EXPECT_FALSE(tail_hash(opened->file, -1).ok());
}

// ---- plan ---------------------------------------------------------------------

TEST(ReaderPlan, EveryBranch) {
    TempDir dir;
    // Eleven bytes, of which the complete lines take up the first eight. Offsets 4, 8 and 11 in
    // the table are therefore after the first line, after the second and at the end.
    const std::string data = "one\ntwo\nthr";  // an unfinished last line
    test::write_file(dir / "log", data);
    auto opened = open_regular(dir / "log");
    ASSERT_TRUE(opened.ok());
    Fd& file = opened->file;
    const Meta meta = opened->meta;
    const std::string id = file_id(meta);
    // Hashes the file as it is now, so a row using it describes a stored state whose tail still
    // matches; value() throws if the offset can't be hashed.
    auto tail = [&](int64_t offset) { return tail_hash(file, offset).value(); };
    const std::string empty_hash = short_hash(sha256(""));

    struct Case {
        const char* name;
        // The fields are, in order, identity, size, offset and tail hash, then one these tests
        // leave empty. Size 0 means the earlier pass stopped early. With offset 8 and a matching
        // tail, stored size 11 gives Unchanged, since just the unfinished "thr" remains, while
        // size 10 gives Resume. At offset 11 even size 0 gives Unchanged, because nothing is left
        // to read.
        std::optional<FileState> stored;
        // Compressed rows are decided by identity and size: another size means Reread and never
        // Resume, since a compressed file is read whole.
        bool compressed;
        ReadPlan want;
    } cases[] = {
        {"no stored state", std::nullopt, false, ReadPlan::Reread},
        {"other identity", FileState{"1:2", 11, 8, tail(8), ""}, false, ReadPlan::Reread},
        {"compressed, same size", FileState{id, 11, 11, "", ""}, true, ReadPlan::Unchanged},
        {"compressed, other size", FileState{id, 10, 10, "", ""}, true, ReadPlan::Reread},
        {"compressed, other identity", FileState{"1:2", 11, 11, "", ""}, true, ReadPlan::Reread},
        {"truncated below the offset", FileState{id, 12, 12, tail(8), ""}, false, ReadPlan::Reread},
        {"negative offset", FileState{id, 11, -1, tail(8), ""}, false, ReadPlan::Reread},
        {"tail changed", FileState{id, 11, 8, "000000000000000000000000", ""}, false, ReadPlan::Reread},
        {"read to the end", FileState{id, 11, 11, tail(11), ""}, false, ReadPlan::Unchanged},
        {"read to the end in part", FileState{id, 0, 11, tail(11), ""}, false, ReadPlan::Unchanged},
        {"offset 0 as the scan stores it", FileState{id, 11, 0, "", ""}, false, ReadPlan::Reread},
        {"offset 0 with its tail hash", FileState{id, 11, 0, empty_hash, ""}, false, ReadPlan::Resume},
        {"same unfinished last line", FileState{id, 11, 8, tail(8), ""}, false, ReadPlan::Unchanged},
        {"grown since", FileState{id, 10, 8, tail(8), ""}, false, ReadPlan::Resume},
        {"read in part", FileState{id, 0, 4, tail(4), ""}, false, ReadPlan::Resume},
    };
    for (const auto& c : cases) {
        // plan takes a pointer, where null stands for a file that has no stored state.
        const FileState* stored = c.stored ? &*c.stored : nullptr;
        EXPECT_EQ(plan(file, meta, stored, c.compressed), c.want) << c.name;
    }

    // A tail that cannot be read (here: a descriptor not open for reading).
    Fd write_only(::open((dir / "log").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(write_only.is_open());
    // Both calls below get the same state and status and differ just in the descriptor. The first
    // shows that this state would be resumed, so the Reread from the second comes from the failed
    // tail read alone.
    const FileState good{id, 10, 8, tail(8), ""};
    EXPECT_EQ(plan(file, meta, &good, false), ReadPlan::Resume);
    EXPECT_EQ(plan(write_only, meta, &good, false), ReadPlan::Reread);
}

// One pass over one file as the scan makes it: open, plan, read from the
// planned start, then store offset, size (the file's size when finished,
// else 0) and the tail hash at the offset ("" at 0).
struct Pass {
    ReadPlan plan;
    std::vector<std::string> lines;
    // False when the budget stopped the pass, which tells a caller to make another one before the
    // file changes again.
    bool finished;
};

// Reads the stored state to plan and replaces it after reading, so calling it repeatedly with the
// same variable acts like successive scans. An unchanged file leaves the state as it was.
Pass scan_pass(const fs::path& path, std::optional<FileState>& stored, uint64_t budget = kNoBudget) {
    auto opened = open_regular(path);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    // Starts with no lines and finished set, which is already the right answer for an unchanged
    // file; loops that wait for finished end there.
    Pass pass{plan(opened->file, opened->meta, stored ? &*stored : nullptr, false), {}, true};
    if (pass.plan == ReadPlan::Unchanged) return pass;
    // Resume is not planned without a stored state, so the dereference is reached just when there
    // is one. Reread starts over at 0.
    const int64_t start = pass.plan == ReadPlan::Resume ? stored->offset : 0;
    auto progress = read_lines(opened->file, start, false, budget, kFarAway,
                               [&](std::string_view line) { pass.lines.emplace_back(line); });
    EXPECT_TRUE(progress.ok()) << progress.error().message;
    pass.finished = progress->finished;
    std::string tail;
    if (progress->offset != 0) tail = tail_hash(opened->file, progress->offset).value();
    // The size comes from the status taken at open, before reading. Storing 0 for a pass that
    // stopped early keeps the next plan from seeing an equal size and leaving the remaining lines
    // unread: an 11-byte file stopped at offset 4 is stored as size 0 and then resumed at 4.
    stored = FileState{file_id(opened->meta), progress->finished ? opened->meta.size : 0, progress->offset, tail, ""};
    return pass;
}

TEST(ReaderPlan, ChangedFilesAreReadAgainAppendedOnesResumed) {
    TempDir dir;
    const fs::path path = dir / "log";
    const std::string data = "alpha\nbeta\ngamma\n";
    struct Case {
        const char* name;
        // Runs after a first pass has stored offset 17 and size 17 for the three lines, so each
        // row shows how one kind of change looks against that state.
        std::function<void()> change;
        ReadPlan want;
    } cases[] = {
        {"nothing", [] {}, ReadPlan::Unchanged},
        {"appended", [&] { test::append_file(path, "delta\n"); }, ReadPlan::Resume},
        {"appended in part", [&] { test::append_file(path, "del"); }, ReadPlan::Resume},
        {"truncated", [&] { fs::resize_file(path, 5); }, ReadPlan::Reread},
        {"truncated to nothing", [&] { fs::resize_file(path, 0); }, ReadPlan::Reread},
        {"rewritten in place",
         [&] {
             // Same file, same size, one other byte. All 17 bytes lie inside the 4096-byte tail
             // window, so the hash differs and reveals the change that identity and size don't
             // show.
             std::string changed = data;
             changed[1] = 'L';
             // Opened without O_TRUNC and written from position 0, which keeps both the inode and
             // the length.
             Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(::pwrite(f.get(), changed.data(), changed.size(), 0), ssize_t(changed.size()));
         },
         ReadPlan::Reread},
        {"replaced by a copy of itself",
         [&] {
             // The copy is created while the old file still exists, so the two can't share an
             // inode. The content and its hash match; the new identity alone causes the Reread.
             test::write_file(dir / "copy", data);
             fs::rename(dir / "copy", path);
         },
         ReadPlan::Reread},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "fresh", data);
        fs::rename(dir / "fresh", path);
        std::optional<FileState> stored;
        const Pass first = scan_pass(path, stored);
        ASSERT_EQ(first.lines.size(), 3u);
        c.change();
        // Opened again after the change, because the status must describe the file as it is now,
        // and after a rename the path leads to another file.
        auto opened = open_regular(path);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(plan(opened->file, opened->meta, &*stored, false), c.want) << c.name;
    }
}

// With no complete line the offset stays 0, and the file is then not treated as unchanged even
// though its size is the same. This differs from an unfinished line after complete ones, which is
// left alone until the file grows.
TEST(ReaderPlan, OnlyAnUnfinishedLineIsLookedAtEveryPassAndHandedOverOnce) {
    TempDir dir;
    const fs::path path = dir / "log";
    test::write_file(path, "{\"partial\":");
    std::optional<FileState> stored;
    for (int i = 0; i < 3; ++i) {
        const Pass pass = scan_pass(path, stored);
        EXPECT_NE(pass.plan, ReadPlan::Unchanged);
        EXPECT_TRUE(pass.lines.empty());
        EXPECT_EQ(stored->offset, 0);
    }
    test::append_file(path, "1}\n");
    EXPECT_EQ(scan_pass(path, stored).lines, std::vector<std::string>{"{\"partial\":1}"});
    EXPECT_EQ(scan_pass(path, stored).plan, ReadPlan::Unchanged);
}

// ---- lines --------------------------------------------------------------------

TEST(ReaderLines, LineEnds) {
    struct Case {
        const char* name;
        // A string with its own length, so the last row can hold a zero byte; a plain literal
        // would end there.
        std::string data;
        std::vector<std::string> lines;
        // The position just after the last line feed, which is where the next read has to start.
        // In "a\r\nbc\r\n" the stripped carriage returns still count: 3 + 4 = 7.
        int64_t offset;
    } cases[] = {
        {"empty file", "", {}, 0},
        {"line feeds", "a\nbc\n", {"a", "bc"}, 5},
        {"carriage return and line feed", "a\r\nbc\r\n", {"a", "bc"}, 7},
        {"lone carriage return stays", "a\rb\n\r\n", {"a\rb", ""}, 6},
        {"only one carriage return is stripped", "a\r\r\n", {"a\r"}, 4},
        {"carriage return at the very end", "a\n\r", {"a"}, 2},
        {"empty lines", "\n\n\nx\n", {"", "", "", "x"}, 5},
        {"unfinished last line", "a\nbc", {"a"}, 2},
        {"only an unfinished line", "abc", {}, 0},
        {"bytes kept as they are", std::string("\0\xff\n", 3), {std::string("\0\xff", 2)}, 3},
    };
    TempDir dir;
    for (const auto& c : cases) {
        test::write_file(dir / "log", c.data);
        const Read r = read_file_lines(dir / "log", 0);
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.progress.offset, c.offset) << c.name;
        EXPECT_EQ(r.progress.bytes, uint64_t(c.offset)) << c.name;
        // Finished means that the end of the file was reached, so it holds even when an unfinished
        // line was left behind.
        EXPECT_TRUE(r.progress.finished) << c.name;
    }
}

TEST(ReaderLines, UnfinishedLineIsHandedOverOnceCompleted) {
    TempDir dir;
    test::write_file(dir / "log", "first\nsec");
    const Read before = read_file_lines(dir / "log", 0);
    EXPECT_EQ(before.lines, std::vector<std::string>{"first"});
    ASSERT_EQ(before.progress.offset, 6);
    test::append_file(dir / "log", "ond\r\nthird\n");
    // Starts at 6, so "sec" is read again together with its completion and the line comes out
    // whole. The new bytes are 8 for "second\r\n" and 6 for "third\n", which makes 14.
    const Read after = read_file_lines(dir / "log", before.progress.offset);
    EXPECT_EQ(after.lines, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(after.progress.offset, 6 + 14);
    EXPECT_EQ(after.progress.bytes, 14u);
}

TEST(ReaderLines, LongestLineIsHandedOverOneMoreIsSkipped) {
    TempDir dir;
    const auto cap = static_cast<size_t>(kMaxLineLength);
    struct Case {
        const char* name;
        // A carriage return counts as content here. With cap - 1 characters before it the line
        // just fits and is handed over one shorter; with cap characters before it the line is
        // skipped.
        std::string first;
        size_t handed;  // length handed over, or 0 when the line is skipped
    } cases[] = {
        {"at the cap", std::string(cap, 'x') + "\n", cap},
        {"one over the cap", std::string(cap + 1, 'x') + "\n", 0},
        {"at the cap with a carriage return", std::string(cap - 1, 'x') + "\r\n", cap - 1},
        {"carriage return over the cap", std::string(cap, 'x') + "\r\n", 0},
        {"far over the cap", std::string(3 * cap + 12345, 'x') + "\n", 0},
    };
    for (const auto& c : cases) {
        const std::string data = c.first + "next\n";
        test::write_file(dir / "log", data);
        const Read r = read_file_lines(dir / "log", 0);
        // "next" has to arrive in every row, which shows that the reader finds the following line
        // again after skipping one.
        ASSERT_EQ(r.lines.size(), c.handed ? 2u : 1u) << c.name;
        if (c.handed) {
            EXPECT_EQ(r.lines[0].size(), c.handed) << c.name;
            EXPECT_EQ(r.lines[0].find_first_not_of('x'), std::string::npos) << c.name;
        }
        EXPECT_EQ(r.lines.back(), "next") << c.name;
        // A skipped line still moves the offset and counts as bytes read; otherwise the next pass
        // would start at it again.
        EXPECT_EQ(r.progress.offset, int64_t(data.size())) << c.name;
        EXPECT_EQ(r.progress.bytes, data.size()) << c.name;
    }
}

TEST(ReaderLines, UnfinishedOverlongLineWaitsThenIsSkipped) {
    TempDir dir;
    test::write_file(dir / "log", "a\n" + std::string(kMaxLineLength + 5, 'y'));
    const Read before = read_file_lines(dir / "log", 0);
    EXPECT_EQ(before.lines, std::vector<std::string>{"a"});
    // The line is already too long, but the offset waits in front of it until its line feed
    // arrives. Moving on earlier would make the later rest look like a line of its own.
    EXPECT_EQ(before.progress.offset, 2);
    EXPECT_TRUE(before.progress.finished);
    test::append_file(dir / "log", "y\nb\n");
    const Read after = read_file_lines(dir / "log", before.progress.offset);
    EXPECT_EQ(after.lines, std::vector<std::string>{"b"});
    // 2 bytes for the first line, then kMaxLineLength + 6 letters and a line feed, then 2 bytes
    // for "b" and its line feed.
    EXPECT_EQ(after.progress.offset, int64_t(2 + (kMaxLineLength + 7) + 2));
}

TEST(ReaderLines, AnyPieceSizesGiveTheSameLines) {
    // Lines around the buffer size and the cap, carriage returns that land on
    // piece and buffer edges, empty lines and an unfinished end.
    std::string data;
    for (const size_t length : {size_t{0}, size_t{1}, kBufferSize - 2, kBufferSize - 1, kBufferSize, kBufferSize + 1,
                                size_t{5}, 2 * kBufferSize, size_t{kMaxLineLength}, size_t{kMaxLineLength} + 1,
                                size_t{kMaxLineLength} + 2, size_t{3}, size_t{kMaxLineLength} - 1}) {
        std::string line(length, 'q');
        // Replaces the last character and doesn't append one, so the length stays as listed.
        // Length 0 is even, so back() isn't called on an empty string. Length 1 becomes a lone
        // carriage return, which is handed over as an empty line.
        if (length % 2 == 1) line.back() = '\r';
        data += line + "\n";
    }
    data += "unfinished";
    const std::vector<std::string> want = expected_lines(data);
    ASSERT_EQ(want.size(), 11u);  // the two over the cap are dropped
    // The ten characters of "unfinished" are never part of a complete line, so they count neither
    // in the offset nor in the bytes.
    const int64_t complete = static_cast<int64_t>(data.size() - 10);

    // The first plan fills whatever room the reader offers. The others are mostly out of step with
    // the buffer size, so line feeds and carriage returns fall on different edges in each run.
    const std::vector<std::vector<size_t>> piece_plans = {
        {data.size()}, {1, 7, 4096, 65537}, {kBufferSize - 1}, {kBufferSize + 3, 13}, {999'983}};
    for (const auto& pieces : piece_plans) {
        PieceSource source(data, pieces);
        std::vector<std::string> got;
        // Adding up the padding makes the test really read those bytes. The sum appears in the
        // failure message, and no value is expected of it.
        unsigned padding_sum = 0;
        // The starting offset of 100 just shifts the offset that is reported; the source still
        // begins at its first byte, and the byte count doesn't include the 100.
        auto progress = pump(source, 100, kNoBudget, kFarAway, [&](std::string_view line) {
            got.emplace_back(line);
            // Every line is followed by kLinePadding readable bytes (a read
            // past the buffer fails under the address sanitizer).
            for (size_t i = 0; i < kLinePadding; ++i)
                padding_sum += static_cast<unsigned char>(line.data()[line.size() + i]);
        });
        ASSERT_TRUE(progress.ok());
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print lines as long as the
        // cap.
        EXPECT_TRUE(got == want) << "pieces starting " << pieces[0] << " " << padding_sum;
        EXPECT_EQ(progress->offset, 100 + complete);
        EXPECT_EQ(progress->bytes, uint64_t(complete));
        EXPECT_TRUE(progress->finished);
    }
}

TEST(ReaderLines, BudgetIsTestedAfterEveryLine) {
    TempDir dir;
    test::write_file(dir / "log", "first\nsecond\nthird\n");
    struct Case {
        // Reading stops after the first line that brings the total to the budget or above. The
        // totals are 6, 13 and 19: a budget of 7 isn't used up at 6, so the second line is read
        // too. A budget of 19 stops exactly at the end of the file and is reported as unfinished,
        // while 20 lets the reader see the end.
        uint64_t budget;
        std::vector<std::string> lines;
        int64_t offset;
        bool finished;
    } cases[] = {
        {1, {"first"}, 6, false},
        {6, {"first"}, 6, false},
        {7, {"first", "second"}, 13, false},
        {19, {"first", "second", "third"}, 19, false},
        {20, {"first", "second", "third"}, 19, true},
    };
    for (const auto& c : cases) {
        const Read r = read_file_lines(dir / "log", 0, false, c.budget);
        EXPECT_EQ(r.lines, c.lines) << c.budget;
        EXPECT_EQ(r.progress.offset, c.offset) << c.budget;
        EXPECT_EQ(r.progress.finished, c.finished) << c.budget;
    }
    // Resuming with budget 1 walks the file one line at a time.
    const Read second = read_file_lines(dir / "log", 6, false, 1);
    EXPECT_EQ(second.lines, std::vector<std::string>{"second"});
    // Bytes count from where this read started and not from the start of the file, so a resumed
    // read gets its full budget.
    EXPECT_EQ(second.progress.bytes, 7u);
}

TEST(ReaderLines, PassedDeadlineStopsAfterEvery64thLine) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 150; ++i) data += std::to_string(i) + "\n";
    test::write_file(dir / "log", data);
    // The earliest time the clock can express, so the deadline has passed before the first line is
    // read.
    const auto past = Clock::time_point::min();
    std::vector<std::string> all;
    int64_t offset = 0;
    std::vector<size_t> per_call;
    for (bool finished = false; !finished;) {
        const Read r = read_file_lines(dir / "log", offset, false, kNoBudget, past);
        per_call.push_back(r.lines.size());
        all.insert(all.end(), r.lines.begin(), r.lines.end());
        offset = r.progress.offset;
        finished = r.progress.finished;
    }
    EXPECT_EQ(per_call, (std::vector<size_t>{64, 64, 22}));
    EXPECT_EQ(all, expected_lines(data));
    EXPECT_EQ(offset, int64_t(data.size()));
}

TEST(ReaderLines, ReadsFromTheGivenOffset) {
    TempDir dir;
    test::write_file(dir / "log", "skip\nkeep\n");
    const Read r = read_file_lines(dir / "log", 5);
    EXPECT_EQ(r.lines, std::vector<std::string>{"keep"});
    // The offset is absolute, 5 + 5 = 10, while the byte count covers just this read.
    EXPECT_EQ(r.progress.offset, 10);
    EXPECT_EQ(r.progress.bytes, 5u);
    // An offset past the end reads nothing and stays where it is.
    const Read past = read_file_lines(dir / "log", 50);
    EXPECT_TRUE(past.lines.empty());
    EXPECT_EQ(past.progress.offset, 50);
}

// Cut a log at every byte length: the first pass hands over the complete
// lines of the cut, the pass after the rest was written hands over the
// others, and no line is ever handed over twice or in part.
TEST(ReaderLines, ResumesAtEveryCutWithoutLosingOrRepeatingLines) {
    // Mixes both line ends, empty lines, a carriage return inside a line and an unfinished tail.
    // The "\\r" in the second line is a backslash and a letter, which must pass through untouched.
    const std::string log =
        "{\"type\":\"user\",\"n\":1}\r\n\n{\"type\":\"assistant\",\"text\":\"a\\rb\"}\n"
        "lone\rcarriage\n\r\n{\"n\":4}\nx\n{\"tail\":\"unfinished";
    const std::vector<std::string> all = expected_lines(log);
    TempDir dir;
    const fs::path path = dir / "log";
    // Includes 0, an empty file, and the full length, where nothing is appended and the second
    // pass has no new line to give.
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        test::write_file(dir / "new", log.substr(0, cut));
        fs::rename(dir / "new", path);
        std::optional<FileState> stored;
        std::vector<std::string> got = scan_pass(path, stored).lines;
        EXPECT_EQ(got, expected_lines(log.substr(0, cut)));
        test::append_file(path, log.substr(cut));
        const Pass second = scan_pass(path, stored);
        got.insert(got.end(), second.lines.begin(), second.lines.end());
        EXPECT_EQ(got, all);
        // The unfinished tail doesn't cause another read, since complete lines precede it and the
        // size hasn't changed.
        EXPECT_EQ(scan_pass(path, stored).plan, ReadPlan::Unchanged);
    }

    // Growing one byte at a time, with a pass after every byte, and once more
    // with a budget of one byte, so that passes also stop after each line.
    for (const uint64_t budget : {kNoBudget, uint64_t{1}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        test::write_file(dir / "new", "");
        fs::rename(dir / "new", path);
        std::optional<FileState> stored;
        std::vector<std::string> got;
        for (const char byte : log) {
            test::append_file(path, std::string(1, byte));
            // With a budget of one byte, the pass that completes a line stops and stores size 0.
            // The next pass finds the offset at the end of the file, plans Unchanged and reports
            // finished, so the loop ends before the next byte is appended.
            for (bool finished = false; !finished;) {
                const Pass pass = scan_pass(path, stored, budget);
                got.insert(got.end(), pass.lines.begin(), pass.lines.end());
                finished = pass.finished;
            }
        }
        EXPECT_EQ(got, all);
    }
}

// ---- zstd ---------------------------------------------------------------------

bool have_zstd() { return test::run("command -v zstd >/dev/null 2>&1") == 0; }

// The option -f lets the target exist already. A failed assertion leaves just this helper and
// marks the test as failed; the caller goes on.
void zstd_compress(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(test::run("zstd -q -f " + test::shell_quote(from.string()) + " -o " + test::shell_quote(to.string())), 0);
}

std::string skippable_frame(std::string_view payload) {
    std::string frame = "\x50\x2a\x4d\x18";
    const auto n = static_cast<uint32_t>(payload.size());
    // Writes the payload length as four bytes, lowest first: for "meta" these are 4, 0, 0, 0. An
    // empty payload gives a frame of eight bytes.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return frame + std::string(payload);
}

class ReaderZstd : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing command shows up
        // as a failure and not as a silent skip.
        ASSERT_TRUE(have_zstd()) << "the zstd command is needed (scripts/install-deps.sh installs it)";
    }
    // Returns the compressed bytes as well as leaving the file in place, so that tests can join,
    // cut or alter frames. The plain input file is overwritten by each call.
    std::string compressed(std::string_view name, std::string_view text) {
        test::write_file(dir / "plain", text);
        zstd_compress(dir / "plain", dir / name);
        return test::read_file(dir / name);
    }
    TempDir dir;
};

TEST_F(ReaderZstd, FilesWrittenByTheZstdCommandAreReadWhole) {
    std::string first;
    for (int i = 0; i < 20000; ++i) first += "{\"i\":" + std::to_string(i) + "}\r\n";
    // Starts with a line feed, so in the joined frames it adds an empty line after the first text.
    // "partial" has no line feed and is dropped.
    const std::string second = "\nafter\npartial";
    const std::string a = compressed("a.zst", first);
    const std::string b = compressed("b.zst", second);
    const std::string empty = compressed("empty.zst", "");
    struct Case {
        const char* name;
        std::string file;
        std::string text;
    } cases[] = {
        {"one frame", a, first},
        {"empty input", empty, ""},
        {"two frames", a + b, first + second},
        {"skippable frames", skippable_frame("meta") + a + skippable_frame("") + b, first + second},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "log.zst", c.file);
        // Offset and budget are for plain files: a compressed one is read whole.
        const Read r = read_file_lines(dir / "log.zst", 3, true, 1);
        EXPECT_TRUE(r.lines == expected_lines(c.text)) << c.name;
        // For compressed files the offset is the size of the file on disk and not a position in
        // the text.
        EXPECT_EQ(r.progress.offset, int64_t(c.file.size())) << c.name;
        // When the text has no line feed, rfind gives npos and adding 1 wraps to 0, which is the
        // count expected for empty input.
        EXPECT_EQ(r.progress.bytes, c.text.rfind('\n') + 1) << c.name;  // the unfinished end is dropped
        EXPECT_TRUE(r.progress.finished) << c.name;
    }
}

TEST_F(ReaderZstd, BrokenDataGivesTheDecoderError) {
    std::string text;
    // Scattered numbers keep the text from shrinking to a few bytes, since the cuts and changes
    // below need a frame of some length. The largest product, 4999 * 7919, is below 40 million and
    // fits an int.
    for (int i = 0; i < 5000; ++i) text += "{\"n\":" + std::to_string(i * 7919 % 10007) + "}\n";
    const std::string good = compressed("good.zst", text);
    std::string corrupted = good;
    // XOR with a value other than zero changes each of these twenty bytes for certain.
    for (size_t i = 20; i < 40; ++i) corrupted[i] = static_cast<char>(corrupted[i] ^ 0x5a);
    std::string bad_checksum = good;
    // The zstd command ends a frame with a four-byte checksum of the content, so changing the last
    // byte leaves the data itself intact and just the final comparison fails.
    bad_checksum[bad_checksum.size() - 1] = static_cast<char>(bad_checksum.back() ^ 1);
    struct Case {
        const char* name;
        std::string file;
        // A good first frame doesn't hide trouble after it: a cut second frame and trailing
        // garbage both make the whole read fail. Losing two bytes of the checksum is also an
        // error, although all the text could be decoded.
        std::string error;
    } cases[] = {
        {"not zstd", "{\"plain\":true}\n", "zstd: Unknown frame descriptor"},
        {"truncated", good.substr(0, good.size() / 2), "zstd: truncated data (the file ends inside a frame)"},
        {"checksum cut off", good.substr(0, good.size() - 2), "zstd: truncated data (the file ends inside a frame)"},
        {"frame header only", good.substr(0, 6), "zstd: truncated data (the file ends inside a frame)"},
        {"wrong checksum", bad_checksum, "zstd: Restored data doesn't match checksum"},
        {"second frame truncated", good + good.substr(0, 30), "zstd: truncated data (the file ends inside a frame)"},
        {"garbage after a frame", good + "garbage!", "zstd: Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "bad.zst", c.file);
        EXPECT_EQ(read_error(dir / "bad.zst", true), c.error) << c.name;
    }
    test::write_file(dir / "bad.zst", corrupted);
    // Which message appears depends on where the decoder stumbles over the damage, so just the
    // prefix is checked.
    EXPECT_EQ(read_error(dir / "bad.zst", true).rfind("zstd: ", 0), 0u);
}

TEST_F(ReaderZstd, OutputStopsAt512MebibytesAndWhatFollowsIsIgnored) {
    // 1000-byte lines, then bytes that are not zstd at all: the cap is reached
    // first, so neither the cut line nor the garbage is looked at.
    const fs::path path = dir / "big.zst";
    // Each line is 999 letters and a line feed. The 600,000,000 bytes of text exceed the cap of
    // 536,870,912, and the garbage is appended after the frame has been written.
    ASSERT_EQ(
        test::run("yes " + std::string(999, 'a') + " | head -c 600000000 | zstd -q -1 -o " +
                  test::shell_quote(path.string()) + " && printf 'garbage' >> " + test::shell_quote(path.string())),
        0);
    auto opened = open_regular(path);
    ASSERT_TRUE(opened.ok());
    uint64_t lines = 0;
    bool all_alike = true;
    auto progress = read_lines(opened->file, 0, true, kNoBudget, kFarAway, [&](std::string_view line) {
        // Counts and compares without storing the lines, which would take more than 500 MB of
        // memory.
        ++lines;
        all_alike = all_alike && line.size() == 999;
    });
    ASSERT_TRUE(progress.ok()) << progress.error().message;
    // 536,870,912 / 1000 gives 536,870 whole lines. The remaining 912 bytes belong to the line
    // that the cap cuts off, so they are neither handed over nor counted in the bytes.
    EXPECT_EQ(lines, kMaxDecompressed / 1000);
    EXPECT_TRUE(all_alike);
    EXPECT_EQ(progress->bytes, kMaxDecompressed / 1000 * 1000);
    // The offset is the full size on disk even though decoding stopped early, and the read counts
    // as finished, so reaching the cap is a normal end and not an error.
    EXPECT_EQ(progress->offset, int64_t(fs::file_size(path)));
    EXPECT_TRUE(progress->finished);
}

// ---- collectorctl read ----------------------------------------------------------

TEST(ReaderCli, PrintsProgressAndLineCount) {
    const fs::path ctl = test::program("collectorctl");
    TempDir dir;
    // Three complete lines of 3, 3 and 1 bytes, the last of them empty, then an unfinished "ccc"
    // that appears in none of the counts.
    test::write_file(dir / "log", "a\r\nbb\n\nccc");
    const std::string quoted = test::shell_quote(ctl.string()) + " read " + test::shell_quote((dir / "log").string());
    EXPECT_EQ(test::run_output(quoted), "{\"offset\":7,\"bytes\":7,\"finished\":true,\"lines\":3}\n");
    // Starts at "bb", whose 3 bytes are over the budget of 1, so the program stops at 6 with the
    // empty line still to come.
    EXPECT_EQ(test::run_output(quoted + " --offset 3 --budget 1"),
              "{\"offset\":6,\"bytes\":3,\"finished\":false,\"lines\":1}\n");
    // Plain text isn't a zstd frame. Failures while opening or reading exit with 1; a bad number
    // or a missing path on the command line exits with 2.
    EXPECT_EQ(test::run(quoted + " --zstd 2>/dev/null"), 1);
    EXPECT_EQ(test::run(test::shell_quote(ctl.string()) + " read " + test::shell_quote((dir / "missing").string()) +
                        " 2>/dev/null"),
              1);
    EXPECT_EQ(test::run(quoted + " --offset x 2>/dev/null"), 2);
    EXPECT_EQ(test::run(test::shell_quote(ctl.string()) + " read 2>/dev/null"), 2);

    // Checked this late so that everything about plain files is tested even where the zstd command
    // is absent.
    ASSERT_TRUE(have_zstd()) << "the zstd command is needed (scripts/install-deps.sh installs it)";
    zstd_compress(dir / "log", dir / "log.zst");
    // Bytes and lines match the plain run, since they describe the decoded text; just the offset
    // changes to the compressed size.
    EXPECT_EQ(test::run_output(test::shell_quote(ctl.string()) + " read --zstd " +
                               test::shell_quote((dir / "log.zst").string())),
              "{\"offset\":" + std::to_string(fs::file_size(dir / "log.zst")) +
                  ",\"bytes\":7,\"finished\":true,\"lines\":3}\n");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::reader
