/*
 * Checks two ways of handing something to the user's desktop: starting xdg-open with an address,
 * and keeping a page in a file that only the user can read. The opener tests put a shell script
 * named xdg-open on a search path of their own, wait for the record it writes and scan /proc for
 * children left over. The page tests create pages under temporary directories and look at modes,
 * owners and names on the disk, both while the owning object lives and after it ends. Cases that
 * need a second user run only as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "support/local.hpp"
#include "support/other_user.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for xdg-open that writes, next to itself, its argument count,
// its arguments one a line and its session id.
void write_fake_opener(const fs::path& dir) {
    // The script writes to record.tmp and then renames it, so a reader that finds the record finds
    // it whole. Field 6 of /proc/PID/stat is the session id; cutting at blanks works here because
    // the script's command name holds none.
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
    // An empty string means the time ran out, which the caller sees as a record without lines.
    return fs::exists(dir / "record") ? test::read_file(dir / "record") : std::string();
}

// Our child processes, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories have names of digits alone; this also means stoi below gets nothing
        // it would throw on.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, so a file that cannot be read is
        // skipped and is no error.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold blanks, so read
        // after its closing parenthesis.
        const size_t close = line.rfind(')');
        // The last parenthesis counts, as a command may hold one itself: in "42 (a) b) S 7" the
        // text after it is " S 7", which gives state S and parent 7.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

// Polls for up to ten seconds until the process has no child at all. A zombie still counts as one,
// so true means that each child has been waited for, not just that it ended. A child a test
// started by other means and left running would make this false.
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
    // The "&", "$HOME" and blank would be split or expanded if a shell came between. The record
    // must show one argument equal to this string, byte for byte.
    const std::string url = "https://app.quorvel.com/ambrel?a=1&b=$HOME x";
    // A relative entry is skipped even where it would name the program.
    ASSERT_TRUE(open_url(url, "bin:/nonexistent:" + bin.string()).ok());
    // The program may still be running when open_url returns, so the record is waited for and not
    // read at once.
    const std::string record = wait_for_record(bin);
    std::vector<std::string> lines;
    // The script ends each line with a line break, and the split counts on that: "1\nURL\n77\n"
    // gives the three pieces "1", the address and "77".
    for (size_t at = 0; at < record.size();) {
        const size_t end = record.find('\n', at);
        lines.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    // This has to stop the test on a mismatch, as the lines below index the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], url);
    // getsid(0) is the session of the test itself. A different number shows that the opener was
    // put in another one, so it does not share our terminal session.
    EXPECT_NE(std::stol(lines[2]), static_cast<long>(::getsid(0)));
    EXPECT_TRUE(children_gone());
}

TEST(Opener, RefusesAddressesXdgOpenWouldMisread) {
    test::TempDir dir;
    write_fake_opener(dir.path());
    // An empty address, two that would be read as options because of the leading dash, and two
    // with a control character (a line break and DEL).
    const std::vector<std::string> urls = {"", "-x", "--help", "https://a.example/\nb", "https://a.example/\x7f"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const Status status = open_url(url, dir.path().string());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::Invalid);
    }
    // The fake opener was on the path and would have left a record, so its absence shows that the
    // refusal came before the program was started.
    EXPECT_FALSE(fs::exists(dir / "record"));
}

TEST(Opener, NoXdgOpenOnThePathIsNotFound) {
    test::TempDir dir;
    // Not executable, and an executable one only under a relative entry.
    test::write_file(dir / "plain" / "xdg-open", "#!/bin/sh\n");
    // Read and write without any execute bit: the name matches, but the entry must not count as a
    // program.
    fs::permissions(dir / "plain" / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
    write_fake_opener(dir / "rel");
    // An empty path, a directory with the file that cannot be run, a relative directory, and a
    // path of two empty entries. Shells take an empty entry for the current directory; here it
    // finds nothing.
    const std::vector<std::string> paths = {"", (dir / "plain").string(), "rel", ":"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const Status status = open_url("https://example.com", path);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::NotFound);
    }
}

// The file has its execute bit, so the search finds it, and the failure comes only when the system
// looks for the interpreter on its first line. That late error must still reach the caller, name
// the program and leave no child unreaped.
TEST(Opener, AProgramThatCannotStartIsTheOpenersError) {
    test::TempDir dir;
    test::write_file(dir / "xdg-open", "#!/nonexistent/interpreter\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const Status status = open_url("https://example.com", dir.path().string());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("xdg-open"), std::string::npos) << status.error().message;
    EXPECT_TRUE(children_gone());
}

// The permission bits and owner of a path.
std::pair<mode_t, uid_t> mode_and_owner(const fs::path& path) {
    // lstat describes a link itself and not its target. If it fails, the pair {0, 0} comes back,
    // which cannot equal the modes 0600 and 0700 expected by the callers.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, 0};
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // special bit would fail a comparison too.
    return {st.st_mode & 07777, st.st_uid};
}

// Mode 0755: others may list and enter the directory but not write into it.
constexpr fs::perms kOpenDir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;

// Follows a page through its life: where it is created, what others may do with it, how its
// address is spelled, and its removal when the object ends. In the address each special byte of
// the parent becomes a percent sign and two hex digits, so a blank turns into %20 and the byte
// 0xFF into %FF.
TEST(PrivatePage, AFileOnlyTheUserCanReadInADirectoryOfItsOwnGoneWithIt) {
    test::TempDir dir;
    // A parent whose name a file address must encode: a blank, "%", "#",
    // "?" and a byte that is not UTF-8.
    const fs::path parent = dir / "da ta%#?\xff";
    fs::create_directories(parent);
    // Set outright, so that the result does not depend on the umask the tests run under.
    fs::permissions(parent, kOpenDir);
    fs::path first_dir;
    {
        Result<PrivatePage> page = PrivatePage::create(parent, "sign-in.html", "<p>a page</p>");
        ASSERT_TRUE(page.ok()) << page.error().message;
        const fs::path path = page->path();
        first_dir = path.parent_path();
        EXPECT_EQ(path.filename(), "sign-in.html");
        EXPECT_EQ(first_dir.parent_path(), parent);
        EXPECT_TRUE(first_dir.filename().string().starts_with("sign-in-")) << first_dir;
        // The eight characters of "sign-in-" and six random ones make 14. The prefix is the page's
        // name without its extension.
        EXPECT_EQ(first_dir.filename().string().size(), 14u) << first_dir;
        EXPECT_EQ(test::read_file(path), "<p>a page</p>");
        EXPECT_EQ(mode_and_owner(path), std::pair(mode_t{0600}, ::geteuid()));
        EXPECT_EQ(mode_and_owner(first_dir), std::pair(mode_t{0700}, ::geteuid()));
        // The random part of the directory's name is letters and digits.
        EXPECT_EQ(page->file_url(), "file://" + dir.path().string() + "/da%20ta%25%23%3F%FF/" +
                                        first_dir.filename().string() + "/sign-in.html");

        // A second page of the same name gets a directory of its own; moved,
        // it has one owner, and removed it is gone at once.
        Result<PrivatePage> second = PrivatePage::create(parent, "sign-in.html", "<p>another</p>");
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_NE(second->path().parent_path(), first_dir);
        PrivatePage moved = std::move(second).value();
        const fs::path second_dir = moved.path().parent_path();
        EXPECT_EQ(test::read_file(moved.path()), "<p>another</p>");
        moved.remove();
        EXPECT_FALSE(fs::exists(second_dir));
        // Removing one page must leave the other alone, though both have the same file name and
        // the same parent.
        EXPECT_TRUE(fs::exists(path));
    }
    // The block's end destroyed the first page's object, and that took the directory along with
    // the file. The moved-from result and the page already removed had nothing more to delete, so
    // the parent is empty.
    EXPECT_FALSE(fs::exists(first_dir));
    EXPECT_TRUE(fs::is_empty(parent));
}

TEST(PrivatePage, NotInADirectoryOthersMayWriteNorUnderAnOddName) {
    test::TempDir dir;
    struct Case {
        std::string what;
        fs::path parent;
        std::string name;
        std::optional<ErrorKind> kind;  // none: made
    };
    const fs::path private_dir = dir / "private";
    fs::create_directories(private_dir);
    fs::create_directory_symlink(private_dir, dir / "link");
    // Gives the modes 0775 and 0757: one write bit more than the accepted 0755 in each, so only
    // that bit can be the reason for the refusal.
    for (const auto& [name, perms] :
         {std::pair("group-writable", fs::perms::group_write), std::pair("others-writable", fs::perms::others_write)}) {
        fs::create_directories(dir / name);
        fs::permissions(dir / name, kOpenDir | perms);
    }
    test::write_file(dir / "plain", "x");
    // A wrong parent is told apart from a wrong name: Refused for a directory others may write or
    // a plain file, NotFound for one that is missing, and Invalid for a name that is not a single
    // file name. The NUL case passes its length, 10, because a string made from the literal alone
    // would stop after "page".
    const Case cases[] = {
        {"a private directory", private_dir, "page.html", std::nullopt},
        {"a link to one", dir / "link", "page.html", std::nullopt},
        {"group-writable", dir / "group-writable", "page.html", ErrorKind::Refused},
        {"others-writable", dir / "others-writable", "page.html", ErrorKind::Refused},
        {"a file", dir / "plain", "page.html", ErrorKind::Refused},
        {"missing", dir / "missing", "page.html", ErrorKind::NotFound},
        {"empty name", private_dir, "", ErrorKind::Invalid},
        {"dot", private_dir, ".", ErrorKind::Invalid},
        {"dot dot", private_dir, "..", ErrorKind::Invalid},
        {"a path", private_dir, "a/page.html", ErrorKind::Invalid},
        {"a NUL", private_dir, std::string("page\0.html", 10), ErrorKind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<PrivatePage> page = PrivatePage::create(c.parent, c.name, "x");
        // No expected error means the page must be made. Its object ends with this round of the
        // loop, so the directory is empty again before the check at the end.
        if (!c.kind) {
            ASSERT_TRUE(page.ok()) << page.error().message;
            EXPECT_EQ(test::read_file(page->path()), "x");
            continue;
        }
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().kind, *c.kind) << page.error().message;
    }
    // Nothing was left behind by the refusals, nor by the pages made.
    for (const char* name : {"private", "group-writable", "others-writable"})
        EXPECT_TRUE(fs::is_empty(dir / name)) << name;
}

// Pages left by a process that ended: only directories of ours named as the
// pages' are, and in them only the page.
TEST(PrivatePage, PagesLeftBehindAreRemovedAndNothingElse) {
    test::TempDir dir;
    const std::string page = "sign-in.html";
    const fs::path outside = dir / "outside";
    test::write_file(outside / page, "kept");
    // These have the full shape the sweep looks for: the prefix, then exactly six letters or
    // digits, with the page inside.
    for (const char* left : {"sign-in-Ab12Cd", "sign-in-zz0099"}) test::write_file(dir / left / page, "left");
    fs::create_directories(dir / "sign-in-Em9tY0");           // made, but the page never written
    test::write_file(dir / "sign-in-Ee55Rr" / page, "left");  // with something else in it
    test::write_file(dir / "sign-in-Ee55Rr" / "notes", "kept");
    // Each misses the shape in one way: five characters, seven, a dash among the six, another
    // prefix, and a capital letter in the prefix.
    const char* others[] = {"sign-in-Ab12C", "sign-in-Ab12Cd7", "sign-in-Ab-2Cd", "other-Ab12Cd", "Sign-in-Ab12Cd"};
    for (const char* other : others) test::write_file(dir / other / page, "kept");
    // The name fits here and for the link below, but neither is a real directory, so both must
    // stay.
    test::write_file(dir / "sign-in-Qq11Ww", "a file, kept");
    fs::create_directory_symlink(outside, dir / "sign-in-Ll00Kk");
    // Giving a directory to another user takes root, so without it this case is left out and the
    // rest still runs.
    const bool root = test::can_become_other_user();
    if (root) {
        test::write_file(dir / "sign-in-Th31r5" / page, "theirs");
        ASSERT_EQ(::chown((dir / "sign-in-Th31r5").c_str(), test::kOtherUser, test::kOtherUser), 0);
    }
    Result<PrivatePage> live = PrivatePage::create(dir.path(), page, "live");
    ASSERT_TRUE(live.ok()) << live.error().message;

    PrivatePage::remove_left(dir.path(), page);
    for (const char* gone : {"sign-in-Ab12Cd", "sign-in-zz0099", "sign-in-Em9tY0"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    // The sweep does not ask whether an object still holds the page. A caller must therefore run
    // it before creating a page it wants to keep.
    EXPECT_FALSE(fs::exists(live->path().parent_path())) << "one still in use goes too";
    // The page goes even here, but the directory stays because the notes in it are not the sweep's
    // to delete.
    EXPECT_FALSE(fs::exists(dir / "sign-in-Ee55Rr" / page));
    EXPECT_EQ(test::read_file(dir / "sign-in-Ee55Rr" / "notes"), "kept");
    for (const char* other : others) EXPECT_EQ(test::read_file(dir / other / page), "kept") << other;
    EXPECT_EQ(test::read_file(dir / "sign-in-Qq11Ww"), "a file, kept");
    EXPECT_EQ(test::read_file(outside / page), "kept") << "a link is not followed";
    if (root) { EXPECT_EQ(test::read_file(dir / "sign-in-Th31r5" / page), "theirs") << "another user's"; }
}

// What the page is for: another local user, who can reach the directory it
// is in, can neither read it nor list its directory, nor take the place of
// that directory in one of theirs.
TEST(PrivatePage, AnotherUserCanNeitherReadItNorListItsDirectory) {
    if (!test::can_become_other_user()) GTEST_SKIP() << "only root can run a process as another user";
    test::TempDir dir;
    // The temporary directory is opened to 0755 so that the other user gets as far as the page's
    // own directory. Otherwise the parent would already deny access and the test would show
    // nothing about the page.
    fs::permissions(dir.path(), kOpenDir);
    test::write_file(dir / "open", "anyone");
    // Readable by everyone, this file is the control: reading it must work, which proves that the
    // other user can reach the place.
    fs::permissions(dir / "open", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Result<PrivatePage> page = PrivatePage::create(dir.path(), "page.html", "secret-state");
    ASSERT_TRUE(page.ok()) << page.error().message;
    const auto seen =
        test::read_as_other_user({page->path().string(), page->path().parent_path().string(), (dir / "open").string()});
    // The results stand in the order of the paths given, and the checks below index them, so a
    // failed run has to stop here.
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)[0].error, EACCES) << "the page";
    EXPECT_EQ((*seen)[1].error, EACCES) << "its directory";
    for (const test::Seen& one : *seen) EXPECT_EQ(one.bytes.find("secret"), std::string::npos);
    EXPECT_EQ((*seen)[2].error, 0) << "a file beside it that others may read";
    EXPECT_EQ((*seen)[2].bytes, "anyone");

    // A directory of the other user's is refused, private or not.
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    // Root could write into this directory regardless of its owner, so the refusal has to come
    // from a check of the owner and not from a failed write.
    ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser), 0);
    Result<PrivatePage> refused = PrivatePage::create(theirs, "page.html", "secret-state");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
