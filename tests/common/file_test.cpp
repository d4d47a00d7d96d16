/*
 * Tests the file helpers against real files in temporary directories: bounded reads, atomic
 * replacement, modification times in nanoseconds, and permissions kept to the owner. A test
 * typically lays out files, links or FIFOs with fixed modes, calls one helper, then checks
 * contents and mode bits through `mode_of` and looks for leftover temporary files through
 * `others`. The umask is shared by the whole process, so a test that changes it puts the old one
 * back before its first assertion, since a failed ASSERT returns at once. Expected failures are
 * checked by error kind or errno where the cause matters.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;

// The cap is inclusive: ten bytes pass with cap 10 and are refused with cap 9, not cut short. An
// empty file passes even with cap 0.
TEST(ReadSmallFile, ReadsOnlyRegularFilesWithinTheCap) {
    TempDir tmp;
    test::write_file(tmp / "ten", "0123456789");
    test::write_file(tmp / "empty", "");
    fs::create_symlink(tmp / "ten", tmp / "link");
    fs::create_directory(tmp / "dir");
    // With no writer on this FIFO, a plain blocking open for reading would hang the test, so the
    // reader has to turn it away without waiting.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

    // Rows that succeed leave `kind` as `{}`, which is never compared. A link is refused even
    // though it leads to a readable file within the cap, and a path that runs through a regular
    // file ("ten/below") counts as NotFound just like a missing one.
    struct {
        const char* name;
        size_t cap;
        std::optional<std::string> bytes;  // none: an error of `kind`
        ErrorKind kind;
    } cases[] = {
        {"ten", 10, "0123456789", {}},
        {"ten", 1 << 20, "0123456789", {}},
        {"ten", 9, std::nullopt, ErrorKind::Corrupt},
        {"empty", 0, "", {}},
        {"link", 100, std::nullopt, ErrorKind::Corrupt},
        {"dir", 100, std::nullopt, ErrorKind::Corrupt},
        {"fifo", 100, std::nullopt, ErrorKind::Corrupt},  // and no wait for a writer
        {"missing", 100, std::nullopt, ErrorKind::NotFound},
        {"ten/below", 100, std::nullopt, ErrorKind::NotFound},
        {"missing/below", 100, std::nullopt, ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
        auto bytes = read_small_file(tmp / c.name, c.cap);
        // This has to be an ASSERT: the lines below dereference either the bytes or the error, and
        // only the matching one exists.
        ASSERT_EQ(bytes.ok(), c.bytes.has_value()) << (bytes.ok() ? *bytes : bytes.error().message);
        if (c.bytes) EXPECT_EQ(*bytes, *c.bytes);
        else EXPECT_EQ(bytes.error().kind, c.kind) << bytes.error().message;
    }
}

// Files of /proc report a size of 0 and hold more: the reader must go on to
// the end, and still refuse what goes beyond the cap.
TEST(ReadSmallFile, ReadsPastTheReportedSizeUpToTheCap) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    // This is the premise of the test: if the reported size were not 0, the reads below would
    // prove nothing about reading past it.
    ASSERT_EQ(st.st_size, 0);
    auto whole = read_small_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
    // More than 512 bytes must arrive, so a reader that trusted the size of 0 or stopped after a
    // tiny first read would fail here.
    EXPECT_GT(whole->size(), size_t{1} << 9);

    // The reported size of 0 is within 16, so a check of the size alone would let this through;
    // the refusal has to come from counting the bytes actually read.
    auto capped = read_small_file("/proc/self/status", 16);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().kind, ErrorKind::Corrupt);
}

// A failed read is an error of its own, never taken for an absent file:
// /proc/self/mem is a regular file whose first page is not mapped.
TEST(ReadSmallFile, AFailedReadIsAnIoError) {
    auto bytes = read_small_file("/proc/self/mem", 1 << 20);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().kind, ErrorKind::Io) << bytes.error().message;
    // The system's errno travels with the error, so a caller can tell why the read failed.
    EXPECT_NE(bytes.error().sys_errno, 0);
}

// The descriptor's own offset neither affects the read nor is changed by it, and a file longer
// than the limit is cut, where `read_small_file` would refuse it.
TEST(ReadPrefix, ReadsByPositionUpToTheLimit) {
    TempDir tmp;
    std::string content;
    for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i) + '\n';
    test::write_file(tmp / "f", content);
    Fd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.is_open());
    // Offset 7 is neither the start nor the end: a reader that used the current offset would
    // return content shifted by seven bytes.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    // The limits cover nothing, one byte, a cut in the middle, and one below, at and above the
    // file's length; past the end, the whole file comes back without an error.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{65536}, content.size() - 1, content.size(), content.size() + 1,
                         size_t{1} << 30}) {
        SCOPED_TRACE(limit);
        auto bytes = read_prefix(fd, limit);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        EXPECT_EQ(*bytes, content.substr(0, limit));
    }
    // Still 7 after all those reads, so code sharing the descriptor keeps its place.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);

    // The open itself succeeds; it is the read on a write-only descriptor that fails, with EBADF.
    Fd write_only(::open((tmp / "f").c_str(), O_WRONLY | O_CLOEXEC));
    auto refused = read_prefix(write_only, 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
    EXPECT_EQ(refused.error().sys_errno, EBADF);
}

// The names in `dir` other than `keep`: temporary files left behind show here.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

// Follows links, so for a link it gives the mode of the target. The mask 07777 keeps the setuid,
// setgid and sticky bits along with the permissions. If the stat fails, the test is marked failed
// but goes on with a mode of 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(WriteFileAtomically, CreatesTheFileAndItsDirectoriesWithTheUmasksMode) {
    TempDir tmp;
    // Fixing the umask makes the expected mode exact: 0666 without 022 is 0644.
    const mode_t old_mask = ::umask(022);
    const Status written = write_file_atomically(tmp / "a" / "b" / "notes", "one", Flush::Yes);
    ::umask(old_mask);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(test::read_file(tmp / "a" / "b" / "notes"), "one");
    EXPECT_EQ(mode_of(tmp / "a" / "b" / "notes"), 0644u);
    EXPECT_TRUE(others(tmp / "a" / "b", {"notes"}).empty());
}

// A settings file that holds secrets stays private when it is replaced.
TEST(WriteFileAtomically, KeepsThePermissionBitsOfTheFileItReplaces) {
    TempDir tmp;
    // No single default mode could satisfy all three: 0600 would be widened by a fresh 0644 file,
    // and 0755 would lose its execute bits.
    for (mode_t mode : {0600u, 0640u, 0755u}) {
        test::write_file(tmp / "settings.json", "{}");
        ASSERT_EQ(::chmod((tmp / "settings.json").c_str(), mode), 0);
        ASSERT_TRUE(write_file_atomically(tmp / "settings.json", "{\"env\":{}}").ok());
        EXPECT_EQ(test::read_file(tmp / "settings.json"), "{\"env\":{}}");
        EXPECT_EQ(mode_of(tmp / "settings.json"), mode);
    }
    EXPECT_TRUE(others(tmp.path(), {"settings.json"}).empty());
}

// Renaming onto the link's own path would swap the link for a plain file and leave the real one
// old, so the writer has to resolve the link first.
TEST(WriteFileAtomically, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
    TempDir tmp;
    test::write_file(tmp / "real" / "settings.json", "old");
    ASSERT_EQ(::chmod((tmp / "real" / "settings.json").c_str(), 0600), 0);
    fs::create_directories(tmp / "home");
    fs::create_symlink(tmp / "real" / "settings.json", tmp / "home" / "settings.json");
    ASSERT_TRUE(write_file_atomically(tmp / "home" / "settings.json", "new").ok());
    EXPECT_TRUE(fs::is_symlink(tmp / "home" / "settings.json"));
    EXPECT_EQ(test::read_file(tmp / "real" / "settings.json"), "new");
    EXPECT_EQ(mode_of(tmp / "real" / "settings.json"), 0600u);
    // The temporary file was made beside the real file, and is gone.
    EXPECT_TRUE(others(tmp / "real", {"settings.json"}).empty());
    EXPECT_TRUE(others(tmp / "home", {"settings.json"}).empty());
}

// A regular file cannot be renamed over a directory, so the failure comes at the last step, when
// the temporary file already exists and has to be removed.
TEST(WriteFileAtomically, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TempDir tmp;
    test::write_file(tmp / "taken" / "inside", "x");  // a directory that is not empty
    const Status written = write_file_atomically(tmp / "taken", "bytes");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(tmp / "taken"));
    EXPECT_TRUE(others(tmp.path(), {"taken"}).empty());

    test::write_file(tmp / "file", "x");
    const Status below = write_file_atomically(tmp / "file" / "child", "bytes");  // a parent that is a file
    EXPECT_FALSE(below.ok());
    EXPECT_EQ(test::read_file(tmp / "file"), "x");
}

// Writers of one process never share a temporary file: each complete
// content wins in turn, and a reader never sees a mix or a short file.
TEST(WriteFileAtomically, ConcurrentWritersNeverInterleave) {
    TempDir tmp;
    const fs::path target = tmp / "settings.json";
    // The target starts at full length, so the reader's size check holds even before a writer has
    // finished its first round.
    test::write_file(target, test::repeat("a", 100000));
    std::vector<std::thread> writers;
    // Each writer fills the file with a letter of its own, and 'a' is the initial content, so two
    // different letters in one read would betray a mix.
    for (char c : {'b', 'c', 'd', 'e'}) {
        writers.emplace_back([&target, c] {
            const std::string content = test::repeat(std::string(1, c), 100000);
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_file_atomically(target, content).ok());
        });
    }
    for (int i = 0; i < 200; ++i) {
        const std::string seen = test::read_file(target);
        ASSERT_EQ(seen.size(), 100000u);
        // Every byte must equal the first one. The size check above comes first, so `seen[0]`
        // exists.
        EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(others(tmp.path(), {"settings.json"}).empty());
}

TEST(MtimeNs, SaturatesBeyondWhatNanosecondsCount) {
    struct Case {
        int64_t seconds;
        long nanoseconds;
        int64_t want;
    };
    // INT64_MAX is 9,223,372,036,854,775,807, so the row ending in 807 just fits and the one
    // ending in 808 must clamp, not wrap to a negative number. Nanoseconds count forward even
    // before 1970: -1 s plus 999,999,999 ns is -1.
    const Case cases[] = {
        {0, 0, 0},
        {1'700'000'000, 5, 1'700'000'000'000'000'005},
        {-1, 999'999'999, -1},
        {9'223'372'036, 854'775'807, INT64_MAX},  // the last representable instant
        {9'223'372'036, 854'775'808, INT64_MAX},
        {32'503'680'000, 0, INT64_MAX},  // the year 3000
        {-32'503'680'000, 0, INT64_MIN},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mtim.tv_sec = static_cast<time_t>(c.seconds);
        st.st_mtim.tv_nsec = c.nanoseconds;
        EXPECT_EQ(mtime_ns(st), c.want) << c.seconds << "." << c.nanoseconds;
    }
}

// An install made under umask 022 (directories 0755, files 0644, the web
// view's storage two levels down) becomes the user's alone; a link and what
// it leads to outside, and a FIFO, are left as they were.
TEST(RestrictToOwner, TakesGroupAndOthersBitsFromTheWholeTree) {
    test::TempDir dir;
    const std::filesystem::path data = dir / "data";
    for (const char* sub : {"webview/localstorage", "icons"}) std::filesystem::create_directories(data / sub);
    for (const char* file : {"collector.sqlite", "collector.sqlite-wal", "ambrel.log", "webview/localstorage/x.db"})
        test::write_file(data / file, "x");
    test::write_file(dir / "outside", "x");
    std::filesystem::create_symlink(dir / "outside", data / "link");
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0644), 0);
    // The empty name stands for the data directory itself, so the root of the tree is tested along
    // with what is below it.
    for (const char* p : {"", "webview", "webview/localstorage", "icons"})
        ASSERT_EQ(::chmod((data / p).c_str(), 0755), 0);
    for (const char* p : {"collector.sqlite", "collector.sqlite-wal", "ambrel.log", "webview/localstorage/x.db"})
        ASSERT_EQ(::chmod((data / p).c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
    // A file open to the group alone has to be tightened too, not just the usual 0644.
    ASSERT_EQ(::chmod((data / "webview/localstorage/x.db").c_str(), 0640), 0);

    ASSERT_TRUE(restrict_to_owner(data).ok());
    for (const char* p : {"", "webview", "webview/localstorage", "icons"}) EXPECT_EQ(mode_of(data / p), 0700u) << p;
    for (const char* p : {"collector.sqlite", "collector.sqlite-wal", "ambrel.log", "webview/localstorage/x.db"})
        EXPECT_EQ(mode_of(data / p), 0600u) << p;
    // chmod follows links, so a walk that applied it to the link would have turned this file to
    // 0600.
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);
    EXPECT_EQ(mode_of(data / "fifo") & 0777, 0644u);
}

TEST(RestrictToOwner, AMissingDirectoryIsMadePrivateUnderAnyUmask) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(022);
    // Both `share` and `data` are missing here. Only the last is made private; the parent gets the
    // ordinary 0777 without 022, which is 0755.
    const Status made = restrict_to_owner(dir / "share" / "data");
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(mode_of(dir / "share" / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "share"), 0755u);  // a parent is not ours alone to change

    test::write_file(dir / "file", "x");
    EXPECT_FALSE(restrict_to_owner(dir / "file" / "data").ok());
}

// The private-file helpers set the modes themselves: a umask that would
// open them to others (022) or narrow them (077, 0277) changes nothing; a
// file already there loses only its group's and others' bits.
TEST(PrivateFiles, DirectoriesAre0700AndFiles0600UnderAnyUmask) {
    // 0277 also takes the owner's write bit, so a mode passed only to mkdir or open would come out
    // as 0500 or 0400.
    for (mode_t mask : {0022u, 0077u, 0000u, 0277u}) {
        SCOPED_TRACE(mask);
        test::TempDir dir;
        const fs::path data = dir / "share" / "data";
        const mode_t old_mask = ::umask(mask);
        const Status made = make_private_dir(data);
        const Status made_below = make_private_dir(data / "sub");
        const Status written = write_private_file(data / "one.json", "1");
        // The directory `other` does not exist yet, so this call has to create it as well. The
        // bytes go in under the first name and end up under the second.
        const Status replaced = replace_private_file(data / "other", "two.tmp", "two.json", "2");
        // The flags carry no O_CREAT, yet the file is missing: creating it is the helper's part.
        auto opened = open_private_file(data / "three.log", O_WRONLY | O_APPEND);
        // Worked through: 022 gives 0755, 077 gives 0700, 0 gives 0777, and 0277 gives 0500,
        // raised to 0700 by the 0300. Without the owner's write and search bits, `data` could not
        // be made inside.
        const mode_t share_expected = (0777 & ~mask) | 0300;
        ::umask(old_mask);
        ASSERT_TRUE(made.ok()) << made.error().message;
        ASSERT_TRUE(made_below.ok()) << made_below.error().message;
        ASSERT_TRUE(written.ok()) << written.error().message;
        ASSERT_TRUE(replaced.ok()) << replaced.error().message;
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        opened->reset();
        EXPECT_EQ(mode_of(dir / "share"), share_expected);  // a parent: as `mkdir -p` makes it
        EXPECT_EQ(mode_of(data), 0700u);
        for (const char* d : {"sub", "other"}) EXPECT_EQ(mode_of(data / d), 0700u) << d;
        for (const char* f : {"one.json", "other/two.json", "three.log"}) EXPECT_EQ(mode_of(data / f), 0600u) << f;
        EXPECT_EQ(test::read_file(data / "one.json"), "1");
        EXPECT_EQ(test::read_file(data / "other/two.json"), "2");
    }
}

TEST(PrivateFiles, WhatIsThereAlreadyIsKeptOrTightened) {
    test::TempDir dir;
    fs::create_directories(dir / "data");
    ASSERT_EQ(::chmod((dir / "data").c_str(), 0750), 0);
    ASSERT_TRUE(make_private_dir(dir / "data").ok());
    EXPECT_EQ(mode_of(dir / "data"), 0750u);  // not ours to change here: restrict_to_owner does
    // A trailing slash leaves the path's last component empty; the directory must still be
    // recognised as being there.
    ASSERT_TRUE(make_private_dir(dir / "data/").ok());

    test::write_file(dir / "data" / "log", "old\n");
    ASSERT_EQ(::chmod((dir / "data" / "log").c_str(), 0644), 0);
    // Opening an existing file must neither truncate it nor leave its mode at 0644: the old line
    // stays, the new one follows it, and the group's and others' read bits go.
    auto opened = open_private_file(dir / "data" / "log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_EQ(::write(opened->get(), "new\n", 4), 4);
    opened->reset();
    EXPECT_EQ(test::read_file(dir / "data" / "log"), "old\nnew\n");
    EXPECT_EQ(mode_of(dir / "data" / "log"), 0600u);

    test::write_file(dir / "data" / "old.json", "x");
    ASSERT_EQ(::chmod((dir / "data" / "old.json").c_str(), 0644), 0);
    ASSERT_TRUE(write_private_file(dir / "data" / "old.json", "y").ok());
    EXPECT_EQ(mode_of(dir / "data" / "old.json"), 0600u);
}

TEST(PrivateFiles, ADirectoryThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    fs::create_directories(dir / "locked");
    // Without the write bit, even the owner cannot create an entry here, which gives EACCES.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
    struct Case {
        fs::path dir;
        int sys_errno;
    } cases[] = {
        {dir / "file", ENOTDIR},
        {dir / "file" / "data", ENOTDIR},
        {dir / "locked" / "data", ::geteuid() == 0 ? 0 : EACCES},  // root may write anywhere
    };
    // An expected errno of 0 means the call should succeed. Otherwise the message must contain the
    // path, and writing a file into the same directory must fail too, not pass over the missing
    // directory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.string());
        const Status made = make_private_dir(c.dir);
        if (c.sys_errno == 0) {
            EXPECT_TRUE(made.ok());
            continue;
        }
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().sys_errno, c.sys_errno);
        EXPECT_NE(made.error().message.find(dir.path().string()), std::string::npos) << made.error().message;
        EXPECT_FALSE(write_private_file(c.dir / "x.json", "x").ok());
    }
    ::chmod((dir / "locked").c_str(), 0700);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
