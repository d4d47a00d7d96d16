// The settings file: reading (any damage gives the defaults), the written
// text (golden file tests/fixtures/settings_golden.json; AMBREL_REBASELINE=1
// rewrites it) and the atomic write.
#include "app/base/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "common/json.hpp"
#include "support/golden.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::settings {

// Failures show the record as its file text.
void PrintTo(const Settings& s, std::ostream* out) { *out << encode_settings(s); }

namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Gives the defaults with one change made, so that a row of the table below states only how its
// file differs from an empty object.
Settings with(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

// Every field away from its default, with texts that need escaping.
Settings full_record() {
    Settings s;
    s.device_id = "dev-7f3a";
    // Quotes, a backslash, a newline, a tab and a bare control byte each have to be escaped in
    // JSON, and must come back the same when the text is read.
    s.account = Account{"ana@example.com", "Ana \"Q\" Müller", "ws_1", "Ana's team\\ops\n\t\x01"};
    // The blanks around the address are deliberate: the whole-record row expects them back, so
    // neither writing nor reading may trim.
    s.dashboard_url = " https://dash.example.test/base ";
    s.ingest_url = "https://ingest.example.test";
    s.paused = true;
    s.consent_given = true;
    s.theme = "dark";
    s.autostart_initialized = true;
    s.lookback_days = 4294967295u;
    // The largest uint64_t. A double holds whole numbers exactly only up to 2^53, so a reader or
    // writer that passed this through one would change it.
    s.last_sync_at = 18446744073709551615u;
    s.auto_update = false;
    s.sent_device = "dev-7f3a";
    return s;
}

// `name` goes into the failure trace, since the texts alone are hard to tell apart.
struct ReadCase {
    const char* name;
    std::string text;
    Settings expected;
};

// Reading is all or nothing. Many damaged rows carry a valid `device_id` or `paused` beside the
// bad part, so a reader that kept the good fields would fail:
// {"device_id":"d1","lookback_days":-1} must give no device id at all. Null is accepted for the
// optional fields but is damage for `paused` and `theme`. Unknown keys may hold anything, yet a
// repeated one still spoils the file. Key names are case-sensitive, so "Paused" with a number
// counts as unknown.
TEST(SettingsRead, TableOfFiles) {
    const Settings defaults;
    // The account expected both when `name` is null and when it is left out. An account lacking
    // its email or workspace name is damage instead.
    const Account anon{"a@b.c", std::nullopt, "w1", "Team"};
    const ReadCase cases[] = {
        {"empty object", "{}", defaults},
        {"only paused", R"({"paused":true})", with([](Settings& s) { s.paused = true; })},
        {"white space around", " \n\t{\"paused\":true}\r\n ", with([](Settings& s) { s.paused = true; })},
        {"unknown keys skipped", R"({"zzz":{"a":[1,{"b":null}]},"paused":true,"Paused":7})",
         with([](Settings& s) { s.paused = true; })},
        {"largest lookback", R"({"lookback_days":4294967295})",
         with([](Settings& s) { s.lookback_days = 4294967295u; })},
        {"largest last sync", R"({"last_sync_at":18446744073709551615})",
         with([](Settings& s) { s.last_sync_at = 18446744073709551615u; })},
        {"null optionals", R"({"device_id":null,"account":null,"last_sync_at":null,"sent_device":null})", defaults},
        {"account with null name",
         R"({"account":{"email":"a@b.c","name":null,"workspace_id":"w1","workspace_name":"Team"}})",
         with([&](Settings& s) { s.account = anon; })},
        {"account without name, extra key",
         R"({"account":{"email":"a@b.c","workspace_id":"w1","workspace_name":"Team","plan":"pro"}})",
         with([&](Settings& s) { s.account = anon; })},
        {"whole record", encode_settings(full_record()), full_record()},
        // Damaged: the whole file is dropped, the device id and account with it.
        {"empty file", "", defaults},
        {"not an object", "[]", defaults},
        {"null document", "null", defaults},
        {"negative lookback", R"({"device_id":"d1","lookback_days":-1})", defaults},
        {"negative zero lookback", R"({"lookback_days":-0})", defaults},
        {"fractional lookback", R"({"lookback_days":1.5})", defaults},
        {"whole float lookback", R"({"lookback_days":90.0})", defaults},
        {"lookback beyond 32 bits", R"({"lookback_days":4294967296})", defaults},
        {"lookback as text", R"({"lookback_days":"90"})", defaults},
        {"last sync beyond 64 bits", R"({"last_sync_at":18446744073709551616})", defaults},
        {"paused null", R"({"device_id":"d1","paused":null})", defaults},
        {"theme null", R"({"theme":null})", defaults},
        {"paused as number", R"({"paused":1})", defaults},
        {"account without workspace_name", R"({"device_id":"d1","account":{"email":"a@b.c","workspace_id":"w1"}})",
         defaults},
        {"account without email", R"({"account":{"workspace_id":"w1","workspace_name":"T"}})", defaults},
        {"account name as number", R"({"account":{"email":"a","name":1,"workspace_id":"w","workspace_name":"T"}})",
         defaults},
        {"account as text", R"({"account":"a@b.c"})", defaults},
        {"duplicate key", R"({"device_id":"d1","paused":true,"paused":false})", defaults},
        {"duplicate unknown key", R"({"device_id":"d1","x":1,"x":1})", defaults},
        {"duplicate key in account",
         R"({"device_id":"d1","account":{"email":"a","email":"b","workspace_id":"w","workspace_name":"T"}})", defaults},
        {"trailing text", R"({"paused":true} x)", defaults},
        {"second value", R"({"paused":true}{})", defaults},
        {"invalid UTF-8 in a text", "{\"device_id\":\"d\xff\",\"paused\":true}", defaults},
        {"invalid UTF-8 in a key", "{\"\xc3\":1,\"paused\":true}", defaults},
        {"lone surrogate escape", R"({"device_id":"\ud800","paused":true})", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"paused\":true}", defaults},
        {"comment", "{\"paused\":true /* no */}", defaults},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so that no row can read the file of the one before.
        test::TempDir dir;
        test::write_file(dir / "settings.json", c.text);
        EXPECT_EQ(read_settings_file(dir.path()), c.expected);
    }
}

// Three ways to have nothing to read: the data directory is missing, it is there but empty, or a
// directory stands under the file's name. None of them may be an error to the caller, who simply
// gets the defaults.
TEST(SettingsRead, NoFileOrNoRegularFileGivesDefaults) {
    test::TempDir dir;
    EXPECT_EQ(read_settings_file(dir / "absent"), Settings{});
    EXPECT_EQ(read_settings_file(dir.path()), Settings{});
    fs::create_directories(dir / "settings.json");
    EXPECT_EQ(read_settings_file(dir.path()), Settings{});
}

TEST(SettingsRead, LinkIsFollowed) {
    test::TempDir dir;
    test::write_file(dir / "elsewhere/mine.json", R"({"paused":true})");
    fs::create_directories(dir / "data");
    fs::create_symlink(dir / "elsewhere/mine.json", dir / "data/settings.json");
    EXPECT_TRUE(read_settings_file(dir / "data").paused);
}

// The save goes through the link as the read does: the link stays and the
// file it leads to holds the new settings (through a temporary file beside
// it), the user's alone.
TEST(SettingsWrite, ALinkIsWrittenThroughToItsTarget) {
    test::TempDir dir;
    test::write_file(dir / "elsewhere/mine.json", R"({"paused":true})");
    fs::create_directories(dir / "data");
    // The target is relative, so it has to be resolved from the link's own directory, `data`, and
    // not from the working directory of the process.
    fs::create_symlink("../elsewhere/mine.json", dir / "data/settings.json");
    ASSERT_TRUE(write_settings_file(full_record(), dir / "data").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "data/settings.json"));
    EXPECT_EQ(test::read_file(dir / "elsewhere/mine.json"), encode_settings(full_record()));
    EXPECT_EQ(fs::status(dir / "elsewhere/mine.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir / "elsewhere/mine.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "data/settings.json.tmp"));
    // Reading through the link again shows that both directions agree on which file it leads to.
    EXPECT_EQ(read_settings_file(dir / "data"), full_record());
}

