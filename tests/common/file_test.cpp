#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/testutil.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReadSmallFile, ReadsOnlyRegularFilesWithinTheCap) {
    TempDir tmp;
    test::write_file(tmp / "ten", "0123456789");
    test::write_file(tmp / "empty", "");
    fs::create_symlink(tmp / "ten", tmp / "link");
    fs::create_directory(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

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
        ASSERT_EQ(bytes.ok(), c.bytes.has_value()) << (bytes.ok() ? *bytes : bytes.error().message);
        if (c.bytes)
            EXPECT_EQ(*bytes, *c.bytes);
        else
            EXPECT_EQ(bytes.error().kind, c.kind) << bytes.error().message;
    }
}

// Files of /proc report a size of 0 and hold more: the reader must go on to
// the end, and still refuse what goes beyond the cap.
TEST(ReadSmallFile, ReadsPastTheReportedSizeUpToTheCap) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    auto whole = read_small_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
    EXPECT_GT(whole->size(), size_t{1} << 9);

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
    EXPECT_NE(bytes.error().sys_errno, 0);
}

TEST(ReadPrefix, ReadsByPositionUpToTheLimit) {
    TempDir tmp;
    std::string content;
    for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i) + '\n';
    test::write_file(tmp / "f", content);
    Fd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.is_open());
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    for (size_t limit : {size_t{0}, size_t{1}, size_t{65536}, content.size() - 1, content.size(), content.size() + 1,
                         size_t{1} << 30}) {
        SCOPED_TRACE(limit);
        auto bytes = read_prefix(fd, limit);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        EXPECT_EQ(*bytes, content.substr(0, limit));
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);

    Fd write_only(::open((tmp / "f").c_str(), O_WRONLY | O_CLOEXEC));
    auto refused = read_prefix(write_only, 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
    EXPECT_EQ(refused.error().sys_errno, EBADF);
}

TEST(MtimeNs, SaturatesBeyondWhatNanosecondsCount) {
    struct Case {
        int64_t seconds;
        long nanoseconds;
        int64_t want;
    };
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

}  // namespace
}  // namespace ambrel
