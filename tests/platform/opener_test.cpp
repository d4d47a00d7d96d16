#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for xdg-open that writes, next to itself, its argument count,
// its arguments one a line and its session id.
void write_fake_opener(const fs::path& dir) {
    test::write_file(dir / "xdg-open",
                     "#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; cut -d' ' -f6 /proc/$$/stat; } "
                     "> \"$here/record.tmp\"\n"
                     "mv \"$here/record.tmp\" \"$here/record\"\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
}

// Waits (at most ten seconds) for the fake opener's record.
std::string wait_for_record(const fs::path& dir) {
    for (int i = 0; i < 1000 && !fs::exists(dir / "record"); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(dir / "record") ? test::read_file(dir / "record") : std::string();
}

// Our child processes, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold blanks, so read
        // after its closing parenthesis.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

bool children_gone() {
    for (int i = 0; i < 1000; ++i) {
        if (children().empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Opener, HandsTheAddressAloneToXdgOpenInASessionOfItsOwnAndReapsIt) {
    test::TempDir dir;
    const fs::path bin = dir / "bin";
    write_fake_opener(bin);
    const std::string url = "https://app.quorvel.com/ambrel?a=1&b=$HOME x";
    // A relative entry is skipped even where it would name the program.
    ASSERT_TRUE(open_url(url, "bin:/nonexistent:" + bin.string()).ok());
    const std::string record = wait_for_record(bin);
    std::vector<std::string> lines;
    for (size_t at = 0; at < record.size();) {
        const size_t end = record.find('\n', at);
        lines.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], url);
    EXPECT_NE(std::stol(lines[2]), static_cast<long>(::getsid(0)));
    EXPECT_TRUE(children_gone());
}

TEST(Opener, RefusesAddressesXdgOpenWouldMisread) {
    test::TempDir dir;
    write_fake_opener(dir.path());
    const std::vector<std::string> urls = {"", "-x", "--help", "https://a.example/\nb", "https://a.example/\x7f"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const Status status = open_url(url, dir.path().string());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::Invalid);
    }
    EXPECT_FALSE(fs::exists(dir / "record"));
}

TEST(Opener, NoXdgOpenOnThePathIsNotFound) {
    test::TempDir dir;
    // Not executable, and an executable one only under a relative entry.
    test::write_file(dir / "plain" / "xdg-open", "#!/bin/sh\n");
    fs::permissions(dir / "plain" / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
    write_fake_opener(dir / "rel");
    const std::vector<std::string> paths = {"", (dir / "plain").string(), "rel", ":"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const Status status = open_url("https://example.com", path);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::NotFound);
    }
}

TEST(Opener, AProgramThatCannotStartIsTheOpenersError) {
    test::TempDir dir;
    test::write_file(dir / "xdg-open", "#!/nonexistent/interpreter\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const Status status = open_url("https://example.com", dir.path().string());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("xdg-open"), std::string::npos) << status.error().message;
    EXPECT_TRUE(children_gone());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