// Nesting beyond json::kMaxDepth makes the file damaged (the defaults), as
// the parser would otherwise go as deep as the file does.
TEST(SettingsRead, NestingBeyondTheLimitIsDamage) {
    // The outer object is itself one level, hence `depth - 1` arrays inside it. A depth of 3 gives
    // {"paused":true,"x":[[]]}.
    const auto nested = [](size_t depth) {
        return R"({"paused":true,"x":)" + test::repeat("[", depth - 1) + test::repeat("]", depth - 1) + "}";
    };
    // One level past the limit pins the exact border; the much deeper text after it checks that
    // depth is refused and does not exhaust the stack.
    EXPECT_FALSE(decode_settings(nested(json::kMaxDepth + 1)).has_value());
    EXPECT_FALSE(decode_settings(nested(20'000)).has_value());
    // At the limit the file is read (the unknown key is skipped).
    const auto at_limit = decode_settings(nested(json::kMaxDepth));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_TRUE(at_limit->paused);
}

// Cutting a written file anywhere leaves an unfinished object: never read
// as settings, never a crash.
TEST(SettingsRead, EveryTruncationIsDamage) {
    const std::string text = encode_settings(full_record());
    // This holds because the written text ends with the closing brace and nothing after it. With a
    // final newline, the cut that removes only that newline would still be a whole object and
    // would be read.
    for (size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(decode_settings(text.substr(0, n)).has_value()) << n;
    // The uncut text is read back, so the failures above come from the cutting and not from the
    // record.
    EXPECT_EQ(decode_settings(text), full_record());
}

TEST(SettingsWrite, DefaultsText) {
    // Pins the layout as well as the values: the order of the keys, an indent of two spaces, unset
    // optionals written as null and not left out, and no newline at the end.
    EXPECT_EQ(encode_settings(Settings{}),
              "{\n"
              "  \"device_id\": null,\n"
              "  \"account\": null,\n"
              "  \"dashboard_url\": \"https://app.quorvel.com\",\n"
              "  \"ingest_url\": \"https://ingest.quorvel.com\",\n"
              "  \"paused\": false,\n"
              "  \"consent_given\": false,\n"
              "  \"theme\": \"system\",\n"
              "  \"autostart_initialized\": false,\n"
              "  \"lookback_days\": 90,\n"
              "  \"last_sync_at\": null,\n"
              "  \"auto_update\": true,\n"
              "  \"sent_device\": null\n"
              "}");
}

TEST(SettingsWrite, WrittenFileMatchesGolden) {
    test::TempDir dir;
    // Neither `new` nor `new/data` exists yet, so the write has to make the whole path.
    ASSERT_TRUE(write_settings_file(full_record(), dir / "new/data").ok());
    const std::string written = test::read_file(dir / "new/data/settings.json");
    const fs::path golden = test::source_dir() / "tests/fixtures/settings_golden.json";
    EXPECT_GOLDEN(written, golden);
    EXPECT_FALSE(fs::exists(dir / "new/data/settings.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new/data/settings.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. The file names the account and
    // the device, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsWrite, InvalidUtf8IsReplaced) {
    Settings s;
    // Split in two because a hex escape takes in every hex digit that follows: "\xffb" would be
    // read as one escape too large for a char.
    s.device_id =
        "a\xff"
        "b";
    // The email is a lead byte with nothing after it, and the name ends after two bytes of a
    // three-byte sequence.
    s.account = Account{"\xc3", std::string("n\xe2\x82"), "w", "T"};
    const std::string text = encode_settings(s);
    EXPECT_NE(text.find("\"device_id\": \"a\xEF\xBF\xBD"
                        "b\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"email\": \"\xEF\xBF\xBD\""), std::string::npos) << text;
    // This is why the writer replaces bad bytes: the reader treats invalid UTF-8 as damage, so a
    // file written with them would lose every setting at the next read.
    EXPECT_TRUE(decode_settings(text).has_value());
}

TEST(SettingsWrite, UnknownKeyGoneAfterNextWrite) {
    test::TempDir dir;
    test::write_file(dir / "settings.json", R"({"paused":true,"legacy":1})");
    // The read skips the unknown key and the save writes only the fields of Settings, so one read
    // and save is enough to drop it. A setting that must survive needs a field of its own.
    save_settings_file(read_settings_file(dir.path()), dir.path());
    const std::string text = test::read_file(dir / "settings.json");
    EXPECT_EQ(text.find("legacy"), std::string::npos);
    EXPECT_NE(text.find("\"paused\": true"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// A failed write reports to the caller that asks, and settings.json keeps
// the previous settings whole.
TEST(SettingsWrite, FailedWriteLeavesFileIntact) {
    // Its device id differs from the one in full_record(), so the checks below can tell the old
    // file from the new.
    const std::string before = encode_settings(with([](Settings& s) { s.device_id = "old"; }));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> block;
    };
    // Both obstacles stand at the temporary file's name, so the write fails before settings.json
    // is touched. The directory is not empty, so a plain remove cannot clear it away either.
    const Case cases[] = {
        // The temporary file cannot be opened.
        {"directory in place of settings.json.tmp",
         [](const fs::path& d) { fs::create_directories(d / "settings.json.tmp/x"); }},
        // A link is not written through.
        {"link in place of settings.json.tmp",
         [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "settings.json.tmp"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_file(dir / "settings.json", before);
        c.block(dir.path());
        const Status st = write_settings_file(full_record(), dir.path());
        EXPECT_FALSE(st.ok());
        // Gives no status, so a failure here shows only in the file, which must still hold the old
        // text.
        save_settings_file(full_record(), dir.path());  // silent
        EXPECT_EQ(test::read_file(dir / "settings.json"), before);
        EXPECT_EQ(read_settings_file(dir.path()).device_id, "old");
        // The link in the second case leads to a file that does not exist. A write that followed
        // it would have created that file.
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

TEST(SettingsWrite, FailedRenameLeavesTemporaryFile) {
    test::TempDir dir;
    // A file cannot be renamed over a directory, so the write gets as far as a complete temporary
    // file and fails at the last step.
    fs::create_directories(dir / "settings.json/occupied");
    EXPECT_FALSE(write_settings_file(full_record(), dir.path()).ok());
    EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
    // The temporary file holds the whole new record, as the rename comes only after all of the
    // text is written.
    EXPECT_EQ(test::read_file(dir / "settings.json.tmp"), encode_settings(full_record()));
    // The next successful write replaces what was left behind.
    fs::remove_all(dir / "settings.json");
    ASSERT_TRUE(write_settings_file(Settings{}, dir.path()).ok());
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    EXPECT_EQ(read_settings_file(dir.path()), Settings{});
}

TEST(SettingsWrite, DataDirThatCannotBeMade) {
    test::TempDir dir;
    // A regular file stands where a parent directory is needed, so creating the data directory
    // must fail. That has to come back as a status, and the silent save must not throw either.
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(write_settings_file(Settings{}, dir / "file/data").ok());
    save_settings_file(Settings{}, dir / "file/data");
    EXPECT_EQ(test::read_file(dir / "file"), "x");
}

TEST(SettingsWrite, RoundTripAndOverwrite) {
    test::TempDir dir;
    // The save reports nothing, so reading the file back is the only check that it worked.
    save_settings_file(full_record(), dir.path());
    EXPECT_EQ(read_settings_file(dir.path()), full_record());
    save_settings_file(Settings{}, dir.path());
    EXPECT_EQ(read_settings_file(dir.path()), Settings{});
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::settings
